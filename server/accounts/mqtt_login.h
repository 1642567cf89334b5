#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// The login of the calls that a signed-in device makes with its broker credentials (the file
// relay, the wormholes): the account's broker user name and MQTT password.
namespace tandrel::server {

class Secrets;
class Database;

// The ID of the account whose login this is; ApiError 401 otherwise. The MQTT password is a
// long random secret, so the comparison needs no counting of failures, only a constant time.
std::int64_t account_of_mqtt_login(Database& db, Secrets& secrets, const std::string& username,
                                   const std::string& password);

// What a wrong device login costs its client: it counts against the client's network together
// with the wrong device logins of the account calls, and a network with too many of them gets
// ApiError 429 instead of 401. Empty: nothing is counted.
using WrongLogin = std::function<void(const std::string& client)>;

// The user name and password of an "Authorization: Basic ..." header value; none when the value
// is empty, of another scheme or not Base64 of "name:password".
std::optional<std::pair<std::string, std::string>> basic_login(const std::string& authorization);

} // namespace tandrel::server
