#pragma once

#include <QString>

#include <unistd.h>

class QLocalServer;
class QWidget;

// One running copy per user: the first copy holds a lock file and listens on a local socket;
// a later start finds the lock taken, sends "ACTIVATE" and exits.
namespace tandrel::single_instance {

// "tandrel_single_instance_<uid>": the base name of the lock and of the socket. The user's id
// keeps copies of different users on one machine apart, since the temporary folder and the
// local socket names may be shared by all of them.
// Inline: the activation library (gui/activation) uses these names too.
inline QString lock_name() {
    return QStringLiteral("tandrel_single_instance_") + QString::number(::getuid());
}
// The lock file in the user's temporary folder. Usable before any Qt application exists.
QString lock_path();
// The local server name (not a path).
inline QString socket_name() {
    return lock_name() + QStringLiteral("_socket");
}
// The only message of the local socket protocol: these 8 bytes, nothing else.
inline constexpr char ACTIVATE[] = "ACTIVATE";

// The three below are defined in the activation library (gui/activation), which the program
// opens through app/activation.h; tests may link it.

// Sends the activation message to a running copy if one answers within 500 ms. Never fails.
void notify_running_instance();

// Creates the local server as a child of the window, clears what a copy that died left behind
// and listens; only processes of the same user can connect. A failure to listen is not
// reported: the program then runs without activation. Each accepted connection is served by
// handle_conn.
QLocalServer* start_activation_server(QWidget* window);

// Serves the next pending connection: waits up to 500 ms for data and brings the window
// forward (showNormal, raise, activateWindow) when the data read is exactly "ACTIVATE".
void handle_conn(QLocalServer* server, QWidget* window);

} // namespace tandrel::single_instance
