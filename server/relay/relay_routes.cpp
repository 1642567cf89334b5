#include "relay/relay_routes.h"

#include "accounts/mqtt_login.h"
#include "common/api_error.h"
#include "common/log.h"
#include "common/secrets.h"
#include "http/http_api.h"
#include "http/json_body.h"
#include "relay/relay_store.h"
#include "storage/store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <unistd.h>
#include <vector>

namespace tandrel::server {

namespace {

using nlohmann::json;

// Bytes moved between the network and the disk at a time: big enough that a hop to the worker
// pool is rare next to the copying, small enough that many transfers at once stay cheap.
constexpr std::size_t PIECE = 256 * 1024;

http::Answer failure_answer(const ApiError& e) { return json_answer(e.status(), {{"error", e.what()}}); }

// The file ID in a relay path; RelayStore checks its form before it names any file.
std::string file_id_of(const http::Request& req, std::size_t prefix_length) {
    return req.path.substr(prefix_length);
}

bool device_listed(const std::vector<Device>& devices, const std::string& device_id) {
    for (const auto& d : devices)
        if (d.device_id == device_id)
            return true;
    return false;
}

http::Route create_route(RelayStore& relay, Store& store, Secrets& secrets,
                         SharedChannel shared) {
    return http::simple_route(
        "POST", "/file_transfer/create", MAX_BODY_BYTES, true,
        [&relay, &store, &secrets, shared = std::move(shared)](const http::Request&,
                                                               const std::string& body) {
            try {
                const auto m = texts(body_object(body), {"file_id", "sender_device_id",
                                                         "receiver_device_id", "mqtt_username",
                                                         "mqtt_password"});
                if (!RelayStore::valid_file_id(m[0]))
                    throw ApiError(400, "file_id is not a UUID in lower case");
                const std::int64_t account = account_of_mqtt_login(store, secrets, m[3], m[4]);
                const auto devices = store.devices(account);
                // The sender is always the login's own device; the receiver is another of its
                // devices, or a device of any account that shares a live wormhole with it.
                if (!device_listed(devices, m[1]) ||
                    (!device_listed(devices, m[2]) && !(shared && shared(m[1], m[2]))))
                    throw ApiError(403, "both devices must belong to this account or share a "
                                        "wormhole");
                return json_answer(200, {{"token", relay.issue(account, m[0], m[1], m[2])}});
            } catch (const ApiError& e) {
                return failure_answer(e);
            } catch (const std::exception& e) {
                log_error(std::string("internal error in /file_transfer/create: ") + e.what());
                return json_answer(500, {{"error", "internal error"}});
            }
        });
}

http::Route upload_route(RelayStore& relay) {
    http::Route route;
    route.method = "POST";
    route.path = "/upload/";
    route.prefix = true;
    // The relay counts the bytes itself, so that a refusal says the relay's limit.
    route.body_limit = std::numeric_limits<std::uint64_t>::max();
    route.handler = [&relay](http::Exchange& ex) -> http::Task<void> {
        const http::Request& req = ex.request();
        const std::string file_id = file_id_of(req, 8);
        const std::string token = req.header("x-file-token");
        const std::optional<std::uint64_t> length = req.content_length;
        std::optional<RelayStore::Upload> upload;
        std::chrono::steady_clock::time_point token_end = std::chrono::steady_clock::time_point::max();
        std::exception_ptr failure;
        try {
            upload.emplace(co_await ex.blocking([&] { return relay.begin_upload(file_id, token, length); }));
            // Each read may wait the stall limit, but the body ends with the token: a trickle
            // must not hold the connection past it.
            ex.set_body_deadline(token_end = std::chrono::steady_clock::now() +
                                             std::chrono::seconds(upload->seconds_left));
            std::vector<char> piece(PIECE);
            for (;;) {
                std::size_t filled = 0;
                bool end = false;
                while (filled < piece.size()) {
                    const std::size_t n =
                        co_await ex.read_some(std::span<char>(piece.data() + filled, piece.size() - filled));
                    if (n == 0) {
                        end = true;
                        break;
                    }
                    filled += n;
                }
                if (filled > 0)
                    co_await ex.blocking([&] { relay.write(*upload, piece.data(), filled); });
                if (end)
                    break;
            }
            co_await ex.blocking([&] { relay.finish_upload(*upload); });
            upload.reset();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            const json done = {{"message", "File uploaded."}};
            co_await ex.answer(json_answer(200, done));
            co_return;
        }
        if (upload) {
            try {
                co_await ex.blocking([&] { relay.abort_upload(*upload); });
            } catch (const std::exception& e) {
                log_error(std::string("relay: ") + e.what());
            }
        }
        http::Answer refusal;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError& e) {
            refusal = failure_answer(e);
        } catch (const http::HttpError& e) {
            if (e.status() != 408)
                throw;
            if (std::chrono::steady_clock::now() >= token_end)
                refusal = json_answer(410, {{"error", "the transfer expired during the upload"}});
            else
                refusal = json_answer(408, {{"error", "the upload stalled"}});
        }
        co_await ex.answer(std::move(refusal));
    };
    return route;
}

http::Route download_route(RelayStore& relay) {
    http::Route route;
    route.method = "GET";
    route.path = "/download/";
    route.prefix = true;
    route.handler = [&relay](http::Exchange& ex) -> http::Task<void> {
        const http::Request& req = ex.request();
        const std::string file_id = file_id_of(req, 10);
        const std::string token = req.header("x-file-token");
        std::optional<RelayStore::Download> download;
        http::Answer refusal;
        try {
            download.emplace(co_await ex.blocking([&] { return relay.open_download(file_id, token); }));
        } catch (const ApiError& e) {
            refusal = failure_answer(e);
        }
        if (!download) {
            co_await ex.answer(std::move(refusal));
            co_return;
        }
        std::vector<std::pair<std::string, std::string>> headers;
        headers.emplace_back("Content-Type", "application/octet-stream");
        co_await ex.start_answer(200, std::move(headers), download->size);
        if (req.method == "HEAD") {
            co_await ex.finish();
            co_return;
        }
        std::vector<char> piece(PIECE);
        std::uint64_t sent = 0;
        while (sent < download->size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), download->size - sent));
            const std::size_t got = co_await ex.blocking([&] {
                for (;;) {
                    const ssize_t n = ::pread(download->fd.get(), piece.data(), want,
                                              static_cast<off_t>(sent));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        throw std::runtime_error("relay: cannot read " + file_id + ": " +
                                                 (n < 0 ? std::strerror(errno) : "file ended early"));
                    return static_cast<std::size_t>(n);
                }
            });
            co_await ex.write(std::span<const char>(piece.data(), got));
            sent += got;
        }
        co_await ex.finish();
        download.reset();
        co_await ex.blocking([&] { relay.delivered(file_id); });
    };
    return route;
}

} // namespace

void install_relay_routes(http::Server& server, RelayStore& relay, Store& store, Secrets& secrets,
                          SharedChannel shared) {
    server.add(create_route(relay, store, secrets, std::move(shared)));
    server.add(upload_route(relay));
    server.add(download_route(relay));
}

} // namespace tandrel::server
