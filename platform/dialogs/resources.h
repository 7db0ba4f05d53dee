// Resources a program carries inside its own binary: what its resource script
// declares, turned into plain data at build time by the script reader, so the
// window, the tests and the Windows build all read one definition.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dialogs {

enum class ControlKind { Label, Edit, PushButton };

struct ControlTemplate {
    ControlKind kind;
    int id;              // -1 for labels that are never looked up
    const char* text;    // "" for edit boxes
    int x, y, cx, cy;    // dialog units
    std::uint32_t style; // with the statement's default styles applied
    std::uint32_t exStyle;
};

struct FontTemplate {
    int pointSize;
    const char* face;
    int weight;
    bool italic;
    int charset;
};

struct DialogTemplate {
    int id;
    bool extended; // DIALOGEX
    int x, y, cx, cy;
    std::uint32_t style; // DS_SETFONT included when a FONT statement is present
    std::uint32_t exStyle;
    const char* caption;
    FontTemplate font;
    const ControlTemplate* controls; // in template order, which is also the tab order
    int controlCount;
};

// The bytes of an .ico file, as committed beside the script.
struct IconResource {
    int id;
    const unsigned char* bytes;
    std::size_t size;
};

struct VersionString {
    const char* name;
    const char* value;
};

// One BLOCK of StringFileInfo, named by language and code page ("040904B0").
struct VersionStringTable {
    const char* key;
    const VersionString* strings;
    int stringCount;
};

// A VERSIONINFO resource: the fixed part, the string tables and the
// (language, code page) pairs of VarFileInfo's Translation value.
struct VersionResource {
    int id;
    std::uint16_t fileVersion[4];
    std::uint16_t productVersion[4];
    std::uint32_t fileFlagsMask;
    std::uint32_t fileFlags;
    std::uint32_t fileOs;
    std::uint32_t fileType;
    std::uint32_t fileSubtype;
    const VersionStringTable* stringTables;
    int stringTableCount;
    const std::uint16_t* translations; // pairs: language, code page
    int translationPairCount;
};

struct ResourceTable {
    const char* scriptName;
    const DialogTemplate* dialogs;
    int dialogCount;
    const IconResource* icons;
    int iconCount;
    const VersionResource* versions;
    int versionCount;
};

// The generated source of each program registers its table during static
// initialisation; lookups come later, from the instance-start operation on.
void RegisterResources(const ResourceTable& table);
const DialogTemplate* FindDialogTemplate(int id);
const IconResource* FindIconResource(int id);
const VersionResource* FindVersionResource(int id);

} // namespace dialogs
