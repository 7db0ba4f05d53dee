// Show Data, resident memory and idle CPU of a dialog program with many
// writers, measured in-process on the real dialog, offscreen. Built once per
// program from its own sources; TORVANE_GUARDED tells which.
//
// Writers never end, so every writer count is measured in a process of its
// own: the program runs itself as a child with --child-writers=N, which
// starts N writers through the Create Thread button, lets them settle and
// prints what it measured; the parent runs the children in shuffled rounds
// and reports.
//
// - TorvaneBug: a snapshot (one press of Show Data, click to the ten texts
//   set) with 1, 100 and 1000 writers against 0 writers, in the same rounds.
// - Torvane: a snapshot waits for the guard. The writer holding it finishes
//   its stamping (two pauses of at most 327 ms each) and every writer queued
//   ahead gets one stamping first; a writer that leaves queues behind the
//   reader. With N writers at most N - 1 are queued ahead, so the bound is
//   N x 654 ms of pauses. Every sample is checked against it.
// - Both: VmRSS with 1000 writers minus none, per writer; process CPU over
//   5 s with 100 writers and the dialog's event loop idle.
//
// Usage: <bench> [--rounds=N] [--report-dir=DIR] [--smoke=1]
// --smoke=1 runs every measure once with tiny counts, for the test suite: the
// program must run to its end; its figures mean nothing.

#include "numbers.h"
#include "process.h"
#include "report.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <resource.h>

#include "Torvane.h"
#include "TorvaneDlg.h"
#include "dialogs_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace test = dialogs::test;

constexpr bool kGuarded = TORVANE_GUARDED;
constexpr const char* kProgram = kGuarded ? "Torvane" : "TorvaneBug";
constexpr double kStampingMs = 2 * 327; // two pauses of at most 32767 / 100 ms

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------
// What the program's own calls do, counted on the way through (the build
// links the program's objects with --wrap for these three). The counts cost
// one atomic add per call.

std::atomic<long> g_sleeps{0};
std::atomic<int> g_writersInside{0}; // writers asking for the guard or holding it
std::atomic<long> g_writerLeaves{0};
std::atomic<DWORD> g_readerThread{0};
int g_askInside = 0;
long g_askLeaves = 0;
long g_entryLeaves = 0;

extern "C" {
void __real_Sleep(DWORD milliseconds);
void __real_EnterCriticalSection(LPCRITICAL_SECTION section);
void __real_LeaveCriticalSection(LPCRITICAL_SECTION section);

void __wrap_Sleep(DWORD milliseconds) {
    g_sleeps.fetch_add(1, std::memory_order_relaxed);
    __real_Sleep(milliseconds);
}

void __wrap_EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (GetCurrentThreadId() != g_readerThread.load(std::memory_order_relaxed)) {
        g_writersInside.fetch_add(1);
        __real_EnterCriticalSection(section);
        return;
    }
    g_askInside = g_writersInside.load();
    g_askLeaves = g_writerLeaves.load();
    __real_EnterCriticalSection(section);
    g_entryLeaves = g_writerLeaves.load();
}

void __wrap_LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (GetCurrentThreadId() != g_readerThread.load(std::memory_order_relaxed)) {
        g_writerLeaves.fetch_add(1);
        g_writersInside.fetch_sub(1);
    }
    __real_LeaveCriticalSection(section);
}
} // extern "C"

namespace {

// ---------------------------------------------------------------------------
// The child: one program run with a given number of writers.

struct ChildPlan {
    int writers = 0;
    int snapshots = 0;
    int cpuSeconds = 0; // measure idle CPU over this long, then exit
    int gapMs = 1;      // pause between snapshots: up to this, at random
};

// The times this process's threads went to sleep of their own accord: a
// count that does not move with the machine's load, unlike the CPU.
long VoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

void RunChild(const ChildPlan& plan) {
    test::WhenDialogShown([plan](dialogs::Dialog& dialog) {
        g_readerThread = GetCurrentThreadId();
        for (int i = 0; i < plan.writers; ++i) test::ClickButton(dialog, IDC_CREATE_THREAD);
        if (test::RunningWorkerIds().size() != static_cast<size_t>(plan.writers)) {
            std::printf("error started %zu writers of %d\n", test::RunningWorkerIds().size(),
                        plan.writers);
            std::fflush(stdout);
            _exit(1);
        }
        // Long enough for every unguarded writer to finish a first pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::printf("rss %ld\n", ResidentKiB());

        std::mt19937 random(static_cast<unsigned>(plan.writers) * 7919u + 1u);
        std::uniform_int_distribution<int> gap(0, std::max(plan.gapMs, 0));
        for (int i = 0; i < plan.snapshots; ++i) {
            Clock::time_point start = Clock::now();
            test::ClickButton(dialog, IDC_SHOW_DATA);
            double us = Since(start);
            if (kGuarded)
                std::printf("snapshot %s %d %ld\n", numbers::Fixed(us, 1).c_str(), g_askInside, g_entryLeaves - g_askLeaves);
            else
                std::printf("snapshot %s\n", numbers::Fixed(us, 2).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
        }
        std::fflush(stdout);

        if (plan.cpuSeconds > 0) {
            // The dialog goes back to its event loop; the measure runs beside it.
            std::thread([seconds = plan.cpuSeconds] {
                long sleepsBefore = g_sleeps.load();
                long switchesBefore = VoluntarySwitches();
                double cpuBefore = bench::ProcessCpuMicroseconds();
                Clock::time_point start = Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                double cpu = bench::ProcessCpuMicroseconds() - cpuBefore;
                long switches = VoluntarySwitches() - switchesBefore;
                double wall = Since(start);
                std::printf("cpu %s %s %ld %ld\n", numbers::Fixed(cpu, 0).c_str(), numbers::Fixed(wall, 0).c_str(),
                            g_sleeps.load() - sleepsBefore, switches);
                std::fflush(stdout);
                _exit(0);
            }).detach();
            return;
        }
        test::CloseWithCloseBox(dialog);
    });
    g_app.InitInstance();
}

// ---------------------------------------------------------------------------
// The parent.

struct ChildResult {
    bool ok = false;
    long rssKiB = -1;
    std::vector<double> snapshots;     // µs
    std::vector<int> askedAhead;       // Torvane: writers asking or holding at the ask
    std::vector<long> stampingsWaited; // Torvane: writers' leaves from the ask to entry
    double cpuUs = 0, wallUs = 0;
    long sleeps = 0;
    long switches = 0; // voluntary, over the CPU window
    std::string error;
};

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Start(const char* self, const ChildPlan& plan) {
    std::vector<std::string> argv = {
        self,
        "--child-writers=" + std::to_string(plan.writers),
        "--child-snapshots=" + std::to_string(plan.snapshots),
        "--child-cpu-seconds=" + std::to_string(plan.cpuSeconds),
        "--child-gap-ms=" + std::to_string(plan.gapMs),
    };
    // The toolkit's start-up notes would fill the log once per child.
    StartedProcess started = StartProcess(argv, -1, Stream::Pipe, Stream::Discard);
    return {started.pid, started.output};
}

ChildResult Finish(Child child) {
    ChildResult result;
    if (child.pid < 0) {
        result.error = "could not start";
        return result;
    }
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(child.out, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(got));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "rss") {
            in >> result.rssKiB;
        } else if (kind == "snapshot") {
            double us = 0;
            int ahead = 0;
            long waited = 0;
            in >> us;
            result.snapshots.push_back(us);
            if (in >> ahead >> waited) {
                result.askedAhead.push_back(ahead);
                result.stampingsWaited.push_back(waited);
            }
        } else if (kind == "cpu") {
            in >> result.cpuUs >> result.wallUs >> result.sleeps >> result.switches;
        } else if (kind == "error") {
            result.error = line;
            result.ok = false;
        }
    }
    if (!result.ok && result.error.empty())
        result.error = "exit status " + std::to_string(status);
    return result;
}

ChildResult RunOne(const char* self, const ChildPlan& plan) {
    return Finish(Start(self, plan));
}

std::string Ratio(const std::vector<double>& ours, const std::vector<double>& baseline) {
    bench::Interval interval = bench::BootstrapMedianRatio(ours, baseline);
    return bench::Fixed(bench::Median(ours) / bench::Median(baseline), 2) + "x (95% " +
           bench::Fixed(interval.low, 2) + "–" + bench::Fixed(interval.high, 2) + ")";
}

std::vector<double> AsDoubles(const std::vector<long>& values) {
    return std::vector<double>(values.begin(), values.end());
}

// The floor under a writer's pause: threads of this process that do nothing
// but Sleep the writers' pause through the layer, over a window as long as
// the children's. What a pause costs above it is the program's own work.
struct BareSleep {
    double cpuUs = 0;    // per Sleep
    double switches = 0; // voluntary, per Sleep
};

BareSleep BareSleepPer(int threads, int pauseMs, int seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> sleeps{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < threads; ++i)
        sleepers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                Sleep(static_cast<DWORD>(pauseMs));
                sleeps.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu = bench::ProcessCpuMicroseconds();
    long switches = VoluntarySwitches();
    long before = sleeps.load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    cpu = bench::ProcessCpuMicroseconds() - cpu;
    switches = VoluntarySwitches() - switches - 1; // less this thread's own sleep
    long slept = sleeps.load() - before;
    stop = true;
    for (std::thread& sleeper : sleepers) sleeper.join();
    if (slept <= 0) return {};
    return {cpu / static_cast<double>(slept), static_cast<double>(switches) / static_cast<double>(slept)};
}

// Resident memory per writer, and idle CPU with 100 writers; the children
// run side by side, as they sleep nearly all the time.
bool g_smoke = false;

void MemoryAndCpu(const char* self, int rounds, bench::Report& report) {
    const int kMemoryWriters = g_smoke ? 10 : 1000;
    const int kCpuWriters = g_smoke ? 10 : 100;
    const int kCpuSeconds = g_smoke ? 1 : 5;
    std::vector<double> noneKiB, manyKiB, perWriterKiB;
    std::vector<double> cpuPercent, idlePercent, cpuPerSleepUs;
    std::vector<long> sleepsPerWindow;
    int failures = 0;
    std::string lastError;
    std::vector<double> pauseMs, bareSleepUs, bareSwitches, switchesPerSleep;
    for (int round = 0; round < rounds; ++round) {
        // The pause the writers draw now: they seed with the time in seconds
        // before every draw, so it creeps by about 2 ms a minute and wraps
        // at 327 ms, whatever the layer does.
        srand(static_cast<unsigned>(time(nullptr)));
        pauseMs.push_back(rand() / 100);
        Child none = Start(self, {0, 0, 0, 1});
        Child many = Start(self, {kMemoryWriters, 0, 0, 1});
        Child idle = Start(self, {0, 0, kCpuSeconds, 1});
        Child busy = Start(self, {kCpuWriters, 0, kCpuSeconds, 1});
        // Not while the pause is 0: the sleepers would spin beside the children.
        if (pauseMs.back() >= 1) {
            BareSleep bare = BareSleepPer(kCpuWriters, static_cast<int>(pauseMs.back()), kCpuSeconds);
            bareSleepUs.push_back(bare.cpuUs);
            bareSwitches.push_back(bare.switches);
        }
        ChildResult rNone = Finish(none), rMany = Finish(many);
        ChildResult rIdle = Finish(idle), rBusy = Finish(busy);
        for (ChildResult* r : {&rNone, &rMany, &rIdle, &rBusy})
            if (!r->ok) {
                ++failures;
                lastError = r->error;
            }
        if (rNone.ok && rMany.ok) {
            noneKiB.push_back(static_cast<double>(rNone.rssKiB));
            manyKiB.push_back(static_cast<double>(rMany.rssKiB));
            perWriterKiB.push_back(static_cast<double>(rMany.rssKiB - rNone.rssKiB) / kMemoryWriters);
        }
        if (rIdle.ok && rBusy.ok) {
            idlePercent.push_back(100.0 * rIdle.cpuUs / rIdle.wallUs);
            cpuPercent.push_back(100.0 * rBusy.cpuUs / rBusy.wallUs);
            sleepsPerWindow.push_back(rBusy.sleeps);
            if (rBusy.sleeps > 0) {
                cpuPerSleepUs.push_back((rBusy.cpuUs - rIdle.cpuUs) / static_cast<double>(rBusy.sleeps));
                switchesPerSleep.push_back(static_cast<double>(rBusy.switches - rIdle.switches) /
                                           static_cast<double>(rBusy.sleeps));
            }
        }
    }

    double perWriter = bench::Median(perWriterKiB);
    double worstPerWriter = bench::Percentile(perWriterKiB, 100);
    report.Add({std::string("resident memory per writer, ") + kProgram + " (1000 writers minus none)",
                "none: " + bench::Fixed(bench::Median(noneKiB) / 1024, 1) + " MiB",
                bench::Fixed(perWriter, 1) + " KiB (worst of " + std::to_string(perWriterKiB.size()) +
                    " rounds " + bench::Fixed(worstPerWriter, 1) + " KiB)",
                "—", "≤ 64 KiB each",
                !perWriterKiB.empty() && worstPerWriter <= 64 ? "yes" : "no"});
    double cpu = bench::Median(cpuPercent);
    double perPause = bench::Median(cpuPerSleepUs);
    // 100 writers each pause 1000 / P times a second: 1% of a core is
    // 10 ms of CPU a second, so P must be at least cost x 10 µs/ms.
    double thresholdMs = perPause * 1e4 / kCpuWriters / 10;
    double worstCpu = bench::Percentile(cpuPercent, 100);
    report.Add({std::string("CPU with 100 idle writers for 5 s, ") + kProgram,
                "no writer, same 5 s: " + bench::Fixed(bench::Median(idlePercent), 3) + "%",
                bench::Fixed(cpu, 3) + "% of one core (worst of " + std::to_string(cpuPercent.size()) +
                    " windows " + bench::Fixed(worstCpu, 3) + "%) with the pause drawn then " +
                    bench::Fixed(bench::Median(pauseMs), 0) + " ms",
                bench::Fixed(perPause, 1) + " µs per pause (a bare Sleep of it by " +
                    std::to_string(kCpuWriters) + " threads: " + bench::Fixed(bench::Median(bareSleepUs), 1) +
                    " µs): under 1% only while the pause drawn is ≥ " + bench::Fixed(thresholdMs, 0) + " ms",
                // Guarded, one writer pauses at a time and every stamping hands the
                // guard over with a wake-up: the share of a core is the measure.
                kGuarded ? "< 1% of one core"
                         : "≤ 20 µs per pause, so under 1% of one core at 100 writers pausing ≥ 200 ms",
                kGuarded ? (!cpuPercent.empty() && worstCpu < 1 ? "yes" : "no")
                         : (!cpuPerSleepUs.empty() && perPause <= 20 ? "yes" : "no")});
    // The same pause against the machine's own: its floor, measured beside it.
    if (!kGuarded && !bareSleepUs.empty() && !cpuPerSleepUs.empty()) {
        double bare = bench::Median(bareSleepUs);
        report.Add({std::string("a writer's pause against a bare Sleep of it by as many plain threads, ") + kProgram,
                    "a bare Sleep, " + std::to_string(kCpuWriters) + " threads: " + bench::Fixed(bare, 1) + " µs CPU",
                    bench::Fixed(perPause, 1) + " µs CPU", bench::Fixed(perPause / bare, 2) + "x", "within 1.2x",
                    perPause <= 1.2 * bare ? "yes" : "no"});
    }

    std::ostringstream& d = report.Details();
    d << "### " << kProgram << ": resident memory and idle CPU\n\n"
      << rounds << " rounds; in each, four processes of the program run side by side: none and "
      << kMemoryWriters << " writers for VmRSS (read from /proc/self/status 1 s after the last "
      << "writer started), none and " << kCpuWriters << " writers for CPU (getrusage of the whole "
      << "process over " << kCpuSeconds << " s, the dialog in its event loop). Failed children: "
      << failures << (failures ? " (last: " + lastError + ")" : std::string()) << ".\n\n"
      << "| measure | distribution |\n|---|---|\n"
      << "| VmRSS, no writer (KiB) | " << bench::Distribution(noneKiB, "", 0) << " |\n"
      << "| VmRSS, " << kMemoryWriters << " writers (KiB) | " << bench::Distribution(manyKiB, "", 0) << " |\n"
      << "| per writer (KiB) | " << bench::Distribution(perWriterKiB, "", 1) << " |\n"
      << "| CPU, no writer (% of one core) | " << bench::Distribution(idlePercent, "", 3) << " |\n"
      << "| CPU, " << kCpuWriters << " writers (% of one core) | " << bench::Distribution(cpuPercent, "", 3) << " |\n"
      << "| writers' pauses (Sleep calls) in the window | " << bench::Distribution(AsDoubles(sleepsPerWindow), "", 0) << " |\n"
      << "| CPU per pause, above the idle process (µs) | " << bench::Distribution(cpuPerSleepUs, "", 1) << " |\n"
      << "| CPU per Sleep of the same pause, " << kCpuWriters << " threads of the benchmark doing nothing else (µs) | "
      << bench::Distribution(bareSleepUs, "", 1) << " |\n"
      << "| voluntary context switches per pause, above the idle process | "
      << bench::Distribution(switchesPerSleep, "", 2) << " |\n"
      << "| voluntary context switches per Sleep of the same pause, " << kCpuWriters << " threads of the benchmark | "
      << bench::Distribution(bareSwitches, "", 2) << " |\n"
      << "| pause the writers drew at the window's start (ms) | " << bench::Distribution(pauseMs, "", 0) << " |\n\n";
}

void UnguardedSnapshots(const char* self, int rounds, bench::Report& report) {
    const std::vector<int> counts = g_smoke ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 100, 1000};
    const int kSnapshots = g_smoke ? 2 : 200;
    std::map<int, std::vector<double>> samples;
    int failures = 0;
    std::string lastError;
    std::mt19937 shuffle(45);
    std::vector<int> order = counts;
    RunOne(self, {0, 10, 0, 1}); // warm the page cache
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (int writers : order) {
            ChildResult r = RunOne(self, {writers, kSnapshots, 0, 1});
            if (!r.ok) {
                ++failures;
                lastError = r.error;
                continue;
            }
            // The first snapshots of a process pay for the toolkit's first
            // layout and text shaping; a user pays them once.
            size_t warm = std::min<size_t>(10, r.snapshots.size());
            samples[writers].insert(samples[writers].end(), r.snapshots.begin() + static_cast<long>(warm),
                                    r.snapshots.end());
        }
    }
    const std::vector<double>& baseline = samples[0];
    for (int writers : {1, 100, 1000}) {
        const std::vector<double>& ours = samples[writers];
        bool goal = writers == 1000;
        report.Add({"Show Data in TorvaneBug, " + std::to_string(writers) +
                        (writers == 1 ? " writer" : " writers") + " (offscreen), click to ten texts set",
                    "0 writers " + bench::Fixed(bench::Median(baseline), 1) + " µs",
                    bench::Fixed(bench::Median(ours), 1) + " µs (p99 " +
                        bench::Fixed(bench::Percentile(ours, 99), 1) + " µs)",
                    Ratio(ours, baseline), goal ? "< 1 ms per snapshot at 1000 writers" : "report",
                    goal ? (!ours.empty() && bench::Median(ours) < 1000 ? "yes" : "no") : "—"});
    }
    std::ostringstream& d = report.Details();
    d << "### TorvaneBug: Show Data with many writers\n\n"
      << rounds << " rounds; each runs one process of the program per writer count, in shuffled "
      << "order. A process starts its writers with the Create Thread button, waits 1 s, then "
      << "presses Show Data " << kSnapshots << " times, 0–1 ms apart; the first 10 of each process "
      << "are left out. A snapshot is the press, from the mouse press to the handler's return with "
      << "the ten texts set. Failed processes: " << failures
      << (failures ? " (last: " + lastError + ")" : std::string()) << ".\n\n"
      << "| writers | snapshots | distribution (µs) | median / 0 writers |\n|---|---|---|---|\n";
    for (int writers : counts)
        d << "| " << writers << " | " << samples[writers].size() << " | "
          << bench::Distribution(samples[writers], "", 1) << " | "
          << bench::Fixed(bench::Median(samples[writers]) / bench::Median(baseline), 2) << "x |\n";
    d << "\n";
}

void GuardedSnapshots(const char* self, int rounds, bench::Report& report) {
    struct Count {
        int writers;
        int snapshots; // per process
    };
    const std::vector<Count> counts = g_smoke ? std::vector<Count>{{1, 1}, {2, 1}}
                                              : std::vector<Count>{{1, 30}, {2, 20}, {5, 10}, {10, 8}};
    struct Samples {
        std::vector<double> ms;
        std::vector<double> ahead;
        std::vector<double> waited;
        int overBound = 0;
        int overStampings = 0;
    };
    std::map<int, Samples> samples;
    int failures = 0;
    std::string lastError;
    for (int round = 0; round < rounds; ++round) {
        // Side by side: a snapshot here is nearly all waiting.
        std::vector<Child> children;
        for (const Count& c : counts) children.push_back(Start(self, {c.writers, c.snapshots, 0, 100}));
        for (size_t i = 0; i < counts.size(); ++i) {
            ChildResult r = Finish(children[i]);
            if (!r.ok) {
                ++failures;
                lastError = r.error;
                continue;
            }
            Samples& s = samples[counts[i].writers];
            double boundMs = counts[i].writers * kStampingMs;
            for (size_t k = 0; k < r.snapshots.size(); ++k) {
                double ms = r.snapshots[k] / 1000;
                s.ms.push_back(ms);
                if (ms > boundMs) ++s.overBound;
                if (k < r.askedAhead.size()) {
                    s.ahead.push_back(r.askedAhead[k]);
                    s.waited.push_back(static_cast<double>(r.stampingsWaited[k]));
                    if (r.stampingsWaited[k] > counts[i].writers) ++s.overStampings;
                }
            }
        }
    }
    for (const Count& c : counts) {
        Samples& s = samples[c.writers];
        double boundMs = c.writers * kStampingMs;
        double worst = bench::Percentile(s.ms, 100);
        report.Add({"Show Data in Torvane, " + std::to_string(c.writers) +
                        (c.writers == 1 ? " writer" : " writers") + ", click to ten texts set",
                    "bound " + std::to_string(c.writers) + " × 654 = " + bench::Fixed(boundMs, 0) + " ms",
                    "median " + bench::Fixed(bench::Median(s.ms), 0) + " ms, max " + bench::Fixed(worst, 0) +
                        " ms; " + std::to_string(s.overBound) + " of " + std::to_string(s.ms.size()) +
                        " above",
                    "max " + bench::Fixed(worst / boundMs, 2) + "x bound",
                    "never above the bound",
                    !s.ms.empty() && s.overBound == 0 && s.overStampings == 0 ? "yes" : "no"});
    }
    std::ostringstream& d = report.Details();
    d << "### Torvane: Show Data with many writers\n\n"
      << "Bound: when the reader asks for the guard, the writer holding it finishes its stamping "
      << "(two pauses of at most 327 ms) and each writer queued ahead gets one stamping first; a "
      << "writer that leaves queues behind the reader. With N writers at most N − 1 are queued "
      << "ahead: N × 654 ms of pauses, and at most N stampings waited for. " << rounds
      << " rounds; each runs one process per writer count, side by side, which presses Show Data "
      << "the given number of times, 0–100 ms apart. Stampings waited: the writers' leaves "
      << "between the reader's ask and its entry. Asking ahead: writers asking for the guard or "
      << "holding it at the reader's ask (counted before they queue, so an upper count). "
      << "Failed processes: " << failures << (failures ? " (last: " + lastError + ")" : std::string())
      << ".\n\n"
      << "| writers | snapshots | wait, click to ten texts set (ms) | bound (ms) | above | "
         "stampings waited | above N | asking ahead |\n|---|---|---|---|---|---|---|---|\n";
    for (const Count& c : counts) {
        Samples& s = samples[c.writers];
        d << "| " << c.writers << " | " << s.ms.size() << " | " << bench::Distribution(s.ms, "", 0)
          << " | " << bench::Fixed(c.writers * kStampingMs, 0) << " | " << s.overBound << " | "
          << bench::Distribution(s.waited, "", 0) << " | " << s.overStampings << " | "
          << bench::Distribution(s.ahead, "", 0) << " |\n";
    }
    d << "\n";
}

} // namespace

int main(int argc, char** argv) {
    int childWriters = bench::ArgValue(argc, argv, "--child-writers=", -1);
    if (childWriters >= 0) {
        ChildPlan plan;
        plan.writers = childWriters;
        plan.snapshots = bench::ArgValue(argc, argv, "--child-snapshots=", 0);
        plan.cpuSeconds = bench::ArgValue(argc, argv, "--child-cpu-seconds=", 0);
        plan.gapMs = bench::ArgValue(argc, argv, "--child-gap-ms=", 1);
        test::StartOffscreenToolkit(argc, argv);
        RunChild(plan);
        test::EndProcess(0);
    }

    bench::Report report(argc, argv);
    g_smoke = bench::ArgValue(argc, argv, "--smoke=", 0) != 0;
    int rounds = g_smoke ? 1 : bench::ArgValue(argc, argv, "--rounds=", kGuarded ? 3 : 8);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';

    if (kGuarded)
        GuardedSnapshots(self, rounds, report);
    else
        UnguardedSnapshots(self, rounds, report);
    MemoryAndCpu(self, g_smoke ? 1 : 3, report);
    return 0;
}
