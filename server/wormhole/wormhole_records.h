#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Wormholes and their member devices as the database keeps them. Every read takes the time, so
// that a wormhole past its expiry is gone for every caller even before the sweep deletes it.
namespace tandrel::server {

class Database;

// A channel that devices of several accounts share until `expires_at` (seconds since the
// epoch); its members are devices, and an account takes part through them.
struct Wormhole {
    std::string id;
    std::string topic;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};

struct WormholeMember {
    std::string device_id;
    std::int64_t account_id = 0;
};

class WormholeRecords {
public:
    explicit WormholeRecords(Database& db) : db_(db) {}

    // False when the ID or the topic is taken.
    bool insert_wormhole(const Wormhole& w);
    // The wormhole while it lives (expires after `now`).
    std::optional<Wormhole> wormhole(const std::string& id, std::int64_t now);
    void delete_wormhole(const std::string& id);
    // Closes the wormholes that no device is in any more (their last members' account went).
    void delete_unjoined();
    // False when the device is a member already (or was not one, for the removal), or when the
    // device or the wormhole is gone.
    bool add_member(const std::string& wormhole_id, const std::string& device_id, std::int64_t at);
    bool remove_member(const std::string& wormhole_id, const std::string& device_id);
    // In the order in which they joined.
    std::vector<WormholeMember> members(const std::string& wormhole_id);
    // Live wormholes that a device of this account is in. Inside a transaction the account
    // stays locked until it ends (AccountRecords::lock_account).
    std::size_t count(std::int64_t account_id, std::int64_t now);
    // Whether both devices are members of one live wormhole.
    bool shared(const std::string& device_a, const std::string& device_b, std::int64_t now);
    // (broker user name, topic) for every account with a device in a live wormhole, sorted by
    // bytes.
    std::vector<std::pair<std::string, std::string>> topics(std::int64_t now);
    // Deletes the wormholes expired by `now` with their members; how many there were.
    std::size_t delete_expired(std::int64_t now);

private:
    Database& db_;
};

} // namespace tandrel::server
