// Starting a built program the way a user's shell would, for tests and
// benchmarks.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, if any
    bool timedOut = false;
    std::string output; // standard output and standard error, as written
};

// Runs `argv` with `input` on its standard input (closed after it, so the
// program sees the end of input) and kills it after `timeoutMs`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutMs);

#ifndef _WIN32
#include <sys/types.h>

// A program started and left running, for a caller that times it or runs
// several at once and waits for each itself.
struct StartedProcess {
    pid_t pid = -1; // -1 when it could not be started
    int output = -1; // the read end of its standard output, when piped
};

// Where a started program's standard output and standard error go.
enum class Stream { Pipe, Discard, Inherit };

// Starts `argv` (found on PATH when it names no folder) with `input` as its
// standard input (-1: /dev/null). Its standard error goes into the same
// pipe as its output when both are Pipe.
StartedProcess StartProcess(const std::vector<std::string>& argv, int input, Stream output, Stream errors);
#endif

#ifdef _WIN32
// The same, but the program also gets a (hidden) console of its own, as when
// it is started from the desktop; its standard handles stay the pipes.
ProcessResult RunProcessWithOwnConsole(const std::vector<std::string>& argv,
                                       const std::string& input, int timeoutMs);
#endif
