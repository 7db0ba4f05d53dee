// The strategies driven on fake threads, in this process: each decides from
// the context it is given and its own draws, so a table of cases shows what
// it does at each step without running a program.

#include "schedule_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace schedule {
namespace {

// Threads that are all there is of a run: their names, states and next steps
// as a test sets them.
class FakeRun {
public:
    // Created is called last, when the thread has its id, name and next step, so the strategy may
    // read them. Ids count from 1, as the size is taken after the thread is added. The pointer
    // returned stays good while the FakeRun lives, since a deque does not move its elements when
    // it grows at the end.
    Thread* Add(const std::string& name, Step next, Strategy* strategy = nullptr) {
        Thread& thread = threads_.emplace_back();
        thread.vid = static_cast<std::uint32_t>(threads_.size());
        thread.name = name;
        thread.next = std::move(next);
        if (strategy) strategy->Created(thread);
        all_.push_back(&thread);
        return &thread;
    }
    // A copy made at the time of the call, in the order of adding. A test that blocks or ends a
    // thread must do so before it asks for this list. A thread just added is runnable.
    std::vector<Thread*> Enabled() const {
        std::vector<Thread*> enabled;
        for (Thread* thread : all_)
            if (thread->state == State::Runnable) enabled.push_back(thread);
        return enabled;
    }
    const std::vector<Thread*>& All() const { return all_; }

private:
    std::deque<Thread> threads_; // Gate does not move
    // Points into threads_, which owns the threads, in the order of adding.
    std::vector<Thread*> all_;
};

// Each step made here is in the function Work, which is why the words the tests expect end with
// "in Work".
Step Of(StepKind kind, std::string object = {}, std::uint64_t argument = 0) {
    return Step{kind, std::move(object), argument, "Work"};
}

// A step that names no object, so in the POS cases it races with nothing.
const Step kSleep5 = Of(StepKind::CallsSleep, {}, 5);

// A decision falls 50 us after nowUs: with nowUs 0 the replay tests see the run at @0.050. Pick
// and Lateness work on the context, and a replay writes into it why it diverged, whether the
// session ended and the time it moved to, so the tests make a new one for each step.
Context At(const std::vector<Thread*>& enabled, const std::vector<Thread*>& all, std::uint64_t step,
           std::uint64_t nowUs = 0) {
    return Context{enabled, all, step, nowUs, 50, 1000, {}, false};
}

// The threads a pct run has lowered below its depth, step by step.
std::vector<std::size_t> LoweredEachStep(std::uint64_t seed, unsigned depth, std::uint64_t steps, int threads) {
    std::unique_ptr<Strategy> pct = PctOf(seed, depth, steps);
    FakeRun run;
    for (int t = 0; t < threads; ++t) run.Add("t" + std::to_string(t + 1), Of(StepKind::CallsSleep), pct.get());
    std::vector<std::size_t> lowered;
    // Taken once, since no thread blocks or ends here. The threads are reached through pointers,
    // so the priorities counted below are the current ones.
    std::vector<Thread*> enabled = run.Enabled();
    // Goes five steps past the length given, so that the steps beyond the last change point are
    // looked at too.
    for (std::uint64_t step = 1; step <= steps + 5; ++step) {
        Context context = At(enabled, run.All(), step);
        EXPECT_NE(pct->Pick(context), nullptr);
        // Counted after the pick, so entry n - 1 holds the threads lowered up to and including
        // step n. A thread once lowered stays in the count as long as its priority is below depth.
        lowered.push_back(static_cast<std::size_t>(std::count_if(
            enabled.begin(), enabled.end(), [depth](const Thread* t) { return t->priority < depth; })));
    }
    return lowered;
}

TEST(PctStrategy, LowersOneThreadAtEachOfDepthLessOneDistinctStepsWithinTheSteps) {
    struct Case {
        unsigned depth;
        std::uint64_t steps;
        int threads;
        // The smaller of depth - 1 and steps: depth 4 in 3 steps gives 3, depth 10 in 3 steps
        // still gives 3, and depth 3 in 37 steps gives 2. Each case has more threads than this,
        // since lowering one thread twice would not raise the count.
        std::size_t lowered; // at the end
    } cases[] = {
        {3, 5, 4, 2},  // two points among five steps: equal ones come one draw in five
        {4, 3, 5, 3},  // every step a change point
        {10, 3, 12, 3}, // more points than steps: each step once
        {1, 7, 3, 0},  // depth 1: none
        {3, 37, 4, 2}, // Quillet's length
    };
    for (const Case& c : cases)
        for (std::uint64_t seed = 0; seed < 300; ++seed) {
            std::vector<std::size_t> lowered = LoweredEachStep(seed, c.depth, c.steps, c.threads);
            std::size_t before = 0;
            for (std::size_t step = 0; step < lowered.size(); ++step) {
                // The count may rise by one at most in a step; a rise of two means that two change
                // points fell on the same step.
                ASSERT_LE(lowered[step], before + 1) << "two threads lowered at step " << step + 1 << ", depth "
                                                     << c.depth << ", steps " << c.steps << ", seed " << seed;
                before = lowered[step];
            }
            // The entry at steps - 1 is the count after the last step within the length. A point
            // drawn beyond it would leave the count short here, even if the thread were lowered
            // later.
            ASSERT_EQ(lowered[c.steps - 1], c.lowered)
                << "points outside 1.." << c.steps << ", depth " << c.depth << ", seed " << seed;
        }
}

TEST(PctStrategy, OneSeedGivesOneOrderOfPicks) {
    // Builds a new strategy and new threads for each call, so that the seed is all that can make
    // two results differ. The result is the names of the 20 picks run together, such as t1t1t3.
    auto picks = [](std::uint64_t seed) {
        std::unique_ptr<Strategy> pct = PctOf(seed, 3, 20);
        FakeRun run;
        for (const char* name : {"t1", "t2", "t3"}) run.Add(name, Of(StepKind::CallsSleep), pct.get());
        std::string order;
        for (std::uint64_t step = 1; step <= 20; ++step) {
            std::vector<Thread*> enabled = run.Enabled();
            Context context = At(enabled, run.All(), step);
            order += pct->Pick(context)->name;
        }
        return order;
    };
    EXPECT_EQ(picks(7), picks(7));
    // The check above would also pass if the seed were ignored, so some of these 20 seeds have to
    // give different orders.
    std::set<std::string> orders;
    for (std::uint64_t seed = 0; seed < 20; ++seed) orders.insert(picks(seed));
    EXPECT_GT(orders.size(), 1u) << "every seed gave one order";
}

// POS: the pick and the steps that race with it (on its section, a kernel
// object, a variable, or the generator) draw new priorities; the others keep
// theirs.
TEST(PosStrategy, RedrawsThePickAndTheStepsThatRaceWithItOnly) {
    struct Case {
        const char* name;
        std::vector<Step> next; // the first is given the highest priority
        // Goes with next by index. The first is true in each case, because the pick itself draws
        // anew. Whether another step does depends on its kind as well as its object: beside a pick
        // that enters g_guard a second Enters on g_guard keeps its priority, while beside
        // WakesInEnter a CallsEnter on it does not. A name within a list counts too, as semaphore
        // cheios does in the wait for "mutex #1, semaphore cheios".
        std::vector<bool> redrawn;
    } cases[] = {
        {"a section",
         {Of(StepKind::CallsEnter, "g_guard"), Of(StepKind::CallsLeave, "g_guard"), Of(StepKind::CallsEnter, "g_other"),
          kSleep5},
         {true, true, false, false}},
        {"the generator",
         {Of(StepKind::CallsRand), Of(StepKind::CallsSrand, {}, 7), Of(StepKind::CallsEnter, "g_guard")},
         {true, true, false}},
        {"a woken waiter and the leaving thread's enter again",
         {Of(StepKind::WakesInEnter, "g_guard"), Of(StepKind::CallsEnter, "g_guard"), kSleep5},
         {true, true, false}},
        {"a section after a wait, or none",
         {Of(StepKind::Enters, "g_guard"), Of(StepKind::Enters, "g_guard"), kSleep5, Of(StepKind::CallsRand)},
         {true, false, false, false}},
        {"a watched variable, whatever the access",
         {Of(StepKind::Reads, "contador"), Of(StepKind::Writes, "contador"), Of(StepKind::UpdatesAtomically, "contador"),
          Of(StepKind::Reads, "outro")},
         {true, true, true, false}},
        {"no object", {kSleep5, kSleep5, Of(StepKind::CallsRand)},
         {true, false, false}},
        {"a kernel object's give and the waits that begin on it",
         {Of(StepKind::Calls, "ReleaseSemaphore(semaphore cheios)"),
          Of(StepKind::CallsWaitAny, "mutex #1, semaphore cheios", 20),
          Of(StepKind::TimesOutInWaitOne, "semaphore cheios", 20), Of(StepKind::CallsWaitOne, "semaphore livres", 20),
          Of(StepKind::ReturnsFromWaitOne, "semaphore cheios", 20)},
         {true, true, true, false, false}},
        {"a condition variable's wake and its sleeper's return",
         {Of(StepKind::Calls, "WakeConditionVariable(g_stocked)"),
          Of(StepKind::ReturnsFrom, "SleepConditionVariableCS(g_stocked, INFINITE)"),
          Of(StepKind::Calls, "SleepConditionVariableCS(g_other, INFINITE)"), Of(StepKind::Calls, "SwitchToThread()")},
         {true, true, false, false}},
        {"an interlocked variable",
         {Of(StepKind::Calls, "InterlockedIncrement(g_taken)"), Of(StepKind::Calls, "InterlockedCompareExchange(g_taken)"),
          Of(StepKind::Calls, "InterlockedIncrement(g_other)")},
         {true, true, false}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Strategy> pos = PosOf(3);
        FakeRun run;
        for (std::size_t i = 0; i < c.next.size(); ++i) {
            Thread* thread = run.Add("t" + std::to_string(i + 1), c.next[i], pos.get());
            // Set after Add, which lets the strategy give the thread a priority of its own. The
            // largest value makes the first thread the pick, and the others get known lower ones:
            // 101, 102 and so on.
            thread->priority = i == 0 ? UINT64_MAX : 100 + i;
        }
        std::vector<Thread*> enabled = run.Enabled();
        std::vector<std::uint64_t> before;
        // Copied out before the pick, which changes the priorities in place.
        for (Thread* thread : enabled) before.push_back(thread->priority);
        Context context = At(enabled, run.All(), 1);
        EXPECT_EQ(pos->Pick(context), enabled[0]) << c.name;
        // Every thread is runnable, so enabled, before, next and redrawn share one index. A redraw
        // shows only as a changed value; the fixed seed makes the outcome the same in each run of
        // the test.
        for (std::size_t i = 0; i < enabled.size(); ++i)
            EXPECT_EQ(enabled[i]->priority != before[i], c.redrawn[i]) << c.name << ": " << StepWords(c.next[i]);
    }
}

TEST(RandomStrategy, PicksAnEnabledThreadAndAWakeUpWithinTheBound) {
    std::unique_ptr<Strategy> random = RandomOf(11);
    FakeRun run;
    run.Add("t1", Of(StepKind::CallsSleep));
    // Blocked before the enabled list is made, so t2 is among all the threads of the context but
    // not among those that can be picked.
    run.Add("t2", Of(StepKind::CallsSleep))->state = State::Blocked;
    run.Add("t3", Of(StepKind::CallsSleep));
    std::vector<Thread*> enabled = run.Enabled();
    std::set<std::string> picked;
    for (std::uint64_t step = 1; step <= 200; ++step) {
        Context context = At(enabled, run.All(), step);
        picked.insert(random->Pick(context)->name);
        // The bound itself is allowed. The wake-up is asked for after the pick and with the same
        // context.
        ASSERT_LE(random->Lateness(context), context.latenessUs);
    }
    // Equality checks both directions: t1 and t3 must each come up in the 200 picks, and t2 must
    // not.
    EXPECT_EQ(picked, (std::set<std::string>{"t1", "t3"}));
}

// The words of each kind of step, as schedule files of every earlier run
// hold them: a replay of one compares its steps in these words.
TEST(StepWords, AreTheScheduleFilesWordsForEveryKindOfStep) {
    // Each row is checked both ways, from step to words and back. Sleeps and waits hold
    // milliseconds, with kInfiniteMs written as INFINITE, while the time of an input is in
    // microseconds and written in milliseconds: 1000050 becomes 1000.050. The input step has no
    // function, so its words lack the "in Work".
    struct Case {
        Step step;
        const char* words;
    } cases[] = {
        {Of(StepKind::Starts), "starts in Work"},
        {Of(StepKind::Ends, {}, 2), "ends with exit code 2 in Work"},
        {Of(StepKind::CallsSleep, {}, 133), "calls Sleep(133) in Work"},
        {Of(StepKind::CallsSleep, {}, kInfiniteMs), "calls Sleep(INFINITE) in Work"},
        {Of(StepKind::ReturnsFromSleep, {}, 0), "returns from Sleep(0) in Work"},
        {Of(StepKind::CallsWaitOne, "t2", 500), "calls WaitForSingleObject(t2, 500) in Work"},
        {Of(StepKind::CallsWaitAny, "t2, t3", kInfiniteMs), "calls WaitForMultipleObjects(t2, t3; any; INFINITE) in Work"},
        {Of(StepKind::ReturnsFromWaitAll, "t2, t3", 10), "returns from WaitForMultipleObjects(t2, t3; all; 10) in Work"},
        {Of(StepKind::TimesOutInWaitOne, "t4", 10), "times out in WaitForSingleObject(t4, 10) in Work"},
        {Of(StepKind::TimesOutInWaitAny, "t4", 10), "times out in WaitForMultipleObjects(t4; any; 10) in Work"},
        {Of(StepKind::CallsEnter, "g_guard"), "calls EnterCriticalSection(g_guard) in Work"},
        {Of(StepKind::Enters, "section #1"), "enters section #1 in Work"},
        {Of(StepKind::WakesInEnter, "g_guard"), "wakes in EnterCriticalSection(g_guard) in Work"},
        {Of(StepKind::CallsTryEnter, "g_guard"), "calls TryEnterCriticalSection(g_guard) in Work"},
        {Of(StepKind::CallsLeave, "g_guard"), "calls LeaveCriticalSection(g_guard) in Work"},
        {Of(StepKind::CallsSrand, {}, 1767225600), "calls srand(1767225600) in Work"},
        {Of(StepKind::CallsRand), "calls rand() in Work"},
        {Of(StepKind::SetsText, "3"), "sets the text \"3\" in Work"},
        {Step{StepKind::GetsInput, "create", 1000050, ""}, "gets input create@1000.050"},
        {Of(StepKind::Reads, "contador"), "reads contador in Work"},
        {Of(StepKind::Writes, "tabela+12"), "writes tabela+12 in Work"},
        {Of(StepKind::Writes, "unnamed memory"), "writes unnamed memory in Work"},
        {Of(StepKind::ReadsAtomically, "pronto"), "reads pronto atomically in Work"},
        {Of(StepKind::WritesAtomically, "memory at contador+0x4010"), "writes memory at contador+0x4010 atomically in Work"},
        {Of(StepKind::UpdatesAtomically, "pronto"), "updates pronto atomically in Work"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StepWords(c.step), c.words);
        Step read;
        // Stops the test when the words are not read, since the step compared next would not be
        // filled in.
        ASSERT_TRUE(ReadStepWords(c.words, &read)) << c.words;
        // Compares the steps themselves: words that come out right could still be read back as
        // another kind or argument.
        EXPECT_TRUE(SameStep(read, c.step)) << c.words << " read as " << StepWords(read);
    }
}

TEST(StepWords, ThatNoStepHasAreReadAsNone) {
    // Near misses of words that are valid. Sleep(05) is refused because the writer gives 5, input
    // times need all three decimals, so @5 and @5.0 fail, "reads  in Work" has no object, and
    // "updates pronto in Work" lacks the "atomically" that belongs to its kind.
    for (const char* words : {"", "starts", "starts in", "calls Sleep(05) in Work", "calls Sleep(-1) in Work",
                              "calls Sleep(5)in Work", "calls WaitForMultipleObjects(t2; some; 5) in Work",
                              "calls WaitForSingleObject(t2 5) in Work", "gets input create@5", "gets input create@5.0",
                              "calls rand() ", "jumps in Work", "sets the text \" in Work", "reads  in Work",
                              "reads in Work", "updates pronto in Work"}) {
        Step read;
        EXPECT_FALSE(ReadStepWords(words, &read)) << "\"" << words << "\"";
    }
}

// Makes a decision as if read from a schedule file. The time as text and as a number come from the
// same us, so they agree: 100 is 0.100.
Decision Decided(std::uint64_t step, std::uint64_t us, const char* thread, const char* what, bool hasLate = false,
              std::uint64_t late = 0) {
    Decision d;
    d.step = step;
    d.timeText = Millis(us);
    d.us = us;
    d.thread = thread;
    d.what = what;
    d.hasLate = hasLate;
    d.late = late;
    d.line = 9 + step;
    return d;
}

// A replay takes the file's decision where it matches the run, and where
// it does not says why and picks none.
TEST(ReplayStrategy, TakesTheFilesStepOrSaysWhereAndWhyItDiverged) {
    struct Case {
        const char* name;
        Decision file;
        // The step the run is at, which may differ from the step the file's decision is for.
        std::uint64_t step;
        const char* picked; // nullptr: diverged
        // The whole message, compared exactly; left empty and not compared where the decision
        // matches.
        const char* why;
    } cases[] = {
        {"matching", Decided(1, 50, "t1", "calls Sleep(5) in Work"), 1, "t1", ""},
        {"another step's line", Decided(3, 50, "t1", "calls Sleep(5) in Work"), 1, nullptr, "line 12 is step 3"},
        {"another time", Decided(1, 100, "t1", "calls Sleep(5) in Work"), 1, nullptr,
         "the schedule is at @0.100, the run at @0.050"},
        {"another step", Decided(1, 50, "t1", "calls Sleep(6) in Work"), 1, nullptr,
         "the schedule has t1 calls Sleep(6) in Work, but t1 calls Sleep(5) in Work next"},
        {"a blocked thread", Decided(1, 50, "t2", "enters g_guard in Work"), 1, nullptr,
         "the schedule has t2 enters g_guard in Work, but t2 cannot run now (it waits for g_guard)"},
        {"an ended thread", Decided(1, 50, "t3", "calls Sleep(5) in Work"), 1, nullptr,
         "the schedule has t3 calls Sleep(5) in Work, but t3 has ended"},
        {"no such thread", Decided(1, 50, "t9", "calls Sleep(5) in Work"), 1, nullptr,
         "the schedule has t9 calls Sleep(5) in Work, but t9 does not exist"},
        {"a lateness for none", Decided(1, 50, "t1", "calls Sleep(5) in Work", true, 3), 1, nullptr,
         "the schedule gives a lateness to a step that takes none"},
    };
    for (const Case& c : cases) {
        // The same three threads for each case: t1 can run, t2 is blocked and t3 has ended. No t9
        // is added, which is what the case of the missing thread relies on.
        FakeRun run;
        run.Add("t1", kSleep5);
        Thread* blocked = run.Add("t2", Of(StepKind::Enters, "g_guard"));
        blocked->state = State::Blocked;
        // These words come back in the message, as "it waits for g_guard".
        blocked->waitsFor = "waits for g_guard";
        run.Add("t3", Of(StepKind::Ends))->state = State::Ended;
        std::unique_ptr<Strategy> replay = ReplayOf({c.file}, false, false);
        std::vector<Thread*> enabled = run.Enabled();
        Context context = At(enabled, run.All(), c.step);
        Thread* pick = replay->Pick(context);
        if (c.picked) {
            // A null pick here has left its reason in the context, so the failure shows it;
            // stopping also keeps the next line from using a null pointer.
            ASSERT_NE(pick, nullptr) << c.name << ": " << context.diverged;
            EXPECT_EQ(pick->name, c.picked) << c.name;
            // The one decision of the file is used up once it is picked.
            EXPECT_EQ(replay->Left(), 0u) << c.name;
        } else {
            EXPECT_EQ(pick, nullptr) << c.name;
            EXPECT_EQ(context.diverged, c.why) << c.name;
        }
    }
}

TEST(ReplayStrategy, PastItsLastStepDivergesOrEndsWhereItsSessionDid) {
    FakeRun run;
    // Marks the step as one that takes a lateness. Without it the decision below, which carries
    // one, would diverge as in the case "a lateness for none" above.
    run.Add("t1", kSleep5)->nextTimed = true;
    std::vector<Thread*> enabled = run.Enabled();
    for (bool sessionEnded : {false, true}) {
        // A new replay for each round, because the first pick uses up its only decision. The last
        // argument says whether the recorded session ended after that decision.
        std::unique_ptr<Strategy> replay = ReplayOf({Decided(1, 50, "t1", "calls Sleep(5) in Work", true, 250)}, false,
                                                    sessionEnded);
        Context first = At(enabled, run.All(), 1);
        ASSERT_EQ(replay->Pick(first), enabled[0]) << first.diverged;
        // The lateness is the file's own 250, not a draw.
        EXPECT_EQ(replay->Lateness(first), 250u);
        // The file has no decision left for step 2. The pick is null either way, and the context
        // tells the two apart: sessionEnded set with no message, or a message that names the step
        // t1 would take next.
        Context second = At(enabled, run.All(), 2, 50);
        EXPECT_EQ(replay->Pick(second), nullptr);
        EXPECT_EQ(second.sessionEnded, sessionEnded);
        EXPECT_EQ(second.diverged,
                  sessionEnded ? "" : "the schedule ends here, but the run goes on: t1 calls Sleep(5) in Work next");
    }
}

TEST(ReplayStrategy, ARecordedClockMovesTheRunToEachDecisionsTime) {
    FakeRun run;
    run.Add("t1", kSleep5);
    std::vector<Thread*> enabled = run.Enabled();
    // The second argument turns on the recorded clock, by which the run takes its time from the
    // file; in the tests above a different time is a divergence.
    std::unique_ptr<Strategy> replay = ReplayOf({Decided(1, 812345, "t1", "calls Sleep(5) in Work")}, true, false);
    // With nothing else due, the idle run is told to go on to the time of the next decision.
    EXPECT_EQ(replay->Idle(kNever), 812345u);
    // Starts at 100 us, far before the recorded time, so the pick has to move the clock itself.
    Context context = At(enabled, run.All(), 1, 100);
    ASSERT_EQ(replay->Pick(context), enabled[0]) << context.diverged;
    // The clock is set 50 short of the recorded time because a decision falls 50 us after nowUs:
    // 812295 + 50 is 812345.
    EXPECT_EQ(context.nowUs, 812345u - 50);
}

} // namespace
} // namespace schedule
