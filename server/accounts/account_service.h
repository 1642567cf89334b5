#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_records.h"
#include "accounts/hash_queue.h"
#include "accounts/rate_limiter.h"
#include "common/device_login.h"

// Accounts and devices: sign-up with an e-mailed code, sign-in, password reset, and the
// device calls. Each operation takes already type-checked request members, returns the JSON
// answer, and throws ApiError for what it refuses.
namespace tandrel::server {

class BrokerOutbox;
class Database;
class Secrets;
class Pki;
class Mailer;
struct Mail;
class BrokerAccounts;

// How long codes live and how much hammering is tolerated. Client addresses are counted by
// network (client_network: an IPv6 /64, an IPv4 address).
struct AccountPolicy {
    std::int64_t code_lifetime_s = 15 * 60;
    int code_max_wrong = 5; // per code; a new code starts again
    // Wrong codes for one e-mail address from one network across all its codes, kept in the
    // database, so that a stream of new codes does not make a stream of guesses. Never per
    // address alone: strangers would spend it and lock the owner out of the reset.
    std::size_t wrong_codes_per_email_and_network = 10;
    std::int64_t wrong_codes_window_s = 24 * 60 * 60;
    std::size_t min_password = 8;
    std::size_t max_password = 1024;
    std::size_t max_devices = 100;
    // Failed sign-ins of one address from one network; the right password from another network
    // still signs in, so nobody can lock a user out from afar.
    std::size_t failed_sign_ins_per_email_and_network = 5;
    // Failed sign-ins, wrong codes and wrong device logins from one network, whatever address.
    std::size_t failures_per_network = 100;
    std::size_t mails_per_email_and_network = 5;
    // A bound on what any number of networks can have mailed to one address. Beyond it each
    // wider network (an IPv4 address, an IPv6 /48) still gets one code per window, so that
    // strangers who fill it cannot keep the owner's own request from a code.
    std::size_t mails_per_email = 20;
    std::size_t mails_per_network = 50;
    std::chrono::seconds window{15 * 60};
    // Argon2id runs at once (each takes 64 MiB and a core) and requests that may wait for one.
    // Few wait, so that requests which need no hash still find a free request thread.
    std::size_t hashes_running = 2;
    std::size_t hashes_waiting = 4;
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

    // Changes the broker must hear of are recorded in `outbox`, which tells it again when it
    // misses them.
    AccountService(Database& db, BrokerOutbox& outbox, Secrets& secrets, Pki& pki, Mailer& mailer,
                   AccountPolicy policy = {}, Clock clock = {});

    // The broker side of accounts; until it is set, accounts get their broker login only at
    // the broker's next start.
    void set_broker(BrokerAccounts* broker) { broker_ = broker; }

    // `requester`: the secret of the requesting client's cookie, which the route sets; a code
    // verifies only a request made with the same secret, or without one only while that
    // request is the only one waiting for the address.
    nlohmann::json sign_up_request(const std::string& first_name, const std::string& last_name,
                                   const std::string& email, const std::string& password,
                                   const std::string& client, const std::string& requester = {});
    nlohmann::json sign_up_verify(const std::string& email, const std::string& code,
                                  const std::string& client, const std::string& requester = {});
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

    // The check of the device calls' login, for the other domains' calls too (the relay, the
    // wormholes): a wrong one counts against the client's network like a wrong code or
    // sign-in, and ApiError 429 follows once the network has too many.
    const DeviceLoginCheck& device_logins() const { return device_logins_; }

    // Every account's broker user name and MQTT password, for the broker's start.
    std::vector<std::pair<std::string, std::string>> broker_logins();

    // Sign-ins and verifications waiting for a turn to hash.
    std::size_t hashes_waiting() { return hashing_.waiting(); }

    // The form in which e-mail addresses are compared and stored: trimmed, ASCII lower case.
    static std::string normalize_email(const std::string& email);

private:
    enum class CodeResult { Ok, Missing, Locked, Wrong, Exhausted, Ambiguous };
    struct CodeMatch;

    std::int64_t account_for(const DeviceLogin& login, const std::string& client);
    // `change`: the record of a new login waiting for the broker (0: none).
    nlohmann::json credential_bundle(const std::string& username, const std::string& mqtt_password,
                                     std::int64_t change = 0);
    // Whether a code may be mailed, and counting it once it has been.
    void check_mail_limits(const std::string& email, const std::string& client);
    void count_mail(const std::string& email, const std::string& client);
    // ApiError 503 when the mail could not be handed over, logged as an error.
    void send_code_mail(const Mail& mail, const char* what);
    void refuse_blocked_network(const std::string& network);
    void wrong_device_login(const std::string& client);
    CodeMatch find_code(CodeKind kind, const std::string& email, const std::string& code,
                        const std::string& requester, std::int64_t now);
    CodeMatch try_code(CodeKind kind, const std::string& email, const std::string& code,
                       const std::string& requester, const std::string& network,
                       std::int64_t now);
    void refuse_unless_taken(CodeResult result, const char* what, const std::string& network);
    std::string valid_email(const std::string& email) const;
    void check_password_policy(const std::string& password) const;
    std::string unseal_mqtt_password(const std::string& sealed) const;

    Database& db_;
    AccountRecords records_;
    BrokerOutbox& outbox_;
    Secrets& secrets_;
    Pki& pki_;
    Mailer& mailer_;
    BrokerAccounts* broker_ = nullptr;
    AccountPolicy policy_;
    Clock clock_;
    std::string dummy_hash_; // verified against for unknown e-mails, so both take as long
    HashQueue hashing_;
    // Counted where every server that shares the database sees them (make_rate_limiter).
    std::unique_ptr<RateLimiter> failed_sign_ins_; // key: e-mail and network
    std::unique_ptr<RateLimiter> failures_by_network_;
    std::unique_ptr<RateLimiter> mails_by_email_and_network_;
    std::unique_ptr<RateLimiter> mails_by_email_;
    std::unique_ptr<RateLimiter> mails_beyond_email_limit_; // key: e-mail and wider network
    std::unique_ptr<RateLimiter> mails_by_network_;
    DeviceLoginCheck device_logins_;
};

} // namespace tandrel::server
