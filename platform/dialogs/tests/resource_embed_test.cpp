// The tables that rcembed generated from embed_fixture.rc, registered by
// their static initialiser, read back field for field as the reader sees
// the script.
#include "resource_script.h"
#include "resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace dialogs {
namespace {

ResourceScript Fixture() {
    ScriptResult result = ReadResourceScript(EMBEDDED_SCRIPT);
    EXPECT_FALSE(result.error) << result.error->ToString();
    return result.script;
}

TEST(EmbeddedResources, DialogsReadBackAsTheScriptDefinesThem) {
    ResourceScript script = Fixture();
    ASSERT_EQ(script.dialogs.size(), 2u);
    EXPECT_NE(script.dialogs[0].caption.find("?\?="), std::string::npos);
    for (const ScriptDialog& want : script.dialogs) {
        SCOPED_TRACE("dialog " + std::to_string(want.id));
        const DialogTemplate* got = FindDialogTemplate(want.id);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->extended, want.extended);
        EXPECT_EQ((std::array{got->x, got->y, got->cx, got->cy}), (std::array{want.x, want.y, want.cx, want.cy}));
        EXPECT_EQ(got->style, want.style);
        EXPECT_EQ(got->exStyle, want.exStyle);
        EXPECT_EQ(std::string(got->caption), want.caption);
        ScriptFont font = want.font.value_or(ScriptFont{0, "", 0, false, 0});
        EXPECT_EQ(got->font.pointSize, font.pointSize);
        EXPECT_EQ(std::string(got->font.face), font.face);
        EXPECT_EQ(got->font.weight, font.weight);
        EXPECT_EQ(got->font.italic, font.italic);
        EXPECT_EQ(got->font.charset, font.charset);
        ASSERT_EQ(got->controlCount, static_cast<int>(want.controls.size()));
        EXPECT_EQ(got->controls == nullptr, want.controls.empty());
        for (std::size_t i = 0; i < want.controls.size(); ++i) {
            SCOPED_TRACE("control " + std::to_string(i));
            const ControlTemplate& c = got->controls[i];
            const ScriptControl& w = want.controls[i];
            EXPECT_EQ(c.kind, w.kind);
            EXPECT_EQ(c.id, w.id);
            EXPECT_EQ(std::string(c.text), w.text);
            EXPECT_EQ((std::array{c.x, c.y, c.cx, c.cy}), (std::array{w.x, w.y, w.cx, w.cy}));
            EXPECT_EQ(c.style, w.style);
            EXPECT_EQ(c.exStyle, w.exStyle);
        }
    }
}

TEST(EmbeddedResources, IconBytesAreTheIconFilesBytes) {
    ResourceScript script = Fixture();
    ASSERT_EQ(script.icons.size(), 1u);
    std::ifstream in(script.icons[0].file, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    const IconResource* icon = FindIconResource(128);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon->bytes), icon->size), file);
}

TEST(EmbeddedResources, VersionBlockReadsBack) {
    ResourceScript script = Fixture();
    ASSERT_EQ(script.versions.size(), 1u);
    const ScriptVersion& want = script.versions[0];
    const VersionResource* got = FindVersionResource(1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::to_array(got->fileVersion), std::to_array(want.fileVersion));
    EXPECT_EQ(std::to_array(got->productVersion), std::to_array(want.productVersion));
    EXPECT_EQ((std::array{got->fileFlagsMask, got->fileFlags, got->fileOs, got->fileType, got->fileSubtype}),
              (std::array{want.fileFlagsMask, want.fileFlags, want.fileOs, want.fileType, want.fileSubtype}));
    ASSERT_EQ(got->stringTableCount, static_cast<int>(want.stringTables.size()));
    for (std::size_t t = 0; t < want.stringTables.size(); ++t) {
        const VersionStringTable& table = got->stringTables[t];
        EXPECT_EQ(std::string(table.key), want.stringTables[t].key);
        std::vector<std::pair<std::string, std::string>> strings;
        for (int i = 0; i < table.stringCount; ++i) strings.emplace_back(table.strings[i].name, table.strings[i].value);
        EXPECT_EQ(strings, want.stringTables[t].strings);
    }
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
    for (int i = 0; i < got->translationPairCount; ++i) {
        translations.emplace_back(got->translations[2 * i], got->translations[2 * i + 1]);
    }
    EXPECT_EQ(translations, want.translations);
}

TEST(EmbeddedResources, IdsOfAnotherTypeAreNotFound) {
    EXPECT_EQ(FindDialogTemplate(128), nullptr);
    EXPECT_EQ(FindIconResource(10), nullptr);
    EXPECT_EQ(FindVersionResource(10), nullptr);
}

TEST(EmbeddedResources, EarlierTablesWinAndLaterOnesAddNewIds) {
    static const DialogTemplate dialogs[] = {
        {10, true, 0, 0, 1, 1, 0, 0, "shadow", {0, "", 0, false, 0}, nullptr, 0},
        {99, true, 0, 0, 1, 1, 0, 0, "extra", {0, "", 0, false, 0}, nullptr, 0},
    };
    static const ResourceTable table = {"extra.rc", dialogs, 2, nullptr, 0, nullptr, 0};
    RegisterResources(table);
    ASSERT_NE(FindDialogTemplate(10), nullptr);
    EXPECT_NE(std::string(FindDialogTemplate(10)->caption), "shadow");
    ASSERT_NE(FindDialogTemplate(99), nullptr);
    EXPECT_EQ(std::string(FindDialogTemplate(99)->caption), "extra");
}

} // namespace
} // namespace dialogs
