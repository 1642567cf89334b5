#pragma once

#include "accounts/account_records.h"
#include "common/device_login.h"
#include "relay/relay_store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Who may use the relay for what: a device login gets a token for two of its account's
// devices, or for one of them and a device that shares a wormhole with it; a transfer's upload
// is opened only by the login of its sender device's account, its download only by that of its
// receiver's. The tokens, the transfers' states and their bytes are the RelayStore's.
namespace tandrel::server {

class Database;

// Whether two devices (the login's own, then another account's) share a live wormhole.
using SharedChannel = std::function<bool(const std::string& sender, const std::string& receiver)>;

class RelayService {
public:
    // A wrong login counts as `logins` counts it.
    RelayService(RelayStore& relay, Database& db, const DeviceLoginCheck& logins,
                 SharedChannel shared = {});

    // A fresh token. ApiError 400 for a malformed file ID, 401 for a wrong login, 403 when the
    // devices are not the login's (the receiver: nor in a wormhole with the sender), and as
    // RelayStore::issue.
    std::string create(const std::string& file_id, const std::string& sender_device_id,
                       const std::string& receiver_device_id, const std::string& username,
                       const std::string& password, const std::string& client);

    // Each first checks the token (ApiError 403), then the device login of `authorization`, an
    // "Authorization: Basic" header value (401 without one or with a wrong one, 403 when it is
    // not the account of the transfer's sender, or for a download its receiver); then as
    // RelayStore's call of the same name. Nothing changes before both checks pass.
    RelayStore::Upload begin_upload(const std::string& file_id, const std::string& token,
                                    const std::string& authorization, const std::string& client,
                                    std::optional<std::uint64_t> announced_length);
    RelayStore::Upload resume_upload(const std::string& file_id, const std::string& token,
                                     const std::string& authorization, const std::string& client,
                                     std::uint64_t offset);
    RelayStore::Held held_bytes(const std::string& file_id, const std::string& token,
                                const std::string& authorization, const std::string& client);
    RelayStore::Download open_download(const std::string& file_id, const std::string& token,
                                       const std::string& authorization, const std::string& client);

    // The bytes of an opened upload or download.
    RelayStore& relay() { return relay_; }

private:
    enum class Side { Sender, Receiver };
    void require_device(const std::string& file_id, const std::string& token,
                        const std::string& authorization, const std::string& client, Side side);

    RelayStore& relay_;
    AccountRecords accounts_;
    const DeviceLoginCheck& logins_;
    SharedChannel shared_;
};

} // namespace tandrel::server
