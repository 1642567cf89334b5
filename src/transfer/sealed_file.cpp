/*
 * Seals a file piece by piece while http_upload reads it, and opens a sealed body piece by piece
 * while http_download receives it. The body is a header followed by sealed pieces of one size, the
 * last possibly shorter, so a body offset converts to a piece index and back. Sealing and opening
 * carry state from piece to piece: to go on after a cut, both directions rebuild it by running
 * over the earlier plaintext from piece 0. The two functions at the end hold the descriptor or the
 * folder for the length of one transfer.
 */
#include "transfer/sealed_file.h"

#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tandrel {
namespace {

constexpr std::int64_t PIECE = STREAM_PIECE_SIZE;
constexpr std::int64_t SEALED_PIECE = STREAM_PIECE_SIZE + STREAM_PIECE_OVERHEAD;
constexpr std::int64_t HEADER = STREAM_HEADER_SIZE;

// Exactly `len` bytes at `offset`, or fewer at the end of the file.
std::size_t read_at(int fd, char* buffer, std::size_t len, std::int64_t offset,
                    const std::string& path) {
    std::size_t filled = 0;
    while (filled < len) {
        // pread leaves the descriptor's own offset where it was, so resume() can read back a
        // partial download without disturbing it.
        const ssize_t n = ::pread(fd, buffer + filled, len - filled,
                                  static_cast<off_t>(offset + std::int64_t(filled)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw TransferError("Could not read " + path + ": " + std::strerror(errno));
        // The end of the file gives a short count, not an error; both callers compare the count
        // with what they asked for and throw.
        if (n == 0)
            break;
        filled += std::size_t(n);
    }
    return filled;
}

} // namespace

// The piece count rounds up: 2 * PIECE bytes make 2 pieces, 2 * PIECE + 1 make 3. An empty file
// still gets one piece of length zero, so that there is a final piece to seal.
SealedUpload::SealedUpload(int fd, std::int64_t size, const SecretKey& key, std::string path)
    : fd_(fd), plain_size_(size), pieces_(size == 0 ? 1 : (size + PIECE - 1) / PIECE), key_(key),
      path_(std::move(path)) {
    // Only the header is kept from this sealer. Each seek() starts a new one from the same key and
    // header, so the bytes sent after a resumption belong to the stream the relay already holds
    // part of.
    StreamSealer first(key_);
    header_ = first.header();
}

std::int64_t SealedUpload::size() const {
    return std::int64_t(sealed_stream_size(std::uint64_t(plain_size_)));
}

// `index` must be below pieces_. The length comes from the size given at construction, so bytes
// appended to the file later are not sent.
std::string SealedUpload::plain_piece(std::int64_t index) {
    const std::int64_t start = index * PIECE;
    const std::size_t len = std::size_t(std::min(PIECE, plain_size_ - start));
    std::string plain(len, '\0');
    if (read_at(fd_, plain.data(), len, start, path_) != len)
        throw TransferError("The file " + path_ + " became shorter while it was sent");
    return plain;
}

// Replaces out_, so it may run only when the old piece is used up or dropped, and while
// next_piece_ is below pieces_.
void SealedUpload::seal_next() {
    std::string plain = plain_piece(next_piece_);
    out_ = sealer_->seal_piece(plain, next_piece_ == pieces_ - 1);
    out_pos_ = 0;
    wipe(plain);
    ++next_piece_;
}

// Sets up the sealer, so it has to come before the first read().
void SealedUpload::seek(std::int64_t offset) {
    if (offset < 0 || offset > size())
        throw TransferError("The relay asked for the upload to go on past its end");
    sealer_ = std::make_unique<StreamSealer>(key_, header_);
    next_piece_ = 0;
    out_.clear();
    out_pos_ = 0;
    if (offset < HEADER) {
        out_ = header_;
        out_pos_ = std::size_t(offset);
        return;
    }
    // The pieces before the one the offset falls in are sealed again only for the state they
    // lead to; the relay holds them already.
    const std::int64_t piece = std::min((offset - HEADER) / SEALED_PIECE, pieces_ - 1);
    while (next_piece_ < piece) {
        std::string plain = plain_piece(next_piece_);
        (void)sealer_->seal_piece(plain, false);
        wipe(plain);
        ++next_piece_;
    }
    seal_next();
    // With offset HEADER + 2 * SEALED_PIECE + 5, pieces 0 and 1 were passed over, piece 2 is in
    // out_, and reading starts at its byte 5.
    out_pos_ = std::size_t(offset - HEADER - piece * SEALED_PIECE);
}

std::size_t SealedUpload::read(char* buffer, std::size_t len) {
    std::size_t filled = 0;
    while (filled < len) {
        // One call may cross several pieces; the next is sealed only once the current one has been
        // handed out completely.
        if (out_pos_ == out_.size()) {
            if (next_piece_ == pieces_)
                break;
            seal_next();
        }
        const std::size_t n = std::min(len - filled, out_.size() - out_pos_);
        std::memcpy(buffer + filled, out_.data() + out_pos_, n);
        out_pos_ += n;
        filled += n;
    }
    return filled;
}

SealedDownload::SealedDownload(const SecretKey& key)
    : key_(key), opener_(std::make_unique<StreamOpener>(key_)) {}

std::string SealedDownload::take(std::string_view body) {
    try {
        return opener_->pull(body);
    } catch (const StreamError&) {
        throw TransferError(SEALED_FILE_REFUSED);
    }
}

std::string SealedDownload::finish() {
    try {
        return opener_->finish();
    } catch (const StreamError&) {
        throw TransferError(SEALED_FILE_REFUSED);
    }
}

void SealedDownload::restart() {
    opener_ = std::make_unique<StreamOpener>(key_);
}

// Keeps only whole opened pieces. Sealed bytes of a piece that was still incomplete go with the
// old opener and are requested again.
DownloadOpener::Resume SealedDownload::resume(int fd, std::int64_t written) {
    const std::string header = opener_->header();
    if (header.empty()) { // cut inside the header: from the start again
        restart();
        return {0, 0};
    }
    // Every piece but the final one is whole; once the final one has been opened, the file
    // goes back to the piece before it, which opens again.
    std::int64_t pieces = written / PIECE;
    // If the final piece was full, 2 * PIECE written bytes must go back to 1 piece, hence the
    // minus one; 2 * PIECE + 10 go back to 2.
    if (opener_->ended())
        pieces = written > 0 ? (written - 1) / PIECE : 0;
    auto rebuilt = std::make_unique<StreamOpener>(key_, header);
    std::string plain(STREAM_PIECE_SIZE, '\0');
    for (std::int64_t k = 0; k < pieces; ++k) {
        if (read_at(fd, plain.data(), plain.size(), k * PIECE, "the partial download") !=
            plain.size())
            throw TransferError("The partial download became shorter while it was received");
        // Brings the new opener to the state after this piece from its plaintext, without fetching
        // the sealed piece again.
        rebuilt->skip_piece(plain);
    }
    wipe(plain);
    opener_ = std::move(rebuilt);
    // For 2 kept pieces the body goes on at HEADER + 2 * SEALED_PIECE and the file is cut to 2 *
    // PIECE.
    return {HEADER + pieces * SEALED_PIECE, pieces * PIECE};
}

void sealed_upload(const std::string& upload_url, const std::string& path, const std::string& token,
                   const UploadProgress& progress, const UploadFinished& finished,
                   const TransferFailed& failed, const RelayOptions& options,
                   const SecretKey& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TransferError("Could not open " + path + ": " + std::strerror(errno));
    // Declared before `source`, so the descriptor outlives it and is closed on every way out,
    // exceptions included.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_after{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw TransferError("Could not read the size of " + path + ": " + std::strerror(errno));
    SealedUpload source(fd, static_cast<std::int64_t>(st.st_size), key, path);
    http_upload(upload_url, source, token, progress, finished, failed, options);
}

void sealed_download(const std::string& download_url, const std::string& filename,
                     const std::string& token, const std::string& folder,
                     const DownloadProgress& progress, const DownloadFinished& finished,
                     const TransferFailed& failed, const RelayOptions& options,
                     const SecretKey& key) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::create_directories(fs::path(folder).parent_path(), ignored);
    fs::remove_all(folder, ignored);
    // mkdir fails if the folder still exists, so a removal that failed unnoticed above ends here
    // instead of mixing old files with the new one.
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw TransferError("Could not create " + folder + ": " + std::strerror(errno));
    // Removes the folder when http_download throws, as well as on the ordinary returns without a
    // saved file.
    struct RemoveUnlessDone {
        const std::string& folder;
        bool done = false;
        ~RemoveUnlessDone() {
            std::error_code ignored_here;
            if (!done)
                fs::remove_all(folder, ignored_here);
        }
    } remove{folder};
    SealedDownload opener(key);
    // The callbacks only record the outcome, so that the folder is already gone when `failed`
    // runs.
    std::optional<std::string> saved;
    std::optional<std::string> failure;
    http_download(
        download_url, filename, token, progress, [&](const std::string& path) { saved = path; },
        [&](const std::string& message) { failure = message; }, options,
        DownloadPlace{folder, &opener});
    if (failure) {
        fs::remove_all(folder, ignored);
        failed(*failure);
        return;
    }
    if (saved) {
        // Set before the call, so an exception from `finished` does not delete the completed file.
        remove.done = true;
        finished(*saved);
    }
}

} // namespace tandrel
