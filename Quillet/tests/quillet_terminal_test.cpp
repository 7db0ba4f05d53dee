// Quillet on a terminal, as a user at a shell runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string kQuillet = QUILLET_PATH;
constexpr int kRunTimeoutMs = 20000;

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

    // On a terminal the prompt's line break flushes it before the key read
    // starts, and a key typed in between is echoed by the terminal itself.
    // So wait until the program has put the terminal in key mode (the
    // master side reads the terminal's settings) and type then.
    bool keyMode = false;
    for (int i = 0; i < kRunTimeoutMs / 5 && !keyMode; ++i) {
        termios settings{};
        keyMode = tcgetattr(master, &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
        if (!keyMode) usleep(5000);
    }
    ASSERT_TRUE(keyMode) << "waited for the program to turn off echo and line input";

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
