// Quillet as a user runs it: the whole output, its order and the exit code.

#include "process.h"
#include "quillet_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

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
    QuilletRun run = CheckQuilletOutput(result.output);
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
        QuilletRun run = CheckQuilletOutput(result.output);
        ASSERT_TRUE(run.problems.empty()) << "run " << i << ": " << run.problems[0] << "\n"
                                          << result.output;
    }
}

// On a terminal the key is taken at once, without Enter, and not echoed.
TEST(QuilletOnATerminal, TakesOneKeyWithoutEnterAndWithoutEcho) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << "forkpty failed";
    if (pid == 0) {
        execl(kQuillet.c_str(), kQuillet.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    std::string screen;
    auto readFor = [&](int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[1024];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable{master, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0) continue;
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) return false; // the program closed the terminal
            screen.append(buffer, static_cast<size_t>(got));
            if (screen.find("terminar") != std::string::npos && ms > 0) return true;
        }
        return true;
    };
    readFor(kRunTimeoutMs);
    ASSERT_NE(screen.find("Acione uma tecla para terminar"), std::string::npos)
        << "waited for the prompt on the terminal; saw:\n" << screen;
    size_t promptEnd = screen.size();

    ASSERT_EQ(write(master, "q", 1), 1);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) usleep(25000);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "Quillet did not end within 5 s of the key press";
    }
    readFor(100);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(screen.find('q', promptEnd), std::string::npos) << "the key was echoed";
}

} // namespace
