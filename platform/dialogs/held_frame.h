// A stepped dialog's last frame, drawn by the X server itself while the
// dialog's thread is held by the scheduler. The toolkit draws a window only
// from the thread that runs the dialog, and that is the thread the scheduler
// holds between steps: a window that another one passes over, or that is
// mapped just before the hold, would stay stale or black until the next step.
#pragma once

class QWidget;

namespace dialogs {

// From the dialog's thread while it runs, after what the last step did is
// drawn: the dialog as it looks now becomes its window's background, which
// the server paints wherever the window is uncovered. Does nothing unless the
// run is stepped on an X display.
void KeepHeldFrame(QWidget* dialog);

// True while KeepHeldFrame renders the dialog: the program's own WM_PAINT is
// left out, since no program code may run outside its turn.
bool RenderingHeldFrame();

} // namespace dialogs
