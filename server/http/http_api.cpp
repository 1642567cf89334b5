/*
 * Turns JSON handlers into POST routes and builds the JSON answers for refusals. A route parses
 * the complete body, calls the handler and serialises its result; a std::exception thrown on the
 * way becomes an error answer here instead of reaching the connection code. json_post() is a thin
 * layer over json_post_with_request(), which holds that logic.
 */
#include "http/http_api.h"

#include "common/api_error.h"
#include "common/log.h"
#include "http/json_body.h"

#include <nlohmann/json.hpp>

namespace tandrel::server {

namespace {

using nlohmann::json;

} // namespace

http::Answer json_answer(int status, const json& body) {
    return {status, "application/json", json_text(body), {}};
}

// Account calls hash passwords and write the database, so they run on the worker pool.
http::Route json_post(std::string path, JsonHandler handler) {
    return json_post_with_request(
        std::move(path), [handler = std::move(handler)](const json& body, const http::Request& req,
                                                        http::Answer&) {
            return handler(body, req.remote_address);
        });
}

http::Route json_post_with_request(std::string path, RequestJsonHandler handler) {
    // The true argument sends the handler to the worker threads, so several calls may run at once
    // and state they share needs its own locking.
    return http::simple_route(
        "POST", std::move(path), MAX_BODY_BYTES, true,
        [handler = std::move(handler)](const http::Request& req, const std::string& body) {
            http::Answer answer;
            try {
                const json result = handler(body_object(body), req, answer);
                answer.body = json_text(result);
            } catch (const ApiError& e) {
                // The whole answer is replaced, so headers that the handler had added before
                // throwing are dropped.
                answer = json_answer(e.status(), {{"error", e.what()}});
            } catch (const std::exception& e) {
                log_error("internal error in " + printable(req.path) + ": " + e.what());
                answer = json_answer(500, {{"error", "internal error"}});
            }
            return answer;
        });
}

std::string cookie_value(const http::Request& req, std::string_view name) {
    const std::string header = req.header("cookie");
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string_view pair(header.data() + start, end - start);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        // The size check keeps the index in range, and the '=' test stops "sid" from matching
        // "sidx=1". In "a=1; sid=x" the second pair loses its leading space and gives "x"; the
        // first match wins.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

http::Answer error_answer(int status) {
    std::string message = "request refused";
    switch (status) {
    case 400: message = "bad request"; break;
    case 404: message = "no such endpoint"; break;
    case 405: message = "method not allowed"; break;
    case 413: message = "the body is larger than " + std::to_string(MAX_BODY_BYTES) + " bytes"; break;
    case 408: message = "the request came too slowly"; break;
    case 414: message = "the address is too long"; break;
    case 501: message = "the request's transfer coding is not supported"; break;
    case 500: message = "internal error"; break;
    // Other statuses, such as the 431 for an oversized header, keep the general text.
    default: break;
    }
    return json_answer(status, {{"error", message}});
}

void log_request(const http::Request& req, int status) {
    // A request refused while its header was being read has an empty method and path here.
    log_info_buffered(req.remote_address + " " + printable(req.method) + " " + printable(req.path) + " " +
             std::to_string(status));
}

} // namespace tandrel::server
