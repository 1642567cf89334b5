#include "accounts/rate_limiter.h"

#include "db/database.h"

#include <algorithm>
#include <atomic>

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

namespace {

using P = SqlParam;

// Counts in rate_events, so that every server sharing the database sees every event. Times
// are the database's, so servers whose clocks differ still agree on the window. A key keeps
// at most `limit` rows: adding to a full key drops its oldest. Only a shared database (one in
// PostgreSQL) has the table.
class SharedRateLimiter final : public RateLimiter {
public:
    SharedRateLimiter(Database& db, std::string name, std::size_t limit,
                      std::chrono::seconds window)
        : db_(db), name_(std::move(name)), limit_(limit), window_s_(window.count()) {}

    bool blocked(const std::string& key) override {
        const auto r = db_.exec("SELECT count(*) FROM rate_events WHERE limiter = ? AND key = ? "
                                "AND at > clock_timestamp() - make_interval(secs => ?)",
                                {P::text(name_), P::text(key), P::number(window_s_)});
        return static_cast<std::size_t>(r.rows.at(0).number(0)) >= limit_;
    }

    void add(const std::string& key) override {
        // Keys of clients that went away would otherwise stay forever.
        if (++adds_ % 1024 == 0)
            db_.exec("DELETE FROM rate_events WHERE limiter = ? "
                     "AND at <= clock_timestamp() - make_interval(secs => ?)",
                     {P::text(name_), P::number(window_s_)});
        db_.exec("WITH older AS (DELETE FROM rate_events WHERE id IN ("
                 "SELECT id FROM rate_events WHERE limiter = ? AND key = ? "
                 "ORDER BY at DESC, id DESC OFFSET ?)) "
                 "INSERT INTO rate_events(limiter, key, at) VALUES(?, ?, clock_timestamp())",
                 {P::text(name_), P::text(key),
                  P::number(static_cast<std::int64_t>(limit_ > 0 ? limit_ - 1 : 0)),
                  P::text(name_), P::text(key)});
    }

    void clear(const std::string& key) override {
        db_.exec("DELETE FROM rate_events WHERE limiter = ? AND key = ?",
                 {P::text(name_), P::text(key)});
    }

private:
    Database& db_;
    std::string name_;
    std::size_t limit_;
    std::int64_t window_s_;
    std::atomic<std::size_t> adds_{0};
};

} // namespace

std::unique_ptr<RateLimiter> make_rate_limiter(Database& db, const std::string& name,
                                               std::size_t limit, std::chrono::seconds window) {
    if (db.shared())
        return std::make_unique<SharedRateLimiter>(db, name, limit, window);
    // Nobody else uses the database: the counts of this process are all there are.
    return std::make_unique<MemoryRateLimiter>(limit, window);
}

} // namespace tandrel::server
