// A step in words: the one place they are made, for the schedule file, the
// trace's decision marks and the learner. Appended in pieces: the file's
// line of every decision is made here.

#include "schedule_run.h"

#include <charconv>

namespace schedule {

namespace {

void Number(std::string& out, std::uint64_t value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void Timeout(std::string& out, std::uint64_t ms) {
    if (ms == kInfiniteMs) out += "INFINITE";
    else Number(out, ms);
}

void WaitCall(std::string& out, const Step& step, int form) {
    out += form == 0 ? "WaitForSingleObject(" : "WaitForMultipleObjects(";
    out += step.object;
    out += form == 0 ? ", " : form == 1 ? "; any; " : "; all; ";
    Timeout(out, step.argument);
    out += ')';
}

void Call(std::string& out, const char* name, const std::string& object) {
    out += name;
    out += object;
    out += ')';
}

} // namespace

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
    case StepKind::CallsTryEnter: Call(out, "calls TryEnterCriticalSection(", step.object); break;
    case StepKind::CallsLeave: Call(out, "calls LeaveCriticalSection(", step.object); break;
    case StepKind::CallsSrand: out += "calls srand("; Number(out, step.argument); out += ')'; break;
    case StepKind::CallsRand: out += "calls rand()"; break;
    case StepKind::SetsText: out += "sets the text \""; out += step.object; out += '"'; break;
    // An input is the dialog's, not a routine's.
    case StepKind::GetsInput: out += "gets input "; out += step.object; out += '@'; out += Millis(step.argument); return;
    }
    out += " in ";
    out += step.routine;
}

std::string StepWords(const Step& step) {
    std::string words;
    AppendStepWords(words, step);
    return words;
}

} // namespace schedule
