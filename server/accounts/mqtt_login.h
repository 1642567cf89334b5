#pragma once

#include <cstdint>
#include <string>

// The login of the calls that a signed-in device makes with its broker credentials (the file
// relay, the wormholes): the account's broker user name and MQTT password.
namespace tandrel::server {

class Secrets;
class Store;

// The ID of the account whose login this is; ApiError 401 otherwise. The MQTT password is a
// long random secret, so the comparison needs no counting of failures, only a constant time.
std::int64_t account_of_mqtt_login(Store& store, Secrets& secrets, const std::string& username,
                                   const std::string& password);

} // namespace tandrel::server
