/*
 * Seals one text into a nonce and a box, and opens it again under the same key and associated
 * data. Both directions keep no state between calls, so texts can be opened in any order.
 */
#include "crypto/sealed_text.h"

#include <sodium.h>

namespace tandrel {
namespace {

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

// The header writes its sizes as plain numbers; a mismatch with libsodium stops the build here.
static_assert(SEALED_NONCE_SIZE == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(SecretKey::SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

SealedText seal_text(const SecretKey& key, std::string_view plain, std::string_view associated) {
    require_sodium();
    SealedText sealed;
    sealed.nonce.resize(SEALED_NONCE_SIZE);
    // A nonce must not repeat under one key; at 24 bytes, random ones can be drawn without keeping
    // a counter.
    randombytes_buf(sealed.nonce.data(), sealed.nonce.size());
    sealed.box.resize(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.box.data()), &length, bytes(plain), plain.size(),
        bytes(associated), associated.size(), nullptr, bytes(sealed.nonce), key.data());
    sealed.box.resize(length);
    return sealed;
}

std::optional<std::string> open_text(const SecretKey& key, const SealedText& sealed,
                                     std::string_view associated) {
    require_sodium();
    // Checked before the subtraction below, which would wrap for a box under 16 bytes. A box of
    // exactly 16 is valid and opens to an empty text.
    if (sealed.nonce.size() != SEALED_NONCE_SIZE ||
        sealed.box.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    std::string plain(sealed.box.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr, bytes(sealed.box),
            sealed.box.size(), bytes(associated), associated.size(), bytes(sealed.nonce),
            key.data()) != 0)
        return std::nullopt;
    plain.resize(length);
    return plain;
}

} // namespace tandrel
