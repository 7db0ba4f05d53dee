// The state of a controlled run, shared by the scheduler's files: the
// threads, the sections, the clock and the decisions so far. Private to the
// kernel layer. Only the thread that holds the run reads or changes it.
#pragma once

#include "schedule.h"
#include "words.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kernel {
// The layer's own state made new between two schedules of one process
// (win32_posix.cpp).
__attribute__((visibility("hidden"))) void StartAfresh();
// What the layer keeps for the calling thread made new, for a parked thread
// that runs another schedule's thread (win32_posix.cpp).
__attribute__((visibility("hidden"))) void ThreadStateAfresh();
} // namespace kernel

namespace schedule {

// The note a session that ended before its program ends with.
constexpr const char* kSessionEnded = "= the session ended: ";
constexpr int kFormatVersion = 3;
// Format 2 had no window: its files replay with none.
constexpr int kOldestFormatRead = 2;
// Stepping: every thread due to wake within this much of the clock is a choice.
constexpr std::uint64_t kDefaultWindowUs = 1000;
constexpr int kBadScheduleStatus = 2;
constexpr int kDeadlockStatus = 3;
constexpr int kWriteFailedStatus = 4; // the run's schedule or session could not be written at its end
constexpr std::uint64_t kNever = UINT64_MAX;
constexpr std::uint64_t kDefaultQuantumUs = 50;
constexpr std::uint64_t kDefaultLatenessUs = 1000;
constexpr std::uint64_t kHorizonUs = 1000000; // after the last input, Esc
constexpr time_t kDefaultCalendar = 1767225600; // 2026-01-01 00:00:00 UTC
constexpr unsigned kDefaultDepth = 3;
// A run that no person drives ends here, with its files written; a
// person's (step, record) is not cut.
constexpr std::uint64_t kDefaultMostSteps = 10000000;
constexpr int kCutStatus = 1;
// The latest an input may come: a day of virtual time.
constexpr std::uint64_t kLatestInputUs = 24ull * 3600 * 1000000;

// ---------------------------------------------------------------------------
// Where the run is.

enum class State { Runnable, Blocked, Idle, Ended };

// The gate a parked thread waits at, opened by the one thread that hands it
// the run. All of a run's threads share one CPU, so waiting sleeps at once:
// spinning or yielding, as a semaphore does first, only lets the waiters
// take the CPU from each other before the one picked gets it.
class Gate {
public:
    void Open() {
        if (state_.exchange(kOpen, std::memory_order_release) == kSleeping)
            syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Pass() {
        for (;;) {
            std::uint32_t seen = state_.load(std::memory_order_relaxed);
            if (seen == kOpen) {
                if (state_.compare_exchange_weak(seen, kClosed, std::memory_order_acquire)) return;
                continue;
            }
            if (seen == kClosed && !state_.compare_exchange_weak(seen, kSleeping, std::memory_order_relaxed)) continue;
            syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        }
    }

private:
    static constexpr std::uint32_t kClosed = 0, kOpen = 1, kSleeping = 2;
    std::atomic<std::uint32_t> state_{kClosed};
};

// What a thread does when it is picked, typed: words are made of it only
// for the file and for people (StepWords), and never read back by code.
enum class StepKind : std::uint8_t {
    Starts,
    Ends,            // argument: the exit code
    CallsSleep,      // argument: ms, or kInfiniteMs
    ReturnsFromSleep,
    CallsWaitOne,    // object: the threads waited for; argument: the timeout
    CallsWaitAny,
    CallsWaitAll,
    ReturnsFromWaitOne,
    ReturnsFromWaitAny,
    ReturnsFromWaitAll,
    TimesOutInWaitOne,
    TimesOutInWaitAny,
    TimesOutInWaitAll,
    CallsEnter,      // object: the section
    Enters,          // the section, after a wait for it
    WakesInEnter,    // the section: woken by a leave that handed it nothing (THREAD_DEMOS_SECTIONS=platform)
    CallsTryEnter,
    CallsLeave,
    CallsSrand,      // argument: the seed
    CallsRand,
    SetsText,        // object: the text
    GetsInput,       // object: the input's word; argument: its time in µs
    Calls,           // object: a call of the other objects, whole: "AcquireSRWLockShared(a slim lock)"
    ReturnsFrom,
    TimesOutIn,
    // A watched program's access of memory another thread may touch
    // (schedule_memory_posix.cpp). object: the variable.
    Reads,
    Writes,
    ReadsAtomically,
    WritesAtomically,
    UpdatesAtomically,
};

inline constexpr std::uint64_t kInfiniteMs = UINT64_MAX;

struct Step {
    StepKind kind = StepKind::Starts;
    std::string object;
    std::uint64_t argument = 0;
    std::string routine; // the thread's, when it took the step
};

// The step as the schedule file and people read it.
std::string StepWords(const Step& step);
void AppendStepWords(std::string& out, const Step& step);
// The step as a person reads it, in the reader's language: the calls keep
// their names. `wakes`: a return from Sleep as a person says it.
std::string PersonStepWords(const Step& step, bool wakes = false);
// A step from the words a schedule file has; false for words the writer
// would not make of any step.
bool ReadStepWords(std::string_view words, Step* step);
bool SameStep(const Step& a, const Step& b);

struct Thread {
    std::uint32_t vid = 0;
    std::string name;
    std::string routine;
    State state = State::Runnable;
    Step next;               // what it does when it is picked
    bool nextTimed = false;  // that step draws a lateness for it
    std::uint64_t late = 0;  // the lateness drawn at its last such step
    std::uint64_t owed = 0;  // how late its last timed wake-up was
    std::uint64_t seededAt = kNever; // the step of its last srand
    Gate go;

    // While blocked: what ends the block.
    const std::function<bool()>* ready = nullptr;
    std::uint64_t deadline = kNever;
    bool timedOut = false;
    // A block that may also end with nothing to end it (a sleep on a
    // condition variable): then the thread is a choice with that step.
    bool mayEndUnwoken = false;
    bool endedUnwoken = false;
    Step onReady;
    Step onTimeout;
    Step onUnwoken;
    std::string waitsFor;      // for the wait-for graph in the file
    std::string waitsForShown; // the same for people, where it differs
    const std::string& WaitsForShown() const { return waitsForShown.empty() ? waitsFor : waitsForShown; }
    // The state of the objects it waits for, asked when the graph is drawn.
    const std::function<std::string(bool forPeople)>* waitState = nullptr;
    const void* section = nullptr;

    std::uint64_t priority = 0; // pct
    std::uint64_t pickedAt = 0;  // the step that picked it last
    std::string pickedLine;      // that step's line, for the trace
    std::string site;            // where it parked, while stepping

    // A watched program: the thread's stack, known from its first access,
    // and its accesses of it since the run's step was quietStep.
    std::uintptr_t stackLow = 0;
    std::uintptr_t stackHigh = 0;
    std::uint64_t quietStep = 0;
    std::uint64_t quietAccesses = 0;
};

// Defined where the hooks are compiled out too: the start-up sets them.
extern std::atomic<bool> g_on;
extern std::atomic<bool> g_onInLayer __attribute__((visibility("hidden")));

// Nothing below is the layer's interface: none of it leaves the library.
#pragma GCC visibility push(hidden)

struct Input {
    std::string word;
    std::uint64_t atUs;
};

struct SectionState {
    std::string name;
    Thread* owner = nullptr;
    int recursion = 0;
    std::deque<Thread*> waiters;
    int woken = 0; // THREAD_DEMOS_SECTIONS=platform: woken by a leave, not yet run
};

// splitmix64: small, fast and the same on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : Next() % n; }
};

// What a strategy decides from, and all it reads of the run.
struct Context {
    const std::vector<Thread*>& enabled;
    const std::vector<Thread*>& threads; // all of them, in creation order
    std::uint64_t step = 0;              // the step decided, from 1
    std::uint64_t nowUs = 0;             // the clock before it; a recorded clock's replay moves it on
    std::uint64_t quantumUs = 0;
    std::uint64_t latenessUs = 0; // the most a timed wake-up may be late
    // A replay that cannot go on picks none and says why, or that its
    // session ended here.
    std::string diverged;
    bool sessionEnded = false;
};

class Strategy {
public:
    virtual ~Strategy() = default;
    virtual void Created(Thread&) {}
    virtual Thread* Pick(Context& context) = 0;
    // Drawn after the pick, for a step that waits with a timeout.
    virtual std::uint64_t Lateness(const Context& context) = 0;
    // A replay's decisions not yet taken, and its last step.
    virtual std::size_t Left() const { return 0; }
    virtual std::uint64_t LastStep() const { return 0; }
    // When no thread can run: the clock to go on from, given the next due
    // time (kNever: none). A live window's press may come first.
    virtual std::uint64_t Idle(std::uint64_t next) { return next; }
    // True while a press may still come, so that no thread able to run is
    // not a deadlock.
    virtual bool Waits() const { return false; }
    // The pick was a wake-up not yet due: the clock moved on by ahead (0 when
    // it did not). A replay checks that its schedule says the same, and says
    // where it does not.
    virtual std::string Moved(std::uint64_t ahead) {
        (void)ahead;
        return "";
    }
};

// The address range of the program's own code, to tell its calls of time()
// from the toolkit's.
struct CodeRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

struct Decision {
    std::uint64_t step;
    std::string timeText;
    std::uint64_t us = 0;
    std::string thread;
    std::string what;
    bool hasLate = false;
    std::uint64_t late = 0;
    bool hasAhead = false; // picked before its wake-up was due: the clock moved on
    std::uint64_t ahead = 0;
    std::size_t line = 0;
};

// Each byte of a thread's stack that another thread touched in a watched
// run, by the threads that touched it: bit v - 1 for the thread of virtual
// id v, the last bit for every id from 64 on. Kept by eight-byte blocks.
struct MemoryBlock {
    std::uint64_t touched[8] = {};
};

struct Run {
    std::string program;
    std::string build;
    std::string strategyText;
    std::uint64_t seed = 0;
    time_t calendar = kDefaultCalendar;
    std::uint64_t quantumUs = kDefaultQuantumUs;
    std::uint64_t latenessUs = kDefaultLatenessUs;
    std::uint64_t windowUs = 0; // see kDefaultWindowUs; 0 outside stepping
    std::vector<Input> inputs;
    std::size_t nextInput = 0;
    std::string outPath;
    std::string replayPath;
    std::string endedAs; // a replayed session that ended before its program: how
    std::unique_ptr<Strategy> strategy;
    std::string kind; // random, pct or pos
    std::uint64_t depth = kDefaultDepth;
    std::uint64_t steps = 0; // pct: the steps its change points are drawn from
    std::uint64_t mostSteps = kNever; // none while a person drives the run
    std::uint64_t series = 0; // schedules to run from one start, 0: just this one
    bool seriesStarted = false;
    bool forkedForSeries = false; // this process is one schedule of a series
    // A series in one process (schedule_series_posix.cpp): allowed for this
    // program, and in the process that runs it, where it reports each
    // schedule to the series' parent and the seed it ends before.
    bool inProcessAllowed = false;
    std::string inProcessRefused; // why not, when it was asked for
    bool inProcess = false;
    int seriesReport = -1;
    std::uint64_t seriesEnd = 0;

    std::vector<Thread*> threads; // in creation order; never freed
    std::uint32_t nextVid = 1;
    std::map<const void*, SectionState> sections;
    unsigned unnamedSections = 0;
    const void* pendingRoutine = nullptr;

    // Virtual microseconds; read by the trace from any thread.
    std::atomic<std::uint64_t> now{0};
    std::uint64_t step = 0;
    std::string log;       // the decisions, as the file has them
    std::vector<Thread*> enabled;

    bool inCommand = false;
    std::uint32_t command = 0;
    std::vector<std::string> texts;
    // What each command that set texts showed, for the run's closing lines.
    struct Snapshot {
        std::uint64_t step = 0;
        std::string texts;
        bool allEqual = true;
    };
    std::vector<Snapshot> snapshots;

    CodeRange programCode;
    std::atomic<bool> finished{false};
    // A run that ends before its program (a deadlock, the panel closed, a
    // signal): how, for the file's last line, the same in the reader's
    // words (made from the same step and cause, never from the file's
    // line), and what is said of it.
    bool endedEarly = false;
    std::string endedHow;
    std::string endedShown;
    std::string endedSays;
    bool endedSaysWhere = false; // then it says where the file went, once written
    bool watching = false; // stepping: each park notes its call site
    bool clockRecorded = false; // each decision's clock is the file's, not the quantum's

    std::unordered_map<std::uintptr_t, MemoryBlock> memory; // by address / 8
    std::unordered_map<std::uintptr_t, std::string> memoryNames;
};

// The run the layer's entry points act on. The program reaches the
// scheduler through the Win32 calls, time(), exit and the ending signals,
// none of which can hand a run over: BeginRun makes the run and sets this
// once, at the run's start, and everything below the entry points takes
// the run passed in.
extern Run* g_currentRun;
Run& BeginRun();

// The program thread that runs here, in a controlled run; none elsewhere.
extern thread_local Thread* t_self;

// Names (schedule_names_posix.cpp): a routine's or a section's, by its
// symbol, else by where it is in its module, so that a description is the
// same in every run of one build.
std::string ProgramName();
std::string SymbolName(const void* address, const char* what);
std::string BuildId();
CodeRange ProgramCode();
bool DialogsLoaded();

// Microseconds as milliseconds with three decimals, as files show a time.
// Without the locale, as every number in a file.
inline std::string Millis(std::uint64_t us) {
    char digits[24];
    std::string text(digits, std::to_chars(digits, digits + sizeof digits, us / 1000).ptr);
    auto fraction = static_cast<unsigned>(us % 1000);
    text += '.';
    text += static_cast<char>('0' + fraction / 100);
    text += static_cast<char>('0' + fraction / 10 % 10);
    text += static_cast<char>('0' + fraction % 10);
    return text;
}

// "1 step", "37 steps": a count of steps in a line for people.
inline std::string Steps(std::uint64_t count) {
    return words::Printed(words::TrPlural("%s step", "%s steps", count), std::to_string(count).c_str());
}

// The program's command line as it was started, for starting it again
// (schedule_start_posix.cpp): the strings, and an argv that points into them.
std::vector<std::string> OwnArguments();
std::vector<char*> ArgvOf(std::vector<std::string>& arguments);

// The schedule file and the inputs (schedule_file.cpp).
bool ParseNumber(const std::string& text, std::uint64_t* value);
bool ParseMillis(const std::string& text, std::uint64_t* us);
void AddInput(Run& run, const std::string& token, const char* from);
void ParseInputs(Run& run, const char* text);
void ReadReplay(Run& run, const std::string& path);
// Refuses, with status 2, a destination of the schedule that cannot take it.
void CheckDestination(const Run& run);
// False, with one line, when the schedule could not be written.
bool WriteFile(Run& run);
// The same for a series' summary, <out>.series: its lines under a first line
// that marks the file as ours.
void CheckSeriesDestination(const Run& run);
bool WriteSeriesSummary(const Run& run, const std::string& base, const std::string& lines);
// A dialog's run that no person steps says what it did: what each snapshot
// showed, and where its schedule went.
void SayWhatTheRunDid(const Run& run, bool written);
std::string ScheduleText(const Run& run); // the file as it would be written now
// Ends the process with status, or with kWriteFailedStatus when the
// schedule was not written.
[[noreturn]] void EndWith(int status, bool written);
std::string Printable(const std::string& text, std::size_t most = 200);
void CheckReplayEnded(const Run& run);
[[noreturn]] void EndAsTheSessionDid(Run& run);
[[noreturn]] void Refuse(const std::string& why);
[[noreturn]] void Diverged(const Run& run, const std::string& why);

// The virtual clock's settings and the inputs, read with the same limits
// under every strategy (schedule_start_posix.cpp).
void ReadClockAndInputs(Run& run, std::uint64_t latenessFallback);

// The strategies (schedule_strategies.cpp), which read nothing but what
// they are given.
std::unique_ptr<Strategy> RandomOf(std::uint64_t seed);
std::unique_ptr<Strategy> PctOf(std::uint64_t seed, unsigned depth, std::uint64_t steps);
std::unique_ptr<Strategy> PosOf(std::uint64_t seed);
// A recorded clock: each decision at the file's time. A session that ended
// before its program ends where it did.
std::unique_ptr<Strategy> ReplayOf(std::vector<Decision> decisions, bool clockRecorded, bool sessionEnded);
void UseSeed(Run& run, std::uint64_t seed); // the strategy of run.kind for this seed (schedule_start_posix.cpp)

// Stepping (schedule_step_posix.cpp): the learner as the strategy.
void ReadStep(Run& run);
void ReadRecord(Run& run, const std::string& path);
// A replay watched at a person's pace, in the window and the panel (or
// Quillet's terminal): THREAD_DEMOS_SCHEDULE_WATCH with the replay.
void ReadWatch(Run& run, const std::string& path);
void SteppingEnded(const Run& run, bool written);
void SayEnded(const Run& run, const std::string& text); // on stderr, and to the learner's chooser
Thread* DecideNext(Run& run); // from a thread that is not the run's
void ResumedHere(Thread* self); // picked: the trace marks the step
// A point of the calling thread before a step of its routine that no call
// of the layer makes: a watched access to memory.
void PointBefore(Run& run, StepKind kind, std::string object);
std::string WatchSite(const CodeRange& code);

// A schedule of a series begins (schedule_start_posix.cpp): its own seed,
// its files <base>.<seed>, its output into <base>.<seed>.out.
void BeginScheduleOfSeries(Run& run, const std::string& base, std::uint64_t seed);
// The run's first thread, main, running here.
void AddMainThread(Run& run);

// The series in one process (schedule_series_posix.cpp): the main the C
// library is to start (the series', where it runs in one process); and
// whether the program's own code registered a handler for its exit
// (schedule_series_entry_posix.cpp).
using MainFunction = int (*)(int, char**, char**);
MainFunction MainToStart(MainFunction main);
bool ProgramRegisteredExitHandlers();
// Whether the program made a thread-local object with a destructor.
bool ProgramThreadObjects();
// The program's thread-local data for the calling thread as its image has
// them, as a new thread starts with them (schedule_series_threads_posix.cpp).
void ProgramThreadDataAfresh();
// Whether a handler of a signal may have been set since the last time asked.
bool SignalHandlersTouched();
void ScheduleRuns(bool runs); // from main's call to its return
// A part of the program the series does not see by itself (a dialog's
// window): `refused` says why the next schedule cannot start in this
// process ("" where it can), `restart` makes the part new. Both run in the
// series' process between two schedules, in the order added: refused after
// the series' own checks; restart after the program's data are put back and
// the layer has started afresh, before the next schedule's first step.
struct RestartHook {
    std::string (*refused)() = nullptr;
    void (*restart)() = nullptr;
};
void AddRestartHook(RestartHook hook);
// Waits until every parked thread has parked (schedule_series_threads_posix.cpp):
// false if one has not within two seconds. The kernel's ids of them all in *ids.
bool AllParked(std::vector<long>* ids);
// exit() called by the program's main thread while a schedule runs ends
// the schedule there, its status kept (schedule_series_exit_posix.cpp):
// main run for one schedule, its status; and exit's call, false where it
// goes on to end the process.
int RunMainOfSchedule(MainFunction main, int argc, char** argv, char** envp);
bool ExitCaught(int status);
// The memory in use now, as the allocator counts it
// (schedule_series_heap_posix.cpp).
std::size_t MemoryInUse();
// The program's data copied and hashed past a sanitizer's checks.
void CopyData(unsigned char* to, const unsigned char* from, std::size_t size);
std::uint64_t HashData(const unsigned char* data, std::size_t size, std::uint64_t hash);
// Threads a schedule in one process ends with (schedule_series_leave_posix.cpp):
// EndThreadsLeft, from the run's running thread once its file is written,
// lets each thread still in the run leave its routine where it waits and
// end; a thread let go from its gate calls LeaveIfEnded, and its ending
// takes no step while Leaving.
void EndThreadsLeft(Run& run);
void LeaveIfEnded(Thread* self);
bool Leaving();
void LeftThreadEnded(Thread* self);

// The ends of a run (schedule_start_posix.cpp): the session's step of every
// ending, and the run held still for it.
void WriteAtTheEnd();
bool HoldTheRun(int deadlineMs);
// `shown`: `how` for people, in their language (empty: as `how`).
[[noreturn]] void EndEarly(Run& run, const std::string& how, const std::string& says, int status, bool sayWhere = false,
                           const std::string& shown = {});

#pragma GCC visibility pop

} // namespace schedule
