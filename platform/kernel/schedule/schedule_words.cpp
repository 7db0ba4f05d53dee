// A step in words: the one place they are made, for the schedule file, the
// trace's decision marks and the learner.

#include "schedule_run.h"

namespace schedule {

namespace {

std::string Timeout(std::uint64_t ms) {
    return ms == kInfiniteMs ? "INFINITE" : std::to_string(ms);
}

std::string WaitCall(const Step& step, int form) {
    if (form == 0) return "WaitForSingleObject(" + step.object + ", " + Timeout(step.argument) + ")";
    return "WaitForMultipleObjects(" + step.object + "; " + (form == 1 ? "any" : "all") + "; " +
           Timeout(step.argument) + ")";
}

} // namespace

std::string StepWords(const Step& step) {
    std::string what;
    switch (step.kind) {
    case StepKind::Starts: what = "starts"; break;
    case StepKind::Ends: what = "ends with exit code " + std::to_string(step.argument); break;
    case StepKind::CallsSleep: what = "calls Sleep(" + Timeout(step.argument) + ")"; break;
    case StepKind::ReturnsFromSleep: what = "returns from Sleep(" + Timeout(step.argument) + ")"; break;
    case StepKind::CallsWaitOne: what = "calls " + WaitCall(step, 0); break;
    case StepKind::CallsWaitAny: what = "calls " + WaitCall(step, 1); break;
    case StepKind::CallsWaitAll: what = "calls " + WaitCall(step, 2); break;
    case StepKind::ReturnsFromWaitOne: what = "returns from " + WaitCall(step, 0); break;
    case StepKind::ReturnsFromWaitAny: what = "returns from " + WaitCall(step, 1); break;
    case StepKind::ReturnsFromWaitAll: what = "returns from " + WaitCall(step, 2); break;
    case StepKind::TimesOutInWaitOne: what = "times out in " + WaitCall(step, 0); break;
    case StepKind::TimesOutInWaitAny: what = "times out in " + WaitCall(step, 1); break;
    case StepKind::TimesOutInWaitAll: what = "times out in " + WaitCall(step, 2); break;
    case StepKind::CallsEnter: what = "calls EnterCriticalSection(" + step.object + ")"; break;
    case StepKind::Enters: what = "enters " + step.object; break;
    case StepKind::CallsTryEnter: what = "calls TryEnterCriticalSection(" + step.object + ")"; break;
    case StepKind::CallsLeave: what = "calls LeaveCriticalSection(" + step.object + ")"; break;
    case StepKind::CallsSrand: what = "calls srand(" + std::to_string(step.argument) + ")"; break;
    case StepKind::CallsRand: what = "calls rand()"; break;
    case StepKind::SetsText: what = "sets the text \"" + step.object + "\""; break;
    // An input is the dialog's, not a routine's.
    case StepKind::GetsInput: return "gets input " + step.object + "@" + Millis(step.argument);
    }
    return what + " in " + step.routine;
}

} // namespace schedule
