// The start of a controlled run: THREAD_DEMOS_SCHEDULE and its companions
// read before the program's own code runs, and a series of schedules forked
// from one start.

#include "schedule_run.h"
#include "words.h"
#include "settings.h"
#include "words.h"

#include "trace.h"

#include "endings_posix.h"
#include "files_posix.h"
#include "hooks.h"

#include <atomic>
#include <cerrno>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <cinttypes>
#include <string_view>
#include <ios>
#include <string_view>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace schedule {

namespace {

std::uint64_t NumberSetting(const settings::Setting& setting, std::uint64_t fallback) {
    settings::Number number = settings::ReadNumber(setting, fallback);
    if (!number.valid) Refuse(settings::NotInRange(setting));
    return number.value;
}

constexpr int kMeasureSeconds = 60;

// The steps of a schedule file: its last decision's number, 0 for none.
std::uint64_t LastStepOf(const std::string& path) {
    std::ifstream file(path);
    std::uint64_t last = 0;
    bool inSteps = false;
    for (std::string line; std::getline(file, line);) {
        if (!inSteps) {
            inSteps = line == "steps";
            continue;
        }
        std::uint64_t step = 0;
        if (ParseNumber(line.substr(0, line.find(' ')), &step)) last = step;
    }
    return last;
}

// pct draws its change points from the steps a run takes. Without them
// given, they are the length of a first run: the program once, under pct
// at depth 1 from seed 0 (no change point, the same for every seed), in a
// process of its own, offscreen, with the same inputs and clock. So one
// seed gives one schedule, on its own or in a series.
std::uint64_t MeasuredSteps() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/thread-demos-steps-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        Refuse(words::Printed(words::Tr("cannot make a folder for the first run that measures pct's steps: %s (give "
                                        "pct:SEED:DEPTH:STEPS)"),
                              words::SystemError(errno)));
    std::string path = folder + "/first.schedule";
    std::vector<std::string> settings = {"THREAD_DEMOS_SCHEDULE=pct:0:1:1", "THREAD_DEMOS_SCHEDULE_OUT=" + path,
                                         "QT_QPA_PLATFORM=offscreen"};
    std::vector<char*> environment;
    for (char** at = environ; *at; ++at) {
        std::string_view setting(*at);
        if (setting.starts_with("THREAD_DEMOS_SCHEDULE=") || setting.starts_with("THREAD_DEMOS_SCHEDULE_OUT=") ||
            setting.starts_with("THREAD_DEMOS_SCHEDULE_SERIES=") || setting.starts_with("THREAD_DEMOS_TRACE=") ||
            setting.starts_with("QT_QPA_PLATFORM="))
            continue;
        environment.push_back(*at);
    }
    for (std::string& setting : settings) environment.push_back(setting.data());
    environment.push_back(nullptr);
    std::vector<std::string> arguments = OwnArguments();
    std::vector<char*> argv = ArgvOf(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int failed = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool ended = failed != 0;
    for (int waited = 0; !ended && waited < kMeasureSeconds * 1000; ++waited) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::uint64_t steps = LastStepOf(path);
    std::remove(path.c_str());
    rmdir(folder.c_str());
    if (failed != 0)
        Refuse(words::Printed(words::Tr("cannot start the first run that measures pct's steps: %s (give "
                                        "pct:SEED:DEPTH:STEPS)"),
                              words::SystemError(failed)));
    if (!ended)
        Refuse(words::Printed(words::Tr("the first run that measures pct's steps did not end within %d s (give "
                                        "pct:SEED:DEPTH:STEPS)"),
                              kMeasureSeconds));
    if (steps == 0)
        Refuse(words::Tr("the first run that measures pct's steps took none (give pct:SEED:DEPTH:STEPS)"));
    return steps;
}

// In one process where the program allows it, else a fork each; the
// setting forces either, and a forced one the program cannot take is told.
void ReadSeriesWay(Run& run) {
    constexpr const settings::Setting& way = settings::Named("THREAD_DEMOS_SCHEDULE_SERIES_WAY");
    const char* asked = settings::Value(way);
    std::string_view value = asked ? asked : "";
    if (!value.empty() && value != "in-process" && value != "fork")
        Refuse(words::Printed(words::Tr("%s=%s: give %s"), way.name, asked,
                              settings::OneOf(settings::kSeriesWayForms).c_str()));
    if (value == "fork") return;
    run.inProcessAllowed = true;
}

void ReadStrategy(Run& run, const std::string& asked) {
    auto usage = [&](const std::string& why) {
        constexpr const settings::Setting& strategy = settings::Named("THREAD_DEMOS_SCHEDULE");
        Refuse(words::Printed(words::Tr("%s=%s: %s (give %s)"), strategy.name, asked.c_str(), why.c_str(),
                              settings::OneOf(settings::kStrategyForms).c_str()));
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
        std::string path = asked.size() > 7 && asked[6] == ':' ? asked.substr(7) : "";
        if (path.empty()) usage(words::Tr("no file named"));
        run.replayPath = path;
        if (std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS") && *std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS"))
            usage(words::Tr("a replay takes its inputs from the file; leave THREAD_DEMOS_SCHEDULE_INPUTS unset"));
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage(words::Tr("a replay is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset"));
        const char* watch = settings::Value(settings::Named("THREAD_DEMOS_SCHEDULE_WATCH"));
        if (watch && std::string_view(watch) != "0") ReadWatch(run, path);
        else ReadReplay(run, path);
        return;
    }
    if (kind == "step") {
        if (parts.size() > 1) usage(words::Tr("step takes nothing after it"));
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage(words::Tr("a stepped run is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset"));
        ReadStep(run);
        return;
    }
    if (kind == "record") {
        if (asked.size() <= 7 || asked[6] != ':') usage(words::Tr("no file named"));
        if (std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS") && *std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS"))
            usage(words::Tr("a recording takes the presses in the window; leave THREAD_DEMOS_SCHEDULE_INPUTS unset"));
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage(words::Tr("a recording is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset"));
        ReadRecord(run, asked.substr(7));
        return;
    }
    if (kind != "random" && kind != "pct" && kind != "pos") usage(words::Tr("not a strategy"));
    if (parts.size() < 2 || !ParseNumber(parts[1], &run.seed))
        usage(words::Tr("the seed is not a number from 0 to 18446744073709551615"));
    std::uint64_t depth = kDefaultDepth;
    std::uint64_t steps = 0;
    if (kind != "pct" && parts.size() > 2) usage(kind + " takes a seed only");
    if (kind == "pct") {
        if (parts.size() > 4) usage(words::Tr("too many fields"));
        if (parts.size() > 2 && (!ParseNumber(parts[2], &depth) || depth < 1 || depth > 64))
            usage(words::Tr("the depth is not a number from 1 to 64"));
        if (parts.size() > 3 && (!ParseNumber(parts[3], &steps) || steps < 1 || steps > 1000000000))
            usage(words::Tr("the steps are not a number from 1 to 1000000000"));
    }
    run.kind = kind;
    run.depth = depth;
    static_assert(settings::Named("THREAD_DEMOS_SCHEDULE_LATENESS_US").fallback == kDefaultLatenessUs);
    ReadClockAndInputs(run, kDefaultLatenessUs);
    constexpr const settings::Setting& series = settings::Named("THREAD_DEMOS_SCHEDULE_SERIES");
    run.series = NumberSetting(series, series.fallback);
    if (run.series > 0 && run.outPath.empty())
        Refuse(
            words::Tr("THREAD_DEMOS_SCHEDULE_SERIES needs THREAD_DEMOS_SCHEDULE_OUT, the start of its files' names"));
    if (run.series > 0 && std::getenv("THREAD_DEMOS_TRACE") && *std::getenv("THREAD_DEMOS_TRACE"))
        Refuse(words::Tr("THREAD_DEMOS_SCHEDULE_SERIES takes no trace: replay the schedule you want traced"));
    // Each schedule is a fork made once the window is: on a display they
    // would all share one connection to it, and the first hangs.
    if (const char* platform = std::getenv("QT_QPA_PLATFORM");
        run.series > 0 && DialogsLoaded() && (platform == nullptr || std::string_view(platform) != "offscreen"))
        Refuse(words::Tr("THREAD_DEMOS_SCHEDULE_SERIES runs a dialog offscreen only: set QT_QPA_PLATFORM=offscreen"));
    if (run.series > 0) ReadSeriesWay(run);
    // Once the settings are known good: a first run with bad ones would
    // only be refused in its turn.
    if (kind == "pct" && parts.size() <= 3) steps = MeasuredSteps();
    run.steps = steps;
    UseSeed(run, run.seed);
}

} // namespace

void ReadClockAndInputs(Run& run, std::uint64_t latenessFallback) {
    constexpr const settings::Setting& calendar = settings::Named("THREAD_DEMOS_SCHEDULE_CALENDAR");
    constexpr const settings::Setting& quantum = settings::Named("THREAD_DEMOS_SCHEDULE_QUANTUM_US");
    static_assert(calendar.fallback == kDefaultCalendar && quantum.fallback == kDefaultQuantumUs);
    run.calendar = static_cast<time_t>(NumberSetting(calendar, kDefaultCalendar));
    run.quantumUs = NumberSetting(quantum, kDefaultQuantumUs);
    run.latenessUs = NumberSetting(settings::Named("THREAD_DEMOS_SCHEDULE_LATENESS_US"), latenessFallback);
    if (const char* inputs = settings::Value(settings::Named("THREAD_DEMOS_SCHEDULE_INPUTS"))) ParseInputs(run, inputs);
}

// The strategy of run.kind for one seed.
void UseSeed(Run& run, std::uint64_t seed) {
    run.seed = seed;
    run.strategyText = run.kind == "pct" ? "pct:" + std::to_string(seed) + ":" + std::to_string(run.depth) + ":" +
                                               std::to_string(run.steps)
                                         : run.kind + ":" + std::to_string(seed);
    if (run.kind == "pct")
        run.strategy = PctOf(seed, static_cast<unsigned>(run.depth), run.steps);
    else if (run.kind == "pos")
        run.strategy = PosOf(seed);
    else
        run.strategy = RandomOf(seed);
}

namespace {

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
    if (!g_currentRun->forkedForSeries || g_exitStatus < 0 || !std::ios_base::sync_with_stdio(true)) return;
    std::fflush(nullptr);
    _exit(g_exitStatus);
}

// The CPU a run's threads keep to, and the CPUs the process had before.
cpu_set_t g_pinned;
struct {
    cpu_set_t cpus;
    bool kept = false;
} g_unpinned;

// A series' parent forks its children on the run's CPU, which they keep
// to, and waits on any other: its wake at each report of a schedule in one
// process then does not take the child's CPU from it.
void KeepToRunCpu(bool keep) {
    if (!g_unpinned.kept) return;
    if (keep) sched_setaffinity(0, sizeof g_pinned, &g_pinned);
    else sched_setaffinity(0, sizeof g_unpinned.cpus, &g_unpinned.cpus);
}

// Before the trace recorder starts, so that its clock is the virtual one
// from its first event.
__attribute__((constructor(101))) void StartSchedule() {
    const char* asked = std::getenv("THREAD_DEMOS_SCHEDULE");
    if (asked == nullptr || *asked == '\0') return;
    Run& run = BeginRun();
    run.program = ProgramName();
    run.build = BuildId();
    run.programCode = ProgramCode();
    if (const char* out = std::getenv("THREAD_DEMOS_SCHEDULE_OUT")) run.outPath = out;
    ReadStrategy(run, asked);
    if (!detail::Stepping()) {
        run.mostSteps = NumberSetting(settings::Named("THREAD_DEMOS_SCHEDULE_MOST_STEPS"), kDefaultMostSteps);
    }
    if (run.series == 0) CheckDestination(run);
    else CheckSeriesDestination(run);
    AddMainThread(run);
    // One thread runs at a time, so one CPU loses nothing, and a hand-over
    // then wakes a thread on a CPU that is awake (a few µs, not tens).
    // Threads inherit it from the main thread.
    if (int cpu = sched_getcpu(); cpu >= 0) {
        g_unpinned.kept = sched_getaffinity(0, sizeof g_unpinned.cpus, &g_unpinned.cpus) == 0;
        CPU_ZERO(&g_pinned);
        CPU_SET(cpu, &g_pinned);
        sched_setaffinity(0, sizeof g_pinned, &g_pinned);
    }
    std::atexit(FinishAtExit);
    endings::At(endings::Step::Session, WriteAtTheEnd);
    endings::HoldBeforeSession(HoldTheRun);
    // A series' schedules are children, each with a watcher of its own
    // started after the fork: the parent passes the signals on to them.
    if (run.series == 0) endings::Watch();
    // The recorder's records then take the run's clock and thread ids.
    static constexpr trace::ControlledRun kForTheRecorder{detail::VirtualNanoseconds, detail::CurrentId};
    trace::UseControlledRun(&kForTheRecorder);
    g_onInLayer.store(true, std::memory_order_relaxed);
    hooks::Turn(hooks::kScheduler, true);
    g_on.store(true, std::memory_order_relaxed);
    // A dialog program forks its series when its dialog waits for the first
    // input: the toolkit started and the window built once for all. In one
    // process, the toolkit starts there once, from main.
    if (!DialogsLoaded() || run.inProcessAllowed) detail::ForkSeries();
}

} // namespace

void AddMainThread(Run& run) {
    auto* main = new Thread();
    main->vid = run.nextVid++;
    main->name = "main";
    main->routine = "main";
    run.strategy->Created(*main);
    run.threads.push_back(main);
    t_self = main;
}

void BeginScheduleOfSeries(Run& run, const std::string& base, std::uint64_t seed) {
    run.forkedForSeries = true;
    UseSeed(run, seed);
    run.strategy->Created(*run.threads.front());
    run.outPath = base + "." + std::to_string(seed);
    std::fflush(nullptr);
    int output = open((run.outPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
        Refuse(words::Printed(words::Tr("cannot write %s.out: %s"), run.outPath.c_str(), words::SystemError(errno)));
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    close(output);
    CheckDestination(run);
}

namespace {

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

// A series' parent takes the ending signals that are at their default
// with a handler, not by holding them: a dialog's parent has the toolkit's
// threads, which do not hold them. The handler notes the signal and wakes
// the wait, as SIGCHLD does.
constexpr int kSeriesEndings[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_seriesEnding{0};
int g_seriesWake[2] = {-1, -1};
struct sigaction g_beforeSeries[NSIG];
bool g_takenForSeries[NSIG];

void SeriesSignal(int signal) {
    int saved = errno;
    if (signal != SIGCHLD) {
        int none = 0;
        g_seriesEnding.compare_exchange_strong(none, signal);
    }
    char byte = 1;
    (void)!write(g_seriesWake[1], &byte, 1);
    errno = saved;
}

// In the parent, once: the handlers in, and a pipe for them to wake it by.
// False without the pipe: the series then runs as without signals taken.
bool TakeSeriesSignals() {
    if (pipe2(g_seriesWake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    std::vector<int> taken(std::begin(kSeriesEndings), std::end(kSeriesEndings));
    taken.push_back(SIGCHLD);
    for (int signal : taken) {
        struct sigaction now;
        if (sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
        struct sigaction handler = {};
        handler.sa_handler = SeriesSignal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART | (signal == SIGCHLD ? SA_NOCLDSTOP : 0);
        g_beforeSeries[signal] = now;
        g_takenForSeries[signal] = sigaction(signal, &handler, nullptr) == 0;
    }
    return true;
}

// In a child: the signals as they were, so that its own watcher takes them.
void GiveBackSeriesSignals() {
    for (int signal = 1; signal < NSIG; ++signal)
        if (g_takenForSeries[signal]) sigaction(signal, &g_beforeSeries[signal], nullptr);
    if (g_seriesWake[0] >= 0) {
        close(g_seriesWake[0]);
        close(g_seriesWake[1]);
    }
}

// Waits for a schedule of the series to end, its wait status in *status.
// An ending signal meanwhile (to the parent alone, or to the whole job)
// goes on to the child, which ends as a run on its own does, with its
// schedule written.
void WaitForSchedule(pid_t child, int* status) {
    bool passedOn = false;
    for (;;) {
        if (int signal = g_seriesEnding.load(); signal != 0 && !passedOn) {
            kill(child, signal);
            passedOn = true;
        }
        pid_t done = waitpid(child, status, WNOHANG);
        if (done == child) return;
        if (done < 0 && errno != EINTR) {
            *status = 0;
            return;
        }
        // The handlers wake it; the tick is for a wake that was lost.
        pollfd wake{g_seriesWake[0], POLLIN, 0};
        if (poll(&wake, g_seriesWake[0] >= 0 ? 1 : 0, 100) > 0) {
            char bytes[64];
            while (read(g_seriesWake[0], bytes, sizeof bytes) > 0) {
            }
        }
    }
}

// A series: one process started once, a fork for each schedule, from the
// seed THREAD_DEMOS_SCHEDULE names on. Each child runs the program with its own seed, its schedule
// in <out>.<seed> and its output in <out>.<seed>.out; the parent waits for
// each, notes "<seed> <status>" in <out>.series and ends when all are done,
// or after the schedule an ending signal came during, by that signal.
// It must run while the main thread is the process's only thread, before
// the first decision, so that each child decides from its own seed alone.

int StatusOf(pid_t child) {
    int status = 0;
    WaitForSchedule(child, &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child of the series: the signals as they were, and the ending's
// watcher, which takes them from here on.
void BecomeScheduleOfSeries() {
    GiveBackSeriesSignals();
    endings::Watch();
}

// One child runs schedules from `next` on in one process, each from main
// (schedule_series_posix.cpp), and tells this parent "run SEED" before
// each and "SEED STATUS" after it, "again WHY" where the next is to start in
// a new process of the same kind, or "fork WHY" where it cannot start
// another safely (or could not run the last one as a run alone would). A
// schedule that ends the child (exit, a deadlock, a signal) has the child's
// status, and a new child goes on after it; after "fork" the series forks
// a child for each schedule left, and says why. An ending signal goes on
// to the child, as to a forked schedule. True in the child.
bool RunInOneProcess(Run& run, const std::string& base, std::uint64_t next, std::uint64_t end, const sigset_t& before,
                     std::string* summary, std::uint64_t* after) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) Refuse(words::Printed(words::Tr("cannot start a schedule of the series: %s"), words::SystemError(errno)));
    pid_t child = fork();
    if (child < 0) Refuse(words::Printed(words::Tr("cannot start a schedule of the series: %s"), words::SystemError(errno)));
    if (child == 0) {
        close(report[0]);
        BecomeScheduleOfSeries();
        run.inProcess = true;
        run.seriesReport = report[1];
        run.seriesEnd = end;
        BeginScheduleOfSeries(run, base, next);
        return true;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    KeepToRunCpu(false);
    close(report[1]);
    std::string said;
    char buffer[4096];
    for (bool passedOn = false;;) {
        if (int signal = g_seriesEnding.load(); signal != 0 && !passedOn) {
            kill(child, signal);
            passedOn = true;
        }
        pollfd ready[2] = {{report[0], POLLIN, 0}, {g_seriesWake[0], POLLIN, 0}};
        if (poll(ready, g_seriesWake[0] >= 0 ? 2 : 1, -1) < 0) continue; // a signal: looked at above
        if (ready[1].revents & POLLIN)
            while (read(g_seriesWake[0], buffer, sizeof buffer) > 0) {
            }
        if (!(ready[0].revents & (POLLIN | POLLHUP))) continue;
        ssize_t got = read(report[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int code = StatusOf(child);
    std::istringstream lines(said);
    bool running = false;
    std::string why;
    std::string again;
    for (std::string line; std::getline(lines, line);) {
        std::uint64_t seed = 0;
        if (line.starts_with("run ")) {
            running = true;
        } else if (line.starts_with("again ")) {
            again = line.substr(6);
        } else if (line.starts_with("fork ")) {
            why = line.substr(5);
            running = false; // the schedule it ran is run again, forked
        } else if (std::size_t space = line.find(' ');
                   space != std::string::npos && ParseNumber(line.substr(0, space), &seed)) {
            *summary += line + "\n";
            running = false;
            next = seed + 1;
        }
    }
    if (running) {
        *summary += std::to_string(next) + " " + std::to_string(code) + "\n";
        ++next;
    } else if (!again.empty() && why.empty()) {
        // Said once a series: a program that keeps memory keeps it in each process.
        static bool told = false;
        if (!told)
            std::fprintf(stderr, words::Tr("%s: schedule: the series goes on in a new process from seed %" PRIu64 ": %s\n"),
                         run.program.c_str(), next, again.c_str());
        told = true;
    } else if (why.empty() && next < end && g_seriesEnding.load() == 0) {
        why = words::Tr("its process ended between two schedules, with status %s");
        if (std::size_t at = why.find("%s"); at != std::string::npos) why.replace(at, 2, std::to_string(code));
    }
    if (!why.empty()) {
        std::fprintf(stderr, words::Tr("%s: schedule: the series forks a child for each schedule from seed %" PRIu64 ": %s\n"),
                     run.program.c_str(), next, why.c_str());
        run.inProcessAllowed = false;
    }
    *after = next;
    return false;
}

// The schedules' files, not synced one by one in a series, made to last
// once, before the summary that names them.
bool SyncedFolderOf(const std::string& base) {
    std::size_t slash = base.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = syncfs(fd) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return synced;
}

} // namespace

namespace detail {

void ForkSeries() {
    Run& run = *g_currentRun;
    if (run.series == 0 || run.seriesStarted) return;
    run.seriesStarted = true;
    if (run.step != 0 || run.threads.size() != 1)
        Refuse(words::Printed(words::Tr("a series must start before the program's first step; this program has "
                                        "taken %" PRIu64),
                              run.step));
    std::uint64_t first = run.seed;
    std::string base = run.outPath;
    std::string summary;
    // One thread of a schedule runs at a time: one arena serves them all,
    // where each new thread would map an arena of its own in every child.
    mallopt(M_ARENA_MAX, 1);
    files::InSeries(true);
    WarmThreadStacks();
    TakeSeriesSignals();
    // Held across each fork, so that none comes between it and the child's
    // watcher: the child finds them pending.
    sigset_t endings;
    sigemptyset(&endings);
    for (int signal : kSeriesEndings) sigaddset(&endings, signal);
    sigset_t before;
    if (!run.inProcessRefused.empty())
        std::fprintf(stderr, words::Tr("%s: schedule: %s\n"), run.program.c_str(), run.inProcessRefused.c_str());
    const std::uint64_t end = first + run.series;
    for (std::uint64_t next = first; next < end && g_seriesEnding.load() == 0;) {
        std::fflush(nullptr);
        KeepToRunCpu(true);
        pthread_sigmask(SIG_BLOCK, &endings, &before);
        if (run.inProcessAllowed) {
            if (RunInOneProcess(run, base, next, end, before, &summary, &next)) return; // the child, to main
            continue;
        }
        pid_t child = fork();
        if (child < 0) Refuse(words::Printed(words::Tr("cannot start a schedule of the series: %s"), words::SystemError(errno)));
        if (child == 0) {
            BecomeScheduleOfSeries(); // the signals held still until its watcher takes them
            BeginScheduleOfSeries(run, base, next);
            return;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        KeepToRunCpu(false);
        summary += std::to_string(next) + " " + std::to_string(StatusOf(child)) + "\n";
        ++next;
    }
    bool synced = SyncedFolderOf(base);
    if (!synced)
        std::fprintf(stderr, words::Tr("%s: schedule: cannot sync the series' files: %s\n"), run.program.c_str(),
                     std::strerror(errno));
    files::InSeries(false); // the summary is synced as any file
    bool written = WriteSeriesSummary(run, base, summary);
    if (int ended = g_seriesEnding.load(); ended != 0 && written) {
        // As a run on its own ends: by the signal.
        std::fflush(nullptr);
        GiveBackSeriesSignals();
        raise(ended);
    }
    _exit(written && synced ? 0 : kWriteFailedStatus);
}

bool ForkedForSeries() {
    return g_currentRun->forkedForSeries;
}

// Called when the program starts a thread, long after the C library
// registered its own teardown: a handler registered now runs before it.
// One registered while the layer started would run after the teardown, too
// late to tell FinishAtExit the status; a program that starts no thread, or
// starts one before its main, ends the usual way.
void NoteExitFromHere() {
    static bool noted = false;
    if (!g_currentRun->forkedForSeries || noted) return;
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
    Run& run = *g_currentRun;
    if (run.finished.exchange(true)) return;
    if (!run.endedEarly && endings::Signal() != 0) {
        // Held still by the ending's watcher: after the last whole step.
        run.endedEarly = true;
        std::string step = std::to_string(run.step);
        int signal = endings::Signal();
        run.endedHow = SignalWords(signal) + " after step " + step;
        run.endedShown = signal == SIGINT ? words::Printed(words::Tr("interrupted after step %s"), step.c_str())
                                          : words::Printed(words::Tr("ended by %s after step %s"), sigabbrev_np(signal),
                                                           step.c_str());
        run.endedSaysWhere = !run.outPath.empty();
    }
    if (run.endedEarly) {
        if (!run.endedHow.empty()) run.log += kSessionEnded + run.endedHow + "\n";
        bool written = WriteFile(run);
        if (!written) endings::FailWith(kWriteFailedStatus);
        // Where it went is known once it is there: beside a file that
        // appeared meanwhile, it has a name of its own.
        bool session = detail::Stepping();
        const char* shown = run.endedShown.c_str();
        if (run.endedSaysWhere && written)
            run.endedSays = words::Printed(session ? words::Tr("%s; the session so far is in %s")
                                                   : words::Tr("%s; the schedule so far is in %s"),
                                           shown, run.outPath.c_str());
        else if (run.endedSaysWhere)
            run.endedSays = words::Printed(session ? words::Tr("%s; the session could not be written")
                                                   : words::Tr("%s; the schedule could not be written"),
                                           shown);
        else if (run.endedHow.empty() && run.endedSays.empty()) {
            // Stuck, its graph said already: a session says where it went
            // as at the end of its run.
            SteppingEnded(run, written);
            return;
        } else if (!written && !run.endedSays.empty())
            run.endedSays = words::Printed(session ? words::Tr("%s; the session could not be written")
                                                   : words::Tr("%s; the schedule could not be written"),
                                           run.endedSays.c_str());
        if (!run.endedSays.empty()) SayEnded(run, run.endedSays);
        return;
    }
    CheckReplayEnded(run);
    bool written = WriteFile(run);
    SteppingEnded(run, written);
    SayWhatTheRunDid(run, written);
    if (!written) endings::End(kWriteFailedStatus); // the trace still written
}

void EndEarly(Run& run, const std::string& how, const std::string& says, int status, bool sayWhere,
              const std::string& shown) {
    std::fflush(stdout);
    run.endedEarly = true;
    run.endedHow = how;
    run.endedShown = shown.empty() ? how : shown;
    run.endedSays = says;
    run.endedSaysWhere = sayWhere;
    endings::End(status);
}

std::vector<std::string> OwnArguments() {
    std::vector<std::string> arguments;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
    return arguments;
}

std::vector<char*> ArgvOf(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace schedule
