#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "accounts/rate_limiter.h"

// Accounts and devices: sign-up with an e-mailed code, sign-in, password reset, and the
// device calls. Each operation takes already type-checked request members, returns the JSON
// answer, and throws ApiError for what it refuses.
namespace tandrel::server {

class Store;
class Secrets;
class Pki;
class Mailer;
class BrokerAccounts;

// How long codes live and how much hammering is tolerated.
struct AccountPolicy {
    std::int64_t code_lifetime_s = 15 * 60;
    int code_max_wrong = 5;
    std::size_t min_password = 8;
    std::size_t max_password = 1024;
    std::size_t max_devices = 100;
    std::size_t failed_sign_ins_per_email = 5;
    std::size_t failed_sign_ins_per_address = 100;
    std::size_t mails_per_email = 5;
    std::size_t mails_per_address = 50;
    std::chrono::seconds window{15 * 60};
};

// What the device calls authenticate with: all three must match one account.
struct DeviceLogin {
    std::string email;
    std::string username;
    std::string password; // the MQTT password
};

class AccountService {
public:
    using Clock = std::function<std::int64_t()>; // seconds since the epoch

    AccountService(Store& store, Secrets& secrets, Pki& pki, Mailer& mailer,
                   AccountPolicy policy = {}, Clock clock = {});

    // The broker side of accounts; until it is set, accounts get their broker login only at
    // the broker's next start.
    void set_broker(BrokerAccounts* broker) { broker_ = broker; }

    nlohmann::json sign_up_request(const std::string& first_name, const std::string& last_name,
                                   const std::string& email, const std::string& password,
                                   const std::string& client);
    nlohmann::json sign_up_verify(const std::string& email, const std::string& code,
                                  const std::string& client);
    nlohmann::json sign_in(const std::string& email, const std::string& password,
                           const std::string& client);
    nlohmann::json reset_request(const std::string& email, const std::string& client);
    nlohmann::json update_password(const std::string& email, const std::string& code,
                                   const std::string& password, const std::string& client);

    nlohmann::json register_device(const DeviceLogin& login, const std::string& operating_system,
                                   const std::string& client);
    nlohmann::json set_device_alias(const DeviceLogin& login, const std::string& device_id,
                                    const std::string& alias, const std::string& client);
    nlohmann::json get_devices(const DeviceLogin& login, const std::string& client);
    nlohmann::json remove_device(const DeviceLogin& login, const std::string& device_id,
                                 const std::string& client);

    // Every account's broker user name and MQTT password, for the broker's start.
    std::vector<std::pair<std::string, std::string>> broker_logins();

    // The form in which e-mail addresses are compared and stored: trimmed, ASCII lower case.
    static std::string normalize_email(const std::string& email);

private:
    std::int64_t account_for(const DeviceLogin& login, const std::string& client);
    nlohmann::json credential_bundle(const std::string& username, const std::string& mqtt_password);
    void check_mail_limits(const std::string& email, const std::string& client);
    std::string valid_email(const std::string& email) const;
    void check_password_policy(const std::string& password) const;
    std::string unseal_mqtt_password(const std::string& sealed) const;

    Store& store_;
    Secrets& secrets_;
    Pki& pki_;
    Mailer& mailer_;
    BrokerAccounts* broker_ = nullptr;
    AccountPolicy policy_;
    Clock clock_;
    std::string dummy_hash_; // verified against for unknown e-mails, so both take as long
    RateLimiter failed_by_email_;
    RateLimiter failed_by_address_;
    RateLimiter mails_by_email_;
    RateLimiter mails_by_address_;
};

} // namespace tandrel::server
