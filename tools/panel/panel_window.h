// The panel's window: what the session holds, drawn, and the learner's keys
// and buttons turned into answers on the socket.
#pragma once

#include <QElapsedTimer>
#include <QLocale>
#include <QStringList>
#include <QTranslator>
#include <QWidget>

#include <string>
#include <string_view>

#include "protocol.h"
#include "writer_colours.h"

class QLabel;
class QPushButton;
class QSocketNotifier;

namespace panel {


// The panel's words and the toolkit's own (its dialogs, its key names) for
// a locale, installed while this lives. The panel's are looked for in each
// folder in turn; false where none has them, and the panel stays English.
struct Translations {
    QTranslator toolkit;
    QTranslator panel;
    bool Install(const QLocale& locale, const QStringList& folders);
};

class PanelWindow : public QWidget {
public:
    // Takes the socket; it is closed when the layer closes its end or the
    // window goes.
    explicit PanelWindow(int socket);
    ~PanelWindow() override;

    const Session& session() const { return session_; }
    // The window was closed and the panel is through with the socket: the
    // program has gone, or had its time to take the answer.
    bool done() const { return done_; }
    // The colour of a writer's members; kNoWriterColour for none.
    QColor ColourOf(const std::string& writer) const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Read();
    bool Take(std::string_view line); // true when what is shown changed
    void Give(Answer answer, int choice = 0);
    bool Send(const std::string& line);
    void SocketGone();
    void Leave();
    void Redraw();
    void PlaceBeside(const Frame& dialog);
    void Place(int x, int y, int width, int height);
    void TakeKeys();

    int socket_;
    QSocketNotifier* notifier_ = nullptr;
    std::string buffer_;
    bool dropping_ = false; // inside a line too long to keep
    long lineNumber_ = 0;
    Session session_;

    QLabel* heading_;
    QWidget* threads_;
    QWidget* choices_;
    QPushButton* default_;
    QPushButton* free_;
    QPushButton* toChoice_;
    QPushButton* toSnapshot_;
    QPushButton* undo_;
    QWidget* members_;
    QWidget* legend_;
    QLabel* notes_;
    QLabel* status_;
    std::string refused_; // why the last key did nothing, until the next block
    bool leaving_ = false;  // closed: waiting for the program to go
    QElapsedTimer dialogShown_; // since the layer last said where the dialog is
    bool done_ = false;
};

} // namespace panel
