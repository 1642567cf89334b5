/*
 * Cuts plain bytes into 65536-byte pieces and seals them as one secretstream, and does the reverse
 * for sealed bytes arriving in any cut. Both directions gather input in pending_, take whole
 * pieces off its front and leave the remainder for the next call or for finish(). Every sealed or
 * opened piece advances state_, so pieces must go through in stream order, and finish() has to
 * come last because it settles the final piece.
 */
#include "crypto/sealed_stream.h"

namespace tandrel {
namespace {

constexpr std::size_t SEALED_PIECE_SIZE = STREAM_PIECE_SIZE + STREAM_PIECE_OVERHEAD;

unsigned char* out_bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}
const unsigned char* in_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

// For 0 plain bytes this gives 24 + 0 + 17 = 41. For 65536 it is one piece, 65577 in all; for
// 65537 it is two pieces, 24 + 65537 + 34 = 65595. The count must match how push() and finish()
// cut the stream.
std::uint64_t sealed_stream_size(std::uint64_t plain_size) {
    // An empty stream is one empty final piece; a stream of whole pieces ends with a full one.
    const std::uint64_t pieces =
        plain_size == 0 ? 1 : (plain_size + STREAM_PIECE_SIZE - 1) / STREAM_PIECE_SIZE;
    return STREAM_HEADER_SIZE + plain_size + pieces * STREAM_PIECE_OVERHEAD;
}

StreamSealer::StreamSealer(const SecretKey& key) {
    require_sodium();
    // init_push writes a fresh random header through this pointer, so the string must already have
    // its full length.
    header_.resize(STREAM_HEADER_SIZE);
    crypto_secretstream_xchacha20poly1305_init_push(&state_, out_bytes(header_), key.data());
}

StreamSealer::StreamSealer(const SecretKey& key, std::string_view header) : header_(header) {
    require_sodium();
    // libsodium derives a pull state from the key and the header exactly as init_push did, and
    // pushing and pulling move one state type the same way: this is the push state of old.
    if (header.size() != STREAM_HEADER_SIZE ||
        crypto_secretstream_xchacha20poly1305_init_pull(&state_, in_bytes(header), key.data()) != 0)
        throw StreamError("The stream's header cannot be used again.");
    // Keeps push() from putting the header out a second time in a stream that goes on.
    header_sent_ = true;
}

// state_ holds key material and pending_ may still hold plain bytes if finish() was never reached.
StreamSealer::~StreamSealer() {
    sodium_memzero(&state_, sizeof state_);
    wipe(pending_);
}

std::string StreamSealer::seal_tagged(std::string_view plain, unsigned char tag) {
    std::string piece(plain.size() + STREAM_PIECE_OVERHEAD, '\0');
    crypto_secretstream_xchacha20poly1305_push(&state_, out_bytes(piece), nullptr, in_bytes(plain),
                                               plain.size(), nullptr, 0, tag);
    return piece;
}

// Goes straight to state_ without touching pending_ or header_sent_, so the header is not put in
// front; the caller takes it from header().
std::string StreamSealer::seal_piece(std::string_view plain, bool final) {
    return seal_tagged(plain, final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                    : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
}

std::string StreamSealer::push(std::string_view plain) {
    std::string out;
    if (!header_sent_) {
        out = header_;
        header_sent_ = true;
    }
    pending_.append(plain);
    // Strictly more than a piece: the last full piece may turn out to be the final one.
    std::size_t used = 0;
    // After exactly 65536 bytes nothing is sealed; one more byte releases the first piece and
    // leaves 1 byte pending. With 131072 pending, one piece goes out and 65536 bytes stay.
    while (pending_.size() - used > STREAM_PIECE_SIZE) {
        out += seal_tagged(std::string_view(pending_).substr(used, STREAM_PIECE_SIZE),
                           crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
        used += STREAM_PIECE_SIZE;
    }
    if (used > 0) {
        // erase() only moves the held bytes forward and clears nothing, so the sealed plain bytes
        // are zeroed before it.
        sodium_memzero(pending_.data(), used);
        pending_.erase(0, used);
    }
    return out;
}

std::string StreamSealer::finish() {
    // Gives the header if nothing was pushed before. At most one piece is pending here, so the
    // next line seals all of it; an empty stream still gets its empty final piece.
    std::string out = push({});
    out += seal_tagged(pending_, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    wipe(pending_);
    return out;
}

StreamOpener::StreamOpener(const SecretKey& key) : key_(key) {
    require_sodium();
}

StreamOpener::StreamOpener(const SecretKey& key, std::string_view header) : key_(key) {
    require_sodium();
    if (header.size() != STREAM_HEADER_SIZE || crypto_secretstream_xchacha20poly1305_init_pull(
                                                   &state_, in_bytes(header), key_.data()) != 0)
        throw StreamError("The file's header cannot be read.");
    header_ = header;
    started_ = true;
}

// key_ wipes itself, and pending_ holds only sealed bytes.
StreamOpener::~StreamOpener() {
    sodium_memzero(&state_, sizeof state_);
}

void StreamOpener::skip_piece(std::string_view plain) {
    // The state must stand exactly between two pieces: bytes already pending would belong to a
    // piece that comes after the skipped one.
    if (!started_ || ended_ || !pending_.empty() || plain.size() != STREAM_PIECE_SIZE)
        throw StreamError("Only a whole piece opened before can be passed over.");
    std::string sealed(plain.size() + STREAM_PIECE_OVERHEAD, '\0');
    // The sealed output is thrown away; only the step of state_ matters. The tag must be the one
    // the piece was sealed with, since it enters the authenticator that the next state is built
    // from.
    crypto_secretstream_xchacha20poly1305_push(&state_, out_bytes(sealed), nullptr, in_bytes(plain),
                                               plain.size(), nullptr, 0,
                                               crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
}

// The piece must be at least STREAM_PIECE_OVERHEAD long, or the unsigned subtraction wraps; both
// callers see to that. This is the one place that sets ended_.
std::string StreamOpener::open_piece(std::string_view piece) {
    std::string plain(piece.size() - STREAM_PIECE_OVERHEAD, '\0');
    unsigned long long length = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&state_, out_bytes(plain), &length, &tag,
                                                   in_bytes(piece), piece.size(), nullptr, 0) != 0)
        throw StreamError("A piece of the file does not verify: the file was changed or damaged.");
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL)
        ended_ = true;
    plain.resize(length);
    return plain;
}

std::string StreamOpener::pull(std::string_view sealed) {
    if (ended_ && !sealed.empty())
        throw StreamError("The file goes on after its last piece.");
    pending_.append(sealed);
    std::size_t used = 0;
    if (!started_) {
        // The header may itself arrive in several cuts, so fewer than 24 bytes simply wait in
        // pending_.
        if (pending_.size() < STREAM_HEADER_SIZE)
            return {};
        if (crypto_secretstream_xchacha20poly1305_init_pull(&state_, in_bytes(pending_),
                                                            key_.data()) != 0)
            throw StreamError("The file's header cannot be read.");
        header_ = pending_.substr(0, STREAM_HEADER_SIZE);
        started_ = true;
        used = STREAM_HEADER_SIZE;
    }
    std::string out;
    // Only whole pieces are opened here; the short last one is known to be complete only at
    // the end, unless it is the final piece at full length.
    while (!ended_ && pending_.size() - used >= SEALED_PIECE_SIZE) {
        // If the first call brings 24 + 65553 + 10 bytes, the header and one piece are used and 10
        // bytes wait for the next call.
        out += open_piece(std::string_view(pending_).substr(used, SEALED_PIECE_SIZE));
        used += SEALED_PIECE_SIZE;
    }
    pending_.erase(0, used);
    // The check at the top sees only bytes from later calls; this one catches extra bytes that
    // came along with the final piece.
    if (ended_ && !pending_.empty())
        throw StreamError("The file goes on after its last piece.");
    return out;
}

// When the final piece was full length, pull() has already opened it and this returns an empty
// string.
std::string StreamOpener::finish() {
    std::string out;
    if (!ended_ && started_ && pending_.size() >= STREAM_PIECE_OVERHEAD) {
        out = open_piece(pending_);
        pending_.clear();
    }
    // A remainder can verify and still carry the message tag, which means the stream was cut
    // between pieces; its plain bytes are then wiped, not returned.
    if (!ended_ || !pending_.empty()) {
        wipe(out);
        throw StreamError("The file ended before its last piece.");
    }
    return out;
}

} // namespace tandrel
