#pragma once

#include "accounts/mqtt_login.h"
#include "http/http_server.h"

// POST /wormhole/create, /wormhole/join, /wormhole/leave and /wormhole/members: JSON bodies with
// the account's broker user name and MQTT password, answered like the account calls (200 with
// the answer, or 4xx with {"error": ...}).
namespace tandrel::server {

class WormholeService;

// A refused login (401) counts through `wrong_login`, as the account calls' device logins do.
void install_wormhole_routes(http::Server& server, WormholeService& wormholes,
                             WrongLogin wrong_login = {});

} // namespace tandrel::server
