// The activation server and its client, in a library of their own (see activation.h): Qt
// Network and the Kerberos libraries it brings are loaded after the window is shown.
#include "gui/activation/activation.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "gui/single_instance.h"

namespace tandrel::single_instance {

namespace {
constexpr int CONNECT_WAIT_MS = 500;
constexpr int DATA_WAIT_MS = 500;
} // namespace

void notify_running_instance() {
    QLocalSocket socket;
    socket.connectToServer(socket_name(), QIODevice::WriteOnly);
    if (!socket.waitForConnected(CONNECT_WAIT_MS))
        return;
    socket.write(ACTIVATE, sizeof(ACTIVATE) - 1);
    socket.flush();
    socket.disconnectFromServer();
}

QLocalServer* start_activation_server(QWidget* window) {
    auto* server = new QLocalServer(window);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socket_name());
    server->listen(socket_name());
    QObject::connect(server, &QLocalServer::newConnection, window,
                     [server, window] { handle_conn(server, window); });
    return server;
}

void handle_conn(QLocalServer* server, QWidget* window) {
    QLocalSocket* conn = server->nextPendingConnection();
    if (!conn)
        return;
    if (conn->waitForReadyRead(DATA_WAIT_MS) &&
        conn->readAll() == QByteArray(ACTIVATE, sizeof(ACTIVATE) - 1)) {
        window->showNormal();
        window->raise();
        window->activateWindow();
    }
    // The server owns the connection; nothing else refers to it once it is done.
    QObject::connect(conn, &QLocalSocket::disconnected, conn, &QObject::deleteLater);
    conn->disconnectFromServer();
    if (conn->state() == QLocalSocket::UnconnectedState)
        conn->deleteLater(); // already gone: no disconnected signal will come
}

} // namespace tandrel::single_instance

extern "C" {

void tandrel_activation_notify() {
    tandrel::single_instance::notify_running_instance();
}

void tandrel_activation_start(QWidget* window) {
    tandrel::single_instance::start_activation_server(window);
}

} // extern "C"
