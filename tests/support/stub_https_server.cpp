/*
 * Serves HTTPS on loopback with answers set by the test and records what was asked. The
 * constructor routes the registered HTTP methods, for any path, to dispatch(), which stores the
 * request and runs the matching handler or answers 404. httplib's worker threads and the test
 * share routes_ and requests_, so both are accessed under mutex_.
 */
#include "support/stub_https_server.h"

namespace tandrel::test {

// An absent header and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

StubHttpsServer::StubHttpsServer(const TestPki& pki) : ca_(pki.ca_cert().toStdString()) {
    const std::string cert = pki.server_cert().toStdString();
    const std::string key = pki.server_key().toStdString();
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid())
        return;
    // Idle keep-alive connections each hold a worker; leave room for several clients.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Patch(".*", route);
    server_->Delete(".*", route);
    server_->Options(".*", route);

    // Binding happens before the thread starts, so the port is known when the constructor returns.
    // listen_after_bind() blocks until the server stops and therefore needs a thread of its own.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib 0.11 has no wait_until_ready(); listening starts within moments of the thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running_ = server_->is_running();
}

StubHttpsServer::~StubHttpsServer() { stop(); }

void StubHttpsServer::stop() {
    // Set before the join: a handler inside pause() sees it within about 10 ms and returns, where
    // the join would otherwise wait out the whole pause. A second call finds no joinable thread,
    // so the destructor may follow an explicit stop().
    stopping_ = true;
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
    running_ = false;
}

std::string StubHttpsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void StubHttpsServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler for the same method and path. Shared ownership lets a request
    // already running keep the old handler alive.
    routes_[{method, path}] = std::make_shared<Handler>(std::move(handler));
}

void StubHttpsServer::reply(const std::string& method, const std::string& path, int status,
                            std::string body, std::string content_type, httplib::Headers headers) {
    // The handler owns copies of the body and headers, so it can answer any number of requests
    // after the caller's values are gone.
    on(method, path,
       [status, body = std::move(body), content_type = std::move(content_type),
        headers = std::move(headers)](const httplib::Request&, httplib::Response& res) {
           res.status = status;
           for (const auto& [name, value] : headers)
               res.set_header(name, value);
           res.set_content(body, content_type);
       });
}

void StubHttpsServer::clear_routes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

std::vector<RecordedRequest> StubHttpsServer::requests() const {
    // Returns a copy, since workers may append while the caller is still reading.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t StubHttpsServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

RecordedRequest StubHttpsServer::last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void StubHttpsServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Sleeps in short steps so that stop() can cut it short. False tells the handler that the server
// is going down.
bool StubHttpsServer::pause(std::chrono::milliseconds duration) const {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stopping_)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping_;
}

void StubHttpsServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a client that has its answer can count on the
        // request being in the list, even after a 404.
        requests_.push_back(
            RecordedRequest{req.method, req.path, req.target, req.headers, req.body, req.remote_port});
        // The match is exact, and req.path leaves out the query: "/a?x=1" finds the handler for
        // "/a", while the recorded target keeps the query.
        auto it = routes_.find({req.method, req.path});
        if (it != routes_.end())
            handler = it->second;
    }
    // Runs outside the lock, so a slow handler does not hold up other requests, and a handler may
    // call on() or requests() without deadlock.
    if (handler) {
        (*handler)(req, res);
    } else {
        res.status = 404;
        res.set_content("no handler for " + req.method + " " + req.path, "text/plain");
    }
}

} // namespace tandrel::test
