#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QtTest>

#include "gui/main_window.h"

namespace tandrel::test {

// The window's handlers call the service and the keyring off the GUI thread and go on when the
// answers come: this waits (handling events, boxes included) until no call is under way any
// more, so that whatever a handler started has run to its end. False on timeout.
inline bool settle(MainWindow& w, int timeout_ms = 30000) {
    return QTest::qWaitFor(
        [&w] {
            QCoreApplication::processEvents();
            return w.calls_under_way() == 0;
        },
        timeout_ms);
}

// Runs the connect step and waits for its outcome (and the steps after it).
inline MainWindow::ConnectOutcome connect_and_wait(MainWindow& w, int timeout_ms = 30000) {
    auto got = std::make_shared<std::optional<MainWindow::ConnectOutcome>>();
    w.on_connect([got](const MainWindow::ConnectOutcome& outcome) { *got = outcome; });
    if (!QTest::qWaitFor([&got] { return got->has_value(); }, timeout_ms))
        return {std::make_exception_ptr(std::runtime_error("the connect step never ended")), false};
    if (!settle(w, timeout_ms))
        return {std::make_exception_ptr(std::runtime_error("calls still under way")), false};
    return **got;
}

} // namespace tandrel::test
