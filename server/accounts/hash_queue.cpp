/*
 * Counts running and waiting callers under one mutex: enter takes a place, waits for one or
 * throws, and leave frees it and wakes one waiter.
 */
#include "accounts/hash_queue.h"

#include "common/api_error.h"
#include "common/log.h"

#include <algorithm>
#include <string>

namespace tandrel::server {

// Zero running places would leave waiters stuck forever, so 0 becomes 1; zero waiting places is
// valid.
HashQueue::HashQueue(std::size_t running, std::size_t waiting)
    : max_running_(std::max<std::size_t>(running, 1)), max_waiting_(waiting) {}

void HashQueue::enter() {
    std::unique_lock lock(mutex_);
    if (running_ >= max_running_) {
        if (waiting_ >= max_waiting_) {
            lock.unlock();
            log_warn("password hashing is at its limit; a request was refused with 503");
            throw ApiError(503, "the service is busy; try again in a few seconds");
        }
        ++waiting_;
        // A newcomer may take the freed place before the woken waiter locks, so the count is
        // tested again.
        turn_free_.wait(lock, [this] { return running_ < max_running_; });
        --waiting_;
    }
    ++running_;
    if (log_enabled(LogLevel::Debug)) {
        std::string state("password hash started (");
        state += std::to_string(running_);
        state += " running, ";
        state += std::to_string(waiting_);
        state += " waiting)";
        lock.unlock();
        log_debug(state);
    }
}

void HashQueue::leave() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    turn_free_.notify_one();
}

} // namespace tandrel::server
