#include "wormhole/wormhole_routes.h"

#include "common/api_error.h"
#include "common/log.h"
#include "http/http_api.h"
#include "http/json_body.h"
#include "wormhole/wormhole_service.h"

#include <nlohmann/json.hpp>

namespace tandrel::server {

namespace {

using nlohmann::json;

http::Answer json_answer(int status, const json& body) {
    return {status, "application/json", json_text(body), {}};
}

using Handler = std::function<json(const json& body, const std::string& client)>;

// The calls write the database and may wait for the broker: on the worker pool.
http::Route post(std::string path, Handler handler) {
    return http::simple_route(
        "POST", std::move(path), MAX_BODY_BYTES, true,
        [handler = std::move(handler)](const http::Request& req, const std::string& body) {
            try {
                return json_answer(200, handler(body_object(body), req.remote_address));
            } catch (const ApiError& e) {
                return json_answer(e.status(), {{"error", e.what()}});
            } catch (const std::exception& e) {
                log_error("internal error in " + printable(req.path) + ": " + e.what());
                return json_answer(500, {{"error", "internal error"}});
            }
        });
}

} // namespace

void install_wormhole_routes(http::Server& server, WormholeService& wormholes) {
    server.add(post("/wormhole/create", [&](const json& b, const std::string&) {
        const auto m = texts(b, {"username", "password", "device_id"});
        const auto ttl = b.find("ttl_minutes");
        if (ttl == b.end())
            throw ApiError(400, "ttl_minutes is missing");
        return wormholes.create(m[0], m[1], m[2], *ttl);
    }));
    server.add(post("/wormhole/join", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"username", "password", "wormhole_id", "device_id"});
        return wormholes.join(m[0], m[1], m[2], m[3], client);
    }));
    server.add(post("/wormhole/leave", [&](const json& b, const std::string&) {
        const auto m = texts(b, {"username", "password", "wormhole_id", "device_id"});
        return wormholes.leave(m[0], m[1], m[2], m[3]);
    }));
    server.add(post("/wormhole/members", [&](const json& b, const std::string&) {
        const auto m = texts(b, {"username", "password", "wormhole_id"});
        return wormholes.members(m[0], m[1], m[2]);
    }));
}

} // namespace tandrel::server
