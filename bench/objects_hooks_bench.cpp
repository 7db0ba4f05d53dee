// What the recorder's and the scheduler's hooks cost the kernel objects while
// off. The layer is loaded three times into one process: as built, built with
// the recorder's hooks compiled out, and built with the scheduler's compiled
// out. Each object's uncontended pair is sampled in all three in the same
// rounds, in shuffled order, with a second thread alive throughout, as in
// any program that has an object to share.
//
// Where each copy lands in memory moves what its calls cost, by a tenth and
// more between copies that differ in nothing that runs: so three processes
// each load the copies in another order, and each row pools their samples.
//
// Usage: objects_hooks_bench [--report-dir=DIR] [--rounds=N]

#include "loaded_layer.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPairsPerSample = 5000;

struct Layer {
    HANDLE(WINAPI* createMutex)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
    HANDLE(WINAPI* createSemaphore)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR);
    HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    DWORD(WINAPI* wait)(HANDLE, DWORD);
    BOOL(WINAPI* releaseMutex)(HANDLE);
    BOOL(WINAPI* releaseSemaphore)(HANDLE, LONG, LPLONG);
    BOOL(WINAPI* setEvent)(HANDLE);
    void(WINAPI* wake)(PCONDITION_VARIABLE);
    void(WINAPI* acquireExclusive)(PSRWLOCK);
    void(WINAPI* releaseExclusive)(PSRWLOCK);
    LONG(WINAPI* increment)(LONG volatile*);
    HANDLE mutex, semaphore, event;
    CONDITION_VARIABLE condition;
    SRWLOCK lock;
    LONG volatile count;
};

Layer Load(const char* path) {
    bench::LoadedLayer library("objects_hooks_bench", path);
    Layer layer{};
    layer.createMutex = library.Get<HANDLE WINAPI(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR)>("CreateMutexA");
    layer.createSemaphore =
        library.Get<HANDLE WINAPI(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR)>("CreateSemaphoreA");
    layer.createEvent = library.Get<HANDLE WINAPI(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)>("CreateEventA");
    layer.wait = library.Get<DWORD WINAPI(HANDLE, DWORD)>("WaitForSingleObject");
    layer.releaseMutex = library.Get<BOOL WINAPI(HANDLE)>("ReleaseMutex");
    layer.releaseSemaphore = library.Get<BOOL WINAPI(HANDLE, LONG, LPLONG)>("ReleaseSemaphore");
    layer.setEvent = library.Get<BOOL WINAPI(HANDLE)>("SetEvent");
    layer.wake = library.Get<void WINAPI(PCONDITION_VARIABLE)>("WakeConditionVariable");
    layer.acquireExclusive = library.Get<void WINAPI(PSRWLOCK)>("AcquireSRWLockExclusive");
    layer.releaseExclusive = library.Get<void WINAPI(PSRWLOCK)>("ReleaseSRWLockExclusive");
    layer.increment = library.Get<LONG WINAPI(LONG volatile*)>("InterlockedIncrement");
    layer.mutex = layer.createMutex(NULL, FALSE, NULL);
    layer.semaphore = layer.createSemaphore(NULL, 1, 1, NULL);
    layer.event = layer.createEvent(NULL, FALSE, FALSE, NULL);
    if (!layer.mutex || !layer.semaphore || !layer.event) {
        std::fprintf(stderr, "objects_hooks_bench: %s made no objects\n", path);
        std::exit(1);
    }
    return layer;
}

enum Pair { kMutex, kSemaphore, kEvent, kWake, kSlimLock, kInterlocked, kPairs };

const char* const kWhat[kPairs] = {
    "uncontended WaitForSingleObject + ReleaseMutex",
    "uncontended WaitForSingleObject + ReleaseSemaphore",
    "uncontended SetEvent + WaitForSingleObject",
    "WakeConditionVariable with nobody asleep",
    "uncontended AcquireSRWLockExclusive + Release",
    "InterlockedIncrement",
};

double PairNs(Layer& layer, int pair) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairsPerSample; ++i) {
        switch (pair) {
        case kMutex:
            layer.wait(layer.mutex, INFINITE);
            layer.releaseMutex(layer.mutex);
            break;
        case kSemaphore:
            layer.wait(layer.semaphore, INFINITE);
            layer.releaseSemaphore(layer.semaphore, 1, NULL);
            break;
        case kEvent:
            layer.setEvent(layer.event);
            layer.wait(layer.event, INFINITE);
            break;
        case kWake: layer.wake(&layer.condition); break;
        case kSlimLock:
            layer.acquireExclusive(&layer.lock);
            layer.releaseExclusive(&layer.lock);
            break;
        case kInterlocked: layer.increment(&layer.count); break;
        }
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           kPairsPerSample;
}

// One process's samples, the copies loaded in the order that `first` begins.
void Sample(int rounds, int first, std::vector<double> (&samples)[kPairs][3]) {
    std::promise<void> end;
    std::thread second([done = end.get_future()]() mutable { done.wait(); });
    // ours, without the recorder's hooks, without the scheduler's
    const char* const paths[3] = {HOOKED_KERNEL, UNTRACED_KERNEL, UNSCHEDULED_KERNEL};
    Layer layers[3];
    for (int i = 0; i < 3; ++i) layers[(first + i) % 3] = Load(paths[(first + i) % 3]);
    std::mt19937 shuffle(12345u + static_cast<unsigned>(first));
    std::vector<std::pair<int, int>> order;
    for (int pair = 0; pair < kPairs; ++pair)
        for (int layer = 0; layer < 3; ++layer) order.emplace_back(pair, layer);
    for (int round = -3; round < rounds; ++round) { // three warm-up rounds
        std::shuffle(order.begin(), order.end(), shuffle);
        for (auto [pair, layer] : order) {
            double ns = PairNs(layers[layer], pair);
            if (round >= 0) samples[pair][layer].push_back(ns);
        }
    }
    end.set_value();
    second.join();
}

// The samples of a process of its own that loads the copies from `first`,
// sent back over a pipe as "pair layer ns" lines.
void SampleApart(int rounds, int first, std::vector<double> (&samples)[kPairs][3]) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::perror("objects_hooks_bench: pipe");
        std::exit(1);
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("objects_hooks_bench: fork");
        std::exit(1);
    }
    if (child == 0) {
        close(pipeFds[0]);
        std::vector<double> mine[kPairs][3];
        Sample(rounds, first, mine);
        std::string text;
        for (int pair = 0; pair < kPairs; ++pair)
            for (int layer = 0; layer < 3; ++layer)
                for (double ns : mine[pair][layer])
                    text += std::to_string(pair) + " " + std::to_string(layer) + " " + bench::Fixed(ns, 4) + "\n";
        for (std::size_t done = 0; done < text.size();) {
            ssize_t put = write(pipeFds[1], text.data() + done, text.size() - done);
            if (put <= 0) _exit(1);
            done += static_cast<std::size_t>(put);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) continue; // EINTR
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "objects_hooks_bench: the sampling process of order %d failed\n", first);
        std::exit(1);
    }
    std::istringstream lines(text);
    int pair = 0, layer = 0;
    double ns = 0;
    while (lines >> pair >> layer >> ns) samples[pair][layer].push_back(ns);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = bench::ArgValue(argc, argv, "--rounds=", 100);
    bench::Report report(argc, argv);
    std::vector<double> samples[kPairs][3];
    const int perProcess = (rounds + 2) / 3;
    for (int first = 0; first < 3; ++first) SampleApart(perProcess, first, samples);

    const char* const kOff[3] = {"", "trace off", "scheduler off"};
    const char* const kWithout[3] = {"", "the layer built without the recorder's hooks",
                                     "the layer built without the scheduler's hooks"};
    std::ostringstream& d = report.Details();
    d << "### The kernel objects with the hooks off\n\n"
      << "Three builds of the kernel layer in one process (dlopen), samples in shuffled order after 3 "
         "warm-up rounds, in three processes that each load the builds in another order: "
      << 3 * perProcess << " rounds of " << kPairsPerSample << " pairs of each; ns per pair.\n\n"
      << "| pair | ours (ns) | without the recorder's hooks (ns) | without the scheduler's hooks (ns) |\n"
      << "|---|---|---|---|\n";
    for (int pair = 0; pair < kPairs; ++pair) {
        double ours = bench::Median(samples[pair][0]);
        for (int without = 1; without < 3; ++without) {
            double baseline = bench::Median(samples[pair][without]);
            bench::Interval ci = bench::BootstrapMedianRatio(samples[pair][0], samples[pair][without]);
            double ratio = ours / baseline;
            report.Add({std::string(kOff[without]) + ": " + kWhat[pair],
                        std::string(kWithout[without]) + " " + bench::Fixed(baseline, 2) + " ns",
                        bench::Fixed(ours, 2) + " ns",
                        bench::Fixed(ratio, 3) + "x (95% " + bench::Fixed(ci.low, 3) + "–" + bench::Fixed(ci.high, 3) +
                            ")",
                        "within noise", bench::WithinNoise(ratio, ci) ? "yes" : "no"});
        }
        d << "| " << kWhat[pair] << " | " << bench::Distribution(samples[pair][0], "", 2) << " | "
          << bench::Distribution(samples[pair][1], "", 2) << " | " << bench::Distribution(samples[pair][2], "", 2)
          << " |\n";
    }
    d << "\n";
    return 0;
}
