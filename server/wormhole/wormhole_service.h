#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "accounts/rate_limiter.h"
#include "common/device_login.h"
#include "common/periodic.h"
#include "wormhole/wormhole_records.h"

// Wormholes: short-lived channels whose members are devices of any accounts. A device of an
// account opens one and gets an ID to pass on by word of mouth; devices that are given the ID
// join it. Every member's account may use the wormhole's MQTT topic at the broker, and two
// member devices may send each other files through the relay, until the wormhole expires or
// the account's last member device leaves it.
namespace tandrel::server {

class BrokerOutbox;
class Database;

struct WormholePolicy {
    // A longer time to live asked for is cut to this.
    std::int64_t max_ttl_minutes = 60;
    std::size_t max_members = 20;
    // Live wormholes that one account's devices are in at once.
    std::size_t max_per_account = 20;
    // Joins with an ID that names no live wormhole, per account and per client network
    // (client_network). With 31^10 IDs, 960 guesses a day find one given live wormhole with a
    // chance of about 10^-12, and a mistyped ID can still be corrected several times.
    std::size_t failed_joins_per_account = 10;
    std::size_t failed_joins_per_network = 20;
    std::chrono::seconds window{15 * 60};
    // How often expired wormholes are deleted and their topics taken back at the broker.
    std::chrono::seconds sweep_every{10};
};

// The letters of wormhole IDs: upper case, without 0, O, 1, I and L, which people confuse when
// they read an ID aloud or type it from another screen.
inline constexpr std::string_view WORMHOLE_ID_LETTERS = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// 31 letters, so ten of them carry 49.5 random bits.
inline constexpr std::size_t WORMHOLE_ID_LENGTH = 10;
// Wormhole topics: this prefix and 128 random bits in hexadecimal, apart from the user topics.
inline constexpr const char* WORMHOLE_TOPIC_PREFIX = "tandrel/wormholes/";

class WormholeService {
public:
    using Clock = std::function<std::int64_t()>; // seconds since the epoch

    // A wrong login counts as `logins` counts it. Membership changes the broker must hear of
    // are recorded in `outbox` and told through it (BrokerOutbox::tell_topics), which tells the
    // broker again when it misses them.
    WormholeService(Database& db, BrokerOutbox& outbox, const DeviceLoginCheck& logins,
                    WormholePolicy policy = {}, Clock clock = {});
    ~WormholeService();
    WormholeService(const WormholeService&) = delete;
    WormholeService& operator=(const WormholeService&) = delete;

    // Each call authenticates with the account's broker user name and MQTT password, returns
    // the JSON answer and throws ApiError for what it refuses. `client` is the remote address.
    nlohmann::json create(const std::string& username, const std::string& password,
                          const std::string& device_id, const nlohmann::json& ttl_minutes,
                          const std::string& client);
    nlohmann::json join(const std::string& username, const std::string& password,
                        const std::string& wormhole_id, const std::string& device_id,
                        const std::string& client);
    nlohmann::json leave(const std::string& username, const std::string& password,
                         const std::string& wormhole_id, const std::string& device_id,
                         const std::string& client);
    nlohmann::json members(const std::string& username, const std::string& password,
                           const std::string& wormhole_id, const std::string& client);

    // Whether the two devices are members of one live wormhole (the relay's question).
    bool shared(const std::string& device_a, const std::string& device_b);
    // (broker user name, topic) of every account in a live wormhole, for the broker's start.
    std::vector<std::pair<std::string, std::string>> shared_topics();

    // Deletes the expired wormholes and brings the broker's topics in line with the database
    // (also taking back the topics of devices removed meanwhile).
    void sweep();
    void start_sweeping();
    void stop_sweeping();

private:
    std::int64_t now() const;
    std::int64_t account_device(const std::string& username, const std::string& password,
                                const std::string& device_id, const std::string& client);
    // As `viewer` (an account) sees it: the aliases of its own member devices, no more.
    nlohmann::json answer(const std::string& wormhole_id, std::int64_t viewer);

    Database& db_;
    WormholeRecords records_;
    BrokerOutbox& outbox_;
    const DeviceLoginCheck& logins_;
    WormholePolicy policy_;
    Clock clock_;
    std::unique_ptr<RateLimiter> failed_joins_by_account_;
    std::unique_ptr<RateLimiter> failed_joins_by_network_;

    std::mutex mutex_; // one membership change and its broker update at a time

    Periodic sweeper_;
};

} // namespace tandrel::server
