#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tandrel::server {

class Database;

// Counts events per key (an e-mail address, a client address) in a sliding window; a key that
// reached the limit is blocked until its oldest event leaves the window. Events added while a
// key is blocked keep it blocked: only the newest `limit` events count.
class RateLimiter {
public:
    virtual ~RateLimiter() = default;
    virtual bool blocked(const std::string& key) = 0;
    virtual void add(const std::string& key) = 0;
    virtual void clear(const std::string& key) = 0;
};

// The counts of one process, in memory: a restart forgets them, which only ever lets a client
// in sooner. Enough while one server holds the database.
class MemoryRateLimiter final : public RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    MemoryRateLimiter(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    bool blocked(const std::string& key) override;
    void add(const std::string& key) override;
    void clear(const std::string& key) override;

private:
    void prune(std::deque<Clock::time_point>& events, Clock::time_point now) const;
    void prune_all(Clock::time_point now);

    std::size_t limit_;
    Clock::duration window_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> events_;
    std::size_t adds_since_sweep_ = 0;
};

// A limiter whose counts every server that shares `db` sees: in the database when others share
// it, in memory when this server has it to itself. `name` tells the limiters of one database
// apart.
std::unique_ptr<RateLimiter> make_rate_limiter(Database& db, const std::string& name,
                                               std::size_t limit, std::chrono::seconds window);

} // namespace tandrel::server
