// Reading the recorder's buffers into typed events, and writing them as a
// Trace Event Format file.

#include "trace_recorder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

namespace trace::recorder {

namespace {

// Appends text as a JSON string, quotes and escapes included.
void AppendQuoted(std::string& out, const std::string& text) {
    // Only quotes, backslashes and control characters are escaped. Bytes from 0x80 up are copied
    // unchanged, so the result is valid JSON only if the text is already UTF-8; texts of uncertain
    // origin go through ValidUtf8 first.
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Gathers the JSON text in memory and hands it to the file descriptor in pieces of about 1 MiB.
// The calls return the object so they can be chained, and a failed write is remembered instead of
// breaking the chain. The destructor writes nothing and does not close the file: the owner must
// call Flush once more at the end, as WriteTrace does.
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
        // No size check here: the next string that is appended makes it, and a single character
        // hardly moves the limit.
        text_ += c;
        return *this;
    }
    Output& Number(std::uint64_t value) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%" PRIu64, value);
        return *this << digits;
    }
    Output& Signed(std::int64_t value) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%" PRId64, value);
        return *this << digits;
    }
    // Microseconds with three decimals: the format's unit, to the nanosecond.
    Output& Micro(Ticks ns) {
        // Whole-number arithmetic keeps every nanosecond where a double could round: 1234567 ns
        // gives 1234 and 567, written as 1234.567, and 5 ns gives 0.005. The zero padding in %03u
        // is what makes the second case right.
        char digits[32];
        std::snprintf(digits, sizeof digits, "%" PRIu64 ".%03u", ns / 1000,
                      static_cast<unsigned>(ns % 1000));
        return *this << digits;
    }
    Output& Quoted(const std::string& text) {
        AppendQuoted(text_, text);
        return FlushIfFull();
    }

    // Writes out all buffered text. write may take only a part, so the loop goes on from the first
    // byte not yet taken, and an interrupted call is repeated. The result covers earlier flushes
    // too: once one has failed, this returns false.
    bool Flush() {
        std::size_t done = 0;
        while (done < text_.size()) {
            ssize_t wrote = write(file_, text_.data() + done, text_.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                // The first error is kept, as it is the one that explains the failure. A write
                // that takes nothing sets no errno, so it is counted as a full disk; otherwise
                // error_ would stay 0 and look like success.
                if (error_ == 0) error_ = wrote < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        // The text is dropped after a failure as well, so the buffer does not grow without bound
        // while the rest of the trace is still being produced.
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

// Texts may come from anywhere: what is not UTF-8 is shown byte by byte.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length of the sequence: 0x41 is 1, 0xC3 is 2,
        // 0xE2 is 3, 0xF0 is 4. A continuation byte such as 0x80 cannot lead and gives 0.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text is not whole; checking this first also keeps
        // the loop below from reading past the end.
        bool whole = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only the one bad byte is used up, so reading picks up again at the next byte. A lone
            // 0xE9 before "a" comes out as the four visible characters \xe9 and then a.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

// Lower-case digits without a prefix; callers that want 0x put it in front themselves.
std::string Hex(std::uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIx64, value);
    return digits;
}

// The name of the function or variable at this address, when the program
// exports it; otherwise a description of where it is.
std::string SymbolAt(const void* address, bool exact) {
    Dl_info info;
    // dladdr finds the nearest symbol at or below the address. That suits a routine, but for a
    // variable it could name a neighbour, so SectionName asks for an exact match.
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_sname != nullptr &&
        (!exact || info.dli_saddr == address)) {
        // Demangling fails for plain C names, and then the symbol is used as it is. The demangled
        // buffer comes from malloc and is ours to free; free accepts the null of a failure.
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        // Cuts the parameter list: "Worker(void*)" becomes "Worker". A name that starts with a
        // parenthesis, such as "(anonymous namespace)::Run(void*)", is left whole, since cutting
        // at its first one would leave nothing.
        std::size_t parameters = name.find('(');
        if (parameters != std::string::npos && parameters > 0) name.resize(parameters);
        return name;
    }
    // Empty means that no name was found; Role and SectionName then describe the address
    // themselves.
    return "";
}

// One recorded stretch of time. What a and b hold depends on the kind: for a sleep a is the
// milliseconds, for a finished wait its result, for a hold its number, and for a created thread a
// is the thread id and b the handle.
struct Span {
    Ticks t0;
    Ticks t1;
    std::uint32_t a;
    std::uint64_t b;
    std::uint8_t flags;
    std::uint16_t section;
    bool open; // still going at the end
    std::string text;
    std::vector<std::uint32_t> handles;
    std::vector<std::pair<Ticks, std::string>> texts; // set during a command
    Ticks textsEnd = 0;
};

// What ReadThread makes of one thread's buffer. Writer keeps pointers to these objects and to the
// spans inside them, so neither may move once its lookup tables are filled.
struct ThreadTrace {
    ThreadBuffer* buffer = nullptr;
    std::uint32_t tid = 0;
    Ticks started = 0;
    Ticks ended = 0;
    bool hasEnded = false;
    std::uint32_t exitCode = 0;
    const void* startRoutine = nullptr;
    // Preferred over startRoutine wherever a thread is named, when it is set.
    const void* routine = nullptr;
    std::string role;
    std::vector<std::pair<Kind, Span>> spans;
    // Texts that were set outside of any command; WriteThread shows each as a point in time.
    std::vector<std::pair<Ticks, std::string>> looseTexts;
    std::vector<Span> created;
    std::uint64_t dropped = 0;
    Ticks firstDrop = 0;
    DropReason dropReason = DropReason::None;
    std::string label;
};

// The text lies as raw bytes in the record slots after its header, with no terminator, so the
// length has to come from the header.
std::string ReadText(const Record* records, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(records), length);
}

// Everything one thread published, in order.
ThreadTrace ReadThread(ThreadBuffer* buffer, Ticks end) {
    // Walks the chunks in order and turns records into spans, then adds what was still open from
    // the buffer's separate slots. Other threads may still be running meanwhile, so anything later
    // than end is left out or cut short.
    ThreadTrace thread;
    thread.buffer = buffer;
    thread.tid = buffer->tid;
    std::vector<std::pair<Ticks, std::string>> pending;
    for (Chunk* chunk = buffer->first.load(std::memory_order_acquire); chunk != nullptr;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        // The count is read once, with acquire, before the records: only slots below it are looked
        // at, even if the thread adds more during the walk.
        unsigned count = chunk->count.load(std::memory_order_acquire);
        for (unsigned i = 0; i < count;) {
            const Record& r = chunk->records[i];
            unsigned extra = 0;
            // A call that returned after the trace's end is cut there, so no span reaches past the
            // end of the run.
            Span span{r.t0, std::min(r.t1, end), r.a, r.b, r.flags, r.section, false, {}, {}, {}};
            // This first switch only finds how many slots the payload takes and copies it. It must
            // run even for records that are skipped below, or the walk would take payload bytes
            // for the next header.
            switch (r.kind) {
            case kRole:
            case kCommand:
            case kText:
                // Rounded up to whole slots: no bytes take none, one byte takes one, and one byte
                // more than a Record takes two.
                extra = static_cast<unsigned>((r.flags + sizeof(Record) - 1) / sizeof(Record));
                span.text = ReadText(&chunk->records[i + 1], r.flags);
                break;
            case kWait: {
                // The low half of b is the number of handles; the high half is the timeout, which
                // WriteWait takes out later.
                auto listed = static_cast<std::uint32_t>(r.b & 0xFFFFFFFFu);
                extra = (listed + kHandlesPerRecord - 1) / kHandlesPerRecord;
                auto* values = reinterpret_cast<const std::uint32_t*>(&chunk->records[i + 1]);
                span.handles.assign(values, values + listed);
                break;
            }
            default:
                break;
            }
            i += 1 + extra;
            if (r.t0 > end) continue; // after the end: not part of this run
            switch (r.kind) {
            case kStarted:
                thread.started = r.t0;
                thread.startRoutine = reinterpret_cast<const void*>(r.b);
                break;
            case kRoutine: thread.routine = reinterpret_cast<const void*>(r.b); break;
            case kRole: thread.role = span.text; break;
            case kEnded:
                thread.ended = r.t0;
                thread.hasEnded = true;
                thread.exitCode = r.a;
                break;
            case kCreated: thread.created.push_back(span); break;
            case kText:
                // A command's record comes after those of the texts set during it, so texts wait
                // here until a command claims them or the thread's records end.
                pending.emplace_back(r.t0, span.text);
                thread.spans.emplace_back(kText, span); // for where the last text set ends
                break;
            case kCommand: {
                // Texts set since the command began are its own.
                auto firstOwn = std::find_if(pending.begin(), pending.end(),
                                             [&](const auto& text) { return text.first >= r.t0; });
                // With a command begun at 500 and texts at 300, 600 and 700, the text at 300 is
                // loose and the other two belong to the command. This relies on pending being in
                // order of time.
                thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), firstOwn);
                span.texts.assign(firstOwn, pending.end());
                pending.clear();
                thread.spans.emplace_back(kCommand, span);
                break;
            }
            default: thread.spans.emplace_back(static_cast<Kind>(r.kind), span); break;
            }
        }
    }

    // Spans still going at the end.
    auto open = [&](Kind kind, Ticks begin, std::uint64_t what) {
        // A begin of 0 marks a slot with nothing open, and one after the end belongs to no part of
        // this trace.
        if (begin == 0 || begin > end) return;
        Span span{begin, end, static_cast<std::uint32_t>(what & 0xFFFFFFFFu), what, 0, 0, true, {}, {}, {}};
        if (kind == kSectionWait) span.section = static_cast<std::uint16_t>(what);
        if (kind == kHold) {
            // A hold packs the section into the low 16 bits and its number above them: 0x50002 is
            // hold 5 of section 2.
            span.section = static_cast<std::uint16_t>(what & 0xFFFF);
            span.a = static_cast<std::uint32_t>(what >> 16);
        }
        // A command cut off by the end has no record of its own to claim its texts, so it takes
        // them here by the same rule as a finished one.
        if (kind == kCommand) {
            auto firstOwn = std::find_if(pending.begin(), pending.end(),
                                         [&](const auto& text) { return text.first >= begin; });
            thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), firstOwn);
            span.texts.assign(firstOwn, pending.end());
            pending.clear();
        }
        thread.spans.emplace_back(kind, span);
    };
    auto [blockingBegin, blockingWhat] = buffer->blocking.Read();
    // The top byte of the word tells which kind of blocking call is open, and the low 32 bits are
    // its value: the milliseconds of a sleep or the number of handles of a wait.
    open(static_cast<Kind>(blockingWhat >> 56), blockingBegin, blockingWhat & 0xFFFFFFFFu);
    auto [waitBegin, waitWhat] = buffer->sectionWait.Read();
    open(kSectionWait, waitBegin, waitWhat);
    auto [commandBegin, commandWhat] = buffer->command.Read();
    open(kCommand, commandBegin, commandWhat);
    for (const OpenSpan& hold : buffer->holds) {
        auto [holdBegin, holdWhat] = hold.Read();
        open(kHold, holdBegin, holdWhat);
    }
    // Must come after the open command was handled, since that one takes its own texts out of
    // pending first.
    thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), pending.end());

    thread.dropped = buffer->dropped.load(std::memory_order_relaxed);
    thread.firstDrop = buffer->firstDrop.load(std::memory_order_relaxed);
    thread.dropReason = buffer->dropReason.load(std::memory_order_relaxed);
    return thread;
}

const char* DropText(DropReason reason) {
    switch (reason) {
    case DropReason::ThreadFull: return "this thread's buffer is full";
    case DropReason::TraceFull: return "the trace's limit of events is reached (THREAD_DEMOS_TRACE_LIMIT)";
    case DropReason::NoMemory: return "no memory for more events";
    default: return "";
    }
}

// A result below the number of handles is an index into them: 1 of 3 gives "WAIT_OBJECT_0 + 1". A
// code with no name here is shown in hex.
std::string WaitResultText(std::uint32_t result, std::uint32_t count) {
    if (result < count) return "WAIT_OBJECT_0 + " + std::to_string(result);
    if (result == 0x102u) return "WAIT_TIMEOUT";
    if (result == 0xFFFFFFFFu) return "WAIT_FAILED";
    return "0x" + Hex(result);
}

// Works in two passes: first all threads are read and indexed by id, by hold and by handle, then
// the events are written. The indexes come first because a thread's events can point to another
// thread that is written later, as with an arrow to a new thread or to the next holder of a
// section.
class Writer {
public:
    Writer(Output& out, Ticks end) : out_(out), end_(end), pid_(getpid()) {}

    void Write() {
        std::vector<ThreadBuffer*> buffers;
        for (ThreadBuffer* b = g_threads.load(std::memory_order_acquire); b; b = b->next)
            buffers.push_back(b);
        std::sort(buffers.begin(), buffers.end(),
                  [](ThreadBuffer* x, ThreadBuffer* y) { return x->order < y->order; });
        // All threads are read before any pointer is taken: a push_back could move the elements
        // and leave byTid_ and holders_ pointing at freed memory.
        for (ThreadBuffer* buffer : buffers) threads_.push_back(ReadThread(buffer, end_));

        for (ThreadTrace& thread : threads_) {
            thread.label = Label(thread);
            // If an id occurs twice, the thread that comes later in the order replaces the earlier
            // one.
            byTid_[thread.tid] = &thread;
            for (auto& [kind, span] : thread.spans)
                if (kind == kHold) holders_[{span.section, span.a}] = {&thread, &span};
            for (const Span& created : thread.created) handles_.push_back({created.t0, created});
        }
        // HandleText stops at the first creation after its moment, which is right only in order of
        // time.
        std::sort(handles_.begin(), handles_.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });

        std::uint64_t events = 0, dropped = 0;
        for (const ThreadTrace& thread : threads_) {
            events += thread.spans.size() + thread.created.size() + thread.looseTexts.size();
            dropped += thread.dropped;
        }
        // The signature has to be the very first bytes: the next run compares them before it
        // agrees to overwrite the file. It leaves a JSON object open, which the fields here
        // continue and the clock entry closes.
        out_ << kSignature << ",\"program\":";
        out_.Quoted(ProgramName()) << ",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"state\":\"complete\",\"events\":";
        out_.Number(events) << ",\"dropped events\":";
        out_.Number(dropped) << ",\"event limit\":";
        out_.Number(g_limit) << ",\"threads not traced\":";
        out_.Number(g_untracedThreads.load(std::memory_order_relaxed))
            << ",\"clock\":\"CLOCK_MONOTONIC, from the start of the program\"}"
            << ",\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
        Meta("process_name", 0, Quote(std::string(ProgramName()) + " (pid " + std::to_string(pid_) + ")"));
        for (const ThreadTrace& thread : threads_) WriteThread(thread);
        // Every event before this one ends with a comma, which JSON forbids after the last
        // element. This closing event has none, so it must stay last, and it keeps the list valid
        // even with no threads.
        out_ << "{\"name\":\"trace end\",\"ph\":\"i\",\"s\":\"g\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":0,\"ts\":";
        out_.Micro(end_ - g_start) << "}\n]}\n";
        events_ = events;
    }

    std::uint64_t Events() const { return events_; }

private:
    static std::string Quote(const std::string& text) {
        std::string quoted;
        AppendQuoted(quoted, text);
        return quoted;
    }

    // Takes the first that is there: the recorded role, the symbol of the routine, its address,
    // and at last just "thread".
    std::string Role(const ThreadTrace& thread) const {
        if (!thread.role.empty()) return thread.role;
        std::string name = SymbolAt(thread.routine ? thread.routine : thread.startRoutine, false);
        if (!name.empty()) return name;
        const void* routine = thread.routine ? thread.routine : thread.startRoutine;
        if (routine) return "thread of the routine at 0x" + Hex(reinterpret_cast<std::uintptr_t>(routine));
        return "thread";
    }

    // As the programs show an id: the boxes in signed decimal, Quillet in hex.
    std::string Label(const ThreadTrace& thread) const {
        // The same 32 bits in both forms: 4294967295 reads "id -1 (hex ffffffff)".
        return ValidUtf8(Role(thread)) + ", id " +
               std::to_string(static_cast<std::int32_t>(thread.tid)) + " (hex " + Hex(thread.tid) + ")";
    }

    std::string SectionName(std::uint16_t index) {
        if (index == kNoSection) return "a critical section";
        const void* address = g_sections[index].address.load(std::memory_order_relaxed);
        std::string name = SymbolAt(address, true);
        if (name.empty()) name = "critical section 0x" + Hex(reinterpret_cast<std::uintptr_t>(address));
        return name;
    }

    // What a handle named when the wait began: the thread started with it.
    std::string HandleText(std::uint32_t handle, Ticks at, std::uint32_t* tid) {
        // Handle values can be used again, so the latest creation not after the given moment wins.
        // With the same handle created at 100 and at 900, a wait begun at 500 finds the first.
        // Without a match tid is not touched, so the caller must set it beforehand.
        const Span* found = nullptr;
        for (const auto& [when, created] : handles_) {
            if (when > at) break;
            if (static_cast<std::uint32_t>(created.b) == handle) found = &created;
        }
        std::string text = "0x" + Hex(handle);
        if (found == nullptr) return text;
        if (tid) *tid = found->a;
        auto thread = byTid_.find(found->a);
        return text + ": " + (thread != byTid_.end() ? thread->second->label
                                                      : "thread id " + std::to_string(found->a));
    }

    // args must already be JSON: a quoted string for a name, a bare number for the sort index,
    // whose key differs.
    void Meta(const char* name, std::uint32_t tid, const std::string& args) {
        out_ << "{\"name\":\"" << name << "\",\"ph\":\"M\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"args\":{\"" << (std::strcmp(name, "thread_sort_index") == 0 ? "sort_index" : "name")
                         << "\":" << args << "}},\n";
    }

    // Phase X is a span with a duration, and i a point that belongs to its thread, where t1 is not
    // used. Times are written relative to g_start, so t0 must not lie before it. name is cleaned
    // and quoted here, but args has to be finished JSON members.
    void Event(const char* phase, const std::string& name, const char* category, std::uint32_t tid,
               Ticks t0, Ticks t1, const std::string& args) {
        out_ << "{\"name\":";
        out_.Quoted(ValidUtf8(name)) << ",\"cat\":\"" << category << "\",\"ph\":\"" << phase
                                     << "\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"ts\":";
        out_.Micro(t0 - g_start);
        if (phase[0] == 'X') {
            out_ << ",\"dur\":";
            out_.Micro(t1 > t0 ? t1 - t0 : 0);
        }
        if (phase[0] == 'i') out_ << ",\"s\":\"t\"";
        if (!args.empty()) out_ << ",\"args\":{" << args << "}";
        out_ << "},\n";
    }

    // An arrow is two events, s at its tail and f at its head, joined by the same id, name and
    // category. The bp field binds the head to the span around it instead of to the next one that
    // begins.
    void Flow(bool start, std::uint64_t id, const char* category, std::uint32_t tid, Ticks at) {
        out_ << "{\"name\":\"" << category << "\",\"cat\":\"" << category << "\",\"ph\":\""
             << (start ? "s" : "f") << "\"" << (start ? "" : ",\"bp\":\"e\"") << ",\"id\":";
        out_.Number(id) << ",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"ts\":";
        out_.Micro(at - g_start) << "},\n";
    }

    // A point inside a span that begins at t0, for binding an arrow to it.
    static Ticks Inside(Ticks t0, Ticks t1) { return t0 + std::min<Ticks>((t1 - t0) / 2, 1000); }

    // The value is put in as it stands: texts must have gone through Quote, while numbers,
    // booleans and lists are passed bare.
    static std::string Arg(const char* key, const std::string& quotedValue) {
        return std::string("\"") + key + "\":" + quotedValue;
    }

    void WriteThread(const ThreadTrace& thread) {
        const std::uint32_t tid = thread.tid;
        Meta("thread_name", tid, Quote(thread.label));
        Meta("thread_sort_index", tid, std::to_string(thread.buffer->order));

        // A thread without a start record is drawn from the beginning of the trace, and one
        // without an end record up to its end.
        Ticks begin = thread.started ? thread.started : g_start;
        Ticks finish = thread.hasEnded ? std::min(thread.ended, end_) : end_;
        std::string routine = SymbolAt(thread.routine ? thread.routine : thread.startRoutine, false);
        std::string life = Arg("thread id", std::to_string(static_cast<std::int32_t>(tid))) + "," +
                           Arg("thread id in hex", Quote(Hex(tid)));
        if (!routine.empty()) life += "," + Arg("start routine", Quote(routine));
        if (thread.hasEnded)
            life += "," + Arg("exit code", std::to_string(thread.exitCode));
        else
            life += "," + Arg("still running when the program ended", "true");
        Event("X", Role(thread), "thread", tid, begin, finish, life);
        if (thread.hasEnded)
            Event("i", "thread ends, exit code " + std::to_string(thread.exitCode), "thread", tid,
                  thread.ended, thread.ended, Arg("exit code", std::to_string(thread.exitCode)));

        for (const Span& created : thread.created) {
            auto target = byTid_.find(created.a);
            std::string name = "starts " + (target != byTid_.end() ? target->second->label
                                                                    : "thread id " + std::to_string(created.a));
            Event("X", name, "thread", tid, created.t0, created.t1,
                  Arg("thread id", std::to_string(static_cast<std::int32_t>(created.a))) + "," +
                      Arg("handle", Quote("0x" + Hex(created.b))));
            // The arrow needs a known start of the new thread as its head; a thread that was not
            // traced gets only the span above.
            if (target != byTid_.end() && target->second->started) {
                std::uint64_t id = ++flows_;
                // Inside picks half the span, but at most 1000 ns: a span of 300 ns is met at 150
                // and one of 5 ms at 1000. That keeps both ends within their spans rather than on
                // an edge shared with a neighbour.
                Flow(true, id, "thread start", tid, Inside(created.t0, created.t1));
                const ThreadTrace& child = *target->second;
                Ticks childEnd = child.hasEnded ? child.ended : end_;
                Flow(false, id, "thread start", child.tid, Inside(child.started, childEnd));
            }
        }

        const std::string stillGoing = Arg("still going when the program ended", "true");
        for (const auto& [kind, span] : thread.spans) {
            std::string extra = span.open ? stillGoing : "";
            // Adds the "still going" note to a span's arguments, with a comma only if there are
            // others. It is handed on to WriteWait and WriteCommand so that open spans are marked
            // alike.
            auto with = [&](std::string args) {
                if (!extra.empty()) args += (args.empty() ? "" : ",") + extra;
                return args;
            };
            switch (kind) {
            case kSleep:
                Event("X", "Sleep(" + std::to_string(span.a) + ")", "sleep", tid, span.t0, span.t1,
                      with(Arg("milliseconds", std::to_string(span.a))));
                break;
            case kWait: WriteWait(thread, span, with); break;
            case kSectionWait:
                Event("X", "waiting for " + SectionName(span.section), "lock", tid, span.t0, span.t1,
                      with(""));
                break;
            case kHold: {
                std::string args = Arg("hold number", std::to_string(span.a));
                Event("X", "holding " + SectionName(span.section), "lock", tid, span.t0, span.t1,
                      with(args));
                break;
            }
            case kHandOver: {
                // Holds of a section are numbered in sequence, so the one after hold 7 is looked
                // up as hold 8 of the same section. If it was not recorded, the hand-over is drawn
                // without a receiver and without an arrow.
                auto next = holders_.find({span.section, span.a + 1});
                std::string to = next != holders_.end() ? next->second.first->label : "";
                Event("X", "hands " + SectionName(span.section) + " over", "lock", tid, span.t0,
                      span.t1, to.empty() ? "" : Arg("to", Quote(ValidUtf8(to))));
                if (next != holders_.end()) {
                    // The arrow from this leave to the hold it began.
                    std::uint64_t id = ++flows_;
                    const Span& hold = *next->second.second;
                    Flow(true, id, "hand-over", tid, Inside(span.t0, span.t1));
                    Flow(false, id, "hand-over", next->second.first->tid, Inside(hold.t0, hold.t1));
                }
                break;
            }
            case kCommand: WriteCommand(thread, span, with); break;
            // Text spans end up here and draw nothing: their times serve WriteCommand, and loose
            // texts are written below.
            default: break;
            }
        }
        for (const auto& [at, text] : thread.looseTexts)
            Event("i", "SetWindowText", "text", tid, at, at, Arg("text", QuoteValid(text)));
        // The marker stands at the first loss, but not before the thread's own span begins.
        if (thread.dropped > 0)
            Event("i", std::to_string(thread.dropped) + " events dropped from here on", "trace", tid,
                  std::max(thread.firstDrop, begin), 0,
                  Arg("dropped events", std::to_string(thread.dropped)) + "," +
                      Arg("why", Quote(DropText(thread.dropReason))));
    }

    static std::string QuoteValid(const std::string& text) { return Quote(ValidUtf8(text)); }

    template <typename With>
    void WriteWait(const ThreadTrace& thread, const Span& span, With with) {
        bool single = (span.flags & 2) != 0;
        std::string args;
        // An open wait was saved only as a count in a; its handles, timeout and result exist only
        // in the record of a finished one.
        if (!span.open) {
            // With b = 0x000003E800000002 the wait had 2 handles and a timeout of 1000
            // milliseconds.
            auto count = static_cast<std::uint32_t>(span.b & 0xFFFFFFFFu);
            auto timeout = static_cast<std::uint32_t>(span.b >> 32);
            std::string handles = "[";
            for (std::size_t i = 0; i < span.handles.size(); ++i)
                handles += (i ? "," : "") + QuoteValid(HandleText(span.handles[i], span.t0, nullptr));
            handles += "]";
            args = Arg("handles", handles) + "," + Arg("wait all", (span.flags & 1) ? "true" : "false") +
                   "," + Arg("timeout", timeout == 0xFFFFFFFFu ? Quote("INFINITE") : std::to_string(timeout)) +
                   "," + Arg("result", Quote(WaitResultText(span.a, count))) + "," +
                   Arg("result code", std::to_string(span.a));
            // Timeout and failure codes are far larger than any list of handles, so this test also
            // keeps them from being used as an index.
            if (span.a < span.handles.size()) {
                std::uint32_t signalled = 0;
                std::string text = HandleText(span.handles[span.a], span.t0, &signalled);
                args += "," + Arg("signalled", QuoteValid(text));
                if (signalled != 0) args += "," + Arg("signalled thread id", std::to_string(signalled));
            }
        } else {
            args = Arg("handles", std::to_string(span.a));
        }
        Event("X", single ? "WaitForSingleObject" : "WaitForMultipleObjects", "wait", thread.tid,
              span.t0, span.t1, with(args));
    }

    template <typename With>
    void WriteCommand(const ThreadTrace& thread, const Span& span, With with) {
        // A command that was still open has no text here, so it is named by its number.
        std::string label = span.text.empty() ? "command " + std::to_string(span.a) : span.text;
        std::string texts = "[";
        bool allEqual = true;
        for (std::size_t i = 0; i < span.texts.size(); ++i) {
            texts += (i ? "," : "") + QuoteValid(span.texts[i].second);
            allEqual = allEqual && span.texts[i].second == span.texts[0].second;
        }
        texts += "]";
        std::string args = Arg("command id", std::to_string(span.a));
        if (!span.texts.empty())
            args += "," + Arg("texts set", texts) + "," + Arg("all equal", allEqual ? "true" : "false");
        Event("X", label, "command", thread.tid, span.t0, span.t1, with(args));
        // The inner span and the comparison below need at least one text; front() on an empty list
        // would be undefined.
        if (span.texts.empty()) return;

        // The texts set, from the first to the end of the last.
        Ticks first = span.texts.front().first;
        // The command's own list knows only when each text began. The ends are in the thread's
        // text spans, so those begun between the first text and the command's end are searched for
        // the latest one.
        Ticks last = first;
        for (const auto& [kind, text] : thread.spans)
            if (kind == kText && text.t0 >= first && text.t0 <= span.t1) last = std::max(last, text.t1);
        std::string name = std::to_string(span.texts.size()) + (span.texts.size() == 1 ? " text set" : " texts set");
        Event("X", name, "command", thread.tid, first, last,
              Arg("texts", texts) + "," + Arg("all equal", allEqual ? "true" : "false"));
        // Lists each different text once, in order of first appearance: 5, 7, 5 gives "not all
        // equal: 5 / 7".
        if (!allEqual) {
            std::vector<std::string> distinct;
            for (const auto& [at, text] : span.texts)
                if (std::find(distinct.begin(), distinct.end(), text) == distinct.end()) distinct.push_back(text);
            std::string shown;
            for (std::size_t i = 0; i < distinct.size(); ++i) shown += (i ? " / " : "") + distinct[i];
            Event("i", "not all equal: " + shown, "command", thread.tid, last, last, Arg("texts", texts));
        }
    }

    // Held by reference, so the Output must outlive the Writer.
    Output& out_;
    Ticks end_;
    pid_t pid_;
    std::vector<ThreadTrace> threads_;
    std::map<std::uint32_t, const ThreadTrace*> byTid_;
    // From section and hold number to the thread and its hold; filled for finished and open holds
    // alike.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::pair<const ThreadTrace*, const Span*>> holders_;
    std::vector<std::pair<Ticks, Span>> handles_;
    // Counted across all threads and both kinds of arrow, so no two arrows share an id.
    std::uint64_t flows_ = 0;
    std::uint64_t events_ = 0;
};

} // namespace

// The last flush must come before Error is read, since it can be the one that fails. The file
// stays open, as closing it is up to the caller.
Written WriteTrace(int file, Ticks end) {
    Output out(file);
    Writer writer(out, end);
    writer.Write();
    bool ok = out.Flush();
    return Written{ok, out.Error(), writer.Events()};
}

// Begins with the same signature as a full trace, so a later run recognises the file as its own
// and may replace it. It is complete JSON with an empty list of events.
std::string PlaceholderText() {
    return std::string(kSignature) +
           ",\"state\":\"recording: the program has not ended, or ended "
           "without writing its trace\"},\"traceEvents\":[]}\n";
}

} // namespace trace::recorder
