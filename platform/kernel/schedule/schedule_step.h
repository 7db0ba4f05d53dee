// Stepping's parts, between the files that hold them: the watch of the
// program's data (schedule_step_watch_posix.cpp), the choosers and the
// panel's start (schedule_step_choosers_posix.cpp), the session's end
// (schedule_step_end_posix.cpp) and the learner as the strategy
// (schedule_step_posix.cpp). Private to the kernel layer.
#pragma once

#include "schedule_run.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace schedule::stepping {

#pragma GCC visibility push(hidden)

constexpr const char* kPrefixVariable = "THREAD_DEMOS_SCHEDULE_STEP_PREFIX";
constexpr const char* kPanelFdVariable = "THREAD_DEMOS_PANEL_FD";
constexpr int kQuitStatus = 0;
constexpr int kBrokenStatus = 1;
constexpr int kInterruptedStatus = 130;


// ---------------------------------------------------------------------------
// Watching the program's shared data (schedule_step_watch_posix.cpp).

struct DataObject {
    std::string name;
    const unsigned char* address;
    std::size_t size;
    std::vector<unsigned char> seen;
};

using Word = std::pair<std::size_t, std::size_t>; // object, 4-byte word in it

// What one step of a thread does, learned from what it did before.
class Watch {
public:
    // The executable's exported, writable data objects, from its file's
    // dynamic symbol table (the programs link with their symbols exported).
    void Load();
    // After a step of `ran` from `site`: which words it wrote.
    void Look(const Thread* ran, const std::string& site);
    // "stamps members 5–7", when the step from `site` wrote members of the
    // record the last times it ran; empty when it wrote none or is not known.
    std::string Stamps(const std::string& site) const;
    bool HasRecord() const { return record_ != kNone; }
    // The record's members as 32-bit values, in order.
    std::vector<std::int32_t> Members() const;

    // Calls changed(object) for each object that changed since the last
    // call here or in Look, and takes it as seen.
    template <typename Changed>
    void EachChanged(Changed changed) {
        for (DataObject& object : objects_) {
            if (std::memcmp(object.seen.data(), object.address, object.size) == 0) continue;
            object.seen.assign(object.address, object.address + object.size);
            changed(object);
        }
    }
    template <typename Each>
    void EachObject(Each each) const {
        for (const DataObject& object : objects_) each(object);
    }

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    static std::uintptr_t MainBase();

    std::vector<DataObject> objects_;
    std::map<Word, std::set<std::uint32_t>> writers_;
    std::map<std::string, std::set<Word>> written_;
    std::map<std::size_t, std::size_t> shared_; // words of more than one writer, by object
    std::size_t record_ = kNone;
};

// ---------------------------------------------------------------------------
// What the learner sees.

struct Line {
    std::string name;
    std::string state;
    std::string text;
};

struct Block {
    std::uint64_t step = 0;
    std::string clock;
    std::vector<Line> threads;
    std::vector<Line> choices; // state unused
    std::vector<std::pair<std::int32_t, std::string>> members;
};

enum class Answer { Pick, Default, Free, ToChoice, ToSnapshot, Undo, Quit, Interrupted, Closed, Broken, Pressed };

struct Reply {
    Answer answer;
    std::size_t pick = 0;   // Pick: 1..n
    std::string why;        // Closed, Broken
    std::string shown = {}; // the same for people, where `why` is made of parts
};

class Chooser {
public:
    virtual ~Chooser() = default;
    virtual void Show(const Block& block) = 0;
    // A press in the window (readable on pressFd) answers too.
    virtual Reply Ask(const Block& block, std::size_t fallback, int pressFd) = 0;
    virtual void Note(const std::string& text) = 0;
    virtual void End(const std::string& text) = 0;
    virtual void Frame(int, int, int, int) {}
    // Kept open across the exec of an undo.
    virtual void KeepAcrossExec() {}
    // While no decision is asked: what to watch, and whether what came says
    // the chooser has gone (why, and whether the learner closed it).
    virtual int Fd() const { return -1; }
    virtual std::string Gone(bool*) { return ""; }
    // Why what was shown could not reach the learner (a panel that stopped
    // reading), or "".
    virtual std::string Broken() const { return ""; }
};

// The chooser a step session asks (schedule_step_choosers_posix.cpp): the
// panel for a dialog, started here or kept across an undo; else the terminal.
std::unique_ptr<Chooser> StartChooser(const std::string& program);
// A key read in the terminal leaves the terminal's mode as the user had it.
void GiveTerminalModeBack();

// The session's end (schedule_step_end_posix.cpp).
// `how` in the file's words, `shown` the same in the reader's.
[[noreturn]] void EndSession(Run& run, const std::string& how, const std::string& shown, int status);
// Why the panel went, as a chooser gives it, in the reader's words.
std::string ShownWhy(const std::string& why);
void EndIfSignalled(Run& run);
void WatchEndingSignals();
// Again from the start up to `choice`, before which `inputsBefore` inputs
// were taken.
void Undo(Run& run, Chooser& chooser, std::uint64_t choice, std::size_t inputsBefore);

// The strategy's, for the session's end (schedule_step_posix.cpp): the
// chooser (none while recording) and whether the window's presses are the
// inputs.
Chooser* SessionChooser();
bool LiveWindow();

#pragma GCC visibility pop

} // namespace schedule::stepping
