// A controlled run's scripted inputs, given to a modal dialog of the Qt
// backend one at a time, when the schedule says.
#pragma once

class QObject;
class QWidget;

namespace dialogs {

// From inside the dialog's modal run; does nothing unless the run is
// controlled. What it queues is tied to run, an object that lives as long
// as the modal run.
void DriveScheduledInputs(QWidget* dialog, QObject* run);

// Before the dialog is first shown. When the run is stepped, a dialog its
// template does not place goes to the top left of the screen, leaving the
// rest to the panel (which is told where the dialog is and goes beside or
// below it), and showing it does not take the keys from the panel.
void PlaceForStepping(QWidget* dialog, bool placedByTemplate);

// After a control's text changed: when a person watches the run step by
// step, drawn at once, since its thread may be held at the next step before
// the event loop would draw it.
void DrawNowIfStepped(QWidget* control);

} // namespace dialogs
