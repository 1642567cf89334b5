/*
 * Relays TCP connections between loopback clients and one loopback port, and breaks chosen ones
 * with a reset after a set byte count. One thread accepts clients and dials the target, then
 * starts a thread per connection that shuttles both directions. Those threads ask allowance()
 * about each chunk under the mutex that cut() and pass_all() also take, so limits can change in
 * mid-transfer. An eventfd in each poll set ends the loops; stop() writes to it and joins the
 * threads before closing the descriptors they poll.
 */
#include "support/cutting_proxy.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandrel::test {

// One pair of sockets. Once accept_loop() has filled in the descriptors, only the thread in run()
// uses the link, and that thread closes both.
struct CuttingProxy::Link {
    int client = -1;
    int server = -1;
    std::int64_t sent[2] = {0, 0}; // Upload, Download
    bool marked = false;           // counted as a cut already
};

namespace {

int index_of(CuttingProxy::Direction d) { return d == CuttingProxy::Direction::Upload ? 0 : 1; }

// Closed with a reset, as a dropped network leaves it, not with an orderly end.
void reset(int fd) {
    if (fd < 0)
        return;
    // Lingering with a zero timeout makes close() send a reset and drop unsent data, so a peer may
    // receive fewer bytes than passed() counts.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; by default SIGPIPE
        // would end the whole test process.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

CuttingProxy::CuttingProxy(int target_port) : target_port_(target_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname() reads it back. On
    // failure listener_ stays -1, ok() is false and no thread starts.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    listener_ = fd;
    port_ = ntohs(addr.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since accept_loop() reads listener_ and wake_ without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() { stop(); }

// Byte counts of open connections are kept, so a transfer under way is measured with what it
// passed before this call.
void CuttingProxy::cut(Direction direction, std::int64_t after_bytes, int connections) {
    std::lock_guard lock(mutex_);
    direction_ = direction;
    after_ = after_bytes;
    remaining_ = connections;
}

void CuttingProxy::pass_all() {
    std::lock_guard lock(mutex_);
    after_ = -1;
}

std::int64_t CuttingProxy::passed(Direction direction) const {
    return direction == Direction::Upload ? passed_up_.load() : passed_down_.load();
}

// The eventfd is never read, so one write keeps it readable for all the threads. A second call,
// such as the destructor's after an explicit stop(), finds descriptors of -1 and no threads.
void CuttingProxy::stop() {
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    // The acceptor has ended by now, so links_ can't grow. The joins run outside the lock because
    // a relay thread may need mutex_ in allowance() before it can finish.
    std::vector<std::thread> links;
    {
        std::lock_guard lock(mutex_);
        links.swap(links_);
    }
    for (auto& t : links)
        t.join();
    if (listener_ >= 0)
        ::close(listener_);
    if (wake_ >= 0)
        ::close(wake_);
    listener_ = wake_ = -1;
}

void CuttingProxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            reset(server);
            reset(client);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = server;
        std::lock_guard lock(mutex_);
        // The thread shares ownership of the link. Threads of finished connections stay in links_
        // until stop() joins them.
        links_.emplace_back([this, link] { run(link); });
    }
}

std::int64_t CuttingProxy::allowance(Link& link, Direction d, std::int64_t more) {
    std::lock_guard lock(mutex_);
    if (after_ < 0 || d != direction_ || (!link.marked && remaining_ == 0))
        return more;
    // With after_ at 100 and 80 bytes sent, a chunk of 50 has 20 left: the link is marked, a cut
    // is counted and 20 is returned. A chunk of 20 passes whole, as reaching the limit exactly is
    // no cut.
    const std::int64_t left = after_ - link.sent[index_of(d)];
    if (more <= left)
        return more;
    if (!link.marked) {
        link.marked = true;
        if (remaining_ > 0)
            --remaining_;
        ++cuts_;
    }
    // Negative when cut() set a limit below what this connection had already passed; then nothing
    // more goes through.
    return left > 0 ? left : 0;
}

void CuttingProxy::run(std::shared_ptr<Link> link) {
    std::vector<char> buffer(64 * 1024);
    bool ended[2] = {false, false}; // Upload, Download: that side has ended its sending
    bool cut_here = false;
    while (!cut_here && !(ended[0] && ended[1])) {
        // poll() skips negative descriptors. A side that has ended would otherwise stay readable
        // and make the loop spin.
        pollfd fds[3] = {{ended[0] ? -1 : link->client, POLLIN, 0},
                         {ended[1] ? -1 : link->server, POLLIN, 0},
                         {wake_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Stopping resets open connections too, but doesn't add to cuts_, which only allowance()
        // raises.
        if (fds[2].revents) {
            cut_here = true;
            break;
        }
        for (int side = 0; side < 2 && !cut_here; ++side) {
            if (!fds[side].revents)
                continue;
            const int from = side == 0 ? link->client : link->server;
            const int to = side == 0 ? link->server : link->client;
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // An orderly end passes on as one, so that the other side reads all before it.
                ended[side] = true;
                ::shutdown(to, SHUT_WR);
                // A failed read, such as a reset by one peer, is passed on as a reset instead of
                // an orderly end.
                if (n < 0)
                    cut_here = true;
                continue;
            }
            const Direction d = side == 0 ? Direction::Upload : Direction::Download;
            const std::int64_t pass = allowance(*link, d, n);
            if (pass > 0 && !write_all(to, buffer.data(), static_cast<std::size_t>(pass))) {
                cut_here = true;
                break;
            }
            link->sent[index_of(d)] += pass;
            (d == Direction::Upload ? passed_up_ : passed_down_) += pass;
            // A shortened chunk is how allowance() orders the cut; the permitted part has been
            // written by then.
            if (pass < n)
                cut_here = true;
        }
    }
    if (cut_here) {
        reset(link->client);
        reset(link->server);
    } else {
        ::close(link->client);
        ::close(link->server);
    }
}

} // namespace tandrel::test
