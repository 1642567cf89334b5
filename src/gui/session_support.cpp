#include "gui/session_support.h"

#include <QMessageBox>
#include <QTimer>

#include "core/errors.h"
#include "gui/main_window.h"

namespace tandrel {

void dispose_timer(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

MqttCreds require_mqtt_creds(const ConfigManager& cfg) {
    std::optional<MqttCreds> creds = cfg.get_mqtt_creds();
    if (!creds)
        throw Error(QStringLiteral("MQTT credentials missing; please sign in again"));
    return *creds;
}

void end_local_session(MainWindow& window) {
    if (window.mqtt)
        window.on_disconnect();
    dispose_timer(window._refresh_timer);
    dispose_timer(window._device_timer);

    // The account and device are forgotten even when the store cannot be wiped: the user asked
    // to leave, and the device may already be gone from the service. What is left behind in the
    // store is reported, because a restart would otherwise bring the old sign-in back.
    bool wiped = true;
    QString wipe_failure;
    try {
        window.cfg->clear_all();
    } catch (const std::exception& e) {
        wiped = false;
        wipe_failure = describe_failure(e);
    }
    window.email.clear();
    window.user.clear();
    window.device_id.clear();
    window.show_page(QStringLiteral("sign_in"));

    if (!wiped)
        QMessageBox::critical(&window, QStringLiteral("Sign Out Error"),
                              QStringLiteral("Could not clear the stored sign-in:\n") +
                                  wipe_failure);
}

QString describe_failure(const std::exception& failure, const QStringList& secrets) {
    QString text = QString::fromUtf8(failure.what());
    for (const QString& secret : secrets) {
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("[hidden]"));
    }
    return text;
}

QString one_line(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace tandrel
