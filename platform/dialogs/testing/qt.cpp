// The testing library over the Qt backend: the drive functions of
// dialogs_testing.h, done to the widgets as a user's input would.

#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>

#include "backend.h"
#include "dialogs_testing.h"
#include "testing/toolkit.h"

namespace dialogs {

namespace {

QWidget* WidgetOf(HWND handle) {
    return reinterpret_cast<QWidget*>(handle);
}

QWidget* ItemWidget(Dialog& dialog, int id) {
    Window* item = dialog.GetDlgItem(id);
    return item ? WidgetOf(item->GetHandle()) : nullptr;
}

int ItemId(Dialog& dialog, QWidget* widget) {
    for (const auto& [id, control] : Core::Items(dialog))
        if (WidgetOf(control) == widget) return id;
    return 0;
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

void testing::UseOffscreenPlatform() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // One face whatever the machine has, so that dialog units are known.
    setenv("FONTCONFIG_FILE", DIALOGS_TEST_FONTS, 1);
}

void testing::AnswerNextMessageBox(std::function<int()> decide) {
    // Fires in the box's own modal run, where the box is the active modal
    // window.
    QTimer::singleShot(0, QApplication::instance(), [decide = std::move(decide)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        int id = decide();
        if (QAbstractButton* button = box->button(IdToStandardButton(id)))
            button->click();
        else
            box->done(QMessageBox::Cancel);
    });
}

void testing::StopAnswering() {}

bool testing::IsLabel(HWND control) {
    return qobject_cast<QLabel*>(WidgetOf(control)) != nullptr;
}

Rect testing::PlaceInDialog(Dialog&, HWND control) {
    Rect rect;
    QRect geometry = WidgetOf(control)->geometry();
    rect.left = geometry.left();
    rect.top = geometry.top();
    rect.right = geometry.left() + geometry.width();
    rect.bottom = geometry.top() + geometry.height();
    return rect;
}

void test::ClickButton(Dialog& dialog, int id) {
    QWidget* widget = ItemWidget(dialog, id);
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

void test::PressKey(Dialog& dialog, int virtualKey) {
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

void test::PressAltKey(Dialog& dialog, char letter, bool repeated) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window == nullptr) return;
    // A user types into the active window, and only there do its shortcuts
    // hold; the offscreen platform activates a window only when asked.
    if (!window->isActiveWindow()) {
        window->activateWindow();
        QApplication::processEvents();
    }
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    // Sent, not posted: the application matches a key it is sent against
    // the shortcuts first, as it does a key from the window system.
    int key = Qt::Key_A + (QChar::fromLatin1(letter).toUpper().toLatin1() - 'A');
    QString text(QChar::fromLatin1(letter).toLower());
    QKeyEvent press(QEvent::KeyPress, key, Qt::AltModifier, text, repeated);
    QApplication::sendEvent(target, &press);
    if (WidgetOf(dialog.GetHandle()) == nullptr) return;
    QKeyEvent release(QEvent::KeyRelease, key, Qt::AltModifier, text, repeated);
    QApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window, &release);
}

void test::CloseWithCloseBox(Dialog& dialog) {
    // Only a window on the screen has a close box to press.
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window && window->isVisible()) window->close();
}

void test::ShowMinimized(Dialog& dialog) {
    if (QWidget* window = WidgetOf(dialog.GetHandle())) window->showMinimized();
}

void test::SetClientSize(Dialog& dialog, int width, int height) {
    if (QWidget* window = WidgetOf(dialog.GetHandle())) window->setFixedSize(width, height);
}

void test::Repaint(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window == nullptr) return;
    QImage image(window->size(), QImage::Format_ARGB32);
    window->render(&image);
}

bool test::ItemShowsWholeText(Dialog& dialog, int id) {
    QWidget* widget = ItemWidget(dialog, id);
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

std::vector<int> test::TabOrder(Dialog& dialog) {
    std::vector<int> ids;
    QWidget* window = WidgetOf(dialog.GetHandle());
    if (window == nullptr) return ids;
    QWidget* widget = window->nextInFocusChain();
    while (widget != window) {
        int id = ItemId(dialog, widget);
        if (id != 0 && (widget->focusPolicy() & Qt::TabFocus)) ids.push_back(id);
        widget = widget->nextInFocusChain();
    }
    return ids;
}

int test::FocusedItemId(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    return window && window->focusWidget() ? ItemId(dialog, window->focusWidget()) : 0;
}

bool test::IsShown(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    return window && window->isVisible();
}

bool test::HasWindowIcon(Dialog& dialog) {
    QWidget* window = WidgetOf(dialog.GetHandle());
    return window && !window->windowIcon().isNull();
}

} // namespace dialogs
