#include "gui/activation_library.h"

#include <dlfcn.h>

#include "gui/activation/activation.h"
#include "gui/private_library.h"

namespace tandrel::activation_library {

namespace {

void* library() {
    static void* const opened = open_private_library("libtandrel-activation.so");
    return opened;
}

template <typename F> F* entry(const char* name) {
    return library() ? reinterpret_cast<F*>(dlsym(library(), name)) : nullptr;
}

} // namespace

void notify_running_instance() {
    if (auto* notify = entry<decltype(tandrel_activation_notify)>("tandrel_activation_notify"))
        notify();
}

void start_activation_server(QWidget* window) {
    if (auto* start = entry<decltype(tandrel_activation_start)>("tandrel_activation_start"))
        start(window);
}

} // namespace tandrel::activation_library
