// The toolkit-free half of the class library: message-map lookup, command
// routing, the dialog's default commands and the application object.

#include "dialogs.h"

#include "trace.h"

namespace dialogs {

namespace {

Application* g_application = nullptr;

// A command as the trace shows it, on the user-interface thread: named after
// its button, without the "&" of its mnemonic.
class TracedCommand {
public:
    TracedCommand(Window& window, UINT message, WPARAM wParam) {
        if (message != WM_COMMAND || !trace::On()) return;
        UINT id = LOWORD(wParam);
        label_ = Label(window, id);
        scope_.Begin(id);
    }
    ~TracedCommand() { scope_.End(label_.c_str()); }
    TracedCommand(const TracedCommand&) = delete;
    TracedCommand& operator=(const TracedCommand&) = delete;

private:
    static std::string Label(Window& window, UINT id) {
        if (auto* dialog = dynamic_cast<Dialog*>(&window)) {
            if (Window* item = dialog->GetDlgItem(static_cast<int>(id))) {
                std::string text = item->GetWindowText();
                std::erase(text, '&');
                if (!text.empty()) return text;
            }
        }
        switch (id) {
        case IDOK: return "OK";
        case IDCANCEL: return "Cancel (Esc or the close box)";
        case ID_HELP: return "Help";
        default: return "command " + std::to_string(id);
        }
    }

    std::string label_;
    trace::CommandScope scope_;
};

bool Matches(const MessageMapEntry& entry, UINT message, WPARAM wParam) {
    if (entry.message != message) return false;
    if (message != WM_COMMAND) return true;
    UINT id = LOWORD(wParam);
    UINT code = HIWORD(wParam);
    return entry.code == code && id >= entry.firstId && id <= entry.lastId;
}

} // namespace

// ---------------------------------------------------------------------------
// Message maps.

const MessageMap CommandTarget::messageMap{nullptr, nullptr};

const MessageMap* CommandTarget::GetMessageMap() const {
    return &messageMap;
}

bool CommandTarget::DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
        for (std::size_t i = 0; i < map->count; ++i) {
            const MessageMapEntry& entry = map->entries[i];
            if (!Matches(entry, message, wParam)) continue;
            LRESULT value = entry.handler(*this, wParam, lParam);
            if (result) *result = value;
            return true;
        }
    }
    return false;
}

const MessageMap Window::messageMap{&CommandTarget::messageMap, nullptr};

const MessageMap* Window::GetMessageMap() const {
    return &messageMap;
}

LRESULT Window::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    TracedCommand traced(*this, message, wParam);
    LRESULT result = 0;
    if (DispatchToMap(message, wParam, lParam, &result)) return result;
    // A command the window does not take goes on to the application, the
    // way the platform routes commands; unmapped ones end here, ignored.
    if (message == WM_COMMAND) {
        Application* application = GetApplication();
        if (application && application->DispatchToMap(message, wParam, lParam, &result))
            return result;
    }
    return DefaultHandling(message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The dialog's default commands: OK saves the controls and ends the run,
// Cancel ends it at once.

const MessageMapEntry Dialog::messageEntries[] = {
    {WM_COMMAND, BN_CLICKED, IDOK, IDOK, Handler<&Dialog::OnOK>},
    {WM_COMMAND, BN_CLICKED, IDCANCEL, IDCANCEL, Handler<&Dialog::OnCancel>},
};

const MessageMap Dialog::messageMap{&Window::messageMap, Dialog::messageEntries};

const MessageMap* Dialog::GetMessageMap() const {
    return &messageMap;
}

Dialog::Dialog(int id, Window* parent) : templateId(id), parentWindow(parent) {}

Dialog::~Dialog() {
    Application* application = GetApplication();
    if (application && application->mainWindow == this) application->mainWindow = nullptr;
}

BOOL Dialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void Dialog::DoDataExchange(DataExchange*) {}

BOOL Dialog::UpdateData(BOOL saveAndValidate) {
    DataExchange exchange{this, saveAndValidate != FALSE};
    DoDataExchange(&exchange);
    return TRUE;
}

void Dialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void Dialog::OnCancel() {
    EndDialog(IDCANCEL);
}

// ---------------------------------------------------------------------------
// The application object.

const MessageMap Application::messageMap{&CommandTarget::messageMap, nullptr};

const MessageMap* Application::GetMessageMap() const {
    return &messageMap;
}

Application::Application(const char* name) {
    if (name) appName = name;
    // The first one built is the process's application; a second would be a
    // fault of the program and is left out of routing.
    if (g_application == nullptr) g_application = this;
    // Built during static initialisation, on the thread that runs the dialogs.
    trace::ThreadRole("user-interface thread");
}

Application::~Application() {
    if (g_application == this) g_application = nullptr;
}

Application* GetApplication() {
    return g_application;
}

BOOL Application::InitInstance() {
    return TRUE;
}

int Application::ExitInstance() {
    return 0;
}

BOOL Application::Enable3dControls() {
    return TRUE;
}

// ---------------------------------------------------------------------------
// Dialog units.

BaseUnits BaseUnitsFromFontMetrics(int widthOfLetters, int fontHeight) {
    return BaseUnits{(widthOfLetters + 26) / 52, fontHeight};
}

} // namespace dialogs
