#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "crypto/secret_key.h"

namespace tandrel {

// A file's bytes as they travel through the relay: libsodium's secretstream
// (XChaCha20-Poly1305), its 24-byte header first, then the file in pieces of PIECE_SIZE plain
// bytes, each sealed with its own 17 bytes of overhead; the last piece (shorter, possibly
// empty) carries the final tag. Pieces are chained: one cut off, dropped, repeated or moved
// makes the rest fail, and a stream without its final piece is incomplete.
inline constexpr std::size_t STREAM_PIECE_SIZE = 64 * 1024;
inline constexpr std::size_t STREAM_HEADER_SIZE = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
inline constexpr std::size_t STREAM_PIECE_OVERHEAD = crypto_secretstream_xchacha20poly1305_ABYTES;

// What a stream of this many plain bytes is long once sealed.
std::uint64_t sealed_stream_size(std::uint64_t plain_size);

// A stream that cannot be opened: a piece that does not verify, bytes after the final piece, or
// an end before it. The text is for a log line; the user sees the transfer's own failure.
class StreamError : public Error {
public:
    using Error::Error;
};

// Seals a stream while it is read: the plain bytes go in as they come, in any cut, and what
// comes out is sent as it is, in order, the header being the first thing out.
class StreamSealer {
public:
    explicit StreamSealer(const SecretKey& key);
    ~StreamSealer();
    StreamSealer(const StreamSealer&) = delete;
    StreamSealer& operator=(const StreamSealer&) = delete;

    // The sealed bytes that `plain` completes (the header, at the first call). A full piece is
    // held back until more comes, since only finish() knows which one is the last.
    std::string push(std::string_view plain);
    // The last piece, with the final tag. Nothing may be pushed after it.
    std::string finish();

private:
    std::string seal_piece(std::string_view plain, unsigned char tag);

    crypto_secretstream_xchacha20poly1305_state state_;
    std::string header_;
    std::string pending_;
    bool header_sent_ = false;
};

// Opens a sealed stream while it downloads: the sealed bytes go in as they arrive, in any cut.
class StreamOpener {
public:
    explicit StreamOpener(const SecretKey& key);
    ~StreamOpener();
    StreamOpener(const StreamOpener&) = delete;
    StreamOpener& operator=(const StreamOpener&) = delete;

    // The plain bytes of every piece that `sealed` completes. Throws StreamError at a piece that
    // does not verify, or at any byte after the final piece.
    std::string pull(std::string_view sealed);
    // At the end of the download: the plain bytes of the last, short piece held until now.
    // Throws StreamError unless that was the final piece and nothing is left over.
    std::string finish();

private:
    std::string open_piece(std::string_view piece);

    SecretKey key_;
    crypto_secretstream_xchacha20poly1305_state state_;
    std::string pending_;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace tandrel
