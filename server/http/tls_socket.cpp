#include "http/tls_socket.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

namespace tandrel::server::http {

namespace asio = boost::asio;

// OpenSSL's way out: a record it has made goes to the end of the socket's pending output and
// leaves with the rest of the write in one system call. It never makes OpenSSL wait.
struct OutputBio {
    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
        s->out_.append(data, size);
        *written = size;
        return 1;
    }

    static long control(BIO* bio, int command, long, void*) {
        auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
        switch (command) {
        case BIO_CTRL_FLUSH:
            // The handshake flushes after each flight; the flight leaves when the step ends.
            return 1;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(s->out_.size() - s->out_sent_);
        default:
            return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static int destroy(BIO*) { return 1; }

    static const BIO_METHOD* method() {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket output");
            if (!made)
                return made;
            BIO_meth_set_write_ex(made, &OutputBio::write);
            BIO_meth_set_ctrl(made, &OutputBio::control);
            BIO_meth_set_create(made, &OutputBio::create);
            BIO_meth_set_destroy(made, &OutputBio::destroy);
            return made;
        }();
        return m;
    }
};

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
    // The socket calls below must return at once rather than block the event loop.
    socket_.non_blocking(true);
    ssl_ = SSL_new(context);
    const BIO_METHOD* method = OutputBio::method();
    BIO* in = ssl_ && method ? BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE) : nullptr;
    BIO* out = in ? BIO_new(method) : nullptr;
    if (!out) {
        BIO_free(in);
        SSL_free(ssl_);
        ERR_clear_error();
        throw std::runtime_error("cannot make a TLS connection's state");
    }
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
    // Whatever the socket holds comes in one read, several records at once when they are there.
    // The buffer is OpenSSL's own and goes back whenever it is empty (SSL_MODE_RELEASE_BUFFERS),
    // so a connection waiting for its peer does not keep it.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, READ_BATCH);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::cancel() {
    cancelled_ = true;
    error_code ignored;
    socket_.cancel(ignored);
}

void TlsSocket::release_idle_memory() {
    if (out_sent_ == out_.size()) {
        std::string().swap(out_);
        out_sent_ = 0;
    }
    std::string().swap(gather_);
}

TlsSocket::Outcome TlsSocket::flush() {
    while (out_sent_ < out_.size()) {
        const ssize_t n = ::send(socket_.native_handle(), out_.data() + out_sent_, out_.size() - out_sent_,
                                 MSG_NOSIGNAL);
        if (n > 0) {
            out_sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {Wait::write, {}, 0};
        fatal_ = error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
        return {Wait::none, fatal_, 0};
    }
    out_.clear();
    out_sent_ = 0;
    return {};
}

TlsSocket::error_code TlsSocket::failure(int result) {
    const int system_error = errno;
    const int kind = SSL_get_error(ssl_, result);
    const unsigned long queued = ERR_peek_error();
    ERR_clear_error();
    error_code ec;
    if (kind == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
    } else if (kind == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;
    } else if (queued != 0) {
        ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    } else if (kind == SSL_ERROR_SYSCALL && system_error != 0) {
        ec = error_code(system_error, boost::system::system_category());
    } else if (kind == SSL_ERROR_SYSCALL) {
        ec = asio::ssl::error::stream_truncated;
    } else {
        ec = asio::ssl::error::unspecified_system_error;
    }
    // The peer's close alert ends reading only; anything else ends the connection's TLS.
    if (ec != asio::error::eof)
        fatal_ = ec;
    return ec;
}

void TlsSocket::after_failure(const error_code& ec, bool writes) {
    // A write called off after its records were made: they still leave first with the next
    // write's, but the next write must not be told they were its own.
    if (ec && writes) {
        encrypted_ = false;
        accepted_ = 0;
    }
}

TlsSocket::Outcome TlsSocket::handshake_step() {
    if (fatal_)
        return {Wait::none, fatal_, 0};
    if (const Outcome f = flush(); f.wait != Wait::none || f.ec)
        return f;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1)
        return flush();
    const int kind = SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_READ) {
        if (const Outcome f = flush(); f.wait != Wait::none || f.ec)
            return f;
        return {Wait::read, {}, 0};
    }
    if (kind == SSL_ERROR_WANT_WRITE)
        return {Wait::write, {}, 0};
    const error_code ec = failure(r);
    // The alert that tells the peer why, if the socket takes it now.
    flush();
    fatal_ = ec;
    return {Wait::none, ec, 0};
}

TlsSocket::Outcome TlsSocket::read_step(asio::mutable_buffer into) {
    if (into.size() == 0)
        return {};
    if (fatal_)
        return {Wait::none, fatal_, 0};
    auto* data = static_cast<char*>(into.data());
    std::size_t total = 0;
    Outcome o;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        const int r = SSL_read_ex(ssl_, data + total, into.size() - total, &got);
        if (r == 1) {
            total += got;
            // Records already in OpenSSL's buffer come in the same call.
            if (total == into.size() || !SSL_has_pending(ssl_))
                break;
            continue;
        }
        const int kind = SSL_get_error(ssl_, r);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            if (total == 0)
                o.wait = kind == SSL_ERROR_WANT_READ ? Wait::read : Wait::write;
            break;
        }
        // An error after some bytes: the bytes now, the error with the next read (a failure
        // stays in `fatal_`, and OpenSSL tells a close alert again).
        const error_code ec = failure(r);
        if (total == 0)
            o.ec = ec;
        break;
    }
    // What reading made OpenSSL say (an answer to the peer's key update) goes when it can; a
    // full socket keeps it for the next write.
    if (out_sent_ < out_.size() && !fatal_)
        flush();
    o.bytes = total;
    return o;
}

TlsSocket::Outcome TlsSocket::write_step(asio::mutable_buffer from) {
    if (fatal_)
        return {Wait::none, fatal_, 0};
    if (!encrypted_) {
        if (from.size() == 0)
            return {};
        ERR_clear_error();
        errno = 0;
        std::size_t done = 0;
        const int r = SSL_write_ex(ssl_, from.data(), std::min(from.size(), WRITE_BATCH), &done);
        if (r != 1) {
            const int kind = SSL_get_error(ssl_, r);
            if (kind == SSL_ERROR_WANT_READ)
                return {Wait::read, {}, 0};
            if (kind == SSL_ERROR_WANT_WRITE)
                return {Wait::write, {}, 0};
            return {Wait::none, failure(r), 0};
        }
        encrypted_ = true;
        accepted_ = done;
    }
    const Outcome f = flush();
    if (f.wait != Wait::none || f.ec)
        return f;
    encrypted_ = false;
    return {Wait::none, {}, std::exchange(accepted_, 0)};
}

TlsSocket::Outcome TlsSocket::shutdown_step() {
    if (fatal_)
        return {Wait::none, fatal_, 0};
    ERR_clear_error();
    errno = 0;
    // Once the alert is made, a second call makes nothing more and tells 1 again.
    const int r = SSL_shutdown(ssl_);
    if (r < 0) {
        const int kind = SSL_get_error(ssl_, r);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
            return {Wait::none, failure(r), 0};
    }
    return flush();
}

} // namespace tandrel::server::http
