/*
 * Sorts each incoming message by the topic it came on, then by its type, sender and recipient.
 * route sets presence and unknown topics aside without parsing them; the rest it parses, checks
 * against the topic, passes to unseal and tests for echoes before a handler acts on the content.
 * The only state kept from one message to the next is the set of topics already reported.
 */
#include "sync/message_router.h"

#include "sync/sync_log.h"

namespace tandrel {
namespace {

// An absent type equals none of the three, so a message without a type is refused on a wormhole
// topic.
bool is_file_type(const std::optional<QString>& type) {
    return type == FILE_REQUEST_TYPE || type == FILE_ACK_TYPE || type == FILE_READY_TYPE;
}

void hand(const std::function<void(const SyncMessage&)>& handler, const SyncMessage& message) {
    if (handler)
        handler(message);
}

} // namespace

TopicKind topic_kind(const Addressing& where, const QString& topic) {
    if (topic == where.user_topic)
        return TopicKind::User;
    if (!presence_device(where.user_topic, topic).isEmpty())
        return TopicKind::Presence;
    if (where.wormhole_topic && topic == *where.wormhole_topic)
        return TopicKind::Wormhole;
    return TopicKind::Unknown;
}

bool allowed_on(TopicKind kind, const std::optional<QString>& type) {
    switch (kind) {
    case TopicKind::User:
        return true;
    case TopicKind::Wormhole:
        return is_file_type(type);
    case TopicKind::Presence:
    case TopicKind::Unknown:
        return false;
    }
    return false;
}

void MessageRouter::report_refused(const QString& topic, const char* why) {
    if (reported_topics_.contains(topic))
        return;
    reported_topics_.insert(topic);
    // Not the topic: a wormhole's names its ID, and whoever holds that can join.
    qCWarning(lcSync, "dropped %s; later ones on the same topic are dropped unreported", why);
}

void MessageRouter::route(const Addressing& where, const QString& topic, const QString& payload) {
    const TopicKind kind = topic_kind(where, topic);
    if (kind == TopicKind::Presence) {
        if (handlers_.presence)
            handlers_.presence(presence_device(where.user_topic, topic), payload);
        return;
    }
    if (kind == TopicKind::Unknown) {
        report_refused(topic, "a message on a topic this device does not listen on");
        return;
    }
    std::optional<SyncMessage> message = read_sync_message(payload);
    if (!message)
        return;
    if (!allowed_on(kind, message->type)) {
        report_refused(topic, "a message other than a file message on a wormhole topic");
        return;
    }
    if (handlers_.unseal && !handlers_.unseal(*message, kind))
        return;

    // Worked out after unseal, which may have changed the type in place.
    const bool file_message = is_file_type(message->type);
    // A message without text never matches the clipboard.
    const bool held = message->text && handlers_.holds_text && handlers_.holds_text(*message->text);
    // An absent sender never equals device_id. A text the clipboard holds already ends here too
    // and does not reach the clipboard handler.
    if (message->from == where.device_id || held) {
        if (!file_message)
            hand(handlers_.echo, *message);
        return;
    }
    if (message->is(CLIPBOARD_TYPE)) {
        hand(handlers_.clipboard, *message);
        return;
    }
    if (!file_message || !message->has_required_keys())
        return;
    // With device_id "a", a file_request to "b" reaches no handler and one without a recipient is
    // taken, while a file_ack without a recipient is dropped.
    const bool to_me = message->to == where.device_id;
    if (message->is(FILE_ACK_TYPE) && to_me)
        hand(handlers_.file_ack, *message);
    else if (message->is(FILE_READY_TYPE) && to_me)
        hand(handlers_.file_ready, *message);
    else if (message->is(FILE_REQUEST_TYPE) && (!message->to || to_me))
        hand(handlers_.file_request, *message);
}

} // namespace tandrel
