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
#include "gui/platform_identifier.h"
#include "gui/sign_in_page.h"
#include "gui/sign_up_page.h"
#include "net/api_client.h"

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

void MainWindow::_restore_session() {
    std::optional<UserRecord> stored;
    QString stored_device;
    try {
        stored_device = cfg->get_device_id().value_or(QString());
        stored = cfg->get_user();
    } catch (const std::exception& e) {
        // Without a readable credential store nobody can be restored: a session without its
        // device ID could neither sync nor take its device off the service at sign-out. Say why
        // rather than pretending the user was never signed in.
        qCWarning(lcGui, "start-up restore: the credential store cannot be read: %s",
                  qUtf8Printable(one_line(describe_failure(e))));
        show_page(QStringLiteral("sign_in"));
        QMessageBox::warning(this, QStringLiteral("Credential Store"),
                             QStringLiteral("Could not read the stored sign-in:\n") +
                                 describe_failure(e));
        return;
    }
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
    on_refresh();

    bool connected = false;
    if (!device_id.isEmpty()) {
        try {
            on_connect();
            connected = true;
        } catch (const CredentialFilesError& e) {
            _ask_to_sign_in_again(e.message());
            return;
        } catch (const std::exception&) {
            main_page()->net_status_label->setText(QStringLiteral("Could not connect MQTT"));
        }
    }
    // The connect step signs out by itself when the MQTT credentials are gone; timers for a
    // signed-out window would only fail on every tick.
    if (user.isEmpty())
        return;
    if (connected)
        _start_device_watch();
    _start_auto_refresh();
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

void MainWindow::on_sign_in(const QString& email_typed, const QString& password) {
    Json bundle;
    try {
        bundle = api->sign_in(email_typed, password);
        const QString username = text_member(bundle, "username");
        cfg->save_user(email_typed, username);
        cfg->save_ssl_creds(bundle);
        email = email_typed;
        user = username;
        // An ID the store could not give at start is asked for once more: registering anew
        // would leave this machine's earlier device on the service for good.
        if (device_id.isEmpty())
            set_device_id(cfg->get_device_id().value_or(QString()));
        if (!device_id.isEmpty())
            _keep_this_device(text_member(bundle, "password"));
        if (device_id.isEmpty()) {
            std::optional<QString> id = api->register_device(
                email, user, text_member(bundle, "password"), platform_identifier());
            if (!id || id->isEmpty())
                throw Error(QStringLiteral("the service returned no device ID"));
            cfg->set_device_id(*id);
            set_device_id(*id);
            _name_new_device(*id, text_member(bundle, "password"), _carried_alias);
        }
        show_page(QStringLiteral("main"));
        on_refresh();
        on_connect();
        if (user.isEmpty())
            return; // the connect step has signed out again
        _start_auto_refresh();
        _start_device_watch();
    } catch (const std::exception& e) {
        QStringList secrets = bundle_secrets(bundle);
        secrets.prepend(password);
        std::cout << one_line(describe_failure(e, secrets)).toStdString() << std::endl;
        QMessageBox::critical(this, QStringLiteral("Error"), sign_in_failure_text(e, secrets));
    }
}

void MainWindow::on_sign_up_request(const QString& first_name, const QString& last_name,
                                    const QString& email_typed, const QString& password) {
    try {
        QString request;
        std::optional<QString> message =
            api->sign_up_request(first_name, last_name, email_typed, password, &request);
        QMessageBox::information(this, QStringLiteral("Check Your Email"),
                                 message.value_or(QString()));
        sign_up_page()->show_verify(request);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("Signup Error"),
                              QStringLiteral("Could not request signup token:\n") +
                                  describe_for_box(e, {password}));
    }
}

void MainWindow::on_sign_up_verify(const QString& email_typed, const QString& token) {
    Json bundle;
    try {
        bundle = api->sign_up_verify(email_typed, token);
        const QString username = text_member(bundle, "username");
        cfg->save_user(email_typed, username);
        cfg->save_ssl_creds(bundle);
        email = email_typed;
        user = username;
        // A completed sign-up always registers this machine afresh, whatever was stored.
        std::optional<QString> id =
            api->register_device(email, user, text_member(bundle, "password"),
                                 normalised_platform(platform_identifier()));
        if (!id || id->isEmpty())
            throw Error(QStringLiteral("the service returned no device ID"));
        cfg->set_device_id(*id);
        set_device_id(*id);
        _name_new_device(*id, text_member(bundle, "password"), _carried_alias);
        sign_up_page()->reset();
        show_page(QStringLiteral("main"));
        _load_news();
        on_refresh();
        on_connect();
        if (user.isEmpty())
            return; // the connect step has signed out again
        _start_auto_refresh();
        _start_device_watch();
    } catch (const std::exception& e) {
        // The description may quote the token or the bundle: it is not printed, and shown
        // with them hidden.
        QStringList secrets = bundle_secrets(bundle);
        secrets.prepend(token);
        QMessageBox::critical(
            this, QStringLiteral("Verification Error"),
            code_step_failure_text(QStringLiteral("Could not complete signup"), e, secrets));
    }
}

void MainWindow::on_reset_request(const QString& email_typed) {
    try {
        api->forgot_password(email_typed);
    } catch (const std::exception& e) {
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
    if (!ok || token.isEmpty())
        return;

    ok = false;
    const QString new_password = QInputDialog::getText(this, QStringLiteral("Choose New Password"),
                                                       QStringLiteral("Enter your new password:"),
                                                       QLineEdit::Password, QString(), &ok);
    if (!ok || new_password.isEmpty())
        return;

    try {
        api->update_password(email_typed, token, new_password);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("Update Error"),
                              code_step_failure_text(QStringLiteral("Could not update password"),
                                                     e, {token, new_password}));
        return;
    }
    QMessageBox::information(this, QStringLiteral("Success"),
                             QStringLiteral("Your password has been updated.\nPlease sign in."));
    show_page(QStringLiteral("sign_in"));
}

void MainWindow::on_sign_out() {
    // While the credentials are still there to tell the service, and the client to unsubscribe.
    _leave_wormhole_quietly();
    if (mqtt)
        on_disconnect();
    // Removing the device on the service is best effort: without network or credentials the
    // local sign-out still goes ahead. Without a device ID there is nothing of this machine's
    // to remove, and the service is not asked at all.
    if (!device_id.isEmpty()) {
        try {
            const MqttCreds creds = cfg->require_mqtt_creds();
            api->remove_device(email, user, creds.password, device_id);
        } catch (const std::exception& e) {
            qCDebug(lcGui, "sign-out: the device stays on the service: %s",
                    qUtf8Printable(one_line(describe_failure(e))));
        }
    }
    _end_local_session();
}

void MainWindow::_end_local_session(bool keep_device) {
    _session_ending = false;
    // The next device of this machine is named as this one was.
    if (const QString alias = _own_alias(); !alias.isEmpty())
        _carried_alias = alias;
    const QString kept_device = keep_device ? device_id : QString();
    // A wormhole still open here (the login was refused, so the service cannot be told) must
    // not outlive the session into the next user's.
    _close_wormhole_locally();
    _offer_wormholes(false);
    if (mqtt)
        on_disconnect();
    dispose_timer(_refresh_timer);
    dispose_timer(_device_timer);

    // The account and device are forgotten even when the store cannot be wiped: the user asked
    // to leave, and the device may already be gone from the service. What is left behind in the
    // store is reported, because a restart would otherwise bring the old sign-in back.
    bool wiped = true;
    QString wipe_failure;
    try {
        cfg->clear_all();
        if (!kept_device.isEmpty())
            cfg->set_device_id(kept_device);
    } catch (const std::exception& e) {
        wiped = false;
        wipe_failure = describe_failure(e);
        qCWarning(lcGui, "the stored sign-in could not be cleared: %s",
                  qUtf8Printable(one_line(wipe_failure)));
    }
    email.clear();
    user.clear();
    set_device_id(QString());
    // The next person at this screen does not find the password typed for this session.
    sign_in_page()->p->clear();
    show_page(QStringLiteral("sign_in"));

    if (!wiped)
        QMessageBox::critical(this, QStringLiteral("Sign Out Error"),
                              QStringLiteral("Could not clear the stored sign-in:\n") +
                                  wipe_failure);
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
    restart_refresh_timer(*this, _refresh_timer, &MainWindow::on_refresh);
}

void MainWindow::_start_device_watch() {
    restart_refresh_timer(*this, _device_timer, &MainWindow::_check_device_still_registered);
}

void MainWindow::_check_device_still_registered() {
    bool refused = false;
    try {
        const MqttCreds creds = cfg->require_mqtt_creds();
        const QList<Json> devices = api->get_devices(email, user, creds.password);
        QSet<QString> ids;
        for (const Json& record : devices)
            ids.insert(text_member(record, "device_id"));
        if (!ids.contains(device_id)) {
            _session_ending = true;
            QMessageBox::warning(this, QStringLiteral("Session Ended"),
                                 QStringLiteral("Device removed on server; signing out."));
            on_sign_out();
        }
    } catch (const std::exception& e) {
        // Unreachable service or a garbled list: the next tick tries again. A refused login
        // would be refused on every tick, and ends the session instead.
        refused = is_refused_login(e);
        if (!refused)
            qCDebug(lcGui, "device watch: %s; the next tick tries again",
                    qUtf8Printable(one_line(describe_failure(e))));
    }
    if (refused)
        _on_login_refused();
}

} // namespace tandrel
