// Controlled runs of whole programs: Quillet, and a program that deadlocks
// on every interleaving. Each run is a process with THREAD_DEMOS_SCHEDULE
// set; every run is bounded by kRunMs.

#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kRunMs = 20000;
// A series' summary starts with the line that marks it as a file of ours.
const std::string kSeriesHead = "thread-demos series 1\n";

// Runs the program through env, which reads its arguments in order: first the removal of an
// inherited inputs setting, then the NAME=value pairs, then the program. A case that sets
// THREAD_DEMOS_SCHEDULE_INPUTS itself still gets it, because the assignment comes after the
// removal. A timeout is recorded as a failure but the result is returned all the same, so callers
// go on to check the exit code.
ProcessResult Scheduled(const std::string& program, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "THREAD_DEMOS_SCHEDULE_INPUTS"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    ProcessResult result = RunProcess(argv, "", kRunMs);
    EXPECT_FALSE(result.timedOut) << program << " did not end within " << kRunMs << " ms";
    return result;
}

// A final newline adds no empty line and empty text gives no lines, so a size of 1 means exactly
// one line, whether or not it ends in a newline.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Undoes Lines for text that ends in a newline; text without one gains it.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The number of the last step in a schedule file.
int LastStep(const std::string& schedule) {
    // Stays 0 when the file has no "steps" line or nothing follows it.
    int last = 0;
    bool inSteps = false;
    for (const std::string& line : Lines(schedule)) {
        // Header lines come before "steps" and are passed over, whatever they begin with. After
        // it, lines starting with '=' are skipped too, since a deadlock's report stands there and
        // not a step. For "12 @0.300 t2 ..." atoi stops at the space and gives 12.
        if (line == "steps") inSteps = true;
        else if (inSteps && !line.empty() && line[0] != '=') last = std::atoi(line.c_str());
    }
    return last;
}

// The exit codes in the order Quillet reported the threads' ends.
std::string EndOrder(const std::string& output) {
    std::string order;
    // "Thread " is 7 characters, so the digit is at `at + 7` and " terminou", 9 characters long,
    // must follow at `at + 8`. "Thread 2 terminou" adds "2", while "Thread 2 criada" adds nothing.
    // This holds for one-digit numbers, which is enough for four threads.
    for (std::size_t at = output.find("Thread "); at != std::string::npos; at = output.find("Thread ", at + 1))
        if (output.compare(at + 8, 9, " terminou") == 0) order += output[at + 7];
    return order;
}

// The output less the trace recorder's line, which names the trace's file.
std::string WithoutTraceLine(const std::string& output) {
    std::string kept;
    for (const std::string& line : Lines(output))
        if (!line.ends_with(".json")) kept += line + "\n"; // the recorder's, in the reader's language
    return kept;
}

// The program's own output: a dialog's run alone also tells the person what
// each snapshot showed and where its schedule went, which a series does not.
std::string ProgramOutput(const std::string& output) {
    std::string kept;
    for (const std::string& line : Lines(output))
        if (line.find(": schedule: the snapshot at step ") == std::string::npos &&
            line.find(": schedule of ") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Each seed is recorded once and then replayed twice, which makes three processes. The assertions
// are fatal, so the first seed that differs ends the test and its strategy is named in the
// message.
TEST(ScheduledQuillet, AScheduleReplayedTwiceGivesTheSameOutputTraceAndFileFor200Seeds) {
    Scratch scratch;
    for (int seed = 1; seed <= 200; ++seed) {
        // A third of the seeds with each strategy.
        const char* kinds[] = {"random:", "pct:", "pos:"};
        // Seed 1 gives "pct:1", seed 2 "pos:2" and seed 3 "random:3". The strategy and seed
        // together are what is needed to repeat a failure by hand.
        std::string strategy = kinds[seed % 3] + std::to_string(seed);
        std::string first = scratch.Path("first");
        ProcessResult made = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=" + strategy, "THREAD_DEMOS_SCHEDULE_OUT=" + first,
                                                      "THREAD_DEMOS_TRACE=" + first + ".json"});
        ASSERT_EQ(made.exitCode, 0) << strategy << ": " << made.output;
        // One digit for each of the four threads; a shorter string means that an end was not
        // reported.
        ASSERT_EQ(EndOrder(made.output).size(), 4u) << strategy << ": " << made.output;
        // The trace is in the run's terms: its steps are marked.
        std::string trace = ReadAll(first + ".json");
        // The same first step, at the same virtual time, is expected whatever the strategy and
        // seed.
        ASSERT_NE(trace.find("\"name\":\"1 @0.050 main calls srand(45) in main\",\"cat\":\"schedule\""),
                  std::string::npos)
            << strategy << ": " << trace;
        // Both replays read the original recording, not each other's copy, so a difference points
        // to the replay itself and can't be carried over from an earlier one.
        for (const char* name : {"again", "third"}) {
            std::string copy = scratch.Path(name);
            ProcessResult replayed =
                Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=replay:" + first, "THREAD_DEMOS_SCHEDULE_OUT=" + copy,
                                         "THREAD_DEMOS_TRACE=" + copy + ".json"});
            ASSERT_EQ(replayed.exitCode, 0) << strategy << ": " << replayed.output;
            ASSERT_EQ(WithoutTraceLine(replayed.output), WithoutTraceLine(made.output)) << strategy;
            // A replay must write the very bytes of the file it reads, header included, although
            // its own setting says "replay:" and not the strategy.
            ASSERT_EQ(ReadAll(copy), ReadAll(first)) << strategy;
            ASSERT_EQ(ReadAll(copy + ".json"), ReadAll(first + ".json")) << strategy;
        }
    }
}

// Each schedule of a series, in one process or a child each, is the run of
// its seed alone, byte for byte: its output and its file.
void ExpectSeriesAsRunsAlone(const char* program, const std::string& way, const std::string& kind,
                             const std::string& after, int first, int count, const std::vector<std::string>& more = {}) {
    Scratch scratch;
    std::string base = scratch.Path("series");
    std::vector<std::string> environment = more;
    environment.insert(environment.end(),
                       {"THREAD_DEMOS_SCHEDULE=" + kind + ":" + std::to_string(first) + after,
                        "THREAD_DEMOS_SCHEDULE_SERIES=" + std::to_string(count), "THREAD_DEMOS_SCHEDULE_OUT=" + base,
                        "THREAD_DEMOS_SCHEDULE_SERIES_WAY=" + way});
    ProcessResult series = Scheduled(program, environment);
    ASSERT_EQ(series.exitCode, 0) << way << " " << kind << ": " << series.output;
    EXPECT_EQ(series.output, "") << way << " " << kind;
    std::string summary = kSeriesHead;
    for (int seed = first; seed < first + count; ++seed) summary += std::to_string(seed) + " 0\n";
    EXPECT_EQ(ReadAll(base + ".series"), summary) << way << " " << kind;
    for (int seed = first; seed < first + count; ++seed) {
        std::string alone = scratch.Path("alone");
        environment = more;
        environment.insert(environment.end(), {"THREAD_DEMOS_SCHEDULE=" + kind + ":" + std::to_string(seed) + after,
                                               "THREAD_DEMOS_SCHEDULE_OUT=" + alone});
        ProcessResult run = Scheduled(program, environment);
        std::string mine = base + "." + std::to_string(seed);
        EXPECT_EQ(ReadAll(mine + ".out"), ProgramOutput(run.output)) << way << " " << kind << " " << seed;
        EXPECT_EQ(ReadAll(mine), ReadAll(alone)) << way << " " << kind << " " << seed;
    }
}

TEST(ScheduledQuillet, ASeriesFromOneStartGivesEachSeedsOwnRun) {
    struct Case {
        const char* way;
        const char* kind;
        const char* after;
    };
    for (const Case& c : {Case{"fork", "pos", ""}, Case{"in-process", "pos", ""}, Case{"in-process", "random", ""},
                          Case{"in-process", "pct", ":3:37"}})
        ExpectSeriesAsRunsAlone(QUILLET_PATH, c.way, c.kind, c.after, 7, 20);
}

TEST(ScheduledQuillet, ASeriesInOneProcessGivesTheFilesOfSingleRunsFor200SeedsOfEachStrategy) {
    for (const char* kind : {"random", "pct", "pos"})
        ExpectSeriesAsRunsAlone(QUILLET_PATH, "in-process", kind, std::string(kind) == "pct" ? ":3:37" : "", 1, 200);
}

// The dialog programs offscreen, their inputs scripted: in one process the
// toolkit starts once and the window is kept, each schedule's dialog made
// anew in it from its template. A run alone costs a toolkit's start, so
// fewer seeds than Quillet's.
const std::vector<std::string> kDialogScenario = {"QT_QPA_PLATFORM=offscreen",
                                                  "THREAD_DEMOS_SCHEDULE_INPUTS=create@0 create@0 show@1000"};

TEST(ScheduledDialogs, ASeriesInOneProcessGivesTheFilesOfSingleRunsFor50SeedsOfEachStrategy) {
    for (const char* program : {TORVANEBUG_PATH, TORVANE_PATH})
        for (const char* kind : {"random", "pct", "pos"})
            ExpectSeriesAsRunsAlone(program, "in-process", kind, std::string(kind) == "pct" ? ":3:110" : "", 1, 50,
                                    kDialogScenario);
}

// A dialog whose commands change its caption, its controls' texts and a
// button's mnemonic, move the focus from the first tab stop (Enter presses
// the button that has it) and leave a worker waiting: the next schedule in
// the same process finds none of it.
TEST(ScheduledDialogs, EachScheduleOfASeriesFindsTheDialogAsItsTemplateMakesIt) {
    const std::vector<std::string> scenario = {"QT_QPA_PLATFORM=offscreen",
                                               "THREAD_DEMOS_SCHEDULE_INPUTS=alt+s@0 create@10 enter@20"};
    for (const char* kind : {"random", "pos"})
        ExpectSeriesAsRunsAlone(RENEWED_DIALOG_PATH, "in-process", kind, "", 1, 6, scenario);
    Scratch scratch;
    std::string alone = scratch.Path("alone");
    std::vector<std::string> environment = scenario;
    environment.insert(environment.end(), {"THREAD_DEMOS_SCHEDULE=random:4", "THREAD_DEMOS_SCHEDULE_OUT=" + alone});
    ProcessResult run = Scheduled(RENEWED_DIALOG_PATH, environment);
    EXPECT_EQ(ProgramOutput(run.output), "starts: caption Renewed, name '', note as made, show &Show\n"
                          "show: name ''\n"
                          "change\n"
                          "show: name 'changed'\n"
                          "ends: 2\n");
}

// exit from a command ends the schedule where a jump back to the series
// would leave the toolkit inside its event loop: the rest of the series is
// forked, with one line why, and each schedule is still its run alone.
TEST(ScheduledDialogs, ADialogThatCallsExitHasTheRestOfItsSeriesForkedAndSaysWhy) {
    Scratch scratch;
    std::string base = scratch.Path("series");
    const std::string inputs = "THREAD_DEMOS_SCHEDULE_INPUTS=alt+q@0";
    // exit() keeps the toolkit, whose font cache the leak checker of an
    // AddressSanitizer build would report with a status of its own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                    "detect_leaks=0";
    ProcessResult series = Scheduled(RENEWED_DIALOG_PATH, {"QT_QPA_PLATFORM=offscreen", inputs, noLeakCheck,
                                                           "THREAD_DEMOS_SCHEDULE=random:1",
                                                           "THREAD_DEMOS_SCHEDULE_SERIES=3",
                                                           "THREAD_DEMOS_SCHEDULE_OUT=" + base});
    ASSERT_EQ(series.exitCode, 0) << series.output;
    EXPECT_EQ(series.output, "renewed_dialog: schedule: the series forks a child for each schedule from seed 2: the "
                             "program called exit inside the toolkit's event loop, whose frames a restart cannot take "
                             "back\n");
    EXPECT_EQ(ReadAll(base + ".series"), kSeriesHead + "1 3\n2 3\n3 3\n");
    for (int seed = 1; seed <= 3; ++seed) {
        std::string alone = scratch.Path("alone");
        ProcessResult run = Scheduled(RENEWED_DIALOG_PATH, {"QT_QPA_PLATFORM=offscreen", inputs, noLeakCheck,
                                                            "THREAD_DEMOS_SCHEDULE=random:" + std::to_string(seed),
                                                            "THREAD_DEMOS_SCHEDULE_OUT=" + alone});
        EXPECT_EQ(run.exitCode, 3) << run.output;
        std::string mine = base + "." + std::to_string(seed);
        EXPECT_EQ(ReadAll(mine + ".out"), ProgramOutput(run.output)) << seed;
        EXPECT_EQ(ReadAll(mine), ReadAll(alone)) << seed;
    }
}

// A program that leaves what a restart cannot take back gets the rest of
// its series forked, and one line that says why; each schedule is still
// its run alone. One that leaves nothing runs in one process, its data put
// back each time, and its schedules' threads on the same system thread; one
// that ends by exit on main's thread too. One that keeps too much memory
// goes on in a new process; one that calls exit on another thread ends its
// process each schedule.
TEST(ScheduledSeries, ARestartThatIsNotSafeForksTheSchedulesLeftAndSaysWhy) {
    struct Case {
        const char* left;
        const char* line;
        const char* status;
        std::size_t processes; // that ran the schedules' workers
        std::size_t threads;
        std::size_t runs = 3; // of the worker: a schedule whose restart is refused after it is run again
    };
    const Case cases[] = {
        {"", "", "0", 1, 1},
        {"exit", "", "5", 1, 1},
        {"exit-worker", "", "6", 3, 3},
        {"leak", "restart_refused: schedule: the series goes on in a new process from seed 3: the program kept 80 MiB "
                 "it allocated\n",
         "0", 2, 2},
        {"descriptor", "restart_refused: schedule: the series forks a child for each schedule from seed 2: the "
                       "program left descriptors open (", "0", 3, 3},
        {"thread", "restart_refused: schedule: the series forks a child for each schedule from seed 2: a thread "
                   "still runs after main returned", "0", 3, 3},
        {"unended", "restart_refused: schedule: the series forks a child for each schedule from seed 2: t3 "
                    "(Forever) had not ended when main returned\n", "0", 3, 3},
        {"signal", "restart_refused: schedule: the series forks a child for each schedule from seed 2: the program "
                   "changed the handler of SIGUSR1\n", "0", 3, 3},
        {"thread-object", "restart_refused: schedule: the series forks a child for each schedule from seed 1: the "
                          "program made thread-local objects with destructors, which run once a thread\n", "0", 4, 4, 4},
        {"handler", "restart_refused: schedule: the series forks a child for each schedule from seed 1: the program "
                    "registers handlers for its exit, which run once a process\n", "0", 4, 4, 4},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        std::string base = scratch.Path("series");
        std::string ids = scratch.Path("ids");
        ProcessResult series =
            Scheduled(RESTART_REFUSED_PATH, {"LC_ALL=C", // the line's words in English
                                             "RESTART_REFUSED=" + std::string(c.left), "RESTART_REFUSED_IDS=" + ids,
                                             "THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_SERIES=3",
                                             "THREAD_DEMOS_SCHEDULE_OUT=" + base});
        ASSERT_EQ(series.exitCode, 0) << c.left << ": " << series.output;
        if (*c.line == '\0') EXPECT_EQ(series.output, "") << c.left;
        else EXPECT_EQ(series.output.rfind(c.line, 0), 0u) << c.left << ": " << series.output;
        std::string status = c.status;
        EXPECT_EQ(ReadAll(base + ".series"), kSeriesHead + "1 " + status + "\n2 " + status + "\n3 " + status + "\n")
            << c.left;
        std::set<std::string> processes, threads;
        std::vector<std::string> workers = Lines(ReadAll(ids));
        for (const std::string& line : workers) {
            processes.insert(line.substr(0, line.find(' ')));
            threads.insert(line);
        }
        EXPECT_EQ(workers.size(), c.runs) << c.left;
        EXPECT_EQ(processes.size(), c.processes) << c.left;
        EXPECT_EQ(threads.size(), c.threads) << c.left;
        for (int seed = 1; seed <= 3; ++seed) {
            std::string alone = scratch.Path("alone");
            ProcessResult run = Scheduled(RESTART_REFUSED_PATH,
                                          {"RESTART_REFUSED=" + std::string(c.left),
                                           "THREAD_DEMOS_SCHEDULE=random:" + std::to_string(seed),
                                           "THREAD_DEMOS_SCHEDULE_OUT=" + alone});
            EXPECT_EQ(run.exitCode, std::stoi(status)) << c.left << " " << seed;
            std::string mine = base + "." + std::to_string(seed);
            EXPECT_EQ(ReadAll(mine + ".out"), run.output) << c.left << " " << seed;
            EXPECT_EQ(ReadAll(mine), ReadAll(alone)) << c.left << " " << seed;
        }
    }
}

// pct draws its change points among the steps of a first run (at depth 1
// from seed 0, the same for every seed) and names that number in the
// strategy line: the line run again alone, and a series, give the same file.
TEST(ScheduledQuillet, PctTakesItsStepsFromAFirstRunAndNamesThemSoTheLineRunsTheSameSchedule) {
    Scratch scratch;
    std::string first = scratch.Path("first");
    ProcessResult measured =
        Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=pct:0:1:1", "THREAD_DEMOS_SCHEDULE_OUT=" + first});
    ASSERT_EQ(measured.exitCode, 0) << measured.output;
    const std::string steps = std::to_string(LastStep(ReadAll(first)));
    ASSERT_NE(steps, "0");
    std::string base = scratch.Path("series");
    ProcessResult series = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=pct:1:4", "THREAD_DEMOS_SCHEDULE_SERIES=6",
                                                    "THREAD_DEMOS_SCHEDULE_OUT=" + base});
    ASSERT_EQ(series.exitCode, 0) << series.output;
    for (int seed = 1; seed <= 6; ++seed) {
        std::string line = "pct:" + std::to_string(seed) + ":4:" + steps;
        std::string mine = ReadAll(base + "." + std::to_string(seed));
        EXPECT_NE(mine.find("\nstrategy " + line + "\n"), std::string::npos) << line << ": " << mine;
        for (std::string asked : {"pct:" + std::to_string(seed) + ":4", line}) {
            std::string alone = scratch.Path("alone");
            ProcessResult run =
                Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=" + asked, "THREAD_DEMOS_SCHEDULE_OUT=" + alone});
            ASSERT_EQ(run.exitCode, 0) << asked << ": " << run.output;
            EXPECT_EQ(ReadAll(alone), mine) << asked;
        }
    }
}

// A schedule of a series ends without the C and C++ runtimes' teardown
// where it can: what they would still have done (flush the streams, end with
// main's status) it must do, after the program's own handlers and
// destructors. With C++ streams that keep buffers of their own it ends the
// usual way.
TEST(ScheduledSeries, ASchedulesEndIsTheEndOfARunOnItsOwn) {
    struct Case {
        const char* streams;
        std::vector<std::string> environment;
        const char* output;
    };
    const Case cases[] = {
        {"synced", {}, "worker\nmain\nmain, C++\nhandler\nhandler, C++\ndestructor\n"},
        {"unsynced", {"ENDING_OUTPUT_UNSYNCED=1"}, "main, C++\nhandler, C++\nworker\nmain\nhandler\ndestructor\n"},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        std::string alone = scratch.Path("alone");
        std::vector<std::string> environment = c.environment;
        environment.push_back("THREAD_DEMOS_SCHEDULE_OUT=" + alone);
        environment.push_back("THREAD_DEMOS_SCHEDULE=random:3");
        ProcessResult run = Scheduled(ENDING_OUTPUT_PATH, environment);
        ASSERT_EQ(run.exitCode, 5) << c.streams << ": " << run.output;
        ASSERT_EQ(run.output, c.output) << c.streams;
        std::string base = scratch.Path("series");
        environment = c.environment;
        environment.insert(environment.end(), {"THREAD_DEMOS_SCHEDULE=random:3", "THREAD_DEMOS_SCHEDULE_SERIES=2",
                                               "THREAD_DEMOS_SCHEDULE_OUT=" + base});
        ProcessResult series = Scheduled(ENDING_OUTPUT_PATH, environment);
        ASSERT_EQ(series.exitCode, 0) << c.streams << ": " << series.output;
        EXPECT_EQ(ReadAll(base + ".series"), kSeriesHead + "3 5\n4 5\n") << c.streams;
        EXPECT_EQ(ReadAll(base + ".3.out"), run.output) << c.streams;
        EXPECT_EQ(ReadAll(base + ".3"), ReadAll(alone)) << c.streams;
    }
}

// Four threads can end in 4! = 24 orders. The loop stops as soon as the set holds them all, so 300
// is a limit and not the usual cost; if it is used up first, the size check at the end fails.
TEST(ScheduledQuillet, ReachesAll24EndOrdersWithin300RandomSchedules) {
    std::set<std::string> orders;
    for (int seed = 1; seed <= 300 && orders.size() < 24; ++seed) {
        ProcessResult run = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=random:" + std::to_string(seed)});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // Ids are virtual, in creation order after the main thread's 1.
        for (int i = 0; i < 4; ++i)
            ASSERT_NE(run.output.find("Thread " + std::to_string(i) + " criada com Id= " + std::to_string(i + 2) + " \n"),
                      std::string::npos)
                << run.output;
        orders.insert(EndOrder(run.output));
    }
    EXPECT_EQ(orders.size(), 24u);
}

TEST(ScheduledDeadlock, IsReportedAtTheStepWhereItHappensWithItsWaitForGraph) {
    Scratch scratch;
    // The parts after the seed are optional for pct: "pct:3:5:20" is seed 3, depth 5 and 20 steps.
    for (const char* strategy : {"random:1", "random:2", "random:3", "pct:1", "pct:2:1", "pct:3:5:20", "pos:1", "pos:2"}) {
        std::string file = scratch.Path("deadlock");
        ProcessResult run = Scheduled(OPPOSITE_ORDER_PATH, {std::string("THREAD_DEMOS_SCHEDULE=") + strategy,
                                                            "THREAD_DEMOS_SCHEDULE_OUT=" + file});
        // Status 3 stands for a deadlock, apart from the 2 that a bad setting or a diverging
        // replay gives.
        EXPECT_EQ(run.exitCode, 3) << strategy << ": " << run.output;
        EXPECT_EQ(run.output.find("both ended"), std::string::npos) << strategy;
        std::string schedule = ReadAll(file);
        // The step number is taken from the schedule file and looked for in the printed report, so
        // the two must agree. The closing " @" keeps step 1 from matching a report of step 12.
        std::string at = "opposite_order: schedule: deadlock at step " + std::to_string(LastStep(schedule)) + " @";
        EXPECT_NE(run.output.find(at), std::string::npos) << strategy << ": " << run.output;
        for (const char* edge : {
                 "  t2 (FirstThenSecond) holds g_first; waits for g_second in EnterCriticalSection, held by t3\n",
                 "  t3 (SecondThenFirst) holds g_second; waits for g_first in EnterCriticalSection, held by t2\n",
                 "  main (main) waits for all of t2, t3 in WaitForMultipleObjects\n"}) {
            EXPECT_NE(run.output.find(edge), std::string::npos) << strategy << ": no \"" << edge << "\" in " << run.output;
            // The file repeats the report with "= " before each line, the mark by which LastStep
            // tells it from steps.
            EXPECT_NE(schedule.find(std::string("= ") + edge), std::string::npos) << strategy << ": " << schedule;
        }
    }
}

// A run that no person drives stops at its most steps, as if a person had
// ended it there: its schedule and its trace are written, and the schedule
// replays to the same end.
TEST(ScheduledQuillet, IsCutAtItsMostStepsWithItsScheduleAndTraceWritten) {
    Scratch scratch;
    std::string file = scratch.Path("cut"), trace = scratch.Path("cut.json");
    ProcessResult run = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_MOST_STEPS=10",
                                                 "THREAD_DEMOS_SCHEDULE_OUT=" + file, "THREAD_DEMOS_TRACE=" + trace});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("cut at step 10,"), std::string::npos) << run.output;
    std::string schedule = ReadAll(file);
    EXPECT_EQ(LastStep(schedule), 10) << schedule;
    EXPECT_NE(schedule.find("= the session ended: cut at step 10,"), std::string::npos) << schedule;
    EXPECT_TRUE(ReadAll(trace).ends_with("]}\n")) << "the trace is not whole";
    ProcessResult replay = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=replay:" + file});
    EXPECT_EQ(replay.exitCode, 0) << replay.output;
    EXPECT_NE(replay.output.find("ends where its session did"), std::string::npos) << replay.output;
}

// The owner of the section main waits for has ended without leaving it:
// the graph says so, rather than name a thread it does not list.
TEST(ScheduledDeadlock, SaysWhenTheOwnerOfTheSectionHasEnded) {
    Scratch scratch;
    std::string file = scratch.Path("ended"), trace = scratch.Path("ended.json");
    ProcessResult run = Scheduled(ENDED_OWNER_PATH, {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_OUT=" + file,
                                                     "THREAD_DEMOS_TRACE=" + trace});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    const std::string edge = "main (main) waits for g_kept in EnterCriticalSection, held by t2, which has ended";
    EXPECT_NE(run.output.find(edge), std::string::npos) << run.output;
    EXPECT_NE(ReadAll(file).find("=   " + edge), std::string::npos) << ReadAll(file);
    EXPECT_TRUE(ReadAll(trace).ends_with("]}\n")) << "the trace of a deadlocked run is not whole";
}

// A program on every kind of object runs to its one right end under every
// strategy, and a schedule of it replays.
TEST(ScheduledObjects, EveryKindOfObjectRunsToTheSameEndUnderEveryStrategy) {
    Scratch scratch;
    const std::string expected = "a wait for an unset event: timed out\nitems 40, total 820\n"
                                 "a mutex left by its owner: abandoned\n";
    for (const char* strategy : {"random:1", "random:2", "random:3", "pct:1", "pct:2:1", "pct:3:5:20", "pos:1", "pos:2"}) {
        std::string file = scratch.Path("objects");
        ProcessResult run = Scheduled(OBJECTS_PROGRAM_PATH, {std::string("THREAD_DEMOS_SCHEDULE=") + strategy,
                                                             "THREAD_DEMOS_SCHEDULE_OUT=" + file});
        EXPECT_EQ(run.exitCode, 0) << strategy << ": " << run.output;
        EXPECT_EQ(WithoutTraceLine(run.output), expected) << strategy;
        ProcessResult replay = Scheduled(OBJECTS_PROGRAM_PATH, {"THREAD_DEMOS_SCHEDULE=replay:" + file});
        EXPECT_EQ(replay.exitCode, 0) << strategy << ": " << replay.output;
        EXPECT_EQ(WithoutTraceLine(replay.output), expected) << strategy;
    }
}

// A wait that nothing can satisfy names its object's state: a semaphore's
// count of its maximum.
TEST(ScheduledObjects, AWaitOnADrainedSemaphoreIsADeadlockThatGivesItsCount) {
    ProcessResult stuck = RunProcess(
        {"/usr/bin/env", "THREAD_DEMOS_SCHEDULE=random:1", OBJECTS_PROGRAM_PATH, "drained"}, "", kRunMs);
    ASSERT_FALSE(stuck.timedOut);
    EXPECT_EQ(stuck.exitCode, 3) << stuck.output;
    EXPECT_NE(stuck.output.find("  main (main) waits for semaphore g_filled in WaitForSingleObject: semaphore g_filled "
                                "at 0 of 2\n"),
              std::string::npos)
        << stuck.output;
}

// Each edge of the graph names the mutex by the variable that holds it, and
// its owner.
TEST(ScheduledObjects, TwoMutexesTakenInOppositeOrdersAreReportedAsADeadlock) {
    for (const char* strategy : {"random:1", "pct:1", "pos:1"}) {
        std::vector<std::string> argv = {"/usr/bin/env", std::string("THREAD_DEMOS_SCHEDULE=") + strategy,
                                         OBJECTS_PROGRAM_PATH, "deadlock"};
        ProcessResult deadlock = RunProcess(argv, "", kRunMs);
        ASSERT_FALSE(deadlock.timedOut) << strategy << ": did not end within " << kRunMs << " ms";
        EXPECT_EQ(deadlock.exitCode, 3) << strategy << ": " << deadlock.output;
        for (const char* edge :
             {"  t2 (FirstThenSecond) waits for mutex g_second in WaitForSingleObject: mutex g_second held by t3\n",
              "  t3 (SecondThenFirst) waits for mutex g_first in WaitForSingleObject: mutex g_first held by t2\n"})
            EXPECT_NE(deadlock.output.find(edge), std::string::npos)
                << strategy << ": no \"" << edge << "\" in " << deadlock.output;
    }
}

// The trace gives each kind of object its own categories: the waits on
// it and the changes to it, a condition variable by the variable it is.
TEST(ScheduledObjects, TheTraceGivesEachKindOfObjectItsOwnCategories) {
    Scratch scratch;
    for (const char* mode : {"", "pulse"}) {
        std::string trace = scratch.Path(std::string("objects") + mode + ".json");
        std::vector<std::string> argv = {"/usr/bin/env", "THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_TRACE=" + trace,
                                         OBJECTS_PROGRAM_PATH};
        if (*mode) argv.push_back(mode);
        ProcessResult run = RunProcess(argv, "", kRunMs);
        ASSERT_FALSE(run.timedOut) << mode;
        std::string text = ReadAll(trace);
        std::vector<std::string> expected = {"event.wait", "event.set"};
        if (*mode) {
            expected.push_back("event.pulse");
        } else {
            for (const char* cat : {"wait", "mutex.wait", "mutex.hold", "mutex.release", "semaphore.wait", "semaphore.release",
                                    "condition.wait", "condition.wake"})
                expected.push_back(cat);
            EXPECT_NE(text.find("\"condition variable\":\"g_allDone\""), std::string::npos) << text;
        }
        for (const std::string& cat : expected)
            EXPECT_NE(text.find("\"cat\":\"" + cat + "\""), std::string::npos) << mode << ": no " << cat;
    }
}

// Recorded without the scheduler, the objects' calls that have a way
// without the lock (a mutex's take and release, a wake) still take the way
// with the recorder's hooks: the program makes the same calls in every run,
// so each category counts as many records as under the scheduler.
TEST(TracedObjects, ATraceWithoutTheSchedulerRecordsEveryCallAsAScheduledRunDoes) {
    Scratch scratch;
    auto counts = [&](const char* name, std::vector<std::string> environment) {
        std::string trace = scratch.Path(name);
        environment.insert(environment.begin(), "/usr/bin/env");
        environment.push_back("THREAD_DEMOS_TRACE=" + trace);
        environment.push_back(OBJECTS_PROGRAM_PATH);
        ProcessResult run = RunProcess(environment, "", kRunMs);
        EXPECT_FALSE(run.timedOut) << name;
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.output;
        std::string text = ReadAll(trace);
        std::map<std::string, int> found;
        for (const char* cat : {"mutex.wait", "mutex.hold", "mutex.release", "semaphore.wait", "semaphore.release",
                                "event.set", "condition.wake"}) {
            std::string key = "\"cat\":\"" + std::string(cat) + "\"";
            int n = 0;
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
            found[cat] = n;
        }
        return found;
    };
    std::map<std::string, int> free = counts("free.json", {});
    std::map<std::string, int> scheduled = counts("scheduled.json", {"THREAD_DEMOS_SCHEDULE=random:1"});
    EXPECT_EQ(free, scheduled);
    EXPECT_GT(free["mutex.release"], 0);
}

// A series of schedules of one of the objects program's small programs: each
// seed's status, in seed order.
struct SeriesRun {
    std::vector<std::pair<int, int>> statuses; // seed, exit status
    std::string base;                          // where each seed's files are
};

SeriesRun ObjectsSeries(const Scratch& scratch, const std::string& mode, const std::string& strategy, int count,
                        int timeoutMs = kRunMs) {
    SeriesRun series;
    series.base = scratch.Path(mode + "-" + strategy.substr(0, strategy.find(':')));
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "THREAD_DEMOS_SCHEDULE_INPUTS",
                                     "THREAD_DEMOS_SCHEDULE=" + strategy,
                                     "THREAD_DEMOS_SCHEDULE_SERIES=" + std::to_string(count),
                                     "THREAD_DEMOS_SCHEDULE_OUT=" + series.base, OBJECTS_PROGRAM_PATH, mode};
    ProcessResult run = RunProcess(argv, "", timeoutMs);
    EXPECT_FALSE(run.timedOut) << mode << " " << strategy << ": the series did not end within " << timeoutMs << " ms";
    EXPECT_EQ(run.exitCode, 0) << mode << " " << strategy << ": " << run.output;
    std::string summary = ReadAll(series.base + ".series");
    EXPECT_TRUE(summary.starts_with(kSeriesHead)) << mode << " " << strategy << ": " << summary;
    std::istringstream lines(summary.substr(std::min(summary.size(), kSeriesHead.size())));
    for (int seed, status; lines >> seed >> status;) series.statuses.emplace_back(seed, status);
    EXPECT_EQ(series.statuses.size(), static_cast<std::size_t>(count)) << mode << " " << strategy;
    return series;
}

// A reader told of its data by PulseEvent misses it when the pulse comes
// before its wait has begun: pct finds that lost wake-up, a deadlock with
// the reader waiting for the event by its name, within 50 schedules from
// (at least) 99 of 100 starting seeds. The same reader told by SetEvent is
// never stuck.
TEST(ScheduledObjects, PctFindsAPulsesLostWakeUpWithin50SchedulesFor99Of100Seeds) {
    Scratch scratch;
    SeriesRun pulsed = ObjectsSeries(scratch, "pulse", "pct:1:2", 149);
    ASSERT_EQ(pulsed.statuses.size(), 149u);
    std::vector<bool> stuck;
    for (auto [seed, status] : pulsed.statuses) {
        ASSERT_TRUE(status == 0 || status == 3) << "seed " << seed << ": status " << status;
        stuck.push_back(status == 3);
    }
    int found = 0;
    for (int start = 0; start < 100; ++start)
        found += std::any_of(stuck.begin() + start, stuck.begin() + start + 50, [](bool s) { return s; });
    EXPECT_GE(found, 99);
    auto first = std::find(stuck.begin(), stuck.end(), true);
    ASSERT_NE(first, stuck.end());
    std::string out = ReadAll(pulsed.base + "." + std::to_string(pulsed.statuses[first - stuck.begin()].first) + ".out");
    EXPECT_NE(out.find("  t2 (Reader) waits for event g_dataReady in WaitForSingleObject: event g_dataReady unset\n"), std::string::npos)
        << out;

    SeriesRun set = ObjectsSeries(scratch, "set", "pct:1:2", 50);
    for (auto [seed, status] : set.statuses) EXPECT_EQ(status, 0) << "seed " << seed;
}

// A sleep on a condition variable may return without a wake: a strategy
// takes that choice now and then, so a taker that sleeps under `if` is
// found taking from an empty stock, and the schedule that found it replays
// to the same fault. Under `while` no schedule gets it past.
TEST(ScheduledObjects, AReturnWithoutAWakeIsAChoiceThatFindsASleepUnderIf) {
    Scratch scratch;
    for (const char* strategy : {"random:1", "pct:1:2"}) {
        SeriesRun under = ObjectsSeries(scratch, "if-wait", strategy, 100);
        auto found = std::find_if(under.statuses.begin(), under.statuses.end(),
                                  [](std::pair<int, int> seedStatus) { return seedStatus.second == 1; });
        ASSERT_NE(found, under.statuses.end()) << strategy << ": no schedule took from an empty stock";
        std::string file = under.base + "." + std::to_string(found->first);
        EXPECT_EQ(ReadAll(file + ".out"), "took from an empty stock\n") << strategy;
        EXPECT_NE(ReadAll(file).find(" t2 returns from SleepConditionVariableCS(g_stocked, INFINITE) without a wake in "
                                     "Taker\n"),
                  std::string::npos)
            << strategy << ": " << ReadAll(file);
        ProcessResult replay = RunProcess(
            {"/usr/bin/env", "THREAD_DEMOS_SCHEDULE=replay:" + file, OBJECTS_PROGRAM_PATH, "if-wait"}, "", kRunMs);
        EXPECT_EQ(replay.exitCode, 1) << strategy << ": " << replay.output;
        EXPECT_EQ(WithoutTraceLine(replay.output), "took from an empty stock\n") << strategy;

        SeriesRun looped = ObjectsSeries(scratch, "while-wait", strategy, 100);
        for (auto [seed, status] : looped.statuses) EXPECT_EQ(status, 0) << strategy << " seed " << seed;
    }
}

// One producer and one consumer on two semaphores and a mutex: no item is
// lost or taken twice in 10,000 schedules, a third under each strategy.
TEST(ScheduledObjects, AProducerAndAConsumerOnTwoSemaphoresLoseNothingIn10000Schedules) {
    Scratch scratch;
    struct Share {
        const char* strategy;
        int count;
    };
    for (Share share : {Share{"random:1", 3334}, Share{"pct:1:3", 3333}, Share{"pos:1", 3333}}) {
        SeriesRun ring = ObjectsSeries(scratch, "ring", share.strategy, share.count, 240000);
        for (auto [seed, status] : ring.statuses) {
            ASSERT_EQ(status, 0) << share.strategy << " seed " << seed;
            ASSERT_EQ(ReadAll(ring.base + "." + std::to_string(seed) + ".out"), "items 6, total 21\n")
                << share.strategy << " seed " << seed;
        }
    }
}

// The platform's ways under the scheduler. One rand state per thread: Quillet's
// threads never see the main thread's seed, and each draws seed 1's first
// value. The schedule says how it was made, and a replay the other way is
// refused. Sections that hand nothing over: two threads that take two
// sections in opposite orders still deadlock, and the graph says so.
TEST(ScheduledPlatformWays, PerThreadDrawsAndThePlatformsSectionsAreScheduledAndTold) {
    Scratch scratch;
    std::string file = scratch.Path("per-thread");
    ProcessResult run = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_RAND=per-thread", "THREAD_DEMOS_SCHEDULE=random:1",
                                                 "THREAD_DEMOS_SCHEDULE_OUT=" + file});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string schedule = ReadAll(file);
    int pauses = 0;
    for (const std::string& line : Lines(schedule))
        if (line.find(" calls Sleep(") != std::string::npos && line.find(" calls Sleep(50)") == std::string::npos) {
            EXPECT_NE(line.find(" calls Sleep(41)"), std::string::npos) << line;
            ++pauses;
        }
    EXPECT_EQ(pauses, 4) << schedule;
    EXPECT_NE(schedule.find("\nrand per-thread\n"), std::string::npos) << schedule;
    ProcessResult other = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=replay:" + file});
    EXPECT_EQ(other.exitCode, 2) << other.output;
    EXPECT_NE(other.output.find(" was made with THREAD_DEMOS_RAND=per-thread; this run has shared\n"),
              std::string::npos)
        << other.output;

    for (const char* strategy : {"random:1", "pct:2:1", "pos:1"}) {
        ProcessResult stuck = Scheduled(OPPOSITE_ORDER_PATH, {"THREAD_DEMOS_SECTIONS=platform",
                                                              std::string("THREAD_DEMOS_SCHEDULE=") + strategy});
        EXPECT_EQ(stuck.exitCode, 3) << strategy << ": " << stuck.output;
        for (const char* edge : {"  t2 (FirstThenSecond) holds g_first; waits for g_second in EnterCriticalSection, "
                                 "held by t3\n",
                                 "  t3 (SecondThenFirst) holds g_second; waits for g_first in EnterCriticalSection, "
                                 "held by t2\n"})
            EXPECT_NE(stuck.output.find(edge), std::string::npos) << strategy << ": " << stuck.output;
    }
}

// A good schedule of Quillet, for the cases that spoil it.
std::string QuilletSchedule(const Scratch& scratch) {
    std::string file = scratch.Path("good");
    // The seed is fixed because the cases edit particular steps of this schedule. The check below
    // is an EXPECT since gtest's fatal assertions can't be used in a function that returns a
    // value.
    ProcessResult run = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_OUT=" + file});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return ReadAll(file);
}

struct BadCase {
    const char* name;
    std::vector<std::string> environment;
    // A part of the expected message, not the whole line.
    const char* says;
};

TEST(ScheduleSetting, ABadStrategySeedOrInputGetsOneLineAndStatus2AndNothingRuns) {
    const BadCase cases[] = {
        {"NoStrategy", {"THREAD_DEMOS_SCHEDULE=bogus"}, "=bogus: not a strategy"},
        {"NoSeed", {"THREAD_DEMOS_SCHEDULE=random"}, "the seed is not a number"},
        {"SeedWithLetters", {"THREAD_DEMOS_SCHEDULE=random:12x"}, "the seed is not a number"},
        {"NegativeSeed", {"THREAD_DEMOS_SCHEDULE=pct:-1"}, "the seed is not a number"},
        {"SeedTooLarge", {"THREAD_DEMOS_SCHEDULE=random:99999999999999999999"}, "the seed is not a number"},
        {"RandomWithDepth", {"THREAD_DEMOS_SCHEDULE=random:1:2"}, "random takes a seed only"},
        {"PosWithDepth", {"THREAD_DEMOS_SCHEDULE=pos:1:2"}, "pos takes a seed only"},
        {"DepthZero", {"THREAD_DEMOS_SCHEDULE=pct:1:0"}, "the depth is not a number from 1 to 64"},
        {"StepsZero", {"THREAD_DEMOS_SCHEDULE=pct:1:3:0"}, "the steps are not a number"},
        {"ReplayOfNothing", {"THREAD_DEMOS_SCHEDULE=replay:"}, "no file named"},
        {"ReplayOfAMissingFile", {"THREAD_DEMOS_SCHEDULE=replay:/nonexistent/schedule"}, "cannot open it"},
        {"ReplayWithoutColon", {"THREAD_DEMOS_SCHEDULE=replay"}, "replay: no file named"},
        {"RecordWithoutColon", {"THREAD_DEMOS_SCHEDULE=record"}, "record: no file named"},
        {"ReplayOfAFolder", {"THREAD_DEMOS_SCHEDULE=replay:/"}, "Is a directory"},
        {"ReplayOfADevice", {"THREAD_DEMOS_SCHEDULE=replay:/dev/zero"}, "not a regular file"},
        {"InputsToAConsoleProgram", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=create@0"},
         "Quillet reads no dialog inputs"},
        {"InputAfterEsc", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=esc@0 show@10"},
         "comes after esc, which ends the dialog"},
        {"InputWithoutTime", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=create"}, "\"create\" is not an input"},
        {"InputTimeNotANumber", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=create@x"}, "is not an input"},
        {"UnknownInput", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=jump@0"}, "\"jump@0\" is not an input"},
        {"InputsOutOfOrder", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=show@100 create@0"}, "comes before"},
        {"InputLaterThanADay", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_INPUTS=show@86400001"}, "later than 24 h"},
        {"NoMostSteps", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_MOST_STEPS=0"}, "is not a number from 1 to"},
        {"MostStepsNotANumber", {"THREAD_DEMOS_SCHEDULE=pos:1", "THREAD_DEMOS_SCHEDULE_MOST_STEPS=lots"}, "is not a number"},
        {"QuantumNotANumber", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_QUANTUM_US=abc"}, "is not a number from 0 to"},
        {"ReplayWithInputs", {"THREAD_DEMOS_SCHEDULE=replay:/x", "THREAD_DEMOS_SCHEDULE_INPUTS=show@0"}, "takes its inputs from the file"},
        {"ReplayInASeries", {"THREAD_DEMOS_SCHEDULE=replay:/x", "THREAD_DEMOS_SCHEDULE_SERIES=2"}, "a replay is one schedule"},
        {"SeriesNotANumber", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_SERIES=many"}, "SERIES=many is not a number"},
        {"SeriesWithoutFiles", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_SERIES=3"}, "needs THREAD_DEMOS_SCHEDULE_OUT"},
        {"SeriesWithATrace", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_SERIES=3", "THREAD_DEMOS_SCHEDULE_OUT=/tmp/x",
                              "THREAD_DEMOS_TRACE=/tmp/x.json"}, "takes no trace"},
        {"SeriesWayNotAWay", {"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_SERIES=3", "THREAD_DEMOS_SCHEDULE_OUT=/tmp/x",
                              "THREAD_DEMOS_SCHEDULE_SERIES_WAY=sideways"}, "THREAD_DEMOS_SCHEDULE_SERIES_WAY=sideways: "},
    };
    for (const BadCase& c : cases) {
        ProcessResult run = Scheduled(QUILLET_PATH, c.environment);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
        EXPECT_EQ(Lines(run.output).size(), 1u) << c.name << ": " << run.output;
        EXPECT_TRUE(run.output.starts_with("Quillet: schedule: ")) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    }
}

TEST(ScheduleSetting, TheClockAndInputSettingsHaveOneSetOfLimitsUnderEveryStrategyStepIncluded) {
    const std::vector<std::string> strategies = {"random:1", "pct:1", "pos:1", "step"};
    const std::vector<std::string> bad = {
        "THREAD_DEMOS_SCHEDULE_QUANTUM_US=5000000", "THREAD_DEMOS_SCHEDULE_QUANTUM_US=abc",
        "THREAD_DEMOS_SCHEDULE_LATENESS_US=1000001", "THREAD_DEMOS_SCHEDULE_CALENDAR=1099511627777",
        "THREAD_DEMOS_SCHEDULE_INPUTS=jump@0",
    };
    for (const std::string& setting : bad) {
        std::string first;
        for (const std::string& strategy : strategies) {
            ProcessResult run = Scheduled(QUILLET_PATH, {"THREAD_DEMOS_SCHEDULE=" + strategy, setting});
            EXPECT_EQ(run.exitCode, 2) << strategy << ", " << setting << ": " << run.output;
            EXPECT_EQ(Lines(run.output).size(), 1u) << strategy << ", " << setting << ": " << run.output;
            if (first.empty()) first = run.output;
            EXPECT_EQ(run.output, first) << strategy << " and " << strategies[0] << " differ on " << setting;
        }
    }
}

// Changes line `index` (0-based) of a schedule.
std::string WithLine(const std::string& schedule, std::size_t index, const std::string& line) {
    std::vector<std::string> lines = Lines(schedule);
    // An index past the end throws instead of quietly leaving the schedule good.
    lines.at(index) = line;
    return Joined(lines);
}

std::size_t LineOfStep(const std::string& schedule, int step) {
    std::vector<std::string> lines = Lines(schedule);
    // With the " @" the prefix for step 3 is "3 @", which "30 @..." and "13 @..." don't start
    // with.
    std::string prefix = std::to_string(step) + " @";
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return i;
    ADD_FAILURE() << "no step " << step << " in " << schedule;
    return 0;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // Changes the first match only, and returns the text as it was when there is none. For a step
    // line " @" is the time's mark, so "3 @0.050" becomes "3 @70.050".
    std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The first step that takes a lateness.
int LateStep(const std::string& schedule) {
    for (const std::string& line : Lines(schedule))
        if (line.find("; late ") != std::string::npos) return std::atoi(line.c_str());
    ADD_FAILURE() << "no step with a lateness in " << schedule;
    return 1;
}

// The strings are owned because many schedules and messages are put together while the test runs.
struct FileCase {
    const char* name;
    std::string program;
    std::string schedule;
    std::string says;
};

TEST(ScheduleReplay, ABadFileOrAnotherProgramsGetsOneLineAndStatus2) {
    Scratch scratch;
    std::string good = QuilletSchedule(scratch);
    std::vector<std::string> lines = Lines(good);
    ASSERT_GT(lines.size(), 12u);
    const FileCase cases[] = {
        {"NotASchedule", QUILLET_PATH, "hello\n", ":1: not a schedule file"},
        {"AnotherFormat", QUILLET_PATH, WithLine(good, 0, "thread-demos schedule 1"), "a schedule of format 1"},
        {"AnotherProgram", OPPOSITE_ORDER_PATH, good, "is a schedule of Quillet, not of opposite_order"},
        {"AnotherBuild", QUILLET_PATH, WithLine(good, 2, "build 0123"), "another build of Quillet: it needs build 0123 (this one is "},
        {"NoSeed", QUILLET_PATH, WithLine(good, 4, "seed x"), ":5: the seed is not a number"},
        {"BrokenStep", QUILLET_PATH, WithLine(good, LineOfStep(good, 3), "3 t2"), "not a step: \"3 t2\""},
        // Bytes a terminal acts on are shown escaped, and a long line cut.
        {"ControlBytes", QUILLET_PATH, WithLine(good, 0, "thread-demos schedule 2\r\x1b[2J"),
         "a schedule of format 2\\x0d\\x1b[2J; this program reads formats 2 to 3"},
        {"LongLine", QUILLET_PATH, WithLine(good, 1, "program " + std::string(60000, 'x')), "... ("},
        {"LineTooLong", QUILLET_PATH, WithLine(good, 3, std::string(70000, 'x')), "line 4 is longer than"},
        {"CutShort", QUILLET_PATH, good.substr(0, good.size() - 1), "it ends inside a line, so it was cut short"},
        // Read as written, or not at all: a file that reads the same but
        // is written otherwise would be written back as another file.
        {"LeadingZero", QUILLET_PATH, WithLine(good, 4, "seed 01"), ":5: the seed is not a number"},
        {"DoubledSpace", QUILLET_PATH,
         WithLine(good, LineOfStep(good, 3), Replace(lines[LineOfStep(good, 3)], " @", "  @")), "not a step as this"},
        {"LatenessPastItsBound", QUILLET_PATH,
         WithLine(good, LineOfStep(good, LateStep(good)),
                  lines[LineOfStep(good, LateStep(good))].substr(0, lines[LineOfStep(good, LateStep(good))].rfind("; late ")) +
                      "; late 1.001"),
         "more than the schedule's lateness-us 1000 allows"},
    };
    for (const FileCase& c : cases) {
        std::string file = scratch.Path(c.name);
        WriteAll(file, c.schedule);
        ProcessResult run = Scheduled(c.program, {"THREAD_DEMOS_SCHEDULE=replay:" + file});
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
        EXPECT_EQ(Lines(run.output).size(), 1u) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    }
}

// The step line with another thread named.
std::string WithThread(const std::string& step, const std::string& thread) {
    // Skips the number and the time to reach the name. In "3 @0.050 t2 starts" the second space is
    // at 8, so the name starts at 9 and runs to the next space; what follows it is kept.
    std::size_t nameAt = step.find(' ', step.find(' ') + 1) + 1;
    return step.substr(0, nameAt) + thread + step.substr(step.find(' ', nameAt));
}

TEST(ScheduleReplay, StopsAtTheFirstDivergenceAndSaysAtWhichStepAndWhy) {
    Scratch scratch;
    std::string good = QuilletSchedule(scratch);
    std::vector<std::string> lines = Lines(good);
    std::size_t third = LineOfStep(good, 3);
    std::string step3 = lines[third];
    // When the first sleep ends, main waits for the counting threads.
    std::size_t woken = 0;
    while (woken < lines.size() && lines[woken].find("returns from Sleep") == std::string::npos) ++woken;
    // The search stops at the size when no such step exists, and lines[woken] is read just below.
    ASSERT_LT(woken, lines.size()) << good;
    std::string wokenStep = lines[woken].substr(0, lines[woken].find(' '));
    // Keeps everything before step 3, so the recording ends after step 2 and the run's next step
    // has nothing to match.
    std::vector<std::string> cut(lines.begin(), lines.begin() + static_cast<long>(third));
    // Each case spoils one place in a good schedule, so the step where the replay must stop is
    // known beforehand. Steps 1 and 2 are left alone, which shows that matching steps are accepted
    // first. GoesOn is the reverse of EndsEarly: the run is over while the file still has a step.
    const FileCase cases[] = {
        {"ThreadThatCannotRun", QUILLET_PATH, WithLine(good, woken, WithThread(lines[woken], "main")),
         "diverged at step " + wokenStep + ": the schedule has main returns from Sleep"},
        {"NoSuchThread", QUILLET_PATH, WithLine(good, third, WithThread(step3, "t9")), "diverged at step 3: the schedule has t9"},
        {"AnotherAction", QUILLET_PATH, WithLine(good, third, step3 + " twice"), "diverged at step 3: "},
        {"AnotherTime", QUILLET_PATH, WithLine(good, third, Replace(step3, " @", " @7")), "diverged at step 3: the schedule is at @7"},
        {"EndsEarly", QUILLET_PATH, Joined(cut), "diverged at step 3: the schedule ends here, but the run goes on"},
        {"GoesOn", QUILLET_PATH, good + std::to_string(LastStep(good) + 1) + " @999.000 t2 starts in CountingThread\n",
         "the schedule goes on to step"},
    };
    for (const FileCase& c : cases) {
        std::string file = scratch.Path(c.name);
        WriteAll(file, c.schedule);
        ProcessResult run = Scheduled(c.program, {"THREAD_DEMOS_SCHEDULE=replay:" + file});
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
        // Looked for anywhere in the output, with no check for a single line: unlike a bad file, a
        // divergence is found once the program is running and may have printed something.
        EXPECT_NE(run.output.find(std::string("Quillet: schedule: replay of ") + file), std::string::npos)
            << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    }
}


// A time() preloaded ahead of the layer's (as faketime does) is not the
// schedule's calendar: TorvaneBug's seed differs at srand, and the line
// says why.
TEST(ScheduleReplay, ADivergenceAtSrandUnderAnotherLibrarysTimeSaysSo) {
    Scratch scratch;
    std::string file = scratch.Path("bug");
    ProcessResult made = Scheduled(TORVANEBUG_PATH, {"QT_QPA_PLATFORM=offscreen", "THREAD_DEMOS_SCHEDULE=random:1",
                                                     "THREAD_DEMOS_SCHEDULE_INPUTS=create@0 show@100",
                                                     "THREAD_DEMOS_SCHEDULE_OUT=" + file});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // Under AddressSanitizer a preload must not have to come after its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    ProcessResult run = Scheduled(TORVANEBUG_PATH, {"QT_QPA_PLATFORM=offscreen", "THREAD_DEMOS_SCHEDULE=replay:" + file,
                                                    std::string("LD_PRELOAD=") + FIXED_CLOCK_PRELOAD_PATH,
                                                    "ASAN_OPTIONS=" + asanOptions});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("the schedule has t"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" calls srand("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("time() here is another library's"), std::string::npos) << run.output;
}

} // namespace
