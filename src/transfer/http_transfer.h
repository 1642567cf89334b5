#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/settings.h"
#include "net/api_error.h"

// The two blocking operations that move a file's bytes between this device and the service's
// file relay. Both run on a transfer's own thread and report through the callbacks, which are
// called on that thread. Paths and names are in the file system's own encoding.
namespace tandrel {

// A failure of an upload or download; what() is the text the window shows.
class TransferError : public Error {
public:
    using Error::Error;
};

using UploadProgress = std::function<void(int percent)>;
// No value when the relay sends no length: the bytes move but no share can be told.
using DownloadProgress = std::function<void(std::optional<int> percent)>;
using UploadFinished = std::function<void()>;
using DownloadFinished = std::function<void(const std::string& saved_path)>;
using TransferFailed = std::function<void(const std::string& message)>;

inline constexpr TimeLimits UPLOAD_TIME_LIMITS{std::chrono::seconds(SEND_TIMEOUT),
                                               std::chrono::seconds(SEND_TIMEOUT)};
inline constexpr TimeLimits DOWNLOAD_TIME_LIMITS{std::chrono::seconds(RECV_TIMEOUT),
                                                 std::chrono::seconds(RECV_TIMEOUT)};
// The largest piece of a download body written (and reported) at once.
inline constexpr std::size_t DOWNLOAD_PIECE_SIZE = 131072;

// How many redirects a download follows before it gives up.
inline constexpr int MAX_REDIRECTS = 5;

// The device's account login (the MQTT user name and password), sent to the relay as HTTP Basic
// authentication beside the token: the relay hands a file only to the devices it was meant for.
struct RelayLogin {
    std::string username;
    std::string password;
};

// The waits before the further attempts of a transfer whose connection ended or stalled midway:
// a download continues with "Range: bytes=N-" from what the received folder holds, an upload
// asks the relay how much it kept (HEAD, "Upload-Offset") and sends the rest (PATCH).
inline const std::vector<std::chrono::milliseconds> RESUME_WAITS = {
    std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(16)};

struct RelayOptions {
    std::string ca_bundle = tandrel::ca_bundle(); // empty: the system's CAs
    std::optional<TimeLimits> limits;             // default: the direction's limits above
    std::optional<RelayLogin> login;              // none: no Authorization header
    std::vector<std::chrono::milliseconds> resume_waits = RESUME_WAITS; // empty: no resumption
};

// Whether a token can go into a header line as it is: printable ASCII without spaces (the
// service issues hex). A token comes from another device's message, so anything else (a line
// break above all, which would add headers of its own) is refused before any request.
bool token_is_sendable(const std::string& token);

// POSTs the file at `path` to `upload_url` as a chunked body, read in pieces of
// FILE_DOWNLOAD_CHUNK_SIZE with a progress call per piece just before it goes out. A failure to
// size or open the file is thrown (TransferError); every later failure, an error status
// included, goes to `failed` and the call returns normally.
void http_upload(const std::string& upload_url, const std::string& path, const std::string& token,
                 const UploadProgress& progress, const UploadFinished& finished,
                 const TransferFailed& failed, const RelayOptions& options = {});

// What an upload sends, read piece by piece: the bytes of a file as it is by default, or the file
// sealed on the way. Reads come in order from the last seek().
class UploadSource {
public:
    virtual ~UploadSource() = default;
    // The body's length in bytes.
    virtual std::int64_t size() const = 0;
    // The next read() starts at `offset` of the body (a resumed upload starts where the relay's
    // copy ends). Throws TransferError.
    virtual void seek(std::int64_t offset) = 0;
    // Up to `len` bytes of the body, fewer only at its end; 0 there. Throws TransferError.
    virtual std::size_t read(char* buffer, std::size_t len) = 0;
};

// http_upload of what `source` gives, which is read on the calling thread; every failure goes
// to `failed`.
void http_upload(const std::string& upload_url, UploadSource& source, const std::string& token,
                 const UploadProgress& progress, const UploadFinished& finished,
                 const TransferFailed& failed, const RelayOptions& options = {});

// Turns a download's body into the file's bytes while it arrives (a sealed file opened on the
// way), and tells a download cut short where to go on. Calls come from the download's thread.
class DownloadOpener {
public:
    virtual ~DownloadOpener() = default;
    // The file's bytes that these next bytes of the body complete. Throws TransferError.
    virtual std::string take(std::string_view body) = 0;
    // At the end of the body: the file's last bytes. Throws TransferError when the body was not
    // whole.
    virtual std::string finish() = 0;
    // The body starts again from its first byte.
    virtual void restart() = 0;
    // After a cut, with `written` bytes of the file in `fd` (open for reading too): where the
    // next attempt goes on. The download cuts the file back to the answer's `written` bytes and
    // asks for the body from `body_offset`; 0 starts it again.
    struct Resume {
        std::int64_t body_offset = 0;
        std::int64_t written = 0;
    };
    virtual Resume resume(int fd, std::int64_t written) = 0;
};

// Where and how a download is put together, when not straight into the received folder.
struct DownloadPlace {
    std::string folder;               // instead of the received folder
    DownloadOpener* opener = nullptr; // none: the body is the file
};

// GETs `download_url` into the received folder under the last path component of `filename`.
// Every failure is thrown (TransferError), except a body shorter or longer than its announced
// length, which goes to `failed` as "Incomplete: {received}/{total}". A refused name or an
// error status writes nothing. When the relay sends the file's SHA-256 ("Repr-Digest"), the
// whole file is checked against it: a mismatch removes the file and fails.
void http_download(const std::string& download_url, const std::string& filename,
                   const std::string& token, const DownloadProgress& progress,
                   const DownloadFinished& finished, const TransferFailed& failed,
                   const RelayOptions& options = {});
// The same into `place`: with an opener, the progress and the range count the body's bytes,
// the file holds what the opener made of them, and the relay's digest is not checked (the
// opener verifies what it opens). The file is not announced before the opener's finish().
void http_download(const std::string& download_url, const std::string& filename,
                   const std::string& token, const DownloadProgress& progress,
                   const DownloadFinished& finished, const TransferFailed& failed,
                   const RelayOptions& options, const DownloadPlace& place);

// The folder downloads land in: CONFIG_DIR/received, in the file system's encoding.
std::string received_dir();

} // namespace tandrel
