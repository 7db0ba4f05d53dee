// Quillet as a user runs it: the whole output, its order and the exit code.

#include "process.h"
#include "quillet_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const std::string kQuillet = QUILLET_PATH;
constexpr int kRunTimeoutMs = 20000;

struct InputCase {
    const char* name;
    std::string input;
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class QuilletRunWithInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(QuilletRunWithInput, PrintsTheWholeStoryAndExitsWithZero) {
    ProcessResult result = RunProcess({kQuillet}, GetParam().input, kRunTimeoutMs);
    ASSERT_FALSE(result.timedOut) << "Quillet did not end; output so far:\n" << result.output;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    QuilletRun run = CheckQuilletOutput(Printed(result.output));
    for (const std::string& problem : run.problems) ADD_FAILURE() << problem;
    if (!run.problems.empty()) std::cerr << result.output;
}

INSTANTIATE_TEST_SUITE_P(Inputs, QuilletRunWithInput,
                         ::testing::Values(InputCase{"OneByte", "x"}, InputCase{"EndOfInput", ""},
                                           InputCase{"SeveralLines", "abc\ndef\n"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Repeated runs: the grammar must hold whatever order the threads end in.
TEST(QuilletRuns, KeepTheirShapeRunAfterRun) {
    for (int i = 0; i < 20; ++i) {
        ProcessResult result = RunProcess({kQuillet}, "", kRunTimeoutMs);
        ASSERT_EQ(result.exitCode, 0) << "run " << i << ":\n" << result.output;
        QuilletRun run = CheckQuilletOutput(Printed(result.output));
        ASSERT_TRUE(run.problems.empty()) << "run " << i << ": " << run.problems[0] << "\n"
                                          << result.output;
    }
}

#ifdef _WIN32
// Started from the desktop with its input from a pipe, Quillet has a console
// that nobody types into: the key prompt must take the end of its input, not
// wait for that console's keyboard. Wine makes such a console only when it
// has a display.
TEST(QuilletWithAConsoleOfItsOwn, TakesItsKeyFromRedirectedInput) {
    bool underWine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != NULL;
    if (underWine && getenv("DISPLAY") == NULL) GTEST_SKIP() << "Wine makes no console without a display";
    for (const std::string input : {"", "x"}) {
        ProcessResult result = RunProcessWithOwnConsole({kQuillet}, input, kRunTimeoutMs);
        ASSERT_FALSE(result.timedOut) << "Quillet waited at its prompt with input \"" << input
                                      << "\"; output so far:\n" << result.output;
        EXPECT_EQ(result.exitCode, 0);
        QuilletRun run = CheckQuilletOutput(Printed(result.output));
        for (const std::string& problem : run.problems) ADD_FAILURE() << problem;
    }
}
#endif

} // namespace
