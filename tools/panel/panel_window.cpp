#include "panel_window.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace panel {

namespace {

constexpr int kWidth = 540;
constexpr int kGap = 8; // between the dialog's frame and ours
constexpr int kHeight = 500;
// The least the lists and the record still read in.
constexpr int kMinWidth = 400;
constexpr int kMinHeight = 340;
constexpr int kLingerMs = 5000; // for the program to take the last answer
constexpr int kReclaimMs = 2000; // after the dialog is shown
constexpr int kFocusCheckMs = 100;

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The panel's own words, from its translation in the reader's language.
struct Panel {
    Q_DECLARE_TR_FUNCTIONS(panel)
};

// A line of the socket the panel did not take, on its standard error.
void Ignored(long lineNumber, std::string_view line, const QString& why) {
    QString said = Panel::tr("thread-demos-panel: ignored line %1 (\"%2\"): %3")
                       .arg(QString::number(lineNumber), Text(Printable(line)), why);
    std::fprintf(stderr, "%s\n", said.toLocal8Bit().constData());
}

// A thread's state is a word of the protocol: shown in the reader's words.
// A clock as the layer writes it (digits, a point, digits), in the
// reader's way of writing numbers: "1.000,250" for a Brazilian, where
// "1000.250" would read as a million. Digit by digit, so that no digit is
// lost to a double.
QString ClockWords(std::string_view clock) {
    QLocale locale;
    std::size_t point = clock.find('.');
    std::string_view whole = clock.substr(0, point);
    QString shown;
    bool grouped = !(locale.numberOptions() & QLocale::OmitGroupSeparator);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (grouped && i > 0 && (whole.size() - i) % 3 == 0) shown += locale.groupSeparator();
        shown += QChar(whole[i]);
    }
    if (point != std::string_view::npos) shown += locale.decimalPoint() + Text(clock.substr(point + 1));
    return shown;
}

QString StateWords(std::string_view state) {
    if (state == panel_protocol::kRuns) return Panel::tr("runs");
    if (state == panel_protocol::kEnabled) return Panel::tr("enabled");
    if (state == panel_protocol::kBlocked) return Panel::tr("blocked");
    if (state == panel_protocol::kIdle) return Panel::tr("idle");
    return Text(state);
}

void Clear(QWidget* box) {
    QLayout* layout = box->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

QLabel* Cell(const QString& text, const QString& name = {}) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!name.isEmpty()) label->setObjectName(name);
    return label;
}

// A cell in a writer's colour, its text in black or white, whichever reads.
void Paint(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, colour);
    double light = 0.299 * colour.redF() + 0.587 * colour.greenF() + 0.114 * colour.blueF();
    palette.setColor(QPalette::WindowText, light > 0.55 ? Qt::black : Qt::white);
    label->setPalette(palette);
    label->setAutoFillBackground(true);
}

QPushButton* Button(const QString& text, const QString& name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    // Keys belong to the window: a focused button would take Space itself.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QWidget* Section(QLayout* layout) {
    auto* box = new QWidget;
    layout->setContentsMargins(0, 0, 0, 0);
    box->setLayout(layout);
    return box;
}

QLabel* Title(const QString& text) {
    QLabel* label = Cell(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The X input focus on a window, at the server's current time. libxcb is
// what the toolkit's X platform uses; it is looked up, not linked, so the
// panel starts on another platform too, where this does nothing.
void FocusNow(WId window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    struct Cookie {
        unsigned int sequence;
    };
    using SetInputFocus = Cookie (*)(void* connection, std::uint8_t revertTo, std::uint32_t window,
                                     std::uint32_t time);
    using Flush = int (*)(void* connection);
    static void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (xcb == nullptr) return;
    auto setInputFocus = reinterpret_cast<SetInputFocus>(dlsym(xcb, "xcb_set_input_focus"));
    auto flush = reinterpret_cast<Flush>(dlsym(xcb, "xcb_flush"));
    if (setInputFocus == nullptr || flush == nullptr) return;
    constexpr std::uint8_t kRevertToParent = 2;
    constexpr std::uint32_t kCurrentTime = 0;
    setInputFocus(x11->connection(), kRevertToParent, static_cast<std::uint32_t>(window), kCurrentTime);
    flush(x11->connection());
}

} // namespace

bool Translations::Install(const QLocale& locale, const QStringList& folders) {
    // Numbers for people follow the same locale as the words.
    QLocale::setDefault(locale);
    if (toolkit.load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&toolkit);
    for (const QString& folder : folders)
        if (panel.load(locale, "thread-demos-panel", "_", folder)) return QCoreApplication::installTranslator(&panel);
    return false;
}

PanelWindow::PanelWindow(int socket) : socket_(socket) {
    setObjectName("panel");
    setWindowTitle("thread-demos-panel");
    // One size for the whole session: the window does not jump about as the
    // lists change; a long list scrolls.
    setFixedSize(kWidth, kHeight);

    heading_ = Title(Panel::tr("waiting for the program"));
    heading_->setObjectName("heading");
    threads_ = Section(new QGridLayout);
    choices_ = Section(new QGridLayout);
    default_ = Button(Panel::tr("Default (Space)"), "default");
    free_ = Button(Panel::tr("Run free (r)"), "free");
    toChoice_ = Button(Panel::tr("Next choice (c)"), "toChoice");
    toSnapshot_ = Button(Panel::tr("Next snapshot (s)"), "toSnapshot");
    undo_ = Button(Panel::tr("Undo (u)"), "undo");
    members_ = Section(new QHBoxLayout);
    members_->layout()->setSpacing(2);
    legend_ = Section(new QHBoxLayout);
    notes_ = Cell("", "notes");
    notes_->setWordWrap(true);
    status_ = Cell("", "status");
    status_->setWordWrap(true);

    auto scroll = [](QWidget* inner) {
        auto* area = new QScrollArea;
        area->setWidget(inner);
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setFocusPolicy(Qt::NoFocus);
        return area;
    };
    // Two rows, so that they read in a panel made narrow for a small screen.
    auto* buttons = new QGridLayout;
    buttons->addWidget(default_, 0, 0);
    buttons->addWidget(toChoice_, 0, 1);
    buttons->addWidget(toSnapshot_, 0, 2);
    buttons->addWidget(free_, 1, 0);
    buttons->addWidget(undo_, 1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_);
    layout->addWidget(Title(Panel::tr("Threads")));
    static_cast<QGridLayout*>(threads_->layout())->setAlignment(Qt::AlignTop);
    static_cast<QGridLayout*>(choices_->layout())->setAlignment(Qt::AlignTop);
    layout->addWidget(scroll(threads_), 1);
    layout->addWidget(Title(Panel::tr("Who goes next")));
    layout->addWidget(scroll(choices_), 1);
    layout->addLayout(buttons);
    QLabel* record =
        Title(Panel::tr("The shared record: each member's value, in the colour of the writer whose id it is"));
    record->setWordWrap(true);
    layout->addWidget(record);
    layout->addWidget(members_);
    layout->addWidget(legend_);
    layout->addWidget(notes_);
    layout->addWidget(status_);

    connect(default_, &QPushButton::clicked, this, [this] { Give(Answer::Default); });
    connect(free_, &QPushButton::clicked, this, [this] { Give(Answer::Free); });
    connect(toChoice_, &QPushButton::clicked, this, [this] { Give(Answer::ToChoice); });
    connect(toSnapshot_, &QPushButton::clicked, this, [this] { Give(Answer::ToSnapshot); });
    connect(undo_, &QPushButton::clicked, this, [this] { Give(Answer::Undo); });

    notifier_ = new QSocketNotifier(socket_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Read(); });
    Redraw();
}

PanelWindow::~PanelWindow() {
    if (socket_ >= 0) ::close(socket_);
}

QColor PanelWindow::ColourOf(const std::string& writer) const {
    int index = session_.ColourOf(writer);
    if (index < 0) return QColor(kNoWriterColour);
    return QColor(kWriterColours[static_cast<std::size_t>(index) % std::size(kWriterColours)]);
}

// A batch at a time, drawn once: a program that takes many decisions on its
// own keeps the window neither from drawing nor from taking keys.
void PanelWindow::Read() {
    constexpr int kChunksABatch = 16;
    char chunk[4096];
    bool changed = false;
    for (int n = 0; n < kChunksABatch; ++n) {
        ssize_t got = recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            changed = (buffer_.empty() && session_.Complete()) || changed;
            break;
        }
        if (got <= 0) {
            SocketGone();
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c != '\n') {
                if (dropping_) continue;
                buffer_ += c;
                if (buffer_.size() > kMaxLineLength) {
                    ++lineNumber_;
                    Ignored(lineNumber_, buffer_, Panel::tr("longer than %1 bytes").arg(kMaxLineLength));
                    buffer_.clear();
                    dropping_ = true;
                }
                continue;
            }
            if (dropping_) dropping_ = false;
            else changed = Take(buffer_) || changed;
            buffer_.clear();
            if (socket_ < 0) return; // the line ended the panel's part
        }
    }
    if (changed) Redraw();
}

bool PanelWindow::Take(std::string_view line) {
    ++lineNumber_;
    LineResult result = session_.Apply(line);
    if (!result.error.empty())
        Ignored(lineNumber_, line, Text(result.error));
    if (result.fatal) {
        // A layer this panel cannot understand: it sees the socket close.
        ::close(socket_);
        socket_ = -1;
        QCoreApplication::exit(2);
        return false;
    }
    if (result.reply) Send(*result.reply);
    if (!result) return false;
    if (result.word == "window") {
        PlaceBeside(*session_.dialogFrame());
        dialogShown_.start();
    }
    if (result.word == "ask") refused_.clear();
    return result.shown;
}

void PanelWindow::Give(Answer answer, int choice) {
    // What the program sent before the key is read first, so that a key
    // pressed the moment a decision came answers that decision.
    if (socket_ >= 0) Read();
    Session::Reply reply = session_.Give(answer, choice);
    if (reply.line.empty()) {
        refused_ = reply.refused;
    } else {
        refused_.clear();
        Send(reply.line);
    }
    Redraw();
    TakeKeys();
}

bool PanelWindow::Send(const std::string& line) {
    if (socket_ < 0) return false;
    std::string out = line + '\n';
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t done = send(socket_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            SocketGone();
            return false;
        }
        sent += static_cast<std::size_t>(done);
    }
    return true;
}

void PanelWindow::SocketGone() {
    if (socket_ < 0) return;
    notifier_->setEnabled(false);
    ::close(socket_);
    socket_ = -1;
    session_.Closed();
    if (leaving_) Leave();
    else Redraw();
}

// A modal window takes the input focus when it is mapped, and the layer
// tells where the dialog is as it shows it: the focus it takes then (at the
// start, and again after each undo or restart) comes back here. Later the
// learner may click into the dialog and keep it.
bool PanelWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate && dialogShown_.isValid() && dialogShown_.elapsed() < kReclaimMs)
        QTimer::singleShot(0, this, [this] { TakeKeys(); });
    return QWidget::event(event);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    int key = event->key();
    if (key >= Qt::Key_1 && key <= Qt::Key_9) Give(Answer::Pick, key - Qt::Key_0);
    else if (key == Qt::Key_Space) Give(Answer::Default);
    else if (key == Qt::Key_R) Give(Answer::Free);
    else if (key == Qt::Key_C) Give(Answer::ToChoice);
    else if (key == Qt::Key_S) Give(Answer::ToSnapshot);
    else if (key == Qt::Key_U || key == Qt::Key_Backspace) Give(Answer::Undo);
    else QWidget::keyPressEvent(event);
}

// Closing the panel ends the stepping: the layer writes the session so far
// and ends the program. It reads the answer at its next decision, so the
// socket stays open until the program has gone (or a few seconds have
// passed): closed at once, the answer could be lost with it.
void PanelWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (socket_ < 0 || !Send(session_.Give(Answer::Quit).line)) {
        Leave();
        return;
    }
    leaving_ = true;
    QTimer::singleShot(kLingerMs, this, [this] { Leave(); });
}

void PanelWindow::Leave() {
    if (done_) return;
    done_ = true;
    if (socket_ >= 0) {
        notifier_->setEnabled(false);
        ::close(socket_);
        socket_ = -1;
    }
    QCoreApplication::quit();
}

void PanelWindow::Redraw() {
    if (session_.greeted()) setWindowTitle(Panel::tr("%1: be the scheduler").arg(Text(session_.program())));
    // Once the run has ended, the last decision's step, threads and choices
    // are no longer the program's: the end is shown instead.
    std::optional<Block> block;
    if (!session_.ended()) block = session_.shown();
    bool asking = session_.asking() && !session_.ended();

    if (session_.ended())
        heading_->setText(Panel::tr("The run has ended"));
    else if (block)
        heading_->setText(Panel::tr("Step %1 at %2 ms").arg(block->step).arg(ClockWords(block->clock)));
    else if (session_.greeted())
        heading_->setText(Panel::tr("Running to the first decision"));

    Clear(threads_);
    Clear(choices_);
    Clear(members_);
    Clear(legend_);
    if (block) {
        auto* rows = static_cast<QGridLayout*>(threads_->layout());
        int row = 0;
        for (const ThreadLine& thread : block->threads) {
            QLabel* name = Cell(Text(thread.name), QString("thread%1").arg(row + 1));
            if (session_.ColourOf(thread.name) >= 0) {
                Paint(name, ColourOf(thread.name));
                name->setMargin(1);
            }
            QLabel* text = Cell(Text(thread.text));
            text->setWordWrap(true);
            rows->addWidget(name, row, 0, Qt::AlignTop);
            rows->addWidget(Cell(StateWords(thread.state)), row, 1, Qt::AlignTop);
            rows->addWidget(text, row, 2);
            ++row;
        }
        rows->setColumnStretch(2, 1);

        auto* choices = static_cast<QGridLayout*>(choices_->layout());
        for (std::size_t i = 0; i < block->choices.size(); ++i) {
            const Choice& choice = block->choices[i];
            int k = static_cast<int>(i) + 1;
            QPushButton* button = Button(QString::number(k), QString("choice%1").arg(k));
            button->setEnabled(asking);
            button->setFixedWidth(36);
            connect(button, &QPushButton::clicked, this, [this, k] { Give(Answer::Pick, k); });
            QString words = Text(choice.name) + ": " + Text(choice.text);
            QLabel* text = Cell(k == block->defaultChoice ? words + Panel::tr("   (default: Space)") : words,
                                QString("choiceText%1").arg(k));
            text->setWordWrap(true);
            if (k == block->defaultChoice) {
                QFont font = text->font();
                font.setBold(true);
                text->setFont(font);
            }
            choices->addWidget(button, k - 1, 0, Qt::AlignTop);
            choices->addWidget(text, k - 1, 1);
        }
        choices->setColumnStretch(1, 1);

        std::vector<std::string> writers;
        bool unwritten = false;
        for (std::size_t i = 0; i < block->members.size(); ++i) {
            const Member& member = block->members[i];
            QLabel* cell = Cell(QString("%1\n%2").arg(i + 1).arg(Text(member.value)), QString("member%1").arg(i + 1));
            cell->setAlignment(Qt::AlignCenter);
            cell->setMargin(3);
            cell->setToolTip(member.writer.empty() ? Panel::tr("no thread's id") : Text(member.writer));
            Paint(cell, ColourOf(member.writer));
            members_->layout()->addWidget(cell);
            if (member.writer.empty()) unwritten = true;
            else if (std::find(writers.begin(), writers.end(), member.writer) == writers.end())
                writers.push_back(member.writer);
        }
        if (block->members.empty()) {
            QLabel* unknown =
                Cell(Panel::tr("not known yet: the record is the data that more than one thread writes"), "noRecord");
            members_->layout()->addWidget(unknown);
        }
        std::sort(writers.begin(), writers.end(),
                  [this](const auto& a, const auto& b) { return session_.ColourOf(a) < session_.ColourOf(b); });
        for (const std::string& writer : writers) {
            QLabel* swatch = Cell(Panel::tr(" %1's id ").arg(Text(writer)), "legend:" + Text(writer));
            Paint(swatch, ColourOf(writer));
            legend_->layout()->addWidget(swatch);
        }
        if (unwritten) {
            QLabel* swatch = Cell(Panel::tr(" no thread's id "), "legend:");
            Paint(swatch, QColor(kNoWriterColour));
            legend_->layout()->addWidget(swatch);
        }
        static_cast<QHBoxLayout*>(legend_->layout())->addStretch();
    }

    QStringList notes;
    for (const std::string& note : session_.notes()) notes << Text(note);
    notes_->setText(notes.join('\n'));
    notes_->setVisible(!notes.isEmpty());

    default_->setEnabled(asking);
    free_->setEnabled(asking);
    toChoice_->setEnabled(asking);
    toSnapshot_->setEnabled(asking);
    undo_->setEnabled(asking && block && block->step > 1);

    QString status;
    if (session_.ended())
        status = session_.endText().empty() ? Panel::tr("the program has ended") : Text(session_.endText());
    else if (!refused_.empty())
        status = Text(refused_);
    else if (asking)
        status = Panel::tr("Your turn: 1 to %1 picks a thread, Space the default, c to the next choice, s to the "
                     "next snapshot, r runs free, u undoes")
                     .arg(block->choices.size());
    else if (session_.greeted())
        status = Panel::tr("running until the next choice; presses for the program go to its dialog, "
                           "not to this panel");
    status_->setText(status);
}

// Beside the dialog, where the layer put it: to its right, narrower down to
// kMinWidth if the screen is narrow; else to its left alike; else below it,
// shorter down to kMinHeight. Neither covers the other where the screen
// holds both, from 1280x720 up. Only where nothing fits does the panel go
// to the screen's right edge, over the dialog.
void PanelWindow::PlaceBeside(const Frame& dialog) {
    QRect frame(dialog.x, dialog.y, dialog.width, dialog.height);
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 16, 1 << 16);
    // The window manager's frame around ours, if there is one yet.
    int edgeX = std::max(0, frameGeometry().width() - width());
    int edgeY = std::max(0, frameGeometry().height() - height());
    int top = std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() + 1 - kHeight - edgeY));
    int height = std::min(kHeight, room.bottom() + 1 - top - edgeY);

    int right = frame.right() + 1 + kGap;
    int rightWidth = room.right() + 1 - right - edgeX;
    int below = frame.bottom() + 1 + kGap;
    int belowHeight = room.bottom() + 1 - below - edgeY;
    int leftWidth = frame.left() - kGap - room.left() - edgeX;
    if (rightWidth >= kMinWidth && height >= kMinHeight) {
        Place(right, top, std::min(kWidth, rightWidth), height);
    } else if (leftWidth >= kMinWidth && height >= kMinHeight) {
        int width = std::min(kWidth, leftWidth);
        Place(frame.left() - kGap - edgeX - width, top, width, height);
    } else if (belowHeight >= kMinHeight) {
        int x = std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() + 1 - kWidth - edgeX));
        Place(x, below, std::min(kWidth, room.right() + 1 - x - edgeX), std::min(kHeight, belowHeight));
    } else {
        Place(std::max(room.left(), room.right() + 1 - kWidth - edgeX), top, kWidth, std::max(kMinHeight, height));
    }
    TakeKeys();
}

void PanelWindow::Place(int x, int y, int width, int height) {
    setFixedSize(width, height);
    move(x, y);
}

// The learner's keys come here, not to the dialog the program just showed
// or drew: with a window manager, the window is asked to be the active one;
// without, the toolkit sets the X input focus on it.
void PanelWindow::TakeKeys() {
    if (!isVisible()) return;
    activateWindow();
    // Without a window manager the toolkit sets the focus with the last time
    // it heard from the server, which the server ignores when the dialog
    // took the focus later: then it is set for now.
    QTimer::singleShot(kFocusCheckMs, this, [this] {
        if (isVisible() && !isActiveWindow()) FocusNow(winId());
    });
}

} // namespace panel
