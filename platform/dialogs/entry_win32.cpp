// The program entry of every dialog program on Windows, linked into each one
// as the platform's library supplies its entry: a windows-subsystem WinMain
// that hands control to the class library, which drives the application
// object. The library reads the command line and the module itself.

#include "dialogs.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return dialogs::RunApplication(__argc, __argv);
}
