// The strategies of a controlled run: which enabled thread goes next, and
// how late each timed wake-up is. Each decides from the context it is given
// and its own draws alone, so a table of fake threads can drive it.

#include "schedule_run.h"
#include "words.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace schedule {

using words::Printed;
using words::Tr;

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
// step on one of its objects (a section, a kernel object, a condition
// variable, an interlocked variable, a watched variable, or the generator).
class PosStrategy : public Strategy {
public:
    explicit PosStrategy(std::uint64_t seed) : random_{seed} {}
    void Created(Thread& thread) override { thread.priority = random_.Next(); }
    Thread* Pick(Context& context) override {
        const std::vector<Thread*>& enabled = context.enabled;
        Thread* pick = *std::max_element(enabled.begin(), enabled.end(),
                                         [](Thread* a, Thread* b) { return a->priority < b->priority; });
        std::vector<std::string_view> objects = ObjectsOf(pick->next);
        pick->priority = random_.Next();
        if (!objects.empty())
            for (Thread* other : enabled)
                if (other != pick && Shares(ObjectsOf(other->next), objects)) other->priority = random_.Next();
        return pick;
    }
    std::uint64_t Lateness(const Context& context) override { return random_.Below(context.latenessUs + 1); }

private:
    // The objects a step's call races on: the section it enters, tries or
    // leaves, or wakes in to try again; the variable a watched access
    // touches; the objects a wait begins on or times out on; the first
    // argument of another call on an object (a give, a set, a sleep or a
    // wake, an interlocked operation); or the generator. None for the
    // others: a wait that returns has taken what it waited for already.
    static std::vector<std::string_view> ObjectsOf(const Step& next) {
        static const std::string generator = "the generator";
        std::string_view object = next.object;
        switch (next.kind) {
        case StepKind::CallsRand:
        case StepKind::CallsSrand: return {generator};
        case StepKind::CallsEnter:
        case StepKind::WakesInEnter:
        case StepKind::CallsTryEnter:
        case StepKind::CallsLeave:
        case StepKind::Reads:
        case StepKind::Writes:
        case StepKind::ReadsAtomically:
        case StepKind::WritesAtomically:
        case StepKind::UpdatesAtomically: return {object};
        case StepKind::CallsWaitOne:
        case StepKind::CallsWaitAny:
        case StepKind::CallsWaitAll:
        case StepKind::TimesOutInWaitOne:
        case StepKind::TimesOutInWaitAny:
        case StepKind::TimesOutInWaitAll: {
            std::vector<std::string_view> objects;
            for (std::size_t at = 0; at <= object.size();) {
                std::size_t comma = std::min(object.find(", ", at), object.size());
                objects.push_back(object.substr(at, comma - at));
                at = comma + 2;
            }
            return objects;
        }
        case StepKind::Calls:
        case StepKind::ReturnsFrom:
        case StepKind::TimesOutIn: {
            std::size_t open = object.find('(');
            if (open == std::string_view::npos) return {};
            std::string_view inside = object.substr(open + 1);
            inside = inside.substr(0, std::min(inside.find(", "), inside.find(')')));
            if (inside.empty()) return {};
            return {inside};
        }
        default: return {};
        }
    }
    static bool Shares(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
        return std::any_of(a.begin(), a.end(),
                           [&](std::string_view x) { return std::find(b.begin(), b.end(), x) != b.end(); });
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
            return Diverge(context, Printed(Tr("the schedule ends here, but the run goes on: %s %s next"),
                                            enabled.front()->name.c_str(),
                                            PersonStepWords(enabled.front()->next).c_str()));
        const Decision& d = decisions_[next_];
        if (d.step != context.step)
            return Diverge(context, Printed(Tr("line %s is step %s"), std::to_string(d.line).c_str(),
                                            std::to_string(d.step).c_str()));
        // A recorded clock: the decision was taken when the file says.
        if (clockRecorded_ && d.us >= context.nowUs + context.quantumUs) context.nowUs = d.us - context.quantumUs;
        std::string time = Millis(context.nowUs + context.quantumUs);
        if (d.timeText != time)
            return Diverge(context, Printed(Tr("the schedule is at @%s, the run at @%s"), d.timeText.c_str(),
                                            time.c_str()));
        Thread* pick = nullptr;
        for (Thread* thread : enabled)
            if (thread->name == d.thread) pick = thread;
        if (pick == nullptr) {
            const char* name = d.thread.c_str();
            std::string what = Planned();
            for (Thread* thread : context.threads)
                if (thread->name == d.thread)
                    return Diverge(context,
                                   thread->state == State::Ended
                                       ? Printed(Tr("the schedule has %s %s, but %s has ended"), name, what.c_str(),
                                                 name)
                                       : Printed(Tr("the schedule has %s %s, but %s cannot run now (it %s)"), name,
                                                 what.c_str(), name, thread->WaitsForShown().c_str()));
            return Diverge(context,
                           Printed(Tr("the schedule has %s %s, but %s does not exist"), name, what.c_str(), name));
        }
        if (!planned_[next_] || !SameStep(*planned_[next_], pick->next))
            return Diverge(context, Printed(Tr("the schedule has %s %s, but %s %s next"), d.thread.c_str(),
                                            Planned().c_str(), d.thread.c_str(), PersonStepWords(pick->next).c_str()));
        if (d.hasLate != pick->nextTimed)
            return Diverge(context, d.hasLate ? Tr("the schedule gives a lateness to a step that takes none")
                                              : Tr("the step takes a lateness and the schedule gives none"));
        late_ = d.late;
        ++next_;
        return pick;
    }
    std::uint64_t Lateness(const Context&) override { return late_; }
    std::string Moved(std::uint64_t ahead) override {
        const Decision& d = decisions_[next_ - 1];
        if (d.hasAhead == (ahead > 0) && d.ahead == ahead) return "";
        std::string step = std::to_string(d.step);
        return d.hasAhead ? Printed(Tr("the schedule moves the clock on %s ms at step %s, the run by %s"),
                                    Millis(d.ahead).c_str(), step.c_str(), Millis(ahead).c_str())
                          : Printed(Tr("the run takes a wake-up %s ms before it is due at step %s, and the schedule "
                                       "does not"),
                                    Millis(ahead).c_str(), step.c_str());
    }
    std::size_t Left() const override { return decisions_.size() - next_; }
    // A recorded clock goes on to the next decision's time, as the run did.
    std::uint64_t Idle(std::uint64_t next) override {
        if (!clockRecorded_ || next_ >= decisions_.size()) return next;
        return next == kNever ? decisions_[next_].us : std::max(next, decisions_[next_].us);
    }
    std::uint64_t LastStep() const override { return decisions_.empty() ? 0 : decisions_.back().step; }

private:
    // The step the schedule has next, in the reader's words where they are
    // a step's (the file's own words else).
    std::string Planned() const {
        return planned_[next_] ? PersonStepWords(*planned_[next_]) : decisions_[next_].what;
    }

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
