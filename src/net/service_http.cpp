#include "net/service_http.h"

#include <cctype>
#include <chrono>
#include <string_view>

#include <curl/curl.h>

#include "core/one_line.h"
#include "net/net_log.h"
#include "net/stall_watch.h"

namespace tandrel::service_http {
namespace {

// What one perform() collects, and the stall watch that its progress callback runs.
struct Exchange {
    CURL* curl = nullptr;
    std::string body;
    std::string reason;
    curl_off_t received = 0; // header and body bytes of every response, redirects included
    StallWatch stall{std::chrono::milliseconds(0)};
    const std::atomic<bool>* abort = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool deadline_passed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->body.append(data, size * count);
    ex->received += static_cast<curl_off_t>(size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string line(data, size * count);
    ex->received += static_cast<curl_off_t>(line.size());
    // A status line starts every response, also each redirect's and an interim 100; only
    // the last response's reason and body count.
    if (line.rfind("HTTP/", 0) == 0) {
        ex->body.clear();
        ex->reason.clear();
        auto code_start = line.find(' ');
        auto reason_start = code_start == std::string::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string::npos) {
            std::string reason = line.substr(reason_start + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
                reason.pop_back();
            ex->reason = reason;
        }
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->abort && ex->abort->load())
        return 1;
    if (std::chrono::steady_clock::now() >= ex->deadline) {
        ex->deadline_passed = true;
        return 1;
    }
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return ex->stall.stalled(pretransfer != 0, ulnow + ex->received) ? 1 : 0;
}

bool is_https(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    }
    return true;
}

// A short, one-line account of an error answer: the service's own explanation when its body
// is a JSON object that gives one, else the start of the body.
// The text of a JSON answer's `detail`, `error` or `message`; empty when it has none.
std::string service_words(const std::string& body) {
    try {
        Json j = parse_json(body);
        if (j.is_object()) {
            for (const char* key : {"detail", "error", "message"}) {
                auto it = j.find(key);
                if (it != j.end() && !it->is_null())
                    return one_line(it->is_string() ? it->get<std::string>() : write_json(*it), 300);
            }
        } else if (j.is_string()) {
            return one_line(j.get<std::string>(), 300);
        }
    } catch (const std::exception&) {
    }
    return {};
}

std::string status_detail(const std::string& body) {
    const std::string words = service_words(body);
    return words.empty() ? one_line(body, 300) : words;
}

} // namespace

struct Connection::Impl {
    CURL* curl = nullptr;
    bool configured = false;
    const std::atomic<bool>* abort = nullptr;
};

// The handle is made at the first call, so that a window which never calls the service (no
// account yet) never loads libcurl.
Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Connection::~Connection() {
    if (impl_->curl)
        curl_easy_cleanup(impl_->curl);
}

void Connection::set_abort_flag(const std::atomic<bool>* flag) {
    impl_->abort = flag;
}

Answer Connection::send(const Request& request) {
    if (impl_->abort && impl_->abort->load())
        throw ApiError(ApiError::Kind::Transport,
                       "The call to the service (" + request.path + ") was called off");
    if (!impl_->curl)
        impl_->curl = curl_easy_init();
    CURL* curl = impl_->curl;
    if (!curl)
        throw ApiError(ApiError::Kind::Transport,
                       "Could not reach the service (" + request.path + "): HTTP client unavailable");

    // The handle is not reset between calls: libcurl 7.88 loses the queued cookie-file entry on
    // curl_easy_reset. What stays the same for the handle is set once; everything a call sets
    // is set on every call or cleared after it.
    Exchange ex;
    ex.curl = curl;
    ex.stall = StallWatch(request.limits.stall);
    ex.abort = impl_->abort;
    if (request.limits.whole.count() > 0)
        ex.deadline = std::chrono::steady_clock::now() + request.limits.whole;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = request.base_url + request.path;

    if (!impl_->configured) {
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tandrel");
        impl_->configured = true;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A redirect must not leave TLS: on 307 and 308 libcurl sends the body again, and the body
    // carries the account or MQTT password.
    const bool secure = is_https(url);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    // Empty keeps libcurl's own system bundle; a handle always serves one service and CA.
    if (!request.ca_bundle.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    struct curl_slist* headers = nullptr;
    if (request.json_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.auth) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.auth->username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.auth->password.c_str());
    }

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this call may linger in the handle: the header list is freed below, and the
    // password must not be offered to a later request.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
        const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        std::string what;
        ApiError::Kind kind = ApiError::Kind::Transport;
        if (rc == CURLE_ABORTED_BY_CALLBACK && ex.deadline_passed) {
            kind = ApiError::Kind::Timeout;
            what = "Timed out waiting for the service (" + request.path +
                   "): no complete answer within " + duration_text(request.limits.whole);
        } else if (rc == CURLE_ABORTED_BY_CALLBACK && !ex.stall.fired()) {
            what = "The call to the service (" + request.path + ") was called off";
        } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
            kind = ApiError::Kind::Timeout;
            what = "Timed out waiting for the service (" + request.path + "): no data for " +
                   duration_text(request.limits.stall);
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            kind = ApiError::Kind::Timeout;
            what = "Timed out connecting to the service (" + request.path + "): " + cause;
        } else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
            what = "Could not verify the service's certificate (" + request.path + "): " + cause;
        } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure && status >= 300 && status < 400) {
            what = "The service (" + request.path +
                   ") redirected to an address without HTTPS; the request was not sent there";
        } else {
            what = "Could not reach the service (" + request.path + "): " + cause;
        }
        what = redact(what, request.secrets);
        // The caller reports the failure; a redirect away from TLS is worth a line of its own.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL)
            qCWarning(lcRest, "%s", what.c_str());
        else
            qCDebug(lcRest, "%s", what.c_str());
        throw ApiError(kind, what);
    }
    qCDebug(lcRest, "%s %s: HTTP %ld", request.json_body ? "POST" : "GET", request.path.c_str(),
            status);
    return Answer{static_cast<int>(status), ex.reason, std::move(ex.body)};
}

void require_success(const Request& request, const Answer& answer) {
    if (answer.status < 400 || answer.status > 599)
        return;
    std::string what = "HTTP " + std::to_string(answer.status);
    if (!answer.reason.empty())
        what += " " + answer.reason;
    what += " from " + request.path;
    const std::string detail = status_detail(answer.body);
    if (!detail.empty())
        what += ": " + detail;
    throw ApiError(ApiError::Kind::HttpStatus, redact(what, request.secrets), answer.status,
                   redact(service_words(answer.body), request.secrets));
}

Json parse_body(const Request& request, const Answer& answer) {
    try {
        return parse_json(answer.body);
    } catch (const std::exception&) {
        std::string what = "The service's answer from " + request.path + " is not JSON";
        if (answer.body.empty())
            what += " (empty body)";
        throw ApiError(ApiError::Kind::BadAnswer, what, answer.status);
    }
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    auto replace_all = [&text](const std::string& needle) {
        if (needle.empty())
            return;
        for (std::size_t pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + 3))
            text.replace(pos, needle.size(), "***");
    };
    for (const std::string& secret : secrets) {
        replace_all(secret);
        // The service may echo the value inside JSON, escaped.
        std::string escaped = write_json(Json(secret));
        replace_all(escaped.substr(1, escaped.size() - 2));
    }
    return text;
}

} // namespace tandrel::service_http
