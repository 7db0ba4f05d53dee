// The programs where a user has them: from the folder in DEMOS_INSTALLED_BIN
// (the package's bin folder in a scratch root, or the unpacked Windows zip),
// not from the build tree. On Windows the dialogs are started, shown and
// closed here too; on Linux the package tests drive them on an X server.

#include "process.h"
#include "quillet_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr int kRunTimeoutMs = 60000; // Wine's first start in a prefix is slow

std::string InstalledProgram(const std::string& name) {
    const char* folder = std::getenv("DEMOS_INSTALLED_BIN");
    if (folder == nullptr || *folder == '\0') return "";
#ifdef _WIN32
    return std::string(folder) + "\\" + name + ".exe";
#else
    return std::string(folder) + "/" + name;
#endif
}


TEST(InstalledQuillet, WithInputAtEndPrintsEveryKindOfLineAndExitsWithZero) {
    std::string quillet = InstalledProgram("Quillet");
    ASSERT_FALSE(quillet.empty()) << "DEMOS_INSTALLED_BIN names no folder";
    ProcessResult result = RunProcess({quillet}, "", kRunTimeoutMs);
    ASSERT_FALSE(result.timedOut) << "Quillet did not end; output so far:\n" << result.output;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    QuilletRun run = CheckQuilletOutput(Printed(result.output));
    for (const std::string& problem : run.problems) ADD_FAILURE() << problem;
    if (!run.problems.empty()) std::cerr << result.output;
}

#ifdef _WIN32
constexpr DWORD kWindowTimeoutMs = 60000;
constexpr DWORD kExitTimeoutMs = 30000;

struct WindowSearch {
    DWORD processId;
    const char* caption;
    HWND found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM raw) {
    auto* search = reinterpret_cast<WindowSearch*>(raw);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (owner == search->processId && IsWindowVisible(window) &&
        std::string(caption) == search->caption) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

class InstalledDialog : public ::testing::TestWithParam<const char*> {};

TEST_P(InstalledDialog, ShowsItsWindowAndEndsOnCloseWithZero) {
    const char* name = GetParam();
    std::string path = InstalledProgram(name);
    ASSERT_FALSE(path.empty()) << "DEMOS_INSTALLED_BIN names no folder";
    // Started in its own folder, as a double-click does.
    std::string folder = path.substr(0, path.find_last_of('\\'));
    std::string commandLine = "\"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, folder.c_str(), &startup, &process))
        << "CreateProcess of " << path << " failed, error " << GetLastError();

    WindowSearch search{process.dwProcessId, name};
    DWORD exitCode = STILL_ACTIVE;
    for (DWORD waited = 0; search.found == nullptr && waited < kWindowTimeoutMs; waited += 20) {
        EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr && WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0)
            break;
    }
    if (search.found == nullptr) {
        GetExitCodeProcess(process.hProcess, &exitCode);
        TerminateProcess(process.hProcess, 1);
        char status[64];
        if (exitCode == STILL_ACTIVE)
            std::snprintf(status, sizeof status, "it still runs");
        else
            std::snprintf(status, sizeof status, "it ended with status 0x%lx", exitCode);
        ADD_FAILURE() << name << " showed no window \"" << name << "\" (waited up to 60 s): " << status
                      << " (0xc0000135: a DLL it needs is missing)";
    } else {
        // What the close box sends.
        PostMessageA(search.found, WM_SYSCOMMAND, SC_CLOSE, 0);
        if (WaitForSingleObject(process.hProcess, kExitTimeoutMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            ADD_FAILURE() << name << " did not end within 30 s of the close";
        } else {
            GetExitCodeProcess(process.hProcess, &exitCode);
            EXPECT_EQ(exitCode, 0u) << name << " ended with another status on close";
        }
    }
    WaitForSingleObject(process.hProcess, kExitTimeoutMs);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledDialog, ::testing::Values("TorvaneBug", "Torvane"),
                         [](const auto& row) { return std::string(row.param); });
#endif

} // namespace
