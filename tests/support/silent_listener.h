#pragma once

#include <QString>

// A TCP listener on 127.0.0.1 that lets no connection through: its accept queue (backlog 0)
// holds one connection that is never accepted, so the kernel drops every further SYN and a
// connect() to it waits until the kernel gives up (about two minutes), as behind a firewall
// that drops, at a stale address or on a network without uplink. No firewall rights needed.
//
//   SilentListener hole;
//   QVERIFY2(hole.ok(), qPrintable(hole.error()));
//   ... connect to 127.0.0.1:hole.port() ...
//   QTRY_VERIFY(hole.pending_connects() > 0);   // the client is now stuck in its connect
namespace tandrel::test {

class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    quint16 port() const { return port_; }

    // Connection attempts to this port that still wait for an answer (SYN sent, from the
    // kernel's table of this machine's TCP sockets).
    int pending_connects() const;

    // Opens up: takes the queued connection off the queue so that the SYNs that waiting clients
    // send again get through, accepts them, and waits up to timeout_ms until `count` of them
    // have come and been closed by their clients. True when they have.
    bool let_in_and_see_closed(int count, int timeout_ms);

private:
    int listener_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
    QString error_;
};

} // namespace tandrel::test
