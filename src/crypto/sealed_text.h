#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret_key.h"

namespace tandrel {

// One short text sealed under the account's key: XChaCha20-Poly1305 (IETF) with a fresh random
// 24-byte nonce. The associated data is not sealed but bound: a box opens only with the same
// associated data it was sealed with, so a box moved to another message type or another sender
// does not open.
struct SealedText {
    std::string nonce; // NONCE_SIZE raw bytes
    std::string box;   // the ciphertext with its 16-byte tag, raw bytes
};

inline constexpr std::size_t SEALED_NONCE_SIZE = 24;

SealedText seal_text(const SecretKey& key, std::string_view plain, std::string_view associated);
// Nothing when the box does not open: another key, other associated data, a changed byte, a
// nonce of the wrong size.
std::optional<std::string> open_text(const SecretKey& key, const SealedText& sealed,
                                     std::string_view associated);

} // namespace tandrel
