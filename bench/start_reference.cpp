// The reference of bench_start_time: a bare Qt Widgets window of tandrel's size, shown at once.
// With --with-text it holds a label, a line edit and a button, the least a window with text
// needs (its first font and style work); bench_start_time prints that as a floor.
#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    const bool with_text = argc > 1 && std::strcmp(argv[1], "--with-text") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Reference"));
    window.resize(480, 640);
    if (with_text) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Email:")));
        layout->addWidget(new QLineEdit);
        layout->addWidget(new QPushButton(QStringLiteral("Sign In")));
    }
    window.show();
    return app.exec();
}
