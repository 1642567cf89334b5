/*
 * Works out from two optional values, the key held here and the check the account announced,
 * whether clipboard sync runs plain, sealed or locked, and seals and opens the messages. Key check
 * messages and the calls for turning encryption on or off change these values, and mode() derives
 * its answer from them afresh. Sealing binds a text to its message's type and sender and writes
 * nonce and box as Base64; opening goes the other way and returns nothing when a step fails. The
 * sealing methods use the key without testing for it, so one must be held before they are called.
 */
#include "sync/account_encryption.h"

#include <QByteArray>

#include "core/json_text.h"
#include "crypto/sealed_text.h"
#include "sync/sync_log.h"
#include "sync/sync_message.h"

namespace tandrel {
namespace {

QString base64(const std::string& bytes) {
    // The size is passed explicitly because nonce and box are raw bytes: a zero byte among them
    // must not end the data.
    return QString::fromLatin1(QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64());
}

// Strict Base64 only: anything else is no box.
std::optional<std::string> unbase64(const QString& text) {
    // Without this option Qt skips characters outside the alphabet, and a damaged text would still
    // decode to something.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded.toStdString();
}

// The associated data of a sealed message: its type and sender, so that a box opens only in the
// message it was made for.
std::string associated(const QString& type, const QString& from, const QString& more = {}) {
    // With type T, sender "pc" and file ID "7" this gives "T\npc\n7"; without the ID, "T\npc".
    // Sealing and opening must build the same string, or the box does not open.
    std::string out = type.toStdString();
    out += '\n';
    out += from.toStdString();
    if (!more.isEmpty()) {
        out += '\n';
        out += more.toStdString();
    }
    return out;
}

std::optional<std::string> open(const SecretKey& key, const QString& nonce, const QString& box,
                                std::string_view ad) {
    auto raw_nonce = unbase64(nonce);
    auto raw_box = unbase64(box);
    if (!raw_nonce || !raw_box)
        return std::nullopt;
    return open_text(key, SealedText{std::move(*raw_nonce), std::move(*raw_box)}, ad);
}

} // namespace

AccountEncryption::Mode AccountEncryption::mode() const {
    // A key with no check heard yet already counts as Sealed, so a device holding one does not
    // send plain text while it waits for the retained message. A key whose check differs falls
    // through to Locked.
    if (key_ && (!account_check_ || *account_check_ == key_->check()))
        return Mode::Sealed;
    if (account_check_)
        return Mode::Locked;
    return Mode::Plain;
}

AccountEncryption::News AccountEncryption::on_key_check(const QString& payload) {
    const std::optional<SyncMessage> m =
        payload.isEmpty() ? std::nullopt : read_sync_message(payload);
    const bool on = m && m->is(KEY_CHECK_TYPE) && m->state == QStringLiteral("on") && m->check;
    if (on) {
        // The held key stays as it is; if it does not match this check, mode() answers Locked from
        // here on.
        account_check_ = m->check->toStdString();
        return News::None;
    }
    // With no key there is nothing to compare an "off" with, so whatever is not a complete "on",
    // an unreadable payload included, clears the check.
    if (!key_) {
        account_check_.reset();
        return News::None;
    }
    // An "off" carries off_check(), not the check() that an "on" carries. A missing check compares
    // unequal and is refused.
    const bool off_with_this_key = m && m->is(KEY_CHECK_TYPE) &&
                                   m->state == QStringLiteral("off") &&
                                   m->check == QString::fromStdString(key_->off_check());
    if (!off_with_this_key) {
        qCWarning(lcSync, "ignored a key check that would turn encryption off without the key");
        return News::None;
    }
    account_check_.reset();
    key_.reset();
    return News::TurnedOff;
}

bool AccountEncryption::matches_account(const SecretKey& key) const {
    return !account_check_ || *account_check_ == key.check();
}

// Both values are set together, so mode() is Sealed at once, without waiting for the device's own
// message to come back from the broker.
void AccountEncryption::turned_on(const SecretKey& key) {
    key_ = key;
    account_check_ = key.check();
}

void AccountEncryption::turned_off() {
    key_.reset();
    account_check_.reset();
}

QString AccountEncryption::on_message(const QString& from, const SecretKey& key) {
    return key_check_message(from, true, QString::fromStdString(key.check()));
}

QString AccountEncryption::off_message(const QString& from, const SecretKey& key) {
    return key_check_message(from, false, QString::fromStdString(key.off_check()));
}

QString AccountEncryption::seal_clipboard(const QString& from, const QString& text) const {
    const SealedText sealed =
        seal_text(*key_, text.toStdString(), associated(CLIPBOARD_SEALED_TYPE, from));
    return clipboard_sealed_message(from, base64(sealed.nonce), base64(sealed.box));
}

std::optional<QString> AccountEncryption::open_clipboard(const SyncMessage& message) const {
    if (!key_ || !message.from || !message.nonce || !message.box)
        return std::nullopt;
    auto plain =
        open(*key_, *message.nonce, *message.box, associated(CLIPBOARD_SEALED_TYPE, *message.from));
    if (!plain)
        return std::nullopt;
    QString text = QString::fromStdString(*plain);
    // The QString holds its own copy by now, so the decrypted buffer can be wiped; the two lines
    // must keep this order.
    wipe(*plain);
    return text;
}

QString AccountEncryption::seal_file_facts(const QString& from, const QString& file_id,
                                           const QString& name, qint64 size) const {
    Json facts;
    facts["name"] = name.toStdString();
    facts["size"] = size;
    const SealedText sealed =
        seal_text(*key_, write_json(facts), associated(FILE_REQUEST_TYPE, from, file_id));
    // The dot is not in the Base64 alphabet, so it can only be the separator, and
    // open_file_facts() can insist on exactly two parts.
    return base64(sealed.nonce) + QLatin1Char('.') + base64(sealed.box);
}

std::optional<AccountEncryption::FileFacts>
AccountEncryption::open_file_facts(const SyncMessage& message) const {
    if (!key_ || !message.from || !message.file_id || !message.sealed)
        return std::nullopt;
    const QStringList parts = message.sealed->split(QLatin1Char('.'));
    if (parts.size() != 2)
        return std::nullopt;
    const auto plain = open(*key_, parts[0], parts[1],
                            associated(FILE_REQUEST_TYPE, *message.from, *message.file_id));
    if (!plain)
        return std::nullopt;
    try {
        const Json facts = parse_json(*plain);
        const auto name = facts.find("name");
        const auto size = facts.find("size");
        // Opening proves who could seal the facts, not their shape, so each member is checked
        // before it is read. A size of 0 passes; -1, 1.5 and "12" do not.
        if (!facts.is_object() || name == facts.end() || !name->is_string() ||
            size == facts.end() || !size->is_number_integer() || size->get<qint64>() < 0)
            return std::nullopt;
        return FileFacts{QString::fromStdString(name->get<std::string>()), size->get<qint64>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace tandrel
