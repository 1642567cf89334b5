#pragma once

#include <optional>

#include <QString>

// The sync messages that devices exchange over the broker, their wire text, the topics that
// carry them and the file IDs that name a transfer.
namespace tandrel {

// --- writing ---
// Each function gives the payload text of one message: one JSON object on one line, members in
// the fixed order of its type, pure ASCII (every other character as a lower-case \u escape).

// {"type": "clipboard", "from": ..., "text": ...}
QString clipboard_message(const QString& from, const QString& text);

// {"type": "clipboard_sealed", "from": ..., "nonce": ..., "box": ...}: a clipboard text sealed
// under the account's end-to-end key, nonce and box in standard Base64.
QString clipboard_sealed_message(const QString& from, const QString& nonce, const QString& box);

// {"type": "key_check", "from": ..., "state": "on" or "off", "check": ...}: kept retained on
// the key check topic, it says whether the account's sync is end-to-end encrypted. "check" is
// a keyed hash under the account's key, of one fixed label for "on" and another for "off", so
// that only a holder of the key can turn encryption off for the devices that hold it.
QString key_check_message(const QString& from, bool on, const QString& check);
// "{user topic}/key_check".
QString key_check_topic(const QString& user_topic);

// {"type": "file_request", "from", "to", "file_id", "filename", "ack_topic", "token"}.
// A token the service did not give is written as null.
QString file_request_message(const QString& from, const QString& to, const QString& file_id,
                             const QString& filename, const QString& ack_topic,
                             const std::optional<QString>& token);

// The same with the name and size sealed (see AccountEncryption::seal_file_facts) in place of
// "filename": {"type": "file_request", "from", "to", "file_id", "sealed", "ack_topic", "token"}.
QString sealed_file_request_message(const QString& from, const QString& to, const QString& file_id,
                                    const QString& sealed, const QString& ack_topic,
                                    const std::optional<QString>& token);

// {"type": "file_ack", "from", "to", "file_id"}
QString file_ack_message(const QString& from, const QString& to, const QString& file_id);

// {"type": "file_ready", "from", "to", "file_id", "token"}; a missing token is written as null.
QString file_ready_message(const QString& from, const QString& to, const QString& file_id,
                           const std::optional<QString>& token);

// {"type": "presence", "from": ..., "online": true or false}: whether the device is connected.
// Each device keeps one, retained, on its presence topic; the broker's last will of the device
// says false when its connection is lost.
QString presence_message(const QString& from, bool online);

// "{user topic}/presence/{device ID}": the account's devices each publish their presence below
// the user topic, where the account's login may publish and subscribe and nobody else may.
QString presence_topic(const QString& user_topic, const QString& device_id);
// The filter that takes in every device's presence topic of the account.
QString presence_filter(const QString& user_topic);
// The device a presence topic names; empty for any other topic.
QString presence_device(const QString& user_topic, const QString& topic);
// What a presence message says; nothing for a payload that is none.
std::optional<bool> read_presence(const QString& payload);

// A new random file ID: a version-4 UUID, 36 lower-case characters (8-4-4-4-12).
QString new_file_id();

// The user topic: every "{username}" in the template replaced by the user name. Any other
// brace in the template is kept as it is.
QString build_user_topic(const QString& topic_template, const QString& username);

// --- reading ---

inline const QString CLIPBOARD_TYPE = QStringLiteral("clipboard");
inline const QString CLIPBOARD_SEALED_TYPE = QStringLiteral("clipboard_sealed");
inline const QString KEY_CHECK_TYPE = QStringLiteral("key_check");
inline const QString FILE_REQUEST_TYPE = QStringLiteral("file_request");
inline const QString FILE_ACK_TYPE = QStringLiteral("file_ack");
inline const QString FILE_READY_TYPE = QStringLiteral("file_ready");

// A received message, read by key name. Each member is absent when the key is missing or null.
// Keys not named here are ignored.
struct SyncMessage {
    std::optional<QString> type;
    std::optional<QString> from;
    std::optional<QString> to;
    std::optional<QString> text;
    std::optional<QString> file_id;
    std::optional<QString> filename;
    std::optional<QString> ack_topic;
    std::optional<QString> token;
    // Sealed messages: nonce and box (Base64); a file_request's sealed name and size, "sealed"
    // (a Base64 nonce, a dot, a Base64 box). key_check: state and check.
    std::optional<QString> nonce;
    std::optional<QString> box;
    std::optional<QString> sealed;
    std::optional<QString> state;
    std::optional<QString> check;
    // The sender writes null for a token the service did not give; the key is still there.
    bool token_key_present = false;

    bool is(const QString& message_type) const { return type == message_type; }
    // For file_request: from, file_id, filename (or sealed) and the token key (its value may be
    // null); for
    // file_ack and file_ready: file_id. A file message without them must not be acted on.
    // Other types: always true.
    bool has_required_keys() const;
    // The text where a text is needed: the empty text when there is none.
    QString text_or_empty() const { return text.value_or(QString()); }
    // The topic to answer a file_request on: its ack_topic, or the user topic when that is
    // absent or empty.
    QString answer_topic(const QString& user_topic) const;
};

// Reads a payload. Nothing when it is not JSON, when its top level is not an object, or when
// one of the keys above holds something other than a text or null (a malformed message).
std::optional<SyncMessage> read_sync_message(const QString& payload);

} // namespace tandrel
