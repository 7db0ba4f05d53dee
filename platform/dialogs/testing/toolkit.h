// What the testing library needs of each toolkit beyond backend.h: the
// drive functions of dialogs_testing.h are written per toolkit beside it
// (testing/qt.cpp, testing/user32.cpp), and these few helpers serve the
// shared part (testing/testing.cpp).
#pragma once

#include <functional>

#include "dialogs.h"

namespace dialogs::testing {

// Tests run windows without a screen where the toolkit can, and with the
// one font face of testing/fonts.conf where the toolkit takes its fonts
// from the machine (DejaVu Sans, for "MS Sans Serif" too).
void UseOffscreenPlatform();

// Once the message box about to be shown is up, runs decide inside its
// modal loop and presses the button whose id it returns (Cancel when the
// box has no such button). StopAnswering runs when the box is gone.
void AnswerNextMessageBox(std::function<int()> decide);
void StopAnswering();

// Whether the control is a label (static text), and where it stands in its
// dialog's client area, in pixels.
bool IsLabel(HWND control);
Rect PlaceInDialog(Dialog& dialog, HWND control);

} // namespace dialogs::testing
