/*
 * Forwards the activation calls to a library opened on first use, through a table of function
 * pointers that is filled once and then shared.
 */
#include "gui/activation_library.h"

#include "gui/activation/activation.h"
#include "gui/logging.h"
#include "gui/private_library.h"

namespace tandrel::activation_library {

namespace {

struct Functions {
    decltype(&tandrel_activation_notify) notify = nullptr;
    decltype(&tandrel_activation_start) start = nullptr;
};

// Opened once; both entries stay null where the library cannot serve.
const Functions& functions() {
    // The outcome is kept for the whole process, so a failed opening is neither retried nor logged
    // again.
    static const Functions opened = [] {
        Functions f;
        RunTimeLibrary library = open_private_library("libtandrel-activation.so");
        library.resolve("tandrel_activation_notify", f.notify);
        library.resolve("tandrel_activation_start", f.start);
        if (library.problem().empty())
            return f;
        qCWarning(lcGui, "no single-instance activation: %s", library.problem().c_str());
        // One missing function discards both, so activation works as a whole or not at all.
        return Functions{};
    }();
    return opened;
}

} // namespace

void notify_running_instance() {
    if (functions().notify)
        functions().notify();
}

void start_activation_server(QWidget* window) {
    if (functions().start)
        functions().start(window);
}

} // namespace tandrel::activation_library
