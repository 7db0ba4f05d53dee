// Reading the recorder's buffers into typed events, and writing them as a
// Trace Event Format file.

#include "numbers.h"
#include "words.h"
#include "snapshot_judgement.h"
#include "symbols.h"
#include "trace_recorder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

namespace trace::recorder {

using words::Printed;
using words::Tr;

namespace {

// The length of the UTF-8 sequence at text[0], or 0 where the bytes are not
// one (overlong forms and surrogates included).
std::size_t Utf8Sequence(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(0);
    if (c < 0x80) return 1;
    std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || text.size() < length) return 0;
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

std::size_t InvalidUtf8Bytes(std::string_view text) {
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = Utf8Sequence(text.substr(i));
        invalid += length == 0;
        i += length == 0 ? 1 : length;
    }
    return invalid;
}

// What the file says when a name or a text held bytes that are not UTF-8.
constexpr char kNotUtf8[] = "bytes of names and texts that are not UTF-8 are shown as \\xNN";

// Appends text as a JSON string, quotes and escapes included. Every string of
// the file goes through here, so the file is UTF-8 whatever the program
// named: a byte that is not is shown as the text \xNN.
void AppendString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = Utf8Sequence(text.substr(i));
        char escaped[8];
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\\\x%02x", c);
            out += escaped;
            ++i;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.append(text, i, length);
            }
        }
        i += length;
    }
    out += '"';
}

std::string Quote(std::string_view text) {
    std::string quoted;
    AppendString(quoted, text);
    return quoted;
}

class Output {
public:
    explicit Output(int file) : file_(file) { text_.reserve(1 << 20); }

    Output& operator<<(const char* text) {
        text_ += text;
        return FlushIfFull();
    }
    Output& operator<<(const std::string& text) {
        text_ += text;
        return FlushIfFull();
    }
    Output& operator<<(char c) {
        text_ += c;
        return *this;
    }
    Output& Number(std::uint64_t value) { return *this << numbers::Text(value); }
    Output& Signed(std::int64_t value) { return *this << numbers::Text(value); }
    // Microseconds with three decimals: the format's unit, to the nanosecond.
    Output& Micro(Ticks ns) {
        std::string fraction = numbers::Text(static_cast<std::uint64_t>(ns % 1000));
        return *this << numbers::Text(static_cast<std::uint64_t>(ns / 1000)) << '.'
                     << std::string(3 - fraction.size(), '0') << fraction;
    }
    // The length of a slice from `from` to `to` (both in ns), written so that
    // a reader that adds ts and dur in double arithmetic, as the viewers do,
    // finds it ending where a slice that begins at `to` begins, or a rounding
    // error before: never inside the next one. Every slice that ends at `to`
    // ends at the same double, whatever its start, so slices that end
    // together still nest. Three decimals where that already holds;
    // otherwise the double that does, written in full.
    Output& Duration(std::uint64_t from, std::uint64_t to) {
        if (to <= from) return Micro(0);
        std::uint64_t length = to - from;
        double start = AsRead(from), goal = EndAsRead(to);
        if (start + AsRead(length) == goal) return Micro(length);
        double dur = goal - start;
        for (int i = 0; i < 8 && start + dur != goal; ++i)
            dur = std::nextafter(dur, start + dur > goal ? 0.0 : HUGE_VAL);
        while (start + dur > goal) dur = std::nextafter(dur, 0.0);
        char digits[48];
        auto [last, error] = std::to_chars(digits, digits + sizeof digits - 1, dur, std::chars_format::fixed);
        if (error != std::errc()) return Micro(length > 0 ? length - 1 : 0);
        *last = '\0';
        return *this << digits;
    }
    // Where a slice that ends at `ns` ends as read: the double nearest to it
    // when that double is even, else the one below. An even double is the sum
    // of any start and some duration; an odd one is not from a start that
    // lies half-way between two of its neighbours, and slices of such starts
    // would end below the others.
    static double EndAsRead(std::uint64_t ns) {
        double end = AsRead(ns);
        return (std::bit_cast<std::uint64_t>(end) & 1) == 0 ? end : std::nextafter(end, 0.0);
    }
    // What a JSON reader makes of Micro(ns): the double nearest to it.
    static double AsRead(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }
    Output& Quoted(std::string_view text) {
        AppendString(text_, text);
        return FlushIfFull();
    }

    bool Flush() {
        std::size_t done = 0;
        while (done < text_.size()) {
            ssize_t wrote = write(file_, text_.data() + done, text_.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                if (error_ == 0) error_ = wrote < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        text_.clear();
        return error_ == 0;
    }
    int Error() const { return error_; }

private:
    Output& FlushIfFull() {
        if (text_.size() >= (1 << 20)) Flush();
        return *this;
    }

    int file_;
    int error_ = 0;
    std::string text_;
};

std::string Hex(std::uint64_t value) {
    return numbers::Text(value, 16);
}

// --- the buffers read into typed events ---------------------------------------

struct TextAt {
    Ticks at;
    std::string text;
};

struct SleepSpan {
    std::uint32_t milliseconds;
};
struct WaitSpan {
    bool single;
    bool ended;  // false: still waiting at the end, only the count is known
    bool waitAll;
    std::uint32_t count;
    std::uint32_t timeout;
    std::uint32_t result;
    std::vector<std::uint32_t> handles;
    WaitedOn on = WaitedOn::Threads;
};
struct ChangeSpan {
    Change change;
    bool succeeded;
    std::uint64_t object; // a handle, or a condition variable's address
};
struct BlockSpan {
    Blocked what;
    std::uint64_t object; // the address
};
struct SectionWaitSpan {
    std::uint16_t section;
};
struct HoldSpan {
    std::uint16_t section;
    std::uint32_t number; // the section's holds before this one
};
struct HandOverSpan {
    std::uint16_t section;
    std::uint32_t hold; // the number of the hold it ended
};
struct CommandSpan {
    std::uint32_t id;
    std::string label;
    std::vector<TextAt> texts; // set during the command
};
struct TextSpan {
    std::string text;
};
struct DecisionSpan {
    std::uint32_t step;
    std::string line;
};
struct DataSpan {
    std::uint32_t step;
    std::string object;
    std::vector<std::int32_t> words;
};

struct Span {
    Ticks t0;
    Ticks t1;
    bool open; // still going at the end
    std::variant<SleepSpan, WaitSpan, SectionWaitSpan, HoldSpan, HandOverSpan, CommandSpan, TextSpan, DecisionSpan,
                 DataSpan, ChangeSpan, BlockSpan>
        what;
};

// A thread started by this one: the _beginthreadex call.
struct Created {
    Ticks t0;
    Ticks t1;
    std::uint32_t tid;
    std::uint64_t handle;
};

struct ThreadTrace {
    ThreadBuffer* buffer = nullptr;
    std::uint32_t tid = 0;
    Ticks started = 0;
    Ticks ended = 0;
    bool hasEnded = false;
    std::uint32_t exitCode = 0;
    const void* startRoutine = nullptr;
    const void* routine = nullptr;
    std::string role;
    std::vector<Span> spans;
    std::vector<TextAt> looseTexts;
    std::vector<Created> created;
    std::uint64_t dropped = 0;
    Ticks firstDrop = 0;
    DropReason dropReason = DropReason::None;
    std::string label; // in the arguments' words
    std::string shown; // the track's name, in the reader's
    std::vector<Ticks> sliceStarts; // sorted: where each of its slices begins
};

std::string ReadText(const Record* records, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(records), length);
}

// The texts set since `begin` are the command's own; those before it belong
// to none.
CommandSpan OwnTexts(std::uint32_t id, std::string label, Ticks begin, std::vector<TextAt>& pending,
                     ThreadTrace& thread) {
    auto firstOwn = std::find_if(pending.begin(), pending.end(),
                                 [&](const TextAt& text) { return text.at >= begin; });
    thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), firstOwn);
    CommandSpan command{id, std::move(label), {firstOwn, pending.end()}};
    pending.clear();
    return command;
}

// A span the thread showed as open when it was read. A thread that ends
// the span publishes its record first and then clears the slot, so this is
// read before the records: a span going at the end is then either still
// here or among the records, ended after the end (or both, and the record
// says when it ended).
struct OpenAtRead {
    std::uint8_t kind;
    Ticks begin;
    std::uint64_t what;
    bool recorded = false; // its record was found: the slot adds nothing
};

// Everything one thread published, in order.
ThreadTrace ReadThread(ThreadBuffer* buffer, Ticks end) {
    ThreadTrace thread;
    thread.buffer = buffer;
    thread.tid = buffer->tid;
    std::vector<TextAt> pending;
    std::vector<OpenAtRead> slots;
    auto slot = [&](std::uint8_t kind, const OpenSpan& span) {
        auto [begin, what] = span.Read();
        if (begin != 0 && begin <= end) slots.push_back(OpenAtRead{kind, begin, what});
    };
    {
        auto [begin, what] = buffer->blocking.Read();
        if (begin != 0 && begin <= end)
            slots.push_back(OpenAtRead{static_cast<std::uint8_t>(what >> 56 == kSleep ? kSleep : kWait), begin, what});
    }
    slot(kSectionWait, buffer->sectionWait);
    slot(kCommand, buffer->command);
    for (const OpenSpan& hold : buffer->holds) slot(kHold, hold);
    // A record of an open slot's span: same kind and begin, and not a span
    // of no length before it at the same tick (a controlled run's clock
    // stands still between steps).
    auto recorded = [&](const Record& r) {
        for (OpenAtRead& open : slots)
            if (!open.recorded && open.kind == r.kind && open.begin == r.t0 && (r.t1 > r.t0 || r.t1 > end))
                open.recorded = true;
    };
    for (Chunk* chunk = buffer->first.load(std::memory_order_acquire); chunk != nullptr;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        unsigned count = chunk->count.load(std::memory_order_acquire);
        for (unsigned i = 0; i < count;) {
            const Record& r = chunk->records[i];
            const Record* following = &chunk->records[i + 1];
            unsigned extra = 0;
            std::string text;
            std::uint32_t listed = 0;
            switch (r.kind) {
            case kRole:
            case kCommand:
            case kText:
            case kDecision:
                extra = static_cast<unsigned>((r.flags + sizeof(Record) - 1) / sizeof(Record));
                text = ReadText(following, r.flags);
                break;
            case kWait:
                listed = static_cast<std::uint32_t>(r.b & 0xFFFFFFFFu);
                extra = (listed + kHandlesPerRecord - 1) / kHandlesPerRecord;
                break;
            case kData:
                listed = static_cast<std::uint32_t>(r.b);
                extra = static_cast<unsigned>((r.flags + sizeof(Record) - 1) / sizeof(Record));
                text = ReadText(following, r.flags);
                following += extra;
                extra += static_cast<unsigned>((listed * 4 + sizeof(Record) - 1) / sizeof(Record));
                break;
            default:
                break;
            }
            i += 1 + extra;
            if (r.t0 > end) continue; // after the end: not part of this run
            Ticks t1 = std::min(r.t1, end);
            // Ended after the end: it was still going then.
            bool going = r.t1 > end;
            recorded(r);
            switch (r.kind) {
            case kStarted:
                thread.started = r.t0;
                thread.startRoutine = reinterpret_cast<const void*>(r.b);
                break;
            case kRoutine: thread.routine = reinterpret_cast<const void*>(r.b); break;
            case kRole: thread.role = text; break;
            case kCreated: thread.created.push_back(Created{r.t0, t1, r.a, r.b}); break;
            case kSleep: thread.spans.push_back(Span{r.t0, t1, going, SleepSpan{r.a}}); break;
            case kWait: {
                auto* values = reinterpret_cast<const std::uint32_t*>(following);
                WaitSpan wait{(r.flags & 2) != 0, true, (r.flags & 1) != 0, listed,
                              static_cast<std::uint32_t>(r.b >> 32), r.a, {values, values + listed},
                              static_cast<WaitedOn>((r.flags >> 2) & 3)};
                thread.spans.push_back(Span{r.t0, t1, going, std::move(wait)});
                break;
            }
            case kSectionWait: thread.spans.push_back(Span{r.t0, t1, going, SectionWaitSpan{r.section}}); break;
            case kChange:
                thread.spans.push_back(Span{r.t0, r.t0, false, ChangeSpan{static_cast<Change>(r.flags), r.a != 0, r.b}});
                break;
            case kBlock:
                thread.spans.push_back(Span{r.t0, t1, going, BlockSpan{static_cast<Blocked>(r.flags), r.b}});
                break;
            case kHold: thread.spans.push_back(Span{r.t0, t1, going, HoldSpan{r.section, r.a}}); break;
            case kHandOver: thread.spans.push_back(Span{r.t0, t1, false, HandOverSpan{r.section, r.a}}); break;
            case kText:
                pending.push_back(TextAt{r.t0, text});
                thread.spans.push_back(Span{r.t0, t1, false, TextSpan{text}}); // where the last text set ends
                break;
            case kCommand:
                thread.spans.push_back(Span{r.t0, t1, going, OwnTexts(r.a, text, r.t0, pending, thread)});
                break;
            case kDecision: thread.spans.push_back(Span{r.t0, r.t0, false, DecisionSpan{r.a, text}}); break;
            case kData: {
                std::vector<std::int32_t> words(listed);
                if (listed > 0) std::memcpy(words.data(), following, listed * sizeof(std::int32_t));
                thread.spans.push_back(Span{r.t0, r.t0, false, DataSpan{r.a, text, std::move(words)}});
                break;
            }
            default: break;
            }
        }
    }

    // Spans still going at the end that have no record yet.
    for (const OpenAtRead& open : slots) {
        if (open.recorded) continue;
        auto argument = static_cast<std::uint32_t>(open.what & 0xFFFFFFFFu);
        switch (open.kind) {
        case kSleep: thread.spans.push_back(Span{open.begin, end, true, SleepSpan{argument}}); break;
        case kWait:
            thread.spans.push_back(Span{open.begin, end, true, WaitSpan{false, false, false, argument, 0, 0, {}}});
            break;
        case kSectionWait:
            thread.spans.push_back(
                Span{open.begin, end, true, SectionWaitSpan{static_cast<std::uint16_t>(open.what)}});
            break;
        case kCommand:
            thread.spans.push_back(Span{open.begin, end, true,
                                        OwnTexts(static_cast<std::uint32_t>(open.what), "", open.begin, pending, thread)});
            break;
        case kHold:
            thread.spans.push_back(Span{open.begin, end, true,
                                        HoldSpan{static_cast<std::uint16_t>(open.what & 0xFFFF),
                                                 static_cast<std::uint32_t>(open.what >> 16)}});
            break;
        default: break;
        }
    }
    thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), pending.end());

    Ticks ended = buffer->ended.load(std::memory_order_acquire);
    if (ended != 0 && ended <= end) {
        thread.ended = ended;
        thread.hasEnded = true;
        thread.exitCode = buffer->exitCode.load(std::memory_order_relaxed);
    }
    thread.dropped = buffer->dropped.load(std::memory_order_relaxed);
    thread.firstDrop = buffer->firstDrop.load(std::memory_order_relaxed);
    thread.dropReason = buffer->dropReason.load(std::memory_order_relaxed);

    for (const Span& span : thread.spans) thread.sliceStarts.push_back(span.t0);
    for (const Created& created : thread.created) thread.sliceStarts.push_back(created.t0);
    std::sort(thread.sliceStarts.begin(), thread.sliceStarts.end());
    return thread;
}

// The lesson's own judgement: a snapshot is whole when every box shows the
// same writer's id.
bool AllEqual(const std::vector<TextAt>& texts) {
    return kernel::AllEqual(texts, [](const TextAt& text) -> const std::string& { return text.text; });
}

const char* DropText(DropReason reason) {
    switch (reason) {
    case DropReason::ThreadFull: return "this thread's buffer is full";
    case DropReason::TraceFull: return "the trace's limit of events is reached (THREAD_DEMOS_TRACE_LIMIT)";
    case DropReason::NoMemory: return "no memory for more events";
    default: return "";
    }
}

std::string WaitResultText(std::uint32_t result, std::uint32_t count) {
    if (result < count) return "WAIT_OBJECT_0 + " + numbers::Text(result);
    if (result == 0x102u) return "WAIT_TIMEOUT";
    if (result == 0xFFFFFFFFu) return "WAIT_FAILED";
    return "0x" + Hex(result);
}

// --- the file ---------------------------------------------------------------------

// One category per kind of event: readers tell events apart by these and by
// their arguments; the names are for people.
namespace category {
constexpr char kThreadLife[] = "thread.life";
constexpr char kThreadStart[] = "thread.start";
constexpr char kSleep[] = "sleep";
constexpr char kWait[] = "wait";
constexpr char kLockWait[] = "lock.wait";
constexpr char kLockHold[] = "lock.hold";
constexpr char kLockHandOver[] = "lock.handover";
constexpr char kCommand[] = "command";
constexpr char kSnapshot[] = "snapshot";
constexpr char kText[] = "text";
constexpr char kTrace[] = "trace";
constexpr char kSchedule[] = "schedule";
constexpr char kData[] = "data";
// Each kind of object its own: waits on it, and changes to it.
constexpr char kMutexWait[] = "mutex.wait";
constexpr char kMutexRelease[] = "mutex.release";
constexpr char kMutexHold[] = "mutex.hold";
constexpr char kEventWait[] = "event.wait";
constexpr char kEventSet[] = "event.set";
constexpr char kEventReset[] = "event.reset";
constexpr char kEventPulse[] = "event.pulse";
constexpr char kSemaphoreWait[] = "semaphore.wait";
constexpr char kSemaphoreRelease[] = "semaphore.release";
constexpr char kConditionWait[] = "condition.wait";
constexpr char kConditionWake[] = "condition.wake";
constexpr char kSlimLockWait[] = "srw.wait";
} // namespace category

const char* WaitCategory(WaitedOn on) {
    switch (on) {
    case WaitedOn::Mutexes: return category::kMutexWait;
    case WaitedOn::Events: return category::kEventWait;
    case WaitedOn::Semaphores: return category::kSemaphoreWait;
    case WaitedOn::Threads: break;
    }
    return category::kWait;
}

// The call that made a change, and its category.
struct ChangeWords {
    const char* call;
    const char* category;
};

ChangeWords WordsOf(Change change) {
    switch (change) {
    case Change::MutexRelease: return {"ReleaseMutex", category::kMutexRelease};
    case Change::SemaphoreRelease: return {"ReleaseSemaphore", category::kSemaphoreRelease};
    case Change::EventSet: return {"SetEvent", category::kEventSet};
    case Change::EventReset: return {"ResetEvent", category::kEventReset};
    case Change::EventPulse: return {"PulseEvent", category::kEventPulse};
    case Change::ConditionWake: return {"WakeConditionVariable", category::kConditionWake};
    case Change::ConditionWakeAll: return {"WakeAllConditionVariable", category::kConditionWake};
    }
    return {"change", category::kTrace};
}

constexpr char kRecording[] = "recording: the program has not ended, or ended without writing its trace";

// A controlled run is process 1, so that the replays of one schedule give
// byte-identical traces.
pid_t TracedPid() {
    return clock::g_controlled ? 1 : getpid();
}

// The counter's measured rate for the header; 0 where the times were read in
// nanoseconds.
std::string Rate() {
    return numbers::Fixed(clock::TicksPerMicrosecond(), 6);
}

std::string Arg(const char* key, const std::string& value) {
    return Quote(key) + ":" + value;
}

// What the file says of itself, in otherData (the mark that it is ours) and
// again in metadata (what the viewers read).
std::string About(const std::string& rest) {
    return Arg("program", Quote(ProgramName())) + "," +
           Arg("pid", numbers::Text(TracedPid())) + "," + rest;
}

std::string Header(const std::string& about) {
    return std::string(kSignature) + "," + about + "},\"metadata\":{" +
           Arg("producer", Quote("thread-demos trace")) + "," + about + "}";
}

std::string ProcessName() {
    return "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + numbers::Text(TracedPid()) +
           ",\"tid\":0,\"args\":{\"name\":" +
           Quote(std::string(ProgramName()) + " (pid " + numbers::Text(TracedPid()) + ")") + "}}";
}

class Writer {
public:
    Writer(Output& out, Ticks end) : out_(out), end_(end), pid_(TracedPid()) {}

    void Write() {
        std::vector<ThreadBuffer*> buffers;
        for (ThreadBuffer* b = g_threads.load(std::memory_order_acquire); b; b = b->next)
            buffers.push_back(b);
        std::sort(buffers.begin(), buffers.end(),
                  [](ThreadBuffer* x, ThreadBuffer* y) { return x->order < y->order; });
        for (ThreadBuffer* buffer : buffers) threads_.push_back(ReadThread(buffer, end_));

        std::size_t notUtf8 = InvalidUtf8Bytes(ProgramName());
        for (ThreadTrace& thread : threads_) {
            thread.label = Label(thread, false);
            thread.shown = Label(thread, true);
            notUtf8 += InvalidUtf8Bytes(thread.label);
            byTid_[thread.tid] = &thread;
            for (const Span& span : thread.spans) {
                if (auto* hold = std::get_if<HoldSpan>(&span.what))
                    holders_[{hold->section, hold->number}] = {&thread, &span};
                if (auto* text = std::get_if<TextSpan>(&span.what)) notUtf8 += InvalidUtf8Bytes(text->text);
                if (auto* decision = std::get_if<DecisionSpan>(&span.what)) notUtf8 += InvalidUtf8Bytes(decision->line);
                if (auto* data = std::get_if<DataSpan>(&span.what)) notUtf8 += InvalidUtf8Bytes(data->object);
                if (auto* command = std::get_if<CommandSpan>(&span.what)) notUtf8 += InvalidUtf8Bytes(command->label);
                if (auto* section = SectionOf(span)) notUtf8 += InvalidUtf8Bytes(SectionName(*section));
            }
            for (const TextAt& text : thread.looseTexts) notUtf8 += InvalidUtf8Bytes(text.text);
            for (const Created& created : thread.created) handles_.push_back(created);
        }
        std::stable_sort(handles_.begin(), handles_.end(),
                         [](const Created& x, const Created& y) { return x.t0 < y.t0; });

        std::uint64_t events = 0, dropped = 0;
        for (const ThreadTrace& thread : threads_) {
            events += thread.spans.size() + thread.created.size() + thread.looseTexts.size();
            dropped += thread.dropped;
        }
        std::string about = About(
            Arg("state", Quote("complete")) + "," + Arg("events", numbers::Text(events)) + "," +
            Arg("dropped events", numbers::Text(dropped)) + "," + Arg("event limit", numbers::Text(g_limit)) +
            "," + Arg("threads not traced", numbers::Text(g_untracedThreads.load(std::memory_order_relaxed))) +
            "," + Arg("clock", Quote("CLOCK_MONOTONIC, from the start of the program")) + "," +
            Arg("read from", Quote(clock::Source())) + "," + Arg("ticks per microsecond", Rate()) +
            (notUtf8 ? "," + Arg("not UTF-8", Quote(kNotUtf8)) : ""));
        out_ << Header(about) << ",\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n" << ProcessName() << ",\n";
        for (const ThreadTrace& thread : threads_) WriteThread(thread);
        out_ << "{\"name\":" << Quote(Tr("trace end")) << ",\"cat\":\"" << category::kTrace << "\",\"ph\":\"i\",\"s\":\"g\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":0,\"ts\":";
        out_.Micro(clock::Since(end_)) << "}\n]}\n";
        events_ = events;
    }

    std::uint64_t Events() const { return events_; }

private:
    static const std::uint16_t* SectionOf(const Span& span) {
        if (auto* wait = std::get_if<SectionWaitSpan>(&span.what)) return &wait->section;
        if (auto* hold = std::get_if<HoldSpan>(&span.what)) return &hold->section;
        if (auto* handOver = std::get_if<HandOverSpan>(&span.what)) return &handOver->section;
        return nullptr;
    }

    std::string Role(const ThreadTrace& thread, bool forPeople) const {
        // The roles are the layer's own words, marked where they are given.
        if (!thread.role.empty()) return forPeople ? Tr(thread.role.c_str()) : thread.role;
        std::string name = symbols::NameAt(thread.routine ? thread.routine : thread.startRoutine, false);
        if (!name.empty()) return name;
        const void* routine = thread.routine ? thread.routine : thread.startRoutine;
        std::string address = "0x" + Hex(reinterpret_cast<std::uintptr_t>(routine));
        if (routine) return forPeople ? Printed(Tr("thread of the routine at %s"), address.c_str())
                                      : "thread of the routine at " + address;
        return forPeople ? Tr("thread") : "thread";
    }

    // As the programs show an id: the boxes in signed decimal, Quillet in hex.
    std::string Label(const ThreadTrace& thread, bool forPeople) const {
        std::string role = Role(thread, forPeople), id = numbers::Text(static_cast<std::int32_t>(thread.tid)),
                    hex = Hex(thread.tid);
        // TRANSLATORS: a thread's track: its role or routine, its id in decimal and in hex.
        return forPeople ? Printed(Tr("%s, id %s (hex %s)"), role.c_str(), id.c_str(), hex.c_str())
                         : role + ", id " + id + " (hex " + hex + ")";
    }

    const std::string& SectionName(std::uint16_t index) {
        auto known = sectionNames_.find(index);
        if (known != sectionNames_.end()) return known->second;
        std::string name = "a critical section";
        if (index != kNoSection) {
            const void* address = g_sections[index].address.load(std::memory_order_relaxed);
            name = symbols::NameAt(address, true);
            if (name.empty()) name = "critical section 0x" + Hex(reinterpret_cast<std::uintptr_t>(address));
        }
        return sectionNames_[index] = name;
    }

    // What a handle named when the wait began: the thread started with it.
    // A condition variable or a slim lock by the program's variable it lies in.
    static std::string VariableText(std::uint64_t address, const char* what) {
        std::string name = symbols::NameAt(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), false);
        return name.empty() ? std::string(what) : name;
    }

    std::string HandleText(std::uint32_t handle, Ticks at, std::uint32_t* tid) {
        const Created* found = nullptr;
        for (const Created& created : handles_) {
            if (created.t0 > at) break;
            if (static_cast<std::uint32_t>(created.handle) == handle) found = &created;
        }
        std::string text = "0x" + Hex(handle);
        if (found == nullptr) return text;
        if (tid) *tid = found->tid;
        auto thread = byTid_.find(found->tid);
        return text + ": " + (thread != byTid_.end() ? thread->second->label : "thread id " + numbers::Text(found->tid));
    }

    void Meta(const char* name, std::uint32_t tid, const char* key, const std::string& value) {
        out_ << "{\"name\":\"" << name << "\",\"ph\":\"M\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"args\":{\"" << key << "\":" << value << "}},\n";
    }

    void Event(const char* phase, const std::string& name, const char* cat, std::uint32_t tid, Ticks t0,
               Ticks t1, const std::string& args) {
        out_ << "{\"name\":";
        out_.Quoted(name) << ",\"cat\":\"" << cat << "\",\"ph\":\"" << phase << "\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"ts\":";
        out_.Micro(clock::Since(t0));
        if (phase[0] == 'X') {
            out_ << ",\"dur\":";
            out_.Duration(clock::Since(t0), t1 > t0 ? clock::Since(t1) : clock::Since(t0));
        }
        if (phase[0] == 'i') out_ << ",\"s\":\"t\"";
        if (!args.empty()) out_ << ",\"args\":{" << args << "}";
        out_ << "},\n";
    }

    // An arrow from the slice of `cat` that begins at `from` on one thread to
    // one that begins at `to` on another. Both ends share id, category and
    // name, and each lies at the start of a slice of its category: DevTools
    // binds a flow event only to a slice with its ts, pid, tid and cat.
    void Arrow(const char* name, const char* cat, std::uint32_t fromTid, Ticks from, std::uint32_t toTid, Ticks to) {
        std::uint64_t id = ++flows_;
        for (bool start : {true, false}) {
            out_ << "{\"name\":\"" << name << "\",\"cat\":\"" << cat << "\",\"ph\":\"" << (start ? "s" : "f")
                 << "\"" << (start ? "" : ",\"bp\":\"e\"") << ",\"id\":";
            out_.Number(id) << ",\"pid\":";
            out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
            out_.Number(start ? fromTid : toTid) << ",\"ts\":";
            out_.Micro(clock::Since(start ? from : to)) << "},\n";
        }
    }

    // Where an arrow arrives: a slice of the arrow's category at the start of
    // the slice it lands in (parentEnd its end), short enough to end before
    // the next slice of that thread begins, so that it nests.
    void Arrival(const ThreadTrace& thread, const std::string& name, const char* cat, Ticks at, Ticks parentEnd,
                 const std::string& args) {
        Ticks stop = std::min<Ticks>(at + clock::TicksFor(1000), std::max(parentEnd, at));
        auto next = std::upper_bound(thread.sliceStarts.begin(), thread.sliceStarts.end(), at);
        if (next != thread.sliceStarts.end()) stop = std::min(stop, *next);
        Event("X", name, cat, thread.tid, at, stop, args);
    }

    void WriteThread(const ThreadTrace& thread) {
        const std::uint32_t tid = thread.tid;
        Meta("thread_name", tid, "name", Quote(thread.shown));
        Meta("thread_sort_index", tid, "sort_index", numbers::Text(thread.buffer->order));

        Ticks begin = thread.started ? thread.started : g_start;
        Ticks finish = thread.hasEnded ? std::min(thread.ended, end_) : end_;
        std::string routine = symbols::NameAt(thread.routine ? thread.routine : thread.startRoutine, false);
        std::string life = Arg("thread id", numbers::Text(static_cast<std::int32_t>(tid))) + "," +
                           Arg("thread id in hex", Quote(Hex(tid)));
        if (!thread.role.empty()) life += "," + Arg("role", Quote(thread.role));
        if (!routine.empty()) life += "," + Arg("start routine", Quote(routine));
        if (thread.hasEnded)
            life += "," + Arg("exit code", numbers::Text(thread.exitCode));
        else
            life += "," + Arg("still running when the program ended", "true");
        Event("X", Role(thread, true), category::kThreadLife, tid, begin, finish, life);
        if (thread.hasEnded)
            Event("i", Printed(Tr("thread ends, exit code %s"), numbers::Text(thread.exitCode).c_str()),
                  category::kThreadLife, tid,
                  thread.ended, thread.ended, Arg("exit code", numbers::Text(thread.exitCode)));

        for (const Created& created : thread.created) {
            auto target = byTid_.find(created.tid);
            std::string name =
                target != byTid_.end()
                    ? Printed(Tr("starts %s"), target->second->label.c_str())
                    : Printed(Tr("starts thread id %s"), numbers::Text(created.tid).c_str());
            std::string args = Arg("thread id", numbers::Text(static_cast<std::int32_t>(created.tid))) + "," +
                               Arg("handle", Quote("0x" + Hex(created.handle)));
            Event("X", name, category::kThreadStart, tid, created.t0, created.t1, args);
            if (target != byTid_.end() && target->second->started) {
                const ThreadTrace& child = *target->second;
                Ticks childEnd = child.hasEnded ? std::min(child.ended, end_) : end_;
                Arrival(child, Printed(Tr("started by %s"), thread.shown.c_str()), category::kThreadStart,
                        child.started, childEnd,
                        Arg("thread id", numbers::Text(static_cast<std::int32_t>(tid))));
                Arrow(Tr("thread start"), category::kThreadStart, tid, created.t0, child.tid, child.started);
            }
        }

        const std::string stillGoing = Arg("still going when the program ended", "true");
        for (const Span& span : thread.spans) {
            auto with = [&](std::string args) {
                if (span.open) args += (args.empty() ? "" : ",") + stillGoing;
                return args;
            };
            if (auto* sleep = std::get_if<SleepSpan>(&span.what)) {
                Event("X", "Sleep(" + numbers::Text(sleep->milliseconds) + ")", category::kSleep, tid, span.t0,
                      span.t1, with(Arg("milliseconds", numbers::Text(sleep->milliseconds))));
            } else if (auto* wait = std::get_if<WaitSpan>(&span.what)) {
                WriteWait(thread, span, *wait, with);
            } else if (auto* sectionWait = std::get_if<SectionWaitSpan>(&span.what)) {
                const std::string& section = SectionName(sectionWait->section);
                Event("X", Printed(Tr("waiting for %s"), section.c_str()), category::kLockWait, tid, span.t0, span.t1,
                      with(Arg("critical section", Quote(section))));
            } else if (auto* hold = std::get_if<HoldSpan>(&span.what)) {
                const std::string& section = SectionName(hold->section);
                Event("X", Printed(Tr("holding %s"), section.c_str()), category::kLockHold, tid, span.t0, span.t1,
                      with(Arg("critical section", Quote(section)) + "," +
                           Arg("hold number", numbers::Text(hold->number))));
            } else if (auto* handOver = std::get_if<HandOverSpan>(&span.what)) {
                WriteHandOver(thread, span, *handOver);
            } else if (auto* change = std::get_if<ChangeSpan>(&span.what)) {
                ChangeWords words = WordsOf(change->change);
                bool variable = change->change == Change::ConditionWake || change->change == Change::ConditionWakeAll;
                std::string object = variable ? VariableText(change->object, "a condition variable")
                                              : "0x" + Hex(static_cast<std::uint32_t>(change->object));
                Event("i", words.call, words.category, tid, span.t0, span.t0,
                      Arg(variable ? "condition variable" : "handle", Quote(object)) + "," +
                          Arg("succeeded", change->succeeded ? "true" : "false"));
            } else if (auto* mutexHold = std::get_if<BlockSpan>(&span.what);
                       mutexHold && mutexHold->what == Blocked::MutexHold) {
                std::string handle = "0x" + Hex(static_cast<std::uint32_t>(mutexHold->object));
                Event("X", "holding the mutex " + handle, category::kMutexHold, tid, span.t0, span.t1,
                      Arg("handle", Quote(handle)));
            } else if (auto* block = std::get_if<BlockSpan>(&span.what)) {
                bool condition = block->what == Blocked::ConditionVariable;
                std::string object = VariableText(block->object, condition ? "a condition variable" : "a slim lock");
                Event("X", (condition ? "sleeping on " : "waiting for ") + object,
                      condition ? category::kConditionWait : category::kSlimLockWait, tid, span.t0, span.t1,
                      with(Arg(condition ? "condition variable" : "slim lock", Quote(object))));
            } else if (auto* command = std::get_if<CommandSpan>(&span.what)) {
                WriteCommand(thread, span, *command, with);
            } else if (auto* decision = std::get_if<DecisionSpan>(&span.what)) {
                // A controlled run's step: this thread was picked to go on.
                Event("i", decision->line, category::kSchedule, tid, span.t0, span.t0,
                      Arg("step", numbers::Text(decision->step)));
            } else if (auto* data = std::get_if<DataSpan>(&span.what)) {
                // What a step left in one of the program's exported objects.
                std::string words = "[";
                for (std::size_t i = 0; i < data->words.size(); ++i)
                    words += (i ? "," : "") + numbers::Text(data->words[i]);
                words += "]";
                Event("i", Printed(Tr("%s after step %s"), data->object.c_str(), numbers::Text(data->step).c_str()),
                      category::kData, tid,
                      span.t0, span.t0,
                      Arg("step", numbers::Text(data->step)) + "," + Arg("object", Quote(data->object)) + "," +
                          Arg("words", words));
            }
        }
        for (const TextAt& text : thread.looseTexts)
            Event("i", "SetWindowText", category::kText, tid, text.at, text.at, Arg("text", Quote(text.text)));
        if (thread.dropped > 0)
            Event("i",
                  Printed(words::TrPlural("%s event dropped from here on", "%s events dropped from here on",
                                          thread.dropped),
                          numbers::Text(thread.dropped).c_str()),
                  category::kTrace, tid,
                  std::max(thread.firstDrop, begin), 0,
                  Arg("dropped events", numbers::Text(thread.dropped)) + "," +
                      Arg("why", Quote(DropText(thread.dropReason))));
    }

    void WriteHandOver(const ThreadTrace& thread, const Span& span, const HandOverSpan& handOver) {
        const std::string& section = SectionName(handOver.section);
        auto next = holders_.find({handOver.section, handOver.hold + 1});
        std::string args = Arg("critical section", Quote(section));
        if (next != holders_.end()) args += "," + Arg("to", Quote(next->second.first->label));
        Event("X", Printed(Tr("hands %s over"), section.c_str()), category::kLockHandOver, thread.tid, span.t0, span.t1,
              args);
        if (next == holders_.end()) return;
        // The arrow from this leave to the hold it began.
        const ThreadTrace& taker = *next->second.first;
        const Span& hold = *next->second.second;
        Arrival(taker, Printed(Tr("gets %s from %s"), section.c_str(), thread.shown.c_str()), category::kLockHandOver, hold.t0, hold.t1,
                Arg("critical section", Quote(section)));
        Arrow(Tr("hand-over"), category::kLockHandOver, thread.tid, span.t0, taker.tid, hold.t0);
    }

    template <typename With>
    void WriteWait(const ThreadTrace& thread, const Span& span, const WaitSpan& wait, With with) {
        std::string args;
        if (wait.ended) {
            std::string handles = "[";
            for (std::size_t i = 0; i < wait.handles.size(); ++i)
                handles += (i ? "," : "") + Quote(HandleText(wait.handles[i], span.t0, nullptr));
            handles += "]";
            args = Arg("handles", handles) + "," + Arg("wait all", wait.waitAll ? "true" : "false") + "," +
                   Arg("timeout", wait.timeout == 0xFFFFFFFFu ? Quote("INFINITE") : numbers::Text(wait.timeout)) +
                   "," + Arg("result", Quote(WaitResultText(wait.result, wait.count))) + "," +
                   Arg("result code", numbers::Text(wait.result));
            if (wait.result < wait.handles.size()) {
                std::uint32_t signalled = 0;
                std::string text = HandleText(wait.handles[wait.result], span.t0, &signalled);
                args += "," + Arg("signalled", Quote(text));
                if (signalled != 0) args += "," + Arg("signalled thread id", numbers::Text(signalled));
            }
        } else {
            args = Arg("handles", numbers::Text(wait.count));
        }
        Event("X", wait.single ? "WaitForSingleObject" : "WaitForMultipleObjects", WaitCategory(wait.on), thread.tid,
              span.t0, span.t1, with(args));
    }

    template <typename With>
    void WriteCommand(const ThreadTrace& thread, const Span& span, const CommandSpan& command, With with) {
        std::string label = command.label.empty() ? "command " + numbers::Text(command.id) : command.label;
        std::string texts = "[";
        for (std::size_t i = 0; i < command.texts.size(); ++i) texts += (i ? "," : "") + Quote(command.texts[i].text);
        texts += "]";
        bool allEqual = AllEqual(command.texts);
        std::string args = Arg("command id", numbers::Text(command.id)) + "," + Arg("label", Quote(label));
        Event("X", label, category::kCommand, thread.tid, span.t0, span.t1, with(args));
        if (command.texts.empty()) return;

        // The snapshot: the texts set, from the first to the end of the last.
        Ticks first = command.texts.front().at;
        Ticks last = first;
        for (const Span& text : thread.spans)
            if (std::holds_alternative<TextSpan>(text.what) && text.t0 >= first && text.t0 <= span.t1)
                last = std::max(last, text.t1);
        std::string snapshot = Arg("texts", texts) + "," + Arg("all equal", allEqual ? "true" : "false");
        std::size_t count = command.texts.size();
        Event("X", Printed(words::TrPlural("%s text set", "%s texts set", count), numbers::Text(count).c_str()), category::kSnapshot,
              thread.tid, first, last, snapshot);
        if (allEqual) return;
        std::vector<std::string> distinct;
        for (const TextAt& text : command.texts)
            if (std::find(distinct.begin(), distinct.end(), text.text) == distinct.end()) distinct.push_back(text.text);
        std::string shown;
        for (std::size_t i = 0; i < distinct.size(); ++i) shown += (i ? " / " : "") + distinct[i];
        Event("i", Printed(Tr("not all equal: %s"), shown.c_str()), category::kSnapshot, thread.tid, last, last, snapshot);
    }

    Output& out_;
    Ticks end_;
    pid_t pid_;
    std::vector<ThreadTrace> threads_;
    std::map<std::uint32_t, const ThreadTrace*> byTid_;
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::pair<const ThreadTrace*, const Span*>> holders_;
    std::map<std::uint16_t, std::string> sectionNames_;
    std::vector<Created> handles_;
    std::uint64_t flows_ = 0;
    std::uint64_t events_ = 0;
};

} // namespace

Written WriteTrace(int file, Ticks end) {
    Output out(file);
    Writer writer(out, end);
    writer.Write();
    bool ok = out.Flush();
    return Written{ok, out.Error(), writer.Events()};
}

std::string PlaceholderText() {
    // A run that never wrote its trace still names its process and says why
    // the timeline is empty, in every viewer.
    std::string global = "{\"name\":" + Quote(kRecording) + ",\"cat\":\"" + category::kTrace +
                         "\",\"ph\":\"i\",\"s\":\"g\",\"pid\":" + numbers::Text(TracedPid()) + ",\"tid\":0,\"ts\":0}";
    return Header(About(Arg("state", Quote(kRecording)))) + ",\"traceEvents\":[\n" + ProcessName() + ",\n" +
           global + "\n]}\n";
}

} // namespace trace::recorder
