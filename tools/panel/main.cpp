// thread-demos-panel --socket-fd N: the window in which a learner chooses,
// decision by decision, which thread of a stepped dialog program runs next.
// The program starts it and talks to it over the socket N (the step
// protocol of protocol.h); closing the window ends the stepping.

#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel_window.h"

namespace {

// The panel's words before the toolkit has started (or where it cannot):
// the same translation, read without an application.
QTranslator& EarlyWords() {
    static QTranslator* words = [] {
        auto* loaded = new QTranslator();
        QString folder = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
        for (const QString& at : {folder, QStringLiteral(DEMOS_PANEL_TRANSLATIONS)})
            if (loaded->load(QLocale(), "thread-demos-panel", "_", at)) break;
        return loaded;
    }();
    return *words;
}

// One line for people on standard error.
void Say(const char* english, const std::optional<QString>& filling = std::nullopt) {
    QString said = EarlyWords().translate("panel", english);
    if (said.isEmpty()) said = QString::fromUtf8(english);
    if (filling) said = said.arg(*filling);
    std::fprintf(stderr, "%s\n", said.toLocal8Bit().constData());
}

std::vector<std::string> g_startupNotes;

// Qt aborts when its platform cannot start: one line of why, and status 2.
// Its note that no runtime folder is set says nothing a user can act on.
void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        if (type != QtDebugMsg && type != QtInfoMsg && !message.contains("XDG_RUNTIME_DIR"))
            g_startupNotes.push_back(message.toStdString());
        return;
    }
    std::string why = g_startupNotes.empty() ? message.toStdString() : g_startupNotes.front();
    Say(QT_TRANSLATE_NOOP("panel", "thread-demos-panel: cannot start the window system: %1"), QString::fromStdString(why));
    std::_Exit(2);
}

int SocketArgument(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--socket-fd") != 0) {
        Say(QT_TRANSLATE_NOOP("panel", "usage: thread-demos-panel --socket-fd N"));
        return -1;
    }
    std::string_view text = argv[2];
    int fd = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    struct stat about {};
    if (error != std::errc() || end != text.data() + text.size() || fd < 0 || fstat(fd, &about) != 0 ||
        !S_ISSOCK(about.st_mode)) {
        Say(QT_TRANSLATE_NOOP("panel", "thread-demos-panel: --socket-fd %1: not an open socket"),
            QString::fromLocal8Bit(argv[2]));
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    EarlyWords();
    int socket = SocketArgument(argc, argv);
    if (socket < 0) return 2;

    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool defaultPlatform = platform == nullptr || *platform == '\0' || std::strncmp(platform, "xcb", 3) == 0;
    if (defaultPlatform && (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        Say(QT_TRANSLATE_NOOP("panel", "thread-demos-panel: cannot open the display: DISPLAY is not set"));
        return 2;
    }

    // Only the name reaches the toolkit, so it acts on no option of ours.
    int toolkitArgc = 1;
    QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
    QApplication application(toolkitArgc, argv);
    qInstallMessageHandler(previous);
    for (const std::string& note : g_startupNotes) std::fprintf(stderr, "%s\n", note.c_str());
    QApplication::setApplicationName("thread-demos-panel");
    // The panel's translation and the toolkit's own, in the reader's language:
    // beside the program in a build, in the package's folder installed.
    panel::Translations translations;
    translations.Install(QLocale(), {QCoreApplication::applicationDirPath(), DEMOS_PANEL_TRANSLATIONS});
    // The window quits when it is through with the socket, not when it closes.
    QApplication::setQuitOnLastWindowClosed(false);

    panel::PanelWindow window(socket);
    window.show();
    return QApplication::exec();
}
