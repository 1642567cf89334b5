/*
 * Keeps the service's keys and wraps libsodium's encryption, hashing and random functions. A
 * Secrets object starts from one master key, read or newly made, from which from_master derives
 * one key for seal and open and another for code_digest; the master itself is wiped. The free
 * functions need no Secrets object, but init_crypto has to run before any of this is used.
 */
#include "common/secrets.h"

#include "common/files.h"
#include "common/secrets_dir.h"

#include <semaphore>
#include <sodium.h>
#include <stdexcept>

namespace tandrel::server {

namespace {

// Each Argon2id run takes 64 MiB; a burst of sign-ins must not take the machine's memory.
std::counting_semaphore<4> hashing_slots(2);

// Holds one of the two slots for its lifetime, also when hashing throws. Two runs of 64 MiB make
// 128 MiB at most; a third caller blocks until a slot is released. A copy would release the same
// slot twice, so copying is deleted.
class HashingSlot {
public:
    HashingSlot() { hashing_slots.acquire(); }
    ~HashingSlot() { hashing_slots.release(); }
    HashingSlot(const HashingSlot&) = delete;
    HashingSlot& operator=(const HashingSlot&) = delete;
};

} // namespace

void init_crypto() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure and a
    // repeated call does no harm.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
}

Secrets Secrets::load_or_create(const std::filesystem::path& file) {
    std::string master;
    if (auto existing = read_file(file)) {
        if (existing->size() != crypto_kdf_KEYBYTES)
            throw std::runtime_error(file.string() + " is not a key of this service (" +
                                     std::to_string(existing->size()) + " bytes); move it away");
        master = std::move(*existing);
        make_private(file);
    } else {
        master.resize(crypto_kdf_KEYBYTES);
        crypto_kdf_keygen(reinterpret_cast<unsigned char*>(master.data()));
        write_private_file(file, master);
    }
    return from_master(std::move(master));
}

Secrets Secrets::load_shared(const std::filesystem::path& file) {
    std::string master = SecretsDir::read_required(file);
    if (master.size() != crypto_kdf_KEYBYTES) {
        // Wiping overwrites the bytes but leaves the string's length, so the message below still
        // reports the real size.
        sodium_memzero(master.data(), master.size());
        throw std::runtime_error(file.string() + " is not a key of this service (" +
                                 std::to_string(master.size()) + " bytes, not " +
                                 std::to_string(crypto_kdf_KEYBYTES) + ")");
    }
    return from_master(std::move(master));
}

// Takes the master by value and wipes that copy once both keys exist. The numbers 1 and 2 and the
// eight-character contexts keep the two keys independent; changing either would make values
// already sealed unreadable and stored digests unmatchable.
Secrets Secrets::from_master(std::string master) {
    Secrets s;
    const auto* key = reinterpret_cast<const unsigned char*>(master.data());
    crypto_kdf_derive_from_key(s.box_key_.data(), s.box_key_.size(), 1, "mqttpass", key);
    crypto_kdf_derive_from_key(s.code_key_.data(), s.code_key_.size(), 2, "codes___", key);
    sodium_memzero(master.data(), master.size());
    return s;
}

// The result is a 24-byte nonce, a 16-byte authentication tag and the ciphertext, so 10 bytes of
// plain text give 50. The nonce is drawn afresh for each call, so sealing the same text twice
// gives different results.
std::string Secrets::seal(std::string_view plain) const {
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          box_key_.data());
    return out;
}

std::optional<std::string> Secrets::open(std::string_view sealed) const {
    // Anything under 40 bytes cannot hold a nonce and a tag, and would make the unsigned
    // subtractions below wrap around. Exactly 40 bytes is a sealed empty text.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto* box = nonce + crypto_secretbox_NONCEBYTES;
    const size_t box_len = sealed.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len,
                                   nonce, box_key_.data()) != 0)
        return std::nullopt;
    return plain;
}

// The same code and key give the same digest, so a stored digest can be compared with a new one.
// The result is 32 raw bytes, not printable text.
std::string Secrets::code_digest(std::string_view code) const {
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(code.data()), code.size(),
                       code_key_.data(), code_key_.size());
    return out;
}

// The returned text carries its own random salt and cost settings, so hashing one password twice
// gives two different strings; check them with verify_password, not by comparing.
std::string hash_password(std::string_view password) {
    HashingSlot slot;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool verify_password(const std::string& hash, std::string_view password) {
    // Checking repeats the full hash with the cost stored in it, so it needs a slot as much as
    // hashing does.
    HashingSlot slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Different lengths return at once, so the time taken can reveal the length but not where the
    // contents differ.
    if (a.size() != b.size())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_code_6_digits() {
    std::string code = std::to_string(randombytes_uniform(1000000));
    // Pads with leading zeros: 42 becomes "000042". The number is at most 999999, so the
    // subtraction cannot go below zero.
    return std::string(6 - code.size(), '0') + code;
}

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating NUL, which needs the extra byte and is removed
    // again by pop_back.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    hex.pop_back();
    return hex;
}

std::string random_url_safe(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), variant);
    // The computed length includes the terminating NUL, so the string is cut there: 16 random
    // bytes give 22 characters.
    out.resize(out.find('\0'));
    return out;
}

std::string random_uuid() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Sets the version and variant bits and leaves the rest random: 0xab in byte 6 becomes 0x4b,
    // and 0xff in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes split the 32 digits into groups of 8, 4, 4, 4 and 12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0f]);
    }
    return out;
}

std::string base64(std::string_view bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(out.find('\0'));
    return out;
}

} // namespace tandrel::server
