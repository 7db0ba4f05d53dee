// Test seams of the class library: start the toolkit in-process, drive a
// modal dialog while it is shown, answer message boxes, force a failing
// thread start. Only tests include this header; programs never do.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dialogs.h"

#ifndef VK_RETURN
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_F1 0x70
#endif

namespace dialogs::test {

// Starts the toolkit on its offscreen platform, for tests that run dialogs
// in their own process. Call once, before any dialog or icon is made.
void StartOffscreenToolkit(int argc, char** argv);

// Ends the process at once with this exit code, as the library's entry ends
// a program: streams flushed, no static destructor run under workers that
// still run.
[[noreturn]] void EndProcess(int exitCode);

// Runs action on the user-interface thread once the next modal dialog is
// shown and its run has begun.
void WhenDialogShown(std::function<void(Dialog&)> action);

// Every message box from now on is shown and then answered by answer (its
// result names the button to press: IDOK, IDCANCEL...). Null shows them to
// the user again.
using MessageBoxAnswer =
    std::function<int(const std::string& text, const std::string& caption, UINT type)>;
void AnswerMessageBoxes(MessageBoxAnswer answer);

// The next worker-thread start fails with this last error.
void FailNextThreadStart(DWORD error);
// Thread ids of the library's workers that are running now.
std::vector<DWORD> RunningWorkerIds();

// Called for every icon a paint context draws.
using IconObserver = std::function<void(int x, int y, HICON icon)>;
void ObserveIconDrawing(IconObserver observer);

// Drive the dialog the way a user does.
void ClickButton(Dialog& dialog, int id); // mouse press and release on its centre
void PressKey(Dialog& dialog, int virtualKey); // to the control that has the focus
// Alt and a letter, as a mnemonic is typed; repeated: as the key repeats
// while it is held down.
void PressAltKey(Dialog& dialog, char letter, bool repeated = false);
void CloseWithCloseBox(Dialog& dialog);

// Window-system state that a test cannot reach through a user's actions.
void ShowMinimized(Dialog& dialog);
void SetClientSize(Dialog& dialog, int width, int height);
void Repaint(Dialog& dialog); // paints the whole window now

// What the window looks like.
Rect ItemRect(Dialog& dialog, int id); // client coordinates, in pixels
std::vector<Rect> ItemRects(Dialog& dialog); // every control's, in template order
bool ItemShowsWholeText(Dialog& dialog, int id);
// The id of the control to the right of the label with this text, on the
// label's row; 0 when there is none.
int ItemBesideLabel(Dialog& dialog, const char* labelText);
std::vector<int> TabOrder(Dialog& dialog); // ids of the controls in focus order
int FocusedItemId(Dialog& dialog);
bool HasWindowIcon(Dialog& dialog);
bool IsShown(Dialog& dialog); // on screen (minimised counts), its run not ended

} // namespace dialogs::test
