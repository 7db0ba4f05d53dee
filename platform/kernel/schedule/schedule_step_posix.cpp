// Stepping: THREAD_DEMOS_SCHEDULE=step makes the learner the strategy. At
// each decision with two or more enabled threads the chooser asks which one
// goes next: the terminal for a console program, the panel (a program of its
// own, over a socket) for a dialog. A decision with one enabled thread runs
// on its own and is still shown. THREAD_DEMOS_SCHEDULE=record:FILE is the
// same run without a chooser: a person's, on the real clock.
//
// [X] the choices in plain words, with what each step wrote the last time it
//     ran from the same place ("then stamps members 5–7"), learned by
//     watching the program's exported data objects around every step
// [X] the shared record (the object whose words more than one thread wrote),
//     member by member, with the thread whose id each member holds
// [X] a number picks, Space runs the default (the thread enabled longest),
//     r runs free to the next input, u or Backspace steps back to the last
//     choice: the program starts again and replays the session up to it
// [X] the session as a schedule file (strategy "step") that replay: replays;
//     written on every way out, and where it went is said on stderr
// [X] Ctrl+C, SIGTERM, SIGHUP, a closed panel, a dead socket, a panel message
//     that is not a choice: one line, the session written, the terminal as
//     it was; a key that is not a choice is named and the question stands
// [X] a dialog without scripted inputs takes the presses in its window; the
//     virtual clock then keeps pace with the real one while no thread can run
// [X] record: the thread enabled longest goes, each decision at the real
//     time since the start, the calendar the real one; the file says its
//     clock is recorded, and a replay takes each decision's time from it
// [ ] the terminal takes one key a choice: more than nine choices need the
//     panel
// [ ] a panel message that is not a choice ends the run: the panel is a
//     program, and one that says nonsense is broken

#include "schedule_run.h"

#include "console_posix.h"
#include "trace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <elf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/socket.h>
#include <termios.h>

extern char** environ;

namespace schedule {

namespace {

constexpr const char* kDefaultPanel = "/usr/libexec/thread-demos/thread-demos-panel";
constexpr const char* kPrefixVariable = "THREAD_DEMOS_SCHEDULE_STEP_PREFIX";
constexpr const char* kPanelFdVariable = "THREAD_DEMOS_PANEL_FD";
constexpr int kQuitStatus = 0;
constexpr int kBrokenStatus = 1;
constexpr int kInterruptedStatus = 130;
constexpr std::size_t kLargestWatched = 4096;
constexpr int kReadySeconds = 20;
constexpr int kGraceMs = 300; // for the run's thread to end an interrupted run itself

// An ending signal (SIGINT, SIGTERM, SIGHUP), taken by a watcher thread:
// the run's thread ends the run where it waits (for the learner, a press or
// the clock); the watcher does, when it does not within kGraceMs.
std::atomic<int> g_signal{0};
int g_signalFd = -1;

// ---------------------------------------------------------------------------
// Watching the program's shared data.

struct DataObject {
    std::string name;
    const unsigned char* address;
    std::size_t size;
    std::vector<unsigned char> seen;
};

using Word = std::pair<std::size_t, std::size_t>; // object, 4-byte word in it

// What one step of a thread does, learned from what it did before.
class Watch {
public:
    // The executable's exported, writable data objects, from its file's
    // dynamic symbol table (the programs link with their symbols exported).
    void Load() {
        std::ifstream file("/proc/self/exe", std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto base = reinterpret_cast<const unsigned char*>(MainBase());
        if (image.size() < sizeof(ElfW(Ehdr))) return;
        const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
        if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_shoff == 0 ||
            header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) > image.size())
            return;
        const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header->e_shoff);
        for (unsigned s = 0; s < header->e_shnum; ++s) {
            const ElfW(Shdr)& table = sections[s];
            if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum) continue;
            const ElfW(Shdr)& strings = sections[table.sh_link];
            if (table.sh_offset + table.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
                return;
            const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image.data() + table.sh_offset);
            for (std::size_t i = 0; i < table.sh_size / sizeof(ElfW(Sym)); ++i) {
                const ElfW(Sym)& symbol = symbols[i];
                if (ELF64_ST_TYPE(symbol.st_info) != STT_OBJECT || symbol.st_shndx == SHN_UNDEF ||
                    symbol.st_shndx >= header->e_shnum || symbol.st_size == 0 || symbol.st_size > kLargestWatched ||
                    (sections[symbol.st_shndx].sh_flags & SHF_WRITE) == 0 || symbol.st_name >= strings.sh_size)
                    continue;
                DataObject object;
                object.name = image.data() + strings.sh_offset + symbol.st_name;
                if (object.name.starts_with("_")) continue; // the C library's and the compiler's
                object.address = base + symbol.st_value;
                object.size = symbol.st_size;
                object.seen.assign(object.address, object.address + object.size);
                objects_.push_back(std::move(object));
            }
        }
    }

    // After a step of `ran` from `site`: which words it wrote.
    void Look(const Thread* ran, const std::string& site) {
        for (std::size_t o = 0; o < objects_.size(); ++o) {
            DataObject& object = objects_[o];
            if (std::memcmp(object.seen.data(), object.address, object.size) == 0) continue;
            for (std::size_t w = 0; w + 4 <= object.size; w += 4) {
                if (std::memcmp(object.seen.data() + w, object.address + w, 4) == 0) continue;
                std::set<std::uint32_t>& writers = writers_[{o, w / 4}];
                bool added = writers.insert(ran->vid).second;
                written_[site].insert({o, w / 4});
                // The record: the object with the most words that more than
                // one thread writes (a lone flag two threads set is not it).
                if (added && writers.size() == 2 && ++shared_[o] > (record_ == kNone ? 0 : shared_[record_])) record_ = o;
            }
            object.seen.assign(object.address, object.address + object.size);
        }
    }

    // "stamps members 5–7", when the step from `site` wrote members of the
    // record the last times it ran; empty when it wrote none or is not known.
    std::string Stamps(const std::string& site) const {
        if (record_ == kNone) return "";
        auto at = written_.find(site);
        if (at == written_.end()) return "";
        std::vector<std::size_t> members;
        for (const Word& word : at->second)
            if (word.first == record_) members.push_back(word.second + 1);
        if (members.empty()) return "";
        std::string text = members.size() == 1 ? "stamps member " : "stamps members ";
        for (std::size_t i = 0; i < members.size();) {
            std::size_t j = i;
            while (j + 1 < members.size() && members[j + 1] == members[j] + 1) ++j;
            text += (i ? ", " : "") + std::to_string(members[i]);
            if (j > i) text += "\u2013" + std::to_string(members[j]);
            i = j + 1;
        }
        return text;
    }

    bool HasRecord() const { return record_ != kNone; }

    // The record's members as 32-bit values, in order.
    std::vector<std::int32_t> Members() const {
        std::vector<std::int32_t> values;
        if (record_ == kNone) return values;
        const DataObject& object = objects_[record_];
        for (std::size_t w = 0; w + 4 <= object.size; w += 4) {
            std::int32_t value;
            std::memcpy(&value, object.address + w, 4);
            values.push_back(value);
        }
        return values;
    }

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    static std::uintptr_t MainBase() {
        std::uintptr_t base = 0;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* out) -> int {
                *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
                return 1; // the program is the first object
            },
            &base);
        return base; // 0 for a program that is not position independent
    }

    std::vector<DataObject> objects_;
    std::map<Word, std::set<std::uint32_t>> writers_;
    std::map<std::string, std::set<Word>> written_;
    std::map<std::size_t, std::size_t> shared_; // words of more than one writer, by object
    std::size_t record_ = kNone;
};

// ---------------------------------------------------------------------------
// What the learner sees.

struct Line {
    std::string name;
    std::string state;
    std::string text;
};

struct Block {
    std::uint64_t step = 0;
    std::string clock;
    std::vector<Line> threads;
    std::vector<Line> choices; // state unused
    std::vector<std::pair<std::int32_t, std::string>> members;
};

enum class Answer { Pick, Default, Free, Undo, Quit, Interrupted, Closed, Broken, Pressed };

struct Reply {
    Answer answer;
    std::size_t pick = 0;   // Pick: 1..n
    std::string why;        // Closed, Broken
};

class Chooser {
public:
    virtual ~Chooser() = default;
    virtual void Show(const Block& block) = 0;
    // A press in the window (readable on pressFd) answers too.
    virtual Reply Ask(const Block& block, std::size_t fallback, int pressFd) = 0;
    virtual void Note(const std::string& text) = 0;
    virtual void End(const std::string& text) = 0;
    virtual void Frame(int, int, int, int) {}
    // Kept open across the exec of an undo.
    virtual void KeepAcrossExec() {}
    // While no decision is asked: what to watch, and whether what came says
    // the chooser has gone (why, and whether the learner closed it).
    virtual int Fd() const { return -1; }
    virtual std::string Gone(bool*) { return ""; }
};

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
        std::string text = "\nstep " + std::to_string(block.step) + " @" + block.clock + "\n";
        for (const Line& thread : block.threads)
            if (thread.state != "enabled") text += "     " + thread.name + " " + thread.text + "\n";
        for (std::size_t k = 0; k < block.choices.size(); ++k)
            text += "  " + std::to_string(k + 1) + "  " + block.choices[k].name + ": " + block.choices[k].text + "\n";
        if (!block.members.empty()) {
            text += "     record:";
            for (const auto& [value, writer] : block.members) text += " " + std::to_string(value) + (writer.empty() ? "" : "(" + writer + ")");
            text += "\n";
        }
        Write(text);
        for (;;) {
            Write("pick 1-" + std::to_string(block.choices.size()) + ", Space for " + std::to_string(fallback) +
                  ", r runs free, u steps back: ");
            int key = ReadKey();
            if (key >= '1' && key <= '9' && static_cast<std::size_t>(key - '0') <= block.choices.size()) {
                Write(std::string(1, static_cast<char>(key)) + "\n");
                return {Answer::Pick, static_cast<std::size_t>(key - '0'), ""};
            }
            switch (key) {
            case ' ': Write("\n"); return {Answer::Default, 0, ""};
            case 'r': Write("r\n"); return {Answer::Free, 0, ""};
            case 'u':
            case 0x7f:
            case 0x08: Write("u\n"); return {Answer::Undo, 0, ""};
            case 0x03: Write("^C\n"); return {Answer::Interrupted, 0, ""};
            case -1: Write("\n"); return {Answer::Closed, 0, "the terminal closed"};
            default: break;
            }
            Write("\n" + KeyName(key) + " is not a choice: press 1 to " + std::to_string(block.choices.size()) +
                  ", Space, r or u\n");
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
    // whole and counts as its first.
    int ReadKey() {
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
        unsigned char byte = 0;
        ssize_t n = -1;
        for (;;) {
            pollfd watched[2] = {{tty_, POLLIN, 0}, {g_signalFd, POLLIN, 0}};
            if (poll(watched, 2, -1) < 0 && errno == EINTR) continue;
            if (watched[1].revents & POLLIN) {
                n = 1;
                byte = 0x03; // as Ctrl+C
                break;
            }
            n = read(tty_, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (n == 1 && byte == 0x1b && raw) {
            termios drain = user;
            drain.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
            drain.c_cc[VMIN] = 0;
            drain.c_cc[VTIME] = 1;
            tcsetattr(tty_, TCSANOW, &drain);
            unsigned char rest[16];
            while (read(tty_, rest, sizeof rest) > 0) {
            }
        }
        if (raw) {
            tcsetattr(tty_, TCSADRAIN, &user);
            g_userModeTty.store(-1);
        }
        return n == 1 ? byte : -1;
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

// The panel: lines over a socket (see the layer's step protocol).
class PanelChooser : public Chooser {
public:
    explicit PanelChooser(int socket) : socket_(socket) {}

    void Hello() {
        Send("hello\t" + R().program + "\t1\n");
        std::string line;
        // A panel that hangs is a panel that cannot be started.
        switch (ReadLine(&line, -1, kReadySeconds * 1000)) {
        case Read::Line: break;
        case Read::TimedOut: Refuse("the panel did not answer within " + std::to_string(kReadySeconds) + " s");
        default: Refuse("the panel ended before it was ready");
        }
        if (line != "ready") Refuse("the panel answered \"" + line + "\" to hello, not \"ready\"");
    }

    void Show(const Block& block) override { Send(Text(block)); }

    Reply Ask(const Block& block, std::size_t fallback, int pressFd) override {
        if (!Send(Text(block) + "ask\t" + std::to_string(fallback) + "\n"))
            return {Answer::Closed, 0, "the panel's socket is closed"};
        std::string line;
        switch (ReadLine(&line, pressFd)) {
        case Read::Line: break;
        case Read::Closed: return {Answer::Closed, 0, "the panel closed its socket"};
        case Read::Pressed: return {Answer::Pressed, 0, ""};
        case Read::Interrupted: return {Answer::Interrupted, 0, ""};
        case Read::TimedOut: break; // not without a time limit
        }
        if (line == "default") return {Answer::Default, 0, ""};
        if (line == "free") return {Answer::Free, 0, ""};
        if (line == "undo") return {Answer::Undo, 0, ""};
        if (line == "quit") return {Answer::Quit, 0, ""};
        std::uint64_t k = 0;
        if (line.starts_with("pick\t") && ParseNumber(line.substr(5), &k) && k >= 1 && k <= block.choices.size())
            return {Answer::Pick, static_cast<std::size_t>(k), ""};
        return {Answer::Broken, 0,
                "the panel sent \"" + line + "\", which is not a choice of step " + std::to_string(block.step) +
                    " (pick 1 to " + std::to_string(block.choices.size()) + ", default, free, undo or quit)"};
    }

    void Note(const std::string& text) override { Send("note\t" + text + "\n"); }
    void End(const std::string& text) override { Send("end\t" + text + "\n"); }
    void Frame(int x, int y, int w, int h) override {
        Send("window\t" + std::to_string(x) + "\t" + std::to_string(y) + "\t" + std::to_string(w) + "\t" +
             std::to_string(h) + "\n");
    }
    void KeepAcrossExec() override {
        fcntl(socket_, F_SETFD, 0);
        setenv(kPanelFdVariable, std::to_string(socket_).c_str(), 1);
    }
    int Fd() const override { return socket_; }
    // Reads what has come without waiting; a closed socket, or a quit as the
    // next answer, is the panel gone. Anything else waits for the next ask.
    std::string Gone(bool* closedByLearner) override {
        char chunk[512];
        for (;;) {
            ssize_t n = recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (buffer_.starts_with("quit\n")) break;
                *closedByLearner = false;
                return "the panel closed its socket";
            }
            if (n < 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        if (!buffer_.starts_with("quit\n")) return "";
        *closedByLearner = true;
        return "the panel was closed";
    }

private:
    static std::string Text(const Block& block) {
        std::string text = "step\t" + std::to_string(block.step) + "\t" + block.clock + "\n";
        for (const Line& thread : block.threads)
            text += "thread\t" + thread.name + "\t" + thread.state + "\t" + thread.text + "\n";
        for (std::size_t k = 0; k < block.choices.size(); ++k)
            text += "choice\t" + std::to_string(k + 1) + "\t" + block.choices[k].name + "\t" + block.choices[k].text + "\n";
        for (std::size_t i = 0; i < block.members.size(); ++i)
            text += "member\t" + std::to_string(i + 1) + "\t" + std::to_string(block.members[i].first) + "\t" +
                    block.members[i].second + "\n";
        return text;
    }

    // False once the socket is gone; the next answer then says so.
    bool Send(const std::string& text) {
        std::lock_guard lock(sending_);
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    enum class Read { Line, Closed, Pressed, Interrupted, TimedOut };

    Read ReadLine(std::string* line, int pressFd, int timeoutMs = -1) {
        for (;;) {
            if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                *line = buffer_.substr(0, end);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                buffer_.erase(0, end + 1);
                return Read::Line;
            }
            pollfd watched[3] = {{socket_, POLLIN, 0}, {g_signalFd, POLLIN, 0}, {pressFd, POLLIN, 0}};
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
            char chunk[512];
            ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Read::Closed;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int socket_;
    std::mutex sending_;
    std::string buffer_;
};

// A panel of the build's or the system's, with the other end of a socket
// pair as its fd 3. It gets the environment without the run's own
// variables, so a panel built on this layer runs free.
int StartPanel() {
    const char* asked = std::getenv("THREAD_DEMOS_PANEL");
    std::string path = asked && *asked ? asked : kDefaultPanel;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        Refuse(std::string("cannot make the panel's socket: ") + std::strerror(errno));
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
        Refuse("cannot start the panel " + path + ": " + std::strerror(failed) +
               " (set THREAD_DEMOS_PANEL to the panel program)");
    return ends[0];
}

// ---------------------------------------------------------------------------
// The learner as the strategy.

// The presses a person makes in a live window, posted by the user-interface
// thread from its event loop and taken by the thread that holds the run.
class Presses {
public:
    Presses() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void Post(const std::string& word) {
        {
            std::lock_guard lock(mutex_);
            words_.push_back(word);
        }
        std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }

    bool Take(std::string* word) {
        std::lock_guard lock(mutex_);
        if (words_.empty()) return false;
        *word = words_.front();
        words_.pop_front();
        if (words_.empty()) {
            std::uint64_t count;
            (void)!read(fd_, &count, sizeof count);
        }
        return true;
    }

    // Waits up to `us` (kNever: for ever) for a press, a signal or what
    // comes on `alsoFd`; true when a press came.
    bool Await(std::uint64_t us, int alsoFd = -1) {
        pollfd watched[3] = {{fd_, POLLIN, 0}, {g_signalFd, POLLIN, 0}, {alsoFd, POLLIN, 0}};
        timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        int ready = ppoll(watched, alsoFd >= 0 ? 3 : 2, us == kNever ? nullptr : &wait, nullptr);
        return ready > 0 && (watched[0].revents & POLLIN);
    }

    int Fd() const { return fd_; }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<std::string> words_;
};

std::uint64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

class StepStrategy : public Strategy {
public:
    // Without a chooser, a recording: the thread enabled longest goes, on
    // the real clock. Live: the window's presses are the inputs.
    StepStrategy(std::unique_ptr<Strategy> prefix, std::unique_ptr<Chooser> chooser, bool live)
        : prefix_(std::move(prefix)), chooser_(std::move(chooser)), live_(live), recording_(!chooser_),
          startUs_(MonotonicUs()) {
        if (!recording_) watch_.Load();
    }

    Thread* Pick(const std::vector<Thread*>& enabled) override {
        Run& run = R();
        EndIfSignalled();
        Learn();
        // A press is taken at the clock the enabled threads were found at,
        // so that a replay finds it due at the same decision.
        std::uint64_t decidedAt = run.now.load(std::memory_order_relaxed);
        if (recording_) run.now.store(std::max(decidedAt, RealUs()));
        for (Thread* thread : enabled)
            if (!since_.contains(thread)) since_[thread] = run.step;
        if (enabled.size() > 1) choices_.push_back(run.step + 1);
        Thread* pick;
        if (Replaying()) {
            pick = prefix_->Pick(enabled);
            fromPrefix_ = true;
            if (prefix_->Left() == 0) chooser_->Note("replayed " + Steps(run.step + 1));
        } else {
            fromPrefix_ = false;
            pick = TakePress(decidedAt);
            if (pick == nullptr) pick = Choose(enabled);
        }
        since_.erase(pick);
        last_ = pick;
        lastSite_ = SiteOf(pick);
        if (pick->next.starts_with("gets input ")) {
            input_ = pick->next.substr(11, pick->next.find('@') - 11);
            inputFirstVid_ = run.nextVid;
        }
        return pick;
    }

    // Each step's own draw, so that a step taken again after an undo is late
    // by as much as the first time.
    std::uint64_t Lateness() override {
        if (fromPrefix_) return prefix_->Lateness();
        Random draw{0x5eed ^ (R().step * 0x9E3779B97F4A7C15ull)};
        return draw.Below(R().latenessUs + 1);
    }

    // No thread can run: wait for the next due time, paced by the real
    // clock, or for a press, which comes in at the clock it came at.
    std::uint64_t Idle(std::uint64_t next) override {
        Run& run = R();
        if (Replaying() || (!recording_ && !UiLive())) return next;
        for (;;) {
            std::uint64_t now = recording_ ? RealUs() : run.now.load(std::memory_order_relaxed);
            if (next != kNever && now >= next) return recording_ ? now : next;
            EndIfSignalled();
            std::uint64_t began = RealUs();
            bool pressed = UiLive() ? presses_.Await(next == kNever ? kNever : next - now,
                                                     recording_ ? -1 : chooser_->Fd())
                                    : (Sleep(next - now), false);
            EndIfChooserGone();
            std::string word;
            if (pressed && UiLive() && presses_.Take(&word)) {
                std::uint64_t at = recording_ ? RealUs() : std::min(next, now + (RealUs() - began));
                run.inputs.push_back({word, at});
                return at;
            }
            EndIfSignalled();
            if (!recording_ && !pressed && next != kNever && RealUs() - began >= next - now) return next;
        }
    }

    bool Waits() const override { return UiLive(); }

    // The user-interface thread goes back to its event loop, live.
    void UiIdle(Thread* ui) {
        ui_ = ui;
        ui->state = State::Idle;
        ui->waitsFor = "waits for a press in the window";
    }
    Thread* Ui() const { return ui_; }
    Presses& ThePresses() { return presses_; }
    bool Live() const { return live_; }
    bool Recording() const { return recording_; }

    void NameInput(const std::string& word, const std::string& label) { labels_[word] = label; }
    // The last step taken that was a choice, 0 for none.
    std::uint64_t LastChoice() const {
        for (auto at = choices_.rbegin(); at != choices_.rend(); ++at)
            if (*at <= R().step) return *at;
        return 0;
    }
    Chooser& TheChooser() { return *chooser_; }

private:
    struct Effect {
        std::uint32_t threads = 0;
        std::size_t texts = 0;
    };

    // A step is known by its thread's routine, what it does and where it was
    // called. Its numbers count as one (a pause's length is drawn anew), but
    // for a 0, which does something else: Sleep(0) returns at once.
    static std::string SiteOf(const Thread* thread) {
        std::string what;
        const std::string& next = thread->next;
        for (std::size_t i = 0; i < next.size();) {
            std::size_t end = i;
            while (end < next.size() && std::isdigit(static_cast<unsigned char>(next[end]))) ++end;
            if (end == i) {
                what += next[i++];
                continue;
            }
            what += end == i + 1 && next[i] == '0' ? "0" : "#";
            i = end;
        }
        return thread->routine + "|" + what + "|" + thread->site;
    }

    // What the step just taken wrote, and what the command it is part of did.
    void Learn() {
        Run& run = R();
        if (last_ == nullptr) return;
        watch_.Look(last_, lastSite_);
        if (!input_.empty()) {
            Effect& effect = effects_[input_];
            effect.threads = std::max(effect.threads, run.nextVid - inputFirstVid_);
            if (run.inCommand) effect.texts = std::max(effect.texts, run.texts.size());
            if (last_->state == State::Idle) input_.clear();
        }
    }

    std::string Described(const Thread* thread) const {
        const std::string& next = thread->next;
        if (next.starts_with("gets input ")) {
            std::string word = next.substr(11, next.find('@') - 11);
            auto label = labels_.find(word);
            std::string text = label == labels_.end() ? word : label->second;
            if (word == "esc" || word == "close") return text + " ends the dialog";
            auto effect = effects_.find(word);
            if (effect == effects_.end()) return text + " is pressed";
            std::string does;
            if (effect->second.threads > 0)
                does = effect->second.threads == 1 ? "starts a thread"
                                                   : "starts " + std::to_string(effect->second.threads) + " threads";
            if (effect->second.texts > 0) {
                if (!does.empty()) does += " and ";
                does += watch_.HasRecord() && effect->second.texts == watch_.Members().size()
                            ? "copies the members into the boxes"
                            : "sets " + std::to_string(effect->second.texts) + " boxes";
            }
            return text + " " + (does.empty() ? "is pressed" : does);
        }
        std::string text = next;
        if (text.starts_with("returns from Sleep(")) text.replace(0, 7, "wakes");
        std::string stamps = watch_.Stamps(SiteOf(thread));
        if (!stamps.empty()) text += ", then " + stamps;
        return text;
    }

    Block Describe(const std::vector<Thread*>& enabled) const {
        Run& run = R();
        Block block;
        block.step = run.step + 1;
        block.clock = Millis(run.now.load(std::memory_order_relaxed) + run.quantumUs);
        for (Thread* thread : run.threads) {
            if (thread->state == State::Ended) continue;
            bool isEnabled = std::find(enabled.begin(), enabled.end(), thread) != enabled.end();
            if (isEnabled)
                block.threads.push_back({thread->name, "enabled", Described(thread)});
            else
                block.threads.push_back({thread->name, thread->state == State::Idle ? "idle" : "blocked",
                                         thread->state == State::Idle ? "waits for input" : thread->waitsFor});
        }
        for (Thread* thread : enabled) block.choices.push_back({thread->name, "", Described(thread)});
        std::map<std::int32_t, std::string> names;
        for (Thread* thread : run.threads) names[static_cast<std::int32_t>(thread->vid)] = thread->name;
        for (std::int32_t value : watch_.Members()) {
            auto name = names.find(value);
            block.members.push_back({value, name == names.end() ? "" : name->second});
        }
        return block;
    }

    // The one enabled longest, ties by order: what a fair system would run.
    std::size_t Fallback(const std::vector<Thread*>& enabled) const {
        std::size_t best = 0;
        for (std::size_t k = 1; k < enabled.size(); ++k)
            if (since_.at(enabled[k]) < since_.at(enabled[best])) best = k;
        return best;
    }

    Thread* Choose(const std::vector<Thread*>& enabled);
    static void EndIfSignalled();
    void EndIfChooserGone();

    bool Replaying() const { return prefix_ && prefix_->Left() > 0; }
    bool UiLive() const { return live_ && ui_ != nullptr && ui_->state == State::Idle; }
    std::uint64_t RealUs() const { return MonotonicUs() - startUs_; }
    static void Sleep(std::uint64_t us) {
        pollfd watched{g_signalFd, POLLIN, 0};
        timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        ppoll(&watched, 1, &wait, nullptr);
    }

    // A press waiting: the user-interface thread takes it now, as the
    // decision "ui gets input <word>@<clock>".
    Thread* TakePress(std::uint64_t now = R().now.load(std::memory_order_relaxed)) {
        std::string word;
        if (!UiLive() || !presses_.Take(&word)) return nullptr;
        Run& run = R();
        run.inputs.push_back({word, now});
        ui_->state = State::Runnable;
        ui_->next = "gets input " + word + "@" + Millis(now);
        ui_->nextTimed = false;
        return ui_;
    }

    std::unique_ptr<Strategy> prefix_;
    std::unique_ptr<Chooser> chooser_;
    bool fromPrefix_ = false;
    bool free_ = false;
    Watch watch_;
    Thread* last_ = nullptr;
    std::string lastSite_;
    std::string input_; // the input whose command runs
    std::uint32_t inputFirstVid_ = 0;
    std::map<std::string, Effect> effects_;
    std::map<std::string, std::string> labels_;
    std::map<Thread*, std::uint64_t> since_;
    std::vector<std::uint64_t> choices_; // the steps that had more than one thread to choose from
    bool live_;
    bool recording_;
    std::uint64_t startUs_;
    Thread* ui_ = nullptr;
    Presses presses_;
};

StepStrategy* g_stepping = nullptr;

std::string SessionPath() { return R().outPath; }

[[noreturn]] void EndSession(const std::string& how, int status) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) pause(); // the other thread that ends it ends the process
    Run& run = R();
    trace::Finish();
    std::fflush(stdout);
    run.finished.store(true);
    run.log += kSessionEnded + how + "\n";
    WriteFile();
    std::string text = how + "; the session so far is in " + SessionPath();
    std::fprintf(stderr, "%s: schedule: %s\n", run.program.c_str(), text.c_str());
    if (g_stepping && !g_stepping->Recording()) g_stepping->TheChooser().End(text);
    std::fflush(nullptr);
    _exit(status);
}

std::string SignalEnding() {
    int signal = g_signal.load();
    return signal == SIGINT ? "interrupted" : std::string("ended by ") + sigabbrev_np(signal);
}

void StepStrategy::EndIfSignalled() {
    if (int signal = g_signal.load(); signal != 0)
        EndSession(SignalEnding() + " at step " + std::to_string(R().step + 1), 128 + signal);
}

void OnEndingSignal(int signal) {
    g_signal.store(signal);
    std::uint64_t one = 1;
    (void)!write(g_signalFd, &one, sizeof one);
}

// The ending signals at their defaults are blocked in every thread (the
// program's start them later, from here) and taken by a watcher; a handler
// of ours stands in for the default, so that neither the trace recorder
// nor the console's key read takes them over.
void WatchEndingSignals() {
    g_signalFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
            continue; // ignored or handled by whoever started us: left so
        struct sigaction ours = {};
        ours.sa_handler = OnEndingSignal;
        sigemptyset(&ours.sa_mask);
        sigaction(signal, &ours, nullptr);
        sigaddset(&ending, signal);
    }
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending] {
        int signal = 0;
        if (sigwait(&ending, &signal) != 0) return;
        OnEndingSignal(signal);
        // The run's thread ends it where it waits; the program may be where
        // no decision comes (Quillet's last key read), and then this does.
        usleep(kGraceMs * 1000);
        int tty = TerminalChooser::g_userModeTty.load();
        if (tty >= 0) tcsetattr(tty, TCSAFLUSH, &TerminalChooser::g_userMode);
        console::GiveTerminalBack();
        EndSession(SignalEnding() + " after step " + std::to_string(R().step), 128 + signal);
    }).detach();
}

// Again from the start, replaying the session up to its last choice, so
// that the learner is asked that choice again. The steps after it ran on
// their own and run again.
void Undo(Chooser& chooser, std::uint64_t choice) {
    Run& run = R();
    std::string log = run.log;
    std::string head = std::to_string(choice) + " @";
    std::size_t cut = log.starts_with(head) ? 0 : log.find("\n" + head);
    if (choice == 0 || cut == std::string::npos) {
        chooser.Note("nothing to undo: no choice taken yet");
        return;
    }
    if (cut > 0) ++cut;
    std::string prefix = run.outPath + ".undo";
    std::string out = run.outPath;
    run.log = log.substr(0, cut);
    run.outPath = prefix;
    // A live window's presses after the choice were the learner's answers
    // to what comes after it: they go with it.
    std::vector<Input> inputs = run.inputs;
    if (g_stepping->Live()) {
        std::size_t taken = 0;
        for (std::size_t at = run.log.find(" gets input "); at != std::string::npos;
             at = run.log.find(" gets input ", at + 1))
            ++taken;
        run.inputs.resize(std::min(taken, run.inputs.size()));
    }
    WriteFile();
    run.outPath = out;
    run.log = log;
    run.inputs = inputs;
    std::vector<std::string> arguments;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    setenv(kPrefixVariable, prefix.c_str(), 1);
    setenv("THREAD_DEMOS_SCHEDULE_OUT", out.c_str(), 1);
    chooser.Note("stepping back to step " + std::to_string(choice));
    chooser.KeepAcrossExec();
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    EndSession(std::string("cannot start again to step back: ") + std::strerror(errno), kBrokenStatus);
}

// The panel closed while the live window waits for a press: the run ends
// now, not at the press that would come next.
void StepStrategy::EndIfChooserGone() {
    if (recording_) return;
    bool closedByLearner = false;
    std::string why = chooser_->Gone(&closedByLearner);
    if (why.empty()) return;
    std::string at = " while the window waited for a press, after step " + std::to_string(R().step);
    EndSession(why + at, closedByLearner ? kQuitStatus : kBrokenStatus);
}

Thread* StepStrategy::Choose(const std::vector<Thread*>& enabled) {
    std::size_t fallback = Fallback(enabled);
    if (recording_) return enabled[fallback];
    Block block = Describe(enabled);
    bool input = std::any_of(enabled.begin(), enabled.end(),
                             [](const Thread* t) { return t->next.starts_with("gets input "); });
    if (free_ && input) {
        free_ = false;
        chooser_->Note("stopped at the next input");
    }
    if (free_) return enabled[fallback];
    if (enabled.size() == 1) {
        chooser_->Show(block);
        return enabled[0];
    }
    for (;;) {
        Reply reply = chooser_->Ask(block, fallback + 1, live_ ? presses_.Fd() : -1);
        switch (reply.answer) {
        case Answer::Pick: return enabled[reply.pick - 1];
        case Answer::Default: return enabled[fallback];
        case Answer::Free:
            free_ = true;
            chooser_->Note("running free to the next input");
            return enabled[fallback];
        case Answer::Undo: Undo(*chooser_, LastChoice()); break; // only back here when there is nothing to undo
        case Answer::Quit: EndSession("the panel was closed at step " + std::to_string(block.step), kQuitStatus);
        case Answer::Interrupted:
            EndIfSignalled();
            EndSession("interrupted at step " + std::to_string(block.step), kInterruptedStatus);
        case Answer::Closed: EndSession(reply.why + " at step " + std::to_string(block.step), kBrokenStatus);
        case Answer::Broken: EndSession(reply.why, kBrokenStatus);
        case Answer::Pressed:
            if (Thread* ui = TakePress()) return ui;
            break;
        }
    }
}

std::string DefaultSessionPath() {
    char stamp[32];
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return R().program + "-" + stamp + ".schedule";
}

} // namespace

// The call site of a thread's scheduling point, by the program's own frames,
// so that a step is known by where it comes from.
std::string WatchSite() {
    void* frames[24];
    int count = backtrace(frames, 24);
    const CodeRange& code = R().programCode;
    std::string site;
    int kept = 0;
    for (int i = 0; i < count && kept < 4; ++i) {
        auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (address < code.begin || address >= code.end) continue;
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIxPTR " ", address - code.begin);
        site += text;
        ++kept;
    }
    return site;
}

void ReadStep() {
    Run& run = R();
    run.kind = "step";
    if (run.outPath.empty()) {
        run.outPath = DefaultSessionPath();
        setenv("THREAD_DEMOS_SCHEDULE_OUT", run.outPath.c_str(), 1);
    }
    std::unique_ptr<Strategy> prefix;
    if (const char* path = std::getenv(kPrefixVariable); path && *path) {
        std::string prefixPath = path;
        unsetenv(kPrefixVariable);
        run.replayPath = prefixPath;
        ReadReplay(prefixPath);
        std::remove(prefixPath.c_str());
        prefix = std::move(run.strategy);
    } else {
        // No lateness unless asked: the learner, not a draw, orders threads
        // that wake together.
        ReadClockAndInputs(0);
    }
    run.strategyText = "step";
    run.seed = 0;
    std::unique_ptr<Chooser> chooser;
    if (DialogsLoaded()) {
        int socket = -1;
        if (const char* kept = std::getenv(kPanelFdVariable); kept && *kept) {
            std::uint64_t fd = 0;
            if (!ParseNumber(kept, &fd) || fd > 65535) Refuse(std::string(kPanelFdVariable) + " is not a descriptor");
            socket = static_cast<int>(fd);
            fcntl(socket, F_SETFD, FD_CLOEXEC);
            unsetenv(kPanelFdVariable);
            chooser = std::make_unique<PanelChooser>(socket);
        } else {
            auto panel = std::make_unique<PanelChooser>(StartPanel());
            panel->Hello();
            chooser = std::move(panel);
        }
    } else {
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty < 0)
            Refuse("step asks in the terminal " + run.program + " was started from, and it has none (" +
                   std::strerror(errno) + ")");
        chooser = std::make_unique<TerminalChooser>(tty);
    }
    if (prefix) chooser->Note("stepping back: replaying " + Steps(prefix->Left()));
    // Without scripted inputs, the person's presses in the window are the
    // inputs (after those of a replayed session).
    const char* scripted = std::getenv("THREAD_DEMOS_SCHEDULE_INPUTS");
    bool live = DialogsLoaded() && (scripted == nullptr || *scripted == '\0');
    auto strategy = std::make_unique<StepStrategy>(std::move(prefix), std::move(chooser), live);
    g_stepping = strategy.get();
    run.strategy = std::move(strategy);
    run.watching = true;
    WatchEndingSignals();
}

// A person's run, serialised as in a search, on the real clock: sleeps
// really wait, each decision is taken at the time since the start, the
// calendar is the real one, and the window's presses are the inputs.
void ReadRecord(const std::string& path) {
    Run& run = R();
    run.kind = "record";
    run.strategyText = "record";
    run.outPath = path;
    run.calendar = std::time(nullptr);
    run.quantumUs = 0;
    run.latenessUs = 0;
    run.clockRecorded = true;
    auto strategy = std::make_unique<StepStrategy>(nullptr, nullptr, DialogsLoaded());
    g_stepping = strategy.get();
    run.strategy = std::move(strategy);
    WatchEndingSignals();
}

// The run has ended and its session is written: say where.
void SteppingEnded() {
    Run& run = R();
    if (g_stepping == nullptr || run.outPath.empty()) return;
    std::string text = g_stepping->Recording()
                           ? "the run is recorded in " + run.outPath + " (" + Steps(run.step) + ")"
                           : "the run ended at step " + std::to_string(run.step) + "; the session is in " + run.outPath;
    std::fprintf(stderr, "%s: schedule: %s\n", run.program.c_str(), text.c_str());
    if (!g_stepping->Recording()) g_stepping->TheChooser().End(text);
}

namespace detail {

// A person watches the window: stepping or recording.
bool Stepping() {
    return g_stepping != nullptr;
}

// Live inputs from here on: none of the inputs a replayed session gave is left.
bool LiveInputs() {
    return g_stepping && g_stepping->Live() && R().nextInput == R().inputs.size();
}

// On the user-interface thread, which holds the run: it goes back to its
// event loop, idle and live, and the layer's own thread decides for it, so
// that the window answers while the learner thinks.
void GoIdle() {
    Thread* self = t_self;
    if (self->name == "main") {
        self->name = "ui";
        self->routine = "the dialog";
    }
    g_stepping->UiIdle(self);
    t_self = nullptr;
    static Gate decide;
    static bool started = [] {
        std::thread([] {
            for (;;) {
                decide.Pass();
                DecideNext()->go.Open();
            }
        }).detach();
        return true;
    }();
    (void)started;
    decide.Open();
}

// A press in the live window, on the user-interface thread: it waits until
// the run gives it the turn, then the press is delivered as a scripted one.
std::string Pressed(const std::string& word) {
    Thread* ui = g_stepping->Ui();
    t_self = ui;
    g_stepping->ThePresses().Post(word);
    ui->go.Pass();
    ResumedHere(ui);
    Run& run = R();
    return run.inputs[run.nextInput++].word;
}

void NameInput(const char* word, const char* label) {
    if (g_stepping) g_stepping->NameInput(word, label);
}

void DialogFrame(int x, int y, int width, int height) {
    static std::string last;
    std::string now = std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
                      std::to_string(height);
    if (g_stepping == nullptr || g_stepping->Recording() || now == last) return;
    last = now;
    g_stepping->TheChooser().Frame(x, y, width, height);
}

} // namespace detail

} // namespace schedule
