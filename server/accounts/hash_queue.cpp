/*
 * Bounds how many callers run at once and keeps the rest in arrival order, sharing places between
 * networks. enter() takes a free turn, waits on changed_ or throws; leave() gives the turn back
 * and calls admit(), which counts the next waiter as running before that thread even wakes. The
 * counters, the waiter list and the per-network shares change only under mutex_. Each enter() that
 * returns needs one leave() with the same network, while one that throws has taken no turn.
 */
#include "accounts/hash_queue.h"

#include "common/api_error.h"
#include "common/log.h"

#include <algorithm>
#include <string>

namespace tandrel::server {

namespace {

[[noreturn]] void refuse_busy() {
    log_warn("password hashing is at its limit; a request was refused with 503");
    throw ApiError(503, "the service is busy; try again in a few seconds");
}

} // namespace

HashQueue::HashQueue(std::size_t running, std::size_t waiting)
    : max_running_(std::max<std::size_t>(running, 1)), max_waiting_(waiting) {}

// Keeps shares_ from growing with every network ever seen: an entry goes once both its counts are
// zero. Call it with the lock held.
void HashQueue::forget_if_idle(const std::string& network) {
    const auto it = shares_.find(network);
    if (it != shares_.end() && it->second.running == 0 && it->second.waiting == 0)
        shares_.erase(it);
}

void HashQueue::admit() {
    while (running_ < max_running_ && !waiters_.empty()) {
        // The oldest request of a network with nothing running, else the oldest of all.
        auto next = std::find_if(waiters_.begin(), waiters_.end(),
                                 [this](const Waiter* w) { return shares_[w->network].running == 0; });
        if (next == waiters_.end())
            next = waiters_.begin();
        Waiter* w = *next;
        waiters_.erase(next);
        Share& share = shares_[w->network];
        --share.waiting;
        ++share.running;
        ++running_;
        w->admitted = true;
    }
}

void HashQueue::enter(const std::string& network) {
    std::unique_lock lock(mutex_);
    Share& mine = shares_[network];
    if (running_ < max_running_ && waiters_.empty()) {
        ++mine.running;
        ++running_;
    } else {
        if (waiters_.size() >= max_waiting_) {
            // A newcomer network takes the place of the newest request of a network that has
            // another one running or waiting.
            auto victim = waiters_.end();
            if (mine.running == 0 && mine.waiting == 0) {
                for (auto it = waiters_.end(); it != waiters_.begin();) {
                    --it;
                    const Share& theirs = shares_[(*it)->network];
                    // Two or more means the network still has a request left after losing this
                    // one. The scan runs from the back, so its newest waiter goes.
                    if (theirs.running + theirs.waiting >= 2) {
                        victim = it;
                        break;
                    }
                }
            }
            if (victim == waiters_.end()) {
                forget_if_idle(network);
                lock.unlock();
                refuse_busy();
            }
            Waiter* displaced = *victim;
            waiters_.erase(victim);
            --shares_[displaced->network].waiting;
            displaced->displaced = true;
            changed_.notify_all();
        }
        // Lives on this thread's stack. Whoever sets one of its flags has already taken the
        // pointer out of waiters_, so none dangles on return.
        Waiter me{network};
        waiters_.push_back(&me);
        ++mine.waiting;
        changed_.wait(lock, [&me] { return me.admitted || me.displaced; });
        if (me.displaced) {
            forget_if_idle(network);
            lock.unlock();
            refuse_busy();
        }
    }
    if (log_enabled(LogLevel::Debug)) {
        std::string state("password hash started (");
        state += std::to_string(running_);
        state += " running, ";
        state += std::to_string(waiters_.size());
        state += " waiting)";
        lock.unlock();
        log_debug(state);
    }
}

void HashQueue::leave(const std::string& network) {
    {
        std::lock_guard lock(mutex_);
        // Both counts drop before admit() looks, so the freed turn is visible and this network may
        // count as having nothing running.
        --running_;
        --shares_[network].running;
        forget_if_idle(network);
        admit();
    }
    // Waiters share one condition variable, so waking a single thread could pick one whose flags
    // are unset.
    changed_.notify_all();
}

std::size_t HashQueue::waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

} // namespace tandrel::server
