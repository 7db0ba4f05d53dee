// The controlled scheduler behind schedule.h.
//
// [X] THREAD_DEMOS_SCHEDULE=random:SEED | pct:SEED[:DEPTH[:STEPS]] | pos:SEED | replay:FILE,
//     checked at start-up: anything wrong is one line and status 2 before
//     the program's own code runs
// [X] one program thread at a time, each parked on its own semaphore; the
//     toolkit's threads are never scheduled
// [X] scheduling points: thread start and end, Sleep, the waits,
//     Enter/TryEnter/LeaveCriticalSection, rand/srand; in the dialogs each
//     command (a scripted input) and each text set into a box
// [X] virtual clock: a quantum per decision, sleeps and timed waits move it,
//     each timed wake-up is late by [0, L] as the strategy draws it
// [X] time() on the program's own code reads the schedule's calendar; the
//     toolkit's calls read the real clock
// [X] virtual thread ids in creation order: main 1, then t2, t3 ...
// [X] the schedule file (THREAD_DEMOS_SCHEDULE_OUT), strict replay that
//     stops at the first divergence with status 2
// [X] deadlock: the wait-for graph on stderr and in the file, status 3
// [X] pos:SEED, partial-order sampling over the objects the points name
// [ ] printf is not a scheduling point, nor a read or write of the programs'
//     own data: pos takes only sections and the generator as shared objects
//
// Only the thread that holds the run (the one program thread running) reads
// or changes the scheduler's state; it hands the run over by releasing the
// next thread's semaphore and then waits on its own, so every change is
// published by that release.

#include "schedule.h"
#include "snapshot_judgement.h"

#include "trace.h"
#include "win32.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace schedule {

std::atomic<bool> g_on{false};
std::atomic<bool> g_onInLayer{false};

namespace {

constexpr int kFormatVersion = 1;
constexpr int kBadScheduleStatus = 2;
constexpr int kDeadlockStatus = 3;
constexpr std::uint64_t kNever = UINT64_MAX;
constexpr std::uint64_t kDefaultQuantumUs = 50;
constexpr std::uint64_t kDefaultLatenessUs = 1000;
constexpr std::uint64_t kHorizonUs = 1000000; // after the last input, Esc
constexpr time_t kDefaultCalendar = 1767225600; // 2026-01-01 00:00:00 UTC
constexpr unsigned kDefaultDepth = 3;
constexpr std::uint64_t kDefaultSteps = 2000;

// ---------------------------------------------------------------------------
// Where the run is.

enum class State { Runnable, Blocked, Idle, Ended };

// The gate a parked thread waits at, opened by the one thread that hands it
// the run. All of a run's threads share one CPU, so waiting sleeps at once:
// spinning or yielding, as a semaphore does first, only lets the waiters
// take the CPU from each other before the one picked gets it.
class Gate {
public:
    void Open() {
        if (state_.exchange(kOpen, std::memory_order_release) == kSleeping)
            syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Pass() {
        for (;;) {
            std::uint32_t seen = state_.load(std::memory_order_relaxed);
            if (seen == kOpen) {
                if (state_.compare_exchange_weak(seen, kClosed, std::memory_order_acquire)) return;
                continue;
            }
            if (seen == kClosed && !state_.compare_exchange_weak(seen, kSleeping, std::memory_order_relaxed)) continue;
            syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        }
    }

private:
    static constexpr std::uint32_t kClosed = 0, kOpen = 1, kSleeping = 2;
    std::atomic<std::uint32_t> state_{kClosed};
};

} // namespace

struct Thread {
    std::uint32_t vid = 0;
    std::string name;
    std::string routine;
    State state = State::Runnable;
    std::string next;        // what it does when it is picked
    bool nextTimed = false;  // that step draws a lateness for it
    std::uint64_t late = 0;  // the lateness drawn at its last such step
    std::uint64_t owed = 0;  // how late its last timed wake-up was
    Gate go;

    // While blocked: what ends the block.
    const std::function<bool()>* ready = nullptr;
    std::uint64_t deadline = kNever;
    bool timedOut = false;
    std::string onReady;
    std::string onTimeout;
    std::string waitsFor; // for the wait-for graph
    const void* section = nullptr;

    std::uint64_t priority = 0; // pct
    std::uint64_t pickedAt = 0;  // the step that picked it last
    std::string pickedLine;      // that step's line, for the trace
};

namespace {

struct Input {
    std::string word;
    std::uint64_t atUs;
};

struct SectionState {
    std::string name;
    Thread* owner = nullptr;
    int recursion = 0;
    std::deque<Thread*> waiters;
};

// splitmix64: small, fast and the same on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : Next() % n; }
};

class Strategy {
public:
    virtual ~Strategy() = default;
    virtual void Created(Thread&) {}
    virtual Thread* Pick(const std::vector<Thread*>& enabled) = 0;
    virtual std::uint64_t Lateness() = 0;
};

struct Run;
Run& R();

// ---------------------------------------------------------------------------
// Names: the program's routines and sections by their symbols, the rest by
// where they are in their module, so that a description is the same in
// every run of one build.

std::string BaseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramName() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? BaseName(std::string(path, static_cast<std::size_t>(length))) : "program";
}

std::string SymbolName(const void* address, const char* what) {
    Dl_info info{};
    if (dladdr(address, &info) != 0) {
        if (info.dli_sname != nullptr && info.dli_saddr == address) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            std::string name = status == 0 && demangled ? demangled : info.dli_sname;
            std::free(demangled);
            return name.substr(0, name.find('('));
        }
        if (info.dli_fname != nullptr) {
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR,
                          reinterpret_cast<std::uintptr_t>(address) -
                              reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            return std::string(what) + " at " + BaseName(info.dli_fname) + offset;
        }
    }
    return "";
}

// The build id of the program's own file (the first object of the process).
std::string BuildId() {
    std::string id;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            auto& text = *static_cast<std::string*>(out);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_NOTE) continue;
                auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
                const unsigned char* end = at + header.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
                    const unsigned char* name = at + sizeof *note;
                    const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                        std::memcmp(name, "GNU", 4) == 0) {
                        char hex[3];
                        for (unsigned j = 0; j < note->n_descsz; ++j) {
                            std::snprintf(hex, sizeof hex, "%02x", desc[j]);
                            text += hex;
                        }
                        return 1;
                    }
                    at = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            return 1; // only the program itself
        },
        &id);
    return id.empty() ? "none" : id;
}

// The address range of the program's own code, to tell its calls of time()
// from the toolkit's.
struct CodeRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

CodeRange ProgramCode() {
    CodeRange range;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            auto& r = *static_cast<CodeRange*>(out);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
                std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                std::uintptr_t end = begin + header.p_memsz;
                if (r.begin == 0 || begin < r.begin) r.begin = begin;
                r.end = std::max(r.end, end);
            }
            return 1;
        },
        &range);
    return range;
}

std::string Millis(std::uint64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, us / 1000, us % 1000);
    return text;
}

// ---------------------------------------------------------------------------
// The run.

struct Decision {
    std::uint64_t step;
    std::string timeText;
    std::string thread;
    std::string what;
    bool hasLate = false;
    std::uint64_t late = 0;
    std::size_t line = 0;
};

struct Run {
    std::string program;
    std::string build;
    std::string strategyText;
    std::uint64_t seed = 0;
    time_t calendar = kDefaultCalendar;
    std::uint64_t quantumUs = kDefaultQuantumUs;
    std::uint64_t latenessUs = kDefaultLatenessUs;
    std::vector<Input> inputs;
    std::size_t nextInput = 0;
    std::string outPath;
    std::string replayPath;
    std::unique_ptr<Strategy> strategy;
    std::string kind; // random, pct or pos
    std::uint64_t depth = kDefaultDepth;
    std::uint64_t steps = kDefaultSteps;
    std::uint64_t series = 0; // schedules to run from one start, 0: just this one
    bool seriesStarted = false;
    bool forkedForSeries = false; // this process is one schedule of a series

    std::vector<Thread*> threads; // in creation order; never freed
    std::uint32_t nextVid = 1;
    std::map<const void*, SectionState> sections;
    unsigned unnamedSections = 0;
    const void* pendingRoutine = nullptr;

    // Virtual microseconds; read by the trace from any thread.
    std::atomic<std::uint64_t> now{0};
    std::uint64_t step = 0;
    std::string log;       // the decisions, as the file has them
    std::vector<Thread*> enabled;

    bool inCommand = false;
    std::uint32_t command = 0;
    std::vector<std::string> texts;

    CodeRange programCode;
    std::atomic<bool> finished{false};
};

Run& R() {
    static auto* run = new Run(); // never destroyed: parked threads outlive exit
    return *run;
}

thread_local Thread* t_self = nullptr;

[[noreturn]] void Refuse(const std::string& why) {
    std::fprintf(stderr, "%s: schedule: %s\n", ProgramName().c_str(), why.c_str());
    std::fflush(stderr);
    _exit(kBadScheduleStatus);
}

std::string Header() {
    Run& run = R();
    std::string text = "thread-demos schedule " + std::to_string(kFormatVersion) + "\n";
    text += "program " + run.program + "\n";
    text += "build " + run.build + "\n";
    text += "strategy " + run.strategyText + "\n";
    text += "seed " + std::to_string(run.seed) + "\n";
    text += "calendar " + std::to_string(static_cast<long long>(run.calendar)) + "\n";
    text += "quantum-us " + std::to_string(run.quantumUs) + "\n";
    text += "lateness-us " + std::to_string(run.latenessUs) + "\n";
    for (const Input& input : run.inputs) text += "input " + input.word + "@" + Millis(input.atUs) + "\n";
    text += "steps\n";
    return text;
}

void WriteFile() {
    Run& run = R();
    if (run.outPath.empty()) return;
    std::string text = Header() + run.log;
    FILE* file = std::fopen(run.outPath.c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: schedule: cannot write %s: %s\n", run.program.c_str(), run.outPath.c_str(),
                     std::strerror(errno));
    }
}

[[noreturn]] void Diverged(const std::string& why) {
    Run& run = R();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: schedule: replay of %s diverged at step %" PRIu64 ": %s\n", run.program.c_str(),
                 run.replayPath.c_str(), run.step + 1, why.c_str());
    std::fflush(nullptr);
    _exit(kBadScheduleStatus);
}

// ---------------------------------------------------------------------------
// Strategies.

class RandomStrategy : public Strategy {
public:
    explicit RandomStrategy(std::uint64_t seed) : random_{seed} {}
    Thread* Pick(const std::vector<Thread*>& enabled) override {
        return enabled[random_.Below(enabled.size())];
    }
    std::uint64_t Lateness() override { return random_.Below(R().latenessUs + 1); }

private:
    Random random_;
};

// Probabilistic concurrency testing: every thread gets a random priority
// above depth, the highest enabled one runs, and at depth - 1 steps drawn
// from 1..steps the running one drops below all others.
class PctStrategy : public Strategy {
public:
    PctStrategy(std::uint64_t seed, unsigned depth, std::uint64_t steps) : random_{seed}, depth_(depth) {
        for (unsigned i = 1; i < depth; ++i) changes_.push_back(1 + random_.Below(steps));
    }
    void Created(Thread& thread) override { thread.priority = depth_ + (random_.Next() >> 8); }
    Thread* Pick(const std::vector<Thread*>& enabled) override {
        std::uint64_t step = R().step + 1;
        for (std::size_t i = 0; i < changes_.size(); ++i)
            if (changes_[i] == step) Highest(enabled)->priority = depth_ - 1 - i;
        return Highest(enabled);
    }
    std::uint64_t Lateness() override { return random_.Below(R().latenessUs + 1); }

private:
    static Thread* Highest(const std::vector<Thread*>& enabled) {
        return *std::max_element(enabled.begin(), enabled.end(),
                                 [](Thread* a, Thread* b) { return a->priority < b->priority; });
    }
    Random random_;
    std::uint64_t depth_;
    std::vector<std::uint64_t> changes_;
};

// Partial-order sampling: every thread's next step has a random priority and
// the highest enabled one goes. Then the steps that race with it get new
// ones: the picked thread's own next step, and every other thread's next
// step on the same object (a section, or the generator).
class PosStrategy : public Strategy {
public:
    explicit PosStrategy(std::uint64_t seed) : random_{seed} {}
    void Created(Thread& thread) override { thread.priority = random_.Next(); }
    Thread* Pick(const std::vector<Thread*>& enabled) override {
        Thread* pick = *std::max_element(enabled.begin(), enabled.end(),
                                         [](Thread* a, Thread* b) { return a->priority < b->priority; });
        std::string object = ObjectOf(pick->next);
        pick->priority = random_.Next();
        if (!object.empty())
            for (Thread* other : enabled)
                if (other != pick && ObjectOf(other->next) == object) other->priority = random_.Next();
        return pick;
    }
    std::uint64_t Lateness() override { return random_.Below(R().latenessUs + 1); }

private:
    static std::string ObjectOf(const std::string& next) {
        if (next.starts_with("calls rand()") || next.starts_with("calls srand(")) return "the generator";
        if (next.find("CriticalSection(") == std::string::npos) return "";
        std::size_t open = next.find('(');
        return next.substr(open, next.find(')', open) - open);
    }
    Random random_;
};

class ReplayStrategy : public Strategy {
public:
    explicit ReplayStrategy(std::vector<Decision> decisions) : decisions_(std::move(decisions)) {}

    Thread* Pick(const std::vector<Thread*>& enabled) override {
        Run& run = R();
        if (next_ >= decisions_.size())
            Diverged("the schedule ends here, but the run goes on (" + enabled.front()->name + " would " +
                     enabled.front()->next + ")");
        const Decision& d = decisions_[next_];
        if (d.step != run.step + 1)
            Diverged("line " + std::to_string(d.line) + " is step " + std::to_string(d.step));
        std::string time = Millis(run.now + run.quantumUs);
        if (d.timeText != time) Diverged("the schedule is at @" + d.timeText + ", the run at @" + time);
        Thread* pick = nullptr;
        for (Thread* thread : enabled)
            if (thread->name == d.thread) pick = thread;
        if (pick == nullptr) {
            std::string why = "the schedule has " + d.thread + " " + d.what + ", but " + d.thread;
            bool exists = false;
            for (Thread* thread : run.threads)
                if (thread->name == d.thread) {
                    exists = true;
                    why += thread->state == State::Ended ? " has ended" : " cannot run now (it " + thread->waitsFor + ")";
                }
            if (!exists) why += " does not exist";
            Diverged(why);
        }
        if (pick->next != d.what) Diverged(d.thread + " was to " + d.what + ", but would " + pick->next);
        if (d.hasLate != pick->nextTimed)
            Diverged(d.hasLate ? "the schedule gives a lateness to a step that takes none"
                               : "the step takes a lateness and the schedule gives none");
        late_ = d.late;
        ++next_;
        return pick;
    }
    std::uint64_t Lateness() override { return late_; }
    std::size_t Left() const { return decisions_.size() - next_; }
    std::uint64_t LastStep() const { return decisions_.empty() ? 0 : decisions_.back().step; }

private:
    std::vector<Decision> decisions_;
    std::size_t next_ = 0;
    std::uint64_t late_ = 0;
};

// ---------------------------------------------------------------------------
// Deciding.

std::string GraphLine(Thread* thread) {
    Run& run = R();
    std::string line = "  " + thread->name + " (" + thread->routine + ")";
    std::string held;
    for (const auto& [address, section] : run.sections)
        if (section.owner == thread) held += (held.empty() ? "" : ", ") + section.name;
    if (!held.empty()) line += " holds " + held + ";";
    if (thread->state == State::Blocked) {
        line += " " + thread->waitsFor;
        if (thread->section != nullptr) {
            const SectionState& section = run.sections[thread->section];
            if (section.owner) line += ", held by " + section.owner->name;
        }
    } else if (thread->state == State::Idle) {
        line += " waits for input, and none is left";
    }
    return line;
}

[[noreturn]] void Deadlock() {
    Run& run = R();
    std::string graph = "deadlock at step " + std::to_string(run.step) + " @" + Millis(run.now) +
                        ": no thread can run, no timer is due and no input is pending\n";
    for (Thread* thread : run.threads)
        if (thread->state != State::Ended) graph += GraphLine(thread) + "\n";
    std::fflush(stdout);
    std::fprintf(stderr, "%s: schedule: %s", run.program.c_str(), graph.c_str());
    std::istringstream lines(graph);
    for (std::string line; std::getline(lines, line);) run.log += "= " + line + "\n";
    WriteFile();
    std::fflush(nullptr);
    _exit(kDeadlockStatus);
}

void Enable(Thread* thread, const std::string& next, bool timedOut) {
    thread->state = State::Runnable;
    thread->next = next;
    thread->nextTimed = false;
    thread->timedOut = timedOut;
}

Thread* Decide() {
    Run& run = R();
    for (;;) {
        run.enabled.clear();
        for (Thread* thread : run.threads) {
            switch (thread->state) {
            case State::Runnable: break;
            case State::Blocked:
                if (thread->ready && (*thread->ready)())
                    Enable(thread, thread->onReady, false);
                else if (thread->deadline <= run.now)
                    Enable(thread, thread->onTimeout, true);
                break;
            case State::Idle:
                if (run.nextInput < run.inputs.size() && run.inputs[run.nextInput].atUs <= run.now) {
                    const Input& input = run.inputs[run.nextInput];
                    Enable(thread, "gets input " + input.word + "@" + Millis(input.atUs), false);
                }
                break;
            case State::Ended: break;
            }
            if (thread->state == State::Runnable) run.enabled.push_back(thread);
        }
        if (!run.enabled.empty()) break;
        std::uint64_t next = kNever;
        for (Thread* thread : run.threads) {
            if (thread->state == State::Blocked) next = std::min(next, thread->deadline);
            if (thread->state == State::Idle && run.nextInput < run.inputs.size())
                next = std::min(next, run.inputs[run.nextInput].atUs);
        }
        if (next == kNever) Deadlock();
        run.now.store(std::max(run.now.load(std::memory_order_relaxed), next), std::memory_order_relaxed);
    }
    Thread* pick = run.strategy->Pick(run.enabled);
    ++run.step;
    run.now.store(run.now.load(std::memory_order_relaxed) + run.quantumUs, std::memory_order_relaxed);
    char head[64];
    std::snprintf(head, sizeof head, "%" PRIu64 " @", run.step);
    run.log += head + Millis(run.now) + " " + pick->name + " " + pick->next;
    if (pick->nextTimed) {
        pick->late = run.strategy->Lateness();
        run.log += "; late " + Millis(pick->late);
    }
    run.log += "\n";
    if (trace::On()) {
        std::size_t begin = run.log.rfind('\n', run.log.size() - 2);
        pick->pickedAt = run.step;
        pick->pickedLine = run.log.substr(begin == std::string::npos ? 0 : begin + 1);
        pick->pickedLine.pop_back();
    }
    return pick;
}

// The thread goes on, picked: the trace marks the step on its track.
void Resumed(Thread* self) {
    if (trace::On() && !self->pickedLine.empty())
        trace::Decision(static_cast<std::uint32_t>(self->pickedAt), self->pickedLine.c_str());
}

// The calling thread gives the run to pick and waits until it is picked.
void SwitchTo(Thread* self, Thread* pick) {
    if (pick != self) {
        pick->go.Open();
        self->go.Pass();
    }
    Resumed(self);
}

void Park(Thread* self) {
    SwitchTo(self, Decide());
}

std::string In(Thread* self) {
    return " in " + self->routine;
}

void PointTimed(Thread* self, const std::string& what, bool timed) {
    self->state = State::Runnable;
    self->next = what + In(self);
    self->nextTimed = timed;
    Park(self);
}

void Block(Thread* self, const std::function<bool()>* ready, std::uint64_t deadline, std::string onReady,
           std::string onTimeout, std::string waitsFor) {
    self->state = State::Blocked;
    self->ready = ready;
    self->deadline = deadline;
    self->onReady = std::move(onReady);
    self->onTimeout = std::move(onTimeout);
    self->waitsFor = std::move(waitsFor);
    Park(self);
    self->ready = nullptr;
    self->deadline = kNever;
}

SectionState& SectionAt(const void* address) {
    Run& run = R();
    auto [at, added] = run.sections.try_emplace(address);
    if (added) {
        std::string name = SymbolName(address, "section");
        at->second.name = name.empty() ? "section #" + std::to_string(++run.unnamedSections) : name;
    }
    return at->second;
}

// ---------------------------------------------------------------------------
// Start-up: THREAD_DEMOS_SCHEDULE, the inputs and the replayed file.

bool ParseNumber(const std::string& text, std::uint64_t* value) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

// "1000" or "1000.250": milliseconds with up to three decimals.
bool ParseMillis(const std::string& text, std::uint64_t* us) {
    std::size_t dot = text.find('.');
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    if (!ParseNumber(text.substr(0, dot), &whole) || whole > 1000000000ull) return false;
    if (dot != std::string::npos) {
        std::string digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 3 || !ParseNumber(digits, &fraction)) return false;
        while (digits.size() < 3) digits += '0', fraction *= 10;
    }
    *us = whole * 1000 + fraction;
    return true;
}

bool KnownInput(const std::string& word) {
    for (const char* known : {"create", "show", "esc", "enter", "close"})
        if (word == known) return true;
    return word.size() == 5 && word.starts_with("alt+") && std::isalnum(static_cast<unsigned char>(word[4]));
}

void AddInput(const std::string& token, const char* from) {
    std::size_t at = token.find('@');
    std::uint64_t us = 0;
    std::string word = token.substr(0, at);
    if (at == std::string::npos || !KnownInput(word) || !ParseMillis(token.substr(at + 1), &us))
        Refuse(std::string(from) + ": \"" + token +
               "\" is not an input: give word@ms with word create, show, esc, enter, close or alt+<key>");
    Run& run = R();
    if (!run.inputs.empty() && us < run.inputs.back().atUs)
        Refuse(std::string(from) + ": \"" + token + "\" comes before the input ahead of it");
    run.inputs.push_back({word, us});
}

void ParseInputs(const char* text) {
    std::istringstream words(text);
    for (std::string token; words >> token;) AddInput(token, "THREAD_DEMOS_SCHEDULE_INPUTS");
}

std::uint64_t NumberFromEnvironment(const char* name, std::uint64_t fallback, std::uint64_t most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::uint64_t value = 0;
    if (!ParseNumber(text, &value) || value > most)
        Refuse(std::string(name) + "=" + text + " is not a number from 0 to " + std::to_string(most));
    return value;
}

void ReadReplay(const std::string& path) {
    Run& run = R();
    std::ifstream file(path);
    if (!file) Refuse("replay:" + path + ": cannot open it: " + std::strerror(errno));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    auto bad = [&](std::size_t line, const std::string& why) {
        Refuse(path + ":" + std::to_string(line) + ": " + why);
    };
    const std::string magic = "thread-demos schedule ";
    if (lines.empty() || !lines[0].starts_with(magic)) bad(1, "not a schedule file");
    if (lines[0] != magic + std::to_string(kFormatVersion))
        bad(1, "a schedule of format " + lines[0].substr(magic.size()) + "; this program reads format " +
                   std::to_string(kFormatVersion));
    std::size_t i = 1;
    auto field = [&](const char* key) {
        std::string prefix = std::string(key) + " ";
        if (i >= lines.size() || !lines[i].starts_with(prefix)) bad(i + 1, std::string("expected \"") + key + " ...\"");
        return lines[i++].substr(prefix.size());
    };
    std::string program = field("program");
    if (program != run.program) Refuse(path + " is a schedule of " + program + ", not of " + run.program);
    std::string build = field("build");
    if (build != run.build)
        Refuse(path + " was made with another build of " + program + " (build " + build + "; this one is " +
               run.build + ")");
    run.strategyText = field("strategy");
    std::uint64_t value = 0;
    if (!ParseNumber(field("seed"), &value)) bad(i, "the seed is not a number");
    run.seed = value;
    if (!ParseNumber(field("calendar"), &value)) bad(i, "the calendar start is not a number");
    run.calendar = static_cast<time_t>(value);
    if (!ParseNumber(field("quantum-us"), &run.quantumUs)) bad(i, "the quantum is not a number");
    if (!ParseNumber(field("lateness-us"), &run.latenessUs)) bad(i, "the lateness is not a number");
    while (i < lines.size() && lines[i].starts_with("input ")) {
        AddInput(lines[i].substr(6), (path + ":" + std::to_string(i + 1)).c_str());
        ++i;
    }
    if (i >= lines.size() || lines[i] != "steps") bad(i + 1, "expected \"steps\"");
    ++i;
    std::vector<Decision> decisions;
    for (; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("= ")) continue; // a note of what the run showed
        Decision d;
        d.line = i + 1;
        std::istringstream parts(line);
        std::string step, time;
        parts >> step >> time >> d.thread;
        std::getline(parts, d.what);
        if (!d.what.empty() && d.what[0] == ' ') d.what.erase(0, 1);
        std::uint64_t us = 0;
        if (!ParseNumber(step, &d.step) || time.size() < 2 || time[0] != '@' || !ParseMillis(time.substr(1), &us) ||
            d.thread.empty() || d.what.empty())
            bad(i + 1, "not a step: \"" + line + "\"");
        d.timeText = time.substr(1);
        if (std::size_t late = d.what.rfind("; late "); late != std::string::npos) {
            if (!ParseMillis(d.what.substr(late + 7), &d.late)) bad(i + 1, "the lateness is not a time");
            d.hasLate = true;
            d.what.erase(late);
        }
        decisions.push_back(std::move(d));
    }
    run.strategy = std::make_unique<ReplayStrategy>(std::move(decisions));
}

// The strategy of run.kind for one seed.
void UseSeed(std::uint64_t seed) {
    Run& run = R();
    run.seed = seed;
    run.strategyText = run.kind == "pct" ? "pct:" + std::to_string(seed) + ":" + std::to_string(run.depth) + ":" +
                                               std::to_string(run.steps)
                                         : run.kind + ":" + std::to_string(seed);
    if (run.kind == "pct")
        run.strategy = std::make_unique<PctStrategy>(seed, static_cast<unsigned>(run.depth), run.steps);
    else if (run.kind == "pos")
        run.strategy = std::make_unique<PosStrategy>(seed);
    else
        run.strategy = std::make_unique<RandomStrategy>(seed);
}

void ReadStrategy(const std::string& asked) {
    Run& run = R();
    auto usage = [&](const std::string& why) {
        Refuse("THREAD_DEMOS_SCHEDULE=" + asked + ": " + why +
               " (give random:SEED, pct:SEED[:DEPTH[:STEPS]], pos:SEED or replay:FILE)");
    };
    std::vector<std::string> parts;
    for (std::size_t begin = 0;;) {
        std::size_t colon = asked.find(':', begin);
        parts.push_back(asked.substr(begin, colon == std::string::npos ? colon : colon - begin));
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    const std::string& kind = parts[0];
    if (kind == "replay") {
        std::string path = asked.substr(7);
        if (path.empty()) usage("no file named");
        run.replayPath = path;
        if (std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS") && *std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS"))
            usage("a replay takes its inputs from the file; leave THREAD_DEMOS_SCHEDULE_INPUTS unset");
        if (std::getenv("THREAD_DEMOS_SCHEDULE_SERIES") && *std::getenv("THREAD_DEMOS_SCHEDULE_SERIES"))
            usage("a replay is one schedule; leave THREAD_DEMOS_SCHEDULE_SERIES unset");
        ReadReplay(path);
        return;
    }
    if (kind != "random" && kind != "pct" && kind != "pos") usage("not a strategy");
    if (parts.size() < 2 || !ParseNumber(parts[1], &run.seed))
        usage("the seed is not a number from 0 to 18446744073709551615");
    std::uint64_t depth = kDefaultDepth;
    std::uint64_t steps = kDefaultSteps;
    if (kind != "pct" && parts.size() > 2) usage(kind + " takes a seed only");
    if (kind == "pct") {
        if (parts.size() > 4) usage("too many fields");
        if (parts.size() > 2 && (!ParseNumber(parts[2], &depth) || depth < 1 || depth > 64))
            usage("the depth is not a number from 1 to 64");
        if (parts.size() > 3 && (!ParseNumber(parts[3], &steps) || steps < 1 || steps > 1000000000))
            usage("the steps are not a number from 1 to 1000000000");
    }
    run.kind = kind;
    run.depth = depth;
    run.steps = steps;
    run.calendar = static_cast<time_t>(
        NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_CALENDAR", kDefaultCalendar, 1ull << 40));
    run.quantumUs = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_QUANTUM_US", kDefaultQuantumUs, 1000000);
    run.latenessUs = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_LATENESS_US", kDefaultLatenessUs, 1000000);
    if (const char* inputs = std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS")) ParseInputs(inputs);
    run.series = NumberFromEnvironment("THREAD_DEMOS_SCHEDULE_SERIES", 0, 1000000);
    if (run.series > 0 && run.outPath.empty())
        Refuse("THREAD_DEMOS_SCHEDULE_SERIES needs THREAD_DEMOS_SCHEDULE_OUT, the start of its files' names");
    if (run.series > 0 && std::getenv("THREAD_DEMOS_TRACE") && *std::getenv("THREAD_DEMOS_TRACE"))
        Refuse("THREAD_DEMOS_SCHEDULE_SERIES takes no trace: replay the schedule you want traced");
    UseSeed(run.seed);
}

void CheckReplayEnded() {
    Run& run = R();
    auto* replay = dynamic_cast<ReplayStrategy*>(run.strategy.get());
    if (replay && replay->Left() > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: schedule: replay of %s diverged: the run ended after step %" PRIu64
                             ", but the schedule goes on to step %" PRIu64 "\n",
                     run.program.c_str(), run.replayPath.c_str(), run.step, replay->LastStep());
        std::fflush(nullptr);
        _exit(kBadScheduleStatus);
    }
}

void FinishAtExit() {
    detail::Finish();
}

bool DialogsLoaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libdialogs")) *static_cast<bool*>(out) = true;
            return 0;
        },
        &found);
    return found;
}

// Before the trace recorder starts, so that its clock is the virtual one
// from its first event.
__attribute__((constructor(101))) void StartSchedule() {
    const char* asked = std::getenv("THREAD_DEMOS_SCHEDULE");
    if (asked == nullptr || *asked == '\0') return;
    Run& run = R();
    run.program = ProgramName();
    run.build = BuildId();
    run.programCode = ProgramCode();
    if (const char* out = std::getenv("THREAD_DEMOS_SCHEDULE_OUT")) run.outPath = out;
    ReadStrategy(asked);

    auto* main = new Thread();
    main->vid = run.nextVid++;
    main->name = "main";
    main->routine = "main";
    run.strategy->Created(*main);
    run.threads.push_back(main);
    t_self = main;
    // One thread runs at a time, so one CPU loses nothing, and a hand-over
    // then wakes a thread on a CPU that is awake (a few µs, not tens).
    // Threads inherit it from the main thread.
    if (int cpu = sched_getcpu(); cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    std::atexit(FinishAtExit);
    g_onInLayer.store(true, std::memory_order_relaxed);
    g_on.store(true, std::memory_order_relaxed);
    // A dialog program forks its series when its dialog waits for the first
    // input: the toolkit started and the window built once for all.
    if (!DialogsLoaded()) detail::ForkSeries();
}

} // namespace

namespace detail {

bool Controlled() {
    return t_self != nullptr;
}

Thread* ThreadCreated(const void* routine) {
    Run& run = R();
    auto* thread = new Thread();
    thread->vid = run.nextVid++;
    thread->name = "t" + std::to_string(thread->vid);
    const void* shown = run.pendingRoutine ? run.pendingRoutine : routine;
    run.pendingRoutine = nullptr;
    thread->routine = SymbolName(shown, "routine");
    if (thread->routine.empty()) thread->routine = "a routine";
    thread->next = "starts" + In(thread);
    run.strategy->Created(*thread);
    run.threads.push_back(thread);
    return thread;
}

void ThreadNotCreated(Thread* thread) {
    Run& run = R();
    std::erase(run.threads, thread);
    --run.nextVid;
    delete thread;
}

std::uint32_t VirtualId(const Thread* thread) {
    return thread->vid;
}

void ThreadBegins(Thread* thread) {
    t_self = thread;
    thread->go.Pass();
    Resumed(thread);
}

void ThreadEnding(std::uint32_t exitCode) {
    PointTimed(t_self, "ends with exit code " + std::to_string(exitCode), false);
}

void ThreadEnded() {
    Thread* self = t_self;
    self->state = State::Ended;
    t_self = nullptr;
    Thread* pick = Decide();
    pick->go.Open();
}

// When a timed wait that begins now ends: late by the lateness drawn for it,
// counted from when the thread would have been without the lateness of its
// last wake-up. So each wake-up is late on its own, and the order of two
// threads that wake together is a new draw every time, however long they
// run: lateness that added up would set their phase for the rest of the run.
std::uint64_t TimedDeadline(Thread* self, std::uint32_t milliseconds) {
    if (milliseconds == INFINITE) return kNever;
    std::uint64_t now = R().now.load(std::memory_order_relaxed);
    std::uint64_t from = now - std::min(now, self->owed);
    self->owed = self->late;
    return from + milliseconds * 1000ull + self->late;
}

void Sleep(std::uint32_t milliseconds) {
    Thread* self = t_self;
    std::string call = milliseconds == INFINITE ? "Sleep(INFINITE)" : "Sleep(" + std::to_string(milliseconds) + ")";
    PointTimed(self, "calls " + call, milliseconds != 0 && milliseconds != INFINITE);
    if (milliseconds == 0) return;
    trace::SleepScope traced(milliseconds);
    std::uint64_t deadline = TimedDeadline(self, milliseconds);
    for (;;) {
        Block(self, nullptr, deadline, "", "returns from " + call + In(self),
              milliseconds == INFINITE ? "sleeps for ever" : "sleeps until @" + Millis(deadline));
        if (milliseconds != INFINITE) return;
    }
}

bool Wait(bool single, std::uint32_t count, Thread* const* threads, bool waitAll, std::uint32_t milliseconds,
          const std::function<bool()>& satisfied) {
    Thread* self = t_self;
    std::string names;
    for (std::uint32_t i = 0; i < count; ++i)
        names += (i ? ", " : "") + (threads[i] ? threads[i]->name : std::string("a thread of no schedule"));
    std::string timeout = milliseconds == INFINITE ? "INFINITE" : std::to_string(milliseconds);
    std::string call = single ? "WaitForSingleObject(" + names + ", " + timeout + ")"
                              : "WaitForMultipleObjects(" + names + "; " + (waitAll ? "all" : "any") + "; " +
                                    timeout + ")";
    PointTimed(self, "calls " + call, milliseconds != 0 && milliseconds != INFINITE);
    if (satisfied()) return true;
    if (milliseconds == 0) return false;
    std::uint64_t deadline = TimedDeadline(self, milliseconds);
    Block(self, &satisfied, deadline, "returns from " + call + In(self), "times out in " + call + In(self),
          "waits for " + std::string(count > 1 ? (waitAll ? "all of " : "any of ") : "") + names + " in " +
              (single ? "WaitForSingleObject" : "WaitForMultipleObjects"));
    return !self->timedOut;
}

void Point(const std::string& what) {
    PointTimed(t_self, what, false);
}

void EnterSection(const void* address) {
    Thread* self = t_self;
    SectionState& section = SectionAt(address);
    PointTimed(self, "calls EnterCriticalSection(" + section.name + ")", false);
    if (section.owner == self) {
        ++section.recursion;
        return;
    }
    if (section.owner == nullptr) {
        section.owner = self;
        section.recursion = 1;
        trace::SectionTaken(address);
        return;
    }
    section.waiters.push_back(self);
    std::function<bool()> granted = [&] { return section.owner == self; };
    self->section = address;
    {
        trace::SectionWaitScope traced(address);
        Block(self, &granted, kNever, "enters " + section.name + In(self), "",
              "waits for " + section.name + " in EnterCriticalSection");
    }
    self->section = nullptr;
    trace::SectionTaken(address);
}

bool TryEnterSection(const void* address) {
    Thread* self = t_self;
    SectionState& section = SectionAt(address);
    PointTimed(self, "calls TryEnterCriticalSection(" + section.name + ")", false);
    if (section.owner == self) {
        ++section.recursion;
        return true;
    }
    if (section.owner != nullptr) return false;
    section.owner = self;
    section.recursion = 1;
    trace::SectionTaken(address);
    return true;
}

bool LeaveSection(const void* address, std::uint32_t* holder) {
    Thread* self = t_self;
    SectionState& section = SectionAt(address);
    PointTimed(self, "calls LeaveCriticalSection(" + section.name + ")", false);
    if (section.owner != self) {
        *holder = section.owner ? section.owner->vid : 0;
        return false;
    }
    if (--section.recursion > 0) return true;
    // Handed to the longest waiter, as the layer's sections do.
    trace::SectionLeaving(address);
    section.owner = nullptr;
    if (!section.waiters.empty()) {
        trace::HandOverScope traced(address);
        section.owner = section.waiters.front();
        section.waiters.pop_front();
        section.recursion = 1;
    }
    return true;
}

bool SectionHeld(const void* address) {
    Run& run = R();
    auto at = run.sections.find(address);
    if (at == run.sections.end()) return false;
    if (at->second.owner != nullptr || !at->second.waiters.empty()) return true;
    run.sections.erase(at); // deleted: a new section may come to this address
    return false;
}

std::uint32_t CurrentId() {
    return t_self ? t_self->vid : 0;
}

std::uint64_t VirtualNanoseconds() {
    // Never 0: to the trace a time of 0 means "not recording".
    return R().now.load(std::memory_order_relaxed) * 1000 + 1;
}

void NextThreadRoutine(const void* routine) {
    R().pendingRoutine = routine;
}

std::string WaitForInput() {
    Run& run = R();
    if (run.series > 0) ForkSeries();
    Thread* self = t_self;
    if (self->name == "main") {
        self->name = "ui";
        self->routine = "the dialog";
    }
    if (run.nextInput == run.inputs.size()) {
        // Writers never end: the run ends at a horizon, with Esc.
        std::uint64_t last = run.inputs.empty() ? 0 : run.inputs.back().atUs;
        run.inputs.push_back({"esc", std::max(last, run.now.load(std::memory_order_relaxed)) + kHorizonUs});
    }
    self->state = State::Idle;
    self->waitsFor = "waits for input";
    Park(self);
    return run.inputs[run.nextInput++].word;
}

void CommandBegan(std::uint32_t id) {
    Run& run = R();
    run.inCommand = true;
    run.command = id;
    run.texts.clear();
}

void TextSet(const char* text) {
    Run& run = R();
    std::string shown = text ? text : "";
    PointTimed(t_self, "sets the text \"" + shown + "\"", false);
    if (run.inCommand) run.texts.push_back(shown);
}

// The judgement of a snapshot: the texts one command set, all equal or not.
void CommandEnded() {
    Run& run = R();
    if (!run.inCommand) return;
    run.inCommand = false;
    if (run.texts.empty()) return;
    bool allEqual = kernel::AllEqual(run.texts, [](const std::string& text) -> const std::string& { return text; });
    std::string line = "= command " + std::to_string(run.command) + " set";
    for (const std::string& text : run.texts) line += " " + text;
    line += allEqual ? "; all equal\n" : "; not all equal\n";
    run.log += line;
}

// Threads that start and end here leave their stacks in the C library's
// cache, which every child inherits: its threads then start without mapping
// a stack and end without unmapping one (the cache keeps what fits in its
// 40 MiB: five stacks of the usual 8 MiB). Ending by pthread_exit, as
// _endthreadex does, loads the unwinder here once rather than in every child.
static void WarmThreadStacks() {
    constexpr int kStacks = 16;
    pthread_t threads[kStacks];
    int started = 0;
    for (; started < kStacks; ++started)
        if (pthread_create(&threads[started], nullptr, [](void*) -> void* { pthread_exit(nullptr); }, nullptr) != 0)
            break;
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

// A series: one process started once, a fork for each schedule, from the
// seed THREAD_DEMOS_SCHEDULE names on. Each child runs the program with its own seed, its schedule
// in <out>.<seed> and its output in <out>.<seed>.out; the parent waits for
// each, notes "<seed> <status>" in <out>.series and ends when all are done.
// It must run while the main thread is the process's only thread, before
// the first decision, so that each child decides from its own seed alone.
void ForkSeries() {
    Run& run = R();
    if (run.series == 0 || run.seriesStarted) return;
    run.seriesStarted = true;
    if (run.step != 0 || run.threads.size() != 1)
        Refuse("a series must start before the program's first step; this program has taken " +
               std::to_string(run.step));
    std::uint64_t first = run.seed;
    std::string base = run.outPath;
    std::string summary;
    // One thread of a schedule runs at a time: one arena serves them all,
    // where each new thread would map an arena of its own in every child.
    mallopt(M_ARENA_MAX, 1);
    WarmThreadStacks();
    for (std::uint64_t i = 0; i < run.series; ++i) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child < 0) Refuse(std::string("cannot start a schedule of the series: ") + std::strerror(errno));
        if (child == 0) {
            run.forkedForSeries = true;
            UseSeed(first + i);
            run.strategy->Created(*run.threads.front());
            run.outPath = base + "." + std::to_string(first + i);
            int output = open((run.outPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (output < 0) Refuse("cannot write " + run.outPath + ".out: " + std::strerror(errno));
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
            close(output);
            return;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        summary += std::to_string(first + i) + " " + std::to_string(code) + "\n";
    }
    FILE* file = std::fopen((base + ".series").c_str(), "w");
    if (file == nullptr || std::fputs(summary.c_str(), file) < 0 || std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: schedule: cannot write %s.series\n", run.program.c_str(), base.c_str());
        _exit(1);
    }
    _exit(0);
}

bool ForkedForSeries() {
    return R().forkedForSeries;
}

void Finish() {
    Run& run = R();
    if (run.finished.exchange(true)) return;
    CheckReplayEnded();
    WriteFile();
}

} // namespace detail

} // namespace schedule

// The calendar of the program's own code: the schedule's start plus the
// virtual clock. The toolkit's and the C library's own calls read the real
// clock. The program's code is told by where the call comes from, and where
// a sanitizer's interceptor stands between, by the thread: threads the
// program started run nothing but its code, and the main thread runs the
// toolkit between commands.
extern "C" time_t time(time_t* out) noexcept {
    time_t now;
    auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    schedule::Thread* self = schedule::Controlled() ? schedule::t_self : nullptr;
    if (self != nullptr && ((caller >= schedule::R().programCode.begin && caller < schedule::R().programCode.end) ||
                            self->vid != 1 || schedule::R().inCommand)) {
        now = schedule::R().calendar + static_cast<time_t>(schedule::R().now.load(std::memory_order_relaxed) / 1000000);
    } else {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (out != nullptr) *out = now;
    return now;
}
