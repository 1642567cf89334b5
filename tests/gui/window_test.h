#pragma once

#include <QObject>
#include <QString>
#include <QtTest>

#include "window_fixture.h"

namespace tandrel::test {

// The test object of the window tests that run on WindowFixture: the fixture starts once; each
// test gets a fresh home and service and leaves them behind; without what the fixture needs
// (the Secret Service, mosquitto) every test is skipped with the reason. A test that needs more
// declares the slot again and calls this one from it.
class WindowTest : public QObject {
    Q_OBJECT

protected:
    WindowFixture fx;
    bool ready_ = false;
    QString why_;

protected Q_SLOTS:
    // Protected: a test that does more before or after calls these from its own.
    void initTestCase() { ready_ = fx.start(&why_); }
    void init() {
        if (!ready_)
            QSKIP(qPrintable(why_));
        fx.begin();
    }
    void cleanup() { fx.end(); }
};

} // namespace tandrel::test
