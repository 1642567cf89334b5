#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A duty run now and then on a thread of its own (the sweeps): first after one period, then
// every period, until stop() or destruction, which wait for a run under way to end. A run that
// throws is logged under the duty's name; the next one comes as planned.
namespace tandrel::server {

class Periodic {
public:
    Periodic() = default;
    ~Periodic() { stop(); }
    Periodic(const Periodic&) = delete;
    Periodic& operator=(const Periodic&) = delete;

    // Does nothing while it runs already.
    void start(std::string name, std::chrono::milliseconds every, std::function<void()> duty);
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tandrel::server
