#include "gui/call_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tandrel {

// What the queue and its thread share. `owner` is cleared, under the lock, when the queue
// goes: the thread posts a result only while it is set, so it never posts to a freed object.
struct CallQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> calls;
    CallQueue* owner = nullptr;
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};

CallQueue::CallQueue(const QString& name, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
    setObjectName(name);
    state_->owner = this;
    std::thread([state = state_] { serve(state); }).detach();
}

CallQueue::~CallQueue() {
    std::lock_guard lock(state_->mutex);
    state_->owner = nullptr;
    *state_->closing = true;
    // Calls not yet started are dropped here, on the GUI thread, with what they captured.
    state_->calls.clear();
    state_->wake.notify_all();
}

std::shared_ptr<const std::atomic<bool>> CallQueue::abort_flag() const {
    return state_->closing;
}

void CallQueue::post(std::function<void()> work, std::function<void()> then) {
    ++under_way_;
    std::lock_guard lock(state_->mutex);
    state_->calls.emplace_back(std::move(work), std::move(then));
    state_->wake.notify_one();
}

void CallQueue::serve(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> work;
        std::function<void()> then;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return !state->calls.empty() || !state->owner; });
            if (!state->owner)
                return;
            work = std::move(state->calls.front().first);
            then = std::move(state->calls.front().second);
            state->calls.pop_front();
        }
        work();
        work = nullptr;
        std::lock_guard lock(state->mutex);
        CallQueue* owner = state->owner;
        if (!owner)
            return; // `then` is dropped with this thread's frame
        // Delivered through the queue's own event queue: a queue deleted before it runs takes
        // the posted step with it.
        QMetaObject::invokeMethod(
            owner,
            [owner, then = std::move(then)]() mutable {
                // Counted off first: the step may ask for the next call, or end the window.
                --owner->under_way_;
                then();
            },
            Qt::QueuedConnection);
    }
}

} // namespace tandrel
