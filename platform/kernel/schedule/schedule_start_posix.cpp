// The start of a controlled run: THREAD_DEMOS_SCHEDULE and its companions
// read before the program's own code runs, and a series of schedules forked
// from one start.

#include "schedule_run.h"

#include "endings_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>

namespace schedule {

namespace {

std::uint64_t NumberFromEnvironment(const char* name, std::uint64_t fallback, std::uint64_t most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::uint64_t value = 0;
    if (!ParseNumber(text, &value) || value > most)
        Refuse(std::string(name) + "=" + text + " is not a number from 0 to " + std::to_string(most));
    return value;
}

void ReadStrategy(const std::string& asked) {
    Run& run = R();
    auto usage = [&](const std::string& why) {
        Refuse("THREAD_DEMOS_SCHEDULE=" + asked + ": " + why +
               " (give random:SEED, pct:SEED[:DEPTH[:STEPS]], pos:SEED, step, record:FILE or replay:FILE)");
    };
    std::vector<std::string> parts;
    for (std::size_t begin = 0;;) {
        std::size_t colon = asked.find(':', begin);
        parts.push_back(asked.substr(begin, colon == std::string::npos ? colon : colon - begin));
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    const std::string& kind = parts[0];
    if (kind == "replay") {
        std::string path = asked.substr(7);
        if (path.empty()) usage("no file named");
        run.replayPath = path;
        if (std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS") && *std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS"))
            usage("a replay takes its inputs from the file; leave THREAD_DEMOS_SCHEDULE_INPUTS unset");
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage("a replay is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset");
        ReadReplay(path);
        return;
    }
    if (kind == "step") {
        if (parts.size() > 1) usage("step takes nothing after it");
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage("a stepped run is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset");
        ReadStep();
        return;
    }
    if (kind == "record") {
        if (asked.size() <= 7) usage("no file named");
        if (std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS") && *std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS"))
            usage("a recording takes the presses in the window; leave THREAD_DEMOS_SCHEDULE_INPUTS unset");
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage("a recording is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset");
        ReadRecord(asked.substr(7));
        return;
    }
    if (kind != "random" && kind != "pct" && kind != "pos") usage("not a strategy");
    if (parts.size() < 2 || !ParseNumber(parts[1], &run.seed))
        usage("the seed is not a number from 0 to 18446744073709551615");
    std::uint64_t depth = kDefaultDepth;
    std::uint64_t steps = kDefaultSteps;
    if (kind != "pct" && parts.size() > 2) usage(kind + " takes a seed only");
    if (kind == "pct") {
        if (parts.size() > 4) usage("too many fields");
        if (parts.size() > 2 && (!ParseNumber(parts[2], &depth) || depth < 1 || depth > 64))
            usage("the depth is not a number from 1 to 64");
        if (parts.size() > 3 && (!ParseNumber(parts[3], &steps) || steps < 1 || steps > 1000000000))
            usage("the steps are not a number from 1 to 1000000000");
    }
    run.kind = kind;
    run.depth = depth;
    run.steps = steps;
    run.calendar = static_cast<time_t>(
        NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_CALENDAR", kDefaultCalendar, 1ull << 40));
    run.quantumUs = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_QUANTUM_US", kDefaultQuantumUs, 1000000);
    run.latenessUs = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_LATENESS_US", kDefaultLatenessUs, 1000000);
    if (const char* inputs = std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS")) ParseInputs(inputs);
    run.series = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_SERIES", 0, 1000000);
    if (run.series > 0 && run.outPath.empty())
        Refuse("THREAD_DEMOS_SCHEDULE_SERIES needs THREAD_DEMOS_SCHEDULE_OUT, the start of its files' names");
    if (run.series > 0 && std::getenv("THREAD_DEMOS_TRACE") && *std::getenv("THREAD_DEMOS_TRACE"))
        Refuse("THREAD_DEMOS_SCHEDULE_SERIES takes no trace: replay the schedule you want traced");
    UseSeed(run.seed);
}

// The status exit() was called with in a schedule of a series, once the
// program runs; -1 before.
int g_exitStatus = -1;

void NoteExitStatus(int status, void*) {
    g_exitStatus = status;
}

// Runs among the layer's own destructors, after the program's handlers and
// destructors and those of every library that uses the layer. In a schedule
// of a series what comes after is the C and C++ runtimes' teardown of the
// parent's memory, which the system frees anyway: their destructors touch
// and copy pages of every library. So the C streams are flushed, as that
// teardown would, and the schedule ends with the program's status; unless
// the C++ streams keep buffers of their own (sync_with_stdio(true) only
// asks), which only that teardown flushes.
void FinishAtExit() {
    detail::Finish();
    if (!R().forkedForSeries || g_exitStatus < 0 || !std::ios_base::sync_with_stdio(true)) return;
    std::fflush(nullptr);
    _exit(g_exitStatus);
}

// Before the trace recorder starts, so that its clock is the virtual one
// from its first event.
__attribute__((constructor(101))) void StartSchedule() {
    const char* asked = std::getenv("THREAD_DEMOS_SCHEDULE");
    if (asked == nullptr || *asked == '\0') return;
    Run& run = R();
    run.program = ProgramName();
    run.build = BuildId();
    run.programCode = ProgramCode();
    if (const char* out = std::getenv("THREAD_DEMOS_SCHEDULE_OUT")) run.outPath = out;
    ReadStrategy(asked);
    if (!detail::Stepping()) {
        run.mostSteps = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_MOST_STEPS", kDefaultMostSteps, 1ull << 40);
        if (run.mostSteps == 0) Refuse("THREAD_DEMOS_SCHEDULE_MOST_STEPS=0: a run takes at least one step");
    }

    auto* main = new Thread();
    main->vid = run.nextVid++;
    main->name = "main";
    main->routine = "main";
    run.strategy->Created(*main);
    run.threads.push_back(main);
    t_self = main;
    // One thread runs at a time, so one CPU loses nothing, and a hand-over
    // then wakes a thread on a CPU that is awake (a few µs, not tens).
    // Threads inherit it from the main thread.
    if (int cpu = sched_getcpu(); cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    std::atexit(FinishAtExit);
    endings::At(endings::Step::Session, WriteAtTheEnd);
    endings::HoldBeforeSession(HoldTheRun);
    // A series' schedules are children forked without the watcher's
    // thread: there the signals keep their defaults.
    if (run.series == 0) endings::Watch();
    g_onInLayer.store(true, std::memory_order_relaxed);
    g_on.store(true, std::memory_order_relaxed);
    // A dialog program forks its series when its dialog waits for the first
    // input: the toolkit started and the window built once for all.
    if (!DialogsLoaded()) detail::ForkSeries();
}

// Threads that start and end here leave their stacks in the C library's
// cache, which every child inherits: its threads then start without mapping
// a stack and end without unmapping one (the cache keeps what fits in its
// 40 MiB: five stacks of the usual 8 MiB). Ending by pthread_exit, as
// _endthreadex does, loads the unwinder here once rather than in every child.
void WarmThreadStacks() {
    constexpr int kStacks = 16;
    pthread_t threads[kStacks];
    int started = 0;
    for (; started < kStacks; ++started)
        if (pthread_create(&threads[started], nullptr, [](void*) -> void* { pthread_exit(nullptr); }, nullptr) != 0)
            break;
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

// A series: one process started once, a fork for each schedule, from the
// seed THREAD_DEMOS_SCHEDULE names on. Each child runs the program with its own seed, its schedule
// in <out>.<seed> and its output in <out>.<seed>.out; the parent waits for
// each, notes "<seed> <status>" in <out>.series and ends when all are done.
// It must run while the main thread is the process's only thread, before
// the first decision, so that each child decides from its own seed alone.
} // namespace

namespace detail {

void ForkSeries() {
    Run& run = R();
    if (run.series == 0 || run.seriesStarted) return;
    run.seriesStarted = true;
    if (run.step != 0 || run.threads.size() != 1)
        Refuse("a series must start before the program's first step; this program has taken " +
               std::to_string(run.step));
    std::uint64_t first = run.seed;
    std::string base = run.outPath;
    std::string summary;
    // One thread of a schedule runs at a time: one arena serves them all,
    // where each new thread would map an arena of its own in every child.
    mallopt(M_ARENA_MAX, 1);
    WarmThreadStacks();
    for (std::uint64_t i = 0; i < run.series; ++i) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child < 0) Refuse(std::string("cannot start a schedule of the series: ") + std::strerror(errno));
        if (child == 0) {
            run.forkedForSeries = true;
            UseSeed(first + i);
            run.strategy->Created(*run.threads.front());
            run.outPath = base + "." + std::to_string(first + i);
            int output = open((run.outPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (output < 0) Refuse("cannot write " + run.outPath + ".out: " + std::strerror(errno));
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
            close(output);
            return;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        summary += std::to_string(first + i) + " " + std::to_string(code) + "\n";
    }
    FILE* file = std::fopen((base + ".series").c_str(), "w");
    if (file == nullptr || std::fputs(summary.c_str(), file) < 0 || std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: schedule: cannot write %s.series\n", run.program.c_str(), base.c_str());
        _exit(1);
    }
    _exit(0);
}

bool ForkedForSeries() {
    return R().forkedForSeries;
}

// Called when the program starts a thread, long after the C library
// registered its own teardown: a handler registered now runs before it.
// One registered while the layer started would run after the teardown, too
// late to tell FinishAtExit the status; a program that starts no thread, or
// starts one before its main, ends the usual way.
void NoteExitFromHere() {
    static bool noted = false;
    if (!R().forkedForSeries || noted) return;
    noted = true;
    on_exit(NoteExitStatus, nullptr);
}

void Finish() {
    endings::Run(endings::Step::Session);
}

} // namespace detail

namespace {

std::string SignalWords(int signal) {
    return signal == SIGINT ? "interrupted" : std::string("ended by ") + sigabbrev_np(signal);
}

} // namespace

// The session's step of every ending: the run's file, whole, with how the
// run ended when it ended before its program.
void WriteAtTheEnd() {
    Run& run = R();
    if (run.finished.exchange(true)) return;
    if (!run.endedEarly && endings::Signal() != 0) {
        // Held still by the ending's watcher: after the last whole step.
        run.endedEarly = true;
        run.endedHow = SignalWords(endings::Signal()) + " after step " + std::to_string(run.step);
        if (!run.outPath.empty())
            run.endedSays = run.endedHow + "; the " + (detail::Stepping() ? "session" : "schedule") +
                            " so far is in " + run.outPath;
    }
    if (run.endedEarly) {
        if (!run.endedHow.empty()) run.log += kSessionEnded + run.endedHow + "\n";
        WriteFile();
        if (!run.endedSays.empty()) SayEnded(run.endedSays);
        return;
    }
    CheckReplayEnded();
    WriteFile();
    SteppingEnded();
}

void EndEarly(const std::string& how, const std::string& says, int status) {
    std::fflush(stdout);
    Run& run = R();
    run.endedEarly = true;
    run.endedHow = how;
    run.endedSays = says;
    endings::End(status);
}

} // namespace schedule
