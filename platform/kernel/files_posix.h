// Files the layer writes at the end of a run (a trace, a schedule, a
// session): the destination checked before the run, the file written beside
// it, synced and renamed into place, and nothing of anyone else's replaced.
// Private to the kernel layer.
#pragma once

#include <csignal>
#include <string>

#include <sys/types.h>

#pragma GCC visibility push(hidden)

namespace files {

// A descriptor of ours never takes 0-2: with one of them closed, the
// program's own output would go into our file, or its input come from it.
int Above2(int fd);

bool WriteAllAt(int fd, const std::string& text);

// Where a file goes: its folder, kept open across a chdir, and its name
// there, a symbolic link resolved.
struct Target {
    std::string path;        // as the user named it
    std::string name;
    std::string folderShown; // the folder's path ending in '/', or "" for the working folder
    int folder = -1;
};

// Opens the target's folder. "" when it can be written to, else why not (a
// symbolic link to nowhere, a missing folder, a name that is a folder or not
// a regular file). *existing is the file under the name, opened for reading,
// or -1 when there is none; the caller closes it.
std::string Open(const std::string& path, Target* target, int* existing);

// The same file for two outputs: the paths lead to one name in one folder.
bool SameDestination(const std::string& a, const std::string& b);

// A file of ours in the target's folder, on its way to a name: unnamed
// (O_TMPFILE) where the file system allows, so a kill leaves nothing
// behind; else under a hidden temporary name.
struct NewFile {
    int fd = -1;
    std::string temporary; // empty while unnamed
};

NewFile CreateBeside(const Target& target, const char* what);
void Discard(const Target& target, NewFile& file);
// Puts the file under name: over what is there when replace, else only
// where nothing is (EEXIST otherwise).
bool Place(const Target& target, NewFile& file, const std::string& name, bool replace);
bool FolderRemoved(const Target& target);

// What the target's name holds when the file is to be placed.
enum class AtName { Replaceable, Nothing, Other };

// Where a written and synced file went.
struct Settled {
    bool ok = false;
    bool beside = false; // the name was taken meanwhile: under a name of its own
    std::string shown;   // where it went, as a person would find it
    int error = 0;
};

// Places the file under the target's name, or beside it when that name
// holds something else now ("t.json" gives "t-<pid>.json", then
// "t-<pid>-2.json"), and syncs the folder.
Settled Settle(const Target& target, NewFile& file, AtName there);

// SIGXFSZ held back in this thread while it lives: past a file-size limit a
// write fails with EFBIG, and does not end the program.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld();
    ~FileSizeSignalHeld();
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t previous_;
};

// A series of schedules writes many files in a row: each is then not synced
// on its own, and the series syncs their file system once, before its
// summary, which names them; a folder once tried is not tried again.
void InSeries();
bool IsInSeries();

// A file of this process's own: written beside, synced and renamed, for a
// format whose files start with `signature` (only such a file is replaced).
class Output {
public:
    // "" when the file can go there, else why not.
    std::string Check(const std::string& path);
    bool Checked(const std::string& path) const { return checked_ && target_.path == path; }
    // Writes text; false with errno and *why when it could not. *shown is
    // where the file went.
    Settled Write(const std::string& text);
    // what: the format's name for a person ("a schedule file").
    Output(const char* signature, const char* what) : signature_(signature), what_(what) {}

private:
    bool IsOurs(int fd) const;
    const char* signature_;
    const char* what_;
    Target target_;
    bool checked_ = false;
    bool existed_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace files

#pragma GCC visibility pop
