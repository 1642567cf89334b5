#include "transfer/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "core/json_text.h"
#include "core/one_line.h"
#include "core/run_time_library.h"
#include "net/stall_watch.h"
#include "transfer/transfer_log.h"

namespace tandrel {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// OpenSSL's SHA-256 (with the processor's SHA instructions it keeps pace with the network),
// taken from the OpenSSL that libcurl loads; Qt's own, several times slower, where it cannot be.
#define TANDREL_DIGEST_FUNCTIONS(X)                                                                \
    X(EVP_MD_CTX_new)                                                                              \
    X(EVP_MD_CTX_free)                                                                             \
    X(EVP_sha256)                                                                                  \
    X(EVP_DigestInit_ex)                                                                           \
    X(EVP_DigestUpdate)                                                                            \
    X(EVP_DigestFinal_ex)

struct DigestLibrary {
    TANDREL_DIGEST_FUNCTIONS(TANDREL_RUN_TIME_MEMBER)
    bool ok = false;
};

const DigestLibrary& digest_library() {
    static const DigestLibrary loaded = [] {
        DigestLibrary table;
        RunTimeLibrary library("libcurl.so.4");
        TANDREL_DIGEST_FUNCTIONS(TANDREL_RUN_TIME_RESOLVE)
        table.ok = library.problem().empty();
        return table;
    }();
    return loaded;
}

class Sha256 {
public:
    Sha256() { reset(); }
    ~Sha256() {
        if (ctx_)
            digest_library().EVP_MD_CTX_free(ctx_);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset() {
        const DigestLibrary& lib = digest_library();
        if (lib.ok && !ctx_)
            ctx_ = lib.EVP_MD_CTX_new();
        if (ctx_ && lib.EVP_DigestInit_ex(ctx_, lib.EVP_sha256(), nullptr) == 1)
            return;
        if (ctx_)
            lib.EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
        qt_.reset();
    }
    void add(const char* data, std::size_t len) {
        if (ctx_)
            digest_library().EVP_DigestUpdate(ctx_, data, len);
        else
            qt_.addData(QByteArrayView(data, static_cast<qsizetype>(len)));
    }
    QByteArray result() {
        if (!ctx_)
            return qt_.result();
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        digest_library().EVP_DigestFinal_ex(ctx_, out, &n);
        return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(n));
    }

private:
    EVP_MD_CTX* ctx_ = nullptr;
    QCryptographicHash qt_{QCryptographicHash::Sha256};
};

// An error answer's body says why the relay refused; keep enough of it for one line.
constexpr std::size_t ERROR_BODY_KEEP = 4096;

// Only `text` is lowered, so `prefix` must be given in lower case: "content-length:" matches
// "Content-Length: 5". The cast matters because tolower is undefined for negative char values.
bool starts_with_nocase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// Also removes the CR LF that ends a header line: " 42\r\n" gives b = 1 and e = 3, hence "42".
// Text of nothing but blanks gives "".
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// State shared by both directions: the handle, the stall watch, what the headers said, and a
// failure raised inside a callback (it must not cross libcurl's C frames).
struct Exchange {
    CURL* curl = nullptr;
    StallWatch stall{std::chrono::milliseconds(0)};
    std::int64_t header_bytes = 0;
    std::string reason;
    std::optional<std::string> content_length; // of the last response, as sent
    // Of the last response, as sent: what resuming and the integrity check read.
    std::optional<std::string> content_range, repr_digest, upload_offset, upload_length;
    bool body_started = false; // the last response's first body byte has been handled
    std::string error_body;
    std::exception_ptr failure;

    void clear_headers() {
        reason.clear();
        content_length.reset();
        content_range.reset();
        repr_digest.reset();
        upload_offset.reset();
        upload_length.reset();
        body_started = false;
    }
    // A new request of the same transfer (a redirect's next hop, a later attempt) starts with
    // a clean slate.
    void begin_request() {
        header_bytes = 0;
        clear_headers();
        error_body.clear();
        failure = nullptr;
    }
};

// The value of `line` when it is the header `name` (lower case, with its colon).
std::optional<std::string> header_value(const std::string& line, const char* name) {
    if (!starts_with_nocase(line, name))
        return std::nullopt;
    return trimmed(line.substr(std::strlen(name)));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string line(data, size * count);
    ex->header_bytes += static_cast<std::int64_t>(line.size());
    if (line.rfind("HTTP/", 0) == 0) {
        // Every response starts here, an interim 100 as well; only the last one's headers count.
        ex->clear_headers();
        const auto code_start = line.find(' ');
        const auto reason_start =
            code_start == std::string::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string::npos)
            ex->reason = trimmed(line.substr(reason_start + 1));
    } else if (auto v = header_value(line, "content-length:")) {
        ex->content_length = std::move(v);
    } else if (auto v = header_value(line, "content-range:")) {
        ex->content_range = std::move(v);
    } else if (auto v = header_value(line, "repr-digest:")) {
        ex->repr_digest = std::move(v);
    } else if (auto v = header_value(line, "upload-offset:")) {
        ex->upload_offset = std::move(v);
    } else if (auto v = header_value(line, "upload-length:")) {
        ex->upload_length = std::move(v);
    }
    return size * count;
}

// libcurl calls this regularly even when no data moves, which is what lets a silent relay be
// noticed. A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    // Stays 0 until connecting and the TLS handshake are done; that phase has the connect timeout
    // as its limit.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // One sum for both directions and the headers, so a byte moved either way changes it.
    return ex->stall.stalled(pretransfer != 0, dlnow + ulnow + ex->header_bytes) ? 1 : 0;
}

// The settings both directions share. The relay gets no client certificate, and libcurl never
// follows a redirect itself: an upload cannot resend its streamed body, and a download decides
// hop by hop where the token may go.
void configure(CURL* curl, Exchange& ex, const std::string& url, const RelayOptions& options,
               TimeLimits limits, char* error_buffer, curl_slist* headers) {
    ex.curl = curl;
    ex.stall = StallWatch(limits.stall);
    // libcurl copies string options such as this one, but keeps bare pointers to `ex`, the error
    // buffer and the header list. Those three must live until curl_easy_perform has returned.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The upload sends a chunked Transfer-Encoding, which HTTP/2 forbids.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Transfers run on many threads at once, and libcurl's signal-based timeouts do not work with
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate's name match the host.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_bundle.c_str());
    // Limits name lookup, connecting and the handshake. No limit is set on the whole transfer, so
    // a large file may take as long as it needs while data keeps moving.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // Progress calls are off by default; without this line on_progress would never run and no
    // stall would be noticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tandrel");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

struct CurlHandle {
    CURL* curl;
    curl_slist* headers = nullptr;
    CurlHandle() : curl(curl_easy_init()) {
        if (!curl)
            throw TransferError("The HTTP client is unavailable");
    }
    ~CurlHandle() {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
    // The device's login as HTTP Basic authentication; libcurl encodes it.
    void set_login(const std::optional<RelayLogin>& login) {
        if (!login)
            return;
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, login->username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, login->password.c_str());
    }
    void add_header(const std::string& line) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown)
            throw TransferError("The HTTP client is out of memory");
        headers = grown;
    }
};

// The text of a transfer that libcurl ended with an error.
std::string transport_failure(CURLcode rc, const char* error_buffer, const Exchange& ex,
                              const std::string& what) {
    // The buffer stays empty when libcurl has no detail to give; its general text for the code
    // then stands in.
    const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    // An abort by the upload's read callback has the same code, but its exception is rethrown
    // before this function is reached.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stall.fired())
        return "Timed out: the relay sent or took no data for " + duration_text(ex.stall.limit()) +
               " (" + what + ")";
    // Told as a connect timeout because configure sets no limit on the total time.
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return "Timed out connecting to the relay (" + what + "): " + cause;
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
        return "Could not verify the relay's certificate (" + what + "): " + cause;
    if (rc == CURLE_PARTIAL_FILE)
        return "The relay ended the " + what + " early: " + cause;
    return "The " + what + " failed: " + cause;
}

// The relay's own words for a refusal: the `detail`, `error` or `message` text of a JSON
// answer, as the service's are read; empty when it gave none.
std::string relay_words(const std::string& body) {
    try {
        const Json j = parse_json(body);
        if (!j.is_object())
            return {};
        for (const char* key : {"detail", "error", "message"}) {
            const auto it = j.find(key);
            if (it != j.end() && it->is_string())
                return one_line(it->get<std::string>(), 200);
        }
    } catch (const std::exception&) {
    }
    return {};
}

// The failure's text goes into a box as it is: the relay's words, when it gave some, stand
// in place of its JSON, and the status stays for whoever reads the log.
std::string status_failure(long status, const Exchange& ex, const std::string& what) {
    std::string text = "The relay refused the " + what + ": ";
    if (const std::string words = relay_words(ex.error_body); !words.empty())
        return text + words + " (HTTP " + std::to_string(status) + ")";
    text += "HTTP " + std::to_string(status);
    if (!ex.reason.empty())
        text += " " + ex.reason;
    const std::string detail = one_line(ex.error_body, 200);
    if (!detail.empty())
        text += " (" + detail + ")";
    return text;
}

// Whether a transfer that libcurl ended this way may go on in a later attempt: the connection
// broke, stalled or could not be made. A certificate that does not verify stays a failure.
bool resumable(CURLcode rc) {
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
        return false;
    default:
        return true;
    }
}

// A decimal header value of at most 18 digits.
std::optional<std::int64_t> decimal(const std::string& v) {
    if (v.empty() || v.size() > 18)
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : v) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// One attempt's outcome: done, or a failure's text and whether a later attempt may go on.
struct Attempt {
    bool done = false;
    bool may_resume = false;
    std::string failure;
};

void wait_before(std::size_t attempt, const RelayOptions& options, const std::string& what,
                 const std::string& failure) {
    const auto wait = options.resume_waits[attempt];
    qCInfo(lcTransfer, "%s cut short (%s); going on in %s", what.c_str(), failure.c_str(),
           duration_text(wait).c_str());
    std::this_thread::sleep_for(wait);
}

// ---- upload --------------------------------------------------------------------------------

// The file's own bytes. A file that grew since it was sized is still sent to its end.
class FileSource : public UploadSource {
public:
    FileSource(int fd, std::int64_t size, const std::string& path)
        : fd_(fd), size_(size), path_(path) {}
    std::int64_t size() const override { return size_; }
    void seek(std::int64_t offset) override {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
            throw TransferError("Could not read " + path_ + ": " + errno_text(errno));
    }
    std::size_t read(char* buffer, std::size_t len) override {
        std::size_t filled = 0;
        while (filled < len) {
            const ssize_t n = ::read(fd_, buffer + filled, len - filled);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw TransferError("Could not read " + path_ + ": " + errno_text(errno));
            }
            if (n == 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        return filled;
    }

private:
    int fd_;
    std::int64_t size_;
    const std::string& path_;
};

struct UploadBody {
    Exchange* ex = nullptr;
    UploadSource* source = nullptr;
    std::int64_t size = 0;
    std::int64_t sent = 0;
    std::vector<char> piece = std::vector<char>(FILE_DOWNLOAD_CHUNK_SIZE);
    std::size_t piece_len = 0;
    std::size_t piece_pos = 0;
    bool ended = false;
    const UploadProgress* progress = nullptr;
    int reported = -1; // the largest share reported: a later attempt never reports less

    // The body of an attempt that starts at `offset` of the file.
    void start_at(std::int64_t offset) {
        source->seek(offset);
        sent = offset;
        piece_len = piece_pos = 0;
        ended = false;
    }
};

// Reads one whole piece (short only at the end of the body).
std::size_t read_piece(UploadBody& body) {
    return body.source->read(body.piece.data(), body.piece.size());
}

size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
    auto* body = static_cast<UploadBody*>(user);
    try {
        if (body->piece_pos == body->piece_len) {
            if (body->ended)
                return 0;
            body->piece_len = read_piece(*body);
            body->piece_pos = 0;
            if (body->piece_len == 0) {
                body->ended = true;
                return 0;
            }
            body->sent += static_cast<std::int64_t>(body->piece_len);
            // A file that grew since it was sized is still sent to its end; its share is capped.
            const std::int64_t pct =
                body->size > 0 ? std::min<std::int64_t>(100, body->sent * 100 / body->size) : 100;
            body->reported = std::max(body->reported, static_cast<int>(pct));
            (*body->progress)(body->reported);
        }
        const std::size_t n = std::min(size * count, body->piece_len - body->piece_pos);
        std::memcpy(buffer, body->piece.data() + body->piece_pos, n);
        body->piece_pos += n;
        return n;
    } catch (...) {
        body->ex->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// Bytes past the limit are dropped but still counted as taken, since a smaller return value would
// make libcurl fail the transfer.
size_t on_upload_answer(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex->error_body.size() < ERROR_BODY_KEEP)
        ex->error_body.append(data, std::min(n, ERROR_BODY_KEEP - ex->error_body.size()));
    return n;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// ---- download ------------------------------------------------------------------------------

// Which paths of the received folder downloads of this process are writing, or have written
// and the window has not moved away yet. Two downloads of one name would otherwise write one
// file, and a download that starts while a finished file of its name waits to be moved would
// truncate it. A later download takes a folder of its own inside the received folder, so the
// path still ends in the received name.
class ReceivedNames {
public:
    // Never destroyed: downloads still running at exit may use it until the very end.
    static ReceivedNames& instance() {
        static ReceivedNames& names = *new ReceivedNames;
        return names;
    }

    // The first claim of "a.txt" gets dir/a.txt, a second one made meanwhile gets
    // dir/.download-2/a.txt. One lock spans both the check and the reservation, so two threads
    // cannot pick the same path. `dir` must exist already.
    std::string claim(const std::string& dir, const std::string& name) {
        std::lock_guard lock(mutex_);
        for (int k = 1; k < 10000; ++k) {
            const std::string folder = k == 1 ? dir : dir + "/.download-" + std::to_string(k);
            const std::string path = folder + "/" + name;
            if (held(path))
                continue;
            struct stat st {};
            // A numbered folder left by an earlier download is used again; the next check skips
            // the number if something other than a folder has that name.
            if (k > 1 && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
                throw TransferError("Could not create " + folder + ": " + errno_text(errno));
            if (k > 1 && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
                continue;
            // A folder cannot be written as a file, so the next number is tried. lstat does not
            // follow links: a link to a folder passes here, and open() replaces it. An unheld
            // plain file passes too and is overwritten.
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            // A fresh Hold is marked running, which keeps the path taken until written() or
            // release() is called.
            holds_[path] = Hold{};
            return path;
        }
        throw TransferError("No free place for \"" + name + "\" in " + dir);
    }

    // The file is complete; the name stays taken while this very file is still there.
    void written(const std::string& path, dev_t dev, ino_t ino) {
        std::lock_guard lock(mutex_);
        holds_[path] = Hold{false, dev, ino};
    }

    void release(const std::string& path) {
        std::lock_guard lock(mutex_);
        holds_.erase(path);
    }

private:
    // While `running` is set the path is taken whatever is on disk. Afterwards device and inode
    // identify the finished file.
    struct Hold {
        bool running = true;
        dev_t dev = 0;
        ino_t ino = 0;
    };

    // The caller must hold mutex_, because a hold that has lapsed is erased here.
    bool held(const std::string& path) {
        auto it = holds_.find(path);
        if (it == holds_.end())
            return false;
        if (it->second.running)
            return true;
        struct stat st {};
        // If the file was moved away, or another one now has its name, the numbers no longer match
        // and the path is free again.
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == it->second.dev &&
            st.st_ino == it->second.ino)
            return true;
        holds_.erase(it);
        return false;
    }

    std::mutex mutex_;
    std::map<std::string, Hold> holds_;
};

struct DownloadTarget {
    Exchange* ex = nullptr;
    std::string dir;
    std::string name;
    std::string path; // set once claimed
    int fd = -1;
    bool written = false;
    std::optional<std::int64_t> total;
    std::int64_t received = 0;        // of the body
    DownloadOpener* opener = nullptr; // none: the body is the file
    std::int64_t saved = 0;           // of the file (the body's bytes, without an opener)
    const DownloadProgress* progress = nullptr;
    int reported = -1; // the largest share reported: a later attempt never reports less
    Sha256 sha256; // of every byte in the file

    ~DownloadTarget() {
        if (fd >= 0)
            ::close(fd);
        if (!path.empty() && !written)
            ReceivedNames::instance().release(path);
    }

    void read_length() {
        total.reset();
        if (ex->content_length) {
            const std::string& v = *ex->content_length;
            const std::optional<std::int64_t> n = decimal(v);
            if (!n)
                throw TransferError("The relay sent a malformed Content-Length: \"" + one_line(v, 40) +
                                    "\"");
            total = *n;
        }
    }

    // The first body byte of a later attempt's answer: 206 continues where the file ends (its
    // Content-Range must say so), 200 sends the file from its start again.
    void continue_with(long status) {
        if (status == 206) {
            const std::string range = ex->content_range.value_or(std::string());
            // "bytes START-END/TOTAL"
            const auto dash = range.find('-');
            const auto slash = range.find('/');
            const std::optional<std::int64_t> start =
                range.rfind("bytes ", 0) == 0 && dash != std::string::npos
                    ? decimal(trimmed(range.substr(6, dash - 6)))
                    : std::nullopt;
            const std::optional<std::int64_t> whole =
                slash != std::string::npos ? decimal(range.substr(slash + 1)) : std::nullopt;
            if (!start || *start != received)
                throw TransferError("The relay continued the download at the wrong place: \"" +
                                    one_line(range, 80) + "\" after " + std::to_string(received) +
                                    " bytes");
            total = whole;
            return;
        }
        read_length();
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0)
            throw TransferError("Could not write " + path + ": " + errno_text(errno));
        received = saved = 0;
        sha256.reset();
        if (opener)
            opener->restart();
    }

    // Before a later attempt: the opener says from where the body goes on, and the file is cut
    // back to the bytes that point matches. Without an opener the body goes on at its end.
    void prepare_resume() {
        if (!opener || fd < 0)
            return;
        const DownloadOpener::Resume at = opener->resume(fd, saved);
        if (::ftruncate(fd, static_cast<off_t>(at.written)) != 0 ||
            ::lseek(fd, static_cast<off_t>(at.written), SEEK_SET) < 0)
            throw TransferError("Could not write " + path + ": " + errno_text(errno));
        saved = at.written;
        received = at.body_offset;
    }

    void write_file(const char* data, std::size_t len) {
        std::size_t done = 0;
        while (done < len) {
            const ssize_t n = ::write(fd, data + done, len - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw TransferError("Could not write " + path + ": " + errno_text(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        saved += static_cast<std::int64_t>(len);
    }

    // Status checked, length read, folder made, file opened: everything before the first byte.
    void open() {
        read_length();
        struct stat st {};
        if (::mkdir(dir.c_str(), 0777) != 0 &&
            (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            throw TransferError("Could not create the received folder " + dir + ": " +
                                errno_text(errno));
        path = ReceivedNames::instance().claim(dir, name);
        // An opener reads the file back to go on after a cut.
        const int flags = (opener ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
        fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
            fd = ::open(path.c_str(), flags, 0666); // a link in its place is replaced, not followed
        if (fd < 0)
            throw TransferError("Could not save \"" + name + "\" in " + dir + ": " +
                                errno_text(errno));
    }

    void write_piece(const char* data, std::size_t len) {
        if (opener) {
            const std::string opened = opener->take(std::string_view(data, len));
            write_file(opened.data(), opened.size());
        } else {
            write_file(data, len);
            sha256.add(data, len);
        }
        received += static_cast<std::int64_t>(len);
        if (total && *total != 0) {
            const int pct = static_cast<int>(std::min<std::int64_t>(100, received * 100 / *total));
            reported = std::max(reported, pct);
            (*progress)(reported);
        } else {
            (*progress)(std::nullopt);
        }
    }

    void close_file() {
        // Device and inode are read while the descriptor is still open, so they belong to the file
        // written here even if its path changes.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            throw TransferError("Could not write " + path + ": " + errno_text(errno));
        }
        // Some file systems report a failed write only at close, so its result decides too.
        const int rc = ::close(fd);
        // Cleared before the check, so that the destructor cannot close a number that another
        // thread may have been given since.
        fd = -1;
        if (rc != 0)
            throw TransferError("Could not write " + path + ": " + errno_text(errno));
        ReceivedNames::instance().written(path, st.st_dev, st.st_ino);
        // From here on the destructor leaves the hold alone.
        written = true;
    }
};

size_t on_download_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<DownloadTarget*>(user);
    const std::size_t len = size * count;
    try {
        if (!target->ex->body_started) {
            long status = 0;
            curl_easy_getinfo(target->ex->curl, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status >= 300) {
                // A refusal or a redirect: nothing is written, the body only explains it.
                std::string& keep = target->ex->error_body;
                if (keep.size() < ERROR_BODY_KEEP)
                    keep.append(data, std::min(len, ERROR_BODY_KEEP - keep.size()));
                return len;
            }
            target->ex->body_started = true;
            if (target->fd < 0)
                target->open();
            else
                target->continue_with(status);
        }
        for (std::size_t off = 0; off < len; off += DOWNLOAD_PIECE_SIZE)
            target->write_piece(data + off, std::min(DOWNLOAD_PIECE_SIZE, len - off));
        return len;
    } catch (...) {
        target->ex->failure = std::current_exception();
        return 0;
    }
}

// Scheme, host and port of a URL, lower case; none when libcurl cannot parse it.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Parsed by hand: only the scheme and the authority matter, and libcurl is loaded at run time
// with just the calls a transfer needs.
std::optional<Origin> origin_of(const std::string& url) {
    const auto lower = [](std::string t) {
        for (char& c : t)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    const auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    Origin o;
    o.scheme = lower(url.substr(0, colon));
    const auto start = colon + 3;
    const auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        o.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
        o.host = authority.substr(0, c);
        port = authority.substr(c + 1);
    } else {
        o.host = authority;
    }
    if (o.host.empty())
        return std::nullopt;
    o.host = lower(o.host);
    if (port.empty())
        port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
    o.port = port;
    return o;
}

std::string url_path(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

} // namespace

bool token_is_sendable(const std::string& token) {
    for (const char c : token)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

std::string received_dir() {
    return QFile::encodeName(QDir(config_dir()).filePath(QStringLiteral("received"))).toStdString();
}

namespace {

// How much of the file the relay kept of an upload cut short (HEAD, "Upload-Offset"). A relay
// without resumption (no such header) ends the upload with the failure that cut it.
struct Kept {
    std::int64_t bytes = 0;
    bool complete = false;
};

Attempt ask_kept(const std::string& url, const std::string& token, const RelayOptions& options,
                 const std::string& cut, std::optional<Kept>& kept) {
    CurlHandle handle;
    Exchange ex;
    char error_buffer[CURL_ERROR_SIZE] = {};
    handle.add_header("X-File-Token: " + token);
    handle.set_login(options.login);
    configure(handle.curl, ex, url, options, options.limits.value_or(UPLOAD_TIME_LIMITS),
              error_buffer, handle.headers);
    curl_easy_setopt(handle.curl, CURLOPT_NOBODY, 1L);
    const CURLcode rc = curl_easy_perform(handle.curl);
    long status = 0;
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &status);
    qCDebug(lcTransfer, "HEAD %s: HTTP %ld", url_path(url).c_str(), status);
    if (rc != CURLE_OK)
        return {false, resumable(rc), transport_failure(rc, error_buffer, ex, "upload")};
    // An upload still under way there: the relay has not yet seen the cut.
    if (status == 409)
        return {false, true, status_failure(status, ex, "upload")};
    if (status >= 400 && status != 404 && status != 405)
        return {false, false, status_failure(status, ex, "upload")};
    const std::optional<std::int64_t> offset =
        ex.upload_offset ? decimal(*ex.upload_offset) : std::nullopt;
    if (status < 200 || status >= 300 || !offset)
        return {false, false, cut};
    kept = Kept{*offset, ex.upload_length && decimal(*ex.upload_length) == offset};
    return {true, false, {}};
}

// One POST of the whole file, or (offset given) one PATCH of the rest from that offset.
Attempt send_body(const std::string& url, const std::string& token, const RelayOptions& options,
                  UploadBody& body, std::optional<std::int64_t> offset) {
    CurlHandle handle;
    Exchange ex;
    body.ex = &ex;
    body.start_at(offset.value_or(0));
    char error_buffer[CURL_ERROR_SIZE] = {};
    handle.add_header(offset ? "Content-Type: application/offset+octet-stream"
                             : "Content-Type: application/octet-stream");
    handle.add_header("X-File-Token: " + token);
    if (offset)
        handle.add_header("Upload-Offset: " + std::to_string(*offset));
    // No length is announced: the body runs to the end of the file as it is read.
    handle.add_header("Transfer-Encoding: chunked");
    // The relay's answer comes after the body; waiting for a 100 first only adds a delay.
    handle.add_header("Expect:");
    handle.set_login(options.login);
    configure(handle.curl, ex, url, options, options.limits.value_or(UPLOAD_TIME_LIMITS),
              error_buffer, handle.headers);
    curl_easy_setopt(handle.curl, CURLOPT_POST, 1L);
    if (offset)
        curl_easy_setopt(handle.curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(handle.curl, CURLOPT_READFUNCTION, &on_upload_read);
    curl_easy_setopt(handle.curl, CURLOPT_READDATA, &body);
    curl_easy_setopt(handle.curl, CURLOPT_WRITEFUNCTION, &on_upload_answer);
    curl_easy_setopt(handle.curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(handle.curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * FILE_DOWNLOAD_CHUNK_SIZE);

    const CURLcode rc = curl_easy_perform(handle.curl);
    if (ex.failure)
        std::rethrow_exception(ex.failure);
    long status = 0;
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &status);
    qCDebug(lcTransfer, "%s %s: HTTP %ld", offset ? "PATCH" : "POST", url_path(url).c_str(), status);
    // A relay that refuses mid-body (413 past its size limit) answers and closes; its answer
    // says more than the broken send that follows. A resumption that does not fit what the
    // relay holds (409) asks again.
    if (status >= 400)
        return {false, offset && status == 409, status_failure(status, ex, "upload")};
    if (rc != CURLE_OK)
        return {false, resumable(rc), transport_failure(rc, error_buffer, ex, "upload")};
    // A redirect cannot be followed (the streamed body is gone) and is no acceptance.
    if (status < 200 || status >= 300)
        return {false, false, status_failure(status, ex, "upload")};
    return {true, false, {}};
}

} // namespace

void http_upload(const std::string& upload_url, const std::string& path, const std::string& token,
                 const UploadProgress& progress, const UploadFinished& finished,
                 const TransferFailed& failed, const RelayOptions& options) {
    // Sizing and opening fail before any request; the worker reports those.
    if (!token_is_sendable(token))
        throw TransferError("Refused the transfer's token: it is not printable ASCII without spaces");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw TransferError("Could not read the size of " + path + ": " + errno_text(errno));
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        throw TransferError("Could not open " + path + ": " + errno_text(errno));
    FileSource source(file.fd, static_cast<std::int64_t>(st.st_size), path);
    http_upload(upload_url, source, token, progress, finished, failed, options);
}

void http_upload(const std::string& upload_url, UploadSource& source, const std::string& token,
                 const UploadProgress& progress, const UploadFinished& finished,
                 const TransferFailed& failed, const RelayOptions& options) {
    try {
        if (!token_is_sendable(token))
            throw TransferError(
                "Refused the transfer's token: it is not printable ASCII without spaces");
        UploadBody body;
        body.source = &source;
        body.size = source.size();
        body.progress = &progress;
        // The first attempt sends the whole file; after a cut, each later one asks the relay
        // what it kept and sends the rest.
        std::string cut;
        for (std::size_t attempt = 0;; ++attempt) {
            std::optional<std::int64_t> offset;
            Attempt outcome;
            if (attempt > 0) {
                wait_before(attempt - 1, options, "upload", cut);
                std::optional<Kept> kept;
                outcome = ask_kept(upload_url, token, options, cut, kept);
                if (kept && kept->complete && kept->bytes == body.size) {
                    finished(); // the relay stored it all; only its answer was lost
                    return;
                }
                if (kept && kept->bytes > body.size)
                    throw TransferError("The relay holds more of the file than it has");
                if (kept)
                    offset = kept->bytes;
            }
            if (attempt == 0 || offset)
                outcome = send_body(upload_url, token, options, body, offset);
            if (outcome.done)
                break;
            if (!outcome.may_resume || attempt >= options.resume_waits.size())
                throw TransferError(outcome.failure);
            cut = outcome.failure;
        }
        finished();
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("The upload failed");
    }
}

namespace {

// One attempt of a download: the GET (with a range once part of the file is there) and the
// redirects it meets, followed from https to https only; the token and the login go only to
// the relay's own scheme, host and port, never to a host it points to.
Attempt fetch(const std::string& download_url, const std::string& token,
              const RelayOptions& options, Exchange& ex, DownloadTarget& target) {
    const std::optional<Origin> relay = origin_of(download_url);
    std::string url = download_url;
    bool trusted = true;
    for (int hop = 0;; ++hop) {
        CurlHandle handle;
        char error_buffer[CURL_ERROR_SIZE] = {};
        ex.begin_request();
        if (trusted) {
            handle.add_header("X-File-Token: " + token);
            handle.set_login(options.login);
        }
        if (target.received > 0)
            handle.add_header("Range: bytes=" + std::to_string(target.received) + "-");
        configure(handle.curl, ex, url, options, options.limits.value_or(DOWNLOAD_TIME_LIMITS),
                  error_buffer, handle.headers);
        curl_easy_setopt(handle.curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle.curl, CURLOPT_WRITEFUNCTION, &on_download_body);
        curl_easy_setopt(handle.curl, CURLOPT_WRITEDATA, &target);
        curl_easy_setopt(handle.curl, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_PIECE_SIZE));

        const CURLcode rc = curl_easy_perform(handle.curl);
        if (ex.failure)
            std::rethrow_exception(ex.failure);
        long status = 0;
        curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400)
            return {false, false, status_failure(status, ex, "download")};
        if (rc != CURLE_OK)
            return {false, resumable(rc), transport_failure(rc, error_buffer, ex, "download")};
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(handle.curl, CURLINFO_REDIRECT_URL, &location);
            if (!location)
                return {false, false, status_failure(status, ex, "download")};
            const std::string next = location;
            const std::optional<Origin> from = origin_of(url);
            const std::optional<Origin> to = origin_of(next);
            if (!from || !to || from->scheme != "https" || to->scheme != "https")
                return {false, false,
                        "The relay redirected the download away from HTTPS: HTTP " +
                            std::to_string(status) + " to " + one_line(next, 200)};
            if (hop == MAX_REDIRECTS)
                return {false, false,
                        "The relay redirected the download more than " +
                            std::to_string(MAX_REDIRECTS) + " times"};
            qCDebug(lcTransfer, "GET %s: HTTP %ld, redirected", url_path(url).c_str(), status);
            trusted = trusted && relay && *to == *relay;
            url = next;
            continue;
        }
        if (status < 200 || status >= 300)
            return {false, false, status_failure(status, ex, "download")};
        qCDebug(lcTransfer, "GET %s: HTTP %ld", url_path(url).c_str(), status);
        return {true, false, {}};
    }
}

// The SHA-256 in a "Repr-Digest" value ("sha-256=:BASE64:", among others); none without one.
std::optional<QByteArray> sha256_of(const std::string& repr_digest) {
    const std::string key = "sha-256=:";
    std::size_t at = 0;
    while ((at = repr_digest.find(key, at)) != std::string::npos) {
        if (at == 0 || repr_digest[at - 1] == ',' || repr_digest[at - 1] == ' ')
            break;
        ++at;
    }
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = at + key.size();
    const auto end = repr_digest.find(':', start);
    if (end == std::string::npos)
        return QByteArray(); // malformed: matches nothing
    return QByteArray::fromBase64(
        QByteArray::fromStdString(repr_digest.substr(start, end - start)));
}

} // namespace

void http_download(const std::string& download_url, const std::string& filename,
                   const std::string& token, const DownloadProgress& progress,
                   const DownloadFinished& finished, const TransferFailed& failed,
                   const RelayOptions& options) {
    http_download(download_url, filename, token, progress, finished, failed, options,
                  DownloadPlace{});
}

void http_download(const std::string& download_url, const std::string& filename,
                   const std::string& token, const DownloadProgress& progress,
                   const DownloadFinished& finished, const TransferFailed& failed,
                   const RelayOptions& options, const DownloadPlace& place) {
    const auto cut = filename.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? filename : filename.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        throw TransferError("Refused file name \"" + one_line(filename, 120) +
                            "\": it names no file");
    if (name.find('\0') != std::string::npos)
        throw TransferError("Refused file name \"" + one_line(name.substr(0, name.find('\0')), 120) +
                            "…\": it contains a NUL character");
    if (!token_is_sendable(token))
        throw TransferError("Refused the transfer's token: it is not printable ASCII without spaces");

    Exchange ex;
    DownloadTarget target;
    target.ex = &ex;
    target.dir = place.folder.empty() ? received_dir() : place.folder;
    target.name = name;
    target.progress = &progress;
    target.opener = place.opener;

    // A download cut short goes on from what the file holds, after a wait; the relay answers
    // the range with 206, or with 200 and the whole file again.
    for (std::size_t attempt = 0;; ++attempt) {
        const Attempt outcome = fetch(download_url, token, options, ex, target);
        if (outcome.done)
            break;
        if (!outcome.may_resume || attempt >= options.resume_waits.size())
            throw TransferError(outcome.failure);
        wait_before(attempt, options, "download", outcome.failure);
        target.prepare_resume();
    }
    if (target.fd < 0)
        target.open(); // an empty body still makes its (empty) file
    if (target.opener &&
        !(target.total && *target.total != 0 && target.received != *target.total)) {
        const std::string last = target.opener->finish();
        target.write_file(last.data(), last.size());
    }
    target.close_file();
    if (target.total && *target.total != 0 && target.received != *target.total) {
        // The partial file stays for inspection; a later download of the name may replace it.
        ReceivedNames::instance().release(target.path);
        failed("Incomplete: " + std::to_string(target.received) + "/" +
               std::to_string(*target.total));
        return;
    }
    // The relay's digest of what it stored, against the whole file as it was put together.
    const auto expected =
        ex.repr_digest && !target.opener ? sha256_of(*ex.repr_digest) : std::nullopt;
    if (expected) {
        if (*expected != target.sha256.result()) {
            ::unlink(target.path.c_str());
            ReceivedNames::instance().release(target.path);
            throw TransferError("The received file does not match the relay's SHA-256 digest; "
                                "it was not kept");
        }
    }
    finished(target.path);
}

} // namespace tandrel
