// Why the window system cannot be reached, for the one line a dialog
// program prints when it cannot start (private to the library).
#pragma once

#include <string>

namespace dialogs {

// Asks the X server at `display` again, with the X client library, and says
// why the connection fails: the system's error text ("Connection refused",
// "No such file or directory") or the library's reason.
std::string WhyDisplayFails(const std::string& display);

} // namespace dialogs
