#include "relay/relay_routes.h"

#include "common/api_error.h"
#include "common/log.h"
#include "http/http_api.h"
#include "http/json_body.h"
#include "relay/relay_service.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace tandrel::server {

namespace {

using nlohmann::json;

// Bytes moved between the network and the disk at a time: big enough that a hop to the worker
// pool is rare next to the copying, small enough that many transfers at once stay cheap.
constexpr std::size_t PIECE = 256 * 1024;

http::Answer failure_answer(const ApiError& e) { return json_answer(e.status(), {{"error", e.what()}}); }

// The file ID in a relay path; RelayService checks its form before it names any file.
std::string file_id_of(const http::Request& req, std::size_t prefix_length) {
    // The length must match the route's own prefix, 8 for "/upload/" and 10 for "/download/".
    // "/upload/abc" gives "abc", and a bare "/upload/" gives an empty ID.
    return req.path.substr(prefix_length);
}

http::Answer refusal_answer(const ApiError& e) {
    http::Answer a = failure_answer(e);
    if (e.status() == 401)
        a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tandrel relay\"");
    return a;
}

// A decimal header value of at most 19 digits; none for anything else.
std::optional<std::uint64_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// POST /upload/<file ID> sends a whole file; PATCH /upload/<file ID> with "Upload-Offset" sends
// the rest of one whose upload was cut short (the tus 1.0 core protocol's form), after
// HEAD /upload/<file ID> told how much the relay kept.
http::Route upload_route(const std::string& method, RelayService& relay) {
    http::Route route;
    route.method = method;
    route.path = "/upload/";
    route.prefix = true;
    // The relay counts the bytes itself, so that a refusal says the relay's limit.
    route.body_limit = std::numeric_limits<std::uint64_t>::max();
    const bool resume = method == "PATCH";
    route.handler = [&relay, resume](http::Exchange& ex) -> http::Task<void> {
        const http::Request& req = ex.request();
        const std::string file_id = file_id_of(req, 8);
        const std::string token = req.header("x-file-token");
        const std::optional<std::uint64_t> length = req.content_length;
        std::optional<RelayService::Upload> upload;
        std::chrono::steady_clock::time_point token_end = std::chrono::steady_clock::time_point::max();
        std::exception_ptr failure;
        std::uint64_t stored = 0;
        // The last piece's write and digest, which run while the next piece arrives; the pieces
        // outlive the try, as the write may still be under way when it throws.
        http::Background writing;
        std::vector<char> pieces[2];
        try {
            std::optional<std::uint64_t> offset;
            if (resume) {
                offset = decimal(req.header("upload-offset"));
                if (!offset)
                    throw ApiError(400, "Upload-Offset is missing or not a number");
            }
            upload.emplace(co_await ex.blocking([&] {
                const std::string login = req.header("authorization");
                return resume ? relay.resume_upload(file_id, token, login, req.remote_address, *offset)
                              : relay.begin_upload(file_id, token, login, req.remote_address, length);
            }));
            // Each read may wait the stall limit, but the body ends with the token: a trickle
            // must not hold the connection past it.
            ex.set_body_deadline(token_end = std::chrono::steady_clock::now() +
                                             std::chrono::seconds(upload->seconds_left));
            for (int current = 0;; current ^= 1) {
                // The second piece only once the body has filled the first.
                std::vector<char>& piece = pieces[current];
                piece.resize(PIECE);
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
                if (writing.pending())
                    co_await writing.wait();
                if (filled > 0)
                    writing = ex.start_blocking(
                        [&relay, &upload, &piece, filled] { relay.write(*upload, piece.data(), filled); });
                if (end)
                    break;
            }
            if (writing.pending())
                co_await writing.wait();
            stored = upload->written;
            co_await ex.blocking([&] { relay.finish_upload(*upload); });
            upload.reset();
        } catch (...) {
            failure = std::current_exception();
        }
        if (writing.pending()) {
            // The upload and the piece are the write's until it has run.
            try {
                co_await writing.wait();
            } catch (...) {
            }
        }
        if (!failure) {
            const json done = {{"message", "File uploaded."}};
            http::Answer ok = json_answer(200, done);
            // As tus has it, the offset the file now ends at (its size).
            ok.headers.emplace_back("Upload-Offset", std::to_string(stored));
            co_await ex.answer(std::move(ok));
            co_return;
        }
        bool refused = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError&) {
            refused = true;
        } catch (...) {
        }
        if (upload) {
            try {
                // A refusal drops what arrived; a connection that ended or stalled leaves it for
                // the sender to resume from.
                co_await ex.blocking([&] { relay.abort_upload(*upload, !refused); });
            } catch (const std::exception& e) {
                log_error(std::string("relay: ") + e.what());
            }
        }
        http::Answer refusal;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError& e) {
            refusal = refusal_answer(e);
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

http::Route upload_offset_route(RelayService& relay) {
    http::Route route;
    route.method = "HEAD";
    route.path = "/upload/";
    route.prefix = true;
    route.handler = [&relay](http::Exchange& ex) -> http::Task<void> {
        const http::Request& req = ex.request();
        const std::string file_id = file_id_of(req, 8);
        const std::string token = req.header("x-file-token");
        std::optional<RelayService::Held> held;
        http::Answer refusal;
        try {
            held = co_await ex.blocking([&] {
                return relay.held_bytes(file_id, token, req.header("authorization"), req.remote_address);
            });
        } catch (const ApiError& e) {
            refusal = refusal_answer(e);
        }
        if (!held) {
            co_await ex.answer(std::move(refusal));
            co_return;
        }
        std::vector<std::pair<std::string, std::string>> headers;
        headers.emplace_back("Upload-Offset", std::to_string(held->bytes));
        if (held->complete)
            headers.emplace_back("Upload-Length", std::to_string(held->bytes));
        headers.emplace_back("Cache-Control", "no-store");
        co_await ex.start_answer(200, std::move(headers), 0);
        co_await ex.finish();
    };
    return route;
}

// The first byte of "Range: bytes=N-" (or "bytes=N-M", read as from N to the end); none for any
// other form, which gets the whole file as RFC 9110 allows.
std::optional<std::uint64_t> range_start(const std::string& range) {
    constexpr std::string_view unit = "bytes=";
    if (range.rfind(unit, 0) != 0 || range.find(',') != std::string::npos)
        return std::nullopt;
    const auto dash = range.find('-', unit.size());
    if (dash == std::string::npos)
        return std::nullopt;
    const auto start = decimal(range.substr(unit.size(), dash - unit.size()));
    const std::string end = range.substr(dash + 1);
    if (!start || (!end.empty() && (!decimal(end) || *decimal(end) < *start)))
        return std::nullopt;
    return start;
}

http::Route download_route(RelayService& relay) {
    http::Route route;
    route.method = "GET";
    route.path = "/download/";
    route.prefix = true;
    route.handler = [&relay](http::Exchange& ex) -> http::Task<void> {
        const http::Request& req = ex.request();
        const std::string file_id = file_id_of(req, 10);
        const std::string token = req.header("x-file-token");
        std::optional<RelayService::Download> download;
        http::Answer refusal;
        try {
            download.emplace(co_await ex.blocking([&] {
                return relay.open_download(file_id, token, req.header("authorization"),
                                           req.remote_address);
            }));
        } catch (const ApiError& e) {
            refusal = refusal_answer(e);
        }
        if (!download) {
            co_await ex.answer(std::move(refusal));
            co_return;
        }
        // A download cut short continues from the first byte the receiver lacks.
        std::uint64_t sent = 0;
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        headers.emplace_back("Content-Type", "application/octet-stream");
        headers.emplace_back("Accept-Ranges", "bytes");
        if (const auto start = range_start(req.header("range"))) {
            if (*start >= download->size) {
                http::Answer unsatisfiable =
                    json_answer(416, {{"error", "the range starts past the end of the file"}});
                unsatisfiable.headers.emplace_back("Content-Range",
                                                   "bytes */" + std::to_string(download->size));
                co_await ex.answer(std::move(unsatisfiable));
                co_return;
            }
            sent = *start;
            status = 206;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(sent) + "-" +
                                                      std::to_string(download->size - 1) + "/" +
                                                      std::to_string(download->size));
        }
        // The digest of the whole file (RFC 9530), also with a part of it: the receiver checks
        // what it has put together.
        if (!download->sha256.empty())
            headers.emplace_back("Repr-Digest", "sha-256=:" + download->sha256 + ":");
        co_await ex.start_answer(status, std::move(headers), download->size - sent);
        if (req.method == "HEAD") {
            co_await ex.finish();
            co_return;
        }
        std::vector<char> piece(PIECE);
        while (sent < download->size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), download->size - sent));
            // On the connection's own thread: a read of the relay's file costs less than handing
            // the piece to a worker and back.
            const std::size_t got = [&] {
                const std::size_t n = download->blob->read(sent, piece.data(), want);
                if (n == 0)
                    throw std::runtime_error("relay: cannot read " + file_id + ": file ended early");
                return n;
            }();
            co_await ex.write(std::span<const char>(piece.data(), got));
            sent += got;
            relay.count_sent(got);
        }
        co_await ex.finish();
        download.reset();
        co_await ex.blocking([&] { relay.delivered(file_id); });
    };
    return route;
}

} // namespace

void install_relay_routes(http::Server& server, RelayService& relay) {
    server.add(json_post("/file_transfer/create", [&relay](const json& b, const std::string& client) {
        const auto m = texts(b, {"file_id", "sender_device_id", "receiver_device_id", "mqtt_username",
                                 "mqtt_password"});
        return json{{"token", relay.create(m[0], m[1], m[2], m[3], m[4], client)}};
    }));
    server.add(upload_route("POST", relay));
    server.add(upload_route("PATCH", relay));
    server.add(upload_offset_route(relay));
    server.add(download_route(relay));
}

} // namespace tandrel::server
