// The tandrel executable: one copy per user, the main window, the activation server.
#include <QApplication>
#include <QLockFile>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/stall_probe.h"
#include "app/startup.h"
#include "core/credential_store.h"
#include "gui/activation_library.h"
#include "gui/single_instance.h"
#include "sync/clipboard_access.h"
#include "transfer/file_transfer.h"

int main(int argc, char** argv) {
    using namespace tandrel;

#ifdef __GLIBC__
    // A clipboard text of a megabyte passes through several buffers of its size (each poll's
    // read, the message, the MQTT packet). glibc serves such buffers from its own mapping
    // only until the first one is freed, then raises the bound to that size and keeps them in
    // its heaps, where they stayed resident long after the text had gone: some 25 MiB after one
    // such text. A bound set here stays, and every large buffer goes back to the system when it
    // is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

    // Taken before anything else exists. A 30 ms stale time lets a lock left by a copy that
    // no longer runs be taken over at once; a running holder keeps its lock however old.
    QLockFile lock(single_instance::lock_path());
    lock.setStaleLockTime(30);
    if (!lock.tryLock(100)) {
        activation_library::notify_running_instance();
        return 0;
    }

    // The keyring is opened on a thread of its own while the window is built; the window's
    // restore of the session is its first real use.
    credential_store::prepare();
    // Before the application: on some Wayland desktops it picks Qt's platform.
    choose_clipboard_access();
    QApplication app(argc, argv);
    std::unique_ptr<MainWindow> window = open_main_window();
    if (!window)
        return 1;
    activation_library::start_activation_server(window.get());
    start_stall_probe_if_asked(window.get());
    const int code = app.exec();
    // Transfers under way are not waited for: the window goes (no notification reaches it any
    // more), and the process ends without the libraries' exit-time clean-up under their feet.
    window.reset();
    lock.unlock();
    return end_process_without_waiting(code);
}
