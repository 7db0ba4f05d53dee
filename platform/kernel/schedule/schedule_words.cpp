// A step in words: the one place they are made, for the schedule file, the
// trace's decision marks and the learner. Appended in pieces: the file's
// line of every decision is made here. The file's words are one language;
// a person's are the reader's.

#include "schedule_run.h"
#include "words.h"

#include <charconv>
#include <string_view>
#include <tuple>

namespace schedule {

namespace {

// The longest 64-bit value has 20 digits, so the 24 characters are enough and to_chars cannot fail
// here. It writes no terminating zero, which is why the end pointer it returns bounds the append.
void Number(std::string& out, std::uint64_t value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// ReadTimeout turns the word back into kInfiniteMs. The same value written in digits would not
// survive the comparison in ReadStepWords, as it is written out again as INFINITE.
void Timeout(std::string& out, std::uint64_t ms) {
    if (ms == kInfiniteMs) out += "INFINITE";
    else Number(out, ms);
}

// Form is 0 for one object, 1 for any of several and 2 for all of them. With the object "a, b",
// form 1 and the argument 500 this appends "WaitForMultipleObjects(a, b; any; 500)". The
// semicolons keep the form and the timeout apart from the commas between the objects, and ReadWait
// relies on them.
void WaitCall(std::string& out, const Step& step, int form) {
    out += form == 0 ? "WaitForSingleObject(" : "WaitForMultipleObjects(";
    out += step.object;
    out += form == 0 ? ", " : form == 1 ? "; any; " : "; all; ";
    Timeout(out, step.argument);
    out += ')';
}

// The name brings its own opening parenthesis, and only the closing one is added here.
void Call(std::string& out, const char* name, const std::string& object) {
    out += name;
    out += object;
    out += ')';
}

} // namespace

// Appends to what is already in the string and never clears it. These words are also a format:
// ReadStepWords accepts a line only if this function makes the very same words from the step it
// read. A change of wording here therefore needs the same change in ReadBody, or steps of that
// kind can no longer be read.
void AppendStepWords(std::string& out, const Step& step) {
    switch (step.kind) {
    case StepKind::Starts: out += "starts"; break;
    case StepKind::Ends: out += "ends with exit code "; Number(out, step.argument); break;
    case StepKind::CallsSleep: out += "calls Sleep("; Timeout(out, step.argument); out += ')'; break;
    case StepKind::ReturnsFromSleep: out += "returns from Sleep("; Timeout(out, step.argument); out += ')'; break;
    case StepKind::CallsWaitOne: out += "calls "; WaitCall(out, step, 0); break;
    case StepKind::CallsWaitAny: out += "calls "; WaitCall(out, step, 1); break;
    case StepKind::CallsWaitAll: out += "calls "; WaitCall(out, step, 2); break;
    case StepKind::ReturnsFromWaitOne: out += "returns from "; WaitCall(out, step, 0); break;
    case StepKind::ReturnsFromWaitAny: out += "returns from "; WaitCall(out, step, 1); break;
    case StepKind::ReturnsFromWaitAll: out += "returns from "; WaitCall(out, step, 2); break;
    case StepKind::TimesOutInWaitOne: out += "times out in "; WaitCall(out, step, 0); break;
    case StepKind::TimesOutInWaitAny: out += "times out in "; WaitCall(out, step, 1); break;
    case StepKind::TimesOutInWaitAll: out += "times out in "; WaitCall(out, step, 2); break;
    case StepKind::CallsEnter: Call(out, "calls EnterCriticalSection(", step.object); break;
    case StepKind::Enters: out += "enters "; out += step.object; break;
    case StepKind::WakesInEnter: Call(out, "wakes in EnterCriticalSection(", step.object); break;
    case StepKind::CallsTryEnter: Call(out, "calls TryEnterCriticalSection(", step.object); break;
    case StepKind::CallsLeave: Call(out, "calls LeaveCriticalSection(", step.object); break;
    case StepKind::CallsSrand: out += "calls srand("; Number(out, step.argument); out += ')'; break;
    case StepKind::CallsRand: out += "calls rand()"; break;
    case StepKind::SetsText: out += "sets the text \""; out += step.object; out += '"'; break;
    case StepKind::Calls: out += "calls "; out += step.object; break;
    case StepKind::ReturnsFrom: out += "returns from "; out += step.object; break;
    case StepKind::TimesOutIn: out += "times out in "; out += step.object; break;
    case StepKind::Reads: out += "reads "; out += step.object; break;
    case StepKind::Writes: out += "writes "; out += step.object; break;
    case StepKind::ReadsAtomically: out += "reads "; out += step.object; out += " atomically"; break;
    case StepKind::WritesAtomically: out += "writes "; out += step.object; out += " atomically"; break;
    case StepKind::UpdatesAtomically: out += "updates "; out += step.object; out += " atomically"; break;
    // An input is the dialog's, not a routine's.
    case StepKind::GetsInput: out += "gets input "; out += step.object; out += '@'; out += Millis(step.argument); return;
    }
    // ReadStepWords splits at the last " in ", so the object before it may contain those
    // characters too. In "sets the text "wait in line" in Worker" the routine is still read as
    // Worker.
    out += " in ";
    out += step.routine;
}

// Makes the same sentences as AppendStepWords, but passes each through Tr with the call or object
// put in afterwards, so that a translation can move it while the code stays as it is.
// ReadStepWords does not accept translated words, so this is for messages and not for a schedule.
// The flag wakes changes the wording of a return from Sleep and of no other step.
std::string PersonStepWords(const Step& step, bool wakes) {
    using words::Printed;
    using words::Tr;
    std::string call; // the call as the code has it: no language's
    // The pointer returned points into the shared string call and holds until the next use of this
    // helper, which clears and refills it. So each message may take one such piece at most, and
    // Printed has to use it before another is made.
    auto code = [&](auto&& append) {
        call.clear();
        append();
        return call.c_str();
    };
    auto sleep = [&] { return code([&] { call += "Sleep("; Timeout(call, step.argument); call += ')'; }); };
    auto wait = [&](int form) { return code([&] { WaitCall(call, step, form); }); };
    auto section = [&](const char* name) { return code([&] { Call(call, name, step.object); }); };
    std::string body;
    switch (step.kind) {
    case StepKind::Starts: body = Tr("starts"); break;
    case StepKind::Ends:
        body = Printed(Tr("ends with exit code %s"), code([&] { Number(call, step.argument); }));
        break;
    case StepKind::CallsSleep: body = Printed(Tr("calls %s"), sleep()); break;
    case StepKind::ReturnsFromSleep:
        body = wakes ? Printed(Tr("wakes from %s"), sleep()) : Printed(Tr("returns from %s"), sleep());
        break;
    case StepKind::CallsWaitOne: body = Printed(Tr("calls %s"), wait(0)); break;
    case StepKind::CallsWaitAny: body = Printed(Tr("calls %s"), wait(1)); break;
    case StepKind::CallsWaitAll: body = Printed(Tr("calls %s"), wait(2)); break;
    case StepKind::ReturnsFromWaitOne: body = Printed(Tr("returns from %s"), wait(0)); break;
    case StepKind::ReturnsFromWaitAny: body = Printed(Tr("returns from %s"), wait(1)); break;
    case StepKind::ReturnsFromWaitAll: body = Printed(Tr("returns from %s"), wait(2)); break;
    case StepKind::TimesOutInWaitOne: body = Printed(Tr("times out in %s"), wait(0)); break;
    case StepKind::TimesOutInWaitAny: body = Printed(Tr("times out in %s"), wait(1)); break;
    case StepKind::TimesOutInWaitAll: body = Printed(Tr("times out in %s"), wait(2)); break;
    case StepKind::CallsEnter: body = Printed(Tr("calls %s"), section("EnterCriticalSection(")); break;
    case StepKind::Enters: body = Printed(Tr("enters %s"), step.object.c_str()); break;
    case StepKind::WakesInEnter: body = Printed(Tr("wakes in %s"), section("EnterCriticalSection(")); break;
    case StepKind::CallsTryEnter: body = Printed(Tr("calls %s"), section("TryEnterCriticalSection(")); break;
    case StepKind::CallsLeave: body = Printed(Tr("calls %s"), section("LeaveCriticalSection(")); break;
    case StepKind::CallsSrand:
        body = Printed(Tr("calls %s"), code([&] { call += "srand("; Number(call, step.argument); call += ')'; }));
        break;
    case StepKind::CallsRand: body = Printed(Tr("calls %s"), "rand()"); break;
    case StepKind::SetsText: body = Printed(Tr("sets the text \"%s\""), step.object.c_str()); break;
    case StepKind::Calls: body = Printed(Tr("calls %s"), step.object.c_str()); break;
    case StepKind::ReturnsFrom: body = Printed(Tr("returns from %s"), step.object.c_str()); break;
    case StepKind::TimesOutIn: body = Printed(Tr("times out in %s"), step.object.c_str()); break;
    case StepKind::Reads: body = Printed(Tr("reads %s"), step.object.c_str()); break;
    case StepKind::Writes: body = Printed(Tr("writes %s"), step.object.c_str()); break;
    case StepKind::ReadsAtomically: body = Printed(Tr("reads %s atomically"), step.object.c_str()); break;
    case StepKind::WritesAtomically: body = Printed(Tr("writes %s atomically"), step.object.c_str()); break;
    case StepKind::UpdatesAtomically: body = Printed(Tr("updates %s atomically"), step.object.c_str()); break;
    case StepKind::GetsInput:
        // Returns at once, as the file's form of this step has no routine after it either.
        return Printed(Tr("gets input %s@%s"), step.object.c_str(), Millis(step.argument).c_str());
    }
    // TRANSLATORS: a step, then the routine of the thread that takes it.
    return Printed(Tr("%s in %s"), body.c_str(), step.routine.c_str());
}

namespace {

// Takes digits alone: no sign, no space and no empty text. A number too large for 64 bits makes
// from_chars report an error, so it is refused and not wrapped. Leading zeros pass here, which the
// three digits after the point of an input's time need. For other numbers the comparison in
// ReadStepWords refuses them.
bool ReadNumber(std::string_view text, std::uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ReadTimeout(std::string_view text, std::uint64_t* ms) {
    if (text == "INFINITE") {
        *ms = kInfiniteMs;
        return true;
    }
    return ReadNumber(text, ms);
}

// "<name>(<inside>)" after `prefix`: the inside.
bool Inside(std::string_view text, std::string_view prefix, std::string_view* inside) {
    // Each prefix ends in an opening parenthesis, so a text that ends in a closing one is longer
    // than its prefix and the length below cannot wrap. The inside may be empty, and it is a view
    // into the caller's text, not a copy.
    if (!text.starts_with(prefix) || !text.ends_with(')')) return false;
    *inside = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    return true;
}

// A wait call's object, form and timeout.
bool ReadWait(std::string_view call, Step* step, int* form) {
    std::string_view inside;
    if (Inside(call, "WaitForSingleObject(", &inside)) {
        // Searched from the right because the timeout comes last and has no comma, so an object
        // with ", " in it stays whole.
        std::size_t comma = inside.rfind(", ");
        if (comma == std::string_view::npos) return false;
        *form = 0;
        step->object = inside.substr(0, comma);
        return ReadTimeout(inside.substr(comma + 2), &step->argument);
    }
    if (!Inside(call, "WaitForMultipleObjects(", &inside)) return false;
    std::size_t last = inside.rfind("; ");
    // The form takes five characters before the last separator, and a smaller position would wrap
    // in the subtraction. For "a, b; any; 500" the last separator is at 9, the five characters
    // from 4 are "; any", and the object is the first four, "a, b".
    if (last == std::string_view::npos || last < 5) return false;
    std::string_view how = inside.substr(last - 5, 5);
    if (how != "; any" && how != "; all") return false;
    *form = how == "; any" ? 1 : 2;
    step->object = inside.substr(0, last - 5);
    return ReadTimeout(inside.substr(last + 2), &step->argument);
}

// Tries the forms of AppendStepWords on the words before the routine. It may set the kind or the
// object and then return false, for instance when a number is bad, so the caller must throw the
// step away on failure.
bool ReadBody(std::string_view body, Step* step) {
    std::string_view inside;
    int form = 0;
    auto wait = [&](std::string_view prefix, StepKind one) {
        if (!body.starts_with(prefix) || !ReadWait(body.substr(prefix.size()), step, &form)) return false;
        // Adds the form to the first kind of the group, so the enumeration has to keep the One,
        // Any and All kinds of each group next to each other in that order. With form 2,
        // CallsWaitOne has to become CallsWaitAll.
        step->kind = static_cast<StepKind>(static_cast<int>(one) + form);
        return true;
    };
    auto object = [&](std::string_view prefix, StepKind kind) {
        if (!Inside(body, prefix, &inside)) return false;
        step->kind = kind;
        step->object = inside;
        return true;
    };
    auto number = [&](std::string_view prefix, StepKind kind, bool timeout) {
        if (!Inside(body, prefix, &inside)) return false;
        step->kind = kind;
        return timeout ? ReadTimeout(inside, &step->argument) : ReadNumber(inside, &step->argument);
    };
    // The calls of the other objects, by the names they begin with.
    auto other = [&](std::string_view prefix, StepKind kind) {
        // Here the object is the whole call with its arguments, as AppendStepWords writes it back
        // unchanged, while a critical section's step keeps just what is inside the parentheses. A
        // call that begins with none of these names is not a step, so a new kind of call has to be
        // added to the list to be read.
        if (!body.starts_with(prefix)) return false;
        std::string_view call = body.substr(prefix.size());
        for (std::string_view name : {"AcquireSRWLock", "SleepConditionVariable", "SwitchToThread()", "Interlocked",
                                      "a suspended start", "ReleaseMutex(", "ReleaseSemaphore(", "SetEvent(",
                                      "ResetEvent(", "PulseEvent(", "WakeConditionVariable(",
                                      "WakeAllConditionVariable("})
            if (call.starts_with(name)) {
                step->kind = kind;
                step->object = call;
                return true;
            }
        return false;
    };
    if (body == "starts" || body == "calls rand()") {
        step->kind = body == "starts" ? StepKind::Starts : StepKind::CallsRand;
        return true;
    }
    if (body.starts_with("ends with exit code ")) {
        step->kind = StepKind::Ends;
        // The 20 is the length of the prefix with its last space, and must change with it, like
        // the 7 for "enters " below.
        return ReadNumber(body.substr(20), &step->argument);
    }
    if (body.starts_with("enters ")) {
        step->kind = StepKind::Enters;
        step->object = body.substr(7);
        return true;
    }
    // A watched access: "reads contador", "updates pronto atomically".
    for (auto [verb, plain, atomic] : {std::tuple{"reads ", StepKind::Reads, StepKind::ReadsAtomically},
                                       std::tuple{"writes ", StepKind::Writes, StepKind::WritesAtomically},
                                       std::tuple{"updates ", StepKind::UpdatesAtomically, StepKind::UpdatesAtomically}}) {
        // The row for updates has the same kind twice, as there is no plain update. "updates x"
        // without " atomically" gets through this loop, but is written back with that word and so
        // refused by ReadStepWords.
        if (!body.starts_with(verb) || body.size() == std::string_view(verb).size()) continue;
        std::string_view memory = body.substr(std::string_view(verb).size());
        bool atomically = memory.ends_with(" atomically");
        if (atomically) memory.remove_suffix(11);
        step->kind = atomically ? atomic : plain;
        step->object = memory;
        // "reads  atomically", with nothing between the verb and the suffix, leaves an empty name
        // and is refused.
        return !memory.empty();
    }
    // The prefix with its opening quote is 15 characters, so a size of at least 16 makes the
    // closing quote a different character from the opening one. At exactly 16 the text is empty,
    // which is allowed. Quotes inside the text do no harm, as only the outer two are cut off.
    if (body.starts_with("sets the text \"") && body.size() >= 16 && body.ends_with('"')) {
        step->kind = StepKind::SetsText;
        step->object = body.substr(15, body.size() - 16);
        return true;
    }
    // The first form that matches ends the chain, so later ones cannot overwrite its fields. The
    // parenthesis in "Sleep(" keeps SleepConditionVariable out of the first two, and leaves it to
    // the list of other calls.
    return number("calls Sleep(", StepKind::CallsSleep, true) ||
           number("returns from Sleep(", StepKind::ReturnsFromSleep, true) ||
           number("calls srand(", StepKind::CallsSrand, false) || wait("calls ", StepKind::CallsWaitOne) ||
           wait("returns from ", StepKind::ReturnsFromWaitOne) || wait("times out in ", StepKind::TimesOutInWaitOne) ||
           object("calls EnterCriticalSection(", StepKind::CallsEnter) ||
           object("wakes in EnterCriticalSection(", StepKind::WakesInEnter) ||
           object("calls TryEnterCriticalSection(", StepKind::CallsTryEnter) ||
           object("calls LeaveCriticalSection(", StepKind::CallsLeave) || other("calls ", StepKind::Calls) ||
           other("returns from ", StepKind::ReturnsFrom) || other("times out in ", StepKind::TimesOutIn);
}

} // namespace

// Reads into a step of its own and moves it out only on success, so the caller's step is untouched
// when this returns false. The final comparison with StepWords catches what the parsers let
// through, such as "Sleep(007)", which would be written back as "Sleep(7)".
bool ReadStepWords(std::string_view words, Step* step) {
    Step read;
    bool known = false;
    // Tested before the split at " in ", because an input has no routine and its text may contain
    // those characters.
    if (words.starts_with("gets input ")) {
        std::string_view rest = words.substr(11);
        std::size_t at = rest.rfind('@');
        std::size_t point = rest.rfind('.');
        std::uint64_t whole = 0, part = 0;
        known = at != std::string_view::npos && point != std::string_view::npos && point > at &&
                rest.size() - point == 4 && ReadNumber(rest.substr(at + 1, point - at - 1), &whole) &&
                ReadNumber(rest.substr(point + 1), &part) && whole <= UINT64_MAX / 1000 - 1;
        read.kind = StepKind::GetsInput;
        if (known) {
            read.object = rest.substr(0, at);
            read.argument = whole * 1000 + part;
        }
    } else if (std::size_t in = words.rfind(" in "); in != std::string_view::npos) {
        read.routine = words.substr(in + 4);
        known = ReadBody(words.substr(0, in), &read);
    }
    // Only words this file's writer makes of the step it read.
    if (!known || StepWords(read) != words) return false;
    *step = std::move(read);
    return true;
}

// Replay compares a step read from its words with the one a thread is about to take. A field the
// words do not show, such as the argument of Enters, keeps its initial value in the step that was
// read, so the live step must hold that value there as well to match.
bool SameStep(const Step& a, const Step& b) {
    return a.kind == b.kind && a.argument == b.argument && a.object == b.object && a.routine == b.routine;
}

// Starts from an empty string, so the result is one step's words alone, as the comparison in
// ReadStepWords needs.
std::string StepWords(const Step& step) {
    std::string words;
    AppendStepWords(words, step);
    return words;
}

} // namespace schedule
