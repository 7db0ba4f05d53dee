// TorvaneBug.exe and Torvane.exe driven from outside, as any other Windows
// program could: started with CreateProcess, their window found by caption,
// buttons pressed with BM_CLICK, boxes read with WM_GETTEXT, styles and order
// read from the window manager, and the version block through the system's
// version calls. Nothing in the programs helps.

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "texts.h"

namespace {

constexpr DWORD kStartTimeoutMs = 60000;
constexpr DWORD kMessageTimeoutMs = 30000; // a snapshot in Torvane waits up to ~0.65 s
constexpr DWORD kExitTimeoutMs = 30000;

bool UnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// The programs stand beside this driver, as they do in the build's bin folder.
std::string ProgramPath(const std::string& name) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string full(path, length);
    return full.substr(0, full.find_last_of("\\/") + 1) + name + ".exe";
}

std::string ClassOf(HWND window) {
    char name[64] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

// ---------------------------------------------------------------------------
// What each program's template says (the tables of its dialog).

enum class Kind { Label, Edit, Button };

struct Control {
    Kind kind;
    int id;
    const char* text;
};

struct Program {
    const char* name; // also the caption
    bool guarded;
    int createThreadId;
    int boxes[10];           // edit ids in member order
    const char* labels[10];  // label beside each of those boxes
    Control controls[22];    // in template order
};

void PrintTo(const Program& program, std::ostream* os) {
    *os << program.name;
}

constexpr Control L(const char* text) { return {Kind::Label, -1, text}; }
constexpr Control E(int id) { return {Kind::Edit, id, ""}; }
constexpr Control B(int id, const char* text) { return {Kind::Button, id, text}; }

const Program kTorvaneBug = {
    "TorvaneBug", false, 1010,
    {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
    {"Membro1:", "Membro2:", "Membro3:", "Membro4:", "Membro5:", "Membro10:", "Membro8:",
     "Membro7:", "Membro6:", "Membro9:"},
    {L("Membro1:"), E(1000), L("Membro2:"), E(1001), L("Membro3:"), E(1002), L("Membro4:"),
     E(1003), L("Membro5:"), E(1004), L("Membro10:"), E(1005), L("Membro8:"), E(1006),
     L("Membro7:"), E(1007), L("Membro6:"), E(1008), L("Membro9:"), E(1009),
     B(1010, "&Criar Thread"), B(1011, "&Exibir Dados")},
};

const Program kTorvane = {
    "Torvane", true, 1004,
    {1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010},
    {"Membro1:", "Membro2:", "Membro3:", "Membro4:", "Membro5:", "Membro6:", "Membro7:",
     "Membro8:", "Membro9:", "Membro10:"},
    {L("Membro1:"), E(1000), L("Membro2:"), E(1001), L("Membro3:"), E(1002), L("Membro4:"),
     E(1003), L("Membro5:"), E(1005), L("Membro6:"), E(1006), L("Membro7:"), E(1007),
     L("Membro8:"), E(1008), L("Membro9:"), E(1009), L("Membro10:"), E(1010),
     B(1004, "&Criar Thread"), B(1011, "&Exibir Dados")},
};

constexpr int kShowData = 1011;

// ---------------------------------------------------------------------------
// A started program and its window.

class RunningProgram {
public:
    RunningProgram() = default;
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    ~RunningProgram() {
        if (process_.hProcess == nullptr) return;
        if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(process_.hProcess, 1);
            WaitForSingleObject(process_.hProcess, kExitTimeoutMs);
        }
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }

    // Starts the program and waits until its dialog is on the screen; the
    // reason when it is not.
    std::string Start(const Program& program, const std::string& arguments = "") {
        std::string path = ProgramPath(program.name);
        std::string commandLine = "\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &process_))
            return "CreateProcess of " + path + " failed, error " + std::to_string(GetLastError());
        caption_ = program.name;
        // Tests run in parallel, so the window must also be this process's.
        for (DWORD waited = 0; waited < kStartTimeoutMs; waited += 20) {
            EnumWindows(&RunningProgram::Match, reinterpret_cast<LPARAM>(this));
            if (window_ != nullptr) return "";
            if (WaitForSingleObject(process_.hProcess, 20) == WAIT_OBJECT_0)
                return std::string(program.name) + " ended before showing its window";
        }
        return "no visible window captioned \"" + caption_ + "\" within 60 s";
    }

    HWND Window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    DWORD ProcessId() const { return process_.dwProcessId; }

    // Presses a button as a click on it does; false if it did not answer.
    bool Press(int id) {
        DWORD_PTR result;
        return Item(id) != nullptr &&
               SendMessageTimeoutA(Item(id), BM_CLICK, 0, 0, SMTO_NORMAL, kMessageTimeoutMs,
                                   &result) != 0;
    }

    std::string Text(HWND control) {
        char text[64] = "";
        DWORD_PTR length = 0;
        if (!SendMessageTimeoutA(control, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                                 SMTO_NORMAL, kMessageTimeoutMs, &length))
            return "<no answer>";
        return std::string(text, length);
    }

    // The ten boxes in member order.
    std::vector<std::string> Boxes(const Program& program) {
        std::vector<std::string> texts;
        for (int id : program.boxes) texts.push_back(Text(Item(id)));
        return texts;
    }

    // The threads of the process now.
    std::set<DWORD> ThreadIds() const {
        std::set<DWORD> ids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return ids;
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == process_.dwProcessId) ids.insert(entry.th32ThreadID);
        CloseHandle(snapshot);
        return ids;
    }

    // True when the process ended within the time; its exit code then.
    bool WaitForExit(DWORD* exitCode) {
        if (WaitForSingleObject(process_.hProcess, kExitTimeoutMs) != WAIT_OBJECT_0) return false;
        GetExitCodeProcess(process_.hProcess, exitCode);
        return true;
    }

private:
    static BOOL CALLBACK Match(HWND window, LPARAM raw) {
        auto* self = reinterpret_cast<RunningProgram*>(raw);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        char caption[64] = "";
        GetWindowTextA(window, caption, sizeof caption);
        if (owner == self->process_.dwProcessId && ClassOf(window) == "#32770" &&
            self->caption_ == caption && IsWindowVisible(window)) {
            self->window_ = window;
            return FALSE;
        }
        return TRUE;
    }

    PROCESS_INFORMATION process_ = {};
    std::string caption_;
    HWND window_ = nullptr;
};

bool AllEqual(const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (text != texts[0]) return false;
    return true;
}

// Writers are started and seen running: the process has count more threads.
void StartWriters(RunningProgram& running, const Program& program, int count) {
    size_t before = running.ThreadIds().size();
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(running.Press(program.createThreadId)) << "Create Thread did not answer";
    EXPECT_GE(running.ThreadIds().size(), before + count) << "the writers are not running";
}

// ---------------------------------------------------------------------------
// Both programs.

class DialogProgram : public ::testing::TestWithParam<Program> {};

TEST_P(DialogProgram, WindowIsThePopUpDialogOfTheTemplate) {
    RunningProgram running;
    ASSERT_EQ(running.Start(GetParam()), "");
    HWND window = running.Window();
    EXPECT_EQ(ClassOf(window), "#32770");
    // The dialog manager adds clipping, the 3-D look and a modal frame; the
    // template's own bits must all be there.
    const DWORD templateStyle = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)) & templateStyle, templateStyle);
    EXPECT_NE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    EXPECT_EQ(GetParent(window), nullptr);
}

TEST_P(DialogProgram, ControlsStandInTemplateOrderWithTheirIdsClassesTextsAndStyles) {
    const Program& program = GetParam();
    RunningProgram running;
    ASSERT_EQ(running.Start(program), "");
    std::vector<HWND> children;
    for (HWND child = GetWindow(running.Window(), GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    ASSERT_EQ(children.size(), 22u);
    for (size_t i = 0; i < children.size(); ++i) {
        const Control& expected = program.controls[i];
        HWND child = children[i];
        auto style = static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE));
        auto exStyle = static_cast<DWORD>(GetWindowLongA(child, GWL_EXSTYLE));
        SCOPED_TRACE("control " + std::to_string(i + 1) + " of the template");
        EXPECT_EQ(GetDlgCtrlID(child), expected.id);
        // The dialog manager turns an edit box's border into a sunken client
        // edge and marks every control as not notifying its parent; nothing
        // else may differ from the template.
        const DWORD addedExStyles = WS_EX_NOPARENTNOTIFY | WS_EX_CLIENTEDGE;
        EXPECT_EQ(exStyle & ~addedExStyles, 0u);
        switch (expected.kind) {
        case Kind::Label:
            EXPECT_EQ(ClassOf(child), "Static");
            EXPECT_EQ(style, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT);
            EXPECT_EQ(running.Text(child), expected.text);
            break;
        case Kind::Edit:
            EXPECT_EQ(ClassOf(child), "Edit");
            EXPECT_EQ(style & ~WS_BORDER, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL);
            EXPECT_TRUE((style & WS_BORDER) || (exStyle & WS_EX_CLIENTEDGE)) << "an edit box without border";
            break;
        case Kind::Button:
            EXPECT_EQ(ClassOf(child), "Button");
            // The focused push button is drawn as the default one for a while.
            EXPECT_EQ(style & ~BS_DEFPUSHBUTTON, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
            EXPECT_EQ(running.Text(child), expected.text);
            break;
        }
    }
}

TEST_P(DialogProgram, TabGoesThroughTheBoxesAndButtonsInTemplateOrder) {
    const Program& program = GetParam();
    RunningProgram running;
    ASSERT_EQ(running.Start(program), "");
    std::vector<int> expected;
    for (const Control& control : program.controls)
        if (control.kind != Kind::Label) expected.push_back(control.id);
    std::vector<int> order;
    HWND first = GetNextDlgTabItem(running.Window(), nullptr, FALSE);
    for (HWND item = first; item && order.size() <= expected.size();) {
        order.push_back(GetDlgCtrlID(item));
        item = GetNextDlgTabItem(running.Window(), item, FALSE);
        if (item == first) break;
    }
    EXPECT_EQ(order, expected);
}

TEST_P(DialogProgram, EachMemberBoxStandsOnTheRowOfItsLabel) {
    const Program& program = GetParam();
    RunningProgram running;
    ASSERT_EQ(running.Start(program), "");
    for (int member = 0; member < 10; ++member) {
        HWND box = running.Item(program.boxes[member]);
        RECT place;
        GetWindowRect(box, &place);
        // The label whose row holds the box's middle, nearest to its left.
        std::string beside;
        LONG nearest = LONG_MAX;
        LONG middle = (place.top + place.bottom) / 2;
        for (HWND child = GetWindow(running.Window(), GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            RECT label;
            GetWindowRect(child, &label);
            if (ClassOf(child) != "Static" || label.top > middle || middle >= label.bottom ||
                label.right > place.left || place.left - label.right >= nearest)
                continue;
            nearest = place.left - label.right;
            beside = running.Text(child);
        }
        EXPECT_EQ(beside, program.labels[member]) << "beside the box of membro" << member + 1;
    }
}

TEST_P(DialogProgram, ShowDataBeforeAnyWriterShowsZeroInEveryBox) {
    const Program& program = GetParam();
    RunningProgram running;
    ASSERT_EQ(running.Start(program), "");
    EXPECT_EQ(running.Boxes(program), std::vector<std::string>(10, "")) << "boxes before Show Data";
    ASSERT_TRUE(running.Press(kShowData)) << "Show Data did not answer";
    EXPECT_EQ(running.Boxes(program), std::vector<std::string>(10, "0"));
}

// WM_GETICON answers from the window manager's own record of the icons.
TEST_P(DialogProgram, WindowHasABigAndASmallIcon) {
    RunningProgram running;
    ASSERT_EQ(running.Start(GetParam()), "");
    for (WPARAM which : {ICON_BIG, ICON_SMALL}) {
        DWORD_PTR icon = 0;
        BOOL answered = SendMessageTimeoutA(running.Window(), WM_GETICON, which, 0, SMTO_NORMAL,
                                            kMessageTimeoutMs, &icon);
        if (!answered && UnderWine())
            GTEST_SKIP() << "Wine 8 does not pass WM_GETICON to another process's window; "
                            "dialog_icons.sh checks the icons through X instead";
        ASSERT_TRUE(answered) << "WM_GETICON not answered";
        EXPECT_NE(icon, 0u) << (which == ICON_BIG ? "big" : "small") << " icon";
    }
}

struct CloseCase {
    const char* name;
    void (*close)(HWND window);
};

void PrintTo(const CloseCase& how, std::ostream* os) {
    *os << how.name;
}

class DialogClosing
    : public ::testing::TestWithParam<std::tuple<Program, CloseCase>> {};

// Closing the window ends the process at once with exit code 0, writers
// running; any command line is ignored.
TEST_P(DialogClosing, EndsTheProcessWithWritersRunning) {
    const auto& [program, how] = GetParam();
    RunningProgram running;
    ASSERT_EQ(running.Start(program, "-display :7 /x \"two words\""), "");
    ASSERT_NO_FATAL_FAILURE(StartWriters(running, program, 3));
    how.close(running.Window());
    DWORD exitCode = 1;
    ASSERT_TRUE(running.WaitForExit(&exitCode)) << "the process did not end within 30 s of " << how.name;
    EXPECT_EQ(exitCode, 0u);
}

const CloseCase kCloseCases[] = {
    {"CloseBox", [](HWND w) { PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    {"WmClose", [](HWND w) { PostMessageA(w, WM_CLOSE, 0, 0); }},
    // Through the program's queue, as typed: the dialog manager turns it into IDCANCEL.
    {"EscapeKey", [](HWND w) { PostMessageA(GetDlgItem(w, 1000), WM_KEYDOWN, VK_ESCAPE, 1); }},
};

std::string ProgramName(const ::testing::TestParamInfo<Program>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, DialogProgram, ::testing::Values(kTorvaneBug, kTorvane), ProgramName);
INSTANTIATE_TEST_SUITE_P(Programs, DialogClosing,
                         ::testing::Combine(::testing::Values(kTorvaneBug, kTorvane),
                                            ::testing::ValuesIn(kCloseCases)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

// ---------------------------------------------------------------------------
// The lesson of each program.

TEST(Torvane, EverySnapshotShowsOneWriterInAllTenBoxes) {
    RunningProgram running;
    ASSERT_EQ(running.Start(kTorvane), "");
    DWORD uiThread = GetWindowThreadProcessId(running.Window(), nullptr);
    // The guard hands over in arrival order, so a snapshot may wait for every
    // writer's stamping: up to three times 0.65 s here.
    ASSERT_NO_FATAL_FAILURE(StartWriters(running, kTorvane, 3));
    int stamped = 0;
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(running.Press(kShowData)) << "Show Data did not answer within 30 s (a starved reader?)";
        std::vector<std::string> boxes = running.Boxes(kTorvane);
        ASSERT_TRUE(AllEqual(boxes)) << "snapshot " << i << ": " << Joined(boxes);
        if (boxes[0] == "0") continue;
        ++stamped;
        auto id = static_cast<DWORD>(std::stol(boxes[0]));
        std::set<DWORD> threads = running.ThreadIds();
        EXPECT_TRUE(threads.count(id) && id != uiThread) << boxes[0] << " is not a writer of the program";
    }
    // Each stamping holds the guard at most ~0.65 s, so after the first one
    // every snapshot shows a writer.
    EXPECT_GE(stamped, 14);
}

// A snapshot reads the ten members one after another while writers stamp.
// Why a mixed one must come within the tries:
// - The first writer's first pass leaves membro5..membro10 at zero through
//   its first pause and membro8..membro10 through both, p ms each with
//   p = rand() / 100. Snapshots follow each other back to back, a few ms
//   apart (measured below), so when 2p exceeds that spacing one lands inside
//   the pass and shows the id beside zeros: certain, not likely.
// - The pause depends on the wall-clock second (the generator is seeded with
//   it before each draw), so a pause shorter than the spacing lasts for the
//   whole run. Then every writer sleeps 0..2 ms and overwrites the record
//   continually; with four of them the members a snapshot reads ~1 ms apart
//   come from different writers unless one writer alone ran for the whole
//   read. Taking the chance of that per snapshot as at most 1/2 (four
//   runnable writers on the machine's cores), 2000 snapshots all uniform
//   have a chance below 2^-2000.
// Either way the chance of a false failure is far below one in a million.
TEST(TorvaneBug, AMixedSnapshotComesWithinABoundedNumberOfTries) {
    constexpr int kTries = 2000;
    RunningProgram running;
    ASSERT_EQ(running.Start(kTorvaneBug), "");
    std::vector<std::string> last;
    for (int i = 0; i < kTries; ++i) {
        // Writers join at the start and then every 250 snapshots.
        if (i % 250 == 0 && i <= 750) {
            ASSERT_TRUE(running.Press(kTorvaneBug.createThreadId)) << "Create Thread did not answer";
        }
        ASSERT_TRUE(running.Press(kShowData)) << "Show Data did not answer";
        last = running.Boxes(kTorvaneBug);
        if (!AllEqual(last)) {
            SUCCEED() << "mixed after " << i + 1 << " snapshots: " << Joined(last);
            return;
        }
    }
    FAIL() << "no mixed snapshot in " << kTries << " tries; the last: " << Joined(last);
}

// ---------------------------------------------------------------------------
// The version block, through the system's version calls.

struct VersionString {
    const char* name;
    const char* torvaneBug;
    const char* torvane;
};

const VersionString kVersionStrings[] = {
    {"CompanyName", "", ""},
    {"FileDescription", "TorvaneBug MFC Application", "Torvane MFC Application"},
    {"FileVersion", "1, 0, 0, 1", "1, 0, 0, 1"},
    {"InternalName", "TorvaneBug", "Torvane"},
    {"LegalCopyright", "Copyright (C) 2026", "Copyright (C) 2026"},
    {"LegalTrademarks", "", ""},
    {"OriginalFilename", "TorvaneBug.EXE", "Torvane.EXE"},
    {"ProductName", "TorvaneBug Application", "Torvane Application"},
    {"ProductVersion", "1, 0, 0, 1", "1, 0, 0, 1"},
};

class VersionBlock : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        std::string path = ProgramPath(GetParam().name);
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
        ASSERT_NE(size, 0u) << path << " has no version block, error " << GetLastError();
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block_.data()));
    }

    // The value at a path of the block, or null.
    const void* Query(const std::string& subBlock, UINT* length) {
        void* value = nullptr;
        *length = 0;
        if (!VerQueryValueA(block_.data(), subBlock.c_str(), &value, length)) return nullptr;
        return value;
    }

    std::vector<char> block_;
};

TEST_P(VersionBlock, FixedPartIsVersion1001OfADebugWin32Application) {
    UINT length;
    auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query("\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, VS_FF_DEBUG);
    EXPECT_EQ(fixed->dwFileOS, VOS__WINDOWS32);
    EXPECT_EQ(fixed->dwFileType, VFT_APP);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);
}

TEST_P(VersionBlock, StringTable040904B0HoldsEveryString) {
    bool torvane = GetParam().guarded;
    for (const VersionString& entry : kVersionStrings) {
        UINT length;
        auto* value = static_cast<const char*>(Query(std::string("\\StringFileInfo\\040904B0\\") + entry.name, &length));
        ASSERT_NE(value, nullptr) << entry.name << " is missing";
        EXPECT_STREQ(length ? value : "", torvane ? entry.torvane : entry.torvaneBug) << entry.name;
    }
}

TEST_P(VersionBlock, TranslationIsUsEnglishInUnicode) {
    UINT length;
    auto* pairs = static_cast<const WORD*>(Query("\\VarFileInfo\\Translation", &length));
    ASSERT_NE(pairs, nullptr);
    ASSERT_EQ(length, 2 * sizeof(WORD)) << "one language and code page pair";
    EXPECT_EQ(pairs[0], 0x0409);
    EXPECT_EQ(pairs[1], 0x04B0);
}

INSTANTIATE_TEST_SUITE_P(Programs, VersionBlock, ::testing::Values(kTorvaneBug, kTorvane), ProgramName);

} // namespace
