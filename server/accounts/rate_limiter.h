#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tandrel::server {

// Counts events per key (an e-mail address, a client address) in a sliding window; a key that
// reached the limit is blocked until its oldest event leaves the window. Kept in memory: a
// restart forgets the counts, which only ever lets a client in sooner.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    bool blocked(const std::string& key);
    void add(const std::string& key);
    void clear(const std::string& key);

private:
    void prune(std::deque<Clock::time_point>& events, Clock::time_point now) const;
    void prune_all(Clock::time_point now);

    std::size_t limit_;
    Clock::duration window_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> events_;
    std::size_t adds_since_sweep_ = 0;
};

} // namespace tandrel::server
