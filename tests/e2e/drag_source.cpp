// A small window from which files are dragged, as a file manager would drag them: a press of
// the left button on it starts an X drag (XDND) of the files named on the command line, as
// file:// URLs, which the pointer then carries wherever xdotool moves it; the release drops
// them there. xdotool alone cannot start a drag, since a drag needs a source that serves it.
//
//   e2e_drag_source --at X,Y FILE...
//
// Prints "dropped" when the target took the files, "refused" otherwise, and exits 15 s later;
// it also exits unused after a minute.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class Source : public QWidget {
public:
    explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {
        setWindowTitle(QStringLiteral("Drag Source"));
        setFixedSize(120, 120);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || started_)
            return;
        started_ = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        // Out of the way of the boxes the drop brings; the process itself stays (see below).
        hide();
        std::printf("%s\n", action == Qt::CopyAction ? "dropped" : "refused");
        std::fflush(stdout);
        // The drag ends at the drop, but the target asks for the files' names only then (the
        // XDND selection, which this process serves): it has to stay a while, as a file manager
        // would.
        QTimer::singleShot(15000, qApp,
                           [action] { QApplication::exit(action == Qt::CopyAction ? 0 : 1); });
    }

private:
    QList<QUrl> urls_;
    bool started_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    QPoint at(0, 0);
    if (args.size() >= 2 && args.first() == QLatin1String("--at")) {
        const QStringList xy = args.at(1).split(QLatin1Char(','));
        if (xy.size() == 2)
            at = QPoint(xy.at(0).toInt(), xy.at(1).toInt());
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: e2e_drag_source --at X,Y FILE...\n");
        return 2;
    }
    QList<QUrl> urls;
    for (const QString& path : args)
        urls << QUrl::fromLocalFile(path);

    Source source(urls);
    source.move(at);
    source.show();
    QTimer::singleShot(60000, &app, [] { QApplication::exit(3); });
    return app.exec();
}
