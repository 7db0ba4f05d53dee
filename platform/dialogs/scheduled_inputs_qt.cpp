// The inputs of a controlled run, as a person would give them: a press of
// the dialog's first or second push button (create, show), Esc, Enter, the
// close box, or a button's mnemonic (alt+<key>). The user-interface thread
// takes part in the schedule only while it runs one of them; between them
// it waits in the scheduler, from its own event loop.

#include "scheduled_inputs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <string>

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

} // namespace

void DriveScheduledInputs(QWidget* dialog) {
    if (!schedule::Controlled()) return;
    // Each input from the event loop, so that the dialog's own events (a
    // repaint, the end of the modal run) come between them.
    QTimer::singleShot(0, dialog, [dialog] {
        if (!dialog->isVisible()) return; // the run has ended
        Describe(dialog);
        Deliver(dialog, schedule::detail::WaitForInput());
        DriveScheduledInputs(dialog);
    });
}

} // namespace dialogs
