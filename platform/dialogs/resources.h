// Resources a program carries inside its own binary: its resource script as
// the resource compiler compiled it, the same bytes the Windows build links.
// The library finds them by type, id and language, as the platform's
// FindResource and LoadResource do, and reads dialogs, icons and version
// blocks into the plain structures below (resource_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "control_kinds.h"

namespace dialogs {

struct ControlTemplate {
    ControlKind kind;
    int id;              // -1 for labels that are never looked up
    const char* text;    // "" for edit boxes
    int x, y, cx, cy;    // dialog units
    std::uint32_t style; // as compiled: the statement's default styles applied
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
    bool extended; // DIALOGEX; the only form the library reads
    int x, y, cx, cy;
    std::uint32_t style; // DS_SETFONT included when a FONT statement is present
    std::uint32_t exStyle;
    const char* caption;
    FontTemplate font;
    const ControlTemplate* controls; // in template order, which is also the tab order
    int controlCount;
};

// The bytes of an .ico file, put together from an icon group and its
// images: the file the script named.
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

// Resource types by the platform's ordinals (RT_ICON, RT_DIALOG, ...).
enum class ResourceType : std::uint16_t { IconImage = 3, Dialog = 5, IconGroup = 14, Version = 16 };

// The data of one resource, as LoadResource and SizeofResource give it;
// bytes is null when there is no such resource.
struct ResourceData {
    const unsigned char* bytes;
    std::size_t size;
};

// Adds a compiled resource file (.res) to those the lookups search. Called
// by the source the build generates for each program (embedres), during
// static initialisation; name says whose resources they are in messages.
// Damaged bytes are reported on standard error and add nothing.
void RegisterResources(const unsigned char* bytes, std::size_t size, const char* name);

// Finds a resource by type ordinal and id, in the first registered file
// that has it. For a language of 0 (neutral), any language: the neutral
// one first, then US English, then the first in the file; otherwise only
// that language.
ResourceData FindResourceData(ResourceType type, int id, std::uint16_t language = 0);

// The resources read into structures, any language; null when there is no
// such resource or it cannot be read (reported on standard error). They
// live as long as the process.
const DialogTemplate* FindDialogTemplate(int id);
const IconResource* FindIconResource(int id);
const VersionResource* FindVersionResource(int id);

} // namespace dialogs
