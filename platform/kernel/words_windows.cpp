// Tr on Windows: the Portuguese catalogue is compiled into the program (the
// bytes of the .mo file msgfmt makes of po/pt_BR.po) and chosen by the
// user's display language, as the system chooses its own texts. A line
// written to a console is given in the console's code page.
//
// [X] texts without the C99 format macros (the only ones this build writes)
// [ ] texts with %<PRIu64> and the like sit in the catalogue's system-
//     dependent part, which is not read: they stay English

#include "words.h"

#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace words {

namespace {

#include "words_catalogue.inc" // kPortuguese, kPortugueseSize

constexpr std::uint32_t kMagic = 0x950412de;

std::uint32_t Word(std::size_t at) {
    const unsigned char* p = kPortuguese + at;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The string an entry of a table points at, or null where the entry does
// not lie inside the catalogue.
const char* Entry(std::uint32_t table, std::uint32_t index, std::uint32_t* length) {
    std::size_t at = static_cast<std::size_t>(table) + 8u * index;
    if (at + 8 > kPortugueseSize) return nullptr;
    *length = Word(at);
    std::size_t offset = Word(at + 4);
    if (offset > kPortugueseSize || *length >= kPortugueseSize - offset || kPortuguese[offset + *length] != 0)
        return nullptr;
    return reinterpret_cast<const char*>(kPortuguese + offset);
}

bool Portuguese() {
    static const bool portuguese = [] {
        return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_PORTUGUESE && kPortugueseSize >= 28 &&
               Word(0) == kMagic;
    }();
    return portuguese;
}

// The translation of an English text (a plural's first form), by a binary
// search of the originals, which msgfmt sorts; null where there is none.
const char* Find(const char* english, std::uint32_t* length) {
    if (!Portuguese()) return nullptr;
    std::uint32_t count = Word(8), originals = Word(12), translations = Word(16);
    std::uint32_t low = 0, high = count;
    while (low < high) {
        std::uint32_t middle = low + (high - low) / 2;
        std::uint32_t originalLength = 0;
        const char* original = Entry(originals, middle, &originalLength);
        if (original == nullptr) return nullptr;
        int order = std::strcmp(english, original);
        if (order == 0) {
            const char* text = Entry(translations, middle, length);
            return text != nullptr && *text != '\0' ? text : nullptr;
        }
        if (order < 0) high = middle;
        else low = middle + 1;
    }
    return nullptr;
}

// The text as a console shows it: UTF-8 turned into its code page, once
// for each text, kept for the rest of the run.
const char* ForTheConsole(const char* text) {
    DWORD mode = 0;
    UINT page = GetConsoleOutputCP();
    if (!GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) || page == CP_UTF8 || page == 0) return text;
    static std::mutex lock;
    static std::map<const char*, std::string> shown;
    std::lock_guard<std::mutex> hold(lock);
    auto found = shown.find(text);
    if (found != shown.end()) return found->second.c_str();
    int wide = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (wide <= 0) return text;
    std::wstring utf16(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, utf16.data(), wide);
    int narrow = WideCharToMultiByte(page, 0, utf16.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return text;
    std::string out(static_cast<std::size_t>(narrow), '\0');
    WideCharToMultiByte(page, 0, utf16.c_str(), -1, out.data(), narrow, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return shown.emplace(text, std::move(out)).first->second.c_str();
}

} // namespace

const char* Tr(const char* english) {
    int error = errno;
    std::uint32_t length = 0;
    const char* text = Find(english, &length);
    const char* shown = text != nullptr ? ForTheConsole(text) : english;
    errno = error;
    return shown;
}

const char* TrPlural(const char* one, const char* many, unsigned long count) {
    int error = errno;
    std::uint32_t length = 0;
    const char* text = Find(one, &length);
    const char* shown = count == 1 ? one : many;
    if (text != nullptr) {
        // Portuguese counts 0 and 1 alike: "nplurals=2; plural=(n > 1)".
        std::size_t first = std::strlen(text);
        const char* form = count > 1 && first < length ? text + first + 1 : text;
        shown = ForTheConsole(form);
    }
    errno = error;
    return shown;
}

std::string Printed(const char* pattern, ...) {
    std::va_list arguments;
    va_start(arguments, pattern);
    std::va_list again;
    va_copy(again, arguments);
    int size = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

const char* SystemError(int error) {
    return std::strerror(error);
}

} // namespace words
