// The class library's backend over the system's user32 (dialogs.dll): the
// calls of backend.h.
//
// [X] application entry: name from the module's file, the command line after
//     the program's name, the process ended once the application is done
// [X] modal dialogs built by the dialog manager from the program's own
//     template resource; its tab order, mnemonics, Esc and Enter
// [X] the dialog procedure routes every message to the object's maps; what no
//     map takes gets the dialog manager's default handling
// [X] close box and Esc (IDCANCEL), F1 (ID_HELP), WM_PAINT, WM_QUERYDRAGICON
// [X] window texts, icons from the program's icon resources (big and small
//     image), paint contexts, DrawIcon, message boxes
// [ ] modeless dialogs, help contexts, visual styles (the programs carry no
//     manifest, so the controls keep the classic look)

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "backend.h"

namespace dialogs {

namespace {

// The message the dialog procedure is routing now, innermost first. When the
// object's handling ends in the default handling of this very message, the
// procedure answers FALSE and the dialog manager does the rest.
struct Routing {
    HWND window;
    UINT message;
    bool takeDefault;
    Routing* outer;
};

// Set while the default handling is asked for from outside the procedure:
// the dialog manager calls our procedure first, which must then decline.
struct Declining {
    HWND window;
    UINT message;
};

// Icons are loaded once per id and shared; the system keeps them as long as
// the process. The small image is the resource's own 16 x 16 one, not the big
// one shrunk.
struct LoadedIcon {
    HICON big;
    HICON small;
};

// All the backend keeps. Never destroyed: workers may still run while the
// process ends. The library's windows all live on the user-interface thread,
// so only that thread routes messages.
struct State {
    std::map<UINT, LoadedIcon> icons;
    std::map<HDC, PAINTSTRUCT> openPaints; // of the open paint contexts, by device
    Routing* routing = nullptr;
    Declining declining{nullptr, 0};
    // Posted to a dialog from WM_INITDIALOG, so that it comes inside the
    // modal run, once the window is on the screen.
    UINT runBeganMessage = RegisterWindowMessageA("dialogs.RunBegan");
};

State& User32() {
    static auto* state = new State();
    return *state;
}

// The program's own module: its resources hold the templates and icons.
HINSTANCE ProgramModule() {
    return GetModuleHandleA(nullptr);
}

// Messages whose result a dialog procedure returns itself instead of through
// DWLP_MSGRESULT.
bool ReturnsItsResult(UINT message) {
    switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
        return true;
    default:
        return false;
    }
}

Dialog* DialogOf(HWND window) {
    return reinterpret_cast<Dialog*>(GetWindowLongPtrA(window, DWLP_USER));
}

INT_PTR Reply(HWND window, UINT message, LRESULT result) {
    if (ReturnsItsResult(message)) return static_cast<INT_PTR>(result);
    SetWindowLongPtrA(window, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    State& state = User32();
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        Core::Attach(*dialog, window);
        for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
            Core::AddItem(*dialog, child, GetDlgCtrlID(child));
        BOOL setFocus = Core::InitDialog(*dialog);
        if (IsWindow(window)) PostMessageA(window, state.runBeganMessage, 0, 0);
        return setFocus;
    }
    Dialog* dialog = DialogOf(window);
    if (dialog == nullptr) return FALSE; // before WM_INITDIALOG
    if (state.declining.window == window && state.declining.message == message) {
        state.declining = Declining{nullptr, 0};
        return FALSE;
    }
    if (message == state.runBeganMessage) {
        Core::RunBegan(*dialog);
        return TRUE;
    }
    if (message == WM_HELP) { // F1
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
        return TRUE;
    }
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(window, DWLP_USER, 0);
        Core::Detach(*dialog);
        return FALSE;
    }

    Routing routing{window, message, false, state.routing};
    state.routing = &routing;
    LRESULT result = dialog->SendMessage(message, wParam, lParam);
    state.routing = routing.outer;
    if (routing.takeDefault) return FALSE;
    return Reply(window, message, result);
}

} // namespace

// ---------------------------------------------------------------------------
// The process.

std::string backend::ExecutableName(const char*) {
    // Without ".exe", as the platform's library names an application that
    // gives no name.
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string full(path, length < sizeof path ? length : 0);
    size_t slash = full.find_last_of("\\/");
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name.empty() ? std::string("application") : name;
}

std::string backend::CommandLine(int, char**) {
    // The system's own line, with its quoting, rather than argv put back.
    const char* line = ::GetCommandLineA();
    if (line == nullptr) return std::string();
    if (*line == '"') {
        ++line;
        while (*line && *line != '"') ++line;
        if (*line == '"') ++line;
    } else {
        while (*line && *line != ' ' && *line != '\t') ++line;
    }
    while (*line == ' ' || *line == '\t') ++line;
    return line;
}

void backend::StartToolkit(const std::string&, int, char**) {
    // The system's window manager needs no start.
}

bool backend::ToolkitStarted() {
    return true;
}

void backend::RunMessageLoop(Window* mainWindow) {
    HWND main = mainWindow ? Core::Handle(*mainWindow) : nullptr;
    MSG message;
    while (main && IsWindow(main) && GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageA(main, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void backend::EndToolkit() {}

void backend::EndProcess(int exitCode) {
    // The system ends the workers before any DLL's static destructor runs.
    ExitProcess(static_cast<UINT>(exitCode));
}

// ---------------------------------------------------------------------------
// Modal dialogs.

INT_PTR backend::RunModal(Dialog& dialog) {
    Window* parentWindow = Core::Parent(dialog);
    HWND parent = parentWindow ? Core::Handle(*parentWindow) : nullptr;
    return DialogBoxParamA(ProgramModule(), MAKEINTRESOURCEA(Core::TemplateId(dialog)), parent,
                           &Procedure, reinterpret_cast<LPARAM>(&dialog));
}

void backend::EndModal(HWND dialog, int result) {
    ::EndDialog(dialog, result);
}

HWND backend::FindChild(HWND dialog, int id) {
    return ::GetDlgItem(dialog, id);
}

LRESULT backend::DialogDefault(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    State& state = User32();
    HWND window = Core::Handle(dialog);
    if (state.routing && state.routing->window == window && state.routing->message == message &&
        !state.routing->takeDefault) {
        state.routing->takeDefault = true;
        return 0;
    }
    // Asked for outside of its routing (a handler sending the dialog a
    // message of its own): the dialog manager's handling, which calls our
    // procedure first.
    Declining saved = state.declining;
    state.declining = Declining{window, message};
    LRESULT result = DefDlgProcA(window, message, wParam, lParam);
    state.declining = saved;
    return result;
}

LRESULT backend::WindowDefault(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A control: its own window procedure.
    return ::SendMessageA(window, message, wParam, lParam);
}

void backend::ObjectGone(HWND window, const Window* object) {
    // A dialog object that goes before its window leaves nothing behind that
    // the procedure could reach.
    if (DialogOf(window) == object) SetWindowLongPtrA(window, DWLP_USER, 0);
}

// ---------------------------------------------------------------------------
// Windows.

void backend::SetText(HWND window, const char* text) {
    ::SetWindowTextA(window, text);
}

std::string backend::GetText(HWND window) {
    int length = GetWindowTextLengthA(window);
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    int got = ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

void backend::SetIcon(HWND window, HICON icon, bool big) {
    HICON image = icon;
    if (!big) {
        for (auto& [id, loaded] : User32().icons) {
            if (loaded.big != icon) continue;
            if (loaded.small == nullptr) {
                loaded.small = static_cast<HICON>(
                    LoadImageA(ProgramModule(), MAKEINTRESOURCEA(id), IMAGE_ICON,
                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
            }
            if (loaded.small) image = loaded.small;
        }
    }
    ::SendMessageA(window, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(image));
}

bool backend::IsMinimized(HWND window) {
    return ::IsIconic(window) != FALSE;
}

RECT backend::ClientRect(HWND window) {
    RECT rect{0, 0, 0, 0};
    if (!::GetClientRect(window, &rect)) rect = RECT{0, 0, 0, 0};
    return rect;
}

HDC backend::BeginPaint(HWND window) {
    PAINTSTRUCT paint;
    HDC device = ::BeginPaint(window, &paint);
    if (device) User32().openPaints[device] = paint;
    return device;
}

void backend::EndPaint(HWND window, HDC device) {
    auto& open = User32().openPaints;
    auto found = open.find(device);
    if (found == open.end()) return;
    ::EndPaint(window, &found->second);
    open.erase(found);
}

BOOL backend::DrawIcon(HDC device, int x, int y, HICON icon) {
    return ::DrawIcon(device, x, y, icon);
}

// ---------------------------------------------------------------------------
// Icons, message boxes, fonts.

HICON backend::LoadIconResource(UINT id) {
    auto& icons = User32().icons;
    if (auto found = icons.find(id); found != icons.end()) return found->second.big;
    auto icon = static_cast<HICON>(LoadImageA(ProgramModule(), MAKEINTRESOURCEA(id), IMAGE_ICON, 0,
                                              0, LR_DEFAULTSIZE | LR_SHARED));
    if (icon == nullptr) return nullptr; // the system's last error stays
    icons[id] = LoadedIcon{icon, nullptr};
    return icon;
}

HWND backend::ActiveWindow() {
    return GetActiveWindow();
}

int backend::RunMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
    return MessageBoxA(owner, text, caption, type);
}

BaseUnits backend::MeasureBaseUnits(const FontTemplate& font) {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return BaseUnits{0, 0};
    int height = -MulDiv(font.pointSize > 0 ? font.pointSize : 8, GetDeviceCaps(screen, LOGPIXELSY), 72);
    HFONT made = CreateFontA(height, 0, 0, 0, font.weight, font.italic, FALSE, FALSE,
                             static_cast<DWORD>(font.charset), OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             font.face ? font.face : "");
    HGDIOBJ previous = made ? SelectObject(screen, made) : nullptr;
    SIZE letters{0, 0};
    GetTextExtentPoint32A(screen, kBaseUnitLetters, static_cast<int>(std::strlen(kBaseUnitLetters)), &letters);
    TEXTMETRICA metrics{};
    GetTextMetricsA(screen, &metrics);
    if (made) {
        SelectObject(screen, previous);
        DeleteObject(made);
    }
    ReleaseDC(nullptr, screen);
    return BaseUnitsFromFontMetrics(letters.cx, metrics.tmHeight);
}

} // namespace dialogs
