// A holder that enters, holds for a while, leaves and enters again at once,
// as a guarded writer does; a waiter asks while the holder holds. We count
// the holder's leaves until the waiter is in: 1 means it got in on the next
// leave. A lock that lets the leaving thread barge back in can keep the waiter
// out for ever, so the holder stops re-entering once the waiter has waited
// through a budget of leaves, and such rounds are counted as reaching it.
//
// Usage: handover_bench [--rounds=N] [--report-dir=DIR]

#include "report.h"
#include "win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

    std::ostringstream& d = report.Details();
    d << "### Hand-over to a waiter under a holder that re-enters at once\n\n"
      << "Leaves waited: the holder's leaves from the waiter's ask to the waiter getting in (1 = "
         "the next leave). Leave → in: from the holder's last leave to the waiter running, in "
         "rounds that did not reach the budget. The waiter asks after a random pause of 0–1 ms, "
         "and only while at least a tenth of the hold is still to come. Rounds whose ask still "
         "came less than 1 µs before the end of its hold are left out, as the two cannot be "
         "ordered; rounds where the waiter was preempted while it asked are shown apart, as it "
         "may have been preempted before the lock counted it.\n\n"
      << "| hold | lock | rounds | leaves waited | leave → in (µs) | left out | preempted "
         "while asking: rounds, max leaves |\n"
      << "|---|---|---|---|---|---|---|\n";

    for (const Case& c : cases) {
        Outcome ours = Run<OurSection>(c.hold, c.rounds, c.budget);
        Outcome stdMutex = Run<std::mutex>(c.hold, c.rounds, c.budget);
        double oursMax = bench::Percentile(ours.leavesWaited, 100);
        report.Add({std::string("waiter's wait under a holder that re-enters at once, ") + c.name,
                    "std::mutex: " + LeavesSummary(stdMutex, c.budget),
                    "critical section: " + LeavesSummary(ours, c.budget), "—",
                    "in on the holder's next leave (1)", oursMax <= 1 ? "yes" : "no"});
        for (const auto& [name, o] : {std::pair<const char*, const Outcome&>{"critical section", ours},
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
