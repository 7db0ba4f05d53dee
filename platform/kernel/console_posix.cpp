// The console's key read of win32.h (_getch) on a POSIX terminal.
//
// [X] one key, without echo and without Enter
// [X] a key that sends several bytes (an arrow or function key's escape
//     sequence, a UTF-8 character, Alt with a key) is read whole, so none of
//     it is left for the shell
// [X] a signal that ends the program during the read puts the terminal back
//     first and still ends it; Ctrl+Z puts it back while stopped and the key
//     mode returns on continue
// [X] two programs reading keys from one terminal take turns (a lock on the
//     terminal's device), so neither saves the other's key mode as the
//     user's
// [X] the terminal goes back first at every ending of the process
//     (endings_posix.h), before a session or a trace is written
// [X] standard input not a terminal: one byte, EOF at the end of input
// [ ] the key's value is its first byte: no scan codes, no wide characters

#include "win32.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "console_posix.h"
#include "endings_posix.h"

namespace {

constexpr int kEscape = 0x1B;

// The bytes of one key arrive together, but a remote terminal may split
// them; a byte that takes longer than this belongs to another key (and a
// lone Escape is the Esc key).
constexpr int kKeyBytesWithinMs = 100;

// Waits in poll, with no time limit for -1, before it reads: ThreadSanitizer
// runs a handler it deferred only in calls it knows to block, which poll is
// and read is not, so a signal that came just before a plain read would
// wait for the key.
int ReadByte(int timeoutMs) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready;
    do ready = poll(&input, 1, timeoutMs);
    while (ready == -1 && errno == EINTR);
    if (ready <= 0) return -1;
    unsigned char byte;
    ssize_t got;
    do got = read(STDIN_FILENO, &byte, 1);
    while (got == -1 && errno == EINTR);
    return got == 1 ? byte : -1;
}

int ReadFollowingByte() {
    return ReadByte(kKeyBytesWithinMs);
}

// The continuation bytes a UTF-8 lead byte announces.
int ContinuationBytes(int lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

void SkipCharacterRest(int lead) {
    for (int left = ContinuationBytes(lead); left > 0; --left) {
        int byte = ReadFollowingByte();
        if (byte < 0 || (byte & 0xC0) != 0x80) return;
    }
}

// What follows an Escape: a control sequence (ESC [ parameters final), a
// single-shift one (ESC O final, as keypads send), the Linux console's
// ESC [ [ letter for F1..F5, or Alt with one key.
void SkipEscapeRest() {
    int next = ReadFollowingByte();
    if (next == kEscape) next = ReadFollowingByte(); // Alt with a key that sends a sequence
    if (next < 0) return;
    if (next == '[' || next == 'O') {
        int byte = ReadFollowingByte();
        if (next == '[' && byte == '[') {
            ReadFollowingByte();
            return;
        }
        while (byte >= 0x20 && byte <= 0x3F) byte = ReadFollowingByte(); // up to the final byte
        return;
    }
    SkipCharacterRest(next);
}

int ReadKey() {
    int first = ReadByte(-1);
    if (first < 0) return EOF;
    if (first == kEscape) SkipEscapeRest();
    else SkipCharacterRest(first);
    return first;
}

// ---------------------------------------------------------------------------
// The terminal while a key is awaited. The handlers touch only what is set
// before they are installed, and call only tcgetpgrp, getpgrp, tcsetattr, flock,
// sigaction, raise and pthread_sigmask, which are safe in a signal handler.

struct termios g_userMode; // the terminal as the user had it
struct termios g_keyMode;  // no echo, no line input
// Lock-free, so safe in a handler; the ending's watcher thread reads the
// modes only after it took the flag, and the key read changes them only
// while it holds g_modeLock, which the watcher takes too.
std::atomic<int> g_inKeyMode{0};
std::mutex g_modeLock;
bool g_ending = false; // the process ends: no key mode again (under g_modeLock)
volatile sig_atomic_t g_turn = -1; // the terminal's device, locked while this read has its turn

struct sigaction g_previous[NSIG];
bool g_replaced[NSIG];

// Signals whose default is to stop, continue or do nothing are not ending
// ones; SIGKILL and SIGSTOP cannot be caught.
bool EndsByDefault(int signal) {
    switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

// Only the foreground may set the terminal's modes: from the background
// tcsetattr would stop the program (SIGTTOU) inside a handler. A terminal
// that is not the controlling one has no foreground.
bool InForeground() {
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == -1 || foreground == getpgrp();
}

void UnblockOnly(int signal) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

void SetDefault(int signal) {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
}

// An ending signal: the terminal goes back, then the signal ends the
// program as it would have, so its exit status tells the same.
void EndWithTerminalBack(int signal) {
    g_inKeyMode.store(0);
    if (InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_userMode);
    SetDefault(signal);
    raise(signal);
    UnblockOnly(signal); // the program ends here
}

// Ctrl+Z: stopped, the terminal is the user's (the shell's prompt echoes)
// and so is the turn, for a program started meanwhile; continued in the
// foreground, the key mode returns (in the background the read stops the
// program again, SIGTTIN, until it is brought to the front).
void StopWithTerminalBack(int) {
    int savedErrno = errno;
    if (InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_userMode);
    if (g_turn >= 0) flock(g_turn, LOCK_UN);
    struct sigaction ours;
    sigaction(SIGTSTP, nullptr, &ours);
    SetDefault(SIGTSTP);
    raise(SIGTSTP);
    UnblockOnly(SIGTSTP); // stopped here until continued
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    // Not waited for: another program reading keys now keeps its turn.
    if (g_turn >= 0) flock(g_turn, LOCK_EX | LOCK_NB);
    if (g_inKeyMode && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_keyMode);
    errno = savedErrno;
}

// Continued after any stop (SIGSTOP too): the shell may have set the
// terminal its own way meanwhile.
void KeyModeAgain(int) {
    int savedErrno = errno;
    if (g_inKeyMode && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_keyMode);
    errno = savedErrno;
}

void (*HandlerFor(int signal))(int) {
    if (signal == SIGTSTP) return StopWithTerminalBack;
    if (signal == SIGCONT) return KeyModeAgain;
    return EndsByDefault(signal) ? EndWithTerminalBack : nullptr;
}

// The signals a key read may take over. SIGTTOU is not among them: blocked,
// it would let a program in the background change the terminal.
sigset_t Takeable() {
    sigset_t takeable;
    sigemptyset(&takeable);
    for (int signal = 1; signal < NSIG; ++signal)
        if (HandlerFor(signal) != nullptr) sigaddset(&takeable, signal);
    return takeable;
}

// Takes over the signals that are at their default: one the program ignores
// or handles itself stays so. Handlers block all of them, so they never nest.
void TakeOverSignals() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal = 1; signal < NSIG; ++signal) {
        g_replaced[signal] = false;
        if (HandlerFor(signal) == nullptr) continue;
        if (sigaction(signal, nullptr, &g_previous[signal]) != 0) continue; // reserved by the system
        if (!(g_previous[signal].sa_flags & SA_SIGINFO) && g_previous[signal].sa_handler == SIG_DFL)
            sigaddset(&taken, signal);
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!sigismember(&taken, signal)) continue;
        struct sigaction handler = {};
        handler.sa_handler = HandlerFor(signal);
        handler.sa_mask = taken;
        handler.sa_flags = SA_RESTART;
        g_replaced[signal] = sigaction(signal, &handler, nullptr) == 0;
    }
}

void GiveBackSignals() {
    for (int signal = 1; signal < NSIG; ++signal)
        if (g_replaced[signal]) sigaction(signal, &g_previous[signal], nullptr);
}

// The program may also end through exit() on another thread.
void TerminalBackAtExit() {
    std::lock_guard lock(g_modeLock);
    if (g_inKeyMode.exchange(0)) tcsetattr(STDIN_FILENO, TCSANOW, &g_userMode);
}

std::mutex g_keyReadLock; // one key read at a time owns the terminal's modes

// The terminal's own device file, whichever name standard input was opened
// by: /dev/tty names the controlling terminal, whose real device the
// kernel tells (TIOCGDEV); other programs on it may have opened either.
std::string TerminalDevice() {
#ifdef TIOCGDEV
    unsigned int device = 0;
    if (ioctl(STDIN_FILENO, TIOCGDEV, &device) == 0) {
        unsigned int major = gnu_dev_major(device), minor = gnu_dev_minor(device);
        if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
        if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor); // a virtual console
        if (major == 4) return "/dev/ttyS" + std::to_string(minor - 64);            // a serial line
    }
#endif
    char name[256];
    if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0) return name;
    return {};
}

// Another program's key read on the same terminal (a second Quillet in the
// same shell job) would find the terminal in its key mode and keep that as
// the user's: the key reads of all programs take turns through an flock
// of the terminal's device. Without it (no device file to open) the read
// goes on alone, as before. Returns the descriptor to close, or -1.
int TakeTerminalTurn(int stopFd = -1) {
    std::string device = TerminalDevice();
    if (device.empty()) return -1;
    int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fd <= 2) { // standard descriptors stay the program's
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        close(fd);
        return -1;
    }
    int taken;
    if (stopFd < 0) {
        do taken = flock(fd, LOCK_EX);
        while (taken != 0 && errno == EINTR);
    } else {
        // Polled, so that what stopFd tells (an ending) is not kept waiting.
        while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK) {
            pollfd stop{stopFd, POLLIN, 0};
            if (poll(&stop, 1, 20) > 0) break;
        }
    }
    if (taken != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Not from a handler: the handlers give it back themselves.
void console::GiveTerminalBack() {
    std::lock_guard lock(g_modeLock);
    g_ending = true;
    if (g_inKeyMode.exchange(0) && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_userMode);
}

int console::TakeTurn(int stopFd) {
    return TakeTerminalTurn(stopFd);
}

void console::GiveTurnBack(int turn) {
    if (turn >= 0) close(turn);
}

namespace {

__attribute__((constructor)) void TerminalFirstAtTheEnd() {
    endings::At(endings::Step::Terminal, console::GiveTerminalBack);
}

} // namespace

extern "C" int _getch(void) {
    std::lock_guard lock(g_keyReadLock);
    struct termios userMode;
    if (tcgetattr(STDIN_FILENO, &userMode) != 0) {
        // Not a terminal: no keys, just one byte of the input.
        fflush(stdout);
        int byte = ReadByte(-1);
        return byte < 0 ? EOF : byte;
    }
    static bool atExitSet = atexit(TerminalBackAtExit) == 0;
    (void)atExitSet;
    int turn = TakeTerminalTurn();
    if (turn >= 0 && tcgetattr(STDIN_FILENO, &userMode) != 0) { // as the other program left it
        close(turn);
        return EOF;
    }
    g_turn = turn;

    // The signals wait while the handlers and the key mode go in, and again
    // while they come out, so none finds the terminal and its handlers out
    // of step. Echo goes off before the prompt is flushed, so a key typed
    // the moment the prompt shows is not echoed either.
    sigset_t takeable = Takeable();
    sigset_t callerMask;
    pthread_sigmask(SIG_BLOCK, &takeable, &callerMask);
    bool ending = false;
    {
        std::lock_guard modes(g_modeLock);
        ending = g_ending;
        if (!ending) {
            g_userMode = userMode;
            g_keyMode = userMode;
            g_keyMode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            g_keyMode.c_cc[VMIN] = 1;
            g_keyMode.c_cc[VTIME] = 0;
            TakeOverSignals();
            g_inKeyMode.store(1);
            tcsetattr(STDIN_FILENO, TCSANOW, &g_keyMode);
        }
    }
    if (ending) {
        // Given back for good: the process is ending, by the thread that
        // gave it back, and this read waits for that.
        if (turn >= 0) close(turn);
        for (;;) pause();
    }
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);

    fflush(stdout);
    int key = ReadKey();

    pthread_sigmask(SIG_BLOCK, &takeable, nullptr);
    {
        std::lock_guard modes(g_modeLock);
        // Given back already when an ending took it meanwhile.
        if (g_inKeyMode.exchange(0)) tcsetattr(STDIN_FILENO, TCSANOW, &g_userMode);
        GiveBackSignals();
    }
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr); // a signal that came meanwhile acts now
    g_turn = -1;
    if (turn >= 0) close(turn); // the next program's turn
    return key;
}
