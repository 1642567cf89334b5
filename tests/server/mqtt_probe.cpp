/*
 * Wraps libmosquitto's callback interface in blocking calls. The library's network thread runs the
 * static callbacks, which record each result under mutex_ and notify changed_; the calling thread
 * waits on changed_ until its own result shows up or a deadline passes. Results are kept, so one
 * that arrives before its waiter takes the lock is still found. connect() must succeed first,
 * because it starts the thread that delivers everything else.
 */
#include "mqtt_probe.h"

#include <mosquitto.h>

#include <chrono>

namespace tandrel::test {

using namespace std::chrono_literals;

MqttProbe::MqttProbe(const QString& client_id) : client_id_(client_id) {
    static const int init = mosquitto_lib_init();
    Q_UNUSED(init);
    // The last argument comes back as self in every callback, so the object must stay at one
    // address.
    mosq_ = mosquitto_new(client_id.toUtf8().constData(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message);
}

// The network thread has to end before the handle and the members its callbacks use go away.
MqttProbe::~MqttProbe() {
    disconnect();
    mosquitto_destroy(mosq_);
}

int MqttProbe::connect(const QString& host, quint16 port, const MqttLogin& login) {
    const QByteArray ca = login.ca_file.toLocal8Bit();
    const QByteArray cert = login.cert_file.toLocal8Bit();
    const QByteArray key = login.key_file.toLocal8Bit();
    // An empty path becomes null, which tells the library to present no client certificate.
    if (mosquitto_tls_set(mosq_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                          key.isEmpty() ? nullptr : key.constData(), nullptr) != MOSQ_ERR_SUCCESS)
        return -1;
    mosquitto_username_pw_set(mosq_, login.username.toUtf8().constData(),
                              login.password.toUtf8().constData());
    if (mosquitto_connect(mosq_, host.toUtf8().constData(), port, 30) != MOSQ_ERR_SUCCESS)
        return -1;
    mosquitto_loop_start(mosq_);
    loop_ = true;
    std::unique_lock lock(mutex_);
    // lost_ ends the wait early when the connection closes before any CONNACK; connack_ is then
    // still -2 and the caller gets -1.
    changed_.wait_for(lock, 20s, [this] { return connack_ != -2 || lost_; });
    if (connack_ != 0) {
        // disconnect() joins the network thread, whose on_disconnect needs mutex_; holding it here
        // would deadlock.
        lock.unlock();
        disconnect(); // no reconnecting with a refused login
        return connack_ == -2 ? -1 : connack_;
    }
    return 0;
}

int MqttProbe::subscribe(const QString& topic) {
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, topic.toUtf8().constData(), 0) != MOSQ_ERR_SUCCESS)
        return -1;
    std::unique_lock lock(mutex_);
    int granted = -1;
    // Matched by mid, so an answer to an earlier subscription is not mistaken for this one.
    changed_.wait_for(lock, 20s, [&] {
        for (const auto& [m, g] : subacks_)
            if (m == mid) {
                granted = g;
                return true;
            }
        return false;
    });
    return granted;
}

bool MqttProbe::publish(const QString& topic, const QByteArray& payload, bool retain) {
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.toUtf8().constData(), int(payload.size()),
                          payload.constData(), 1, retain) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock lock(mutex_);
    // dropped_ never returns to false, so a change is what counts: after an earlier drop and a
    // reconnect, a publish can still wait for its acknowledgement.
    const bool lost_before = dropped_;
    changed_.wait_for(lock, 20s, [&] { return acked_.contains(mid) || dropped_ != lost_before; });
    return acked_.contains(mid);
}

QList<Received> MqttProbe::wait_for(const QByteArray& payload, int timeout_ms) {
    std::unique_lock lock(mutex_);
    qsizetype at = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (qsizetype i = 0; i < received_.size(); ++i)
            if (received_[i].payload == payload) {
                at = i;
                return true;
            }
        return false;
    });
    if (at < 0)
        return {};
    // With A, B, C received, waiting for B returns A and B and leaves C for the next call. A
    // timeout removes nothing.
    QList<Received> out = received_.mid(0, at + 1);
    received_.remove(0, at + 1);
    return out;
}

void MqttProbe::disconnect() {
    if (!loop_)
        return;
    const int rc = mosquitto_disconnect(mosq_);
    // Without force this waits for the thread to finish by itself, which needs a successful
    // disconnect request; otherwise the thread is cancelled.
    mosquitto_loop_stop(mosq_, rc != MOSQ_ERR_SUCCESS);
    loop_ = false;
}

bool MqttProbe::was_dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool MqttProbe::wait_dropped(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return dropped_; });
}

int MqttProbe::last_connack() {
    std::lock_guard lock(mutex_);
    return connack_;
}

bool MqttProbe::wait_refused(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return connack_ > 0; });
}

void MqttProbe::on_connect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    // Overwritten on each attempt, so a refused reconnection replaces the earlier 0.
    p->connack_ = rc;
    p->changed_.notify_all();
}

void MqttProbe::on_disconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    p->lost_ = true;
    // rc is 0 when the client asked for the disconnect, and a refused login leaves connack_ above
    // 0; neither counts as a drop.
    if (rc != 0 && p->connack_ == 0)
        p->dropped_ = true;
    p->changed_.notify_all();
}

void MqttProbe::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    // One topic is sent per subscribe, so the first entry is its answer.
    p->subacks_.append({mid, count > 0 ? granted[0] : -1});
    p->changed_.notify_all();
}

void MqttProbe::on_publish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    // For QoS 1 the library calls this once the broker's PUBACK is in.
    p->acked_.append(mid);
    p->changed_.notify_all();
}

void MqttProbe::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    // Topic and payload are copied because the library frees the message after the callback.
    p->received_.append({QString::fromUtf8(msg->topic),
                         QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen)});
    p->changed_.notify_all();
}

} // namespace tandrel::test
