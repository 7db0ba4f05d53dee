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

namespace trace {

namespace recorder {

Ticks g_start = 0;

namespace {

// 0 not recording, 1 recording, 2 being written, 3 written.
std::atomic<int> g_state{0};
// Never freed: a signal may end the run while exit runs.
const char* g_path = "";    // as the user named it
const char* g_name = "";    // the target's name in its folder, links resolved
int g_folder = -1;          // the target's folder, kept open across a chdir
const char* g_folderShown = ""; // its path ending in '/', or "" for the working folder
int g_placeholder = -1;     // the placeholder under the target's name, locked
const char* g_placeholderText = "";

// A descriptor of ours never takes 0-2: with one of them closed, the
// program's own output would go into the trace, or its input come from it.
int Above2(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

bool WriteAllAt(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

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

// A file of ours in the target's folder, on its way to a name: unnamed
// (O_TMPFILE) where the file system allows, so a kill leaves nothing
// behind; else under a hidden temporary name.
struct NewFile {
    int fd = -1;
    std::string temporary; // empty while unnamed
};

std::string TemporaryName(const char* what) {
    return "." + std::string(g_name) + "." + what + "-" + std::to_string(getpid());
}

NewFile CreateBeside(const char* what) {
    NewFile file; // the modes as the umask leaves them, as for any file the program makes
    file.fd = Above2(openat(g_folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (file.fd >= 0) return file;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return file;
    file.temporary = TemporaryName(what);
    unlinkat(g_folder, file.temporary.c_str(), 0); // ours from a run that was killed
    file.fd = Above2(openat(g_folder, file.temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    return file;
}

void Discard(NewFile& file) {
    if (!file.temporary.empty()) unlinkat(g_folder, file.temporary.c_str(), 0);
    if (file.fd >= 0) close(file.fd);
    file = NewFile{};
}

// Puts the file under name: over what is there when replace, else only
// where nothing is (EEXIST otherwise).
bool Place(NewFile& file, const std::string& name, bool replace) {
    if (file.temporary.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        if (!replace) return linkat(AT_FDCWD, self.c_str(), g_folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        file.temporary = TemporaryName("new");
        unlinkat(g_folder, file.temporary.c_str(), 0);
        if (linkat(AT_FDCWD, self.c_str(), g_folder, file.temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            file.temporary.clear();
            return false;
        }
    }
    bool placed = replace ? renameat(g_folder, file.temporary.c_str(), g_folder, name.c_str()) == 0
                          : renameat2(g_folder, file.temporary.c_str(), g_folder, name.c_str(), RENAME_NOREPLACE) == 0;
    if (placed) file.temporary.clear();
    return placed;
}

enum class AtTarget { Placeholder, Nothing, Other };

// What the target's name holds now: still our placeholder, as written?
AtTarget WhatIsAtTarget() {
    struct stat there, mine;
    if (fstatat(g_folder, g_name, &there, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? AtTarget::Nothing : AtTarget::Other;
    if (fstat(g_placeholder, &mine) != 0 || there.st_dev != mine.st_dev || there.st_ino != mine.st_ino)
        return AtTarget::Other;
    std::size_t size = std::strlen(g_placeholderText);
    if (mine.st_size != static_cast<off_t>(size)) return AtTarget::Other;
    std::string bytes(size, '\0');
    if (pread(g_placeholder, bytes.data(), size, 0) != static_cast<ssize_t>(size) || bytes != g_placeholderText)
        return AtTarget::Other;
    return AtTarget::Placeholder;
}

// A name beside the target for a trace that may not replace it:
// "t.json" gives "t-<pid>.json", then "t-<pid>-2.json" and so on.
std::string BesideName(int attempt) {
    std::string name = g_name;
    std::size_t dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    std::string tag = "-" + std::to_string(getpid()) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    return name.substr(0, dot) + tag + name.substr(dot);
}

// Address space kept back for the writer, given up when it finds none
// left: a program that used up its limit (thread stacks under ulimit -v)
// still gets its trace. Small, so that it costs a program under such a
// limit less than one thread's stack.
constexpr std::size_t kWriterReserve = 4 << 20;
void* g_reserve = MAP_FAILED;

Written WriteInto(int fd, Ticks end) {
    // Past a file-size limit the write must fail (EFBIG), not end the
    // program: SIGXFSZ is held back in this thread, and one it raised is
    // taken before the mask is put back.
    sigset_t fileSize, previous;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &fileSize, &previous);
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
    if (!sigismember(&previous, SIGXFSZ)) {
        struct timespec now {};
        while (sigtimedwait(&fileSize, nullptr, &now) == SIGXFSZ) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

    struct stat folder;
    NewFile file;
    if (fstat(g_folder, &folder) == 0 && folder.st_nlink == 0) {
        std::fprintf(stderr, "%s: trace: cannot write %s: its folder was removed\n", program, g_path);
    } else if (file = CreateBeside("trace"); file.fd < 0) {
        std::fprintf(stderr, "%s: trace: cannot write %s: %s\n", program, g_path, std::strerror(errno));
    } else if (Written written = WriteInto(file.fd, end); !written.ok) {
        std::fprintf(stderr, "%s: trace: writing %s failed: %s; the file is left as it was\n", program, g_path,
                     std::strerror(written.error));
        Discard(file);
    } else {
        // Checked at the rename: what appeared or changed meanwhile is kept.
        AtTarget there = WhatIsAtTarget();
        bool placed = there != AtTarget::Other && Place(file, g_name, there == AtTarget::Placeholder);
        if (placed) {
            fsync(g_folder); // the new name lasts a power cut; a folder opened only by path cannot
            std::fprintf(stderr, "%s: trace of %" PRIu64 " events written to %s\n", program, written.events,
                         g_path);
        } else if (there != AtTarget::Other && errno != EEXIST) {
            const char* why = std::strerror(errno);
            if (fstat(g_folder, &folder) == 0 && folder.st_nlink == 0) why = "its folder was removed";
            std::fprintf(stderr, "%s: trace: cannot write %s: %s\n", program, g_path, why);
        } else { // changed, or a file appeared under the name just now
            std::string beside;
            int error = 0;
            for (int attempt = 1; attempt <= 100 && beside.empty(); ++attempt) {
                if (Place(file, BesideName(attempt), false)) beside = BesideName(attempt);
                else if ((error = errno) != EEXIST) break;
            }
            if (beside.empty())
                std::fprintf(stderr, "%s: trace: %s changed during the run and is left as it is; "
                                     "no name beside it could be written: %s\n",
                             program, g_path, std::strerror(error));
            else
                std::fprintf(stderr, "%s: trace: %s changed during the run and is left as it is; "
                                     "trace of %" PRIu64 " events written to %s%s\n",
                             program, g_path, written.events, g_folderShown, beside.c_str());
        }
        Discard(file);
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
    std::fprintf(stderr, "%s: trace: %s: %s; running without a trace\n", ProgramName(), path,
                 why.c_str());
    return false;
}

std::string Reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Finds the target (a symbolic link resolved), checks that it is absent or
// a trace of ours that no other program is writing, and puts the locked
// placeholder under its name. False, with one line, when tracing is off.
bool OpenTarget(const char* path) {
    std::string target = path;
    struct stat status;
    if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path, resolved) == nullptr)
            return Refuse(path, "a symbolic link that leads to no file, so nothing is made where it points");
        target = resolved;
    }
    std::size_t slash = target.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Refuse(path, "not a regular file");
    g_folder = Above2(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (g_folder < 0) g_folder = Above2(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (g_folder < 0) return Refuse(path, Reason("cannot open it"));
    g_name = strdup(name.c_str());
    g_folderShown = strdup(slash == std::string::npos ? "" : target.substr(0, slash + 1).c_str());

    int old = -1;
    bool replace = false;
    if (fstatat(g_folder, g_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(status.st_mode)) return Refuse(path, "cannot open it: Is a directory");
        if (!S_ISREG(status.st_mode)) return Refuse(path, "not a regular file");
        old = Above2(openat(g_folder, g_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (old < 0) return Refuse(path, Reason("cannot open it"));
        if (flock(old, LOCK_EX | LOCK_NB) != 0) {
            close(old);
            return Refuse(path, "another program is writing its trace to it");
        }
        if (!IsOurs(old)) {
            close(old);
            return Refuse(path, "the file exists and is not a trace of ours, so it is left as it is "
                                "(remove it or name another file)");
        }
        replace = true;
    } else if (errno != ENOENT) {
        return Refuse(path, Reason("cannot open it"));
    }

    // Locked before it has a name, so no other program finds it unlocked.
    g_placeholderText = strdup(PlaceholderText().c_str());
    NewFile placeholder = CreateBeside("placeholder");
    bool ok = placeholder.fd >= 0 && flock(placeholder.fd, LOCK_EX | LOCK_NB) == 0 &&
              WriteAllAt(placeholder.fd, g_placeholderText) && Place(placeholder, g_name, replace);
    if (!ok) {
        std::string why = errno == EEXIST ? "a file of that name appeared meanwhile" : Reason("cannot write it");
        Discard(placeholder);
        if (old >= 0) close(old);
        return Refuse(path, why);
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
        std::fprintf(stderr, "%s: trace: %s; using %u\n", ProgramName(), settings::NotInRange(limit).c_str(),
                     kDefaultLimit);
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
    detail::ThreadRole("main thread");
}

} // namespace

} // namespace recorder

} // namespace trace
