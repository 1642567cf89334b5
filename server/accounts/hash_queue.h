#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

// Argon2id takes tens of milliseconds and 64 MiB per run, on purpose. A burst of requests that
// each hash would, unbounded, hold every request thread and the machine's memory; so at most
// `running` hashes run at once, at most `waiting` more wait for a turn, and a request beyond
// that is refused at once with 503 (the service is busy, the client did nothing wrong).
namespace tandrel::server {

class HashQueue {
public:
    HashQueue(std::size_t running, std::size_t waiting);

    // Runs `work` (one hash or one verification) in its turn; throws ApiError 503 without
    // running it when the queue is full.
    template <typename Work> auto run(Work&& work) {
        Turn turn(*this);
        return std::forward<Work>(work)();
    }

private:
    class Turn {
    public:
        explicit Turn(HashQueue& queue) : queue_(queue) { queue_.enter(); }
        ~Turn() { queue_.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        HashQueue& queue_;
    };

    void enter();
    void leave();

    const std::size_t max_running_;
    const std::size_t max_waiting_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
    std::mutex mutex_;
    std::condition_variable turn_free_;
};

} // namespace tandrel::server
