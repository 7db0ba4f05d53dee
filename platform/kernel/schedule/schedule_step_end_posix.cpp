// The end of a step session: an ending signal, a way out of the chooser,
// or an undo, which starts the program again up to the last choice.

#include "schedule_step.h"

#include "console_posix.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

namespace schedule {

namespace stepping {

namespace {

constexpr int kGraceMs = 300; // for the run's thread to end an interrupted run itself

std::string SessionPath() { return R().outPath; }

} // namespace

std::atomic<int> g_signal{0};
int g_signalFd = -1;

[[noreturn]] void EndSession(const std::string& how, int status) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) pause(); // the other thread that ends it ends the process
    Run& run = R();
    trace::Finish();
    std::fflush(stdout);
    run.finished.store(true);
    run.log += kSessionEnded + how + "\n";
    WriteFile();
    std::string text = how + "; the session so far is in " + SessionPath();
    std::fprintf(stderr, "%s: schedule: %s\n", run.program.c_str(), text.c_str());
    if (Chooser* chooser = SessionChooser()) chooser->End(text);
    std::fflush(nullptr);
    _exit(status);
}

namespace {

std::string SignalEnding() {
    int signal = g_signal.load();
    return signal == SIGINT ? "interrupted" : std::string("ended by ") + sigabbrev_np(signal);
}

} // namespace

void EndIfSignalled() {
    if (int signal = g_signal.load(); signal != 0)
        EndSession(SignalEnding() + " at step " + std::to_string(R().step + 1), 128 + signal);
}

namespace {

void OnEndingSignal(int signal) {
    g_signal.store(signal);
    std::uint64_t one = 1;
    (void)!write(g_signalFd, &one, sizeof one);
}

} // namespace

// The ending signals at their defaults are blocked in every thread (the
// program's start them later, from here) and taken by a watcher; a handler
// of ours stands in for the default, so that neither the trace recorder
// nor the console's key read takes them over.
void WatchEndingSignals() {
    g_signalFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
            continue; // ignored or handled by whoever started us: left so
        struct sigaction ours = {};
        ours.sa_handler = OnEndingSignal;
        sigemptyset(&ours.sa_mask);
        sigaction(signal, &ours, nullptr);
        sigaddset(&ending, signal);
    }
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending] {
        int signal = 0;
        if (sigwait(&ending, &signal) != 0) return;
        OnEndingSignal(signal);
        // The run's thread ends it where it waits; the program may be where
        // no decision comes (Quillet's last key read), and then this does.
        usleep(kGraceMs * 1000);
        GiveTerminalModeBack();
        console::GiveTerminalBack();
        EndSession(SignalEnding() + " after step " + std::to_string(R().step), 128 + signal);
    }).detach();
}

// Again from the start, replaying the session up to its last choice, so
// that the learner is asked that choice again. The steps after it ran on
// their own and run again.
void Undo(Chooser& chooser, std::uint64_t choice) {
    Run& run = R();
    std::string log = run.log;
    std::string head = std::to_string(choice) + " @";
    std::size_t cut = log.starts_with(head) ? 0 : log.find("\n" + head);
    if (choice == 0 || cut == std::string::npos) {
        chooser.Note("nothing to undo: no choice taken yet");
        return;
    }
    if (cut > 0) ++cut;
    std::string prefix = run.outPath + ".undo";
    std::string out = run.outPath;
    run.log = log.substr(0, cut);
    run.outPath = prefix;
    // A live window's presses after the choice were the learner's answers
    // to what comes after it: they go with it.
    std::vector<Input> inputs = run.inputs;
    if (LiveWindow()) {
        std::size_t taken = 0;
        for (std::size_t at = run.log.find(" gets input "); at != std::string::npos;
             at = run.log.find(" gets input ", at + 1))
            ++taken;
        run.inputs.resize(std::min(taken, run.inputs.size()));
    }
    WriteFile();
    run.outPath = out;
    run.log = log;
    run.inputs = inputs;
    std::vector<std::string> arguments;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    setenv(kPrefixVariable, prefix.c_str(), 1);
    setenv("THREAD_DEMOS_SCHEDULE_OUT", out.c_str(), 1);
    chooser.Note("stepping back to step " + std::to_string(choice));
    chooser.KeepAcrossExec();
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    EndSession(std::string("cannot start again to step back: ") + std::strerror(errno), kBrokenStatus);
}

} // namespace stepping

// The run has ended and its session is written: say where.
void SteppingEnded() {
    Run& run = R();
    if (!detail::Stepping() || run.outPath.empty()) return;
    stepping::Chooser* chooser = stepping::SessionChooser();
    std::string text = chooser == nullptr
                           ? "the run is recorded in " + run.outPath + " (" + std::to_string(run.step) + " steps)"
                           : "the run ended at step " + std::to_string(run.step) + "; the session is in " + run.outPath;
    std::fprintf(stderr, "%s: schedule: %s\n", run.program.c_str(), text.c_str());
    if (chooser) chooser->End(text);
}

} // namespace schedule
