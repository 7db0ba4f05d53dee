// Names of the program's parts for a controlled run: its file, its build,
// its code, its routines and sections.

#include "schedule_run.h"
#include "schedule_step.h"
#include "symbols.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

namespace schedule {

namespace {

// A path without a slash comes back whole, and one that ends in a slash gives an empty name:
// "/usr/bin/demo" becomes "demo".
std::string BaseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}


} // namespace

std::string ProgramName() {
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; an
    // error (-1) or an empty result falls back to "program".
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? BaseName(std::string(path, static_cast<std::size_t>(length))) : "program";
}

// Asks the symbol table first, then falls back to the loaded module and the offset in it. The
// result is empty when neither knows the address, and callers put their own word in then, as
// SectionAt does with "section #1".
std::string SymbolName(const void* address, const char* what) {
    if (std::string name = symbols::NameAt(address, true); !name.empty()) return name;
    Dl_info info{};
    if (dladdr(address, &info) != 0) {
        if (info.dli_fname != nullptr) {
            char offset[32];
            // The offset counts from the module's load base, so it stays the same when the module
            // is loaded elsewhere: base 0x7f0000001000 and address 0x7f0000001a40 give "+0xa40".
            std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR,
                          reinterpret_cast<std::uintptr_t>(address) -
                              reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            return std::string(what) + " at " + BaseName(info.dli_fname) + offset;
        }
    }
    return "";
}

namespace detail {

// The program's exported variables of a handle's size, read once: a
// kernel object is named by the one that holds its handle.
std::string VariableHolding(std::uintptr_t value) {
    // Only the list of variables is cached; their contents are read afresh on each call, since a
    // handle may be stored long after the first one.
    static const std::vector<stepping::DataObject>* variables = [] {
        auto* kept = new std::vector<stepping::DataObject>(); // for the run, like its threads
        stepping::Watch watch;
        watch.Load();
        watch.EachObject([&](const stepping::DataObject& object) {
            if (object.size == sizeof value) kept->push_back({object.name, object.address, object.size, {}});
        });
        return kept;
    }();
    for (const stepping::DataObject& variable : *variables) {
        std::uintptr_t held;
        std::memcpy(&held, variable.address, sizeof held);
        // The first match in list order wins, so of two variables that hold the same handle the
        // earlier one gives the name.
        if (held == value) return variable.name;
    }
    return "";
}

} // namespace detail

// The build id of the program's own file (the first object of the process).
std::string BuildId() {
    std::string id;
    // The callback is a C function pointer and the lambda can capture nothing, so the result
    // travels through the out pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            auto& text = *static_cast<std::string*>(out);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_NOTE) continue;
                auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
                const unsigned char* end = at + header.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
                    const unsigned char* name = at + sizeof *note;
                    // Name and descriptor are each padded to a multiple of 4 bytes: a size of 5
                    // takes 8, a size of 4 stays 4.
                    const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                    // The size of 4 counts the terminating zero of "GNU", which memcmp compares
                    // too.
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                        std::memcmp(name, "GNU", 4) == 0) {
                        char hex[3];
                        // Two hex digits per byte, so a 20-byte id gives 40 characters.
                        for (unsigned j = 0; j < note->n_descsz; ++j) {
                            std::snprintf(hex, sizeof hex, "%02x", desc[j]);
                            text += hex;
                        }
                        return 1;
                    }
                    at = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            return 1; // only the program itself
        },
        &id);
    return id.empty() ? "none" : id;
}


// One half-open range from the lowest to the highest executable segment, gaps included:
// 0x1000-0x3000 and 0x5000-0x6000 give 0x1000-0x6000. time() tests its caller's address against
// it.
CodeRange ProgramCode() {
    CodeRange range;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            auto& r = *static_cast<CodeRange*>(out);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
                std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                std::uintptr_t end = begin + header.p_memsz;
                // A begin of 0 counts as not set yet; without that test no segment could be lower
                // than it.
                if (r.begin == 0 || begin < r.begin) r.begin = begin;
                r.end = std::max(r.end, end);
            }
            // A nonzero return stops the walk after the first object, which keeps the libraries'
            // code out of the range.
            return 1;
        },
        &range);
    return range;
}


// Answers for the moment of the call: a library loaded later is not seen until it is asked again.
bool DialogsLoaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libdialogs")) *static_cast<bool*>(out) = true;
            // Zero keeps the walk going, as the library can stand anywhere in the list.
            return 0;
        },
        &found);
    return found;
}


} // namespace schedule
