// The window, dialog and control style bits, by their Win32 names: the one
// place they are written. user32.h gives them to the library and the
// programs; rc/winres.h gives them to the resource compiler, which reads
// this file through the C preprocessor with RC_INVOKED defined.
//
// On Windows the system's headers define them, with the same values.
#ifndef DIALOGS_WINDOW_STYLES_H
#define DIALOGS_WINDOW_STYLES_H

#ifndef _WIN32

// The resource compiler takes plain numbers only; C++ wants them unsigned.
#ifdef RC_INVOKED
#define DIALOGS_STYLE(bits) bits
#else
#define DIALOGS_STYLE(bits) bits##u
#endif

// Window styles.
#define WS_POPUP DIALOGS_STYLE(0x80000000)
#define WS_CHILD DIALOGS_STYLE(0x40000000)
#define WS_MINIMIZE DIALOGS_STYLE(0x20000000)
#define WS_VISIBLE DIALOGS_STYLE(0x10000000)
#define WS_DISABLED DIALOGS_STYLE(0x08000000)
#define WS_CAPTION DIALOGS_STYLE(0x00C00000)
#define WS_BORDER DIALOGS_STYLE(0x00800000)
#define WS_SYSMENU DIALOGS_STYLE(0x00080000)
#define WS_THICKFRAME DIALOGS_STYLE(0x00040000)
#define WS_GROUP DIALOGS_STYLE(0x00020000)
#define WS_TABSTOP DIALOGS_STYLE(0x00010000)
#define WS_MINIMIZEBOX DIALOGS_STYLE(0x00020000)
#define WS_MAXIMIZEBOX DIALOGS_STYLE(0x00010000)
#define WS_EX_APPWINDOW DIALOGS_STYLE(0x00040000)

// Dialog styles.
#define DS_ABSALIGN DIALOGS_STYLE(0x01)
#define DS_FIXEDSYS DIALOGS_STYLE(0x08)
#define DS_SETFONT DIALOGS_STYLE(0x40)
#define DS_MODALFRAME DIALOGS_STYLE(0x80)
#define DS_CENTER DIALOGS_STYLE(0x0800)

// Control styles. The low bits of a static's or a button's style choose
// its type (the *_TYPEMASK bits).
#define SS_LEFT DIALOGS_STYLE(0x0000)
#define SS_CENTER DIALOGS_STYLE(0x0001)
#define SS_RIGHT DIALOGS_STYLE(0x0002)
#define SS_NOPREFIX DIALOGS_STYLE(0x0080)
#define SS_TYPEMASK DIALOGS_STYLE(0x001F)
#define ES_LEFT DIALOGS_STYLE(0x0000)
#define ES_CENTER DIALOGS_STYLE(0x0001)
#define ES_RIGHT DIALOGS_STYLE(0x0002)
#define ES_PASSWORD DIALOGS_STYLE(0x0020)
#define ES_AUTOHSCROLL DIALOGS_STYLE(0x0080)
#define ES_READONLY DIALOGS_STYLE(0x0800)
#define BS_PUSHBUTTON DIALOGS_STYLE(0x0000)
#define BS_DEFPUSHBUTTON DIALOGS_STYLE(0x0001)
#define BS_TYPEMASK DIALOGS_STYLE(0x000F)

#endif // _WIN32

#endif
