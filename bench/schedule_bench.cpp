// What the controlled scheduler costs.
//
// - Off (THREAD_DEMOS_SCHEDULE unset): an uncontended EnterCriticalSection +
//   LeaveCriticalSection and a rand(), in the layer as built against the
//   same sources with the scheduler's hooks compiled out, both loaded into
//   one process and sampled in the same rounds, in shuffled order.
// - A decision: schedule_child under random:SEED, two threads that do
//   nothing but Sleep(0), so the run is all decisions and hand-overs.
// - Schedules a second on one core: Quillet whole, and TorvaneBug offscreen
//   with two writers created at 0 and a snapshot at 1 s, one after another,
//   as a process a schedule and as a series from one start, forked, and as
//   a series in one process; Quillet's beside its decisions alone, and its
//   forked schedule beside a bare fork with as many threads.
// - Torvane's scenario over 100,000 schedules (--torvane-schedules=N), in
//   series on up to 8 cores: not one snapshot may be mixed.
//
// Usage: schedule_bench [--report-dir=DIR] [--rounds=N] [--schedules=N] [--torvane-schedules=N]

#include "loaded_layer.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <future>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPerSample = 20000;

struct Layer {
    void (*initialize)(void*);
    void (*enter)(void*);
    void (*leave)(void*);
    int (*random)();
    alignas(64) CRITICAL_SECTION section;
};

Layer Load(const char* path) {
    bench::LoadedLayer library("schedule_bench", path);
    Layer layer{};
    layer.initialize = library.Get<void(void*)>("InitializeCriticalSection");
    layer.enter = library.Get<void(void*)>("EnterCriticalSection");
    layer.leave = library.Get<void(void*)>("LeaveCriticalSection");
    layer.random = library.Get<int()>("rand");
    layer.initialize(&layer.section);
    return layer;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

double PairNs(Layer& layer) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerSample; ++i) {
        layer.enter(&layer.section);
        layer.leave(&layer.section);
    }
    return Since(start) / kPerSample;
}

double RandNs(Layer& layer) {
    auto start = std::chrono::steady_clock::now();
    int sink = 0;
    for (int i = 0; i < kPerSample; ++i) sink += layer.random();
    volatile int keep = sink;
    (void)keep;
    return Since(start) / kPerSample;
}

// Runs a program with the environment given, its output to a pipe it is read
// from; returns the output, or exits when the program fails.
std::string Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "schedule_bench: %s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return output;
}

// Milliseconds a schedule, one after another.
std::vector<double> ScheduleMs(const std::string& program, std::vector<std::string> environment, int count) {
    std::vector<double> times;
    for (int seed = 1; seed <= count; ++seed) {
        std::vector<std::string> withSeed = environment;
        withSeed.push_back("THREAD_DEMOS_SCHEDULE=random:" + std::to_string(seed));
        auto start = std::chrono::steady_clock::now();
        Run({program}, withSeed);
        times.push_back(Since(start) / 1e6);
    }
    return times;
}

// Milliseconds a bare fork on one core, as a forked schedule runs: the child
// starts and joins as many threads as the schedule starts, and ends.
double BareForkMs(int threads, int count) {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (int cpu = sched_getcpu(); cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid < 0) std::exit(1);
        if (pid == 0) {
            std::vector<pthread_t> started(static_cast<std::size_t>(threads));
            for (pthread_t& thread : started)
                if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) _exit(1);
            for (pthread_t& thread : started) pthread_join(thread, nullptr);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    }
    double ms = Since(start) / 1e6 / std::max(1, count);
    sched_setaffinity(0, sizeof before, &before);
    return ms;
}

// Milliseconds a schedule in a series of count from one start, run the way
// asked (in-process or fork).
double SeriesMs(const std::string& program, std::vector<std::string> environment, int count, const std::string& base,
                const std::string& way = "fork") {
    environment.push_back("THREAD_DEMOS_SCHEDULE_SERIES_WAY=" + way);
    environment.push_back("THREAD_DEMOS_SCHEDULE=random:1");
    environment.push_back("THREAD_DEMOS_SCHEDULE_SERIES=" + std::to_string(count));
    environment.push_back("THREAD_DEMOS_SCHEDULE_OUT=" + base);
    environment.push_back("LD_BIND_NOW=1"); // as explore.sh runs a series
    auto start = std::chrono::steady_clock::now();
    Run({program}, environment);
    return Since(start) / 1e6 / count;
}

// The decisions of a schedule file: its last step's number.
int StepsOf(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    int last = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, file))
        if (line[0] >= '1' && line[0] <= '9') last = std::atoi(line);
    std::fclose(file);
    return last;
}

struct Sweep {
    int schedules = 0;
    int snapshots = 0;
    int mixed = 0;
};

// One series of Torvane's scenario, its files read and removed.
Sweep TorvaneSeries(int first, int count, long long calendarOffset, const std::string& base) {
    Run({TORVANE_PATH}, {"QT_QPA_PLATFORM=offscreen", "THREAD_DEMOS_SCHEDULE_INPUTS=create@0 create@0 show@1000",
                         "THREAD_DEMOS_SCHEDULE=random:" + std::to_string(first),
                         "THREAD_DEMOS_SCHEDULE_SERIES=" + std::to_string(count), "THREAD_DEMOS_SCHEDULE_OUT=" + base,
                         "LD_BIND_NOW=1",
                         "THREAD_DEMOS_SCHEDULE_CALENDAR=" + std::to_string(1767225600 + calendarOffset)});
    Sweep sweep;
    for (int seed = first; seed < first + count; ++seed) {
        std::string file = base + "." + std::to_string(seed);
        FILE* in = std::fopen(file.c_str(), "r");
        if (in == nullptr) continue;
        ++sweep.schedules;
        char line[512];
        while (std::fgets(line, sizeof line, in)) {
            std::string text = line;
            if (!text.starts_with("= command 1011 set ")) continue;
            ++sweep.snapshots;
            if (text.find("; not all equal") != std::string::npos) ++sweep.mixed;
        }
        std::fclose(in);
        std::remove(file.c_str());
        std::remove((file + ".out").c_str());
    }
    std::remove((base + ".series").c_str());
    return sweep;
}

} // namespace

int main(int argc, char** argv) {
    bench::Report report(argc, argv);
    int rounds = bench::ArgValue(argc, argv, "--rounds=", 60);
    int schedules = bench::ArgValue(argc, argv, "--schedules=", 200);
    int torvaneSchedules = bench::ArgValue(argc, argv, "--torvane-schedules=", 100000);

    // Off.
    Layer ours = Load(HOOKED_KERNEL);
    Layer without = Load(UNHOOKED_KERNEL);
    std::vector<double> pairOurs, pairWithout, randOurs, randWithout;
    std::mt19937 shuffle(12345);
    for (int round = -3; round < rounds; ++round) {
        int order[4] = {0, 1, 2, 3};
        std::shuffle(order, order + 4, shuffle);
        for (int which : order) {
            double v = which == 0 ? PairNs(ours) : which == 1 ? PairNs(without) : which == 2 ? RandNs(ours) : RandNs(without);
            if (round < 0) continue;
            (which == 0 ? pairOurs : which == 1 ? pairWithout : which == 2 ? randOurs : randWithout).push_back(v);
        }
    }
    for (auto [what, o, w] : {std::tuple{"Enter+Leave, uncontended, scheduler off", &pairOurs, &pairWithout},
                              std::tuple{"rand(), scheduler off", &randOurs, &randWithout}}) {
        bench::Interval interval = bench::BootstrapMedianRatio(*o, *w);
        double ratio = bench::Median(*o) / bench::Median(*w);
        report.Add({what, bench::Fixed(bench::Median(*w), 1) + " ns (hooks compiled out)",
                    bench::Fixed(bench::Median(*o), 1) + " ns",
                    bench::Fixed(ratio, 3) + "x (95% " + bench::Fixed(interval.low, 3) + "–" +
                        bench::Fixed(interval.high, 3) + ")",
                    "within noise", bench::WithinNoise(ratio, interval) ? "yes" : "no"});
    }

    // A decision.
    std::vector<double> decisionNs;
    for (int seed = 1; seed <= 15; ++seed) {
        std::string output = Run({SCHEDULE_CHILD_PATH, "20000"}, {"THREAD_DEMOS_SCHEDULE=random:" + std::to_string(seed)});
        int decisions = 0;
        double ns = 0;
        if (std::sscanf(output.c_str(), "decisions %d ns %lf", &decisions, &ns) != 2 || decisions == 0) {
            std::fprintf(stderr, "schedule_bench: the child said %s\n", output.c_str());
            return 1;
        }
        decisionNs.push_back(ns / decisions / 1000.0);
    }
    double decision = bench::Median(decisionNs);
    report.Add({"a decision (two threads, Sleep(0) each step)", "—", bench::Fixed(decision, 2) + " µs", "—", "≤ 10 µs",
                decision <= 10 ? "yes" : "no"});

    // Schedules a second.
    std::vector<double> quillet = ScheduleMs(QUILLET_PATH, {}, schedules);
    std::vector<double> dialog = ScheduleMs(
        TORVANEBUG_PATH, {"QT_QPA_PLATFORM=offscreen", "THREAD_DEMOS_SCHEDULE_INPUTS=create@0 create@0 show@1000"},
        schedules / 2);
    double quilletRate = 1000.0 / bench::Median(quillet);
    double dialogRate = 1000.0 / bench::Median(dialog);
    // The same, forked from one start.
    // In memory where it can be, as explore.sh keeps its files.
    std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/schedule_bench.XXXXXX" : "/tmp/schedule_bench.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    std::vector<double> quilletSeries, dialogSeries, quilletInProcess, dialogInProcess, bareFork;
    constexpr int kQuilletThreads = 4; // besides main
    for (int round = 0; round < 5; ++round) {
        bareFork.push_back(BareForkMs(kQuilletThreads, schedules));
        quilletSeries.push_back(SeriesMs(QUILLET_PATH, {}, schedules, std::string(folder) + "/q"));
        quilletInProcess.push_back(SeriesMs(QUILLET_PATH, {}, schedules, std::string(folder) + "/p", "in-process"));
        dialogSeries.push_back(SeriesMs(
            TORVANEBUG_PATH, {"QT_QPA_PLATFORM=offscreen", "THREAD_DEMOS_SCHEDULE_INPUTS=create@0 create@0 show@1000"},
            schedules / 2, std::string(folder) + "/t"));
        dialogInProcess.push_back(SeriesMs(
            TORVANEBUG_PATH, {"QT_QPA_PLATFORM=offscreen", "THREAD_DEMOS_SCHEDULE_INPUTS=create@0 create@0 show@1000"},
            schedules / 2, std::string(folder) + "/d", "in-process"));
    }

    // The floor of an in-process schedule: its decisions alone, as many as
    // the schedules of the last series took.
    double quilletSteps = 0;
    for (int seed = 1; seed <= schedules; ++seed)
        quilletSteps += StepsOf(std::string(folder) + "/p." + std::to_string(seed));
    quilletSteps /= std::max(1, schedules);

    // Torvane's scenario, never mixed: series of 500, as many at once as
    // there are cores (at most 8), each series at another calendar second.
    constexpr int kSeries = 500;
    unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    Sweep total;
    auto sweepStart = std::chrono::steady_clock::now();
    for (int first = 1; first <= torvaneSchedules; first += kSeries * static_cast<int>(cores)) {
        std::vector<std::future<Sweep>> running;
        for (unsigned c = 0; c < cores; ++c) {
            int from = first + static_cast<int>(c) * kSeries;
            if (from > torvaneSchedules) break;
            int count = std::min(kSeries, torvaneSchedules - from + 1);
            running.push_back(std::async(std::launch::async, TorvaneSeries, from, count, from / kSeries,
                                         std::string(folder) + "/v" + std::to_string(c)));
        }
        for (auto& r : running) {
            Sweep part = r.get();
            total.schedules += part.schedules;
            total.snapshots += part.snapshots;
            total.mixed += part.mixed;
        }
    }
    double sweepSeconds = Since(sweepStart) / 1e9;
    if (torvaneSchedules > 0)
        report.Add({"Torvane: two writers at 0, a snapshot at 1 s, every schedule", "—",
                    std::to_string(total.mixed) + " mixed of " + std::to_string(total.snapshots) + " snapshots in " +
                        std::to_string(total.schedules) + " schedules, " + bench::Fixed(sweepSeconds, 1) + " s on " +
                        std::to_string(cores) + " cores",
                    "—", "0 mixed in 100,000", total.mixed == 0 && total.schedules >= 100000 ? "yes" : "no"});
    std::system(("rm -rf " + folder).c_str());
    double quilletSeriesRate = 1000.0 / bench::Median(quilletSeries);
    double dialogSeriesRate = 1000.0 / bench::Median(dialogSeries);
    report.Add({"Quillet schedules a second, one core", "a process a schedule: " + bench::Fixed(quilletRate, 0),
                "a series from one start: " + bench::Fixed(quilletSeriesRate, 0),
                bench::Fixed(quilletSeriesRate / quilletRate, 1) + "x", "≥ 2000",
                quilletSeriesRate >= 2000 ? "yes" : "no"});
    double inProcessRate = 1000.0 / bench::Median(quilletInProcess);
    report.Add({"Quillet schedules a second, one core, in one process", "a series forked: " + bench::Fixed(quilletSeriesRate, 0),
                "a series in one process: " + bench::Fixed(inProcessRate, 0),
                bench::Fixed(inProcessRate / quilletSeriesRate, 1) + "x", "≥ 5x the forked series",
                inProcessRate >= 5 * quilletSeriesRate ? "yes" : "no"});
    double bareMs = bench::Median(bareFork);
    double forkedMs = bench::Median(quilletSeries);
    report.Add({"Quillet schedule of a forked series against a bare fork with its threads, one core",
                "a bare fork, " + std::to_string(kQuilletThreads) + " threads started and joined, exit: " +
                    bench::Fixed(bareMs * 1000, 1) + " µs",
                bench::Fixed(forkedMs * 1000, 1) + " µs", bench::Fixed(forkedMs / bareMs, 2) + "x",
                "the ratio (the machine's fork is its floor)", "—"});
    double floorMs = quilletSteps * decision / 1000.0;
    double inProcessMs = bench::Median(quilletInProcess);
    report.Add({"Quillet schedule in one process against its decisions alone",
                "decisions alone: " + bench::Fixed(quilletSteps, 1) + " × " + bench::Fixed(decision, 2) +
                    " µs = " + bench::Fixed(floorMs * 1000, 1) + " µs",
                bench::Fixed(inProcessMs * 1000, 1) + " µs", bench::Fixed(inProcessMs / floorMs, 1) + "x",
                "within 1.5x", inProcessMs <= 1.5 * floorMs ? "yes" : "no"});
    report.Add({"TorvaneBug schedules a second offscreen, one core", "a process a schedule: " + bench::Fixed(dialogRate, 0),
                "a series from one start: " + bench::Fixed(dialogSeriesRate, 0),
                bench::Fixed(dialogSeriesRate / dialogRate, 1) + "x", "≥ 300", dialogSeriesRate >= 300 ? "yes" : "no"});
    double dialogInProcessRate = 1000.0 / bench::Median(dialogInProcess);
    report.Add({"TorvaneBug schedules a second offscreen, one core, in one process",
                "a process a schedule: " + bench::Fixed(dialogRate, 0) +
                    "; a series forked: " + bench::Fixed(dialogSeriesRate, 0),
                "a series in one process: " + bench::Fixed(dialogInProcessRate, 0),
                bench::Fixed(dialogInProcessRate / dialogSeriesRate, 1) + "x", "≥ 3x the forked series",
                dialogInProcessRate >= 3 * dialogSeriesRate ? "yes" : "no"});

    report.Details() << "Scheduler off, per call: Enter+Leave " << bench::Distribution(pairOurs, "ns")
                     << " (hooks compiled out: " << bench::Distribution(pairWithout, "ns") << "); rand() "
                     << bench::Distribution(randOurs, "ns") << " (compiled out: " << bench::Distribution(randWithout, "ns")
                     << ").\n\n"
                     << "A decision, 15 runs of 40,006 decisions: " << bench::Distribution(decisionNs, "µs", 2)
                     << ". Each includes the hand-over to the picked thread when it is another (about half of them).\n\n"
                     << "A schedule, process start to exit: Quillet " << bench::Distribution(quillet, "ms", 2)
                     << "; TorvaneBug offscreen (create@0 create@0 show@1000, about 1.5 s of virtual time) "
                     << bench::Distribution(dialog, "ms", 2) << ".\n\n"
                     << "A schedule in a series from one start (5 series; Quillet " << schedules << " schedules each, "
                     << "TorvaneBug " << schedules / 2 << "): Quillet " << bench::Distribution(quilletSeries, "ms", 2)
                     << "; TorvaneBug " << bench::Distribution(dialogSeries, "ms", 2) << ".\n\n"
                     << "A schedule in a series in one process (5 series of " << schedules << "): Quillet "
                     << bench::Distribution(quilletInProcess, "ms", 3) << "; " << bench::Fixed(quilletSteps, 1)
                     << " decisions a schedule. TorvaneBug (5 series of " << schedules / 2
                     << "; the toolkit started and the window built once, the dialog made anew in it each schedule): "
                     << bench::Distribution(dialogInProcess, "ms", 3) << ".\n\n"
                     << "A bare fork on one core, its child starting and joining " << kQuilletThreads
                     << " threads (5 rounds of " << schedules << ", beside the series): "
                     << bench::Distribution(bareFork, "ms", 3) << ".\n";
    return 0;
}
