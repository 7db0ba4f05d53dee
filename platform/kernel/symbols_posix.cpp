/*
 * Asks the dynamic linker which symbol covers an address, then demangles its name and cuts the
 * parameters.
 */
#include "symbols.h"

#include <cstdlib>

#include <cxxabi.h>
#include <dlfcn.h>

namespace symbols {

std::string NameAt(const void* address, bool exact) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "";
    if (exact && info.dli_saddr != address) return "";
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Where demangling fails, as for printf, the linker's own name stands.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    // "f(int)" becomes "f"; a parenthesis at position 0 cuts nothing, so the name is not emptied.
    std::size_t parameters = name.find('(');
    if (parameters != std::string::npos && parameters > 0) name.resize(parameters);
    return name;
}

} // namespace symbols
