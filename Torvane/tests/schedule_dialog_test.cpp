// The dialog programs under a controlled run, offscreen with scripted inputs:
// two writers created at 0 and snapshots after them. Each schedule is a
// process of its own; they run a few at a time, each bounded by kRunMs.

#include "fixed_clock.h"
#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kRunMs = 30000;
// The sanitizer builds run the programs several times slower; they check the
// same paths with fewer schedules, so the suite stays within its time on two
// CPUs.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kReplaySeeds = 40;
constexpr int kTorvaneSchedules = 480;
constexpr int kMixedPauses[] = {0, 1, 2, 5, 41, 164, 327};
#else
constexpr int kReplaySeeds = 200;
constexpr int kTorvaneSchedules = 4032; // about 30 s on two CPUs
constexpr int kMixedPauses[] = {0, 1, 2, 3, 5, 7, 10, 14, 20, 41, 82, 123, 164, 205, 246, 287, 327};
#endif
constexpr unsigned kAtOnce = 4;
const std::string kScenario = "create@0 create@0 show@1000";

struct Schedule {
    std::string program;
    std::string strategy;
    std::string inputs; // empty for a replay
    long long calendar = 0; // 0: the default
    std::string out;
    bool traced = false;
};

struct Outcome {
    ProcessResult run;
    std::string file;
    std::string trace;
};

Outcome RunSchedule(const Schedule& s) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "THREAD_DEMOS_SCHEDULE_INPUTS", "QT_QPA_PLATFORM=offscreen",
                                     "THREAD_DEMOS_SCHEDULE=" + s.strategy, "THREAD_DEMOS_SCHEDULE_OUT=" + s.out};
    if (s.traced) argv.push_back("THREAD_DEMOS_TRACE=" + s.out + ".json");
    if (!s.inputs.empty()) argv.push_back("THREAD_DEMOS_SCHEDULE_INPUTS=" + s.inputs);
    if (s.calendar != 0) argv.push_back("THREAD_DEMOS_SCHEDULE_CALENDAR=" + std::to_string(s.calendar));
    argv.push_back(s.program);
    Outcome outcome{RunProcess(argv, "", kRunMs), "", ""};
    outcome.file = ReadAll(s.out);
    if (s.traced) outcome.trace = ReadAll(s.out + ".json");
    // The recorder's line, in the reader's language, names the trace's file.
    if (std::size_t at = outcome.run.output.find(s.out + ".json"); s.traced && at != std::string::npos)
        outcome.run.output.erase(outcome.run.output.rfind('\n', at) + 1);
    return outcome;
}

// Runs the schedules kAtOnce at a time; the outcomes in the same order.
std::vector<Outcome> RunAll(const std::vector<Schedule>& schedules) {
    std::vector<Outcome> outcomes;
    for (std::size_t begin = 0; begin < schedules.size(); begin += kAtOnce) {
        std::vector<std::future<Outcome>> running;
        for (std::size_t i = begin; i < std::min(schedules.size(), begin + kAtOnce); ++i)
            running.push_back(std::async(std::launch::async, RunSchedule, schedules[i]));
        for (auto& r : running) outcomes.push_back(r.get());
    }
    return outcomes;
}

// The snapshots a schedule file records, as its notes give them.
std::vector<std::string> Snapshots(const std::string& file) {
    std::vector<std::string> notes;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("= command 1011 set ")) notes.push_back(line);
    return notes;
}

bool Mixed(const std::string& file) {
    for (const std::string& note : Snapshots(file))
        if (note.ends_with("; not all equal")) return true;
    return false;
}

void ExpectEnded(const Outcome& o, const std::string& what) {
    EXPECT_FALSE(o.run.timedOut) << what << " did not end within " << kRunMs << " ms";
    EXPECT_EQ(o.run.exitCode, 0) << what << ": " << o.run.output;
}

class ScheduledDialog : public testing::TestWithParam<const char*> {};

TEST_P(ScheduledDialog, AScheduleReplayedTwiceGivesTheSameSnapshotsTraceAndFileFor200Seeds) {
    Scratch scratch;
    std::string program = GetParam();
    std::vector<Schedule> made;
    const char* kinds[] = {"random:", "pct:", "pos:"};
    for (int seed = 1; seed <= kReplaySeeds; ++seed)
        made.push_back({program, kinds[seed % 3] + std::to_string(seed),
                        kScenario + " show@1200", 0, scratch.Path("made" + std::to_string(seed)), true});
    std::vector<Outcome> first = RunAll(made);
    std::vector<Schedule> replays;
    for (const Schedule& s : made)
        for (const char* copy : {".again", ".third"})
            replays.push_back({program, "replay:" + s.out, "", 0, s.out + copy, true});
    std::vector<Outcome> again = RunAll(replays);
    for (std::size_t i = 0; i < made.size(); ++i) {
        ExpectEnded(first[i], made[i].strategy);
        ASSERT_EQ(Snapshots(first[i].file).size(), 2u) << made[i].strategy << ": " << first[i].file;
        ASSERT_NE(first[i].trace.find("\"cat\":\"command\""), std::string::npos) << made[i].strategy << ": " << first[i].trace;
        for (std::size_t j = 2 * i; j < 2 * i + 2; ++j) {
            ExpectEnded(again[j], replays[j].strategy);
            ASSERT_EQ(again[j].run.output, first[i].run.output) << replays[j].strategy;
            ASSERT_EQ(again[j].file, first[i].file) << replays[j].strategy;
            ASSERT_EQ(again[j].trace, first[i].trace) << replays[j].strategy;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ScheduledDialog, testing::Values(TORVANE_PATH, TORVANEBUG_PATH));

// The step each snapshot ended at and the texts it set, from the file.
std::vector<std::pair<std::string, std::string>> SnapshotSteps(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(file);
    std::string step;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') step = line.substr(0, line.find(' '));
        if (line.starts_with("= command 1011 set "))
            found.emplace_back(step, line.substr(19, line.find(';') - 19));
    }
    return found;
}

// A line of the output that holds every one of the parts.
bool SaysInOneLine(const std::string& output, const std::vector<std::string>& parts) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
            return true;
    return false;
}

// Its window gone at the run's end, a dialog says what its run did: each
// snapshot's texts at its step, and where the schedule went; its replay
// says the same snapshots. The words follow the reader's language.
TEST(ScheduledTorvaneBug, AControlledRunSaysWhatEachSnapshotShowedAndWhereItsScheduleWent) {
    Scratch scratch;
    std::string out = scratch.Path("said.schedule");
    Outcome made = RunSchedule({TORVANEBUG_PATH, "pct:4", kScenario, 0, out});
    ExpectEnded(made, "pct:4");
    auto snapshots = SnapshotSteps(made.file);
    ASSERT_EQ(snapshots.size(), 1u) << made.file;
    EXPECT_TRUE(SaysInOneLine(made.run.output, {" " + snapshots[0].first + " ", snapshots[0].second}))
        << made.run.output;
    std::string lastStep = made.file.substr(made.file.rfind("\n", made.file.rfind(" @")) + 1);
    lastStep = lastStep.substr(0, lastStep.find(' '));
    EXPECT_TRUE(SaysInOneLine(made.run.output, {" " + lastStep + " ", out})) << made.run.output;
    Outcome replayed = RunSchedule({TORVANEBUG_PATH, "replay:" + out, "", 0, ""});
    ExpectEnded(replayed, "its replay");
    EXPECT_TRUE(SaysInOneLine(replayed.run.output, {" " + snapshots[0].first + " ", snapshots[0].second}))
        << replayed.run.output;
    EXPECT_EQ(std::count(replayed.run.output.begin(), replayed.run.output.end(), '\n'), 1) << replayed.run.output;
}

// Series of schedules, each from one start of the program; their files.
std::vector<std::string> SeriesFiles(const std::string& program, const std::string& kind, int first, int count,
                                     long long calendar, const Scratch& scratch) {
    std::string base = scratch.Path(kind + std::to_string(first) + "-" + std::to_string(calendar));
    std::vector<std::string> argv = {"/usr/bin/env", "QT_QPA_PLATFORM=offscreen",
                                     "THREAD_DEMOS_SCHEDULE=" + kind + ":" + std::to_string(first),
                                     "THREAD_DEMOS_SCHEDULE_SERIES=" + std::to_string(count),
                                     "THREAD_DEMOS_SCHEDULE_OUT=" + base, "THREAD_DEMOS_SCHEDULE_INPUTS=" + kScenario};
    if (calendar != 0) argv.push_back("THREAD_DEMOS_SCHEDULE_CALENDAR=" + std::to_string(calendar));
    argv.push_back(program);
    ProcessResult run = RunProcess(argv, "", kRunMs * 4);
    EXPECT_FALSE(run.timedOut) << program << " " << kind << ":" << first << " did not end";
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::string summary = "thread-demos series 1\n";
    for (int seed = first; seed < first + count; ++seed) summary += std::to_string(seed) + " 0\n";
    EXPECT_EQ(ReadAll(base + ".series"), summary) << program << " " << kind << ":" << first;
    std::vector<std::string> files;
    for (int seed = first; seed < first + count; ++seed) files.push_back(ReadAll(base + "." + std::to_string(seed)));
    return files;
}

TEST(ScheduledTorvaneBug, ASeriesFromOneStartGivesEachSeedsOwnSchedule) {
    Scratch scratch;
    std::vector<std::string> files = SeriesFiles(TORVANEBUG_PATH, "pct", 3, 8, 0, scratch);
    for (int seed = 3; seed < 11; ++seed) {
        Outcome alone = RunSchedule({TORVANEBUG_PATH, "pct:" + std::to_string(seed), kScenario, 0, scratch.Path("alone")});
        ExpectEnded(alone, "pct:" + std::to_string(seed));
        EXPECT_EQ(files[static_cast<std::size_t>(seed - 3)], alone.file) << "pct:" << seed;
    }
}

// On a display every schedule would be a fork sharing the window's
// connection: a series there is refused before anything runs.
TEST(ScheduledTorvaneBug, ASeriesOnADisplayIsRefusedInOneLine) {
    Scratch scratch;
    std::string base = scratch.Path("on-a-display");
    ProcessResult run = RunProcess({"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "DISPLAY=:0", "THREAD_DEMOS_SCHEDULE=random:1",
                                    "THREAD_DEMOS_SCHEDULE_SERIES=2", "THREAD_DEMOS_SCHEDULE_OUT=" + base,
                                    "THREAD_DEMOS_SCHEDULE_INPUTS=" + kScenario, TORVANEBUG_PATH},
                                   "", kRunMs);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_NE(run.output.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << run.output;
    EXPECT_EQ(ReadAll(base + ".series"), "");
}

// As many schedules as the suite can give it, across the writers' pauses:
// series of kSeriesLength, each at one pause, kAtOnce at a time.
TEST(ScheduledTorvane, NoSnapshotIsMixedInOver1000SchedulesAtPausesAcrossTheRange) {
    constexpr int kSeriesLength = 24;
    Scratch scratch;
    int checked = 0;
    for (int series = 0; series * kSeriesLength < kTorvaneSchedules; series += static_cast<int>(kAtOnce)) {
        std::vector<std::future<std::vector<std::string>>> running;
        for (int s = series; s < series + static_cast<int>(kAtOnce); ++s) {
            const char* kind = s % 3 == 0 ? "random" : s % 3 == 1 ? "pct" : "pos";
            long long calendar = kernel_test::CalendarTimeForPause((s * 37) % 328);
            running.push_back(std::async(std::launch::async, SeriesFiles, std::string(TORVANE_PATH), std::string(kind),
                                         1 + s * kSeriesLength, kSeriesLength, calendar, std::cref(scratch)));
        }
        for (auto& r : running) {
            for (const std::string& file : r.get()) {
                std::vector<std::string> snapshots = Snapshots(file);
                ASSERT_EQ(snapshots.size(), 1u) << file;
                ASSERT_TRUE(snapshots[0].ends_with("; all equal")) << snapshots[0] << " in\n" << file;
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, kTorvaneSchedules);
}

// The pauses a schedule's writers began before `beforeMs`, as its steps give
// them.
std::set<int> PausesBefore(const std::string& file, double beforeMs) {
    std::set<int> pauses;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find(" @"), call = line.find(" calls Sleep(");
        if (at == std::string::npos || call == std::string::npos || std::stod(line.substr(at + 2)) >= beforeMs) continue;
        pauses.insert(std::stoi(line.substr(call + 13)));
    }
    return pauses;
}

// The writers reseed from the calendar before every draw, so within the
// first second both pause alike, whatever the order of their steps: only
// that order and the wake-ups' lateness part them. For 99 of 100 seeds s,
// one of the schedules s .. s+19 shows a mixed snapshot, at pauses across
// the range, most of them short, where a pause is near the lateness and
// the writers' steps come closest together.
TEST(ScheduledTorvaneBug, AMixedSnapshotComesWithin20SchedulesFor99Of100SeedsAtPausesAcrossTheRange) {
    constexpr int kSeeds = 100;
    constexpr int kWithin = 20;
    Scratch scratch;
    const auto& pauses = kMixedPauses;
    for (std::size_t begin = 0; begin < std::size(pauses); begin += kAtOnce) {
        std::vector<std::future<std::vector<std::string>>> running;
        std::size_t end = std::min(std::size(pauses), begin + kAtOnce);
        for (std::size_t i = begin; i < end; ++i)
            running.push_back(std::async(std::launch::async, SeriesFiles, std::string(TORVANEBUG_PATH),
                                         std::string("random"), 1, kSeeds + kWithin - 1,
                                         kernel_test::CalendarTimeForPause(pauses[i]), std::cref(scratch)));
        for (std::size_t i = begin; i < end; ++i) {
            std::vector<std::string> files = running[i - begin].get();
            ASSERT_EQ(files.size(), static_cast<std::size_t>(kSeeds + kWithin - 1));
            for (std::size_t seed = 1; seed <= files.size(); ++seed)
                ASSERT_EQ(PausesBefore(files[seed - 1], 1000), std::set<int>{pauses[i]})
                    << "random:" << seed << " at a pause of " << pauses[i] << " ms:\n" << files[seed - 1];
            int found = 0;
            for (int seed = 0; seed < kSeeds; ++seed)
                if (std::any_of(files.begin() + seed, files.begin() + seed + kWithin, Mixed)) ++found;
            EXPECT_GE(found, 99) << "at a pause of " << pauses[i] << " ms, only " << found << " of " << kSeeds
                                 << " seeds have a mixed snapshot within " << kWithin << " schedules";
        }
    }
}

// The passes a writer made while the snapshot waited for g_guard: its
// leaves from the snapshot's enter to the snapshot's first text, or to the
// end of the run where the snapshot never got in.
int PassesTheSnapshotWaited(const std::string& file, bool* gotIn) {
    int passes = 0;
    bool waiting = false;
    *gotIn = false;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" ui calls EnterCriticalSection(g_guard)") != std::string::npos) {
            waiting = true;
        } else if (waiting && line.find(" ui sets the text ") != std::string::npos) {
            *gotIn = true;
            break;
        } else if (waiting && line.find(" calls LeaveCriticalSection(g_guard) in WriterThread") != std::string::npos) {
            ++passes;
        }
    }
    return passes;
}

// The schedules, each run with THREAD_DEMOS_SECTIONS=way, which they take
// from this process: it is set while none runs.
std::vector<Outcome> RunAllSections(const char* way, const std::vector<Schedule>& schedules) {
    setenv("THREAD_DEMOS_SECTIONS", way, 1);
    std::vector<Outcome> outcomes = RunAll(schedules);
    unsetenv("THREAD_DEMOS_SECTIONS");
    return outcomes;
}

// The platform's sections let a writer that leaves enter again before the
// woken snapshot runs; pct, while it ranks the writer first, keeps taking
// that re-entry, until its change of priorities, and for ever where the
// change ranked the snapshot last: the run then ends as starved, with the
// snapshot's wait and the writer's hold told. The hand-over never offers
// the re-entry: the snapshot gets in on the first leave. Each schedule is
// fixed by its seed; of kSeeds seeds, those where the writer ranks first
// and the change comes late are about two in five.
TEST(ScheduledTorvane, UnderThePlatformsSectionsASnapshotCanWaitBehindAWriterForManyPasses) {
    constexpr int kSeeds = 16;
    constexpr int kMany = 20;
    Scratch scratch;
    std::vector<Schedule> schedules;
    for (int seed = 1; seed <= kSeeds; ++seed)
        schedules.push_back({TORVANE_PATH, "pct:" + std::to_string(seed) + ":2:1000", "create@0 show@1000", 0,
                             scratch.Path("s" + std::to_string(seed)), false});
    std::vector<Outcome> handOver = RunAllSections("hand-over", schedules);
    for (Schedule& s : schedules) s.out += ".platform";
    std::vector<Outcome> platform = RunAllSections("platform", schedules);
    int most = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        ExpectEnded(handOver[i], "hand-over " + schedules[i].strategy);
        bool gotIn = false;
        EXPECT_EQ(PassesTheSnapshotWaited(handOver[i].file, &gotIn), 1)
            << "the hand-over let a writer back in, " << schedules[i].strategy << ":\n" << handOver[i].file;
        EXPECT_TRUE(gotIn) << schedules[i].strategy;
        int passes = PassesTheSnapshotWaited(platform[i].file, &gotIn);
        if (gotIn) {
            ExpectEnded(platform[i], "platform " + schedules[i].strategy);
        } else {
            EXPECT_FALSE(platform[i].run.timedOut) << "platform " << schedules[i].strategy;
            EXPECT_EQ(platform[i].run.exitCode, 3) << platform[i].run.output;
            EXPECT_NE(platform[i].run.output.find("schedule: starvation at step "), std::string::npos)
                << platform[i].run.output;
            EXPECT_NE(platform[i].run.output.find("waits for g_guard in EnterCriticalSection, held by t2"),
                      std::string::npos)
                << platform[i].run.output;
            continue; // a run that ended so is not replayed below
        }
        if (passes > most) {
            most = passes;
            longest = i;
        }
    }
    ASSERT_GE(most, kMany) << "under the platform's sections no snapshot of " << kSeeds
                           << " seeds waited for many passes";

    // The re-entry is a step of the schedule: replayed the platform's way
    // the run is the same. The file says which way it was made, and a
    // replay the other way, which would diverge, is refused.
    const Schedule& made = schedules[longest];
    Schedule replay{TORVANE_PATH, "replay:" + made.out, "", 0, made.out + ".again", false};
    std::vector<Outcome> again = RunAllSections("platform", {replay});
    ExpectEnded(again[0], "the replay of " + made.strategy);
    EXPECT_EQ(again[0].file, platform[longest].file);
    replay.out = made.out + ".other";
    std::vector<Outcome> other = RunAllSections("hand-over", {replay});
    EXPECT_EQ(other[0].run.exitCode, 2) << other[0].run.output;
    EXPECT_NE(other[0].run.output.find(" was made with THREAD_DEMOS_SECTIONS=platform; this run has hand-over"),
              std::string::npos)
        << other[0].run.output;
}

} // namespace
