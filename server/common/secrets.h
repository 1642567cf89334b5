#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Cryptography of the service, all from libsodium: the at-rest key in the data folder and what
// is derived from it, account password hashes (Argon2id), and random names, codes and keys.
namespace tandrel::server {

// Must be called once before anything below; throws when libsodium cannot start.
void init_crypto();

class Secrets {
public:
    // Reads <file> (32 bytes), or creates it with a fresh random key when it does not exist.
    // A file of another size is an error, never overwritten.
    static Secrets load_or_create(const std::filesystem::path& file);
    // Reads <file> shared by several replicas; throws, naming it, when it is missing, cannot be
    // read or is not a key. It is never made, and its mode is the operator's.
    static Secrets load_shared(const std::filesystem::path& file);

    // Authenticated encryption of a small secret (nonce followed by the sealed box).
    std::string seal(std::string_view plain) const;
    // The plain text, or nothing when the box was not sealed with this key or is damaged.
    std::optional<std::string> open(std::string_view sealed) const;
    // A keyed digest of a short code, so the stored form of a code is useless without the key.
    std::string code_digest(std::string_view code) const;

private:
    static Secrets from_master(std::string master);

    std::array<unsigned char, 32> box_key_{};
    std::array<unsigned char, 32> code_key_{};
};

// Argon2id hash in libsodium's self-describing text form.
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);

bool equal_constant_time(std::string_view a, std::string_view b);

std::string random_code_6_digits();
std::string random_hex(size_t bytes);
// Letters, digits, '-' and '_' only (URL-safe Base64 without padding).
std::string random_url_safe(size_t bytes);
// A random version-4 UUID in its canonical lower-case form.
std::string random_uuid();

// Standard Base64 with padding and without line breaks.
std::string base64(std::string_view bytes);

} // namespace tandrel::server
