#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/errors.h"

namespace tandrel {

// A failed call to the service. what() is the description the window shows as {e}; it names
// the endpoint and the cause, and never holds a password, token or key.
class ApiError : public Error {
public:
    enum class Kind {
        Transport,      // no connection, TLS failure, the CA bundle unreadable
        Timeout,        // connecting took too long, or the service stopped sending
        HttpStatus,     // the service answered 400..599
        BadAnswer,      // the answer is not JSON, or lacks / mistypes a member that is read
        NoCredentials,  // create_file_transfer without stored MQTT credentials
    };

    ApiError(Kind kind, const std::string& what, int status = 0, std::string service_text = {})
        : Error(what), kind_(kind), status_(status), service_text_(std::move(service_text)) {}

    Kind kind() const { return kind_; }
    // The HTTP status for Kind::HttpStatus, else the status of the answer that was
    // unusable, or 0 when there was no answer at all.
    int status() const { return status_; }
    // For Kind::HttpStatus: the service's own words for the refusal (the `error`, `detail` or
    // `message` of a JSON answer), secrets hidden; empty when it gave none. A box shows these,
    // where a log line wants what() with its status and path.
    const std::string& service_text() const { return service_text_; }

private:
    Kind kind_;
    int status_;
    std::string service_text_;
};

// How long a call may take to connect, and how long it may wait at any one time for the
// next bytes of the exchange (a stall limit, not a limit on the whole call). `whole` bounds the
// whole call, redirects included, where one is set: a service that sends a byte now and then
// never trips the stall limit.
struct TimeLimits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds stall;
    std::chrono::milliseconds whole{0}; // 0: no limit (a file transfer takes what it takes)
};

// No service call may hold its caller longer than this, whatever the service sends.
inline constexpr std::chrono::milliseconds SERVICE_CALL_DEADLINE = std::chrono::seconds(30);
inline constexpr TimeLimits API_TIME_LIMITS{std::chrono::seconds(5), std::chrono::seconds(10),
                                            SERVICE_CALL_DEADLINE};
inline constexpr TimeLimits REMOTE_CONFIG_TIME_LIMITS{std::chrono::seconds(3),
                                                      std::chrono::seconds(3),
                                                      SERVICE_CALL_DEADLINE};

} // namespace tandrel
