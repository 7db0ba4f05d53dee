// Uncontended EnterCriticalSection + LeaveCriticalSection against the
// std::mutex and pthread mutex pair, with Google Benchmark. Repetitions are
// interleaved at random, and the ratio is taken between medians of the same
// run. Google Benchmark's own flags pass through.
//
// In a process of one thread the C library's mutex, and our section, leave
// out the locked instruction; --with-thread starts a second thread first
// (it waits until the end), as every program with a section to share has, so
// the pairs are measured as they run there.
//
// Usage: kernel_bench [--with-thread] [--report-dir=DIR] [--benchmark_...]

#include "report.h"
#include "win32.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

void StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(StdMutexLockUnlock);

void PthreadMutexLockUnlock(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}
BENCHMARK(PthreadMutexLockUnlock);

void CriticalSectionEnterLeave(benchmark::State& state) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(CriticalSectionEnterLeave);

// Shows the usual table and keeps every repetition and median by name.
class Keeper : public benchmark::ConsoleReporter {
public:
    Keeper() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

    std::map<std::string, std::vector<double>> repetitions;
    std::map<std::string, double> medians;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians[name] = run.GetAdjustedRealTime();
            } else if (!run.error_occurred) {
                repetitions[name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    bench::Report report(argc, argv);
    bool withThread = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--with-thread") == 0) {
            withThread = true;
            for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    std::promise<void> end;
    std::thread second;
    if (withThread) second = std::thread([done = end.get_future()]() mutable { done.wait(); });
    const char* setting = withThread ? ", a second thread waiting" : ", one thread";

    // Defaults that the command line can override: they come first.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=30";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string minTime = "--benchmark_min_time=0.05";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(minTime.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    benchmark::Shutdown();
    if (withThread) {
        end.set_value();
        second.join();
    }

    auto median = [&](const char* name) {
        auto it = keeper.medians.find(name);
        return it == keeper.medians.end() ? 0.0 : it->second;
    };
    double stdMutex = median("StdMutexLockUnlock");
    double pthread = median("PthreadMutexLockUnlock");
    double ours = median("CriticalSectionEnterLeave");
    if (stdMutex > 0 && ours > 0) {
        double ratio = ours / stdMutex;
        bench::Interval ci = bench::BootstrapMedianRatio(keeper.repetitions["CriticalSectionEnterLeave"],
                                                         keeper.repetitions["StdMutexLockUnlock"]);
        report.Add({std::string("uncontended EnterCriticalSection + LeaveCriticalSection") + setting,
                    "std::mutex lock + unlock " + bench::Fixed(stdMutex, 1) + " ns",
                    bench::Fixed(ours, 1) + " ns",
                    bench::Fixed(ratio, 2) + "x (95% " + bench::Fixed(ci.low, 2) + "–" +
                        bench::Fixed(ci.high, 2) + ")",
                    "≤ 2x", ratio <= 2.0 ? "yes" : "no"});
    }

    std::ostringstream& d = report.Details();
    d << "### Uncontended lock and unlock" << setting << "\n\n"
      << "Google Benchmark, repetitions interleaved at random; medians of the repetitions, ns "
         "per lock + unlock pair.\n\n"
      << "| pair | median (ns) | / std::mutex |\n|---|---|---|\n";
    for (const auto& [name, value] :
         {std::pair<const char*, double>{"std::mutex lock + unlock", stdMutex},
          {"pthread_mutex_lock + unlock", pthread},
          {"EnterCriticalSection + LeaveCriticalSection", ours}})
        d << "| " << name << " | " << bench::Fixed(value, 2) << " | "
          << bench::Fixed(value / stdMutex, 2) << "x |\n";
    d << "\n";
    return 0;
}
