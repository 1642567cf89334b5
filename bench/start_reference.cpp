// The reference of the start figure: a bare Qt Widgets window of tandrel's size, shown at once.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Reference"));
    window.resize(480, 640);
    window.show();
    return app.exec();
}
