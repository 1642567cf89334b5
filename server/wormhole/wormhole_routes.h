#pragma once

#include "http/http_server.h"

// POST /wormhole/create, /wormhole/join, /wormhole/leave and /wormhole/members: JSON bodies with
// the account's broker user name and MQTT password, answered like the account calls (200 with
// the answer, or 4xx with {"error": ...}). A refused login counts as the service's login check
// counts it.
namespace tandrel::server {

class WormholeService;

void install_wormhole_routes(http::Server& server, WormholeService& wormholes);

} // namespace tandrel::server
