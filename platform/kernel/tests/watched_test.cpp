// Programs built with their memory watched (watched_program.c, and in C++
// watched_program_cpp.cpp), run free and under the scheduler: their shared
// accesses are scheduling points, a thread's own stack is not, atomics
// still count every update, and every schedule replays to the same output.
// Each run is bounded by kRunMs.

#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRunMs = 20000;

// watched_program.c in a mode, or with the mode "c++", its C++ sibling.
ProcessResult Watched(const std::vector<std::string>& environment, const std::string& mode) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "THREAD_DEMOS_SCHEDULE", "-u", "THREAD_DEMOS_TRACE"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(mode == "c++" ? WATCHED_CPP_PROGRAM_PATH : WATCHED_PROGRAM_PATH);
    if (mode != "c++") argv.push_back(mode);
    ProcessResult result = RunProcess(argv, "", kRunMs);
    EXPECT_FALSE(result.timedOut) << mode << " did not end within " << kRunMs << " ms: " << result.output;
    return result;
}

// The steps of a schedule file that end with `suffix`, counted.
int StepsEndingWith(const std::string& schedule, const std::string& suffix) {
    std::istringstream lines(schedule);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++count;
    return count;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(WatchedMemory, ARunGivesTheSameOutputFreeAndUnderEveryStrategyAndItsReplay) {
    struct Case {
        const char* mode;
        const char* output;
    } cases[] = {
        {"atomic", "contador = 200, trocas = 7, pronto\n"},
        {"stack", "resultado = 42\n"},
        {"copy", "10 copiado 5 6\n"},
        {"c++", "200 100\n"},
    };
    Scratch scratch;
    const std::string file = scratch.Path("run.schedule");
    for (const Case& c : cases) {
        ProcessResult free = Watched({}, c.mode);
        EXPECT_EQ(free.exitCode, 0) << c.mode << ": " << free.output;
        EXPECT_EQ(free.output, c.output) << c.mode << " run free";
        // Not pct: a thread that waits in a loop keeps the run while its
        // priority is the highest, and the run is cut at its most steps.
        for (const char* strategy : {"random:1", "random:2", "pos:1", "pos:2"}) {
            ProcessResult run = Watched({std::string("THREAD_DEMOS_SCHEDULE=") + strategy, "THREAD_DEMOS_SCHEDULE_OUT=" + file},
                                    c.mode);
            EXPECT_EQ(run.exitCode, 0) << c.mode << " under " << strategy << ": " << run.output;
            EXPECT_EQ(run.output, c.output) << c.mode << " under " << strategy;
            ProcessResult replay = Watched({"THREAD_DEMOS_SCHEDULE=replay:" + file}, c.mode);
            EXPECT_EQ(replay.exitCode, 0) << c.mode << " replaying " << strategy << ": " << replay.output;
            EXPECT_EQ(replay.output, c.output) << c.mode << " replaying " << strategy;
        }
    }
}

// Unwatched, no schedule puts one thread's contador++ between the other's
// read and write; watched, the first seeds already do, and the schedule
// says which access went when.
TEST(WatchedMemory, APlainCountersLostUpdateIsFoundAndReplayedStepForStep) {
    Scratch scratch;
    const std::string file = scratch.Path("lost.schedule");
    ProcessResult lost;
    std::string strategy;
    for (int seed = 1; seed <= 5 && lost.exitCode != 1; ++seed) {
        strategy = "random:" + std::to_string(seed);
        lost = Watched({"THREAD_DEMOS_SCHEDULE=" + strategy, "THREAD_DEMOS_SCHEDULE_OUT=" + file}, "plain");
    }
    ASSERT_EQ(lost.exitCode, 1) << "no lost update in random:1 to random:5: " << lost.output;
    const std::string schedule = ReadAll(file);
    EXPECT_GT(StepsEndingWith(schedule, " reads contador in Somador"), 0) << schedule;
    EXPECT_GT(StepsEndingWith(schedule, " writes contador in Somador"), 0) << schedule;
    const std::string again = scratch.Path("again.schedule");
    ProcessResult replay = Watched({"THREAD_DEMOS_SCHEDULE=replay:" + file, "THREAD_DEMOS_SCHEDULE_OUT=" + again}, "plain");
    EXPECT_EQ(replay.exitCode, 1) << replay.output;
    EXPECT_EQ(replay.output, lost.output) << "replaying " << strategy;
    EXPECT_EQ(ReadAll(again), schedule) << "replaying " << strategy;
}

// What each access is in the schedule: a variable by its name, an atomic
// as such, a field by its offset; a thread's own stack is no point, but for
// a long loop on it, or once another thread has written there.
TEST(WatchedMemory, EachAccessIsAPointByItsVariableAndAThreadsOwnStackOnlyWhenShared) {
    Scratch scratch;
    const std::string file = scratch.Path("steps.schedule");
    auto steps = [&](const std::string& mode) {
        ProcessResult run = Watched({"THREAD_DEMOS_SCHEDULE=random:1", "THREAD_DEMOS_SCHEDULE_OUT=" + file}, mode);
        EXPECT_EQ(run.exitCode, 0) << mode << ": " << run.output;
        return ReadAll(file);
    };
    std::string atomic = steps("atomic");
    for (const char* step : {" updates contador_atomico atomically in SomadorAtomico\n",
                             " reads contador_atomico atomically in SomadorAtomico\n",
                             " updates trocas atomically in SomadorAtomico\n", " writes bandeira in Sinaleiro\n",
                             " writes pronto atomically in Sinaleiro\n"})
        EXPECT_TRUE(Has(atomic, step)) << "no \"" << step << "\" in\n" << atomic;

    std::string copy = steps("copy");
    for (const char* step : {" writes compartilhado in Copiador\n", " writes apertado+1 in Copiador\n",
                             " writes apertado+5 in Copiador\n"})
        EXPECT_TRUE(Has(copy, step)) << "no \"" << step << "\" in\n" << copy;

    // SoNaPilha's 2,560 accesses of its own arrays take a point each 1,000.
    std::string stack = steps("stack");
    int own = StepsEndingWith(stack, " in SoNaPilha") - StepsEndingWith(stack, " starts in SoNaPilha") -
              StepsEndingWith(stack, " ends with exit code 0 in SoNaPilha");
    EXPECT_EQ(own, 2) << stack;
    EXPECT_EQ(StepsEndingWith(stack, " writes unnamed memory in Escritor"), 1) << stack;
}

} // namespace
