// The dialog programs at a classroom's scale and under a real resource
// limit. Each test runs the program in a child process through the class
// library's own entry (dialogs::RunApplication, what the program's main
// calls), so closing the dialog ends that process exactly as it ends the
// program: the parent sees its exit code and how long the end took. Built
// once per program; TORVANE_GUARDED tells which.
//
// The child reports over a pipe which step it is on and how long that step
// may take; the parent kills it when a step overruns and says which one.
// The child never starts a helper thread of its own: a thread that ended
// would leave its stack in the C library's cache, and the next thread start
// would reuse it instead of mapping one, which the resource-limit test must
// not let happen.

#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <resource.h>

#include "Torvane.h"
#include "TorvaneDlg.h"
#include "dialogs_testing.h"
#include "fixed_clock.h"
#include "texts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace test = dialogs::test;

constexpr bool kGuarded = TORVANE_GUARDED;

// The writers' pause, fixed through the calendar clock it is drawn from
// (see main), so that these tests take the same time at every hour;
// unfixed, it lies anywhere in 0..327 ms, depending on the hour.
constexpr int kPauseMs = 20;

// The hold of the guard by one stamping: its two pauses.
constexpr double kStampingSeconds = 2 * kPauseMs / 1000.0;

// ---------------------------------------------------------------------------
// The child's side.

int g_reportFd = -1;

void Send(const std::string& line) {
    std::string text = line + "\n";
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(g_reportFd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += written;
        left -= static_cast<size_t>(written);
    }
}

// The step the child starts now, and how long the parent lets it take.
void Step(const std::string& what, double seconds) {
    Send("step " + std::to_string(seconds) + " " + what);
}

// A figure for the parent's log.
void Note(const std::string& text) {
    Send("note " + text);
}

long StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = std::strlen(name);
    while (std::getline(status, line))
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::stol(line.substr(length + 1));
    return -1;
}

long ThreadCount() {
    return StatusField("Threads");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' allocator interface; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the program holds on the heap now.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes(); // the sanitizer's allocator replaces malloc's
#else
    return mallinfo2().uordblks;
#endif
}

// Waits on the user-interface thread for what writers make true.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The edit boxes in member order, from the binding table.
const std::vector<int> kMemberBoxes = kGuarded
    ? std::vector<int>{1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010}
    : std::vector<int>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009};

std::vector<std::string> Snapshot(dialogs::Dialog& dialog) {
    test::ClickButton(dialog, IDC_SHOW_DATA);
    std::vector<std::string> texts;
    for (int id : kMemberBoxes) texts.push_back(dialog.GetDlgItem(id)->GetWindowText());
    return texts;
}

std::set<DWORD> Ids(const std::vector<std::string>& texts) {
    std::set<DWORD> ids;
    for (const std::string& text : texts) ids.insert(static_cast<DWORD>(std::stol(text)));
    return ids;
}

std::set<DWORD> RunningWriters() {
    std::vector<DWORD> ids = test::RunningWorkerIds();
    return {ids.begin(), ids.end()};
}

std::vector<std::string> g_boxTexts;

void RecordMessageBoxes() {
    test::AnswerMessageBoxes([](const std::string& text, const std::string&, UINT) {
        g_boxTexts.push_back(text);
        return IDOK;
    });
}

// Presses Create Thread count times; every press must add one running writer.
void StartWriters(dialogs::Dialog& dialog, int count) {
    Step("starting " + std::to_string(count) + " writers", 60);
    size_t before = test::RunningWorkerIds().size();
    for (int i = 0; i < count; ++i) test::ClickButton(dialog, IDC_CREATE_THREAD);
    std::set<DWORD> running = RunningWriters();
    EXPECT_EQ(running.size(), before + static_cast<size_t>(count))
        << "each press adds one writer with an id of its own";
    EXPECT_TRUE(g_boxTexts.empty()) << "a start failed: " << g_boxTexts.front();
}

// Runs in the child: the program's whole life, through the library's entry,
// with drive run once the dialog is shown. Never returns.
[[noreturn]] void ChildMain(int reportFd, const std::function<void(dialogs::Dialog&)>& drive) {
    g_reportFd = reportFd;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    RecordMessageBoxes();
    test::WhenDialogShown([&](dialogs::Dialog& dialog) {
        drive(dialog);
        if (::testing::Test::HasFailure()) Send("failed");
        Note("closing with " + std::to_string(test::RunningWorkerIds().size()) +
             " writers running, " + std::to_string(ThreadCount()) + " threads");
        // Writers never end, so an end that waited for them would never come.
        Step("the process to end after the close box", 30);
        Send("closing");
        test::CloseWithCloseBox(dialog);
    });
    Step("the dialog to be shown", 60);
    static char name[] = "dialog_scale_test";
    static char* argv[] = {name, nullptr};
    dialogs::RunApplication(1, argv);
    Send("failed");
    Note("the library's entry returned instead of ending the process");
    _exit(100);
}

// ---------------------------------------------------------------------------
// The parent's side.

struct ChildResult {
    int exitCode = -1; // -1 when it did not exit normally
    int signal = 0;
    bool failed = false;       // the child's own checks failed (their output is above)
    std::string overran;       // the step it was killed in, if any
    double closeToEndSeconds = -1;
};

ChildResult RunProgramInChild(const std::function<void(dialogs::Dialog&)>& drive) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    std::fflush(nullptr); // the child must not write the parent's buffered output again
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (child == 0) {
        close(fds[0]);
        ChildMain(fds[1], drive);
    }
    close(fds[1]);

    std::string step = "the child to start";
    auto stepEnd = Clock::now() + 30s;
    Clock::time_point closing{};
    std::string pending;
    char buffer[4096];
    bool open = true;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stepEnd - Clock::now());
        if (left <= 0ms) {
            result.overran = step;
            kill(child, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready <= 0) continue;
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false; // the child's whole process has ended
            break;
        }
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end);
            if (line.rfind("step ", 0) == 0) {
                std::istringstream in(line.substr(5));
                double seconds = 0;
                in >> seconds;
                std::getline(in >> std::ws, step);
                stepEnd = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
            } else if (line.rfind("note ", 0) == 0) {
                std::printf("[child] %s\n", line.c_str() + 5);
            } else if (line == "failed") {
                result.failed = true;
            } else if (line == "closing") {
                closing = Clock::now();
            }
        }
    }
    auto ended = Clock::now();
    close(fds[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (result.overran.empty() && closing != Clock::time_point{})
        result.closeToEndSeconds = std::chrono::duration<double>(ended - closing).count();
    return result;
}

void ExpectEndedCleanlyAfterTheClose(const ChildResult& result) {
    EXPECT_TRUE(result.overran.empty()) << "gave up waiting for " << result.overran;
    EXPECT_FALSE(result.failed) << "the program's checks failed in the child (see its output above)";
    EXPECT_EQ(result.signal, 0) << "the program was ended by signal " << result.signal;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GE(result.closeToEndSeconds, 0) << "the program never reached its close";
    if (result.closeToEndSeconds >= 0)
        std::printf("close box to process end: %.3f s\n", result.closeToEndSeconds);
}

// ---------------------------------------------------------------------------

// A thousand writers: every press starts one, Show Data still answers in
// TorvaneBug, and the close box ends the process with code 0 while all of
// them run (in Torvane, with all of them queued on the guard). Writers never
// end, so a close that waited for any of them would never end: the parent's
// bound on that step is only there to turn such a hang into a failure.
//
// Torvane takes no snapshot here: a reader queues behind every writer
// already waiting on the guard, so behind 1000 writers it waits up to 1000
// stampings of 654 ms, 11 minutes. See the snapshot tests below for the
// scale where that bound is worth testing.
TEST(Scale, AThousandWritersRunAndTheCloseBoxEndsTheProgramAtOnceWithZero) {
    constexpr int kWriters = 1000;
    ChildResult result = RunProgramInChild([](dialogs::Dialog& dialog) {
        long threadsBefore = ThreadCount();
        StartWriters(dialog, kWriters);
        EXPECT_GE(ThreadCount(), threadsBefore + kWriters) << "every writer is a thread of its own";
        std::set<DWORD> writers = RunningWriters();

        Step("a first writer to finish a stamping", 10);
        ASSERT_TRUE(WaitUntil([] { return SharedRecord.membro10 != 0; }, 5s));
        if (kGuarded) return;

        // Every member has been written by now (each writer writes them in
        // order and none goes back to 0), so every box shows a writer's id.
        for (int i = 0; i < 5; ++i) {
            Step("Show Data " + std::to_string(i) + " with 1000 writers (no lock to wait for)", 20);
            auto start = Clock::now();
            std::vector<std::string> shown = Snapshot(dialog);
            Note("snapshot " + std::to_string(i) + " took " +
                 std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - start).count()) +
                 " ms: " + Joined(shown));
            for (DWORD id : Ids(shown))
                EXPECT_TRUE(writers.count(id)) << "snapshot " << i << " shows " << static_cast<LONG>(id)
                                               << ", no writer's id: " << Joined(shown);
        }
    });
    ExpectEndedCleanlyAfterTheClose(result);
}

#if TORVANE_GUARDED

// A snapshot behind many writers completes, uniform. The guard hands over in
// arrival order, so the reader waits for the stamping in progress and one
// stamping of every writer queued before it: at most writers x 2 pauses.
// The parent allows that plus 15 s for scheduling (a thousand wake-ups, a
// loaded or sanitized build).
//
// At the hours when the pause is near its full 327 ms the same wait behind
// 1000 writers takes 11 minutes; the fixed clock keeps the test to the
// same 40 s or so at every hour, so it runs in the plain build. The
// sanitizer builds leave it out: a thousand threads under them take
// minutes to start.
void SnapshotBehindWriters(int writerCount) {
    ChildResult result = RunProgramInChild([writerCount](dialogs::Dialog& dialog) {
        StartWriters(dialog, writerCount);
        std::set<DWORD> writers = RunningWriters();
        Step("a first writer to finish a stamping", 10);
        ASSERT_TRUE(WaitUntil([] { return SharedRecord.membro10 != 0; }, 5s));

        double bound = writerCount * kStampingSeconds;
        Step("Show Data behind " + std::to_string(writerCount) + " writers (bound " +
                 std::to_string(bound) + " s + 15 s)",
             bound + 15);
        auto start = Clock::now();
        std::vector<std::string> shown = Snapshot(dialog);
        Note("the snapshot waited " +
             std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) + " s");
        std::set<DWORD> ids = Ids(shown);
        ASSERT_EQ(ids.size(), 1u) << "a mixed snapshot: " << Joined(shown);
        EXPECT_TRUE(writers.count(*ids.begin())) << "shows " << shown[0] << ", no writer's id";
    });
    ExpectEndedCleanlyAfterTheClose(result);
}

TEST(Torvane, ASnapshotBehind32WritersCompletesUniformWithinTheirStampings) {
    SnapshotBehindWriters(32);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Torvane, ASnapshotBehind1000WritersCompletesUniformWithinTheirStampings) {
    SnapshotBehindWriters(1000);
}
#endif

#endif

// ---------------------------------------------------------------------------
// A writer the system cannot start.
//
// The limit is real: the address-space limit is set just below what the
// next thread's stack needs (its default size; the layer asks for no other),
// so the C library cannot map it and the thread start fails as it does when
// memory runs out. That leaves the user-interface thread most of a stack's
// size for the message box. The limit binds root as well, unlike the limit
// on processes.

size_t DefaultStackSize() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

// The error a plain thread start meets now; 0 if it started (it is joined).
int ProbeThreadStart() {
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (error == 0) pthread_join(thread, nullptr);
    return error;
}

// Lowers the soft address-space limit to `limit` until destroyed.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(rlim_t limit) {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        set_ = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { Lift(); }

    bool Set() const { return set_; }
    bool Lift() {
        if (set_) set_ = setrlimit(RLIMIT_AS, &saved_) != 0;
        return !set_;
    }

private:
    rlimit saved_{};
    bool set_ = false;
};

TEST(Fault, AWriterTheSystemCannotStartIsReportedAndCreateThreadWorksOnceResourcesReturn) {
    ChildResult result = RunProgramInChild([](dialogs::Dialog& dialog) {
        // One writer before the limit, so the dialog has something to go on with.
        StartWriters(dialog, 1);
        DWORD first = *RunningWriters().begin();

        size_t stack = DefaultStackSize();
        ASSERT_GT(stack, 2u << 20) << "a default stack this small leaves no room for the limit's margin";
        rlim_t inUse = static_cast<rlim_t>(StatusField("VmSize")) * 1024;
        AddressSpaceLimit limit(inUse + stack - (1u << 20));
        ASSERT_TRUE(limit.Set()) << std::strerror(errno);

        int probed = ProbeThreadStart();
        EXPECT_EQ(probed, EAGAIN) << "under the limit a thread start fails with EAGAIN, not "
                                  << (probed ? std::strerror(probed) : "success");

        long threadsBefore = ThreadCount();
        std::set<DWORD> writersBefore = RunningWriters();
        const std::string expected = "Erro ao criar thread: " + std::to_string(ERROR_NOT_ENOUGH_MEMORY);
        // Several presses: a failed start that leaves a thread or a writer
        // behind shows up as a growing count.
        for (int press = 0; press < 5; ++press) {
            Step("Create Thread under the limit, press " + std::to_string(press), 20);
            g_boxTexts.clear();
            test::ClickButton(dialog, IDC_CREATE_THREAD);
            EXPECT_EQ(g_boxTexts, std::vector<std::string>{expected}) << "press " << press;
            EXPECT_EQ(RunningWriters(), writersBefore) << "press " << press << " added a writer";
            EXPECT_EQ(ThreadCount(), threadsBefore) << "press " << press << " left a thread behind";
        }

        // The start the button makes, without the message box around it, so
        // that the heap compares exactly: a failed start frees all it took.
        Step("thread starts under the limit, without the dialog", 20);
        size_t heapBefore = HeapInUse();
        for (int i = 0; i < 20; ++i) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(dialogs::BeginWorkerThread(WriterThread, NULL, THREAD_PRIORITY_NORMAL, 0, 0, NULL), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        }
        EXPECT_EQ(HeapInUse(), heapBefore) << "bytes left on the heap by 20 failed starts";
        EXPECT_EQ(RunningWriters(), writersBefore);
        EXPECT_EQ(ThreadCount(), threadsBefore);

        Step("Show Data with the limit still set", 10);
        // The writer may not have stamped yet (its thread need not have run
        // on a busy machine): zeros. TorvaneBug may catch its first pass half
        // done; Torvane waits for the stamping in progress, so one id.
        std::vector<std::string> shown = Snapshot(dialog);
        std::set<DWORD> allowed = {0, first};
        std::set<DWORD> ids = Ids(shown);
        EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), ids.begin(), ids.end()))
            << "the dialog goes on, showing the one writer: " << Joined(shown);
        if (kGuarded) {
            EXPECT_EQ(ids.size(), 1u) << "a guarded snapshot shows one id: " << Joined(shown);
        }

        ASSERT_TRUE(limit.Lift()) << std::strerror(errno);
        Step("Create Thread once the limit is gone", 20);
        g_boxTexts.clear();
        test::ClickButton(dialog, IDC_CREATE_THREAD);
        EXPECT_TRUE(g_boxTexts.empty()) << "the start failed again: " << g_boxTexts.front();
        std::set<DWORD> writersAfter = RunningWriters();
        ASSERT_EQ(writersAfter.size(), 2u) << "one new writer";
        EXPECT_EQ(ThreadCount(), threadsBefore + 1);
        writersAfter.erase(first);
        DWORD second = *writersAfter.begin();
        // It runs: its id reaches the record (in Torvane after at most the
        // first writer's stamping in progress).
        Step("the new writer to stamp the record", 10);
        EXPECT_TRUE(WaitUntil([second] { return SharedRecord.membro1 == static_cast<LONG>(second); }, 5s))
            << "the new writer " << second << " never wrote the record";
    });
    ExpectEndedCleanlyAfterTheClose(result);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kernel_test::FixCalendarTime(kernel_test::CalendarTimeForPause(kPauseMs));
    return RUN_ALL_TESTS();
}
