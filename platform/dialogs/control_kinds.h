// The kinds of control the class library makes, in one table: how a
// compiled dialog template names each (its predefined window class and the
// type bits of its style), the default styles of the script statement that
// writes it, and the kind a backend turns into a widget.
//
// Adding a kind: one row here and a case in each backend that makes its own
// widgets (the Qt backend); the template reader and its tests follow the
// table.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include "user32.h"
#else
#include "window_styles.h"
#endif

namespace dialogs {

enum class ControlKind { Label, Edit, PushButton };

// The atoms by which a template names the system's predefined classes.
inline constexpr std::uint16_t kButtonClassAtom = 0x0080;
inline constexpr std::uint16_t kEditClassAtom = 0x0081;
inline constexpr std::uint16_t kStaticClassAtom = 0x0082;

struct ControlKindInfo {
    ControlKind kind;
    const char* statement; // the resource-script statement that writes it
    std::uint16_t classAtom;
    const char* className;
    std::uint32_t typeMask;  // the style bits that choose a type within the class
    std::uint32_t types;     // the types of this kind: bit n for type value n
    std::uint32_t defaultStyle; // what the statement gives a control without a style of its own
};

inline constexpr ControlKindInfo kControlKinds[] = {
    {ControlKind::Label, "LTEXT", kStaticClassAtom, "Static", SS_TYPEMASK,
     1u << SS_LEFT | 1u << SS_CENTER | 1u << SS_RIGHT, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT},
    {ControlKind::Edit, "EDITTEXT", kEditClassAtom, "Edit", 0, 1u,
     WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_LEFT},
    {ControlKind::PushButton, "PUSHBUTTON", kButtonClassAtom, "Button", BS_TYPEMASK,
     1u << BS_PUSHBUTTON | 1u << BS_DEFPUSHBUTTON, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON},
};

// The row for a control of that class and style; null for a control the
// library does not make.
constexpr const ControlKindInfo* FindControlKind(std::uint16_t classAtom, std::uint32_t style) {
    for (const ControlKindInfo& info : kControlKinds) {
        if (info.classAtom == classAtom && (info.types >> (style & info.typeMask) & 1u) != 0) return &info;
    }
    return nullptr;
}

constexpr const ControlKindInfo& ControlKindOf(ControlKind kind) {
    for (const ControlKindInfo& info : kControlKinds) {
        if (info.kind == kind) return info;
    }
    return kControlKinds[0];
}

} // namespace dialogs
