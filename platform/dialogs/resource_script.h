// Reader of the programs' resource scripts (.rc), run on the build host.
//
// It understands the subset of the resource language that our scripts use,
// with the defaults the Windows resource compiler applies, so that the Linux
// build reads the same dialog, icon and version definitions that windres
// compiles for the Windows build. Anything outside that subset is an error
// that names the file and line, never a silent guess.
//
// Supported:
//   [X] #include "file" (relative to the including file), #include <windows.h>,
//       <winresrc.h>, <winres.h>, <afxres.h> (their names are built in)
//   [X] #define NAME [number], #ifdef, #ifndef, #if number-or-NAME, #else, #endif
//   [X] LANGUAGE, ICON, DIALOG, DIALOGEX (STYLE, EXSTYLE, CAPTION, FONT)
//   [X] LTEXT, EDITTEXT, PUSHBUTTON
//   [X] VERSIONINFO with StringFileInfo and VarFileInfo
//   [ ] other resource types and controls, arithmetic in expressions, L"...",
//       #undef, #elif, #pragma, macros with parameters
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resources.h"

namespace dialogs {

struct ScriptControl {
    ControlKind kind;
    int id;
    std::string text;
    int x, y, cx, cy;
    std::uint32_t style; // with WS_CHILD | WS_VISIBLE and the statement's defaults applied
    std::uint32_t exStyle;
};

struct ScriptFont {
    int pointSize;
    std::string face;
    int weight;
    bool italic;
    int charset;
};

struct ScriptDialog {
    int id;
    std::uint16_t language;
    bool extended; // DIALOGEX
    int x, y, cx, cy;
    std::uint32_t style; // WS_CAPTION with CAPTION and DS_SETFONT with FONT included
    std::uint32_t exStyle;
    std::string caption;
    std::optional<ScriptFont> font;
    std::vector<ScriptControl> controls;
};

struct ScriptIcon {
    int id;
    std::uint16_t language;
    std::filesystem::path file; // resolved against the directory of the script naming it
    std::string scriptFile;     // where the ICON statement stands, for later errors
    int line;
};

struct ScriptVersionTable {
    std::string key; // language and code page in hex, "040904B0"
    std::vector<std::pair<std::string, std::string>> strings;
};

struct ScriptVersion {
    int id;
    std::uint16_t language;
    std::uint16_t fileVersion[4];
    std::uint16_t productVersion[4];
    std::uint32_t fileFlagsMask;
    std::uint32_t fileFlags;
    std::uint32_t fileOs;
    std::uint32_t fileType;
    std::uint32_t fileSubtype;
    std::vector<ScriptVersionTable> stringTables;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
};

struct ResourceScript {
    std::vector<ScriptDialog> dialogs;
    std::vector<ScriptIcon> icons;
    std::vector<ScriptVersion> versions;
    std::vector<std::filesystem::path> includedFiles; // the script's own headers, for build dependencies
};

struct ScriptError {
    std::string file;
    int line;
    std::string message;

    // "<file>:<line>: error: <message>", as compilers write it.
    std::string ToString() const;
};

struct ScriptResult {
    ResourceScript script;
    std::optional<ScriptError> error; // when set, script holds nothing useful
};

// Reads the script at scriptPath and the headers it includes.
ScriptResult ReadResourceScript(const std::filesystem::path& scriptPath);

// Reads a script given as text; scriptPath names it in errors and anchors its
// relative #include and ICON paths.
ScriptResult ParseResourceScript(std::string_view text, const std::filesystem::path& scriptPath);

// Reads the icon file an ICON statement names and checks that it holds an
// icon directory whose images lie inside the file; errors point at the
// ICON statement.
std::optional<ScriptError> ReadIconFile(const ScriptIcon& icon, std::vector<unsigned char>& bytes);

} // namespace dialogs
