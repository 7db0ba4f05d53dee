// The class library's backend over the system's user32 (dialogs.dll).
//
// [X] application entry: name from the module's file, the command line after
//     the program's name, the process ended once the application is done
// [X] modal dialogs built by the dialog manager from the program's own
//     template resource; its tab order, mnemonics, Esc and Enter
// [X] the dialog procedure routes every message to the object's maps; what no
//     map takes gets the dialog manager's default handling
// [X] close box and Esc (IDCANCEL), F1 (ID_HELP), WM_PAINT, WM_QUERYDRAGICON
// [X] window texts, icons from the program's icon resources (big and small
//     image), paint contexts, DrawIcon, message boxes captioned with the
//     application's name
// [ ] modeless dialogs, help contexts, visual styles (the programs carry no
//     manifest, so the controls keep the classic look)

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dialogs.h"
#include "dialogs_testing.h"

namespace dialogs {

namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::function<void(Dialog&)> g_whenShown;
test::MessageBoxAnswer g_answerBoxes;
test::IconObserver g_iconObserver;

// The program's own module: its resources hold the templates and icons.
HINSTANCE ProgramModule() {
    return GetModuleHandleA(nullptr);
}

// The executable's base name without ".exe", as the platform's library names
// an application that gives no name.
std::string ExecutableName() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string full(path, length < sizeof path ? length : 0);
    size_t slash = full.find_last_of("\\/");
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name.empty() ? std::string("application") : name;
}

// The command line after the program's name, as WinMain receives it.
std::string CommandTail() {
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

// Icons are loaded once per id and shared; the system keeps them as long as
// the process. The small image is the resource's own 16 x 16 one, not the big
// one shrunk.
struct LoadedIcon {
    HICON big;
    HICON small;
};

std::map<UINT, LoadedIcon>& LoadedIcons() {
    static auto* loaded = new std::map<UINT, LoadedIcon>();
    return *loaded;
}

HICON SmallImageOf(HICON icon) {
    for (auto& [id, loaded] : LoadedIcons()) {
        if (loaded.big != icon) continue;
        if (loaded.small == nullptr) {
            loaded.small = static_cast<HICON>(
                LoadImageA(ProgramModule(), MAKEINTRESOURCEA(id), IMAGE_ICON,
                           GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
        }
        return loaded.small ? loaded.small : icon;
    }
    return icon;
}

// The paint structures of the open paint contexts, by device.
std::map<HDC, PAINTSTRUCT>& OpenPaints() {
    static auto* open = new std::map<HDC, PAINTSTRUCT>();
    return *open;
}

// The message the dialog procedure is routing now, innermost first. When the
// object's handling ends in the default handling of this very message, the
// procedure answers FALSE and the dialog manager does the rest.
struct Routing {
    HWND window;
    UINT message;
    bool takeDefault;
    Routing* outer;
};

thread_local Routing* t_routing = nullptr;

// Set while the default handling is asked for from outside the procedure:
// the dialog manager calls our procedure first, which must then decline.
struct Declining {
    HWND window;
    UINT message;
};

thread_local Declining t_declining{nullptr, 0};

// Posted to a dialog from WM_INITDIALOG, so the tests' action runs inside the
// modal run, once the window is on the screen.
UINT RunWhenShownMessage() {
    static UINT message = RegisterWindowMessageA("dialogs.RunWhenShown");
    return message;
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

// Handles the window's queue the way the modal run does, until it is empty.
void PumpMessages(HWND dialog) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (dialog && IsWindow(dialog) && IsDialogMessageA(dialog, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// The tests' answer to a message box: a thread timer fires inside the box's
// own modal loop, once the box is up, and presses the button they name.
std::string g_boxText;
UINT g_boxType = 0;

void CALLBACK AnswerBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = GetActiveWindow();
    if (box == nullptr) return;
    KillTimer(nullptr, timer);
    char title[256] = "";
    GetWindowTextA(box, title, sizeof title);
    int answer = g_answerBoxes ? g_answerBoxes(g_boxText, title, g_boxType) : IDCANCEL;
    if (GetDlgItem(box, answer) == nullptr) answer = IDCANCEL;
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
}

} // namespace

// Reaches the private parts of the library's classes for the backend.
struct Backend {
    static Dialog* DialogOf(HWND window) {
        return reinterpret_cast<Dialog*>(GetWindowLongPtrA(window, DWLP_USER));
    }

    // One object per control of the template, in template order (which is
    // also the order of the dialog's children).
    static void AdoptControls(Dialog& dialog) {
        for (HWND child = GetWindow(dialog.handle, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
            auto item = std::make_unique<Window>();
            item->handle = child;
            dialog.items.push_back(std::move(item));
            dialog.itemIds.push_back(GetDlgCtrlID(child));
        }
    }

    static void Forget(Dialog& dialog) {
        dialog.items.clear();
        dialog.itemIds.clear();
        dialog.handle = nullptr;
    }

    static INT_PTR Reply(HWND window, UINT message, LRESULT result) {
        if (ReturnsItsResult(message)) return static_cast<INT_PTR>(result);
        SetWindowLongPtrA(window, DWLP_MSGRESULT, result);
        return TRUE;
    }

    static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            auto* dialog = reinterpret_cast<Dialog*>(lParam);
            SetWindowLongPtrA(window, DWLP_USER, lParam);
            dialog->handle = window;
            AdoptControls(*dialog);
            BOOL setFocus = dialog->OnInitDialog();
            if (g_whenShown && IsWindow(window)) PostMessageA(window, RunWhenShownMessage(), 0, 0);
            return setFocus;
        }
        Dialog* dialog = DialogOf(window);
        if (dialog == nullptr) return FALSE; // before WM_INITDIALOG
        if (t_declining.window == window && t_declining.message == message) {
            t_declining = Declining{nullptr, 0};
            return FALSE;
        }
        if (message == RunWhenShownMessage()) {
            if (auto action = std::move(g_whenShown)) {
                g_whenShown = nullptr;
                action(*dialog);
            }
            return TRUE;
        }
        if (message == WM_HELP) { // F1
            dialog->SendMessage(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
            return TRUE;
        }
        if (message == WM_NCDESTROY) {
            SetWindowLongPtrA(window, DWLP_USER, 0);
            Forget(*dialog);
            return FALSE;
        }

        Routing routing{window, message, false, t_routing};
        t_routing = &routing;
        LRESULT result = dialog->SendMessage(message, wParam, lParam);
        t_routing = routing.outer;
        if (routing.takeDefault) return FALSE;
        return Reply(window, message, result);
    }

    // The dialog manager's handling of a message, asked for outside of its
    // routing (a handler sending the dialog a message of its own).
    static LRESULT DialogDefault(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        Declining saved = t_declining;
        t_declining = Declining{window, message};
        LRESULT result = DefDlgProcA(window, message, wParam, lParam);
        t_declining = saved;
        return result;
    }

    static INT_PTR DoModal(Dialog& dialog) {
        Application* application = GetApplication();
        std::string name = application ? application->GetAppName() : ExecutableName();
        if (dialog.handle != nullptr) { // already running
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        HWND parent = dialog.parentWindow ? dialog.parentWindow->handle : nullptr;
        INT_PTR result = DialogBoxParamA(ProgramModule(), MAKEINTRESOURCEA(dialog.templateId), parent,
                                         &Backend::Procedure, reinterpret_cast<LPARAM>(&dialog));
        if (result == -1) {
            DWORD error = GetLastError();
            std::fprintf(stderr, "%s: cannot build dialog %d (error %lu)\n", name.c_str(),
                         dialog.templateId, static_cast<unsigned long>(error));
            Forget(dialog);
            SetLastError(error);
        }
        return result;
    }

    static void Prepare(Application& application) {
        if (application.appName.empty()) application.appName = ExecutableName();
        application.commandLine = CommandTail();
    }

    static Window* Item(const Dialog& dialog, int id) {
        for (size_t i = 0; i < dialog.items.size(); ++i)
            if (dialog.itemIds[i] == id) return dialog.items[i].get();
        return nullptr;
    }

    static int IdOf(HWND control) {
        return control ? GetDlgCtrlID(control) : 0;
    }
};

// ---------------------------------------------------------------------------
// Windows and controls.

Window::~Window() {
    // A dialog object that goes before its window leaves nothing behind that
    // the procedure could reach.
    if (handle && Backend::DialogOf(handle) == this) SetWindowLongPtrA(handle, DWLP_USER, 0);
}

void Window::SetWindowText(const char* text) {
    if (handle) ::SetWindowTextA(handle, text ? text : "");
}

std::string Window::GetWindowText() const {
    if (handle == nullptr) return std::string();
    int length = GetWindowTextLengthA(handle);
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    int got = ::GetWindowTextA(handle, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

void Window::SetIcon(HICON icon, BOOL big) {
    if (handle == nullptr) return;
    HICON image = big ? icon : SmallImageOf(icon);
    ::SendMessageA(handle, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(image));
}

BOOL Window::IsIconic() const {
    return handle && ::IsIconic(handle) ? TRUE : FALSE;
}

void Window::GetClientRect(RECT* rect) const {
    if (rect == nullptr) return;
    if (handle == nullptr || !::GetClientRect(handle, rect)) *rect = RECT{0, 0, 0, 0};
}

void Window::OnPaint() {
    DefaultHandling(WM_PAINT, 0, 0);
}

LRESULT Window::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) {
    // A control: its own window procedure.
    return handle ? ::SendMessageA(handle, message, wParam, lParam) : 0;
}

PaintContext::PaintContext(Window* target) : window(target) {
    HWND handle = target ? target->GetHandle() : nullptr;
    if (handle == nullptr) return;
    PAINTSTRUCT paint;
    device = BeginPaint(handle, &paint);
    if (device) OpenPaints()[device] = paint;
}

PaintContext::~PaintContext() {
    if (device == nullptr) return;
    auto open = OpenPaints().find(device);
    if (open != OpenPaints().end()) {
        EndPaint(window->GetHandle(), &open->second);
        OpenPaints().erase(open);
    }
}

BOOL PaintContext::DrawIcon(int x, int y, HICON icon) {
    if (device == nullptr || icon == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (g_iconObserver) g_iconObserver(x, y, icon);
    return ::DrawIcon(device, x, y, icon);
}

// ---------------------------------------------------------------------------
// Dialogs.

INT_PTR Dialog::DoModal() {
    return Backend::DoModal(*this);
}

void Dialog::EndDialog(int result) {
    if (handle) ::EndDialog(handle, result);
}

Window* Dialog::GetDlgItem(int id) const {
    if (Window* item = Backend::Item(*this, id)) return item;
    // A control made after the template's: adopted on first use, and kept
    // while the dialog exists.
    HWND child = handle ? ::GetDlgItem(handle, id) : nullptr;
    if (child == nullptr) return nullptr;
    auto& self = const_cast<Dialog&>(*this);
    auto item = std::make_unique<Window>();
    item->handle = child;
    self.items.push_back(std::move(item));
    self.itemIds.push_back(id);
    return self.items.back().get();
}

LRESULT Dialog::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) {
    // The close box ends the run as Cancel does, through the maps.
    if (message == WM_CLOSE) return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    if (handle == nullptr) return 0;
    if (t_routing && t_routing->window == handle && t_routing->message == message &&
        !t_routing->takeDefault) {
        t_routing->takeDefault = true;
        return 0;
    }
    return Backend::DialogDefault(handle, message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The application.

HICON Application::LoadIcon(UINT id) const {
    std::map<UINT, LoadedIcon>& loaded = LoadedIcons();
    if (auto found = loaded.find(id); found != loaded.end()) return found->second.big;
    auto icon = static_cast<HICON>(LoadImageA(ProgramModule(), MAKEINTRESOURCEA(id), IMAGE_ICON, 0,
                                              0, LR_DEFAULTSIZE | LR_SHARED));
    if (icon == nullptr) return nullptr; // the system's last error stays
    loaded[id] = LoadedIcon{icon, nullptr};
    return icon;
}

void Application::OnHelp() {
    // No help files exist for our programs; say so rather than do nothing.
    ShowMessageBox("No help is available for this program.", MB_OK | MB_ICONINFORMATION, 0);
}

int RunApplication(int, char**) {
    Application* application = GetApplication();
    if (application == nullptr) {
        std::fprintf(stderr, "%s: the program has no application object\n", ExecutableName().c_str());
        return 1;
    }
    Backend::Prepare(*application);

    if (application->InitInstance()) {
        // The program kept a window of its own open: run until it is gone.
        HWND main = application->mainWindow ? application->mainWindow->GetHandle() : nullptr;
        MSG message;
        while (main && IsWindow(main) && GetMessageA(&message, nullptr, 0, 0) > 0) {
            if (IsDialogMessageA(main, &message)) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    test::EndProcess(application->ExitInstance());
}

int ShowMessageBox(const char* text, UINT type, UINT helpContext) {
    Application* application = GetApplication();
    std::string caption = application ? application->GetAppName() : ExecutableName();
    // FIXME: help contexts need a help system, which we do not have.
    (void)helpContext;
    HWND owner = GetActiveWindow();
    if (owner == nullptr && application && application->mainWindow)
        owner = application->mainWindow->GetHandle();

    UINT_PTR timer = 0;
    if (g_answerBoxes) {
        g_boxText = text ? text : "";
        g_boxType = type;
        timer = SetTimer(nullptr, 0, 10, &AnswerBox);
    }
    int result = MessageBoxA(owner, text ? text : "", caption.c_str(), type);
    if (timer) KillTimer(nullptr, timer);
    return result;
}

BaseUnits MeasureBaseUnits(const FontTemplate& font) {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return BaseUnits{0, 0};
    int height = -MulDiv(font.pointSize > 0 ? font.pointSize : 8, GetDeviceCaps(screen, LOGPIXELSY), 72);
    HFONT made = CreateFontA(height, 0, 0, 0, font.weight, font.italic, FALSE, FALSE,
                             static_cast<DWORD>(font.charset), OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             font.face ? font.face : "");
    HGDIOBJ previous = made ? SelectObject(screen, made) : nullptr;
    SIZE letters{0, 0};
    GetTextExtentPoint32A(screen, kLetters, static_cast<int>(std::strlen(kLetters)), &letters);
    TEXTMETRICA metrics{};
    GetTextMetricsA(screen, &metrics);
    if (made) {
        SelectObject(screen, previous);
        DeleteObject(made);
    }
    ReleaseDC(nullptr, screen);
    return BaseUnitsFromFontMetrics(letters.cx, metrics.tmHeight);
}

// ---------------------------------------------------------------------------
// Test seams.

namespace test {

void StartOffscreenToolkit(int, char**) {
    // The system's window manager needs no start; only the application's
    // name and command line are set, as the entry would.
    if (Application* application = GetApplication()) Backend::Prepare(*application);
}

void EndProcess(int exitCode) {
    // Workers may still be running: the system ends them before any DLL's
    // static destructor runs.
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(exitCode));
}

void WhenDialogShown(std::function<void(Dialog&)> action) {
    g_whenShown = std::move(action);
}

void AnswerMessageBoxes(MessageBoxAnswer answer) {
    g_answerBoxes = std::move(answer);
}

void ObserveIconDrawing(IconObserver observer) {
    g_iconObserver = std::move(observer);
}

void ClickButton(Dialog& dialog, int id) {
    Window* item = dialog.GetDlgItem(id);
    HWND button = item ? item->GetHandle() : nullptr;
    if (button == nullptr) return;
    RECT rect;
    ::GetClientRect(button, &rect);
    LPARAM centre = MAKELPARAM((rect.right - rect.left) / 2, (rect.bottom - rect.top) / 2);
    ::SendMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, centre);
    ::SendMessageA(button, WM_LBUTTONUP, 0, centre);
}

void PressKey(Dialog& dialog, int virtualKey) {
    HWND window = dialog.GetHandle();
    if (window == nullptr) return;
    HWND target = GetFocus();
    if (target == nullptr || (target != window && !IsChild(window, target))) target = window;
    // Through the queue, so the dialog manager sees the key as it sees a
    // user's.
    PostMessageA(target, WM_KEYDOWN, static_cast<WPARAM>(virtualKey), 1);
    PostMessageA(target, WM_KEYUP, static_cast<WPARAM>(virtualKey), static_cast<LPARAM>(0xC0000001u));
    PumpMessages(window);
}

void CloseWithCloseBox(Dialog& dialog) {
    HWND window = dialog.GetHandle();
    if (window && IsWindowVisible(window)) ::SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void ShowMinimized(Dialog& dialog) {
    if (HWND window = dialog.GetHandle()) ShowWindow(window, SW_MINIMIZE);
}

void SetClientSize(Dialog& dialog, int width, int height) {
    HWND window = dialog.GetHandle();
    if (window == nullptr) return;
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)));
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Repaint(Dialog& dialog) {
    if (HWND window = dialog.GetHandle())
        RedrawWindow(window, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

Rect ItemRect(Dialog& dialog, int id) {
    Rect rect;
    Window* item = dialog.GetDlgItem(id);
    if (item == nullptr || item->GetHandle() == nullptr) return rect;
    GetWindowRect(item->GetHandle(), &rect);
    MapWindowPoints(nullptr, dialog.GetHandle(), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool ItemShowsWholeText(Dialog& dialog, int id) {
    Window* item = dialog.GetDlgItem(id);
    HWND control = item ? item->GetHandle() : nullptr;
    if (control == nullptr) return false;
    std::string text = item->GetWindowText();
    HDC device = GetDC(control);
    auto font = reinterpret_cast<HFONT>(::SendMessageA(control, WM_GETFONT, 0, 0));
    HGDIOBJ previous = font ? SelectObject(device, font) : nullptr;
    SIZE extent{0, 0};
    GetTextExtentPoint32A(device, text.c_str(), static_cast<int>(text.size()), &extent);
    if (font) SelectObject(device, previous);
    ReleaseDC(control, device);
    RECT room;
    char className[16] = "";
    GetClassNameA(control, className, sizeof className);
    if (_stricmp(className, "Edit") == 0)
        ::SendMessageA(control, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room)); // the text's room
    else
        ::GetClientRect(control, &room);
    return extent.cx <= room.right - room.left;
}

int ItemBesideLabel(Dialog& dialog, const char* labelText) {
    HWND window = dialog.GetHandle();
    if (window == nullptr || labelText == nullptr) return 0;
    HWND label = nullptr;
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char text[256] = "";
        GetWindowTextA(child, text, sizeof text);
        if (std::strcmp(text, labelText) == 0) label = child;
    }
    if (label == nullptr) return 0;
    RECT row;
    GetWindowRect(label, &row);
    LONG middle = (row.top + row.bottom) / 2;
    HWND best = nullptr;
    LONG bestDistance = 0;
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT place;
        GetWindowRect(child, &place);
        LONG distance = place.left - row.right;
        if (child == label || place.top > middle || middle >= place.bottom || distance < 0) continue;
        if (best == nullptr || distance < bestDistance) {
            best = child;
            bestDistance = distance;
        }
    }
    return Backend::IdOf(best);
}

std::vector<int> TabOrder(Dialog& dialog) {
    std::vector<int> ids;
    HWND window = dialog.GetHandle();
    if (window == nullptr) return ids;
    HWND first = GetNextDlgTabItem(window, nullptr, FALSE);
    for (HWND item = first; item != nullptr;) {
        ids.push_back(Backend::IdOf(item));
        item = GetNextDlgTabItem(window, item, FALSE);
        if (item == first || ids.size() > 1000) break;
    }
    return ids;
}

int FocusedItemId(Dialog& dialog) {
    HWND focus = GetFocus();
    HWND window = dialog.GetHandle();
    return window && focus && IsChild(window, focus) ? Backend::IdOf(focus) : 0;
}

bool HasWindowIcon(Dialog& dialog) {
    HWND window = dialog.GetHandle();
    return window && ::SendMessageA(window, WM_GETICON, ICON_BIG, 0) != 0;
}

bool IsShown(Dialog& dialog) {
    HWND window = dialog.GetHandle();
    return window && IsWindowVisible(window);
}

} // namespace test

} // namespace dialogs
