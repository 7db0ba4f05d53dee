// The session of a trace: started before main, finished once at the end.
//
// [X] THREAD_DEMOS_TRACE=<file>: checked at start-up; only a file that is
//     a whole trace of ours is replaced, and a symbolic link only when it
//     leads to one; anything else is left alone, with one line on stderr
// [X] one writer per file: the placeholder written at start-up is locked
//     (flock) while the program runs
// [X] the trace is written to a file of its own beside the target (unnamed
//     where the system allows), synced, and renamed over the placeholder:
//     a reader sees the placeholder or the whole trace, never a part
// [X] a target changed or replaced during the run is kept; the trace goes
//     beside it under a name of its own, said on stderr
// [X] written at exit, at the class library's end of the process, and at
//     the trace's step of every other ending (endings_posix.h): after the
//     terminal and the session, before the signal is passed on
// [X] a full disk, a file-size limit (SIGXFSZ held back while writing):
//     one line, and the placeholder stays; no memory for the writer: it
//     tries again with a reserve of address space kept for it
// [X] its files never take descriptors 0-2
// [ ] a crash (SIGSEGV, abort) writes no trace: the placeholder stays

#include "settings.h"
#include "trace_recorder.h"
#include "words.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "endings_posix.h"
#include "files_posix.h"

namespace trace {

namespace recorder {

Ticks g_start = 0;

namespace {

// 0 not recording, 1 recording, 2 being written, 3 written.
std::atomic<int> g_state{0};
// Never freed: a signal may end the run while exit runs.
const char* g_path = "";    // as the user named it
// The target's folder and name, links resolved; made at first use, since
// the start-up runs before this file's initialisers.
files::Target& Target() {
    static auto* target = new files::Target();
    return *target;
}
int g_placeholder = -1;     // the placeholder under the target's name, locked
const char* g_placeholderText = "";

// A whole trace of ours: it starts with the signature and ends as the
// writer ends every file. A file that only starts so is someone's.
bool IsOurs(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    constexpr char kEnd[] = "]}\n";
    constexpr std::size_t kSignatureBytes = sizeof kSignature - 1, kEndBytes = sizeof kEnd - 1;
    if (status.st_size < static_cast<off_t>(kSignatureBytes + kEndBytes)) return false;
    char start[kSignatureBytes], end[kEndBytes];
    return pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
           std::memcmp(start, kSignature, sizeof start) == 0 &&
           pread(fd, end, sizeof end, status.st_size - static_cast<off_t>(sizeof end)) ==
               static_cast<ssize_t>(sizeof end) &&
           std::memcmp(end, kEnd, sizeof end) == 0;
}

// What the target's name holds now: still our placeholder, as written?
files::AtName WhatIsAtTarget() {
    struct stat there, mine;
    if (fstatat(Target().folder, Target().name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? files::AtName::Nothing : files::AtName::Other;
    if (fstat(g_placeholder, &mine) != 0 || there.st_dev != mine.st_dev || there.st_ino != mine.st_ino)
        return files::AtName::Other;
    std::size_t size = std::strlen(g_placeholderText);
    if (mine.st_size != static_cast<off_t>(size)) return files::AtName::Other;
    std::string bytes(size, '\0');
    if (pread(g_placeholder, bytes.data(), size, 0) != static_cast<ssize_t>(size) || bytes != g_placeholderText)
        return files::AtName::Other;
    return files::AtName::Replaceable;
}

// Address space kept back for the writer, given up when it finds none
// left: a program that used up its limit (thread stacks under ulimit -v)
// still gets its trace. Small, so that it costs a program under such a
// limit less than one thread's stack.
constexpr std::size_t kWriterReserve = 4 << 20;
void* g_reserve = MAP_FAILED;

Written WriteInto(int fd, Ticks end) {
    files::FileSizeSignalHeld held; // past a file-size limit: EFBIG, not the end of the program
    Written written{false, ENOMEM, 0};
    for (int attempt = 0; attempt < 2 && written.error == ENOMEM && !written.ok; ++attempt) {
        try {
            written = WriteTrace(fd, end);
            if (written.ok && fsync(fd) != 0) written = Written{false, errno, written.events};
        } catch (const std::bad_alloc&) {
            written = Written{false, ENOMEM, 0};
            if (g_reserve == MAP_FAILED || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) break;
            munmap(g_reserve, kWriterReserve);
            g_reserve = MAP_FAILED;
        }
    }
    return written;
}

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
    Ticks end = clock::Stop();
    SetOn(false);
    const char* program = ProgramName();

    files::NewFile file;
    if (files::FolderRemoved(Target())) {
        std::fprintf(stderr, words::Tr("%s: trace: cannot write %s: its folder was removed\n"), program,
                     g_path);
    } else if (file = files::CreateBeside(Target(), "trace"); file.fd < 0) {
        std::fprintf(stderr, words::Tr("%s: trace: cannot write %s: %s\n"), program, g_path, words::SystemError(errno));
    } else if (Written written = WriteInto(file.fd, end); !written.ok) {
        std::fprintf(stderr, words::Tr("%s: trace: writing %s failed: %s; the file is left as it was\n"), program,
                     g_path, words::SystemError(written.error));
        files::Discard(Target(), file);
    } else {
        files::AtName there = WhatIsAtTarget();
        files::Settled settled = files::Settle(Target(), file, there);
        if (settled.ok && !settled.beside) {
            std::fprintf(stderr,
                         words::TrPlural("%s: trace of %" PRIu64 " event written to %s\n",
                                         "%s: trace of %" PRIu64 " events written to %s\n", written.events),
                         program, written.events, g_path);
        } else if (!settled.beside) {
            const char* why = files::FolderRemoved(Target()) ? words::Tr("its folder was removed")
                                                             : words::SystemError(settled.error);
            std::fprintf(stderr, words::Tr("%s: trace: cannot write %s: %s\n"), program, g_path, why);
        } else if (!settled.ok) {
            std::fprintf(stderr, words::Tr("%s: trace: %s changed during the run and is left as it is; "
                                 "no name beside it could be written: %s\n"),
                         program, g_path, words::SystemError(settled.error));
        } else {
            std::fprintf(stderr,
                         words::TrPlural("%s: trace: %s changed during the run and is left as it is; "
                                         "trace of %" PRIu64 " event written to %s\n",
                                         "%s: trace: %s changed during the run and is left as it is; "
                                         "trace of %" PRIu64 " events written to %s\n",
                                         written.events),
                         program, g_path, written.events, settled.shown.c_str());
        }
        files::Discard(Target(), file);
    }
    close(g_placeholder); // and with it the lock
    g_placeholder = -1;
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

bool Refuse(const char* path, const std::string& why) {
    std::fprintf(stderr, words::Tr("%s: trace: %s: %s; running without a trace\n"), ProgramName(), path,
                 why.c_str());
    return false;
}

std::string Reason(const char* what) {
    return std::string(what) + ": " + words::SystemError(errno);
}

// Finds the target (a symbolic link resolved), checks that it is absent or
// a trace of ours that no other program is writing, and puts the locked
// placeholder under its name. False, with one line, when tracing is off.
bool OpenTarget(const char* path) {
    int old = -1;
    std::string why = files::Open(path, &Target(), &old);
    if (!why.empty()) return Refuse(path, why);
    bool replace = false;
    if (old >= 0) {
        if (flock(old, LOCK_EX | LOCK_NB) != 0) {
            close(old);
            return Refuse(path, words::Tr("another program is writing its trace to it"));
        }
        if (!IsOurs(old)) {
            close(old);
            return Refuse(path, words::Tr("the file exists and is not a trace of ours, so it is left as it is "
                                          "(remove it or name another file)"));
        }
        replace = true;
    }

    // Locked before it has a name, so no other program finds it unlocked.
    g_placeholderText = strdup(PlaceholderText().c_str());
    files::NewFile placeholder = files::CreateBeside(Target(), "placeholder");
    bool ok = placeholder.fd >= 0 && flock(placeholder.fd, LOCK_EX | LOCK_NB) == 0 &&
              files::WriteAllAt(placeholder.fd, g_placeholderText) &&
              files::Place(Target(), placeholder, Target().name, replace);
    if (!ok) {
        std::string reason = errno == EEXIST ? std::string(words::Tr("a file of that name appeared meanwhile"))
                                             : Reason(words::Tr("cannot write it"));
        files::Discard(Target(), placeholder);
        if (old >= 0) close(old);
        return Refuse(path, reason);
    }
    if (old >= 0) close(old); // no longer under the name
    g_placeholder = placeholder.fd;
    return true;
}

__attribute__((constructor)) void StartRecording() {
    const char* path = settings::Value(settings::Named("THREAD_DEMOS_TRACE"));
    if (path == nullptr) return;
    constexpr const settings::Setting& limit = settings::Named("THREAD_DEMOS_TRACE_LIMIT");
    static_assert(limit.least == kChunkRecords * 8 && limit.fallback == kDefaultLimit);
    settings::Number asked = settings::ReadNumber(limit);
    if (!asked.valid)
        std::fprintf(stderr, words::Tr("%s: trace: %s; using %u\n"), ProgramName(),
                     settings::NotInRange(limit).c_str(), kDefaultLimit);
    g_limit = static_cast<unsigned>(asked.value);
    g_chunkBudget = g_limit / kChunkRecords;
    g_threadChunkCap = std::max(1u, g_chunkBudget / 8);

    if (!OpenTarget(path)) return;
    g_reserve = mmap(nullptr, kWriterReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    g_path = strdup(path);
    g_start = clock::Start();
    g_state.store(1);
    SetOn(true);
    std::atexit(FinishAtExit);
    endings::At(endings::Step::Trace, detail::Finish);
    endings::Watch();
    detail::ThreadStarted(nullptr);
    detail::ThreadRole(WORDS_LATER("main thread"));
}

} // namespace

} // namespace recorder

} // namespace trace
