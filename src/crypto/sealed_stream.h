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
//
// The sealed bytes are a function of the key, the header and the plain bytes alone, which is
// what lets a cut transfer go on: a sealer made again from the same key and header (the header
// is no secret, it is the first thing sent) and given the same plain pieces again comes to the
// same state, and seals the rest as the first one would have.
class StreamSealer {
public:
    explicit StreamSealer(const SecretKey& key);
    // The stream that `header` began, at its first piece; its header counts as sent.
    StreamSealer(const SecretKey& key, std::string_view header);
    ~StreamSealer();
    StreamSealer(const StreamSealer&) = delete;
    StreamSealer& operator=(const StreamSealer&) = delete;

    // The sealed bytes that `plain` completes (the header, at the first call). A full piece is
    // held back until more comes, since only finish() knows which one is the last.
    std::string push(std::string_view plain);
    // The last piece, with the final tag. Nothing may be pushed after it.
    std::string finish();

    // One piece as it is, for a caller that cuts the pieces itself (STREAM_PIECE_SIZE plain
    // bytes each, the last one shorter or full, marked `final`). Not to be mixed with push().
    std::string seal_piece(std::string_view plain, bool final);

    const std::string& header() const { return header_; }

private:
    std::string seal_tagged(std::string_view plain, unsigned char tag);

    crypto_secretstream_xchacha20poly1305_state state_;
    std::string header_;
    std::string pending_;
    bool header_sent_ = false;
};

// Opens a sealed stream while it downloads: the sealed bytes go in as they arrive, in any cut.
class StreamOpener {
public:
    explicit StreamOpener(const SecretKey& key);
    // The stream that `header` began, at its first piece: what comes next is that piece. A
    // header that cannot begin a stream under the key throws StreamError.
    StreamOpener(const SecretKey& key, std::string_view header);
    ~StreamOpener();
    StreamOpener(const StreamOpener&) = delete;
    StreamOpener& operator=(const StreamOpener&) = delete;

    // The plain bytes of every piece that `sealed` completes. Throws StreamError at a piece that
    // does not verify, or at any byte after the final piece.
    std::string pull(std::string_view sealed);
    // At the end of the download: the plain bytes of the last, short piece held until now.
    // Throws StreamError unless that was the final piece and nothing is left over.
    std::string finish();

    // Goes past a piece (not the final one) that was opened before, given its plain bytes:
    // sealing them again leads to the state their opening did. A download that goes on after a
    // cut rebuilds its state this way from the plain bytes it wrote.
    void skip_piece(std::string_view plain);

    // The stream's header once it has come (empty before).
    const std::string& header() const { return header_; }
    // Whether the final piece has been opened.
    bool ended() const { return ended_; }

private:
    std::string open_piece(std::string_view piece);

    SecretKey key_;
    crypto_secretstream_xchacha20poly1305_state state_;
    std::string header_;
    std::string pending_;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace tandrel
