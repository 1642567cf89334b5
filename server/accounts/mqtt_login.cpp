/*
 * Checks a broker user name and MQTT password against the stored account, and splits a Basic
 * authorization header into such a pair. The two functions are independent: one reads the records
 * and opens the sealed password, the other only parses text.
 */
#include "accounts/mqtt_login.h"

#include "common/api_error.h"
#include "common/secrets.h"
#include "accounts/account_records.h"

#include <sodium.h>

#include <cctype>

namespace tandrel::server {

std::int64_t account_of_mqtt_login(Database& db, Secrets& secrets, const std::string& username,
                                   const std::string& password) {
    // An overlong name never reaches the database and is treated like an unknown one.
    const auto account = username.size() <= 256 ? AccountRecords(db).account_by_username(username) : std::nullopt;
    if (account) {
        const auto stored = secrets.open(account->mqtt_password_sealed);
        if (stored && equal_constant_time(*stored, password))
            return account->id;
    }
    // An unknown name, a stored password that does not open and a wrong password end in the same
    // answer, so the reply does not tell which it was.
    throw ApiError(401, "wrong user name or password");
}

std::optional<std::pair<std::string, std::string>> basic_login(const std::string& authorization) {
    constexpr std::size_t SCHEME = 6; // "Basic "
    if (authorization.size() <= SCHEME || authorization.size() > 4096)
        return std::nullopt;
    std::string scheme = authorization.substr(0, SCHEME);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "basic ")
        return std::nullopt;
    std::size_t start = SCHEME;
    while (start < authorization.size() && authorization[start] == ' ')
        ++start;
    const std::string encoded = authorization.substr(start);
    // Base64 turns four characters into at most three bytes, so a buffer as long as the input is
    // enough.
    std::string decoded(encoded.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                          encoded.data(), encoded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    decoded.resize(length);
    // No account's name or password holds U+0000, and no database could look one up.
    if (decoded.find('\0') != std::string::npos)
        return std::nullopt;
    // Split at the first colon, so a password may contain more: "u:a:b" gives "u" and "a:b".
    const auto colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

} // namespace tandrel::server
