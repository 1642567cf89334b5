#include "net/mqtt_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QFile>
#include <QMetaObject>

#include "core/errors.h"
#include "core/run_time_library.h"
#include "net/net_log.h"
#include "net/remote_config.h"

namespace tandrel {
namespace {

// libmosquitto, and the OpenSSL it brings, are opened when the first MQTT client is made rather
// than linked: a start without an account never connects, and loading them (with what every
// symbol lookup then has to search) was part of the time before the window showed. Each
// function keeps its library's name and type, so the code below reads as plain libmosquitto
// and OpenSSL code.
#define TANDREL_MQTT_FUNCTIONS(X)                                                                  \
    X(mosquitto_connect)                                                                           \
    X(mosquitto_connect_callback_set)                                                              \
    X(mosquitto_destroy)                                                                           \
    X(mosquitto_disconnect)                                                                        \
    X(mosquitto_disconnect_callback_set)                                                           \
    X(mosquitto_int_option)                                                                        \
    X(mosquitto_lib_init)                                                                          \
    X(mosquitto_log_callback_set)                                                                  \
    X(mosquitto_loop)                                                                              \
    X(mosquitto_message_callback_set)                                                              \
    X(mosquitto_new)                                                                               \
    X(mosquitto_publish)                                                                           \
    X(mosquitto_reconnect)                                                                         \
    X(mosquitto_socket)                                                                            \
    X(mosquitto_strerror)                                                                          \
    X(mosquitto_subscribe)                                                                         \
    X(mosquitto_threaded_set)                                                                      \
    X(mosquitto_tls_insecure_set)                                                                  \
    X(mosquitto_tls_opts_set)                                                                      \
    X(mosquitto_tls_set)                                                                           \
    X(mosquitto_unsubscribe)                                                                       \
    X(mosquitto_username_pw_set)                                                                   \
    X(mosquitto_will_set)                                                                          \
    X(ERR_clear_error)                                                                             \
    X(ERR_error_string_n)                                                                          \
    X(ERR_get_error)                                                                               \
    X(SSL_CTX_check_private_key)                                                                   \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_load_verify_locations)                                                               \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_set_default_passwd_cb)                                                               \
    X(SSL_CTX_use_PrivateKey_file)                                                                 \
    X(SSL_CTX_use_certificate_chain_file)                                                          \
    X(TLS_client_method)

struct MqttLibrary {
    TANDREL_MQTT_FUNCTIONS(TANDREL_RUN_TIME_MEMBER)
    // Empty when every function was found.
    std::string problem;
};

MqttLibrary open_mqtt_library() {
    MqttLibrary table;
    // OpenSSL's functions are found through libmosquitto, as its own dependency, so both use
    // one OpenSSL.
    RunTimeLibrary library("libmosquitto.so.1");
    TANDREL_MQTT_FUNCTIONS(TANDREL_RUN_TIME_RESOLVE)
    table.problem = library.problem();
    return table;
}

// Opened once, by the first MQTT client (see init_library); every later use finds it open.
const MqttLibrary& mqtt_library() {
    static const MqttLibrary library = open_mqtt_library();
    return library;
}

using Clock = std::chrono::steady_clock;

// How long one turn of the packet loop may wait for the network; a publish from the GUI
// thread and a stop wake it earlier.
constexpr int LOOP_TIMEOUT_MS = 1000;
// Waits between connection attempts grow from the first to the last.
constexpr std::chrono::seconds RECONNECT_DELAY_MIN{1};
constexpr std::chrono::seconds RECONNECT_DELAY_MAX{60};
// A connection that ends sooner than this was no success: a broker that accepts and at once
// drops the client (another client with the same identifier, a broker that is shutting down)
// would otherwise be asked again many times a second.
constexpr std::chrono::seconds LASTING_CONNECTION{30};
// How long a stopped network thread spends on its goodbye to the broker; nobody waits for it.
constexpr std::chrono::seconds GOODBYE_LIMIT{2};
// CONNACK 3: the broker cannot serve now, unlike the other refusals, which would repeat.
constexpr int CONNACK_SERVER_UNAVAILABLE = 3;

// How long the process's exit waits for network threads that are still running library code.
constexpr std::chrono::seconds EXIT_WAIT_LIMIT{1};

// Network threads that are running library code. OpenSSL tears its state down in an exit
// handler, so the process's exit waits briefly for them: a stopped thread only has its goodbye
// left to write. A thread inside a connection attempt (blocked in the name lookup or the TCP
// handshake) does not count: nothing could shorten that wait.
class RunningThreads {
public:
    // First called on the GUI thread before any network thread starts and after OpenSSL is
    // set up, so that the wait at exit comes before OpenSSL's exit handler. The object itself
    // is never destroyed: a thread that leaves a connection attempt during the exit still
    // finds it.
    static RunningThreads& instance() {
        static RunningThreads* const threads = new RunningThreads;
        static const WaitAtExit wait_at_exit{threads};
        return *threads;
    }
    void enter() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        done_.notify_all();
    }

    // Counts the calling thread for as long as it lives.
    class Running {
    public:
        Running() { instance().enter(); }
        ~Running() { instance().leave(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };
    // Leaves the count for as long as it lives (around a blocking connection attempt).
    class Blocked {
    public:
        Blocked() { instance().leave(); }
        ~Blocked() { instance().enter(); }
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;
    };

private:
    struct WaitAtExit {
        RunningThreads* threads;
        ~WaitAtExit() {
            std::unique_lock lock(threads->mutex_);
            threads->done_.wait_for(lock, EXIT_WAIT_LIMIT, [this] { return threads->count_ == 0; });
        }
    };

    RunningThreads() = default;
    std::mutex mutex_;
    std::condition_variable done_;
    int count_ = 0;
};

// The wait before the next attempt after `failures` (at least 1) attempts in a row that gave
// no lasting connection: 1, 2, 4, ... seconds, at most 60.
std::chrono::seconds reconnect_delay(int failures) {
    const int doublings = std::clamp(failures - 1, 0, 6);
    return std::min<std::chrono::seconds>(RECONNECT_DELAY_MIN * (1 << doublings),
                                          RECONNECT_DELAY_MAX);
}

// Throws where the library is missing: the client cannot be made.
void init_library() {
    if (!mqtt_library().problem.empty())
        throw Error("Cannot set up MQTT: " + mqtt_library().problem + ".");
    static std::once_flag once;
    std::call_once(once, [] { mqtt_library().mosquitto_lib_init(); });
}

// The key carries no pass phrase; refusing to supply one keeps OpenSSL from prompting on the
// terminal for a key that has one, which then simply fails to load.
int refuse_pass_phrase(char*, int, int, void*) {
    return 0;
}

std::string local_path(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::string openssl_error() {
    const unsigned long code = mqtt_library().ERR_get_error();
    mqtt_library().ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    mqtt_library().ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Loads the three files the way the TLS handshake will, so that a bad file fails here, at
// construction, and not silently at every connection attempt.
void check_tls_files(const QString& ca, const QString& cert, const QString& key) {
    mqtt_library().ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(mqtt_library().SSL_CTX_free)> ctx(
        mqtt_library().SSL_CTX_new(mqtt_library().TLS_client_method()),
        mqtt_library().SSL_CTX_free);
    if (!ctx)
        throw Error("Cannot set up TLS: " + openssl_error());
    mqtt_library().SSL_CTX_set_default_passwd_cb(ctx.get(), refuse_pass_phrase);
    if (mqtt_library().SSL_CTX_load_verify_locations(ctx.get(), local_path(ca).c_str(), nullptr) !=
        1)
        throw CredentialFilesError("Cannot load the CA file " + ca.toStdString() + ": " +
                                   openssl_error());
    if (mqtt_library().SSL_CTX_use_certificate_chain_file(ctx.get(), local_path(cert).c_str()) != 1)
        throw CredentialFilesError("Cannot load the certificate file " + cert.toStdString() + ": " +
                                   openssl_error());
    if (mqtt_library().SSL_CTX_use_PrivateKey_file(ctx.get(), local_path(key).c_str(),
                                                   SSL_FILETYPE_PEM) != 1)
        throw CredentialFilesError("Cannot load the key file " + key.toStdString() + ": " +
                                   openssl_error());
    if (mqtt_library().SSL_CTX_check_private_key(ctx.get()) != 1)
        throw CredentialFilesError("The key file " + key.toStdString() +
                                   " does not belong to the certificate " + cert.toStdString());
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

} // namespace

// Everything the network thread touches. It is shared by the client and its network thread;
// the last of the two to let go destroys the library handle, so a thread that a stop left
// inside a connection attempt still has a handle when that attempt returns, and the client is
// never reached again once it released its part.
struct MQTTClient::Link {
    ~Link() {
        if (client)
            mqtt_library().mosquitto_destroy(client);
    }

    // GUI thread: stops the network thread without waiting for it. Afterwards nothing more is
    // posted to the owner.
    void release() {
        {
            std::lock_guard lock(mutex);
            owner = nullptr;
            stop = true;
        }
        wake.notify_all();
        // Wakes the packet loop at once and queues the goodbye for a connection that is up. This
        // is the library's own way to end a loop that another thread runs; when no connection
        // is open it does nothing.
        mqtt_library().mosquitto_disconnect(client);
    }

    // Network thread.
    void run(const std::string& host, int port, int keepalive);
    // Waits up to `limit` for a stop; true when stopped.
    bool wait_for_stop(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, limit, [this] { return stop.load(); });
    }
    void say_goodbye();
    // Runs fn on the owner's thread later, unless the owner has let go by then; a notification
    // still queued for an owner that is destroyed is dropped by Qt with the owner.
    void post(std::function<void(MQTTClient&)> fn) {
        std::lock_guard lock(mutex);
        if (!owner)
            return;
        MQTTClient* target = owner;
        QMetaObject::invokeMethod(
            target, [target, fn = std::move(fn)] { fn(*target); }, Qt::QueuedConnection);
    }

    // Library callbacks, on the network thread.
    void _on_connect(int rc);
    void _on_disconnect();
    void _on_message(const mosquitto_message* message);
    static void on_connect_cb(mosquitto*, void* link, int rc) {
        static_cast<Link*>(link)->_on_connect(rc);
    }
    static void on_disconnect_cb(mosquitto*, void* link, int) {
        static_cast<Link*>(link)->_on_disconnect();
    }
    static void on_message_cb(mosquitto*, void* link, const mosquitto_message* message) {
        static_cast<Link*>(link)->_on_message(message);
    }
    static void on_log_cb(mosquitto*, void* link, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && !static_cast<Link*>(link)->stop)
            qCWarning(lcMqtt, "%s", text);
    }

    mosquitto* client = nullptr;

    std::mutex mutex; // guards owner; pairs with wake
    std::condition_variable wake;
    MQTTClient* owner = nullptr;
    std::atomic<bool> stop{false};

    // Set before the network thread starts, read-only afterwards: the retained message that
    // says this client is connected, published at each connection (empty: none).
    std::string presence_topic;
    std::string presence_online;

    // Network thread only.
    bool up = false;            // a CONNACK 0 arrived on the current connection
    bool lost = false;          // a connection that was up has just ended
    Clock::time_point up_since; // when the current or last connection came up
    int refused_rc = 0;         // return code of the last refusal
};

void MQTTClient::Link::run(const std::string& host, int port, int keepalive) {
    // The first attempt is the blocking connect; the asynchronous one of this library version
    // spins and never recovers when the broker is down at start.
    qCDebug(lcMqtt, "connecting to %s:%d", host.c_str(), port);
    int rc = MOSQ_ERR_SUCCESS;
    {
        RunningThreads::Blocked blocked;
        rc = mqtt_library().mosquitto_connect(client, host.c_str(), port, keepalive);
    }
    // Attempts since the last lasting connection that did not give one.
    int failures = 0;
    while (!stop) {
        if (rc == MOSQ_ERR_SUCCESS) {
            do {
                rc = mqtt_library().mosquitto_loop(client, LOOP_TIMEOUT_MS, 1);
            } while (rc == MOSQ_ERR_SUCCESS && !stop);
            if (stop)
                break;
        } else {
            qCDebug(lcMqtt, "connection attempt failed: %s", mqtt_library().mosquitto_strerror(rc));
        }
        if (refused_rc != 0 && refused_rc != CONNACK_SERVER_UNAVAILABLE) {
            // Refused for good (bad credentials, rejected identifier, wrong protocol): trying
            // again would only be refused again. Wait for the stop.
            qCWarning(lcMqtt, "the broker refused the connection (CONNACK %d); not retrying",
                      refused_rc);
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stop.load(); });
            break;
        }
        refused_rc = 0;
        const bool lasted = lost && Clock::now() - up_since >= LASTING_CONNECTION;
        lost = false;
        if (lasted) {
            // A connection that served for a while has ended: one attempt at once.
            failures = 0;
        } else {
            ++failures;
            const auto delay = reconnect_delay(failures);
            qCDebug(lcMqtt, "next connection attempt in %lld s",
                    static_cast<long long>(delay.count()));
            if (wait_for_stop(delay))
                break;
        }
        RunningThreads::Blocked blocked;
        rc = mqtt_library().mosquitto_reconnect(client);
    }
    say_goodbye();
}

void MQTTClient::Link::say_goodbye() {
    // A connection that is still up hears DISCONNECT before it closes, so the broker ends the
    // session as asked, not as lost. release() queued it; the loop may have stopped before
    // writing it, so it is queued again here (a second one never goes out: the first closes
    // the connection).
    if (!up || mqtt_library().mosquitto_socket(client) < 0)
        return;
    mqtt_library().mosquitto_disconnect(client);
    const auto deadline = Clock::now() + GOODBYE_LIMIT;
    while (Clock::now() < deadline &&
           mqtt_library().mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS) {
    }
}

void MQTTClient::Link::_on_connect(int rc) {
    if (rc == 0) {
        up = true;
        up_since = Clock::now();
        // The broker's copy of the last will has replaced this on every loss; a new connection
        // says so again.
        if (!presence_topic.empty())
            mqtt_library().mosquitto_publish(client, nullptr, presence_topic.c_str(),
                                             static_cast<int>(presence_online.size()),
                                             presence_online.data(), 1, true);
        post([](MQTTClient& c) {
            if (c._stopped)
                return;
            c._is_connected = true;
            Q_EMIT c.connected();
        });
    } else {
        refused_rc = rc;
        post([rc](MQTTClient& c) {
            if (!c._stopped)
                Q_EMIT c.connect_failed(rc);
        });
    }
}

void MQTTClient::Link::_on_disconnect() {
    // Only the end of a connection that was up is a disconnection; a failed attempt is not.
    if (!up)
        return;
    up = false;
    lost = true;
    qCDebug(lcMqtt, "connection lost after %lld s",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - up_since).count()));
    post([](MQTTClient& c) {
        if (c._stopped || !c._is_connected)
            return;
        c._is_connected = false;
        Q_EMIT c.disconnected();
    });
}

void MQTTClient::Link::_on_message(const mosquitto_message* message) {
    if (stop)
        return;
    const auto* bytes = static_cast<const unsigned char*>(message->payload);
    const auto size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    if (size > 0 && !is_valid_utf8(bytes, size)) {
        qCDebug(lcMqtt, "dropped a message of %llu bytes that is not UTF-8",
                static_cast<unsigned long long>(size));
        return;
    }
    QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size));
    QString topic = QString::fromUtf8(message->topic ? message->topic : "");
    post([topic = std::move(topic), text = std::move(text)](MQTTClient& c) {
        if (c._stopped || c._left_topics.contains(topic))
            return;
        Q_EMIT c.message_received_on(topic, text);
        // A receiver of the first signal may have stopped the client.
        if (!c._stopped)
            Q_EMIT c.message_received(text);
    });
}

BrokerAddress MQTTClient::broker_from_service(const MqttCreds& mqtt_config,
                                              const ServiceEndpoint& service) {
    require_credentials(mqtt_config);
    const std::optional<Json> config = fetch_remote_config(service);
    if (!config)
        throw Error("No remote configuration: the MQTT broker's address is unknown");
    return broker_from_config(*config);
}

BrokerAddress MQTTClient::broker_from_config(const Json& config) {
    const auto broker = config.find("mqtt_broker");
    if (broker == config.end() || !broker->is_string())
        throw Error("The remote configuration has no mqtt_broker");
    const auto port = config.find("mqtt_port");
    if (port == config.end() || !port->is_number_integer())
        throw Error("The remote configuration has no mqtt_port");
    // Read wide: a narrower read would wrap a huge number round to some other port.
    const std::int64_t number = port->is_number_unsigned() && port->get<std::uint64_t>() > 65535
                                    ? 0
                                    : port->get<std::int64_t>();
    if (number < 1 || number > 65535)
        throw Error("The remote configuration's mqtt_port is not a port number");
    return {QString::fromStdString(broker->get<std::string>()), static_cast<int>(number)};
}

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id,
                       const ServiceEndpoint& service)
    : MQTTClient(mqtt_config, client_id, broker_from_service(mqtt_config, service)) {}

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id,
                       const BrokerAddress& broker)
    : MQTT_BROKER(broker.host), MQTT_PORT(broker.port) {
    require_credentials(mqtt_config);
    if (MQTT_BROKER.isEmpty() || MQTT_PORT < 1 || MQTT_PORT > 65535)
        throw Error(
            QStringLiteral("Invalid MQTT broker address %1:%2").arg(MQTT_BROKER).arg(MQTT_PORT));
    _ca_path = mqtt_config.ca_path;
    _cert_path = mqtt_config.cert_path;
    _key_path = mqtt_config.key_path;

    init_library();
    _link = std::make_shared<Link>();
    _link->owner = this;
    mosquitto* client = mqtt_library().mosquitto_new(client_id.toUtf8().constData(),
                                                     /*clean_session=*/true, _link.get());
    if (!client)
        throw Error(std::string("Cannot create the MQTT client: ") + std::strerror(errno));
    _link->client = client;
    mqtt_library().mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Reconnection is scheduled by the network thread (Link::run) within 1 and 60 seconds.

    check_tls_files(_ca_path, _cert_path, _key_path);
    int rc = mqtt_library().mosquitto_tls_set(client, local_path(_ca_path).c_str(), nullptr,
                                              local_path(_cert_path).c_str(),
                                              local_path(_key_path).c_str(), refuse_pass_phrase);
    if (rc != MOSQ_ERR_SUCCESS)
        throw CredentialFilesError(std::string("Cannot use the TLS files: ") +
                                   mqtt_library().mosquitto_strerror(rc));
    // Verify the broker's certificate against the CA and its name against MQTT_BROKER.
    mqtt_library().mosquitto_tls_opts_set(client, SSL_VERIFY_PEER, nullptr, nullptr);
    mqtt_library().mosquitto_tls_insecure_set(client, false);

    rc = mqtt_library().mosquitto_username_pw_set(client, mqtt_config.username.toUtf8().constData(),
                                                  mqtt_config.password.toUtf8().constData());
    if (rc != MOSQ_ERR_SUCCESS)
        throw Error(std::string("Cannot set the MQTT user name: ") +
                    mqtt_library().mosquitto_strerror(rc));

    mqtt_library().mosquitto_connect_callback_set(client, &Link::on_connect_cb);
    mqtt_library().mosquitto_disconnect_callback_set(client, &Link::on_disconnect_cb);
    mqtt_library().mosquitto_message_callback_set(client, &Link::on_message_cb);
    mqtt_library().mosquitto_log_callback_set(client, &Link::on_log_cb);
    _is_connected = false;
}

MQTTClient::~MQTTClient() {
    if (!_stopped) {
        if (_is_connected && !_presence_topic.isEmpty())
            publish(_presence_topic, _presence_offline, true);
        _stopped = true;
        let_go();
    }
}

void MQTTClient::let_go() {
    _link->release();
    // The network thread, if any, now holds the last share: the handle and its connection go
    // when that thread ends, not when this object does.
    _link.reset();
}

void MQTTClient::sig_connect(int keepalive) {
    if (_started || _stopped)
        return;
    _started = true;
    // The network thread runs the packet loop; calls from this thread only queue packets.
    mqtt_library().mosquitto_threaded_set(_link->client, true);
    // Detached: a stop never joins it (see the class comment); it holds its own share of the
    // link until it ends.
    RunningThreads::instance();
    std::thread([link = _link, host = MQTT_BROKER.toStdString(), port = MQTT_PORT,
                 keepalive]() mutable {
        RunningThreads::Running running;
        // Released before `running` ends: the handle's teardown is library code too.
        const std::shared_ptr<Link> own = std::move(link);
        own->run(host, port, keepalive);
    }).detach();
}

void MQTTClient::set_presence(const QString& topic, const QString& online,
                              const QString& offline) {
    if (_started || _stopped)
        return;
    const QByteArray gone = offline.toUtf8();
    mqtt_library().mosquitto_will_set(_link->client, topic.toUtf8().constData(),
                                      static_cast<int>(gone.size()), gone.constData(), 1, true);
    _link->presence_topic = topic.toStdString();
    _link->presence_online = online.toStdString();
    _presence_topic = topic;
    _presence_offline = offline;
}

void MQTTClient::sig_disconnect() {
    if (_stopped)
        return;
    // A goodbye sends no last will: the client says it is gone itself, ahead of the goodbye,
    // which the library queues behind it.
    if (_is_connected && !_presence_topic.isEmpty())
        publish(_presence_topic, _presence_offline, true);
    _stopped = true;
    const bool was_up = _is_connected;
    let_go();
    _is_connected = false;
    // Whatever the network thread posted and this thread has not handled yet is dropped
    // (_stopped), so this is the only disconnected the caller sees.
    if (was_up)
        Q_EMIT disconnected();
}

void MQTTClient::publish(const QString& topic, const QString& text, bool retain) {
    if (_stopped)
        return;
    const QByteArray payload = text.toUtf8();
    mqtt_library().mosquitto_publish(_link->client, nullptr, topic.toUtf8().constData(),
                                     static_cast<int>(payload.size()), payload.constData(), 1,
                                     retain);
}

void MQTTClient::subscribe(const QString& topic) {
    if (_stopped)
        return;
    _left_topics.remove(topic);
    mqtt_library().mosquitto_subscribe(_link->client, nullptr, topic.toUtf8().constData(), 0);
}

void MQTTClient::unsubscribe(const QString& topic) {
    if (_stopped)
        return;
    _left_topics.insert(topic);
    mqtt_library().mosquitto_unsubscribe(_link->client, nullptr, topic.toUtf8().constData());
}

} // namespace tandrel
