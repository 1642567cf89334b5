#pragma once

#include <memory>

#include <QObject>
#include <QSet>
#include <QString>

#include "core/config_manager.h"
#include "core/settings.h"

namespace tandrel {

// Where the broker listens.
struct BrokerAddress {
    QString host;
    int port = 0;
};

// The program's one connection to the service's MQTT broker: MQTT 3.1.1 over TLS with a client
// certificate, user name and password, clean session, the device ID as client identifier.
// A network thread of its own makes the connection, runs the library's packet loop and
// reconnects after every loss, waiting 1 s at first and at most 60 s between attempts. A
// connection that ends within 30 s counts as a failed attempt, so the waits keep growing while
// the broker keeps dropping the client (another client with the same identifier knocks it off);
// only the loss of a connection that lasted is retried at once.
//
// Stopping never waits for the network: a connection attempt cannot be interrupted (the
// library's connect blocks in the name lookup and the TCP handshake), so a stopped client leaves
// its network thread to finish that attempt on its own; the thread then says goodbye to the
// broker if a connection was up and lets go of the library's handle.
//
// Everything it reports arrives as signals on the thread the object lives on (the GUI thread);
// what the network thread learns is posted there and dropped if the object is stopped or gone
// meanwhile. All public functions are called on that thread.
class MQTTClient : public QObject {
    Q_OBJECT

public:
    // Fetches the remote configuration from the service for the broker's host (mqtt_broker)
    // and port (mqtt_port). Throws tandrel::Error when a credential is missing ("Missing MQTT
    // config key: {name}", checked in the order ca_path, cert_path, key_path, username,
    // password; an empty text counts as missing), when there is no remote configuration or it
    // lacks either key, or when a CA, certificate or key file cannot be loaded. Opens no
    // connection.
    MQTTClient(const MqttCreds& mqtt_config, const QString& client_id,
               const ServiceEndpoint& service = {});
    // The same with the broker given directly (tests, tools); no service is asked.
    MQTTClient(const MqttCreds& mqtt_config, const QString& client_id,
               const BrokerAddress& broker);
    // Stops the network thread without waiting for it and without emitting anything.
    ~MQTTClient() override;

    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // Starts the network thread, which connects with the given keep-alive (seconds) and keeps
    // trying until it succeeds. Returns at once. A stopped client does not start again.
    void sig_connect(int keepalive = 5);
    // Stops the network thread, which then tells the broker goodbye; returns at once, also in
    // the middle of a connection attempt. Emits disconnected once, before returning, when a
    // connection was up; afterwards the object emits nothing and never reconnects.
    void sig_disconnect();

    // Before sig_connect: `online` is published retained on `topic` at every connection, and
    // `offline` replaces it when the connection ends, as the broker's last will when it is
    // lost and as the client's own message when it is stopped. Later calls do nothing.
    void set_presence(const QString& topic, const QString& online, const QString& offline);

    // QoS 1. No result and no failure is reported; while no connection is up the message
    // waits in the library and goes out after the next connection. After a stop the three
    // calls do nothing.
    void publish(const QString& topic, const QString& text, bool retain = true);
    // Requested QoS 0. Ignored while no connection is up (the session is clean, so callers
    // subscribe again after every connected).
    void subscribe(const QString& topic);
    // Messages on the topic that were already on their way are dropped too, so a receiver
    // hears nothing from a topic after it has left it.
    void unsubscribe(const QString& topic);

    // True between connected and disconnected.
    bool is_connected() const { return _is_connected; }

    // The broker's host (mqtt_broker) and port (mqtt_port) in a remote configuration. Throws
    // tandrel::Error when either is missing or mistyped, or the port is outside 1..65535.
    static BrokerAddress broker_from_config(const Json& config);

    // The box the window shows for connect_failed: title and text.
    static QString connect_failed_title() { return QStringLiteral("MQTT Error"); }
    static QString connect_failed_text(int rc) {
        return QStringLiteral("Connect failed (rc=%1)").arg(rc);
    }

    const QString MQTT_BROKER;
    const int MQTT_PORT;

Q_SIGNALS:
    void connected();
    void disconnected();
    // The payload of an incoming message, on any subscribed topic. Payloads that are not
    // valid UTF-8 are dropped.
    void message_received(const QString& text);
    // The same message with the topic it came on, emitted just before message_received, for a
    // receiver whose rules depend on who may publish there.
    void message_received_on(const QString& topic, const QString& text);
    // The broker refused the connection with this MQTT 3.1.1 return code (1..5). No connected
    // follows; codes other than 3 (server unavailable) are not retried, since the same
    // credentials would be refused again.
    void connect_failed(int rc);

private:
    // The library handle and what the network thread shares with this object; defined in the
    // .cpp. The network thread holds it too, so it outlives a stopped or destroyed client
    // for as long as that thread still runs.
    struct Link;

    static BrokerAddress broker_from_service(const MqttCreds& mqtt_config,
                                             const ServiceEndpoint& service);
    // Stops the network thread without waiting and hands it the link.
    void let_go();

    std::shared_ptr<Link> _link; // empty once stopped
    QString _ca_path;
    QString _cert_path;
    QString _key_path;
    QString _presence_topic; // empty: no presence
    QString _presence_offline;

    // GUI thread only.
    // Topics unsubscribed and not subscribed again: the broker may still deliver what it sent
    // before it saw the unsubscribe.
    QSet<QString> _left_topics;
    bool _is_connected = false;
    bool _started = false;
    bool _stopped = false;
};

} // namespace tandrel
