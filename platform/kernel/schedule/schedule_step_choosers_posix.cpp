// The choosers that ask the learner which thread goes next: the terminal
// the program was started from, or the panel, a program of its own that this
// starts, over a socket.

#include "schedule_step.h"
#include "words.h"

#include "console_posix.h"
#include "endings_posix.h"
#include "panel_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace schedule::stepping {

namespace {

constexpr const char* kDefaultPanel = "/usr/libexec/thread-demos/thread-demos-panel";
constexpr int kReadySeconds = 20;

// The terminal the program was started from: a key a choice, read raw and
// put back at once, so the program's own key reads find the terminal as the
// user left it.
class TerminalChooser : public Chooser {
public:
    explicit TerminalChooser(int tty) : tty_(tty) {}

    void Show(const Block& block) override {
        Write("  " + std::to_string(block.step) + " @" + block.clock + "  " + block.choices[0].name + ": " +
              block.choices[0].text + "\n");
    }

    Reply Ask(const Block& block, std::size_t fallback, int) override {
        std::string text =
            "\n" + words::Printed(words::Tr("step %s @%s"), std::to_string(block.step).c_str(), block.clock.c_str()) +
            "\n";
        for (const Line& thread : block.threads)
            if (thread.state != panel_protocol::kEnabled) text += "     " + thread.name + " " + thread.text + "\n";
        for (std::size_t k = 0; k < block.choices.size(); ++k)
            text += "  " + std::to_string(k + 1) + "  " + block.choices[k].name + ": " + block.choices[k].text + "\n";
        if (!block.members.empty()) {
            text += words::Tr("     record:");
            for (const auto& [value, writer] : block.members) text += " " + std::to_string(value) + (writer.empty() ? "" : "(" + writer + ")");
            text += "\n";
        }
        Write(text);
        for (;;) {
            Write(words::Printed(words::Tr("pick 1-%zu, Space for %zu, c to the next choice, s to the next thread "
                                           "end, r runs free, u steps back: "),
                                 block.choices.size(), fallback));
            int key = ReadKey();
            if (key >= '1' && key <= '9' && static_cast<std::size_t>(key - '0') <= block.choices.size()) {
                Write(std::string(1, static_cast<char>(key)) + "\n");
                return {Answer::Pick, static_cast<std::size_t>(key - '0'), ""};
            }
            switch (key) {
            case ' ': Write("\n"); return {Answer::Default, 0, ""};
            case 'r': Write("r\n"); return {Answer::Free, 0, ""};
            case 'c': Write("c\n"); return {Answer::ToChoice, 0, ""};
            case 's': Write("s\n"); return {Answer::ToSnapshot, 0, ""};
            case 'u':
            case 0x7f:
            case 0x08: Write("u\n"); return {Answer::Undo, 0, ""};
            case 0x03: Write("^C\n"); return {Answer::Interrupted, 0, ""};
            case -1: Write("\n"); return {Answer::Closed, 0, "the terminal closed"};
            default: break;
            }
            Write("\n" + words::Printed(words::Tr("%s is not a choice: press 1 to %zu, Space, c, s, r or u\n"),
                                        KeyName(key).c_str(), block.choices.size()));
        }
    }

    void Note(const std::string& text) override { Write(text + "\n"); }
    void End(const std::string&) override {} // said on stderr, which is this terminal too

private:
    static std::string KeyName(int key) {
        if (key == 0x1b) return "Esc";
        if (key == '\r' || key == '\n') return "Enter";
        if (key < 0x20) return "Ctrl+" + std::string(1, static_cast<char>(key + '@'));
        return "\"" + std::string(1, static_cast<char>(key)) + "\"";
    }

    void Write(const std::string& text) {
        std::fflush(stdout); // the program's own lines first
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = write(tty_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // One key, without echo, with Ctrl+C as a key; the mode back before it
    // returns. A key of several bytes (an arrow's escape sequence) is read
    // whole and counts as its first. The read takes the terminal's turn
    // among the programs that read keys from it, as the console's does, so
    // that neither keeps the other's key mode as the user's; Ctrl+Z stops
    // the program with the terminal and the turn given back.
    int ReadKey() {
        for (;;) {
            // Ended already: the terminal is not taken again on the way out.
            if (endings::Signal() != 0) return kCtrlC;
            int turn = console::TakeTurn(endings::SignalFd());
            termios user{};
            bool raw = tcgetattr(tty_, &user) == 0;
            if (raw) {
                termios keys = user;
                keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
                keys.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
                keys.c_cc[VMIN] = 1;
                keys.c_cc[VTIME] = 0;
                g_userMode = user;
                g_userModeTty.store(tty_);
                tcsetattr(tty_, TCSADRAIN, &keys);
            }
            int key = ReadRawKey(raw, user);
            if (raw) {
                tcsetattr(tty_, TCSADRAIN, &user);
                g_userModeTty.store(-1);
            }
            console::GiveTurnBack(turn);
            if (key != kCtrlZ || !raw) return key;
            raise(SIGTSTP); // stopped here; continued, the key mode is taken again
        }
    }

    static constexpr int kCtrlC = 0x03;
    static constexpr int kCtrlZ = 0x1a;

    int ReadRawKey(bool raw, const termios& user) {
        unsigned char byte = 0;
        ssize_t n = -1;
        for (;;) {
            pollfd watched[2] = {{tty_, POLLIN, 0}, {endings::SignalFd(), POLLIN, 0}};
            if (poll(watched, 2, -1) < 0 && errno == EINTR) continue;
            if (watched[1].revents & POLLIN) return kCtrlC;
            n = read(tty_, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (n != 1) return -1;
        if (byte == 0x1b && raw) {
            // The rest of an escape sequence; a Ctrl+C among what follows
            // is the learner's and wins over the Esc.
            termios drain = user;
            drain.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
            drain.c_cc[VMIN] = 0;
            drain.c_cc[VTIME] = 1;
            tcsetattr(tty_, TCSANOW, &drain);
            unsigned char rest[16];
            for (ssize_t got; (got = read(tty_, rest, sizeof rest)) > 0;)
                for (ssize_t i = 0; i < got; ++i)
                    if (rest[i] == kCtrlC) byte = kCtrlC;
        }
        return byte;
    }

public:
    // For a signal that ends the program during a key read.
    static termios g_userMode;
    static std::atomic<int> g_userModeTty;

private:
    int tty_;
};

termios TerminalChooser::g_userMode{};
std::atomic<int> TerminalChooser::g_userModeTty{-1};

// A panel that takes nothing of a line for this long has stopped reading:
// the session ends rather than wait for it. After an ending signal the
// last line gets a moment only.
constexpr int kSendDeadlineMs = 10000;
static_assert(kSendDeadlineMs == 10000, "the stalled panel's line says 10 s");
constexpr int kSendDeadlineEndingMs = 500;
// The protocol's longest line; a longer answer is dropped, unread.
constexpr std::size_t kLongestLine = 64 * 1024;

// The panel: lines over a socket (see the layer's step protocol).
class PanelChooser : public Chooser {
public:
    explicit PanelChooser(int socket) : socket_(socket) {}

    void Hello(const std::string& program) {
        Send(panel_protocol::Hello(program));
        std::string line;
        // A panel that hangs is a panel that cannot be started.
        switch (ReadLine(&line, -1, kReadySeconds * 1000)) {
        case Read::Line: break;
        case Read::TimedOut:
            Refuse(words::Printed(words::Tr("the panel did not answer within %d s"), static_cast<int>(kReadySeconds)));
        default: Refuse(words::Tr("the panel ended before it was ready"));
        }
        if (line != panel_protocol::kReady)
            Refuse(words::Printed(words::Tr("the panel answered \"%s\" to hello, not \"%s\""), line.c_str(),
                                  std::string(panel_protocol::kReady).c_str()));
    }

    void Show(const Block& block) override { Send(Text(block).Shown()); }

    Reply Ask(const Block& block, std::size_t fallback, int pressFd) override {
        if (!Send(Text(block).Asked(fallback))) {
            if (endings::Signal() != 0) return {Answer::Interrupted, 0, ""};
            std::string why = Broken();
            return {Answer::Closed, 0, why.empty() ? WORDS_LATER("the panel's socket is closed") : why};
        }
        std::string line;
        switch (ReadLine(&line, pressFd)) {
        case Read::Line: break;
        case Read::Closed: return {Answer::Closed, 0, "the panel closed its socket"};
        case Read::Pressed: return {Answer::Pressed, 0, ""};
        case Read::Interrupted: return {Answer::Interrupted, 0, ""};
        case Read::TimedOut: break; // not without a time limit
        }
        using Said = panel_protocol::Answer;
        Said answer = panel_protocol::ReadAnswer(line, block.choices.size());
        switch (answer.kind) {
        case Said::Default: return {Answer::Default, 0, ""};
        case Said::Free: return {Answer::Free, 0, ""};
        case Said::ToChoice: return {Answer::ToChoice, 0, ""};
        case Said::ToSnapshot: return {Answer::ToSnapshot, 0, ""};
        case Said::Undo: return {Answer::Undo, 0, ""};
        case Said::Quit: return {Answer::Quit, 0, ""};
        case Said::Pick: return {Answer::Pick, answer.pick, ""};
        case Said::None: break;
        }
        std::string step = std::to_string(block.step), last = std::to_string(block.choices.size());
        return {Answer::Broken, 0,
                "the panel sent \"" + line + "\", which is not a choice of step " + step + " (pick 1 to " + last +
                    ", default, free, undo or quit)",
                // TRANSLATORS: the words in quotes at the end are the protocol's own, sent as they stand.
                words::Printed(words::Tr("the panel sent \"%s\", which is not a choice of step %s (pick 1 to %s, "
                                         "default, free, undo or quit)"),
                               line.c_str(), step.c_str(), last.c_str())};
    }

    void Note(const std::string& text) override { Send(panel_protocol::Line({panel_protocol::kNote, text})); }
    void End(const std::string& text) override { Send(panel_protocol::Line({panel_protocol::kEnd, text})); }
    void Frame(int x, int y, int w, int h) override { Send(panel_protocol::Window(x, y, w, h)); }
    void KeepAcrossExec() override {
        fcntl(socket_, F_SETFD, 0);
        setenv(kPanelFdVariable, std::to_string(socket_).c_str(), 1);
    }
    int Fd() const override { return socket_; }
    std::string Broken() const override {
        if (!broken_.load()) return "";
        if (stalled_.load())
            return WORDS_LATER("the panel stopped reading (nothing taken in 10 s)");
        return WORDS_LATER("the panel's socket is closed");
    }
    // Reads what has come without waiting; a closed socket, or a quit as the
    // next answer, is the panel gone. Anything else waits for the next ask.
    std::string Gone(bool* closedByLearner) override {
        char chunk[512];
        for (;;) {
            ssize_t n = recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (QuitComes()) break;
                *closedByLearner = false;
                return WORDS_LATER("the panel closed its socket");
            }
            if (n < 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        if (!QuitComes()) return "";
        *closedByLearner = true;
        return WORDS_LATER("the panel was closed");
    }

private:
    bool QuitComes() const { return buffer_.starts_with(panel_protocol::Line({panel_protocol::kQuit})); }

    static panel_protocol::Block Text(const Block& block) {
        panel_protocol::Block text(block.step, block.clock);
        for (const Line& thread : block.threads) text.Thread(thread.name, thread.state, thread.text);
        for (const Line& choice : block.choices) text.Choice(choice.name, choice.text);
        for (const auto& [value, writer] : block.members) text.Member(value, writer);
        return text;
    }

    // False once the socket is gone or the panel stopped reading; the next
    // answer then says so. Every wait is bounded, the lock's too: a panel
    // that reads nothing holds no thread for ever, nor the session's end.
    bool Send(const std::string& text) {
        int deadlineMs = endings::Signal() != 0 ? kSendDeadlineEndingMs : kSendDeadlineMs;
        std::unique_lock lock(sending_, std::defer_lock);
        if (broken_.load() || !lock.try_lock_for(std::chrono::milliseconds(deadlineMs))) return false;
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // An ending signal meanwhile: the line is given up, and the
                // run ends at its next decision.
                pollfd room[2] = {{socket_, POLLOUT, 0}, {endings::SignalFd(), POLLIN, 0}};
                int ready;
                do ready = poll(room, endings::Signal() != 0 ? 1 : 2, deadlineMs);
                while (ready < 0 && errno == EINTR);
                if (ready > 0 && (room[0].revents & POLLOUT)) continue;
                if (ready == 0) stalled_.store(true);
            }
            broken_.store(true); // a line cut short: the stream is not the protocol any more
            return false;
        }
        return true;
    }

    enum class Read { Line, Closed, Pressed, Interrupted, TimedOut };

    // Each byte is looked at once: what came is searched for the line's end
    // from where the last search stopped.
    Read ReadLine(std::string* line, int pressFd, int timeoutMs = -1) {
        for (;;) {
            if (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
                bool dropped = dropping_;
                dropping_ = false;
                *line = buffer_.substr(0, end);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                if (dropped) continue;
                return Read::Line;
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > kLongestLine) { // dropped at once, up to its end
                buffer_.clear();
                scanned_ = 0;
                dropping_ = true;
            }
            pollfd watched[3] = {{socket_, POLLIN, 0}, {endings::SignalFd(), POLLIN, 0}, {pressFd, POLLIN, 0}};
            int ready = poll(watched, pressFd >= 0 ? 3 : 2, timeoutMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Read::Closed;
            }
            if (ready == 0) return Read::TimedOut;
            if (watched[1].revents & POLLIN) return Read::Interrupted;
            // The panel's answer first: a press then comes in at the next decision.
            if (pressFd >= 0 && (watched[2].revents & POLLIN) && !(watched[0].revents & (POLLIN | POLLHUP)))
                return Read::Pressed;
            char chunk[64 * 1024];
            ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Read::Closed;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int socket_;
    std::timed_mutex sending_;
    std::atomic<bool> broken_{false};
    std::atomic<bool> stalled_{false};
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool dropping_ = false;
};

// A panel of the build's or the system's, with the other end of a socket
// pair as its fd 3. It gets the environment without the run's own
// variables, so a panel built on this layer runs free.
int StartPanel() {
    const char* asked = std::getenv("THREAD_DEMOS_PANEL");
    std::string path = asked && *asked ? asked : kDefaultPanel;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        Refuse(words::Printed(words::Tr("cannot make the panel's socket: %s"), words::SystemError(errno)));
    // Away from 3, so that the child's dup2 onto 3 clears close-on-exec.
    int theirs = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    std::vector<char*> environment;
    for (char** at = environ; *at; ++at)
        if (!std::string_view(*at).starts_with("THREAD_DEMOS_")) environment.push_back(*at);
    environment.push_back(nullptr);
    std::string fd = "3";
    char* argv[] = {path.data(), const_cast<char*>("--socket-fd"), fd.data(), nullptr};
    pid_t pid = 0;
    int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(theirs);
    if (failed != 0)
        Refuse(words::Printed(words::Tr("cannot start the panel %s: %s (set THREAD_DEMOS_PANEL to the panel program)"),
                              path.c_str(), words::SystemError(failed)));
    return ends[0];
}

} // namespace

std::unique_ptr<Chooser> StartChooser(const std::string& program) {
    if (DialogsLoaded()) {
        int socket = -1;
        if (const char* kept = std::getenv(kPanelFdVariable); kept && *kept) {
            std::uint64_t fd = 0;
            if (!ParseNumber(kept, &fd) || fd > 65535) Refuse(std::string(kPanelFdVariable) + " is not a descriptor");
            socket = static_cast<int>(fd);
            fcntl(socket, F_SETFD, FD_CLOEXEC);
            unsetenv(kPanelFdVariable);
            return std::make_unique<PanelChooser>(socket);
        } else {
            auto panel = std::make_unique<PanelChooser>(StartPanel());
            panel->Hello(program);
            return panel;
        }
    } else {
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty < 0)
            Refuse(words::Printed(words::Tr("step asks in the terminal %s was started from, and it has none (%s)"),
                                  program.c_str(), words::SystemError(errno)));
        return std::make_unique<TerminalChooser>(tty);
    }
}

void GiveTerminalModeBack() {
    int tty = TerminalChooser::g_userModeTty.load();
    if (tty >= 0) tcsetattr(tty, TCSAFLUSH, &TerminalChooser::g_userMode);
}

} // namespace schedule::stepping
