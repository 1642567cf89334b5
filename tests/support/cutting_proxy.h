#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A TCP pass-through on loopback that drops connections midway, the way a network drops a
// transfer: every connection that has passed more than a set number of bytes in one direction
// is reset on both sides, until a set number of connections has been cut. Smaller exchanges
// (a HEAD, a configuration fetch) pass whole. It runs on threads of its own, so it passes
// traffic while the test thread waits in a blocking call.
//
//   CuttingProxy proxy(server.https_port());
//   proxy.cut(CuttingProxy::Direction::Download, 16 << 20, 3);
//   ... transfers through 127.0.0.1:proxy.port() ...
namespace tandrel::test {

class CuttingProxy {
public:
    enum class Direction { Upload, Download }; // client to server, server to client

    // Listens on a free loopback port and passes connections on to 127.0.0.1:target_port.
    explicit CuttingProxy(int target_port);
    ~CuttingProxy(); // stop()
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    bool ok() const { return listener_ >= 0; }
    int port() const { return port_; }

    // From now on, a connection is cut once it has passed more than `after_bytes` in
    // `direction`, for the next `connections` connections that get that far (-1: every one).
    void cut(Direction direction, std::int64_t after_bytes, int connections);
    // Passes everything whole again.
    void pass_all();

    int cuts() const { return cuts_; }
    // Bytes passed in this direction, over every connection so far.
    std::int64_t passed(Direction direction) const;

    // Closes the port and every connection, and waits for the threads.
    void stop();

private:
    struct Link;
    void accept_loop();
    void run(std::shared_ptr<Link> link);
    // Whether this connection, having passed `sent` bytes in `d`, may pass `more`; how many.
    std::int64_t allowance(Link& link, Direction d, std::int64_t more);

    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    int wake_ = -1; // an eventfd that ends the loops
    std::thread acceptor_;

    mutable std::mutex mutex_;
    Direction direction_ = Direction::Download;
    std::int64_t after_ = -1; // -1: no cutting
    int remaining_ = 0;       // cuts still to come; -1: unlimited
    std::atomic<int> cuts_{0};
    std::atomic<std::int64_t> passed_up_{0}, passed_down_{0};
    std::vector<std::thread> links_;
};

} // namespace tandrel::test
