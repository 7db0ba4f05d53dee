#include "process.h"

#include <windows.h>

#include <algorithm>

namespace {

// One argument as the runtime's command-line parser reads it back: quoted
// when it has blanks or quotes, backslashes doubled only before a quote.
std::string Quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

struct Reader {
    HANDLE pipe;
    std::string output;

    static DWORD WINAPI Run(LPVOID raw) {
        auto* self = static_cast<Reader*>(raw);
        char buffer[4096];
        DWORD got;
        while (ReadFile(self->pipe, buffer, sizeof buffer, &got, NULL) && got > 0)
            self->output.append(buffer, got);
        return 0;
    }
};

ProcessResult Run(const std::vector<std::string>& argv, const std::string& input, int timeoutMs,
                  bool ownConsole) {
    ProcessResult result;
    if (argv.empty()) return result;

    // Only the child's ends are inherited.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    DWORD inSize = static_cast<DWORD>(std::max<size_t>(4096, input.size() + 1));
    if (!CreatePipe(&inRead, &inWrite, &inherit, inSize)) return result;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return result;
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

    std::string commandLine;
    for (const std::string& arg : argv) commandLine += (commandLine.empty() ? "" : " ") + Quote(arg);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = outWrite;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessA(argv[0].c_str(), commandLine.data(), NULL, NULL, TRUE,
                                  ownConsole ? CREATE_NEW_CONSOLE : 0, NULL, NULL, &startup,
                                  &process);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!started) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        result.output = "CreateProcess failed, error " + std::to_string(GetLastError());
        return result;
    }
    CloseHandle(process.hThread);

    // On the heap: if the reader cannot be stopped it must outlive this call.
    auto* reader = new Reader{outRead, {}};
    HANDLE readerThread = CreateThread(NULL, 0, Reader::Run, reader, 0, NULL);

    if (!input.empty()) {
        DWORD written;
        WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, NULL);
    }
    CloseHandle(inWrite); // the child sees the end of input

    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exitCode = static_cast<int>(code);
    }
    CloseHandle(process.hProcess);

    // The pipe ends with the child, unless something it started still holds
    // it open: then stop reading and keep what came.
    bool readerEnded = readerThread == NULL;
    if (!readerEnded) {
        readerEnded = WaitForSingleObject(readerThread, 5000) == WAIT_OBJECT_0;
        if (!readerEnded) {
            CancelSynchronousIo(readerThread);
            readerEnded = WaitForSingleObject(readerThread, 5000) == WAIT_OBJECT_0;
        }
    }
    if (!readerEnded) {
        result.output = "(the output pipe stayed open after the process ended)";
        return result; // the reader, its thread and the pipe are left behind
    }
    if (readerThread != NULL) CloseHandle(readerThread);
    CloseHandle(outRead);
    result.output = std::move(reader->output);
    delete reader;
    return result;
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutMs) {
    return Run(argv, input, timeoutMs, false);
}

ProcessResult RunProcessWithOwnConsole(const std::vector<std::string>& argv,
                                       const std::string& input, int timeoutMs) {
    return Run(argv, input, timeoutMs, true);
}
