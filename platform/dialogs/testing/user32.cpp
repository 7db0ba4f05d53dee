// The testing library over the user32 backend: the drive functions of
// dialogs_testing.h, sent to the windows as the system sends a user's input.

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "backend.h"
#include "control_kinds.h"
#include "dialogs_testing.h"
#include "testing/toolkit.h"

namespace dialogs {

namespace {

// The answer for the message box being shown, and the thread timer that
// gives it inside the box's own modal loop.
struct Answering {
    std::function<int()> decide;
    // The id SetTimer returned, or 0 while no timer runs.
    UINT_PTR timer = 0;
};

// Allocated once and never freed, so it outlives static destruction; a single slot, holding one
// awaited answer at a time.
Answering& Pending() {
    static auto* pending = new Answering();
    return *pending;
}

// Called every 10 ms as the box's modal loop dispatches timer messages, until the thread has an
// active window; then it stops the timer and answers once.
void CALLBACK AnswerBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = GetActiveWindow();
    if (box == nullptr) return; // not up yet
    KillTimer(nullptr, timer);
    Pending().timer = 0;
    // Moved out before the call, so a decide that itself shows a message box can refill the slot
    // without destroying the function that is running.
    auto decide = std::move(Pending().decide);
    int answer = decide ? decide() : IDCANCEL;
    if (GetDlgItem(box, answer) == nullptr) answer = IDCANCEL;
    // Posted, not sent: this callback returns to the box's loop before the box handles its button
    // press and ends.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
}

// Handles the window's queue the way the modal run does, until it is empty.
void PumpMessages(HWND dialog) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        // A message may have destroyed the dialog, hence the IsWindow test each time round; the
        // rest of the queue is then dispatched plainly. IsDialogMessage does its own translating
        // and dispatching, so a message it takes must not go on to the lines below.
        if (dialog && IsWindow(dialog) && IsDialogMessageA(dialog, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

int IdOf(HWND control) {
    return control ? GetDlgCtrlID(control) : 0;
}

} // namespace

void testing::UseOffscreenPlatform() {
    // The system's windows need no screen of their own here.
}

void testing::AnswerNextMessageBox(std::function<int()> decide) {
    Pending().decide = std::move(decide);
    // Without a window the system ignores the id passed in and picks one, so the result must be
    // kept to stop the timer. It fires on the calling thread, which must be the one that shows the
    // box.
    Pending().timer = SetTimer(nullptr, 0, 10, &AnswerBox);
}

void testing::StopAnswering() {
    // Still set when the box went away before it was answered; left running, the timer would
    // answer whatever window became active next.
    if (Pending().timer) KillTimer(nullptr, Pending().timer);
    Pending() = Answering{};
}

bool testing::IsLabel(HWND control) {
    char className[16] = "";
    GetClassNameA(control, className, sizeof className);
    return _stricmp(className, ControlKindOf(ControlKind::Label).className) == 0;
}

Rect testing::PlaceInDialog(Dialog& dialog, HWND control) {
    Rect rect;
    GetWindowRect(control, &rect);
    // Converts the rectangle as two points, from screen to client coordinates: with the client
    // origin at (100, 200), a corner at (110, 220) becomes (10, 20).
    MapWindowPoints(nullptr, dialog.GetHandle(), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

void test::ClickButton(Dialog& dialog, int id) {
    Window* item = dialog.GetDlgItem(id);
    HWND button = item ? item->GetHandle() : nullptr;
    if (button == nullptr) return;
    RECT rect;
    ::GetClientRect(button, &rect);
    // Relative to the button's own client area: a 75 by 23 button is pressed at (37, 11).
    LPARAM centre = MAKELPARAM((rect.right - rect.left) / 2, (rect.bottom - rect.top) / 2);
    ::SendMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, centre);
    ::SendMessageA(button, WM_LBUTTONUP, 0, centre);
}

void test::PressKey(Dialog& dialog, int virtualKey) {
    HWND window = dialog.GetHandle();
    if (window == nullptr) return;
    HWND target = GetFocus();
    // Focus outside this dialog doesn't count; the key then goes to the dialog window itself.
    if (target == nullptr || (target != window && !IsChild(window, target))) target = window;
    // Through the queue, so the dialog manager sees the key as it sees a
    // user's.
    PostMessageA(target, WM_KEYDOWN, static_cast<WPARAM>(virtualKey), 1);
    // Bits 30 and 31 mark a key that was down and is now released; the low word is a repeat count
    // of 1.
    PostMessageA(target, WM_KEYUP, static_cast<WPARAM>(virtualKey), static_cast<LPARAM>(0xC0000001u));
    PumpMessages(window);
}

void test::PressAltKey(Dialog& dialog, char letter, bool repeated) {
    HWND window = dialog.GetHandle();
    if (window == nullptr) return;
    HWND target = GetFocus();
    if (target == nullptr || (target != window && !IsChild(window, target))) target = window;
    // The character a held Alt turns the letter into: the context bit (29)
    // set, and the previous-state bit (30) while the key repeats.
    LPARAM flags = static_cast<LPARAM>(0x20000001u | (repeated ? 0x40000000u : 0u));
    // Through unsigned char, so that a letter above 127 isn't sign-extended into a different
    // character code.
    PostMessageA(target, WM_SYSCHAR, static_cast<WPARAM>(static_cast<unsigned char>(letter)), flags);
    PumpMessages(window);
}

void test::CloseWithCloseBox(Dialog& dialog) {
    HWND window = dialog.GetHandle();
    if (window && IsWindowVisible(window)) ::SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void test::ShowMinimized(Dialog& dialog) {
    if (HWND window = dialog.GetHandle()) ShowWindow(window, SW_MINIMIZE);
}

void test::SetClientSize(Dialog& dialog, int width, int height) {
    HWND window = dialog.GetHandle();
    if (window == nullptr) return;
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)));
    // SetWindowPos takes the outer size, so the frame is added first: if it takes 8 pixels at the
    // sides and bottom and 31 at the top, a 300 by 200 client area needs a 316 by 239 window.
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void test::Repaint(Dialog& dialog) {
    if (HWND window = dialog.GetHandle())
        RedrawWindow(window, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

bool test::ItemShowsWholeText(Dialog& dialog, int id) {
    Window* item = dialog.GetDlgItem(id);
    HWND control = item ? item->GetHandle() : nullptr;
    if (control == nullptr) return false;
    std::string text = item->GetWindowText();
    HDC device = GetDC(control);
    auto font = reinterpret_cast<HFONT>(::SendMessageA(control, WM_GETFONT, 0, 0));
    // A control that reports no font draws with the system font, which a fresh device context
    // already has selected.
    HGDIOBJ previous = font ? SelectObject(device, font) : nullptr;
    SIZE extent{0, 0};
    GetTextExtentPoint32A(device, text.c_str(), static_cast<int>(text.size()), &extent);
    if (font) SelectObject(device, previous);
    ReleaseDC(control, device);
    RECT room;
    char className[16] = "";
    GetClassNameA(control, className, sizeof className);
    if (_stricmp(className, ControlKindOf(ControlKind::Edit).className) == 0)
        ::SendMessageA(control, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room)); // the text's room
    else
        ::GetClientRect(control, &room);
    return extent.cx <= room.right - room.left;
}

std::vector<int> test::TabOrder(Dialog& dialog) {
    std::vector<int> ids;
    HWND window = dialog.GetHandle();
    if (window == nullptr) return ids;
    HWND first = GetNextDlgTabItem(window, nullptr, FALSE);
    for (HWND item = first; item != nullptr;) {
        ids.push_back(IdOf(item));
        item = GetNextDlgTabItem(window, item, FALSE);
        // The search wraps round, so meeting the first control again ends the walk; the size limit
        // ends one that circles without returning to it.
        if (item == first || ids.size() > 1000) break;
    }
    return ids;
}

int test::FocusedItemId(Dialog& dialog) {
    HWND focus = GetFocus();
    HWND window = dialog.GetHandle();
    // IsChild is false for the window itself, so focus on the dialog rather than a control gives
    // 0.
    return window && focus && IsChild(window, focus) ? IdOf(focus) : 0;
}

bool test::HasWindowIcon(Dialog& dialog) {
    HWND window = dialog.GetHandle();
    return window && ::SendMessageA(window, WM_GETICON, ICON_BIG, 0) != 0;
}

bool test::IsShown(Dialog& dialog) {
    HWND window = dialog.GetHandle();
    return window && IsWindowVisible(window);
}

} // namespace dialogs
