/*
 * Turns four JSON POST calls into calls of WormholeService. Each handler takes the required text
 * fields out of the body by name, passes them on by position together with the client address, and
 * returns the service's JSON; refusals travel as ApiError.
 */
#include "wormhole/wormhole_routes.h"

#include "common/api_error.h"
#include "http/http_api.h"
#include "http/json_body.h"
#include "wormhole/wormhole_service.h"

#include <nlohmann/json.hpp>

namespace tandrel::server {

using nlohmann::json;

// The calls write the database and may wait for the broker: json_post runs them on the worker
// pool.
void install_wormhole_routes(http::Server& server, WormholeService& wormholes) {
    // The handlers hold `wormholes` by reference, so it must outlive their use by the server.
    server.add(json_post("/wormhole/create", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"username", "password", "device_id"});
        const auto ttl = b.find("ttl_minutes");
        // Only its presence is checked here; create() judges type and range, so the raw JSON value
        // is handed on.
        if (ttl == b.end())
            throw ApiError(400, "ttl_minutes is missing");
        return wormholes.create(m[0], m[1], m[2], *ttl, client);
    }));
    server.add(json_post("/wormhole/join", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"username", "password", "wormhole_id", "device_id"});
        return wormholes.join(m[0], m[1], m[2], m[3], client);
    }));
    server.add(json_post("/wormhole/leave", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"username", "password", "wormhole_id", "device_id"});
        return wormholes.leave(m[0], m[1], m[2], m[3], client);
    }));
    server.add(json_post("/wormhole/members", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"username", "password", "wormhole_id"});
        return wormholes.members(m[0], m[1], m[2], client);
    }));
}

} // namespace tandrel::server
