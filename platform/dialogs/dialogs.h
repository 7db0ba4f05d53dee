// The dialog class library: what our dialog programs derive from and call.
//
// An application class with one process-global instance, a dialog class run
// modally from a template in the program's resources, windows and controls by
// handle, static message maps, worker threads and message boxes. The toolkit
// behind it stays in the backend; nothing here names it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "resources.h"
#include "user32.h"

// The library's standard help command (F1 in a dialog sends it).
#define ID_HELP 0xE146

namespace dialogs {

class CommandTarget;
class Window;
class Dialog;
class Application;

// ---------------------------------------------------------------------------
// Message maps: one static table per class, searched from the object's own
// class towards its bases. WM_COMMAND entries match on notification code and
// an inclusive range of control ids; other messages match on the message.

using MessageHandler = LRESULT (*)(CommandTarget& target, WPARAM wParam, LPARAM lParam);

struct MessageMapEntry {
    UINT message;
    UINT code;
    UINT firstId;
    UINT lastId;
    MessageHandler handler;
};

struct MessageMap {
    const MessageMap* base;
    const MessageMapEntry* entries;
    std::size_t count;

    constexpr MessageMap(const MessageMap* baseMap, std::nullptr_t)
        : base(baseMap), entries(nullptr), count(0) {}
    template <std::size_t N>
    constexpr MessageMap(const MessageMap* baseMap, const MessageMapEntry (&table)[N])
        : base(baseMap), entries(table), count(N) {}
};

namespace detail {

template <typename T>
struct MemberTraits;

template <typename R, typename C>
struct MemberTraits<R (C::*)()> {
    using Class = C;
};

template <typename R, typename C>
struct MemberTraits<R (C::*)(UINT)> {
    using Class = C;
};

template <typename R>
LRESULT ToResult(R value) {
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<LRESULT>(value);
    else
        return static_cast<LRESULT>(value);
}

// The table of a class only ever sees objects of that class or of classes
// derived from it, so the downcast is sound.
template <auto Member>
LRESULT Invoke(CommandTarget& target, WPARAM wParam, LPARAM) {
    using Class = typename MemberTraits<decltype(Member)>::Class;
    auto& object = static_cast<Class&>(target);
    auto call = [&] {
        if constexpr (std::is_invocable_v<decltype(Member), Class&, UINT>)
            return (object.*Member)(static_cast<UINT>(LOWORD(wParam)));
        else
            return (object.*Member)();
    };
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        return 0;
    } else {
        return ToResult(call());
    }
}

} // namespace detail

// Handler<&Class::OnSomething> turns a member function into a map entry's
// handler. It takes no argument, or the control id of the command (for id
// ranges); what it returns becomes the message's result.
template <auto Member>
inline constexpr MessageHandler Handler = &detail::Invoke<Member>;

class CommandTarget {
public:
    CommandTarget() = default;
    CommandTarget(const CommandTarget&) = delete;
    CommandTarget& operator=(const CommandTarget&) = delete;
    virtual ~CommandTarget() = default;

    // Finds the entry for a message in this object's tables, most derived
    // first, and calls its handler. Returns false when no table lists it.
    bool DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

    static const MessageMap messageMap;
    virtual const MessageMap* GetMessageMap() const;
};

// ---------------------------------------------------------------------------
// Windows and controls.

struct Rect : RECT {
    Rect() : RECT{0, 0, 0, 0} {}
    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
};

class Window : public CommandTarget {
public:
    Window() = default;
    ~Window() override;

    HWND GetHandle() const { return handle; }

    void SetWindowText(const char* text);
    std::string GetWindowText() const;
    void SetIcon(HICON icon, BOOL big);
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;

    // Runs the message through this window's map and, when no entry takes
    // it, through the window's default handling. Commands no table of the
    // window lists go on to the application's map.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    static const MessageMap messageMap;
    const MessageMap* GetMessageMap() const override;

protected:
    virtual LRESULT DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam);
    void OnPaint(); // the base painting

private:
    friend class Dialog;
    friend struct Core;
    HWND handle = nullptr;
};

// A paint context on a window, open while the object lives.
class PaintContext {
public:
    explicit PaintContext(Window* window);
    ~PaintContext();
    PaintContext(const PaintContext&) = delete;
    PaintContext& operator=(const PaintContext&) = delete;

    HDC DeviceHandle() const { return device; }
    BOOL DrawIcon(int x, int y, HICON icon);

private:
    Window* window;
    HDC device = nullptr;
};

// What DoDataExchange is given: the direction of the exchange.
struct DataExchange {
    Dialog* dialog;
    bool saveAndValidate; // true: controls to fields; false: fields to controls
};

class Dialog : public Window {
public:
    explicit Dialog(int templateId, Window* parent = nullptr);
    ~Dialog() override;

    // Builds the window from the template, runs it until EndDialog and
    // returns EndDialog's result; -1 when the window cannot be built.
    INT_PTR DoModal();
    void EndDialog(int result);

    // The control with this id while the window exists, else null.
    Window* GetDlgItem(int id) const;

    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    static const MessageMap messageMap;
    const MessageMap* GetMessageMap() const override;

protected:
    virtual void DoDataExchange(DataExchange* exchange);
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    LRESULT DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    static const MessageMapEntry messageEntries[];
    friend struct Core;
    int templateId;
    Window* parentWindow;
    struct Item {
        int id;
        std::unique_ptr<Window> window;
    };
    std::vector<Item> items; // in template order
};

// ---------------------------------------------------------------------------
// The application.

class Application : public CommandTarget {
public:
    // One per process, built during static initialisation. With no name
    // given, the name is the executable's file name.
    explicit Application(const char* appName = nullptr);
    ~Application() override;

    // Called once by the library's entry; returning false ends the program.
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    const char* GetAppName() const { return appName.c_str(); }
    const char* GetCommandLine() const { return commandLine.c_str(); }

    // Resource icons are shared and live as long as the process.
    HICON LoadIcon(UINT id) const;

    // The three-dimensional control look; the toolkit always has it.
    BOOL Enable3dControls();

    // The base help handler.
    void OnHelp();

    Window* mainWindow = nullptr;

    static const MessageMap messageMap;
    const MessageMap* GetMessageMap() const override;

private:
    friend struct Core;
    static const MessageMapEntry messageEntries[];
    std::string appName;
    std::string commandLine;
};

Application* GetApplication();

// The library's main routine: the entry of every dialog program hands over
// to it. Returns the process exit code, or ends the process itself.
int RunApplication(int argc, char** argv);

// ---------------------------------------------------------------------------
// Worker threads.

using ThreadProcedure = UINT (*)(LPVOID parameter);

// A worker thread started by the library. The library owns the object and
// frees it when the thread ends; callers may keep the pointer only as long
// as they know the thread runs.
class WorkerThread {
public:
    enum class State { Suspended, Running };

    DWORD GetThreadId() const { return threadId; }
    HANDLE GetThreadHandle() const { return threadHandle; }
    // Lets a thread started with CREATE_SUSPENDED run; returns the previous
    // suspend count: 1 for a suspended thread, 0 for one that already runs
    // (which is left as it is).
    DWORD ResumeThread();

private:
    friend struct WorkerStart;
    WorkerThread();
    ~WorkerThread();

    ThreadProcedure procedure = nullptr;
    LPVOID parameter = nullptr;
    DWORD threadId = 0;
    HANDLE threadHandle = nullptr;
    State state = State::Suspended;
    struct Gate;
    std::unique_ptr<Gate> gate;
};

// Starts procedure(parameter) on a new thread. Returns null with the last
// error set when the thread cannot be started.
WorkerThread* BeginWorkerThread(ThreadProcedure procedure, LPVOID parameter,
                                int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                                DWORD creationFlags = 0,
                                LPSECURITY_ATTRIBUTES security = nullptr);

// ---------------------------------------------------------------------------
// Message boxes: modal to the active dialog, with the application's name as
// caption. Returns the id of the button that closed it (IDOK, IDCANCEL...).
int ShowMessageBox(const char* text, UINT type = MB_OK, UINT helpContext = 0);

// ---------------------------------------------------------------------------
// Dialog units. A dialog's font gives its base units; x and y in dialog
// units become pixels as units * base / 4 and units * base / 8, rounded to
// the nearest pixel (halves away from zero) as the platform's MulDiv rounds.
// Positions and sizes are converted each on its own.

struct BaseUnits {
    int x; // average width of "A".."Z" and "a".."z", rounded
    int y; // the font's height
};

BaseUnits BaseUnitsFromFontMetrics(int widthOfLetters, int fontHeight);
inline int ScaleRounded(int units, int base, int divisor) {
    long long product = static_cast<long long>(units) * base;
    long long half = divisor / 2;
    return static_cast<int>((product < 0 ? product - half : product + half) / divisor);
}
inline int DialogUnitsToPixelsX(int units, BaseUnits base) { return ScaleRounded(units, base.x, 4); }
inline int DialogUnitsToPixelsY(int units, BaseUnits base) { return ScaleRounded(units, base.y, 8); }

// The base units of a template's font on this display (toolkit running).
BaseUnits MeasureBaseUnits(const FontTemplate& font);

} // namespace dialogs
