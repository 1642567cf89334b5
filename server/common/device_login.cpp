/*
 * Checks a device's login against the stored accounts and yields the account's id, or throws
 * ApiError 401. A Basic header is first split by basic_login, then takes the same path as a user
 * name and password given directly. A login that does not match ends in refuse, which reports the
 * client to the callback, if one is set; a missing or malformed header throws without that report.
 */
#include "common/device_login.h"

#include "common/api_error.h"
#include "common/secrets.h"
#include "accounts/account_records.h"

#include <sodium.h>

#include <cctype>

namespace tandrel::server {

namespace {

// Longer input is treated as an unknown account, without a database lookup.
constexpr std::size_t MAX_USERNAME_INPUT = 256;
constexpr std::size_t MAX_EMAIL_INPUT = 320;

// The stored password is sealed, so it is opened first; when that yields nothing, the login counts
// as wrong.
bool password_matches(Secrets& secrets, const Account& account, const std::string& password) {
    const auto stored = secrets.open(account.mqtt_password_sealed);
    return stored && equal_constant_time(*stored, password);
}

} // namespace

DeviceLoginCheck::DeviceLoginCheck(Database& db, Secrets& secrets, WrongLogin wrong_login)
    : db_(db), secrets_(secrets), wrong_login_(std::move(wrong_login)) {}

// Must not return: the callers dereference the account right after it, even when none was found.
void DeviceLoginCheck::refuse(const std::string& client, const char* message) const {
    if (wrong_login_)
        wrong_login_(client);
    throw ApiError(401, message);
}

std::int64_t DeviceLoginCheck::account(const std::string& username, const std::string& password,
                                       const std::string& client) const {
    const auto account =
        username.size() <= MAX_USERNAME_INPUT ? AccountRecords(db_).account_by_username(username) : std::nullopt;
    // An unknown name and a wrong password get the same message, so its text does not tell which
    // names exist.
    if (!account || !password_matches(secrets_, *account, password))
        refuse(client, "wrong user name or password");
    return account->id;
}

std::int64_t DeviceLoginCheck::account(const std::string& email, const std::string& username,
                                       const std::string& password,
                                       const std::string& client) const {
    const auto account = !email.empty() && email.size() <= MAX_EMAIL_INPUT
                             ? AccountRecords(db_).account_by_email(email)
                             : std::nullopt;
    if (!account || !equal_constant_time(account->username, username) ||
        !password_matches(secrets_, *account, password))
        refuse(client, "wrong e-mail address, user name or password");
    return account->id;
}

std::int64_t DeviceLoginCheck::account_of_basic(const std::string& authorization,
                                                const std::string& client) const {
    const auto login = basic_login(authorization);
    if (!login)
        throw ApiError(401, "the device's login is missing");
    return account(login->first, login->second, client);
}

std::optional<std::pair<std::string, std::string>> basic_login(const std::string& authorization) {
    constexpr std::size_t SCHEME = 6; // "Basic "
    if (authorization.size() <= SCHEME || authorization.size() > 4096)
        return std::nullopt;
    std::string scheme = authorization.substr(0, SCHEME);
    // The scheme matches in any letter case, so "BASIC " works too.
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "basic ")
        return std::nullopt;
    std::size_t start = SCHEME;
    while (start < authorization.size() && authorization[start] == ' ')
        ++start;
    const std::string encoded = authorization.substr(start);
    // Base64 never decodes to more bytes than it has characters, so this size is enough: "YTpi"
    // (4) gives "a:b" (3). The resize below trims the rest.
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
    // The first colon separates, so a password may contain colons: "ann:x:y" gives "ann" and
    // "x:y".
    const auto colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

} // namespace tandrel::server
