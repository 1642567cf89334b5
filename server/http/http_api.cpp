#include "http/http_api.h"

#include "accounts/account_service.h"
#include "common/api_error.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/secrets.h"
#include "http/json_body.h"

#include <nlohmann/json.hpp>

namespace tandrel::server {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_NEWS_BYTES = 4096;
constexpr const char* SIGN_UP_COOKIE = "tandrel_sign_up";
constexpr std::size_t REQUESTER_BYTES = 16;

bool is_requester_secret(const std::string& text) {
    if (text.size() != REQUESTER_BYTES * 2)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A GET endpoint whose answer is quick enough for the I/O threads.
http::Route get(std::string path, std::function<json()> answer) {
    return http::simple_route("GET", std::move(path), MAX_BODY_BYTES, false,
                              [answer = std::move(answer)](const http::Request&, const std::string&) {
                                  return json_answer(200, answer());
                              });
}

std::string read_news(const std::filesystem::path& file) {
    std::string text;
    try {
        text = read_file(file).value_or("");
    } catch (const std::exception& e) {
        log_line(std::string("news: ") + e.what());
    }
    if (text.size() > MAX_NEWS_BYTES)
        text.resize(MAX_NEWS_BYTES);
    const auto last = text.find_last_not_of(" \t\r\n");
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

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
    return http::simple_route(
        "POST", std::move(path), MAX_BODY_BYTES, true,
        [handler = std::move(handler)](const http::Request& req, const std::string& body) {
            http::Answer answer;
            try {
                const json result = handler(body_object(body), req, answer);
                answer.body = json_text(result);
            } catch (const ApiError& e) {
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
    default: break;
    }
    return json_answer(status, {{"error", message}});
}

void log_request(const http::Request& req, int status) {
    log_info_buffered(req.remote_address + " " + printable(req.method) + " " + printable(req.path) + " " +
             std::to_string(status));
}

void install_routes(http::Server& server, AccountService& accounts,
                    const ServerSettings& settings) {
    // The client that asked for a sign-up keeps a secret in a cookie, and only with it does a
    // code verify that request: a stranger who asks for the same address afterwards cannot have
    // the owner's code set the stranger's password. A client keeps its secret for all its
    // requests.
    server.add(json_post_with_request(
        "/sign_up_request", [&](const json& b, const http::Request& req, http::Answer& answer) {
            const auto m = texts(b, {"first_name", "last_name", "email", "password"});
            std::string requester = cookie_value(req, SIGN_UP_COOKIE);
            if (!is_requester_secret(requester))
                requester = random_hex(REQUESTER_BYTES);
            json result = accounts.sign_up_request(m[0], m[1], m[2], m[3], req.remote_address,
                                                   requester);
            answer.headers.emplace_back(
                "Set-Cookie", std::string(SIGN_UP_COOKIE) + "=" + requester +
                                  "; Path=/; Max-Age=86400; Secure; HttpOnly; SameSite=Strict");
            return result;
        }));
    server.add(json_post_with_request(
        "/sign_up_verify", [&](const json& b, const http::Request& req, http::Answer&) {
            const auto m = texts(b, {"email", "token"});
            const std::string requester = cookie_value(req, SIGN_UP_COOKIE);
            return accounts.sign_up_verify(m[0], m[1], req.remote_address,
                                           is_requester_secret(requester) ? requester : std::string());
        }));
    server.add(json_post("/sign_in", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "password"});
        return accounts.sign_in(m[0], m[1], client);
    }));
    server.add(json_post("/reset_request", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email"});
        return accounts.reset_request(m[0], client);
    }));
    server.add(json_post("/update_password", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "token", "password"});
        return accounts.update_password(m[0], m[1], m[2], client);
    }));
    server.add(json_post("/register_device", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password", "operating_system"});
        return accounts.register_device({m[0], m[1], m[2]}, m[3], client);
    }));
    server.add(json_post("/set_device_alias", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password", "device_id", "alias"});
        return accounts.set_device_alias({m[0], m[1], m[2]}, m[3], m[4], client);
    }));
    server.add(json_post("/get_devices", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password"});
        return accounts.get_devices({m[0], m[1], m[2]}, client);
    }));
    server.add(json_post("/remove_device", [&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password", "device_id"});
        return accounts.remove_device({m[0], m[1], m[2]}, m[3], client);
    }));

    // At most a few KiB from the local disk: read in place, on the I/O thread.
    const auto news_file = settings.data_dir / "news.txt";
    server.add(get("/important_news", [news_file] { return json{{"message", read_news(news_file)}}; }));

    // Nothing in it is secret, so it is served with or without the device's Basic login.
    const json config = {
        {"max_file_size", settings.max_file_size},
        {"topic_template", TOPIC_TEMPLATE},
        {"mqtt_broker", settings.mqtt_host()},
        {"mqtt_port", settings.mqtt_port()},
        {"file_transfer_host", settings.public_base_url()},
        {"file_transfer_port", 0},
        // Clients show their wormhole button only for a service that offers wormholes.
        {"wormholes", true},
    };
    server.add(get("/get_config", [config] { return config; }));
}

} // namespace tandrel::server
