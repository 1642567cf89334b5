#include "wormhole/wormhole_routes.h"

#include "common/api_error.h"
#include "common/log.h"
#include "http/http_api.h"
#include "http/json_body.h"
#include "wormhole/wormhole_service.h"

#include <nlohmann/json.hpp>

namespace tandrel::server {

using nlohmann::json;

// The calls write the database and may wait for the broker: json_post runs them on the worker
// pool.
namespace {

// A call whose login the service refused (401) counts against the client's network.
template <typename Call>
json counting_wrong_logins(const WrongLogin& wrong_login, const std::string& client, Call call) {
    try {
        return call();
    } catch (const ApiError& e) {
        if (e.status() == 401 && wrong_login)
            wrong_login(client);
        throw;
    }
}

} // namespace

void install_wormhole_routes(http::Server& server, WormholeService& wormholes, WrongLogin wrong_login) {
    const auto counted = [wrong_login](JsonHandler handler) {
        return [wrong_login, handler = std::move(handler)](const json& b, const std::string& client) {
            return counting_wrong_logins(wrong_login, client, [&] { return handler(b, client); });
        };
    };
    server.add(json_post("/wormhole/create", counted([&](const json& b, const std::string&) {
        const auto m = texts(b, {"username", "password", "device_id"});
        const auto ttl = b.find("ttl_minutes");
        if (ttl == b.end())
            throw ApiError(400, "ttl_minutes is missing");
        return wormholes.create(m[0], m[1], m[2], *ttl);
    })));
    server.add(json_post("/wormhole/join", counted([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"username", "password", "wormhole_id", "device_id"});
        return wormholes.join(m[0], m[1], m[2], m[3], client);
    })));
    server.add(json_post("/wormhole/leave", counted([&](const json& b, const std::string&) {
        const auto m = texts(b, {"username", "password", "wormhole_id", "device_id"});
        return wormholes.leave(m[0], m[1], m[2], m[3]);
    })));
    server.add(json_post("/wormhole/members", counted([&](const json& b, const std::string&) {
        const auto m = texts(b, {"username", "password", "wormhole_id"});
        return wormholes.members(m[0], m[1], m[2]);
    })));
}

} // namespace tandrel::server
