#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "support/test_pki.h"

// A scripted HTTPS service for tests: it answers on 127.0.0.1 with TestPki's server certificate,
// records every request before answering it, and routes by method and exact path to handlers
// that a test may register or replace at any time, also while it runs.
//
//   TestPki pki;
//   StubHttpsServer stub(pki);
//   stub.reply("POST", "/sign_in", 200, R"({"username": "u"})");
//   APIClient api(stub.base_url(), stub.ca_bundle());
//   ... api.sign_in(...) ...
//   QCOMPARE(stub.last_request().body, ...);
namespace tandrel::test {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // as sent, with the query
    httplib::Headers headers;
    std::string body;
    int remote_port = -1; // the client's port: equal ports mean a reused connection

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // The first value of the header (names compare case-insensitively), or "".
    std::string header(const std::string& name) const;
};

class StubHttpsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Starts listening at once; ok() tells whether it did.
    explicit StubHttpsServer(const TestPki& pki);
    ~StubHttpsServer(); // stop()
    StubHttpsServer(const StubHttpsServer&) = delete;
    StubHttpsServer& operator=(const StubHttpsServer&) = delete;

    bool ok() const { return running_; }
    int port() const { return port_; }
    std::string base_url() const; // "https://127.0.0.1:<port>", no trailing slash
    std::string ca_bundle() const { return ca_; } // the CA that verifies this server

    // The handler for one method ("GET", "POST", ...) and exact path; replaces an earlier one.
    // A request without a handler gets 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    // A fixed answer.
    void reply(const std::string& method, const std::string& path, int status, std::string body,
               std::string content_type = "application/json", httplib::Headers headers = {});
    void clear_routes();

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The latest request; an empty record (method "") when there was none.
    RecordedRequest last_request() const;
    void clear_requests();

    // For handlers that stall on purpose: sleeps for `duration` or until the server is being
    // stopped, whichever comes first; false when it stopped early.
    bool pause(std::chrono::milliseconds duration) const;
    bool stopping() const { return stopping_; }

    // Stops accepting, wakes paused handlers and waits for the server's threads.
    void stop();

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::string ca_;
    int port_ = -1;
    bool running_ = false;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Handler>> routes_;
    std::vector<RecordedRequest> requests_;
};

} // namespace tandrel::test
