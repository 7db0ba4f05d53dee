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

struct ResourceTable {
    const char* scriptName;
    const DialogTemplate* dialogs;
    int dialogCount;
    const IconResource* icons;
    int iconCount;
};

// The generated source of each program registers its table during static
// initialisation; lookups come later, from the instance-start operation on.
void RegisterResources(const ResourceTable& table);
const DialogTemplate* FindDialogTemplate(int id);
const IconResource* FindIconResource(int id);

} // namespace dialogs
