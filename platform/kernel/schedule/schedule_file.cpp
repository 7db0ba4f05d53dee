// A schedule as a file a person can read: the header, the inputs, one
// decision a line. Written at the end of a run, read for a replay.

#include "layer_choices.h"
#include "words.h"
#include "schedule_run.h"

#include "files_posix.h"
#include "numbers.h"
#include "trace.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

namespace schedule {

// Bytes a terminal would act on are shown escaped, and a long text cut,
// so that a line on stderr stays one line whatever a file held.
std::string Printable(const std::string& text, std::size_t most) {
    // The cut is made only where a new character begins: a UTF-8 continuation byte (10xxxxxx) is
    // still taken, so a multi-byte letter is not split. The limit counts what is shown, not what
    // was read, and an escape counts as four. With a limit of 1000, 1500 plain letters give the
    // first 1000 and then "... (1500 bytes)".
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a plain char may be signed: a UTF-8 byte would then be negative, pass
        // for a control byte below 0x20 and index hex out of its range.
        auto byte = static_cast<unsigned char>(text[i]);
        if (shown.size() >= most && (byte & 0xC0) != 0x80) {
            shown += "... (" + numbers::Text(static_cast<std::uint64_t>(text.size())) + " bytes)";
            break;
        }
        // A tab is let through and a newline is not: it shows as \x0a. Bytes from 0x80 up go out
        // as they are, so accented letters stay readable.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            const char* hex = "0123456789abcdef";
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 15];
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

// Ends the process at once with _exit, so no exit handlers or static destructors run. Callers
// count on it not returning: the checks in this file go straight on to use the value they have
// just tested, with no else branch.
[[noreturn]] void Refuse(const std::string& why) {
    std::fprintf(stderr, words::Tr("%s: schedule: %s\n"), ProgramName().c_str(), Printable(why, 1000).c_str());
    std::fflush(stderr);
    _exit(kBadScheduleStatus);
}

namespace {

// The start of a schedule's first line, with the format number right behind it. ReadReplay spells
// the same text out for itself, so the two must stay equal.
constexpr const char* kMagic = "thread-demos schedule ";

// Where the schedule goes: checked at the start, written at the end.
files::Output& Out() {
    // Never destroyed: a signal may end the run in exit.
    static auto* out = new files::Output(kMagic, WORDS_LATER("a schedule file"));
    return *out;
}

constexpr const char* kSeriesMagic = "thread-demos series ";
constexpr int kSeriesFormat = 1;

// An object apart from Out(), so that one run can have both its schedule and its series summary
// checked and written. It is left undestroyed for the same reason as Out's.
files::Output& SeriesOut() {
    static auto* out = new files::Output(kSeriesMagic, WORDS_LATER("a series summary"));
    return *out;
}

// ReadReplay takes these lines by position, so their order is part of the format: a line moved or
// added here needs the same change there, and a format number that tells the two apart. Values are
// written in the one form that the reader accepts back.
std::string Header(const Run& run) {
    std::string text = kMagic + numbers::Text(kFormatVersion) + "\n";
    text += "program " + run.program + "\n";
    text += "build " + run.build + "\n";
    text += "strategy " + run.strategyText + "\n";
    text += "seed " + numbers::Text(run.seed) + "\n";
    // time_t has no fixed width or type across platforms, so it is brought to 64 bits before it is
    // made text.
    text += "calendar " + numbers::Text(static_cast<std::int64_t>(run.calendar)) + "\n";
    text += "quantum-us " + numbers::Text(run.quantumUs) + "\n";
    text += "lateness-us " + numbers::Text(run.latenessUs) + "\n";
    text += "window-us " + numbers::Text(run.windowUs) + "\n";
    if (run.clockRecorded) text += "clock recorded\n";
    // The platform's ways take other steps: a file says so, and only then.
    if (kernel::Choices().platformSections) text += "sections platform\n";
    if (kernel::Choices().perThreadRand) text += "rand per-thread\n";
    for (const Input& input : run.inputs) text += "input " + input.word + "@" + Millis(input.atUs) + "\n";
    // This line closes the header. ScheduleText puts the run's log straight after it, so the first
    // decision begins on the next line.
    text += "steps\n";
    return text;
}

} // namespace

// Meant for the start of a run, so that a path that cannot be written ends it before any work is
// done. No path means nothing to write, and a path already checked is not checked twice.
void CheckDestination(const Run& run) {
    if (run.outPath.empty() || Out().Checked(run.outPath)) return;
    // An empty variable counts as unset. The two destinations are compared before Out() is asked
    // to check the path, so a clash with the trace gets its own message.
    const char* trace = std::getenv("THREAD_DEMOS_TRACE");
    if (trace && *trace && files::SameDestination(trace, run.outPath))
        Refuse(words::Printed(words::Tr("the schedule and the trace would both go to %s: give each a file of its own"),
                              Printable(run.outPath).c_str()));
    std::string why = Out().Check(run.outPath);
    if (!why.empty())
        Refuse(words::Printed(words::Tr("cannot write the schedule to %s: %s"), Printable(run.outPath).c_str(),
                              why.c_str()));
}

// Unlike CheckDestination this does not test for an empty outPath, which would give a file named
// just ".series": call it only when a path is set.
void CheckSeriesDestination(const Run& run) {
    std::string path = run.outPath + ".series";
    std::string why = SeriesOut().Check(path);
    if (!why.empty())
        Refuse(words::Printed(words::Tr("cannot write the series' summary to %s: %s"), Printable(path).c_str(),
                              why.c_str()));
}

// Called when the series is over, so a failure is reported and returned, not refused: the caller
// still decides how the process ends. The base is passed in apart from run.outPath, which
// WriteFile may have changed by then.
bool WriteSeriesSummary(const Run& run, const std::string& base, const std::string& lines) {
    std::string path = base + ".series";
    // Covers a path that CheckSeriesDestination has not seen, as when base differs from the
    // outPath of the start. The check then comes late, but still before the write.
    if (!SeriesOut().Checked(path)) {
        std::string why = SeriesOut().Check(path);
        if (!why.empty()) {
            std::fprintf(stderr, words::Tr("%s: schedule: cannot write %s: %s\n"), run.program.c_str(),
                         Printable(path).c_str(), why.c_str());
            return false;
        }
    }
    files::Settled settled = SeriesOut().Write(kSeriesMagic + numbers::Text(kSeriesFormat) + "\n" + lines);
    if (!settled.ok) {
        std::fprintf(stderr, words::Tr("%s: schedule: writing %s failed: %s; the file is left as it was\n"),
                     run.program.c_str(), Printable(path).c_str(), std::strerror(settled.error));
        return false;
    }
    // The summary was written, only under another name, so this counts as success and the message
    // says where to find it.
    if (settled.beside)
        std::fprintf(stderr,
                     words::Tr("%s: schedule: %s changed during the series and is left as it is; the summary is in "
                               "%s\n"),
                     run.program.c_str(), Printable(path).c_str(), Printable(settled.shown).c_str());
    return true;
}

std::string ScheduleText(const Run& run) {
    return Header(run) + run.log;
}

// Takes the run by non-const reference because the path may change under it. True means that
// nothing went wrong, which includes having no path to write to; a caller that wants to know
// whether a file exists must look at outPath too.
bool WriteFile(Run& run) {
    if (run.outPath.empty()) return true;
    std::string text = ScheduleText(run);
    if (!Out().Checked(run.outPath)) {
        std::string why = Out().Check(run.outPath);
        if (!why.empty()) {
            std::fprintf(stderr, words::Tr("%s: schedule: cannot write %s: %s\n"), run.program.c_str(),
                         Printable(run.outPath).c_str(), why.c_str());
            return false;
        }
    }
    files::Settled settled = Out().Write(text);
    if (!settled.ok) {
        std::fprintf(stderr, words::Tr("%s: schedule: writing %s failed: %s; the file is left as it was\n"),
                     run.program.c_str(), Printable(run.outPath).c_str(), std::strerror(settled.error));
        return false;
    }
    if (settled.beside) {
        std::fprintf(stderr,
                     words::Tr("%s: schedule: %s changed during the run and is left as it is; the schedule is in %s\n"),
                     run.program.c_str(), Printable(run.outPath).c_str(), Printable(settled.shown).c_str());
        // From here on the run names the file that was really written, so SayWhatTheRunDid, called
        // later, reports that one and not the file left alone.
        run.outPath = settled.shown;
    }
    return true;
}

void SayWhatTheRunDid(const Run& run, bool written) {
    // A console program's output says what it did; a dialog's is its window,
    // gone when the run ends.
    if (!DialogsLoaded() || detail::Stepping() || run.forkedForSeries || run.series != 0) return;
    for (const Run::Snapshot& snapshot : run.snapshots)
        std::fprintf(stderr,
                     snapshot.allEqual ? words::Tr("%s: schedule: the snapshot at step %s showed %s: all equal\n")
                                       : words::Tr("%s: schedule: the snapshot at step %s showed %s: not all equal, "
                                                   "the writers' ids mixed\n"),
                     run.program.c_str(), std::to_string(snapshot.step).c_str(),
                     Printable(snapshot.texts, 400).c_str());
    // Both tests are needed: WriteFile also returns true when there was no path, and then there is
    // no file to name.
    if (written && !run.outPath.empty())
        std::fprintf(stderr, words::Tr("%s: schedule of %s written to %s\n"), run.program.c_str(),
                     Steps(run.step).c_str(), Printable(run.outPath).c_str());
}

// _exit does not flush stdio, so every open output stream is flushed first, or the program's last
// lines could be lost. A failed write takes the place of the program's own status, so a script
// sees it even when the program itself ended well.
[[noreturn]] void EndWith(int status, bool written) {
    std::fflush(nullptr);
    _exit(written ? status : kWriteFailedStatus);
}

namespace {

// A time() of another library's ahead of ours (LD_PRELOAD, faketime): the
// program then reads that calendar, not the schedule's, and seeds from it.
std::string TimeInterposed(const std::string& why) {
    // Only a divergence whose reason names srand( can come from a seed read off the wrong
    // calendar; for the others this adds nothing to the message.
    if (why.find("srand(") == std::string::npos) return "";
    // RTLD_DEFAULT gives the first "time" in the global search order. When its address is not that
    // of the time this code is bound to, another library stands ahead. A null result proves
    // nothing, so it is treated as no finding.
    void* found = dlsym(RTLD_DEFAULT, "time");
    if (found == nullptr || found == reinterpret_cast<void*>(&::time)) return "";
    return "; time() here is another library's (LD_PRELOAD?), so the program did not read the schedule's calendar";
}

} // namespace

// run.step counts the steps already taken, so the one that did not match is the next: after 41
// good steps the message says step 42. stdout is flushed before the message, so that the program's
// own output comes ahead of it where both go to one place.
[[noreturn]] void Diverged(const Run& run, const std::string& reason) {
    std::string why = reason + TimeInterposed(reason);
    std::fflush(stdout);
    std::fprintf(stderr, words::Tr("%s: schedule: replay of %s diverged at step %s: %s\n"), run.program.c_str(),
                 Printable(run.replayPath).c_str(), numbers::Text(run.step + 1).c_str(), Printable(why, 1000).c_str());
    std::fflush(nullptr);
    _exit(kBadScheduleStatus);
}

// Digits only: no sign, blank or hex prefix. Twenty digits is the length of the largest 64-bit
// value, 18446744073709551615; a 20-digit text above it, like an empty text, is left to
// numbers::Parse to judge.
bool ParseNumber(const std::string& text, std::uint64_t* value) {
    if (text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    return numbers::Parse(text, value);
}

// "1000" or "1000.250": milliseconds with up to three decimals.
bool ParseMillis(const std::string& text, std::uint64_t* us) {
    // Without a dot, find gives npos and substr(0, npos) is the whole text. The bound of
    // 1000000000 ms keeps whole * 1000 at 10^12 at most, far from overflow.
    std::size_t dot = text.find('.');
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    if (!ParseNumber(text.substr(0, dot), &whole) || whole > 1000000000ull) return false;
    if (dot != std::string::npos) {
        // The decimals are padded to three places, the fraction growing tenfold each time: "1.5"
        // gives 5, then 50, then 500, so 1500 us in all. "1." and "1.2345" are turned down. The
        // caller's value is set only on success.
        std::string digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 3 || !ParseNumber(digits, &fraction)) return false;
        while (digits.size() < 3) digits += '0', fraction *= 10;
    }
    *us = whole * 1000 + fraction;
    return true;
}

namespace {

bool KnownInput(const std::string& word) {
    for (const char* known : {"create", "show", "esc", "enter", "close"})
        if (word == known) return true;
    // One letter or digit after "alt+", so exactly five characters. The cast is needed because
    // isalnum is undefined for a negative char.
    return word.size() == 5 && word.starts_with("alt+") && std::isalnum(static_cast<unsigned char>(word[4]));
}

} // namespace

// Shared by the environment variable and the replay file; `from` says in the messages which of
// them the token came from.
void AddInput(Run& run, const std::string& token, const char* from) {
    std::size_t at = token.find('@');
    std::uint64_t us = 0;
    std::string word = token.substr(0, at);
    if (at == std::string::npos || !KnownInput(word) || !ParseMillis(token.substr(at + 1), &us))
        Refuse(words::Printed(words::Tr("%s: \"%s\" is not an input: give word@ms with word create, show, esc, "
                                        "enter, close or alt+<key>"),
                              from, token.c_str()));
    if (us > kLatestInputUs)
        Refuse(words::Printed(words::Tr("%s: \"%s\" comes later than 24 h of virtual time (86400000 ms), the latest "
                                        "an input may"),
                              from, token.c_str()));
    // Equal times are allowed, and the inputs then keep the order they were given in.
    if (!run.inputs.empty() && us < run.inputs.back().atUs)
        Refuse(words::Printed(words::Tr("%s: \"%s\" comes before the input ahead of it"), from, token.c_str()));
    // Esc and close end the dialog: an input after them would never come.
    if (!run.inputs.empty() && (run.inputs.back().word == "esc" || run.inputs.back().word == "close"))
        Refuse(words::Printed(words::Tr("%s: \"%s\" comes after %s, which ends the dialog, so it would never be "
                                        "given"),
                              from, token.c_str(), run.inputs.back().word.c_str()));
    // Reached only when no check refused, so the list stays sorted by time, and an esc or close in
    // it can only be the last.
    run.inputs.push_back({word, us});
}

void ParseInputs(Run& run, const char* text) {
    std::istringstream words(text);
    for (std::string token; words >> token;) AddInput(run, token, "THREAD_DEMOS_SCHEDULE_INPUTS");
    if (!DialogsLoaded() && !run.inputs.empty())
        Refuse(words::Printed(words::Tr("THREAD_DEMOS_SCHEDULE_INPUTS: %s reads no dialog inputs, so none can be "
                                        "given: leave it unset"),
                              run.program.c_str()));
}

namespace {

constexpr std::size_t kLargestSchedule = 64u << 20;
constexpr std::size_t kLongestLine = 64u << 10;

std::string TooLarge() {
    return words::Printed(words::Tr("larger than a schedule file can be (%zu MiB)"), kLargestSchedule >> 20);
}

// A schedule file's lines. Opened without blocking (a FIFO with no writer
// must not hang the start), a regular file only, and bounded, so that a
// device or a file that is not a schedule ends in one line, not in a hang
// or the memory limit.
std::vector<std::string> ReadLines(const std::string& path) {
    // Ends the process through Refuse, so the lines after a call to it run only when the test
    // passed, and a descriptor still open needs no close.
    auto refuse = [&](const std::string& why) { Refuse("replay:" + path + ": " + why); };
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) refuse(std::string(words::Tr("cannot open it")) + ": " + words::SystemError(errno));
    struct stat status;
    if (fstat(fd, &status) != 0)
        refuse(std::string(words::Tr("cannot open it")) + ": " + words::SystemError(errno));
    // A directory would fail the next test too; it is picked out first for a clearer message.
    if (S_ISDIR(status.st_mode)) refuse(words::Tr("cannot open it: Is a directory"));
    if (!S_ISREG(status.st_mode)) refuse(words::Tr("not a regular file, so not a schedule"));
    if (static_cast<std::uint64_t>(status.st_size) > kLargestSchedule)
        refuse(TooLarge());
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse(std::string(words::Tr("cannot read it")) + ": " + words::SystemError(errno));
        if (got == 0) break;
        text.append(block, static_cast<std::size_t>(got));
        // Tested again on what was really read: a file can grow after fstat, and some report a
        // size of 0 while they still have contents.
        if (text.size() > kLargestSchedule)
            refuse(TooLarge());
    }
    close(fd);
    // Every line this program writes ends: a file that does not was cut short.
    if (!text.empty() && text.back() != '\n') refuse(words::Tr("it ends inside a line, so it was cut short"));
    // Blank lines are kept as empty strings, so lines[i] is always line i + 1 of the file, which
    // the messages rely on. The last newline adds no empty line after it.
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (end - begin > kLongestLine)
            refuse(words::Printed(words::Tr("line %zu is longer than a schedule's line can be (%zu KiB)"),
                                  lines.size() + 1, kLongestLine >> 10));
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

} // namespace

void ReadReplay(Run& run, const std::string& path) {
    std::vector<std::string> lines = ReadLines(path);
    auto bad = [&](std::size_t line, const std::string& why) {
        Refuse(path + ":" + std::to_string(line) + ": " + why);
    };
    const std::string magic = "thread-demos schedule ";
    if (lines.empty() || !lines[0].starts_with(magic)) bad(1, words::Tr("not a schedule file"));
    std::uint64_t format = 0;
    if (!ParseNumber(lines[0].substr(magic.size()), &format) || format < kOldestFormatRead ||
        format > kFormatVersion)
        bad(1, words::Printed(words::Tr("a schedule of format %s; this program reads formats %d to %d"),
                              lines[0].substr(magic.size()).c_str(), kOldestFormatRead, kFormatVersion));
    // The index of the next line not yet read. Required fields, optional lines, inputs and steps
    // all move it on in turn, so the reading below must follow the order in which Header writes.
    std::size_t i = 1;
    auto field = [&](const char* key) {
        // The space belongs to the prefix, so that a longer key with the same beginning does not
        // match.
        std::string prefix = std::string(key) + " ";
        if (i >= lines.size() || !lines[i].starts_with(prefix)) bad(i + 1, words::Printed(words::Tr("expected \"%s ...\""), key));
        return lines[i++].substr(prefix.size());
    };
    std::string program = field("program");
    if (program != run.program)
        Refuse(words::Printed(words::Tr("%s is a schedule of %s, not of %s"), path.c_str(), program.c_str(),
                              run.program.c_str()));
    std::string build = field("build");
    if (build != run.build)
        // One line a teacher can act on: which build, and how to get it back.
        Refuse(words::Printed(words::Tr("%s was made with another build of %s: it needs build %s (this one is %s); "
                                        "scripts/run.sh %s --schedule replay:%s makes and uses the build that "
                                        "scripts/run.sh and scripts/explore.sh share, in the tree the schedule was "
                                        "made in"),
                              path.c_str(), program.c_str(), build.c_str(), run.build.c_str(), program.c_str(),
                              path.c_str()));
    run.strategyText = field("strategy");
    // Every field as this program writes it: a file that reads the same
    // but is written otherwise ("seed 007") would replay as itself and be
    // written back as another file.
    auto number = [&](const char* key, const char* what) {
        std::string text = field(key);
        std::uint64_t value = 0;
        if (!ParseNumber(text, &value) || text != numbers::Text(value)) bad(i, words::Printed(words::Tr("%s is not a number"), words::Tr(what)));
        return value;
    };
    run.seed = number("seed", WORDS_LATER("the seed"));
    run.calendar = static_cast<time_t>(number("calendar", WORDS_LATER("the calendar start")));
    run.quantumUs = number("quantum-us", WORDS_LATER("the quantum"));
    run.latenessUs = number("lateness-us", WORDS_LATER("the lateness"));
    // Formats before 3 have no such line, so none is expected and the window is 0.
    run.windowUs = format >= 3 ? number("window-us", WORDS_LATER("the window")) : 0;
    if (i < lines.size() && lines[i] == "clock recorded") {
        run.clockRecorded = true;
        ++i;
    }
    // A run the other way would diverge at the first step where the ways
    // part; it is refused here, with the setting to give.
    auto choice = [&](const char* line, bool runSo, const kernel::ChoiceSetting& setting) {
        // A missing line means the file was made the other way, so both directions are caught: a
        // line this run does not match, and a run that needed the line.
        bool madeSo = i < lines.size() && lines[i] == line;
        if (madeSo) ++i;
        if (madeSo != runSo)
            Refuse(words::Printed(words::Tr("%s was made with %s=%s; this run has %s"), path.c_str(), setting.name,
                                  madeSo ? setting.platform : setting.layers,
                                  runSo ? setting.platform : setting.layers));
    };
    choice("sections platform", kernel::Choices().platformSections, kernel::kSectionsSetting);
    choice("rand per-thread", kernel::Choices().perThreadRand, kernel::kRandSetting);
    while (i < lines.size() && lines[i].starts_with("input ")) {
        AddInput(run, lines[i].substr(6), (path + ":" + std::to_string(i + 1)).c_str());
        const Input& input = run.inputs.back();
        // AddInput has just appended this input, so back() is the one to write out and compare.
        // The environment variable may spell a time more loosely; a file may not.
        if (lines[i] != "input " + input.word + "@" + Millis(input.atUs))
            bad(i + 1, words::Printed(words::Tr("not an input as this program writes one: \"%s\""), lines[i].c_str()));
        ++i;
    }
    // An unknown or misplaced header line also ends up here, since nothing above has consumed it.
    if (i >= lines.size() || lines[i] != "steps") bad(i + 1, words::Printed(words::Tr("expected \"%s\""), "steps"));
    ++i;
    std::vector<Decision> decisions;
    for (; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(kSessionEnded)) run.endedAs = line.substr(std::strlen(kSessionEnded));
        if (line.starts_with("= ")) continue; // a note of what the run showed
        Decision d;
        d.line = i + 1;
        std::istringstream parts(line);
        std::string step, time;
        parts >> step >> time >> d.thread;
        // Takes the rest of the line, with the blank that >> left in front of it, which the next
        // line drops.
        std::getline(parts, d.what);
        if (!d.what.empty() && d.what[0] == ' ') d.what.erase(0, 1);
        std::uint64_t us = 0;
        if (!ParseNumber(step, &d.step) || time.size() < 2 || time[0] != '@' || !ParseMillis(time.substr(1), &us) ||
            d.thread.empty() || d.what.empty())
            bad(i + 1, words::Printed(words::Tr("not a step: \"%s\""), line.c_str()));
        d.timeText = time.substr(1);
        d.us = us;
        // The clock's move is written last, so it must be cut off first: in "...; late 2; ahead 3"
        // the lateness would otherwise read as "2; ahead 3" and be refused. rfind takes the last
        // match, so the same words earlier in the text stay part of it.
        if (std::size_t ahead = d.what.rfind("; ahead "); ahead != std::string::npos) {
            if (!ParseMillis(d.what.substr(ahead + 8), &d.ahead)) bad(i + 1, words::Tr("the clock's move is not a time"));
            d.hasAhead = true;
            d.what.erase(ahead);
        }
        if (std::size_t late = d.what.rfind("; late "); late != std::string::npos) {
            if (!ParseMillis(d.what.substr(late + 7), &d.late)) bad(i + 1, words::Tr("the lateness is not a time"));
            d.hasLate = true;
            d.what.erase(late);
        }
        // >> skips extra blanks and the parser takes leading zeros, so the step is put together
        // again from its parts and must equal the line exactly.
        if (line != numbers::Text(d.step) + " @" + Millis(d.us) + " " + d.thread + " " + d.what +
                        (d.hasLate ? "; late " + Millis(d.late) : "") + (d.hasAhead ? "; ahead " + Millis(d.ahead) : ""))
            bad(i + 1, words::Printed(words::Tr("not a step as this program writes one: \"%s\""), line.c_str()));
        // Drawn from [0, lateness-us]: more is not a run of this schedule,
        // even where the wake-up it delays never comes.
        if (d.hasLate && d.late > run.latenessUs)
            bad(i + 1, words::Printed(words::Tr("a lateness of %s ms, more than the schedule's lateness-us %s allows"),
                                      Millis(d.late).c_str(), numbers::Text(run.latenessUs).c_str()));
        decisions.push_back(std::move(d));
    }
    run.strategy = ReplayOf(std::move(decisions), run.clockRecorded, !run.endedAs.empty());
}

// The other way to diverge: Diverged handles a step that does not match, this a run that made no
// wrong step but stopped early, say after step 40 of a schedule that goes to 45. It makes sense
// only once the run has ended, as decisions are bound to be left before that.
void CheckReplayEnded(const Run& run) {
    if (run.strategy->Left() > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, words::Tr("%s: schedule: replay of %s diverged: the run ended after step %" PRIu64
                             ", but the schedule goes on to step %" PRIu64 "\n"),
                     run.program.c_str(), run.replayPath.c_str(), run.step, run.strategy->LastStep());
        std::fflush(nullptr);
        _exit(kBadScheduleStatus);
    }
}

// A session that ended before its program (the panel closed, Ctrl+C): its
// replay ends at the same step, and says so, rather than diverging there.
void EndAsTheSessionDid(Run& run) {
    // The session's own line is the file's, quoted as it is written.
    EndEarly(run, run.endedAs,
             words::Printed(words::Tr("the replay of %s ends where its session did: %s"),
                            Printable(run.replayPath).c_str(), Printable(run.endedAs).c_str()),
             0);
}

} // namespace schedule
