// A whole Quillet run with the input already at its end, from spawn to exit,
// against its floor: each counting thread sleeps 50 ms, prints, then sleeps a
// pause drawn from the shared generator seeded 45, and the run cannot end
// before the longest of them. The floor is computed from the generator and
// also run as a program that only starts, sleeps the same two pauses and
// exits, in the same rounds, so its ratio carries the process start and the
// sleeps' overshoot that no Quillet could avoid. And the pauses alone: slept
// by as many threads of the layer as by plain threads.
//
// Usage: quillet_bench [--rounds=N] [--report-dir=DIR]

#include "generator.h"
#include "process.h"
#include "report.h"
#include "win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kSeed = 45;
constexpr int kThreads = 4;
constexpr DWORD kFirstSleepMs = 50;

// The runtime generator as Quillet's threads see it: one state for all.
std::vector<DWORD> Pauses() {
    std::vector<DWORD> pauses;
    std::atomic<unsigned> state{kSeed};
    for (int i = 0; i < kThreads; ++i) pauses.push_back(static_cast<DWORD>(kernel::NextRandom(state) % 100));
    return pauses;
}

struct RunResult {
    double wallMs = 0;
    double cpuMs = 0;
    bool ok = false;
    std::string output;
};

RunResult Spawn(const std::vector<std::string>& argv) {
    RunResult result;
    Clock::time_point start = Clock::now();
    StartedProcess started = StartProcess(argv, -1, Stream::Pipe, Stream::Inherit);
    if (started.pid < 0) return result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(started.output, buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(got));
    close(started.output);
    int status = 0;
    rusage usage{};
    wait4(started.pid, &status, 0, &usage);
    result.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

size_t Count(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

unsigned __stdcall Pause(void* milliseconds) {
    Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(milliseconds)));
    return 0;
}

// Milliseconds until Quillet's pauses have all been slept, one a thread:
// through the layer (_beginthreadex, Sleep, WaitForMultipleObjects), or by
// plain threads that sleep the system's way.
double PausesMs(const std::vector<DWORD>& pauses, bool layer) {
    Clock::time_point start = Clock::now();
    if (layer) {
        std::vector<HANDLE> threads;
        for (DWORD pause : pauses)
            threads.push_back(reinterpret_cast<HANDLE>(
                _beginthreadex(nullptr, 0, Pause, reinterpret_cast<void*>(std::uintptr_t{pause}), 0, nullptr)));
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE thread : threads) CloseHandle(thread);
    } else {
        std::vector<std::thread> threads;
        for (DWORD pause : pauses)
            threads.emplace_back([pause] { std::this_thread::sleep_for(std::chrono::milliseconds(pause)); });
        for (std::thread& thread : threads) thread.join();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    bench::Report report(argc, argv);
    int rounds = bench::ArgValue(argc, argv, "--rounds=", 60);

    std::vector<DWORD> pauses = Pauses();
    DWORD longest = *std::max_element(pauses.begin(), pauses.end());
    double floorMs = kFirstSleepMs + longest;

    // The floor holds only if the layer's generator is the one computed here.
    srand(kSeed);
    bool generatorMatches = true;
    for (DWORD p : pauses) generatorMatches = generatorMatches && DWORD(rand() % 100) == p;

    struct Subject {
        std::string name;
        std::vector<std::string> argv;
        std::vector<double> wallMs, cpuMs;
        int failures = 0;
    };
    std::vector<Subject> subjects = {
        {"Quillet", {QUILLET_PATH}, {}, {}, 0},
        {"floor program: start, Sleep(50), Sleep(" + std::to_string(longest) + "), exit",
         {FLOOR_PROGRAM_PATH, std::to_string(kFirstSleepMs), std::to_string(longest)}, {}, {}, 0},
        {"bare start and exit of a program on the layer", {FLOOR_PROGRAM_PATH}, {}, {}, 0},
    };

    std::mt19937 shuffle(45);
    std::vector<size_t> order = {0, 1, 2};
    Spawn(subjects[0].argv); // warm the page cache
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (size_t i : order) {
            RunResult r = Spawn(subjects[i].argv);
            bool wellFormed = r.ok;
            if (i == 0)
                wellFormed = wellFormed && Count(r.output, " terminou\n") == kThreads &&
                             Count(r.output, "Acione uma tecla para terminar") == 1;
            if (!wellFormed) {
                ++subjects[i].failures;
                continue;
            }
            subjects[i].wallMs.push_back(r.wallMs);
            subjects[i].cpuMs.push_back(r.cpuMs);
        }
    }

    double quillet = bench::Median(subjects[0].wallMs);
    double floorRun = bench::Median(subjects[1].wallMs);
    double bare = bench::Median(subjects[2].wallMs);
    bench::Interval ci = bench::BootstrapMedianRatio(subjects[0].wallMs, subjects[1].wallMs);
    report.Add({"Quillet run with input at end, spawn to exit",
                "floor " + bench::Fixed(floorMs, 0) + " ms (50 + longest pause " +
                    std::to_string(longest) + "); floor program " + bench::Fixed(floorRun, 1) +
                    " ms",
                bench::Fixed(quillet, 1) + " ms",
                bench::Fixed(quillet / floorMs, 3) + "x floor; " + bench::Fixed(quillet / floorRun, 3) +
                    "x floor program (95% " + bench::Fixed(ci.low, 3) + "–" +
                    bench::Fixed(ci.high, 3) + ")",
                "report the ratio", subjects[0].failures == 0 ? "— (all runs well formed)"
                                                              : "— (" + std::to_string(subjects[0].failures) +
                                                                    " runs failed)"});

    // The pauses alone, in this process: the layer's threads against plain
    // ones, in alternating order.
    std::vector<double> layerPauses, plainPauses;
    for (int round = 0; round < rounds; ++round) {
        bool layerFirst = round % 2 == 0;
        (layerFirst ? layerPauses : plainPauses).push_back(PausesMs(pauses, layerFirst));
        (layerFirst ? plainPauses : layerPauses).push_back(PausesMs(pauses, !layerFirst));
    }
    double layerPause = bench::Median(layerPauses);
    double plainPause = bench::Median(plainPauses);
    bench::Interval pauseCi = bench::BootstrapMedianRatio(layerPauses, plainPauses);
    report.Add({"Quillet's pauses, one a thread, through the layer against plain threads",
                "plain threads sleeping them: " + bench::Fixed(plainPause, 2) + " ms",
                bench::Fixed(layerPause, 2) + " ms",
                bench::Fixed(layerPause / plainPause, 3) + "x (95% " + bench::Fixed(pauseCi.low, 3) + "–" +
                    bench::Fixed(pauseCi.high, 3) + ")",
                "within 1.2x", layerPause <= 1.2 * plainPause ? "yes" : "no"});

    std::ostringstream& d = report.Details();
    d << "### Quillet run with input at end\n\n"
      << "Pauses drawn after srand(" << kSeed << "), in draw order:";
    for (DWORD p : pauses) d << " " << p;
    d << " ms; the layer's rand() gives the same: " << (generatorMatches ? "yes" : "NO") << ". Floor "
      << bench::Fixed(floorMs, 0) << " ms. " << rounds << " rounds, each runs the three programs "
      << "below in shuffled order, standard input /dev/null, standard output read through a pipe; "
      << "a Quillet run counts only if it exits with 0 and prints four end lines and the prompt. "
      << "CPU is the child's user + system time.\n\n"
      << "| program | runs kept | wall, spawn to exit (ms) | / floor | CPU (ms, median) |\n"
      << "|---|---|---|---|---|\n";
    for (const Subject& s : subjects)
        d << "| " << s.name << " | " << s.wallMs.size() << "/" << rounds << " | "
          << bench::Distribution(s.wallMs, "", 2) << " | "
          << bench::Fixed(bench::Median(s.wallMs) / floorMs, 3) << "x | "
          << bench::Fixed(bench::Median(s.cpuMs), 2) << " |\n";
    d << "\nQuillet above the floor program: " << bench::Fixed(quillet - floorRun, 2)
      << " ms at the median; a bare start and exit costs " << bench::Fixed(bare, 2) << " ms.\n\n"
      << "Quillet's pauses slept in this process, " << pauses.size() << " threads, one pause each, " << rounds
      << " rounds each way: through the layer " << bench::Distribution(layerPauses, "ms", 2) << "; plain threads "
      << bench::Distribution(plainPauses, "ms", 2) << ".\n\n";
    return 0;
}
