/*
 * Repeats a callback on a worker thread that waits on a condition variable between runs, so stop()
 * can cut the wait short.
 */
#include "common/periodic.h"

#include "common/log.h"

#include <exception>

namespace tandrel::server {

void Periodic::start(std::string name, std::chrono::milliseconds every,
                     std::function<void()> duty) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this, name = std::move(name), every, duty = std::move(duty)] {
        std::unique_lock lock(mutex_);
        // False means a full period passed without a stop, counted from the previous run's end.
        while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
            // Unlocked so that stop() can set the flag while the duty runs.
            lock.unlock();
            try {
                duty();
            } catch (const std::exception& e) {
                log_error(name + ": " + e.what());
            }
            lock.lock();
        }
    });
}

void Periodic::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // start() and stop() come from the owner, never from two threads at once.
    if (thread_.joinable())
        thread_.join();
}

} // namespace tandrel::server
