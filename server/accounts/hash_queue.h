#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// Argon2id takes tens of milliseconds and 64 MiB per run, on purpose. A burst of requests that
// each hash would, unbounded, hold every request thread and the machine's memory; so at most
// `running` hashes run at once, at most `waiting` more wait for a turn, and a request beyond
// that is refused at once with 503 (the service is busy, the client did nothing wrong).
//
// The places are shared fairly between client networks: a request from a network with nothing
// running or waiting may take the waiting place of a request from a network that has another
// hash running or waiting (which is then refused), and a free turn goes first to a waiting
// request whose network has no hash running. One network's flood thus costs the others at most
// one hash's wait.
namespace tandrel::server {

class HashQueue {
public:
    HashQueue(std::size_t running, std::size_t waiting);

    // Runs `work` (one hash or one verification) in its turn, for a request from `network`
    // (client_network); throws ApiError 503 without running it when the queue is full.
    template <typename Work> auto run(const std::string& network, Work&& work) {
        Turn turn(*this, network);
        return std::forward<Work>(work)();
    }

    // Requests waiting for a turn now.
    std::size_t waiting();

private:
    class Turn {
    public:
        Turn(HashQueue& queue, const std::string& network) : queue_(queue), network_(network) {
            queue_.enter(network_);
        }
        ~Turn() { queue_.leave(network_); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        HashQueue& queue_;
        std::string network_;
    };

    struct Waiter {
        std::string network;
        bool admitted = false;
        bool displaced = false;
    };
    struct Share {
        std::size_t running = 0;
        std::size_t waiting = 0;
    };

    void enter(const std::string& network);
    void leave(const std::string& network);
    // Under the lock: hands free turns to waiting requests.
    void admit();
    void forget_if_idle(const std::string& network);

    const std::size_t max_running_;
    const std::size_t max_waiting_;
    std::size_t running_ = 0;
    std::list<Waiter*> waiters_; // oldest first
    std::unordered_map<std::string, Share> shares_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace tandrel::server
