// The class library's backend over Qt 6 Widgets.
//
// [X] application entry, name from the executable, a clear line instead of a
//     toolkit abort when the display cannot be opened
// [X] modal dialogs from a template: labels, edit boxes, push buttons; dialog
//     units from the template's font; tab order; "&" mnemonics
// [X] close box, Esc (IDCANCEL), Enter (focused button, else IDOK), F1 (ID_HELP)
// [X] WM_COMMAND/BN_CLICKED, WM_PAINT, WM_ICONERASEBKGND, WM_QUERYDRAGICON
// [X] window texts, window icons from .ico resources, paint contexts, DrawIcon
// [X] message boxes with the application's name as caption
// [ ] edit notifications (EN_CHANGE...), ES_AUTOHSCROLL off (the toolkit
//     always scrolls), other control kinds, modeless dialogs, help contexts

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dialogs.h"
#include "dialogs_testing.h"
#include "trace.h"

namespace dialogs {

namespace {

constexpr int kIconSize = 32;
constexpr int kSmallIconSize = 16;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

QApplication* g_toolkit = nullptr;
std::function<void(Dialog&)> g_whenShown;
test::MessageBoxAnswer g_answerBoxes;
test::IconObserver g_iconObserver;

QString FromText(const char* text) {
    return QString::fromUtf8(text ? text : "");
}

QWidget* WidgetOf(HWND handle) {
    return reinterpret_cast<QWidget*>(handle);
}

HWND HandleOf(QWidget* widget) {
    return reinterpret_cast<HWND>(widget);
}

// Icons are loaded once per id and shared, like the platform's resource
// icons; they live as long as the process.
struct IconObject {
    QIcon icon;
    QPixmap large;
    QPixmap small;
};

std::map<UINT, IconObject*>& LoadedIcons() {
    static auto* loaded = new std::map<UINT, IconObject*>();
    return *loaded;
}

// Null for anything that is not an icon we loaded.
IconObject* IconFrom(HICON icon) {
    for (const auto& [id, object] : LoadedIcons())
        if (reinterpret_cast<HICON>(object) == icon) return object;
    return nullptr;
}

// A paint context's device: a painter while the window is being painted,
// none when the context is opened outside of painting.
struct PaintDevice {
    QWidget* widget;
    QPainter* painter;
};

std::vector<PaintDevice*> g_openDevices;

// Null for anything that is not the device of an open paint context.
PaintDevice* DeviceFrom(HDC device) {
    for (PaintDevice* open : g_openDevices)
        if (reinterpret_cast<HDC>(open) == device) return open;
    return nullptr;
}

// The program's base name, as the platform takes it from the module's file.
std::string ExecutableName(const char* argv0) {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string full = length > 0 ? std::string(path, static_cast<size_t>(length))
                                  : std::string(argv0 ? argv0 : "");
    size_t slash = full.find_last_of('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    return name.empty() ? std::string("application") : name;
}

// ---------------------------------------------------------------------------
// Starting the toolkit. Qt ends the process with an abort when its platform
// cannot start; we say so in one line and exit instead.

std::string g_startingName;
std::vector<std::pair<QtMsgType, std::string>> g_startupMessages;
QtMessageHandler g_previousHandler = nullptr;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    std::string text = message.toStdString();
    if (type != QtFatalMsg) {
        g_startupMessages.emplace_back(type, text);
        (void)context;
        return;
    }
    std::string reason;
    for (const auto& [kind, earlier] : g_startupMessages) {
        auto at = earlier.find("could not connect to display");
        if (at != std::string::npos) reason = "cannot open the display" + earlier.substr(at + 28);
    }
    if (reason.empty()) reason = "cannot start the window system: " + text.substr(0, text.find('\n'));
    std::fprintf(stderr, "%s: %s\n", g_startingName.c_str(), reason.c_str());
    test::EndProcess(1);
}

void StartToolkit(const std::string& name, const char* argv0) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    bool defaultPlatform = platform == nullptr || *platform == '\0' ||
                           std::strncmp(platform, "xcb", 3) == 0;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (defaultPlatform && (display == nullptr || *display == '\0') &&
        (wayland == nullptr || *wayland == '\0')) {
        std::fprintf(stderr, "%s: cannot open the display: DISPLAY is not set\n", name.c_str());
        test::EndProcess(1);
    }

    // Only the program's name reaches the toolkit: the command line is the
    // program's, and Qt would otherwise act on options like -display.
    static std::string programName;
    static char* arguments[2];
    static int argumentCount = 1;
    programName = argv0 ? argv0 : name;
    arguments[0] = programName.data();
    arguments[1] = nullptr;

    g_startingName = name;
    g_previousHandler = qInstallMessageHandler(StartupMessageHandler);
    g_toolkit = new QApplication(argumentCount, arguments);
    qInstallMessageHandler(g_previousHandler);
    QMessageLogContext context;
    for (const auto& [type, text] : g_startupMessages)
        (g_previousHandler ? g_previousHandler : qt_message_output)(type, context,
                                                                    QString::fromStdString(text));
    g_startupMessages.clear();

    QApplication::setApplicationName(QString::fromStdString(name));
    QApplication::setQuitOnLastWindowClosed(false);
}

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
    for (const char* letter = kLetters; *letter; ++letter)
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

QMessageBox::StandardButton IdToStandardButton(int id) {
    switch (id) {
    case IDOK: return QMessageBox::Ok;
    case IDCANCEL: return QMessageBox::Cancel;
    case IDABORT: return QMessageBox::Abort;
    case IDRETRY: return QMessageBox::Retry;
    case IDIGNORE: return QMessageBox::Ignore;
    case IDYES: return QMessageBox::Yes;
    case IDNO: return QMessageBox::No;
    default: return QMessageBox::NoButton;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The dialog's window. It turns the toolkit's events into the messages the
// program's map sees.

class DialogWidget : public QDialog {
public:
    DialogWidget(Dialog& dialog, QWidget* parent) : QDialog(parent), owner(dialog) {}

    Dialog& owner;
    QPaintEvent* painting = nullptr;
    int defaultId = IDOK;
    bool endedEarly = false; // EndDialog during OnInitDialog
    int earlyResult = 0;
    bool shownOnce = false;
    QPixmap bigIcon;
    QPixmap smallIcon;

protected:
    void paintEvent(QPaintEvent* event) override {
        painting = event;
        owner.SendMessage(WM_PAINT);
        painting = nullptr;
    }

    void closeEvent(QCloseEvent* event) override {
        // The close box: WM_CLOSE, whose default handling cancels the dialog.
        event->ignore();
        owner.SendMessage(WM_CLOSE);
    }

    void reject() override {
        owner.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Escape:
            owner.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // As the platform's dialog manager: a focused push button is
            // pressed, anything else sends the default id.
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                button->click();
            } else {
                owner.SendMessage(WM_COMMAND, MAKEWPARAM(defaultId, BN_CLICKED), 0);
            }
            return;
        case Qt::Key_F1:
            owner.SendMessage(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
            return;
        default:
            QDialog::keyPressEvent(event);
        }
    }

    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        if (shownOnce) return;
        shownOnce = true;
        if (g_whenShown) {
            // Queued, so that it runs inside the modal run, as a user would.
            QTimer::singleShot(0, this, [this] {
                auto action = std::move(g_whenShown);
                g_whenShown = nullptr;
                action(owner);
            });
        }
    }
};

// Reaches the private parts of the library's classes for the backend.
struct Backend {
    static DialogWidget* DialogWidgetOf(const Dialog& dialog) {
        return static_cast<DialogWidget*>(WidgetOf(dialog.handle));
    }

    static QWidget* ItemWidget(const Dialog& dialog, int id) {
        Window* item = dialog.GetDlgItem(id);
        return item ? WidgetOf(item->handle) : nullptr;
    }

    static const std::vector<std::unique_ptr<Window>>& Items(const Dialog& dialog) {
        return dialog.items;
    }

    static int IdAt(const Dialog& dialog, size_t index) { return dialog.itemIds[index]; }

    static int ItemId(const Dialog& dialog, QWidget* widget) {
        for (size_t i = 0; i < dialog.items.size(); ++i)
            if (WidgetOf(dialog.items[i]->handle) == widget) return dialog.itemIds[i];
        return 0;
    }

    static QWidget* MakeControl(Dialog& dialog, DialogWidget* window, const ControlTemplate& control,
                                BaseUnits base) {
        QWidget* widget = nullptr;
        QString text = FromText(control.text);
        switch (control.kind) {
        case ControlKind::Label: {
            auto* label = new QLabel(window);
            if (control.style & SS_NOPREFIX) label->setTextFormat(Qt::PlainText);
            label->setText(text);
            Qt::Alignment horizontal = Qt::AlignLeft;
            if ((control.style & 0x3u) == SS_CENTER) horizontal = Qt::AlignHCenter;
            if ((control.style & 0x3u) == SS_RIGHT) horizontal = Qt::AlignRight;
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
            if ((control.style & 0x3u) == ES_CENTER) edit->setAlignment(Qt::AlignCenter);
            if ((control.style & 0x3u) == ES_RIGHT) edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            edit->setText(text);
            widget = edit;
            break;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, window);
            button->setAutoDefault(false);
            if ((control.style & 0xFu) == BS_DEFPUSHBUTTON) window->defaultId = control.id;
            int id = control.id;
            QObject::connect(button, &QPushButton::clicked, window, [&dialog, id, button] {
                dialog.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                   reinterpret_cast<LPARAM>(HandleOf(button)));
            });
            widget = button;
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

    // Builds the window and its controls from the template; null when the
    // program has no such template.
    static DialogWidget* Build(Dialog& dialog) {
        const DialogTemplate* dialogTemplate = FindDialogTemplate(dialog.templateId);
        if (dialogTemplate == nullptr) return nullptr;

        QWidget* parent = dialog.parentWindow ? WidgetOf(dialog.parentWindow->handle) : nullptr;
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

        dialog.handle = HandleOf(window);
        QWidget* previousTabStop = nullptr;
        for (int i = 0; i < dialogTemplate->controlCount; ++i) {
            const ControlTemplate& control = dialogTemplate->controls[i];
            QWidget* widget = MakeControl(dialog, window, control, base);
            auto item = std::make_unique<Window>();
            item->handle = HandleOf(widget);
            dialog.items.push_back(std::move(item));
            dialog.itemIds.push_back(control.id);
            if (widget->focusPolicy() & Qt::TabFocus) {
                if (previousTabStop) QWidget::setTabOrder(previousTabStop, widget);
                previousTabStop = widget;
            }
        }
        // A label's mnemonic moves the focus to the control after it.
        for (size_t i = 0; i + 1 < dialog.items.size(); ++i) {
            auto* label = qobject_cast<QLabel*>(WidgetOf(dialog.items[i]->handle));
            if (label == nullptr || label->textFormat() == Qt::PlainText || !label->text().contains('&'))
                continue;
            for (size_t j = i + 1; j < dialog.items.size(); ++j) {
                QWidget* next = WidgetOf(dialog.items[j]->handle);
                if (next->focusPolicy() & Qt::TabFocus) {
                    label->setBuddy(next);
                    break;
                }
            }
        }
        return window;
    }

    static void Destroy(Dialog& dialog) {
        QWidget* window = WidgetOf(dialog.handle);
        dialog.items.clear();
        dialog.itemIds.clear();
        dialog.handle = nullptr;
        delete window;
    }

    static INT_PTR DoModal(Dialog& dialog) {
        Application* application = GetApplication();
        const char* name = application ? application->GetAppName() : "application";
        if (g_toolkit == nullptr) {
            std::fprintf(stderr, "%s: a dialog was run before the toolkit started\n", name);
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        if (dialog.handle != nullptr) { // already running
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        DialogWidget* window = Build(dialog);
        if (window == nullptr) {
            std::fprintf(stderr, "%s: the program has no dialog template %d\n", name,
                         dialog.templateId);
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return -1;
        }
        dialog.OnInitDialog();
        INT_PTR result = window->endedEarly ? window->earlyResult : window->exec();
        Destroy(dialog);
        return result;
    }

    static void End(Dialog& dialog, int result) {
        DialogWidget* window = DialogWidgetOf(dialog);
        if (window == nullptr) return;
        if (!window->isVisible() && !window->shownOnce) {
            window->endedEarly = true;
            window->earlyResult = result;
            return;
        }
        window->done(result);
    }

    static void Prepare(Application& application, int argc, char** argv) {
        if (application.appName.empty()) application.appName = ExecutableName(argc > 0 ? argv[0] : nullptr);
        application.commandLine.clear();
        for (int i = 1; i < argc; ++i) {
            if (i > 1) application.commandLine += ' ';
            application.commandLine += argv[i];
        }
    }

    static void ApplyIcons(DialogWidget* window) {
        QIcon icon;
        if (!window->bigIcon.isNull()) icon.addPixmap(window->bigIcon);
        if (!window->smallIcon.isNull()) icon.addPixmap(window->smallIcon);
        window->setWindowIcon(icon);
    }
};

// ---------------------------------------------------------------------------
// Windows and controls.

Window::~Window() = default;

void Window::SetWindowText(const char* text) {
    trace::TextScope traced(text);
    QWidget* widget = WidgetOf(handle);
    if (widget == nullptr) return;
    QString value = FromText(text);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(value);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(value);
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        button->setText(value);
    else
        widget->setWindowTitle(value);
}

std::string Window::GetWindowText() const {
    QWidget* widget = WidgetOf(handle);
    if (widget == nullptr) return std::string();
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

void Window::SetIcon(HICON icon, BOOL big) {
    auto* window = dynamic_cast<DialogWidget*>(WidgetOf(handle));
    if (window == nullptr) return;
    IconObject* object = IconFrom(icon);
    if (big)
        window->bigIcon = object ? object->large : QPixmap();
    else
        window->smallIcon = object ? object->small : QPixmap();
    Backend::ApplyIcons(window);
}

BOOL Window::IsIconic() const {
    QWidget* widget = WidgetOf(handle);
    return widget && widget->isWindow() && widget->isMinimized() ? TRUE : FALSE;
}

void Window::GetClientRect(RECT* rect) const {
    if (rect == nullptr) return;
    QWidget* widget = WidgetOf(handle);
    QSize size = widget ? widget->size() : QSize(0, 0);
    *rect = RECT{0, 0, size.width(), size.height()};
}

void Window::OnPaint() {
    // The toolkit has erased the background before the paint message; the
    // base painting has nothing left to do.
}

LRESULT Window::DefaultHandling(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_PAINT:
        OnPaint();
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

PaintContext::PaintContext(Window* target) : window(target) {
    QWidget* widget = target ? WidgetOf(target->GetHandle()) : nullptr;
    auto* dialogWindow = dynamic_cast<DialogWidget*>(widget);
    auto* paintDevice = new PaintDevice{widget, nullptr};
    if (dialogWindow && dialogWindow->painting) paintDevice->painter = new QPainter(widget);
    g_openDevices.push_back(paintDevice);
    device = reinterpret_cast<HDC>(paintDevice);
}

PaintContext::~PaintContext() {
    auto* paintDevice = reinterpret_cast<PaintDevice*>(device);
    std::erase(g_openDevices, paintDevice);
    delete paintDevice->painter;
    delete paintDevice;
}

BOOL PaintContext::DrawIcon(int x, int y, HICON icon) {
    IconObject* object = IconFrom(icon);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (g_iconObserver) g_iconObserver(x, y, icon);
    auto* paintDevice = reinterpret_cast<PaintDevice*>(device);
    if (paintDevice->painter) paintDevice->painter->drawPixmap(x, y, object->large);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Dialogs.

INT_PTR Dialog::DoModal() {
    return Backend::DoModal(*this);
}

void Dialog::EndDialog(int result) {
    Backend::End(*this, result);
}

Window* Dialog::GetDlgItem(int id) const {
    for (size_t i = 0; i < items.size(); ++i)
        if (itemIds[i] == id) return items[i].get();
    return nullptr;
}

LRESULT Dialog::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return Window::DefaultHandling(message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The application.

HICON Application::LoadIcon(UINT id) const {
    std::map<UINT, IconObject*>& loaded = LoadedIcons();
    if (auto found = loaded.find(id); found != loaded.end()) return reinterpret_cast<HICON>(found->second);
    const IconResource* resource = FindIconResource(static_cast<int>(id));
    if (resource == nullptr || g_toolkit == nullptr) {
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
    loaded[id] = object;
    return reinterpret_cast<HICON>(object);
}

void Application::OnHelp() {
    // No help files exist for our programs; say so rather than do nothing.
    ShowMessageBox("No help is available for this program.", MB_OK | MB_ICONINFORMATION, 0);
}

int RunApplication(int argc, char** argv) {
    Application* application = GetApplication();
    if (application == nullptr) {
        std::fprintf(stderr, "%s: the program has no application object\n",
                     ExecutableName(argc > 0 ? argv[0] : nullptr).c_str());
        return 1;
    }
    Backend::Prepare(*application, argc, argv);
    StartToolkit(application->appName, argc > 0 ? argv[0] : nullptr);

    if (application->InitInstance()) {
        // The program kept a window of its own open: run until it closes.
        bool anyShown = false;
        for (QWidget* widget : QApplication::topLevelWidgets()) anyShown = anyShown || widget->isVisible();
        if (anyShown) {
            QApplication::setQuitOnLastWindowClosed(true);
            QApplication::exec();
        }
    }
    test::EndProcess(application->ExitInstance());
}

int ShowMessageBox(const char* text, UINT type, UINT helpContext) {
    Application* application = GetApplication();
    QString caption = QString::fromStdString(application ? application->GetAppName() : "");
    if (g_toolkit == nullptr) { // nowhere to show it: tell the console
        std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text ? text : "");
        return IDOK;
    }
    // FIXME: help contexts need a help system, which we do not have.
    (void)helpContext;
    QWidget* parent = QApplication::activeModalWidget();
    if (parent == nullptr && application && application->mainWindow)
        parent = WidgetOf(application->mainWindow->GetHandle());

    QMessageBox box(parent);
    box.setWindowTitle(caption);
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

    if (g_answerBoxes) {
        std::string textCopy = text ? text : "";
        QTimer::singleShot(0, &box, [&box, textCopy, type] {
            int id = g_answerBoxes(textCopy, box.windowTitle().toStdString(), type);
            if (QAbstractButton* button = box.button(IdToStandardButton(id)))
                button->click();
            else
                box.done(QMessageBox::Cancel);
        });
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) return (type & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
    return StandardButtonToId(box.standardButton(clicked));
}

BaseUnits MeasureBaseUnits(const FontTemplate& font) {
    return MeasureFont(DialogFont(font));
}

// ---------------------------------------------------------------------------
// Test seams.

namespace test {

void StartOffscreenToolkit(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Application* application = GetApplication();
    std::string name = ExecutableName(argc > 0 ? argv[0] : nullptr);
    if (application) {
        Backend::Prepare(*application, argc, argv);
        name = application->GetAppName();
    }
    StartToolkit(name, argc > 0 ? argv[0] : nullptr);
}

void EndProcess(int exitCode) {
    // Workers may still be running; nothing they use is torn down, and no
    // static destructor runs under them.
    trace::Finish();
    delete g_toolkit;
    g_toolkit = nullptr;
    std::fflush(nullptr);
    _exit(exitCode);
}

void WhenDialogShown(std::function<void(Dialog&)> action) {
    g_whenShown = std::move(action);
}

void AnswerMessageBoxes(MessageBoxAnswer answer) {
    g_answerBoxes = std::move(answer);
}

void ObserveIconDrawing(IconObserver observer) {
    g_iconObserver = std::move(observer);
}

void ClickButton(Dialog& dialog, int id) {
    QWidget* widget = Backend::ItemWidget(dialog, id);
    if (widget == nullptr) return;
    QPointF centre = QRectF(widget->rect()).center();
    QPointF global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void PressKey(Dialog& dialog, int virtualKey) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window == nullptr) return;
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    int key = 0;
    switch (virtualKey) {
    case VK_RETURN: key = Qt::Key_Return; break;
    case VK_ESCAPE: key = Qt::Key_Escape; break;
    case VK_F1: key = Qt::Key_F1; break;
    default: key = virtualKey; break; // letters and digits share their codes
    }
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    if (WidgetOf(dialog.GetHandle()) == nullptr) return;
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

void CloseWithCloseBox(Dialog& dialog) {
    // Only a window on the screen has a close box to press.
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window && window->isVisible()) window->close();
}

void ShowMinimized(Dialog& dialog) {
    if (QWidget* window = WidgetOf(dialog.GetHandle())) window->showMinimized();
}

void SetClientSize(Dialog& dialog, int width, int height) {
    if (QWidget* window = WidgetOf(dialog.GetHandle())) window->setFixedSize(width, height);
}

void Repaint(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window == nullptr) return;
    QImage image(window->size(), QImage::Format_ARGB32);
    window->render(&image);
}

Rect ItemRect(Dialog& dialog, int id) {
    Rect rect;
    if (QWidget* widget = Backend::ItemWidget(dialog, id)) {
        QRect geometry = widget->geometry();
        rect.left = geometry.left();
        rect.top = geometry.top();
        rect.right = geometry.left() + geometry.width();
        rect.bottom = geometry.top() + geometry.height();
    }
    return rect;
}

bool ItemShowsWholeText(Dialog& dialog, int id) {
    QWidget* widget = Backend::ItemWidget(dialog, id);
    if (widget == nullptr) return false;
    QFontMetrics metrics(widget->font());
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        // The room QLineEdit gives its text: the style's contents rectangle
        // less the text margins and its fixed margin of 2 on each side; the
        // text stays unscrolled while it and the cursor fit in it.
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->contentsRect();
        option.lineWidth = edit->hasFrame()
                               ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                               : 0;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        room = room.marginsRemoved(edit->textMargins());
        int width = room.width() - 2 * 2;
        return metrics.horizontalAdvance(edit->text()) + 1 <= width;
    }
    if (auto* label = qobject_cast<QLabel*>(widget))
        return metrics.horizontalAdvance(label->text()) <= label->contentsRect().width();
    return true;
}

int ItemBesideLabel(Dialog& dialog, const char* labelText) {
    QWidget* label = nullptr;
    for (const auto& item : Backend::Items(dialog)) {
        auto* candidate = qobject_cast<QLabel*>(WidgetOf(item->GetHandle()));
        if (candidate && candidate->text() == FromText(labelText)) label = candidate;
    }
    if (label == nullptr) return 0;
    QRect row = label->geometry();
    int best = 0;
    int bestDistance = 0;
    for (size_t i = 0; i < Backend::Items(dialog).size(); ++i) {
        QWidget* widget = WidgetOf(Backend::Items(dialog)[i]->GetHandle());
        QRect place = widget->geometry();
        bool sameRow = place.top() <= row.center().y() && row.center().y() <= place.bottom();
        int distance = place.left() - row.right();
        if (widget == label || !sameRow || distance < 0) continue;
        if (best == 0 || distance < bestDistance) {
            best = Backend::IdAt(dialog, i);
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<int> TabOrder(Dialog& dialog) {
    std::vector<int> ids;
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window == nullptr) return ids;
    QWidget* widget = window->nextInFocusChain();
    while (widget != window) {
        int id = Backend::ItemId(dialog, widget);
        if (id != 0 && (widget->focusPolicy() & Qt::TabFocus)) ids.push_back(id);
        widget = widget->nextInFocusChain();
    }
    return ids;
}

int FocusedItemId(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    return window && window->focusWidget() ? Backend::ItemId(dialog, window->focusWidget()) : 0;
}

bool IsShown(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    return window && window->isVisible();
}

bool HasWindowIcon(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    return window && !window->windowIcon().isNull();
}

} // namespace test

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
        QScreen* screen = dialogs::g_toolkit ? QGuiApplication::primaryScreen() : nullptr;
        if (screen == nullptr) return 0;
        return index == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
    }
    default:
        return 0;
    }
}
