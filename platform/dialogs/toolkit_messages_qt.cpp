// Reads the toolkit's English log lines. Qt says only that it could not
// connect, which plugin it lacks or which did not start; the program's user
// gets one line of why, with the X client library's reason for a display.

#include "toolkit_messages.h"

#include <algorithm>

#include "display_reason.h"

namespace dialogs {

namespace {

// Notes of the toolkit that say nothing a user can act on: a runtime folder
// is often unset (root over ssh, a container) and Qt picks one itself.
bool Unhelpful(const std::string& message) {
    return message.starts_with("QStandardPaths: XDG_RUNTIME_DIR not set");
}

// The text between the quotes that follow prefix in note; empty when note
// does not start with prefix and a quote.
std::string QuotedAfter(const std::string& note, const std::string& prefix) {
    if (!note.starts_with(prefix + "\"")) return {};
    std::size_t begin = prefix.size() + 1;
    std::size_t end = note.find('"', begin);
    return end == std::string::npos ? std::string() : note.substr(begin, end - begin);
}

// "a, b, c." after "Available platform plugins are: " in the toolkit's fatal
// text, sorted; empty when it names none.
std::string AvailablePlugins(const std::string& fatal) {
    const std::string intro = "Available platform plugins are: ";
    std::size_t at = fatal.find(intro);
    if (at == std::string::npos) return {};
    std::string list = fatal.substr(at + intro.size());
    list = list.substr(0, list.find('\n'));
    while (!list.empty() && (list.back() == '.' || list.back() == ' ')) list.pop_back();
    std::vector<std::string> names;
    for (std::size_t begin = 0; begin < list.size();) {
        std::size_t comma = list.find(',', begin);
        std::string name = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        name.erase(0, name.find_first_not_of(' '));
        if (!name.empty()) names.push_back(name);
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

} // namespace

ToolkitNote ReadToolkitNote(const std::string& line) {
    if (Unhelpful(line)) return ToolkitNote::Unhelpful;
    if (line.starts_with("The X11 connection broke")) return ToolkitNote::ConnectionBroke;
    return ToolkitNote::Other;
}

// A plugin the toolkit only tried of itself (none was asked for) is not
// missed while another reason is known.
std::string WhyToolkitCannotStart(const std::vector<std::string>& notes, const std::string& fatal,
                                  bool pluginAskedFor) {
    const std::string refused = "could not connect to display";
    std::vector<std::string> reasons;
    std::vector<std::string> missing;
    std::vector<std::string> explained; // plugins a reason was given for
    std::string lastOther; // the latest note we do not know, maybe a cause
    for (const std::string& note : notes) {
        if (auto at = note.find(refused); at != std::string::npos) {
            std::string display = note.substr(at + refused.size());
            display.erase(0, display.find_first_not_of(' '));
            reasons.push_back(display.empty() ? "cannot open the display: DISPLAY is not set"
                                              : "cannot open the display " + display + ": " + WhyDisplayFails(display));
            explained.push_back("xcb");
        } else if (std::string plugin = QuotedAfter(note, "Could not find the Qt platform plugin "); !plugin.empty()) {
            missing.push_back(plugin);
        } else if (std::string found = QuotedAfter(note, "Could not load the Qt platform plugin "); !found.empty()) {
            if (std::find(explained.begin(), explained.end(), found) != explained.end()) continue;
            reasons.push_back("the Qt platform plugin \"" + found + "\" did not start" +
                              (lastOther.empty() ? "" : ": " + lastOther));
            lastOther.clear();
        } else if (!Unhelpful(note)) {
            lastOther = note.substr(0, note.find('\n'));
        }
    }
    if (!missing.empty() && (pluginAskedFor || reasons.empty())) {
        std::string names;
        for (const std::string& plugin : missing) names += (names.empty() ? "\"" : ", \"") + plugin + "\"";
        std::string available = AvailablePlugins(fatal);
        reasons.insert(reasons.begin(), "no Qt platform plugin " + names + " (available: " +
                                            (available.empty() ? "none" : available) + ")");
    }
    // One display that cannot be opened says it all in its own words.
    if (reasons.size() == 1 && reasons[0].starts_with("cannot open the display")) return reasons[0];
    std::string line = "cannot start the window system: ";
    if (reasons.empty()) return line + fatal.substr(0, fatal.find('\n'));
    for (std::size_t i = 0; i < reasons.size(); ++i) line += (i ? "; " : "") + reasons[i];
    return line;
}

} // namespace dialogs
