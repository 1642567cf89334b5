#include "net/mqtt_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>

#include "core/errors.h"
#include "net/remote_config.h"

namespace tandrel {
namespace {

Q_LOGGING_CATEGORY(lcMqtt, "tandrel.net.mqtt", QtWarningMsg)

// How long one turn of the packet loop may wait for the network; a publish from the GUI
// thread and a stop wake it earlier.
constexpr int LOOP_TIMEOUT_MS = 1000;
// Waits between connection attempts grow from the first to the last.
constexpr std::chrono::seconds RECONNECT_DELAY_MIN{1};
constexpr std::chrono::seconds RECONNECT_DELAY_MAX{60};
// CONNACK 3: the broker cannot serve now, unlike the other refusals, which would repeat.
constexpr int CONNACK_SERVER_UNAVAILABLE = 3;

std::chrono::seconds reconnect_delay(int failures) {
    const auto doubled = RECONNECT_DELAY_MIN * (1LL << std::min(failures, 6));
    return std::min<std::chrono::seconds>(doubled, RECONNECT_DELAY_MAX);
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The key carries no pass phrase; refusing to supply one keeps OpenSSL from prompting on the
// terminal for a key that has one, which then simply fails to load.
int refuse_pass_phrase(char*, int, int, void*) { return 0; }

std::string local_path(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Loads the three files the way the TLS handshake will, so that a bad file fails here, at
// construction, and not silently at every connection attempt.
void check_tls_files(const QString& ca, const QString& cert, const QString& key) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx)
        throw Error("Cannot set up TLS: " + openssl_error());
    SSL_CTX_set_default_passwd_cb(ctx.get(), refuse_pass_phrase);
    if (SSL_CTX_load_verify_locations(ctx.get(), local_path(ca).c_str(), nullptr) != 1)
        throw Error("Cannot load the CA file " + ca.toStdString() + ": " + openssl_error());
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), local_path(cert).c_str()) != 1)
        throw Error("Cannot load the certificate file " + cert.toStdString() + ": " +
                    openssl_error());
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), local_path(key).c_str(), SSL_FILETYPE_PEM) != 1)
        throw Error("Cannot load the key file " + key.toStdString() + ": " + openssl_error());
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        throw Error("The key file " + key.toStdString() + " does not belong to the certificate " +
                    cert.toStdString());
}

void require_credentials(const MqttCreds& c) {
    const std::pair<const char*, const QString*> fields[] = {
        {"ca_path", &c.ca_path},   {"cert_path", &c.cert_path}, {"key_path", &c.key_path},
        {"username", &c.username}, {"password", &c.password},
    };
    for (const auto& [name, value] : fields) {
        if (value->isEmpty())
            throw Error(std::string("Missing MQTT config key: ") + name);
    }
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n || s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (int k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += len;
    }
    return true;
}

void on_log_cb(mosquitto*, void*, int level, const char* text) {
    if (level == MOSQ_LOG_ERR)
        qCWarning(lcMqtt, "%s", text);
}

} // namespace

void MQTTClient::MosquittoDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

BrokerAddress MQTTClient::broker_from_service(const MqttCreds& mqtt_config,
                                              const ServiceEndpoint& service) {
    require_credentials(mqtt_config);
    const std::optional<Json> config = fetch_remote_config(service);
    if (!config)
        throw Error("No remote configuration: the MQTT broker's address is unknown");
    const auto broker = config->find("mqtt_broker");
    if (broker == config->end() || !broker->is_string())
        throw Error("The remote configuration has no mqtt_broker");
    const auto port = config->find("mqtt_port");
    if (port == config->end() || !port->is_number_integer())
        throw Error("The remote configuration has no mqtt_port");
    return {QString::fromStdString(broker->get<std::string>()), port->get<int>()};
}

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id,
                       const ServiceEndpoint& service)
    : MQTTClient(mqtt_config, client_id, broker_from_service(mqtt_config, service)) {}

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id,
                       const BrokerAddress& broker)
    : MQTT_BROKER(broker.host), MQTT_PORT(broker.port) {
    require_credentials(mqtt_config);
    if (MQTT_BROKER.isEmpty() || MQTT_PORT < 1 || MQTT_PORT > 65535)
        throw Error(QStringLiteral("Invalid MQTT broker address %1:%2").arg(MQTT_BROKER).arg(MQTT_PORT));
    _ca_path = mqtt_config.ca_path;
    _cert_path = mqtt_config.cert_path;
    _key_path = mqtt_config.key_path;

    init_library();
    client.reset(mosquitto_new(client_id.toUtf8().constData(), /*clean_session=*/true, this));
    if (!client)
        throw Error(std::string("Cannot create the MQTT client: ") + std::strerror(errno));
    mosquitto_int_option(client.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Reconnection is scheduled by the network thread (run_network) within 1 and 60 seconds.

    check_tls_files(_ca_path, _cert_path, _key_path);
    int rc = mosquitto_tls_set(client.get(), local_path(_ca_path).c_str(), nullptr,
                               local_path(_cert_path).c_str(), local_path(_key_path).c_str(),
                               refuse_pass_phrase);
    if (rc != MOSQ_ERR_SUCCESS)
        throw Error(std::string("Cannot use the TLS files: ") + mosquitto_strerror(rc));
    // Verify the broker's certificate against the CA and its name against MQTT_BROKER.
    mosquitto_tls_opts_set(client.get(), SSL_VERIFY_PEER, nullptr, nullptr);
    mosquitto_tls_insecure_set(client.get(), false);

    rc = mosquitto_username_pw_set(client.get(), mqtt_config.username.toUtf8().constData(),
                                   mqtt_config.password.toUtf8().constData());
    if (rc != MOSQ_ERR_SUCCESS)
        throw Error(std::string("Cannot set the MQTT user name: ") + mosquitto_strerror(rc));

    mosquitto_connect_callback_set(client.get(), &MQTTClient::on_connect_cb);
    mosquitto_disconnect_callback_set(client.get(), &MQTTClient::on_disconnect_cb);
    mosquitto_message_callback_set(client.get(), &MQTTClient::on_message_cb);
    mosquitto_log_callback_set(client.get(), on_log_cb);
    _is_connected = false;
}

MQTTClient::~MQTTClient() {
    if (!_stopped) {
        _stopped = true;
        stop_network();
    }
}

void MQTTClient::sig_connect(int keepalive) {
    if (_started || _stopped)
        return;
    _started = true;
    // The network thread runs the packet loop; calls from this thread only queue packets.
    mosquitto_threaded_set(client.get(), true);
    _network = std::thread(&MQTTClient::run_network, this, MQTT_BROKER.toStdString(), MQTT_PORT,
                           keepalive);
}

void MQTTClient::sig_disconnect() {
    if (_stopped)
        return;
    _stopped = true;
    const bool was_up = _is_connected;
    stop_network();
    _is_connected = false;
    // Whatever the network thread posted and this thread has not handled yet is dropped
    // (_stopped), so this is the only disconnected the caller sees.
    if (was_up)
        Q_EMIT disconnected();
}

void MQTTClient::stop_network() {
    {
        std::lock_guard lock(_wake_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_network.joinable()) {
        // Wakes the packet loop at once; with a connection up it also sends the goodbye.
        mosquitto_disconnect(client.get());
        _network.join();
    }
    // With no loop running the library writes here, on this thread: a connection that the
    // network thread left open (it was stopped in the middle of connecting) is closed cleanly.
    mosquitto_threaded_set(client.get(), false);
    mosquitto_disconnect(client.get());
}

void MQTTClient::run_network(std::string host, int port, int keepalive) {
    // The first attempt is the blocking connect; the asynchronous one of this library version
    // spins and never recovers when the broker is down at start.
    int rc = mosquitto_connect(client.get(), host.c_str(), port, keepalive);
    int failures = 0;
    int connections_seen = 0;
    while (!_stop) {
        if (rc == MOSQ_ERR_SUCCESS) {
            do {
                rc = mosquitto_loop(client.get(), LOOP_TIMEOUT_MS, 1);
            } while (rc == MOSQ_ERR_SUCCESS && !_stop);
            if (_stop)
                break;
        }
        if (_net_connections != connections_seen) {
            connections_seen = _net_connections;
            failures = 0;
        }
        if (_net_refused_rc != 0 && _net_refused_rc != CONNACK_SERVER_UNAVAILABLE) {
            // Refused for good (bad credentials, rejected identifier, wrong protocol): trying
            // again would only be refused again. Wait for the stop.
            std::unique_lock lock(_wake_mutex);
            _wake.wait(lock, [this] { return _stop.load(); });
            break;
        }
        _net_refused_rc = 0;
        if (_net_lost) {
            // A connection that was up has ended: one attempt at once, then the waits.
            _net_lost = false;
            rc = mosquitto_reconnect(client.get());
            continue;
        }
        {
            std::unique_lock lock(_wake_mutex);
            if (_wake.wait_for(lock, reconnect_delay(failures++), [this] { return _stop.load(); }))
                break;
        }
        rc = mosquitto_reconnect(client.get());
    }
}

void MQTTClient::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void MQTTClient::on_connect_cb(mosquitto*, void* self, int rc) {
    static_cast<MQTTClient*>(self)->_on_connect(rc);
}

void MQTTClient::on_disconnect_cb(mosquitto*, void* self, int rc) {
    static_cast<MQTTClient*>(self)->_on_disconnect(rc);
}

void MQTTClient::on_message_cb(mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<MQTTClient*>(self)->_on_message(message);
}

void MQTTClient::_on_connect(int rc) {
    if (_stop)
        return;
    if (rc == 0) {
        _net_up = true;
        ++_net_connections;
        post([this] {
            if (_stopped)
                return;
            _is_connected = true;
            Q_EMIT connected();
        });
    } else {
        _net_refused_rc = rc;
        post([this, rc] {
            if (!_stopped)
                Q_EMIT connect_failed(rc);
        });
    }
}

void MQTTClient::_on_disconnect(int) {
    // Only the end of a connection that was up is a disconnection; a failed attempt is not.
    if (_stop || !_net_up)
        return;
    _net_up = false;
    _net_lost = true;
    post([this] {
        if (_stopped || !_is_connected)
            return;
        _is_connected = false;
        Q_EMIT disconnected();
    });
}

void MQTTClient::_on_message(const mosquitto_message* message) {
    if (_stop)
        return;
    const auto* bytes = static_cast<const unsigned char*>(message->payload);
    const auto size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    if (size > 0 && !is_valid_utf8(bytes, size))
        return;
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes),
                                     static_cast<qsizetype>(size));
    post([this, text = std::move(text)] {
        if (!_stopped)
            Q_EMIT message_received(text);
    });
}

void MQTTClient::publish(const QString& topic, const QString& text, bool retain) {
    const QByteArray payload = text.toUtf8();
    mosquitto_publish(client.get(), nullptr, topic.toUtf8().constData(),
                      static_cast<int>(payload.size()), payload.constData(), 1, retain);
}

void MQTTClient::subscribe(const QString& topic) {
    mosquitto_subscribe(client.get(), nullptr, topic.toUtf8().constData(), 0);
}

void MQTTClient::unsubscribe(const QString& topic) {
    mosquitto_unsubscribe(client.get(), nullptr, topic.toUtf8().constData());
}

} // namespace tandrel
