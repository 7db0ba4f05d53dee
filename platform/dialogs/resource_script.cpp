#include "resource_script.h"

#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace dialogs {

std::string ScriptError::ToString() const {
    return file + ":" + std::to_string(line) + ": error: " + message;
}

namespace {

// Window and control style bits, as the system headers define them.
constexpr std::uint32_t kWsChild = 0x40000000;
constexpr std::uint32_t kWsVisible = 0x10000000;
constexpr std::uint32_t kWsPopup = 0x80000000;
constexpr std::uint32_t kWsCaption = 0x00C00000;
constexpr std::uint32_t kWsBorder = 0x00800000;
constexpr std::uint32_t kWsSysMenu = 0x00080000;
constexpr std::uint32_t kWsGroup = 0x00020000;
constexpr std::uint32_t kWsTabStop = 0x00010000;
constexpr std::uint32_t kDsSetFont = 0x00000040;
constexpr std::uint32_t kSsLeft = 0x0;
constexpr std::uint32_t kEsLeft = 0x0;
constexpr std::uint32_t kBsPushButton = 0x0;

// What the resource compiler gives a dialog without STYLE.
constexpr std::uint32_t kDefaultDialogStyle = kWsPopup | kWsBorder | kWsSysMenu;

// Every control is a visible child. A control statement without a style
// gets its default style; with one, the style expression is applied to the
// base style instead. The two differ only for LTEXT, whose WS_GROUP windres
// drops as soon as any style is written.
struct ControlStyles {
    std::uint32_t withoutStyle;
    std::uint32_t base;
};
constexpr ControlStyles kLabelStyles = {kWsChild | kWsVisible | kSsLeft | kWsGroup, kWsChild | kWsVisible | kSsLeft};
constexpr ControlStyles kEditStyles = {kWsChild | kWsVisible | kEsLeft | kWsBorder | kWsTabStop,
                                       kWsChild | kWsVisible | kEsLeft | kWsBorder | kWsTabStop};
constexpr ControlStyles kPushButtonStyles = {kWsChild | kWsVisible | kBsPushButton | kWsTabStop,
                                             kWsChild | kWsVisible | kBsPushButton | kWsTabStop};

constexpr std::uint16_t kDefaultLanguage = 0x0409; // what windres assumes without LANGUAGE
constexpr int kDefaultCharset = 1;                 // DEFAULT_CHARSET, for FONT without one

// Bounds that keep hostile input from exhausting the stack or memory.
constexpr int kMaxIncludeDepth = 16;
constexpr std::size_t kMaxConditionalDepth = 64;

struct KnownName {
    const char* name;
    std::int64_t value;
};

// Names that <windows.h> and <winresrc.h> give a resource script. Only the
// common dialog, control and version names are here; add to the list when a
// script needs another one.
constexpr KnownName kWindowsNames[] = {
    {"WS_OVERLAPPED", 0x00000000}, {"WS_POPUP", 0x80000000}, {"WS_CHILD", 0x40000000},
    {"WS_MINIMIZE", 0x20000000}, {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000},
    {"WS_CLIPSIBLINGS", 0x04000000}, {"WS_CLIPCHILDREN", 0x02000000}, {"WS_MAXIMIZE", 0x01000000},
    {"WS_CAPTION", 0x00C00000}, {"WS_BORDER", 0x00800000}, {"WS_DLGFRAME", 0x00400000},
    {"WS_VSCROLL", 0x00200000}, {"WS_HSCROLL", 0x00100000}, {"WS_SYSMENU", 0x00080000},
    {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", 0x00020000}, {"WS_TABSTOP", 0x00010000},
    {"WS_MINIMIZEBOX", 0x00020000}, {"WS_MAXIMIZEBOX", 0x00010000},
    {"WS_EX_DLGMODALFRAME", 0x00000001}, {"WS_EX_TOPMOST", 0x00000008},
    {"WS_EX_TRANSPARENT", 0x00000020}, {"WS_EX_TOOLWINDOW", 0x00000080},
    {"WS_EX_WINDOWEDGE", 0x00000100}, {"WS_EX_CLIENTEDGE", 0x00000200},
    {"WS_EX_CONTEXTHELP", 0x00000400}, {"WS_EX_STATICEDGE", 0x00020000},
    {"WS_EX_APPWINDOW", 0x00040000},
    {"DS_ABSALIGN", 0x0001}, {"DS_SYSMODAL", 0x0002}, {"DS_3DLOOK", 0x0004}, {"DS_FIXEDSYS", 0x0008},
    {"DS_NOFAILCREATE", 0x0010}, {"DS_LOCALEDIT", 0x0020}, {"DS_SETFONT", 0x0040},
    {"DS_MODALFRAME", 0x0080}, {"DS_NOIDLEMSG", 0x0100}, {"DS_SETFOREGROUND", 0x0200},
    {"DS_CONTROL", 0x0400}, {"DS_CENTER", 0x0800}, {"DS_CENTERMOUSE", 0x1000},
    {"DS_CONTEXTHELP", 0x2000}, {"DS_SHELLFONT", 0x0048},
    {"ES_LEFT", 0x0000}, {"ES_CENTER", 0x0001}, {"ES_RIGHT", 0x0002}, {"ES_MULTILINE", 0x0004},
    {"ES_UPPERCASE", 0x0008}, {"ES_LOWERCASE", 0x0010}, {"ES_PASSWORD", 0x0020},
    {"ES_AUTOVSCROLL", 0x0040}, {"ES_AUTOHSCROLL", 0x0080}, {"ES_NOHIDESEL", 0x0100},
    {"ES_OEMCONVERT", 0x0400}, {"ES_READONLY", 0x0800}, {"ES_WANTRETURN", 0x1000},
    {"ES_NUMBER", 0x2000},
    {"SS_LEFT", 0x0000}, {"SS_CENTER", 0x0001}, {"SS_RIGHT", 0x0002}, {"SS_LEFTNOWORDWRAP", 0x000C},
    {"SS_NOPREFIX", 0x0080}, {"SS_CENTERIMAGE", 0x0200}, {"SS_SUNKEN", 0x1000},
    {"BS_PUSHBUTTON", 0x0000}, {"BS_DEFPUSHBUTTON", 0x0001}, {"BS_CENTER", 0x0300},
    {"BS_MULTILINE", 0x2000}, {"BS_FLAT", 0x8000},
    {"IDOK", 1}, {"IDCANCEL", 2},
    {"LANG_NEUTRAL", 0x00}, {"LANG_ENGLISH", 0x09}, {"LANG_PORTUGUESE", 0x16},
    {"SUBLANG_NEUTRAL", 0x00}, {"SUBLANG_DEFAULT", 0x01}, {"SUBLANG_ENGLISH_US", 0x01},
    {"SUBLANG_PORTUGUESE_BRAZILIAN", 0x01}, {"SUBLANG_PORTUGUESE", 0x02},
    {"VS_VERSION_INFO", 1}, {"VS_FFI_FILEFLAGSMASK", 0x3F}, {"VS_FF_DEBUG", 0x01},
    {"VS_FF_PRERELEASE", 0x02}, {"VS_FF_PATCHED", 0x04}, {"VS_FF_PRIVATEBUILD", 0x08},
    {"VS_FF_INFOINFERRED", 0x10}, {"VS_FF_SPECIALBUILD", 0x20},
    {"VOS_UNKNOWN", 0x00000000}, {"VOS__WINDOWS32", 0x00000004}, {"VOS_NT", 0x00040000},
    {"VOS_NT_WINDOWS32", 0x00040004}, {"VFT_UNKNOWN", 0}, {"VFT_APP", 1}, {"VFT_DLL", 2},
    {"VFT2_UNKNOWN", 0},
};

// <winres.h> and <afxres.h> add the id of labels that are never looked up.
constexpr KnownName kWinResNames[] = {
    {"IDC_STATIC", -1},
};

enum class TokenKind { Identifier, Number, String, HeaderName, Punct, Hash, DirectiveEnd, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text; // identifier, string contents, header name, punctuation, or a number's spelling
    std::int64_t number = 0;
    bool systemHeader = false; // HeaderName written as <...>
    int file = 0;
    int line = 0;
};

struct Failure {
    ScriptError error;
};

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

std::string CharName(unsigned char c) {
    if (c >= 0x21 && c < 0x7F) return Quote(std::string(1, static_cast<char>(c)));
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[c >> 4] + digits[c & 0xF];
}

bool IsIdentStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsIdentChar(unsigned char c) {
    return IsIdentStart(c) || (c >= '0' && c <= '9');
}

bool IsHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Decimal or 0x-hex with an optional L or U suffix (a 32-bit value, as the
// resource compiler reads numbers). Empty when the spelling is not a number.
std::optional<std::int64_t> ParseNumber(const std::string& spelling) {
    std::size_t end = spelling.size();
    int suffixes = 0;
    while (end > 0 && suffixes < 2) {
        char c = spelling[end - 1];
        if (c != 'L' && c != 'l' && c != 'U' && c != 'u') break;
        --end;
        ++suffixes;
    }
    std::size_t pos = 0;
    int base = 10;
    if (end >= 2 && spelling[0] == '0' && (spelling[1] == 'x' || spelling[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    if (pos >= end) return std::nullopt;
    std::int64_t value = 0;
    for (; pos < end; ++pos) {
        unsigned char c = static_cast<unsigned char>(spelling[pos]);
        int digit;
        if (base == 16 && IsHexDigit(c)) {
            digit = HexValue(c);
        } else if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        if (value > 0xFFFFFFFFLL) return std::nullopt;
    }
    return value;
}

class Lexer {
public:
    Lexer(std::string_view text, int file, std::string fileName)
        : text_(text), file_(file), fileName_(std::move(fileName)) {}

    std::vector<Token> Run() {
        std::vector<Token> tokens;
        while (pos_ < text_.size()) {
            unsigned char c = At(pos_);
            if (c == '\n') {
                EndDirective(tokens);
                ++line_;
                ++pos_;
                lineStart_ = true;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && At(pos_ + 1) == '/') {
                while (pos_ < text_.size() && At(pos_) != '\n') ++pos_;
            } else if (c == '/' && At(pos_ + 1) == '*') {
                SkipBlockComment();
            } else if (c == '#' && lineStart_) {
                tokens.push_back(Make(TokenKind::Hash, "#"));
                inDirective_ = true;
                lineStart_ = false;
                ++pos_;
            } else {
                lineStart_ = false;
                if (inDirective_ && IsIncludeName(tokens) && (c == '<' || c == '"')) {
                    tokens.push_back(LexHeaderName(c == '<' ? '>' : '"'));
                } else if (c == '"') {
                    tokens.push_back(LexString());
                } else if (IsIdentStart(c)) {
                    std::size_t start = pos_;
                    while (pos_ < text_.size() && IsIdentChar(At(pos_))) ++pos_;
                    tokens.push_back(Make(TokenKind::Identifier, std::string(text_.substr(start, pos_ - start))));
                } else if (c >= '0' && c <= '9') {
                    tokens.push_back(LexNumber());
                } else if (c == ',' || c == '|' || c == '{' || c == '}' || c == '(' || c == ')' || c == '-') {
                    tokens.push_back(Make(TokenKind::Punct, std::string(1, static_cast<char>(c))));
                    ++pos_;
                } else {
                    Fail(line_, "unexpected character " + CharName(c));
                }
            }
        }
        EndDirective(tokens);
        return tokens;
    }

    // The last line that holds text, where "unexpected end of file" belongs.
    int LastLine() const {
        bool endsWithNewline = !text_.empty() && text_.back() == '\n';
        return endsWithNewline && line_ > 1 ? line_ - 1 : line_;
    }

private:
    unsigned char At(std::size_t i) const {
        return i < text_.size() ? static_cast<unsigned char>(text_[i]) : '\0';
    }

    [[noreturn]] void Fail(int line, const std::string& message) const {
        throw Failure{{fileName_, line, message}};
    }

    Token Make(TokenKind kind, std::string text) const {
        Token token;
        token.kind = kind;
        token.text = std::move(text);
        token.file = file_;
        token.line = line_;
        return token;
    }

    void EndDirective(std::vector<Token>& tokens) {
        if (!inDirective_) return;
        tokens.push_back(Make(TokenKind::DirectiveEnd, ""));
        inDirective_ = false;
    }

    // The file name of an #include is taken as written, without escapes.
    static bool IsIncludeName(const std::vector<Token>& tokens) {
        std::size_t n = tokens.size();
        return n >= 2 && tokens[n - 2].kind == TokenKind::Hash && tokens[n - 1].kind == TokenKind::Identifier &&
               tokens[n - 1].text == "include";
    }

    void SkipBlockComment() {
        int startLine = line_;
        pos_ += 2;
        while (true) {
            if (pos_ >= text_.size()) Fail(startLine, "unterminated comment");
            if (At(pos_) == '*' && At(pos_ + 1) == '/') {
                pos_ += 2;
                return;
            }
            if (At(pos_) == '\n') ++line_;
            ++pos_;
        }
    }

    Token LexHeaderName(char close) {
        Token token = Make(TokenKind::HeaderName, "");
        token.systemHeader = close == '>';
        ++pos_;
        std::size_t start = pos_;
        while (pos_ < text_.size() && At(pos_) != static_cast<unsigned char>(close) && At(pos_) != '\n') ++pos_;
        if (At(pos_) != static_cast<unsigned char>(close)) {
            Fail(token.line, std::string("missing terminating ") + close + " in #include");
        }
        token.text = std::string(text_.substr(start, pos_ - start));
        ++pos_;
        return token;
    }

    Token LexNumber() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && IsIdentChar(At(pos_))) ++pos_;
        Token token = Make(TokenKind::Number, std::string(text_.substr(start, pos_ - start)));
        std::optional<std::int64_t> value = ParseNumber(token.text);
        if (!value) Fail(token.line, "invalid number " + Quote(token.text));
        token.number = *value;
        return token;
    }

    // "..." with "" for a quote and the backslash escapes windres also reads
    // the same way. Text stays ASCII so both builds agree on its bytes.
    Token LexString() {
        Token token = Make(TokenKind::String, "");
        ++pos_;
        while (true) {
            if (pos_ >= text_.size() || At(pos_) == '\n') Fail(token.line, "unterminated string");
            unsigned char c = At(pos_);
            if (c == '"') {
                if (At(pos_ + 1) != '"') break;
                token.text += '"';
                pos_ += 2;
            } else if (c == '\\') {
                unsigned char e = At(pos_ + 1);
                switch (e) {
                case '\\': token.text += '\\'; break;
                case '"': token.text += '"'; break;
                case 'n': token.text += '\n'; break;
                case 'r': token.text += '\r'; break;
                case 't': token.text += '\t'; break;
                default:
                    if (pos_ + 1 >= text_.size() || e == '\n') Fail(token.line, "unterminated string");
                    Fail(line_, "unsupported escape sequence: backslash and " + CharName(e) + " in string");
                }
                pos_ += 2;
            } else if (c >= 0x80) {
                Fail(line_, "non-ASCII character in string");
            } else if (c < 0x20 && c != '\t') {
                Fail(line_, "control character " + CharName(c) + " in string");
            } else {
                token.text += static_cast<char>(c);
                ++pos_;
            }
        }
        ++pos_;
        return token;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int file_;
    std::string fileName_;
    bool lineStart_ = true;
    bool inDirective_ = false;
};

struct Macro {
    bool hasValue = false;
    std::int64_t value = 0;
};

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// Runs the preprocessor part of the language: includes, macros and
// conditionals. Defined names become numbers here, so a name means what it
// meant where it was used, as in C.
class Preprocessor {
public:
    std::vector<std::string> fileNames;
    std::vector<std::filesystem::path> filePaths;
    std::vector<std::filesystem::path> includedFiles;
    std::vector<Token> output;

    void RunMain(std::string_view text, const std::filesystem::path& path) {
        int lastLine = Process(text, path, path.string(), 0);
        Token end;
        end.kind = TokenKind::End;
        end.file = 0;
        end.line = lastLine;
        output.push_back(end);
    }

private:
    struct Conditional {
        bool active;       // this group's lines are read
        bool parentActive; // the enclosing group's lines are read
        bool taken;        // a branch of this #if has been read already
        bool seenElse;
        int line;
    };

    [[noreturn]] void Fail(const Token& at, const std::string& message) const {
        throw Failure{{fileNames.at(static_cast<std::size_t>(at.file)), at.line, message}};
    }

    int Process(std::string_view text, const std::filesystem::path& path, const std::string& name, int depth) {
        int file = static_cast<int>(fileNames.size());
        fileNames.push_back(name);
        filePaths.push_back(path);
        Lexer lexer(text, file, fileNames.back());
        std::vector<Token> tokens = lexer.Run();

        std::vector<Conditional> conditionals;
        std::size_t i = 0;
        while (i < tokens.size()) {
            if (tokens[i].kind != TokenKind::Hash) {
                bool active = conditionals.empty() || conditionals.back().active;
                if (active) Emit(tokens[i]);
                ++i;
                continue;
            }
            const Token& hash = tokens[i];
            std::vector<Token> args;
            ++i;
            while (i < tokens.size() && tokens[i].kind != TokenKind::DirectiveEnd) args.push_back(tokens[i++]);
            ++i; // the DirectiveEnd
            Directive(hash, args, conditionals, depth);
        }
        if (!conditionals.empty()) {
            Token at;
            at.file = file;
            at.line = conditionals.back().line;
            Fail(at, "unterminated conditional directive");
        }
        return lexer.LastLine();
    }

    void Directive(const Token& hash, const std::vector<Token>& args, std::vector<Conditional>& conditionals,
                   int depth) {
        if (args.empty() || args[0].kind != TokenKind::Identifier) Fail(hash, "expected a preprocessor directive");
        const std::string& name = args[0].text;
        bool active = conditionals.empty() || conditionals.back().active;

        if (name == "ifdef" || name == "ifndef" || name == "if") {
            if (conditionals.size() >= kMaxConditionalDepth) Fail(hash, "conditional directives nested too deeply");
            bool condition = false;
            if (active) {
                if (name == "if") {
                    condition = EvaluateIf(hash, args);
                } else {
                    if (args.size() != 2 || args[1].kind != TokenKind::Identifier) {
                        Fail(hash, "#" + name + " expects one name");
                    }
                    condition = (macros_.count(args[1].text) != 0) == (name == "ifdef");
                }
            }
            conditionals.push_back({active && condition, active, condition, false, hash.line});
            return;
        }
        if (name == "else" || name == "endif") {
            if (conditionals.empty()) Fail(hash, "#" + name + " without #if");
            if (args.size() != 1) Fail(hash, "extra tokens after #" + name);
            Conditional& top = conditionals.back();
            if (name == "endif") {
                conditionals.pop_back();
                return;
            }
            if (top.seenElse) Fail(hash, "#else after #else");
            top.seenElse = true;
            top.active = top.parentActive && !top.taken;
            top.taken = true;
            return;
        }
        if (!active) return; // the rest of a skipped group is not looked at, as in C

        if (name == "include") {
            if (args.size() != 2 || args[1].kind != TokenKind::HeaderName) {
                Fail(hash, "#include expects \"file\" or <file>");
            }
            Include(args[1], depth);
        } else if (name == "define") {
            Define(hash, args);
        } else {
            Fail(hash, "unsupported preprocessor directive " + Quote("#" + name));
        }
    }

    // #if NUMBER, #if NAME, #if defined NAME, #if defined(NAME). An unknown
    // name counts as 0, as the C preprocessor windres runs counts it.
    bool EvaluateIf(const Token& hash, const std::vector<Token>& args) const {
        if (args.size() == 2 && args[1].kind == TokenKind::Number) return args[1].number != 0;
        if (args.size() == 2 && args[1].kind == TokenKind::Identifier && args[1].text != "defined") {
            auto it = macros_.find(args[1].text);
            return it != macros_.end() && it->second.hasValue && it->second.value != 0;
        }
        if (args.size() >= 3 && args[1].kind == TokenKind::Identifier && args[1].text == "defined") {
            bool bare = args.size() == 3 && args[2].kind == TokenKind::Identifier;
            bool parenthesised = args.size() == 5 && args[2].text == "(" && args[3].kind == TokenKind::Identifier &&
                                 args[4].text == ")";
            if (bare) return macros_.count(args[2].text) != 0;
            if (parenthesised) return macros_.count(args[3].text) != 0;
        }
        Fail(hash, "#if supports only a number, a name or defined(NAME)");
    }

    void Include(const Token& header, int depth) {
        if (header.systemHeader) {
            const std::string& h = header.text;
            if (h == "windows.h" || h == "winresrc.h") {
                AddNames(header, kWindowsNames);
            } else if (h == "winres.h" || h == "afxres.h") {
                AddNames(header, kWindowsNames);
                AddNames(header, kWinResNames);
            } else {
                Fail(header, "unsupported system header <" + h + ">");
            }
            return;
        }
        if (depth + 1 >= kMaxIncludeDepth) Fail(header, "#include nested too deeply");
        std::string spelled = header.text;
        for (char& c : spelled) {
            if (c == '\\') c = '/';
        }
        if (spelled.empty()) Fail(header, "empty file name in #include");
        std::filesystem::path includer = filePaths.at(static_cast<std::size_t>(header.file));
        std::filesystem::path path = (includer.parent_path() / spelled).lexically_normal();
        std::optional<std::string> text = ReadWholeFile(path);
        if (!text) Fail(header, "cannot open include file " + Quote(header.text));
        includedFiles.push_back(path);
        Process(*text, path, path.string(), depth + 1);
    }

    template <std::size_t N>
    void AddNames(const Token& at, const KnownName (&names)[N]) {
        for (const KnownName& known : names) {
            SetMacro(at, known.name, Macro{true, known.value});
        }
    }

    void SetMacro(const Token& at, const std::string& name, Macro macro) {
        auto [it, inserted] = macros_.emplace(name, macro);
        if (inserted) return;
        if (it->second.hasValue != macro.hasValue || it->second.value != macro.value) {
            Fail(at, Quote(name) + " redefined with another value");
        }
    }

    // #define NAME, or #define NAME with a number: [(] [-] number-or-NAME [)].
    void Define(const Token& hash, const std::vector<Token>& args) {
        if (args.size() < 2 || args[1].kind != TokenKind::Identifier) Fail(hash, "#define expects a name");
        const std::string& name = args[1].text;
        std::size_t first = 2;
        std::size_t last = args.size(); // one past the body
        if (first == last) {
            SetMacro(hash, name, Macro{false, 0});
            return;
        }
        if (last - first >= 2 && args[first].text == "(" && args[last - 1].text == ")" &&
            args[first].kind == TokenKind::Punct && args[last - 1].kind == TokenKind::Punct) {
            ++first;
            --last;
        }
        bool negative = false;
        if (first < last && args[first].kind == TokenKind::Punct && args[first].text == "-") {
            negative = true;
            ++first;
        }
        std::optional<std::int64_t> value;
        if (last - first == 1) {
            const Token& body = args[first];
            if (body.kind == TokenKind::Number) {
                value = body.number;
            } else if (body.kind == TokenKind::Identifier) {
                auto it = macros_.find(body.text);
                if (it != macros_.end() && it->second.hasValue) value = it->second.value;
            }
        }
        if (!value) Fail(hash, "unsupported value in #define of " + Quote(name) + "; only numbers are read");
        SetMacro(hash, name, Macro{true, negative ? -*value : *value});
    }

    void Emit(const Token& token) {
        if (token.kind == TokenKind::Identifier) {
            auto it = macros_.find(token.text);
            if (it != macros_.end()) {
                if (!it->second.hasValue) return; // an empty macro expands to nothing
                Token number = token;
                number.kind = TokenKind::Number;
                number.number = it->second.value;
                // A negative value reads as "-" followed by its magnitude, as the expansion "(-1)" would.
                if (number.number < 0) {
                    Token minus = token;
                    minus.kind = TokenKind::Punct;
                    minus.text = "-";
                    output.push_back(minus);
                    number.number = -number.number;
                }
                output.push_back(number);
                return;
            }
        }
        output.push_back(token);
    }

    std::map<std::string, Macro> macros_;
};

// Reads the resource statements from the preprocessed tokens.
class Parser {
public:
    Parser(const Preprocessor& pre, ResourceScript& script) : pre_(pre), tokens_(pre.output), script_(script) {}

    void Run() {
        while (Peek().kind != TokenKind::End) Statement();
    }

private:
    [[noreturn]] void Fail(const Token& at, const std::string& message) const {
        throw Failure{{pre_.fileNames.at(static_cast<std::size_t>(at.file)), at.line, message}};
    }

    const Token& Peek(std::size_t ahead = 0) const {
        std::size_t i = pos_ + ahead;
        return i < tokens_.size() ? tokens_[i] : tokens_.back();
    }

    const Token& Next() {
        const Token& token = Peek();
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return token;
    }

    static bool IsWord(const Token& token, const char* word) {
        return token.kind == TokenKind::Identifier && token.text == word;
    }

    static bool IsPunct(const Token& token, const char* punct) {
        return token.kind == TokenKind::Punct && token.text == punct;
    }

    static std::string Describe(const Token& token) {
        switch (token.kind) {
        case TokenKind::End: return "end of file";
        case TokenKind::String: return "string \"" + token.text + "\"";
        default: return Quote(token.text);
        }
    }

    void Expect(const char* punct) {
        const Token& token = Peek();
        if (!IsPunct(token, punct)) Fail(token, std::string("expected '") + punct + "' before " + Describe(token));
        Next();
    }

    bool Accept(const char* punct) {
        if (!IsPunct(Peek(), punct)) return false;
        Next();
        return true;
    }

    std::string ExpectString(const char* what) {
        const Token& token = Peek();
        if (token.kind != TokenKind::String) Fail(token, std::string("expected ") + what + " before " + Describe(token));
        return Next().text;
    }

    [[noreturn]] void FailNotNumber(const Token& token, const char* what) const {
        if (token.kind == TokenKind::Identifier) Fail(token, "undefined identifier " + Quote(token.text));
        Fail(token, std::string("expected ") + what + " before " + Describe(token));
    }

    // [-] number, in [low, high].
    std::int64_t ExpectNumber(const char* what, std::int64_t low, std::int64_t high) {
        const Token& first = Peek();
        bool negative = Accept("-");
        const Token& token = Peek();
        if (token.kind != TokenKind::Number) FailNotNumber(token, what);
        Next();
        std::int64_t value = negative ? -token.number : token.number;
        if (value < low || value > high) {
            Fail(first, std::string(what) + " " + std::to_string(value) + " out of range");
        }
        return value;
    }

    int ExpectCoordinate() {
        return static_cast<int>(ExpectNumber("coordinate", -32768, 32767));
    }

    // term { | term }, term = [NOT] number-or-name, applied left to right to
    // start: a name sets its bits, NOT clears them.
    std::uint32_t ExpectFlags(std::uint32_t start, bool styleNames) {
        std::uint32_t value = start;
        do {
            bool clear = false;
            if (IsWord(Peek(), "NOT")) {
                Next();
                clear = true;
            }
            const Token& token = Peek();
            if (token.kind != TokenKind::Number) {
                if (styleNames && token.kind == TokenKind::Identifier) {
                    Fail(token, "unknown style name " + Quote(token.text));
                }
                FailNotNumber(token, styleNames ? "style" : "number");
            }
            Next();
            std::uint32_t bits = static_cast<std::uint32_t>(token.number);
            value = clear ? (value & ~bits) : (value | bits);
        } while (Accept("|"));
        return value;
    }

    bool AtBegin() const {
        return IsWord(Peek(), "BEGIN") || IsPunct(Peek(), "{");
    }

    bool AtEnd() const {
        return IsWord(Peek(), "END") || IsPunct(Peek(), "}");
    }

    // Returns the BEGIN token, whose line names an unterminated block.
    Token ExpectBegin() {
        const Token& token = Peek();
        if (!AtBegin()) Fail(token, "expected BEGIN before " + Describe(token));
        return Next();
    }

    [[noreturn]] void FailUnterminated(const Token& begin) const {
        Fail(begin, Quote(begin.text) + " without matching END");
    }

    // Runs each() for every statement of a BEGIN ... END block, then takes
    // the END.
    template <typename Each>
    void Block(Each each) {
        Token begin = ExpectBegin();
        while (!AtEnd()) {
            if (Peek().kind == TokenKind::End) FailUnterminated(begin);
            each();
        }
        Next();
    }

    // Takes the keyword that opens every statement of a version block.
    void ExpectStatement(const char* keyword) {
        const Token& token = Peek();
        if (!IsWord(token, keyword))
            Fail(token, std::string("expected ") + keyword + " or END before " + Describe(token));
        Next();
    }

    void Statement() {
        const Token& first = Peek();
        if (IsWord(first, "LANGUAGE")) {
            Next();
            Language();
            return;
        }
        const Token& type = Peek(1);
        bool knownType = IsWord(type, "ICON") || IsWord(type, "DIALOG") || IsWord(type, "DIALOGEX") ||
                         IsWord(type, "VERSIONINFO");
        if (first.kind == TokenKind::Identifier) {
            if (knownType) Fail(first, "undefined identifier " + Quote(first.text));
            Fail(first, "unknown statement " + Quote(first.text));
        }
        if (first.kind != TokenKind::Number) Fail(first, "expected a statement before " + Describe(first));
        int id = static_cast<int>(ExpectNumber("resource id", 1, 65535));
        if (type.kind != TokenKind::Identifier) Fail(type, "expected a resource type before " + Describe(type));
        if (!knownType) Fail(type, "unknown resource type " + Quote(type.text));
        Token typeToken = Next();
        if (typeToken.text == "ICON") {
            Icon(id, typeToken);
        } else if (typeToken.text == "VERSIONINFO") {
            Version(id, typeToken);
        } else {
            Dialog(id, typeToken, typeToken.text == "DIALOGEX");
        }
    }

    void Language() {
        int primary = static_cast<int>(ExpectNumber("language", 0, 0x3FF));
        Expect(",");
        int sub = static_cast<int>(ExpectNumber("sublanguage", 0, 0x3F));
        language_ = static_cast<std::uint16_t>((sub << 10) | primary);
    }

    void CheckUnique(std::set<int>& ids, int id, const Token& at) {
        if (!ids.insert(id).second) Fail(at, "duplicate " + at.text + " resource " + std::to_string(id));
    }

    void Icon(int id, const Token& at) {
        CheckUnique(iconIds_, id, at);
        const Token& fileToken = Peek();
        std::string spelled = ExpectString("icon file name");
        if (spelled.empty()) Fail(fileToken, "empty icon file name");
        for (char& c : spelled) {
            if (c == '\\') c = '/';
        }
        std::filesystem::path script = pre_.filePaths.at(static_cast<std::size_t>(fileToken.file));
        std::filesystem::path file = (script.parent_path() / spelled).lexically_normal();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) {
            Fail(fileToken, "cannot open icon file " + Quote(fileToken.text));
        }
        script_.icons.push_back(
            {id, language_, file, pre_.fileNames.at(static_cast<std::size_t>(fileToken.file)), fileToken.line});
    }

    void Dialog(int id, const Token& at, bool extended) {
        CheckUnique(dialogIds_, id, at);
        ScriptDialog dialog{};
        dialog.id = id;
        dialog.language = language_;
        dialog.extended = extended;
        dialog.x = ExpectCoordinate();
        Expect(",");
        dialog.y = ExpectCoordinate();
        Expect(",");
        dialog.cx = ExpectCoordinate();
        Expect(",");
        dialog.cy = ExpectCoordinate();
        if (extended && Accept(",")) ExpectNumber("help id", 0, 0xFFFFFFFFLL);

        std::optional<std::uint32_t> style;
        bool hasStyleEx = false;
        bool hasCaption = false;
        while (!AtBegin()) {
            const Token& word = Peek();
            if (word.kind != TokenKind::Identifier) Fail(word, "expected BEGIN before " + Describe(word));
            auto once = [&](bool& seen) {
                if (seen) Fail(word, "duplicate " + word.text + " statement");
                seen = true;
            };
            Next();
            if (word.text == "STYLE") {
                if (style) Fail(word, "duplicate STYLE statement");
                style = ExpectFlags(0, true);
            } else if (word.text == "EXSTYLE") {
                once(hasStyleEx);
                dialog.exStyle = ExpectFlags(0, true);
            } else if (word.text == "CAPTION") {
                once(hasCaption);
                dialog.caption = ExpectString("caption");
            } else if (word.text == "FONT") {
                if (dialog.font) Fail(word, "duplicate FONT statement");
                dialog.font = Font(extended);
            } else {
                Fail(word, "unsupported dialog statement " + Quote(word.text));
            }
        }
        // The resource compiler adds the caption and font bits whatever the
        // order of the statements.
        dialog.style = style.value_or(kDefaultDialogStyle);
        if (hasCaption) dialog.style |= kWsCaption;
        if (dialog.font) dialog.style |= kDsSetFont;

        Block([&] { dialog.controls.push_back(Control()); });
        script_.dialogs.push_back(std::move(dialog));
    }

    ScriptFont Font(bool extended) {
        ScriptFont font{};
        font.pointSize = static_cast<int>(ExpectNumber("point size", 0, 0xFFFF));
        Expect(",");
        font.face = ExpectString("font face");
        font.charset = kDefaultCharset;
        if (!IsPunct(Peek(), ",")) return font;
        if (!extended) Fail(Peek(), "weight, italic and charset of FONT need DIALOGEX");
        Next();
        font.weight = static_cast<int>(ExpectNumber("font weight", 0, 0xFFFF));
        if (!Accept(",")) return font;
        font.italic = ExpectNumber("italic flag", 0, 0xFF) != 0;
        if (!Accept(",")) return font;
        font.charset = static_cast<int>(ExpectNumber("charset", 0, 0xFF));
        return font;
    }

    ScriptControl Control() {
        const Token& word = Peek();
        ScriptControl control{};
        ControlStyles styles;
        bool hasText = true;
        if (IsWord(word, "LTEXT")) {
            control.kind = ControlKind::Label;
            styles = kLabelStyles;
        } else if (IsWord(word, "EDITTEXT")) {
            control.kind = ControlKind::Edit;
            styles = kEditStyles;
            hasText = false;
        } else if (IsWord(word, "PUSHBUTTON")) {
            control.kind = ControlKind::PushButton;
            styles = kPushButtonStyles;
        } else if (word.kind == TokenKind::Identifier) {
            Fail(word, "unknown control statement " + Quote(word.text));
        } else {
            Fail(word, "expected a control or END before " + Describe(word));
        }
        Next();
        if (hasText) {
            control.text = ExpectString("control text");
            Expect(",");
        }
        control.id = static_cast<int>(ExpectNumber("control id", -1, 0xFFFF));
        Expect(",");
        control.x = ExpectCoordinate();
        Expect(",");
        control.y = ExpectCoordinate();
        Expect(",");
        control.cx = ExpectCoordinate();
        Expect(",");
        control.cy = ExpectCoordinate();
        control.style = styles.withoutStyle;
        if (Accept(",")) {
            control.style = ExpectFlags(styles.base, true);
            if (Accept(",")) control.exStyle = ExpectFlags(0, true);
        }
        return control;
    }

    void VersionNumbers(std::uint16_t (&parts)[4]) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) Expect(",");
            parts[i] = static_cast<std::uint16_t>(ExpectNumber("version part", 0, 0xFFFF));
        }
    }

    void Version(int id, const Token& at) {
        CheckUnique(versionIds_, id, at);
        ScriptVersion version{};
        version.id = id;
        version.language = language_;
        std::set<std::string> seen;
        while (!AtBegin()) {
            const Token& word = Peek();
            if (word.kind != TokenKind::Identifier) Fail(word, "expected BEGIN before " + Describe(word));
            if (!seen.insert(word.text).second) Fail(word, "duplicate " + word.text + " statement");
            Next();
            if (word.text == "FILEVERSION") {
                VersionNumbers(version.fileVersion);
            } else if (word.text == "PRODUCTVERSION") {
                VersionNumbers(version.productVersion);
            } else if (word.text == "FILEFLAGSMASK") {
                version.fileFlagsMask = ExpectFlags(0, false);
            } else if (word.text == "FILEFLAGS") {
                version.fileFlags = ExpectFlags(0, false);
            } else if (word.text == "FILEOS") {
                version.fileOs = ExpectFlags(0, false);
            } else if (word.text == "FILETYPE") {
                version.fileType = ExpectFlags(0, false);
            } else if (word.text == "FILESUBTYPE") {
                version.fileSubtype = ExpectFlags(0, false);
            } else {
                Fail(word, "unsupported VERSIONINFO statement " + Quote(word.text));
            }
        }
        Block([&] {
            ExpectStatement("BLOCK");
            const Token& nameToken = Peek();
            std::string name = ExpectString("block name");
            if (name == "StringFileInfo") {
                StringFileInfo(version);
            } else if (name == "VarFileInfo") {
                VarFileInfo(version);
            } else {
                Fail(nameToken, "unsupported BLOCK " + Quote(name));
            }
        });
        script_.versions.push_back(std::move(version));
    }

    void StringFileInfo(ScriptVersion& version) {
        Block([&] {
            ExpectStatement("BLOCK");
            const Token& keyToken = Peek();
            ScriptVersionTable table;
            table.key = ExpectString("string table name");
            bool hex = table.key.size() == 8;
            for (char c : table.key) hex = hex && IsHexDigit(static_cast<unsigned char>(c));
            if (!hex) Fail(keyToken, "string table name must be 8 hex digits (language and code page)");
            Block([&] {
                ExpectStatement("VALUE");
                std::string key = ExpectString("value name");
                Expect(",");
                table.strings.emplace_back(std::move(key), ExpectString("value text"));
            });
            version.stringTables.push_back(std::move(table));
        });
    }

    void VarFileInfo(ScriptVersion& version) {
        Block([&] {
            ExpectStatement("VALUE");
            const Token& nameToken = Peek();
            std::string name = ExpectString("value name");
            if (name != "Translation") Fail(nameToken, "unsupported VarFileInfo value " + Quote(name));
            do {
                Expect(",");
                auto lang = static_cast<std::uint16_t>(ExpectNumber("language", 0, 0xFFFF));
                Expect(",");
                auto codePage = static_cast<std::uint16_t>(ExpectNumber("code page", 0, 0xFFFF));
                version.translations.emplace_back(lang, codePage);
            } while (IsPunct(Peek(), ","));
        });
    }

    const Preprocessor& pre_;
    const std::vector<Token>& tokens_;
    ResourceScript& script_;
    std::size_t pos_ = 0;
    std::uint16_t language_ = kDefaultLanguage;
    std::set<int> dialogIds_;
    std::set<int> iconIds_;
    std::set<int> versionIds_;
};

} // namespace

ScriptResult ParseResourceScript(std::string_view text, const std::filesystem::path& scriptPath) {
    ScriptResult result;
    try {
        Preprocessor pre;
        pre.RunMain(text, scriptPath);
        Parser parser(pre, result.script);
        parser.Run();
        result.script.includedFiles = pre.includedFiles;
    } catch (const Failure& failure) {
        result.script = ResourceScript{};
        result.error = failure.error;
    }
    return result;
}

ScriptResult ReadResourceScript(const std::filesystem::path& scriptPath) {
    std::optional<std::string> text = ReadWholeFile(scriptPath);
    if (!text) {
        ScriptResult result;
        result.error = ScriptError{scriptPath.string(), 1, "cannot open resource script"};
        return result;
    }
    return ParseResourceScript(*text, scriptPath);
}

std::optional<ScriptError> ReadIconFile(const ScriptIcon& icon, std::vector<unsigned char>& bytes) {
    auto fail = [&](const std::string& message) {
        bytes.clear();
        return ScriptError{icon.scriptFile, icon.line, message + " " + Quote(icon.file.string())};
    };
    std::optional<std::string> content = ReadWholeFile(icon.file);
    if (!content) return fail("cannot open icon file");
    bytes.assign(content->begin(), content->end());

    auto word = [&](std::size_t at) -> std::uint32_t { return bytes[at] | (bytes[at + 1] << 8); };
    auto dword = [&](std::size_t at) -> std::uint32_t { return word(at) | (word(at + 2) << 16); };
    // ICONDIR: reserved 0, type 1, count; then 16-byte entries with the
    // image's size at offset 8 and its position at offset 12.
    if (bytes.size() < 6 || word(0) != 0 || word(2) != 1 || word(4) == 0) return fail("not an icon file:");
    std::size_t count = word(4);
    if (bytes.size() < 6 + 16 * count) return fail("truncated icon directory in");
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        std::uint64_t size = dword(entry + 8);
        std::uint64_t offset = dword(entry + 12);
        if (size == 0 || offset < 6 + 16 * count || offset + size > bytes.size()) {
            return fail("icon image outside the file in");
        }
    }
    return std::nullopt;
}

} // namespace dialogs
