#pragma once

// Asio's headers (Boost 1.74) use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>

namespace tandrel::server::http {

// The server's side of a TLS connection, with OpenSSL working on the socket itself: records are
// read from the descriptor straight into OpenSSL's buffer and written from one buffer of ours
// straight to the descriptor, with no buffer pair between OpenSSL and the socket to copy through,
// and an operation waits for the event loop only when OpenSSL cannot go on without the peer. One write
// of up to WRITE_BATCH bytes becomes as many records as it needs and leaves in one socket write.
//
// Models Beast's AsyncReadStream and AsyncWriteStream. At most one read and one write at a time;
// every call on the connection's own thread.
//
// Errors, as the HTTP layer reads them: the peer's close alert is asio::error::eof, an end of the
// connection without one is ssl::error::stream_truncated, a TLS failure is in Asio's SSL category,
// a socket failure its errno, and an operation called off by cancel() is
// asio::error::operation_aborted.
class TlsSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    // The most plaintext one write takes: 16 records.
    static constexpr std::size_t WRITE_BATCH = 16 * 16384;
    // The most ciphertext one socket read takes: 4 records.
    static constexpr std::size_t READ_BATCH = 4 * (16384 + 256);

    // Throws std::runtime_error when OpenSSL cannot make the connection's state.
    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

    // Calls off the operations under way and every step of one until resume(): a composed
    // operation (a whole header, a whole answer) then ends at once instead of waiting again.
    void cancel();
    void resume() { cancelled_ = false; }
    // A connection about to wait for its next request gives back the memory of a large answer.
    void release_idle_memory();

    template <typename Token>
    auto async_handshake(Token&& token) {
        return start<void(error_code)>(
            [this](const boost::asio::mutable_buffer&) { return handshake_step(); }, {},
            std::forward<Token>(token));
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<void(error_code, std::size_t)>(
            [this](const boost::asio::mutable_buffer& into) { return read_step(into); },
            first_buffer<boost::asio::mutable_buffer>(buffers), std::forward<Token>(token));
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        // Several small buffers (a header and its body as Beast serializes them) become one
        // record rather than one each.
        const boost::asio::const_buffer from = gathered(buffers);
        const boost::asio::mutable_buffer as_mutable(const_cast<void*>(from.data()), from.size());
        return start<void(error_code, std::size_t)>(
            [this](const boost::asio::mutable_buffer& data) { return write_step(data); }, as_mutable,
            std::forward<Token>(token), true);
    }

    // Sends the close alert (and whatever output is still pending) without waiting for the
    // peer's: call SSL_set_shutdown(native_handle(), SSL_RECEIVED_SHUTDOWN) first.
    template <typename Token>
    auto async_shutdown(Token&& token) {
        return start<void(error_code)>(
            [this](const boost::asio::mutable_buffer&) { return shutdown_step(); }, {},
            std::forward<Token>(token));
    }

    // What a step of an operation came to: done (with an error or a count), or a wait for the
    // socket before the same step is tried again.
    enum class Wait { none, read, write };
    struct Outcome {
        Wait wait = Wait::none;
        error_code ec;
        std::size_t bytes = 0;
    };

    Outcome handshake_step();
    Outcome read_step(boost::asio::mutable_buffer into);
    Outcome write_step(boost::asio::mutable_buffer from);
    Outcome shutdown_step();

private:
    template <typename Buffer, typename Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const Buffer b(*it);
            if (b.size() > 0)
                return b;
        }
        return Buffer();
    }

    template <typename ConstBuffers>
    boost::asio::const_buffer gathered(const ConstBuffers& buffers) {
        const auto first = first_buffer<boost::asio::const_buffer>(buffers);
        if (first.size() >= GATHER_BELOW || boost::asio::buffer_size(buffers) == first.size())
            return first;
        gather_.clear();
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && gather_.size() < WRITE_BATCH; ++it) {
            const boost::asio::const_buffer b(*it);
            gather_.append(static_cast<const char*>(b.data()),
                           std::min(b.size(), WRITE_BATCH - gather_.size()));
        }
        return boost::asio::const_buffer(gather_.data(), gather_.size());
    }

    // One operation: its step again after each wait, until done.
    template <typename Step, bool Counts>
    struct Operation {
        TlsSocket& s;
        Step step;
        boost::asio::mutable_buffer buffer;
        bool writes;
        bool waited = false;

        template <typename Self>
        void operator()(Self& self, error_code ec = {}) {
            Outcome o;
            if (ec)
                o.ec = ec;
            else if (s.cancelled_)
                o.ec = boost::asio::error::operation_aborted;
            else
                o = step(buffer);
            if (o.wait != Wait::none && !o.ec) {
                waited = true;
                s.socket_.async_wait(o.wait == Wait::read ? boost::asio::socket_base::wait_read
                                                          : boost::asio::socket_base::wait_write,
                                     std::move(self));
                return;
            }
            s.after_failure(o.ec, writes);
            if (!waited) {
                // Done within the call that started it: the handler must not run inside it.
                waited = true;
                boost::asio::post(s.socket_.get_executor(),
                                  [self = std::move(self), o]() mutable { finish(self, o); });
                return;
            }
            finish(self, o);
        }

        template <typename Self>
        static void finish(Self& self, const Outcome& o) {
            if constexpr (Counts)
                self.complete(o.ec, o.bytes);
            else
                self.complete(o.ec);
        }
    };

    template <typename Signature, typename Step, typename Token>
    auto start(Step step, boost::asio::mutable_buffer buffer, Token&& token, bool writes = false) {
        constexpr bool counts = !std::is_same_v<Signature, void(error_code)>;
        return boost::asio::async_compose<Token, Signature>(
            Operation<Step, counts>{*this, std::move(step), buffer, writes, false}, token, socket_);
    }

    // Pending output to the socket; a wait for writability while some is left.
    Outcome flush();
    error_code failure(int result);
    void after_failure(const error_code& ec, bool writes);

    static constexpr std::size_t GATHER_BELOW = 16384;

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    // Records OpenSSL has made and the socket has not taken yet, from `out_sent_` on.
    std::string out_;
    std::size_t out_sent_ = 0;
    // Plaintext the current write has turned into records (told once they have left).
    std::size_t accepted_ = 0;
    bool encrypted_ = false;
    bool cancelled_ = false;
    // After a TLS or socket failure OpenSSL takes no further calls: every later one gets this.
    error_code fatal_;
    std::string gather_;

    friend struct OutputBio;
};

} // namespace tandrel::server::http
