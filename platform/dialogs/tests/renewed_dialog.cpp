// A dialog whose commands change what its template made, and which says
// what it finds when it starts: a schedule that runs after another in one
// process finds its dialog as the template makes it, as a run alone does.
// Change renames the Show button's mnemonic away and leaves a worker
// waiting in a sleep; Quit ends the program with exit(3) from inside the
// toolkit's event loop.

#include <cstdio>
#include <cstdlib>

#include "dialogs.h"
#include "renewed_dialog_ids.h"

UINT Waiter(LPVOID) {
    for (;;) Sleep(40);
}

class RenewedDialog : public dialogs::Dialog {
public:
    RenewedDialog() : dialogs::Dialog(IDD_RENEWED) {}

    const dialogs::MessageMap* GetMessageMap() const override { return &messageMap; }
    static const dialogs::MessageMap messageMap;

protected:
    BOOL OnInitDialog() override {
        dialogs::Dialog::OnInitDialog();
        std::printf("starts: caption %s, name '%s', note %s, show %s\n", GetWindowText().c_str(),
                    GetDlgItem(IDC_NAME)->GetWindowText().c_str(), GetDlgItem(IDC_NOTE)->GetWindowText().c_str(),
                    GetDlgItem(IDC_SHOW)->GetWindowText().c_str());
        return TRUE;
    }

    void OnChange() {
        std::printf("change\n");
        SetWindowText("Changed");
        GetDlgItem(IDC_NAME)->SetWindowText("changed");
        GetDlgItem(IDC_NOTE)->SetWindowText("changed");
        GetDlgItem(IDC_SHOW)->SetWindowText("S&hown");
        dialogs::BeginWorkerThread(Waiter, nullptr);
    }

    void OnQuit() {
        std::printf("quit\n");
        std::exit(3);
    }

    void OnShow() { std::printf("show: name '%s'\n", GetDlgItem(IDC_NAME)->GetWindowText().c_str()); }

private:
    static const dialogs::MessageMapEntry messageEntries[];
};

const dialogs::MessageMapEntry RenewedDialog::messageEntries[] = {
    {WM_COMMAND, BN_CLICKED, IDC_CHANGE, IDC_CHANGE, dialogs::Handler<&RenewedDialog::OnChange>},
    {WM_COMMAND, BN_CLICKED, IDC_SHOW, IDC_SHOW, dialogs::Handler<&RenewedDialog::OnShow>},
    {WM_COMMAND, BN_CLICKED, IDC_QUIT, IDC_QUIT, dialogs::Handler<&RenewedDialog::OnQuit>},
};

const dialogs::MessageMap RenewedDialog::messageMap{&dialogs::Dialog::messageMap, RenewedDialog::messageEntries};

class RenewedApp : public dialogs::Application {
public:
    BOOL InitInstance() override {
        RenewedDialog dialog;
        mainWindow = &dialog;
        INT_PTR result = dialog.DoModal();
        std::printf("ends: %d\n", static_cast<int>(result));
        return FALSE;
    }
};

RenewedApp g_app;
