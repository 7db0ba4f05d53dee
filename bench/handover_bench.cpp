// A holder that enters, holds for a while, leaves and enters again at once,
// as a guarded writer does; a waiter asks while the holder holds. We count
// the holder's leaves until the waiter is in: 1 means it got in on the next
// leave. A lock that lets the leaving thread barge back in can keep the waiter
// out for ever, so the holder stops re-entering once the waiter has waited
// through a budget of leaves, and such rounds are counted as reaching it.
// The sections the platform's way (THREAD_DEMOS_SECTIONS=platform, read at
// start-up) are measured in a second run of this program, which hands its
// outcomes back on standard output.
//
// Usage: handover_bench [--rounds=N] [--report-dir=DIR]

#include "report.h"
#include "win32.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

struct OurSection {
    CRITICAL_SECTION section;
    OurSection() { InitializeCriticalSection(&section); }
    ~OurSection() { DeleteCriticalSection(&section); }
    void lock() { EnterCriticalSection(&section); }
    void unlock() { LeaveCriticalSection(&section); }
};

enum class Hold { Busy100us, Sleep1ms };

void HoldFor(Hold hold) {
    if (hold == Hold::Sleep1ms) {
        Sleep(1);
        return;
    }
    Clock::time_point end = Clock::now() + std::chrono::microseconds(100);
    while (Clock::now() < end) {
    }
}

struct Outcome {
    std::vector<double> leavesWaited; // rounds where the order of ask and leave is clear
    std::vector<double> leaveToInUs;  // of those, the ones that did not reach the budget
    int budgetReached = 0;
    int askedAtALeave = 0;              // left out: ask and leave too close to order
    std::vector<double> preemptedRounds; // leaves waited where the waiter was preempted asking
};

// The waiter asks only while this much of a hold is still to come, so that
// its ask and the hold's leave cannot be taken for one another: the lock
// counts the waiter some instructions after our time stamp, and the holder's
// leave follows its own stamp the same way. Rounds where the order is still
// in doubt are kept apart: the ask came closer than kAskMargin to the leave
// (left out), or the waiter was preempted while it asked. A machine shared
// with busy processes preempts it for whole time slices, many holds long, and
// whether that fell before or after the lock counted it cannot be seen from
// here; those rounds are reported on their own.
std::chrono::microseconds AskBefore(Hold hold) {
    return std::chrono::microseconds(hold == Hold::Busy100us ? 90 : 900);
}
constexpr auto kAskMargin = std::chrono::microseconds(1);

long InvoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

template <typename Lock>
Outcome Run(Hold hold, int rounds, long budget) {
    Lock lock;
    std::atomic<long> pass{0};       // the holder's current or last hold
    std::atomic<bool> holding{false};
    std::atomic<Clock::rep> holdStart{0};
    std::atomic<long> askedAt{-1};   // the hold during which the waiter asked
    std::atomic<bool> stop{false};
    std::atomic<bool> budgetHit{false};
    std::atomic<Clock::rep> lastLeave{0};
    constexpr long kRing = 1024; // more than any budget: a hold's leave stays readable
    std::vector<std::atomic<Clock::rep>> leaveOf(kRing);

    std::thread holder([&] {
        while (!stop.load()) {
            lock.lock();
            long p = pass.fetch_add(1) + 1;
            holdStart = Clock::now().time_since_epoch().count();
            holding = true;
            HoldFor(hold);
            holding = false;
            long asked = askedAt.load();
            bool overBudget = asked >= 0 && p - asked + 1 >= budget;
            if (overBudget) budgetHit = true;
            Clock::rep now = Clock::now().time_since_epoch().count();
            leaveOf[p % kRing] = now;
            lastLeave = now;
            lock.unlock();
            if (overBudget) askedAt.wait(asked); // let the waiter in, then go on
        }
    });

    Outcome outcome;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pauseUs(0, 1000);
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        // Ask early in a hold, and only if it is still the same hold after
        // the ask is published.
        long p;
        long switches;
        Clock::time_point asked;
        for (;;) {
            while (!holding.load()) {
            }
            p = pass.load();
            askedAt = p;
            switches = InvoluntarySwitches();
            asked = Clock::now();
            if (holding.load() && pass.load() == p &&
                asked.time_since_epoch() - Clock::duration(holdStart.load()) < AskBefore(hold))
                break;
            askedAt = -1;
        }
        lock.lock();
        Clock::time_point in = Clock::now();
        long last = pass.load();
        bool reached = budgetHit.exchange(false);
        bool tooClose =
            Clock::duration(leaveOf[p % kRing].load()) - asked.time_since_epoch() < kAskMargin;
        // A switch counted here may also have come after the waiter got in;
        // such a round is only reported apart for nothing.
        bool preempted = InvoluntarySwitches() != switches;
        askedAt = -1;
        askedAt.notify_all();
        lock.unlock();

        double leaves = static_cast<double>(last - p + 1);
        if (tooClose) {
            ++outcome.askedAtALeave;
        } else if (preempted) {
            outcome.preemptedRounds.push_back(leaves);
        } else {
            outcome.leavesWaited.push_back(leaves);
            if (reached) ++outcome.budgetReached;
            else outcome.leaveToInUs.push_back(
                std::chrono::duration<double, std::micro>(
                    in.time_since_epoch() - Clock::duration(lastLeave.load())).count());
        }
    }
    stop = true;
    holder.join();
    return outcome;
}

// An outcome as one line of numbers, and back: the platform's run hands
// its outcomes to the first run so.
void AppendAll(std::string& line, const std::vector<double>& values) {
    line += " " + std::to_string(values.size());
    for (double value : values) {
        char text[32];
        auto end = std::to_chars(text, text + sizeof text, value).ptr;
        line += " " + std::string(text, end);
    }
}

std::string Line(const Outcome& o) {
    std::string line = std::to_string(o.budgetReached) + " " + std::to_string(o.askedAtALeave);
    AppendAll(line, o.leavesWaited);
    AppendAll(line, o.leaveToInUs);
    AppendAll(line, o.preemptedRounds);
    return line;
}

bool Parse(const std::string& line, Outcome* o) {
    const char* at = line.data();
    const char* end = at + line.size();
    auto number = [&](auto* value) {
        while (at < end && *at == ' ') ++at;
        auto [next, error] = std::from_chars(at, end, *value);
        at = next;
        return error == std::errc();
    };
    auto all = [&](std::vector<double>* values) {
        std::size_t count = 0;
        if (!number(&count)) return false;
        values->resize(count);
        for (double& value : *values)
            if (!number(&value)) return false;
        return true;
    };
    return number(&o->budgetReached) && number(&o->askedAtALeave) && all(&o->leavesWaited) &&
           all(&o->leaveToInUs) && all(&o->preemptedRounds);
}

// The cases again in a run of this program with the platform's sections;
// false, with what went wrong on standard error, where it could not run.
bool RunPlatformsWay(const char* self, int rounds, std::size_t cases, std::vector<Outcome>* outcomes) {
    std::string command = std::string("THREAD_DEMOS_SECTIONS=platform '") + self + "' --platform-run --rounds=" +
                          std::to_string(rounds);
    FILE* run = popen(command.c_str(), "r");
    if (run == nullptr) {
        std::perror("handover_bench: the platform's run");
        return false;
    }
    std::string line;
    for (int c; (c = std::fgetc(run)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        Outcome o;
        if (Parse(line, &o)) outcomes->push_back(std::move(o));
        line.clear();
    }
    int status = pclose(run);
    if (status != 0 || outcomes->size() != cases) {
        std::fprintf(stderr, "handover_bench: the platform's run ended with status %d and %zu of %zu outcomes\n",
                     status, outcomes->size(), cases);
        return false;
    }
    return true;
}

std::string LeavesSummary(const Outcome& o, long budget) {
    std::string text = "median " + bench::Fixed(bench::Median(o.leavesWaited), 0) + ", max " +
                       bench::Fixed(bench::Percentile(o.leavesWaited, 100), 0) + " leaves";
    if (o.budgetReached)
        text += " (budget of " + std::to_string(budget) + " reached in " +
                std::to_string(o.budgetReached) + "/" + std::to_string(o.leavesWaited.size()) +
                " rounds)";
    return text;
}

} // namespace

int main(int argc, char** argv) {
    bool platformRun = argc > 1 && std::strcmp(argv[1], "--platform-run") == 0;
    bench::Report report(argc, argv);
    int busyRounds = bench::ArgValue(argc, argv, "--rounds=", 200);

    struct Case {
        const char* name;
        Hold hold;
        int rounds;
        long budget;
    };
    const Case cases[] = {
        {"100 µs busy hold", Hold::Busy100us, busyRounds, 500},
        {"Sleep(1) hold, as a guarded writer holds across its pauses", Hold::Sleep1ms,
         std::max(1, busyRounds / 4), 100},
    };

    if (platformRun) {
        const char* sections = std::getenv("THREAD_DEMOS_SECTIONS");
        if (sections == nullptr || std::strcmp(sections, "platform") != 0) {
            std::fprintf(stderr, "handover_bench: --platform-run needs THREAD_DEMOS_SECTIONS=platform\n");
            return 1;
        }
        for (const Case& c : cases) std::printf("%s\n", Line(Run<OurSection>(c.hold, c.rounds, c.budget)).c_str());
        std::fflush(stdout);
        std::_Exit(0); // no report of its own
    }
    std::vector<Outcome> platform;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (!RunPlatformsWay(self.c_str(), busyRounds, std::size(cases), &platform)) return 1;

    std::ostringstream& d = report.Details();
    d << "### Hand-over to a waiter under a holder that re-enters at once\n\n"
      << "Leaves waited: the holder's leaves from the waiter's ask to the waiter getting in (1 = "
         "the next leave). Leave → in: from the holder's last leave to the waiter running, in "
         "rounds that did not reach the budget. The waiter asks after a random pause of 0–1 ms, "
         "and only while at least a tenth of the hold is still to come. Rounds whose ask still "
         "came less than 1 µs before the end of its hold are left out, as the two cannot be "
         "ordered; rounds where the waiter was preempted while it asked are shown apart, as it "
         "may have been preempted before the lock counted it.\n\n"
      << "The critical section is measured both ways: the layer's hand-over to the longest waiter, "
         "and with THREAD_DEMOS_SECTIONS=platform, where a leave wakes the waiter and the "
         "holder, entering again at once, mostly gets in first.\n\n"
      << "| hold | lock | rounds | leaves waited | leave → in (µs) | left out | preempted "
         "while asking: rounds, max leaves |\n"
      << "|---|---|---|---|---|---|---|\n";

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Outcome ours = Run<OurSection>(c.hold, c.rounds, c.budget);
        Outcome stdMutex = Run<std::mutex>(c.hold, c.rounds, c.budget);
        const Outcome& platformsWay = platform[i];
        double oursMax = bench::Percentile(ours.leavesWaited, 100);
        report.Add({std::string("waiter's wait under a holder that re-enters at once, ") + c.name,
                    "std::mutex: " + LeavesSummary(stdMutex, c.budget),
                    "critical section: " + LeavesSummary(ours, c.budget) +
                        "; THREAD_DEMOS_SECTIONS=platform: " + LeavesSummary(platformsWay, c.budget),
                    "—", "in on the holder's next leave (1)", oursMax <= 1 ? "yes" : "no"});
        for (const auto& [name, o] :
             {std::pair<const char*, const Outcome&>{"critical section", ours},
              std::pair<const char*, const Outcome&>{"critical section, THREAD_DEMOS_SECTIONS=platform", platformsWay},
              std::pair<const char*, const Outcome&>{"std::mutex", stdMutex}})
            d << "| " << c.name << " | " << name << " | " << o.leavesWaited.size() << " | "
              << bench::Distribution(o.leavesWaited, "", 0) << " | "
              << (o.leaveToInUs.empty() ? std::string("—")
                                        : bench::Distribution(o.leaveToInUs, "", 1))
              << " | " << o.askedAtALeave << " | " << o.preemptedRounds.size()
              << (o.preemptedRounds.empty()
                      ? std::string()
                      : ", " + bench::Fixed(bench::Percentile(o.preemptedRounds, 100), 0))
              << " |\n";
    }
    d << "\n";
    return 0;
}
