#pragma once

#include "accounts/mqtt_login.h"
#include "http/http_server.h"

#include <functional>
#include <string>

// The relay's endpoints on the service's HTTPS listener: POST /file_transfer/create issues a
// token to a device login for two of its devices, or for one of its devices and a device that
// shares a wormhole with it; POST /upload/<file ID> and
// GET /download/<file ID> move the bytes, authorised by the "X-File-Token" header together with
// the device's account login (HTTP Basic, the MQTT user name and password): an upload only by
// the account of the transfer's sender device, a download only by that of its receiver.
namespace tandrel::server {

class RelayStore;
class Secrets;
class Database;

// Whether two devices (the login's own, then another account's) share a live wormhole.
using SharedChannel = std::function<bool(const std::string& sender, const std::string& receiver)>;

void install_relay_routes(http::Server& server, RelayStore& relay, Database& db, Secrets& secrets,
                          SharedChannel shared = {}, WrongLogin wrong_login = {});

} // namespace tandrel::server
