#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <memory>

namespace tandrel::server {

// SHA-256 over a stream of bytes, by OpenSSL: with the CPU's SHA instructions it runs about five
// times as fast as libsodium's portable code, and every byte of every upload passes through it.
class StreamDigest {
public:
    StreamDigest(); // throws std::runtime_error when OpenSSL cannot start one
    void update(const void* data, std::size_t size);
    std::array<unsigned char, 32> final();

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

} // namespace tandrel::server
