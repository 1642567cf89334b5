// The least a Qt Widgets window with text costs: the clipboard poll of bench_idle_reference in a
// window with a label, a line edit and a button, shown. bench_clipboard_latency runs it beside
// the reference, so the resident memory that any program with such a window needs is printed as
// a multiple of the reference's too: a floor no Widgets client can go below.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Email:")));
    layout->addWidget(new QLineEdit);
    layout->addWidget(new QPushButton(QStringLiteral("Sign In")));
    window.resize(480, 640);
    window.show();
    QString last = QGuiApplication::clipboard()->text();
    QTimer poll;
    poll.setInterval(500);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QString text = QGuiApplication::clipboard()->text();
        if (text != last)
            last = std::move(text);
    });
    poll.start();
    return app.exec();
}
