#pragma once

#include <QClipboard>
#include <QGuiApplication>
#include <QString>
#include <QTimer>

// The least the written clipboard poll can cost: read the clipboard's text every 500 ms and
// compare it with the last one. Shared by the idle references.
class ClipboardPoll {
public:
    ClipboardPoll() : last_(QGuiApplication::clipboard()->text()) {
        timer_.setInterval(500);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QString text = QGuiApplication::clipboard()->text();
            if (text != last_)
                last_ = std::move(text);
        });
        timer_.start();
    }

private:
    QString last_;
    QTimer timer_;
};
