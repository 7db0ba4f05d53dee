// What the trace recorder costs. The kernel layer is loaded twice into one
// process: as built (the recorder's hooks in place) and built again with the
// hooks compiled out, as the layer was before it could record. Samples of
// both are taken in the same rounds, in shuffled order.
//
// - Off (THREAD_DEMOS_TRACE unset): uncontended EnterCriticalSection +
//   LeaveCriticalSection, ours against the build without hooks.
// - On (a child of this program, THREAD_DEMOS_TRACE set): the same pair
//   records one event (the hold), so the difference of the two is the cost
//   of an event; shown beside Sleep(0). Then the time to write the file.
//
// Usage: trace_bench [--report-dir=DIR] [--rounds=N] [--recorded-rounds=N]

#include "numbers.h"

#include <sstream>
#include "loaded_layer.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPairsPerSample = 5000; // while recording: memory for every event
constexpr int kPairsPerSampleOff = 20000;
constexpr int kSleepsPerSample = 20;

struct Layer {
    void (*initialize)(void*);
    void (*enter)(void*);
    void (*leave)(void*);
    void (*sleep)(unsigned);
    // On a cache line of its own, so that neither layer's section straddles
    // two lines (which one did varied with the stack's placement, run to run).
    alignas(64) CRITICAL_SECTION section;
};

Layer Load(const char* path) {
    bench::LoadedLayer library("trace_bench", path);
    Layer layer{};
    layer.initialize = library.Get<void(void*)>("InitializeCriticalSection");
    layer.enter = library.Get<void(void*)>("EnterCriticalSection");
    layer.leave = library.Get<void(void*)>("LeaveCriticalSection");
    layer.sleep = library.Get<void(unsigned)>("Sleep");
    layer.initialize(&layer.section);
    return layer;
}

double Nanoseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since).count();
}

double PairNs(Layer& layer, int pairs) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) {
        layer.enter(&layer.section);
        layer.leave(&layer.section);
    }
    return Nanoseconds(start) / pairs;
}

double SleepNs(Layer& layer) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSleepsPerSample; ++i) layer.sleep(0);
    return Nanoseconds(start) / kSleepsPerSample;
}

struct Samples {
    std::vector<double> ours, without, oursSleep, withoutSleep;
};

Samples Measure(int rounds, bool sleeps) {
    int pairs = sleeps ? kPairsPerSample : kPairsPerSampleOff;
    Layer ours = Load(TRACED_KERNEL);
    Layer without = Load(UNTRACED_KERNEL);
    Samples samples;
    std::mt19937 shuffle(12345);
    for (int round = -3; round < rounds; ++round) { // three warm-up rounds
        int order[4] = {0, 1, 2, 3};
        std::shuffle(order, order + (sleeps ? 4 : 2), shuffle);
        for (int i = 0; i < (sleeps ? 4 : 2); ++i) {
            switch (order[i]) {
            case 0: { double v = PairNs(ours, pairs); if (round >= 0) samples.ours.push_back(v); break; }
            case 1: { double v = PairNs(without, pairs); if (round >= 0) samples.without.push_back(v); break; }
            case 2: { double v = SleepNs(ours); if (round >= 0) samples.oursSleep.push_back(v); break; }
            case 3: { double v = SleepNs(without); if (round >= 0) samples.withoutSleep.push_back(v); break; }
            }
        }
    }
    return samples;
}

void Print(const char* name, const std::vector<double>& values) {
    std::printf("%s", name);
    for (double v : values) std::printf(" %s", numbers::Fixed(v, 3).c_str());
    std::printf("\n");
}

std::vector<double> Parse(const std::string& output, const std::string& name) {
    std::vector<double> values;
    auto at = output.find(name + " ");
    if (at == std::string::npos) return values;
    auto end = output.find('\n', at);
    std::string line = output.substr(at + name.size(), end - at - name.size());
    std::istringstream words(line);
    double v = 0;
    for (std::string word; words >> word && numbers::Parse(word, &v);) values.push_back(v);
    return values;
}

// The child: recording on, writes its samples as lines, then times the
// writing of the trace (what the program's end costs).
int RecordingChild(int rounds) {
    Samples samples = Measure(rounds, true);
    Print("on-pair", samples.ours);
    Print("on-pair-without", samples.without);
    Print("on-sleep", samples.oursSleep);
    Print("on-sleep-without", samples.withoutSleep);
    void* library = dlopen(TRACED_KERNEL, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    auto finish = library ? reinterpret_cast<void (*)()>(dlsym(library, "_ZN5trace6detail6FinishEv")) : nullptr;
    if (finish) {
        auto start = std::chrono::steady_clock::now();
        finish();
        std::printf("write-ms %s\n", numbers::Fixed(Nanoseconds(start) / 1e6, 3).c_str());
    }
    std::fflush(stdout);
    return 0;
}

std::string RunRecordingChild(const char* self, int rounds, const std::string& tracePath, int* status) {
    std::fflush(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        setenv("THREAD_DEMOS_TRACE", tracePath.c_str(), 1);
        setenv("THREAD_DEMOS_TRACE_LIMIT", "8000000", 1);
        std::string roundsFlag = "--recorded-rounds=" + std::to_string(rounds);
        execl(self, self, "--child", roundsFlag.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    waitpid(child, status, 0);
    return output;
}

} // namespace

int main(int argc, char** argv) {
    // Recording keeps every event: fewer rounds while on.
    int rounds = bench::ArgValue(argc, argv, "--rounds=", 200);
    int onRounds = bench::ArgValue(argc, argv, "--recorded-rounds=", 40);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--child") == 0) return RecordingChild(onRounds);

    bench::Report report(argc, argv);
    Samples off = Measure(rounds, false);
    double ours = bench::Median(off.ours), without = bench::Median(off.without);
    bench::Interval offCi = bench::BootstrapMedianRatio(off.ours, off.without);
    double offRatio = ours / without;
    bool offMet = bench::WithinNoise(offRatio, offCi);
    report.Add({"trace off: uncontended EnterCriticalSection + LeaveCriticalSection",
                "the layer built without the hooks " + bench::Fixed(without, 2) + " ns",
                bench::Fixed(ours, 2) + " ns",
                bench::Fixed(offRatio, 3) + "x (95% " + bench::Fixed(offCi.low, 3) + "–" +
                    bench::Fixed(offCi.high, 3) + ")",
                "within noise", offMet ? "yes" : "no"});

    char tracePath[] = "/tmp/trace_bench.XXXXXX";
    int file = mkstemp(tracePath);
    if (file >= 0) close(file);
    unlink(tracePath); // the child creates it afresh
    int status = 0;
    std::string output = RunRecordingChild("/proc/self/exe", onRounds, tracePath, &status);
    FILE* trace = std::fopen(tracePath, "rb");
    long traceBytes = 0;
    if (trace) {
        std::fseek(trace, 0, SEEK_END);
        traceBytes = std::ftell(trace);
        std::fclose(trace);
    }
    unlink(tracePath);

    std::vector<double> onPair = Parse(output, "on-pair"), onWithout = Parse(output, "on-pair-without");
    std::vector<double> onSleep = Parse(output, "on-sleep"), sleepWithout = Parse(output, "on-sleep-without");
    std::vector<double> writeMs = Parse(output, "write-ms");
    if (onPair.empty() || onWithout.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "trace_bench: the recording child failed (status %d):\n%s", status, output.c_str());
        report.Add({"trace on: cost of one event", "", "", "", "≤ 50 ns", "failed"});
        return 1;
    }
    // Per round: one pair records one event; the layer without hooks is the same pair unrecorded.
    std::vector<double> perEvent;
    for (size_t i = 0; i < std::min(onPair.size(), onWithout.size()); ++i) perEvent.push_back(onPair[i] - onWithout[i]);
    double event = bench::Median(perEvent);
    double sleepZero = bench::Median(sleepWithout);
    report.Add({"trace on: cost of one event (a critical section's hold)",
                "Sleep(0) " + bench::Fixed(sleepZero / 1000, 1) + " µs; the pair unrecorded " +
                    bench::Fixed(bench::Median(onWithout), 1) + " ns",
                bench::Fixed(event, 1) + " ns (the pair recorded " + bench::Fixed(bench::Median(onPair), 1) + " ns)",
                bench::Fixed(event / sleepZero * 100, 2) + "% of a Sleep(0)", "≤ 50 ns",
                event <= 50 ? "yes" : "no"});

    std::ostringstream& d = report.Details();
    d << "### The trace recorder\n\n"
      << "Both builds of the kernel layer in one process (dlopen), samples in shuffled order "
      << "after 3 warm-up rounds: " << rounds << " rounds of " << kPairsPerSampleOff
      << " uncontended enter + leave pairs while off, " << onRounds << " rounds of "
      << kPairsPerSample << " pairs (and of " << kSleepsPerSample
      << " Sleep(0) calls) while on; ns per pair. While recording, every pair records one event; the "
         "cost of an event is the recorded pair less the same pair in the build without hooks, "
         "per round.\n\n"
      << "| trace | ours (ns) | without hooks (ns) | ours − without (ns) |\n|---|---|---|---|\n"
      << "| off | " << bench::Distribution(off.ours, "", 2) << " | " << bench::Distribution(off.without, "", 2)
      << " | " << bench::Fixed(ours - without, 2) << " |\n"
      << "| on | " << bench::Distribution(onPair, "", 1) << " | " << bench::Distribution(onWithout, "", 1)
      << " | " << bench::Distribution(perEvent, "", 1) << " |\n\n"
      << "Sleep(0): " << bench::Distribution(sleepWithout, " ns", 0) << " without hooks; recorded "
      << bench::Distribution(onSleep, " ns", 0) << ".\n\n";
    if (!writeMs.empty())
      d << "Writing the trace at the end (" << (onRounds + 3) * kPairsPerSample
        << " and more events) took " << bench::Fixed(writeMs[0], 0) << " ms, a file of "
        << bench::Fixed(static_cast<double>(traceBytes) / 1e6, 1) << " MB.\n\n";
    return 0;
}
