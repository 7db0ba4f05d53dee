// The core of the class library: everything of dialogs.h that does not
// depend on a toolkit. Message maps and command routing, windows and
// dialogs over the backend's handles, the dialog's default commands, the
// application object and its entry, message boxes, worker threads and
// dialog units. The toolkit is reached only through backend.h.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <semaphore>

#include "backend.h"
#include "schedule.h"
#include "seams.h"
#include "trace.h"
#include "words.h"

namespace dialogs {

namespace {

Application* g_application = nullptr;

bool Matches(const MessageMapEntry& entry, UINT message, WPARAM wParam) {
    if (entry.message != message) return false;
    if (message != WM_COMMAND) return true;
    UINT id = LOWORD(wParam);
    UINT code = HIWORD(wParam);
    return entry.code == code && id >= entry.firstId && id <= entry.lastId;
}

// Every command a window receives, from a button, a key or a program's own
// SendMessage, passes here: the window's maps first, then the application's,
// the way the platform routes commands. False when nobody takes it.
bool RouteCommand(Window& window, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (window.DispatchToMap(WM_COMMAND, wParam, lParam, result)) return true;
    Application* application = GetApplication();
    return application && application->DispatchToMap(WM_COMMAND, wParam, lParam, result);
}

// A command as the trace shows it, on the user-interface thread: named after
// its button, without the "&" of its mnemonic.
class TracedCommand {
public:
    TracedCommand(Window& window, WPARAM wParam) {
        schedule::CommandBegan(LOWORD(wParam));
        if (!trace::On()) return;
        UINT id = LOWORD(wParam);
        label_ = Label(window, id);
        scope_.Begin(id);
    }
    ~TracedCommand() {
        scope_.End(label_.c_str());
        schedule::CommandEnded();
    }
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

const char* ApplicationName() {
    static std::string fallback;
    if (Application* application = GetApplication()) return application->GetAppName();
    if (fallback.empty()) fallback = backend::ExecutableName(nullptr);
    return fallback.c_str();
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

// ---------------------------------------------------------------------------
// Windows and controls.

const MessageMap Window::messageMap{&CommandTarget::messageMap, nullptr};

const MessageMap* Window::GetMessageMap() const {
    return &messageMap;
}

Window::~Window() {
    if (handle) backend::ObjectGone(handle, this);
}

LRESULT Window::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (message == WM_COMMAND) {
        TracedCommand traced(*this, wParam);
        if (RouteCommand(*this, wParam, lParam, &result)) return result;
    } else if (DispatchToMap(message, wParam, lParam, &result)) {
        return result;
    }
    return DefaultHandling(message, wParam, lParam);
}

LRESULT Window::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) {
    return handle ? backend::WindowDefault(handle, message, wParam, lParam) : 0;
}

void Window::OnPaint() {
    DefaultHandling(WM_PAINT, 0, 0);
}

void Window::SetWindowText(const char* text) {
    schedule::TextSet(text);
    trace::TextScope traced(text);
    if (handle) backend::SetText(handle, text ? text : "");
}

std::string Window::GetWindowText() const {
    return handle ? backend::GetText(handle) : std::string();
}

void Window::SetIcon(HICON icon, BOOL big) {
    if (handle) backend::SetIcon(handle, icon, big != FALSE);
}

BOOL Window::IsIconic() const {
    return handle && backend::IsMinimized(handle) ? TRUE : FALSE;
}

void Window::GetClientRect(RECT* rect) const {
    if (rect == nullptr) return;
    *rect = handle ? backend::ClientRect(handle) : RECT{0, 0, 0, 0};
}

PaintContext::PaintContext(Window* target) : window(target) {
    HWND handle = target ? target->GetHandle() : nullptr;
    if (handle) device = backend::BeginPaint(handle);
}

PaintContext::~PaintContext() {
    if (device) backend::EndPaint(window->GetHandle(), device);
}

BOOL PaintContext::DrawIcon(int x, int y, HICON icon) {
    if (device == nullptr || icon == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL drawn = backend::DrawIcon(device, x, y, icon);
    if (drawn) seams::IconDrawn(x, y, icon);
    return drawn;
}

// ---------------------------------------------------------------------------
// Dialogs. OK saves the controls and ends the run, Cancel ends it at once,
// and the close box (WM_CLOSE) is Cancel.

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

INT_PTR Dialog::DoModal() {
    if (handle != nullptr) { // already running
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    if (!backend::ToolkitStarted()) {
        std::fprintf(stderr, words::Tr("%s: a dialog was run before the toolkit started\n"), ApplicationName());
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    INT_PTR result = backend::RunModal(*this);
    if (result == -1) {
        DWORD error = GetLastError();
        std::fprintf(stderr, words::Tr("%s: cannot build dialog %d (error %lu)\n"), ApplicationName(), templateId,
                     static_cast<unsigned long>(error));
        Core::Detach(*this);
        SetLastError(error);
    }
    return result;
}

void Dialog::EndDialog(int result) {
    if (handle) backend::EndModal(handle, result);
}

Window* Dialog::GetDlgItem(int id) const {
    for (const Item& item : items)
        if (item.id == id) return item.window.get();
    // A control made after the template's: adopted on first use, and kept
    // while the dialog exists.
    HWND child = handle ? backend::FindChild(handle, id) : nullptr;
    if (child == nullptr) return nullptr;
    auto& self = const_cast<Dialog&>(*this);
    Core::AddItem(self, child, id);
    return self.items.back().window.get();
}

LRESULT Dialog::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return handle ? backend::DialogDefault(*this, message, wParam, lParam) : 0;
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

void Core::Attach(Dialog& dialog, HWND window) {
    dialog.handle = window;
}

void Core::AddItem(Dialog& dialog, HWND control, int id) {
    auto item = std::make_unique<Window>();
    item->handle = control;
    dialog.items.push_back({id, std::move(item)});
}

void Core::Detach(Dialog& dialog) {
    // The controls' objects go with their windows, which the backend owns.
    for (auto& item : dialog.items) item.window->handle = nullptr;
    dialog.items.clear();
    dialog.handle = nullptr;
}

BOOL Core::InitDialog(Dialog& dialog) {
    return dialog.OnInitDialog();
}

void Core::RunBegan(Dialog& dialog) {
    seams::RunBegan(dialog);
}

// ---------------------------------------------------------------------------
// The application.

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
    trace::ThreadRole(WORDS_LATER("user-interface thread"));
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

HICON Application::LoadIcon(UINT id) const {
    return backend::LoadIconResource(id);
}

void Application::OnHelp() {
    // No help files exist for our programs; say so rather than do nothing.
    ShowMessageBox("No help is available for this program.", MB_OK | MB_ICONINFORMATION, 0);
}

void Core::PrepareApplication(Application& application, int argc, char** argv) {
    if (application.appName.empty())
        application.appName = backend::ExecutableName(argc > 0 ? argv[0] : nullptr);
    application.commandLine = backend::CommandLine(argc, argv);
}

int RunApplication(int argc, char** argv) {
    Application* application = GetApplication();
    if (application == nullptr) {
        std::fprintf(stderr, words::Tr("%s: the program has no application object\n"),
                     backend::ExecutableName(argc > 0 ? argv[0] : nullptr).c_str());
        return 1;
    }
    Core::PrepareApplication(*application, argc, argv);
    // A series in one process starts the toolkit once, in its first schedule.
    if (!backend::ToolkitStarted()) {
        backend::StartToolkit(application->GetAppName(), argc, argv);
        schedule::UiStarted();
    }
    if (application->InitInstance()) {
        // The program kept a window of its own open: run until it is gone.
        backend::RunMessageLoop(application->mainWindow);
    }
    int exitCode = application->ExitInstance();
    // The series writes the schedule, ends the writers and runs the next.
    if (schedule::InProcessSeries()) {
        schedule::UiEnded();
        return exitCode;
    }
    EndProcessNow(exitCode);
}

void EndProcessNow(int exitCode) {
    // Written before the toolkit goes: writers may still run, the trace is whole.
    trace::Finish();
    schedule::Finish();
    if (!schedule::ForkedForSeries()) backend::EndToolkit();
    std::fflush(nullptr);
    backend::EndProcess(exitCode);
}

void EndProcessWithoutToolkit(int exitCode) {
    trace::Finish();
    std::fflush(nullptr);
    backend::EndProcess(exitCode);
}

// Message boxes are modal to the active window, else to the main window.
int ShowMessageBox(const char* text, UINT type, UINT helpContext) {
    std::string caption = ApplicationName();
    std::string message = text ? text : "";
    if (!backend::ToolkitStarted()) { // nowhere to show it: tell the console
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), message.c_str());
        return IDOK;
    }
    // FIXME: help contexts need a help system, which we do not have.
    (void)helpContext;
    HWND owner = backend::ActiveWindow();
    Application* application = GetApplication();
    if (owner == nullptr && application && application->mainWindow)
        owner = application->mainWindow->GetHandle();
    seams::BeforeMessageBox(message, caption, type);
    int result = backend::RunMessageBox(owner, message.c_str(), caption.c_str(), type);
    seams::AfterMessageBox();
    return result;
}

// ---------------------------------------------------------------------------
// Worker threads over the kernel layer's thread start.
//
// A new thread waits at its gate until the starter has stored its handle and
// id (and, for CREATE_SUSPENDED, until ResumeThread), so the thread object is
// whole before the procedure runs and can be freed by the thread itself.

struct WorkerThread::Gate {
    std::binary_semaphore open{0};
};

namespace {

// The workers whose threads have not ended, so that a restart of the
// program in a series frees those its last schedule left where they waited.
std::mutex g_workersLock;
std::vector<WorkerThread*> g_workers;

void Started(WorkerThread* thread) {
    std::lock_guard lock(g_workersLock);
    g_workers.push_back(thread);
}

void Ended(WorkerThread* thread) {
    std::lock_guard lock(g_workersLock);
    std::erase(g_workers, thread);
}

// A worker that does not start: the last error says why.
WorkerThread* FailedStart(DWORD error) {
    SetLastError(error);
    return nullptr;
}

} // namespace

struct WorkerStart {
    static unsigned __stdcall Main(void* raw) {
        auto* thread = static_cast<WorkerThread*>(raw);
        thread->gate->open.acquire();
        trace::ThreadRoutine(reinterpret_cast<const void*>(thread->procedure));
        // Freed on the way out, also when the procedure ends its thread with
        // _endthreadex, which unwinds the stack on POSIX. FIXME: on Windows
        // that call ends the thread without unwinding, and the object leaks.
        struct Release {
            WorkerThread* thread;
            ~Release() {
                seams::WorkerEnded(thread->threadId);
                CloseHandle(thread->threadHandle);
                Ended(thread);
                delete thread;
            }
        } release{thread};
        return thread->procedure(thread->parameter);
    }

    static void FreeLeft() {
        std::vector<WorkerThread*> left;
        {
            std::lock_guard lock(g_workersLock);
            left.swap(g_workers);
        }
        for (WorkerThread* thread : left) delete thread;
    }

    static WorkerThread* Begin(ThreadProcedure procedure, LPVOID parameter, UINT stackSize,
                               DWORD creationFlags, LPSECURITY_ATTRIBUTES security) {
        auto* thread = new (std::nothrow) WorkerThread();
        if (thread == nullptr) return FailedStart(ERROR_NOT_ENOUGH_MEMORY);
        thread->gate.reset(new (std::nothrow) WorkerThread::Gate());
        if (!thread->gate) {
            delete thread;
            return FailedStart(ERROR_NOT_ENOUGH_MEMORY);
        }
        thread->procedure = procedure;
        thread->parameter = parameter;
        Started(thread);

        unsigned id = 0;
        // Nothing between the start and the gate's opening may be a
        // scheduling point: a controlled run could pick the new thread there.
        schedule::NextThreadRoutine(reinterpret_cast<const void*>(procedure));
        uintptr_t handle = _beginthreadex(security, stackSize, &WorkerStart::Main, thread,
                                          creationFlags & ~CREATE_SUSPENDED, &id);
        if (handle == 0) {
            DWORD error = GetLastError();
            Ended(thread);
            delete thread;
            return FailedStart(error);
        }
        thread->threadHandle = reinterpret_cast<HANDLE>(handle);
        thread->threadId = id;
        seams::WorkerStarted(id);
        if ((creationFlags & CREATE_SUSPENDED) == 0) {
            thread->state = WorkerThread::State::Running;
            thread->gate->open.release();
        }
        SetLastError(ERROR_SUCCESS);
        return thread;
    }
};

WorkerThread::WorkerThread() = default;
WorkerThread::~WorkerThread() = default;

namespace {

// Between two schedules of a series in one process: every thread of the
// last one has ended, those it left waiting without their objects freed,
// and the layer's handles have gone with the schedule.
void RestartUi() {
    WorkerStart::FreeLeft();
}

// Said to the scheduler as the library loads: the program's end is ours.
[[maybe_unused]] const bool g_restartSaid = (schedule::RestartUiWith(RestartUi), true);

} // namespace

DWORD WorkerThread::ResumeThread() {
    if (state == State::Running) return 0;
    state = State::Running;
    gate->open.release();
    return 1;
}

WorkerThread* BeginWorkerThread(ThreadProcedure procedure, LPVOID parameter, int priority,
                                UINT stackSize, DWORD creationFlags,
                                LPSECURITY_ATTRIBUTES security) {
    if (procedure == nullptr) return FailedStart(ERROR_INVALID_PARAMETER);
    if (DWORD error = seams::TakeThreadStartFailure(); error != ERROR_SUCCESS) return FailedStart(error);
    // FIXME: only the normal priority is applied; the kernel layer cannot
    // change a thread's priority yet, so others are accepted as a hint.
    (void)priority;
    return WorkerStart::Begin(procedure, parameter, stackSize, creationFlags, security);
}

// ---------------------------------------------------------------------------
// Dialog units.

BaseUnits BaseUnitsFromFontMetrics(int widthOfLetters, int fontHeight) {
    return BaseUnits{(widthOfLetters + 26) / 52, fontHeight};
}

BaseUnits MeasureBaseUnits(const FontTemplate& font) {
    return backend::MeasureBaseUnits(font);
}

} // namespace dialogs
