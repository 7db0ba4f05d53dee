// Why an X display cannot be opened, in words a user can act on. The
// toolkit only says that it could not connect; libxcb, which the toolkit's
// X platform loads anyway, tells why. Loaded at the moment of failure so
// that the library does not depend on X where it runs on another platform.

#include "display_reason.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace dialogs {

namespace {

struct XcbConnection; // opaque, as libxcb hands it out
using ConnectFunction = XcbConnection* (*)(const char* display, int* screen);
using HasErrorFunction = int (*)(XcbConnection* connection);
using DisconnectFunction = void (*)(XcbConnection* connection);

} // namespace

std::string WhyDisplayFails(const std::string& display) {
    void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (xcb == nullptr) return "the X client library libxcb.so.1 cannot be loaded";
    auto connect = reinterpret_cast<ConnectFunction>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasErrorFunction>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<DisconnectFunction>(dlsym(xcb, "xcb_disconnect"));
    if (connect == nullptr || hasError == nullptr || disconnect == nullptr) {
        dlclose(xcb);
        return "the X client library libxcb.so.1 lacks its connect calls";
    }

    errno = 0;
    int screen = 0; // asked for, so that a screen the server lacks is an error too
    XcbConnection* connection = connect(display.c_str(), &screen);
    int failedWith = errno;
    int error = hasError(connection);
    disconnect(connection);
    dlclose(xcb);

    // libxcb's connection error codes, 1 to 7.
    switch (error) {
    case 0:
        return "the X server answers now; it did not when the program started";
    case 1:
        return failedWith != 0 ? std::strerror(failedWith)
                               : "the X server closed the connection";
    case 2: return "the X server lacks an extension the connection needs";
    case 3: return "not enough memory for the connection";
    case 4: return "a request too long for the X server";
    case 5: return "the display name cannot be read";
    case 6: return "the X server has no such screen";
    case 7: return "the connection could not pass a file descriptor";
    default: return "libxcb connection error " + std::to_string(error);
    }
}

} // namespace dialogs
