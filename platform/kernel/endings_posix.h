// How the process ends, in one place: the ending signals (SIGINT, SIGTERM,
// SIGHUP), the layer's own ends (a deadlock, a closed panel) and the end of
// main. Each part of the layer that leaves something behind registers what
// it does at its step, and every ending runs the steps in one order:
//   1. the terminal goes back to how the user had it,
//   2. the session (a controlled run's schedule) is written,
//   3. the trace is written,
// and then the process ends: by the signal, passed on to what the program
// set for it, or with the status the layer's end asked for. Private to the
// layer.
#pragma once

namespace endings {

enum class Step { Terminal, Session, Trace };

using Action = void (*)();

// Adds what a part does at its step. Call before the program's threads exist.
__attribute__((visibility("hidden"))) void At(Step step, Action action);

// Takes SIGINT, SIGTERM and SIGHUP, those at their default when it is first
// called, on a watcher thread of its own. Once; before the program's
// threads exist, so that they all inherit the blocked mask.
__attribute__((visibility("hidden"))) void Watch();

// A part that must stop before the session is written (the scheduler, whose
// run goes on until its thread sees the signal): hold is called by the
// watcher with a deadline in milliseconds and returns true once nothing
// changes what the session step writes, false when that did not happen in
// time. The steps then run without the session step.
__attribute__((visibility("hidden"))) void HoldBeforeSession(bool (*hold)(int deadlineMs));

// After the steps of an ending signal the process ends with 128 + the
// signal as its status, as a shell shows it, instead of by the signal: for
// a session whose end is a word to the learner, not a kill.
__attribute__((visibility("hidden"))) void EndSignalsWithStatus();

// A step could not write what the run is for: End, and an ending signal
// under EndSignalsWithStatus, end with this status instead.
__attribute__((visibility("hidden"))) void FailWith(int status);

// The ending signal that came, or 0.
__attribute__((visibility("hidden"))) int Signal();

// Readable once an ending signal came: for a wait to poll beside what it
// waits for, so that it ends at once.
__attribute__((visibility("hidden"))) int SignalFd();

// Runs one step, once: a second caller waits until the first is through.
__attribute__((visibility("hidden"))) void Run(Step step);

// Runs every step not yet run, in order, and ends the process with status.
// A second thread that ends meanwhile waits for the first to end it.
[[noreturn]] __attribute__((visibility("hidden"))) void End(int status);

} // namespace endings
