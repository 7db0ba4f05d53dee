// A schedule as a file a person can read: the header, the inputs, one
// decision a line. Written at the end of a run, read for a replay.

#include "schedule_run.h"

#include "trace.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace schedule {

[[noreturn]] void Refuse(const std::string& why) {
    std::fprintf(stderr, "%s: schedule: %s\n", ProgramName().c_str(), why.c_str());
    std::fflush(stderr);
    _exit(kBadScheduleStatus);
}

namespace {

std::string Header() {
    Run& run = R();
    std::string text = "thread-demos schedule " + std::to_string(kFormatVersion) + "\n";
    text += "program " + run.program + "\n";
    text += "build " + run.build + "\n";
    text += "strategy " + run.strategyText + "\n";
    text += "seed " + std::to_string(run.seed) + "\n";
    text += "calendar " + std::to_string(static_cast<long long>(run.calendar)) + "\n";
    text += "quantum-us " + std::to_string(run.quantumUs) + "\n";
    text += "lateness-us " + std::to_string(run.latenessUs) + "\n";
    if (run.clockRecorded) text += "clock recorded\n";
    for (const Input& input : run.inputs) text += "input " + input.word + "@" + Millis(input.atUs) + "\n";
    text += "steps\n";
    return text;
}

} // namespace

void WriteFile() {
    Run& run = R();
    if (run.outPath.empty()) return;
    std::string text = Header() + run.log;
    FILE* file = std::fopen(run.outPath.c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: schedule: cannot write %s: %s\n", run.program.c_str(), run.outPath.c_str(),
                     std::strerror(errno));
    }
}

[[noreturn]] void Diverged(const std::string& why) {
    Run& run = R();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: schedule: replay of %s diverged at step %" PRIu64 ": %s\n", run.program.c_str(),
                 run.replayPath.c_str(), run.step + 1, why.c_str());
    std::fflush(nullptr);
    _exit(kBadScheduleStatus);
}

bool ParseNumber(const std::string& text, std::uint64_t* value) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

// "1000" or "1000.250": milliseconds with up to three decimals.
bool ParseMillis(const std::string& text, std::uint64_t* us) {
    std::size_t dot = text.find('.');
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    if (!ParseNumber(text.substr(0, dot), &whole) || whole > 1000000000ull) return false;
    if (dot != std::string::npos) {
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
    return word.size() == 5 && word.starts_with("alt+") && std::isalnum(static_cast<unsigned char>(word[4]));
}

} // namespace

void AddInput(const std::string& token, const char* from) {
    std::size_t at = token.find('@');
    std::uint64_t us = 0;
    std::string word = token.substr(0, at);
    if (at == std::string::npos || !KnownInput(word) || !ParseMillis(token.substr(at + 1), &us))
        Refuse(std::string(from) + ": \"" + token +
               "\" is not an input: give word@ms with word create, show, esc, enter, close or alt+<key>");
    if (us > kLatestInputUs)
        Refuse(std::string(from) + ": \"" + token + "\" comes later than 24 h of virtual time (86400000 ms), the latest an input may");
    Run& run = R();
    if (!run.inputs.empty() && us < run.inputs.back().atUs)
        Refuse(std::string(from) + ": \"" + token + "\" comes before the input ahead of it");
    run.inputs.push_back({word, us});
}

void ParseInputs(const char* text) {
    std::istringstream words(text);
    for (std::string token; words >> token;) AddInput(token, "THREAD_DEMOS_SCHEDULE_INPUTS");
}

void ReadReplay(const std::string& path) {
    Run& run = R();
    std::ifstream file(path);
    if (!file) Refuse("replay:" + path + ": cannot open it: " + std::strerror(errno));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    auto bad = [&](std::size_t line, const std::string& why) {
        Refuse(path + ":" + std::to_string(line) + ": " + why);
    };
    const std::string magic = "thread-demos schedule ";
    if (lines.empty() || !lines[0].starts_with(magic)) bad(1, "not a schedule file");
    if (lines[0] != magic + std::to_string(kFormatVersion))
        bad(1, "a schedule of format " + lines[0].substr(magic.size()) + "; this program reads format " +
                   std::to_string(kFormatVersion));
    std::size_t i = 1;
    auto field = [&](const char* key) {
        std::string prefix = std::string(key) + " ";
        if (i >= lines.size() || !lines[i].starts_with(prefix)) bad(i + 1, std::string("expected \"") + key + " ...\"");
        return lines[i++].substr(prefix.size());
    };
    std::string program = field("program");
    if (program != run.program) Refuse(path + " is a schedule of " + program + ", not of " + run.program);
    std::string build = field("build");
    if (build != run.build)
        Refuse(path + " was made with another build of " + program + " (build " + build + "; this one is " +
               run.build + ")");
    run.strategyText = field("strategy");
    std::uint64_t value = 0;
    if (!ParseNumber(field("seed"), &value)) bad(i, "the seed is not a number");
    run.seed = value;
    if (!ParseNumber(field("calendar"), &value)) bad(i, "the calendar start is not a number");
    run.calendar = static_cast<time_t>(value);
    if (!ParseNumber(field("quantum-us"), &run.quantumUs)) bad(i, "the quantum is not a number");
    if (!ParseNumber(field("lateness-us"), &run.latenessUs)) bad(i, "the lateness is not a number");
    if (i < lines.size() && lines[i] == "clock recorded") {
        run.clockRecorded = true;
        ++i;
    }
    while (i < lines.size() && lines[i].starts_with("input ")) {
        AddInput(lines[i].substr(6), (path + ":" + std::to_string(i + 1)).c_str());
        ++i;
    }
    if (i >= lines.size() || lines[i] != "steps") bad(i + 1, "expected \"steps\"");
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
        std::getline(parts, d.what);
        if (!d.what.empty() && d.what[0] == ' ') d.what.erase(0, 1);
        std::uint64_t us = 0;
        if (!ParseNumber(step, &d.step) || time.size() < 2 || time[0] != '@' || !ParseMillis(time.substr(1), &us) ||
            d.thread.empty() || d.what.empty())
            bad(i + 1, "not a step: \"" + line + "\"");
        d.timeText = time.substr(1);
        d.us = us;
        if (std::size_t late = d.what.rfind("; late "); late != std::string::npos) {
            if (!ParseMillis(d.what.substr(late + 7), &d.late)) bad(i + 1, "the lateness is not a time");
            d.hasLate = true;
            d.what.erase(late);
        }
        decisions.push_back(std::move(d));
    }
    run.strategy = ReplayOf(std::move(decisions), run.clockRecorded, !run.endedAs.empty());
}

void CheckReplayEnded() {
    Run& run = R();
    if (run.strategy->Left() > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: schedule: replay of %s diverged: the run ended after step %" PRIu64
                             ", but the schedule goes on to step %" PRIu64 "\n",
                     run.program.c_str(), run.replayPath.c_str(), run.step, run.strategy->LastStep());
        std::fflush(nullptr);
        _exit(kBadScheduleStatus);
    }
}

// A session that ended before its program (the panel closed, Ctrl+C): its
// replay ends at the same step, and says so, rather than diverging there.
void EndAsTheSessionDid() {
    Run& run = R();
    EndEarly(run.endedAs, "the replay of " + run.replayPath + " ends where its session did: " + run.endedAs, 0);
}

} // namespace schedule
