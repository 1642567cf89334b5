#pragma once

// Asio's awaitable.hpp (Boost 1.74) uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The service's HTTPS layer: an event-driven server on Boost.Beast / Asio with OpenSSL. A few
// I/O threads hold every connection, however slow or idle, so a connection costs memory and a
// descriptor but never a thread; blocking work (account calls that hash passwords, database
// writes) runs on a separate small worker pool and never on the I/O threads.
namespace tandrel::server::http {

template <typename T>
using Task = boost::asio::awaitable<T>;

// What a route sees of a request once its header has arrived.
struct Request {
    std::string method;                          // as sent, e.g. "GET"
    std::string path;                            // percent-decoded, without the query
    std::string target;                          // as sent
    std::string remote_address;                  // "127.0.0.1", "2001:db8::1"
    std::map<std::string, std::string> headers;  // names in lower case
    std::optional<std::uint64_t> content_length; // absent for chunked bodies and for none
    bool chunked = false;

    // The value of a header, or "" when it is absent.
    std::string header(const std::string& lower_case_name) const;
};

// A complete answer that a route returns in one piece.
struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // besides type and length
};

// Ends a request with this status; the error body comes from the server's error text function.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(int status, const std::string& why = {})
        : std::runtime_error(why), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Work started on the worker pool that a route awaits later, so that it can go on meanwhile (read
// the next piece of a body while the last one is written).
class Background {
public:
    struct State; // in http_server.cpp
    Background() = default;
    explicit Background(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Whether work was started and not waited for yet.
    bool pending() const { return state_ != nullptr; }
    // Resumes once the work has run (at once when it has) and rethrows what it threw; once
    // per start. Work the pool dropped at a stop throws std::system_error.
    Task<void> wait();

private:
    std::shared_ptr<State> state_;
};

// One request and its answer, for routes that stream: the body is read piece by piece and the
// answer written piece by piece, each call finishing only when the peer has sent or taken the
// bytes, so a slow peer slows the route down instead of filling memory.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual const Request& request() const = 0;

    // Reads the next piece of the body into `into`; 0 once the body is complete. Throws HttpError
    // 413 as soon as the body passes the route's limit, HttpError 408 when the peer sends nothing
    // for the wait limit, and std::system_error when the connection is gone.
    virtual Task<std::size_t> read_some(std::span<char> into) = 0;

    // Starts the answer: with a Content-Length, or in chunked coding when `length` is empty.
    // (Build the header list before the co_await: GCC 12 rejects string literals in a braced
    // list inside a co_await expression.)
    virtual Task<void> start_answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                                    std::optional<std::uint64_t> length) = 0;
    virtual Task<void> write(std::span<const char> data) = 0;
    // Ends the answer (the last chunk, or a check that the promised length was written).
    virtual Task<void> finish() = 0;
    // A complete answer in one call.
    virtual Task<void> answer(Answer a) = 0;

    // The longest wait for the next piece of the body or for the peer to take a piece of the
    // answer (default 60 s).
    virtual void set_wait_limit(std::chrono::seconds limit) = 0;
    // When the whole body must have arrived (default: never); a read past it throws HttpError
    // 408, which the layer answers before it closes the connection.
    virtual void set_body_deadline(std::chrono::steady_clock::time_point deadline) = 0;

    // Runs `work` on the worker pool and resumes the route with its result; exceptions travel.
    template <typename F>
    Task<std::invoke_result_t<F>> blocking(F work);
    // Starts `work` on the worker pool and returns at once. The route must wait() for it on
    // every way out, an exception's too, before it lets go of anything `work` uses.
    virtual Background start_blocking(std::function<void()> work) = 0;

protected:
    virtual Task<void> run_blocking(std::function<void()> work) = 0;
};

template <typename F>
Task<std::invoke_result_t<F>> Exchange::blocking(F work) {
    using R = std::invoke_result_t<F>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        co_await run_blocking([&] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        co_await run_blocking([&] {
            try {
                result.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*result);
    }
}

using StreamHandler = std::function<Task<void>(Exchange&)>;

struct Route {
    std::string method;          // GET routes answer HEAD as well
    std::string path;            // exact, or a prefix when `prefix` is set ("/upload/")
    bool prefix = false;
    std::uint64_t body_limit = 64 * 1024;
    StreamHandler handler;
};

// A route whose body is read whole (within the route's limit, and within 10 s like a header) and whose
// answer is computed on the worker pool (`blocking`) or on the I/O thread (quick answers only).
Route simple_route(std::string method, std::string path, std::uint64_t body_limit, bool blocking,
                   std::function<Answer(const Request&, const std::string& body)> handler);

struct Limits {
    // Time from the connection's start (TLS handshake included) to the end of the request header,
    // and on a kept-alive connection from the first byte of the next request to its header's end.
    std::chrono::seconds header_deadline{10};
    // How long a kept-alive connection may sit without a new request.
    std::chrono::seconds keep_alive_idle{15};
    std::size_t max_connections = 10000;
    // Per client address; IPv6 addresses count per /64, which one subscriber usually holds.
    std::size_t max_connections_per_address = 64;
    std::size_t max_target = 8192;    // longer request targets get 414
    std::size_t max_header = 16384;   // a longer request header gets 431
    unsigned io_threads = 2;
    unsigned worker_threads = 2;
    // Key exchange groups in the order the server prefers them, in OpenSSL's list form; the
    // system's OpenSSL configuration does not change it.
    std::string tls_groups = "X25519:P-256";
    // How long a session ticket key encrypts new tickets; tickets it made are taken for as long
    // again, so a client that resumes within one period of its last connection always can.
    std::chrono::seconds ticket_key_period{std::chrono::hours(12)};
};

struct TlsFiles {
    std::filesystem::path cert; // PEM chain
    std::filesystem::path key;  // PEM private key
};

// The JSON (or other) body of an error answer with this status.
using ErrorBody = std::function<Answer(int status)>;
// One line per answered request: address, method, path, status.
using RequestLog = std::function<void(const Request&, int status)>;

// What the layer tells as it serves, for the service's metrics. Called on the I/O threads, so
// each call must be quick and must not block.
class Observer {
public:
    virtual ~Observer() = default;
    // An answered request: the path of the route that took it ("" when none did), its status,
    // and the time from its header's end to its answer's end.
    virtual void request_done(const std::string& route, int status,
                              std::chrono::steady_clock::duration took) = 0;
    virtual void connection_opened() = 0;
    virtual void connection_closed() = 0;
};

class Server {
public:
    // Loads the certificate; throws std::runtime_error when it cannot be used.
    Server(Limits limits, TlsFiles tls, ErrorBody error_body, RequestLog log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void add(Route route);
    // Before listen(). The observer must outlive the server, or be taken back (nullptr) once
    // run() has returned: connections still held report their end as the server goes.
    void set_observer(Observer* observer);

    // Binds the address (a host name resolves to its first address). Throws std::runtime_error.
    void listen(const std::string& host, int port);
    // Serves until stop(); returns once every thread of the layer has ended.
    void run();
    // Any thread, any time (before run() too): closes the listener, lets answers under way finish
    // for up to 2 s, then drops every connection. Idempotent.
    void stop();

    // Reads the certificate and key again; new connections use them, the old ones keep theirs.
    // When the new files do not load or do not fit together, the certificate in use stays and the
    // reason is logged. Any thread.
    bool reload_tls();
    // reload_tls() when either file's size, time or inode changed since the last attempt.
    void reload_tls_if_changed();

    // The largest number of connections held at once, after the process's descriptor limit.
    std::size_t connection_limit() const;

    struct Impl; // the layer's own parts, in http_server.cpp

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tandrel::server::http
