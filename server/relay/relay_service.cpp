#include "relay/relay_service.h"

#include "common/api_error.h"
#include "accounts/account_records.h"

#include <vector>

namespace tandrel::server {

namespace {

bool device_listed(const std::vector<Device>& devices, const std::string& device_id) {
    for (const auto& d : devices)
        if (d.device_id == device_id)
            return true;
    return false;
}

} // namespace

RelayService::RelayService(RelayStore& relay, Database& db, const DeviceLoginCheck& logins,
                           SharedChannel shared)
    : relay_(relay), accounts_(db), logins_(logins), shared_(std::move(shared)) {}

std::string RelayService::create(const std::string& file_id, const std::string& sender_device_id,
                                 const std::string& receiver_device_id, const std::string& username,
                                 const std::string& password, const std::string& client) {
    if (!RelayStore::valid_file_id(file_id))
        throw ApiError(400, "file_id is not a UUID in lower case");
    const std::int64_t account = logins_.account(username, password, client);
    const auto devices = accounts_.devices(account);
    // The sender is always the login's own device; the receiver is another of its devices, or
    // a device of any account that shares a live wormhole with it.
    if (!device_listed(devices, sender_device_id) ||
        (!device_listed(devices, receiver_device_id) &&
         !(shared_ && shared_(sender_device_id, receiver_device_id))))
        throw ApiError(403, "both devices must belong to this account or share a wormhole");
    return relay_.issue(account, file_id, sender_device_id, receiver_device_id);
}

void RelayService::require_device(const std::string& file_id, const std::string& token,
                                  const std::string& authorization, const std::string& client,
                                  Side side) {
    const RelayTransfer t = relay_.transfer_for(file_id, token);
    const std::int64_t account = logins_.account_of_basic(authorization, client);
    const std::string& device = side == Side::Sender ? t.sender_device_id : t.receiver_device_id;
    if (!device_listed(accounts_.devices(account), device))
        throw ApiError(403, side == Side::Sender
                                ? "only the sending device may upload this file"
                                : "only the receiving device may download this file");
}

RelayStore::Upload RelayService::begin_upload(const std::string& file_id, const std::string& token,
                                              const std::string& authorization,
                                              const std::string& client,
                                              std::optional<std::uint64_t> announced_length) {
    require_device(file_id, token, authorization, client, Side::Sender);
    return relay_.begin_upload(file_id, token, announced_length);
}

RelayStore::Upload RelayService::resume_upload(const std::string& file_id, const std::string& token,
                                               const std::string& authorization,
                                               const std::string& client, std::uint64_t offset) {
    require_device(file_id, token, authorization, client, Side::Sender);
    return relay_.resume_upload(file_id, token, offset);
}

RelayStore::Held RelayService::held_bytes(const std::string& file_id, const std::string& token,
                                          const std::string& authorization,
                                          const std::string& client) {
    require_device(file_id, token, authorization, client, Side::Sender);
    return relay_.held_bytes(file_id, token);
}

RelayStore::Download RelayService::open_download(const std::string& file_id,
                                                 const std::string& token,
                                                 const std::string& authorization,
                                                 const std::string& client) {
    require_device(file_id, token, authorization, client, Side::Receiver);
    return relay_.open_download(file_id, token);
}

} // namespace tandrel::server
