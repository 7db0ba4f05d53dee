// Conformance tests of threads, waits on threads, handles, errors, message
// texts, critical sections and the generator; objects_test.cpp has the
// other kernel objects.

#include "conformance.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/single_threaded.h>
#endif

namespace {

using namespace conformance;

// A thread that ends when the test opens its gate, with a known exit code.
struct GatedThread {
    std::binary_semaphore gate{0};
    std::atomic<bool> timedOut{false};
    unsigned exitCode = 0;
    HANDLE handle = NULL;

    static unsigned __stdcall Run(void* raw) {
        auto* self = static_cast<GatedThread*>(raw);
        if (!self->gate.try_acquire_for(std::chrono::milliseconds(kTestWaitMs)))
            self->timedOut = true;
        return self->exitCode;
    }

    void Start(unsigned code) {
        exitCode = code;
        handle = (HANDLE)_beginthreadex(NULL, 0, Run, this, 0, NULL);
        ASSERT_NE(handle, (HANDLE)NULL) << "thread start failed, error " << GetLastError();
    }

    void EndAndWait() {
        gate.release();
        ASSERT_EQ(WaitForSingleObject(handle, kTestWaitMs), WAIT_OBJECT_0)
            << "waited for a released thread to end";
    }
};

// ---------------------------------------------------------------------------
// WaitForMultipleObjects: one row per case. Slots: R running, E ended,
// N null handle, C closed handle, X a value that was never a handle.

struct WaitCase {
    const char* name;
    const char* slots;
    DWORD count; // 0 means "all slots"
    BOOL waitAll;
    DWORD timeoutMs;
    DWORD expectedResult;
    DWORD expectedError; // checked only when the wait fails
};

const WaitCase kWaitCases[] = {
    {"AnyNamesTheOnlyEndedThread", "RRRE", 0, FALSE, INFINITE, WAIT_OBJECT_0 + 3, 0},
    {"AnyNamesTheLowestOfSeveralEnded", "REER", 0, FALSE, INFINITE, WAIT_OBJECT_0 + 1, 0},
    {"AnyNamesSlotZeroWhenAllEnded", "EEEE", 0, FALSE, INFINITE, WAIT_OBJECT_0, 0},
    {"AnyIgnoresEndedThreadsPastTheCount", "RRE", 2, FALSE, 50, WAIT_TIMEOUT, 0},
    {"AnyTimesOutWhenNoneEnded", "RRRR", 0, FALSE, 30, WAIT_TIMEOUT, 0},
    {"AnyPollsWithZeroTimeout", "RR", 0, FALSE, 0, WAIT_TIMEOUT, 0},
    {"AllSucceedsWhenAllEnded", "EEE", 0, TRUE, INFINITE, WAIT_OBJECT_0, 0},
    {"AllTimesOutWhileOneRuns", "EER", 0, TRUE, 30, WAIT_TIMEOUT, 0},
    {"SingleEndedThread", "E", 0, TRUE, 0, WAIT_OBJECT_0, 0},
    {"NullHandleFails", "ENE", 0, FALSE, INFINITE, WAIT_FAILED, ERROR_INVALID_HANDLE},
    {"ClosedHandleFails", "RC", 0, FALSE, INFINITE, WAIT_FAILED, ERROR_INVALID_HANDLE},
    {"NeverValidHandleFails", "XE", 0, TRUE, INFINITE, WAIT_FAILED, ERROR_INVALID_HANDLE},
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitTable : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitTable, GivesTheDocumentedResult) {
    const WaitCase& c = GetParam();
    const size_t n = strlen(c.slots);
    std::vector<GatedThread> threads(n);
    std::vector<HANDLE> handles(n);

    for (size_t i = 0; i < n; ++i) {
        switch (c.slots[i]) {
        case 'R':
        case 'E':
            threads[i].Start(static_cast<unsigned>(i));
            handles[i] = threads[i].handle;
            if (c.slots[i] == 'E') threads[i].EndAndWait();
            break;
        case 'C': {
            // A closed handle's value is free for the next handle the process
            // opens, and the running threads' runtime may open one at any
            // moment (under Wine, on two CPUs, it did: the wait then took the
            // new handle for the old one). Spares opened before it and closed
            // after it take those openings first, whether the system hands
            // out the lowest free value (Wine) or the last one freed (Windows).
            std::vector<GatedThread> spares(8);
            for (GatedThread& spare : spares) {
                spare.Start(99);
                spare.EndAndWait();
            }
            threads[i].Start(static_cast<unsigned>(i));
            threads[i].EndAndWait();
            ASSERT_TRUE(CloseHandle(threads[i].handle));
            for (GatedThread& spare : spares) CloseHandle(spare.handle);
            handles[i] = threads[i].handle;
            threads[i].handle = NULL;
            break;
        }
        case 'N':
            handles[i] = NULL;
            break;
        case 'X':
            handles[i] = (HANDLE)(UINT_PTR)0x7FFF1234;
            break;
        }
    }

    SetLastError(kSentinelError);
    DWORD count = c.count != 0 ? c.count : static_cast<DWORD>(n);
    DWORD result = WaitForMultipleObjects(count, handles.data(), c.waitAll, c.timeoutMs);
    EXPECT_EQ(result, c.expectedResult);
    if (c.expectedResult == WAIT_FAILED) {
        EXPECT_EQ(GetLastError(), c.expectedError);
    }

    for (GatedThread& thread : threads) {
        if (thread.handle == NULL) continue;
        thread.EndAndWait();
        EXPECT_FALSE(thread.timedOut);
        CloseHandle(thread.handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitTable, ::testing::ValuesIn(kWaitCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Wait, CountsOfZeroAndAboveTheMaximumFailAsInvalidParameters) {
    GatedThread thread;
    thread.Start(0);
    thread.EndAndWait();
    std::vector<HANDLE> handles(MAXIMUM_WAIT_OBJECTS + 1, thread.handle);

    for (DWORD count : {DWORD{0}, DWORD{MAXIMUM_WAIT_OBJECTS + 1}}) {
        SetLastError(kSentinelError);
        EXPECT_EQ(WaitForMultipleObjects(count, handles.data(), FALSE, 0), WAIT_FAILED)
            << "count " << count;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "count " << count;
    }
    CloseHandle(thread.handle);
}

TEST(Wait, SixtyFourHandlesAreAllowed) {
    std::vector<GatedThread> threads(MAXIMUM_WAIT_OBJECTS);
    std::vector<HANDLE> handles;
    for (GatedThread& thread : threads) {
        thread.Start(1);
        handles.push_back(thread.handle);
    }
    threads[40].EndAndWait();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, kTestWaitMs),
              WAIT_OBJECT_0 + 40);
    for (GatedThread& thread : threads) thread.gate.release();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), TRUE, kTestWaitMs),
              WAIT_OBJECT_0);
    for (HANDLE handle : handles) CloseHandle(handle);
}

TEST(Wait, ASleepingWaitWakesWhenAThreadEnds) {
    std::vector<GatedThread> threads(3);
    HANDLE handles[3];
    for (int i = 0; i < 3; ++i) {
        threads[i].Start(static_cast<unsigned>(i));
        handles[i] = threads[i].handle;
    }
    std::thread opener([&] {
        Sleep(30); // most likely after the wait went to sleep
        threads[2].gate.release();
    });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kTestWaitMs), WAIT_OBJECT_0 + 2);
    opener.join();
    threads[0].gate.release();
    threads[1].gate.release();
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, kTestWaitMs), WAIT_OBJECT_0);
    for (HANDLE handle : handles) CloseHandle(handle);
}

// ---------------------------------------------------------------------------
// Thread start, end and exit codes.

unsigned __stdcall ReturnsSeven(void*) {
    return 7;
}

std::atomic<bool> g_ranPastEnd{false};

unsigned __stdcall EndsWithNine(void*) {
    _endthreadex(9);
    g_ranPastEnd = true; // must never run
    return 1;
}

TEST(Threads, ExitCodeIsStillActiveUntilTheThreadEnds) {
    GatedThread thread;
    thread.Start(42);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.handle, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    thread.EndAndWait();
    ASSERT_TRUE(GetExitCodeThread(thread.handle, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(thread.handle));
}

TEST(Threads, EndCodeComesFromReturnOrFromTheRuntimesThreadEnd) {
    struct Case {
        unsigned(__stdcall* routine)(void*);
        DWORD expected;
    };
    for (Case c : {Case{ReturnsSeven, 7}, Case{EndsWithNine, 9}}) {
        unsigned id = 0;
        HANDLE handle = (HANDLE)_beginthreadex(NULL, 0, c.routine, NULL, 0, &id);
        ASSERT_NE(handle, (HANDLE)NULL);
        EXPECT_NE(id, 0u);
        ASSERT_EQ(WaitForSingleObject(handle, kTestWaitMs), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handle, &code));
        EXPECT_EQ(code, c.expected);
        CloseHandle(handle);
    }
    EXPECT_FALSE(g_ranPastEnd) << "code after _endthreadex ran";
}

unsigned __stdcall ReportsOwnId(void* out) {
    *static_cast<DWORD*>(out) = GetCurrentThreadId();
    return 0;
}

TEST(Threads, TheIdHandedOutIsTheIdTheThreadSees) {
    DWORD seen = 0;
    unsigned id = 0;
    HANDLE handle = (HANDLE)_beginthreadex(NULL, 0, ReportsOwnId, &seen, 0, &id);
    ASSERT_NE(handle, (HANDLE)NULL);
    ASSERT_EQ(WaitForSingleObject(handle, kTestWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(seen, id);
    EXPECT_NE(seen, GetCurrentThreadId());
    CloseHandle(handle);
}

TEST(Threads, ANullStartRoutineFailsWithErrnoSet) {
    SetLastError(kSentinelError);
    errno = 0;
    EXPECT_EQ(_beginthreadex(NULL, 0, NULL, NULL, 0, NULL), uintptr_t{0});
    EXPECT_EQ(errno, EINVAL);
    // The runtime documents only errno for an argument it rejects itself; our
    // layer sets the last error too.
    KnownGapWhere(kWindows, "the Windows runtime leaves the last error alone for a null start routine", [] {
        DWORD error = GetLastError();
        return Saw(error == ERROR_INVALID_PARAMETER, "last error " + std::to_string(error));
    });
}

// The threads of this process, as the system lists them; 0 where it cannot.
size_t ThreadsOfThisProcess() {
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
#else
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* task = readdir(tasks))
            if (task->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
#endif
}

// A test that ends on a known gap, as the one above does, must leave no
// thread starting beside it while its process ends.
TEST(KnownGaps, OneThatHoldsStartsNoThread) {
    const size_t before = ThreadsOfThisProcess();
    ASSERT_GT(before, 0u) << "the system listed no thread of this process";
    KnownGapWhere(true, "a check that cannot hold, for this test", [] { return Saw(false, "what it saw"); });
    EXPECT_EQ(ThreadsOfThisProcess(), before) << "threads of the process after a known gap held";
}

TEST(Handles, ClosingTwiceFailsAsAnInvalidHandle) {
    GatedThread thread;
    thread.Start(0);
    thread.EndAndWait();
    EXPECT_TRUE(CloseHandle(thread.handle));
    SetLastError(kSentinelError);
    EXPECT_FALSE(CloseHandle(thread.handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD code = 0;
    SetLastError(kSentinelError);
    EXPECT_FALSE(GetExitCodeThread(thread.handle, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

std::atomic<bool> g_finished{false};
std::binary_semaphore g_closedThreadGate{0};

unsigned __stdcall FinishesWhenReleased(void*) {
    if (g_closedThreadGate.try_acquire_for(std::chrono::milliseconds(kTestWaitMs)))
        g_finished = true;
    return 0;
}

TEST(Handles, ClosingTheHandleOfARunningThreadLetsItRunToItsEnd) {
    HANDLE handle = (HANDLE)_beginthreadex(NULL, 0, FinishesWhenReleased, NULL, 0, NULL);
    ASSERT_NE(handle, (HANDLE)NULL);
    EXPECT_TRUE(CloseHandle(handle));
    g_closedThreadGate.release();
    for (int i = 0; i < 1000 && !g_finished; ++i) Sleep(10);
    EXPECT_TRUE(g_finished) << "waited for the thread whose handle was closed to finish";
}

// ---------------------------------------------------------------------------
// Last error and message texts.

// Between each thread's set and get only atomics run: starting and joining a
// thread are system calls that may set the caller's last error themselves.
TEST(LastError, IsKeptPerThread) {
    std::atomic<int> step{0};
    auto awaitStep = [&](int wanted) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (step.load() < wanted)
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    };
    DWORD seenByOther = kSentinelError, seenHere = kSentinelError;
    bool otherSawStep2 = false;
    std::thread other([&] {
        SetLastError(222);
        step = 1;
        otherSawStep2 = awaitStep(2);
        seenByOther = GetLastError();
        step = 3;
    });
    ASSERT_TRUE(awaitStep(1)) << "waited for the other thread to set its last error";
    SetLastError(111);
    step = 2;
    bool sawStep3 = awaitStep(3);
    seenHere = GetLastError();
    other.join();
    ASSERT_TRUE(otherSawStep2 && sawStep3) << "waited for the threads to take turns";
    EXPECT_EQ(seenByOther, 222u);
    EXPECT_EQ(seenHere, 111u);
}

class MessageText : public ::testing::TestWithParam<DWORD> {};

TEST_P(MessageText, IsASystemTextEndingInALineBreak) {
    LPSTR text = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, GetParam(), 0, (LPSTR)&text, 0, NULL);
    ASSERT_GT(length, 2u) << "no text for code " << GetParam();
    ASSERT_NE(text, (LPSTR)NULL);
    EXPECT_EQ(strlen(text), length);
    EXPECT_EQ(text[length - 1], '\n');
    EXPECT_EQ(LocalFree(text), (HLOCAL)NULL);
}

// Every code our layer sets; the one left, ERROR_MR_MID_NOT_FOUND, has inserts
// in its text (below).
INSTANTIATE_TEST_SUITE_P(CodesTheLayerSets, MessageText,
                         ::testing::Values(ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND,
                                           ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                                           ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,
                                           ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER,
                                           ERROR_INSUFFICIENT_BUFFER, ERROR_ALREADY_EXISTS, ERROR_NOT_OWNER,
                                           ERROR_TOO_MANY_POSTS, ERROR_NOACCESS, ERROR_TIMEOUT));

// The system's text for "message not found" names the number and the file
// through inserts: without arguments it fails unless inserts are ignored.
TEST(MessageText, ATextWithInsertsNeedsThemIgnoredWhenNoArgumentsAreGiven) {
    LPSTR text = NULL;
    SetLastError(kSentinelError);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, NULL,
                             ERROR_MR_MID_NOT_FOUND, 0, (LPSTR)&text, 0, NULL),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, ERROR_MR_MID_NOT_FOUND, 0, (LPSTR)&text, 0, NULL);
    ASSERT_GT(length, 2u);
    ASSERT_NE(text, (LPSTR)NULL);
    EXPECT_NE(strstr(text, "%1"), nullptr) << text;
    EXPECT_EQ(text[length - 1], '\n');
    LocalFree(text);
}

TEST(MessageText, AnUnknownCodeFailsWithMessageNotFound) {
    LPSTR text = NULL;
    SetLastError(kSentinelError);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, NULL,
                             0x2A2A2A2Au, 0, (LPSTR)&text, 0, NULL),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(MessageText, ACallersBufferGetsTheTextOrFailsWhenTooSmall) {
    char buffer[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_INVALID_HANDLE, 0,
                                  buffer, sizeof buffer, NULL);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(strlen(buffer), length);

    SetLastError(kSentinelError);
    char tiny[4];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_INVALID_HANDLE, 0, tiny,
                             sizeof tiny, NULL),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// ---------------------------------------------------------------------------
// Critical sections.

TEST(CriticalSection, ExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0; // deliberately plain: only the section protects it
    constexpr int kThreads = 4, kPasses = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPasses; ++i) {
                EnterCriticalSection(&section);
                long seen = counter;
                counter = seen + 1;
                LeaveCriticalSection(&section);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kPasses);
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, IsReentrantForItsOwner) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    auto otherCanEnter = [&] {
        BOOL entered = FALSE;
        std::thread other([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered) LeaveCriticalSection(&section);
        });
        other.join();
        return entered != FALSE;
    };

    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(otherCanEnter()) << "the owner still holds it once";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(otherCanEnter());
    DeleteCriticalSection(&section);
}

// The writers of the guarded dialog leave and re-enter at once, holding the
// section through pauses. A waiter must get in on the holder's first leave
// after it queued, not whenever the holder happens to lose a race. Once the
// holder sees the waiter ask, it holds on for 100 ms so the waiter has surely
// queued: the leave after that must be the last one the waiter waits for (it
// may get in even earlier, on the leave of the pass in which it asked). A
// lock that lets the leaver barge back in loses that race in a good share of
// the rounds, so thirty rounds in a row do not pass by luck.
TEST(CriticalSection, HandsOverToAWaiterWhenTheHolderReentersAtOnce) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    constexpr int kRounds = 30, kPassBudget = 10;

    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> holding{false}, waiterAsked{false}, waiterIn{false};
        int leavesAfterAsked = 0;
        std::thread holder([&] {
            EnterCriticalSection(&section);
            holding = true;
            for (int pass = 0; pass < kPassBudget && !waiterIn; ++pass) {
                if (waiterAsked) {
                    Sleep(100);
                    ++leavesAfterAsked;
                } else {
                    Sleep(1);
                }
                LeaveCriticalSection(&section);
                EnterCriticalSection(&section);
            }
            LeaveCriticalSection(&section);
        });
        for (DWORD i = 0; i < kTestWaitMs && !holding; ++i) Sleep(1);
        ASSERT_TRUE(holding) << "waited for the holder to enter";
        std::thread waiter([&] {
            waiterAsked = true;
            EnterCriticalSection(&section);
            waiterIn = true;
            LeaveCriticalSection(&section);
        });
        holder.join();
        waiter.join();
        ASSERT_LE(leavesAfterAsked, 1) << "round " << round
                                       << ": the holder got the section back before the waiter";
    }
    DeleteCriticalSection(&section);
}

#ifndef _WIN32

// A section taken while the process has one thread, when enter and leave
// skip the locked instructions, and still held when a second thread starts
// and asks for it: the second gets in on the outermost leave, and not before.
TEST(CriticalSection, HeldFromBeforeASecondThreadIsHandedOverToIt) {
    if (!__libc_single_threaded) GTEST_SKIP() << "needs a process of one thread (ctest runs each test alone)";
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    std::atomic<bool> in{false};
    std::thread other([&] {
        EnterCriticalSection(&section);
        in = true;
        LeaveCriticalSection(&section);
    });
    Sleep(50); // it has most likely queued by now; either order must work
    EXPECT_FALSE(in) << "got in while the section was held";
    LeaveCriticalSection(&section);
    Sleep(20);
    EXPECT_FALSE(in) << "got in while the section was still held once";
    LeaveCriticalSection(&section);
    for (DWORD i = 0; i < kTestWaitMs && !in; ++i) Sleep(1);
    if (!in) {
        other.detach();
        FAIL() << "the second thread never got the section";
    }
    other.join();
    DeleteCriticalSection(&section); // ends the process if the count of contenders went wrong
}

#endif

// A student's misuse of a section ends the process at the call that made it,
// with the call, the section and the thread named, on both builds.
struct MisuseCase {
    const char* name;
    void (*misuse)(LPCRITICAL_SECTION section);
    const char* expected; // after "<call>(<section>) on thread <id>: "; <id> a thread id
};

void PrintTo(const MisuseCase& c, std::ostream* out) {
    *out << c.name;
}

void LeaveFromAnotherThread(LPCRITICAL_SECTION section) {
    EnterCriticalSection(section);
    std::thread other([section] { LeaveCriticalSection(section); });
    other.join();
}

void LeaveUnheld(LPCRITICAL_SECTION section) {
    LeaveCriticalSection(section);
}

void LeaveOnceTooOften(LPCRITICAL_SECTION section) {
    EnterCriticalSection(section);
    LeaveCriticalSection(section);
    LeaveCriticalSection(section);
}

void DeleteHeld(LPCRITICAL_SECTION section) {
    EnterCriticalSection(section);
    DeleteCriticalSection(section);
}

void DeleteHeldByAnotherThread(LPCRITICAL_SECTION section) {
    std::binary_semaphore entered{0}, done{0};
    std::thread holder([&] {
        EnterCriticalSection(section);
        entered.release();
        done.try_acquire_for(std::chrono::milliseconds(kTestWaitMs));
        LeaveCriticalSection(section);
    });
    if (entered.try_acquire_for(std::chrono::milliseconds(kTestWaitMs))) DeleteCriticalSection(section);
    std::fprintf(stderr, "waited for the holder to enter\n");
    done.release();
    holder.join();
}

void EnterDeleted(LPCRITICAL_SECTION section) {
    DeleteCriticalSection(section);
    EnterCriticalSection(section);
}

void LeaveDeleted(LPCRITICAL_SECTION section) {
    EnterCriticalSection(section);
    LeaveCriticalSection(section);
    DeleteCriticalSection(section);
    LeaveCriticalSection(section);
}

void DeleteTwice(LPCRITICAL_SECTION section) {
    DeleteCriticalSection(section);
    DeleteCriticalSection(section);
}

const MisuseCase kMisuses[] = {
    {"LeaveFromAThreadThatDoesNotOwnIt", LeaveFromAnotherThread,
     "LeaveCriticalSection: the calling thread does not own the section \\(thread <id> holds it\\)"},
    {"LeaveWhenNobodyHoldsIt", LeaveUnheld, "LeaveCriticalSection: the calling thread does not own the section\n"},
    {"LeaveOnceMoreThanEntered", LeaveOnceTooOften, "LeaveCriticalSection: the calling thread does not own"},
    {"DeleteWhileTheCallerHoldsIt", DeleteHeld, "DeleteCriticalSection: the section is held \\(thread <id> holds it\\)"},
    {"DeleteWhileAnotherThreadHoldsIt", DeleteHeldByAnotherThread,
     "DeleteCriticalSection: the section is held \\(thread <id> holds it\\)"},
    {"EnterADeletedSection", EnterDeleted, "EnterCriticalSection: the section was deleted"},
    {"LeaveADeletedSection", LeaveDeleted, "LeaveCriticalSection: the section was deleted"},
    {"DeleteTwice", DeleteTwice, "DeleteCriticalSection: the section was deleted"},
};

class SectionMisuse : public ::testing::TestWithParam<MisuseCase> {};

// The message reads "<call>(<address>) on thread <id>: <what>". On Linux the
// death test forks, so the section has the same address in the child; on
// Windows the child is a new run of the program, which may load elsewhere,
// so any address is taken there. The thread ids are the child's own.
// GoogleTest's expressions on Windows know \\d but no brackets, POSIX's on
// Linux brackets but no \\d.
TEST_P(SectionMisuse, AbortsWithTheCallTheSectionAndTheThreadNamed) {
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    const std::string id = kWindows ? "\\d+" : "[0-9]+";
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&section));
    std::string expected = GetParam().expected;
    for (std::size_t at; (at = expected.find("<id>")) != std::string::npos;) expected.replace(at, 4, id);
    std::string call = expected.substr(0, expected.find(':'));
    std::string what = expected.substr(expected.find(':') + 2);
    std::string pattern = "^" + call + "\\(" + (kWindows ? std::string("\\w+") : address) + "\\) on thread " + id +
                          ": " + what;
    EXPECT_DEATH(GetParam().misuse(&section), pattern);
}

INSTANTIATE_TEST_SUITE_P(CriticalSection, SectionMisuse, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<MisuseCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// The runtime's generator.

TEST(Generator, StaysWithinFifteenBits) {
    srand(12345);
    int highest = 0;
    for (int i = 0; i < 100000; ++i) {
        int value = rand();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
        highest = std::max(highest, value);
    }
    EXPECT_GT(highest, 32000) << "the whole range is used";
}

TEST(Generator, ASeedSetOnOneThreadReachesTheThreadsItStarts) {
    srand(45);
    int drawnByOther = -1;
    std::thread other([&] { drawnByOther = rand(); });
    other.join();
    srand(45);
    EXPECT_EQ(drawnByOther, rand());
}

} // namespace
