#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <condition_variable>
#include <mutex>

struct mosquitto;
struct mosquitto_message;

// A plain MQTT client for the broker tests (libmosquitto, blocking calls with generous
// deadlines): connect with a certificate and a login, subscribe, publish with QoS 1 and wait
// for the broker's acknowledgement, and collect what arrives.
namespace tandrel::test {

struct MqttLogin {
    QString ca_file;
    QString cert_file; // empty: no client certificate
    QString key_file;
    QString username;
    QString password;
};

struct Received {
    QString topic;
    QByteArray payload;
};

class MqttProbe {
public:
    explicit MqttProbe(const QString& client_id);
    ~MqttProbe();
    QString client_id() const { return client_id_; }
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // The broker's CONNACK code (0: accepted), or -1 when the connection failed before it (TLS
    // refused, nothing listening).
    int connect(const QString& host, quint16 port, const MqttLogin& login);
    // The granted QoS (0..2) or 128 when the broker refused the subscription; -1 on no answer.
    int subscribe(const QString& topic);
    // Publishes with QoS 1; true once the broker acknowledged it, false when it did not within
    // the deadline or the connection was lost meanwhile.
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false);
    // Waits for a message with this payload; everything received up to and including it is
    // returned, nothing when it did not come within the deadline.
    QList<Received> wait_for(const QByteArray& payload, int timeout_ms = 20000);
    void disconnect();

    // Whether the broker closed an accepted connection (a kick, a refused packet); it stays
    // true once it happened, even when the library connects again by itself.
    bool was_dropped();
    // Waits up to the deadline for the broker to close the accepted connection.
    bool wait_dropped(int timeout_ms = 20000);
    // The CONNACK code of the newest connection attempt (-2: none yet).
    int last_connack();
    // Waits for a CONNACK other than 0 (the library's own reconnection being refused).
    bool wait_refused(int timeout_ms = 20000);

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg);

    QString client_id_;
    mosquitto* mosq_ = nullptr;
    bool loop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -2;      // -2: none yet
    bool lost_ = false;
    bool dropped_ = false;  // lost after an accepted CONNACK
    QList<int> acked_;      // mids of finished publishes
    QList<QPair<int, int>> subacks_; // mid, granted
    QList<Received> received_;
};

} // namespace tandrel::test
