/*
 * Checks each line received against the step protocol and applies it to a Session, which turns the
 * reader's answers into lines to send back. A block's lines gather in pending_; ShowPending moves
 * the block to shown_ once it has a choice, and asking_ then tells whether an answer is awaited.
 * Hello must come first, and nothing is accepted after end. A refused line comes back as a
 * LineResult with its reason, and leaves the fields of the block being received as they were.
 */
#include "protocol.h"

#include <QCoreApplication>

#include <charconv>
#include <climits>
#include <cstdio>
#include <utility>

namespace panel {

namespace {

// When one more note arrives, the oldest goes.
constexpr std::size_t kNotesKept = 3;

// Why a line or a key is refused, in the reader's words: a person reads it
// on the panel's standard error or in its window. The protocol's own words
// stay as they are.
struct Protocol {
    // Gives the struct a static tr() without it being a QObject; "panel" is the context under
    // which translations of these messages are looked up.
    Q_DECLARE_TR_FUNCTIONS(panel)
};

std::string Why(const QString& text) {
    return text.toStdString();
}

// The size is passed along because a view into a line has no terminating zero of its own.
QString Quoted(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Splits at every tab and keeps empty fields: "a\t\tb" gives "a", "" and "b". An empty line still
// gives one empty field, so f[0] in Apply always exists. The views point into the line, so
// whatever outlives the call must be copied.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// The whole text must be the number: "12x", "+5", " 5" and an empty field give nothing, as does a
// value too large for int or outside low to high, both ends included.
std::optional<int> Number(std::string_view text, int low, int high) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Milliseconds as the layer writes them: digits, optionally a point and more.
bool IsClock(std::string_view text) {
    std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    // Without a point, "0" stands in for the fraction so that "1000" passes. "5." and ".5" fail on
    // their empty half, and "1.2.3" fails because "2.3" is not all digits.
    std::string_view part = point == std::string_view::npos ? std::string_view("0") : text.substr(point + 1);
    auto digits = [](std::string_view s) {
        if (s.empty()) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    return digits(whole) && digits(part);
}

// The members hold thread ids as signed decimal.
bool IsValue(std::string_view text) {
    // Parsed wider than 32 bits so that 2147483648 is read and then refused by the range test; a
    // number too large even for long long fails in from_chars.
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= INT32_MIN &&
           value <= INT32_MAX;
}

// UTF-8 without control bytes other than the tab: text a person can read.
bool IsText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Plain char may be signed, and the comparisons below need 0 to 255.
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 && byte != '\t') return false;
            ++i;
            continue;
        }
        std::size_t more = 0;
        unsigned int code = 0, least = 0;
        // The lead byte gives the count of bytes to follow, its own payload bits, and the least
        // code point that needs this length. For C3 A9 the payload 3 is shifted by six and joined
        // with 0x29, giving 0xE9.
        if (byte >= 0xC2 && byte <= 0xDF) more = 1, code = byte & 0x1Fu, least = 0x80;
        else if ((byte & 0xF0) == 0xE0) more = 2, code = byte & 0x0Fu, least = 0x800;
        else if (byte >= 0xF0 && byte <= 0xF4) more = 3, code = byte & 0x07u, least = 0x10000;
        else return false;
        // The lead byte and its followers must all lie inside the text; this keeps the loop below
        // from reading past its end.
        if (text.size() - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Refuses a code point written longer than needed, such as E0 80 80 for zero, one past the
        // Unicode range, and the surrogate halves.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

bool IsState(std::string_view state) {
    using namespace panel_protocol;
    return state == kRuns || state == kEnabled || state == kBlocked || state == kIdle;
}

} // namespace

LineResult Session::Fail(std::string why, bool fatal) {
    LineResult result;
    result.word = word_;
    result.error = std::move(why);
    result.fatal = fatal;
    return result;
}

LineResult Session::Apply(std::string_view line) {
    using namespace panel_protocol;
    // Cleared first, so that a line refused before it is split does not carry the word of the line
    // before.
    word_.clear();
    // Every line uses up the permission to reopen, so only the line directly after Complete() can
    // continue the block it showed.
    bool reopen = std::exchange(reopenable_, false);
    if (line.size() > kMaxLineLength) return Fail(Why(Protocol::tr("longer than %1 bytes").arg(kMaxLineLength)));
    if (!IsText(line)) return Fail(Why(Protocol::tr("not UTF-8 text, or control bytes in it")));
    std::vector<std::string_view> f = Fields(line);
    std::string_view word = f[0];
    word_ = word;
    auto count = [&](std::size_t n) { return f.size() == n; };
    // n counts the word itself and the message does not: "step\t5" is reported as taking 2 fields,
    // not 1.
    auto wrongCount = [&](std::size_t n) {
        return Fail(Why(Protocol::tr("\"%1\" takes %2 fields, not %3").arg(Quoted(word), QString::number(n - 1), QString::number(f.size() - 1))));
    };
    LineResult ok;
    ok.word = word;

    if (word == kHello) {
        if (!count(3)) return wrongCount(3);
        if (greeted_) return Fail(Why(Protocol::tr("a second hello")));
        // Compared as text, so the version must be written exactly as to_string writes it. This is
        // the one fatal refusal, and greeted_ stays false.
        if (f[2] != std::to_string(kProtocolVersion))
            return Fail(Why(Protocol::tr("the program speaks protocol version %1, this panel version %2")
                                .arg(Quoted(f[2]), QString::number(kProtocolVersion))),
                        true);
        if (f[1].empty()) return Fail(Why(Protocol::tr("hello names no program")));
        program_ = f[1];
        greeted_ = true;
        ok.shown = true;
        ok.reply = std::string(kReady);
        return ok;
    }
    if (!greeted_) return Fail(Why(Protocol::tr("before hello")));
    if (ended_) return Fail(Why(Protocol::tr("after end")));

    if (word == kWindow) {
        if (!count(5)) return wrongCount(5);
        // A position may be negative, but a size is at least 1. The old frame stays unless all
        // four numbers hold.
        auto x = Number(f[1], -100000, 100000), y = Number(f[2], -100000, 100000);
        auto w = Number(f[3], 1, 100000), h = Number(f[4], 1, 100000);
        if (!x || !y || !w || !h) return Fail(Why(Protocol::tr("a frame is x, y, width and height in pixels")));
        frame_ = Frame{*x, *y, *w, *h};
        ok.shown = true;
        return ok;
    }
    if (word == kStep) {
        if (!count(3)) return wrongCount(3);
        auto n = Number(f[1], 1, INT_MAX);
        if (!n) return Fail(Why(Protocol::tr("a step is a number from 1")));
        if (!IsClock(f[2])) return Fail(Why(Protocol::tr("a clock is milliseconds, such as 1000.250")));
        // Only a step that passed its checks ends the block before it. A pending block without
        // choices is not shown, and the next line replaces it.
        ok.shown = ShowPending();
        pending_ = Block{};
        pending_->step = *n;
        pending_->clock = f[2];
        asking_ = false; // a new decision is on its way: the old one is taken
        return ok;
    }
    bool inBlock = word == kThread || word == kChoice || word == kMember || word == kAsk;
    if (inBlock && !pending_ && reopen) {
        // The socket ran dry in the middle of the block: it goes on.
        pending_ = std::move(shown_);
        // An optional that was moved from still holds a value, so without the reset an emptied
        // block would count as shown.
        shown_.reset();
    }
    if (inBlock) {
        if (!pending_) return Fail(Why(Protocol::tr("\"%1\" outside a step").arg(Quoted(word))));
        Block& block = *pending_;
        if (word == kThread) {
            if (!count(4)) return wrongCount(4);
            if (f[1].empty()) return Fail(Why(Protocol::tr("a thread without a name")));
            if (!IsState(f[2])) return Fail(Why(Protocol::tr("a thread's state is runs, enabled, blocked or idle")));
            block.threads.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
        } else if (word == kChoice) {
            if (!count(4)) return wrongCount(4);
            auto k = Number(f[1], 1, INT_MAX);
            // Choices must come as 1, 2, 3 without gaps or repeats: with two held, only 3 is
            // taken. The number in an answer therefore matches the position in the list.
            if (!k || *k != static_cast<int>(block.choices.size()) + 1)
                return Fail(Why(Protocol::tr("choice %1 where choice %2 comes next")
                                    .arg(Quoted(f[1]), QString::number(block.choices.size() + 1))));
            if (f[2].empty()) return Fail(Why(Protocol::tr("a choice without a thread")));
            block.choices.push_back({std::string(f[2]), std::string(f[3])});
        } else if (word == kMember) {
            if (!count(4)) return wrongCount(4);
            auto i = Number(f[1], 1, INT_MAX);
            if (!i || *i != static_cast<int>(block.members.size()) + 1)
                return Fail(Why(Protocol::tr("member %1 where member %2 comes next")
                                    .arg(Quoted(f[1]), QString::number(block.members.size() + 1))));
            if (!IsValue(f[2])) return Fail(Why(Protocol::tr("a member's value is a signed 32-bit number")));
            block.members.push_back({std::string(f[2]), std::string(f[3])});
        } else {
            if (!count(2)) return wrongCount(2);
            auto k = Number(f[1], 1, INT_MAX);
            if (block.choices.empty()) return Fail(Why(Protocol::tr("ask with no choice to make")));
            if (!k || *k > static_cast<int>(block.choices.size()))
                return Fail(Why(Protocol::tr("the default is one of the choices 1 to %1").arg(block.choices.size())));
            block.defaultChoice = *k;
            // The default must be stored before this: block refers into pending_, which
            // ShowPending empties, so block must not be used afterwards. asking_ is set after the
            // call because ShowPending clears it.
            ShowPending();
            asking_ = true;
            ok.shown = true;
        }
        return ok;
    }
    if (word == kNote) {
        if (!count(2)) return wrongCount(2);
        // Ends a block that had one thread to run. After an ask nothing is pending, so the call
        // changes nothing and the question stays open.
        ShowPending();
        notes_.emplace_back(f[1]);
        if (notes_.size() > kNotesKept) notes_.erase(notes_.begin());
        ok.shown = true;
        return ok;
    }
    if (word == kEnd) {
        if (!count(2)) return wrongCount(2);
        ShowPending();
        ended_ = true;
        endText_ = f[1];
        asking_ = false;
        ok.shown = true;
        return ok;
    }
    return Fail(Why(Protocol::tr("not a line of the protocol")));
}

// A block ends at its ask, or, for a decision with one thread to run, which
// runs on its own, where the next line that is not part of it comes, or when
// the socket runs dry.
bool Session::Complete() {
    // Remembers that the block was shown without an ask, so that a thread, choice, member or ask
    // line arriving next can move it back to pending_.
    reopenable_ = ShowPending();
    return reopenable_;
}

bool Session::ShowPending() {
    // A block with no choice yet stays pending, so its remaining lines can still be added.
    if (!pending_ || pending_->choices.empty()) return false;
    shown_ = std::move(pending_);
    pending_.reset();
    asking_ = false;
    return true;
}

Session::Reply Session::Give(Answer answer, int choice) {
    // Quit comes before the checks, so it can be given with no decision asked and even after the
    // program has ended.
    if (answer == Answer::Quit) return {std::string(panel_protocol::kQuit), ""};
    if (ended_) return {"", Why(Protocol::tr("the program has ended"))};
    if (!asking_ || !shown_) return {"", Why(Protocol::tr("no decision is asked now"))};
    std::string line;
    switch (answer) {
    case Answer::Pick:
        if (choice < 1 || choice > static_cast<int>(shown_->choices.size()))
            return {"", Why(Protocol::tr("there is no choice %1").arg(choice))};
        line = panel_protocol::PickLine(choice);
        break;
    case Answer::Default: line = panel_protocol::kDefault; break;
    case Answer::Free: line = panel_protocol::kFree; break;
    case Answer::ToChoice: line = panel_protocol::kToChoice; break;
    case Answer::ToSnapshot: line = panel_protocol::kToSnapshot; break;
    case Answer::Undo:
        // Step 1 is the first decision, so there is none before it to go back to.
        if (shown_->step <= 1) return {"", Why(Protocol::tr("nothing to undo: no decision has been taken"))};
        line = panel_protocol::kUndo;
        break;
    case Answer::Quit: break;
    }
    // Refusals have returned above with asking_ still set, so the reader can try another answer to
    // the same decision.
    asking_ = false; // one answer a decision
    return {line, ""};
}

void Session::Closed() {
    // A block with choices is still shown, though it can no longer be answered; one without is
    // dropped below.
    ShowPending();
    ended_ = true;
    asking_ = false;
    pending_.reset();
}

int Session::ColourOf(const std::string& writer) {
    int number = 0;
    // The name must be "t" and a number from 2, with nothing after it: "t12" gives 10, while "t1",
    // "t" and "t2x" give -1.
    if (writer.size() < 2 || writer[0] != 't') return -1;
    auto [end, error] = std::from_chars(writer.data() + 1, writer.data() + writer.size(), number);
    if (error != std::errc() || end != writer.data() + writer.size() || number < 2) return -1;
    return number - 2;
}

std::string Printable(std::string_view line) {
    constexpr std::size_t kShown = 120;
    std::string out;
    // The limit counts bytes of the line before escaping, so the result can be longer than kShown.
    // Bytes from 0x7F up are escaped one by one: C3 A9 becomes \xc3\xa9.
    for (char c : line.substr(0, kShown)) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\t') out += "\\t";
        else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else out += c;
    }
    if (line.size() > kShown) out += "...";
    return out;
}

} // namespace panel
