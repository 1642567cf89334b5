/*
 * Keeps the event times of each key in a deque, oldest first, under one mutex; blocked and add
 * drop expired times before they count or append.
 */
#include "accounts/rate_limiter.h"

#include <algorithm>

namespace tandrel::server {

// Times are in order, so the first one still inside the window ends the loop.
void MemoryRateLimiter::prune(std::deque<Clock::time_point>& events, Clock::time_point now) const {
    while (!events.empty() && now - events.front() >= window_)
        events.pop_front();
}

void MemoryRateLimiter::prune_all(Clock::time_point now) {
    for (auto it = events_.begin(); it != events_.end();) {
        prune(it->second, now);
        it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
}

bool MemoryRateLimiter::blocked(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = events_.find(key);
    if (it == events_.end())
        return false;
    prune(it->second, Clock::now());
    return it->second.size() >= limit_;
}

void MemoryRateLimiter::add(const std::string& key) {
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
    // With a limit of 3, a fourth event pushes out the first, so the block lasts until the second
    // expires.
    if (events.size() > limit_)
        events.pop_front();
}

void MemoryRateLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    events_.erase(key);
}

} // namespace tandrel::server
