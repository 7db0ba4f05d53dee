// The layer's two choices against the platform's ways, each forced so that
// the outcome is certain. ctest runs the HandOver and SharedRand cases with
// the settings unset and the Platform and PerThread cases with
// THREAD_DEMOS_SECTIONS=platform and THREAD_DEMOS_RAND=per-thread: the
// settings are read once, at start-up.
//
// A waiter woken by a leave is kept from running, so that what the leaving
// thread can do next does not depend on how fast the woken one wakes: on
// Linux it is parked in a signal handler, on Windows suspended.

#include "conformance.h"
#include "win32.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>
#endif

namespace {

constexpr DWORD kTestWaitMs = 10000; // every wait below is bounded by this
constexpr int kPasses = 100;

// The way the case needs, which ctest gives it; a run without it says so.
::testing::AssertionResult Setting(const char* name, const char* wanted) {
    const char* value = std::getenv(name);
    if (value == nullptr) value = "";
    if (std::strcmp(value, wanted) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "this case needs " << name << "=" << wanted << " (ctest sets it), not \""
                                         << value << "\"";
}

// True under Wine, whose ntdll says so.
bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
#else
    return false;
#endif
}

using conformance::KnownGapWhere;

// ---------------------------------------------------------------------------
// A thread that waits in EnterCriticalSection on a section the test holds,
// and that the test then keeps from running until it lets it go.

struct Waiter {
    LPCRITICAL_SECTION section = nullptr;
    std::atomic<bool> entered{false};
    std::binary_semaphore asking{0};
    HANDLE handle = NULL;
#ifndef _WIN32
    std::atomic<pid_t> tid{0};
    pthread_t self{};
#endif

    static unsigned __stdcall Run(void* raw) {
        auto* w = static_cast<Waiter*>(raw);
#ifndef _WIN32
        w->self = pthread_self();
        w->tid = gettid();
#endif
        // A first enter and leave elsewhere, so that the one below goes the
        // way every later one of this thread goes.
        CRITICAL_SECTION warm;
        InitializeCriticalSection(&warm);
        EnterCriticalSection(&warm);
        LeaveCriticalSection(&warm);
        DeleteCriticalSection(&warm);
        w->asking.release();
        EnterCriticalSection(w->section);
        w->entered = true;
        LeaveCriticalSection(w->section);
        return 0;
    }

    // Starts the thread and returns once it sleeps in EnterCriticalSection.
    ::testing::AssertionResult StartAndWaitUntilQueued(LPCRITICAL_SECTION held) {
        section = held;
        handle = (HANDLE)_beginthreadex(NULL, 0, Run, this, 0, NULL);
        if (handle == NULL) return ::testing::AssertionFailure() << "thread start failed, error " << GetLastError();
        if (!asking.try_acquire_for(std::chrono::milliseconds(kTestWaitMs)))
            return ::testing::AssertionFailure() << "waited for the waiter to ask for the section";
#ifdef _WIN32
        // Nothing tells from outside that a thread waits for a section; by
        // now it has most likely queued. Where it has not, the leave below
        // finds no waiter and the leaving thread enters again under either
        // way: the platform's cases pass all the same, so only those run here.
        Sleep(200);
        return ::testing::AssertionSuccess();
#else
        // Between asking and queueing the waiter sleeps nowhere, so once the
        // system says it sleeps, it sleeps in the section's queue.
        std::string stat = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
        for (DWORD waited = 0; waited < kTestWaitMs; ++waited) {
            std::ifstream file(stat);
            std::string line;
            std::getline(file, line);
            std::size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
                return ::testing::AssertionSuccess();
            Sleep(1);
        }
        return ::testing::AssertionFailure() << "waited for the waiter to sleep in EnterCriticalSection";
#endif
    }

#ifndef _WIN32
    static sem_t s_parked, s_release;
    static void Park(int) {
        sem_post(&s_parked);
        while (sem_wait(&s_release) == -1 && errno == EINTR) {
        }
    }
#endif

    // Keeps the thread from running, wherever it is.
    ::testing::AssertionResult Hold() {
#ifdef _WIN32
        if (SuspendThread(handle) == (DWORD)-1)
            return ::testing::AssertionFailure() << "SuspendThread failed, error " << GetLastError();
#else
        sem_init(&s_parked, 0, 0);
        sem_init(&s_release, 0, 0);
        struct sigaction action {};
        action.sa_handler = Park;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        pthread_kill(self, SIGUSR1);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kTestWaitMs / 1000;
        while (sem_timedwait(&s_parked, &deadline) == -1)
            if (errno != EINTR) return ::testing::AssertionFailure() << "waited for the waiter to be parked";
#endif
        return ::testing::AssertionSuccess();
    }

    // Once only, from whichever thread comes first.
    std::atomic<bool> goneOn{false};
    void LetGo() {
        if (goneOn.exchange(true)) return;
#ifdef _WIN32
        ResumeThread(handle);
#else
        sem_post(&s_release);
#endif
    }

    // Lets it go and waits for it to have entered and ended.
    void LetGoAndEnd() {
        LetGo();
        ASSERT_EQ(WaitForSingleObject(handle, kTestWaitMs), WAIT_OBJECT_0)
            << "waited for the waiter to enter the section and end";
        EXPECT_TRUE(entered);
        CloseHandle(handle);
    }
};

#ifndef _WIN32
sem_t Waiter::s_parked, Waiter::s_release;
#endif

// ---------------------------------------------------------------------------
// Critical sections.

#ifndef _WIN32 // the waiter's queueing is told on Linux only

TEST(HandOverSections, ALeaveGivesTheSectionToTheQueuedWaiterEvenWhileItCannotRun) {
    ASSERT_TRUE(Setting("THREAD_DEMOS_SECTIONS", ""));
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    Waiter waiter;
    ASSERT_TRUE(waiter.StartAndWaitUntilQueued(&section));
    ASSERT_TRUE(waiter.Hold());
    LeaveCriticalSection(&section);
    EXPECT_FALSE(TryEnterCriticalSection(&section)) << "the leaving thread got back in before the waiter";
    EXPECT_FALSE(waiter.entered);
    waiter.LetGoAndEnd();
    DeleteCriticalSection(&section);
}

#endif

// The writers of Torvane leave and enter again at once; a snapshot waiting
// meanwhile is the woken waiter here.
TEST(PlatformSections, TheLeavingThreadEntersAgainAtOnceWhileTheWokenWaiterHasNotRun) {
    ASSERT_TRUE(Setting("THREAD_DEMOS_SECTIONS", "platform"));
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    Waiter waiter;
    ASSERT_TRUE(waiter.StartAndWaitUntilQueued(&section));
    ASSERT_TRUE(waiter.Hold());
    // Where a leave hands the section over, the enters below wait for the
    // waiter, which then has to be let go for them to return.
    std::binary_semaphore done{0};
    std::thread watchdog([&] {
        if (!done.try_acquire_for(std::chrono::milliseconds(kTestWaitMs))) waiter.LetGo();
    });
    // Pass after pass: each enter finds the section free, as the waiter that
    // was woken has not run.
    for (int pass = 0; pass < kPasses; ++pass) {
        LeaveCriticalSection(&section);
        EnterCriticalSection(&section);
    }
    EXPECT_FALSE(waiter.entered) << "the section was handed to the waiter";
    LeaveCriticalSection(&section);
    KnownGapWhere(UnderWine(),
                  "Wine's TryEnterCriticalSection fails while a woken waiter has not run, though no thread "
                  "owns the section; the page of TryEnterCriticalSection gives zero only when another "
                  "thread owns it",
                  [&] {
                      BOOL entered = TryEnterCriticalSection(&section);
                      if (entered) LeaveCriticalSection(&section);
                      return conformance::Saw(entered, "a free section refused a try");
                  });
    done.release();
    watchdog.join();
    waiter.LetGoAndEnd();
    DeleteCriticalSection(&section);
}

TEST(PlatformSections, StillExcludeAndAreReentrant) {
    ASSERT_TRUE(Setting("THREAD_DEMOS_SECTIONS", "platform"));
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0; // deliberately plain: only the section protects it
    constexpr int kThreads = 4, kEach = 20000;
    std::thread threads[kThreads];
    for (auto& thread : threads)
        thread = std::thread([&] {
            for (int i = 0; i < kEach; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                long seen = counter;
                counter = seen + 1;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kEach);
    DeleteCriticalSection(&section);
}

// ---------------------------------------------------------------------------
// The generator.

int DrawOn(std::thread::id* id, bool seed, unsigned value) {
    int drawn = -1;
    std::thread other([&] {
        if (seed) srand(value);
        drawn = rand();
        *id = std::this_thread::get_id();
    });
    other.join();
    return drawn;
}

TEST(SharedRand, ASeedOnOneThreadReachesAnotherAndEveryDrawAdvancesTheOneState) {
    ASSERT_TRUE(Setting("THREAD_DEMOS_RAND", ""));
    std::thread::id id;
    srand(45);
    int first = rand();
    srand(45);
    EXPECT_EQ(DrawOn(&id, false, 0), first) << "the new thread drew from the seed set here";
    int second = rand(); // the other thread's draw moved the state on
    srand(45);
    rand();
    EXPECT_EQ(rand(), second);
}

TEST(PerThreadRand, EachThreadStartsFromSeedOneAndKeepsItsOwnSeed) {
    ASSERT_TRUE(Setting("THREAD_DEMOS_RAND", "per-thread"));
    std::thread::id id;
    // What a thread that never seeds draws first: the value of seed 1.
    srand(1);
    int ofSeedOne = rand();
    srand(45);
    int ofSeed45 = rand();
    ASSERT_NE(ofSeedOne, ofSeed45);

    srand(45);
    EXPECT_EQ(DrawOn(&id, false, 0), ofSeedOne) << "a seed set here reached the new thread";
    EXPECT_EQ(DrawOn(&id, true, 45), ofSeed45);
    srand(45);
    int here = rand();
    DrawOn(&id, true, 7); // another thread's seed and draw leave this one's state alone
    srand(45);
    EXPECT_EQ(rand(), here);
    int next = rand();
    srand(45);
    rand();
    DrawOn(&id, false, 0);
    EXPECT_EQ(rand(), next) << "another thread's draw moved this thread's state";
}

} // namespace
