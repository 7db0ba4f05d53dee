// Checked, whole writes of the layer's files: see files_posix.h.

#include "files_posix.h"
#include "words.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

// Keeps the layer's files off descriptors 0 to 2: if the program was started with standard output
// closed, open could return 1, and whatever it prints would land in the file. A negative fd passes
// through with errno untouched, so calls can wrap open directly.
int Above2(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, and callers report why fcntl failed.
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// Writes from offset 0 whatever the file position is, going on after a short write: of 10 bytes
// with 4 taken, the next call writes 6 at offset 4. Empty text succeeds without a call.
bool WriteAllAt(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A return of 0 sets no errno, so the caller would report a stale one.
            if (wrote == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

namespace {

// Reads errno when called, so it belongs right after the call that failed.
std::string Reason(const char* what) {
    return std::string(what) + ": " + words::SystemError(errno);
}

// For "t.json", "new" and process 42 this gives ".t.json.new-42". It lies in the target's own
// folder, so the later rename stays within one directory.
std::string TemporaryName(const Target& target, const char* what) {
    return "." + target.name + "." + what + "-" + std::to_string(getpid());
}

// "t.json" gives "t-<pid>.json", then "t-<pid>-2.json" and so on.
std::string BesideName(const Target& target, int attempt) {
    std::string name = target.name;
    std::size_t dot = name.find_last_of('.');
    // A dot in front is no extension: ".notes" in process 42 becomes ".notes-42", while "t.json"
    // at attempt 2 becomes "t-42-2.json".
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    std::string tag = "-" + std::to_string(getpid()) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    return name.substr(0, dot) + tag + name.substr(dot);
}

// The path as it is found: a link resolved, else the folder resolved.
std::string Resolved(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    std::size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // realpath fails for a file not made yet, so the folder alone is resolved and the name put
    // back behind it.
    if (realpath(folder.c_str(), resolved) == nullptr) return path;
    return std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + name;
}

} // namespace

// Returns an empty string on success, else the reason to show. On success *existing is a
// descriptor the caller closes, or -1 if nothing has the name. The folder stays open in target, so
// later steps work in that same folder even if its path is renamed.
std::string Open(const std::string& path, Target* target, int* existing) {
    *existing = -1;
    target->path = path;
    std::string resolved = path;
    struct stat status;
    // Without resolving the link, the rename in Place would replace the link itself and leave the
    // file it points to as it was.
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        char buffer[PATH_MAX];
        if (realpath(path.c_str(), buffer) == nullptr)
            return words::Tr("a symbolic link that leads to no file, so nothing is made where it points");
        resolved = buffer;
    }
    // "out/t.json" splits into folder "out", name "t.json" and shown prefix "out/"; "/t.json" has
    // the folder "/", and a bare "t.json" the folder "." with an empty prefix.
    std::size_t slash = resolved.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : resolved.substr(0, slash);
    target->name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    target->folderShown = slash == std::string::npos ? "" : resolved.substr(0, slash + 1);
    if (target->name.empty() || target->name == "." || target->name == "..") return words::Tr("not a regular file");
    // A target opened before still holds its folder.
    if (target->folder >= 0) close(target->folder);
    target->folder = Above2(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_PATH needs no read permission on the folder, so one that may be entered and written but
    // not listed still works.
    if (target->folder < 0) target->folder = Above2(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (target->folder < 0) return Reason(words::Tr("cannot open it"));
    if (fstatat(target->folder, target->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(status.st_mode))
            return std::string(words::Tr("cannot open it")) + ": " + words::SystemError(EISDIR);
        // Checked before the open, whose O_NOFOLLOW and O_NONBLOCK cover a change in between: a
        // link is refused and a pipe does not block.
        if (!S_ISREG(status.st_mode)) return words::Tr("not a regular file");
        *existing = Above2(
            openat(target->folder, target->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (*existing < 0) return Reason(words::Tr("cannot open it"));
    } else if (errno != ENOENT) {
        return Reason(words::Tr("cannot open it"));
    }
    return "";
}

// Two existing files are compared by device and inode, so hard links and symbolic links to one
// file match. If either is missing, the resolved paths decide: "t.json" and "./t.json" are the
// same before the file exists.
bool SameDestination(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat first, second;
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return Resolved(a) == Resolved(b);
}

NewFile CreateBeside(const Target& target, const char* what) {
    NewFile file; // the modes as the umask leaves them, as for any file the program makes
    // A file made with O_TMPFILE has no name until Place links it, so a killed process leaves
    // nothing behind.
    file.fd = Above2(openat(target.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (file.fd >= 0) return file;
    // These errors can mean that O_TMPFILE is not supported here, and a named file is tried
    // instead. Others, such as EACCES, go back to the caller in errno with a negative fd.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return file;
    file.temporary = TemporaryName(target, what);
    unlinkat(target.folder, file.temporary.c_str(), 0); // ours from a run that was killed
    file.fd = Above2(openat(target.folder, file.temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    // Cleared so that Discard does not unlink a name this call did not create.
    if (file.fd < 0) file.temporary.clear();
    return file;
}

// Also called after a successful Place: temporary is empty by then, so the placed file stays and
// just the descriptor is closed.
void Discard(const Target& target, NewFile& file) {
    int error = errno;
    if (!file.temporary.empty()) unlinkat(target.folder, file.temporary.c_str(), 0);
    if (file.fd >= 0) close(file.fd);
    file = NewFile{};
    errno = error;
}

// Gives the finished file its name. Without replace, a taken name fails with EEXIST and is left
// alone. linkat cannot overwrite, so to replace, a nameless file first gets a temporary name and
// is then renamed over the old one in one step. After a failed rename the temporary name is kept
// for another try or for Discard.
bool Place(const Target& target, NewFile& file, const std::string& name, bool replace) {
    if (file.temporary.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        if (!replace)
            return linkat(AT_FDCWD, self.c_str(), target.folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        file.temporary = TemporaryName(target, "new");
        unlinkat(target.folder, file.temporary.c_str(), 0);
        if (linkat(AT_FDCWD, self.c_str(), target.folder, file.temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            file.temporary.clear();
            return false;
        }
    }
    bool placed = replace ? renameat(target.folder, file.temporary.c_str(), target.folder, name.c_str()) == 0
                          : renameat2(target.folder, file.temporary.c_str(), target.folder, name.c_str(),
                                      RENAME_NOREPLACE) == 0;
    if (placed) file.temporary.clear();
    return placed;
}

namespace {

bool g_inSeries = false;
// Device and inode identify the folder, by whichever path it was reached.
dev_t g_triedDevice = 0;
ino_t g_triedFolder = 0;

// True for the folder a series last tried: it took a file of ours then.
bool TriedInSeries(const Target& target) {
    struct stat folder;
    return g_inSeries && fstat(target.folder, &folder) == 0 && folder.st_dev == g_triedDevice &&
           folder.st_ino == g_triedFolder;
}

void NoteTried(const Target& target) {
    struct stat folder;
    if (!g_inSeries || fstat(target.folder, &folder) != 0) return;
    g_triedDevice = folder.st_dev;
    g_triedFolder = folder.st_ino;
}

} // namespace

void InSeries() {
    g_inSeries = true;
}

bool IsInSeries() {
    return g_inSeries;
}

bool FolderRemoved(const Target& target) {
    struct stat folder;
    // A removed folder that is still held open has a link count of 0.
    return fstat(target.folder, &folder) == 0 && folder.st_nlink == 0;
}

// Tries the target's own name unless something foreign is there, then names beside it. EEXIST
// alone leads from the first to the second; another error ends the attempt.
Settled Settle(const Target& target, NewFile& file, AtName there) {
    Settled settled;
    if (there != AtName::Other && Place(target, file, target.name, there == AtName::Replaceable)) {
        if (!g_inSeries) fsync(target.folder); // the new name lasts a power cut; a folder opened only by path cannot
        settled.ok = true;
        settled.shown = target.path;
        return settled;
    }
    if (there != AtName::Other && errno != EEXIST) {
        settled.error = errno;
        return settled;
    }
    // Changed, or a file appeared under the name just now.
    settled.beside = true;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string name = BesideName(target, attempt);
        if (Place(target, file, name, false)) {
            if (!g_inSeries) fsync(target.folder);
            settled.ok = true;
            settled.shown = target.folderShown + name;
            return settled;
        }
        // A taken name leads to the next attempt; any other error would likely meet each name
        // alike.
        if ((settled.error = errno) != EEXIST) break;
    }
    return settled;
}

// By default SIGXFSZ ends the process when a write passes the file size limit. Blocked, the write
// fails with EFBIG instead, which can be reported.
FileSizeSignalHeld::FileSizeSignalHeld() {
    sigset_t fileSize;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &fileSize, &previous_);
}

// A SIGXFSZ the writes raised is taken before the mask is put back.
FileSizeSignalHeld::~FileSizeSignalHeld() {
    int error = errno;
    // If the caller had it blocked already, a pending one may be the caller's and stays pending.
    if (!sigismember(&previous_, SIGXFSZ)) {
        sigset_t fileSize;
        sigemptyset(&fileSize);
        sigaddset(&fileSize, SIGXFSZ);
        // A zero timeout: the loop takes what is pending and does not wait.
        struct timespec now {};
        while (sigtimedwait(&fileSize, nullptr, &now) == SIGXFSZ) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
}

// A file shorter than the signature, an empty one included, gives a short read and so is not ours.
bool Output::IsOurs(int fd) const {
    std::size_t size = std::strlen(signature_);
    std::string start(size, '\0');
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
           pread(fd, start.data(), size, 0) == static_cast<ssize_t>(size) && start == signature_;
}

// Finds out before the work whether the path can be written, and remembers the identity of a file
// of ours for Write to compare with.
std::string Output::Check(const std::string& path) {
    checked_ = false;
    int existing = -1;
    std::string why = Open(path, &target_, &existing);
    if (!why.empty()) return why;
    existed_ = existing >= 0;
    if (existed_) {
        struct stat status;
        bool ours = IsOurs(existing) && fstat(existing, &status) == 0;
        if (ours) device_ = status.st_dev, inode_ = status.st_ino;
        close(existing);
        if (!ours)
            return words::Printed(words::Tr("the file exists and is not %s, so it is left as it is "
                                            "(remove it or name another file)"),
                                  words::Tr(what_));
    }
    // The folder takes a file of ours: tried now, not found at the end.
    if (TriedInSeries(target_)) {
        checked_ = true;
        return "";
    }
    NewFile trial = CreateBeside(target_, "check");
    if (trial.fd < 0) return Reason(words::Tr("cannot write it"));
    Discard(target_, trial);
    NoteTried(target_);
    checked_ = true;
    return "";
}

// The text is complete, and outside a series synced, before the file gets its name, so a failure
// on the way leaves the old file whole. Uses the folder and identity that Check stored.
Settled Output::Write(const std::string& text) {
    Settled failed;
    if (FolderRemoved(target_)) {
        failed.error = ENOENT;
        return failed;
    }
    FileSizeSignalHeld held;
    NewFile file = CreateBeside(target_, "new");
    if (file.fd < 0 || !WriteAllAt(file.fd, text) || (!g_inSeries && fsync(file.fd) != 0)) {
        failed.error = errno;
        Discard(target_, file);
        return failed;
    }
    // Checked at the rename: what appeared or changed meanwhile is kept.
    AtName there = AtName::Nothing;
    struct stat status;
    if (fstatat(target_.folder, target_.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        // Assumed foreign until type, device, inode and signature all match.
        there = AtName::Other;
        if (existed_ && S_ISREG(status.st_mode) && status.st_dev == device_ && status.st_ino == inode_) {
            int now = Above2(openat(target_.folder, target_.name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (now >= 0) {
                // The signature is read again because another program may have rewritten the same
                // inode in place since Check.
                if (IsOurs(now)) there = AtName::Replaceable;
                close(now);
            }
        }
    } else if (errno != ENOENT) {
        there = AtName::Other;
    }
    Settled settled = Settle(target_, file, there);
    Discard(target_, file);
    // The rename put a new inode under the name; with the old identity kept, the next Write would
    // take its own file for a foreign one and go beside it. A file placed beside leaves the
    // identity unchanged.
    if (settled.ok && !settled.beside) {
        // What is there now is this file: a later write replaces it.
        struct stat mine;
        if (fstatat(target_.folder, target_.name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) == 0)
            existed_ = true, device_ = mine.st_dev, inode_ = mine.st_ino;
    }
    return settled;
}

} // namespace files
