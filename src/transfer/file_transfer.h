#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/settings.h"
#include "crypto/secret_key.h"
#include "net/api_error.h"
#include "transfer/http_transfer.h"

// The transfer workers: each call starts one detached thread for one file and returns at once.
// On that thread the worker fetches the remote configuration, builds the relay's URL from it and
// runs the upload or download; every failure, of any step, ends in the error callback. All
// callbacks run on the worker's thread.
namespace tandrel {

using DownloadStarted = std::function<void(const std::string& filename)>;

// Where the configuration is fetched and which CAs verify the relay; the relay's time limits
// default to SEND_TIMEOUT / RECV_TIMEOUT.
struct TransferService {
    ServiceEndpoint endpoint;
    std::optional<TimeLimits> relay_limits;
    std::vector<std::chrono::milliseconds> resume_waits = RESUME_WAITS;
    // Set while the account's sync is end-to-end encrypted and the file's request was sealed:
    // the upload is the file sealed under it (see sealed_file.h), and the download is opened
    // with it. max_file_size still applies to the plain size.
    std::optional<SecretKey> key;
};

void send_file(std::string fid, std::string path, std::string token, UploadProgress progress_cb,
               UploadFinished finish_cb, TransferFailed error_cb, TransferService service = {});

void recv_file(std::string fid, std::string filename, std::string token, DownloadStarted start_cb,
               DownloadProgress progress_cb, DownloadFinished finish_cb, TransferFailed error_cb,
               TransferService service = {});

// The relay URL for `word` ("/upload/" or "/download/") and a file ID. With file_transfer_port 0
// the host value is the relay's base URL, scheme included; any other port means plain HTTP to
// that host and port. Throws TransferError when the configuration lacks a key or mistypes it.
std::string relay_url(const Json& config, const std::string& word, const std::string& fid);

// How many worker threads have not yet returned. Quitting never waits for them; this only lets
// a caller see that they are done.
int running_transfer_threads();

// Ends the process with `code` at once when transfer threads still run, after flushing the
// standard streams: quitting does not wait for them, and the exit-time clean-up of the libraries
// they are inside (OpenSSL, libcurl) would pull state from under them. Returns `code` when none
// runs, for a normal return from main.
int end_process_without_waiting(int code);

} // namespace tandrel
