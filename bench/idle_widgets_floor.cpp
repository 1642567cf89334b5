// The least a Qt Widgets window with text costs: the clipboard poll of bench_idle_reference in a
// window with a label, a line edit and a button, shown. bench_clipboard_latency runs it beside
// the reference, so the resident memory that any program with such a window needs is printed as
// a multiple of the reference's too: a floor no Widgets client can go below.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "clipboard_poll.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Email:")));
    layout->addWidget(new QLineEdit);
    layout->addWidget(new QPushButton(QStringLiteral("Sign In")));
    window.resize(480, 640);
    window.show();
    const ClipboardPoll poll;
    return app.exec();
}
