// Starting a built program the way a user's shell would, for tests.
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

#ifdef _WIN32
// The same, but the program also gets a (hidden) console of its own, as when
// it is started from the desktop; its standard handles stay the pipes.
ProcessResult RunProcessWithOwnConsole(const std::vector<std::string>& argv,
                                       const std::string& input, int timeoutMs);
#endif
