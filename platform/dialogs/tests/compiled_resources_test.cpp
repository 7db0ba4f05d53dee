// The programs' resources read from the compiled bytes each program embeds
// (the same bytes the Windows build links), the reader fed damaged bytes,
// and the control-kind table against what the resource compiler writes.
#include "resource_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace dialogs {
namespace {

const std::filesystem::path kSourceDir = SOURCE_DIR;

using Bytes = std::vector<unsigned char>;

// Binary mode keeps line-ending translation from changing the bytes. A file that cannot be opened
// yields an empty vector, not an error, so the tests that load compiled resources through this
// first assert that the result is not empty.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr std::uint32_t kLabel = 0x50020000;  // child, visible, group, left-aligned
constexpr std::uint32_t kEdit = 0x50810080;   // child, visible, border, tab stop, auto h-scroll
constexpr std::uint32_t kButton = 0x50010000; // child, visible, tab stop, push button

// One row of a layout table, compared field by field with the control read at the same index. The
// id is signed, so that the -1 the labels carry compares directly with the id the reader returns.
struct ExpectedControl {
    ControlKind kind;
    int id;
    const char* text;
    int x, y, cx, cy;
    std::uint32_t style;
};

// One-letter names keep a label and its edit box on one table line, so a pair can be checked by
// eye.
constexpr auto L = ControlKind::Label;
constexpr auto E = ControlKind::Edit;
constexpr auto B = ControlKind::PushButton;

// Dialog 102 of each program, control by control in template (and tab) order.
const ExpectedControl kTorvaneBugControls[] = {
    {L, -1, "Membro1:", 16, 14, 35, 11, kLabel},          {E, 1000, "", 51, 12, 50, 12, kEdit},
    {L, -1, "Membro2:", 16, 36, 35, 11, kLabel},          {E, 1001, "", 51, 34, 50, 12, kEdit},
    {L, -1, "Membro3:", 16, 58, 35, 11, kLabel},          {E, 1002, "", 51, 56, 50, 12, kEdit},
    {L, -1, "Membro4:", 16, 80, 35, 11, kLabel},          {E, 1003, "", 51, 78, 50, 12, kEdit},
    {L, -1, "Membro5:", 16, 102, 35, 11, kLabel},         {E, 1004, "", 51, 100, 50, 12, kEdit},
    {L, -1, "Membro10:", 135, 102, 35, 11, kLabel},       {E, 1005, "", 174, 101, 50, 12, kEdit},
    {L, -1, "Membro8:", 135, 58, 35, 11, kLabel},         {E, 1006, "", 174, 57, 50, 12, kEdit},
    {L, -1, "Membro7:", 135, 36, 35, 11, kLabel},         {E, 1007, "", 174, 35, 50, 12, kEdit},
    {L, -1, "Membro6:", 135, 15, 35, 11, kLabel},         {E, 1008, "", 174, 13, 50, 12, kEdit},
    {L, -1, "Membro9:", 135, 80, 35, 11, kLabel},         {E, 1009, "", 174, 79, 50, 12, kEdit},
    {B, 1010, "&Criar Thread", 16, 121, 50, 14, kButton}, {B, 1011, "&Exibir Dados", 69, 121, 50, 14, kButton},
};

// Here 1004 is the id of the first button, so the edit ids step from 1003 to 1005 and end at 1010.
// In the table above the edits run from 1000 to 1009 without a gap and the button has 1010. The
// two tables are therefore not interchangeable, although their texts look alike.
const ExpectedControl kTorvaneControls[] = {
    {L, -1, "Membro1:", 16, 14, 35, 11, kLabel},          {E, 1000, "", 51, 12, 50, 12, kEdit},
    {L, -1, "Membro2:", 16, 36, 35, 11, kLabel},          {E, 1001, "", 51, 34, 50, 12, kEdit},
    {L, -1, "Membro3:", 16, 58, 35, 11, kLabel},          {E, 1002, "", 51, 56, 50, 12, kEdit},
    {L, -1, "Membro4:", 16, 80, 35, 11, kLabel},          {E, 1003, "", 51, 78, 50, 12, kEdit},
    {L, -1, "Membro5:", 16, 102, 35, 11, kLabel},         {E, 1005, "", 51, 100, 50, 12, kEdit},
    {L, -1, "Membro6:", 135, 16, 35, 11, kLabel},         {E, 1006, "", 174, 14, 50, 12, kEdit},
    {L, -1, "Membro7:", 135, 36, 35, 11, kLabel},         {E, 1007, "", 174, 34, 50, 12, kEdit},
    {L, -1, "Membro8:", 133, 58, 35, 11, kLabel},         {E, 1008, "", 174, 56, 50, 12, kEdit},
    {L, -1, "Membro9:", 135, 80, 35, 11, kLabel},         {E, 1009, "", 174, 78, 50, 12, kEdit},
    {L, -1, "Membro10:", 135, 102, 35, 11, kLabel},       {E, 1010, "", 174, 100, 50, 12, kEdit},
    {B, 1004, "&Criar Thread", 16, 121, 50, 14, kButton}, {B, 1011, "&Exibir Dados", 69, 121, 50, 14, kButton},
};

// The ids each program's resource.h gives the names the dialog sources use.
struct HeaderIds {
    std::array<int, 10> members; // IDC_MEMBRO1 .. IDC_MEMBRO10
    int createThread, showData, dialog, icon;
};

// The names inside are replaced where the macro is used, not where it is defined. The same text
// therefore takes the values of whichever resource.h is in force at that point, which lets one
// macro serve both headers.
#define HEADER_IDS                                                                                                     \
    HeaderIds {                                                                                                        \
        {IDC_MEMBRO1, IDC_MEMBRO2, IDC_MEMBRO3, IDC_MEMBRO4, IDC_MEMBRO5,                                              \
         IDC_MEMBRO6, IDC_MEMBRO7, IDC_MEMBRO8, IDC_MEMBRO9, IDC_MEMBRO10},                                            \
            IDC_CREATE_THREAD, IDC_SHOW_DATA, IDD_TORVANE_DIALOG, IDR_MAINFRAME                                        \
    }
// Both headers define the same names: read one, keep its values, forget it.
#include "../../../TorvaneBug/resource.h"
// The values are copied into an object here, before the #undef lines below take the names away.
// Those lines must cover each name both headers define, since defining a macro again with another
// value without an #undef is an error. A name added to HEADER_IDS needs its #undef as well.
const HeaderIds kTorvaneBugHeader = HEADER_IDS;
#undef IDD_TORVANE_DIALOG
#undef IDR_MAINFRAME
#undef IDC_MEMBRO1
#undef IDC_MEMBRO2
#undef IDC_MEMBRO3
#undef IDC_MEMBRO4
#undef IDC_MEMBRO5
#undef IDC_MEMBRO6
#undef IDC_MEMBRO7
#undef IDC_MEMBRO8
#undef IDC_MEMBRO9
#undef IDC_MEMBRO10
#undef IDC_CREATE_THREAD
#undef IDC_SHOW_DATA
#include "../../../Torvane/resource.h"
// By now the names have been defined afresh by the second header, so the same macro gives the
// other program's ids.
const HeaderIds kTorvaneHeader = HEADER_IDS;

// The parameter both fixtures run with. It gathers what one program's resources should hold from
// sources written down separately: the layout table, the ids of the binding, and the values
// captured from resource.h. A disagreement between any two that a test compares shows up as a
// failure.
struct Program {
    const char* name;
    const char* res; // the compiled bytes the program embeds
    const ExpectedControl* controls;
    std::size_t controlCount;
    std::array<int, 10> memberEditIds; // of the binding table, in member order
    int createThreadId;
    const HeaderIds* header;
};

// A further program needs a row here with its own control table and header ids; both test suites
// then run over it without other changes, apart from the choice of the Windows-built file by name.
const Program kPrograms[] = {
    {"TorvaneBug",
     TORVANEBUG_RES,
     kTorvaneBugControls,
     std::size(kTorvaneBugControls),
     {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
     1010,
     &kTorvaneBugHeader},
    {"Torvane",
     TORVANE_RES,
     kTorvaneControls,
     std::size(kTorvaneControls),
     {1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010},
     1004,
     &kTorvaneHeader},
};

// gtest names parameters by these in test listings.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

// A program's compiled resources, read once per test.
class ProgramResources : public testing::TestWithParam<Program> {
protected:
    // The order matters: the entries point into bytes_, so the vector is filled first and must not
    // be changed or resized while entries_ is in use. A failed ASSERT here makes gtest skip the
    // test body, so the tests can take both members as filled.
    void SetUp() override {
        bytes_ = ReadFile(GetParam().res);
        ASSERT_FALSE(bytes_.empty()) << "cannot read " << GetParam().res;
        std::string error;
        ASSERT_TRUE(ReadResourceFile(bytes_.data(), bytes_.size(), entries_, error)) << error;
    }

    // A linear search that returns the first numbered entry of this type and id, whatever its
    // language; tests that care about the language check it on the result. Entries with a name
    // instead of a number are passed over. The pointer leads into entries_ and is null when
    // nothing matches.
    const ResourceEntry* Entry(ResourceType type, int id) const {
        for (const ResourceEntry& entry : entries_) {
            if (!entry.named && entry.type == static_cast<std::uint16_t>(type) && entry.id == id) return &entry;
        }
        return nullptr;
    }

    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. Failures are recorded with EXPECT and the caller gets null, which it must assert
    // against before it touches the view.
    std::unique_ptr<CompiledDialog> Dialog102() const {
        const ResourceEntry* entry = Entry(ResourceType::Dialog, 102);
        EXPECT_NE(entry, nullptr) << "no dialog 102";
        if (entry == nullptr) return nullptr;
        EXPECT_EQ(entry->language, 0x0409);
        std::string error;
        auto dialog = ReadDialogTemplate(102, entry->data, entry->size, error);
        EXPECT_NE(dialog, nullptr) << error;
        return dialog;
    }

    Bytes bytes_;
    std::vector<ResourceEntry> entries_;
};

TEST_P(ProgramResources, HoldTheIconGroupTheDialogAndTheVersionBlockInUsEnglish) {
    // The triples are compared as one vector, so an extra entry, a missing one or a changed order
    // fails as much as a wrong number does. The file's opening empty entry is not among them,
    // because the reader does not report it.
    std::vector<std::array<int, 3>> found; // type, id, language
    for (const ResourceEntry& entry : entries_) {
        EXPECT_FALSE(entry.named);
        found.push_back({entry.type, entry.id, entry.language});
    }
    // Each icon image is a resource of its own, numbered from 1.
    EXPECT_EQ(found, (std::vector<std::array<int, 3>>{
                         {3, 1, 0x0409}, {3, 2, 0x0409}, {5, 102, 0x0409}, {14, 128, 0x0409}, {16, 1, 0x0409}}));
}

TEST_P(ProgramResources, DialogFrameIsTheExtendedTemplate102) {
    const Program& program = GetParam();
    auto dialog = Dialog102();
    ASSERT_NE(dialog, nullptr);
    const DialogTemplate& view = dialog->view;
    EXPECT_EQ(view.id, 102);
    EXPECT_TRUE(view.extended);
    // The four numbers go into arrays so that one comparison covers the whole rectangle and a
    // failure prints both sides together.
    EXPECT_EQ((std::array{view.x, view.y, view.cx, view.cy}), (std::array{0, 0, 244, 150}));
    EXPECT_EQ(view.style, 0x90C800C0u);
    EXPECT_EQ(view.exStyle, 0x00040000u);
    EXPECT_STREQ(view.caption, program.name);
    EXPECT_EQ(view.font.pointSize, 8);
    EXPECT_STREQ(view.font.face, "MS Sans Serif");
    EXPECT_EQ(view.font.weight, 0);
    EXPECT_FALSE(view.font.italic);
    EXPECT_EQ(view.font.charset, 1);
}

TEST_P(ProgramResources, ControlsMatchTheLayoutTableInOrder) {
    const Program& program = GetParam();
    auto dialog = Dialog102();
    ASSERT_NE(dialog, nullptr);
    // This has to be fatal: the loop below indexes the read controls by the table's count and
    // would run past their end if the template held fewer.
    ASSERT_EQ(dialog->view.controlCount, static_cast<int>(program.controlCount));
    for (std::size_t i = 0; i < program.controlCount; ++i) {
        const ExpectedControl& want = program.controls[i];
        const ControlTemplate& got = dialog->view.controls[i];
        // The trace counts from 1, as the reader's own messages do ("control 1: the template is
        // cut short"), so the two can be matched directly.
        SCOPED_TRACE("control " + std::to_string(i + 1) + " (" + want.text + ", id " + std::to_string(want.id) + ")");
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.id, want.id);
        EXPECT_STREQ(got.text, want.text);
        EXPECT_EQ((std::array{got.x, got.y, got.cx, got.cy}), (std::array{want.x, want.y, want.cx, want.cy}));
        EXPECT_EQ(got.style, want.style);
        EXPECT_EQ(got.exStyle, 0u);
    }
}

// The dialog sources look the boxes up by name; the names must carry the
// ids of the program's binding and of its resources.
TEST_P(ProgramResources, ResourceHeaderBindsMembersToTheirEditIds) {
    const Program& program = GetParam();
    // The arrays are in member order, so this fails when two names swap their ids even though the
    // set of ids stays the same.
    EXPECT_EQ(program.header->members, program.memberEditIds);
    EXPECT_EQ(program.header->createThread, program.createThreadId);
    EXPECT_EQ(program.header->showData, 1011);
    EXPECT_EQ(program.header->dialog, 102);
    EXPECT_EQ(program.header->icon, 128);
}

TEST_P(ProgramResources, VersionBlockCarriesTheProgramNames) {
    const std::string name = GetParam().name;
    const ResourceEntry* entry = Entry(ResourceType::Version, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->language, 0x0409);
    std::string error;
    auto version = ReadVersionResource(1, entry->data, entry->size, error);
    ASSERT_NE(version, nullptr) << error;
    const VersionResource& v = version->view;
    EXPECT_EQ(v.id, 1);
    // A built-in array cannot be compared by value with ==, so it is copied into a std::array
    // first. The four parts 1, 0, 0, 1 are the same version that the FileVersion text below spells
    // out.
    EXPECT_EQ(std::to_array(v.fileVersion), (std::array<std::uint16_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ(std::to_array(v.productVersion), (std::array<std::uint16_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ(v.fileFlagsMask, 0x3Fu);
    EXPECT_EQ(v.fileFlags, 0x1u);
    EXPECT_EQ(v.fileOs, 0x4u);
    EXPECT_EQ(v.fileType, 0x1u);
    EXPECT_EQ(v.fileSubtype, 0x0u);

    ASSERT_EQ(v.stringTableCount, 1);
    // The key is eight hex digits: language 0409 followed by code page 04B0. The translation pair
    // at the end of this test must name the same two numbers, 0x0409 and 0x04B0.
    EXPECT_STREQ(v.stringTables[0].key, "040904B0");
    using Strings = std::vector<std::pair<std::string, std::string>>;
    Strings strings;
    for (int i = 0; i < v.stringTables[0].stringCount; ++i)
        strings.emplace_back(v.stringTables[0].strings[i].name, v.stringTables[0].strings[i].value);
    // Order counts here too, and the empty values are expected entries: a reader that dropped
    // CompanyName for having no text would fail.
    const Strings expected = {
        {"CompanyName", ""},
        {"FileDescription", name + " MFC Application"},
        {"FileVersion", "1, 0, 0, 1"},
        {"InternalName", name},
        {"LegalCopyright", "Copyright (C) 2026"},
        {"LegalTrademarks", ""},
        {"OriginalFilename", name + ".EXE"},
        {"ProductName", name + " Application"},
        {"ProductVersion", "1, 0, 0, 1"},
    };
    EXPECT_EQ(strings, expected);
    ASSERT_EQ(v.translationPairCount, 1);
    EXPECT_EQ((std::array{v.translations[0], v.translations[1]}), (std::array<std::uint16_t, 2>{0x0409, 0x04B0}));
}

// Reads a little-endian number of up to four bytes, starting from the highest byte. For the bytes
// 20 01 and a width of 2, value is first 0x01, then 0x01 << 8 | 0x20 = 0x120. at() throws on an
// offset outside the vector, so a bad offset taken from the file fails the test instead of reading
// stray memory.
std::uint32_t Le(const Bytes& b, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b.at(at + static_cast<std::size_t>(i));
    return value;
}

TEST_P(ProgramResources, IconGroupIsTheIconFileWithA32And16PixelImageOf16Colours) {
    const Program& program = GetParam();
    const ResourceEntry* group = Entry(ResourceType::IconGroup, 128);
    ASSERT_NE(group, nullptr);
    std::string error;
    // The group names its images only by id, so the reader asks this callback for each one. A null
    // answer from Entry means the image is absent, which the reader reports as an error.
    auto icon = ReadIconGroup(
        128, group->data, group->size, [this](std::uint16_t id) { return Entry(ResourceType::IconImage, id); }, error);
    ASSERT_NE(icon, nullptr) << error;
    // Put together again, the group and its images are the committed file.
    EXPECT_EQ(icon->file, ReadFile(kSourceDir / program.name / "res" / (std::string(program.name) + ".ico")));

    const Bytes& bytes = icon->file;
    // The image count stands at offset 4 of an icon file. It is checked fatally because the loop
    // below relies on two directory entries being there.
    ASSERT_EQ(Le(bytes, 4, 2), 2u);
    const int sizes[] = {32, 16};
    for (std::size_t i = 0; i < 2; ++i) {
        // The file header takes 6 bytes and each directory entry 16, so the entries start at 6 and
        // 22. The last four bytes of an entry, at offset 12, hold the position of its picture in
        // the file.
        std::size_t entry = 6 + 16 * i;
        std::size_t image = Le(bytes, entry + 12, 4);
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_EQ(bytes.at(entry), sizes[i]);
        EXPECT_EQ(bytes.at(entry + 1), sizes[i]);
        EXPECT_EQ(Le(bytes, image + 4, 4), static_cast<std::uint32_t>(sizes[i]));     // DIB width
        // The height in the bitmap header covers the colour rows and the mask rows stacked
        // together, so the 32 pixel image says 64 and the 16 pixel image says 32.
        EXPECT_EQ(Le(bytes, image + 8, 4), static_cast<std::uint32_t>(2 * sizes[i])); // colour + mask
        EXPECT_EQ(Le(bytes, image + 14, 2), 4u);                                      // bits per pixel
    }
}

// The Windows build compiles the script with the MinGW headers and the
// cross gcc as preprocessor; the Linux build with our winres.h and cpp.
// Both must give the same bytes, or the two builds would show different
// programs.
TEST_P(ProgramResources, AreTheBytesTheWindowsBuildsCompilerMakes) {
    const std::string name = GetParam().name;
    std::string windowsRes;
#if defined(Torvane_WINDOWS_RES) && defined(TorvaneBug_WINDOWS_RES)
    // The macros exist only when the build was configured with the cross compiler. Without them
    // the path stays empty and the test is skipped below, not passed, so a listing shows that the
    // comparison did not take place.
    windowsRes = name == "Torvane" ? Torvane_WINDOWS_RES : TorvaneBug_WINDOWS_RES;
#endif
    if (windowsRes.empty()) GTEST_SKIP() << "i686-w64-mingw32-gcc was not found when the build was configured";
    Bytes windows = ReadFile(windowsRes);
    ASSERT_FALSE(windows.empty()) << "cannot read " << windowsRes;
    // Compared as a plain truth value, so that a mismatch reports the two file names to compare
    // and not a run of raw byte values.
    EXPECT_TRUE(windows == bytes_) << "the Linux build's " << GetParam().res << " differs from " << windowsRes;
}

// The last argument turns each program's name into the suffix of its test names. gtest accepts
// only letters, digits and underscores there and needs the names to differ, so a new program's
// name must keep to that.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& param) { return std::string(param.param.name); });

// Damaged bytes: every read must stay inside them and end in an error, or,
// where the damage leaves a well-formed file, in a result.
class DamagedResources : public testing::TestWithParam<Program> {
protected:
    // The undamaged file has to read without error first; otherwise the rejections expected below
    // would prove nothing about the damage.
    void SetUp() override {
        bytes_ = ReadFile(GetParam().res);
        ASSERT_FALSE(bytes_.empty());
        std::string error;
        ASSERT_TRUE(ReadResourceFile(bytes_.data(), bytes_.size(), entries_, error)) << error;
    }

    Bytes bytes_;
    std::vector<ResourceEntry> entries_;
};

// A copy of exactly the prefix, so that a read past it is a read past an
// allocation, which the sanitizer builds catch.
std::unique_ptr<unsigned char[]> Copy(const unsigned char* data, std::size_t size) {
    // An empty input still gets an allocation of one byte, so the readers are handed a real
    // pointer together with the size 0.
    auto copy = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
    std::copy(data, data + size, copy.get());
    return copy;
}

TEST_P(DamagedResources, EveryResourceCutShortIsRejected) {
    for (const ResourceEntry& entry : entries_) {
        SCOPED_TRACE("type " + std::to_string(entry.type) + " id " + std::to_string(entry.id));
        // Runs over each proper prefix, from nothing at all to one byte less than the whole, so a
        // reader that ignored even a missing last byte would be caught.
        for (std::size_t length = 0; length < entry.size; ++length) {
            auto cut = Copy(entry.data, length);
            std::string error;
            // Starts as true, the failing value, so a case that forgot to set it would fail the
            // test and not pass unnoticed.
            bool read = true;
            switch (static_cast<ResourceType>(entry.type)) {
            case ResourceType::Dialog: read = ReadDialogTemplate(entry.id, cut.get(), length, error) != nullptr; break;
            case ResourceType::Version:
                read = ReadVersionResource(entry.id, cut.get(), length, error) != nullptr;
                break;
            case ResourceType::IconGroup:
                read = ReadIconGroup(
                           entry.id, cut.get(), length,
                           [&](std::uint16_t id) -> const ResourceEntry* {
                               // The images come from the undamaged entries, so whatever error
                               // arises is due to the shortened group and not to a picture it
                               // could not find.
                               for (const ResourceEntry& image : entries_)
                                   if (image.type == 3 && image.id == id) return &image;
                               return nullptr;
                           },
                           error) != nullptr;
                break;
            default:
                // Other types, such as the icon images, have no reader of their own that could
                // reject them here. Both results are set by hand so that the two checks after the
                // switch hold for them.
                error = "not read";
                read = false;
                break;
            }
            EXPECT_FALSE(read) << "cut after " << length << " of " << entry.size << " bytes";
            EXPECT_FALSE(error.empty());
        }
    }
}

// A file cut between two entries, where only the last entry's padding may
// be missing, is a well-formed shorter file; cut anywhere else it is
// rejected.
TEST_P(DamagedResources, TheFileCutAnywhereIsRejectedOrReadUpToTheCut) {
    // Says whether a file of this length ends where an entry may end. It is worked out from the
    // undamaged entries, independently of the reader's verdict on the cut copy.
    auto atBoundary = [this](std::size_t length) {
        if (length == 32) return true; // only the empty entry
        for (const ResourceEntry& entry : entries_) {
            // The entry's data pointer lies within bytes_, so subtracting the start of the vector
            // gives its offset in the file; adding the size gives the end of its data.
            std::size_t end = static_cast<std::size_t>(entry.data - bytes_.data()) + entry.size;
            // Data is padded to a multiple of four. With an end at 45 the rounding gives (45 + 3)
            // & ~3 = 48, so lengths 45 to 48 count as well formed; with an end at 44 it gives 44
            // and only that length does.
            if (length >= end && length <= ((end + 3) & ~std::size_t{3})) return true;
        }
        return false;
    };
    for (std::size_t length = 0; length < bytes_.size(); ++length) {
        auto cut = Copy(bytes_.data(), length);
        std::string error;
        bool read = CheckResourceFile(cut.get(), length, error);
        // Equality checks both directions: a cut inside an entry must be refused, and a cut at a
        // boundary must be accepted. A reader that refused every shortened file would fail here.
        EXPECT_EQ(read, atBoundary(length)) << "cut after " << length << " bytes: " << error;
        if (!read) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// A few edits each, with a fixed seed: bytes overwritten, dropped, inserted
// and repeated. Whatever comes back must hold together.
TEST_P(DamagedResources, MutatedAtRandomIsRejectedOrReadWhole) {
    // The fixed seed makes a failing mutant come back under the same number on the next run.
    // Adding, removing or reordering draws changes the mutants that follow.
    std::mt19937 random(20240611);
    // The plain remainder is used because the standard fixes the output of mt19937 but leaves the
    // distributions' results to each library. The slight unevenness does not matter here, but
    // bound must not be 0.
    auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
    int accepted = 0;
    for (int mutant = 0; mutant < 3000; ++mutant) {
        Bytes bytes = bytes_;
        std::size_t edits = 1 + below(4);
        // Between one and four edits. An earlier edit may have removed the last byte, and below(0)
        // would then divide by zero, so the loop also stops on an empty vector.
        for (std::size_t e = 0; e < edits && !bytes.empty(); ++e) {
            std::size_t at = below(bytes.size());
            switch (below(4)) {
            case 0: bytes[at] = static_cast<unsigned char>(below(256)); break;
            case 1:
                // Drops one to eight bytes. The end is held to the vector's size, so a drop
                // starting near the end takes just what is left.
                bytes.erase(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 1 + below(8))));
                break;
            case 2: bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<unsigned char>(below(256))); break;
            case 3: {
                // One to 64 bytes are copied out before they go back in: inserting a vector's own
                // range into itself is not allowed, as the insertion may move the elements it is
                // still reading from.
                Bytes stretch(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 1 + below(64))));
                bytes.insert(bytes.begin() + static_cast<long>(below(bytes.size())), stretch.begin(), stretch.end());
                break;
            }
            }
        }
        auto copy = Copy(bytes.data(), bytes.size());
        std::string error;
        // Damage may well leave a readable file, so acceptance is not a failure. What is demanded
        // is that the call returns, that it stays inside the exact-size copy, and that a refusal
        // says why.
        if (CheckResourceFile(copy.get(), bytes.size(), error)) {
            ++accepted;
        } else {
            EXPECT_FALSE(error.empty()) << "mutant " << mutant;
        }
    }
    // Most single-byte changes inside pictures and texts leave a readable file.
    EXPECT_GT(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, DamagedResources, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& param) { return std::string(param.param.name); });

// Builders of small templates for the faults the compiler never writes.
struct Writer {
    Bytes bytes;
    // Takes 32 bits so that ints and char16_t values pass without casts at most calls, and keeps
    // the low 16: 0x1234 is stored as 34 12.
    Writer& U16(std::uint32_t v) {
        bytes.push_back(static_cast<unsigned char>(v));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        return *this;
    }
    Writer& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    // Writes UTF-16 units and a closing zero, with no length in front. An empty text is therefore
    // a single zero word, the same bytes as U16(0).
    Writer& Text(const std::u16string& text) {
        for (char16_t c : text) U16(c);
        return U16(0);
    }
    // Pads relative to the start of this vector, so a structure aligns correctly only when it is
    // built from offset 0 or from a multiple of four.
    Writer& Align() {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
        return *this;
    }
};

// A DIALOGEX header without font; menu and class as given.
Writer DialogHeader(int controls, std::uint32_t style = WS_POPUP, std::u16string caption = u"c") {
    Writer w;
    // In order: template version 1, the 0xFFFF mark of an extended template, help id, extended
    // style, style and the count of controls. The count is written as given and nothing checks
    // that as many controls follow, which some faults below make use of.
    w.U16(1).U16(0xFFFF).U32(0).U32(0).U32(style).U16(static_cast<std::uint32_t>(controls));
    w.U16(0).U16(0).U16(10).U16(10);
    w.U16(0).U16(0).Text(caption); // no menu, the system's class
    return w;
}

// Appends one control in place and returns the same writer. Controls start on a four-byte
// boundary: the header with caption "c" is 34 bytes long, so the first control begins at 36. The
// position is 1, 2, the size 3, 4 and the id 7 for each. The word 0xFFFF says that a class number
// follows and not a class name. The last word is the length of the creation data, here 0.
Writer& Control(Writer& w, std::uint16_t classAtom, std::uint32_t style, const std::u16string& title = u"t") {
    w.Align().U32(0).U32(0).U32(WS_CHILD | WS_VISIBLE | style).U16(1).U16(2).U16(3).U16(4).U32(7);
    w.U16(0xFFFF).U16(classAtom).Text(title).U16(0);
    return w;
}

// One malformed template and a piece of the message its refusal must contain. The name becomes
// part of the gtest name, so it may hold letters, digits and underscores only.
struct DialogFault {
    const char* name;
    Bytes bytes;
    const char* message;
};

void PrintTo(const DialogFault& fault, std::ostream* out) { *out << fault.name; }

std::vector<DialogFault> DialogFaults() {
    std::vector<DialogFault> faults;
    Writer plain;
    // The plain form opens directly with the style, so its first two words are not the 1 and
    // 0xFFFF that mark an extended template.
    plain.U32(WS_POPUP).U32(0).U16(0).U16(0).U16(0).U16(10).U16(10).U16(0).U16(0).U16(0);
    faults.push_back({"PlainDialog", plain.bytes, "not an extended dialog template"});

    Writer menu;
    menu.U16(1).U16(0xFFFF).U32(0).U32(0).U32(WS_POPUP).U16(0).U16(0).U16(0).U16(10).U16(10);
    // Where DialogHeader writes a 0 for no menu, this writes 0xFFFF and 5, a menu given by its
    // number. The rest is well formed, so the menu is the one reason to refuse it.
    menu.U16(0xFFFF).U16(5).U16(0).Text(u"c");
    faults.push_back({"Menu", menu.bytes, "menus"});

    Writer windowClass;
    windowClass.U16(1).U16(0xFFFF).U32(0).U32(0).U32(WS_POPUP).U16(0).U16(0).U16(0).U16(10).U16(10);
    // The second field, the window class, is a text here instead of the 0 that stands for the
    // system's own class.
    windowClass.U16(0).Text(u"MyClass").Text(u"c");
    faults.push_back({"OwnWindowClass", windowClass.bytes, "window class of their own"});

    Writer listBox = DialogHeader(1);
    // The style in the expected message, 0x50000000, is WS_CHILD | WS_VISIBLE, which Control adds
    // to the 0 passed here. The check box below shows 0x50000002 for the same reason.
    Control(listBox, 0x0083, 0);
    faults.push_back({"ListBox", listBox.bytes, "class 0x0083 with style 0x50000000 is no control kind"});

    Writer checkBox = DialogHeader(1);
    Control(checkBox, kButtonClassAtom, 0x0002);
    faults.push_back({"CheckBox", checkBox.bytes, "class 0x0080 with style 0x50000002 is no control kind"});

    Writer icon = DialogHeader(1);
    Control(icon, kStaticClassAtom, 0x0003);
    faults.push_back({"StaticIcon", icon.bytes, "no control kind"});

    Writer namedClass = DialogHeader(1);
    // Control can write a class only by number, so this control is spelled out by hand in the same
    // field order, with the class as text.
    namedClass.Align().U32(0).U32(0).U32(WS_CHILD).U16(1).U16(2).U16(3).U16(4).U32(7);
    namedClass.Text(u"SysListView32").Text(u"t").U16(0);
    faults.push_back({"NamedClass", namedClass.bytes, "class \"SysListView32\""});

    Writer titleId = DialogHeader(1);
    titleId.Align().U32(0).U32(0).U32(WS_CHILD).U16(1).U16(2).U16(3).U16(4).U32(7);
    // After the class, a second 0xFFFF makes the title a resource number, 128, where the reader
    // wants text.
    titleId.U16(0xFFFF).U16(kStaticClassAtom).U16(0xFFFF).U16(128).U16(0);
    faults.push_back({"TitleById", titleId.bytes, "title given by resource id"});

    Writer extra = DialogHeader(1);
    Control(extra, kEditClassAtom, 0);
    // The last two bytes Control wrote are the creation data's length. They are cut off and
    // replaced by 0x7FFF, so the control promises 32767 bytes that are not there.
    extra.bytes.resize(extra.bytes.size() - 2);
    extra.U16(0x7FFF); // creation data far past the end
    faults.push_back({"CreationDataPastTheEnd", extra.bytes, "control 1: the template is cut short"});

    // The header counts three controls and one follows. The first reads well, so the message must
    // name control 2, the first that is missing.
    Writer more = DialogHeader(3);
    Control(more, kEditClassAtom, 0);
    faults.push_back({"FewerControlsThanCounted", more.bytes, "control 2: the template is cut short"});

    // Refused before any control is read, so the count alone decides.
    faults.push_back({"MoreControlsThanADialogMayHave", DialogHeader(kMaxDialogControls + 1).bytes,
                      "it holds 1025 controls, more than the 1024 a dialog may have"});
    // The count is a 16-bit field, so 65535 is the largest it can hold. The bytes contain no
    // control at all, and the message must still be about the count and not about a short
    // template.
    faults.push_back({"TheMostACountCanSay", DialogHeader(0xFFFF).bytes, "it holds 65535 controls"});

    Writer unterminated = DialogHeader(0);
    // Takes away the caption's closing zero, so the text runs up to the end of the bytes without a
    // terminator.
    unterminated.bytes.resize(unterminated.bytes.size() - 2);
    faults.push_back({"CaptionWithoutEnd", unterminated.bytes, "cut short"});
    return faults;
}

class DialogTemplateFault : public testing::TestWithParam<DialogFault> {};

TEST_P(DialogTemplateFault, IsRejectedWithWhatIsWrong) {
    const DialogFault& fault = GetParam();
    auto copy = Copy(fault.bytes.data(), fault.bytes.size());
    std::string error;
    // The id 7 does not occur in the bytes as the dialog's own; it is passed in here so that the
    // next check can see it come back as "dialog 7" in the message.
    EXPECT_EQ(ReadDialogTemplate(7, copy.get(), fault.bytes.size(), error), nullptr);
    EXPECT_NE(error.find("dialog 7"), std::string::npos) << error;
    EXPECT_NE(error.find(fault.message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Faults, DialogTemplateFault, testing::ValuesIn(DialogFaults()),
                         [](const testing::TestParamInfo<DialogFault>& param) {
                             return std::string(param.param.name);
                         });

TEST(DialogTemplateText, IsReadAsUtf8WithSurrogatePairsAndLoneSurrogatesReplaced) {
    Writer w = DialogHeader(1, WS_POPUP, u"Cria\u00e7\u00e3o \U0001F600");
    Control(w, kStaticClassAtom, 0, std::u16string(u"a") + char16_t(0xD800) + u"b");
    std::string error;
    auto dialog = ReadDialogTemplate(1, w.bytes.data(), w.bytes.size(), error);
    ASSERT_NE(dialog, nullptr) << error;
    // The last character is stored as two UTF-16 units but must come out as one four-byte
    // sequence, F0 9F 98 80, not as two separate three-byte ones.
    EXPECT_STREQ(dialog->view.caption, "Cria\xc3\xa7\xc3\xa3o \xf0\x9f\x98\x80");
    ASSERT_EQ(dialog->view.controlCount, 1);
    // EF BF BD is the replacement character U+FFFD. The literal is split because b is a hex digit,
    // and \xbd followed directly by it would be read as one longer escape.
    EXPECT_STREQ(dialog->view.controls[0].text, "a\xef\xbf\xbd"
                                                "b");
    EXPECT_EQ(dialog->view.controls[0].kind, ControlKind::Label);
    EXPECT_EQ(dialog->view.controls[0].id, 7);
}

TEST(DialogTemplateBound, ADialogOfTheMostControlsIsReadWhole) {
    // The accepted side of the limit: exactly kMaxDialogControls pass here, while the fault list
    // above has one more refused.
    Writer most = DialogHeader(kMaxDialogControls);
    for (int i = 0; i < kMaxDialogControls; ++i) Control(most, kEditClassAtom, 0);
    std::string error;
    auto dialog = ReadDialogTemplate(7, most.bytes.data(), most.bytes.size(), error);
    ASSERT_NE(dialog, nullptr) << error;
    EXPECT_EQ(dialog->view.controlCount, kMaxDialogControls);
}

// An icon group of as many images as a group can name, each image found in
// the group's language, the first of two with one id and language winning.
TEST(IconGroupOfManyImages, FindsEachImageInTheGroupsLanguage) {
    constexpr int kImages = 0xFFFF;
    Writer res;
    // A .res file opens with an empty entry: no data, a 32-byte header, type 0 and name 0. The
    // rest of the header is zero.
    res.U32(0).U32(32).U16(0xFFFF).U16(0).U16(0xFFFF).U16(0).U32(0).U32(0).U32(0).U32(0);
    // Writes a header and its data. The fields add up to the 32 bytes the header states: 16 up to
    // the id, then 16 more that include the language. The closing Align puts the next header on a
    // four-byte boundary, as the 5- and 6-byte images would otherwise shift it.
    auto entry = [&res](std::uint16_t type, std::uint16_t id, std::uint16_t language, const Bytes& data) {
        res.U32(static_cast<std::uint32_t>(data.size())).U32(32).U16(0xFFFF).U16(type).U16(0xFFFF).U16(id);
        res.U32(0).U16(0).U16(language).U32(0).U32(0);
        res.bytes.insert(res.bytes.end(), data.begin(), data.end());
        res.Align();
    };
    Writer group;
    group.U16(0).U16(1).U16(kImages);
    // A group entry is 14 bytes: 16 by 16 pixels, colours, planes, bits per pixel, the image's
    // size of 4 bytes and its id. The size is what exposes a wrong pick, since the two decoys of
    // image 1 hold 5 and 6 bytes.
    for (int i = 1; i <= kImages; ++i) group.U16(0x1010).U16(0).U16(1).U16(4).U32(4).U16(static_cast<std::uint32_t>(i));
    // Every image in US English, four bytes that name it; image 1 also in
    // German (wrong size), and again in US English later (also wrong size).
    entry(3, 1, 0x0407, Bytes(5, 0));
    for (int i = 1; i <= kImages; ++i)
        entry(3, static_cast<std::uint16_t>(i), kUsEnglish,
              Bytes{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 0, 0});
    // Placed after the right image, so an index that let a later entry overwrite an earlier one
    // would pick this and fail on its size.
    entry(3, 1, kUsEnglish, Bytes(6, 0));
    // The group must stay the last entry written, because the test fetches it below as
    // entries.back().
    entry(14, 128, kUsEnglish, group.bytes);

    std::string error;
    EXPECT_TRUE(CheckResourceFile(res.bytes.data(), res.bytes.size(), error)) << error;

    std::vector<ResourceEntry> entries;
    ASSERT_TRUE(ReadResourceFile(res.bytes.data(), res.bytes.size(), entries, error)) << error;
    IconImageIndex images;
    images.AddAll(entries);
    const ResourceEntry& last = entries.back();
    auto icon = ReadIconGroup(
        128, last.data, last.size, [&](std::uint16_t id) { return images.Find(id, kUsEnglish); }, error);
    ASSERT_NE(icon, nullptr) << error;
    // In the icon file a directory entry takes 16 bytes, not the group's 14, so the pictures begin
    // at 6 + 16 * 65535 = 1048566 and follow in group order, 4 bytes each.
    const std::size_t images0 = 6 + 16u * kImages;
    ASSERT_EQ(icon->file.size(), images0 + 4u * kImages);
    // Both ends, a neighbour, and one id that needs two bytes: image 0x1234 was written as 34 12,
    // and reading it back gives 0x1234 only if the right picture stands at its place.
    for (int i : {1, 2, 0x1234, kImages}) {
        const unsigned char* image = &icon->file[images0 + 4u * static_cast<unsigned>(i - 1)];
        EXPECT_EQ(image[0] | image[1] << 8, i) << "image " << i;
    }
    EXPECT_EQ(images.Find(1, 0x0407)->size, 5u);
    // Image 2 exists in US English, so null here shows that the search does not fall back to
    // another language.
    EXPECT_EQ(images.Find(2, 0x0407), nullptr);
}

// A .res file's own faults, each a header or a size that does not fit.
TEST(ResourceFileFault, HeadersAndSizesThatDoNotFitAreRejected) {
    // The opening entry that a file needs before anything else is looked at. Most cases below put
    // it in front, so that the fault is met in the entry after it.
    Writer empty;
    empty.U32(0).U32(32).U16(0xFFFF).U16(0).U16(0xFFFF).U16(0).U32(0).U32(0).U32(0).U32(0);
    // Writes just a header, with both sizes as told and no data after it. The header really is 32
    // bytes, whatever headerSize claims.
    auto entry = [](std::uint32_t dataSize, std::uint32_t headerSize) {
        Writer w;
        w.U32(dataSize).U32(headerSize).U16(0xFFFF).U16(5).U16(0xFFFF).U16(1).U32(0).U16(0).U16(0x409).U32(0).U32(0);
        return w.bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "it is empty"},
        {"no empty entry first", entry(0, 32), "must open with an empty entry"},
        {"data past the end",
         [&] {
             Bytes b = empty.bytes;
             // The header promises 100 bytes of data and the file ends right after it.
             Bytes e = entry(100, 32);
             b.insert(b.end(), e.begin(), e.end());
             return b;
         }(),
         "do not fit"},
        {"header smaller than its fields",
         [&] {
             Bytes b = empty.bytes;
             Bytes e = entry(0, 8);
             b.insert(b.end(), e.begin(), e.end());
             return b;
         }(),
         "header size 8"},
        {"header past the end",
         [&] {
             Bytes b = empty.bytes;
             // The header claims 65536 bytes, far more than the file holds. The reader must refuse
             // this size before it steps forward by it.
             Bytes e = entry(0, 0x10000);
             b.insert(b.end(), e.begin(), e.end());
             return b;
         }(),
         "header size 65536"},
        {"a header cut short",
         [&] {
             Bytes b = empty.bytes;
             // Ten bytes of a second header, too few even for its first fields to be complete, let
             // alone all 32 bytes.
             b.resize(b.size() + 10, 0);
             return b;
         }(),
         "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto copy = Copy(c.bytes.data(), c.bytes.size());
        std::vector<ResourceEntry> entries;
        std::string error;
        EXPECT_FALSE(ReadResourceFile(copy.get(), c.bytes.size(), entries, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(IconGroupFault, MissingOrMismatchedImagesAreRejected) {
    // The single image the cases can find: id 1 with 40 bytes. Its contents do not matter, since
    // the cases turn on the count, the id and the size.
    ResourceEntry image{3, 1, false, 0x409, nullptr, 0};
    const unsigned char pixels[40] = {};
    image.data = pixels;
    image.size = sizeof pixels;
    // Each of the count entries names the same size and id, so one wrong argument puts the fault
    // in and the rest of the group stays well formed.
    auto group = [](std::uint16_t count, std::uint32_t size, std::uint16_t id) {
        Writer w;
        w.U16(0).U16(1).U16(count);
        for (int i = 0; i < count; ++i) w.U16(0x2020).U16(0x0010).U16(1).U16(4).U32(size).U16(id);
        return w.bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"no images", group(0, 40, 1), "holds no image"},
        {"a cursor group",
         [] {
             Writer w;
             // The second word is 2 where an icon group has 1. The count is 0 as well, so the
             // expected message also requires the reader to look at the kind before it complains
             // about having no image.
             w.U16(0).U16(2).U16(0);
             return w.bytes;
         }(),
         "not an icon group"},
        {"a missing image", group(1, 40, 2), "no icon image 2"},
        {"a size the image does not have", group(1, 41, 1), "the group says 41 bytes"},
        {"fewer entries than counted",
         [&] {
             Bytes b = group(2, 40, 1);
             // Two entries make 6 + 2 * 14 = 34 bytes; one byte less leaves the second incomplete.
             b.resize(b.size() - 1);
             return b;
         }(),
         "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto copy = Copy(c.bytes.data(), c.bytes.size());
        std::string error;
        auto icon = ReadIconGroup(
            128, copy.get(), c.bytes.size(), [&](std::uint16_t id) { return id == 1 ? &image : nullptr; }, error);
        EXPECT_EQ(icon, nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// A version block whose node lengths lie, or that holds what is not read.
TEST(VersionBlockFault, LengthsThatDoNotFitAndUnknownBlocksAreRejected) {
    // Builds a root node with one child. A length of 0 asks for the true length to be filled in
    // afterwards, and any other value is written as the lie under test. The child's length is
    // filled in only when the root's is too, so a false root length leaves a 0 in the child.
    auto block = [](std::uint16_t rootLength, const std::u16string& childKey, std::uint16_t childLength) {
        Writer w;
        // The value length 52 is the fixed version data that follows: the signature and twelve
        // more words, 13 * 4 bytes.
        w.U16(rootLength).U16(52).U16(0).Text(u"VS_VERSION_INFO").Align();
        w.U32(0xFEEF04BD);
        for (int i = 0; i < 12; ++i) w.U32(0);
        w.Align();
        std::size_t child = w.bytes.size();
        w.U16(childLength).U16(0).U16(1).Text(childKey).Align();
        if (rootLength == 0) {
            std::uint32_t total = static_cast<std::uint32_t>(w.bytes.size());
            w.bytes[0] = static_cast<unsigned char>(total);
            w.bytes[1] = static_cast<unsigned char>(total >> 8);
            if (childLength == 0) {
                std::uint32_t own = static_cast<std::uint32_t>(w.bytes.size() - child);
                // One byte is enough because the child is short. With the key StringFileInfo it
                // starts at 92 and takes 6 + 30 = 36 bytes, which makes the root 128 bytes long. A
                // key of more than about 120 characters would need the high byte written too.
                w.bytes[child] = static_cast<unsigned char>(own);
            }
        }
        return w.bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"root longer than the data", block(0x400, u"StringFileInfo", 0), "lengths do not fit"},
        {"child longer than the root", block(0, u"StringFileInfo", 0x200), "lengths do not fit"},
        {"an unknown block", block(0, u"Surprise", 0), "unknown block \"Surprise\""},
        {"no version block",
         [] {
             Writer w;
             // The length is honest: three words and the text X with its zero make 10 bytes,
             // padded to 12. What is wrong is only the key, which is not VS_VERSION_INFO.
             w.U16(12).U16(0).U16(0).Text(u"X").Align();
             return w.bytes;
         }(),
         "not a version block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto copy = Copy(c.bytes.data(), c.bytes.size());
        std::string error;
        EXPECT_EQ(ReadVersionResource(1, copy.get(), c.bytes.size(), error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Each row of the control-kind table, written by its statement without a
// style and compiled by the resource compiler, reads back as that kind
// with the row's default style.
TEST(ControlKinds, EachKindsStatementCompilesToItsClassAndDefaultStyle) {
    // A folder of this run's own: two runs of the suite may share TempDir().
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / ("control_kinds_test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    std::string script = "#include <winres.h>\n1 DIALOGEX 0, 0, 10, 10\nBEGIN\n";
    for (const ControlKindInfo& info : kControlKinds) {
        std::string statement = info.statement;
        // EDITTEXT takes no title in the resource language, so its statement goes straight to the
        // id; the others get the text "t" first. No style is written, so the compiler must supply
        // its own default.
        script += "    " + statement + (statement == "EDITTEXT" ? " " : " \"t\", ") + "5, 1, 2, 3, 4\n";
    }
    script += "END\n";
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // fully on disk before the compiler is started.
    std::ofstream(dir / "kinds.rc") << script;
    std::string command = std::string("'") + RESOURCE_COMPILER + "' --preprocessor='" + RESOURCE_PREPROCESSOR +
                          "' --preprocessor-arg=-I'" + RC_INCLUDE_DIR + "' -DRC_INVOKED -O res '" +
                          (dir / "kinds.rc").string() + "' '" + (dir / "kinds.res").string() + "'";
    // A fatal failure from here on leaves the test before the folder is removed, so the script
    // stays there to be looked at.
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << script;
    Bytes bytes = ReadFile(dir / "kinds.res");
    std::vector<ResourceEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadResourceFile(bytes.data(), bytes.size(), entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    auto dialog = ReadDialogTemplate(1, entries[0].data, entries[0].size, error);
    ASSERT_NE(dialog, nullptr) << error;
    // The script has one statement for each table row in table order, so after this check the same
    // index serves the control and its row.
    ASSERT_EQ(dialog->view.controlCount, static_cast<int>(std::size(kControlKinds)));
    for (std::size_t i = 0; i < std::size(kControlKinds); ++i) {
        SCOPED_TRACE(kControlKinds[i].statement);
        EXPECT_EQ(dialog->view.controls[i].kind, kControlKinds[i].kind);
        EXPECT_EQ(dialog->view.controls[i].style, kControlKinds[i].defaultStyle)
            << std::hex << "got 0x" << dialog->view.controls[i].style;
        // Compares addresses, not contents: the lookup must return this very row of the table. A
        // second row with the same kind, or a lookup that returned the wrong one, would show here.
        EXPECT_EQ(&ControlKindOf(kControlKinds[i].kind), &kControlKinds[i]);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace dialogs
