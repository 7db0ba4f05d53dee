// The step protocol between a stepped program and its panel: lines of
// tab-separated fields over a socket. Its words, its version, the lines the
// program writes and the reading of the panel's answers are defined here
// once, for both ends. Header only, without the toolkit or the system.
//
// program -> panel: hello, window, step, thread, choice, member, ask, note, end
// panel -> program: ready, pick <k>, default, free, to-choice, to-snapshot, undo, quit
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace panel_protocol {

inline constexpr int kVersion = 1;

// program -> panel
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kWindow = "window";
inline constexpr std::string_view kStep = "step";
inline constexpr std::string_view kThread = "thread";
inline constexpr std::string_view kChoice = "choice";
inline constexpr std::string_view kMember = "member";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kNote = "note";
inline constexpr std::string_view kEnd = "end";

// panel -> program
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kPick = "pick";
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kFree = "free";
inline constexpr std::string_view kToChoice = "to-choice";
inline constexpr std::string_view kToSnapshot = "to-snapshot";
inline constexpr std::string_view kUndo = "undo";
inline constexpr std::string_view kQuit = "quit";

// A thread's state in a thread line.
inline constexpr std::string_view kRuns = "runs";
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kIdle = "idle";

// Decimal, without the locale.
inline std::string Decimal(std::int64_t value) {
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The fields of one line joined by tabs, without its newline.
inline std::string Fields(std::initializer_list<std::string_view> fields) {
    std::string line;
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) line += '\t';
        line += field;
        first = false;
    }
    return line;
}

inline std::string Line(std::initializer_list<std::string_view> fields) {
    return Fields(fields) + "\n";
}

inline std::string Hello(std::string_view program) {
    return Line({kHello, program, Decimal(kVersion)});
}

inline std::string Window(int x, int y, int width, int height) {
    return Line({kWindow, Decimal(x), Decimal(y), Decimal(width), Decimal(height)});
}

// One decision's block: its step line, then its threads, its choices and
// the record's members, each numbered from 1 in the order given.
class Block {
public:
    Block(std::uint64_t step, std::string_view clock)
        : text_(Line({kStep, Decimal(static_cast<std::int64_t>(step)), clock})) {}
    void Thread(std::string_view name, std::string_view state, std::string_view text) {
        text_ += Line({kThread, name, state, text});
    }
    void Choice(std::string_view name, std::string_view text) {
        text_ += Line({kChoice, Decimal(static_cast<std::int64_t>(++choices_)), name, text});
    }
    void Member(std::int32_t value, std::string_view writer) {
        text_ += Line({kMember, Decimal(static_cast<std::int64_t>(++members_)), Decimal(value), writer});
    }
    // The block of a decision that runs on its own.
    const std::string& Shown() const { return text_; }
    // The block and the question, with the default choice (from 1).
    std::string Asked(std::size_t fallback) const {
        return text_ + Line({kAsk, Decimal(static_cast<std::int64_t>(fallback))});
    }

private:
    std::string text_;
    std::size_t choices_ = 0;
    std::size_t members_ = 0;
};

// An answer line (without its newline) as the program reads it, for a
// decision of `choices` choices.
struct Answer {
    enum Kind { Pick, Default, Free, ToChoice, ToSnapshot, Undo, Quit, None } kind = None; // None: not an answer
    std::size_t pick = 0;                                            // Pick: 1..choices
};

inline Answer ReadAnswer(std::string_view line, std::size_t choices) {
    if (line == kDefault) return {Answer::Default, 0};
    if (line == kFree) return {Answer::Free, 0};
    if (line == kToChoice) return {Answer::ToChoice, 0};
    if (line == kToSnapshot) return {Answer::ToSnapshot, 0};
    if (line == kUndo) return {Answer::Undo, 0};
    if (line == kQuit) return {Answer::Quit, 0};
    if (line.size() <= kPick.size() + 1 || !line.starts_with(kPick) || line[kPick.size()] != '\t') return {};
    std::string_view number = line.substr(kPick.size() + 1);
    if (number.size() > 20 || number.find_first_not_of("0123456789") != std::string_view::npos) return {};
    std::uint64_t k = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), k);
    if (error != std::errc() || end != number.data() + number.size() || k < 1 || k > choices) return {};
    return {Answer::Pick, static_cast<std::size_t>(k)};
}

inline std::string PickLine(int choice) {
    return Fields({kPick, Decimal(choice)});
}

} // namespace panel_protocol
