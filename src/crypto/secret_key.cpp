/*
 * Turns a passphrase and account name into a key, converts that key to and from hex, and makes two
 * keyed hashes that stand for it. The derivation has to give the same bytes on each device, so its
 * labels, hash and cost limits belong to the format.
 */
#include "crypto/secret_key.h"

#include <sodium.h>

namespace tandrel {
namespace {

// Fixed labels: changing one makes every stored key and check of every account mismatch.
constexpr std::string_view SALT_LABEL = "tandrel end-to-end salt\n";
constexpr std::string_view CHECK_LABEL = "tandrel end-to-end key check";
// Must differ from CHECK_LABEL, or the two checks of a key would be the same text.
constexpr std::string_view OFF_LABEL = "tandrel end-to-end turned off";

// Hashes the label with the key as the BLAKE2b key. The 32 bytes become 64 hex digits; the
// buffer's extra byte is for the terminating zero.
std::string keyed_hash(std::string_view label, const unsigned char* key) {
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(label.data()),
                       label.size(), key, SecretKey::SIZE);
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return std::string(hex, sizeof hash * 2);
}

} // namespace

void require_sodium() {
    // sodium_init() returns 1 when it has already run, so only a negative result is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0)
        throw CryptoError("The encryption library could not be started.");
}

void wipe(std::string& secret) {
    // clear() alone would only set the length to 0 and leave the bytes in memory.
    if (!secret.empty())
        sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
}

SecretKey::~SecretKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

bool SecretKey::operator==(const SecretKey& other) const {
    // Compares in constant time, so the duration does not show where two keys differ.
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), SIZE) == 0;
}

SecretKey SecretKey::derive(std::string_view passphrase, std::string_view account_username) {
    require_sodium();
    std::string salt_input(SALT_LABEL);
    salt_input += account_username;
    unsigned char salt[crypto_pwhash_SALTBYTES];
    // Argon2id takes a salt of fixed size, so the label and a name of any length are hashed down
    // to it.
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char*>(salt_input.data()),
                       salt_input.size(), nullptr, 0);
    SecretKey key;
    // Other limits or another algorithm would yield a different key from the same passphrase.
    if (crypto_pwhash(key.bytes_.data(), SIZE, passphrase.data(), passphrase.size(), salt,
                      crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw CryptoError("The key could not be derived: not enough memory.");
    return key;
}

std::string SecretKey::stored_form() const {
    char hex[SIZE * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes_.data(), SIZE);
    std::string text(hex, SIZE * 2);
    sodium_memzero(hex, sizeof hex);
    return text;
}

std::optional<SecretKey> SecretKey::from_stored_form(std::string_view text) {
    require_sodium();
    if (text.size() != SIZE * 2)
        return std::nullopt;
    SecretKey key;
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding stops at the first character that is not a hex digit and can still return 0, so the
    // length and end position are checked too. Upper-case digits are accepted as well.
    if (sodium_hex2bin(key.bytes_.data(), SIZE, text.data(), text.size(), nullptr, &length, &end) !=
            0 ||
        length != SIZE || end != text.data() + text.size())
        return std::nullopt;
    return key;
}

std::string SecretKey::check() const {
    return keyed_hash(CHECK_LABEL, bytes_.data());
}

std::string SecretKey::off_check() const {
    return keyed_hash(OFF_LABEL, bytes_.data());
}

} // namespace tandrel
