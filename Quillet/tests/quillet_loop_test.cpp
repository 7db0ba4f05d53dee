// Quillet's own wait loop, driven with threads whose order of ending the test
// decides: each thread ends only when the test opens its gate.

#include "win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#define THREAD_COUNT 4
void WaitForThreadsThenKey(HANDLE threads[THREAD_COUNT]);

namespace {

constexpr int kBoundMs = 10000;

struct Gate {
    std::binary_semaphore open{0};
    unsigned index = 0;
};

unsigned __stdcall EndsWhenItsGateOpens(void* raw) {
    Gate* gate = static_cast<Gate*>(raw);
    gate->open.try_acquire_for(std::chrono::milliseconds(kBoundMs));
    return gate->index;
}

// Standard output and input of the process, redirected for one loop run:
// output to a file that the test can read while the loop runs, input empty.
#ifdef _WIN32
// On Windows through a named temporary file with a second handle for
// reading, since one shared file position would mix reads and writes. Output
// goes in binary mode, so line breaks stay as printed, and the system's own
// standard handles follow the runtime's descriptors.
class ConsoleRedirect {
public:
    ConsoleRedirect() {
        fflush(stdout);
        savedOut_ = _dup(1);
        savedIn_ = _dup(0);
        savedInHandle_ = GetStdHandle(STD_INPUT_HANDLE);
        savedOutHandle_ = GetStdHandle(STD_OUTPUT_HANDLE);
        char directory[MAX_PATH], path[MAX_PATH];
        GetTempPathA(MAX_PATH, directory);
        GetTempFileNameA(directory, "qlt", 0, path);
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE writer = CreateFileA(path, GENERIC_WRITE, share, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        reader_ = CreateFileA(path, GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
        int out = _open_osfhandle((intptr_t)writer, _O_WRONLY | _O_BINARY);
        _dup2(out, 1);
        _close(out);
        int empty = _open("NUL", _O_RDONLY | _O_BINARY);
        _dup2(empty, 0);
        _close(empty);
        SetStdHandle(STD_OUTPUT_HANDLE, (HANDLE)_get_osfhandle(1));
        SetStdHandle(STD_INPUT_HANDLE, (HANDLE)_get_osfhandle(0));
        _setmode(1, _O_BINARY);
        setvbuf(stdout, nullptr, _IONBF, 0);
    }
    ~ConsoleRedirect() {
        fflush(stdout);
        _dup2(savedOut_, 1);
        _dup2(savedIn_, 0);
        _close(savedOut_);
        _close(savedIn_);
        SetStdHandle(STD_OUTPUT_HANDLE, savedOutHandle_);
        SetStdHandle(STD_INPUT_HANDLE, savedInHandle_);
        _setmode(1, _O_TEXT);
        CloseHandle(reader_);
    }
    std::string Text() const {
        std::string text;
        char buffer[4096];
        DWORD got;
        for (DWORD at = 0;; at += got) {
            OVERLAPPED from = {};
            from.Offset = at;
            if (!ReadFile(reader_, buffer, sizeof buffer, &got, &from) || got == 0) break;
            text.append(buffer, got);
        }
        return text;
    }
#else
class ConsoleRedirect {
public:
    ConsoleRedirect() {
        fflush(stdout);
        savedOut_ = dup(STDOUT_FILENO);
        savedIn_ = dup(STDIN_FILENO);
        capture_ = tmpfile();
        dup2(fileno(capture_), STDOUT_FILENO);
        int empty = open("/dev/null", O_RDONLY);
        dup2(empty, STDIN_FILENO);
        close(empty);
        setvbuf(stdout, nullptr, _IONBF, 0);
    }
    ~ConsoleRedirect() {
        fflush(stdout);
        dup2(savedOut_, STDOUT_FILENO);
        dup2(savedIn_, STDIN_FILENO);
        close(savedOut_);
        close(savedIn_);
        fclose(capture_);
    }
    std::string Text() const {
        std::string text;
        char buffer[4096];
        ssize_t got;
        for (off_t at = 0; (got = pread(fileno(capture_), buffer, sizeof buffer, at)) > 0; at += got)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }
#endif
    bool WaitFor(const std::string& text) const {
        for (int i = 0; i < kBoundMs / 2; ++i) {
            if (Text().find(text) != std::string::npos) return true;
            Sleep(2);
        }
        return false;
    }

private:
    int savedOut_, savedIn_;
#ifdef _WIN32
    HANDLE savedInHandle_, savedOutHandle_, reader_;
#else
    FILE* capture_;
#endif
};

std::string EndLine(unsigned index) {
    return "Thread " + std::to_string(index) + " terminou\n";
}

struct OrderCase {
    const char* name;
    std::vector<unsigned> endedBeforeTheLoop;
    std::vector<unsigned> endedOneByOne; // each after the previous report
    std::string expectedReports;
    std::vector<unsigned> expectedTable; // original slot of each final handle
};

const OrderCase kOrderCases[] = {
    {"SlotThreeEndsFirstAndIsValid", {3}, {0, 1, 2}, "3012", {2, 1, 2, 3}},
    {"SlotZeroEndsFirstAndSlotThreeMovesDown", {0}, {1, 3, 2}, "0132", {2, 2, 2, 3}},
    {"SeveralEndedReportLowestSlotThenTheNextAtOnce", {1, 2}, {0, 3}, "1203", {3, 3, 2, 3}},
    {"AllEndedFollowTheCompactedTable", {0, 1, 2, 3}, {}, "0321", {1, 1, 2, 3}},
    {"InOrderOfStart", {}, {0, 1, 2, 3}, "0123", {3, 2, 2, 3}},
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitLoop : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WaitLoop, ReportsEachThreadInTheOrderTheWaitsSeeThemEnd) {
    const OrderCase& c = GetParam();
    Gate gates[THREAD_COUNT];
    HANDLE threads[THREAD_COUNT], original[THREAD_COUNT];
    for (unsigned i = 0; i < THREAD_COUNT; ++i) {
        gates[i].index = i;
        threads[i] = original[i] =
            (HANDLE)_beginthreadex(NULL, 0, EndsWhenItsGateOpens, &gates[i], 0, NULL);
        ASSERT_NE(threads[i], (HANDLE)NULL);
    }
#ifdef _WIN32
    // Windows gives a closed handle's value to the next handle made, so
    // closing it again proves nothing. A duplicate keeps each thread object,
    // and so its id, alive: a handle the loop left open still names it.
    HANDLE keepers[THREAD_COUNT];
    for (unsigned i = 0; i < THREAD_COUNT; ++i)
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), threads[i], GetCurrentProcess(),
                                    &keepers[i], 0, FALSE, DUPLICATE_SAME_ACCESS));
#endif
    for (unsigned i : c.endedBeforeTheLoop) {
        gates[i].open.release();
        ASSERT_EQ(WaitForSingleObject(threads[i], kBoundMs), WAIT_OBJECT_0);
    }

    std::string output;
    {
        ConsoleRedirect console;
        std::thread loop([&] { WaitForThreadsThenKey(threads); });
        for (unsigned i : c.endedBeforeTheLoop)
            EXPECT_TRUE(console.WaitFor(EndLine(i))) << "waited for the report of thread " << i;
        for (unsigned i : c.endedOneByOne) {
            gates[i].open.release();
            EXPECT_TRUE(console.WaitFor(EndLine(i))) << "waited for the report of thread " << i;
        }
        EXPECT_TRUE(console.WaitFor("\nAcione uma tecla para terminar\n")) << "waited for the prompt";
        loop.join();
        output = console.Text();
    }

    std::string expected;
    for (char index : c.expectedReports) expected += EndLine(static_cast<unsigned>(index - '0'));
    expected += "\nAcione uma tecla para terminar\n";
    EXPECT_EQ(output, expected);
    for (unsigned slot = 0; slot < THREAD_COUNT; ++slot)
        EXPECT_EQ(threads[slot], original[c.expectedTable[slot]]) << "slot " << slot;

#ifdef _WIN32
    for (unsigned i = 0; i < THREAD_COUNT; ++i) {
        EXPECT_NE(GetThreadId(original[i]), GetThreadId(keepers[i]))
            << "the loop closes each handle: thread " << i;
        CloseHandle(keepers[i]);
    }
#else
    SetLastError(0);
    for (HANDLE handle : original) EXPECT_FALSE(CloseHandle(handle)) << "the loop closes each handle";
#endif
}

INSTANTIATE_TEST_SUITE_P(Orders, WaitLoop, ::testing::ValuesIn(kOrderCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(WaitLoopFailure, ANullHandleIsReportedWithFileAndLineThenThePrompt) {
    Gate gates[THREAD_COUNT];
    HANDLE threads[THREAD_COUNT];
    for (unsigned i = 0; i < THREAD_COUNT; ++i) {
        gates[i].index = i;
        threads[i] = i == 1 ? NULL
                            : (HANDLE)_beginthreadex(NULL, 0, EndsWhenItsGateOpens, &gates[i], 0, NULL);
    }

    std::string output;
    {
        ConsoleRedirect console;
        WaitForThreadsThenKey(threads);
        output = console.Text();
    }

    LPSTR text = NULL;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, NULL,
                   ERROR_INVALID_HANDLE, 0, (LPSTR)&text, 0, NULL);
    ASSERT_NE(text, (LPSTR)NULL);
    const std::string prefix = std::string("\nErro: ") + text + " Arquivo ";
    LocalFree(text);
    const std::string prompt = "\nAcione uma tecla para terminar\n";

    ASSERT_EQ(output.compare(0, prefix.size(), prefix), 0) << output;
    size_t lineAt = output.find(" Linha ", prefix.size());
    ASSERT_NE(lineAt, std::string::npos) << output;
    std::string file = output.substr(prefix.size(), lineAt - prefix.size());
    EXPECT_NE(file.find("Quillet.cpp"), std::string::npos) << file;
    size_t lineEnd = output.find('\n', lineAt);
    EXPECT_GT(std::stoi(output.substr(lineAt + 7, lineEnd - lineAt - 7)), 0);
    EXPECT_EQ(output.substr(lineEnd + 1), prompt) << "the prompt follows the report";

    for (unsigned i : {0u, 2u, 3u}) {
        gates[i].open.release();
        EXPECT_EQ(WaitForSingleObject(threads[i], kBoundMs), WAIT_OBJECT_0);
        CloseHandle(threads[i]);
    }
}

} // namespace
