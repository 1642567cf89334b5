#include "http/http_server.h"

#include "http/tls_socket.h"

#include "common/client_network.h"
#include "common/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tandrel::server::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = TlsSocket;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using asio::use_awaitable;
using namespace std::chrono_literals;

// TLS 1.2 offers only forward-secret key exchange with authenticated encryption; TLS 1.3's suites
// are all of that kind already.
constexpr const char* TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20";
// How long a stop waits for answers under way before it drops every connection.
constexpr auto STOP_GRACE = 2s;
// After refusing a body that is still arriving, how long the rest is read and thrown away so
// that the peer sees the answer rather than a reset.
constexpr auto LINGER = 1s;
constexpr std::chrono::seconds DEFAULT_WAIT_LIMIT{60};
// The most plaintext one TLS record carries.
constexpr std::size_t TLS_RECORD = 16384;
// Connections that must have ended since the busiest moment before freed memory is trimmed.
constexpr std::size_t TRIM_AFTER_RELEASED = 512;
using SteadyClock = std::chrono::steady_clock;
// The whole body of a simple route arrives within this.
constexpr std::chrono::seconds SIMPLE_BODY_TIME{10};

// How long the next read of a body may wait: the stall limit, and no later than the deadline of
// the whole body.
struct BodyWait {
    std::chrono::seconds stall;
    SteadyClock::time_point deadline;
};

// Reports the oldest entry of this thread's OpenSSL error queue and empties the rest, so that a
// later failure is not described by a leftover.
std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The keys that seal session tickets, shared by every TLS context the server makes (a reloaded
// certificate keeps the tickets already handed out valid). The current key seals new tickets for
// one period and is then replaced; a key opens tickets for two periods, and a ticket opened with
// the older key is renewed.
class TicketKeys {
public:
    explicit TicketKeys(std::chrono::seconds period) : period_(std::max(period, std::chrono::seconds(1))) {}

    // The callback's work (see SSL_CTX_set_tlsext_ticket_key_evp_cb): 1 when sealed or opened
    // with the current key, 2 when opened with the older one, 0 for a ticket of no known key.
    int use(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
            bool seal) {
        const auto now = SteadyClock::now();
        std::lock_guard lock(mutex_);
        if (!current_ || now >= current_->made + period_) {
            previous_ = current_;
            current_ = fresh(now);
            if (!current_)
                return -1;
        }
        const Key* key = nullptr;
        if (seal) {
            key = &*current_;
            std::memcpy(name, key->name.data(), key->name.size());
            if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1)
                return -1;
            if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1)
                return -1;
        } else {
            for (const auto* k : {&current_, &previous_})
                if (*k && std::memcmp(name, (*k)->name.data(), (*k)->name.size()) == 0 &&
                    now < (*k)->made + 2 * period_)
                    key = &**k;
            if (!key)
                return 0;
            if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1)
                return -1;
        }
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->hmac.data()),
                                              key->hmac.size()),
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(mac, params) != 1)
            return -1;
        return key == &*current_ ? 1 : 2;
    }

    static int callback(SSL* s, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int seal) {
        auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), index()));
        return keys ? keys->use(name, iv, cipher, mac, seal != 0) : 0;
    }

    static int index() {
        static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return i;
    }

private:
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> aes{};
        std::array<unsigned char, 32> hmac{};
        SteadyClock::time_point made;
    };

    static std::optional<Key> fresh(SteadyClock::time_point now) {
        Key k;
        k.made = now;
        if (RAND_bytes(k.name.data(), int(k.name.size())) != 1 ||
            RAND_bytes(k.aes.data(), int(k.aes.size())) != 1 ||
            RAND_bytes(k.hmac.data(), int(k.hmac.size())) != 1)
            return std::nullopt;
        return k;
    }

    const std::chrono::seconds period_;
    std::mutex mutex_;
    std::optional<Key> current_;
    std::optional<Key> previous_;
};

std::shared_ptr<ssl::context> make_tls_context(const TlsFiles& files, const std::string& groups,
                                               TicketKeys& tickets) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION);
    // A held connection that waits for its peer keeps no TLS record buffers (about 34 KiB).
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(c, TLS12_CIPHERS) != 1)
        throw std::runtime_error("cipher list: " + openssl_error());
    // The system's configuration may put slower curves first; a client whose key share is not
    // taken pays another round trip and the server a dearer exchange.
    if (SSL_CTX_set1_groups_list(c, groups.c_str()) != 1)
        throw std::runtime_error("TLS groups \"" + groups + "\": " + openssl_error());
    // Resumption is by tickets alone: every I/O thread and every reloaded context opens them.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // One ticket per connection is all a client resumes with; the default of two costs a
    // second sealing and record on every handshake.
    SSL_CTX_set_num_tickets(c, 1);
    SSL_CTX_set_ex_data(c, TicketKeys::index(), &tickets);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(c, &TicketKeys::callback);
    if (SSL_CTX_use_certificate_chain_file(c, files.cert.c_str()) != 1)
        throw std::runtime_error(files.cert.string() + ": " + openssl_error());
    if (SSL_CTX_use_PrivateKey_file(c, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error(files.key.string() + ": " + openssl_error());
    if (SSL_CTX_check_private_key(c) != 1)
        throw std::runtime_error("the key does not belong to the certificate");
    return ctx;
}

// Tells whether a file has changed without reading it. Device and inode show a replacement by
// rename even when size and time are equal. The default size of -1 fits no existing file, so a
// missing file differs from a present one, while two missing ones compare equal.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    // stat() follows symbolic links, so pointing a link at another file changes the stamp as well.
    if (::stat(file.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::string text_of(beast::string_view text) { return std::string(text.data(), text.size()); }

// Changes ASCII letters only and ignores the locale, which is what header names need.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Gives 0 to 15, or -1 for anything that is not a hex digit: 'c' is 99 - 97 + 10 = 12. Both the
// path escapes and the chunk sizes rely on the -1 to find where the digits end.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path part of a request target with %XX escapes decoded; a broken escape stays as sent.
std::string decoded_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Both digits must lie inside the target: a path ending in %4 keeps those two characters
        // as they are.
        if (target[i] == '%' && i + 2 < target.size()) {
            const int hi = hex_value(target[i + 1]);
            const int lo = hex_value(target[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // %2F becomes 2 * 16 + 15 = 47, a real slash, before routes are matched. Decoding
                // happens once: %2541 gives %41 and not A, because the loop moves on past the
                // digits it has used.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(target[i]);
    }
    return out;
}

asio::ip::address plain_address(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// A request's Transfer-Encoding must be exactly "chunked" (in any letter case), the only coding
// read here; anything else would leave where its body ends to a guess, and the bytes after the
// header could then pass for a second request. 0 when the framing is sound, else the status
// to answer before closing: 501 for a coding other than chunked under a final chunked, 400
// when chunked is not the only one at the end (its length is then unknown), is repeated,
// comes with a Content-Length, or comes in an HTTP/1.0 request.
int framing_refusal(const bhttp::request_parser<bhttp::buffer_body>::value_type& message) {
    std::vector<std::string> codings;
    bool present = false;
    for (const auto& field : message) {
        if (field.name() != bhttp::field::transfer_encoding)
            continue;
        present = true;
        const std::string value = lower(text_of(field.value()));
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            std::string item = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                               : comma - start);
            const auto first = item.find_first_not_of(" \t");
            const auto last = item.find_last_not_of(" \t");
            item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
            // Empty list elements are allowed by the list syntax and mean nothing.
            if (!item.empty())
                codings.push_back(std::move(item));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    if (!present)
        return 0;
    if (message.version() < 11 || codings.empty() || codings.back() != "chunked" ||
        message.find(bhttp::field::content_length) != message.end())
        return 400;
    if (std::count(codings.begin(), codings.end(), "chunked") > 1)
        return 400;
    return codings.size() == 1 ? 0 : 501;
}

} // namespace

struct Background::State {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::function<void()> resume; // set by a wait() that came before the end
};

namespace {

// The work of one Background, run once on the pool. Should the pool drop it unrun at a stop,
// its waiter still hears of it, and lets go of its coroutine.
class BackgroundRun {
public:
    BackgroundRun(std::shared_ptr<Background::State> state, std::function<void()> work)
        : state_(std::move(state)), work_(std::move(work)) {}
    BackgroundRun(BackgroundRun&&) noexcept = default;
    BackgroundRun& operator=(BackgroundRun&&) = delete;
    ~BackgroundRun() {
        if (state_)
            end(std::make_exception_ptr(
                std::system_error(std::make_error_code(std::errc::operation_canceled))));
    }

    void operator()() {
        std::exception_ptr error;
        try {
            work_();
        } catch (...) {
            error = std::current_exception();
        }
        end(error);
    }

private:
    void end(std::exception_ptr error) {
        std::function<void()> resume;
        {
            std::lock_guard lock(state_->mutex);
            state_->done = true;
            state_->error = std::move(error);
            resume = std::move(state_->resume);
        }
        state_.reset();
        if (resume)
            resume();
    }

    std::shared_ptr<Background::State> state_;
    std::function<void()> work_;
};

} // namespace

Task<void> Background::wait() {
    const auto state = std::exchange(state_, nullptr);
    if (!state)
        throw std::logic_error("no work to wait for");
    // The initiation holds a plain pointer and `state` keeps it alive: with a shared_ptr in
    // this lambda, a temporary inside the co_await expression, GCC 12's code released it once
    // too often and freed the state under a waiting route.
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [state = state.get()](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            std::unique_lock lock(state->mutex);
            if (state->done) {
                lock.unlock();
                asio::post(ex, std::move(*held));
                return;
            }
            state->resume = [held, ex] { asio::post(ex, std::move(*held)); };
        },
        use_awaitable);
    std::exception_ptr error;
    {
        std::lock_guard lock(state->mutex);
        error = state->error;
    }
    if (error)
        std::rethrow_exception(error);
}

std::string Request::header(const std::string& lower_case_name) const {
    // The names were stored in lower case by Connection::handle(), so another spelling finds
    // nothing. An absent header and an empty one both give an empty string.
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

struct Server::Impl {
    Impl(Limits l, TlsFiles t, ErrorBody e, RequestLog g)
        : limits(l), tls_files(std::move(t)), error_body(std::move(e)), log(std::move(g)),
          ioc(1), contexts(make_contexts(std::max(1u, l.io_threads) - 1)),
          workers(std::max(1u, l.worker_threads)), tickets(l.ticket_key_period) {}

    Limits limits;
    TlsFiles tls_files;
    ErrorBody error_body;
    RequestLog log;
    Observer* observer = nullptr;
    // Set once in the Server constructor and only read afterwards, so it needs no lock.
    std::size_t connection_cap = 0;

    // One event loop per I/O thread, each with one thread: a connection is handed to one of them
    // when it is accepted and all its work stays there, so its records, timers and answers never
    // cross between CPUs or need a lock. `ioc` accepts and stops as well; the others are `contexts`.
    asio::io_context ioc;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::atomic<std::size_t> next_context{0};
    // Declared after the I/O context so that it goes first: work it drops still hands its
    // coroutine back to the context to be destroyed there.
    asio::thread_pool workers;
    // Accepting and stopping run here, one at a time.
    asio::strand<asio::io_context::executor_type> control{asio::make_strand(ioc)};
    // The I/O threads read this without a lock and handlers run out of its elements, so it must be
    // complete before run() and stay unchanged while requests are served.
    std::vector<Route> routes;
    // Held by pointer because each accept loop keeps a reference to its acceptor; growth of the
    // vector must not move it.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

    std::mutex tls_mutex;
    TicketKeys tickets;
    std::shared_ptr<ssl::context> tls;
    FileStamp cert_stamp;
    FileStamp key_stamp;

    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> peak_connections{0}; // since the allocator was last trimmed
    std::mutex address_mutex;
    std::unordered_map<std::string, std::size_t> per_address;
    std::atomic<bool> stopping{false};
    // Requests between the end of their header and the end of their handling. A stop waits for
    // this to reach zero; idle connections do not count.
    std::atomic<int> busy{0};
    // Stays set after the first warning, so a server that keeps running into its cap does not fill
    // the log.
    std::atomic<bool> cap_logged{false};

    // The caller gets its own share of the context, so a connection set up with the old
    // certificate keeps it alive after a reload has replaced the pointer.
    std::shared_ptr<ssl::context> current_tls() {
        std::lock_guard lock(tls_mutex);
        return tls;
    }

    // The loop does not stop at the first match, because a 405 answer needs the methods of all
    // routes for the path: a GET and a POST route give "GET, HEAD, POST". Among several fitting
    // routes the one added first wins, and HEAD is served by a GET route. A false path_known means
    // 404 rather than 405.
    const Route* find_route(const std::string& path, bool& path_known, const std::string& method,
                            std::string& allowed) const {
        const Route* found = nullptr;
        path_known = false;
        for (const Route& r : routes) {
            // A prefix route needs something after its prefix: /files/ matches /files/a but not
            // /files/ itself.
            const bool matches = r.prefix ? path.rfind(r.path, 0) == 0 && path.size() > r.path.size()
                                          : path == r.path;
            if (!matches)
                continue;
            path_known = true;
            allowed += (allowed.empty() ? "" : ", ") + r.method;
            if (r.method == "GET")
                allowed += ", HEAD";
            if (!found && (r.method == method || (method == "HEAD" && r.method == "GET")))
                found = &r;
        }
        return found;
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned n) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < n; ++i)
            out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }
    // The loop the next connection goes to, in turn.
    asio::io_context& pick_context() {
        const std::size_t i = next_context++ % (contexts.size() + 1);
        return i == 0 ? ioc : *contexts[i - 1];
    }

    Task<void> accept_loop(tcp::acceptor& acceptor);
    void admit(tcp::socket socket);
    Task<void> grace_then_stop();
};

namespace {

// A place among the held connections, given back when the connection ends.
class Slot {
public:
    Slot(Server::Impl& s, std::string key) : server_(&s), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : server_(std::exchange(o.server_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (!server_)
            return;
        {
            std::lock_guard lock(server_->address_mutex);
            const auto it = server_->per_address.find(key_);
            if (it != server_->per_address.end() && --it->second == 0)
                server_->per_address.erase(it);
        }
        const std::size_t held = --server_->connections;
        if (server_->observer)
            server_->observer->connection_closed();
        // The allocator keeps what a wave of connections freed for the next one; after a wave,
        // give it back to the system (a few milliseconds, once per wave).
        std::size_t peak = server_->peak_connections.load();
        if (!server_->stopping && peak >= held + TRIM_AFTER_RELEASED &&
            server_->peak_connections.compare_exchange_strong(peak, held))
            ::malloc_trim(0);
    }

private:
    Server::Impl* server_;
    std::string key_;
};

class Connection;

class ExchangeImpl final : public Exchange {
public:
    ExchangeImpl(Connection& c, Request& r, const Route* route);

    const Request& request() const override { return request_; }
    Task<std::size_t> read_some(std::span<char> into) override;
    Task<void> start_answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                            std::optional<std::uint64_t> length) override;
    Task<void> write(std::span<const char> data) override;
    Task<void> finish() override;
    Task<void> answer(Answer a) override;
    void set_wait_limit(std::chrono::seconds limit) override { wait_limit_ = limit; }
    void set_body_deadline(std::chrono::steady_clock::time_point deadline) override {
        body_deadline_ = deadline;
    }

    bool started() const { return started_; }
    bool finished() const { return finished_; }
    bool keep_alive() const { return keep_alive_; }
    int status() const { return status_; }

    Background start_blocking(std::function<void()> work) override;

protected:
    Task<void> run_blocking(std::function<void()> work) override;

private:
    bool decide_keep_alive();
    // Writes these bytes whole, within the wait limit.
    Task<void> send(std::span<const char> data);

    Connection& c_;
    Request& request_;
    const Route* route_;
    std::chrono::seconds wait_limit_ = DEFAULT_WAIT_LIMIT;
    SteadyClock::time_point body_deadline_ = SteadyClock::time_point::max();
    std::uint64_t body_read_ = 0;
    bool continue_sent_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool keep_alive_ = false;
    bool chunked_ = false;
    bool head_ = false;
    std::optional<std::uint64_t> length_;
    std::uint64_t written_ = 0;
    int status_ = 0;
    std::string pending_head_; // the answer's header until the body's first bytes go with it
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, std::shared_ptr<ssl::context> tls, tcp::socket socket, Slot slot,
               std::string remote)
        : server_(server), tls_(std::move(tls)), stream_(std::move(socket), tls_->native_handle()),
          slot_(std::move(slot)), remote_(std::move(remote)), watch_(stream_.get_executor()) {}

    static Task<void> serve(std::shared_ptr<Connection> self) {
        try {
            co_await self->run();
        } catch (...) {
            // A connection that fails in any way ends here and nowhere else.
        }
        beast::error_code ec;
        self->stream_.socket().close(ec);
    }

    Stream& stream() { return stream_; }
    Parser& parser() { return *parser_; }
    Server::Impl& server() { return server_; }

    // Whether the request's body has been read to its end (a request without one has).
    bool body_done() const { return body_.step == BodyStep::done; }
    // The next piece of the body, or 0 at its end; see Exchange::read_some.
    Task<std::size_t> read_body(std::span<char> into, const BodyWait& wait);

    // The one time limit in force: the socket's operations under way are called off when it
    // passes, and those started later until the next limit is set. One timer serves every limit
    // of the connection: it is set again only when a limit comes earlier than it wakes, and a
    // limit that moved later is found when it wakes, so the limits that move on with each read
    // or write (most of them) cost no timer call.
    void set_deadline(SteadyClock::time_point at) {
        deadline_ = at;
        timed_out_ = false;
        stream_.resume();
        if (at < watch_wakes_)
            watch(at);
    }
    void limit_to(std::chrono::seconds from_now) { set_deadline(SteadyClock::now() + from_now); }
    void no_deadline() { deadline_ = SteadyClock::time_point::max(); }
    // Whether the last limit set has passed.
    bool timed_out() const { return timed_out_; }

private:
    Task<void> run() {
        beast::error_code ec;
        limit_to(server_.limits.header_deadline);
        co_await stream_.async_handshake(asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
        for (bool first = true;; first = false) {
            if (server_.stopping)
                co_return;
            if (!first) {
                if (buffer_.size() == 0) {
                    // Idle between requests: the keep-alive limit, then the header deadline
                    // from the first byte of the next request.
                    stream_.release_idle_memory();
                    limit_to(server_.limits.keep_alive_idle);
                    const auto n = co_await stream_.async_read_some(
                        buffer_.prepare(4096), asio::redirect_error(use_awaitable, ec));
                    if (ec)
                        co_return;
                    buffer_.commit(n);
                }
                limit_to(server_.limits.header_deadline);
            }
            body_ = Body{};
            parser_.emplace();
            parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header));
            // Each route's limit is checked as the body arrives. (Boost 1.74 takes boost::none
            // for "no limit" but then refuses every body with a length.)
            parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
            co_await bhttp::async_read_header(stream_, buffer_, *parser_,
                                              asio::redirect_error(use_awaitable, ec));
            // The route sets the limits of its own reads and writes.
            no_deadline();
            // Body bytes that came with the header wait for the route's buffer.
            if (ec == bhttp::error::need_buffer)
                ec = {};
            if (ec) {
                const bool malformed =
                    ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                    ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
                if (ec == bhttp::error::header_limit)
                    co_await refuse(431);
                else if (malformed)
                    co_await refuse(400);
                co_return;
            }
            if (const int refusal = framing_refusal(parser_->get()); refusal != 0) {
                co_await refuse(refusal);
                co_return;
            }
            begin_body();
            if (!co_await handle())
                co_return;
        }
    }

    // An answer to a request that never became one (a broken or oversized header).
    Task<void> refuse(int status) {
        Request request;
        request.remote_address = remote_;
        ExchangeImpl ex(*this, request, nullptr);
        Answer a = server_.error_body(status);
        try {
            co_await ex.answer(std::move(a));
        } catch (...) {
            co_return;
        }
        server_.log(request, status);
        if (server_.observer)
            server_.observer->request_done({}, status, {});
        co_await linger();
    }

    // Handles one request; whether the connection may carry another.
    Task<bool> handle() {
        const auto began = std::chrono::steady_clock::now();
        Request request;
        const auto& msg = parser_->get();
        request.method = text_of(msg.method_string());
        request.target = text_of(msg.target());
        request.path = decoded_path(request.target);
        request.remote_address = remote_;
        for (const auto& field : msg) {
            auto& value = request.headers[lower(text_of(field.name_string()))];
            value += (value.empty() ? "" : ", ") + text_of(field.value());
        }
        if (const auto length = parser_->content_length())
            request.content_length = *length;
        request.chunked = parser_->chunked();

        int error = 0;
        std::string allowed;
        bool path_known = false;
        const Route* route = nullptr;
        if (request.target.size() > server_.limits.max_target) {
            error = 414;
        } else {
            route = server_.find_route(request.path, path_known, request.method, allowed);
            if (!route)
                error = path_known ? 405 : 404;
            else if (request.content_length && *request.content_length > route->body_limit)
                error = 413;
        }

        ++server_.busy;
        struct Done {
            std::atomic<int>& busy;
            ~Done() { --busy; }
        } done{server_.busy};

        ExchangeImpl ex(*this, request, route);
        if (!error) {
            try {
                co_await route->handler(ex);
            } catch (const HttpError& e) {
                error = e.status();
            } catch (const boost::system::system_error&) {
                co_return false; // the connection is gone or broken
            } catch (const std::exception& e) {
                log_error("internal error in " + request.path.substr(0, 200) + ": " + e.what());
                error = 500;
            }
        }
        if (error) {
            if (ex.started())
                co_return false;
            Answer a = server_.error_body(error);
            if (error == 405)
                a.headers.emplace_back("Allow", allowed);
            try {
                co_await ex.answer(std::move(a));
            } catch (...) {
                co_return false;
            }
        }
        if (!ex.finished())
            co_return false;
        server_.log(request, ex.status());
        if (server_.observer)
            server_.observer->request_done(route ? route->path : std::string(), ex.status(),
                                           std::chrono::steady_clock::now() - began);
        if (!ex.keep_alive()) {
            co_await linger();
            co_return false;
        }
        co_return true;
    }

    // Closes our side; a body still arriving is read and dropped for a moment so that the
    // answer already sent is not lost to a reset.
    Task<void> linger() {
        beast::error_code ec;
        const bool body_pending = parser_ && !body_done();
        if (!body_pending) {
            // The TLS close alert first: a client that reads to the end of the stream then knows
            // the answer is whole, and OpenSSL keeps its session for the next connection (an end
            // without the alert throws it away). Only the alert is sent; the peer's is not waited
            // for.
            SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            limit_to(LINGER);
            co_await stream_.async_shutdown(asio::redirect_error(use_awaitable, ec));
        }
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!body_pending)
            co_return;
        limit_to(LINGER);
        std::array<char, 8192> sink;
        for (int i = 0; i < 1024 && !ec && !timed_out(); ++i)
            co_await stream_.socket().async_read_some(asio::buffer(sink),
                                                      asio::redirect_error(use_awaitable, ec));
    }

    // The body is read here rather than by the parser: its bytes go from TLS straight into the
    // route's buffer, as much as a record holds, and only chunk lines and what came with the
    // header pass through `buffer_`, which therefore stays small however large the body.
    enum class BodyStep { header, chunk_line, data, data_end, trailer, done };
    // Where the reader stands in the body. With a length it goes from data to done; chunked, it
    // circles through chunk_line, data and data_end until a chunk of size 0 leads to trailer and
    // done.
    struct Body {
        BodyStep step = BodyStep::header;
        bool chunked = false;
        std::uint64_t left = 0;          // of the whole body, or of the current chunk
        std::size_t trailer_bytes = 0;
    };

    void begin_body() {
        if (parser_->chunked()) {
            body_ = {BodyStep::chunk_line, true, 0, 0};
        } else {
            // A request with neither a length nor chunks has no body, so it starts out done and
            // does not stand in the way of keep-alive.
            const std::uint64_t length = parser_->content_length().value_or(0);
            body_ = {length > 0 ? BodyStep::data : BodyStep::done, false, length, 0};
        }
    }

    // One line of chunk framing from `buffer_`, without its CRLF, reading more when it is not
    // there yet; nullopt when more is needed and was read.
    Task<std::optional<std::string>> framing_line(const BodyWait& wait);
    Task<std::size_t> read_stream(asio::mutable_buffer into, const BodyWait& wait);

    Server::Impl& server_;
    std::shared_ptr<ssl::context> tls_; // outlives the stream, whatever a reload does
    Stream stream_;
    Slot slot_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    Body body_;
    asio::steady_timer watch_;
    SteadyClock::time_point watch_wakes_ = SteadyClock::time_point::max(); // max: not set
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    bool timed_out_ = false;

    void watch(SteadyClock::time_point at) {
        watch_wakes_ = at;
        watch_.expires_at(at);
        // A weak reference: the timer belongs to the connection and must not keep it alive.
        watch_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
            const auto self = weak.lock();
            if (ec || !self)
                return;
            self->watch_wakes_ = SteadyClock::time_point::max();
            if (self->deadline_ == SteadyClock::time_point::max())
                return;
            if (SteadyClock::now() < self->deadline_) {
                self->watch(self->deadline_);
                return;
            }
            self->timed_out_ = true;
            self->stream_.cancel();
        });
    }
};

// A chunk line or trailer field longer than this is no honest client's.
constexpr std::size_t MAX_FRAMING_LINE = 4096;
// How much a read for chunk framing asks for: the line and a little data after it.
constexpr std::size_t FRAMING_READ = 1024;

// handle() treats this like a lost connection and closes without an answer, as it does for other
// system errors.
[[noreturn]] void bad_chunk() { throw boost::system::system_error(bhttp::error::bad_chunk); }

// The size of a chunk from its line: hex digits, then nothing or extensions (ignored).
std::uint64_t chunk_size_of(std::string_view line) {
    // "1a;x=1" gives 1 * 16 + 10 = 26 and leaves ";x=1" as the extension.
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        const int digit = hex_value(line[i]);
        if (digit < 0)
            break;
        // Tested before the multiplication, which would wrap around otherwise. Sixteen f digits
        // still fit in 64 bits; one more is refused.
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4))
            bad_chunk();
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    // No digit at all, as in an empty line, is an error and not a size of 0, which would end the
    // body.
    if (i == 0)
        bad_chunk();
    std::string_view rest = line.substr(i);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    // Blanks may stand before the semicolon, so "5 ;x" passes, but "5 x" is refused.
    if (!rest.empty() && rest.front() != ';')
        bad_chunk();
    // Lines are split at CR LF pairs only, so a lone CR or LF can still be inside one; it is
    // refused here with the other control characters.
    for (const char c : rest)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            bad_chunk();
    return size;
}

Task<std::size_t> Connection::read_stream(asio::mutable_buffer into, const BodyWait& wait) {
    const auto now = SteadyClock::now();
    if (now >= wait.deadline)
        throw HttpError(408, "the body came too slowly");
    // A read that waits too long is called off and the socket stays open for the 408.
    set_deadline(std::min(now + wait.stall, wait.deadline));
    beast::error_code ec;
    const std::size_t n = co_await stream_.async_read_some(into, asio::redirect_error(use_awaitable, ec));
    if (timed_out())
        throw HttpError(408, "the body came too slowly");
    if (ec)
        throw boost::system::system_error(ec);
    co_return n;
}

Task<std::optional<std::string>> Connection::framing_line(const BodyWait& wait) {
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const std::size_t end = text.find("\r\n");
    if (end != std::string_view::npos) {
        if (end > MAX_FRAMING_LINE)
            bad_chunk();
        std::string line(text.substr(0, end));
        buffer_.consume(end + 2);
        co_return line;
    }
    if (text.size() > MAX_FRAMING_LINE)
        bad_chunk();
    const std::size_t n = co_await read_stream(buffer_.prepare(FRAMING_READ), wait);
    buffer_.commit(n);
    co_return std::nullopt;
}

Task<std::size_t> Connection::read_body(std::span<char> into, const BodyWait& wait) {
    for (;;) {
        switch (body_.step) {
        case BodyStep::header:
        case BodyStep::done:
            co_return 0;
        case BodyStep::data: {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), body_.left));
            if (buffer_.size() > 0) {
                n = std::min(n, buffer_.size());
                std::memcpy(into.data(), buffer_.cdata().data(), n);
                buffer_.consume(n);
            } else {
                n = co_await read_stream(asio::buffer(into.data(), n), wait);
            }
            body_.left -= n;
            if (body_.left == 0)
                body_.step = body_.chunked ? BodyStep::data_end : BodyStep::done;
            if (n > 0)
                co_return n;
            break;
        }
        case BodyStep::chunk_line: {
            const auto line = co_await framing_line(wait);
            if (!line)
                break;
            body_.left = chunk_size_of(*line);
            body_.step = body_.left > 0 ? BodyStep::data : BodyStep::trailer;
            break;
        }
        case BodyStep::data_end: {
            const auto line = co_await framing_line(wait);
            if (!line)
                break;
            if (!line->empty())
                bad_chunk();
            body_.step = BodyStep::chunk_line;
            break;
        }
        case BodyStep::trailer: {
            const auto line = co_await framing_line(wait);
            if (!line)
                break;
            if (line->empty()) {
                body_.step = BodyStep::done;
                break;
            }
            // Trailer fields are read past and dropped, within the header's limit.
            body_.trailer_bytes += line->size() + 2;
            if (body_.trailer_bytes > server_.limits.max_header)
                throw boost::system::system_error(bhttp::error::header_limit);
            break;
        }
        }
    }
}

ExchangeImpl::ExchangeImpl(Connection& c, Request& r, const Route* route)
    : c_(c), request_(r), route_(route), head_(r.method == "HEAD") {}

Task<std::size_t> ExchangeImpl::read_some(std::span<char> into) {
    if (c_.body_done() || into.empty())
        co_return 0;
    if (!continue_sent_) {
        continue_sent_ = true;
        if (lower(request_.header("expect")) == "100-continue") {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            c_.limit_to(wait_limit_);
            co_await asio::async_write(c_.stream(), asio::buffer(go_on.data(), go_on.size()),
                                       use_awaitable);
        }
    }
    const std::size_t n = co_await c_.read_body(into, BodyWait{wait_limit_, body_deadline_});
    body_read_ += n;
    if (route_ && body_read_ > route_->body_limit)
        throw HttpError(413, "the body is too large");
    co_return n;
}

// Decided when the header goes out, because the Connection field must tell the peer then. Unread
// body bytes would be parsed as the next request, hence body_done(); a stop in progress also ends
// reuse.
bool ExchangeImpl::decide_keep_alive() {
    // A request that never became one (method empty) ends its connection.
    keep_alive_ = !c_.server().stopping && !request_.method.empty() &&
                  c_.parser().get().keep_alive() && c_.body_done();
    return keep_alive_;
}

Task<void> ExchangeImpl::start_answer(int status,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      std::optional<std::uint64_t> length) {
    if (started_)
        throw std::logic_error("the answer has started already");
    started_ = true;
    status_ = status;
    length_ = length;
    chunked_ = !length && !head_;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [name, value] : headers)
        res.set(name, value);
    if (length)
        res.content_length(*length);
    else if (chunked_)
        res.chunked(true);
    // Whether the body will be read to its end is known only later for a streaming route; an
    // answer that starts before the body is over closes the connection afterwards.
    res.keep_alive(decide_keep_alive());
    // The header waits for the first bytes of the body (or the end): each TLS record and socket
    // write costs about as much as a small answer, so they go out together.
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    while (!sr.is_header_done() && !ec) {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (const auto b : beast::buffers_range_ref(buffers))
                pending_head_.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
    if (ec)
        throw boost::system::system_error(ec);
    co_return;
}

Task<void> ExchangeImpl::send(std::span<const char> data) {
    c_.limit_to(wait_limit_);
    co_await asio::async_write(c_.stream(), asio::buffer(data.data(), data.size()), use_awaitable);
}

Task<void> ExchangeImpl::write(std::span<const char> data) {
    if (!started_ || finished_)
        throw std::logic_error("write outside an answer");
    if (data.empty() || head_)
        co_return;
    if (length_ && written_ + data.size() > *length_)
        throw std::logic_error("more bytes than the Content-Length promised");
    written_ += data.size();
    if (chunked_) {
        // A chunk's size line, its bytes and its end in one piece: written as three, the line
        // and the end would each be a TLS record of their own.
        std::string out = std::exchange(pending_head_, {});
        char size_line[24];
        const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        out.reserve(out.size() + std::size_t(n) + data.size() + 2);
        out.append(size_line, std::size_t(n));
        out.append(data.data(), data.size());
        out.append("\r\n");
        co_await send(out);
        co_return;
    }
    if (!pending_head_.empty()) {
        // The header and as much of the body as fills its record; the rest in whole records.
        std::string out = std::exchange(pending_head_, {});
        const std::size_t room = out.size() < TLS_RECORD ? TLS_RECORD - out.size() : 0;
        const std::size_t first = std::min(room, data.size());
        out.append(data.data(), first);
        co_await send(out);
        data = data.subspan(first);
        if (data.empty())
            co_return;
    }
    co_await send(data);
}

Task<void> ExchangeImpl::finish() {
    if (!started_ || finished_)
        throw std::logic_error("finish outside an answer");
    if (chunked_) {
        std::string out = std::exchange(pending_head_, {});
        out.append("0\r\n\r\n");
        co_await send(out);
    } else if (!head_ && length_ && written_ != *length_) {
        // The peer would wait for bytes that never come: end the connection instead.
        throw std::logic_error("fewer bytes than the Content-Length promised");
    } else if (!pending_head_.empty()) {
        const std::string out = std::exchange(pending_head_, {});
        co_await send(out);
    }
    finished_ = true;
}

Task<void> ExchangeImpl::answer(Answer a) {
    auto headers = a.headers;
    headers.emplace_back("Content-Type", a.content_type);
    co_await start_answer(a.status, headers, a.body.size());
    if (!head_) {
        // The whole answer in one write, and in one record when it fits.
        pending_head_.append(a.body);
        written_ = a.body.size();
    }
    co_await finish();
}

Background ExchangeImpl::start_blocking(std::function<void()> work) {
    auto state = std::make_shared<Background::State>();
    asio::post(c_.server().workers, BackgroundRun(state, std::move(work)));
    return Background(std::move(state));
}

// Suspends the coroutine, runs the work on the pool and resumes on the coroutine's own executor.
// I/O threads stay free meanwhile, and the connection's state is not touched from a pool thread.
Task<void> ExchangeImpl::run_blocking(std::function<void()> work) {
    auto& workers = c_.server().workers;
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [&workers, &work](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(workers, [work = std::move(work), handler = std::move(handler), ex]() mutable {
                // The work must deal with its own exceptions: nothing here carries one back to the
                // waiting coroutine.
                work();
                asio::post(ex, std::move(handler));
            });
        },
        use_awaitable);
}

} // namespace

Task<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        tcp::socket socket(pick_context());
        beast::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
        if (stopping || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors or the like: wait instead of spinning on the same error.
            asio::steady_timer pause(ioc, 100ms);
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        admit(std::move(socket));
    }
}

void Server::Impl::admit(tcp::socket socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        return;
    const auto address = plain_address(peer.address());
    if (connections >= connection_cap) {
        if (!cap_logged.exchange(true)) {
            log_warn("holding " + std::to_string(connection_cap) +
                     " connections; new ones are closed until some end");
        }
        return; // the socket closes as it goes out of scope
    }
    const std::string key = client_network(address.to_string());
    {
        std::lock_guard lock(address_mutex);
        auto& count = per_address[key];
        if (count >= limits.max_connections_per_address) {
            if (count == 0)
                per_address.erase(key);
            return;
        }
        ++count;
    }
    const std::size_t held = ++connections;
    if (observer)
        observer->connection_opened();
    for (std::size_t peak = peak_connections.load();
         held > peak && !peak_connections.compare_exchange_weak(peak, held);) {
    }
    Slot slot(*this, key);
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(*this, current_tls(), std::move(socket), std::move(slot),
                                                  address.to_string());
    } catch (const std::exception& e) {
        // Out of memory for OpenSSL or the like: this connection goes, the server takes the next.
        log_warn(std::string("a connection could not be taken: ") + e.what());
        return;
    }
    auto executor = connection->stream().get_executor();
    asio::co_spawn(executor, Connection::serve(std::move(connection)), asio::detached);
}

Task<void> Server::Impl::grace_then_stop() {
    for (auto& acceptor : acceptors) {
        beast::error_code ec;
        acceptor->close(ec);
    }
    const auto until = std::chrono::steady_clock::now() + STOP_GRACE;
    asio::steady_timer tick(ioc);
    while (busy > 0 && std::chrono::steady_clock::now() < until) {
        tick.expires_after(50ms);
        beast::error_code ec;
        co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    for (auto& context : contexts)
        context->stop();
    ioc.stop();
}

Route simple_route(std::string method, std::string path, std::uint64_t body_limit, bool blocking,
                   std::function<Answer(const Request&, const std::string& body)> handler) {
    Route route;
    route.method = std::move(method);
    route.path = std::move(path);
    route.body_limit = body_limit;
    route.handler = [blocking, handler = std::move(handler)](Exchange& ex) -> Task<void> {
        // A small body has no business trickling in: the same time as for a header, for the
        // whole of it.
        ex.set_wait_limit(SIMPLE_BODY_TIME);
        ex.set_body_deadline(SteadyClock::now() + SIMPLE_BODY_TIME);
        // Read straight into the body, which grows with what has come: a connection that waits
        // for a body holds no more than the body's bytes so far.
        std::string body;
        for (;;) {
            const std::size_t had = body.size();
            body.resize(had + std::min<std::size_t>(16384, std::max<std::size_t>(had, 1024)));
            const std::size_t n =
                co_await ex.read_some(std::span<char>(body.data() + had, body.size() - had));
            body.resize(had + n);
            if (n == 0)
                break;
        }
        ex.set_wait_limit(DEFAULT_WAIT_LIMIT);
        const Request& request = ex.request();
        // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
        Answer a;
        if (blocking)
            a = co_await ex.blocking([&] { return handler(request, body); });
        else
            a = handler(request, body);
        co_await ex.answer(std::move(a));
    };
    return route;
}

Server::Server(Limits limits, TlsFiles tls, ErrorBody error_body, RequestLog log)
    : impl_(std::make_unique<Impl>(limits, std::move(tls), std::move(error_body), std::move(log))) {
    impl_->cert_stamp = stamp_of(impl_->tls_files.cert);
    impl_->key_stamp = stamp_of(impl_->tls_files.key);
    impl_->tls = make_tls_context(impl_->tls_files, impl_->limits.tls_groups, impl_->tickets);

    // Every held connection is a descriptor: take what the hard limit allows, and keep some
    // for the database, the broker's pipes and the files the routes open.
    rlimit lim{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        if (lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
            ::getrlimit(RLIMIT_NOFILE, &lim);
        }
        descriptors = lim.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : lim.rlim_cur;
    }
    constexpr std::size_t reserve = 64;
    impl_->connection_cap = std::min(limits.max_connections,
                                     descriptors > 2 * reserve ? descriptors - reserve : reserve);
}

Server::~Server() = default;

void Server::add(Route route) { impl_->routes.push_back(std::move(route)); }

void Server::set_observer(Observer* observer) { impl_->observer = observer; }

void Server::listen(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(impl_->ioc);
    const auto results = resolver.resolve(host, std::to_string(port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    // Only the first result is used, so a name with several addresses is served on one of them;
    // others need a listen() call each.
    const tcp::endpoint endpoint = *results.begin();
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->ioc);
    acceptor->open(endpoint.protocol(), ec);
    // Address reuse allows a quick restart over connections in TIME_WAIT; no SO_REUSEPORT, which
    // would let a second server share a port that is already served.
    if (!ec)
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // Each step above is skipped after a failure, so this reports the first one. An acceptor that
    // failed is closed as it goes out of scope.
    if (ec)
        throw std::runtime_error(ec.message());
    impl_->acceptors.push_back(std::move(acceptor));
}

void Server::run() {
    for (auto& acceptor : impl_->acceptors)
        asio::co_spawn(impl_->control, impl_->accept_loop(*acceptor), asio::detached);
    std::vector<std::thread> threads;
    for (auto& context : impl_->contexts)
        threads.emplace_back([c = context.get()] {
            // A loop without connections yet must not return at once.
            auto guard = asio::make_work_guard(*c);
            c->run();
        });
    impl_->ioc.run();
    for (auto& t : threads)
        t.join();
    // Account calls under way finish; queued ones are dropped with their connections.
    impl_->workers.stop();
    impl_->workers.join();
}

void Server::stop() {
    if (impl_->stopping.exchange(true))
        return;
    // Called from threads that do not run the I/O context (the signal watcher, tests): a
    // coroutine spawned from there takes its first step on the calling thread, which
    // ThreadSanitizer reports as racing with the I/O threads inside Asio. Spawn it from the
    // control strand instead.
    asio::post(impl_->control, [impl = impl_.get()] {
        asio::co_spawn(impl->control, impl->grace_then_stop(), asio::detached);
    });
}

bool Server::reload_tls() {
    std::lock_guard lock(impl_->tls_mutex);
    impl_->cert_stamp = stamp_of(impl_->tls_files.cert);
    impl_->key_stamp = stamp_of(impl_->tls_files.key);
    try {
        impl_->tls = make_tls_context(impl_->tls_files, impl_->limits.tls_groups, impl_->tickets);
    } catch (const std::exception& e) {
        log_error("cannot use the new TLS certificate " + impl_->tls_files.cert.string() +
                 " with the key " + impl_->tls_files.key.string() + " (" + e.what() +
                 "); the certificate in use stays");
        return false;
    }
    log_line("TLS certificate reloaded from " + impl_->tls_files.cert.string());
    return true;
}

void Server::reload_tls_if_changed() {
    {
        // The inner block releases the lock before reload_tls() takes the same mutex, which is not
        // recursive and would deadlock.
        std::lock_guard lock(impl_->tls_mutex);
        if (stamp_of(impl_->tls_files.cert) == impl_->cert_stamp &&
            stamp_of(impl_->tls_files.key) == impl_->key_stamp)
            return;
    }
    reload_tls();
}

std::size_t Server::connection_limit() const { return impl_->connection_cap; }

} // namespace tandrel::server::http
