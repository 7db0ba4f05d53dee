// Torvane / TorvaneBug: start-up. The library's entry calls InitInstance,
// which runs the main dialog; when it closes, the program ends and every
// writer thread with it.

#include "Torvane.h"

#include "TorvaneDlg.h"

const dialogs::MessageMapEntry TorvaneApp::messageEntries[] = {
    {WM_COMMAND, 0, ID_HELP, ID_HELP, dialogs::Handler<&dialogs::Application::OnHelp>},
};

const dialogs::MessageMap TorvaneApp::messageMap{&dialogs::Application::messageMap,
                                                 TorvaneApp::messageEntries};

const dialogs::MessageMap* TorvaneApp::GetMessageMap() const {
    return &messageMap;
}

// The one application object; the library takes its name from the executable.
TorvaneApp g_app;

TorvaneApp::TorvaneApp() {}

BOOL TorvaneApp::InitInstance() {
    Enable3dControls();

    TorvaneDlg dlg;
    mainWindow = &dlg;
    dlg.DoModal();

    // The dialog has closed: end the program instead of running a message loop.
    return FALSE;
}
