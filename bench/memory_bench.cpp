// What watching a program's memory costs.
//
// - One access out of a controlled run: a counter incremented in a loop
//   (a read and a write each time) by code built watched, whose every access
//   calls the layer's hook, and by the same code built unwatched, both at
//   -O0, in one process, sampled in the same rounds in shuffled order.
// - Schedules a second: examples/contador as a series of random schedules
//   from one start, built watched (each read and write of the counter a
//   point) and unwatched (only the threads' starts and ends, and the wait).
//
// Usage: memory_bench [--report-dir=DIR] [--rounds=N] [--schedules=N]

#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" void WatchedIncrements(long n);
extern "C" void PlainIncrements(long n);

namespace {

constexpr long kPerSample = 200000;

double Since(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// Nanoseconds an access: two a increment.
double AccessNs(void (*increments)(long)) {
    auto start = std::chrono::steady_clock::now();
    increments(kPerSample);
    return Since(start) / kPerSample / 2;
}

// Milliseconds a schedule in a series of `count` random ones from one start.
double SeriesMs(const char* program, int count, const std::string& base) {
    std::vector<std::string> environment = {"THREAD_DEMOS_SCHEDULE=random:1",
                                            "THREAD_DEMOS_SCHEDULE_SERIES=" + std::to_string(count),
                                            "THREAD_DEMOS_SCHEDULE_OUT=" + base, "LD_BIND_NOW=1"};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        for (std::string& variable : environment) putenv(variable.data());
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = Since(start) / 1e6 / count;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "memory_bench: the series of %s failed\n", program);
        std::exit(1);
    }
    std::system(("rm -f '" + base + "'.*").c_str());
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    bench::Report report(argc, argv);
    const int rounds = bench::ArgValue(argc, argv, "--rounds=", 30);
    const int schedules = bench::ArgValue(argc, argv, "--schedules=", 200);

    std::vector<double> watched, plain;
    std::mt19937 shuffle(7);
    for (int round = -3; round < rounds * 10; ++round) {
        bool watchedFirst = shuffle() % 2 == 0;
        double first = AccessNs(watchedFirst ? WatchedIncrements : PlainIncrements);
        double second = AccessNs(watchedFirst ? PlainIncrements : WatchedIncrements);
        if (round < 0) continue; // warm-up
        watched.push_back(watchedFirst ? first : second);
        plain.push_back(watchedFirst ? second : first);
    }
    double watchedNs = bench::Median(watched), plainNs = bench::Median(plain);
    report.Add({"a watched access out of a controlled run (a counter's read or write, -O0)",
                "unwatched: " + bench::Fixed(plainNs, 2) + " ns", bench::Fixed(watchedNs, 2) + " ns",
                "+" + bench::Fixed(watchedNs - plainNs, 2) + " ns", "report", "—"});

    char folder[] = "/tmp/memory-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    std::vector<double> watchedSeries, plainSeries;
    for (int round = 0; round < std::max(1, rounds / 10); ++round) {
        watchedSeries.push_back(SeriesMs(CONTADOR_WATCHED_PATH, schedules, std::string(folder) + "/w"));
        plainSeries.push_back(SeriesMs(CONTADOR_PATH, schedules, std::string(folder) + "/p"));
    }
    rmdir(folder);
    double watchedRate = 1000.0 / bench::Median(watchedSeries), plainRate = 1000.0 / bench::Median(plainSeries);
    report.Add({"contador schedules a second, a series from one start, one core",
                "unwatched: " + bench::Fixed(plainRate, 0), "watched: " + bench::Fixed(watchedRate, 0),
                bench::Fixed(watchedRate / plainRate, 2) + "x", "report", "—"});

    report.Details() << "### Watching memory\n\n"
                     << "- one access, watched: " << bench::Distribution(watched, " ns", 2) << "\n"
                     << "- one access, unwatched: " << bench::Distribution(plain, " ns", 2) << "\n"
                     << "- contador, ms a schedule in a series of " << schedules
                     << ", watched: " << bench::Distribution(watchedSeries, " ms", 3)
                     << "; unwatched: " << bench::Distribution(plainSeries, " ms", 3) << "\n";
    return 0;
}
