#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

struct mosquitto;
struct mosquitto_message;

// The test's own subscriber on an account's user topic: it records every message the broker
// delivers there, so a scenario can count publications and read their exact payloads without
// asking the clients under test.
namespace tandrel::e2e {

// What a sync message on the topic says (read with Qt's JSON reader, independent of the
// program's own).
struct SyncMessage {
    bool valid = false; // a JSON object
    QString type;
    QString from;
    std::optional<QString> text;
};
SyncMessage parse_sync_message(const QByteArray& payload);

class TopicMonitor {
public:
    struct Login {
        QString host;
        int port = 0;
        QString ca_file;
        QString cert_file;
        QString key_file;
        QString username;
        QString password;
        QString client_id; // a registered device of the login: the broker takes no other ID
    };
    struct Message {
        QByteArray payload;
        bool retained = false; // replayed at subscription, not published just now
        qint64 received_ns = 0; // steady clock (ns since its epoch)
    };

    TopicMonitor();
    ~TopicMonitor();
    TopicMonitor(const TopicMonitor&) = delete;
    TopicMonitor& operator=(const TopicMonitor&) = delete;

    // Connects with the login's client ID and subscribes at QoS 1; returns once the
    // subscription is granted. Empty, or what went wrong. Reconnects (and subscribes again) by
    // itself after a loss.
    QString start(const Login& login, const QString& topic);
    // Connects anew with the same login (after a broker restart), trying for up to timeout_ms.
    // Messages seen so far are kept. Empty, or what went wrong.
    QString restart(int timeout_ms = 30000);
    void stop();

    // Messages published while the monitor was subscribed (retained replays left out), from
    // index `from` on.
    QList<Message> live_messages(qsizetype from = 0) const;
    qsizetype live_count() const;
    // The retained messages the broker replayed at the subscriptions so far.
    QList<Message> retained_messages() const;
    // Publishes on the topic (not retained). False when the library refuses at once.
    bool publish(const QByteArray& payload, int qos = 1);

private:
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_subscribe(mosquitto* m, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto* m, void* self, const mosquitto_message* message);

    mosquitto* mosq_ = nullptr;
    bool loop_running_ = false;
    QByteArray topic_;
    Login login_;
    mutable std::mutex mutex_;
    QList<Message> messages_;
    std::atomic<int> subscriptions_{0};
};

} // namespace tandrel::e2e
