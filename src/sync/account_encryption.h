#pragma once

#include <optional>
#include <string>

#include <QString>

#include "crypto/secret_key.h"

namespace tandrel {

struct SyncMessage;

// Whether this device's clipboard sync is end-to-end encrypted, from the key it holds and what
// the account's key check says; and the sealing and opening of the sync messages that follow
// from it. Plain data, GUI thread; the key's derivation and storage are the caller's.
class AccountEncryption {
public:
    enum class Mode {
        Plain,  // the account does not encrypt, and neither does this device
        Sealed, // this device holds the account's key: only sealed texts go out and come in
        Locked, // the account encrypts, and this device lacks the key (or holds another one):
                // nothing goes out and nothing is taken over until the passphrase is entered
    };
    // What a key check message asks of the caller.
    enum class News {
        None,
        // The account turned encryption off with this device's key: the stored key goes.
        TurnedOff,
    };

    Mode mode() const;
    // The account is known to encrypt (a key check of "on" was heard).
    bool account_encrypts() const { return account_check_.has_value(); }
    const std::optional<SecretKey>& key() const { return key_; }

    void set_key(std::optional<SecretKey> key) { key_ = std::move(key); }
    // A payload on the key check topic. An empty payload (no retained message any more) or an
    // "off" says the account is plain, but a device with the key takes an "off" only when its
    // check was made with that key: whoever runs the broker cannot turn encryption off.
    News on_key_check(const QString& payload);
    // The passphrase's key against the account's: true when the account has no check yet (this
    // is the first device) or the check matches.
    bool matches_account(const SecretKey& key) const;
    // The device turned it on itself: its check is the account's from now on.
    void turned_on(const SecretKey& key);
    void turned_off();

    // The messages this device publishes on the key check topic.
    static QString on_message(const QString& from, const SecretKey& key);
    static QString off_message(const QString& from, const SecretKey& key);

    // A clipboard text as it goes out in Sealed mode.
    QString seal_clipboard(const QString& from, const QString& text) const;
    // The text a clipboard_sealed message carries; nothing when this device holds no key or the
    // box does not open (another key, a box moved to another sender, a changed byte).
    std::optional<QString> open_clipboard(const SyncMessage& message) const;

    // A file_request's sealed name and size, and back. Bound to the sender and the file ID, so
    // a sealed member moved to another request does not open.
    QString seal_file_facts(const QString& from, const QString& file_id, const QString& name,
                            qint64 size) const;
    struct FileFacts {
        QString name;
        qint64 size = 0;
    };
    std::optional<FileFacts> open_file_facts(const SyncMessage& message) const;

private:
    std::optional<SecretKey> key_;
    std::optional<std::string> account_check_; // the "on" check, while the account encrypts
};

} // namespace tandrel
