#pragma once

#include <stdexcept>
#include <string>

namespace tandrel::server {

// A request the service refuses: the HTTP status (4xx, or 503 when something it needs is
// unavailable) and a message for the client, sent as {"error": message}.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

} // namespace tandrel::server
