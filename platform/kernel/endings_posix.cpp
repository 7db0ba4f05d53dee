// The ends of the process behind endings_posix.h.
//
// [X] SIGINT, SIGTERM and SIGHUP at their default are blocked in every
//     thread and taken by one watcher with sigwait: the steps run outside
//     any signal handler, in order, and then the signal goes to what the
//     program set for it (by default it ends the process as without us)
// [X] a signal the starter ignores (nohup) stays ignored; one the program
//     ignores since is ignored
// [X] a step runs once: an ending on another thread meanwhile waits for it
// [X] the run's hold is bounded: a run that does not stop in time loses its
//     session, not its trace, and the process still ends
// [ ] FIXME: a program of its own handler for an ending signal that goes on
//     running has its files written at that signal and no later events

#include "endings_posix.h"
#include "words.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace endings {

namespace {

constexpr int kStepCount = 3;
constexpr int kActionsAStep = 4;
// Long enough for a run's thread to see the signal at its wait and end the
// run itself; short enough that the process is gone well within 5 s.
constexpr int kHoldMs = 2000;
// A step another thread runs: waited for, but not for ever.
constexpr int kStepWaitMs = 3000;

// Parts may register once the watcher runs (the step code starts it while
// the scheduler starts): what the watcher reads of them is atomic.
struct StepActions {
    std::atomic<Action> actions[kActionsAStep] = {};
    std::atomic<int> count{0};
    std::atomic<int> state{0}; // 0 not run, 1 running, 2 run
};

StepActions g_steps[kStepCount];
thread_local bool t_inStep[kStepCount] = {};
std::atomic<bool (*)(int)> g_hold{nullptr};
std::atomic<bool> g_ending{false};
std::atomic<int> g_signal{0};
int g_signalFd = -1;
sigset_t g_watched;
bool g_watching = false;
std::atomic<bool> g_withStatus{false};
std::atomic<int> g_failedStatus{-1};

void* WatchSignals(void*) {
    for (;;) {
        int signal = 0;
        if (sigwait(&g_watched, &signal) != 0) return nullptr;
        struct sigaction now;
        if (sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
            continue; // ignored since: as without us
        int none = 0;
        g_signal.compare_exchange_strong(none, signal);
        std::uint64_t one = 1;
        (void)!write(g_signalFd, &one, sizeof one);
        bool (*hold)(int) = g_hold.load();
        bool held = hold == nullptr || hold(kHoldMs);
        if (g_ending.exchange(true)) {
            // Another thread ends the process; it may have done so already
            // for an earlier signal and the program gone on (its handler).
            if (g_steps[static_cast<int>(Step::Trace)].state.load() != 2)
                for (;;) pause();
        } else {
            Run(Step::Terminal);
            int notRun = 0;
            if (!held && g_steps[static_cast<int>(Step::Session)].state.compare_exchange_strong(notRun, 2))
                std::fprintf(stderr,
                             words::Tr("%s: the run did not stop within %d ms of %s; its schedule is not written\n"),
                             program_invocation_short_name, kHoldMs, sigabbrev_np(signal));
            Run(Step::Session);
            Run(Step::Trace);
        }
        std::fflush(nullptr);
        if (int failed = g_failedStatus.load(); failed >= 0 && g_withStatus) _exit(failed);
        if (g_withStatus) _exit(128 + signal);
        // Passed on: the program's handler runs here, or the default ends
        // the process by the signal, as its status tells.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
        pthread_sigmask(SIG_BLOCK, &only, nullptr);
    }
}

} // namespace

void At(Step step, Action action) {
    StepActions& actions = g_steps[static_cast<int>(step)];
    int count = actions.count.load();
    if (count == kActionsAStep) return;
    actions.actions[count].store(action);
    actions.count.store(count + 1);
}

void HoldBeforeSession(bool (*hold)(int)) {
    g_hold.store(hold);
}

void FailWith(int status) {
    g_failedStatus.store(status);
}

void EndSignalsWithStatus() {
    g_withStatus.store(true);
}

void Watch() {
    if (g_watching) return;
    g_watching = true;
    g_signalFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_signalFd >= 0 && g_signalFd <= 2) { // the program's standard descriptors stay its own
        int moved = fcntl(g_signalFd, F_DUPFD_CLOEXEC, 3);
        close(g_signalFd);
        g_signalFd = moved;
    }
    sigemptyset(&g_watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL)
            sigaddset(&g_watched, signal);
    }
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &g_watched, &previous) != 0) return;
    // A small stack: a program under an address-space limit should not lose
    // a thread of its own to the watcher.
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    pthread_attr_setdetachstate(&small, PTHREAD_CREATE_DETACHED);
    pthread_t watcher;
    if (pthread_create(&watcher, &small, WatchSignals, nullptr) != 0)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr); // no watcher: the signals as they were
    pthread_attr_destroy(&small);
}

int Signal() {
    return g_signal.load();
}

int SignalFd() {
    return g_signalFd;
}

void Run(Step step) {
    int index = static_cast<int>(step);
    StepActions& actions = g_steps[index];
    if (t_inStep[index]) return; // an action of the step that ends the run again
    int expected = 0;
    if (!actions.state.compare_exchange_strong(expected, 1)) {
        for (int waited = 0; actions.state.load() == 1 && waited < kStepWaitMs; ++waited) usleep(1000);
        return;
    }
    t_inStep[index] = true;
    for (int k = 0, count = actions.count.load(); k < count; ++k) actions.actions[k].load()();
    t_inStep[index] = false;
    actions.state.store(2);
}

void End(int status) {
    if (g_ending.exchange(true))
        for (;;) pause(); // the thread that ends it first ends the process
    Run(Step::Terminal);
    Run(Step::Session);
    Run(Step::Trace);
    std::fflush(nullptr);
    int failed = g_failedStatus.load();
    _exit(failed >= 0 ? failed : status);
}

} // namespace endings
