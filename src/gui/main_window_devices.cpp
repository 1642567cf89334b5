// The device list, the news line, renaming and removal.
#include "gui/main_window.h"

namespace tandrel {

void MainWindow::on_refresh() {}
void MainWindow::_load_news() {}
void MainWindow::on_rename_device(const QString&) {}
void MainWindow::on_remove_device(const QString&) {}

} // namespace tandrel
