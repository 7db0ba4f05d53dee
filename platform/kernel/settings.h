// The THREAD_DEMOS_* settings the layer reads from the environment, in one
// table: the parsers read their ranges and defaults from it, the error lines
// name them from it, and the manual page thread-demos(7) and docs/settings.md
// are written from it. A new setting is a new row here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace settings {

enum class Kind {
    Number, // decimal digits only, from least to most
    Text,   // any text; its own reader checks it
};

struct Setting {
    const char* name;
    Kind kind;
    std::uint64_t least; // a number's range and default
    std::uint64_t most;
    std::uint64_t fallback;
    const char* range;     // for people: what it takes
    const char* byDefault; // for people: what holds when it is unset or empty
    const char* text;      // for people: one line on what it does
    bool internal;         // set by the layer for a run it starts itself, never by hand
};

inline constexpr Setting kTable[] = {
    {"THREAD_DEMOS_TRACE", Kind::Text, 0, 0, 0, "a file", "unset: nothing is recorded",
     "records a trace of the run (Trace Event Format) into the file, written when the program ends", false},
    {"THREAD_DEMOS_TRACE_LIMIT", Kind::Number, 1024, 1073741824, 262144, "1024 to 1073741824 events", "262144",
     "the most events a trace keeps, an eighth of them per thread; another value gives one line and the default",
     false},
    {"THREAD_DEMOS_TRACE_CLOCK", Kind::Text, 0, 0, 0, "monotonic", "the time-stamp counter where it can be trusted",
     "the clock a trace reads: monotonic reads CLOCK_MONOTONIC; another value gives one line and the default", false},
    {"THREAD_DEMOS_SCHEDULE", Kind::Text, 0, 0, 0,
     "random:SEED, pct:SEED[:DEPTH[:STEPS]], pos:SEED, step, record:FILE or replay:FILE",
     "unset: the threads run free", "runs the program under the controlled scheduler with that strategy", false},
    {"THREAD_DEMOS_SCHEDULE_OUT", Kind::Text, 0, 0, 0, "a file", "unset: no schedule is written (step: a session file in the state folder)",
     "the file a controlled run writes its schedule into, for a replay", false},
    {"THREAD_DEMOS_SCHEDULE_INPUTS", Kind::Text, 0, 0, 0, "word@ms ... or a file of them",
     "unset: no presses (step and record: the window's own)",
     "a controlled run's presses: create, show, esc, enter, close or alt+KEY, each at a virtual time in ms", false},
    {"THREAD_DEMOS_SCHEDULE_REPORT", Kind::Text, 0, 0, 0, "a file", "unset: no page is written",
     "read by scripts/run.sh, not the programs: after a controlled run, the page that replays it step by step", false},
    {"THREAD_DEMOS_SCHEDULE_SERIES", Kind::Number, 0, 1000000, 0, "0 to 1000000 schedules", "0: one schedule",
     "runs that many schedules from the seed on, into THREAD_DEMOS_SCHEDULE_OUT.SEED", false},
    {"THREAD_DEMOS_SCHEDULE_SERIES_WAY", Kind::Text, 0, 0, 0, "in-process or fork",
     "in-process where the program allows it, else fork",
     "a series runs its schedules one after another in one process, from main each, or forks a child for each",
     false},
    {"THREAD_DEMOS_SCHEDULE_CALENDAR", Kind::Number, 0, 1ull << 40, 1767225600, "0 to 1099511627776 s",
     "1767225600 (2026-01-01 00:00 UTC)",
     "the calendar time, in seconds since 1970, that time() reads at the start of a controlled run", false},
    {"THREAD_DEMOS_SCHEDULE_QUANTUM_US", Kind::Number, 0, 1000000, 50, "0 to 1000000 us", "50",
     "how far each decision of a controlled run moves the virtual clock", false},
    {"THREAD_DEMOS_SCHEDULE_LATENESS_US", Kind::Number, 0, 1000000, 1000, "0 to 1000000 us", "1000 (step: 0)",
     "the most a timed wake-up of a controlled run is late, drawn by the strategy", false},
    {"THREAD_DEMOS_SCHEDULE_MOST_STEPS", Kind::Number, 1, 1ull << 40, 10000000, "1 to 1099511627776 steps",
     "10000000",
     "the most steps a controlled run that no person drives takes; there it ends, its files written, status 1",
     false},
    {"THREAD_DEMOS_SCHEDULE_WINDOW_US", Kind::Number, 0, 1000000, 1000, "0 to 1000000 us", "1000",
     "step: every thread whose timed wake-up is due within this much of the clock is a choice too", false},
    {"THREAD_DEMOS_SCHEDULE_WATCH", Kind::Text, 0, 0, 0, "1 or 0", "unset: a replay runs at once",
     "with replay:FILE, the replay is shown step by step in the panel (Quillet: its terminal)", false},
    {"THREAD_DEMOS_SCHEDULE_PACE", Kind::Text, 0, 0, 0, "steps a second (0.01 to 1000) or real",
     "unset: a step each Space", "the pace of a watched replay; real follows the run's own clock", false},
    {"THREAD_DEMOS_SECTIONS", Kind::Text, 0, 0, 0, "platform or hand-over",
     "hand-over: a leave hands the critical section to the longest waiter",
     "platform: a leave wakes a waiter and hands it nothing, so the leaving thread may enter again first, as on "
     "the platform; another value gives one line and status 2",
     false},
    {"THREAD_DEMOS_RAND", Kind::Text, 0, 0, 0, "per-thread or shared", "shared: one rand state for all threads",
     "per-thread: one rand state per thread, each from seed 1, as the platform's runtime keeps it; another value "
     "gives one line and status 2",
     false},
    {"THREAD_DEMOS_PANEL", Kind::Text, 0, 0, 0, "a program",
     "the build's panel, or /usr/libexec/thread-demos/thread-demos-panel installed",
     "the panel a stepped dialog starts beside its window", false},
    {"THREAD_DEMOS_PANEL_FD", Kind::Number, 0, 65535, 0, "a descriptor", "unset",
     "the panel's socket, kept across the restart of a step back", true},
    {"THREAD_DEMOS_SCHEDULE_STEP_PREFIX", Kind::Text, 0, 0, 0, "a descriptor", "unset",
     "the session a step back replays before it asks again, in a file of no name", true},
};

// The forms of the text settings whose lines for people list them, made
// into "a, b or c" in the reader's words where they are printed (OneOf):
// their rows' range is the same list in English, for the manual page.
inline constexpr const char* kStrategyForms[] = {"random:SEED", "pct:SEED[:DEPTH[:STEPS]]", "pos:SEED",
                                                 "step",        "record:FILE",              "replay:FILE"};
inline constexpr const char* kSeriesWayForms[] = {"in-process", "fork"};

// "a, b or c" of forms, the joining words in the reader's language.
std::string OneOf(std::span<const char* const> forms);

// The row of a name; a name not in the table does not compile.
consteval const Setting& Named(std::string_view name) {
    for (const Setting& setting : kTable)
        if (name == setting.name) return setting;
    throw "not a setting in the table";
}

// The value set, or null when it is unset or empty.
const char* Value(const Setting& setting);

struct Number {
    std::uint64_t value; // the default unless a valid value is set
    bool valid;          // false: set, but not a number in the range
};

// A number setting, its default when unset or empty, or `fallback` where
// the caller's default differs from the table's.
Number ReadNumber(const Setting& setting);
Number ReadNumber(const Setting& setting, std::uint64_t fallback);

// "NAME=VALUE is not a number from LEAST to MOST": the line for a value
// ReadNumber found not valid.
std::string NotInRange(const Setting& setting);

// Digits only, without the locale, up to the largest 64-bit number.
bool ParseDigits(std::string_view text, std::uint64_t* value);

} // namespace settings
