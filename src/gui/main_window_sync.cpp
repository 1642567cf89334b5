// Live clipboard sync: connecting, publishing and the receive rules.
#include "gui/main_window.h"

namespace tandrel {

void MainWindow::on_toggle_conn() {}
void MainWindow::on_connect() {}
void MainWindow::on_disconnect() {}
void MainWindow::publish_clip(const QString&) {}
void MainWindow::_actually_publish_clip() {}
void MainWindow::_on_mqtt_connected() {}
void MainWindow::_on_mqtt_disconnected() {}
void MainWindow::_on_remote_clip(const QString&) {}
QString MainWindow::user_topic() const { return {}; }

} // namespace tandrel
