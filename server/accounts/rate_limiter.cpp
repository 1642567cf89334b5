#include "accounts/rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace tandrel::server {

void RateLimiter::prune(std::deque<Clock::time_point>& events, Clock::time_point now) const {
    while (!events.empty() && now - events.front() >= window_)
        events.pop_front();
}

void RateLimiter::prune_all(Clock::time_point now) {
    for (auto it = events_.begin(); it != events_.end();) {
        prune(it->second, now);
        it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
}

bool RateLimiter::blocked(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = events_.find(key);
    if (it == events_.end())
        return false;
    prune(it->second, Clock::now());
    return it->second.size() >= limit_;
}

void RateLimiter::add(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Keys of clients that went away would otherwise stay forever.
    if (++adds_since_sweep_ >= 1024) {
        adds_since_sweep_ = 0;
        prune_all(now);
    }
    auto& events = events_[key];
    prune(events, now);
    events.push_back(now);
    if (events.size() > limit_)
        events.pop_front();
}

void RateLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    events_.erase(key);
}

std::string client_network(const std::string& address) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
        return address.substr(0, INET6_ADDRSTRLEN);
    static constexpr unsigned char V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(bytes.begin(), bytes.begin() + 12, V4_MAPPED)) {
        char v4[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4);
        return v4;
    }
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    char v6[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes.data(), v6, sizeof v6);
    return std::string(v6) + "/64";
}

} // namespace tandrel::server
