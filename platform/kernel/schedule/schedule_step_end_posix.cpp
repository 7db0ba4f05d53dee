// The end of a step session: an ending signal, a way out of the chooser,
// or an undo, which starts the program again up to the last choice.

#include "schedule_step.h"
#include "words.h"

#include "endings_posix.h"
#include "files_posix.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace schedule {

namespace stepping {

namespace {

} // namespace

// On the run's thread, or on another while the run's thread is held: the
// ending's steps write the session, then the trace.
[[noreturn]] void EndSession(Run& run, const std::string& how, const std::string& shown, int status) {
    EndEarly(run, how, "", status, true, shown);
}

std::string ShownWhy(const std::string& why) {
    return words::Tr(why.c_str());
}

void EndIfSignalled(Run& run) {
    int signal = endings::Signal();
    if (signal == 0) return;
    std::string step = std::to_string(run.step + 1);
    if (signal == SIGINT)
        EndSession(run, "interrupted at step " + step,
                   words::Printed(words::Tr("interrupted at step %s"), step.c_str()), 128 + signal);
    EndSession(run, std::string("ended by ") + sigabbrev_np(signal) + " at step " + step,
               words::Printed(words::Tr("ended by %s at step %s"), sigabbrev_np(signal), step.c_str()), 128 + signal);
}

// The run's thread ends the session where it waits (for the learner, a
// press or the clock), when an ending signal comes; when it is where no
// decision comes (Quillet's last key read), the ending's watcher does.
void WatchEndingSignals() {
    endings::At(endings::Step::Terminal, GiveTerminalModeBack);
    endings::EndSignalsWithStatus();
    endings::Watch();
}

// Again from the start, replaying the session up to its last choice, so
// that the learner is asked that choice again. The steps after it ran on
// their own and run again.
void Undo(Run& run, Chooser& chooser, std::uint64_t choice, std::size_t inputsBefore) {
    std::string log = run.log;
    std::string head = std::to_string(choice) + " @";
    std::size_t cut = log.starts_with(head) ? 0 : log.find("\n" + head);
    if (choice == 0 || cut == std::string::npos) {
        chooser.Note(words::Tr("nothing to undo: no choice taken yet"));
        return;
    }
    if (cut > 0) ++cut;
    run.log = log.substr(0, cut);
    // A live window's presses after the choice were the learner's answers
    // to what comes after it: they go with it.
    std::vector<Input> inputs = run.inputs;
    if (LiveWindow()) run.inputs.resize(std::min(inputsBefore, run.inputs.size()));
    // The session so far goes to the new start in a file of no name, which
    // it inherits: nothing is written beside the session, nor removed.
    std::string text = ScheduleText(run);
    int prefix = files::Above2(memfd_create("thread-demos session so far", MFD_CLOEXEC));
    bool kept = prefix >= 0 && files::WriteAllAt(prefix, text) && fcntl(prefix, F_SETFD, 0) == 0;
    run.log = log;
    run.inputs = inputs;
    if (!kept) {
        if (prefix >= 0) close(prefix);
        chooser.Note(std::string(words::Tr("cannot step back: ")) + words::SystemError(errno));
        return;
    }
    std::vector<std::string> arguments = OwnArguments();
    std::vector<char*> argv = ArgvOf(arguments);
    setenv(kPrefixVariable, std::to_string(prefix).c_str(), 1);
    setenv("THREAD_DEMOS_SCHEDULE_OUT", run.outPath.c_str(), 1);
    chooser.Note(words::Printed(words::Tr("stepping back to step %s"), std::to_string(choice).c_str()));
    chooser.KeepAcrossExec();
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    int error = errno;
    EndSession(run, std::string("cannot start again to step back: ") + std::strerror(error),
               words::Printed(words::Tr("cannot start again to step back: %s"), words::SystemError(error)),
               kBrokenStatus);
}

} // namespace stepping

void SayEnded(const Run& run, const std::string& text) {
    std::fprintf(stderr, words::Tr("%s: schedule: %s\n"), run.program.c_str(), Printable(text, 1000).c_str());
    if (stepping::Chooser* chooser = stepping::SessionChooser()) chooser->End(text);
}

// The run has ended and its session is written, or could not be: say
// where, or that.
void SteppingEnded(const Run& run, bool written) {
    if (!detail::Stepping() || run.outPath.empty()) return;
    stepping::Chooser* chooser = stepping::SessionChooser();
    std::string steps = std::to_string(run.step);
    std::string text =
        !written ? words::Printed(words::Tr("the run ended at step %s; its file could not be written"), steps.c_str())
        : chooser == nullptr
            ? words::Printed(words::Tr("the run is recorded in %s (%s)"), run.outPath.c_str(), Steps(run.step).c_str())
            : words::Printed(words::Tr("the run ended at step %s; the session is in %s"), steps.c_str(),
                             run.outPath.c_str());
    std::fprintf(stderr, words::Tr("%s: schedule: %s\n"), run.program.c_str(), Printable(text, 1000).c_str());
    if (chooser) chooser->End(text);
}

} // namespace schedule
