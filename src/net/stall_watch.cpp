/*
 * Decides from successive byte counts whether a transfer has stalled, and puts a time limit into
 * words.
 */
#include "net/stall_watch.h"

namespace tandrel {

bool StallWatch::stalled(bool connected, std::int64_t moved) {
    const auto now = Clock::now();
    if (!connected) {
        last_change_ = now;
        return false;
    }
    // The initial -1 matches no byte count, so the first connected call restarts the clock even at
    // 0 bytes.
    if (moved != last_seen_) {
        last_seen_ = moved;
        last_change_ = now;
        return false;
    }
    if (now - last_change_ >= limit_) {
        fired_ = true;
        return true;
    }
    return false;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

} // namespace tandrel
