// What the resource-script reader must answer for any input at all: either
// a script, or an error that names a file it read and a line within that
// file. Shared by the fuzzer and the suite's table of damaged scripts.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "resource_script.h"

namespace script_checks {

inline int LineCount(std::string_view text) {
    return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Empty when the answer is acceptable; otherwise what is wrong with it.
inline std::string ProblemWithAnswer(const dialogs::ScriptResult& result, std::string_view text,
                                     const std::filesystem::path& scriptPath) {
    if (!result.error) return {};
    const dialogs::ScriptError& error = *result.error;
    if (error.message.empty()) return "an error without a message at " + error.file;
    if (error.line < 1) return "line " + std::to_string(error.line) + " in: " + error.ToString();

    // The script itself, or a header it included (only files that exist
    // can have been read).
    int lines;
    if (error.file == scriptPath.string()) {
        lines = LineCount(text);
    } else {
        std::ifstream header(error.file, std::ios::binary);
        if (!header) return "the error names neither the script nor a file it read: " + error.ToString();
        std::string content((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
        lines = LineCount(content);
    }
    if (error.line > lines)
        return "line " + std::to_string(error.line) + " of a file of " + std::to_string(lines) +
               " lines: " + error.ToString();
    std::string prefix = error.file + ":" + std::to_string(error.line) + ": error: ";
    if (error.ToString().compare(0, prefix.size(), prefix) != 0)
        return "not in file:line form: " + error.ToString();
    return {};
}

} // namespace script_checks
