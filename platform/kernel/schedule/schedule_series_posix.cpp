// A series of schedules in one process: the program's main run again for
// each schedule, from the state it had when main was first called.
//
// [X] a schedule ends where main returns: its file written, its output
//     flushed into its own file; one that ends the process (exit, a
//     deadlock, a signal) keeps its status, and the series' parent goes on
//     in a new process
// [X] the program's writable data put back from the copy taken before its
//     first main, and checked by a hash
// [X] the layer's handles, object names, serials, generator and last error,
//     and the run's thread ids and clock, start afresh
// [X] no restart where it is not safe: a thread left running, a descriptor
//     left open, a signal's handler changed, or a handler registered for the
//     program's exit (it would run once, not after each schedule); the
//     series then forks a child for each schedule left, with one line why
// [X] a schedule's threads park when they end, and run the next schedule's
//     (schedule_series_threads_posix.cpp)
// [X] exit() from main's thread ends the schedule, not the process
//     (schedule_series_exit_posix.cpp)
// [X] a dialog program: the class library starts the toolkit in the first
//     schedule and keeps the window; main returns where the library would
//     end the process, the threads the schedule leaves waiting end where
//     they wait (schedule_series_leave_posix.cpp), the threads, descriptors
//     and handlers compared are those once the toolkit has started, and
//     each schedule is given its inputs again from the first
// [X] what the program allocates and keeps is bounded: past the bound the
//     series goes on in a new process, which starts with none of it; below
//     it, the memory stays taken until then
// [ ] the C library's other state (locale, environment, the streams'
//     modes, the working folder) is not checked
// [ ] a program's on_exit is seen only where no sanitizer's interceptor
//     stands between; under one, any atexit while a schedule runs counts
//     as the program's

#include "schedule_run.h"
#include "words.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <link.h>
#include <unistd.h>

namespace schedule {

namespace {

MainFunction g_programMain = nullptr;

// The class library runs the program's user interface and ends the
// program itself: see RestartUiWith.
bool g_libraryEnds = false;
// The last schedule's run came back through the library's end.
bool g_uiEnded = false;

// What the program may allocate in a series' process and not free: past it,
// the series goes on in a new process.
constexpr std::size_t kKeptMemoryBound = 64u << 20;

std::vector<RestartHook>& Hooks() {
    static std::vector<RestartHook> hooks;
    return hooks;
}

struct Span {
    unsigned char* begin;
    std::size_t size;
};

// The program's writable data: its writable segments, less what the loader
// made read-only after relocation.
std::vector<Span> WritableData() {
    std::vector<Span> spans;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) -> int {
            auto& found = *static_cast<std::vector<Span>*>(out);
            auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            std::uintptr_t relroBegin = 0, relroEnd = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_GNU_RELRO) continue;
                relroBegin = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
                relroEnd = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD || !(header.p_flags & PF_W)) continue;
                std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                std::uintptr_t end = begin + header.p_memsz;
                if (relroEnd > begin && relroBegin < end) {
                    if (relroBegin > begin) found.push_back({reinterpret_cast<unsigned char*>(begin), relroBegin - begin});
                    begin = std::max(begin, relroEnd);
                }
                if (end > begin) found.push_back({reinterpret_cast<unsigned char*>(begin), end - begin});
            }
            return 1; // the first is the program itself
        },
        &spans);
    return spans;
}

std::uint64_t HashOf(const std::vector<Span>& spans) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const Span& span : spans) hash = HashData(span.begin, span.size, hash);
    return hash;
}

// The names in one of the process's folders of /proc: kept open for the
// series, read again from the start each time.
std::set<std::string> Entries(const char* folder) {
    static DIR* descriptors = opendir("/proc/self/fd");
    static DIR* tasks = opendir("/proc/self/task");
    DIR* dir = std::string_view(folder) == "/proc/self/fd" ? descriptors : tasks;
    std::set<std::string> names;
    if (dir == nullptr) return names;
    rewinddir(dir);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    return names;
}

struct Handler {
    void* handler;
    int flags;
};

std::vector<Handler> SignalHandlers() {
    std::vector<Handler> handlers;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action{};
        if (sigaction(signal, nullptr, &action) != 0) action.sa_handler = SIG_DFL;
        handlers.push_back({reinterpret_cast<void*>(action.sa_handler), action.sa_flags});
    }
    return handlers;
}

// What the program and the process were when main was first called, which
// each restart puts back or checks.
struct Start {
    std::vector<Span> data;
    std::vector<unsigned char> copy;
    std::uint64_t hash = 0;
    std::set<std::string> descriptors;
    std::set<std::string> tasks;
    std::vector<Handler> handlers;
    std::vector<Input> inputs; // the schedule's, each given again from the first
};

// While a series runs here.
Start* g_start = nullptr;

Start TakeStart() {
    Start start;
    start.data = WritableData();
    std::size_t total = 0;
    for (const Span& span : start.data) total += span.size;
    start.copy.resize(total);
    std::size_t at = 0;
    for (const Span& span : start.data) {
        CopyData(start.copy.data() + at, span.begin, span.size);
        at += span.size;
    }
    start.hash = HashOf(start.data);
    start.descriptors = Entries("/proc/self/fd");
    start.tasks = Entries("/proc/self/task");
    start.handlers = SignalHandlers();
    start.inputs = g_currentRun->inputs;
    return start;
}

// A translated pattern with its one %s filled in.
std::string Filled(const char* pattern, const std::string& word) {
    std::string text = pattern;
    if (std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, word);
    return text;
}

std::string HandlersWhy() {
    return words::Tr("the program registers handlers for its exit, which run once a process");
}

std::string Listed(const std::set<std::string>& now, const std::set<std::string>& before) {
    std::string list;
    for (const std::string& name : now)
        if (!before.count(name)) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// Why the next schedule cannot start from main here, or "".
std::string RestartRefused(const Start& start, const Run& run) {
    if (ProgramRegisteredExitHandlers() && !g_libraryEnds) return HandlersWhy();
    for (const Thread* thread : run.threads)
        if (thread != run.threads.front() && thread->state != State::Ended)
            return Filled(words::Tr("%s had not ended when main returned"), thread->name + " (" + thread->routine + ")");
    if (ProgramThreadObjects())
        return words::Tr("the program made thread-local objects with destructors, which run once a thread");
    // Ended for the scheduler, the schedule's threads park a moment later.
    std::vector<long> parked;
    if (!AllParked(&parked)) return words::Tr("a thread the layer started did not park after it ended");
    std::set<std::string> expected = start.tasks;
    for (long id : parked) expected.insert(std::to_string(id));
    if (Entries("/proc/self/task") != expected)
        return words::Tr("a thread still runs after main returned (one the layer did not start, or one that did not end)");
    std::set<std::string> descriptors = Entries("/proc/self/fd");
    if (descriptors != start.descriptors)
        return Filled(words::Tr("the program left descriptors open (%s)"), Listed(descriptors, start.descriptors));
    std::vector<Handler> handlers = SignalHandlersTouched() ? SignalHandlers() : start.handlers;
    for (std::size_t i = 0; i < handlers.size(); ++i)
        if (handlers[i].handler != start.handlers[i].handler || handlers[i].flags != start.handlers[i].flags) {
            const char* name = sigabbrev_np(static_cast<int>(i) + 1);
            return Filled(words::Tr("the program changed the handler of SIG%s"), name ? name : std::to_string(i + 1));
        }
    for (const RestartHook& hook : Hooks())
        if (hook.refused)
            if (std::string why = hook.refused(); !why.empty()) return why;
    return "";
}

void Restore(const Start& start) {
    std::size_t at = 0;
    for (const Span& span : start.data) {
        CopyData(span.begin, start.copy.data() + at, span.size);
        at += span.size;
    }
}

void Report(int fd, const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) _exit(kWriteFailedStatus); // the parent has gone
        done += static_cast<std::size_t>(put);
    }
}

// The next schedule's run: the settings of the one before, nothing of what
// it did.
Run& NextRun(const Run& before) {
    Run& run = BeginRun();
    run.program = before.program;
    run.build = before.build;
    run.calendar = before.calendar;
    run.quantumUs = before.quantumUs;
    run.latenessUs = before.latenessUs;
    run.inputs = before.inputs;
    run.kind = before.kind;
    run.depth = before.depth;
    run.steps = before.steps;
    run.mostSteps = before.mostSteps;
    run.series = before.series;
    run.seriesStarted = true;
    run.programCode = before.programCode;
    run.inProcess = true;
    run.seriesReport = before.seriesReport;
    run.seriesEnd = before.seriesEnd;
    return run;
}

[[noreturn]] void RunSeries(int argc, char** argv, char** envp) {
    Start start = TakeStart();
    g_start = &start;
    // A program whose user interface the class library runs never ends
    // through its exit handlers: the library ends the process itself.
    const bool handlersRun = !g_libraryEnds;
    if (handlersRun && ProgramRegisteredExitHandlers()) {
        // Registered before main, by the program's static objects.
        Report(g_currentRun->seriesReport, "fork " + HandlersWhy());
        _exit(0);
    }
    const std::string base = g_currentRun->outPath.substr(0, g_currentRun->outPath.rfind('.'));
    const std::size_t memoryAtStart = MemoryInUse();
    for (std::uint64_t seed = g_currentRun->seed;;) {
        Run& run = *g_currentRun;
        Report(run.seriesReport, "run " + std::to_string(seed));
        ScheduleRuns(true);
        int status = RunMainOfSchedule(g_programMain, argc, argv, envp);
        ScheduleRuns(false);
        // The end of a run of its own, less the runtime's teardown.
        WriteAtTheEnd();
        std::cout.flush();
        std::cerr.flush();
        std::clog.flush();
        std::fflush(nullptr);
        if (g_libraryEnds) EndThreadsLeft(run); // a run alone ends under its writers
        if (std::string why = RestartRefused(start, run);
            !why.empty() && ((handlersRun && ProgramRegisteredExitHandlers()) || ProgramThreadObjects())) {
            Report(run.seriesReport, "fork " + why); // this schedule too: its handlers or destructors never ran
            _exit(0);
        } else {
            Report(run.seriesReport, std::to_string(seed) + " " + std::to_string(status & 0xff));
            if (++seed >= run.seriesEnd) _exit(0);
            if (!why.empty()) {
                Report(run.seriesReport, "fork " + why);
                _exit(0);
            }
        }
        Restore(start);
        if (HashOf(start.data) != start.hash) {
            Report(run.seriesReport,
                   "fork " + std::string(words::Tr("the program's data differ from their copy after it was put back")));
            _exit(0);
        }
        ProgramThreadDataAfresh(); // main's
        kernel::StartAfresh();
        Run& next = NextRun(run);
        // The last run's threads have parked: nothing points into it now.
        for (Thread* thread : run.threads) delete thread;
        delete &run;
        next.inputs = start.inputs;
        if (std::size_t now = MemoryInUse(); now > memoryAtStart + kKeptMemoryBound) {
            Report(next.seriesReport, "again " + Filled(words::Tr("the program kept %s MiB it allocated"),
                                                        std::to_string((now - memoryAtStart) >> 20)));
            _exit(0);
        }
        for (const RestartHook& hook : Hooks())
            if (hook.restart) hook.restart();
        UseSeed(next, seed);
        AddMainThread(next);
        BeginScheduleOfSeries(next, base, seed);
    }
}

} // namespace

bool detail::InProcessSeries() {
    return g_currentRun != nullptr && g_currentRun->inProcess;
}

// A schedule that did not come back through the class library's end left
// by exit from inside the toolkit's event loop: a jump back over the
// toolkit's frames leaves it in the middle of them.
namespace {

std::string UiEndRefused() {
    bool ended = g_uiEnded;
    g_uiEnded = false;
    return ended ? "" : words::Tr("the program called exit inside the toolkit's event loop, whose frames a restart cannot take back");
}

} // namespace

void detail::RestartUiWith(void (*restart)()) {
    g_libraryEnds = true;
    AddRestartHook({UiEndRefused, restart});
}

void detail::UiEnded() {
    g_uiEnded = true;
}

// The toolkit keeps its threads and descriptors for the process: a restart
// finds them as they are once it has started.
void detail::UiStarted() {
    if (g_start == nullptr) return;
    g_start->descriptors = Entries("/proc/self/fd");
    g_start->tasks = Entries("/proc/self/task");
    g_start->handlers = SignalHandlers();
}

namespace {

int SeriesMain(int argc, char** argv, char** envp) {
    RunSeries(argc, argv, envp);
}

} // namespace

void AddRestartHook(RestartHook hook) {
    Hooks().push_back(hook);
}

MainFunction MainToStart(MainFunction main) {
    if (g_currentRun == nullptr || !g_currentRun->inProcess) return main;
    g_programMain = main;
    return SeriesMain;
}

} // namespace schedule

