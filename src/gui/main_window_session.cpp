// Account flows: sign-in, sign-up, password reset, sign-out, start-up restore and the timers.
#include "gui/main_window.h"

namespace tandrel {

void MainWindow::on_sign_in(const QString&, const QString&) {}
void MainWindow::on_sign_up_request(const QString&, const QString&, const QString&,
                                    const QString&) {}
void MainWindow::on_sign_up_verify(const QString&, const QString&) {}
void MainWindow::on_reset_request(const QString&) {}
void MainWindow::on_sign_out() {}
void MainWindow::_start_auto_refresh() {}
void MainWindow::_start_device_watch() {}
void MainWindow::_check_device_still_registered() {}
void MainWindow::_restore_session() {}

} // namespace tandrel
