#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "e2e/desktop.h"
#include "e2e/layout.h"
#include "e2e/processes.h"
#include "e2e/service.h"
#include "e2e/topic_monitor.h"

// One end-to-end scenario's world: a service, the computers, the test's own subscriber on the
// account's topic, and the user's steps through tandrel's window. Everything it starts is ended
// when it is destroyed, also after a failed check; after a failure it first takes a picture of
// every screen and keeps its folder (logs, pictures) for a look, and says where.
namespace tandrel::e2e {

struct Account {
    QString first_name = QStringLiteral("Ada");
    QString last_name = QStringLiteral("Lovelace");
    QString email;
    QString password;
};
// A new account with an address of its own.
Account new_account();

// What a signed-in computer keeps in its credential store.
struct Stored {
    QString email;
    QString username;
    QString device_id;
    QString mqtt_password;
};

class Scenario {
public:
    Scenario();
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    QString root() const { return dir_.path(); }
    ProcessGroup& processes() { return processes_; }
    Service& service() { return service_; }
    Layout& layout() { return layout_; }
    TopicMonitor& monitor() { return monitor_; }

    // Starts the service. Empty, or what went wrong.
    QString start_service();
    // Starts a computer (display, bus, keyring); the first one also measures the window's
    // layout. Null with *error set when that fails.
    Desktop* add_desktop(const QString& name, QString* error);

    // The user's steps in tandrel's window. Each returns empty, or what went wrong.
    // Sign-up with the mailed code, from the sign-in page to a registered device.
    QString sign_up(Desktop& d, const Account& account);
    // Sign-in from the sign-in page to a registered device.
    QString sign_in(Desktop& d, const Account& account);

    // The computer's stored sign-in, when complete.
    std::optional<Stored> stored(Desktop& d);
    // Starts the test's subscriber on the user topic with the signed-in computer's broker login
    // (its certificate files and stored MQTT password) and a client ID of its own.
    QString start_monitor(Desktop& signed_in);
    QString user_topic() const { return user_topic_; }

    // The live clipboard messages that the monitor saw from index `from` on.
    QList<SyncMessage> sync_messages(qsizetype from = 0) const;

    // Text for a failure message: the open boxes of each computer and the end of the logs.
    QString diagnose();

private:
    QString wait_signed_in(Desktop& d, const QString& error_box);

    QTemporaryDir dir_;
    ProcessGroup processes_;
    Service service_;
    Layout layout_;
    TopicMonitor monitor_;
    QString user_topic_;
    std::vector<std::unique_ptr<Desktop>> desktops_;
};

} // namespace tandrel::e2e
