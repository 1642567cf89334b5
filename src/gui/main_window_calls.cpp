// Calls off the GUI thread: what the handlers share to ask the service, the remote
// configuration and the keyring without waiting for them.
#include "gui/main_window_calls.h"

namespace tandrel {

int MainWindow::calls_under_way() const {
    return _service_calls->under_way() + _config_calls->under_way() +
           _keyring_calls->under_way();
}

bool MainWindow::_begin_action(const char* name) {
    const QString key = QString::fromLatin1(name);
    if (_actions_under_way.contains(key))
        return false;
    _actions_under_way.insert(key);
    return true;
}

void MainWindow::_end_action(const char* name) {
    _actions_under_way.remove(QString::fromLatin1(name));
}

} // namespace tandrel
