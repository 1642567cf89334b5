/*
 * Looks up the account, opens its sealed password and compares; each failed check ends in the same
 * 401, which does not tell which part was wrong.
 */
#include "accounts/mqtt_login.h"

#include "common/api_error.h"
#include "common/secrets.h"
#include "storage/store.h"

namespace tandrel::server {

std::int64_t account_of_mqtt_login(Store& store, Secrets& secrets, const std::string& username,
                                   const std::string& password) {
    // Names over 256 bytes skip the database.
    const auto account = username.size() <= 256 ? store.account_by_username(username) : std::nullopt;
    if (account) {
        const auto stored = secrets.open(account->mqtt_password_sealed);
        if (stored && equal_constant_time(*stored, password))
            return account->id;
    }
    throw ApiError(401, "wrong user name or password");
}

} // namespace tandrel::server
