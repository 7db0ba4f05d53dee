// Quillet on a terminal, as a user at an interactive shell runs it: the key
// it waits for, the signals that reach it meanwhile, and the terminal it
// leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string kQuillet = QUILLET_PATH;
constexpr int kRunTimeoutMs = 20000;

using Clock = std::chrono::steady_clock;

// What differs between two sets of terminal modes, or "" when none does.
std::string ModesDiffer(const termios& expected, const termios& actual) {
    std::string differences;
    auto flags = [&](const char* name, tcflag_t a, tcflag_t b) {
        if (a != b) differences += std::string(name) + " " + std::to_string(a) + " became " +
                                   std::to_string(b) + "; ";
    };
    flags("c_iflag", expected.c_iflag, actual.c_iflag);
    flags("c_oflag", expected.c_oflag, actual.c_oflag);
    flags("c_cflag", expected.c_cflag, actual.c_cflag);
    flags("c_lflag", expected.c_lflag, actual.c_lflag);
    for (size_t i = 0; i < NCCS; ++i)
        if (expected.c_cc[i] != actual.c_cc[i])
            differences += "c_cc[" + std::to_string(i) + "] " + std::to_string(expected.c_cc[i]) +
                           " became " + std::to_string(actual.c_cc[i]) + "; ";
    return differences;
}

// Quillet as the foreground job of a terminal of its own. Its parent stands
// for the shell: the session leader, in another process group, reporting
// every stop, continue and end of the job, as a shell with job control
// learns them. (Without a parent in the same session the job's group would
// be orphaned, and the system ignores Ctrl+Z there.)
class QuilletJob {
public:
    // `ignored`: a signal the job starts with ignored, as nohup does SIGHUP.
    explicit QuilletJob(int ignored = 0) {
        // QUILLET_TEST_TRACES names a folder: each job records a trace of
        // its own there, so the same tests show the terminal with tracing.
        if (const char* traces = std::getenv("QUILLET_TEST_TRACES"); traces && *traces) {
            const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
            std::string name = std::string(test->test_suite_name()) + "." + test->name();
            for (char& c : name)
                if (c == '/') c = '.';
            trace_ = "THREAD_DEMOS_TRACE=" + std::string(traces) + "/" + name + ".json";
        }
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        tcgetattr(slave_, &userModes_);
        int events[2], hold[2];
        if (pipe2(events, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
        shell_ = fork();
        if (shell_ == 0) {
            close(events[0]);
            close(hold[1]);
            RunShell(events[1], hold[0], ignored); // never returns
        }
        close(events[1]);
        close(hold[0]);
        events_ = events[0];
        hold_ = hold[1];
        int pid = 0;
        started_ = NextReport(&pid);
        job_ = pid;
    }

    ~QuilletJob() {
        if (job_ > 0 && !ended_) kill(job_, SIGKILL);
        if (hold_ >= 0) close(hold_); // lets the shell end
        if (shell_ > 0) waitpid(shell_, nullptr, 0);
        for (int fd : {events_, master_, slave_})
            if (fd >= 0) close(fd);
    }

    bool Started() const { return started_; }
    pid_t Pid() const { return job_; }
    const termios& UserModes() const { return userModes_; }
    termios Modes() const {
        termios modes{};
        tcgetattr(slave_, &modes);
        return modes;
    }

    // Waits until the program has turned off echo and line input: a key
    // typed before that is echoed by the terminal itself.
    bool WaitForKeyMode() {
        auto deadline = Clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
        while (Clock::now() < deadline) {
            termios modes = Modes();
            if ((modes.c_lflag & (ICANON | ECHO)) == 0) {
                ReadScreen(0);
                return true;
            }
            ReadScreen(5);
        }
        return false;
    }

    bool Type(const std::string& keys) {
        return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }

    // The next change of the job the shell saw (a wait status), or false
    // after the time-out.
    bool NextStatus(int* status) {
        if (!NextReport(status)) return false;
        ended_ = WIFEXITED(*status) || WIFSIGNALED(*status);
        return true;
    }

    // What the terminal has shown so far, but for the recorder's own line
    // of the trace it wrote.
    const std::string& Screen() {
        ReadScreen(0);
        shown_ = screen_;
        for (std::size_t at; (at = shown_.find("Quillet: trace")) != std::string::npos;) {
            std::size_t end = shown_.find("\r\n", at);
            shown_.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        }
        return shown_;
    }

    // What is left unread on the terminal: the next program to read it, the
    // shell, would get it. Changes the terminal's modes; check them first.
    std::string UnreadInput() {
        termios modes = Modes();
        modes.c_lflag &= static_cast<tcflag_t>(~ICANON);
        modes.c_cc[VMIN] = 0;
        modes.c_cc[VTIME] = 0;
        tcsetattr(slave_, TCSANOW, &modes);
        std::string unread;
        char buffer[256];
        ssize_t got;
        while ((got = read(slave_, buffer, sizeof buffer)) > 0)
            unread.append(buffer, static_cast<size_t>(got));
        return unread;
    }

private:
    // Only calls that are safe between fork and exec.
    [[noreturn]] void RunShell(int events, int hold, int ignored) {
        close(master_);
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(slave_, getpid());
            signal(SIGTTOU, SIG_DFL);
            if (ignored != 0) signal(ignored, SIG_IGN);
            rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore); // Ctrl+\ dumps core by default
            dup2(slave_, STDIN_FILENO);
            dup2(slave_, STDOUT_FILENO);
            dup2(slave_, STDERR_FILENO);
            close(slave_);
            if (!trace_.empty()) putenv(trace_.data());
            execl(kQuillet.c_str(), kQuillet.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(job, job);
        int pid = job;
        ssize_t ignoredResult = write(events, &pid, sizeof pid);
        for (;;) {
            int status;
            pid_t changed = waitpid(job, &status, WUNTRACED | WCONTINUED);
            if (changed == -1 && errno == EINTR) continue;
            if (changed == -1) break;
            ignoredResult = write(events, &status, sizeof status);
            if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        }
        (void)ignoredResult;
        char byte;
        while (read(hold, &byte, 1) == -1 && errno == EINTR) {
        }
        _exit(0);
    }

    bool NextReport(int* value) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
        while (Clock::now() < deadline) {
            ReadScreen(0);
            pollfd report{events_, POLLIN, 0};
            if (poll(&report, 1, 20) <= 0) continue;
            return read(events_, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
        }
        return false;
    }

    void ReadScreen(int waitMs) {
        char buffer[1024];
        pollfd readable{master_, POLLIN, 0};
        while (poll(&readable, 1, waitMs) > 0) {
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got <= 0) return;
            screen_.append(buffer, static_cast<size_t>(got));
            waitMs = 0;
        }
    }

    int master_ = -1, slave_ = -1, events_ = -1, hold_ = -1;
    pid_t shell_ = -1, job_ = -1;
    bool started_ = false, ended_ = false;
    termios userModes_{};
    std::string screen_;
    std::string shown_;
    std::string trace_; // "THREAD_DEMOS_TRACE=..." for the job, or empty
};

std::string Shown(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) shown += static_cast<char>(c);
        else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    return shown;
}

// ---------------------------------------------------------------------------
// Keys: one key, however many bytes it sends, is read whole and not echoed,
// and the terminal is the user's again afterwards.

struct KeyCase {
    const char* name;
    std::string typed;
    std::string leftForTheShell;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class QuilletKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(QuilletKey, IsReadWholeWithoutEchoAndTheTerminalIsTheUsersAgain) {
    const KeyCase& key = GetParam();
    QuilletJob job;
    ASSERT_TRUE(job.Started()) << "could not start Quillet on a terminal of its own";
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the program to turn off echo and line input";
    ASSERT_NE(job.Screen().find("Acione uma tecla para terminar"), std::string::npos)
        << job.Screen();
    size_t promptEnd = job.Screen().size();

    ASSERT_TRUE(job.Type(key.typed));
    int status = 0;
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to end after the key";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "");
    EXPECT_EQ(Shown(job.Screen().substr(promptEnd)), "") << "the key was echoed";
    EXPECT_EQ(Shown(job.UnreadInput()), Shown(key.leftForTheShell));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, QuilletKey,
    ::testing::Values(KeyCase{"Letter", "q", ""}, KeyCase{"ArrowUp", "\x1b[A", ""},
                      KeyCase{"CedillaInUtf8", "\xc3\xa7", ""},
                      KeyCase{"F5WithParameters", "\x1b[15~", ""},
                      KeyCase{"F1FromTheKeypadSet", "\x1bOP", ""},
                      KeyCase{"F1OnTheLinuxConsole", "\x1b[[A", ""},
                      KeyCase{"AltX", "\x1bx", ""}, KeyCase{"EscapeAlone", "\x1b", ""},
                      // Only the one key: what is typed after it is the shell's.
                      KeyCase{"ArrowThenALetter", "\x1b[Ax", "x"},
                      KeyCase{"TwoLetters", "ab", "b"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Signals at the prompt: the program ends by the signal, as before (the
// shell's 128 + signal), and the terminal is the user's again.

struct SignalCase {
    const char* name;
    std::string typed; // a key the terminal turns into the signal
    int sent;          // or the signal sent with kill
    int endsBy;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class QuilletSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(QuilletSignal, EndsTheProgramByThatSignalAndTheTerminalIsTheUsersAgain) {
    const SignalCase& c = GetParam();
    QuilletJob job;
    ASSERT_TRUE(job.Started()) << "could not start Quillet on a terminal of its own";
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the program to turn off echo and line input";

    if (c.sent != 0) ASSERT_EQ(kill(job.Pid(), c.sent), 0);
    else ASSERT_TRUE(job.Type(c.typed));
    int status = 0;
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to end after " << c.name;
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.endsBy);
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuilletSignal,
                         ::testing::Values(SignalCase{"CtrlC", "\x03", 0, SIGINT},
                                           SignalCase{"CtrlBackslash", "\x1c", 0, SIGQUIT},
                                           SignalCase{"Term", "", SIGTERM, SIGTERM},
                                           SignalCase{"Hup", "", SIGHUP, SIGHUP},
                                           SignalCase{"Usr1", "", SIGUSR1, SIGUSR1}),
                         [](const auto& row) { return std::string(row.param.name); });

// A signal the program was started with ignored stays ignored at the prompt.
TEST(QuilletStartedWithHangUpIgnored, KeepsWaitingForItsKeyOnHangUp) {
    QuilletJob job(SIGHUP);
    ASSERT_TRUE(job.Started()) << "could not start Quillet on a terminal of its own";
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the program to turn off echo and line input";
    ASSERT_EQ(kill(job.Pid(), SIGHUP), 0);
    // A key after the signal: had the signal ended the program, the first
    // status reported would be that end instead.
    ASSERT_TRUE(job.Type("q"));
    int status = 0;
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to end after the key";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "");
}

// Ctrl+Z at the prompt: while stopped the terminal is the user's (the
// shell's prompt echoes); continued, the key is again taken without echo.
TEST(QuilletStoppedAtThePrompt, GivesTheTerminalBackAndTakesTheKeyModeAgainOnContinue) {
    QuilletJob job;
    ASSERT_TRUE(job.Started()) << "could not start Quillet on a terminal of its own";
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the program to turn off echo and line input";

    ASSERT_TRUE(job.Type("\x1a"));
    int status = 0;
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to stop after Ctrl+Z";
    ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "") << "while stopped";

    ASSERT_EQ(kill(job.Pid(), SIGCONT), 0);
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to continue";
    ASSERT_TRUE(WIFCONTINUED(status)) << "wait status " << status;
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the key mode to come back after continue";
    size_t before = job.Screen().size();

    ASSERT_TRUE(job.Type("q"));
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to end after the key";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "");
    EXPECT_EQ(Shown(job.Screen().substr(before)), "") << "the key was echoed";
    EXPECT_EQ(Shown(job.UnreadInput()), "");
}

// Stepped, Ctrl+Z at a question (read with signals off, so the byte is the
// chooser's): stopped with the terminal the user's; continued, the question
// is read in key mode again, and the session ends as it would have.
TEST(QuilletSteppedStoppedAtAQuestion, GivesTheTerminalBackAndAsksInKeyModeAgainOnContinue) {
    std::string session = testing::TempDir() + "stopped-at-a-question-" + std::to_string(getpid()) + ".schedule";
    setenv("THREAD_DEMOS_SCHEDULE", "step", 1);
    setenv("THREAD_DEMOS_SCHEDULE_OUT", session.c_str(), 1);
    QuilletJob job;
    unsetenv("THREAD_DEMOS_SCHEDULE");
    unsetenv("THREAD_DEMOS_SCHEDULE_OUT");
    ASSERT_TRUE(job.Started()) << "could not start Quillet on a terminal of its own";
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the first question in key mode";

    ASSERT_TRUE(job.Type("\x1a"));
    int status = 0;
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to stop after Ctrl+Z";
    ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "") << "while stopped";

    ASSERT_EQ(kill(job.Pid(), SIGCONT), 0);
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to continue";
    ASSERT_TRUE(WIFCONTINUED(status)) << "wait status " << status;
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for the question in key mode after continue";

    ASSERT_TRUE(job.Type("r")); // free to Quillet's own prompt
    ASSERT_TRUE(job.WaitForKeyMode()) << "waited for Quillet's prompt";
    ASSERT_TRUE(job.Type("q"));
    ASSERT_TRUE(job.NextStatus(&status)) << "waited for Quillet to end after the key";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(ModesDiffer(job.UserModes(), job.Modes()), "");
    std::remove(session.c_str());
}

} // namespace
