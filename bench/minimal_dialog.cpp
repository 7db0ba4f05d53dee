// The start-up benchmark's baseline: a dialog written straight against Qt
// Widgets, with what the demos' dialog has (ten labels, ten edit boxes, two
// push buttons, a fixed size, a caption) and nothing of our class library,
// resource tables or kernel layer. Runs until it is closed.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle("MinimalDialog");
    dialog.setFixedSize(366, 244);
    // Two columns of five rows, in pixels near the demos' dialog units.
    for (int i = 0; i < 10; ++i) {
        int x = i < 5 ? 24 : 202;
        int y = 22 + 36 * (i % 5);
        auto* label = new QLabel(QString("Membro%1:").arg(i + 1), &dialog);
        label->setGeometry(x, y, 52, 18);
        auto* edit = new QLineEdit(&dialog);
        edit->setGeometry(x + 54, y - 3, 75, 20);
    }
    auto* create = new QPushButton("&Criar Thread", &dialog);
    create->setGeometry(24, 197, 75, 23);
    auto* show = new QPushButton("&Exibir Dados", &dialog);
    show->setGeometry(103, 197, 75, 23);
    return dialog.exec();
}
