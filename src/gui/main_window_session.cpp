// Account flows: sign-in, sign-up, password reset, sign-out, start-up restore, the timers, and
// the ways a session ends.
#include "gui/main_window.h"

#include <iostream>

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSet>
#include <QTimer>

#include "core/config_manager.h"
#include "core/errors.h"
#include "gui/failure_description.h"
#include "gui/logging.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "gui/platform_identifier.h"
#include "gui/sign_in_page.h"
#include "gui/sign_up_page.h"
#include "net/api_client.h"
#include "sync/account_encryption.h"

namespace tandrel {

namespace {

QString text_member(const Json& object, const char* name) {
    return QString::fromStdString(object.at(name).get<std::string>());
}

// The secrets of a credential bundle, for keeping them out of any description shown or printed.
QStringList bundle_secrets(const Json& bundle) {
    QStringList secrets;
    if (!bundle.is_object())
        return secrets;
    for (const char* name : {"password", "key", "cert", "ca"}) {
        auto it = bundle.find(name);
        if (it != bundle.end() && it->is_string())
            secrets << QString::fromStdString(it->get<std::string>());
    }
    return secrets;
}

// Stops a held timer, hands it over for deferred deletion (safe from inside its own tick) and
// forgets it.
void dispose_timer(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

// The service's answer to a device call whose login it no longer takes.
bool is_refused_login(const std::exception& failure) {
    const auto* api_failure = dynamic_cast<const ApiError*>(&failure);
    return api_failure && api_failure->kind() == ApiError::Kind::HttpStatus &&
           api_failure->status() == 401;
}

} // namespace

void MainWindow::set_device_id(const QString& id) {
    device_id = id;
    main_page()->set_device_id(id);
}

namespace {

struct StoredSignIn {
    QString device;
    std::optional<UserRecord> user;
};

} // namespace

void MainWindow::_restore_session() {
    // Read off the GUI thread: the window shows, and answers a second start, while the keyring
    // is asked. The sign-in page stays current until the answer chooses a page.
    _call_keyring(
        [](ConfigManager& store) {
            StoredSignIn stored;
            stored.device = store.get_device_id().value_or(QString());
            stored.user = store.get_user();
            return stored;
        },
        [this](CallResult<StoredSignIn> result) {
            StoredSignIn stored;
            try {
                stored = std::move(result.get());
            } catch (const std::exception& e) {
                // Without a readable credential store nobody can be restored: a session
                // without its device ID could neither sync nor take its device off the service
                // at sign-out. Say why rather than pretending the user was never signed in.
                qCWarning(lcGui, "start-up restore: the credential store cannot be read: %s",
                          qUtf8Printable(one_line(describe_failure(e))));
                show_page(QStringLiteral("sign_in"));
                QMessageBox::warning(this, QStringLiteral("Credential Store"),
                                     QStringLiteral("Could not read the stored sign-in:\n") +
                                         describe_failure(e));
                return;
            }
            _continue_restore(stored.device, stored.user);
        });
}

void MainWindow::_continue_restore(const QString& stored_device,
                                   const std::optional<UserRecord>& stored) {
    set_device_id(stored_device);
    if (!stored) {
        show_page(QStringLiteral("sign_in"));
        return;
    }
    // Settings damaged since the last run were kept aside and the certificate paths with them:
    // this device can only come back through a new sign-in, which keeps its device ID.
    if (const QString damaged = ConfigManager::take_recovery_note(); !damaged.isEmpty()) {
        _ask_to_sign_in_again(damaged);
        return;
    }

    email = stored->email;
    user = stored->username;
    show_page(QStringLiteral("main"));
    on_refresh([this] {
        if (device_id.isEmpty()) {
            if (!user.isEmpty())
                _start_auto_refresh();
            return;
        }
        on_connect([this](const ConnectOutcome& outcome) {
            const bool connected = !outcome.failure;
            if (outcome.failure) {
                try {
                    std::rethrow_exception(outcome.failure);
                } catch (const CredentialFilesError& e) {
                    _ask_to_sign_in_again(e.message());
                    return;
                } catch (const std::exception&) {
                    main_page()->net_status_label->setText(
                        QStringLiteral("Could not connect MQTT"));
                }
            }
            // The connect step signs out by itself when the MQTT credentials are gone; timers
            // for a signed-out window would only fail on every tick.
            if (user.isEmpty())
                return;
            if (connected)
                _start_device_watch();
            _start_auto_refresh();
            // A service that could not be reached is asked again until it answers; the device
            // watch, which a connected restore starts, follows the connection then.
            if (!connected && outcome.unreachable) {
                _watch_after_connect = true;
                _retry_connect_later();
            }
        });
    });
}

void MainWindow::_ask_to_sign_in_again(const QString& why) {
    qCWarning(lcGui, "start-up restore: the stored sign-in cannot be used: %s",
              qUtf8Printable(one_line(why)));
    email.clear();
    user.clear();
    show_page(QStringLiteral("sign_in"));
    QMessageBox::warning(this, QStringLiteral("Sign In Again"),
                         QStringLiteral("This device's stored sign-in cannot be used:\n%1\n\n"
                                        "Please sign in again.")
                             .arg(why));
}

namespace {

// The ID a registration answered with; none is a failure of the flow that asked.
QString registered_id(const std::optional<QString>& id) {
    if (!id || id->isEmpty())
        throw Error(QStringLiteral("the service returned no device ID"));
    return *id;
}

} // namespace

void MainWindow::on_sign_in(const QString& email_typed, const QString& password) {
    if (!_begin_action("sign_in"))
        return;
    auto bundle = std::make_shared<Json>();
    // Every failure of the sequence ends here, whichever step it came from.
    auto failed = [this, password, bundle](std::exception_ptr failure) {
        _end_action("sign_in");
        QStringList secrets = bundle_secrets(*bundle);
        secrets.prepend(password);
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::cout << one_line(describe_failure(e, secrets)).toStdString() << std::endl;
            text = sign_in_failure_text(e, secrets);
        } catch (...) {
            text = QStringLiteral("Could not sign in.");
        }
        QMessageBox::critical(this, QStringLiteral("Error"), text);
    };
    // The steps after the device is known: the main page, refresh, connect, timers.
    auto signed_in = [this, failed] {
        show_page(QStringLiteral("main"));
        on_refresh([this, failed] {
            on_connect([this, failed](const ConnectOutcome& outcome) {
                if (outcome.failure) {
                    failed(outcome.failure);
                    return;
                }
                _end_action("sign_in");
                if (user.isEmpty())
                    return; // the connect step has signed out again
                _start_auto_refresh();
                _start_device_watch();
            });
        });
    };

    _call_service(
        [email_typed, password](APIClient& client) { return client.sign_in(email_typed, password); },
        [this, email_typed, bundle, failed, signed_in](CallResult<Json> answer) {
            QString username;
            try {
                *bundle = answer.get();
                username = text_member(*bundle, "username");
            } catch (const std::exception&) {
                failed(std::current_exception());
                return;
            }
            _call_keyring(
                [email_typed, username, bundle = *bundle](ConfigManager& store) {
                    store.save_user(email_typed, username);
                    store.save_ssl_creds(bundle);
                    // An ID the store could not give at start is asked for once more:
                    // registering anew would leave this machine's earlier device on the
                    // service for good.
                    return store.get_device_id().value_or(QString());
                },
                [this, email_typed, username, bundle, failed,
                 signed_in](CallResult<QString> stored_id) {
                    try {
                        stored_id.get();
                    } catch (const std::exception&) {
                        failed(std::current_exception());
                        return;
                    }
                    email = email_typed;
                    user = username;
                    if (device_id.isEmpty())
                        set_device_id(stored_id.get());
                    QString mqtt_password;
                    try {
                        mqtt_password = text_member(*bundle, "password");
                    } catch (const std::exception&) {
                        failed(std::current_exception());
                        return;
                    }
                    if (!device_id.isEmpty()) {
                        _keep_this_device(mqtt_password, failed, signed_in);
                        return;
                    }
                    _register_device(mqtt_password, platform_identifier(), failed,
                                     [this, mqtt_password, signed_in] {
                                         _name_new_device(device_id, mqtt_password, _carried_alias,
                                                          signed_in);
                                     });
                });
        });
}

void MainWindow::_register_device(const QString& mqtt_password, const QString& operating_system,
                                  std::function<void(std::exception_ptr)> failed,
                                  std::function<void()> registered) {
    _call_service(
        [email = email, user = user, mqtt_password, operating_system](APIClient& client) {
            return registered_id(
                client.register_device(email, user, mqtt_password, operating_system));
        },
        [this, failed, registered](CallResult<QString> id) {
            if (id.failed()) {
                try {
                    id.get();
                } catch (...) {
                    failed(std::current_exception());
                }
                return;
            }
            _call_keyring([new_id = id.get()](ConfigManager& store) { store.set_device_id(new_id); },
                          [this, failed, registered, new_id = id.get()](CallResult<Done> stored) {
                              try {
                                  stored.get();
                              } catch (...) {
                                  failed(std::current_exception());
                                  return;
                              }
                              set_device_id(new_id);
                              registered();
                          });
        });
}

namespace {

// A sign-up request's answer: the service's message and the request's number.
struct SignUpRequested {
    std::optional<QString> message;
    QString request;
};

} // namespace

void MainWindow::on_sign_up_request(const QString& first_name, const QString& last_name,
                                    const QString& email_typed, const QString& password) {
    if (!_begin_action("sign_up_request"))
        return;
    _call_service(
        [first_name, last_name, email_typed, password](APIClient& client) {
            SignUpRequested requested;
            requested.message = client.sign_up_request(first_name, last_name, email_typed, password,
                                                       &requested.request);
            return requested;
        },
        [this, password](CallResult<SignUpRequested> answer) {
            _end_action("sign_up_request");
            try {
                const SignUpRequested& requested = answer.get();
                QMessageBox::information(this, QStringLiteral("Check Your Email"),
                                         requested.message.value_or(QString()));
                sign_up_page()->show_verify(requested.request);
            } catch (const std::exception& e) {
                QMessageBox::critical(this, QStringLiteral("Signup Error"),
                                      QStringLiteral("Could not request signup token:\n") +
                                          describe_for_box(e, {password}));
            }
        },
        CallScope::Window);
}

void MainWindow::on_sign_up_verify(const QString& email_typed, const QString& token) {
    if (!_begin_action("sign_up_verify"))
        return;
    auto bundle_held = std::make_shared<Json>();
    auto failed = [this, token, bundle_held](std::exception_ptr failure) {
        _end_action("sign_up_verify");
        // The description may quote the token or the bundle: it is not printed, and shown
        // with them hidden.
        QStringList secrets = bundle_secrets(*bundle_held);
        secrets.prepend(token);
        QString text = QStringLiteral("Could not complete signup");
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = code_step_failure_text(text, e, secrets);
        } catch (...) {
        }
        QMessageBox::critical(this, QStringLiteral("Verification Error"), text);
    };
    _call_service(
        [email_typed, token](APIClient& client) {
            return client.sign_up_verify(email_typed, token);
        },
        [this, email_typed, failed, bundle_held](CallResult<Json> answer) {
            Json bundle;
            QString username;
            QString mqtt_password;
            try {
                bundle = answer.get();
                *bundle_held = bundle;
                username = text_member(bundle, "username");
            } catch (const std::exception&) {
                failed(std::current_exception());
                return;
            }
            _call_keyring(
                [email_typed, username, bundle](ConfigManager& store) {
                    store.save_user(email_typed, username);
                    store.save_ssl_creds(bundle);
                },
                [this, email_typed, username, bundle, failed](CallResult<Done> saved) {
                    QString mqtt_password;
                    try {
                        saved.get();
                        email = email_typed;
                        user = username;
                        mqtt_password = text_member(bundle, "password");
                    } catch (const std::exception&) {
                        failed(std::current_exception());
                        return;
                    }
                    // A completed sign-up always registers this machine afresh, whatever was
                    // stored.
                    _register_device(
                        mqtt_password, normalised_platform(platform_identifier()), failed,
                        [this, failed, mqtt_password] {
                            _name_new_device(
                                device_id, mqtt_password, _carried_alias, [this, failed] {
                                    sign_up_page()->reset();
                                    show_page(QStringLiteral("main"));
                                    _load_news();
                                    on_refresh([this, failed] {
                                        on_connect([this, failed](const ConnectOutcome& outcome) {
                                            if (outcome.failure) {
                                                failed(outcome.failure);
                                                return;
                                            }
                                            _end_action("sign_up_verify");
                                            if (user.isEmpty())
                                                return; // the connect step has signed out again
                                            _start_auto_refresh();
                                            _start_device_watch();
                                        });
                                    });
                                });
                        });
                });
        });
}

void MainWindow::on_reset_request(const QString& email_typed) {
    if (!_begin_action("reset_request"))
        return;
    _call_service(
        [email_typed](APIClient& client) { client.forgot_password(email_typed); },
        [this, email_typed](CallResult<Done> requested) {
            try {
                requested.get();
            } catch (const std::exception& e) {
                _end_action("reset_request");
                QMessageBox::critical(this, QStringLiteral("Reset Error"),
                                      QStringLiteral("Could not request reset token:\n") +
                                          describe_for_box(e));
                return;
            }

            bool ok = false;
            const QString token = QInputDialog::getText(
                this, QStringLiteral("Enter Reset Token"),
                QStringLiteral("A token was sent to your email.\nEnter the 6-digit code:"),
                QLineEdit::Normal, QString(), &ok);
            if (!ok || token.isEmpty()) {
                _end_action("reset_request");
                return;
            }

            ok = false;
            const QString new_password = QInputDialog::getText(
                this, QStringLiteral("Choose New Password"),
                QStringLiteral("Enter your new password:"), QLineEdit::Password, QString(), &ok);
            if (!ok || new_password.isEmpty()) {
                _end_action("reset_request");
                return;
            }

            _call_service(
                [email_typed, token, new_password](APIClient& client) {
                    client.update_password(email_typed, token, new_password);
                },
                [this, token, new_password](CallResult<Done> updated) {
                    _end_action("reset_request");
                    try {
                        updated.get();
                    } catch (const std::exception& e) {
                        QMessageBox::critical(
                            this, QStringLiteral("Update Error"),
                            code_step_failure_text(QStringLiteral("Could not update password"), e,
                                                   {token, new_password}));
                        return;
                    }
                    QMessageBox::information(
                        this, QStringLiteral("Success"),
                        QStringLiteral("Your password has been updated.\nPlease sign in."));
                    show_page(QStringLiteral("sign_in"));
                },
                CallScope::Window);
        },
        CallScope::Window);
}

void MainWindow::on_sign_out() {
    if (!_begin_action("sign_out"))
        return;
    // While the credentials are still there to tell the service, and the client to unsubscribe.
    _leave_wormhole_quietly();
    on_disconnect();
    // Removing the device on the service is best effort: without network or credentials the
    // local sign-out still goes ahead. Without a device ID there is nothing of this machine's
    // to remove, and the service is not asked at all.
    if (device_id.isEmpty()) {
        _end_local_session();
        return;
    }
    _call_with_password(
        [email = email, user = user, id = device_id](APIClient& client, const QString& password) {
            client.remove_device(email, user, password, id);
        },
        [this](CallResult<Done> removed) {
            try {
                removed.get();
            } catch (const std::exception& e) {
                qCDebug(lcGui, "sign-out: the device stays on the service: %s",
                        qUtf8Printable(one_line(describe_failure(e))));
            }
            _end_local_session();
        });
}

void MainWindow::_end_local_session(bool keep_device) {
    _session_ending = false;
    // The next device of this machine is named as this one was.
    if (const QString alias = _own_alias(); !alias.isEmpty())
        _carried_alias = alias;
    const QString kept_device = keep_device ? device_id : QString();
    // Results still due for this session are stale from here on, and what was under way for it
    // is not waited for.
    ++_session;
    _actions_under_way.clear();
    _refresh_under_way = _refresh_again = false;
    _watch_under_way = _members_under_way = false;
    _refresh_waiters.clear();
    // A wormhole still open here (the login was refused, so the service cannot be told) must
    // not outlive the session into the next user's.
    _close_wormhole_locally();
    _offer_wormholes(false);
    on_disconnect();
    // The key goes with the store's entries; the next account starts plain until it hears.
    _e2e->turned_off();
    _bad_box_logged = false;
    _show_e2e_state();
    dispose_timer(_refresh_timer);
    dispose_timer(_device_timer);

    // The account and device are forgotten at once, and the store wiped on its queue: a next
    // sign-in's writes queue behind the wipe. They are forgotten even when the store cannot be
    // wiped: the user asked to leave, and the device may already be gone from the service.
    // What is left behind in the store is reported, because a restart would otherwise bring the
    // old sign-in back.
    email.clear();
    user.clear();
    set_device_id(QString());
    // The next person at this screen does not find the password typed for this session.
    sign_in_page()->p->clear();
    show_page(QStringLiteral("sign_in"));
    _call_keyring(
        [kept_device](ConfigManager& store) {
            store.clear_all();
            if (!kept_device.isEmpty())
                store.set_device_id(kept_device);
        },
        [this](CallResult<Done> wiped) {
            try {
                wiped.get();
            } catch (const std::exception& e) {
                const QString failure = describe_failure(e);
                qCWarning(lcGui, "the stored sign-in could not be cleared: %s",
                          qUtf8Printable(one_line(failure)));
                QMessageBox::critical(this, QStringLiteral("Sign Out Error"),
                                      QStringLiteral("Could not clear the stored sign-in:\n") +
                                          failure);
            }
        },
        CallScope::Window);
}

void MainWindow::_on_login_refused() {
    // The broker and the device watch may both report the refusal; the second finds nobody
    // signed in.
    if (user.isEmpty() || _session_ending)
        return;
    qCWarning(lcGui, "the service refused this device's login; the session ends here");
    // The stored credentials are dead, so no removal is tried with them: it would only be
    // refused as well. The session ends before the box opens, so that no timer tick behind
    // the box can report the refusal a second time. The device is still on the service: the
    // next sign-in takes it up again rather than leaving it behind as a stranger.
    _end_local_session(true);
    QMessageBox::warning(this, QStringLiteral("Session Ended"),
                         QStringLiteral("The service no longer accepts this device's sign-in: "
                                        "the account's password may have been changed, or "
                                        "this device removed.\nPlease sign in again."));
}

namespace {
// A new start replaces the timer held before, so there is never more than one of each running.
template <typename Handler>
void restart_refresh_timer(MainWindow& window, QTimer*& held, Handler handler) {
    dispose_timer(held);
    held = new QTimer(&window);
    held->setInterval(REFRESH_INTERVAL);
    QObject::connect(held, &QTimer::timeout, &window, handler);
    held->start();
}
} // namespace

void MainWindow::_start_auto_refresh() {
    restart_refresh_timer(*this, _refresh_timer, &MainWindow::_on_refresh_tick);
}

void MainWindow::_start_device_watch() {
    restart_refresh_timer(*this, _device_timer, &MainWindow::_check_device_still_registered);
}

void MainWindow::_check_device_still_registered() {
    // A tick while the last check still waits for its answer asks nothing more.
    if (_watch_under_way)
        return;
    _watch_under_way = true;
    _call_with_password(
        [email = email, user = user](APIClient& client, const QString& password) {
            return client.get_devices(email, user, password);
        },
        [this](CallResult<QList<Json>> answer) {
            _watch_under_way = false;
            bool refused = false;
            try {
                QSet<QString> ids;
                for (const Json& record : answer.get())
                    ids.insert(text_member(record, "device_id"));
                if (!ids.contains(device_id)) {
                    _session_ending = true;
                    QMessageBox::warning(this, QStringLiteral("Session Ended"),
                                         QStringLiteral("Device removed on server; signing out."));
                    on_sign_out();
                }
            } catch (const std::exception& e) {
                // Unreachable service or a garbled list: the next tick tries again. A refused
                // login would be refused on every tick, and ends the session instead.
                refused = is_refused_login(e);
                if (!refused)
                    qCDebug(lcGui, "device watch: %s; the next tick tries again",
                            qUtf8Printable(one_line(describe_failure(e))));
            }
            if (refused)
                _on_login_refused();
        });
}

} // namespace tandrel
