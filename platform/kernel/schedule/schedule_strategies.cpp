// The strategies of a controlled run: which enabled thread goes next, and
// how late each timed wake-up is. Each decides from the context it is given
// and its own draws alone, so a table of fake threads can drive it.

#include "schedule_run.h"

#include <algorithm>
#include <optional>

namespace schedule {

namespace {

// ---------------------------------------------------------------------------
// Strategies.

class RandomStrategy : public Strategy {
public:
    explicit RandomStrategy(std::uint64_t seed) : random_{seed} {}
    Thread* Pick(Context& context) override { return context.enabled[random_.Below(context.enabled.size())]; }
    std::uint64_t Lateness(const Context& context) override { return random_.Below(context.latenessUs + 1); }

private:
    Random random_;
};

// Probabilistic concurrency testing: every thread gets a random priority
// above depth, the highest enabled one runs, and at depth - 1 distinct steps
// drawn from 1..steps the running one drops below all others. Two equal
// points would lower two threads at one step and leave a depth untried.
class PctStrategy : public Strategy {
public:
    PctStrategy(std::uint64_t seed, unsigned depth, std::uint64_t steps) : random_{seed}, depth_(depth) {
        std::uint64_t points = std::min<std::uint64_t>(depth - 1, steps);
        while (changes_.size() < points) {
            std::uint64_t step = 1 + random_.Below(steps);
            if (std::find(changes_.begin(), changes_.end(), step) == changes_.end()) changes_.push_back(step);
        }
    }
    void Created(Thread& thread) override { thread.priority = depth_ + (random_.Next() >> 8); }
    Thread* Pick(Context& context) override {
        for (std::size_t i = 0; i < changes_.size(); ++i)
            if (changes_[i] == context.step) Highest(context.enabled)->priority = depth_ - 1 - i;
        return Highest(context.enabled);
    }
    std::uint64_t Lateness(const Context& context) override { return random_.Below(context.latenessUs + 1); }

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
    Thread* Pick(Context& context) override {
        const std::vector<Thread*>& enabled = context.enabled;
        Thread* pick = *std::max_element(enabled.begin(), enabled.end(),
                                         [](Thread* a, Thread* b) { return a->priority < b->priority; });
        const std::string* object = ObjectOf(pick->next);
        pick->priority = random_.Next();
        if (object)
            for (Thread* other : enabled)
                if (const std::string* theirs = ObjectOf(other->next); other != pick && theirs && *theirs == *object)
                    other->priority = random_.Next();
        return pick;
    }
    std::uint64_t Lateness(const Context& context) override { return random_.Below(context.latenessUs + 1); }

private:
    // The object a step's call races on: the section it enters, tries or
    // leaves, or wakes in to try again, or the generator; none for the others.
    static const std::string* ObjectOf(const Step& next) {
        static const std::string generator = "the generator";
        switch (next.kind) {
        case StepKind::CallsRand:
        case StepKind::CallsSrand: return &generator;
        case StepKind::CallsEnter:
        case StepKind::WakesInEnter:
        case StepKind::CallsTryEnter:
        case StepKind::CallsLeave: return &next.object;
        default: return nullptr;
        }
    }
    Random random_;
};

class ReplayStrategy : public Strategy {
public:
    ReplayStrategy(std::vector<Decision> decisions, bool clockRecorded, bool sessionEnded)
        : decisions_(std::move(decisions)), planned_(decisions_.size()), clockRecorded_(clockRecorded),
          sessionEnded_(sessionEnded) {
        // Words no step has are no step the run can take: they diverge there.
        for (std::size_t i = 0; i < decisions_.size(); ++i)
            if (Step step; ReadStepWords(decisions_[i].what, &step)) planned_[i] = std::move(step);
    }

    Thread* Pick(Context& context) override {
        const std::vector<Thread*>& enabled = context.enabled;
        if (next_ >= decisions_.size() && sessionEnded_) {
            context.sessionEnded = true;
            return nullptr;
        }
        if (next_ >= decisions_.size())
            return Diverge(context, "the schedule ends here, but the run goes on (next, " + enabled.front()->name +
                                        " " + StepWords(enabled.front()->next) + ")");
        const Decision& d = decisions_[next_];
        if (d.step != context.step)
            return Diverge(context, "line " + std::to_string(d.line) + " is step " + std::to_string(d.step));
        // A recorded clock: the decision was taken when the file says.
        if (clockRecorded_ && d.us >= context.nowUs + context.quantumUs) context.nowUs = d.us - context.quantumUs;
        std::string time = Millis(context.nowUs + context.quantumUs);
        if (d.timeText != time) return Diverge(context, "the schedule is at @" + d.timeText + ", the run at @" + time);
        Thread* pick = nullptr;
        for (Thread* thread : enabled)
            if (thread->name == d.thread) pick = thread;
        if (pick == nullptr) {
            std::string why = "the schedule has " + d.thread + " " + d.what + ", but " + d.thread;
            bool exists = false;
            for (Thread* thread : context.threads)
                if (thread->name == d.thread) {
                    exists = true;
                    why += thread->state == State::Ended ? " has ended" : " cannot run now (it " + thread->waitsFor + ")";
                }
            if (!exists) why += " does not exist";
            return Diverge(context, why);
        }
        if (!planned_[next_] || !SameStep(*planned_[next_], pick->next))
            return Diverge(context, "the schedule has " + d.thread + " " + d.what + ", but next " + d.thread + " " +
                                        StepWords(pick->next));
        if (d.hasLate != pick->nextTimed)
            return Diverge(context, d.hasLate ? "the schedule gives a lateness to a step that takes none"
                                              : "the step takes a lateness and the schedule gives none");
        late_ = d.late;
        ++next_;
        return pick;
    }
    std::uint64_t Lateness(const Context&) override { return late_; }
    std::string Moved(std::uint64_t ahead) override {
        const Decision& d = decisions_[next_ - 1];
        if (d.hasAhead == (ahead > 0) && d.ahead == ahead) return "";
        return d.hasAhead ? "the schedule moves the clock on " + Millis(d.ahead) + " ms at step " +
                                std::to_string(d.step) + ", the run by " + Millis(ahead)
                          : "the run takes a wake-up " + Millis(ahead) + " ms before it is due at step " +
                                std::to_string(d.step) + ", and the schedule does not";
    }
    std::size_t Left() const override { return decisions_.size() - next_; }
    // A recorded clock goes on to the next decision's time, as the run did.
    std::uint64_t Idle(std::uint64_t next) override {
        if (!clockRecorded_ || next_ >= decisions_.size()) return next;
        return next == kNever ? decisions_[next_].us : std::max(next, decisions_[next_].us);
    }
    std::uint64_t LastStep() const override { return decisions_.empty() ? 0 : decisions_.back().step; }

private:
    static Thread* Diverge(Context& context, std::string why) {
        context.diverged = std::move(why);
        return nullptr;
    }

    std::vector<Decision> decisions_;
    std::vector<std::optional<Step>> planned_; // each decision's step, read from its words
    bool clockRecorded_;
    bool sessionEnded_;
    std::size_t next_ = 0;
    std::uint64_t late_ = 0;
};

} // namespace

std::unique_ptr<Strategy> RandomOf(std::uint64_t seed) {
    return std::make_unique<RandomStrategy>(seed);
}

std::unique_ptr<Strategy> PctOf(std::uint64_t seed, unsigned depth, std::uint64_t steps) {
    return std::make_unique<PctStrategy>(seed, depth, steps);
}

std::unique_ptr<Strategy> PosOf(std::uint64_t seed) {
    return std::make_unique<PosStrategy>(seed);
}

std::unique_ptr<Strategy> ReplayOf(std::vector<Decision> decisions, bool clockRecorded, bool sessionEnded) {
    return std::make_unique<ReplayStrategy>(std::move(decisions), clockRecorded, sessionEnded);
}

} // namespace schedule
