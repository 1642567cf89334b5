#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/sealed_stream.h"
#include "crypto/secret_key.h"
#include "transfer/http_transfer.h"

// A file as it travels while the account's sync is end-to-end encrypted: sealed piece by piece
// while the upload sends it, and opened piece by piece while the download receives it. Neither
// side keeps a sealed copy on disk; a cut transfer goes on from the stream's header and the
// plain bytes (see StreamSealer).
namespace tandrel {

// The upload body of the file open at `fd` (`size` plain bytes), sealed under `key` as it is
// read. The header is drawn once, so every attempt of the upload sends the same bytes; a seek
// seals again, without sending, the plain pieces before the offset. The file must not change
// size while it is sent: a piece that cannot be read whole fails the upload.
class SealedUpload : public UploadSource {
public:
    SealedUpload(int fd, std::int64_t size, const SecretKey& key, std::string path);

    std::int64_t size() const override;
    void seek(std::int64_t offset) override;
    std::size_t read(char* buffer, std::size_t len) override;

private:
    std::string plain_piece(std::int64_t index);
    void seal_next();

    int fd_;
    std::int64_t plain_size_;
    std::int64_t pieces_;
    SecretKey key_;
    std::string path_;
    std::string header_;
    std::unique_ptr<StreamSealer> sealer_;
    std::int64_t next_piece_ = 0; // the next piece to seal
    std::string out_;             // sealed bytes not read yet
    std::size_t out_pos_ = 0;
};

// The download body opened while it arrives. Resuming after a cut asks for the body from the
// last whole piece written, and rebuilds the stream's state by sealing again the plain bytes
// the file holds (the header is kept from the first attempt).
class SealedDownload : public DownloadOpener {
public:
    explicit SealedDownload(const SecretKey& key);

    std::string take(std::string_view body) override;
    std::string finish() override;
    void restart() override;
    Resume resume(int fd, std::int64_t written) override;

private:
    SecretKey key_;
    std::unique_ptr<StreamOpener> opener_;
};

// http_upload of the file at `path`, sealed under `key` while it is sent. Opening the file
// fails before any request (TransferError); every later failure goes to `failed`.
void sealed_upload(const std::string& upload_url, const std::string& path, const std::string& token,
                   const UploadProgress& progress, const UploadFinished& finished,
                   const TransferFailed& failed, const RelayOptions& options, const SecretKey& key);

// http_download of a file sealed under `key`, opened while it arrives into `folder` (made anew,
// mode 0700, in place of what a failed download may have left there). `finished` hears of the
// file only once its final piece has verified; on any failure, thrown or reported, the folder
// goes with whatever was written into it.
void sealed_download(const std::string& download_url, const std::string& filename,
                     const std::string& token, const std::string& folder,
                     const DownloadProgress& progress, const DownloadFinished& finished,
                     const TransferFailed& failed, const RelayOptions& options,
                     const SecretKey& key);

inline constexpr const char* SEALED_FILE_REFUSED =
    "The file did not verify: it was changed or damaged on the way, or sealed with another "
    "passphrase. Nothing was saved.";

} // namespace tandrel
