#pragma once

// The start most benchmarks share: two real clients of one account on a fresh local service.

#include <cstdio>

#include <QString>
#include <QTest>

#include "e2e/scenario.h"

namespace tandrel::bench {

struct TwoComputers {
    bool announce = true; // says what is being set up before it starts
    // Both X servers report their clipboard's changes, once the traffic of the start is over.
    bool watch_clipboard = false;
};

// Checks that this client build can run here, then starts the service and two computers,
// A signed up and B signed in. Empty, or what went wrong (with the scenario's diagnosis when
// the start failed).
inline QString start_two_computers(e2e::Scenario& s, e2e::Pair* p, TwoComputers how = {}) {
    if (const QString why = e2e::Service::client_build_unsuitable(); !why.isEmpty())
        return why;
    if (how.announce) {
        std::printf("setting up: service, two computers, sign-up on A, sign-in on B ...\n");
        std::fflush(stdout);
    }
    if (const QString why = s.two_computers(p); !why.isEmpty())
        return why + QStringLiteral("\n") + s.diagnose();
    if (how.watch_clipboard) {
        if (!p->a->x().watch_clipboard() || !p->b->x().watch_clipboard())
            return QStringLiteral("the X servers lack the XFixes extension");
        QTest::qWait(e2e::QUIET_MS);
    }
    return {};
}

// When a copy of `text` on A changed A's clipboard owner and when B's changed next, in
// nanoseconds as the X servers' events came (see start_two_computers' watch_clipboard); 0 for
// one that did not come.
struct CopyMoments {
    qint64 copied = 0;
    qint64 arrived = 0;
};

// Copies `text` on A and waits for both moments. Empty, or why the copy did not start.
inline QString time_copy(e2e::Pair& p, const QByteArray& text, CopyMoments* at) {
    p.a->x().drain_clipboard_changes();
    p.b->x().drain_clipboard_changes();
    if (const QString why = p.a->start_copy(text); !why.isEmpty())
        return why;
    at->copied = p.a->x().next_clipboard_change(10000);
    at->arrived = p.b->x().next_clipboard_change(30000);
    return {};
}

} // namespace tandrel::bench
