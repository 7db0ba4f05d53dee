// The strategies of a controlled run: which enabled thread goes next, and
// how late each timed wake-up is.

#include "schedule_run.h"

#include <algorithm>

namespace schedule {

namespace {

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
        if (next_ >= decisions_.size() && !run.endedAs.empty()) EndAsTheSessionDid();
        if (next_ >= decisions_.size())
            Diverged("the schedule ends here, but the run goes on (" + enabled.front()->name + " would " +
                     enabled.front()->next + ")");
        const Decision& d = decisions_[next_];
        if (d.step != run.step + 1)
            Diverged("line " + std::to_string(d.line) + " is step " + std::to_string(d.step));
        // A recorded clock: the decision was taken when the file says.
        if (run.clockRecorded && d.us >= run.now + run.quantumUs) run.now.store(d.us - run.quantumUs);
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
    void Moved(std::uint64_t ahead) override {
        const Decision& d = decisions_[next_ - 1];
        if (d.hasAhead != (ahead > 0) || d.ahead != ahead)
            Diverged(d.hasAhead ? "the schedule moves the clock on " + Millis(d.ahead) + " ms at step " +
                                      std::to_string(d.step) + ", the run by " + Millis(ahead)
                                : "the run takes a wake-up " + Millis(ahead) + " ms before it is due at step " +
                                      std::to_string(d.step) + ", and the schedule does not");
    }
    std::size_t Left() const override { return decisions_.size() - next_; }
    // A recorded clock goes on to the next decision's time, as the run did.
    std::uint64_t Idle(std::uint64_t next) override {
        if (!R().clockRecorded || next_ >= decisions_.size()) return next;
        return next == kNever ? decisions_[next_].us : std::max(next, decisions_[next_].us);
    }
    std::uint64_t LastStep() const override { return decisions_.empty() ? 0 : decisions_.back().step; }

private:
    std::vector<Decision> decisions_;
    std::size_t next_ = 0;
    std::uint64_t late_ = 0;
};

} // namespace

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

std::unique_ptr<Strategy> ReplayOf(std::vector<Decision> decisions) {
    return std::make_unique<ReplayStrategy>(std::move(decisions));
}

} // namespace schedule
