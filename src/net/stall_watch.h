#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tandrel {

// The stall limit of one libcurl transfer, run from its progress callback. libcurl's LOW_SPEED
// options average the rate over several seconds, so a stall right after some bytes is noticed
// late; this watch fires exactly when no byte has moved for the limit. Until the connection is
// set up the connect limit alone applies, so the watch only starts counting then.
class StallWatch {
public:
    explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

    // connected: libcurl has set the connection up (its pretransfer time is known);
    // moved: every byte moved so far in either direction. True when the transfer should be
    // aborted; fired() remembers it so the caller can tell a stall from other aborts.
    bool stalled(bool connected, std::int64_t moved);

    bool fired() const { return fired_; }
    std::chrono::milliseconds limit() const { return limit_; }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds limit_;
    std::int64_t last_seen_ = -1;
    Clock::time_point last_change_ = Clock::now();
    bool fired_ = false;
};

// "60 s" or "1500 ms": how failure texts name a limit.
std::string duration_text(std::chrono::milliseconds d);

} // namespace tandrel
