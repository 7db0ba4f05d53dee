// Watching the program's exported data around every step, so that a choice
// can say what the same step wrote the last time it ran.

#include "schedule_step.h"
#include "words.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <elf.h>
#include <execinfo.h>
#include <link.h>

namespace schedule {

namespace stepping {

constexpr std::size_t kLargestWatched = 4096;

void Watch::Load() {
    std::ifstream file("/proc/self/exe", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto base = reinterpret_cast<const unsigned char*>(MainBase());
    if (image.size() < sizeof(ElfW(Ehdr))) return;
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_shoff == 0 ||
        header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) > image.size())
        return;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header->e_shoff);
    for (unsigned s = 0; s < header->e_shnum; ++s) {
        const ElfW(Shdr)& table = sections[s];
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum) continue;
        const ElfW(Shdr)& strings = sections[table.sh_link];
        if (table.sh_offset + table.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
            return;
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image.data() + table.sh_offset);
        for (std::size_t i = 0; i < table.sh_size / sizeof(ElfW(Sym)); ++i) {
            const ElfW(Sym)& symbol = symbols[i];
            if (ELF64_ST_TYPE(symbol.st_info) != STT_OBJECT || symbol.st_shndx == SHN_UNDEF ||
                symbol.st_shndx >= header->e_shnum || symbol.st_size == 0 || symbol.st_size > kLargestWatched ||
                (sections[symbol.st_shndx].sh_flags & SHF_WRITE) == 0 || symbol.st_name >= strings.sh_size)
                continue;
            DataObject object;
            object.name = image.data() + strings.sh_offset + symbol.st_name;
            if (object.name.starts_with("_")) continue; // the C library's and the compiler's
            object.address = base + symbol.st_value;
            object.size = symbol.st_size;
            object.seen.assign(object.address, object.address + object.size);
            objects_.push_back(std::move(object));
        }
    }
}

void Watch::Look(const Thread* ran, const std::string& site) {
    for (std::size_t o = 0; o < objects_.size(); ++o) {
        DataObject& object = objects_[o];
        if (std::memcmp(object.seen.data(), object.address, object.size) == 0) continue;
        for (std::size_t w = 0; w + 4 <= object.size; w += 4) {
            if (std::memcmp(object.seen.data() + w, object.address + w, 4) == 0) continue;
            std::set<std::uint32_t>& writers = writers_[{o, w / 4}];
            bool added = writers.insert(ran->vid).second;
            written_[site].insert({o, w / 4});
            // The record: the object with the most words that more than
            // one thread writes (a lone flag two threads set is not it).
            if (added && writers.size() == 2 && ++shared_[o] > (record_ == kNone ? 0 : shared_[record_])) record_ = o;
        }
        object.seen.assign(object.address, object.address + object.size);
    }
}

std::string Watch::Stamps(const std::string& site) const {
    if (record_ == kNone) return "";
    auto at = written_.find(site);
    if (at == written_.end()) return "";
    std::vector<std::size_t> members;
    for (const Word& word : at->second)
        if (word.first == record_) members.push_back(word.second + 1);
    if (members.empty()) return "";
    std::string list;
    for (std::size_t i = 0; i < members.size();) {
        std::size_t j = i;
        while (j + 1 < members.size() && members[j + 1] == members[j] + 1) ++j;
        list += (i ? ", " : "") + std::to_string(members[i]);
        if (j > i) list += "\u2013" + std::to_string(members[j]);
        i = j + 1;
    }
    // TRANSLATORS: the numbers of the record's members, as "1, 3, 5–7".
    return words::Printed(words::TrPlural("stamps member %s", "stamps members %s", members.size()), list.c_str());
}

std::vector<std::int32_t> Watch::Members() const {
    std::vector<std::int32_t> values;
    if (record_ == kNone) return values;
    const DataObject& object = objects_[record_];
    for (std::size_t w = 0; w + 4 <= object.size; w += 4) {
        std::int32_t value;
        std::memcpy(&value, object.address + w, 4);
        values.push_back(value);
    }
    return values;
}

std::uintptr_t Watch::MainBase() {
    std::uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
            return 1; // the program is the first object
        },
        &base);
    return base; // 0 for a program that is not position independent
}

} // namespace stepping

// The call site of a thread's scheduling point, by the program's own frames,
// so that a step is known by where it comes from.
std::string WatchSite(const CodeRange& code) {
    void* frames[24];
    int count = backtrace(frames, 24);
    std::string site;
    int kept = 0;
    for (int i = 0; i < count && kept < 4; ++i) {
        auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (address < code.begin || address >= code.end) continue;
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIxPTR " ", address - code.begin);
        site += text;
        ++kept;
    }
    return site;
}

} // namespace schedule
