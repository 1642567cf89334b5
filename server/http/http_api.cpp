#include "http/http_api.h"

#include "accounts/account_service.h"
#include "common/api_error.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "http/json_body.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tandrel::server {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_NEWS_BYTES = 4096;

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(json_text(body), "application/json");
}

using Handler = std::function<json(const json& body, const std::string& client)>;

// A POST endpoint with a JSON body; the handler's answer goes out with status 200.
httplib::Server::Handler post(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            send_json(res, 200, handler(body_object(req.body), req.remote_addr));
        } catch (const ApiError& e) {
            send_json(res, e.status(), {{"error", e.what()}});
        } catch (const std::exception& e) {
            log_line("internal error in " + printable(req.path) + ": " + e.what());
            send_json(res, 500, {{"error", "internal error"}});
        }
    };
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

void install_routes(httplib::Server& server, AccountService& accounts,
                    const ServerSettings& settings) {
    server.set_payload_max_length(MAX_BODY_BYTES);
    // An idle kept-alive connection holds up the stop of the server for this long; the client's
    // calls come in bursts (sign-in, registration, list), which one second still serves.
    server.set_keep_alive_timeout(1);

    server.Post("/sign_up_request", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"first_name", "last_name", "email", "password"});
        return accounts.sign_up_request(m[0], m[1], m[2], m[3], client);
    }));
    server.Post("/sign_up_verify", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "token"});
        return accounts.sign_up_verify(m[0], m[1], client);
    }));
    server.Post("/sign_in", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "password"});
        return accounts.sign_in(m[0], m[1], client);
    }));
    server.Post("/reset_request", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email"});
        return accounts.reset_request(m[0], client);
    }));
    server.Post("/update_password", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "token", "password"});
        return accounts.update_password(m[0], m[1], m[2], client);
    }));
    server.Post("/register_device", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password", "operating_system"});
        return accounts.register_device({m[0], m[1], m[2]}, m[3], client);
    }));
    server.Post("/set_device_alias", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password", "device_id", "alias"});
        return accounts.set_device_alias({m[0], m[1], m[2]}, m[3], m[4], client);
    }));
    server.Post("/get_devices", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password"});
        return accounts.get_devices({m[0], m[1], m[2]}, client);
    }));
    server.Post("/remove_device", post([&](const json& b, const std::string& client) {
        const auto m = texts(b, {"email", "username", "password", "device_id"});
        return accounts.remove_device({m[0], m[1], m[2]}, m[3], client);
    }));

    const auto news_file = settings.data_dir / "news.txt";
    server.Get("/important_news", [news_file](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, {{"message", read_news(news_file)}});
    });

    // Nothing in it is secret, so it is served with or without the device's Basic login.
    const json config = {
        {"max_file_size", settings.max_file_size},
        {"topic_template", TOPIC_TEMPLATE},
        {"mqtt_broker", settings.public_host},
        {"mqtt_port", settings.broker_port},
        {"file_transfer_host", settings.public_base_url()},
        {"file_transfer_port", 0},
    };
    server.Get("/get_config", [config](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, config);
    });

    // Unknown paths, wrong methods, oversized bodies and the like: a JSON error as well.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        std::string message = "request refused";
        switch (res.status) {
        case 400: message = "bad request"; break;
        case 404: message = "no such endpoint"; break;
        case 405: message = "method not allowed"; break;
        case 413: message = "the body is larger than " + std::to_string(MAX_BODY_BYTES) + " bytes"; break;
        case 414: message = "the address is too long"; break;
        default: break;
        }
        send_json(res, res.status, {{"error", message}});
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log_line("internal error in " + printable(req.path) + ": " + what);
            send_json(res, 500, {{"error", "internal error"}});
        });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        log_line(req.remote_addr + " " + printable(req.method) + " " + printable(req.path) + " " +
                 std::to_string(res.status));
    });
}

} // namespace tandrel::server
