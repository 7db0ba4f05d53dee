// The resource-script reader against the programs' real scripts and against
// scripts with faults. Style values of the rule tables were taken from what
// windres (binutils 2.40) writes for the same statements.
#include "resource_script.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the repository root"
#endif

namespace dialogs {
namespace {

const std::filesystem::path kSourceDir = SOURCE_DIR;

constexpr std::uint32_t kLabel = 0x50020000;  // child, visible, group, left-aligned
constexpr std::uint32_t kEdit = 0x50810080;   // child, visible, border, tab stop, auto h-scroll
constexpr std::uint32_t kButton = 0x50010000; // child, visible, tab stop, push button

// One row of a layout table. Rows are filled by position and four neighbouring fields are plain
// ints, so a reordered field would still compile and compare the wrong values.
struct ExpectedControl {
    ControlKind kind;
    int id;
    const char* text;
    int x, y, cx, cy;
    std::uint32_t style;
};

// Short forms for the table rows. The enumerators' numeric order matters as well: the windres test
// further down uses the kind as an array index.
constexpr auto L = ControlKind::Label;
constexpr auto E = ControlKind::Edit;
constexpr auto B = ControlKind::PushButton;

// Dialog 102 of each program, control by control in template (and tab) order.
const ExpectedControl kTorvaneBugControls[] = {
    {L, -1, "Membro1:", 16, 14, 35, 11, kLabel},    {E, 1000, "", 51, 12, 50, 12, kEdit},
    {L, -1, "Membro2:", 16, 36, 35, 11, kLabel},    {E, 1001, "", 51, 34, 50, 12, kEdit},
    {L, -1, "Membro3:", 16, 58, 35, 11, kLabel},    {E, 1002, "", 51, 56, 50, 12, kEdit},
    {L, -1, "Membro4:", 16, 80, 35, 11, kLabel},    {E, 1003, "", 51, 78, 50, 12, kEdit},
    {L, -1, "Membro5:", 16, 102, 35, 11, kLabel},   {E, 1004, "", 51, 100, 50, 12, kEdit},
    {L, -1, "Membro10:", 135, 102, 35, 11, kLabel}, {E, 1005, "", 174, 101, 50, 12, kEdit},
    {L, -1, "Membro8:", 135, 58, 35, 11, kLabel},   {E, 1006, "", 174, 57, 50, 12, kEdit},
    {L, -1, "Membro7:", 135, 36, 35, 11, kLabel},   {E, 1007, "", 174, 35, 50, 12, kEdit},
    {L, -1, "Membro6:", 135, 15, 35, 11, kLabel},   {E, 1008, "", 174, 13, 50, 12, kEdit},
    {L, -1, "Membro9:", 135, 80, 35, 11, kLabel},   {E, 1009, "", 174, 79, 50, 12, kEdit},
    {B, 1010, "&Criar Thread", 16, 121, 50, 14, kButton},
    {B, 1011, "&Exibir Dados", 69, 121, 50, 14, kButton},
};

// Not a copy of the table above with other numbers. Here 1004 is the first button, so the edit ids
// jump from 1003 to 1005, the Membro8 label stands at x 133, and the second column runs 6 to 10,
// where the other program lists 10, 8, 7, 6, 9.
const ExpectedControl kTorvaneControls[] = {
    {L, -1, "Membro1:", 16, 14, 35, 11, kLabel},    {E, 1000, "", 51, 12, 50, 12, kEdit},
    {L, -1, "Membro2:", 16, 36, 35, 11, kLabel},    {E, 1001, "", 51, 34, 50, 12, kEdit},
    {L, -1, "Membro3:", 16, 58, 35, 11, kLabel},    {E, 1002, "", 51, 56, 50, 12, kEdit},
    {L, -1, "Membro4:", 16, 80, 35, 11, kLabel},    {E, 1003, "", 51, 78, 50, 12, kEdit},
    {L, -1, "Membro5:", 16, 102, 35, 11, kLabel},   {E, 1005, "", 51, 100, 50, 12, kEdit},
    {L, -1, "Membro6:", 135, 16, 35, 11, kLabel},   {E, 1006, "", 174, 14, 50, 12, kEdit},
    {L, -1, "Membro7:", 135, 36, 35, 11, kLabel},   {E, 1007, "", 174, 34, 50, 12, kEdit},
    {L, -1, "Membro8:", 133, 58, 35, 11, kLabel},   {E, 1008, "", 174, 56, 50, 12, kEdit},
    {L, -1, "Membro9:", 135, 80, 35, 11, kLabel},   {E, 1009, "", 174, 78, 50, 12, kEdit},
    {L, -1, "Membro10:", 135, 102, 35, 11, kLabel}, {E, 1010, "", 174, 100, 50, 12, kEdit},
    {B, 1004, "&Criar Thread", 16, 121, 50, 14, kButton},
    {B, 1011, "&Exibir Dados", 69, 121, 50, 14, kButton},
};

struct Program {
    const char* name;
    const ExpectedControl* controls;
    // The table is held as a pointer, which has lost its length; std::size supplies it where the
    // array type is still known.
    std::size_t controlCount;
    // Indexed by member number minus one, not by place in the template. In TorvaneBug IDC_MEMBRO6
    // is 1005, the box that follows the "Membro10:" label, so this list can't be derived from the
    // layout table.
    std::array<int, 10> memberEditIds; // IDC_MEMBRO1 .. IDC_MEMBRO10
    int createThreadId;
};

// Each entry runs through both suites instantiated with ValuesIn(kPrograms). A new entry needs a
// folder of the same name holding the script, resource.h and res/<name>.ico.
const Program kPrograms[] = {
    {"TorvaneBug", kTorvaneBugControls, std::size(kTorvaneBugControls),
     {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}, 1010},
    {"Torvane", kTorvaneControls, std::size(kTorvaneControls),
     {1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010}, 1004},
};

// Folder and script share the program's name, as in TorvaneBug/TorvaneBug.rc.
std::filesystem::path ScriptOf(const Program& program) {
    return kSourceDir / program.name / (std::string(program.name) + ".rc");
}

// The check doesn't end the calling test, because a fatal assertion can't be used in a function
// that returns a value. Callers therefore assert the number of resources before they index into
// the result. The text after << is evaluated only when the check fails, so the error is
// dereferenced only when there is one.
ScriptResult Read(const std::filesystem::path& path) {
    ScriptResult result = ReadResourceScript(path);
    EXPECT_FALSE(result.error) << result.error->ToString();
    return result;
}

// gtest names parameters by these in test listings.
void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

// The fixture holds nothing; each test reads the script anew, so no test depends on what another
// one left behind.
class ProgramScriptTest : public testing::TestWithParam<Program> {};

TEST_P(ProgramScriptTest, DialogFrameIsTheExtendedTemplate102) {
    const Program& program = GetParam();
    ScriptResult result = Read(ScriptOf(program));
    // Fatal, since the next line takes element 0.
    ASSERT_EQ(result.script.dialogs.size(), 1u);
    const ScriptDialog& dialog = result.script.dialogs[0];
    EXPECT_EQ(dialog.id, 102);
    EXPECT_EQ(dialog.language, 0x0409);
    EXPECT_TRUE(dialog.extended);
    // The inner parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // commas between them would split the macro's arguments.
    EXPECT_EQ((std::array{dialog.x, dialog.y, dialog.cx, dialog.cy}), (std::array{0, 0, 244, 150}));
    EXPECT_EQ(dialog.style, 0x90C800C0u);
    EXPECT_EQ(dialog.exStyle, 0x00040000u);
    EXPECT_EQ(dialog.caption, program.name);
    ASSERT_TRUE(dialog.font);
    EXPECT_EQ(dialog.font->pointSize, 8);
    EXPECT_EQ(dialog.font->face, "MS Sans Serif");
    // Weight 0 and charset 1 are also what the reader gives a FONT statement that omits them, as
    // FontOmittedFieldsTakeTheCompilersDefaults shows.
    EXPECT_EQ(dialog.font->weight, 0);
    EXPECT_FALSE(dialog.font->italic);
    EXPECT_EQ(dialog.font->charset, 1);
}

TEST_P(ProgramScriptTest, ControlsMatchTheLayoutTableInOrder) {
    const Program& program = GetParam();
    ScriptResult result = Read(ScriptOf(program));
    ASSERT_EQ(result.script.dialogs.size(), 1u);
    const std::vector<ScriptControl>& controls = result.script.dialogs[0].controls;
    // The loop uses one index for both lists, so a count mismatch has to stop the test before
    // either is read past its end.
    ASSERT_EQ(controls.size(), program.controlCount);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ExpectedControl& want = program.controls[i];
        const ScriptControl& got = controls[i];
        // The labels all carry id -1, so the position and the text are what identify a failing
        // row.
        SCOPED_TRACE("control " + std::to_string(i + 1) + " (" + want.text + ", id " + std::to_string(want.id) + ")");
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ((std::array{got.x, got.y, got.cx, got.cy}), (std::array{want.x, want.y, want.cx, want.cy}));
        EXPECT_EQ(got.style, want.style);
        EXPECT_EQ(got.exStyle, 0u);
    }
}

// The dialog sources look the boxes up by name; the names must carry the
// ids of the program's binding, and both headers must define all of them.
TEST_P(ProgramScriptTest, ResourceHeaderBindsMembersToTheirEditIds) {
    const Program& program = GetParam();
    // Names in resource.h are preprocessor macros the test can't query directly. The probe puts
    // each name in the id place of a control, so parsing turns it into a number that can be read
    // back from the control list.
    std::string probe = "#include \"resource.h\"\n1 DIALOGEX 0, 0, 1, 1\nBEGIN\n";
    for (int member = 1; member <= 10; ++member) {
        probe += "EDITTEXT IDC_MEMBRO" + std::to_string(member) + ", 0, 0, 1, 1\n";
    }
    // These four land at indexes 10 to 13, after the ten member boxes, in the order written here.
    // The checks below rely on that order.
    probe += "EDITTEXT IDC_CREATE_THREAD, 0, 0, 1, 1\nEDITTEXT IDC_SHOW_DATA, 0, 0, 1, 1\n"
             "EDITTEXT IDD_TORVANE_DIALOG, 0, 0, 1, 1\nEDITTEXT IDR_MAINFRAME, 0, 0, 1, 1\nEND\n";
    // No probe.rc is written. The path only places the text in the program's folder, so that its
    // resource.h is the one included.
    ScriptResult result = ParseResourceScript(probe, kSourceDir / program.name / "probe.rc");
    ASSERT_FALSE(result.error) << result.error->ToString();
    const std::vector<ScriptControl>& controls = result.script.dialogs.at(0).controls;
    ASSERT_EQ(controls.size(), 14u);
    for (int member = 0; member < 10; ++member) {
        // The array counts from 0 and the names from 1, hence member + 1 in the message.
        EXPECT_EQ(controls[member].id, program.memberEditIds[member]) << "IDC_MEMBRO" << member + 1;
    }
    EXPECT_EQ(controls[10].id, program.createThreadId);
    EXPECT_EQ(controls[11].id, 1011);
    EXPECT_EQ(controls[12].id, 102);
    EXPECT_EQ(controls[13].id, 128);
}

TEST_P(ProgramScriptTest, VersionBlockCarriesTheProgramNames) {
    const Program& program = GetParam();
    const std::string name = program.name;
    ScriptResult result = Read(ScriptOf(program));
    ASSERT_EQ(result.script.versions.size(), 1u);
    const ScriptVersion& version = result.script.versions[0];
    EXPECT_EQ(version.id, 1);
    EXPECT_EQ(version.language, 0x0409);
    // The version fields are built-in arrays, which would decay to pointers in a comparison;
    // to_array copies them so that the elements are compared.
    EXPECT_EQ((std::to_array(version.fileVersion)), (std::array<std::uint16_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ((std::to_array(version.productVersion)), (std::array<std::uint16_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ(version.fileFlagsMask, 0x3Fu);
    EXPECT_EQ(version.fileFlags, 0x1u);
    EXPECT_EQ(version.fileOs, 0x4u);
    EXPECT_EQ(version.fileType, 0x1u);
    EXPECT_EQ(version.fileSubtype, 0x0u);

    ASSERT_EQ(version.stringTables.size(), 1u);
    // The key holds the same two numbers as the translation pair checked at the end, 0409 and
    // 04B0, as eight hex digits. The comparison is case-sensitive.
    EXPECT_EQ(version.stringTables[0].key, "040904B0");
    using Strings = std::vector<std::pair<std::string, std::string>>;
    // Compared as an ordered list, so the order of the VALUE statements counts, and values that
    // are empty must be present rather than dropped.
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
    EXPECT_EQ(version.stringTables[0].strings, expected);
    using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(version.translations, (Pairs{{0x0409, 0x04B0}}));
}

// Reads a little-endian number of up to four bytes by starting at the highest one. For the bytes
// 20 01 with a length of 2, value becomes 0x01 and then 0x0120. An offset past the end makes at()
// throw, which gtest reports as a failure of the test.
std::uint32_t Le(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b.at(at + static_cast<std::size_t>(i));
    return value;
}

TEST_P(ProgramScriptTest, IconHoldsA32And16PixelImageOf16Colours) {
    const Program& program = GetParam();
    ScriptResult result = Read(ScriptOf(program));
    ASSERT_EQ(result.script.icons.size(), 1u);
    const ScriptIcon& icon = result.script.icons[0];
    EXPECT_EQ(icon.id, 128);
    // The script's relative path must come back joined to the script's own folder.
    EXPECT_EQ(icon.file, kSourceDir / program.name / "res" / (std::string(program.name) + ".ico"));
    std::vector<unsigned char> bytes;
    auto error = ReadIconFile(icon, bytes);
    ASSERT_FALSE(error) << error->ToString();
    // The image count is the third 16-bit field of the icon directory. It must be right before the
    // loop reads two entries.
    ASSERT_EQ(Le(bytes, 4, 2), 2u);
    const int sizes[] = {32, 16};
    for (std::size_t i = 0; i < 2; ++i) {
        // A 6-byte directory header is followed by 16-byte entries, so the two entries start at 6
        // and 22. The last four bytes of an entry, from offset 12, give the file position of its
        // image.
        std::size_t entry = 6 + 16 * i;
        std::size_t image = Le(bytes, entry + 12, 4);
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_EQ(bytes.at(entry), sizes[i]);
        EXPECT_EQ(bytes.at(entry + 1), sizes[i]);
        EXPECT_EQ(Le(bytes, image + 4, 4), static_cast<std::uint32_t>(sizes[i]));      // DIB width
        EXPECT_EQ(Le(bytes, image + 8, 4), static_cast<std::uint32_t>(2 * sizes[i])); // colour + mask
        EXPECT_EQ(Le(bytes, image + 14, 2), 4u);                                      // bits per pixel
    }
}

// The lambda's result becomes the last part of the test name. gtest accepts only letters, digits
// and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramScriptTest, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& param) { return std::string(param.param.name); });

// A scratch directory per test, for scripts and headers written on the fly.
class ScratchDir : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // Names of parameterised tests contain slashes, which would read as folders, and mkdtemp
        // creates only the last folder of a path. "Rejected/ResourceScriptFault" thus becomes
        // "Rejected_ResourceScriptFault".
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        // A folder of this process's own: another run of the same test (a
        // second build tree, a second user) must not share or remove it.
        std::string pattern = (std::filesystem::path(testing::TempDir()) / (name + ".XXXXXX")).string();
        // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer
        // and a template that ends in them. Afterwards pattern holds the name of the real folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
        dir_ = pattern;
    }

    // Also runs when SetUp has failed; dir_ is then still empty and there is nothing to remove.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary that is flushed and closed at the end of its statement, so the
    // file is complete before the path is returned. Binary mode keeps line ends as given. A folder
    // within the name must already exist, since a stream doesn't create one.
    std::filesystem::path Write(const std::string& name, const std::string& text) {
        std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Assigned only after the folder was created, so it never names a folder this test doesn't
    // own.
    std::filesystem::path dir_;
};

// Statements inside a one-control dialog, and the style windres gives them.
struct StyleCase {
    const char* statement;
    std::uint32_t style;
};

void PrintTo(const StyleCase& c, std::ostream* out) {
    *out << c.statement;
}

// Needs no scratch folder, because the scripts are parsed from memory.
class ControlStyleTest : public testing::TestWithParam<StyleCase> {};

TEST_P(ControlStyleTest, StyleFollowsTheResourceCompilersRules) {
    // The header makes the style names known to the reader; without it a name such as WS_POPUP is
    // an error, as the StyleNameWithoutSystemHeader case shows.
    std::string script = std::string("#include <winres.h>\n1 DIALOGEX 0, 0, 10, 10\nBEGIN\n    ") +
                         GetParam().statement + "\nEND\n";
    // The file name serves only to label errors; no such file exists.
    ScriptResult result = ParseResourceScript(script, "styles.rc");
    ASSERT_FALSE(result.error) << result.error->ToString();
    ASSERT_EQ(result.script.dialogs.at(0).controls.size(), 1u);
    // gtest prints the two numbers in decimal, so the message repeats the actual one in hex, the
    // form used in the tables.
    EXPECT_EQ(result.script.dialogs[0].controls[0].style, GetParam().style)
        << std::hex << "got 0x" << result.script.dialogs[0].controls[0].style;
}

// The edit default is 0x50810000. Writing ES_AUTOHSCROLL adds 0x80, and NOT WS_TABSTOP then clears
// 0x10000, giving 0x50800080. A written 0 leaves the edit default alone, whereas LTEXT loses its
// 0x20000 as soon as a style is given. The last case mixes a name with a number that has an L
// suffix: 0x50010000 with 0x08000000 and 0x2000 gives 0x58012000.
INSTANTIATE_TEST_SUITE_P(
    Rules, ControlStyleTest,
    testing::Values(StyleCase{"LTEXT \"a\", -1, 1, 2, 3, 4", 0x50020000},
                    // Any written style replaces LTEXT's WS_GROUP; the other two keep their defaults.
                    StyleCase{"LTEXT \"a\", -1, 1, 2, 3, 4, SS_NOPREFIX", 0x50000080},
                    StyleCase{"LTEXT \"a\", -1, 1, 2, 3, 4, WS_GROUP | WS_TABSTOP", 0x50030000},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4", 0x50810000},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, ES_AUTOHSCROLL", 0x50810080},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, 0", 0x50810000},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, ES_AUTOHSCROLL | NOT WS_TABSTOP", 0x50800080},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, NOT WS_BORDER | ES_AUTOHSCROLL", 0x50010080},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, NOT WS_VISIBLE", 0x40810000},
                    // NOT and | apply left to right.
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, NOT WS_TABSTOP | WS_TABSTOP", 0x50810000},
                    StyleCase{"EDITTEXT 1, 1, 2, 3, 4, WS_TABSTOP | NOT WS_TABSTOP", 0x50800000},
                    StyleCase{"PUSHBUTTON \"p\", 1, 1, 2, 3, 4", 0x50010000},
                    StyleCase{"PUSHBUTTON \"p\", 1, 1, 2, 3, 4, NOT WS_TABSTOP", 0x50000000},
                    StyleCase{"PUSHBUTTON \"p\", 1, 1, 2, 3, 4, WS_DISABLED | 0x2000L", 0x58012000}));

struct DialogStyleCase {
    // Each non-empty value must end in a newline, because BEGIN is appended straight after it.
    const char* header; // between the DIALOG(EX) line and BEGIN
    bool extended;
    std::uint32_t style;
};

// PrintToString quotes the header and escapes its line breaks, which keeps each case on a single
// line in listings.
void PrintTo(const DialogStyleCase& c, std::ostream* out) {
    *out << (c.extended ? "DIALOGEX " : "DIALOG ") << testing::PrintToString(std::string(c.header));
}

class DialogStyleTest : public testing::TestWithParam<DialogStyleCase> {};

TEST_P(DialogStyleTest, CaptionAndFontAddTheirBitsWhereverTheyStand) {
    const DialogStyleCase& c = GetParam();
    std::string script = std::string("#include <windows.h>\n1 ") + (c.extended ? "DIALOGEX" : "DIALOG") +
                         " 0, 0, 10, 10\n" + c.header + "BEGIN\nEND\n";
    ScriptResult result = ParseResourceScript(script, "dialog.rc");
    ASSERT_FALSE(result.error) << result.error->ToString();
    EXPECT_EQ(result.script.dialogs.at(0).style, c.style) << std::hex << "got 0x" << result.script.dialogs[0].style;
}

// Without STYLE the default is 0x80880000. CAPTION adds 0x00C00000, giving 0x80C80000, and FONT
// adds 0x40. A STYLE statement replaces the default but not those additions, even when it comes
// after them: CAPTION followed by STYLE WS_POPUP gives 0x80C00000. The last case shows that NOT in
// a STYLE starts from zero, since nothing of the default is left.
INSTANTIATE_TEST_SUITE_P(Rules, DialogStyleTest,
                         testing::Values(DialogStyleCase{"", false, 0x80880000},
                                         DialogStyleCase{"", true, 0x80880000},
                                         DialogStyleCase{"CAPTION \"x\"\n", false, 0x80C80000},
                                         DialogStyleCase{"CAPTION \"x\"\nSTYLE WS_POPUP\n", true, 0x80C00000},
                                         DialogStyleCase{"FONT 8, \"A\"\nSTYLE WS_POPUP\n", true, 0x80000040},
                                         DialogStyleCase{"FONT 8, \"A\"\n", false, 0x80880040},
                                         DialogStyleCase{"STYLE NOT WS_SYSMENU | WS_POPUP\n", true, 0x80000000}));

TEST(ResourceScriptText, StringsReadDoubledQuotesAndBackslashEscapes) {
    // Two layers of escaping are at work. Once the C++ compiler has read the literal, the script
    // says "a ""b"" \\c\td\ne\"f", and the reader must turn that into a quoted b, one backslash, a
    // tab, a line feed and a quote.
    ScriptResult result = ParseResourceScript(
        "1 DIALOGEX 0, 0, 1, 1\nCAPTION \"a \"\"b\"\" \\\\c\\td\\ne\\\"f\"\nBEGIN\nEND\n", "text.rc");
    ASSERT_FALSE(result.error) << result.error->ToString();
    EXPECT_EQ(result.script.dialogs.at(0).caption, "a \"b\" \\c\td\ne\"f");
}

TEST(ResourceScriptText, FontOmittedFieldsTakeTheCompilersDefaults) {
    ScriptResult result = ParseResourceScript("1 DIALOGEX 0, 0, 1, 1\nFONT 9, \"Tahoma\"\nBEGIN\nEND\n", "f.rc");
    ASSERT_FALSE(result.error) << result.error->ToString();
    // value() throws when no font was read, so the test fails instead of reading an empty
    // optional.
    const ScriptFont& font = result.script.dialogs.at(0).font.value();
    EXPECT_EQ(font.pointSize, 9);
    EXPECT_EQ(font.weight, 0);
    EXPECT_FALSE(font.italic);
    EXPECT_EQ(font.charset, 1);
}

// The first dialog stands before any LANGUAGE statement and gets the default 0x0409. The second
// gets the sublanguage shifted left by ten bits and joined to the primary language: 1 << 10 | 0x16
// is 0x0416. It also uses braces in place of BEGIN and END.
TEST(ResourceScriptText, LanguageAppliesToTheResourcesAfterIt) {
    ScriptResult result = ParseResourceScript("#include <windows.h>\n1 DIALOGEX 0, 0, 1, 1\nBEGIN\nEND\n"
                                              "LANGUAGE LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN\n"
                                              "2 DIALOG 0, 0, 1, 1\n{\n}\n",
                                              "lang.rc");
    ASSERT_FALSE(result.error) << result.error->ToString();
    ASSERT_EQ(result.script.dialogs.size(), 2u);
    EXPECT_EQ(result.script.dialogs[0].language, 0x0409);
    EXPECT_EQ(result.script.dialogs[1].language, 0x0416);
}

using ResourceScriptPreprocessor = ScratchDir;

// Only three of the candidate controls may survive. LATE is defined without a value, which is
// enough for #ifdef, and UNDEFINED_NAME counts as 0. The #if 1 nested in the #if 0 block checks
// that skipped text still pairs each #endif with its own #if; otherwise the inner #endif would end
// the skipping too early.
TEST_F(ResourceScriptPreprocessor, ConditionalsAndDefinesSelectWhatIsRead) {
    Write("ids.h", "#ifndef IDS_H\n#define IDS_H\n#define IDC_A 1000\n#define IDC_NEG (-1)\n"
                   "#define IDC_ALIAS IDC_A\n#endif\n");
    std::filesystem::path script = Write("cond.rc", "#include \"ids.h\"\n"
                                                    "#include \"ids.h\"\n" // the guard makes a second include harmless
                                                    "#define LATE\n"
                                                    "1 DIALOGEX 0, 0, 1, 1\nBEGIN\n"
                                                    "#ifdef LATE\n    EDITTEXT IDC_A, 0, 0, 1, 1\n"
                                                    "#else\n    EDITTEXT 1, 0, 0, 1, 1\n#endif\n"
                                                    "#ifndef LATE\n    EDITTEXT 2, 0, 0, 1, 1\n#endif\n"
                                                    "#if 0\n    NOT A STATEMENT\n#if 1\n#endif\n#endif\n"
                                                    "#if defined(IDC_A)\n    EDITTEXT IDC_NEG, 0, 0, 1, 1\n#endif\n"
                                                    "#if UNDEFINED_NAME\n    EDITTEXT 3, 0, 0, 1, 1\n#endif\n"
                                                    "    EDITTEXT IDC_ALIAS, 0, 0, 1, 1\n"
                                                    "END\n");
    ScriptResult result = ReadResourceScript(script);
    ASSERT_FALSE(result.error) << result.error->ToString();
    std::vector<int> ids;
    for (const ScriptControl& control : result.script.dialogs.at(0).controls) ids.push_back(control.id);
    // In order: IDC_A from the LATE branch, the parenthesised -1, and the alias resolved through
    // IDC_A to 1000. Ids 1, 2 and 3 belong to the branches not taken.
    EXPECT_EQ(ids, (std::vector<int>{1000, -1, 1000}));
    // The list records every inclusion, so ids.h appears twice although its guard hides the
    // contents the second time.
    EXPECT_EQ(result.script.includedFiles, (std::vector<std::filesystem::path>{dir_ / "ids.h", dir_ / "ids.h"}));
}

TEST_F(ResourceScriptPreprocessor, IconPathsResolveAgainstTheScriptWithEitherSlash) {
    // Must come before the Write below, which can't create the folder itself.
    std::filesystem::create_directories(dir_ / "res");
    // An empty file will do, since reading the script reports no error for it; the contents are
    // checked by ReadIconFile.
    Write("res/a.ico", "");
    std::filesystem::path script =
        Write("icons.rc", "128 ICON \"res\\\\a.ico\"\n129 ICON \"res/a.ico\"\n");
    ScriptResult result = ReadResourceScript(script);
    ASSERT_FALSE(result.error) << result.error->ToString();
    ASSERT_EQ(result.script.icons.size(), 2u);
    EXPECT_EQ(result.script.icons[0].file, dir_ / "res" / "a.ico");
    EXPECT_EQ(result.script.icons[1].file, dir_ / "res" / "a.ico");
}

// A fault, where it must be reported, and a part of the message.
struct FaultCase {
    // Used as the last part of the test name, so it must be unique and limited to letters, digits
    // and underscores.
    const char* name;
    const char* script; // written as fault.rc beside ids.h and broken.h
    // Relative to the scratch folder. It differs from fault.rc when the fault lies in an included
    // header.
    const char* file;
    // Counted from 1 within that file, not across the included text.
    int line;
    const char* message;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// The parameter is mixed in through WithParamInterface because the base already is a test fixture;
// TestWithParam would bring in a second one.
class ResourceScriptFault : public ScratchDir, public testing::WithParamInterface<FaultCase> {};

TEST_P(ResourceScriptFault, IsReportedAtItsFileAndLine) {
    const FaultCase& c = GetParam();
    // Both headers are written for each case, although few of the scripts include them.
    Write("ids.h", "#define IDC_GOOD 1000\n");
    Write("broken.h", "// ids\n#define IDC_GOOD 1000\n#define IDC_BAD 12abc\n");
    std::filesystem::path script = Write("fault.rc", c.script);
    ScriptResult result = ReadResourceScript(script);
    // Fatal, because the lines below dereference the error.
    ASSERT_TRUE(result.error) << "the script was accepted";
    EXPECT_EQ(result.error->file, (dir_ / c.file).string());
    EXPECT_EQ(result.error->line, c.line) << result.error->ToString();
    EXPECT_NE(result.error->message.find(c.message), std::string::npos) << result.error->ToString();
    // A failed read must hand back no partial result. In DuplicateDialogId the first dialog is
    // complete before the fault is met, and it still must not show up here.
    EXPECT_TRUE(result.script.dialogs.empty());
}

#define DLG "#include <winres.h>\n1 DIALOGEX 0, 0, 10, 10\nBEGIN\n" // control statements start on line 4

INSTANTIATE_TEST_SUITE_P(
    Rejected, ResourceScriptFault,
    testing::Values(
        FaultCase{"UnknownStatement", "#include <windows.h>\nSTRINGTABLE\nBEGIN\nEND\n", "fault.rc", 2,
                  "unknown statement 'STRINGTABLE'"},
        FaultCase{"UnknownResourceType", "\n1 MENU\nBEGIN\nEND\n", "fault.rc", 2, "unknown resource type 'MENU'"},
        FaultCase{"UnknownControl", DLG "    CONTROL \"\", 1, \"Button\", 0, 1, 2, 3, 4\nEND\n", "fault.rc", 4,
                  "unknown control statement 'CONTROL'"},
        FaultCase{"UnknownDialogStatement", "1 DIALOGEX 0, 0, 1, 1\nMENU 5\nBEGIN\nEND\n", "fault.rc", 2,
                  "unsupported dialog statement 'MENU'"},
        FaultCase{"UnknownStyleName", DLG "    EDITTEXT 1, 1, 2, 3, 4,\n        ES_AUTOSCROLL\nEND\n", "fault.rc", 5,
                  "unknown style name 'ES_AUTOSCROLL'"},
        FaultCase{"StyleNameWithoutSystemHeader", "1 DIALOGEX 0, 0, 1, 1\nSTYLE WS_POPUP\nBEGIN\nEND\n", "fault.rc",
                  2, "unknown style name 'WS_POPUP'"},
        FaultCase{"UndefinedControlId", DLG "    LTEXT \"a\", IDC_NOPE, 1, 2, 3, 4\nEND\n", "fault.rc", 4,
                  "undefined identifier 'IDC_NOPE'"},
        FaultCase{"StaticIdNeedsWinres", "#include <windows.h>\n1 DIALOGEX 0,0,1,1\nBEGIN\n"
                                         "    LTEXT \"a\", IDC_STATIC, 1, 2, 3, 4\nEND\n",
                  "fault.rc", 4, "undefined identifier 'IDC_STATIC'"},
        FaultCase{"UndefinedResourceName", "#include \"ids.h\"\nIDD_NOPE DIALOGEX 0, 0, 1, 1\nBEGIN\nEND\n",
                  "fault.rc", 2, "undefined identifier 'IDD_NOPE'"},
        FaultCase{"UnterminatedString", "1 DIALOGEX 0, 0, 1, 1\n\nCAPTION \"Torvane\nBEGIN\nEND\n", "fault.rc", 3,
                  "unterminated string"},
        FaultCase{"StringAtEndOfFile", "1 DIALOGEX 0, 0, 1, 1\nCAPTION \"Tor\\", "fault.rc", 2,
                  "unterminated string"},
        FaultCase{"UnsupportedEscape", "1 DIALOGEX 0, 0, 1, 1\nCAPTION \"a\\qb\"\nBEGIN\nEND\n", "fault.rc", 2,
                  "unsupported escape sequence"},
        FaultCase{"NonAsciiText", "1 DIALOGEX 0, 0, 1, 1\nCAPTION \"Cria\xc3\xa7\xc3\xa3o\"\nBEGIN\nEND\n",
                  "fault.rc", 2, "non-ASCII"},
        FaultCase{"MissingEnd", DLG "    EDITTEXT 1, 1, 2, 3, 4\n", "fault.rc", 3, "'BEGIN' without matching END"},
        FaultCase{"MissingVersionBlockEnd",
                  "1 VERSIONINFO\nFILEVERSION 1,0,0,1\nBEGIN\n  BLOCK \"VarFileInfo\"\n  BEGIN\n"
                  "    VALUE \"Translation\", 0x409, 1200\nEND\n",
                  "fault.rc", 3, "without matching END"},
        FaultCase{"MissingBegin", "1 DIALOGEX 0, 0, 1, 1\n", "fault.rc", 1, "expected BEGIN before end of file"},
        FaultCase{"MissingInclude", "// header\n#include \"nothere.h\"\n", "fault.rc", 2,
                  "cannot open include file 'nothere.h'"},
        FaultCase{"UnsupportedSystemHeader", "#include <commctrl.h>\n", "fault.rc", 1,
                  "unsupported system header <commctrl.h>"},
        FaultCase{"FaultInsideIncludedHeader", "#include \"broken.h\"\n", "broken.h", 3, "invalid number '12abc'"},
        FaultCase{"SelfInclude", "#include \"fault.rc\"\n", "fault.rc", 1, "nested too deeply"},
        FaultCase{"BadNumber", "1 DIALOGEX 0, 0, 0x, 10\nBEGIN\nEND\n", "fault.rc", 1, "invalid number '0x'"},
        FaultCase{"NumberBeyond32Bits", "1 DIALOGEX 0, 0, 10, 10\nEXSTYLE 0x100000000\nBEGIN\nEND\n", "fault.rc",
                  2, "invalid number '0x100000000'"},
        FaultCase{"CoordinateOutOfRange", "1 DIALOGEX 0, 0, 40000, 10\nBEGIN\nEND\n", "fault.rc", 1,
                  "coordinate 40000 out of range"},
        FaultCase{"ResourceIdZero", "0 DIALOGEX 0, 0, 1, 1\nBEGIN\nEND\n", "fault.rc", 1, "resource id 0 out of range"},
        FaultCase{"MissingComma", DLG "    EDITTEXT 1, 1 2, 3, 4\nEND\n", "fault.rc", 4, "expected ','"},
        FaultCase{"UnexpectedCharacter", DLG "    EDITTEXT 1, 1, 2, 3, 4 + 1\nEND\n", "fault.rc", 4,
                  "unexpected character '+'"},
        FaultCase{"UnterminatedComment", "\n/* the dialog\n1 DIALOGEX 0, 0, 1, 1\n", "fault.rc", 2,
                  "unterminated comment"},
        FaultCase{"UnknownDirective", "#include <windows.h>\n#pragma code_page(1252)\n", "fault.rc", 2,
                  "unsupported preprocessor directive '#pragma'"},
        FaultCase{"EndifWithoutIf", "\n\n#endif\n", "fault.rc", 3, "#endif without #if"},
        FaultCase{"UnterminatedIfdef", "#ifdef X\n#else\n1 DIALOGEX 0, 0, 1, 1\nBEGIN\nEND\n", "fault.rc", 1,
                  "unterminated conditional"},
        FaultCase{"ConflictingDefine", "#include \"ids.h\"\n#define IDC_GOOD 1001\n", "fault.rc", 2,
                  "'IDC_GOOD' redefined"},
        FaultCase{"NonNumericDefine", "#define NAME \"Torvane\"\n", "fault.rc", 1, "only numbers"},
        FaultCase{"ExtendedFontInPlainDialog", "1 DIALOG 0, 0, 1, 1\nFONT 8, \"A\", 400\nBEGIN\nEND\n",
                  "fault.rc", 2, "need DIALOGEX"},
        FaultCase{"DuplicateDialogId", "1 DIALOGEX 0,0,1,1\nBEGIN\nEND\n1 DIALOG 0,0,1,1\nBEGIN\nEND\n",
                  "fault.rc", 4, "duplicate DIALOG resource 1"},
        FaultCase{"MissingIconFile", "\n128 ICON \"res\\\\none.ico\"\n", "fault.rc", 2, "cannot open icon file"},
        FaultCase{"OddTranslationList", "1 VERSIONINFO\nBEGIN\n BLOCK \"VarFileInfo\"\n BEGIN\n"
                                        "  VALUE \"Translation\", 0x409\n END\nEND\n",
                  "fault.rc", 6, "expected ','"},
        FaultCase{"BadStringTableKey", "1 VERSIONINFO\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n"
                                       "  BLOCK \"0409\"\n  BEGIN\n  END\n END\nEND\n",
                  "fault.rc", 5, "8 hex digits"}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

#undef DLG

TEST(ResourceScriptFile, MissingScriptIsAnError) {
    ScriptResult result = ReadResourceScript(kSourceDir / "no-such-script.rc");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->ToString(), (kSourceDir / "no-such-script.rc").string() +
                                            ":1: error: cannot open resource script");
}

using IconFileCheck = ScratchDir;

TEST_F(IconFileCheck, RejectsFilesThatAreNoIconDirectory) {
    // The explicit length is needed because a string built from a bare literal would stop at the
    // first zero byte. These six bytes announce one image.
    const std::string header = std::string("\0\0\1\0\1\0", 6);
    // Only the first 8 of the 16 bytes of a directory entry. Header and half entry make 14 bytes
    // where 22 are needed, which is the truncated directory case. The last case adds the other
    // half: 16 bytes of image at offset 0x16, or 22. That would need 38 bytes, but the file ends
    // after 30.
    const std::string entry = std::string("\x20\x20\x10\0\1\0\4\0", 8);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"a bitmap", "BM\0\0\0\0\0\0"},
        {"no images", std::string("\0\0\1\0\0\0", 6)},
        {"truncated directory", header + entry},
        {"image past the end", header + entry + std::string("\x10\0\0\0\x16\0\0\0", 8) + std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last two fields name the script and line of the ICON statement. Errors must point
        // there and not at the icon file, so the checks below expect app.rc and 7.
        ScriptIcon icon{128, 0x0409, Write("bad.ico", c.bytes), "app.rc", 7};
        std::vector<unsigned char> bytes;
        std::optional<ScriptError> error = ReadIconFile(icon, bytes);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->file, "app.rc");
        EXPECT_EQ(error->line, 7);
        // The output must stay empty on failure, so a caller can't pick up half an icon.
        EXPECT_TRUE(bytes.empty());
    }
}

// The Windows build compiles the same scripts with windres: it must accept
// them, and what it writes must be what the reader read.
class ResBytes {
public:
    explicit ResBytes(std::string bytes) : bytes_(std::move(bytes)) {}

    std::size_t Size() const { return bytes_.size(); }
    // The cast keeps bytes from 0x80 upwards positive; a signed char would spread its sign bit
    // over the whole result. The wider readers build on this one, so at() checks their bounds too
    // and throws on a file that is too short.
    std::uint32_t U8(std::size_t at) const { return static_cast<unsigned char>(bytes_.at(at)); }
    std::uint32_t U16(std::size_t at) const { return U8(at) | U8(at + 1) << 8; }
    std::uint32_t U32(std::size_t at) const { return U16(at) | U16(at + 2) << 16; }
    // Coordinates are signed 16-bit values in the template, so 0xFFFF has to read as -1 and not as
    // 65535.
    int S16(std::size_t at) const { return static_cast<std::int16_t>(U16(at)); }

    // A NUL-terminated UTF-16 string of ASCII characters; moves at past it.
    std::string Text(std::size_t& at) const {
        std::string text;
        for (std::uint32_t c = U16(at); c != 0; c = U16(at)) {
            text += c < 0x80 ? static_cast<char>(c) : '?';
            at += 2;
        }
        // Steps over the terminator. An empty string therefore still takes up two bytes.
        at += 2;
        return text;
    }

    // A name or an ordinal (0xFFFF and the number); ordinals read as "#n".
    std::string NameOrOrdinal(std::size_t& at) const {
        // An ordinal is 4 bytes in all. The position is moved first and the number is then read 2
        // bytes back: FF FF 05 00 gives "#5".
        if (U16(at) == 0xFFFF) {
            at += 4;
            return "#" + std::to_string(U16(at - 2));
        }
        return Text(at);
    }

private:
    std::string bytes_;
};

// Type and name are in the form NameOrOrdinal returns, so a numeric id is looked up as "#" plus
// its decimal digits.
struct ResEntry {
    std::string type;
    std::string name;
    std::uint32_t language;
    std::size_t data; // offset of the resource's data in the file
};

// Walks the .res file from header to header. Each one starts with the data size and the header
// size, followed by type and name, whose lengths vary; the fixed fields after them can be found
// only once both have been read in that order.
std::vector<ResEntry> ResEntries(const ResBytes& res) {
    std::vector<ResEntry> entries;
    for (std::size_t at = 0; at + 8 <= res.Size();) {
        std::uint32_t dataSize = res.U32(at);
        std::uint32_t headerSize = res.U32(at + 4);
        std::size_t p = at + 8;
        ResEntry entry;
        entry.type = res.NameOrOrdinal(p);
        entry.name = res.NameOrOrdinal(p);
        // The fixed fields start on a 4-byte boundary after the name. The language follows a
        // 4-byte version and 2 bytes of flags, hence the offset of 6.
        p = (p + 3) & ~std::size_t{3};
        entry.language = res.U16(p + 6);
        entry.data = at + headerSize;
        entries.push_back(entry);
        // Data is padded so that the next header starts on a 4-byte boundary. For a header at 32
        // with 32 header bytes and 10 data bytes, 74 is rounded up to 76.
        at = (at + headerSize + dataSize + 3) & ~std::size_t{3};
    }
    return entries;
}

// Returns the first match whatever its language, or null. The pointer goes into the caller's
// vector, which must outlive it unchanged.
const ResEntry* FindRes(const std::vector<ResEntry>& entries, const std::string& type, const std::string& name) {
    for (const ResEntry& entry : entries) {
        if (entry.type == type && entry.name == name) return &entry;
    }
    return nullptr;
}

class WindresAgreement : public ScratchDir, public testing::WithParamInterface<Program> {};

TEST_P(WindresAgreement, WindresCompilesTheScriptToWhatTheReaderRead) {
#ifndef WINDRES_PATH
    // Without the tool the test shows up as skipped rather than passed, and the body below isn't
    // compiled.
    GTEST_SKIP() << "i686-w64-mingw32-windres was not found when the build was configured";
#else
    const Program& program = GetParam();
    const std::filesystem::path script = ScriptOf(program);
    const std::filesystem::path res = dir_ / "out.res";
    // The include path is the script's folder, so its headers and icon can be found whatever
    // directory the test runs in. The quotes keep paths with spaces in one piece.
    std::string command = std::string("'") + WINDRES_PATH + "' -I '" + script.parent_path().string() +
                          "' -O res '" + script.string() + "' '" + res.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(res, std::ios::binary);
    ResBytes bytes{std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
    std::vector<ResEntry> entries = ResEntries(bytes);

    ScriptResult result = Read(script);
    ASSERT_EQ(result.script.dialogs.size(), 1u);
    const ScriptDialog& dialog = result.script.dialogs[0];
    const ResEntry* entry = FindRes(entries, "#5", "#" + std::to_string(dialog.id)); // RT_DIALOG
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->language, dialog.language);
    std::size_t d = entry->data;
    // The extended template opens with the 16-bit version 1 and then the signature 0xFFFF, which
    // read as one little-endian number gives this value.
    ASSERT_EQ(bytes.U32(d), 0xFFFF0001u) << "not a DIALOGEX template";
    EXPECT_EQ(bytes.U32(d + 8), dialog.exStyle);
    EXPECT_EQ(bytes.U32(d + 12), dialog.style);
    // Fatal, as the loop below walks the template by the reader's list of controls.
    ASSERT_EQ(bytes.U16(d + 16), dialog.controls.size());
    EXPECT_EQ((std::array{bytes.S16(d + 18), bytes.S16(d + 20), bytes.S16(d + 22), bytes.S16(d + 24)}),
              (std::array{dialog.x, dialog.y, dialog.cx, dialog.cy}));
    // The fixed part is 26 bytes long. From here the fields vary in length and each read moves p
    // to the next one, so these checks must stay in the order of the template.
    std::size_t p = d + 26;
    EXPECT_EQ(bytes.NameOrOrdinal(p), ""); // no menu
    EXPECT_EQ(bytes.NameOrOrdinal(p), ""); // the system's dialog class
    EXPECT_EQ(bytes.Text(p), dialog.caption);
    ASSERT_TRUE(dialog.font);
    EXPECT_EQ(static_cast<int>(bytes.U16(p)), dialog.font->pointSize);
    EXPECT_EQ(static_cast<int>(bytes.U16(p + 2)), dialog.font->weight);
    EXPECT_EQ(bytes.U8(p + 4) != 0, dialog.font->italic);
    EXPECT_EQ(static_cast<int>(bytes.U8(p + 5)), dialog.font->charset);
    // Point size and weight take two bytes each, italic and charset one each.
    p += 6;
    EXPECT_EQ(bytes.Text(p), dialog.font->face);

    // Indexed by the numeric value of ControlKind, so the order must match that of the
    // enumerators.
    const char* classes[] = {"#130", "#129", "#128"}; // static, edit, button: Label, Edit, PushButton
    for (const ScriptControl& control : dialog.controls) {
        SCOPED_TRACE("control id " + std::to_string(control.id) + " " + control.text);
        // Each control starts on a 4-byte boundary counted from the start of the template, not of
        // the file. A distance of 45 bytes becomes 48.
        p = (p - d + 3) / 4 * 4 + d;
        EXPECT_EQ(bytes.U32(p + 4), control.exStyle);
        EXPECT_EQ(bytes.U32(p + 8), control.style);
        EXPECT_EQ((std::array{bytes.S16(p + 12), bytes.S16(p + 14), bytes.S16(p + 16), bytes.S16(p + 18)}),
                  (std::array{control.x, control.y, control.cx, control.cy}));
        // Ids are 32 bits wide in the extended template. The cast turns 0xFFFFFFFF back into the
        // -1 of the labels.
        EXPECT_EQ(static_cast<std::int32_t>(bytes.U32(p + 20)), control.id);
        // The fixed part of a control is 24 bytes; class, text and the creation data come after
        // it.
        p += 24;
        EXPECT_EQ(bytes.NameOrOrdinal(p), classes[static_cast<int>(control.kind)]);
        EXPECT_EQ(bytes.NameOrOrdinal(p), control.text);
        // Skips the creation data: a 16-bit length followed by that many bytes.
        p += 2 + bytes.U16(p);
    }

    ASSERT_EQ(result.script.versions.size(), 1u);
    const ScriptVersion& version = result.script.versions[0];
    entry = FindRes(entries, "#16", "#" + std::to_string(version.id)); // RT_VERSION
    ASSERT_NE(entry, nullptr);
    // Three 16-bit fields take 6 bytes and the 16 characters of the key, its terminator included,
    // take 32. That makes 38, padded to 40.
    std::size_t f = entry->data + 40; // VS_FIXEDFILEINFO, after the VS_VERSION_INFO key
    // The structure's fixed signature. If it isn't found here, the offset above is wrong and the
    // comparisons below would mean nothing.
    ASSERT_EQ(bytes.U32(f), 0xFEEF04BDu);
    // The version is stored as two 32-bit halves with the earlier number in the high word, so the
    // word at 10 is read before the one at 8. For 1,0,0,1 the halves are 0x00010000 and
    // 0x00000001.
    EXPECT_EQ((std::array{bytes.U16(f + 10), bytes.U16(f + 8), bytes.U16(f + 14), bytes.U16(f + 12)}),
              (std::array<std::uint32_t, 4>{version.fileVersion[0], version.fileVersion[1], version.fileVersion[2],
                                            version.fileVersion[3]}));
    EXPECT_EQ((std::array{bytes.U32(f + 24), bytes.U32(f + 28), bytes.U32(f + 32), bytes.U32(f + 36),
                          bytes.U32(f + 40)}),
              (std::array{version.fileFlagsMask, version.fileFlags, version.fileOs, version.fileType,
                          version.fileSubtype}));

    entry = FindRes(entries, "#14", "#128"); // RT_GROUP_ICON
    ASSERT_NE(entry, nullptr);
    // The group directory has the same 6-byte header as an .ico file, with the image count at
    // offset 4.
    EXPECT_EQ(bytes.U16(entry->data + 4), 2u) << "images in icon group 128";
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, WindresAgreement, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& param) { return std::string(param.param.name); });

#ifdef RCEMBED_PATH
using RcembedTool = ScratchDir;

TEST_F(RcembedTool, FailsWithTheScriptsFileAndLine) {
    std::filesystem::path script =
        Write("bad.rc", "#include <winres.h>\n1 DIALOGEX 0, 0, 10, 10\nSTYLE WS_POPUP | WS_NOPE\nBEGIN\nEND\n");
    std::filesystem::path out = dir_ / "out.cpp";
    // Errors go to stderr, while popen captures only stdout; the redirection brings both into the
    // pipe.
    std::string command = std::string("'") + RCEMBED_PATH + "' '" + script.string() + "' '" + out.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // The output is read to its end first, so the tool can't block on a full pipe. pclose then
    // waits for it and returns its status, which is nonzero for a failing exit code.
    int status = pclose(pipe);
    EXPECT_NE(status, 0);
    // Compared as a whole, so any further line of output fails the test too.
    EXPECT_EQ(output, script.string() + ":3: error: unknown style name 'WS_NOPE'\n");
    // A failed run must leave no output file behind that a later step could take for a finished
    // one.
    EXPECT_FALSE(std::filesystem::exists(out));
}
#endif

} // namespace
} // namespace dialogs
