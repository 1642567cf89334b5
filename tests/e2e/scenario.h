#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "e2e/desktop.h"
#include "e2e/layout.h"
#include "e2e/processes.h"
#include "e2e/service.h"
#include "e2e/topic_monitor.h"
#include "support/secret_scan.h"

// One end-to-end scenario's world: a service, the computers, the test's own subscriber on the
// account's topic, and the user's steps through tandrel's window. Everything it starts is ended
// when it is destroyed, also after a failed check; after a failure it first takes a picture of
// every screen and keeps its folder (logs, pictures) for a look, and says where. At its end no
// log of any program may hold a secret that went through it: typed passwords, mailed codes,
// MQTT passwords, private keys.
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

// How long a scenario watches the topic to see that no further message follows: ten polls of
// the clipboard monitor, plenty for a re-publication, which takes one poll and the debounce.
inline constexpr int QUIET_MS = 5000;

// Two computers signed in to one account, both connected (see Scenario::two_computers).
struct Pair {
    Desktop* a = nullptr;
    Desktop* b = nullptr;
    Account account;
    Stored stored_a;
    Stored stored_b;
    QString first_text; // copied on A at the start; both clipboards hold it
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

    // Computer `name`, when it is added, runs its programs as this user (Desktop::run_as).
    void run_computer_as(const QString& name, uid_t user) { users_.insert(name, user); }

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
    // (its certificate files and stored MQTT password), as a device of its own that it
    // registers first: the broker takes only registered devices' IDs. That device shows in the
    // account's device list after the computers' own.
    QString start_monitor(Desktop& signed_in);
    QString monitor_device_id() const { return monitor_device_id_; }
    QString user_topic() const { return user_topic_; }

    // The live clipboard messages that the monitor saw from index `from` on.
    QList<SyncMessage> sync_messages(qsizetype from = 0) const;
    // Waits until the monitor has seen (from index `from` on) a clipboard message from the
    // device with this text.
    bool wait_message(qsizetype from, const QString& device_id, const QString& text,
                      int timeout_ms = 30000);

    // How often the broker logged a connection of this client ID.
    int broker_connections(const QString& client_id) const;
    // How often the broker logged the end of a connection of this client ID.
    int broker_disconnections(const QString& client_id) const;

    // Clicks the Connect/Disconnect button of the computer's main page, where it lies once the
    // window has connected: the scenarios' service offers wormholes, so from the first
    // connection on the Wormhole button shows above the button and moves it down.
    QString click_connect_button(Desktop& d);

    // The service, and computers A and B running tandrel with nobody signed in. Empty, or
    // what went wrong.
    QString two_running(Desktop** a, Desktop** b);

    // The common start of the sync scenarios: the service, computers A and B running tandrel,
    // sign-up on A, sign-in on B with the same account, the test's subscriber on the account's
    // topic, and one text copied on A that B took over and published again, which shows both
    // connected and subscribed. Empty, or what went wrong.
    QString two_computers(Pair* pair);

    // A secret of the scenario's own (a wormhole ID, say) that no log may hold either.
    void add_secret(const QString& what, const QString& value) { secrets_.add(what, value); }

    // Text for a failure message: the open boxes of each computer and the end of the logs.
    QString diagnose();

private:
    QString wait_signed_in(Desktop& d, const QString& error_box);

    QTemporaryDir dir_;
    ProcessGroup processes_;
    Service service_;
    Layout layout_;
    TopicMonitor monitor_;
    QString monitor_device_id_;
    QString user_topic_;
    std::vector<std::unique_ptr<Desktop>> desktops_;
    QHash<QString, uid_t> users_;
    test::SecretLedger secrets_;
};

} // namespace tandrel::e2e
