// The panel's side of the step protocol (its words and version are the
// layer's panel_protocol.h), without the toolkit: each line the layer sends
// is checked and applied to a Session, and each answer the learner gives
// becomes the line to send back. The window only draws what the session
// holds.
#pragma once

#include "panel_protocol.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panel {

inline constexpr int kProtocolVersion = panel_protocol::kVersion;
// A longer line is not one the layer sends: it is dropped, not kept growing.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

struct ThreadLine {
    std::string name;
    std::string state; // runs, enabled, blocked or idle
    std::string text;  // what it does next, or what it waits for
};

struct Choice {
    std::string name;
    std::string text;
};

struct Member {
    std::string value;
    std::string writer; // empty when the value is no thread's id
};

// One decision: from its step line to its ask line.
struct Block {
    int step = 0;
    std::string clock; // virtual ms, as the layer wrote it
    std::vector<ThreadLine> threads;
    std::vector<Choice> choices;
    std::vector<Member> members;
    int defaultChoice = 0; // 1-based
};

struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
};

// What a line did: nothing wrong, or why it was ignored. A fatal line (a
// protocol version this panel does not speak) ends the panel.
struct LineResult {
    std::string word; // the line's first field
    std::string error;
    bool fatal = false;
    bool shown = false; // the shown state changed
    std::optional<std::string> reply;
    explicit operator bool() const { return error.empty(); }
};

enum class Answer { Pick, Default, Free, ToChoice, ToSnapshot, Undo, Quit };

class Session {
public:
    LineResult Apply(std::string_view line);

    // The line that gives this answer to the layer, or why it cannot be given
    // now (no decision is asked, no such choice, nothing to undo).
    struct Reply {
        std::string line;
        std::string refused;
    };
    Reply Give(Answer answer, int choice = 0);

    // The socket has nothing more for now: a block of a decision that ran on
    // its own is whole. True when it is now shown.
    bool Complete();
    // The socket closed: nothing more can be asked.
    void Closed();

    const std::string& program() const { return program_; }
    bool greeted() const { return greeted_; }
    const std::optional<Block>& shown() const { return shown_; }
    bool asking() const { return asking_; }
    const std::optional<Frame>& dialogFrame() const { return frame_; }
    const std::vector<std::string>& notes() const { return notes_; }
    bool ended() const { return ended_; }
    const std::string& endText() const { return endText_; }
    // A writer's colour follows its virtual name, as in every picture: t2
    // takes the first, t3 the second; -1 for a name that is no thread's.
    static int ColourOf(const std::string& writer);

private:
    LineResult Fail(std::string why, bool fatal = false);
    bool ShowPending();

    std::string word_; // of the line being applied
    std::string program_;
    bool greeted_ = false;
    std::optional<Block> pending_; // a block being received
    std::optional<Block> shown_;   // the last whole block
    bool asking_ = false;
    std::optional<Frame> frame_;
    std::vector<std::string> notes_;
    bool ended_ = false;
    std::string endText_;
    bool reopenable_ = false; // the shown block was completed by Complete() alone
};

// For a line on standard error: at most a screenful, control bytes escaped.
std::string Printable(std::string_view line);

} // namespace panel
