// The program entry of every dialog program, linked into each one from a
// small static library as the platform's library supplies its entry: it
// hands control to the class library, which drives the application object.

#include "dialogs.h"

int main(int argc, char** argv) {
    return dialogs::RunApplication(argc, argv);
}
