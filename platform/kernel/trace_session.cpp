// The session of a trace: started before main, finished once at the end.
//
// [X] THREAD_DEMOS_TRACE=<file>: checked and opened at start-up; a file that
//     is not a trace of ours is left alone, with one line on stderr
// [X] written at exit, at the class library's end of the process, and on
//     SIGINT, SIGTERM and SIGHUP (taken by a watcher thread with sigwait, no
//     handler), then the signal is raised again
// [ ] a crash (SIGSEGV, abort) leaves the placeholder written at start-up

#include "trace_recorder.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trace {

namespace recorder {

Ticks g_start = 0;

namespace {

// 0 not recording, 1 recording, 2 being written, 3 written.
std::atomic<int> g_state{0};
int g_file = -1;
const char* g_path = ""; // never freed: a signal may end the run while exit runs

} // namespace

} // namespace recorder

namespace detail {

using namespace recorder;

void Finish() {
    int expected = 1;
    if (!g_state.compare_exchange_strong(expected, 2)) {
        // Another thread writes it: the process must not end under it.
        while (expected == 2) {
            usleep(1000);
            expected = g_state.load();
        }
        return;
    }
    Ticks end = Clock();
    g_on.store(false, std::memory_order_relaxed);

    if (ftruncate(g_file, 0) != 0 || lseek(g_file, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: trace: cannot write %s: %s\n", ProgramName(), g_path,
                     std::strerror(errno));
    } else {
        Written written = WriteTrace(g_file, end);
        if (!written.ok)
            std::fprintf(stderr, "%s: trace: writing %s failed: %s\n", ProgramName(), g_path,
                         std::strerror(written.error));
        else
            std::fprintf(stderr, "%s: trace of %" PRIu64 " events written to %s\n", ProgramName(),
                         written.events, g_path);
    }
    close(g_file);
    g_file = -1;
    g_state.store(3);
}

} // namespace detail

namespace recorder {

namespace {

// ---------------------------------------------------------------------------
// Start-up and the ends of a run.

void FinishAtExit() {
    detail::Finish();
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a
// watcher thread, which writes the trace outside of any signal handler and
// then lets the signal end the process as it would have without us.
sigset_t g_endingSignals;

void* WatchSignals(void*) {
    int signal = 0;
    if (sigwait(&g_endingSignals, &signal) != 0) return nullptr;
    detail::Finish();
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    return nullptr;
}

// Runs before the program's own threads exist, so they all inherit the mask.
void CatchEndingSignals() {
    sigemptyset(&g_endingSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        // A signal the program's starter ignores (nohup) stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            sigaddset(&g_endingSignals, signal);
    }
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &g_endingSignals, &previous) != 0) return;
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, WatchSignals, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr); // no watcher: leave them as they were
        return;
    }
    pthread_detach(watcher);
}

void Refuse(const char* path, const std::string& why) {
    std::fprintf(stderr, "%s: trace: %s: %s; running without a trace\n", ProgramName(), path,
                 why.c_str());
}

// Opens the trace file, or says in one line why not.
int OpenTraceFile(const char* path) {
    int file = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (file < 0) {
        Refuse(path, std::string("cannot open it: ") + std::strerror(errno));
        return -1;
    }
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        Refuse(path, "not a regular file");
        close(file);
        return -1;
    }
    if (status.st_size > 0) {
        char start[sizeof kSignature - 1];
        ssize_t got = pread(file, start, sizeof start, 0);
        if (got != static_cast<ssize_t>(sizeof start) || std::memcmp(start, kSignature, sizeof start) != 0) {
            Refuse(path, "the file exists and is not a trace of ours, so it is left as it is "
                         "(remove it or name another file)");
            close(file);
            return -1;
        }
    }
    std::string placeholder = PlaceholderText();
    if (ftruncate(file, 0) != 0 ||
        pwrite(file, placeholder.data(), placeholder.size(), 0) != static_cast<ssize_t>(placeholder.size())) {
        Refuse(path, std::string("cannot write it: ") + std::strerror(errno));
        close(file);
        return -1;
    }
    return file;
}

__attribute__((constructor)) void StartRecording() {
    const char* path = std::getenv("THREAD_DEMOS_TRACE");
    if (path == nullptr || *path == '\0') return;
    if (const char* limit = std::getenv("THREAD_DEMOS_TRACE_LIMIT"); limit && *limit) {
        char* rest = nullptr;
        unsigned long value = std::strtoul(limit, &rest, 10);
        if (*rest != '\0' || value < kChunkRecords * 8 || value > (1ul << 30)) {
            std::fprintf(stderr, "%s: trace: THREAD_DEMOS_TRACE_LIMIT=%s is not a number of events "
                                 "from %u to %lu; using %u\n",
                         ProgramName(), limit, kChunkRecords * 8, 1ul << 30, kDefaultLimit);
        } else {
            g_limit = static_cast<unsigned>(value);
        }
    }
    g_chunkBudget = g_limit / kChunkRecords;
    g_threadChunkCap = std::max(1u, g_chunkBudget / 8);

    g_file = OpenTraceFile(path);
    if (g_file < 0) return;
    g_path = strdup(path);
    g_start = Clock();
    g_state.store(1);
    g_on.store(true, std::memory_order_relaxed);
    std::atexit(FinishAtExit);
    CatchEndingSignals();
    detail::ThreadStarted(nullptr);
    detail::ThreadRole("main thread");
}

} // namespace

} // namespace recorder

} // namespace trace
