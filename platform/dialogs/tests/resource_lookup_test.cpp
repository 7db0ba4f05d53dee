// The library's lookups over lookup_fixture.rc, compiled and embedded as a
// program's script is: by type, id and language, as the platform's
// FindResource does, and read into the structures the backends use.
#include "resources.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dialogs {
namespace {

const std::filesystem::path kSourceDir = SOURCE_DIR;

std::vector<unsigned char> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr std::uint16_t kPortuguese = 0x0416;

std::string CaptionOf(ResourceData data) {
    // The caption of a DIALOGEX without menu or class: ASCII in UTF-16.
    std::string caption;
    for (std::size_t at = 30; at + 1 < data.size && data.bytes[at] != 0; at += 2)
        caption += static_cast<char>(data.bytes[at]);
    return caption;
}

TEST(ResourceLookup, FindsAResourceByTypeIdAndLanguage) {
    struct Case {
        ResourceType type;
        int id;
        std::uint16_t language;
        const char* caption; // null: not found
    } cases[] = {
        {ResourceType::Dialog, 10, 0x0409, "English"},
        {ResourceType::Dialog, 10, kPortuguese, "Portugues"},
        {ResourceType::Dialog, 10, 0x0407, nullptr}, // German: only that language when one is asked for
        {ResourceType::Dialog, 12, 0x0409, "English"},
        // Any language: neutral first, then US English, then the first there is.
        {ResourceType::Dialog, 12, 0, "Neutral"},
        {ResourceType::Dialog, 10, 0, "English"},
        {ResourceType::Dialog, 13, 0, "Portugues"},
        {ResourceType::Dialog, 14, 0, nullptr},
        {ResourceType::Version, 10, 0, nullptr}, // an id of another type
        {ResourceType::Dialog, 0, 0, nullptr},
        {ResourceType::Dialog, 0x10000 + 10, 0, nullptr}, // ids are 16 bits, not wrapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(static_cast<int>(c.type)) + " id " + std::to_string(c.id) +
                     " language " + std::to_string(c.language));
        ResourceData data = FindResourceData(c.type, c.id, c.language);
        if (c.caption == nullptr) {
            EXPECT_EQ(data.bytes, nullptr);
            EXPECT_EQ(data.size, 0u);
        } else {
            ASSERT_NE(data.bytes, nullptr);
            EXPECT_EQ(CaptionOf(data), c.caption);
        }
    }
}

TEST(ResourceLookup, DialogTemplateReadsBackAsTheScriptDefinesIt) {
    const DialogTemplate* dialog = FindDialogTemplate(10);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog, FindDialogTemplate(10)) << "read once, then kept";
    EXPECT_TRUE(dialog->extended);
    EXPECT_EQ((std::array{dialog->x, dialog->y, dialog->cx, dialog->cy}), (std::array{1, -2, 300, 200}));
    EXPECT_EQ(dialog->style, WS_POPUP | WS_CAPTION | DS_SETFONT);
    EXPECT_EQ(dialog->exStyle, WS_EX_APPWINDOW);
    EXPECT_STREQ(dialog->caption, "English");
    EXPECT_EQ(dialog->font.pointSize, 9);
    EXPECT_STREQ(dialog->font.face, "Tahoma");
    EXPECT_EQ(dialog->font.weight, 700);
    EXPECT_TRUE(dialog->font.italic);
    EXPECT_EQ(dialog->font.charset, 0);

    struct Want {
        ControlKind kind;
        int id;
        const char* text;
        std::array<int, 4> rect;
        std::uint32_t style;
    } const want[] = {
        {ControlKind::Label, -1, "&left", {-32768, 0, 32767, 1}, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT},
        {ControlKind::Label, -1, "centre", {1, 2, 3, 4}, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER},
        {ControlKind::Label, -1, "right", {1, 2, 3, 4}, WS_CHILD | WS_VISIBLE | SS_RIGHT | SS_NOPREFIX},
        {ControlKind::Edit, 65535, "", {1, 2, 3, 4}, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_READONLY},
        {ControlKind::PushButton, 2, "", {0, 0, 0, 0}, WS_CHILD | WS_VISIBLE | WS_TABSTOP},
        {ControlKind::PushButton, 1, "OK", {5, 6, 7, 8},
         WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_DEFPUSHBUTTON},
    };
    ASSERT_EQ(dialog->controlCount, static_cast<int>(std::size(want)));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1));
        const ControlTemplate& c = dialog->controls[i];
        EXPECT_EQ(c.kind, want[i].kind);
        EXPECT_EQ(c.id, want[i].id);
        EXPECT_STREQ(c.text, want[i].text);
        EXPECT_EQ((std::array{c.x, c.y, c.cx, c.cy}), want[i].rect);
        EXPECT_EQ(c.style, want[i].style) << std::hex << "got 0x" << c.style;
        EXPECT_EQ(c.exStyle, 0u);
    }
}

TEST(ResourceLookup, ADialogWithoutFontOrControlsHasNone) {
    const DialogTemplate* dialog = FindDialogTemplate(11);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->caption, "Quote \" backslash \\ end");
    EXPECT_EQ(dialog->style & DS_SETFONT, 0u);
    EXPECT_EQ(dialog->font.pointSize, 0);
    EXPECT_STREQ(dialog->font.face, "");
    EXPECT_EQ(dialog->controlCount, 0);
    EXPECT_EQ(dialog->controls, nullptr);
}

TEST(ResourceLookup, IconIsTheIconFileTheScriptNames) {
    const IconResource* icon = FindIconResource(128);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->id, 128);
    std::vector<unsigned char> file = ReadFile(kSourceDir / "Torvane" / "res" / "Torvane.ico");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(std::vector<unsigned char>(icon->bytes, icon->bytes + icon->size), file);
    EXPECT_EQ(FindIconResource(10), nullptr);
}

TEST(ResourceLookup, VersionBlockReadsBack) {
    const VersionResource* v = FindVersionResource(1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::to_array(v->fileVersion), (std::array<std::uint16_t, 4>{65535, 0, 2, 3}));
    EXPECT_EQ(std::to_array(v->productVersion), (std::array<std::uint16_t, 4>{4, 5, 6, 7}));
    EXPECT_EQ((std::array{v->fileFlagsMask, v->fileFlags, v->fileOs, v->fileType, v->fileSubtype}),
              (std::array<std::uint32_t, 5>{0x3F, 0x3, 0x40004, 0x1, 0x0}));
    ASSERT_EQ(v->stringTableCount, 2);
    EXPECT_STREQ(v->stringTables[0].key, "040904B0");
    ASSERT_EQ(v->stringTables[0].stringCount, 2);
    EXPECT_STREQ(v->stringTables[0].strings[0].name, "ProductName");
    EXPECT_STREQ(v->stringTables[0].strings[0].value, "Fixture \"quoted\"");
    EXPECT_STREQ(v->stringTables[0].strings[1].name, "Comments");
    EXPECT_STREQ(v->stringTables[0].strings[1].value, "");
    EXPECT_STREQ(v->stringTables[1].key, "041604E4");
    EXPECT_EQ(v->stringTables[1].stringCount, 0);
    ASSERT_EQ(v->translationPairCount, 2);
    EXPECT_EQ((std::vector<std::uint16_t>(v->translations, v->translations + 4)),
              (std::vector<std::uint16_t>{0x0409, 1200, 0x0416, 1252}));
    EXPECT_EQ(FindVersionResource(2), nullptr);
}

// Runs last in this suite: it registers more files for the rest of the process.
TEST(ResourceLookupRegistration, EarlierFilesWinLaterOnesAddNewIdsAndDamagedOnesAddNothing) {
    std::vector<unsigned char> damaged = ReadFile(TORVANE_RES);
    ASSERT_GT(damaged.size(), 64u);
    damaged.resize(damaged.size() - 3);
    testing::internal::CaptureStderr();
    RegisterResources(damaged.data(), damaged.size(), "damaged.res");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the resources of damaged.res are damaged"), std::string::npos) << said;
    EXPECT_EQ(FindDialogTemplate(102), nullptr);

    // Kept for the rest of the process, as a program's own bytes are.
    static const std::vector<unsigned char> torvane = ReadFile(TORVANE_RES);
    ASSERT_FALSE(torvane.empty());
    RegisterResources(torvane.data(), torvane.size(), "Torvane.res");
    const DialogTemplate* added = FindDialogTemplate(102);
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->caption, "Torvane");
    const VersionResource* version = FindVersionResource(1);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->fileVersion[0], 65535) << "the fixture's own version block stays first";
}

} // namespace
} // namespace dialogs
