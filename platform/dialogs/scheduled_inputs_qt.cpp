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

} // namespace

void DriveScheduledInputs(QWidget* dialog) {
    if (!schedule::Controlled()) return;
    // Each input from the event loop, so that the dialog's own events (a
    // repaint, the end of the modal run) come between them.
    QTimer::singleShot(0, dialog, [dialog] {
        if (!dialog->isVisible()) return; // the run has ended
        Deliver(dialog, schedule::detail::WaitForInput());
        DriveScheduledInputs(dialog);
    });
}

} // namespace dialogs
