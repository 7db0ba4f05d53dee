// A controlled run's scripted inputs, given to a modal dialog of the Qt
// backend one at a time, when the schedule says.
#pragma once

class QWidget;

namespace dialogs {

// From inside the dialog's modal run; does nothing unless the run is
// controlled.
void DriveScheduledInputs(QWidget* dialog);

} // namespace dialogs
