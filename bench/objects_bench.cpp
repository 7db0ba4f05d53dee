// The kernel objects' uncontended take and give, each against the nearest
// standard primitive, and a wake-up handed from one thread to another, with
// Google Benchmark. Repetitions are interleaved at random; ratios are taken
// between medians of the same run. A second thread waits throughout, as in
// any program that has an object to share. Google Benchmark's flags pass
// through.
//
// Usage: objects_bench [--report-dir=DIR] [--benchmark_...]

#include "report.h"
#include "win32.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

void StdMutex(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(StdMutex);

void Mutex(benchmark::State& state) {
    HANDLE m = CreateMutexA(NULL, FALSE, NULL);
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}
BENCHMARK(Mutex);

void SlimLock(benchmark::State& state) {
    SRWLOCK lock = SRWLOCK_INIT;
    for (auto _ : state) {
        AcquireSRWLockExclusive(&lock);
        ReleaseSRWLockExclusive(&lock);
    }
}
BENCHMARK(SlimLock);

void StdSemaphore(benchmark::State& state) {
    std::counting_semaphore<> s(1);
    for (auto _ : state) {
        s.acquire();
        s.release();
    }
}
BENCHMARK(StdSemaphore);

void Semaphore(benchmark::State& state) {
    HANDLE s = CreateSemaphoreA(NULL, 1, 1, NULL);
    for (auto _ : state) {
        WaitForSingleObject(s, INFINITE);
        ReleaseSemaphore(s, 1, NULL);
    }
    CloseHandle(s);
}
BENCHMARK(Semaphore);

void Event(benchmark::State& state) {
    HANDLE e = CreateEventA(NULL, FALSE, FALSE, NULL);
    for (auto _ : state) {
        SetEvent(e);
        WaitForSingleObject(e, INFINITE);
    }
    CloseHandle(e);
}
BENCHMARK(Event);

void StdConditionNotify(benchmark::State& state) {
    std::condition_variable c;
    for (auto _ : state) c.notify_one();
}
BENCHMARK(StdConditionNotify);

void ConditionWake(benchmark::State& state) {
    CONDITION_VARIABLE c = CONDITION_VARIABLE_INIT;
    for (auto _ : state) WakeConditionVariable(&c);
}
BENCHMARK(ConditionWake);

// A wake-up handed back and forth: the time of one round trip between two
// threads, with the standard condition variable and with our event.
void StdConditionPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable c;
    int turn = 0;
    bool stop = false;
    std::thread other([&] {
        std::unique_lock lock(m);
        for (;;) {
            c.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            c.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        turn = 1;
        c.notify_all();
        c.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    c.notify_all();
    other.join();
}
BENCHMARK(StdConditionPingPong)->UseRealTime();

void EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventA(NULL, FALSE, FALSE, NULL), pong = CreateEventA(NULL, FALSE, FALSE, NULL);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop) return;
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    stop = true;
    SetEvent(ping);
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
}
BENCHMARK(EventPingPong)->UseRealTime();

void ConditionPingPong(benchmark::State& state) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    CONDITION_VARIABLE c = CONDITION_VARIABLE_INIT;
    int turn = 0;
    bool stop = false;
    std::thread other([&] {
        EnterCriticalSection(&section);
        for (;;) {
            while (turn != 1 && !stop) SleepConditionVariableCS(&c, &section, INFINITE);
            if (stop) break;
            turn = 0;
            WakeAllConditionVariable(&c);
        }
        LeaveCriticalSection(&section);
    });
    for (auto _ : state) {
        EnterCriticalSection(&section);
        turn = 1;
        WakeAllConditionVariable(&c);
        while (turn != 0) SleepConditionVariableCS(&c, &section, INFINITE);
        LeaveCriticalSection(&section);
    }
    EnterCriticalSection(&section);
    stop = true;
    LeaveCriticalSection(&section);
    WakeAllConditionVariable(&c);
    other.join();
    DeleteCriticalSection(&section);
}
BENCHMARK(ConditionPingPong)->UseRealTime();

void StdAtomicIncrement(benchmark::State& state) {
    std::atomic<long> value{0};
    for (auto _ : state) benchmark::DoNotOptimize(value.fetch_add(1) + 1);
}
BENCHMARK(StdAtomicIncrement);

void Interlocked(benchmark::State& state) {
    LONG volatile value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(InterlockedIncrement(&value));
}
BENCHMARK(Interlocked);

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
    std::promise<void> end;
    std::thread second([done = end.get_future()]() mutable { done.wait(); });

    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=20";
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
    end.set_value();
    second.join();

    struct Pair {
        const char* what;
        const char* ours;
        const char* baseline;
        const char* baselineName;
        double goal;
    };
    const Pair pairs[] = {
        {"uncontended WaitForSingleObject + ReleaseMutex", "Mutex", "StdMutex", "std::mutex lock + unlock", 2.0},
        {"uncontended AcquireSRWLockExclusive + Release", "SlimLock", "StdMutex", "std::mutex lock + unlock", 2.0},
        {"uncontended WaitForSingleObject + ReleaseSemaphore", "Semaphore", "StdSemaphore",
         "std::counting_semaphore acquire + release", 2.0},
        {"uncontended SetEvent + WaitForSingleObject", "Event", "StdSemaphore",
         "std::counting_semaphore acquire + release", 2.0},
        {"WakeConditionVariable with nobody asleep", "ConditionWake", "StdConditionNotify",
         "std::condition_variable notify_one", 2.0},
        {"a wake-up there and back, two events", "EventPingPong", "StdConditionPingPong",
         "std::condition_variable round trip", 1.5},
        {"a wake-up there and back, a condition variable on a section", "ConditionPingPong",
         "StdConditionPingPong", "std::condition_variable round trip", 1.5},
        {"InterlockedIncrement", "Interlocked", "StdAtomicIncrement", "std::atomic fetch_add", 2.0},
    };
    auto median = [&](const char* name) {
        auto it = keeper.medians.find(name);
        return it == keeper.medians.end() ? 0.0 : it->second;
    };
    std::ostringstream& d = report.Details();
    d << "### The kernel objects against the standard primitives, a second thread waiting\n\n"
      << "Google Benchmark, repetitions interleaved at random; medians of the repetitions, ns per "
         "pair (a round trip for the wake-ups).\n\n"
      << "| ours | median (ns) | baseline | median (ns) | ratio |\n|---|---|---|---|---|\n";
    for (const Pair& pair : pairs) {
        double ours = median(pair.ours), baseline = median(pair.baseline);
        if (ours <= 0 || baseline <= 0) continue;
        double ratio = ours / baseline;
        bench::Interval ci = bench::BootstrapMedianRatio(keeper.repetitions[pair.ours],
                                                         keeper.repetitions[pair.baseline]);
        report.Add({pair.what, std::string(pair.baselineName) + " " + bench::Fixed(baseline, 1) + " ns",
                    bench::Fixed(ours, 1) + " ns",
                    bench::Fixed(ratio, 2) + "x (95% " + bench::Fixed(ci.low, 2) + "–" + bench::Fixed(ci.high, 2) +
                        ")",
                    "≤ " + bench::Fixed(pair.goal, 1) + "x", ratio <= pair.goal ? "yes" : "no"});
        d << "| " << pair.what << " | " << bench::Fixed(ours, 2) << " | " << pair.baselineName << " | "
          << bench::Fixed(baseline, 2) << " | " << bench::Fixed(ratio, 2) << "x |\n";
    }
    d << "\n";
    return 0;
}
