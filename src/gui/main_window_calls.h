/*
 * Each call pairs a work, run away from the GUI thread by one of the window's three queues, with a
 * then that takes its result back on the GUI thread. What the work needs travels inside its
 * lambda, as a shared client or store, and in_scope wraps the then so that an answer to an ended
 * session is dropped. _call_with_password chains two queues: the keyring gives the password, and
 * only then is the service asked.
 */
#pragma once

// The window's calls off the GUI thread: the bodies of MainWindow's _call_* templates, for the
// handler files that use them.
#include <memory>
#include <utility>

#include "core/config_manager.h"
#include "gui/call_queue.h"
#include "gui/main_window.h"
#include "net/api_client.h"

namespace tandrel {

namespace window_calls {

// then(result) on the GUI thread unless the call's session has ended since (or, for the
// window's own calls, always while the window lives).
template <typename Then>
auto in_scope(MainWindow* w, MainWindow::CallScope scope, Then then) {
    // The session number is copied when the call is asked for, not when it answers: a call made in
    // session 3 is dropped once _end_local_session has counted on to 4. A dropped then runs no
    // part of its body, so flags it would have cleared are reset by _end_local_session.
    return [w, scope, session = w->_session, then = std::move(then)](auto result) mutable {
        if (scope == MainWindow::CallScope::Session && session != w->_session)
            return;
        then(std::move(result));
    };
}

} // namespace window_calls

template <typename Work, typename Then>
void MainWindow::_call_service(Work work, Then then, CallScope scope) {
    // The call shares ownership of its client, so _use_service can replace _api_shared while it
    // waits. abort is held though the work does not read it: the client gets only the flag's raw
    // pointer.
    _service_calls->run(
        [api = _api_shared, abort = _service_calls->abort_flag(), work = std::move(work)]() mutable {
            return work(*api);
        },
        window_calls::in_scope(this, scope, std::move(then)));
}

template <typename Work, typename Then>
void MainWindow::_call_keyring(Work work, Then then, CallScope scope) {
    _keyring_calls->run([store = _cfg_shared, work = std::move(work)]() mutable { return work(*store); },
                        window_calls::in_scope(this, scope, std::move(then)));
}

template <typename Work, typename Then>
void MainWindow::_call_config(Work work, Then then, CallScope scope) {
    _config_calls->run(std::move(work), window_calls::in_scope(this, scope, std::move(then)));
}

template <typename Work, typename Then>
void MainWindow::_call_with_password(Work work, Then then, CallScope scope) {
    _call_keyring(
        [](ConfigManager& store) { return store.require_mqtt_creds().password; },
        [this, scope, work = std::move(work), then = std::move(then)](
            CallResult<QString> password) mutable {
            using R = std::invoke_result_t<Work&, APIClient&, const QString&>;
            using Value = std::conditional_t<std::is_void_v<R>, Done, R>;
            // The service is not asked without a password. get() throws the keyring's failure
            // again so that it can be handed on as a failure of the type the then expects, with
            // Done standing for void.
            if (password.failed()) {
                try {
                    password.get();
                } catch (...) {
                    then(CallResult<Value>::failure(std::current_exception()));
                }
                return;
            }
            _call_service(
                [work = std::move(work), secret = password.get()](APIClient& api) mutable {
                    return work(api, secret);
                },
                std::move(then), scope);
        },
        scope);
}

} // namespace tandrel
