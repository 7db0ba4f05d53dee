// What the toolkit's own log lines say, read for the one line a dialog
// program prints when its window system fails (private to the Qt backend).
#pragma once

#include <string>
#include <vector>

namespace dialogs {

// What one line of the toolkit's log means to the program.
enum class ToolkitNote {
    Other,           // passed on as it stands
    Unhelpful,       // says nothing a user can act on: dropped
    ConnectionBroke, // the X connection is gone: the program ends
};

ToolkitNote ReadToolkitNote(const std::string& line);

// Why the toolkit could not start, from the notes it gave on the way there
// and the fatal text it ended with: the display it could not open and why,
// the platform plugin it lacks (and those it has), the plugin that did not
// start. pluginAskedFor: the user named a platform plugin.
std::string WhyToolkitCannotStart(const std::vector<std::string>& notes, const std::string& fatal,
                                  bool pluginAskedFor);

} // namespace dialogs
