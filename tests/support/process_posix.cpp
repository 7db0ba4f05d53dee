#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

StartedProcess StartProcess(const std::vector<std::string>& argv, int input, Stream output, Stream errors) {
    StartedProcess started;
    int fromChild[2] = {-1, -1};
    if (output == Stream::Pipe && pipe2(fromChild, O_CLOEXEC) != 0) return started;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::pair<Stream, int> streams[] = {{output, STDOUT_FILENO}, {errors, STDERR_FILENO}};
    for (const auto& [stream, fd] : streams) {
        if (stream == Stream::Pipe && output == Stream::Pipe)
            posix_spawn_file_actions_adddup2(&actions, fromChild[1], fd);
        else if (stream != Stream::Inherit)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (fromChild[1] >= 0) close(fromChild[1]);
    if (error != 0) {
        if (fromChild[0] >= 0) close(fromChild[0]);
        return started;
    }
    started.pid = pid;
    started.output = fromChild[0];
    return started;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutMs) {
    ProcessResult result;
    int toChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return result;
    StartedProcess started = StartProcess(argv, toChild[0], Stream::Pipe, Stream::Pipe);
    close(toChild[0]);
    if (started.pid < 0) {
        close(toChild[1]);
        result.output = "cannot start " + (argv.empty() ? std::string() : argv[0]) + "\n";
        return result;
    }
    pid_t pid = started.pid;
    if (!input.empty()) {
        ssize_t ignored = write(toChild[1], input.data(), input.size());
        (void)ignored;
    }
    close(toChild[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd readable{started.output, POLLIN, 0};
        int ready = poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t got = read(started.output, buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(started.output);

    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}
