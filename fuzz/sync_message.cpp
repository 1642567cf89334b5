// A payload from the broker as the window's receive rules see it: read_sync_message, then the
// classification that decides what the window does with it (type, the keys a file message
// needs, the topic an answer goes to). The dispatch itself is a MainWindow slot and needs a
// window; everything it decides on comes from these calls.
//
// The second half writes the fuzzed texts with the message writers and reads them back: what a
// device sends, another device must read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "sync/sync_message.h"

using namespace tandrel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

void classify(const SyncMessage& m) {
    const QString user_topic = QStringLiteral("tandrel/users/fuzz");
    const bool required = m.has_required_keys();
    if (m.is(FILE_REQUEST_TYPE) && required)
        require(m.from && m.file_id && m.filename && m.token_key_present);
    if ((m.is(FILE_ACK_TYPE) || m.is(FILE_READY_TYPE)) && required)
        require(m.file_id.has_value());
    const QString answer = m.answer_topic(user_topic);
    require(!answer.isEmpty());
    require(m.text_or_empty() == m.text.value_or(QString()));
    (void)build_user_topic(m.text_or_empty(), m.from.value_or(QString()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString payload = QString::fromUtf8(bytes);
    if (const std::optional<SyncMessage> m = read_sync_message(payload))
        classify(*m);

    // Fields for the writers: the input split at its first two NUL bytes.
    const QList<QByteArray> parts = bytes.split('\0');
    const QString from = QString::fromUtf8(parts.value(0));
    const QString text = QString::fromUtf8(parts.value(1));
    const QString third = QString::fromUtf8(parts.value(2));

    const std::optional<SyncMessage> clip = read_sync_message(clipboard_message(from, text));
    require(clip && clip->is(CLIPBOARD_TYPE) && clip->from == from && clip->text == text);

    const std::optional<QString> token = parts.size() > 3 ? std::optional<QString>(third) : std::nullopt;
    const std::optional<SyncMessage> request =
        read_sync_message(file_request_message(from, text, third, text, from, token));
    require(request && request->is(FILE_REQUEST_TYPE) && request->has_required_keys());
    require(request->from == from && request->to == text && request->file_id == third &&
            request->filename == text && request->ack_topic == from && request->token == token);

    const std::optional<SyncMessage> ready = read_sync_message(file_ready_message(from, text, third, token));
    require(ready && ready->is(FILE_READY_TYPE) && ready->has_required_keys() && ready->token == token);
    const std::optional<SyncMessage> ack = read_sync_message(file_ack_message(from, text, third));
    require(ack && ack->is(FILE_ACK_TYPE) && ack->file_id == third && !ack->token_key_present);
    return 0;
}
