/*
 * Feeds bytes into one OpenSSL SHA-256 context from construction to final(), turning a failed
 * OpenSSL call into std::runtime_error.
 */
#include "common/stream_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tandrel::server {

void StreamDigest::Free::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

StreamDigest::StreamDigest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("relay: OpenSSL cannot compute SHA-256");
}

void StreamDigest::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
        throw std::runtime_error("relay: SHA-256 update failed");
}

// Ends the context, which nothing here starts again, so one object gives one digest and takes no
// update() afterwards.
std::array<unsigned char, 32> StreamDigest::final() {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size())
        throw std::runtime_error("relay: SHA-256 failed");
    return out;
}

} // namespace tandrel::server
