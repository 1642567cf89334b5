#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http_server.h"

// The REST endpoints: request bodies are checked member by member before anything is done,
// every refusal is a 4xx answer with {"error": ...}, and nothing but the endpoint's own answer
// ever leaves the server.
namespace tandrel::server {

// The pattern of every account's user topic.
inline constexpr const char* TOPIC_TEMPLATE = "tandrel/users/{username}";
// The largest request body accepted; anything bigger is answered 413 unread.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

// A JSON answer with this status.
http::Answer json_answer(int status, const nlohmann::json& body);

// A POST endpoint with a JSON object body (at most MAX_BODY_BYTES), run on the worker pool:
// the handler's answer goes out with 200, an ApiError as its status with {"error": ...}, and
// anything else as a logged 500 that tells the client nothing more.
using JsonHandler =
    std::function<nlohmann::json(const nlohmann::json& body, const std::string& client)>;
http::Route json_post(std::string path, JsonHandler handler);
// The same with the whole request at hand and the answer to add headers to.
using RequestJsonHandler = std::function<nlohmann::json(
    const nlohmann::json& body, const http::Request& req, http::Answer& answer)>;
http::Route json_post_with_request(std::string path, RequestJsonHandler handler);

// The value of one cookie that the request carries, or "" when it carries none of that name.
std::string cookie_value(const http::Request& req, std::string_view name);

// The {"error": ...} answer for a status that the HTTP layer gives on its own (unknown path,
// wrong method, oversized body or address, broken request).
http::Answer error_answer(int status);

// The log line of an answered request.
void log_request(const http::Request& req, int status);

} // namespace tandrel::server
