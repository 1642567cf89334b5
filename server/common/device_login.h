#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// The login of the calls that a signed-in device makes (its own device calls, the file relay,
// the wormholes): the account's broker user name and MQTT password, with the account's e-mail
// address in the device calls. The MQTT password is a long random secret, so a wrong login
// costs no account anything; it counts against the client's network only.
namespace tandrel::server {

class Secrets;
class Database;

// What a wrong device login costs its client: it counts against the client's network together
// with the wrong codes and sign-ins of the account calls, and a network with too many of them
// gets ApiError 429 instead of 401. Empty: nothing is counted.
using WrongLogin = std::function<void(const std::string& client)>;

class DeviceLoginCheck {
public:
    DeviceLoginCheck(Database& db, Secrets& secrets, WrongLogin wrong_login = {});

    // The ID of the account whose login this is. Otherwise the failure is counted against
    // `client` and ApiError 401 follows (429 once its network has too many).
    std::int64_t account(const std::string& username, const std::string& password,
                         const std::string& client) const;
    // The same, and `email` (normalized) must be the account's address too.
    std::int64_t account(const std::string& email, const std::string& username,
                         const std::string& password, const std::string& client) const;
    // The login of an "Authorization: Basic ..." header value; ApiError 401, not counted, when
    // the request carries none.
    std::int64_t account_of_basic(const std::string& authorization,
                                  const std::string& client) const;

private:
    [[noreturn]] void refuse(const std::string& client, const char* message) const;

    Database& db_;
    Secrets& secrets_;
    WrongLogin wrong_login_;
};

// The user name and password of an "Authorization: Basic ..." header value; none when the value
// is empty, of another scheme or not Base64 of "name:password".
std::optional<std::pair<std::string, std::string>> basic_login(const std::string& authorization);

} // namespace tandrel::server
