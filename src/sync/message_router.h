#pragma once

#include <functional>
#include <optional>

#include <QSet>
#include <QString>

#include "sync/sync_message.h"

// Where an incoming broker message goes: read once, held against what its topic may carry, and
// handed, parsed, to the one handler its type and addressing call for.
namespace tandrel {

// The topics a device hears on. The user topic is the account's own: only its login publishes
// there. A wormhole topic is shared with other accounts' devices.
enum class TopicKind { User, Presence, Wormhole, Unknown };

// What this device is called and where it listens at the moment a message arrives.
struct Addressing {
    QString user_topic;
    std::optional<QString> wormhole_topic;
    QString device_id;
};

TopicKind topic_kind(const Addressing& where, const QString& topic);

// Whether a message of this type (nothing: a message without one) may act when it came on a
// topic of this kind. The user topic takes every type; a wormhole topic only the three file
// messages, so that another account can offer files but never write this machine's clipboard
// (which the clipboard sync would hand on to every device of the account). Presence topics are
// read by their own reader, and a topic this device does not listen on takes nothing.
bool allowed_on(TopicKind kind, const std::optional<QString>& type);

// The receive rules, in their order; the first that applies ends the handling:
// 1. a message that is no message (not JSON, not an object, a malformed member) is dropped, and
//    so is one that `unseal` refuses: it sees every message a topic may carry first, with the
//    kind of topic it came on, and may open a sealed one in place into the plain message it
//    carries;
// 2. one this device sent itself, or whose text the local clipboard holds already, goes to
//    `echo`, unless it is a file message (those carry no clipboard text to show);
// 3. a clipboard message goes to `clipboard`;
// 4. a file_ack or file_ready for this device, and a file_request for this device or for every
//    device, goes to its handler when it has the keys its handling needs;
// 5. anything else is dropped.
// A handler left empty drops what would have reached it.
struct MessageHandlers {
    std::function<void(const QString& device, const QString& payload)> presence;
    std::function<bool(SyncMessage&, TopicKind)> unseal;
    std::function<bool(const QString& text)> holds_text;
    std::function<void(const SyncMessage&)> echo;
    std::function<void(const SyncMessage&)> clipboard;
    std::function<void(const SyncMessage&)> file_request;
    std::function<void(const SyncMessage&)> file_ack;
    std::function<void(const SyncMessage&)> file_ready;
};

class MessageRouter {
public:
    explicit MessageRouter(MessageHandlers handlers) : handlers_(std::move(handlers)) {}

    void route(const Addressing& where, const QString& topic, const QString& payload);

private:
    // A topic that keeps sending what it may not carry is reported the first time only: a
    // wormhole's other members could otherwise fill the log.
    void report_refused(const QString& topic, const char* why);

    MessageHandlers handlers_;
    QSet<QString> reported_topics_;
};

} // namespace tandrel
