// The contract between the class library's core (dialogs_core.cpp) and a
// backend (dialogs_qt.cpp, dialogs_user32.cpp). Only the library's own files
// include this header; programs see dialogs.h alone.
//
// The core defines every member of dialogs.h. It holds what does not depend
// on a toolkit: message maps and command routing, the dialog's default
// commands, the application object and its entry, message boxes' caption
// and owner, worker threads. It reaches the toolkit only through the calls
// in namespace backend, which each backend file defines once; a new backend
// writes exactly these. Handles are the backend's own (a widget pointer, an
// HWND); the core stores them and hands them back, never looks inside.
//
// A backend hands every message of a window to the object's SendMessage; a
// button press or a key that means a command arrives as WM_COMMAND there, so
// every command passes through the core's RouteCommand, one place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dialogs.h"

// Nothing of this contract is exported from the shared library where the
// format lets us say so (ELF); a DLL exports what MinGW's linker finds.
#if defined(__ELF__)
#define DIALOGS_PRIVATE __attribute__((visibility("hidden")))
#else
#define DIALOGS_PRIVATE
#endif

namespace dialogs {

// The letters whose average width is a font's horizontal base unit.
inline constexpr char kBaseUnitLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// What a backend may do to the core's objects, and the events it reports.
struct DIALOGS_PRIVATE Core {
    static HWND Handle(const Window& window) { return window.handle; }
    static int TemplateId(const Dialog& dialog) { return dialog.templateId; }
    static Window* Parent(const Dialog& dialog) { return dialog.parentWindow; }
    // The dialog's controls in template order: id and handle.
    static std::vector<std::pair<int, HWND>> Items(const Dialog& dialog) {
        std::vector<std::pair<int, HWND>> items;
        for (const auto& item : dialog.items) items.emplace_back(item.id, item.window->handle);
        return items;
    }

    // The dialog's window now exists. Its controls follow one by one, in
    // template order (which is also the order of the window's children).
    static void Attach(Dialog& dialog, HWND window);
    static void AddItem(Dialog& dialog, HWND control, int id);
    // The window is gone: the object forgets it and its controls.
    static void Detach(Dialog& dialog);

    // WM_INITDIALOG: the program's OnInitDialog. TRUE lets the system set
    // the initial focus.
    static BOOL InitDialog(Dialog& dialog);
    // The modal run has begun with the window on the screen. Called once per
    // run, from inside the run.
    static void RunBegan(Dialog& dialog);

    // The name (the executable's when the program gave none) and the command
    // line, as the entry sets them before InitInstance.
    static void PrepareApplication(Application& application, int argc, char** argv);
};

namespace DIALOGS_PRIVATE backend {

// --- The process ------------------------------------------------------------

// The program's base name as the platform's library takes it from the
// module's file; argv0 is a fallback where the system cannot tell.
std::string ExecutableName(const char* argv0);
// The command line after the program's name, as WinMain receives it.
std::string CommandLine(int argc, char** argv);

// Starts the window system for the application called name. When it cannot
// start, says so in one line on standard error and ends the process with 1;
// the same, later, when the window system goes away or another program
// destroys one of the program's windows.
void StartToolkit(const std::string& name, int argc, char** argv);
bool ToolkitStarted();
// InitInstance returned TRUE: runs the messages of the windows the program
// left open until the last one is gone.
void RunMessageLoop(Window* mainWindow);
// Lets go of the window system before the process ends.
void EndToolkit();
// Ends the process at once with this exit code. Worker threads may still run:
// no static destructor may run under them. The core flushes the streams.
[[noreturn]] void EndProcess(int exitCode);

// --- Modal dialogs --------------------------------------------------------

// Makes the window of the dialog's template and its controls, reports them
// through Core::Attach, AddItem and InitDialog, runs the window until
// EndModal, destroys it (Core::Detach) and returns EndModal's result. -1 with
// the last error set when the window cannot be made.
INT_PTR RunModal(Dialog& dialog);
void EndModal(HWND dialog, int result);
// A control made after the template's, by id; null when there is none.
HWND FindChild(HWND dialog, int id);

// What a window does with a message that no map takes: a dialog's is the
// dialog manager's handling, a control's its own window procedure's.
LRESULT DialogDefault(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT WindowDefault(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The object that stood for this window goes away before the window.
void ObjectGone(HWND window, const Window* object);

// --- Windows --------------------------------------------------------------

void SetText(HWND window, const char* text);
std::string GetText(HWND window);
void SetIcon(HWND window, HICON icon, bool big);
bool IsMinimized(HWND window);
RECT ClientRect(HWND window);

// Paint contexts. DrawIcon returns FALSE with the last error set for an icon
// that LoadIcon did not make.
HDC BeginPaint(HWND window);
void EndPaint(HWND window, HDC device);
BOOL DrawIcon(HDC device, int x, int y, HICON icon);

// --- Icons, message boxes, fonts ----------------------------------------------

// The program's icon resource; loaded once per id and kept for the process.
// Null with the last error set when the program has none.
HICON LoadIconResource(UINT id);

// The window a message box is modal to when one is active; else null.
HWND ActiveWindow();
// Shows a modal message box and returns the id of the button that closed it.
int RunMessageBox(HWND owner, const char* text, const char* caption, UINT type);

BaseUnits MeasureBaseUnits(const FontTemplate& font);

} // namespace backend

// Ends the process as the library's entry does: the toolkit let go, the
// streams flushed, the process ended through the backend.
[[noreturn]] DIALOGS_PRIVATE void EndProcessNow(int exitCode);

// Ends the process when the toolkit cannot be let go (its window system is
// gone): the trace written, the streams flushed, then the backend's end.
[[noreturn]] DIALOGS_PRIVATE void EndProcessWithoutToolkit(int exitCode);

} // namespace dialogs
