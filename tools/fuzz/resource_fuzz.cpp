// libFuzzer entry: any bytes as a compiled resource file, and each of its
// entries' data as a dialog template, an icon group and a version block
// whatever its type says. The reader must answer with a result or with an
// error message; a crash, a sanitizer report (a read outside the bytes
// among them) or a hang (run.sh's per-input time-out) is a failure, and so
// is an error without a message or a result that does not hold together.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "resource_format.h"

namespace {

void Require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "resource reader: %s\n", what);
    std::abort();
}

void Answered(bool read, const std::string& error) {
    Require(read || !error.empty(), "an error without a message");
}

// The icon images of the file by id, any language, the first one first.
using Images = std::map<std::uint16_t, const dialogs::ResourceEntry*>;

void ReadAsEveryType(const unsigned char* data, std::size_t size, const Images& images) {
    std::string error;
    auto dialog = dialogs::ReadDialogTemplate(1, data, size, error);
    Answered(dialog != nullptr, error);
    if (dialog) {
        const dialogs::DialogTemplate& view = dialog->view;
        Require(view.caption != nullptr && view.font.face != nullptr, "a dialog without caption or face");
        Require((view.controlCount == 0) == (view.controls == nullptr), "a control count without controls");
        for (int i = 0; i < view.controlCount; ++i) {
            Require(view.controls[i].text != nullptr, "a control without text");
            Require(dialogs::FindControlKind(dialogs::ControlKindOf(view.controls[i].kind).classAtom,
                                             view.controls[i].style) != nullptr,
                    "a control of no kind in the table");
        }
    }
    error.clear();
    auto version = dialogs::ReadVersionResource(1, data, size, error);
    Answered(version != nullptr, error);
    if (version) {
        for (int t = 0; t < version->view.stringTableCount; ++t)
            for (int s = 0; s < version->view.stringTables[t].stringCount; ++s)
                Require(version->view.stringTables[t].strings[s].value != nullptr, "a version string without value");
    }
    error.clear();
    auto icon = dialogs::ReadIconGroup(
        1, data, size,
        [&images](std::uint16_t id) -> const dialogs::ResourceEntry* {
            auto found = images.find(id);
            return found == images.end() ? nullptr : found->second;
        },
        error);
    Answered(icon != nullptr, error);
    if (icon) Require(icon->view.size == icon->file.size() && icon->file.size() > 6, "an icon file of no images");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    Answered(dialogs::CheckResourceFile(data, size, error), error);

    std::vector<dialogs::ResourceEntry> entries;
    error.clear();
    bool read = dialogs::ReadResourceFile(data, size, entries, error);
    Answered(read, error);
    Images images;
    for (const dialogs::ResourceEntry& entry : entries)
        if (entry.type == 3) images.emplace(entry.id, &entry);
    for (const dialogs::ResourceEntry& entry : entries) {
        Require(entry.data >= data && entry.size <= size && entry.data + entry.size <= data + size,
                "an entry outside the file");
        ReadAsEveryType(entry.data, entry.size, images);
    }
    if (!read) ReadAsEveryType(data, size, images);
    return 0;
}
