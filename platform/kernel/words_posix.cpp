// Tr through gettext. The reader's LC_MESSAGES is taken in a locale object
// of our own, so that nothing of the process's locale (a decimal comma in a
// number) changes; the text comes back as UTF-8 whatever LC_CTYPE says.

#include "words.h"

#include <dlfcn.h>
#include <libintl.h>
#include <locale.h>
#include <string>
#include <sys/stat.h>

#ifndef DEMOS_LOCALE_DIR
#define DEMOS_LOCALE_DIR "/usr/share/locale"
#endif

namespace words {

namespace {

// A build keeps its catalogues in locale/ beside the library, so that a
// program run from the build tree reads the catalogue of its own sources;
// an installed library has no such folder and reads the system's.
std::string CatalogueFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Tr), &info) != 0 && info.dli_fname != nullptr) {
        std::string library = info.dli_fname;
        std::size_t slash = library.rfind('/');
        std::string beside = (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/locale";
        struct stat folder{};
        if (stat(beside.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) return beside;
    }
    return DEMOS_LOCALE_DIR;
}

// The reader's messages locale, or none under C or an unknown locale (then
// every text stays English).
locale_t Messages() {
    static const locale_t messages = [] {
        std::string folder = CatalogueFolder();
        bindtextdomain(kDomain, folder.c_str());
        bind_textdomain_codeset(kDomain, "UTF-8");
        return newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
    }();
    return messages;
}

} // namespace

const char* Tr(const char* english) {
    locale_t messages = Messages();
    if (messages == static_cast<locale_t>(0)) return english;
    locale_t before = uselocale(messages);
    const char* text = dgettext(kDomain, english);
    uselocale(before);
    return text;
}

const char* TrPlural(const char* one, const char* many, unsigned long count) {
    locale_t messages = Messages();
    if (messages == static_cast<locale_t>(0)) return count == 1 ? one : many;
    locale_t before = uselocale(messages);
    const char* text = dngettext(kDomain, one, many, count);
    uselocale(before);
    return text;
}

} // namespace words
