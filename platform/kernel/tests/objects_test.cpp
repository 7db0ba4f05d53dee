// Conformance tests of mutexes, events, semaphores, their names and handles,
// suspended threads, SignalObjectAndWait, condition variables, slim locks,
// the interlocked calls and the clocks: one table per kind of object, each
// step with a sentinel last error, run against our layer and the system.

#include "conformance.h"

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace conformance;

// ---------------------------------------------------------------------------
// Steps on one object, by the test's thread (M) or a worker thread (O).

enum class Op { Wait, ReleaseMutex, ReleaseSemaphore, Set, Reset, Pulse, EndOther, ExitOther };

// One row of a scripted test. `error` is compared only when the call fails and `previous` only
// when it succeeds, so a row that expects TRUE says nothing about the last error. RunSteps plays
// the rows in order, and a row's meaning depends on the state the rows before it left behind.
struct Step {
    char who;       // 'M' the test's thread, 'O' the worker
    Op op;
    LONG argument;  // a wait's timeout, a release's count
    DWORD expected; // the call's result: a wait's, or TRUE / FALSE
    DWORD error;    // the last error, checked when the call fails
    LONG previous;  // a semaphore's count before a release, when >= 0
};

// The defaults stand for "nothing to check": a count cannot be negative, so a `previous` of -1
// switches that comparison off. M(RS, 2, TRUE, 0, 0) does check it and expects a count of 0 before
// the release.
Step M(Op op, LONG argument, DWORD expected, DWORD error = 0, LONG previous = -1) {
    return {'M', op, argument, expected, error, previous};
}

// The worker stays the same thread for a whole table row, so a mutex it takes in one O step is
// still its own in the next.
Step O(Op op, LONG argument, DWORD expected, DWORD error = 0, LONG previous = -1) {
    return {'O', op, argument, expected, error, previous};
}

// The worker ends, by returning or by ExitThread, with what it owns.
Step Ends() {
    return {'O', Op::EndOther, 0, TRUE, 0, -1};
}

// Differs from Ends in the flag that RunSteps hands to the worker's End. The tables place only M
// steps after either of the two, because no worker is left to run an O step.
Step ExitsThread() {
    return {'O', Op::ExitOther, 0, TRUE, 0, -1};
}

// Plays the steps one at a time: a worker's call has to come back before the next step begins, so
// the order in the table is the order in which the object sees the calls. A failed ASSERT leaves
// this function but not the test that called it, which still goes on to close its handle.
void RunSteps(HANDLE object, const std::vector<Step>& steps) {
    Worker worker;
    ASSERT_TRUE(worker.Started()) << "worker start failed, error " << GetLastError();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // Ending the worker is not a call on the object, so it has no result to compare and the
        // loop moves on. What the end did to the object shows in the steps that follow, as
        // WAIT_ABANDONED_0 does for an owned mutex.
        if (step.op == Op::EndOther || step.op == Op::ExitOther) {
            ASSERT_TRUE(worker.End(step.op == Op::ExitOther, 3)) << "step " << i << ": waited for the worker to end";
            continue;
        }
        DWORD result = 0, error = 0;
        LONG previous = -1;
        // The last error belongs to a thread, so setting the sentinel, making the call and reading
        // the error sit in one lambda that runs whole on the thread under test. Reading the error
        // after worker.Run would give the test thread's value instead.
        auto act = [&] {
            SetLastError(kSentinelError);
            switch (step.op) {
            case Op::Wait: result = WaitForSingleObject(object, static_cast<DWORD>(step.argument)); break;
            case Op::ReleaseMutex: result = ReleaseMutex(object); break;
            case Op::ReleaseSemaphore: result = ReleaseSemaphore(object, step.argument, &previous); break;
            case Op::Set: result = SetEvent(object); break;
            case Op::Reset: result = ResetEvent(object); break;
            case Op::Pulse: result = PulseEvent(object); break;
            // Not reached, since the loop has already handled both; they are listed so that the
            // switch covers each value of Op.
            case Op::EndOther:
            case Op::ExitOther: break;
            }
            error = GetLastError();
        };
        // The lambda refers to this iteration's locals, so `result`, `error` and `previous` may be
        // read below only once the worker has finished running it.
        if (step.who == 'M') act();
        else ASSERT_TRUE(worker.Run(act)) << "step " << i << ": waited for the worker's call";
        EXPECT_EQ(result, step.expected) << "step " << i;
        // A wait needs its own test of failure: WAIT_OBJECT_0 is 0, the same as FALSE, so a
        // granted wait would otherwise count as failed. WAIT_TIMEOUT is a result and not a
        // failure, so its last error is not compared.
        bool failed = step.op == Op::Wait ? result == WAIT_FAILED : result == FALSE;
        if (failed) {
            EXPECT_EQ(error, step.error) << "step " << i;
        } else if (step.previous >= 0) {
            EXPECT_EQ(previous, step.previous) << "step " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Mutexes.

struct MutexCase {
    const char* name;
    BOOL initialOwner; // the test's thread
    std::vector<Step> steps;
};

// Short names that keep a table row on a line or two; the tables below use them together with M
// and O.
const Op W = Op::Wait, RM = Op::ReleaseMutex;

// A mutex counts its owner's takes, and creating it owned is the first. In the first row the
// creation makes 1 and the wait 2, two releases bring it to 0, and the third fails with
// ERROR_NOT_OWNER. In the row of the owner that returns, the worker's two takes go with it: the
// next wait starts again at 1 and reports the abandonment, the one after makes 2, and so two
// releases succeed and a third fails.
const MutexCase kMutexCases[] = {
    {"IsReentrantAndFreeAfterAsManyReleasesAsTakes", TRUE,
     {M(W, 0, WAIT_OBJECT_0), M(RM, 0, TRUE), M(RM, 0, TRUE), M(RM, 0, FALSE, ERROR_NOT_OWNER)}},
    {"CannotBeTakenOrReleasedByAThreadThatDoesNotOwnIt", TRUE,
     {O(W, 0, WAIT_TIMEOUT), O(W, 30, WAIT_TIMEOUT), O(RM, 0, FALSE, ERROR_NOT_OWNER), M(RM, 0, TRUE),
      O(W, 0, WAIT_OBJECT_0), M(RM, 0, FALSE, ERROR_NOT_OWNER), O(RM, 0, TRUE), M(W, 0, WAIT_OBJECT_0),
      M(RM, 0, TRUE)}},
    {"AReleaseOfAFreeMutexFailsAsNotOwned", FALSE,
     {M(RM, 0, FALSE, ERROR_NOT_OWNER), M(W, 0, WAIT_OBJECT_0), M(RM, 0, TRUE)}},
    {"AnOwnerThatReturnsLeavesItAbandonedForTheNextWaitOnly", FALSE,
     {O(W, 0, WAIT_OBJECT_0), O(W, 0, WAIT_OBJECT_0), Ends(), M(RM, 0, FALSE, ERROR_NOT_OWNER),
      M(W, 0, WAIT_ABANDONED_0), M(W, 0, WAIT_OBJECT_0), M(RM, 0, TRUE), M(RM, 0, TRUE),
      M(RM, 0, FALSE, ERROR_NOT_OWNER)}},
    {"AnOwnerThatCallsExitThreadLeavesItAbandoned", FALSE,
     {O(W, 0, WAIT_OBJECT_0), ExitsThread(), M(W, 0, WAIT_ABANDONED_0), M(RM, 0, TRUE), M(W, 0, WAIT_OBJECT_0),
      M(RM, 0, TRUE)}},
    {"AThreadThatEndsAfterReleasingAbandonsNothing", FALSE,
     {O(W, 0, WAIT_OBJECT_0), O(RM, 0, TRUE), Ends(), M(W, 0, WAIT_OBJECT_0), M(RM, 0, TRUE)}},
};

// googletest finds this overload through the type of its argument and uses it to show the
// parameter in a failure; without it the struct would be printed as raw bytes.
void PrintTo(const MutexCase& c, std::ostream* out) {
    *out << c.name;
}

// Adds nothing of its own; it ties the test body to the row type, so that GetParam returns a
// MutexCase.
class MutexTable : public ::testing::TestWithParam<MutexCase> {};

// The mutex is created on the thread that runs the M steps, because `initialOwner` makes the
// creating thread the owner. Created on the worker, the rows that begin owned would have the wrong
// owner.
TEST_P(MutexTable, GivesTheDocumentedResults) {
    SetLastError(kSentinelError);
    HANDLE mutex = CreateMutexA(NULL, GetParam().initialOwner, NULL);
    ASSERT_NE(mutex, (HANDLE)NULL) << "error " << GetLastError();
    RunSteps(mutex, GetParam().steps);
    EXPECT_TRUE(CloseHandle(mutex));
}

// The lambda names each test after its row instead of its index. googletest wants such names
// unique and made of letters, digits and underscores, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Mutex, MutexTable, ::testing::ValuesIn(kMutexCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The only handle of an owned mutex closed while a thread waits for it: the
// owner's end still abandons it to the waiter, and the waiter's end
// abandons it again. The address sanitizer sees a mutex freed too soon.
struct AbandonedWaiter {
    HANDLE ready = NULL, mutex = NULL;
    DWORD result = 0;

    // The struct lives on the test's stack and is reached through the raw pointer, so the test has
    // to see this thread end before it returns. `result` is written here and read by the test only
    // after that.
    static DWORD WINAPI Run(LPVOID raw) {
        auto* self = static_cast<AbandonedWaiter*>(raw);
        self->result = SignalObjectAndWait(self->ready, self->mutex, kTestWaitMs, FALSE);
        return 0; // ends owning it
    }
};

// Ownership, and in the second half a pending wait as well, has to keep the mutex alive once its
// last handle is gone. In both halves a worker takes the mutex before the handle is closed, and
// only then ends.
TEST(Mutex, OneWhoseOnlyHandleIsClosedWhileOwnedLivesUntilItIsGivenUp) {
    {
        // With nobody waiting: the owner's end is the last touch.
        HANDLE alone = CreateMutexA(NULL, FALSE, NULL);
        Worker owner;
        ASSERT_TRUE(owner.Started());
        DWORD taken = 0;
        ASSERT_TRUE(owner.Run([&] { taken = WaitForSingleObject(alone, 0); })) << "waited for the owner's take";
        ASSERT_EQ(taken, WAIT_OBJECT_0);
        // The worker still owns the mutex here, so closing the handle must not destroy it: the
        // worker's end has yet to give it up.
        EXPECT_TRUE(CloseHandle(alone));
        ASSERT_TRUE(owner.End()) << "waited for the owner to end";
    }
    AbandonedWaiter waiter;
    waiter.mutex = CreateMutexA(NULL, FALSE, NULL);
    waiter.ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(waiter.mutex, (HANDLE)NULL);
    Worker owner;
    ASSERT_TRUE(owner.Started());
    DWORD taken = 0;
    // The owner takes the mutex before the waiter's thread exists, so that the waiter finds it
    // held and has to sleep on it.
    ASSERT_TRUE(owner.Run([&] { taken = WaitForSingleObject(waiter.mutex, 0); })) << "waited for the owner's take";
    ASSERT_EQ(taken, WAIT_OBJECT_0);
    HANDLE thread = CreateThread(NULL, 0, AbandonedWaiter::Run, &waiter, 0, NULL);
    ASSERT_NE(thread, (HANDLE)NULL);
    // `ready` is set by the same call that starts the wait on the mutex. Closing the handle before
    // this point could leave the waiter with a handle that no longer names anything.
    ASSERT_EQ(WaitForSingleObject(waiter.ready, kTestWaitMs), WAIT_OBJECT_0) << "waited for the waiter to wait";
    EXPECT_TRUE(CloseHandle(waiter.mutex));
    // The owner ends after the close, so the abandonment has to reach the waiter without a handle
    // to the mutex. Ending it first would test an ordinary abandoned mutex.
    ASSERT_TRUE(owner.End()) << "waited for the owner to end";
    ASSERT_EQ(WaitForSingleObject(thread, kTestWaitMs), WAIT_OBJECT_0) << "waited for the waiter to end";
    // WAIT_ABANDONED_0 shows that the waiter got the mutex through its owner's end. A release
    // would have given WAIT_OBJECT_0, and a lost mutex a timeout or a failure.
    EXPECT_EQ(waiter.result, WAIT_ABANDONED_0);
    CloseHandle(thread);
    CloseHandle(waiter.ready);
}

// A thread that says it waits and waits in one call, SignalObjectAndWait,
// so that a test knows the wait has begun when `ready` is set; then runs
// `after` with the wait's result.
struct SignallingWaiter {
    HANDLE ready = NULL, object = NULL;
    DWORD result = 0;
    // Runs on the waiter's own thread before that thread ends. That is the one place from which
    // the mutex just granted can be released, since a release counts only from the owner. Left
    // empty, the thread ends at once and abandons a mutex it was given.
    std::function<void(SignallingWaiter&)> after;
    HANDLE thread = NULL;

    // The wait is bounded by kTestWaitMs, so a wake that is lost shows up as WAIT_TIMEOUT in
    // `result` and does not hang the run.
    static DWORD WINAPI Run(LPVOID raw) {
        auto* self = static_cast<SignallingWaiter*>(raw);
        self->result = SignalObjectAndWait(self->ready, self->object, kTestWaitMs, FALSE);
        if (self->after) self->after(*self);
        return 0;
    }
    // The fields are filled in before CreateThread because Run reads them from the new thread as
    // soon as it starts. True means that `ready` was set, so the wait on `waitOn` has begun and
    // the test may go on to change the object. `after` has to be set before this call too.
    bool Start(HANDLE waitOn) {
        object = waitOn;
        ready = CreateEventA(NULL, TRUE, FALSE, NULL);
        thread = CreateThread(NULL, 0, Run, this, 0, NULL);
        return ready != NULL && thread != NULL && WaitForSingleObject(ready, kTestWaitMs) == WAIT_OBJECT_0;
    }
    // Call it once for each Start, as it closes both handles. `result`, and whatever `after`
    // stored, may be read once it has returned true, for then the thread has ended.
    bool Ended() {
        bool ended = WaitForSingleObject(thread, kTestWaitMs) == WAIT_OBJECT_0;
        CloseHandle(thread);
        CloseHandle(ready);
        return ended;
    }
};

// The count of takes stays with the owner whether a take waited or not: a
// take while another thread waits, and releases that hand the mutex over
// only at the last of them.
TEST(Mutex, TakesWithAndWithoutAWaiterAllCountTowardsTheReleases) {
    HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
    HANDLE unset = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(mutex, (HANDLE)NULL);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // The unset event comes first, so that the only possible grant is the mutex at index 1 and the
    // expected result is WAIT_OBJECT_0 + 1.
    HANDLE anyOf[] = {unset, mutex};
    ASSERT_EQ(WaitForMultipleObjects(2, anyOf, FALSE, 0), WAIT_OBJECT_0 + 1) << "a second take, by a wait for any";
    std::vector<DWORD> waiterSaw;
    SignallingWaiter waiter;
    waiter.after = [&](SignallingWaiter& self) {
        SetLastError(kSentinelError);
        // A braced list is evaluated from left to right, so these are calls in sequence: the
        // wait's result, a second take, three releases, and then the last error the third release
        // left. Passed as arguments to an ordinary function they would have no fixed order.
        waiterSaw = {self.result, WaitForSingleObject(mutex, 0), static_cast<DWORD>(ReleaseMutex(mutex)),
                     static_cast<DWORD>(ReleaseMutex(mutex)), static_cast<DWORD>(ReleaseMutex(mutex)), GetLastError()};
    };
    ASSERT_TRUE(waiter.Start(mutex)) << "waited for the waiter to wait";
    // The owner's own take must not queue behind the waiter. If it did, the owner would wait for a
    // thread that is itself waiting for the owner.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "a third take, while the waiter waits";
    EXPECT_TRUE(ReleaseMutex(mutex)) << "the first of three releases";
    // A mutex handed over at the first release would no longer belong to this thread, so this call
    // would return FALSE. That is how an early hand-over shows.
    EXPECT_TRUE(ReleaseMutex(mutex)) << "the second of three releases: the first handed the mutex over";
    EXPECT_TRUE(ReleaseMutex(mutex)) << "the last of three releases: an earlier one handed the mutex over";
    SetLastError(kSentinelError);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "a fourth release";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    ASSERT_TRUE(waiter.Ended()) << "waited for the waiter to end";
    // The waiter owns the mutex once by its wait and once more by its own take, so two releases
    // succeed and the third fails as not owned.
    const std::vector<DWORD> expected = {WAIT_OBJECT_0, WAIT_OBJECT_0, TRUE, TRUE, FALSE, ERROR_NOT_OWNER};
    EXPECT_EQ(waiterSaw, expected) << "the waiter's wait, its own second take, three releases, the last error";
    // The waiter released both of its takes before it ended, so this wait must be plain.
    // WAIT_ABANDONED_0 would mean that the layer still counted it as the owner.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the waiter gave it up, not abandoned";
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(unset);
    CloseHandle(mutex);
}

// An owner that ends holding the mutex, however it took it, abandons it to a
// thread that was waiting already, which then owns it once.
struct AbandonCase {
    const char* name;
    int waits;         // takes by WaitForSingleObject
    bool waitForAll;   // one more, by a wait for all with a set event
    bool createdOwned; // the owner created it owned
};

// The owner's count when it ends is 1, 2, 1, 2 and 2 down the rows. The outcome must be the same
// in each: abandonment clears the whole count, and the waiter begins at 1 whatever the owner had.
const AbandonCase kAbandonCases[] = {
    {"TakenByOneWait", 1, false, false},
    {"TakenByTwoWaits", 2, false, false},
    {"TakenByAWaitForAll", 0, true, false},
    {"TakenByAWaitAndAWaitForAll", 1, true, false},
    {"CreatedOwnedAndTakenAgain", 1, false, true},
};

void PrintTo(const AbandonCase& c, std::ostream* out) {
    *out << c.name;
}

class AbandonTable : public ::testing::TestWithParam<AbandonCase> {};

// The worker takes the mutex as the row says, a second thread starts to wait, and then the worker
// ends. The order matters: with the worker gone first, the waiter would find a mutex already
// abandoned and would not be woken by the abandonment.
TEST_P(AbandonTable, AWaiterWaitingAlreadyGetsItAbandonedAndOwnsItOnce) {
    const AbandonCase& c = GetParam();
    HANDLE set = CreateEventA(NULL, TRUE, TRUE, NULL);
    HANDLE mutex = NULL;
    Worker owner;
    ASSERT_TRUE(owner.Started());
    bool took = true;
    ASSERT_TRUE(owner.Run([&] {
        // Created inside the worker, because with `createdOwned` the creating thread becomes the
        // owner, and it is the worker that has to end holding it.
        mutex = CreateMutexA(NULL, c.createdOwned, NULL);
        // `took` stays false once a take fails, and the `&&` skips the takes after it, so a single
        // check after the lambda covers them together.
        for (int i = 0; i < c.waits; ++i) took = took && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
        HANDLE both[] = {mutex, set};
        // The event is manual and set, so the mutex alone decides this wait, and with a timeout of
        // 0 it is granted at once or not at all.
        if (c.waitForAll) took = took && WaitForMultipleObjects(2, both, TRUE, 0) == WAIT_OBJECT_0;
    })) << "waited for the owner's takes";
    ASSERT_NE(mutex, (HANDLE)NULL);
    ASSERT_TRUE(took);
    std::vector<DWORD> waiterSaw;
    SignallingWaiter waiter;
    waiter.after = [&](SignallingWaiter& self) {
        SetLastError(kSentinelError);
        // With a count of 1 the first release succeeds and the second fails with ERROR_NOT_OWNER.
        // A count inherited from the owner, such as 2 in TakenByTwoWaits, would let the second
        // succeed.
        waiterSaw = {self.result, static_cast<DWORD>(ReleaseMutex(mutex)), static_cast<DWORD>(ReleaseMutex(mutex)),
                     GetLastError()};
    };
    ASSERT_TRUE(waiter.Start(mutex)) << "waited for the waiter to wait";
    ASSERT_TRUE(owner.End()) << "waited for the owner to end";
    ASSERT_TRUE(waiter.Ended()) << "waited for the waiter to end";
    const std::vector<DWORD> expected = {WAIT_ABANDONED_0, TRUE, FALSE, ERROR_NOT_OWNER};
    EXPECT_EQ(waiterSaw, expected) << "the waiter's wait, two releases, the last error";
    // The abandonment was reported to the waiter, which then released the mutex, so the next wait
    // sees an ordinary free one.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "abandoned once only";
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    CloseHandle(set);
}

INSTANTIATE_TEST_SUITE_P(Mutex, AbandonTable, ::testing::ValuesIn(kAbandonCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Two handles of one mutex: one closed while a thread waits through the
// other. The closed one names nothing from then on; the mutex, its owner and
// its waiter are as they were.
TEST(Mutex, AHandleClosedWhileAnotherWaitsLeavesTheMutexAndTheWait) {
    const char* name = "thread-demos-test-closed-while-waited";
    HANDLE first = CreateMutexA(NULL, TRUE, name);
    ASSERT_NE(first, (HANDLE)NULL);
    // Opened with SYNCHRONIZE alone, and the test expects that to be enough for the release below
    // as well as for the waits.
    HANDLE second = OpenMutexA(SYNCHRONIZE, FALSE, name);
    ASSERT_NE(second, (HANDLE)NULL);
    SignallingWaiter waiter;
    // The waiter sleeps through `second` so that closing `first` cannot take away the handle it
    // waits on. The object then has one handle left, an owner and a waiter.
    ASSERT_TRUE(waiter.Start(second)) << "waited for the waiter to wait";
    EXPECT_TRUE(CloseHandle(first));
    SetLastError(kSentinelError);
    // This thread does own the mutex, so a handle that still led to it would let the release
    // succeed. It has to fail on the handle, before ownership comes into it.
    EXPECT_FALSE(ReleaseMutex(first)) << "a release through the closed handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(kSentinelError);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED) << "a wait through the closed handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Ownership belongs to the thread and not to the handle it came by: the mutex was taken
    // through `first` at its creation and is released here through `second`.
    EXPECT_TRUE(ReleaseMutex(second)) << "the owner still owns it";
    ASSERT_TRUE(waiter.Ended()) << "waited for the waiter to end";
    EXPECT_EQ(waiter.result, WAIT_OBJECT_0);
    // The waiter ended owning it.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_ABANDONED_0);
    // A wait that reports an abandoned mutex still grants it, so it needs a release like any
    // other.
    EXPECT_TRUE(ReleaseMutex(second));
    CloseHandle(second);
}

#ifndef _WIN32

// Ours, not the platform's: the system may give a closed handle's value to
// the next object. Our handles carry a generation, so a stale one fails
// instead of reaching the mutex that took its place.
TEST(Mutex, AClosedHandleStaysInvalidOnceANewMutexTakesItsPlace) {
    // Closed at once, so that its place is free when `fresh` is created on the next lines.
    HANDLE old = CreateMutexA(NULL, FALSE, NULL);
    ASSERT_TRUE(CloseHandle(old));
    HANDLE fresh = CreateMutexA(NULL, FALSE, NULL);
    ASSERT_NE(fresh, (HANDLE)NULL);
    SetLastError(kSentinelError);
    EXPECT_EQ(WaitForSingleObject(old, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // This thread takes the new mutex so that a release reaching it through the old handle would
    // succeed. Were it free, the release would fail either way, though with ERROR_NOT_OWNER.
    ASSERT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
    SetLastError(kSentinelError);
    EXPECT_FALSE(ReleaseMutex(old));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Worker other;
    DWORD taken = 0;
    // Asked from another thread, since the owner's own wait would be granted again and prove
    // nothing. A timeout shows that `fresh` is still held after the stale release.
    ASSERT_TRUE(other.Run([&] { taken = WaitForSingleObject(fresh, 0); }));
    EXPECT_EQ(taken, WAIT_TIMEOUT) << "the release through the stale handle gave the new mutex up";
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
}

#endif

// Takes and releases by one thread racing waits by another that name the
// mutex among other objects: every wait is granted in time, so no release
// is lost to a wait that had just begun, and the two never hold it at once.
// Nothing here depends on the order the threads happen to run in.
class MutexRace : public ::testing::TestWithParam<BOOL> {}; // wait for all, or for any

// One thread waits for the mutex alone, the other names it beside an event, and each takes and
// releases it 20000 times. A release that misses a wait just begun leaves that wait to run out its
// bound, which is counted as a failure.
TEST_P(MutexRace, WaitsNamingTheMutexAmongOthersRaceItsReleasesWithoutALoss) {
    constexpr int kRounds = 20000;
    HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
    // A manual event keeps its state through the rounds, so the mutex alone decides each wait.
    // Set, it never holds a wait for all back; unset, it never satisfies a wait for any, whose
    // grant must then be index 1.
    HANDLE other = CreateEventA(NULL, TRUE, GetParam(), NULL); // set for all, unset for any
    HANDLE both[] = {other, mutex};
    const DWORD granted = GetParam() ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1;
    std::atomic<int> holders{0}, overlaps{0};
    // fetch_add gives the count from before, so anything other than 0 means that the other thread
    // is between its own two lines. It is to be called only while holding the mutex.
    auto hold = [&] {
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        holders.fetch_sub(1);
    };
    std::atomic<int> singleFailures{0}, severalFailures{0};
    std::latch start(2); // the rounds overlap, not one thread's before the other's
    std::thread single([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(mutex, kTestWaitMs) != WAIT_OBJECT_0) {
                // Failures are counted and looked at after the join, so that the assertions stay
                // on the test's thread. Leaving the loop here does not strand the other side,
                // which has rounds and timeouts of its own.
                singleFailures.fetch_add(1);
                return;
            }
            hold();
            if (i % 2 == 0) SwitchToThread(); // a longer hold now and then, so that the other wait finds it held
            ReleaseMutex(mutex);
        }
    });
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
        if (WaitForMultipleObjects(2, both, GetParam(), kTestWaitMs) != granted) {
            severalFailures.fetch_add(1);
            // Leaves the loop and not the test, because `single` still has to be joined:
            // destroying a joinable std::thread ends the process.
            break;
        }
        hold();
        ReleaseMutex(mutex);
    }
    single.join();
    EXPECT_EQ(singleFailures.load(), 0) << "a wait for the mutex alone was not granted in time";
    EXPECT_EQ(severalFailures.load(), 0) << "a wait naming it among others was not granted in time";
    EXPECT_EQ(overlaps.load(), 0) << "both threads held the mutex at once";
    // `single` has ended by now, so a mutex it had kept would answer WAIT_ABANDONED_0 here instead
    // of WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "left owned";
    ReleaseMutex(mutex);
    CloseHandle(other);
    CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(Mutex, MutexRace, ::testing::Values(TRUE, FALSE),
                         [](const auto& row) { return std::string(row.param ? "ForAll" : "ForAny"); });

// ---------------------------------------------------------------------------
// Events.

struct EventCase {
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    std::vector<Step> steps;
};

// Names for the event steps; a wait in the table below is still W.
const Op Set = Op::Set, Reset = Op::Reset, Pulse = Op::Pulse;

// An automatic event has a state and no count. In the second row the initial state lets the worker
// through and nobody after it; two sets in a row then leave the event merely set, so the test's
// thread gets through and the worker times out. The pulse rows check that a pulse nobody waits for
// is not remembered, and that it also clears an event that was set.
const EventCase kEventCases[] = {
    {"AManualEventLetsEveryWaitThroughUntilReset", TRUE, TRUE,
     {M(W, 0, WAIT_OBJECT_0), O(W, 0, WAIT_OBJECT_0), M(Reset, 0, TRUE), O(W, 0, WAIT_TIMEOUT)}},
    {"AnAutomaticEventLetsOneWaitThroughPerSet", FALSE, TRUE,
     {O(W, 0, WAIT_OBJECT_0), M(W, 0, WAIT_TIMEOUT), M(Set, 0, TRUE), M(Set, 0, TRUE), M(W, 0, WAIT_OBJECT_0),
      O(W, 0, WAIT_TIMEOUT)}},
    {"AnUnsetEventTimesOutUntilSet", TRUE, FALSE,
     {M(W, 30, WAIT_TIMEOUT), O(Set, 0, TRUE), M(W, 30, WAIT_OBJECT_0)}},
    {"APulseWithNobodyWaitingLeavesAManualEventUnset", TRUE, FALSE, {M(Pulse, 0, TRUE), M(W, 0, WAIT_TIMEOUT)}},
    {"APulseUnsetsASetManualEvent", TRUE, TRUE, {O(Pulse, 0, TRUE), M(W, 0, WAIT_TIMEOUT)}},
    {"APulseWithNobodyWaitingLeavesAnAutomaticEventUnset", FALSE, FALSE,
     {M(Pulse, 0, TRUE), O(W, 0, WAIT_TIMEOUT)}},
    {"AResetOfAnUnsetEventSucceeds", FALSE, FALSE, {M(Reset, 0, TRUE), M(W, 0, WAIT_TIMEOUT)}},
};

void PrintTo(const EventCase& c, std::ostream* out) {
    *out << c.name;
}

class EventTable : public ::testing::TestWithParam<EventCase> {};

// Unlike a mutex, an event has no owner, so it does not matter here which thread creates it or
// which one sets it.
TEST_P(EventTable, GivesTheDocumentedResults) {
    HANDLE event = CreateEventA(NULL, GetParam().manualReset, GetParam().initialState, NULL);
    ASSERT_NE(event, (HANDLE)NULL) << "error " << GetLastError();
    RunSteps(event, GetParam().steps);
    EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(Event, EventTable, ::testing::ValuesIn(kEventCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A pulse reaches the threads that wait at that moment. SignalObjectAndWait
// tells the test, through `ready`, that a waiter's wait has begun; the
// layer's signal and wait are one step, and so are Wine's.
struct PulsedWaiter {
    HANDLE ready = NULL, pulsed = NULL, thread = NULL;
    DWORD result = 0;

    // As PulseEvent leaves the event unset, a waiter it misses sleeps on until the bound and
    // reports WAIT_TIMEOUT.
    static DWORD WINAPI Run(LPVOID raw) {
        auto* self = static_cast<PulsedWaiter*>(raw);
        self->result = SignalObjectAndWait(self->ready, self->pulsed, kTestWaitMs, FALSE);
        return 0;
    }

    // Returns nothing because ASSERT can be used only in a function returning void. The event and
    // `pulsed` are stored before the thread starts, since Run reads both. After it returns without
    // a failure, a pulse finds this waiter asleep.
    void Start(HANDLE event) {
        ready = CreateEventA(NULL, TRUE, FALSE, NULL);
        pulsed = event;
        thread = CreateThread(NULL, 0, Run, this, 0, NULL);
        ASSERT_NE(thread, (HANDLE)NULL);
        ASSERT_EQ(WaitForSingleObject(ready, kTestWaitMs), WAIT_OBJECT_0) << "waited for the waiter to wait";
    }

    // To be called once the thread has ended, as the tests below do: the waiter uses this object
    // and its `ready` handle until then.
    void Close() {
        CloseHandle(thread);
        CloseHandle(ready);
    }
};

TEST(Event, APulseOfAManualEventReleasesEveryWaiterAndLeavesItUnset) {
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    PulsedWaiter waiters[2];
    for (PulsedWaiter& waiter : waiters) waiter.Start(event);
    // Both Starts have returned, so both waits have begun. A pulse sent earlier could pass before
    // a waiter had gone to sleep, and would be lost to it.
    EXPECT_TRUE(PulseEvent(event));
    HANDLE threads[2] = {waiters[0].thread, waiters[1].thread};
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, kTestWaitMs), WAIT_OBJECT_0) << "waited for both waiters";
    for (PulsedWaiter& waiter : waiters) EXPECT_EQ(waiter.result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the pulse left the event set";
    for (PulsedWaiter& waiter : waiters) waiter.Close();
    CloseHandle(event);
}

// A correct pulse never lets the second waiter through, so its 100 ms of
// waiting cannot fail by chance; a wrong one is caught in most runs.
TEST(Event, APulseOfAnAutomaticEventReleasesOneWaiter) {
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
    PulsedWaiter waiters[2];
    for (PulsedWaiter& waiter : waiters) waiter.Start(event);
    EXPECT_TRUE(PulseEvent(event));
    HANDLE threads[2] = {waiters[0].thread, waiters[1].thread};
    // Either waiter may be the one released, so the test asks which thread ended and makes no
    // assumption about the order of waking.
    DWORD first = WaitForMultipleObjects(2, threads, FALSE, kTestWaitMs);
    ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1) << "waited for one waiter, got " << first;
    // Turns the index of the thread that ended into the other one: if threads[1] ended first,
    // `other` is 1 - 1 = 0.
    DWORD other = 1 - (first - WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(threads[other], 100), WAIT_TIMEOUT) << "one pulse released both waiters";
    // The second pulse is what lets the remaining waiter go. It also shows that this waiter was
    // still asleep and had not been dropped by the first pulse.
    EXPECT_TRUE(PulseEvent(event));
    ASSERT_EQ(WaitForSingleObject(threads[other], kTestWaitMs), WAIT_OBJECT_0) << "waited for the second waiter";
    for (PulsedWaiter& waiter : waiters) EXPECT_EQ(waiter.result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    for (PulsedWaiter& waiter : waiters) waiter.Close();
    CloseHandle(event);
}

// ---------------------------------------------------------------------------
// Semaphores.

struct SemaphoreCase {
    const char* name;
    LONG initial;
    LONG maximum;
    std::vector<Step> steps;
};

const Op RS = Op::ReleaseSemaphore;

// In the second row a release of 2 finds 0 and one of 1 finds 2, so the count is 3 and exactly
// three waits pass before one times out. In the third, 1 + 2 would exceed the maximum of 2, so the
// release fails; the next one finding 1 proves that nothing was added. The last row shows that a
// semaphore has no owner: a unit taken by a thread that ended does not come back.
const SemaphoreCase kSemaphoreCases[] = {
    {"EachWaitTakesOneUnit", 2, 2, {M(W, 0, WAIT_OBJECT_0), O(W, 0, WAIT_OBJECT_0), M(W, 30, WAIT_TIMEOUT)}},
    {"AReleaseByAnyThreadGivesThePreviousCount", 0, 3,
     {M(RS, 2, TRUE, 0, 0), O(RS, 1, TRUE, 0, 2), M(W, 0, WAIT_OBJECT_0), O(W, 0, WAIT_OBJECT_0),
      M(W, 0, WAIT_OBJECT_0), M(W, 0, WAIT_TIMEOUT)}},
    {"AReleasePastTheMaximumFailsAndChangesNothing", 1, 2,
     {M(RS, 2, FALSE, ERROR_TOO_MANY_POSTS), M(RS, 1, TRUE, 0, 1), O(RS, 1, FALSE, ERROR_TOO_MANY_POSTS),
      M(W, 0, WAIT_OBJECT_0), M(W, 0, WAIT_OBJECT_0), M(W, 0, WAIT_TIMEOUT)}},
    {"ThreadsThatEndHoldNoUnits", 1, 1, {O(W, 0, WAIT_OBJECT_0), Ends(), M(W, 0, WAIT_TIMEOUT)}},
};

void PrintTo(const SemaphoreCase& c, std::ostream* out) {
    *out << c.name;
}

class SemaphoreTable : public ::testing::TestWithParam<SemaphoreCase> {};

// The count and maximum come from the row, and RunSteps follows the count through the `previous`
// values and through the waits that pass or time out.
TEST_P(SemaphoreTable, GivesTheDocumentedResults) {
    HANDLE semaphore = CreateSemaphoreA(NULL, GetParam().initial, GetParam().maximum, NULL);
    ASSERT_NE(semaphore, (HANDLE)NULL) << "error " << GetLastError();
    RunSteps(semaphore, GetParam().steps);
    EXPECT_TRUE(CloseHandle(semaphore));
}

INSTANTIATE_TEST_SUITE_P(Semaphore, SemaphoreTable, ::testing::ValuesIn(kSemaphoreCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The documentation (ReleaseSemaphore, synchapi.h) says the count "must be
// greater than zero"; the layer fails any other as an invalid parameter.
TEST(Semaphore, AReleaseOfNoUnitsFailsAndChangesNothing) {
    HANDLE semaphore = CreateSemaphoreA(NULL, 0, 1, NULL);
    KnownGapWhere(kWindows, "Wine releases 0 units, and fails -1 as too many posts", [&] {
        // Collects a text for each count that behaved otherwise, joined by semicolons, so that one
        // run tells about both. It stays empty when both releases failed with
        // ERROR_INVALID_PARAMETER.
        std::string seen;
        for (LONG count : {0, -1}) {
            SetLastError(kSentinelError);
            BOOL released = ReleaseSemaphore(semaphore, count, NULL);
            // Read straight after the call: building the message below allocates memory and might
            // change the last error.
            DWORD error = GetLastError();
            std::string saw = Saw(!released && error == ERROR_INVALID_PARAMETER,
                                  "a release of " + std::to_string(count) + (released ? " succeeded" : " failed") +
                                      " with last error " + std::to_string(error));
            if (!saw.empty()) seen += (seen.empty() ? "" : "; ") + saw;
        }
        return seen;
    });
    // Holds whatever the releases returned: the semaphore began at 0, and neither a count of 0 nor
    // one of -1 may have put a unit into it.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(semaphore);
}

TEST(Semaphore, CountsOutOfRangeFailAsInvalidParameters) {
    struct Counts {
        LONG initial, maximum;
    };
    // A semaphore needs a maximum of at least 1 and an initial count from 0 up to that maximum.
    // The pairs break this one way after another: a negative count, a count of 2 over a maximum of
    // 1, a maximum of 0 and a negative maximum.
    for (Counts c : {Counts{-1, 1}, Counts{2, 1}, Counts{0, 0}, Counts{0, -1}}) {
        SetLastError(kSentinelError);
        EXPECT_EQ(CreateSemaphoreA(NULL, c.initial, c.maximum, NULL), (HANDLE)NULL)
            << c.initial << " of " << c.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.initial << " of " << c.maximum;
    }
}

// ---------------------------------------------------------------------------
// Names: one space for mutexes, events and semaphores.

enum class Kind { Mutex, Event, Semaphore };

// The name table relies on the states chosen here. The semaphore starts at 0 of 1, so that one
// release fits and one wait then takes it, and the event starts unset, so that a wait granted
// later can only come from the SetEvent.
HANDLE Create(Kind kind, const std::string& name) {
    switch (kind) {
    case Kind::Mutex: return CreateMutexA(NULL, FALSE, name.c_str());
    case Kind::Event: return CreateEventA(NULL, TRUE, FALSE, name.c_str());
    case Kind::Semaphore: return CreateSemaphoreA(NULL, 0, 1, name.c_str());
    }
    // Reached only by a value outside the enumeration; each case above returns.
    return NULL;
}

// Asks for full access, so that a handle from here can be used in the same ways as one from
// Create.
HANDLE Open(Kind kind, const std::string& name) {
    switch (kind) {
    case Kind::Mutex: return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
    case Kind::Event: return OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    case Kind::Semaphore: return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    }
    return NULL;
}

// `open` selects the second call, Open or Create, while `opens` is the outcome expected of it.
struct NameCase {
    const char* name;
    Kind first;   // created under the name
    Kind second;  // then created or opened under it
    bool open;
    bool opens;   // the second call gives a handle
    DWORD error;  // its last error; not checked for a successful open
};

// The kinds share one set of names, so a name in use by another kind fails with
// ERROR_INVALID_HANDLE for a create and for an open alike. A create that meets its own kind does
// give a handle, and ERROR_ALREADY_EXISTS is the caller's sign that the object is not new.
const NameCase kNameCases[] = {
    {"ACreateOfAMutexsNameOpensThatMutex", Kind::Mutex, Kind::Mutex, false, true, ERROR_ALREADY_EXISTS},
    {"ACreateOfAnEventsNameOpensThatEvent", Kind::Event, Kind::Event, false, true, ERROR_ALREADY_EXISTS},
    {"ACreateOfASemaphoresNameOpensThatSemaphore", Kind::Semaphore, Kind::Semaphore, false, true,
     ERROR_ALREADY_EXISTS},
    {"AnEventUnderAMutexsNameFails", Kind::Mutex, Kind::Event, false, false, ERROR_INVALID_HANDLE},
    {"AMutexUnderASemaphoresNameFails", Kind::Semaphore, Kind::Mutex, false, false, ERROR_INVALID_HANDLE},
    {"ASemaphoreUnderAnEventsNameFails", Kind::Event, Kind::Semaphore, false, false, ERROR_INVALID_HANDLE},
    {"AnOpenFindsTheObjectOfItsKind", Kind::Semaphore, Kind::Semaphore, true, true, 0},
    {"AnOpenOfANameOfAnotherKindFails", Kind::Mutex, Kind::Event, true, false, ERROR_INVALID_HANDLE},
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class NameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTable, GivesTheDocumentedResult) {
    const NameCase& c = GetParam();
    // Each row uses a name of its own, so an object from one row cannot be found by another.
    std::string name = std::string("thread-demos-") + c.name;
    SetLastError(kSentinelError);
    HANDLE first = Create(c.first, name);
    ASSERT_NE(first, (HANDLE)NULL) << "error " << GetLastError();
    // A create that makes a new object sets the last error to 0, replacing the sentinel. Callers
    // tell new from existing by this value, so leaving the old error in place would mislead them.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a create of a new name";
    SetLastError(kSentinelError);
    HANDLE second = c.open ? Open(c.second, name) : Create(c.second, name);
    // Taken before the checks, which might make calls that change it.
    DWORD error = GetLastError();
    EXPECT_EQ(second != NULL, c.opens);
    if (!c.open || !c.opens) {
        EXPECT_EQ(error, c.error);
    }
    if (second != NULL) {
        // The same object: a unit given through one handle is taken through the other.
        if (c.first == Kind::Semaphore) {
            // Raises the count from 0 to 1 through `first`. The wait through `second` can be
            // granted only if both handles lead to the same semaphore.
            EXPECT_TRUE(ReleaseSemaphore(first, 1, NULL));
            EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
        }
        if (c.first == Kind::Event) {
            // The other way round from the semaphore: signalled through the second handle and seen
            // through the first.
            EXPECT_TRUE(SetEvent(second));
            EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
        }
        EXPECT_TRUE(CloseHandle(second));
    }
    EXPECT_TRUE(CloseHandle(first));
}

INSTANTIATE_TEST_SUITE_P(Names, NameTable, ::testing::ValuesIn(kNameCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Names, ACreateOfAnExistingNameIgnoresItsArguments) {
    HANDLE first = CreateEventA(NULL, TRUE, TRUE, "thread-demos-ignored");
    ASSERT_NE(first, (HANDLE)NULL);
    // Asks for an automatic, unset event, the opposite of the existing one in both respects, so
    // that an argument taken into account would show in the waits.
    HANDLE second = CreateEventA(NULL, FALSE, FALSE, "thread-demos-ignored");
    ASSERT_NE(second, (HANDLE)NULL);
    // Still the manual event that was created set.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // The second wait tells the two types apart: an automatic event would have been unset by the
    // first.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    CloseHandle(second);
    CloseHandle(first);
}

TEST(Names, AnOpenOfANameNobodyCreatedFailsAsNotFound) {
    for (Kind kind : {Kind::Mutex, Kind::Event, Kind::Semaphore}) {
        // Set again for each kind, so that an error left by the previous round cannot pass for
        // this one's.
        SetLastError(kSentinelError);
        EXPECT_EQ(Open(kind, "thread-demos-never-created"), (HANDLE)NULL);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "kind " << static_cast<int>(kind);
    }
}

TEST(Names, AnOpenWithoutANameFailsAsAnInvalidParameter) {
    SetLastError(kSentinelError);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, NULL), (HANDLE)NULL);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(kSentinelError);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, NULL), (HANDLE)NULL);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(kSentinelError);
    EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, NULL), (HANDLE)NULL);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The object has two handles, then one, then two again with `third`, and then none. The name must
// still be found at one handle and gone at none, which shows that it is tied to the number of
// handles and not to the one that created it.
TEST(Names, ANameGoesWithTheLastHandleOfItsObject) {
    HANDLE first = Create(Kind::Event, "thread-demos-goes");
    HANDLE second = Open(Kind::Event, "thread-demos-goes");
    ASSERT_NE(second, (HANDLE)NULL);
    CloseHandle(first);
    HANDLE third = Open(Kind::Event, "thread-demos-goes");
    EXPECT_NE(third, (HANDLE)NULL) << "the second handle still names it";
    CloseHandle(third);
    CloseHandle(second);
    SetLastError(kSentinelError);
    EXPECT_EQ(Open(Kind::Event, "thread-demos-goes"), (HANDLE)NULL);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The events are manual, so each stays set once set. Setting `a` must not show through `b`, and
// setting `b` must not show through `c`.
TEST(Names, ObjectsWithoutANameAreNeverTheSame) {
    HANDLE a = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE b = CreateEventA(NULL, TRUE, FALSE, "");
    HANDLE c = CreateEventA(NULL, TRUE, FALSE, "");
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
    for (HANDLE h : {a, b, c}) CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Handles: every call on a handle of the wrong kind, a closed one or null
// fails with ERROR_INVALID_HANDLE; each kind closes once.

DWORD WINAPI ReturnsAtOnce(LPVOID) {
    return 0;
}

// Tries each of the eight calls on each of the six handles, 48 in all, and each call must succeed
// on one handle only. The objects are set up so that the matching call can succeed: the mutex is
// owned by this thread and the semaphore has room for a unit.
TEST(Handles, EachCallTakesOnlyItsOwnKindOfObject) {
    struct Sort {
        const char* name;
        HANDLE handle;
    };
    HANDLE thread = CreateThread(NULL, 0, ReturnsAtOnce, NULL, 0, NULL);
    // The thread has ended before the table runs, but its open handle keeps its id and exit code
    // available, and resuming it is still accepted.
    ASSERT_EQ(WaitForSingleObject(thread, kTestWaitMs), WAIT_OBJECT_0);
    Sort sorts[] = {{"mutex", CreateMutexA(NULL, TRUE, NULL)},
                    {"event", CreateEventA(NULL, TRUE, FALSE, NULL)},
                    {"semaphore", CreateSemaphoreA(NULL, 0, 100, NULL)},
                    {"thread", thread},
                    {"closed", CreateEventA(NULL, TRUE, FALSE, NULL)},
                    {"null", NULL}};
    // Closed last: the system hands a closed handle's value to the next
    // object opened, and no call below opens one.
    CloseHandle(sorts[4].handle);
    struct Call {
        const char* name;
        const char* takes; // the sort it succeeds on
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        // They also bring the different ways of reporting failure, such as -1 from ResumeThread
        // and 0 from GetThreadId, down to TRUE or FALSE.
        BOOL (*call)(HANDLE);
    };
    const Call calls[] = {
        {"SetEvent", "event", [](HANDLE h) { return SetEvent(h); }},
        {"ResetEvent", "event", [](HANDLE h) { return ResetEvent(h); }},
        {"PulseEvent", "event", [](HANDLE h) { return PulseEvent(h); }},
        {"ReleaseMutex", "mutex", [](HANDLE h) { return ReleaseMutex(h); }},
        {"ReleaseSemaphore", "semaphore", [](HANDLE h) { return ReleaseSemaphore(h, 1, NULL); }},
        {"ResumeThread", "thread", [](HANDLE h) { return ResumeThread(h) != static_cast<DWORD>(-1) ? TRUE : FALSE; }},
        {"GetThreadId", "thread", [](HANDLE h) { return GetThreadId(h) != 0 ? TRUE : FALSE; }},
        {"GetExitCodeThread", "thread",
         [](HANDLE h) {
             DWORD code;
             return GetExitCodeThread(h, &code);
         }},
    };
    for (const Call& call : calls)
        for (const Sort& sort : sorts) {
            // Compared as strings, since `==` on two `const char*` would compare addresses.
            bool takes = std::string(call.takes) == sort.name;
            SetLastError(kSentinelError);
            EXPECT_EQ(call.call(sort.handle) != FALSE, takes) << call.name << " on a " << sort.name;
            if (!takes) {
                EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << call.name << " on a " << sort.name;
            }
        }
    // Stops before the closed and the null rows, which have no open handle. The second close and
    // the wait follow the first close directly, with no object opened between them that could be
    // given the same handle value.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(CloseHandle(sorts[i].handle)) << sorts[i].name;
        SetLastError(kSentinelError);
        EXPECT_FALSE(CloseHandle(sorts[i].handle)) << sorts[i].name << " closed twice";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << sorts[i].name << " closed twice";
        SetLastError(kSentinelError);
        EXPECT_EQ(WaitForSingleObject(sorts[i].handle, 0), WAIT_FAILED) << "a wait on a closed " << sorts[i].name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "a wait on a closed " << sorts[i].name;
    }
}

// ---------------------------------------------------------------------------
// Waits for several objects of several kinds.

TEST(WaitForAll, TakesNothingUntilEveryObjectIsSignalled) {
    HANDLE semaphore = CreateSemaphoreA(NULL, 1, 1, NULL);
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
    HANDLE all[] = {semaphore, mutex, event};
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 30), WAIT_TIMEOUT);
    Worker other;
    DWORD taken = 0;
    // Another thread has to try the mutex: if the timed-out wait had kept it, this thread would be
    // its owner and could take it again without noticing.
    ASSERT_TRUE(other.Run([&] { taken = WaitForSingleObject(mutex, 0); }));
    EXPECT_EQ(taken, WAIT_OBJECT_0) << "the timed-out wait kept the mutex";
    // The worker gives the mutex back, or the wait for all below could not be granted.
    ASSERT_TRUE(other.Run([&] { ReleaseMutex(mutex); }));
    SetEvent(event);
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0) << "the semaphore's unit was kept";
    // The wait for all took from each object in its own way: the unit is gone, the automatic event
    // is unset, and the release further down succeeds because this thread now owns the mutex.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex)) << "the wait for all took the mutex";
    for (HANDLE h : all) CloseHandle(h);
}

TEST(WaitForAny, TakesOnlyTheObjectItNames) {
    HANDLE first = CreateSemaphoreA(NULL, 1, 1, NULL);
    HANDLE second = CreateSemaphoreA(NULL, 1, 1, NULL);
    HANDLE both[] = {first, second};
    // Both semaphores have a unit, so either could satisfy the wait. The lowest index is the one
    // reported, and the wait on `second` then shows that its unit was left alone.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "the second semaphore's unit was taken too";
    CloseHandle(first);
    CloseHandle(second);
}

TEST(WaitForAny, NamesAnAbandonedMutexAtItsIndex) {
    HANDLE unset = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
    Worker owner;
    // The worker ends in the next step without a release, which is what abandons the mutex.
    ASSERT_TRUE(owner.Run([&] { WaitForSingleObject(mutex, 0); }));
    ASSERT_TRUE(owner.End());
    HANDLE handles[] = {unset, mutex};
    // The index is added to WAIT_ABANDONED_0 just as it would be to WAIT_OBJECT_0: the mutex is in
    // slot 1, so the result is WAIT_ABANDONED_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0 + 1);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(unset);
}

TEST(WaitForAll, SaysAMutexWasAbandoned) {
    HANDLE set = CreateEventA(NULL, TRUE, TRUE, NULL);
    HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
    Worker owner;
    ASSERT_TRUE(owner.Run([&] { WaitForSingleObject(mutex, 0); }));
    ASSERT_TRUE(owner.End());
    HANDLE handles[] = {set, mutex};
    // The documentation gives a range, WAIT_ABANDONED_0 to + count - 1;
    // the system names the first slot, and so do we.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_ABANDONED_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(set);
}

#ifndef _WIN32

// The documentation (WaitForMultipleObjects) says the array "may not
// contain multiple copies of the same handle". Not run under Wine: its
// server takes the semaphore twice and aborts on its own assertion, which
// ends every program running in the prefix at the time.
TEST(WaitForAll, OneObjectTwiceFailsAsAnInvalidParameterAndTakesNothing) {
    HANDLE semaphore = CreateSemaphoreA(NULL, 1, 1, NULL);
    HANDLE twice[] = {semaphore, semaphore};
    SetLastError(kSentinelError);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A wait for any needs just one of its slots, so naming the semaphore twice takes one unit.
    // This also shows that the failed wait above left the unit in place, and the wait below that
    // it is gone now.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0) << "a wait for any may name it twice";
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(semaphore);
}

#endif

// A sleeping wait for all is granted by the last change it needs.
TEST(WaitForAll, ASleepingWaitWakesWhenTheLastObjectIsSignalled) {
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE semaphore = CreateSemaphoreA(NULL, 0, 1, NULL);
    HANDLE both[] = {event, semaphore};
    std::thread giver([&] {
        Sleep(20);
        // The manual event stays set while the wait goes on sleeping for the semaphore. The
        // release about 20 ms later completes the pair, and that change has to recheck both
        // objects and wake the waiter.
        SetEvent(event);
        Sleep(20);
        ReleaseSemaphore(semaphore, 1, NULL);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kTestWaitMs), WAIT_OBJECT_0);
    giver.join();
    // The unit was used up by the wait that woke, not left behind for the next one.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    CloseHandle(semaphore);
}

// ---------------------------------------------------------------------------
// SignalObjectAndWait. Objects: m a mutex the caller owns, f a free mutex,
// z a semaphore at 0 of 1, p one at its maximum, e an unset automatic event,
// s a set automatic event, t an ended thread.

struct SignalCase {
    const char* name;
    char toSignal;
    char toWaitOn;
    DWORD timeoutMs;
    DWORD expected;
    DWORD error; // checked when the call fails
};

// A failing signal must stop the call before it waits: the failing rows wait on a set automatic
// event, whose state would show if it had been used up. The row that times out shows the opposite
// order, for its event is set although the wait is not granted.
const SignalCase kSignalCases[] = {
    {"ReleasesAMutexAndWaits", 'm', 's', 0, WAIT_OBJECT_0, 0},
    {"ReleasesASemaphoreAndWaits", 'z', 's', 0, WAIT_OBJECT_0, 0},
    {"SetsAnEventAndTimesOutOnAnother", 'e', 'z', 30, WAIT_TIMEOUT, 0},
    {"FailsOnAMutexTheCallerDoesNotOwn", 'f', 's', 0, WAIT_FAILED, ERROR_NOT_OWNER},
    {"FailsOnASemaphoreAtItsMaximum", 'p', 's', 0, WAIT_FAILED, ERROR_TOO_MANY_POSTS},
    {"FailsOnAThread", 't', 's', 0, WAIT_FAILED, ERROR_INVALID_HANDLE},
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.name;
}

class SignalTable : public ::testing::TestWithParam<SignalCase> {};

// The set event is automatic on purpose, so that a wait uses up its signal and the test can tell
// whether one took place. A mutex made with 'm' belongs to the thread that calls this, so it has
// to be the test's thread.
HANDLE MakeObject(char sort) {
    switch (sort) {
    case 'm': return CreateMutexA(NULL, TRUE, NULL);
    case 'f': return CreateMutexA(NULL, FALSE, NULL);
    case 'z': return CreateSemaphoreA(NULL, 0, 1, NULL);
    case 'p': return CreateSemaphoreA(NULL, 1, 1, NULL);
    case 'e': return CreateEventA(NULL, FALSE, FALSE, NULL);
    case 's': return CreateEventA(NULL, FALSE, TRUE, NULL);
    case 't': {
        HANDLE thread = CreateThread(NULL, 0, ReturnsAtOnce, NULL, 0, NULL);
        WaitForSingleObject(thread, kTestWaitMs);
        return thread;
    }
    }
    // A letter outside the table gives NULL, which the ASSERTs in the test stop at.
    return NULL;
}

TEST_P(SignalTable, GivesTheDocumentedResult) {
    const SignalCase& c = GetParam();
    HANDLE toSignal = MakeObject(c.toSignal), toWaitOn = MakeObject(c.toWaitOn);
    ASSERT_NE(toSignal, (HANDLE)NULL);
    ASSERT_NE(toWaitOn, (HANDLE)NULL);
    SetLastError(kSentinelError);
    DWORD result = SignalObjectAndWait(toSignal, toWaitOn, c.timeoutMs, FALSE);
    EXPECT_EQ(result, c.expected);
    if (result == WAIT_FAILED) {
        EXPECT_EQ(GetLastError(), c.error);
        // The automatic event is still set, so the failed call did not go on to its wait.
        EXPECT_EQ(WaitForSingleObject(toWaitOn, 0), WAIT_OBJECT_0) << "a failed signal still waited";
    } else if (c.toSignal == 'm') {
        // Only another thread can show that the mutex was released, as the test's thread could
        // take it again if it still owned it. The worker then releases it, so that it does not end
        // as the owner.
        Worker other;
        DWORD taken = 0;
        ASSERT_TRUE(other.Run([&] {
            taken = WaitForSingleObject(toSignal, 0);
            ReleaseMutex(toSignal);
        }));
        EXPECT_EQ(taken, WAIT_OBJECT_0) << "the mutex was not released";
    } else {
        // The signal was given and nothing has used it: for the semaphore the count went from 0 to
        // 1, and for the automatic event this wait takes the one signal.
        EXPECT_EQ(WaitForSingleObject(toSignal, 0), WAIT_OBJECT_0) << "the object was not signalled";
    }
    CloseHandle(toSignal);
    CloseHandle(toWaitOn);
}

INSTANTIATE_TEST_SUITE_P(SignalObjectAndWait, SignalTable, ::testing::ValuesIn(kSignalCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Threads: suspended starts, ExitThread, ids and the pseudo handle.

std::atomic<int> g_suspendedRuns{0};

// Leaves two traces: the counter says whether and how often it ran, and the 5 comes back through
// GetExitCodeThread.
DWORD WINAPI CountsItsRun(LPVOID) {
    ++g_suspendedRuns;
    return 5;
}

// A thread that ran although suspended has run by the end of the 50 ms wait
// almost always; one that is right never fails the wait.
TEST(Threads, ASuspendedThreadRunsOnlyOnceResumed) {
    // Reset here so that the counts below hold when the test is repeated in one process.
    g_suspendedRuns = 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, CountsItsRun, NULL, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, (HANDLE)NULL) << "error " << GetLastError();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_EQ(g_suspendedRuns, 0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // A thread that has not begun is reported as STILL_ACTIVE, just like one that runs: the exit
    // code tells ended from not ended, nothing more.
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call. Created suspended, the thread
    // has a count of 1, which drops to 0 and lets it run; the later call on the ended thread finds
    // 0.
    EXPECT_EQ(ResumeThread(thread), 1u) << "the count before the resume";
    ASSERT_EQ(WaitForSingleObject(thread, kTestWaitMs), WAIT_OBJECT_0) << "waited for the resumed thread";
    EXPECT_EQ(g_suspendedRuns, 1);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(ResumeThread(thread), 0u) << "a thread that was never suspended again";
    CloseHandle(thread);
}

DWORD WINAPI ExitsWithEleven(LPVOID) {
    ExitThread(11);
    return 1; // never reached
}

TEST(Threads, ExitThreadsCodeIsTheThreadsExitCode) {
    HANDLE thread = CreateThread(NULL, 0, ExitsWithEleven, NULL, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(thread, kTestWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // 11 comes from ExitThread; the 1 in the return statement would show that the thread had gone
    // on past it.
    EXPECT_EQ(code, 11u);
    CloseHandle(thread);
}

// The pseudo handle is a fixed value that means "the thread that uses it", so it needs no close
// and gives different answers on different threads.
TEST(Threads, ThePseudoHandleNamesTheCallingThread) {
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT) << "a running thread is not signalled";
    EXPECT_TRUE(CloseHandle(self)) << "closing the pseudo handle does nothing, and succeeds";
    EXPECT_EQ(GetThreadId(self), GetCurrentThreadId()) << "still usable after the close";
    DWORD seenByOther = 0, otherId = 0;
    std::thread other([&] {
        // Uses the pseudo handle inside the other thread, where it has to give that thread's id.
        // Compared after the join, when both variables have been written.
        seenByOther = GetThreadId(GetCurrentThread());
        otherId = GetCurrentThreadId();
    });
    other.join();
    EXPECT_EQ(seenByOther, otherId);
    EXPECT_NE(seenByOther, GetCurrentThreadId());
    SwitchToThread(); // its result says only whether another thread ran
}

// ---------------------------------------------------------------------------
// Critical sections with a spin count, and condition variables.

TEST(CriticalSection, ASpinCountIsAcceptedAndTheSectionWorks) {
    CRITICAL_SECTION section;
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EnterCriticalSection(&section);
    BOOL otherEntered = TRUE;
    // Tried from another thread, because the owner may enter its own critical section again.
    // `otherEntered` starts as TRUE so that only a refused try can pass the check.
    std::thread other([&] { otherEntered = TryEnterCriticalSection(&section); });
    other.join();
    EXPECT_FALSE(otherEntered);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

// The lock a condition variable's sleep goes back to, by kind.
struct SleepLock {
    enum class Sort { Section, Exclusive, Shared } sort;
    CRITICAL_SECTION section;
    // Both locks exist in each SleepLock and `sort` chooses the one in use, so the tests can be
    // written once for the three ways of sleeping.
    SRWLOCK lock = SRWLOCK_INIT;

    explicit SleepLock(Sort s) : sort(s) { InitializeCriticalSection(&section); }
    ~SleepLock() { DeleteCriticalSection(&section); }
    // Take and Give choose by the same `sort`, so that a lock taken shared is also given back
    // shared; a slim lock has to be released in the mode in which it was acquired.
    void Take() {
        if (sort == Sort::Section) EnterCriticalSection(&section);
        else if (sort == Sort::Exclusive) AcquireSRWLockExclusive(&lock);
        else AcquireSRWLockShared(&lock);
    }
    void Give() {
        if (sort == Sort::Section) LeaveCriticalSection(&section);
        else if (sort == Sort::Exclusive) ReleaseSRWLockExclusive(&lock);
        else ReleaseSRWLockShared(&lock);
    }
    // Call it with the lock held in the way Take does. The lock is given up during the sleep and
    // held again on return, after a timeout too, so the caller still owes a Give. The flag must
    // match the mode in which a slim lock is held.
    BOOL Sleep(CONDITION_VARIABLE* variable, DWORD ms) {
        if (sort == Sort::Section) return SleepConditionVariableCS(variable, &section, ms);
        return SleepConditionVariableSRW(variable, &lock, ms,
                                         sort == Sort::Shared ? CONDITION_VARIABLE_LOCKMODE_SHARED : 0);
    }
    // Whether another thread could take the lock exclusively now.
    bool FreeForOthers() {
        // Uses a second thread since a critical section lets its owner in again. The slim lock is
        // tried exclusively, so a shared holder makes the answer false as well.
        bool free = false;
        std::thread other([&] {
            if (sort == Sort::Section) {
                free = TryEnterCriticalSection(&section);
                if (free) LeaveCriticalSection(&section);
            } else {
                free = TryAcquireSRWLockExclusive(&lock);
                if (free) ReleaseSRWLockExclusive(&lock);
            }
        });
        other.join();
        return free;
    }
};

class ConditionVariable : public ::testing::TestWithParam<SleepLock::Sort> {};

TEST_P(ConditionVariable, ASleepWithoutAWakeTimesOutHoldingTheLockAgain) {
    SleepLock lock(GetParam());
    CONDITION_VARIABLE variable = CONDITION_VARIABLE_INIT;
    lock.Take();
    SetLastError(kSentinelError);
    // It may return early without a wake, as the platform allows: then it
    // sleeps again.
    BOOL woke = TRUE;
    // Each early return, which gives TRUE, leads to another sleep of 20 ms, and the first timeout
    // ends the loop. The limit of 100 rounds keeps the test finite should sleeps go on returning
    // early.
    for (int i = 0; i < 100 && woke; ++i) woke = lock.Sleep(&variable, 20);
    EXPECT_FALSE(woke);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The sleep ended by a timeout, yet the lock must be back in the caller's hands; the check
    // after Give shows that it was held once and not twice.
    EXPECT_FALSE(lock.FreeForOthers()) << "the sleep came back without the lock";
    lock.Give();
    EXPECT_TRUE(lock.FreeForOthers());
}

// Producers and consumers on a small ring, each waiting in a loop as it
// must; every sleep is bounded, and one that times out is a lost wake.
// The ring changes under the lock: exclusive locks only.
class ConditionVariableRing : public ::testing::TestWithParam<SleepLock::Sort> {};

// Two producers put the numbers from 0 to 3999 through a ring of four slots to two consumers. The
// small ring makes both sides sleep often, which is where a wake could get lost. A sleep that
// times out sets `lostWake` and the loop carries on, so the test reports the loss.
TEST_P(ConditionVariableRing, ProducersAndConsumersLoseNoItem) {
    SleepLock lock(GetParam());
    CONDITION_VARIABLE notEmpty, notFull;
    InitializeConditionVariable(&notEmpty);
    InitializeConditionVariable(&notFull);
    constexpr int kItems = 4000, kRing = 4;
    // The ring, `head`, `size` and the two totals are plain variables guarded by `lock`: threads
    // touch them only between Take and Give.
    int ring[kRing], head = 0, size = 0;
    long long consumedSum = 0;
    int consumed = 0;
    std::atomic<bool> lostWake{false};
    auto producer = [&](int first) {
        // The producers start at 0 and 1 and step by 2, one making the even and the other the odd
        // numbers, so each number is made once without any shared counter.
        for (int i = first; i < kItems; i += 2) {
            lock.Take();
            // Checked again after each sleep: a wake is only a hint, and the other producer may
            // have filled the free slot before this thread had the lock back.
            while (size == kRing)
                if (!lock.Sleep(&notFull, kTestWaitMs)) lostWake = true;
            // Writes behind the last item, wrapping round: with `head` at 3 and `size` at 2 the
            // slot is 5 % 4 = 1, and `size` becomes 3.
            ring[(head + size++) % kRing] = i;
            lock.Give();
            // Woken after the lock is given, so that the consumer does not wake only to wait for
            // it. No wake is missed by this, because `size` was changed under the lock that a
            // consumer holds while it checks.
            WakeConditionVariable(&notEmpty);
        }
    };
    auto consumer = [&] {
        for (;;) {
            lock.Take();
            // Sleeps only while more items are to come. Without the second condition a consumer
            // would sleep for an item nobody makes once the last had been taken.
            while (size == 0 && consumed < kItems)
                if (!lock.Sleep(&notEmpty, kTestWaitMs)) lostWake = true;
            // The producers make exactly kItems, so when this many are consumed the ring is empty
            // and there is nothing left to leave behind.
            if (consumed == kItems) {
                lock.Give();
                WakeAllConditionVariable(&notEmpty); // the other consumer ends too
                return;
            }
            consumedSum += ring[head];
            head = (head + 1) % kRing;
            --size;
            ++consumed;
            lock.Give();
            WakeConditionVariable(&notFull);
        }
    };
    std::thread threads[] = {std::thread(producer, 0), std::thread(producer, 1), std::thread(consumer),
                             std::thread(consumer)};
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(lostWake) << "a sleep waited out its bound";
    EXPECT_EQ(consumed, kItems);
    // The numbers from 0 to 3999 add up to 4000 * 3999 / 2 = 7998000. Together with the count this
    // notices an item that was lost while another was read twice. The cast comes first so that the
    // product is formed in 64 bits.
    EXPECT_EQ(consumedSum, static_cast<long long>(kItems) * (kItems - 1) / 2);
}

TEST_P(ConditionVariable, AWakeForAllReachesEverySleeper) {
    SleepLock lock(GetParam());
    CONDITION_VARIABLE variable = CONDITION_VARIABLE_INIT;
    bool go = false;
    std::atomic<int> asleep{0}, done{0};
    std::atomic<bool> lostWake{false};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 3; ++i)
        sleepers.emplace_back([&] {
            lock.Take();
            // Counted while holding the lock, which is given up only by going to sleep. With an
            // exclusive kind of lock, whoever takes it after seeing 3 therefore knows that the
            // sleepers have reached their sleep.
            ++asleep;
            while (!go)
                if (!lock.Sleep(&variable, kTestWaitMs)) lostWake = true;
            lock.Give();
            ++done;
        });
    // Polls for about kTestWaitMs at most. A sleeper that had not arrived by then would still end,
    // for it checks `go` under the lock before it sleeps.
    for (DWORD i = 0; i < kTestWaitMs && asleep < 3; ++i) Sleep(1);
    // A shared sleeper sees `go` written under the exclusive lock.
    if (GetParam() == SleepLock::Sort::Section) lock.Take();
    else AcquireSRWLockExclusive(&lock.lock);
    // Written under the lock so that no sleeper can check the old value and then miss the wake: it
    // either sees true or is already asleep when the wake comes.
    go = true;
    if (GetParam() == SleepLock::Sort::Section) lock.Give();
    else ReleaseSRWLockExclusive(&lock.lock);
    WakeAllConditionVariable(&variable);
    // The sleepers refer to locals of this test, so they have to be joined before it returns.
    for (std::thread& sleeper : sleepers) sleeper.join();
    EXPECT_EQ(done, 3);
    EXPECT_FALSE(lostWake) << "a sleeper waited out its bound";
}

// Supplies the ending of each test's name for both suites below. A new Sort needs a case here, or
// its tests would get an empty name.
std::string SortName(const ::testing::TestParamInfo<SleepLock::Sort>& row) {
    switch (row.param) {
    case SleepLock::Sort::Section: return "WithACriticalSection";
    case SleepLock::Sort::Exclusive: return "WithASlimLockExclusive";
    case SleepLock::Sort::Shared: return "WithASlimLockShared";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Locks, ConditionVariable,
                         ::testing::Values(SleepLock::Sort::Section, SleepLock::Sort::Exclusive,
                                           SleepLock::Sort::Shared),
                         SortName);
INSTANTIATE_TEST_SUITE_P(Locks, ConditionVariableRing,
                         ::testing::Values(SleepLock::Sort::Section, SleepLock::Sort::Exclusive), SortName);

// ---------------------------------------------------------------------------
// Slim reader/writer locks: what another thread can take while this one holds.

TEST(SlimLock, SharedHoldersShareAndExcludeAWriter) {
    enum Held { None, Shared, Exclusive };
    struct Case {
        Held held;
        bool sharedTaken, exclusiveTaken; // by another thread
    };
    // Read the rows as what the other thread may still take: anything from a free lock, a shared
    // hold beside a shared one, and nothing beside an exclusive one.
    const Case cases[] = {{None, true, true}, {Shared, true, false}, {Exclusive, false, false}};
    for (const Case& c : cases) {
        SRWLOCK lock;
        InitializeSRWLock(&lock);
        if (c.held == Shared) AcquireSRWLockShared(&lock);
        if (c.held == Exclusive) AcquireSRWLockExclusive(&lock);
        bool shared = false, exclusive = false;
        // The tries come from a second thread because a slim lock is not recursive, and the
        // question is what others may do while this thread holds it.
        std::thread other([&] {
            shared = TryAcquireSRWLockShared(&lock);
            // Given back before the exclusive try, which this thread's own shared hold would
            // otherwise defeat, even in the row where the lock starts free.
            if (shared) ReleaseSRWLockShared(&lock);
            exclusive = TryAcquireSRWLockExclusive(&lock);
            if (exclusive) ReleaseSRWLockExclusive(&lock);
        });
        other.join();
        EXPECT_EQ(shared, c.sharedTaken) << "held " << c.held;
        EXPECT_EQ(exclusive, c.exclusiveTaken) << "held " << c.held;
        if (c.held == Shared) ReleaseSRWLockShared(&lock);
        if (c.held == Exclusive) ReleaseSRWLockExclusive(&lock);
    }
}

// The two values differ only between a writer's two statements, so a reader let in at that moment
// sees them apart. Writers that overlapped would lose increments and leave the total below 2 *
// 20000 = 40000.
TEST(SlimLock, WritersExcludeEachOtherAndReaders) {
    SRWLOCK lock = SRWLOCK_INIT;
    long value = 0, copy = 0; // a writer keeps the two equal; only the lock protects them
    std::atomic<bool> torn{false};
    constexpr int kPasses = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPasses; ++i) {
                AcquireSRWLockExclusive(&lock);
                ++value;
                copy = value;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPasses; ++i) {
                AcquireSRWLockShared(&lock);
                // Reads both values under the shared lock. They are not atomic, so moving either
                // read outside the lock would be a data race.
                if (copy != value) torn = true;
                ReleaseSRWLockShared(&lock);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(value, 2L * kPasses);
    EXPECT_FALSE(torn) << "a reader saw a write half done";
}

#ifndef _WIN32

// The platform raises an exception for these; the layer ends with one line.
TEST(SlimLock, AReleaseOfALockNotHeldSoEndsTheProcessWithTheCallNamed) {
    // A death test runs its statement in a child process, so the shared hold taken in the last one
    // does not remain in this process and the lock is still free here.
    static SRWLOCK lock = SRWLOCK_INIT;
    EXPECT_DEATH(ReleaseSRWLockExclusive(&lock), "^ReleaseSRWLockExclusive\\(0x[0-9a-f]+\\) on thread [0-9]+: "
                                                 "the lock is not held exclusively");
    EXPECT_DEATH(ReleaseSRWLockShared(&lock), "^ReleaseSRWLockShared\\(0x[0-9a-f]+\\) on thread [0-9]+: "
                                              "the lock is not held shared");
    EXPECT_DEATH(
        {
            AcquireSRWLockShared(&lock);
            ReleaseSRWLockExclusive(&lock);
        },
        "the lock is not held exclusively");
}

#endif

// ---------------------------------------------------------------------------
// Interlocked calls: the value each gives and the value each leaves.

TEST(Interlocked, EachCallGivesAndLeavesTheDocumentedValues) {
    struct Case32 {
        const char* name;
        LONG (*call)(LONG volatile*);
        LONG before, gives, leaves;
    };
    const Case32 cases32[] = {
        {"Increment", [](LONG volatile* v) { return InterlockedIncrement(v); }, 41, 42, 42},
        {"IncrementWraps", [](LONG volatile* v) { return InterlockedIncrement(v); }, INT32_MAX, INT32_MIN,
         INT32_MIN},
        {"Decrement", [](LONG volatile* v) { return InterlockedDecrement(v); }, 0, -1, -1},
        {"Exchange", [](LONG volatile* v) { return InterlockedExchange(v, 7); }, 3, 3, 7},
        {"CompareExchangeThatMatches", [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 3); }, 3, 3, 9},
        {"CompareExchangeThatDoesNot", [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 4); }, 3, 3, 3},
        {"ExchangeAdd", [](LONG volatile* v) { return InterlockedExchangeAdd(v, -5); }, 3, 3, -2},
        {"And", [](LONG volatile* v) { return InterlockedAnd(v, 0x0F0); }, 0x3C3, 0x3C3, 0x0C0},
        {"Or", [](LONG volatile* v) { return InterlockedOr(v, 0x00F); }, 0x300, 0x300, 0x30F},
    };
    for (const Case32& c : cases32) {
        // A fresh variable for each row, so that a wrong result in one does not spoil the next.
        LONG volatile value = c.before;
        EXPECT_EQ(c.call(&value), c.gives) << c.name;
        EXPECT_EQ(value, c.leaves) << c.name;
    }
    // 2 to the power of 40, whose low 32 bits are zero. A 64-bit call that handled just the low
    // half would lose it, and the rows using it would fail.
    constexpr LONG64 kBig = LONG64{1} << 40;
    struct Case64 {
        const char* name;
        LONG64 (*call)(LONG64 volatile*);
        LONG64 before, gives, leaves;
    };
    const Case64 cases64[] = {
        {"Increment64", [](LONG64 volatile* v) { return InterlockedIncrement64(v); }, kBig, kBig + 1, kBig + 1},
        {"Decrement64", [](LONG64 volatile* v) { return InterlockedDecrement64(v); }, kBig, kBig - 1, kBig - 1},
        {"Exchange64", [](LONG64 volatile* v) { return InterlockedExchange64(v, kBig); }, 3, 3, kBig},
        {"CompareExchange64ThatMatches",
         [](LONG64 volatile* v) { return InterlockedCompareExchange64(v, 1, kBig); }, kBig, kBig, 1},
        {"CompareExchange64ThatDoesNot",
         [](LONG64 volatile* v) { return InterlockedCompareExchange64(v, 1, kBig + 1); }, kBig, kBig, kBig},
        {"ExchangeAdd64", [](LONG64 volatile* v) { return InterlockedExchangeAdd64(v, kBig); }, kBig, kBig,
         2 * kBig},
        {"And64", [](LONG64 volatile* v) { return InterlockedAnd64(v, kBig); }, kBig | 5, kBig | 5, kBig},
        {"Or64", [](LONG64 volatile* v) { return InterlockedOr64(v, kBig); }, 5, 5, kBig | 5},
    };
    for (const Case64& c : cases64) {
        LONG64 volatile value = c.before;
        EXPECT_EQ(c.call(&value), c.gives) << c.name;
        EXPECT_EQ(value, c.leaves) << c.name;
    }
}

// Four threads of 50000 passes each give 200000 for the first counter and, adding 2 a pass, 400000
// for the second. An update done as a separate read and write would lose some and end below that.
TEST(Interlocked, IncrementsFromManyThreadsAreNeverLost) {
    LONG volatile count32 = 0;
    LONG64 volatile count64 = 0;
    constexpr int kThreads = 4, kPasses = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPasses; ++i) {
                InterlockedIncrement(&count32);
                InterlockedExchangeAdd64(&count64, 2);
            }
        });
    // The counters are read after the joins, when nothing changes them any more.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(count32, kThreads * kPasses);
    EXPECT_EQ(count64, 2LL * kThreads * kPasses);
}

// ---------------------------------------------------------------------------
// Clocks. The tick count's resolution on the platform is about 16 ms.

TEST(Clocks, TickCountsAndThePerformanceCounterMoveWithTime) {
    LARGE_INTEGER frequency, before, after;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    // The tick readings lie outside the two counter readings, so the span they measure includes
    // the sleep as well.
    ULONGLONG ticksBefore = GetTickCount64();
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(60);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    ULONGLONG ticksAfter = GetTickCount64();
    // The bound lies below the 60 ms slept because the tick count moves in steps of about 16 ms: a
    // reading just before a step can hide that much, and 60 - 16 = 44 still passes.
    EXPECT_GE(ticksAfter - ticksBefore, 40u);
    // Converts 50 ms into counter units: at a frequency of 10000000 a second that is 500000. The
    // 10 ms left over allow for a sleep that ends slightly early.
    EXPECT_GE(after.QuadPart - before.QuadPart, frequency.QuadPart * 50 / 1000);
    // GetTickCount is the low 32 bits of the same count.
    DWORD low = GetTickCount();
    // Unsigned subtraction in 32 bits stays right when the low half wraps between the readings:
    // from 0xFFFFFFFE to 5 gives 7. The limit of 1000 ms leaves room for a slow machine.
    EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(ticksAfter)), 1000u);
    LARGE_INTEGER again;
    QueryPerformanceFrequency(&again);
    EXPECT_EQ(again.QuadPart, frequency.QuadPart) << "the frequency is fixed";
}

} // namespace
