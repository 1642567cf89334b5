#include "accounts/account_routes.h"

#include "accounts/account_service.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/secrets.h"
#include "http/http_api.h"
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

void install_account_routes(http::Server& server, AccountService& accounts,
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
