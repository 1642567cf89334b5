/*
 * Runs a libmosquitto client on the library's own network thread and records what arrives on one
 * topic. start() connects and then blocks until the grant comes back: on_connect subscribes,
 * on_subscribe raises the counter that start() watches, and on_message appends to the list. That
 * list is shared with the test's thread, so the callback and the readers take the same mutex. The
 * handle, topic and login have no lock: they are replaced only after stop() has ended the network
 * thread.
 */
#include "e2e/topic_monitor.h"

#include <chrono>

#include <mosquitto.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "e2e/desktop.h"

namespace tandrel::e2e {

namespace {

qint64 steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};

} // namespace

// Missing fields do not make a message invalid: an object without "type" has valid set and an
// empty type. An empty text differs from none: {"text":""} gives an empty string, while {"text":5}
// or no "text" leaves the optional unset.
SyncMessage parse_sync_message(const QByteArray& payload) {
    SyncMessage m;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return m;
    const QJsonObject o = doc.object();
    m.valid = true;
    m.type = o.value(QStringLiteral("type")).toString();
    m.from = o.value(QStringLiteral("from")).toString();
    if (o.contains(QStringLiteral("text")) && o.value(QStringLiteral("text")).isString())
        m.text = o.value(QStringLiteral("text")).toString();
    return m;
}

TopicMonitor::TopicMonitor() {
    static LibraryInit init;
}

TopicMonitor::~TopicMonitor() { stop(); }

bool TopicMonitor::publish(const QByteArray& payload, int qos) {
    return mosq_ && mosquitto_publish(mosq_, nullptr, topic_.constData(), int(payload.size()),
                                      payload.constData(), qos, false) == MOSQ_ERR_SUCCESS;
}

QString TopicMonitor::start(const Login& login, const QString& topic) {
    stop();
    login_ = login;
    topic_ = topic.toUtf8();
    const QByteArray id = login.client_id.toUtf8();
    // The counter is never reset, so a restart must see it rise above its present value. Read
    // after stop(), it cannot be raised by the previous connection.
    const int granted_before = subscriptions_;
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_)
        return QStringLiteral("mosquitto_new failed");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    int rc = mosquitto_tls_set(mosq_, login.ca_file.toLocal8Bit().constData(), nullptr,
                               login.cert_file.toLocal8Bit().constData(),
                               login.key_file.toLocal8Bit().constData(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        return QStringLiteral("TLS setup of the monitor failed: %1")
            .arg(QString::fromUtf8(mosquitto_strerror(rc)));
    mosquitto_username_pw_set(mosq_, login.username.toUtf8().constData(),
                              login.password.toUtf8().constData());
    mosquitto_connect_callback_set(mosq_, &TopicMonitor::on_connect);
    mosquitto_subscribe_callback_set(mosq_, &TopicMonitor::on_subscribe);
    mosquitto_message_callback_set(mosq_, &TopicMonitor::on_message);
    // This sends the login but does not read the broker's answer, which arrives on the network
    // thread. A refusal therefore shows up below as a subscription that is never granted.
    rc = mosquitto_connect(mosq_, login.host.toUtf8().constData(), login.port, 10);
    if (rc != MOSQ_ERR_SUCCESS)
        return QStringLiteral("the monitor cannot connect to %1:%2: %3")
            .arg(login.host)
            .arg(login.port)
            .arg(QString::fromUtf8(mosquitto_strerror(rc)));
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS)
        return QStringLiteral("the monitor's network thread did not start");
    loop_running_ = true;
    if (!wait_until([&] { return subscriptions_ > granted_before; }, 15000))
        return QStringLiteral("the monitor's subscription to %1 was not granted (refused login "
                              "or topic?)")
            .arg(topic);
    return {};
}

QString TopicMonitor::restart(int timeout_ms) {
    const Login login = login_;
    const QString topic = QString::fromUtf8(topic_);
    QString error;
    wait_until(
        [&] {
            error = start(login, topic);
            return error.isEmpty();
        },
        timeout_ms, 500);
    return error;
}

// Also cleans up after a start() that failed halfway, where the handle exists but no thread runs.
// The disconnect must come first, because the unforced loop stop waits for the thread to finish by
// itself. Recorded messages stay.
void TopicMonitor::stop() {
    if (!mosq_)
        return;
    mosquitto_disconnect(mosq_);
    if (loop_running_)
        mosquitto_loop_stop(mosq_, false);
    loop_running_ = false;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

QList<TopicMonitor::Message> TopicMonitor::live_messages(qsizetype from) const {
    std::lock_guard lock(mutex_);
    QList<Message> live;
    for (const Message& m : messages_)
        if (!m.retained)
            live.append(m);
    // The index counts live messages only: after a retained message, then A and B, from = 1 gives
    // just B. A live_count() taken before an action is thus a valid start for what follows it.
    return live.mid(from);
}

qsizetype TopicMonitor::live_count() const { return live_messages().size(); }

QList<TopicMonitor::Message> TopicMonitor::retained_messages() const {
    std::lock_guard lock(mutex_);
    QList<Message> retained;
    for (const Message& m : messages_)
        if (m.retained)
            retained.append(m);
    return retained;
}

// Subscribing here rather than in start() renews the subscription after each automatic reconnect,
// since a clean session leaves none at the broker.
void TopicMonitor::on_connect(mosquitto* m, void* self, int rc) {
    auto* monitor = static_cast<TopicMonitor*>(self);
    if (rc != 0)
        return;
    mosquitto_subscribe(m, nullptr, monitor->topic_.constData(), 1);
}

void TopicMonitor::on_subscribe(mosquitto*, void* self, int, int count, const int* granted) {
    auto* monitor = static_cast<TopicMonitor*>(self);
    // 0x80 is the broker's refusal.
    if (count > 0 && granted[0] <= 2)
        ++monitor->subscriptions_;
}

void TopicMonitor::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* monitor = static_cast<TopicMonitor*>(self);
    Message m;
    // Copies the bytes, because the library frees the message once the callback returns.
    m.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    m.retained = message->retain;
    m.received_ns = steady_ns();
    std::lock_guard lock(monitor->mutex_);
    monitor->messages_.append(m);
}

} // namespace tandrel::e2e
