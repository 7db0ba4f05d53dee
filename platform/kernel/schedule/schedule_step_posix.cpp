// Stepping: THREAD_DEMOS_SCHEDULE=step makes the learner the strategy. At
// each decision with two or more enabled threads the chooser asks which one
// goes next: the terminal for a console program, the panel (a program of its
// own, over a socket) for a dialog. A decision with one enabled thread runs
// on its own and is still shown. THREAD_DEMOS_SCHEDULE=record:FILE is the
// same run without a chooser: a person's, on the real clock.
//
// [X] the choices in plain words, with what each step wrote the last time it
//     ran from the same place ("then stamps members 5–7"), learned by
//     watching the program's exported data objects around every step
// [X] the shared record (the object whose words more than one thread wrote),
//     member by member, with the thread whose id each member holds
// [X] a number picks, Space runs the default (the thread enabled longest),
//     r runs free to the next input, u or Backspace steps back to the last
//     choice: the program starts again and replays the session up to it
// [X] the session as a schedule file (strategy "step") that replay: replays;
//     written on every way out, and where it went is said on stderr
// [X] Ctrl+C, SIGTERM, SIGHUP, a closed panel, a dead socket, a panel message
//     that is not a choice: one line, the session written, the terminal as
//     it was; a key that is not a choice is named and the question stands
// [X] a dialog without scripted inputs takes the presses in its window; the
//     virtual clock then keeps pace with the real one while no thread can run
// [X] record: the thread enabled longest goes, each decision at the real
//     time since the start, the calendar the real one; the file says its
//     clock is recorded, and a replay takes each decision's time from it
// [ ] the terminal takes one key a choice: more than nine choices need the
//     panel
// [ ] a panel message that is not a choice ends the run: the panel is a
//     program, and one that says nonsense is broken

#include "schedule_step.h"
#include "words.h"
#include "settings.h"

#include "endings_posix.h"
#include "panel_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace schedule {

namespace stepping {

namespace {

// ---------------------------------------------------------------------------
// The learner as the strategy.

// The presses a person makes in a live window, posted by the user-interface
// thread from its event loop and taken by the thread that holds the run.
class Presses {
public:
    Presses() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void Post(const std::string& word) {
        {
            std::lock_guard lock(mutex_);
            words_.push_back(word);
        }
        std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }

    bool Take(std::string* word) {
        std::lock_guard lock(mutex_);
        if (words_.empty()) return false;
        *word = words_.front();
        words_.pop_front();
        if (words_.empty()) {
            std::uint64_t count;
            (void)!read(fd_, &count, sizeof count);
        }
        return true;
    }

    // Waits up to `us` (kNever: for ever) for a press, a signal or what
    // comes on `alsoFd`; true when a press came.
    bool Await(std::uint64_t us, int alsoFd = -1) {
        pollfd watched[3] = {{fd_, POLLIN, 0}, {endings::SignalFd(), POLLIN, 0}, {alsoFd, POLLIN, 0}};
        timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        int ready = ppoll(watched, alsoFd >= 0 ? 3 : 2, us == kNever ? nullptr : &wait, nullptr);
        return ready > 0 && (watched[0].revents & POLLIN);
    }

    int Fd() const { return fd_; }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<std::string> words_;
};

std::uint64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

class StepStrategy : public Strategy {
public:
    // Without a chooser, a recording: the thread enabled longest goes, on
    // the real clock. Live: the window's presses are the inputs.
    StepStrategy(Run& run, std::unique_ptr<Strategy> prefix, std::unique_ptr<Chooser> chooser, bool live)
        : run_(run), prefix_(std::move(prefix)), chooser_(std::move(chooser)), live_(live), recording_(!chooser_),
          startUs_(MonotonicUs()) {
        if (!recording_) watch_.Load();
    }

    Thread* Pick(Context& context) override {
        const std::vector<Thread*>& enabled = context.enabled;
        Run& run = run_;
        EndIfSignalled(run_);
        Learn();
        // A press is taken at the clock the enabled threads were found at,
        // so that a replay finds it due at the same decision.
        std::uint64_t decidedAt = run.now.load(std::memory_order_relaxed);
        if (recording_) {
            run.now.store(std::max(decidedAt, RealUs()));
            context.nowUs = run.now.load(std::memory_order_relaxed);
        }
        for (Thread* thread : enabled)
            if (!since_.contains(thread)) since_[thread] = run.step;
        if (enabled.size() > 1) choices_.push_back(run.step + 1);
        Thread* pick;
        if (Replaying()) {
            pick = prefix_->Pick(context);
            if (pick == nullptr) return nullptr; // the replayed session diverged or ended here
            fromPrefix_ = true;
            if (watchingReplay_) pick = Watched(enabled, pick);
            if (prefix_ && prefix_->Left() == 0)
                chooser_->Note(words::Printed(words::Tr("replayed %s"), Steps(run.step + 1).c_str()));
        } else {
            fromPrefix_ = false;
            pick = TakePress(decidedAt);
            if (pick == nullptr) pick = Choose(enabled);
        }
        since_.erase(pick);
        last_ = pick;
        lastSite_ = SiteOf(pick);
        if (pick->next.kind == StepKind::GetsInput) {
            input_ = pick->next.object;
            inputFirstVid_ = run.nextVid;
            inputSteps_.push_back(context.step);
        }
        return pick;
    }

    std::string Moved(std::uint64_t ahead) override { return fromPrefix_ ? prefix_->Moved(ahead) : ""; }

    // Each step's own draw, so that a step taken again after an undo is late
    // by as much as the first time.
    std::uint64_t Lateness(const Context& context) override {
        if (fromPrefix_) return prefix_->Lateness(context);
        Random draw{0x5eed ^ (context.step * 0x9E3779B97F4A7C15ull)};
        return draw.Below(context.latenessUs + 1);
    }

    // No thread can run: wait for the next due time, paced by the real
    // clock, or for a press, which comes in at the clock it came at.
    std::uint64_t Idle(std::uint64_t next) override {
        Run& run = run_;
        if (Replaying() || (!recording_ && !UiLive())) return next;
        for (;;) {
            std::uint64_t now = recording_ ? RealUs() : run.now.load(std::memory_order_relaxed);
            if (next != kNever && now >= next) return recording_ ? now : next;
            EndIfSignalled(run_);
            std::uint64_t began = RealUs();
            bool pressed = UiLive() ? presses_.Await(next == kNever ? kNever : next - now,
                                                     recording_ ? -1 : chooser_->Fd())
                                    : (Sleep(next - now), false);
            EndIfChooserGone();
            std::string word;
            if (pressed && UiLive() && presses_.Take(&word)) {
                std::uint64_t at = recording_ ? RealUs() : std::min(next, now + (RealUs() - began));
                run.inputs.push_back({word, at});
                return at;
            }
            EndIfSignalled(run_);
            if (!recording_ && !pressed && next != kNever && RealUs() - began >= next - now) return next;
        }
    }

    bool Waits() const override { return UiLive(); }

    // The replay is shown step by step: each on a Space (paceUs 0), at so
    // many microseconds a step, or at the virtual clock's own pace.
    // After a step back, the first `replayed` steps run on their own.
    void WatchReplay(std::uint64_t paceUs, bool realTime, std::uint64_t replayed) {
        watchingReplay_ = true;
        paceUs_ = paceUs;
        realTime_ = realTime;
        replayedFirst_ = replayed;
    }

    // The user-interface thread goes back to its event loop, live.
    void UiIdle(Thread* ui) {
        ui_ = ui;
        ui->state = State::Idle;
        ui->waitsFor = "waits for a press in the window";
        ui->waitsForShown = words::Tr("waits for a press in the window");
    }
    Thread* Ui() const { return ui_; }
    Presses& ThePresses() { return presses_; }
    bool Live() const { return live_; }
    bool Recording() const { return recording_; }

    void NameInput(const std::string& word, const std::string& label) { labels_[word] = label; }
    // The last step taken that was a choice, 0 for none.
    std::uint64_t LastChoice() const {
        for (auto at = choices_.rbegin(); at != choices_.rend(); ++at)
            if (*at <= run_.step) return *at;
        return 0;
    }
    Chooser& TheChooser() { return *chooser_; }

private:
    struct Effect {
        std::uint32_t threads = 0;
        std::size_t texts = 0;
    };

    // A step is known by its thread's routine, what it does and where it was
    // called. Its numbers count as one (a pause's length is drawn anew), but
    // for a 0, which does something else: Sleep(0) returns at once.
    static std::string SiteOf(const Thread* thread) {
        const Step& next = thread->next;
        std::string object;
        for (std::size_t i = 0; i < next.object.size();) {
            std::size_t end = i;
            while (end < next.object.size() && std::isdigit(static_cast<unsigned char>(next.object[end]))) ++end;
            if (end == i) {
                object += next.object[i++];
                continue;
            }
            object += end == i + 1 && next.object[i] == '0' ? "0" : "#";
            i = end;
        }
        std::uint64_t number = next.kind == StepKind::GetsInput ? next.argument / 1000 : next.argument;
        const char* argument = number == kInfiniteMs ? "INFINITE" : number == 0 ? "0" : "#";
        return thread->routine + "|" + std::to_string(static_cast<int>(next.kind)) + "|" + object + "|" + argument +
               "|" + thread->site;
    }

    // What the step just taken wrote, and what the command it is part of did.
    void Learn() {
        Run& run = run_;
        if (last_ == nullptr) return;
        watch_.Look(last_, lastSite_);
        if (!input_.empty()) {
            Effect& effect = effects_[input_];
            effect.threads = std::max(effect.threads, run.nextVid - inputFirstVid_);
            if (run.inCommand) effect.texts = std::max(effect.texts, run.texts.size());
            if (last_->state == State::Idle) input_.clear();
        }
    }

    // A run to the next point: Quillet's points are its threads' ends.
    const char* RunningToNote() const {
        return run_.program == "Quillet" ? WORDS_LATER("running to the next thread's end")
                                         : WORDS_LATER("running to the next snapshot (or thread end)");
    }

    // Where a run to a point stopped.
    const char* StoppedNote() const {
        if (runTo_ == RunTo::Choice) return WORDS_LATER("stopped at the next choice");
        return run_.program == "Quillet" ? WORDS_LATER("stopped after a thread's end")
                                         : WORDS_LATER("stopped after the snapshot");
    }

    std::string Described(const Thread* thread) const {
        using words::Printed;
        using words::Tr;
        const Step& next = thread->next;
        if (next.kind == StepKind::GetsInput) {
            const std::string& word = next.object;
            auto label = labels_.find(word);
            std::string text = label == labels_.end() ? word : label->second;
            if (word == "esc" || word == "close") return Printed(Tr("%s ends the dialog"), text.c_str());
            auto effect = effects_.find(word);
            if (effect == effects_.end()) return Printed(Tr("%s is pressed"), text.c_str());
            std::string threads, texts;
            if (effect->second.threads > 0)
                threads = Printed(words::TrPlural("starts a thread", "starts %u threads", effect->second.threads),
                                  effect->second.threads);
            if (effect->second.texts > 0)
                texts = watch_.HasRecord() && effect->second.texts == watch_.Members().size()
                            ? Tr("copies the members into the boxes")
                            : Printed(words::TrPlural("sets %zu box", "sets %zu boxes", effect->second.texts),
                                      effect->second.texts);
            // TRANSLATORS: an input's label, then what it does.
            if (!threads.empty() && !texts.empty())
                return Printed(Tr("%s %s and %s"), text.c_str(), threads.c_str(), texts.c_str());
            if (threads.empty() && texts.empty()) return Printed(Tr("%s is pressed"), text.c_str());
            return text + " " + (threads.empty() ? texts : threads);
        }
        std::string text = PersonStepWords(next, true);
        if (thread->state == State::Blocked) {
            // Due within the window, not yet.
            std::uint64_t now = run_.now.load(std::memory_order_relaxed);
            text += Printed(Tr(" at @%s (%s ms on)"), Millis(thread->deadline + run_.quantumUs).c_str(),
                            Millis(thread->deadline - now).c_str());
        }
        std::string stamps = watch_.Stamps(SiteOf(thread));
        if (!stamps.empty()) text += Printed(Tr(", then %s"), stamps.c_str());
        return text;
    }

    Block Describe(const std::vector<Thread*>& enabled) const {
        Run& run = run_;
        Block block;
        block.step = run.step + 1;
        block.clock = Millis(run.now.load(std::memory_order_relaxed) + run.quantumUs);
        for (Thread* thread : run.threads) {
            if (thread->state == State::Ended) continue;
            bool isEnabled = std::find(enabled.begin(), enabled.end(), thread) != enabled.end();
            if (isEnabled)
                block.threads.push_back({thread->name, std::string(panel_protocol::kEnabled), Described(thread)});
            else
                block.threads.push_back({thread->name,
                                         std::string(thread->state == State::Idle ? panel_protocol::kIdle
                                                                                  : panel_protocol::kBlocked),
                                         thread->state == State::Idle ? words::Tr("waits for input")
                                                                      : thread->WaitsForShown()});
        }
        for (Thread* thread : enabled) block.choices.push_back({thread->name, "", Described(thread)});
        std::map<std::int32_t, std::string> names;
        for (Thread* thread : run.threads) names[static_cast<std::int32_t>(thread->vid)] = thread->name;
        for (std::int32_t value : watch_.Members()) {
            auto name = names.find(value);
            block.members.push_back({value, name == names.end() ? "" : name->second});
        }
        return block;
    }

    // The one enabled longest, ties by order: what a fair system would run.
    std::size_t Fallback(const std::vector<Thread*>& enabled) const {
        std::size_t best = 0;
        for (std::size_t k = 1; k < enabled.size(); ++k)
            if (since_.at(enabled[k]) < since_.at(enabled[best])) best = k;
        return best;
    }

    Thread* Choose(const std::vector<Thread*>& enabled);
    Thread* Watched(const std::vector<Thread*>& enabled, Thread* scheduled);
    void Pace();
    void LeaveReplay(std::uint64_t step);
    void EndIfChooserGone();

    bool Replaying() const { return prefix_ && prefix_->Left() > 0; }
    bool UiLive() const { return live_ && ui_ != nullptr && ui_->state == State::Idle; }
    std::uint64_t RealUs() const { return MonotonicUs() - startUs_; }
    static void Sleep(std::uint64_t us) {
        pollfd watched{endings::SignalFd(), POLLIN, 0};
        timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        ppoll(&watched, 1, &wait, nullptr);
    }

    // A press waiting: the user-interface thread takes it now, as the
    // decision "ui gets input <word>@<clock>".
    // Snapshots so far: the notes of commands that set texts, and ended threads.
    std::size_t Snapshots() {
        Run& run = run_;
        for (std::size_t at; (at = run.log.find("\n= command ", logScanned_)) != std::string::npos;) {
            ++snapshots_;
            logScanned_ = at + 1;
        }
        std::size_t ended = 0;
        for (const Thread* thread : run.threads) ended += thread->state == State::Ended;
        return snapshots_ + ended;
    }

    // Where a run to the next choice or snapshot stops: a choice is one
    // between two of the program's own threads, not the window's inputs.
    bool Reached(const std::vector<Thread*>& enabled) {
        if (runTo_ == RunTo::Snapshot) return Snapshots() > snapshotsSeen_;
        std::size_t own = 0;
        for (const Thread* thread : enabled) own += thread->name != "ui";
        return own >= 2;
    }

    Thread* TakePress() { return TakePress(run_.now.load(std::memory_order_relaxed)); }
    Thread* TakePress(std::uint64_t now) {
        std::string word;
        if (!UiLive() || !presses_.Take(&word)) return nullptr;
        Run& run = run_;
        run.inputs.push_back({word, now});
        ui_->state = State::Runnable;
        ui_->next = Step{StepKind::GetsInput, word, now, ""};
        ui_->nextTimed = false;
        return ui_;
    }

    Run& run_;
    std::unique_ptr<Strategy> prefix_;
    std::unique_ptr<Chooser> chooser_;
    bool fromPrefix_ = false;
    bool free_ = false;
    bool watchingReplay_ = false;
    std::uint64_t paceUs_ = 0;
    bool realTime_ = false;
    std::uint64_t pacedClock_ = 0; // the virtual clock of the last paced step
    std::uint64_t replayedFirst_ = 0;
    // Running on the defaults to the next choice between the program's own
    // threads, or to the next snapshot (a command's texts set, a thread's
    // end): what was seen of the latter when it began.
    enum class RunTo { Nothing, Choice, Snapshot } runTo_ = RunTo::Nothing;
    std::size_t snapshotsSeen_ = 0;
    std::size_t logScanned_ = 0;
    std::size_t snapshots_ = 0;
    Watch watch_;
    Thread* last_ = nullptr;
    std::string lastSite_;
    std::string input_; // the input whose command runs
    std::uint32_t inputFirstVid_ = 0;
    std::map<std::string, Effect> effects_;
    std::map<std::string, std::string> labels_;
    std::map<Thread*, std::uint64_t> since_;
    std::vector<std::uint64_t> choices_; // the steps that had more than one thread to choose from
    std::vector<std::uint64_t> inputSteps_; // the steps that delivered an input
    bool live_;
    bool recording_;
    std::uint64_t startUs_;
    Thread* ui_ = nullptr;
    Presses presses_;
};

StepStrategy* g_stepping = nullptr;

// A time for people, with the reader's decimal point: "1.000 ms" reads as a
// thousand in a class that writes "1,000".
std::string MillisForPeople(std::uint64_t us) {
    std::string text = Millis(us);
    if (locale_t reader = newlocale(LC_NUMERIC_MASK, "", locale_t{}); reader != locale_t{}) {
        const char* point = nl_langinfo_l(RADIXCHAR, reader);
        if (point != nullptr && *point != '\0') text.replace(text.find('.'), 1, point);
        freelocale(reader);
    }
    return text;
}

// "<why> at step N", for people.
std::string AtStep(const std::string& shownWhy, std::uint64_t step) {
    return words::Printed(words::Tr("%s at step %s"), shownWhy.c_str(), std::to_string(step).c_str());
}

// The session ends as the chooser's answer says: the panel closed, an
// interruption, its socket gone, or a line that is no answer.
[[noreturn]] void EndAsAnswered(Run& run, const Reply& reply, std::uint64_t step) {
    std::string at = std::to_string(step);
    switch (reply.answer) {
    case Answer::Quit:
        EndSession(run, "the panel was closed at step " + at,
                   words::Printed(words::Tr("the panel was closed at step %s"), at.c_str()), kQuitStatus);
    case Answer::Interrupted:
        EndIfSignalled(run);
        EndSession(run, "interrupted at step " + at, words::Printed(words::Tr("interrupted at step %s"), at.c_str()),
                   kInterruptedStatus);
    case Answer::Closed:
        EndSession(run, reply.why + " at step " + at, AtStep(ShownWhy(reply.why), step), kBrokenStatus);
    default: EndSession(run, reply.why, reply.shown.empty() ? ShownWhy(reply.why) : reply.shown, kBrokenStatus);
    }
}

std::string DefaultSessionPath(const std::string& program);

// The panel closed while the live window waits for a press: the run ends
// now, not at the press that would come next.
void StepStrategy::EndIfChooserGone() {
    if (recording_) return;
    bool closedByLearner = false;
    std::string why = chooser_->Gone(&closedByLearner);
    if (why.empty()) return;
    std::string step = std::to_string(run_.step);
    EndSession(run_, why + " while the window waited for a press, after step " + step,
               words::Printed(words::Tr("%s while the window waited for a press, after step %s"),
                              ShownWhy(why).c_str(), step.c_str()),
               closedByLearner ? kQuitStatus : kBrokenStatus);
}

Thread* StepStrategy::Choose(const std::vector<Thread*>& enabled) {
    std::size_t fallback = Fallback(enabled);
    if (recording_) return enabled[fallback];
    Block block = Describe(enabled);
    bool input = std::any_of(enabled.begin(), enabled.end(),
                             [](const Thread* t) { return t->next.kind == StepKind::GetsInput; });
    if (free_ && input) {
        free_ = false;
        chooser_->Note(words::Tr("stopped at the next input"));
    }
    if (free_) return enabled[fallback];
    if (runTo_ != RunTo::Nothing) {
        if (!Reached(enabled)) return enabled[fallback];
        chooser_->Note(words::Tr(StoppedNote()));
        runTo_ = RunTo::Nothing;
    }
    if (enabled.size() == 1) {
        chooser_->Show(block);
        EndIfSignalled(run_);
        if (std::string why = chooser_->Broken(); !why.empty())
            EndSession(run_, why + " at step " + std::to_string(block.step), AtStep(ShownWhy(why), block.step),
                       kBrokenStatus);
        return enabled[0];
    }
    for (;;) {
        Reply reply = chooser_->Ask(block, fallback + 1, live_ ? presses_.Fd() : -1);
        switch (reply.answer) {
        case Answer::Pick: return enabled[reply.pick - 1];
        case Answer::Default: return enabled[fallback];
        case Answer::Free:
            free_ = true;
            chooser_->Note(words::Tr("running free to the next input"));
            return enabled[fallback];
        case Answer::ToChoice:
            runTo_ = RunTo::Choice;
            chooser_->Note(words::Tr("running to the next choice between the program's threads"));
            return enabled[fallback];
        case Answer::ToSnapshot:
            runTo_ = RunTo::Snapshot;
            snapshotsSeen_ = Snapshots();
            chooser_->Note(words::Tr(RunningToNote()));
            return enabled[fallback];
        case Answer::Undo: { // only back here when there is nothing to undo
            std::uint64_t choice = LastChoice();
            Undo(run_, *chooser_, choice,
                 static_cast<std::size_t>(std::count_if(inputSteps_.begin(), inputSteps_.end(),
                                                        [choice](std::uint64_t step) { return step < choice; })));
            break;
        }
        case Answer::Quit:
        case Answer::Interrupted:
        case Answer::Closed:
        case Answer::Broken: EndAsAnswered(run_, reply, block.step);
        case Answer::Pressed:
            if (Thread* ui = TakePress()) return ui;
            break;
        }
    }
}

// A step of a watched replay: the schedule's pick, unless the learner picks
// another, which leaves the replay for a session of their own.
Thread* StepStrategy::Watched(const std::vector<Thread*>& enabled, Thread* scheduled) {
    std::size_t index = std::find(enabled.begin(), enabled.end(), scheduled) - enabled.begin();
    Block block = Describe(enabled);
    bool input = scheduled->next.kind == StepKind::GetsInput;
    if (free_ && input) {
        free_ = false;
        chooser_->Note(words::Tr("stopped at the next input"));
    }
    if (runTo_ != RunTo::Nothing && Reached(enabled)) {
        chooser_->Note(words::Tr(StoppedNote()));
        runTo_ = RunTo::Nothing;
    }
    if (free_ || runTo_ != RunTo::Nothing) return scheduled;
    if (block.step <= replayedFirst_) {
        if (block.step == replayedFirst_)
            chooser_->Note(words::Printed(words::Tr("replayed %s"), Steps(block.step).c_str()));
        return scheduled;
    }
    if (paceUs_ > 0 || realTime_) {
        chooser_->Show(block);
        Pace();
        return scheduled;
    }
    for (;;) {
        Reply reply = chooser_->Ask(block, index + 1, -1);
        switch (reply.answer) {
        case Answer::Pick:
            if (reply.pick - 1 == index) return scheduled;
            LeaveReplay(block.step);
            return enabled[reply.pick - 1];
        case Answer::Default: return scheduled;
        case Answer::Free:
            free_ = true;
            chooser_->Note(words::Tr("running the replay to the next input"));
            return scheduled;
        case Answer::ToChoice:
            runTo_ = RunTo::Choice;
            chooser_->Note(words::Tr("running the replay to the next choice between the program's threads"));
            return scheduled;
        case Answer::ToSnapshot:
            runTo_ = RunTo::Snapshot;
            snapshotsSeen_ = Snapshots();
            chooser_->Note(words::Tr("running the replay to the next snapshot (or thread end)"));
            return scheduled;
        case Answer::Undo: {
            std::uint64_t choice = LastChoice();
            Undo(run_, *chooser_, choice,
                 static_cast<std::size_t>(std::count_if(inputSteps_.begin(), inputSteps_.end(),
                                                        [choice](std::uint64_t step) { return step < choice; })));
            break;
        }
        case Answer::Quit:
        case Answer::Interrupted:
        case Answer::Closed:
        case Answer::Broken: EndAsAnswered(run_, reply, block.step);
        case Answer::Pressed: break; // a replay's inputs are the file's
        }
    }
}

// Waits out the pace in slices, so that a closed panel or a signal ends the
// run at once.
void StepStrategy::Pace() {
    std::uint64_t now = run_.now.load(std::memory_order_relaxed);
    std::uint64_t wait = realTime_ ? now - std::min(now, pacedClock_) : paceUs_;
    pacedClock_ = now;
    std::uint64_t until = RealUs() + wait;
    constexpr std::uint64_t kSliceUs = 20000;
    for (std::uint64_t at = RealUs(); at < until; at = RealUs()) {
        EndIfSignalled(run_);
        EndIfChooserGone();
        Sleep(std::min(kSliceUs, until - at));
    }
}

void StepStrategy::LeaveReplay(std::uint64_t step) {
    Run& run = run_;
    prefix_.reset();
    fromPrefix_ = false;
    watchingReplay_ = false;
    run.strategyText = "step";
    run.seed = 0;
    if (run.outPath.empty()) {
        run.outPath = DefaultSessionPath(run.program);
        setenv("THREAD_DEMOS_SCHEDULE_OUT", run.outPath.c_str(), 1);
    }
    // A step back from here replays this session, not the file watched.
    setenv("THREAD_DEMOS_SCHEDULE", "step", 1);
    unsetenv("THREAD_DEMOS_SCHEDULE_WATCH");
    unsetenv("THREAD_DEMOS_SCHEDULE_PACE");
    chooser_->Note(words::Printed(words::Tr("left the replay at step %s: from here a session of your own, kept in %s"),
                                  std::to_string(step).c_str(), run.outPath.c_str()));
}

// The user's state folder ($XDG_STATE_HOME/thread-demos, else
// ~/.local/state/thread-demos), made when missing, and in it a name of
// this session's own: the time, then the process, then a count for a name
// that is taken all the same.
std::string DefaultSessionPath(const std::string& program) {
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        state = std::string(home) + "/.local/state";
    } else {
        Refuse(words::Tr("a stepped session goes to the state folder, and neither XDG_STATE_HOME nor HOME names one: "
               "give THREAD_DEMOS_SCHEDULE_OUT"));
    }
    std::string folder = state + "/thread-demos";
    for (std::size_t slash = 1; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            Refuse(words::Printed(words::Tr("cannot make the state folder %s for the session: %s"), part.c_str(),
                                  words::SystemError(errno)));
    }
    char stamp[32];
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = folder + "/" + program + "-" + stamp + "-" + std::to_string(getpid());
    for (int attempt = 1;; ++attempt) {
        std::string path = base + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".schedule";
        struct stat there;
        if (lstat(path.c_str(), &there) != 0 && errno == ENOENT) return path;
    }
}

} // namespace

Chooser* SessionChooser() {
    return g_stepping && !g_stepping->Recording() ? &g_stepping->TheChooser() : nullptr;
}

bool LiveWindow() {
    return g_stepping && g_stepping->Live();
}

} // namespace stepping

using namespace stepping;

void ReadStep(Run& run) {
    run.kind = "step";
    if (run.outPath.empty()) {
        run.outPath = DefaultSessionPath(run.program);
        setenv("THREAD_DEMOS_SCHEDULE_OUT", run.outPath.c_str(), 1);
    }
    CheckDestination(run); // before the terminal or the panel is asked for
    std::unique_ptr<Strategy> prefix;
    if (const char* kept = std::getenv(kPrefixVariable); kept && *kept) {
        // The session so far, from the start before a step back: a
        // descriptor of a file of no name, never a file to remove.
        std::uint64_t fd = 0;
        if (!ParseNumber(kept, &fd) || fd < 3 || fd > 65535)
            Refuse(words::Printed(words::Tr("%s is the layer's own, for a step back: leave it unset"), kPrefixVariable));
        std::string prefixPath = "/proc/self/fd/" + std::to_string(fd);
        unsetenv(kPrefixVariable);
        run.replayPath = "the session so far";
        ReadReplay(run, prefixPath);
        close(static_cast<int>(fd));
        prefix = std::move(run.strategy);
    } else {
        // No lateness unless asked: the learner, not a draw, orders threads
        // that wake together.
        ReadClockAndInputs(run, 0);
        constexpr const settings::Setting& window = settings::Named("THREAD_DEMOS_SCHEDULE_WINDOW_US");
        static_assert(window.fallback == kDefaultWindowUs);
        settings::Number windowUs = settings::ReadNumber(window, kDefaultWindowUs);
        if (!windowUs.valid) Refuse(settings::NotInRange(window));
        run.windowUs = windowUs.value;
    }
    run.strategyText = "step";
    run.seed = 0;
    std::unique_ptr<Chooser> chooser = StartChooser(run.program);
    if (prefix) chooser->Note(words::Printed(words::Tr("stepping back: replaying %s"), Steps(prefix->Left()).c_str()));
    else if (run.windowUs > 0)
        chooser->Note(words::Printed(words::Tr("a thread due to wake within %s ms of the clock is a choice too: "
                                               "picked, the clock moves on to it"),
                                     MillisForPeople(run.windowUs).c_str()));
    // Without scripted inputs, the person's presses in the window are the
    // inputs (after those of a replayed session).
    const char* scripted = std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS");
    bool live = DialogsLoaded() && (scripted == nullptr || *scripted == '\0');
    auto strategy = std::make_unique<StepStrategy>(run, std::move(prefix), std::move(chooser), live);
    g_stepping = strategy.get();
    run.strategy = std::move(strategy);
    run.watching = true;
    WatchEndingSignals();
}

void ReadWatch(Run& run, const std::string& path) {
    // A step back while watching: its session is the watched file's steps
    // up to the choice asked again, which run on their own.
    std::uint64_t replayed = 0;
    if (const char* prefixPath = std::getenv(kPrefixVariable); prefixPath && *prefixPath) {
        std::ifstream prefix(prefixPath);
        bool steps = false;
        for (std::string line; std::getline(prefix, line);) {
            if (steps && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ++replayed;
            steps = steps || line == "steps";
        }
        std::remove(prefixPath);
        unsetenv(kPrefixVariable);
    }
    ReadReplay(run, path);
    std::unique_ptr<Strategy> prefix = std::move(run.strategy);
    std::uint64_t paceUs = 0;
    bool realTime = false;
    if (const char* pace = settings::Value(settings::Named("THREAD_DEMOS_SCHEDULE_PACE"))) {
        std::string_view text = pace;
        double perSecond = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), perSecond);
        if (text == "real") realTime = true;
        else if (error == std::errc() && end == text.data() + text.size() && perSecond >= 0.01 && perSecond <= 1000)
            paceUs = static_cast<std::uint64_t>(1e6 / perSecond);
        else
            Refuse(words::Printed(words::Tr("THREAD_DEMOS_SCHEDULE_PACE=%s: give steps a second (0.01 to 1000) or real"),
                                  pace));
    }
    std::unique_ptr<Chooser> chooser = StartChooser(run.program);
    if (replayed > 0) {
        chooser->Note(words::Printed(words::Tr("stepping back: replaying %s"), Steps(replayed).c_str()));
    } else {
        std::string pace =
            realTime ? std::string(words::Tr("at the pace of its own clock"))
            : paceUs ? words::Printed(words::Tr("at %s steps a second"),
                                      settings::Value(settings::Named("THREAD_DEMOS_SCHEDULE_PACE")))
                     : std::string(words::Tr("Space takes its next step; another choice leaves it for a session of "
                                             "your own"));
        chooser->Note(words::Printed(words::Tr("watching the replay of %s (%s): %s"), path.c_str(),
                                     Steps(prefix->Left()).c_str(), pace.c_str()));
    }
    auto strategy = std::make_unique<StepStrategy>(run, std::move(prefix), std::move(chooser), false);
    strategy->WatchReplay(paceUs, realTime, replayed);
    g_stepping = strategy.get();
    run.strategy = std::move(strategy);
    run.watching = true;
    WatchEndingSignals();
}

// A person's run, serialised as in a search, on the real clock: sleeps
// really wait, each decision is taken at the time since the start, the
// calendar is the real one, and the window's presses are the inputs.
void ReadRecord(Run& run, const std::string& path) {
    run.kind = "record";
    run.strategyText = "record";
    run.outPath = path;
    CheckDestination(run);
    run.calendar = std::time(nullptr);
    run.quantumUs = 0;
    run.latenessUs = 0;
    run.clockRecorded = true;
    auto strategy = std::make_unique<StepStrategy>(run, nullptr, nullptr, DialogsLoaded());
    g_stepping = strategy.get();
    run.strategy = std::move(strategy);
    WatchEndingSignals();
}

namespace detail {

// A person watches the window: stepping or recording.
bool Stepping() {
    return g_stepping != nullptr;
}

// Live inputs from here on: none of the inputs a replayed session gave is left.
bool LiveInputs() {
    return g_stepping && g_stepping->Live() && g_currentRun->nextInput == g_currentRun->inputs.size();
}

bool PressesScripted() {
    return g_stepping && !g_stepping->Recording() && !g_stepping->Live();
}

// On the user-interface thread, which holds the run: it goes back to its
// event loop, idle and live, and the layer's own thread decides for it, so
// that the window answers while the learner thinks.
void GoIdle() {
    Thread* self = t_self;
    if (self->name == "main") {
        self->name = "ui";
        self->routine = "the dialog";
    }
    g_stepping->UiIdle(self);
    t_self = nullptr;
    static Gate decide;
    static bool started = [] {
        std::thread([] {
            for (;;) {
                decide.Pass();
                DecideNext(*g_currentRun)->go.Open();
            }
        }).detach();
        return true;
    }();
    (void)started;
    decide.Open();
}

// A press in the live window, on the user-interface thread: it waits until
// the run gives it the turn, then the press is delivered as a scripted one.
std::string Pressed(const std::string& word) {
    Thread* ui = g_stepping->Ui();
    t_self = ui;
    g_stepping->ThePresses().Post(word);
    ui->go.Pass();
    ResumedHere(ui);
    Run& run = *g_currentRun;
    return run.inputs[run.nextInput++].word;
}

void NameInput(const char* word, const char* label) {
    if (g_stepping) g_stepping->NameInput(word, label);
}

void DialogFrame(int x, int y, int width, int height) {
    static std::string last;
    std::string now = std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
                      std::to_string(height);
    if (g_stepping == nullptr || g_stepping->Recording() || now == last) return;
    last = now;
    g_stepping->TheChooser().Frame(x, y, width, height);
}

} // namespace detail

} // namespace schedule
