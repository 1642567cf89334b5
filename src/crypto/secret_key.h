#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace tandrel {

// A failure of the encryption layer that is no one's input: libsodium could not start, or the
// key derivation could not get its memory.
class CryptoError : public Error {
public:
    using Error::Error;
};

// The account's end-to-end key: 32 bytes derived from the passphrase, the same on every device
// of the account. Its bytes are wiped when it goes; it has no text form but the one the
// credential store keeps (stored_form), which is never logged.
class SecretKey {
public:
    static constexpr std::size_t SIZE = 32;

    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    // Argon2id over the passphrase, with a salt made from the account's MQTT user name: unique
    // per account and known to each of its devices, so every device arrives at the same key
    // without anything being exchanged. Takes the better part of a second and 256 MiB on
    // purpose; run it off the GUI thread. Throws CryptoError when the memory is not there.
    static SecretKey derive(std::string_view passphrase, std::string_view account_username);

    // The form kept in the credential store, and back: nothing for a text that is no key.
    std::string stored_form() const;
    static std::optional<SecretKey> from_stored_form(std::string_view text);

    // The key check: a keyed hash of a fixed label, in lower-case hex. Devices compare it to
    // learn that they hold the same key; it tells nothing about the key to anyone else.
    std::string check() const;
    // The same under another label: what turns the account's encryption off, which only a
    // holder of the key can make.
    std::string off_check() const;

    const unsigned char* data() const { return bytes_.data(); }
    bool operator==(const SecretKey& other) const;

private:
    SecretKey() = default;
    std::array<unsigned char, SIZE> bytes_{};
};

// The passphrase's shortest length, in characters (code points).
inline constexpr std::size_t MIN_PASSPHRASE_LENGTH = 12;

// libsodium's start; every function of this layer calls it first. Throws CryptoError.
void require_sodium();

// Wipes a buffer that held key material or a passphrase.
void wipe(std::string& secret);

} // namespace tandrel
