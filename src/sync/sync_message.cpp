/*
 * Turns sync messages into JSON text and back, and builds and takes apart the topic names they
 * travel on. The writers fill a Json object member by member and pass it through wire_text.
 * read_sync_message goes the other way, from the parsed payload through read_text into a
 * SyncMessage, and gives an empty optional for a malformed one. The router then asks
 * has_required_keys whether a file message can be acted on. Nothing here keeps state between
 * calls.
 */
#include "sync/sync_message.h"

#include <QUuid>

#include "core/json_text.h"
#include "sync/sync_log.h"

namespace tandrel {
namespace {

// Writes an absent value as an explicit null instead of leaving the key out: on the receiving side
// has_required_keys turns down a file_request whose token key is missing.
Json text_or_null(const std::optional<QString>& value) {
    return value ? Json(value->toStdString()) : Json(nullptr);
}

QString wire_text(const Json& message) { return QString::fromStdString(write_json(message)); }

// A key's value as text; nothing when it is missing or null. False when it holds another type.
bool read_text(const Json& object, const char* key, std::optional<QString>& out) {
    const auto it = object.find(key);
    // Absent and null leave out as it was, which is empty for a fresh SyncMessage, and still count
    // as success; only a value of another type, such as 5 or an object, fails.
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = QString::fromStdString(it->get_ref<const std::string&>());
    return true;
}

} // namespace

QString clipboard_message(const QString& from, const QString& text) {
    Json m;
    m["type"] = "clipboard";
    m["from"] = from.toStdString();
    m["text"] = text.toStdString();
    return wire_text(m);
}

QString clipboard_sealed_message(const QString& from, const QString& nonce, const QString& box) {
    Json m;
    m["type"] = "clipboard_sealed";
    m["from"] = from.toStdString();
    m["nonce"] = nonce.toStdString();
    m["box"] = box.toStdString();
    return wire_text(m);
}

QString key_check_message(const QString& from, bool on, const QString& check) {
    Json m;
    m["type"] = "key_check";
    m["from"] = from.toStdString();
    m["state"] = on ? "on" : "off";
    m["check"] = check.toStdString();
    return wire_text(m);
}

QString key_check_topic(const QString& user_topic) {
    return user_topic + QStringLiteral("/key_check");
}

namespace {

// A request names its file either in the clear or sealed; everything else is the same.
QString request_message(const QString& from, const QString& to, const QString& file_id,
                        const char* name_key, const QString& name, const QString& ack_topic,
                        const std::optional<QString>& token) {
    Json m;
    m["type"] = "file_request";
    m["from"] = from.toStdString();
    m["to"] = to.toStdString();
    m["file_id"] = file_id.toStdString();
    // The one member that differs: "filename" for the clear request, "sealed" for the sealed one.
    // has_required_keys accepts either.
    m[name_key] = name.toStdString();
    m["ack_topic"] = ack_topic.toStdString();
    m["token"] = text_or_null(token);
    return wire_text(m);
}

} // namespace

QString file_request_message(const QString& from, const QString& to, const QString& file_id,
                             const QString& filename, const QString& ack_topic,
                             const std::optional<QString>& token) {
    return request_message(from, to, file_id, "filename", filename, ack_topic, token);
}

QString sealed_file_request_message(const QString& from, const QString& to, const QString& file_id,
                                    const QString& sealed, const QString& ack_topic,
                                    const std::optional<QString>& token) {
    return request_message(from, to, file_id, "sealed", sealed, ack_topic, token);
}

QString file_ack_message(const QString& from, const QString& to, const QString& file_id) {
    Json m;
    m["type"] = "file_ack";
    m["from"] = from.toStdString();
    m["to"] = to.toStdString();
    m["file_id"] = file_id.toStdString();
    return wire_text(m);
}

QString file_ready_message(const QString& from, const QString& to, const QString& file_id,
                           const std::optional<QString>& token) {
    Json m;
    m["type"] = "file_ready";
    m["from"] = from.toStdString();
    m["to"] = to.toStdString();
    m["file_id"] = file_id.toStdString();
    m["token"] = text_or_null(token);
    return wire_text(m);
}

QString presence_message(const QString& from, bool online) {
    Json m;
    m["type"] = "presence";
    m["from"] = from.toStdString();
    m["online"] = online;
    return wire_text(m);
}

QString presence_topic(const QString& user_topic, const QString& device_id) {
    return user_topic + QStringLiteral("/presence/") + device_id;
}

// Built on presence_topic so that the filter and the topics cannot drift apart; "+" is the MQTT
// wildcard for exactly one topic level.
QString presence_filter(const QString& user_topic) { return presence_topic(user_topic, QStringLiteral("+")); }

// With the user topic "u/ann" the prefix is "u/ann/presence/", 15 characters, so
// "u/ann/presence/d1" gives "d1". A topic that ends at the prefix names no device, and one with a
// further level, as in "d1/x", gives the empty text too.
QString presence_device(const QString& user_topic, const QString& topic) {
    const QString prefix = user_topic + QStringLiteral("/presence/");
    if (!topic.startsWith(prefix) || topic.size() == prefix.size())
        return {};
    const QString device = topic.mid(prefix.size());
    return device.contains(QLatin1Char('/')) ? QString() : device;
}

std::optional<bool> read_presence(const QString& payload) {
    try {
        const Json m = parse_json(payload.toStdString());
        const auto type = m.find("type");
        const auto online = m.find("online");
        // The order of the tests matters: the iterators are dereferenced only once they are known
        // not to be end(). A payload that does not parse throws and falls through to the empty
        // result.
        if (m.is_object() && type != m.end() && *type == "presence" && online != m.end() &&
            online->is_boolean())
            return online->get<bool>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

QString new_file_id() {
    // QUuid::createUuid draws a random (version 4) UUID from the system's generator.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QString build_user_topic(const QString& topic_template, const QString& username) {
    // replace changes the string in place, so it works on a copy: "u/{username}/x" with "ann"
    // gives "u/ann/x".
    QString topic = topic_template;
    return topic.replace(QStringLiteral("{username}"), username);
}

bool SyncMessage::has_required_keys() const {
    // ack_topic is not asked for because answer_topic falls back to the user topic, and a null
    // token passes because only its key must be there.
    if (is(FILE_REQUEST_TYPE))
        return from && file_id && (filename || sealed) && token_key_present;
    if (is(FILE_ACK_TYPE) || is(FILE_READY_TYPE))
        return file_id.has_value();
    return true;
}

QString SyncMessage::answer_topic(const QString& user_topic) const {
    return ack_topic && !ack_topic->isEmpty() ? *ack_topic : user_topic;
}

std::optional<SyncMessage> read_sync_message(const QString& payload) {
    Json object;
    try {
        object = parse_json(payload.toStdString());
    } catch (const Json::exception&) {
        qCDebug(lcSync, "ignored a message that is not JSON");
        return std::nullopt;
    }
    if (!object.is_object()) {
        qCDebug(lcSync, "ignored a message that is not a JSON object");
        return std::nullopt;
    }
    SyncMessage m;
    // The chain stops at the first malformed member; what was read before it is thrown away with
    // m.
    const bool well_formed =
        read_text(object, "type", m.type) && read_text(object, "from", m.from) &&
        read_text(object, "to", m.to) && read_text(object, "text", m.text) &&
        read_text(object, "file_id", m.file_id) && read_text(object, "filename", m.filename) &&
        read_text(object, "ack_topic", m.ack_topic) && read_text(object, "token", m.token) &&
        read_text(object, "nonce", m.nonce) && read_text(object, "box", m.box) &&
        read_text(object, "sealed", m.sealed) && read_text(object, "state", m.state) &&
        read_text(object, "check", m.check);
    if (!well_formed) {
        qCDebug(lcSync, "ignored a message with a member that is neither text nor null");
        return std::nullopt;
    }
    // After read_text a null token and a missing one look alike, so the key's presence is recorded
    // apart.
    m.token_key_present = object.contains("token");
    return m;
}

} // namespace tandrel
