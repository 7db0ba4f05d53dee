// Torvane / TorvaneBug: writers stamp the shared record with their thread id,
// Show Data copies it into ten boxes. TorvaneBug lets them race; Torvane
// (TORVANE_GUARDED) wraps each stamping and each snapshot in g_guard.

#include "TorvaneDlg.h"

#include <stdio.h>

#include <resource.h> // this program's ids: found on its include path

#include "Torvane.h"

Record SharedRecord;

#if TORVANE_GUARDED
CRITICAL_SECTION g_guard;
#endif

// The boxes of the members, in member order; set by OnInitDialog.
dialogs::Window* membroEdit1;
dialogs::Window* membroEdit2;
dialogs::Window* membroEdit3;
dialogs::Window* membroEdit4;
dialogs::Window* membroEdit5;
dialogs::Window* membroEdit6;
dialogs::Window* membroEdit7;
dialogs::Window* membroEdit8;
dialogs::Window* membroEdit9;
dialogs::Window* membroEdit10;

// Sleeps 0..327 ms. The generator is seeded with the time in seconds before
// every draw, so writers that pause within the same second pause alike.
static void Pause() {
    srand((unsigned)time(NULL));
    Sleep(rand() / 100);
}

UINT WriterThread(LPVOID) {
    LONG id = (LONG)GetCurrentThreadId();

    for (;;) {
#if TORVANE_GUARDED
        EnterCriticalSection(&g_guard);
#endif
        SharedRecord.membro1 = id;
        SharedRecord.membro2 = id;
        SharedRecord.membro3 = id;
        SharedRecord.membro4 = id;
        Pause();
        SharedRecord.membro5 = id;
        SharedRecord.membro6 = id;
        SharedRecord.membro7 = id;
        Pause();
        SharedRecord.membro8 = id;
        SharedRecord.membro9 = id;
        SharedRecord.membro10 = id;
#if TORVANE_GUARDED
        LeaveCriticalSection(&g_guard);
#endif
    }
}

void ShowLastError(const char* text) {
    char message[200];
    snprintf(message, sizeof message, "%s: %d", text, (int)GetLastError());
    dialogs::ShowMessageBox(message, MB_OK, 0);
}

const dialogs::MessageMapEntry TorvaneDlg::messageEntries[] = {
    {WM_PAINT, 0, 0, 0, dialogs::Handler<&TorvaneDlg::OnPaintDlg>},
    {WM_QUERYDRAGICON, 0, 0, 0, dialogs::Handler<&TorvaneDlg::OnDragIcon>},
    {WM_COMMAND, BN_CLICKED, IDC_CREATE_THREAD, IDC_CREATE_THREAD, dialogs::Handler<&TorvaneDlg::OnCreateThread>},
    {WM_COMMAND, BN_CLICKED, IDC_SHOW_DATA, IDC_SHOW_DATA, dialogs::Handler<&TorvaneDlg::OnShowData>},
};

const dialogs::MessageMap TorvaneDlg::messageMap{&dialogs::Dialog::messageMap,
                                                 TorvaneDlg::messageEntries};

const dialogs::MessageMap* TorvaneDlg::GetMessageMap() const {
    return &messageMap;
}

TorvaneDlg::TorvaneDlg(dialogs::Window* parent) : dialogs::Dialog(IDD_TORVANE_DIALOG, parent) {
    appIcon = g_app.LoadIcon(IDR_MAINFRAME);
}

void TorvaneDlg::DoDataExchange(dialogs::DataExchange* exchange) {
    dialogs::Dialog::DoDataExchange(exchange);
}

BOOL TorvaneDlg::OnInitDialog() {
    dialogs::Dialog::OnInitDialog();

    SetIcon(appIcon, TRUE);
    SetIcon(appIcon, FALSE);

    membroEdit1 = GetDlgItem(IDC_MEMBRO1);
    membroEdit2 = GetDlgItem(IDC_MEMBRO2);
    membroEdit3 = GetDlgItem(IDC_MEMBRO3);
    membroEdit4 = GetDlgItem(IDC_MEMBRO4);
    membroEdit5 = GetDlgItem(IDC_MEMBRO5);
    membroEdit6 = GetDlgItem(IDC_MEMBRO6);
    membroEdit7 = GetDlgItem(IDC_MEMBRO7);
    membroEdit8 = GetDlgItem(IDC_MEMBRO8);
    membroEdit9 = GetDlgItem(IDC_MEMBRO9);
    membroEdit10 = GetDlgItem(IDC_MEMBRO10);

#if TORVANE_GUARDED
    InitializeCriticalSection(&g_guard);
#endif

    return TRUE;
}

void TorvaneDlg::OnCreateThread() {
    dialogs::WorkerThread* thread =
        dialogs::BeginWorkerThread(WriterThread, NULL, THREAD_PRIORITY_NORMAL, 0, 0, NULL);
    if (thread == NULL) ShowLastError("Erro ao criar thread");
}

// Shows one member as signed decimal text in its box.
static void ShowMember(dialogs::Window* edit, LONG value) {
    char text[12];
    snprintf(text, sizeof text, "%d", (int)value);
    edit->SetWindowText(text);
}

void TorvaneDlg::OnShowData() {
#if TORVANE_GUARDED
    EnterCriticalSection(&g_guard);
#endif
    ShowMember(membroEdit1, SharedRecord.membro1);
    ShowMember(membroEdit2, SharedRecord.membro2);
    ShowMember(membroEdit3, SharedRecord.membro3);
    ShowMember(membroEdit4, SharedRecord.membro4);
    ShowMember(membroEdit5, SharedRecord.membro5);
    ShowMember(membroEdit6, SharedRecord.membro6);
    ShowMember(membroEdit7, SharedRecord.membro7);
    ShowMember(membroEdit8, SharedRecord.membro8);
    ShowMember(membroEdit9, SharedRecord.membro9);
    ShowMember(membroEdit10, SharedRecord.membro10);
#if TORVANE_GUARDED
    LeaveCriticalSection(&g_guard);
#endif
}

void TorvaneDlg::OnPaintDlg() {
    if (IsIconic()) {
        dialogs::PaintContext dc(this);
        SendMessage(WM_ICONERASEBKGND, (WPARAM)dc.DeviceHandle(), 0);

        // Centre the icon in the client rectangle.
        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        dialogs::Rect rect;
        GetClientRect(&rect);
        int x = (rect.Width() - cxIcon + 1) / 2;
        int y = (rect.Height() - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, appIcon);
    } else {
        dialogs::Dialog::OnPaint();
    }
}

// The cursor shown while the user drags the minimised window.
HCURSOR TorvaneDlg::OnDragIcon() {
    return (HCURSOR)appIcon;
}
