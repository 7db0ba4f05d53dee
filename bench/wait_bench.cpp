// From a thread's end to its waiter running again: WaitForMultipleObjects
// (wait-any over 4 and over 64 handles) against a condition-variable wake and
// std::thread::join, sampled in the same rounds in shuffled order so that the
// machine's drift falls on all of them alike; once as the scheduler places the
// threads, once with waiter and ending thread pinned to two different CPUs.
// Then the CPU that a waiting thread burns over a one-second wait, which is
// where polling would show.
//
// Usage: wait_bench [--rounds=N] [--report-dir=DIR]

#include "report.h"
#include "win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// ---------------------------------------------------------------------------
// Every ending thread gives the waiter time to fall asleep, checks that it
// has (its state in /proc), and only then takes the time and ends. A waiter
// still on its way into the wait would make a wake look cheaper than it is.

pid_t g_waiterTid = 0;
std::atomic<int> g_waiterAwake{0}; // samples where the waiter never slept

bool WaiterAsleep() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(g_waiterTid));
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    char text[512];
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    const char* close = std::strrchr(text, ')'); // the name may hold spaces
    return close && close[1] == ' ' && close[2] == 'S';
}

// Which CPU each side was on at its stamp: a waiter woken onto the ending
// thread's CPU runs only once that thread has left it. One sample runs at a
// time, and the wait orders the two writes before the read.
int g_enderCpu = -1;
int g_waiterCpu = -1;

// With two CPUs chosen, the waiter runs on the first and every ending thread
// on the second, so each wake crosses CPUs and the waiter need not wait for
// the ending thread to finish its exit on a CPU they share.
int g_waiterPin = -1;
int g_enderPin = -1;

cpu_set_t g_allowed; // the CPUs the process may use, as it started

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void Unpin() {
    sched_setaffinity(0, sizeof g_allowed, &g_allowed);
}

Clock::time_point SettleThenStamp() {
    if (g_enderPin >= 0) PinTo(g_enderPin);
    std::this_thread::sleep_for(1ms);
    int tries = 0;
    while (!WaiterAsleep() && ++tries < 50) std::this_thread::sleep_for(200us);
    if (tries == 50) g_waiterAwake.fetch_add(1);
    g_enderCpu = sched_getcpu();
    return Clock::now();
}

Clock::time_point Woke() {
    Clock::time_point now = Clock::now();
    g_waiterCpu = sched_getcpu();
    return now;
}

// ---------------------------------------------------------------------------
// Threads that stay running, to fill the other slots of a wait. They sleep on
// a futex until the program ends.

std::atomic<bool> g_releaseParked{false};
std::vector<HANDLE> g_parked;

unsigned __stdcall ParkedThread(void*) {
    g_releaseParked.wait(false);
    return 0;
}

void StartParked(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        HANDLE h = (HANDLE)_beginthreadex(NULL, 0, ParkedThread, NULL, 0, NULL);
        if (!h) {
            std::fprintf(stderr, "wait_bench: thread start failed, error %u\n", GetLastError());
            std::exit(1);
        }
        g_parked.push_back(h);
    }
}

void EndParked() {
    g_releaseParked = true;
    g_releaseParked.notify_all();
    if (WaitForMultipleObjects(static_cast<DWORD>(g_parked.size()), g_parked.data(), TRUE, 10000) !=
        WAIT_OBJECT_0)
        std::fprintf(stderr, "wait_bench: parked threads did not end\n");
    for (HANDLE h : g_parked) CloseHandle(h);
}

// ---------------------------------------------------------------------------
// One sample of each way to wait; each returns microseconds from the ending
// thread's last time stamp to the waiter's first.

double SampleConditionVariable(bool notifyUnderLock) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Clock::time_point stamp;
    std::thread ender([&] {
        Clock::time_point t = SettleThenStamp();
        std::unique_lock lock(m);
        stamp = t;
        done = true;
        if (notifyUnderLock) cv.notify_one();
        lock.unlock();
        if (!notifyUnderLock) cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    Clock::time_point woke = Woke();
    lock.unlock();
    ender.join();
    return Microseconds(woke - stamp);
}

double SampleJoin() {
    Clock::time_point stamp;
    std::thread ender([&] { stamp = SettleThenStamp(); });
    ender.join();
    return Microseconds(Woke() - stamp);
}

struct EnderStamp {
    Clock::time_point stamp;
};

unsigned __stdcall EndingThread(void* raw) {
    static_cast<EnderStamp*>(raw)->stamp = SettleThenStamp();
    return 7;
}

// The ending thread sits in the last slot: the whole set is scanned.
double SampleWaitAny(DWORD count) {
    HANDLE set[MAXIMUM_WAIT_OBJECTS];
    std::copy(g_parked.begin(), g_parked.begin() + (count - 1), set);
    EnderStamp ender;
    set[count - 1] = (HANDLE)_beginthreadex(NULL, 0, EndingThread, &ender, 0, NULL);
    if (!set[count - 1]) {
        std::fprintf(stderr, "wait_bench: thread start failed, error %u\n", GetLastError());
        std::exit(1);
    }
    DWORD result = WaitForMultipleObjects(count, set, FALSE, INFINITE);
    Clock::time_point woke = Woke();
    if (result != WAIT_OBJECT_0 + count - 1) {
        std::fprintf(stderr, "wait_bench: wait gave %u, expected %u\n", result, count - 1);
        std::exit(1);
    }
    CloseHandle(set[count - 1]);
    return Microseconds(woke - ender.stamp);
}

struct Way {
    const char* name;
    std::function<double()> sample;
};

struct Samples {
    std::vector<double> us;
    int sameCpu = 0; // samples where the waiter woke on the ending thread's CPU
};

// Rounds of one sample of every way each, in shuffled order.
std::vector<Samples> RunRounds(const std::vector<Way>& ways, int warmUp, int rounds) {
    std::vector<Samples> samples(ways.size());
    std::mt19937 shuffle(2024);
    std::vector<size_t> order(ways.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < warmUp + rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (size_t i : order) {
            double us = ways[i].sample();
            if (round < warmUp) continue;
            samples[i].us.push_back(us);
            if (g_waiterCpu == g_enderCpu) ++samples[i].sameCpu;
        }
    }
    return samples;
}

// ---------------------------------------------------------------------------
// CPU of a waiting thread over a wait of about one second.

double ThreadCpuMicroseconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

unsigned __stdcall SleepOneSecond(void*) {
    Sleep(1000);
    return 0;
}

// Each case starts what it waits for, reads the clock with `startCpu` just
// before its wait, and returns when the wait does: thread starts stay out.
using StartCpu = std::function<void()>;

struct CpuCase {
    const char* name;
    bool ours;
    std::function<void(const StartCpu&)> wait;
    double worstCpuUs = 0;
    double worstWallMs = 0;
};

HANDLE StartSleeper() {
    HANDLE h = (HANDLE)_beginthreadex(NULL, 0, SleepOneSecond, NULL, 0, NULL);
    if (!h) {
        std::fprintf(stderr, "wait_bench: thread start failed, error %u\n", GetLastError());
        std::exit(1);
    }
    return h;
}

void WaitAnyWithSleeper(DWORD count, DWORD timeoutMs, const StartCpu& startCpu) {
    HANDLE set[MAXIMUM_WAIT_OBJECTS];
    std::copy(g_parked.begin(), g_parked.begin() + (count - 1), set);
    set[count - 1] = StartSleeper();
    startCpu();
    DWORD result = WaitForMultipleObjects(count, set, FALSE, timeoutMs);
    if (result != WAIT_OBJECT_0 + count - 1) std::fprintf(stderr, "wait_bench: wait gave %u\n", result);
    CloseHandle(set[count - 1]);
}

std::vector<CpuCase> CpuCases() {
    return {
        {"WaitForMultipleObjects, any of 4, INFINITE", true,
         [](const StartCpu& start) { WaitAnyWithSleeper(4, INFINITE, start); }},
        {"WaitForMultipleObjects, any of 64, INFINITE", true,
         [](const StartCpu& start) { WaitAnyWithSleeper(64, INFINITE, start); }},
        {"WaitForMultipleObjects, any of 4, 10 s time-out", true,
         [](const StartCpu& start) { WaitAnyWithSleeper(4, 10000, start); }},
        {"WaitForSingleObject, INFINITE", true,
         [](const StartCpu& start) {
             HANDLE h = StartSleeper();
             start();
             WaitForSingleObject(h, INFINITE);
             CloseHandle(h);
         }},
        {"baseline: condition-variable wait", false,
         [](const StartCpu& start) {
             std::mutex m;
             std::condition_variable cv;
             bool done = false;
             std::thread t([&] {
                 Sleep(1000);
                 std::lock_guard lock(m);
                 done = true;
                 cv.notify_one();
             });
             start();
             std::unique_lock lock(m);
             cv.wait(lock, [&] { return done; });
             lock.unlock();
             t.join();
         }},
        // What the measure shows for a wait that polls every millisecond: if
        // this stayed under the goal the measure could not see polling.
        {"control: poll with a zero time-out and Sleep(1)", false,
         [](const StartCpu& start) {
             HANDLE set[4] = {g_parked[0], g_parked[1], g_parked[2], StartSleeper()};
             start();
             while (WaitForMultipleObjects(4, set, FALSE, 0) == WAIT_TIMEOUT) Sleep(1);
             CloseHandle(set[3]);
         }},
    };
}

void MeasureCpu(std::vector<CpuCase>& cases, int repeats) {
    for (int r = 0; r < repeats; ++r) {
        std::vector<std::thread> waiters;
        for (CpuCase& c : cases)
            waiters.emplace_back([&c] {
                double cpu0 = 0;
                Clock::time_point wall0;
                c.wait([&] {
                    wall0 = Clock::now();
                    cpu0 = ThreadCpuMicroseconds();
                });
                double cpu = ThreadCpuMicroseconds() - cpu0;
                double wallMs = Microseconds(Clock::now() - wall0) / 1000;
                c.worstCpuUs = std::max(c.worstCpuUs, cpu);
                c.worstWallMs = std::max(c.worstWallMs, wallMs);
            });
        for (std::thread& t : waiters) t.join();
    }
}

// The whole process over one lone wait: a layer that polled on a helper
// thread of its own would show here and not in the waiter's CPU.
double ProcessCpuOverLoneWait() {
    double cpu0 = 0;
    WaitAnyWithSleeper(64, INFINITE, [&] { cpu0 = bench::ProcessCpuMicroseconds(); });
    return bench::ProcessCpuMicroseconds() - cpu0;
}

} // namespace

int main(int argc, char** argv) {
    bench::Report report(argc, argv);
    int rounds = bench::ArgValue(argc, argv, "--rounds=", 1000);
    constexpr int kWarmUpRounds = 50;

    g_waiterTid = gettid();
    sched_getaffinity(0, sizeof g_allowed, &g_allowed);
    StartParked(MAXIMUM_WAIT_OBJECTS - 1);

    // Index order matters below: 0 and 1 are the condition-variable baselines.
    const std::vector<Way> ways = {
        {"condition variable, notify after unlock", [] { return SampleConditionVariable(false); }},
        {"condition variable, notify under the lock", [] { return SampleConditionVariable(true); }},
        {"std::thread::join", SampleJoin},
        {"WaitForMultipleObjects, any of 4", [] { return SampleWaitAny(4); }},
        {"WaitForMultipleObjects, any of 64", [] { return SampleWaitAny(64); }},
    };
    constexpr size_t kJoin = 2;
    constexpr size_t kOurs[] = {3, 4};

    struct Placement {
        std::string name;
        std::vector<Samples> samples;
    };
    std::vector<Placement> placements;
    placements.push_back({"as the scheduler places them", RunRounds(ways, kWarmUpRounds, rounds)});
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &g_allowed)) cpus.push_back(cpu);
    if (cpus.size() == 2) {
        g_waiterPin = cpus[0];
        g_enderPin = cpus[1];
        PinTo(g_waiterPin);
        placements.push_back({"waiter on CPU " + std::to_string(cpus[0]) + ", ending thread on CPU " +
                                  std::to_string(cpus[1]),
                              RunRounds(ways, kWarmUpRounds, rounds)});
        Unpin();
        g_waiterPin = g_enderPin = -1;
    }

    std::vector<CpuCase> cpuCases = CpuCases();
    constexpr int kCpuRepeats = 3;
    MeasureCpu(cpuCases, kCpuRepeats);
    double processCpu = ProcessCpuOverLoneWait();
    EndParked();

    // Per placement, the baseline is the quicker of the two condition-variable wakes.
    auto baseline = [](const Placement& p) -> const std::vector<double>& {
        return bench::Median(p.samples[0].us) <= bench::Median(p.samples[1].us) ? p.samples[0].us
                                                                                : p.samples[1].us;
    };
    for (size_t w : kOurs) {
        std::string baselines, medians, ratios;
        bool met = true;
        for (const Placement& p : placements) {
            const std::vector<double>& cv = baseline(p);
            const std::vector<double>& ours = p.samples[w].us;
            double ratio = bench::Median(ours) / bench::Median(cv);
            bench::Interval ci = bench::BootstrapMedianRatio(ours, cv);
            met = met && ratio <= 1.5;
            std::string sep = baselines.empty() ? "" : "; pinned apart: ";
            baselines += sep + "cv wake " + bench::Fixed(bench::Median(cv), 1) + " µs, join " +
                         bench::Fixed(bench::Median(p.samples[kJoin].us), 1) + " µs";
            medians += sep + bench::Fixed(bench::Median(ours), 1) + " µs";
            ratios += sep + bench::Fixed(ratio, 2) + "x cv (95% " + bench::Fixed(ci.low, 2) + "–" +
                      bench::Fixed(ci.high, 2) + "), " +
                      bench::Fixed(bench::Median(ours) / bench::Median(p.samples[kJoin].us), 2) +
                      "x join";
        }
        report.Add({std::string("thread end → ") + ways[w].name + " returns", baselines, medians,
                    ratios, "median ≤ 1.5x cv wake", met ? "yes" : "no"});
    }

    double worstOursCpu = 0, baselineCpu = 0, controlCpu = 0;
    for (const CpuCase& c : cpuCases) {
        if (c.ours) worstOursCpu = std::max(worstOursCpu, c.worstCpuUs);
        else if (std::strncmp(c.name, "baseline", 8) == 0) baselineCpu = c.worstCpuUs;
        else controlCpu = c.worstCpuUs;
    }
    report.Add({"CPU of the waiting thread over a 1 s wait (4 ways of waiting, worst of " +
                    std::to_string(kCpuRepeats) + ")",
                "cv wait " + bench::Fixed(baselineCpu, 0) + " µs",
                bench::Fixed(worstOursCpu, 0) + " µs; whole process " + bench::Fixed(processCpu, 0) +
                    " µs",
                "a 1 ms poll costs " + bench::Fixed(controlCpu / 1000, 1) + " ms",
                "< 1 ms, no polling", worstOursCpu < 1000 && processCpu < 1000 ? "yes" : "no"});

    std::ostringstream& d = report.Details();
    d << "### Thread end to waiter running\n\n"
      << rounds << " rounds after " << kWarmUpRounds << " warm-up rounds per placement; each round "
      << "takes one sample of every way, in shuffled order. The ending thread sleeps 1 ms, checks "
      << "in /proc that the waiter is asleep, takes the time and ends; the waiter takes the time as "
      << "soon as it runs. For WaitForMultipleObjects the other slots hold threads that keep "
      << "running, and the ending thread is in the last slot. Samples where the waiter was never "
      << "seen asleep: " << g_waiterAwake.load() << ".\n\n"
      << "| placement | way | distribution (µs) | median / cv wake | woke on the ender's CPU |\n"
      << "|---|---|---|---|---|\n";
    for (const Placement& p : placements) {
        double cvMedian = bench::Median(baseline(p));
        for (size_t i = 0; i < ways.size(); ++i) {
            const Samples& s = p.samples[i];
            d << "| " << p.name << " | " << ways[i].name << " | " << bench::Distribution(s.us, "")
              << " | " << bench::Fixed(bench::Median(s.us) / cvMedian, 2) << "x | "
              << bench::Fixed(100.0 * s.sameCpu / static_cast<double>(s.us.size()), 0) << "% |\n";
        }
    }
    d << "\n### CPU of a waiting thread over about 1 s\n\n"
      << "CLOCK_THREAD_CPUTIME_ID of the waiting thread around one wait call, for a thread "
      << "started just before that sleeps 1 s; all cases run at once, " << kCpuRepeats
      << " times, worst kept.\n\n"
      << "| wait | CPU (µs) | wall (ms) |\n|---|---|---|\n";
    for (const CpuCase& c : cpuCases)
        d << "| " << c.name << " | " << bench::Fixed(c.worstCpuUs, 1) << " | "
          << bench::Fixed(c.worstWallMs, 1) << " |\n";
    d << "\nThe whole process (getrusage, all " << g_parked.size() + 2
      << " threads) over one lone wait for any of 64, on its own: " << bench::Fixed(processCpu, 1)
      << " µs.\n\n";
    return 0;
}
