#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QString>

namespace tandrel {

// What a call on a CallQueue came to: its value, or the failure it threw. get() hands back the
// value or throws that failure again, so a handler's next steps keep their try/catch shape.
template <typename R> class CallResult {
public:
    static CallResult value(R v) {
        CallResult r;
        r.value_.emplace(std::move(v));
        return r;
    }
    static CallResult failure(std::exception_ptr e) {
        CallResult r;
        r.failure_ = std::move(e);
        return r;
    }
    R& get() {
        if (failure_)
            std::rethrow_exception(failure_);
        return *value_;
    }
    bool failed() const { return bool(failure_); }

private:
    std::optional<R> value_;
    std::exception_ptr failure_;
};

// The value of a call that returns nothing.
struct Done {};

// Runs blocking calls (the service, the remote configuration, the credential store) one after
// another, in the order asked, on a thread of its own, and hands each result to a step that
// runs on the GUI thread: the window never waits on the network or the keyring.
//
// The thread is detached and shares nothing with the queue but a small state: destroying the
// queue (the window going) drops every result still to come and every call not yet started,
// and sets abort_flag(), which the service client watches to call off the call under way. A
// call that cannot be called off (the keyring's) finishes on its own; whatever it uses must
// be held by the call itself (a shared pointer), never borrowed from the window.
class CallQueue : public QObject {
    Q_OBJECT

public:
    explicit CallQueue(const QString& name, QObject* parent = nullptr);
    ~CallQueue() override;

    // work() runs on the queue's thread; then(CallResult<R>) on the queue's (GUI) thread, after
    // the calls asked before it, unless the queue has gone by then.
    template <typename Work, typename Then> void run(Work work, Then then) {
        using Raw = std::invoke_result_t<Work&>;
        using R = std::conditional_t<std::is_void_v<Raw>, Done, Raw>;
        auto outcome = std::make_shared<std::optional<CallResult<R>>>();
        post(
            [work = std::move(work), outcome]() mutable {
                try {
                    if constexpr (std::is_void_v<Raw>) {
                        work();
                        *outcome = CallResult<R>::value(Done{});
                    } else {
                        *outcome = CallResult<R>::value(work());
                    }
                } catch (...) {
                    *outcome = CallResult<R>::failure(std::current_exception());
                }
            },
            [then = std::move(then), outcome]() mutable { then(std::move(**outcome)); });
    }

    // Calls asked for whose result step has not run yet.
    int under_way() const { return under_way_; }

    // Set once the queue goes; lives as long as the calls that may read it.
    std::shared_ptr<const std::atomic<bool>> abort_flag() const;

private:
    struct State;
    static void serve(const std::shared_ptr<State>& state);
    void post(std::function<void()> work, std::function<void()> then);

    std::shared_ptr<State> state_;
    int under_way_ = 0;
};

} // namespace tandrel
