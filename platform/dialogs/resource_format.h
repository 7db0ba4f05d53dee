// Reader of compiled resources, the bytes the resource compiler writes
// (windres -O res) and the platform links into a program: the entries of a
// .res file, extended dialog templates (DLGTEMPLATEEX and its
// DLGITEMTEMPLATEEX items), icon groups with their images, and version
// blocks. It turns them into the plain structures of resources.h.
//
// Every read is checked against the end of the data: truncated or
// malformed bytes give an error message, never a read outside them.
//
// [X] resources named by ordinal; named ones are listed but never found by id
// [X] DIALOGEX templates with a font, labels, edit boxes, push buttons
// [X] icon groups of RT_ICON images, version blocks with StringFileInfo and
//     VarFileInfo
// [ ] plain DIALOG templates (DLGTEMPLATE), menus and custom window classes
//     in a dialog, control titles given by resource id, other control kinds
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resources.h"

namespace dialogs {

// The language of resources written without one (LANG_NEUTRAL).
inline constexpr std::uint16_t kNeutralLanguage = 0x0000;
// US English, where a lookup goes when no neutral resource exists.
inline constexpr std::uint16_t kUsEnglish = 0x0409;

struct ResourceEntry {
    std::uint16_t type;     // 0 when the type is named
    std::uint16_t id;       // 0 when the resource is named
    bool named;             // type or name written as a string
    std::uint16_t language;
    const unsigned char* data;
    std::size_t size;
};

// The entries of a .res file in file order, pointing into bytes. False
// with a message in error when the file is malformed.
bool ReadResourceFile(const unsigned char* bytes, std::size_t size, std::vector<ResourceEntry>& entries,
                      std::string& error);

// The most controls a dialog template may hold. The toolkits lay out and
// paint a dialog's controls in one pass each, and far beyond this a
// template can exhaust the stack there; a real dialog holds some dozens.
inline constexpr int kMaxDialogControls = 1024;

// A dialog template with the storage its pointers point into.
struct CompiledDialog {
    DialogTemplate view{};
    std::string caption;
    std::string face;
    std::vector<std::string> texts;
    std::vector<ControlTemplate> controls;
};

// A dialog resource (DLGTEMPLATEEX) as the structure the backends build
// from. Null with a message in error when the bytes are no template the
// library can show.
std::unique_ptr<CompiledDialog> ReadDialogTemplate(int id, const unsigned char* data, std::size_t size,
                                                   std::string& error);

// An icon group as the bytes of an .ico file: the group's directory with
// its images after it, as the icon file was before compiling.
struct CompiledIcon {
    IconResource view{};
    std::vector<unsigned char> file;
};

// The image of an icon group's entry, by its RT_ICON id; null when missing.
using IconImageLookup = std::function<const ResourceEntry*(std::uint16_t imageId)>;

// The RT_ICON images of .res files by language and id, found in
// logarithmic time, so that a group of many images is read in
// n log n. An image added again (a later file, a later entry) does not
// replace the first.
class IconImageIndex {
public:
    void Add(const ResourceEntry& entry);
    void AddAll(const std::vector<ResourceEntry>& entries) {
        for (const ResourceEntry& entry : entries) Add(entry);
    }
    const ResourceEntry* Find(std::uint16_t imageId, std::uint16_t language) const;

private:
    std::map<std::uint32_t, const ResourceEntry*> images_; // language << 16 | id
};

std::unique_ptr<CompiledIcon> ReadIconGroup(int id, const unsigned char* data, std::size_t size,
                                            const IconImageLookup& image, std::string& error);

struct CompiledVersion {
    VersionResource view{};
    std::vector<std::string> keys;                                    // of the string tables
    std::vector<std::vector<std::pair<std::string, std::string>>> strings; // per table
    std::vector<std::vector<VersionString>> stringViews;
    std::vector<VersionStringTable> tables;
    std::vector<std::uint16_t> translations;
};

std::unique_ptr<CompiledVersion> ReadVersionResource(int id, const unsigned char* data, std::size_t size,
                                                     std::string& error);

// Reads every dialog, icon group and version block of a .res file, as a
// build step checks what it embeds. False with the first problem, named by
// resource, in error.
bool CheckResourceFile(const unsigned char* bytes, std::size_t size, std::string& error);

} // namespace dialogs
