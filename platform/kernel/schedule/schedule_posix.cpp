// The controlled scheduler behind schedule.h.
//
// [X] THREAD_DEMOS_SCHEDULE=random:SEED | pct:SEED[:DEPTH[:STEPS]] | pos:SEED | replay:FILE,
//     checked at start-up: anything wrong is one line and status 2 before
//     the program's own code runs
// [X] one program thread at a time, each parked on its own semaphore; the
//     toolkit's threads are never scheduled
// [X] scheduling points: thread start and end, Sleep, the waits (on any
//     kind of object, each a predicate asked at every decision),
//     Enter/TryEnter/LeaveCriticalSection, rand/srand (a rand right after
//     its thread's own srand is in the srand's step); in the dialogs each
//     command (a scripted input) and each text set into a box
// [X] virtual clock: a quantum per decision, sleeps and timed waits move it,
//     each timed wake-up is late by [0, L] as the strategy draws it
// [X] time() on the program's own code reads the schedule's calendar; the
//     toolkit's calls read the real clock
// [X] virtual thread ids in creation order: main 1, then t2, t3 ...
// [X] the schedule file (THREAD_DEMOS_SCHEDULE_OUT), strict replay that
//     stops at the first divergence with status 2
// [X] deadlock: the wait-for graph on stderr and in the file, status 3; the
//     same for an input that no thread takes for a minute of the clock
// [X] pos:SEED, partial-order sampling over the objects the points name
// [X] THREAD_DEMOS_SECTIONS=platform: a leave wakes the longest waiter and
//     hands it nothing, so whether the leaving thread enters again before
//     the woken one runs is the strategy's choice
// [X] a watched program's reads and writes of memory another thread may
//     touch (schedule_memory_posix.cpp); pos takes each variable as an object
// [ ] printf is not a scheduling point, nor an access of an unwatched
//     program's own data
//
// Only the thread that holds the run (the one program thread running) reads
// or changes the scheduler's state; it hands the run over by releasing the
// next thread's semaphore and then waits on its own, so every change is
// published by that release.

#include "layer_choices.h"
#include "words.h"
#include "schedule_run.h"
#include "numbers.h"
#include "schedule_step.h"
#include "snapshot_judgement.h"

#include "trace.h"
#include "win32.h"

#include "endings_posix.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

namespace schedule {

std::atomic<bool> g_on{false};
std::atomic<bool> g_onInLayer{false};

Run* g_currentRun = nullptr;

Run& BeginRun() {
    // Kept while its threads may run: parked ones outlive exit. A series in
    // one process lets it go once they have all ended.
    g_currentRun = new Run();
    return *g_currentRun;
}

thread_local Thread* t_self = nullptr;

namespace {

// Held while a decision is taken, and for good by an ending that writes the
// run's file from another thread: the run then changes no more. Never
// destroyed, since it may be held at exit.
std::mutex& Deciding() {
    static auto* deciding = new std::mutex();
    return *deciding;
}

// ---------------------------------------------------------------------------
// Deciding.

// A thread's line of the wait-for graph: the file's words, or the reader's.
std::string GraphLine(Run& run, Thread* thread, bool forPeople) {
    auto say = [forPeople](const char* english) { return forPeople ? words::Tr(english) : english; };
    std::string line = "  " + thread->name + " (" + thread->routine + ")";
    std::string held;
    for (const auto& [address, section] : run.sections)
        if (section.owner == thread) held += (held.empty() ? "" : ", ") + section.name;
    if (!held.empty()) line += words::Printed(say(WORDS_LATER(" holds %s;")), held.c_str());
    if (thread->state == State::Blocked) {
        line += " " + (forPeople ? thread->WaitsForShown() : thread->waitsFor);
        if (thread->waitState != nullptr) line += ": " + (*thread->waitState)(forPeople);
        if (thread->section != nullptr) {
            const SectionState& section = run.sections[thread->section];
            if (section.owner)
                line += words::Printed(section.owner->state == State::Ended
                                           ? say(WORDS_LATER(", held by %s, which has ended without leaving it"))
                                           : say(WORDS_LATER(", held by %s")),
                                       section.owner->name.c_str());
        }
    } else if (thread->state == State::Idle) {
        line += say(WORDS_LATER(" waits for input, and none is left"));
    }
    return line;
}

// The wait-for graph, on stderr in the reader's words and in the file in
// its own, and status 3.
[[noreturn]] void EndStuck(Run& run, const std::string& headline, const std::string& shownHeadline) {
    std::string graph = headline + "\n";
    std::string shown = shownHeadline + "\n";
    for (Thread* thread : run.threads)
        if (thread->state != State::Ended) {
            graph += GraphLine(run, thread, false) + "\n";
            shown += GraphLine(run, thread, true) + "\n";
        }
    std::fflush(stdout);
    std::fprintf(stderr, words::Tr("%s: schedule: %s"), run.program.c_str(), shown.c_str());
    std::istringstream lines(graph);
    for (std::string line; std::getline(lines, line);) run.log += "= " + line + "\n";
    EndEarly(run, "", "", kDeadlockStatus); // the file, then the trace
}

[[noreturn]] void Deadlock(Run& run) {
    std::string step = std::to_string(run.step), clock = Millis(run.now);
    EndStuck(run,
             "deadlock at step " + step + " @" + clock + ": no thread can run, no timer is due and no input is pending",
             words::Printed(words::Tr("deadlock at step %s @%s: no thread can run, no timer is due and no input is "
                                      "pending"),
                            step.c_str(), clock.c_str()));
}

// Threads that always run can keep the one that takes the inputs out for
// ever: with THREAD_DEMOS_SECTIONS=platform a strategy may let a writer
// enter again before a waiting snapshot, pass after pass. Its input, the
// run's end among them, would then never come.
constexpr std::uint64_t kStarvedUs = 60000000;

void EndIfAnInputStarves(Run& run) {
    if (run.inputs.empty() || run.strategy->Waits()) return;
    // Past the last input the run's end is due, a horizon after it.
    bool pending = run.nextInput < run.inputs.size();
    std::uint64_t due = pending ? run.inputs[run.nextInput].atUs : run.inputs.back().atUs + kHorizonUs;
    if (run.now.load(std::memory_order_relaxed) <= due + kStarvedUs) return;
    std::string what = pending ? "the input " + run.inputs[run.nextInput].word + "@" + Millis(due)
                               : "the end of the run, due @" + Millis(due) + ",";
    std::string step = std::to_string(run.step), clock = Millis(run.now), waited = Millis(kStarvedUs);
    std::string shown =
        pending ? words::Printed(words::Tr("starvation at step %s @%s: the input %s@%s has waited %s ms and no "
                                           "thread has taken it"),
                                 step.c_str(), clock.c_str(), run.inputs[run.nextInput].word.c_str(),
                                 Millis(due).c_str(), waited.c_str())
                : words::Printed(words::Tr("starvation at step %s @%s: the end of the run, due @%s, has waited %s ms "
                                           "and no thread has taken it"),
                                 step.c_str(), clock.c_str(), Millis(due).c_str(), waited.c_str());
    EndStuck(run, "starvation at step " + step + " @" + clock + ": " + what + " has waited " + waited +
             " ms and no thread has taken it", shown);
}

// The blocked step's ending is taken once: it moves into the next step.
void Enable(Thread* thread, Step next, bool timedOut) {
    thread->state = State::Runnable;
    thread->next = std::move(next);
    thread->nextTimed = false;
    thread->timedOut = timedOut;
    thread->endedUnwoken = false;
}

// Stepping: a thread whose timed wake-up is due within the window of now is
// a choice too, still blocked until it is picked. Two writers that wake a
// moment apart are then offered together, round after round.
void AddDueWithinWindow(Run& run) {
    if (run.windowUs == 0) return;
    std::uint64_t now = run.now.load(std::memory_order_relaxed);
    for (Thread* thread : run.threads) {
        if (thread->state != State::Blocked || thread->deadline == kNever || thread->deadline <= now ||
            thread->deadline - now > run.windowUs)
            continue;
        thread->next = thread->onTimeout;
        thread->nextTimed = false;
        run.enabled.push_back(thread);
    }
}

// What the step that just ran left in the program's exported data, kept in
// the trace of every controlled run that records one: the first look gives
// each object as the run starts, as step 0. Only objects that start all
// zero are kept: one set before the run began holds pointers, which differ
// from run to run, and the replays of a schedule give identical traces. A
// run without a trace pays a branch.
void TraceData(std::uint64_t step) {
    static stepping::Watch* data = nullptr;
    static std::set<const unsigned char*>* kept = nullptr;
    bool first = data == nullptr;
    if (first) {
        data = new stepping::Watch(); // kept for the run, like its threads
        kept = new std::set<const unsigned char*>();
        data->Load();
    }
    auto keep = [&](const stepping::DataObject& object) {
        if (object.size % 4 != 0 || object.size / 4 > trace::kDataWords) return;
        if (first) {
            if (std::any_of(object.seen.begin(), object.seen.end(), [](unsigned char byte) { return byte != 0; }))
                return;
            kept->insert(object.address);
        } else if (!kept->count(object.address)) {
            return;
        }
        std::int32_t words[trace::kDataWords];
        std::memcpy(words, object.address, object.size);
        trace::DataAfterStep(static_cast<std::uint32_t>(step), object.name.c_str(), words,
                             static_cast<std::uint32_t>(object.size / 4));
    };
    if (first)
        data->EachObject(keep);
    else
        data->EachChanged(keep);
}

Thread* Decide(Run& run) {
    std::unique_lock deciding(Deciding());
    // An ending signal came: the ending's watcher writes the run as it
    // stands, once this thread has stopped here; a stepped run ends where
    // its chooser waits.
    if (endings::Signal() != 0 && !detail::Stepping()) {
        deciding.unlock();
        for (;;) pause();
    }
    if (trace::On()) TraceData(run.step);
    EndIfAnInputStarves(run);
    for (;;) {
        run.enabled.clear();
        for (Thread* thread : run.threads) {
            switch (thread->state) {
            case State::Runnable: break;
            case State::Blocked:
                if (thread->ready && (*thread->ready)()) {
                    Enable(thread, std::move(thread->onReady), false);
                } else if (thread->deadline <= run.now) {
                    Enable(thread, std::move(thread->onTimeout), true);
                } else if (thread->mayEndUnwoken) {
                    Enable(thread, std::move(thread->onUnwoken), false);
                    thread->endedUnwoken = true;
                }
                break;
            case State::Idle:
                if (run.nextInput < run.inputs.size() && run.inputs[run.nextInput].atUs <= run.now) {
                    const Input& input = run.inputs[run.nextInput];
                    Enable(thread, Step{StepKind::GetsInput, input.word, input.atUs, ""}, false);
                }
                break;
            case State::Ended: break;
            }
            if (thread->state == State::Runnable) run.enabled.push_back(thread);
        }
        if (!run.enabled.empty()) {
            AddDueWithinWindow(run);
            break;
        }
        std::uint64_t next = kNever;
        for (Thread* thread : run.threads) {
            if (thread->state == State::Blocked) next = std::min(next, thread->deadline);
            if (thread->state == State::Idle && run.nextInput < run.inputs.size())
                next = std::min(next, run.inputs[run.nextInput].atUs);
        }
        if (next == kNever && !run.strategy->Waits()) Deadlock(run);
        next = run.strategy->Idle(next);
        if (next == kNever) Deadlock(run);
        run.now.store(std::max(run.now.load(std::memory_order_relaxed), next), std::memory_order_relaxed);
    }
    if (run.step >= run.mostSteps) {
        std::string step = std::to_string(run.step);
        std::string how = "cut at step " + step + ", the most a run that no person drives takes";
        std::string shown =
            words::Printed(words::Tr("cut at step %s, the most a run that no person drives takes"), step.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, words::Tr("%s: schedule: %s (THREAD_DEMOS_SCHEDULE_MOST_STEPS=%" PRIu64 ")\n"),
                     run.program.c_str(), shown.c_str(), run.mostSteps);
        EndEarly(run, how, "", kCutStatus, !run.outPath.empty(), shown);
    }
    const std::uint64_t decidedAt = run.now.load(std::memory_order_relaxed);
    Context context{run.enabled, run.threads, run.step + 1, decidedAt, run.quantumUs, run.latenessUs, {}, false};
    Thread* pick = run.strategy->Pick(context);
    if (context.sessionEnded) EndAsTheSessionDid(run);
    if (pick == nullptr) Diverged(run, context.diverged);
    if (context.nowUs != decidedAt) run.now.store(context.nowUs, std::memory_order_relaxed);
    ++run.step;
    const std::uint64_t clock = run.now.load(std::memory_order_relaxed);
    run.log += numbers::Text(run.step) + " @" + Millis(clock + run.quantumUs) + " " + pick->name + " ";
    AppendStepWords(run.log, pick->next);
    if (pick->nextTimed) {
        pick->late = run.strategy->Lateness(context);
        run.log += "; late " + Millis(pick->late);
    }
    // A wake-up taken before it was due: the clock goes on to it, and the
    // line says by how much, so that a replay checks it moved alike.
    std::uint64_t ahead = 0;
    if (pick->state == State::Blocked) {
        if (pick->deadline <= clock || pick->deadline == kNever) {
            std::fprintf(stderr,
                         words::Tr("%s: schedule: a blocked thread was picked that is not due within the window\n"),
                         run.program.c_str());
            std::abort();
        }
        ahead = pick->deadline - clock;
        Enable(pick, std::move(pick->onTimeout), true);
        run.log += "; ahead " + Millis(ahead);
    }
    if (std::string why = run.strategy->Moved(ahead); !why.empty()) Diverged(run, why);
    run.now.store(clock + ahead + run.quantumUs, std::memory_order_relaxed);
    run.log += "\n";
    if (trace::On()) {
        std::size_t begin = run.log.rfind('\n', run.log.size() - 2);
        pick->pickedAt = run.step;
        pick->pickedLine = run.log.substr(begin == std::string::npos ? 0 : begin + 1);
        pick->pickedLine.pop_back();
    }
    return pick;
}

// The thread goes on, picked: the trace marks the step on its track.
void Resumed(Thread* self) {
    if (trace::On() && !self->pickedLine.empty())
        trace::Decision(static_cast<std::uint32_t>(self->pickedAt), self->pickedLine.c_str());
}

// The calling thread gives the run to pick and waits until it is picked.
void SwitchTo(Thread* self, Thread* pick) {
    if (pick != self) {
        pick->go.Open();
        self->go.Pass();
        LeaveIfEnded(self);
    }
    Resumed(self);
}

void Park(Run& run, Thread* self) {
    if (run.watching) self->site = WatchSite(run.programCode);
    SwitchTo(self, Decide(run));
}

// A step of the calling thread's routine.
Step Of(Thread* self, StepKind kind, std::string object = {}, std::uint64_t argument = 0) {
    return Step{kind, std::move(object), argument, self->routine};
}

void PointTimed(Run& run, Thread* self, Step what, bool timed) {
    self->state = State::Runnable;
    self->next = std::move(what);
    self->nextTimed = timed;
    Park(run, self);
}

void Block(Run& run, Thread* self, const std::function<bool()>* ready, std::uint64_t deadline, Step onReady, Step onTimeout,
           std::string waitsFor, std::string shown = {}) {
    self->state = State::Blocked;
    self->ready = ready;
    self->deadline = deadline;
    self->onReady = std::move(onReady);
    self->onTimeout = std::move(onTimeout);
    self->waitsFor = std::move(waitsFor);
    self->waitsForShown = std::move(shown);
    Park(run, self);
    self->ready = nullptr;
    self->deadline = kNever;
}

SectionState& SectionAt(Run& run, const void* address) {
    auto [at, added] = run.sections.try_emplace(address);
    if (added) {
        std::string name = SymbolName(address, "section");
        at->second.name = name.empty() ? "section #" + std::to_string(++run.unnamedSections) : name;
    }
    return at->second;
}

} // namespace

// Tried, not waited for with a time limit: ThreadSanitizer knows a timed
// lock of the C library by one name only, and would miss the hand-over.
bool HoldTheRun(int deadlineMs) {
    for (int waited = 0; waited < deadlineMs; ++waited) {
        if (Deciding().try_lock()) return true;
        usleep(1000);
    }
    return false;
}

Thread* DecideNext(Run& run) {
    return Decide(run);
}

void ResumedHere(Thread* self) {
    Resumed(self);
}

void PointBefore(Run& run, StepKind kind, std::string object) {
    PointTimed(run, t_self, Of(t_self, kind, std::move(object)), false);
}

namespace detail {

bool Controlled() {
    return t_self != nullptr;
}

Thread* ThreadCreated(const void* routine) {
    Run& run = *g_currentRun;
    auto* thread = new Thread();
    thread->vid = run.nextVid++;
    thread->name = "t" + std::to_string(thread->vid);
    const void* shown = run.pendingRoutine ? run.pendingRoutine : routine;
    run.pendingRoutine = nullptr;
    thread->routine = SymbolName(shown, "routine");
    if (thread->routine.empty()) thread->routine = "a routine";
    thread->next = Of(thread, StepKind::Starts);
    run.strategy->Created(*thread);
    run.threads.push_back(thread);
    return thread;
}

void ThreadNotCreated(Thread* thread) {
    Run& run = *g_currentRun;
    std::erase(run.threads, thread);
    --run.nextVid;
    delete thread;
}

std::uint32_t VirtualId(const Thread* thread) {
    return thread->vid;
}

void ThreadBegins(Thread* thread) {
    t_self = thread;
    thread->go.Pass();
    LeaveIfEnded(thread);
    Resumed(thread);
}

void ThreadEnding(std::uint32_t exitCode) {
    if (Leaving()) return; // the schedule has ended
    Run& run = *g_currentRun;
    PointTimed(run, t_self, Of(t_self, StepKind::Ends, {}, exitCode), false);
}

void ThreadEnded() {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    if (Leaving()) return LeftThreadEnded(self);
    self->state = State::Ended;
    t_self = nullptr;
    Thread* pick = Decide(run);
    pick->go.Open();
}

// When a timed wait that begins now ends: late by the lateness drawn for it,
// counted from when the thread would have been without the lateness of its
// last wake-up. So each wake-up is late on its own, and the order of two
// threads that wake together is a new draw every time, however long they
// run: lateness that added up would set their phase for the rest of the run.
std::uint64_t TimedDeadline(Thread* self, std::uint32_t milliseconds) {
    Run& run = *g_currentRun;
    if (milliseconds == INFINITE) return kNever;
    std::uint64_t now = run.now.load(std::memory_order_relaxed);
    std::uint64_t from = now - std::min(now, self->owed);
    self->owed = self->late;
    return from + milliseconds * 1000ull + self->late;
}

void Sleep(std::uint32_t milliseconds) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    std::uint64_t ms = milliseconds == INFINITE ? kInfiniteMs : milliseconds;
    PointTimed(run, self, Of(self, StepKind::CallsSleep, {}, ms), milliseconds != 0 && milliseconds != INFINITE);
    if (milliseconds == 0) return;
    trace::SleepScope traced(milliseconds);
    std::uint64_t deadline = TimedDeadline(self, milliseconds);
    for (;;) {
        std::string until = Millis(deadline);
        Block(run, self, nullptr, deadline, {}, Of(self, StepKind::ReturnsFromSleep, {}, ms),
              milliseconds == INFINITE ? "sleeps for ever" : "sleeps until @" + until,
              milliseconds == INFINITE ? std::string(words::Tr("sleeps for ever"))
                                       // TRANSLATORS: %s is the run's clock in ms, "799.809" (the inputs' notation).
                                       : words::Printed(words::Tr("sleeps until @%s"), until.c_str()));
        if (milliseconds != INFINITE) return;
    }
}

bool Wait(bool single, std::uint32_t count, Thread* const* threads, bool waitAll, std::uint32_t milliseconds,
          const std::function<bool()>& satisfied) {
    std::string names;
    for (std::uint32_t i = 0; i < count; ++i)
        names += (i ? ", " : "") + (threads[i] ? threads[i]->name : std::string("a thread of no schedule"));
    return WaitFor(single, count, names, waitAll, milliseconds, satisfied);
}

bool WaitFor(bool single, std::uint32_t count, const std::string& names, bool waitAll, std::uint32_t milliseconds,
             const std::function<bool()>& satisfied, const std::function<std::string(bool)>* state) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    std::uint64_t timeout = milliseconds == INFINITE ? kInfiniteMs : milliseconds;
    // One, any or all: the call's form, kept in each of its steps' kinds.
    int form = single ? 0 : waitAll ? 2 : 1;
    auto step = [&](StepKind one) { return Of(self, static_cast<StepKind>(static_cast<int>(one) + form), names, timeout); };
    PointTimed(run, self, step(StepKind::CallsWaitOne), milliseconds != 0 && milliseconds != INFINITE);
    if (satisfied()) return true;
    if (milliseconds == 0) return false;
    std::uint64_t deadline = TimedDeadline(self, milliseconds);
    const char* call = single ? "WaitForSingleObject" : "WaitForMultipleObjects";
    const char* shown = count <= 1 ? words::Tr("waits for %s in %s")
                        : waitAll  ? words::Tr("waits for all of %s in %s")
                                   : words::Tr("waits for any of %s in %s");
    self->waitState = state;
    Block(run, self, &satisfied, deadline, step(StepKind::ReturnsFromWaitOne), step(StepKind::TimesOutInWaitOne),
          "waits for " + std::string(count > 1 ? (waitAll ? "all of " : "any of ") : "") + names + " in " + call,
          words::Printed(shown, names.c_str(), call));
    self->waitState = nullptr;
    return !self->timedOut;
}

bool Await(const std::string& call, bool point, const std::string& waitsFor, std::uint32_t milliseconds,
           const std::function<bool()>& satisfied, const std::string& waitsForShown) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    if (point) PointTimed(run, self, Of(self, StepKind::Calls, call), milliseconds != 0 && milliseconds != INFINITE);
    if (satisfied()) return true;
    if (milliseconds == 0) return false;
    std::uint64_t deadline = TimedDeadline(self, milliseconds);
    Block(run, self, &satisfied, deadline, Of(self, StepKind::ReturnsFrom, call), Of(self, StepKind::TimesOutIn, call),
          waitsFor, waitsForShown);
    return !self->timedOut;
}

Awaited AwaitWake(const std::string& call, const std::string& waitsFor, std::uint32_t milliseconds,
                  const std::function<bool()>& woken, bool mayEndUnwoken, const std::string& waitsForShown) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    PointTimed(run, self, Of(self, StepKind::Calls, call), milliseconds != 0 && milliseconds != INFINITE);
    if (woken()) return Awaited::Woken;
    if (milliseconds == 0) return Awaited::TimedOut;
    std::uint64_t deadline = TimedDeadline(self, milliseconds);
    self->mayEndUnwoken = mayEndUnwoken;
    self->onUnwoken = Of(self, StepKind::ReturnsFrom, call + " without a wake");
    Block(run, self, &woken, deadline, Of(self, StepKind::ReturnsFrom, call), Of(self, StepKind::TimesOutIn, call),
          waitsFor, waitsForShown);
    self->mayEndUnwoken = false;
    if (self->timedOut) return Awaited::TimedOut;
    return std::exchange(self->endedUnwoken, false) ? Awaited::Unwoken : Awaited::Woken;
}

void Point(const std::string& call) {
    Run& run = *g_currentRun;
    PointTimed(run, t_self, Of(t_self, StepKind::Calls, call), false);
}

// A rand that follows its thread's own srand with no step between is part of
// the srand's step. Running free, another thread comes between the two calls
// only in a window of a few instructions (and never where the runtime keeps
// the state per thread, as the one the programs were built on does). A
// point between them would give that window the odds of any other step: of
// two writers that reseed together, one would often draw the seed's second
// value, and at short pauses they would part within milliseconds, for the
// rest of the run.
void Seeding(unsigned seed) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    PointTimed(run, self, Of(self, StepKind::CallsSrand, {}, seed), false);
    self->seededAt = run.step;
}

void Drawing() {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    if (self->seededAt == run.step) return;
    PointTimed(run, self, Of(self, StepKind::CallsRand), false);
}

void EnterSection(const void* address) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    SectionState& section = SectionAt(run, address);
    PointTimed(run, self, Of(self, StepKind::CallsEnter, section.name), false);
    if (section.owner == self) {
        ++section.recursion;
        return;
    }
    if (section.owner == nullptr) {
        section.owner = self;
        section.recursion = 1;
        trace::SectionTaken(address);
        return;
    }
    self->section = address;
    if (kernel::Choices().platformSections) {
        // Woken, the thread only tries again: the section is its own only if
        // no thread took it between the leave and this step.
        std::function<bool()> woken = [&] {
            return std::find(section.waiters.begin(), section.waiters.end(), self) == section.waiters.end();
        };
        trace::SectionWaitScope traced(address);
        section.waiters.push_back(self);
        for (;;) {
            Block(run, self, &woken, kNever, Of(self, StepKind::WakesInEnter, section.name), {},
                  "waits for " + section.name + " in EnterCriticalSection",
                  words::Printed(words::Tr("waits for %s in %s"), section.name.c_str(), "EnterCriticalSection"));
            --section.woken;
            if (section.owner == nullptr) break;
            section.waiters.push_front(self); // taken again first: still the longest waiter
        }
        section.owner = self;
        section.recursion = 1;
    } else {
        section.waiters.push_back(self);
        std::function<bool()> granted = [&] { return section.owner == self; };
        trace::SectionWaitScope traced(address);
        Block(run, self, &granted, kNever, Of(self, StepKind::Enters, section.name), {},
              "waits for " + section.name + " in EnterCriticalSection",
              words::Printed(words::Tr("waits for %s in %s"), section.name.c_str(), "EnterCriticalSection"));
    }
    self->section = nullptr;
    trace::SectionTaken(address);
}

bool TryEnterSection(const void* address) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    SectionState& section = SectionAt(run, address);
    PointTimed(run, self, Of(self, StepKind::CallsTryEnter, section.name), false);
    if (section.owner == self) {
        ++section.recursion;
        return true;
    }
    if (section.owner != nullptr) return false;
    section.owner = self;
    section.recursion = 1;
    trace::SectionTaken(address);
    return true;
}

bool LeaveSection(const void* address, std::uint32_t* holder) {
    Run& run = *g_currentRun;
    Thread* self = t_self;
    SectionState& section = SectionAt(run, address);
    PointTimed(run, self, Of(self, StepKind::CallsLeave, section.name), false);
    if (section.owner != self) {
        *holder = section.owner ? section.owner->vid : 0;
        return false;
    }
    if (--section.recursion > 0) return true;
    trace::SectionLeaving(address);
    section.owner = nullptr;
    if (kernel::Choices().platformSections) {
        // The longest waiter is woken, and the section stays free.
        if (!section.waiters.empty()) {
            section.waiters.pop_front();
            ++section.woken;
        }
        return true;
    }
    // Handed to the longest waiter, as the layer's sections do.
    if (!section.waiters.empty()) {
        trace::HandOverScope traced(address);
        section.owner = section.waiters.front();
        section.waiters.pop_front();
        section.recursion = 1;
    }
    return true;
}

bool SectionHeld(const void* address) {
    Run& run = *g_currentRun;
    auto at = run.sections.find(address);
    if (at == run.sections.end()) return false;
    if (at->second.owner != nullptr || !at->second.waiters.empty() || at->second.woken > 0) return true;
    run.sections.erase(at); // deleted: a new section may come to this address
    return false;
}

std::uint32_t CurrentId() {
    return t_self ? t_self->vid : 0;
}

std::uint64_t VirtualNanoseconds() {
    Run& run = *g_currentRun;
    // Never 0: to the trace a time of 0 means "not recording".
    return run.now.load(std::memory_order_relaxed) * 1000 + 1;
}

void NextThreadRoutine(const void* routine) {
    Run& run = *g_currentRun;
    run.pendingRoutine = routine;
}

std::string WaitForInput() {
    Run& run = *g_currentRun;
    if (run.series > 0) ForkSeries();
    Thread* self = t_self;
    if (self->name == "main") {
        self->name = "ui";
        self->routine = "the dialog";
    }
    if (run.nextInput == run.inputs.size()) {
        // Writers never end: the run ends at a horizon, with Esc.
        std::uint64_t last = run.inputs.empty() ? 0 : run.inputs.back().atUs;
        run.inputs.push_back({"esc", std::max(last, run.now.load(std::memory_order_relaxed)) + kHorizonUs});
    }
    self->state = State::Idle;
    self->waitsFor = "waits for input";
    self->waitsForShown = words::Tr("waits for input");
    Park(run, self);
    return run.inputs[run.nextInput++].word;
}

void CommandBegan(std::uint32_t id) {
    Run& run = *g_currentRun;
    run.inCommand = true;
    run.command = id;
    run.texts.clear();
}

void TextSet(const char* text) {
    Run& run = *g_currentRun;
    std::string shown = text ? text : "";
    PointTimed(run, t_self, Of(t_self, StepKind::SetsText, shown), false);
    if (run.inCommand) run.texts.push_back(shown);
}

// The judgement of a snapshot: the texts one command set, all equal or not.
void CommandEnded() {
    Run& run = *g_currentRun;
    if (!run.inCommand) return;
    run.inCommand = false;
    if (run.texts.empty()) return;
    bool allEqual = kernel::AllEqual(run.texts, [](const std::string& text) -> const std::string& { return text; });
    std::string shown;
    for (const std::string& text : run.texts) shown += (shown.empty() ? "" : " ") + text;
    run.log += "= command " + std::to_string(run.command) + " set " + shown +
               (allEqual ? "; all equal\n" : "; not all equal\n");
    run.snapshots.push_back({run.step, shown, allEqual});
}

} // namespace detail

} // namespace schedule

// The calendar of the program's own code: the schedule's start plus the
// virtual clock. The toolkit's and the C library's own calls read the real
// clock. The program's code is told by where the call comes from, and where
// a sanitizer's interceptor stands between, by the thread: threads the
// program started run nothing but its code, and the main thread runs the
// toolkit between commands.
extern "C" time_t time(time_t* out) noexcept {
    time_t now;
    auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    schedule::Thread* self = schedule::Controlled() ? schedule::t_self : nullptr;
    const schedule::Run* run = self != nullptr ? schedule::g_currentRun : nullptr;
    if (run != nullptr && ((caller >= run->programCode.begin && caller < run->programCode.end) || self->vid != 1 ||
                           run->inCommand)) {
        now = run->calendar + static_cast<time_t>(run->now.load(std::memory_order_relaxed) / 1000000);
    } else {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (out != nullptr) *out = now;
    return now;
}

