// The class library's backend over Qt 6 Widgets: the calls of backend.h.
//
// [X] application entry, name from the executable, a clear line instead of a
//     toolkit abort when the display or the platform plugin cannot be had
// [X] the program ends with a line of why when its window is destroyed by
//     another X client or the X connection breaks; Qt's note that no runtime
//     folder is set is left out
// [X] modal dialogs from a template: labels, edit boxes, push buttons; dialog
//     units from the template's font; tab order; "&" mnemonics
// [X] close box, Esc (IDCANCEL), Enter (focused button, else IDOK), F1 (ID_HELP);
//     a button's mnemonic focuses it and sends its command at once, every press
// [X] WM_COMMAND/BN_CLICKED, WM_PAINT, WM_ICONERASEBKGND, WM_QUERYDRAGICON
// [X] window texts, window icons from icon groups, paint contexts, DrawIcon
// [X] message boxes
// [X] a stepped dialog's last frame drawn by the X server while its thread is
//     held (held_frame_xcb.cpp)
// [X] a series in one process keeps a dialog's window, shown, from one
//     schedule to the next, and makes the dialog anew in it from its
//     template: caption, texts, enabled and shown, icons, default button,
//     focus (a dialog with a parent is built each time)
// [ ] edit notifications (EN_CHANGE...), ES_AUTOHSCROLL off (the toolkit
//     always scrolls), other control kinds, modeless dialogs, help contexts

#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend.h"
#include "held_frame.h"
#include "toolkit_messages.h"
#include "scheduled_inputs.h"
#include "schedule.h"
#include "words.h"

namespace dialogs {

namespace {

constexpr int kIconSize = 32;
constexpr int kSmallIconSize = 16;

// Icons are loaded once per id and shared, like the platform's resource
// icons; they live as long as the process.
struct IconObject {
    QIcon icon;
    QPixmap large;
    QPixmap small;
};

// A paint context's device: a painter while the window is being painted,
// none when the context is opened outside of painting.
struct PaintDevice {
    QWidget* widget;
    QPainter* painter;
};

class DialogWidget;

// All the backend keeps. Never destroyed: workers may still run while the
// process ends.
struct State {
    QApplication* toolkit = nullptr;
    // What the toolkit is given for a command line: the program's name only
    // (Qt keeps the pointers for its whole life).
    std::string programName;
    char* arguments[2] = {nullptr, nullptr};
    int argumentCount = 1;
    std::map<UINT, IconObject*> icons;
    std::vector<PaintDevice*> openDevices;
    // A series in one process keeps each dialog's window, hidden, from one
    // schedule to the next, by its template's id.
    std::map<int, DialogWidget*> keptWindows;
    // The application's name, for our lines on standard error.
    std::string name;
    std::string display; // DISPLAY at start
    // The handler of the toolkit's messages before ours.
    QtMessageHandler previousHandler = nullptr;
    // While the toolkit starts: the messages it gives, held back so that a
    // fatal one can be told in one line of our own.
    std::vector<std::pair<QtMsgType, std::string>> startupMessages;
};

State& Backend() {
    static auto* state = new State();
    return *state;
}

QString FromText(const char* text) {
    return QString::fromUtf8(text ? text : "");
}

QWidget* WidgetOf(HWND handle) {
    return reinterpret_cast<QWidget*>(handle);
}

HWND HandleOf(QWidget* widget) {
    return reinterpret_cast<HWND>(widget);
}

// Null for anything that is not an icon we loaded.
IconObject* IconFrom(HICON icon) {
    for (const auto& [id, object] : Backend().icons)
        if (reinterpret_cast<HICON>(object) == icon) return object;
    return nullptr;
}

// Null for anything that is not the device of an open paint context.
PaintDevice* DeviceFrom(HDC device) {
    for (PaintDevice* open : Backend().openDevices)
        if (reinterpret_cast<HDC>(open) == device) return open;
    return nullptr;
}

// The program cannot go on without its window system: one line of why, and
// the exit code the toolkit gives when its X connection breaks.
[[noreturn]] void EndWithoutWindowSystem(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", Backend().name.c_str(), why.c_str());
    EndProcessWithoutToolkit(1);
}

void Forward(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (QtMessageHandler previous = Backend().previousHandler)
        previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// The toolkit's messages once it runs. A broken X connection ends the
// program here, in our words, rather than through Qt's exit() while the
// writers still run.
void RunningMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::string text = message.toStdString();
    switch (ReadToolkitNote(text)) {
    case ToolkitNote::Unhelpful: return;
    case ToolkitNote::ConnectionBroke:
        EndWithoutWindowSystem(words::Printed(words::Tr("lost the connection to the X server on %s"), Backend().display.c_str()));
    case ToolkitNote::Other: break;
    }
    Forward(type, context, message);
}

// While the toolkit starts: Qt ends the process with an abort when its
// platform cannot start; we say why in one line and exit instead.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    State& state = Backend();
    std::string text = message.toStdString();
    if (type != QtFatalMsg) {
        state.startupMessages.emplace_back(type, text);
        return;
    }
    std::vector<std::string> notes;
    for (const auto& [kind, note] : state.startupMessages) notes.push_back(note);
    const char* asked = std::getenv("QT_QPA_PLATFORM");
    EndWithoutWindowSystem(WhyToolkitCannotStart(notes, text, asked != nullptr && *asked != '\0'));
}

// Another X client may destroy our window (xdotool windowclose, a session
// that kills windows). The toolkit would go on with no window and the modal
// run would never end: end the program as when the X server goes away.
class WindowWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        // xcb_destroy_notify_event_t: type, pad, sequence, event, window.
        constexpr unsigned char kDestroyNotify = 17;
        const auto* bytes = static_cast<const unsigned char*>(message);
        if ((bytes[0] & 0x7F) != kDestroyNotify) return false;
        std::uint32_t window = 0;
        std::memcpy(&window, bytes + 8, sizeof window);
        // A window the toolkit destroys itself is no longer any widget's.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->internalWinId() == window)
                EndWithoutWindowSystem(words::Tr("the window was destroyed by another program"));
        return false;
    }
};

// ---------------------------------------------------------------------------
// Fonts and dialog units.

QFont DialogFont(const FontTemplate& font) {
    QFont result;
    if (font.face != nullptr && *font.face != '\0' && QFontDatabase::hasFamily(font.face))
        result = QFont(QString::fromUtf8(font.face));
    else // "MS Sans Serif" and any other face this desktop lacks
        result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    result.setPointSize(font.pointSize > 0 ? font.pointSize : 8);
    if (font.weight > 0) result.setWeight(static_cast<QFont::Weight>(std::clamp(font.weight, 1, 1000)));
    result.setItalic(font.italic);
    return result;
}

BaseUnits MeasureFont(const QFont& font) {
    QFontMetrics metrics(font);
    int width = 0;
    // Letter by letter, without kerning, as the platform measures it.
    for (const char* letter = kBaseUnitLetters; *letter; ++letter)
        width += metrics.horizontalAdvance(QChar(*letter));
    return BaseUnitsFromFontMetrics(width, metrics.height());
}

QRect MapRect(int x, int y, int cx, int cy, BaseUnits base) {
    return QRect(DialogUnitsToPixelsX(x, base), DialogUnitsToPixelsY(y, base),
                 DialogUnitsToPixelsX(cx, base), DialogUnitsToPixelsY(cy, base));
}

int StandardButtonToId(QMessageBox::StandardButton button) {
    switch (button) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Abort: return IDABORT;
    case QMessageBox::Retry: return IDRETRY;
    case QMessageBox::Ignore: return IDIGNORE;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
    }
}

// ---------------------------------------------------------------------------
// The dialog's window. It turns the toolkit's events into the messages the
// program's map sees.

class DialogButton;

class DialogWidget : public QDialog {
public:
    DialogWidget(Dialog& dialog, QWidget* parent) : QDialog(parent), owner(&dialog) {}

    // The dialog object of the run; none while a kept window waits for the
    // next schedule of a series.
    Dialog* owner;
    // What the run's queued work is tied to: gone with the run, so that none
    // of it reaches the next run of a kept window.
    QObject* run = nullptr;
    std::vector<QWidget*> controls; // in template order
    QPaintEvent* painting = nullptr;
    int defaultId = IDOK;
    bool endedEarly = false; // EndDialog during OnInitDialog
    int earlyResult = 0;
    bool shownOnce = false;
    bool inRun = false; // the modal run has begun
    // A kept window's modal run: a loop of its own, which the dialog's end
    // leaves with the window still shown.
    QEventLoop* openRun = nullptr;
    int openResult = 0;
    QPixmap bigIcon;
    QPixmap smallIcon;

    void Command(int id, UINT code, QWidget* control) {
        if (owner == nullptr) return;
        owner->SendMessage(WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(HandleOf(control)));
    }

    // Queued, so that it comes inside the modal run.
    void BeginRun() {
        shownOnce = true;
        QTimer::singleShot(0, run, [this] {
            Core::RunBegan(*owner);
            DriveScheduledInputs(this, run);
        });
    }

    void ApplyIcons() {
        QIcon icon;
        if (!bigIcon.isNull()) icon.addPixmap(bigIcon);
        if (!smallIcon.isNull()) icon.addPixmap(smallIcon);
        setWindowIcon(icon);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (RenderingHeldFrame() || owner == nullptr) return;
        painting = event;
        owner->SendMessage(WM_PAINT);
        painting = nullptr;
    }

    void closeEvent(QCloseEvent* event) override {
        // The close box: WM_CLOSE, whose default handling cancels the dialog.
        event->ignore();
        if (owner != nullptr) owner->SendMessage(WM_CLOSE);
    }

    void reject() override { Command(IDCANCEL, BN_CLICKED, nullptr); }

    void keyPressEvent(QKeyEvent* event) override;

    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        if (!shownOnce) BeginRun();
    }
};

// A push button of a template. Its mnemonic presses it the way the
// platform's dialog manager does: the button takes the focus and the dialog
// gets BN_CLICKED at once, for every press and every key repeat. (The
// toolkit would animate a click instead: the command 100 ms later, and any
// press meanwhile dropped.)
class DialogButton : public QPushButton {
public:
    DialogButton(const QString& text, DialogWidget* window, int id)
        : QPushButton(text, window), window_(window), id_(id) {
        setAutoDefault(false);
        connect(this, &QPushButton::clicked, window, [this] { window_->Command(id_, BN_CLICKED, this); });
    }

    // A mnemonic, or Enter while the button has the focus.
    void Press() {
        setFocus(Qt::ShortcutFocusReason);
        window_->Command(id_, BN_CLICKED, this);
    }

protected:
    bool event(QEvent* event) override {
        // The toolkit sends only enabled, visible buttons their shortcut.
        if (event->type() == QEvent::Shortcut) {
            Press();
            return true;
        }
        return QPushButton::event(event);
    }

private:
    DialogWidget* window_;
    int id_;
};

void DialogWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        Command(IDCANCEL, BN_CLICKED, nullptr);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // As the platform's dialog manager: a focused push button is
        // pressed, anything else sends the default id.
        if (auto* button = dynamic_cast<DialogButton*>(focusWidget()))
            button->Press();
        else
            Command(defaultId, BN_CLICKED, nullptr);
        return;
    case Qt::Key_F1:
        Command(ID_HELP, 0, nullptr);
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

DialogWidget* DialogWidgetOf(HWND handle) {
    return dynamic_cast<DialogWidget*>(WidgetOf(handle));
}

QWidget* MakeControl(DialogWidget* window, const ControlTemplate& control, BaseUnits base) {
    QWidget* widget = nullptr;
    QString text = FromText(control.text);
    switch (control.kind) {
    case ControlKind::Label: {
        auto* label = new QLabel(window);
        if (control.style & SS_NOPREFIX) label->setTextFormat(Qt::PlainText);
        label->setText(text);
        Qt::Alignment horizontal = Qt::AlignLeft;
        if ((control.style & SS_TYPEMASK) == SS_CENTER) horizontal = Qt::AlignHCenter;
        if ((control.style & SS_TYPEMASK) == SS_RIGHT) horizontal = Qt::AlignRight;
        label->setAlignment(horizontal | Qt::AlignTop);
        label->setFocusPolicy(Qt::NoFocus);
        widget = label;
        break;
    }
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(window);
        edit->setFrame((control.style & WS_BORDER) != 0);
        edit->setReadOnly((control.style & ES_READONLY) != 0);
        if (control.style & ES_PASSWORD) edit->setEchoMode(QLineEdit::Password);
        if ((control.style & (ES_CENTER | ES_RIGHT)) == ES_CENTER) edit->setAlignment(Qt::AlignCenter);
        if ((control.style & (ES_CENTER | ES_RIGHT)) == ES_RIGHT) edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        edit->setText(text);
        widget = edit;
        break;
    }
    case ControlKind::PushButton: {
        if ((control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) window->defaultId = control.id;
        widget = new DialogButton(text, window, control.id);
        break;
    }
    }
    widget->setGeometry(MapRect(control.x, control.y, control.cx, control.cy, base));
    if (control.kind != ControlKind::Label)
        widget->setFocusPolicy((control.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
    widget->setEnabled((control.style & WS_DISABLED) == 0);
    widget->setVisible((control.style & WS_VISIBLE) != 0);
    return widget;
}

// Where the dialog manager puts the focus when a dialog starts.
QWidget* FirstTabStop(DialogWidget* window) {
    for (QWidget* widget : window->controls)
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && !widget->isHidden()) return widget;
    return nullptr;
}

// A kept control as its template makes it: what a run may have changed of it.
void RenewControl(QWidget* widget, const ControlTemplate& control) {
    QString text = FromText(control.text);
    // Offscreen, where alone a series runs in one process, nobody sees the
    // window: a text put back is drawn when the run next changes the
    // control, not at once (a box redrawn costs more than the rest of a
    // schedule's work on the window).
    widget->setAttribute(Qt::WA_UpdatesDisabled, true);
    if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(text); // its cursor, selection and undo go with it
    else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setDown(false);
        button->setText(text);
    }
    widget->setAttribute(Qt::WA_UpdatesDisabled, false);
    widget->setEnabled((control.style & WS_DISABLED) == 0);
    widget->setVisible((control.style & WS_VISIBLE) != 0);
}

// A kept window as its template makes it, for the dialog of a new run.
void Renew(DialogWidget* window, Dialog& dialog, const DialogTemplate& dialogTemplate) {
    window->owner = &dialog;
    window->endedEarly = false;
    window->earlyResult = 0;
    window->shownOnce = false;
    window->bigIcon = QPixmap();
    window->smallIcon = QPixmap();
    window->ApplyIcons();
    window->setWindowTitle(FromText(dialogTemplate.caption));
    // The focus stays where the run's start would put it again.
    if (QWidget* focused = window->focusWidget(); focused != nullptr && focused != FirstTabStop(window))
        focused->clearFocus();
    window->defaultId = IDOK;
    Core::Attach(dialog, HandleOf(window));
    for (int i = 0; i < dialogTemplate.controlCount; ++i) {
        const ControlTemplate& control = dialogTemplate.controls[i];
        if (control.kind == ControlKind::PushButton && (control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            window->defaultId = control.id;
        RenewControl(window->controls[static_cast<std::size_t>(i)], control);
        Core::AddItem(dialog, HandleOf(window->controls[static_cast<std::size_t>(i)]), control.id);
    }
}

// Builds the window and its controls from the template; null when the
// program has no such template.
DialogWidget* Build(Dialog& dialog) {
    const DialogTemplate* dialogTemplate = FindDialogTemplate(Core::TemplateId(dialog));
    if (dialogTemplate == nullptr) return nullptr;

    Window* parentWindow = Core::Parent(dialog);
    if (auto kept = Backend().keptWindows.find(Core::TemplateId(dialog));
        parentWindow == nullptr && kept != Backend().keptWindows.end()) {
        Renew(kept->second, dialog, *dialogTemplate);
        return kept->second;
    }
    QWidget* parent = parentWindow ? WidgetOf(Core::Handle(*parentWindow)) : nullptr;
    auto* window = new DialogWidget(dialog, parent);
    QFont font = DialogFont(dialogTemplate->font);
    BaseUnits base = MeasureFont(font);
    window->setFont(font);
    window->setWindowTitle(FromText(dialogTemplate->caption));

    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    std::uint32_t style = dialogTemplate->style;
    if ((style & WS_CAPTION) == WS_CAPTION) flags |= Qt::WindowTitleHint;
    if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    if (style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
    window->setWindowFlags(flags);

    // The template's size is the client area; without a sizing frame the
    // user cannot change it. At 0,0 the window is centred, as the
    // platform's library places a dialog nobody moved.
    QRect frame = MapRect(dialogTemplate->x, dialogTemplate->y, dialogTemplate->cx,
                          dialogTemplate->cy, base);
    if (style & WS_THICKFRAME)
        window->resize(frame.size());
    else
        window->setFixedSize(frame.size());
    if (dialogTemplate->x != 0 || dialogTemplate->y != 0) window->move(frame.topLeft());
    PlaceForStepping(window, dialogTemplate->x != 0 || dialogTemplate->y != 0);

    Core::Attach(dialog, HandleOf(window));
    std::vector<QWidget*> controls;
    QWidget* previousTabStop = nullptr;
    for (int i = 0; i < dialogTemplate->controlCount; ++i) {
        const ControlTemplate& control = dialogTemplate->controls[i];
        QWidget* widget = MakeControl(window, control, base);
        Core::AddItem(dialog, HandleOf(widget), control.id);
        controls.push_back(widget);
        window->controls.push_back(widget);
        if (widget->focusPolicy() & Qt::TabFocus) {
            if (previousTabStop) QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        }
    }
    // A label's mnemonic moves the focus to the control after it.
    for (size_t i = 0; i + 1 < controls.size(); ++i) {
        auto* label = qobject_cast<QLabel*>(controls[i]);
        if (label == nullptr || label->textFormat() == Qt::PlainText || !label->text().contains('&'))
            continue;
        for (size_t j = i + 1; j < controls.size(); ++j) {
            if (controls[j]->focusPolicy() & Qt::TabFocus) {
                label->setBuddy(controls[j]);
                break;
            }
        }
    }
    return window;
}

} // namespace

// ---------------------------------------------------------------------------
// The process.

std::string backend::ExecutableName(const char* argv0) {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string full = length > 0 ? std::string(path, static_cast<size_t>(length))
                                  : std::string(argv0 ? argv0 : "");
    size_t slash = full.find_last_of('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    return name.empty() ? std::string("application") : name;
}

std::string backend::CommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line;
}

void backend::StartToolkit(const std::string& name, int argc, char** argv) {
    State& state = Backend();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    bool defaultPlatform = platform == nullptr || *platform == '\0' ||
                           std::strncmp(platform, "xcb", 3) == 0;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // As when the toolkit cannot start: the run never began, so a controlled
    // run's schedule is not written.
    state.name = name;
    if (defaultPlatform && (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
        EndWithoutWindowSystem(words::Tr("cannot open the display: DISPLAY is not set"));

    // Only the program's name reaches the toolkit: the command line is the
    // program's, and Qt would otherwise act on options like -display.
    state.programName = argc > 0 && argv[0] ? argv[0] : name;
    state.arguments[0] = state.programName.data();

    state.name = name;
    state.display = display ? display : "";
    // Through MIT-SHM each new backing store segment is a request answered by
    // the server; when the server goes away during a paint (a caret's blink),
    // Qt prints a line of its own about the segment before the broken
    // connection reaches us. A dialog this small draws as fast without it.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
    state.previousHandler = qInstallMessageHandler(StartupMessageHandler);
    state.toolkit = new QApplication(state.argumentCount, state.arguments);
    qInstallMessageHandler(RunningMessageHandler);
    QMessageLogContext context;
    for (const auto& [type, text] : state.startupMessages)
        RunningMessageHandler(type, context, QString::fromStdString(text));
    state.startupMessages.clear();
    if (QGuiApplication::platformName() == "xcb") state.toolkit->installNativeEventFilter(new WindowWatch());

    QApplication::setApplicationName(QString::fromStdString(name));
    QApplication::setQuitOnLastWindowClosed(false);
}

bool backend::ToolkitStarted() {
    return Backend().toolkit != nullptr;
}

void backend::RunMessageLoop(Window*) {
    bool anyShown = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) anyShown = anyShown || widget->isVisible();
    if (anyShown) {
        QApplication::setQuitOnLastWindowClosed(true);
        QApplication::exec();
    }
}

void backend::EndToolkit() {
    // Workers may still be running; nothing they use is torn down.
    delete Backend().toolkit;
    Backend().toolkit = nullptr;
}

void backend::EndProcess(int exitCode) {
    _exit(exitCode);
}

// ---------------------------------------------------------------------------
// Modal dialogs.

namespace {

int RunOpen(DialogWidget* window) {
    window->setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    window->openRun = &loop;
    window->openResult = 0;
    if (window->isVisible())
        window->BeginRun();
    else
        window->show(); // its first run
    loop.exec(QEventLoop::DialogExec);
    window->openRun = nullptr;
    return window->openResult;
}

} // namespace

INT_PTR backend::RunModal(Dialog& dialog) {
    DialogWidget* window = Build(dialog);
    if (window == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    window->run = new QObject(window);
    // TRUE: the focus goes to the first control that Tab stops at, as the
    // platform's dialog manager sets it; else the program has set it.
    if (Core::InitDialog(dialog) && !window->endedEarly) {
        for (const auto& [id, control] : Core::Items(dialog)) {
            QWidget* widget = WidgetOf(control);
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && !widget->isHidden()) {
                widget->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    // The next schedule of a series here makes the dialog anew from its
    // template in the same window, still shown: the toolkit builds,
    // measures and draws it whole once.
    const bool keep = schedule::InProcessSeries() && Core::Parent(dialog) == nullptr;
    INT_PTR result = window->earlyResult;
    if (!window->endedEarly) {
        window->inRun = true;
        result = keep ? RunOpen(window) : window->exec();
        window->inRun = false;
    }
    delete window->run;
    window->run = nullptr;
    Core::Detach(dialog);
    if (keep) {
        window->owner = nullptr;
        Backend().keptWindows[Core::TemplateId(dialog)] = window;
        return result;
    }
    Backend().keptWindows.erase(Core::TemplateId(dialog));
    delete window;
    return result;
}

void backend::EndModal(HWND handle, int result) {
    DialogWidget* window = DialogWidgetOf(handle);
    if (window == nullptr) return;
    if (!window->inRun) {
        window->endedEarly = true;
        window->earlyResult = result;
        return;
    }
    if (window->openRun != nullptr) {
        window->openResult = result;
        window->openRun->exit();
        return;
    }
    window->done(result);
}

HWND backend::FindChild(HWND, int) {
    return nullptr; // every control comes from the template
}

LRESULT backend::DialogDefault(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowDefault(Core::Handle(dialog), message, wParam, lParam);
}

LRESULT backend::WindowDefault(HWND, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_PAINT:
        // The toolkit has erased the background before the paint message;
        // the base painting has nothing left to do.
        return 0;
    case WM_ICONERASEBKGND: {
        PaintDevice* device = DeviceFrom(reinterpret_cast<HDC>(wParam));
        if (device && device->painter)
            device->painter->fillRect(device->widget->rect(), device->widget->palette().window());
        return 1;
    }
    default:
        return 0;
    }
}

void backend::ObjectGone(HWND, const Window*) {}

// ---------------------------------------------------------------------------
// Windows.

void backend::SetText(HWND handle, const char* text) {
    QWidget* widget = WidgetOf(handle);
    QString value = FromText(text);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(value);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(value);
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        button->setText(value);
    else
        widget->setWindowTitle(value);
    DrawNowIfStepped(widget);
}

std::string backend::GetText(HWND handle) {
    QWidget* widget = WidgetOf(handle);
    QString value;
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        value = edit->text();
    else if (auto* label = qobject_cast<QLabel*>(widget))
        value = label->text();
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        value = button->text();
    else
        value = widget->windowTitle();
    return value.toStdString();
}

void backend::SetIcon(HWND handle, HICON icon, bool big) {
    DialogWidget* window = DialogWidgetOf(handle);
    if (window == nullptr) return;
    IconObject* object = IconFrom(icon);
    if (big)
        window->bigIcon = object ? object->large : QPixmap();
    else
        window->smallIcon = object ? object->small : QPixmap();
    window->ApplyIcons();
}

bool backend::IsMinimized(HWND handle) {
    QWidget* widget = WidgetOf(handle);
    return widget->isWindow() && widget->isMinimized();
}

RECT backend::ClientRect(HWND handle) {
    QSize size = WidgetOf(handle)->size();
    return RECT{0, 0, size.width(), size.height()};
}

HDC backend::BeginPaint(HWND handle) {
    QWidget* widget = WidgetOf(handle);
    auto* device = new PaintDevice{widget, nullptr};
    DialogWidget* window = DialogWidgetOf(handle);
    if (window && window->painting) device->painter = new QPainter(widget);
    Backend().openDevices.push_back(device);
    return reinterpret_cast<HDC>(device);
}

void backend::EndPaint(HWND, HDC handle) {
    PaintDevice* device = DeviceFrom(handle);
    if (device == nullptr) return;
    std::erase(Backend().openDevices, device);
    delete device->painter;
    delete device;
}

BOOL backend::DrawIcon(HDC handle, int x, int y, HICON icon) {
    IconObject* object = IconFrom(icon);
    PaintDevice* device = DeviceFrom(handle);
    if (object == nullptr || device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (device->painter) device->painter->drawPixmap(x, y, object->large);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Icons, message boxes, fonts.

HICON backend::LoadIconResource(UINT id) {
    State& state = Backend();
    if (auto found = state.icons.find(id); found != state.icons.end())
        return reinterpret_cast<HICON>(found->second);
    const IconResource* resource = FindIconResource(static_cast<int>(id));
    if (resource == nullptr || state.toolkit == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    QByteArray bytes(reinterpret_cast<const char*>(resource->bytes), static_cast<qsizetype>(resource->size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    auto* object = new IconObject();
    for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage image = reader.read();
        if (image.isNull()) continue;
        QPixmap pixmap = QPixmap::fromImage(image);
        object->icon.addPixmap(pixmap);
        if (object->large.isNull() || image.width() == kIconSize) object->large = pixmap;
        if (object->small.isNull() || image.width() == kSmallIconSize) object->small = pixmap;
    }
    if (object->icon.isNull()) {
        delete object;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    state.icons[id] = object;
    return reinterpret_cast<HICON>(object);
}

HWND backend::ActiveWindow() {
    return HandleOf(QApplication::activeModalWidget());
}

int backend::RunMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
    QMessageBox box(WidgetOf(owner));
    box.setWindowTitle(FromText(caption));
    box.setText(FromText(text));
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton escape = QMessageBox::NoButton;
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; escape = QMessageBox::Cancel; break;
    case MB_ABORTRETRYIGNORE: buttons = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore; break;
    case MB_YESNOCANCEL: buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; escape = QMessageBox::Cancel; break;
    case MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
    case MB_RETRYCANCEL: buttons = QMessageBox::Retry | QMessageBox::Cancel; escape = QMessageBox::Cancel; break;
    default: buttons = QMessageBox::Ok; escape = QMessageBox::Ok; break;
    }
    box.setStandardButtons(buttons);
    if (escape != QMessageBox::NoButton) box.setEscapeButton(escape);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) return (type & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
    return StandardButtonToId(box.standardButton(clicked));
}

BaseUnits backend::MeasureBaseUnits(const FontTemplate& font) {
    return MeasureFont(DialogFont(font));
}

} // namespace dialogs

extern "C" int WINAPI GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXICON:
    case SM_CYICON:
        return dialogs::kIconSize;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return dialogs::kSmallIconSize;
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
        QScreen* screen = dialogs::backend::ToolkitStarted() ? QGuiApplication::primaryScreen() : nullptr;
        if (screen == nullptr) return 0;
        return index == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
    }
    default:
        return 0;
    }
}
