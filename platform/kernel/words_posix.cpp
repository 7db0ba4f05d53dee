// Tr through gettext. The reader's LC_MESSAGES is taken in a locale object
// of our own, so that nothing of the process's locale (a decimal comma in a
// number) changes; the text comes back as UTF-8 whatever LC_CTYPE says.

#include "words.h"

#include <dlfcn.h>
#include <libintl.h>
#include <locale.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#ifndef DEMOS_LOCALE_DIR
#define DEMOS_LOCALE_DIR "/usr/share/locale"
#endif
#ifndef DEMOS_LOCALE_FROM_LIBRARY
#define DEMOS_LOCALE_FROM_LIBRARY "../share/locale"
#endif

namespace words {

namespace {

// A build keeps its catalogues in locale/ beside the library, so that a
// program run from the build tree reads the catalogue of its own sources.
// Installed, they lie where the install put them relative to the library
// (<libdir>/../share/locale), wherever the prefix was moved; the configured
// folder is the last resort.
std::string CatalogueFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Tr), &info) != 0 && info.dli_fname != nullptr) {
        char resolved[PATH_MAX];
        std::string library = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
        std::size_t slash = library.rfind('/');
        std::string folder = slash == std::string::npos ? std::string(".") : library.substr(0, slash);
        for (const std::string& candidate : {folder + "/locale", folder + "/" DEMOS_LOCALE_FROM_LIBRARY}) {
            struct stat found{};
            if (stat(candidate.c_str(), &found) == 0 && S_ISDIR(found.st_mode)) return candidate;
        }
    }
    return DEMOS_LOCALE_DIR;
}

// The reader's messages locale, with its character set for the C library's
// own texts, or none under C or an unknown locale (then every text stays
// English).
locale_t Messages() {
    // A line's own errno may be read after its pattern is looked up.
    int error = errno;
    static const locale_t messages = [] {
        std::string folder = CatalogueFolder();
        bindtextdomain(kDomain, folder.c_str());
        bind_textdomain_codeset(kDomain, "UTF-8");
        return newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    }();
    errno = error;
    return messages;
}

} // namespace

const char* Tr(const char* english) {
    locale_t messages = Messages();
    if (messages == static_cast<locale_t>(0)) return english;
    locale_t before = uselocale(messages);
    int error = errno;
    const char* text = dgettext(kDomain, english);
    uselocale(before);
    errno = error;
    return text;
}

const char* TrPlural(const char* one, const char* many, unsigned long count) {
    locale_t messages = Messages();
    if (messages == static_cast<locale_t>(0)) return count == 1 ? one : many;
    locale_t before = uselocale(messages);
    int error = errno;
    const char* text = dngettext(kDomain, one, many, count);
    uselocale(before);
    errno = error;
    return text;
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
    locale_t messages = Messages();
    return messages == static_cast<locale_t>(0) ? std::strerror(error) : strerror_l(error, messages);
}

} // namespace words
