#pragma once

#include <atomic>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "net/api_error.h"

// The HTTPS exchange shared by APIClient and fetch_remote_config: one request with a JSON
// body (or none), the time limits, and the checks every answer goes through. Internal to
// the net layer.
namespace tandrel::service_http {

struct BasicAuth {
    std::string username;
    std::string password;
};

struct Request {
    std::string base_url;                 // scheme and host, no trailing slash
    std::string path;                     // "/sign_in"; named in every failure description
    std::optional<std::string> json_body; // POST with this body when set, else GET
    std::string ca_bundle;                // PEM file of CAs; empty = the system's CAs
    TimeLimits limits = API_TIME_LIMITS;
    std::optional<BasicAuth> auth;
    // Values sent in this request that must never appear in a failure description.
    std::vector<std::string> secrets;
};

struct Answer {
    int status = 0;
    std::string reason; // the status line's reason phrase, when the server sent one
    std::string body;
};

// One libcurl easy handle. Connections stay open in it between calls and its cookie engine
// keeps what the service sets, so successive send() calls share both.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the request, following redirects. Throws ApiError (Transport or Timeout) when no
    // complete answer arrives; any status comes back as an Answer.
    Answer send(const Request& request);

    // While the flag is set, a call under way is called off within about a second (libcurl
    // reports progress at least that often) and the next ones end at once, with ApiError
    // (Transport). For an owner that must not wait for an unresponsive service when it ends.
    // The flag must outlive the connection's calls; null, the default, means none.
    void set_abort_flag(const std::atomic<bool>* flag);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Throws ApiError(HttpStatus) for a status from 400 to 599.
void require_success(const Request& request, const Answer& answer);

// The body as JSON; throws ApiError(BadAnswer) when it is not JSON.
Json parse_body(const Request& request, const Answer& answer);

// text with every non-empty secret replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

} // namespace tandrel::service_http
