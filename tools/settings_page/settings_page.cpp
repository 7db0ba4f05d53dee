/*
 * Turns the settings table into Markdown rows or roff entries, both built as strings from kTable.
 * Markdown keeps the table's order and marks internal settings in their text. The manual page goes
 * through the table twice, so that internal settings come last under their own heading.
 */
#include "settings_page.h"

#include <cctype>

namespace settings {

namespace {

// Text for roff: a backslash doubled, a hyphen kept a hyphen, and a line
// that would start with a control character guarded.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // Runs after the loop, so the backslash of the guard is not itself escaped. A lone "." becomes
    // "\&.", which roff prints as text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string Sentence(const char* text) {
    std::string out = text;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out + ".";
}

// Sentence runs before Roff: the other way round, the capital could fall on an escape's backslash.
std::string Entry(const Setting& setting) {
    return ".TP\n.B " + Roff(setting.name) + "\n" + Roff(Sentence(setting.text)) + "\nTakes " + Roff(setting.range) +
           ".\nDefault: " + Roff(setting.byDefault) + ".\n";
}

} // namespace

std::string MarkdownRow(const Setting& setting) {
    std::string text = setting.internal ? std::string("internal: ") + setting.text : setting.text;
    return std::string("| `") + setting.name + "` | " + setting.range + " | " + setting.byDefault + " | " + text + " |";
}

std::string MarkdownTable() {
    std::string out = "| setting | takes | default | what it does |\n|---|---|---|---|\n";
    for (const Setting& setting : kTable) out += MarkdownRow(setting) + "\n";
    return out;
}

std::string ManEntries() {
    std::string out;
    for (const Setting& setting : kTable)
        if (!setting.internal) out += Entry(setting);
    out += ".SS Set by the programs for themselves\n"
           "A stepped run that steps back starts the program again with these; they are not for setting by hand.\n";
    for (const Setting& setting : kTable)
        if (setting.internal) out += Entry(setting);
    return out;
}

} // namespace settings
