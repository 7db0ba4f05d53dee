// The inputs of a controlled run, as a person would give them: a press of
// the dialog's first or second push button (create, show), Esc, Enter, the
// close box, or a button's mnemonic (alt+<key>). The user-interface thread
// takes part in the schedule only while it runs one of them; between them
// it waits in the scheduler, from its own event loop.

#include "scheduled_inputs.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <string>

#include "held_frame.h"
#include "schedule.h"

namespace dialogs {

namespace {

void PressKey(QWidget* dialog, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(dialog, &press);
}

void Deliver(QWidget* dialog, const std::string& word) {
    QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    if (word == "create" || word == "show") {
        qsizetype index = word == "create" ? 0 : 1;
        if (index < buttons.size()) buttons[index]->click();
    } else if (word == "esc") {
        PressKey(dialog, Qt::Key_Escape);
    } else if (word == "enter") {
        PressKey(dialog, Qt::Key_Return);
    } else if (word == "close") {
        dialog->close();
    } else if (word.starts_with("alt+")) {
        QString mnemonic = QString("&") + QChar(word[4]);
        for (QPushButton* button : buttons) {
            if (button->isEnabled() && button->text().contains(mnemonic, Qt::CaseInsensitive)) {
                button->setFocus(Qt::ShortcutFocusReason);
                button->click();
                break;
            }
        }
    }
}

// The words of the inputs as the dialog shows them, and where it is, for a
// learner who steps through the run.
void Describe(QWidget* dialog) {
    static bool named = false;
    if (!named) {
        named = true;
        QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
        const char* words[] = {"create", "show"};
        for (qsizetype i = 0; i < std::min<qsizetype>(buttons.size(), 2); ++i)
            schedule::detail::NameInput(words[i], buttons[i]->text().remove('&').toStdString().c_str());
        for (QPushButton* button : buttons) {
            QString text = button->text();
            qsizetype at = text.indexOf('&');
            if (at >= 0 && at + 1 < text.size())
                schedule::detail::NameInput(("alt+" + text.mid(at + 1, 1).toLower()).toStdString().c_str(),
                                            text.remove('&').toStdString().c_str());
        }
        schedule::detail::NameInput("esc", "Esc");
        schedule::detail::NameInput("enter", "Enter");
        schedule::detail::NameInput("close", "the close box");
    }
    QRect frame = dialog->frameGeometry();
    schedule::detail::DialogFrame(frame.x(), frame.y(), frame.width(), frame.height());
}

// A live window: the person's presses are the inputs. Each is held here,
// delivered when the run gives the user-interface thread its turn, the way
// a scripted one is, and the thread then goes back to its event loop.
class LivePresses : public QObject {
public:
    explicit LivePresses(QWidget* dialog) : QObject(dialog), dialog_(dialog) {}

    bool eventFilter(QObject* target, QEvent* event) override {
        if (delivering_ || !target->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(target);
        if (widget != dialog_ && !dialog_->isAncestorOf(widget)) return false;
        if (widget == dialog_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
            QRect frame = dialog_->frameGeometry();
            schedule::detail::DialogFrame(frame.x(), frame.y(), frame.width(), frame.height());
            return false;
        }
        std::string word = WordOf(widget, event);
        if (word == "held") return true;
        if (word.empty()) return false;
        if (word == "close") {
            // Not inside the window system's close: the toolkit ignores a
            // close of a window that is closing, so the one delivered would be lost.
            QTimer::singleShot(0, dialog_, [this] { Take("close"); });
            return true;
        }
        Take(word);
        return true;
    }

private:
    // The input a press makes, "held" for the other half of one (a button
    // goes down, a key comes up), empty for an event that is none.
    std::string WordOf(QWidget* widget, QEvent* event) const {
        QList<QPushButton*> buttons = dialog_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
        auto* button = qobject_cast<QPushButton*>(widget);
        qsizetype index = button ? buttons.indexOf(button) : -1;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            return index >= 0 ? "held" : "";
        case QEvent::MouseButtonRelease:
            if (index < 0) return "";
            if (!button->isEnabled() || !button->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
                return "held";
            return ButtonWord(buttons, index);
        case QEvent::Shortcut:
            return index >= 0 ? ButtonWord(buttons, index) : "";
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape) return "esc";
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return "enter";
            if (key->key() == Qt::Key_Space && index >= 0) return "held";
            return "";
        }
        case QEvent::KeyRelease:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space && index >= 0 &&
                !static_cast<QKeyEvent*>(event)->isAutoRepeat())
                return ButtonWord(buttons, index);
            return "";
        case QEvent::Close:
            if (widget != dialog_ || !event->spontaneous()) return "";
            static_cast<QCloseEvent*>(event)->ignore();
            return "close";
        default:
            return "";
        }
    }

    // The first two buttons by their words, any other by its mnemonic.
    static std::string ButtonWord(const QList<QPushButton*>& buttons, qsizetype index) {
        if (index == 0) return "create";
        if (index == 1) return "show";
        QString text = buttons[index]->text();
        qsizetype at = text.indexOf('&');
        if (at < 0 || at + 1 >= text.size()) return "held";
        return ("alt+" + text.mid(at + 1, 1).toLower()).toStdString();
    }

    void Take(const std::string& word) {
        std::string taken = schedule::detail::Pressed(word);
        delivering_ = true;
        Deliver(dialog_, taken);
        delivering_ = false;
        if (!dialog_->isVisible()) return; // the run has ended
        Describe(dialog_);
        KeepHeldFrame(dialog_);
        schedule::detail::GoIdle();
    }

    QWidget* dialog_;
    bool delivering_ = false;
};

void GoLive(QWidget* dialog) {
    qApp->installEventFilter(new LivePresses(dialog));
    Describe(dialog);
    KeepHeldFrame(dialog);
    schedule::detail::GoIdle();
}

} // namespace

void PlaceForStepping(QWidget* dialog, bool placedByTemplate) {
    if (!schedule::Controlled() || !schedule::detail::Stepping()) return;
    dialog->setAttribute(Qt::WA_ShowWithoutActivating);
    // Its thread is held while the panel asks, so the toolkit would take the
    // focus for the modal dialog only when the thread next runs, long after
    // the panel took it back. With scripted inputs the window needs no key.
    if (schedule::detail::PressesScripted()) dialog->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    if (placedByTemplate) return;
    // The same place at every start, so an undo or a restart puts the
    // dialog back where the panel already left room for it.
    constexpr int kMargin = 8;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect room = screen->availableGeometry();
    dialog->move(room.left() + kMargin, room.top() + kMargin);
}

void DrawNowIfStepped(QWidget* control) {
    if (!schedule::Controlled() || !schedule::detail::Stepping() || !control->isVisible()) return;
    control->repaint();
    KeepHeldFrame(control->window());
}

void DriveScheduledInputs(QWidget* dialog, QObject* run) {
    if (!schedule::Controlled()) return;
    if (schedule::detail::LiveInputs()) {
        QTimer::singleShot(0, run, [dialog] {
            if (dialog->isVisible()) GoLive(dialog);
        });
        return;
    }
    // Each input from the event loop, so that the dialog's own events (a
    // repaint, the end of the modal run) come between them.
    QTimer::singleShot(0, run, [dialog, run] {
        if (!dialog->isVisible()) return; // the run has ended
        Describe(dialog);
        // Drawn before the thread waits for the next input, so that the
        // learner sees what the last one did.
        if (schedule::detail::Stepping()) {
            dialog->repaint();
            KeepHeldFrame(dialog);
        }
        Deliver(dialog, schedule::detail::WaitForInput());
        DriveScheduledInputs(dialog, run);
    });
}

} // namespace dialogs
