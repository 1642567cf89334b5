#include "accounts/account_service.h"

#include "common/api_error.h"
#include "broker/broker_accounts.h"
#include "common/log.h"
#include "accounts/mailer.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "storage/store.h"

#include <ctime>

namespace tandrel::server {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_NAME = 200;
constexpr std::size_t MAX_CODE = 64;
constexpr std::size_t MAX_OPERATING_SYSTEM = 64;
constexpr std::size_t MAX_ALIAS = 256;
constexpr std::size_t MAX_DEVICE_ID = 64;

enum class CodeResult { Ok, Missing, Locked, Wrong };

// Inside a transaction: checks the code waiting for this address and uses it up when it is
// right. A wrong code is counted toward the lock-out.
CodeResult take_code(Store& store, const Secrets& secrets, int max_wrong, CodeKind kind,
                     const std::string& email, const std::string& code, std::int64_t now,
                     std::optional<PendingCode>& pending) {
    pending = store.code(kind, email);
    if (!pending || pending->expires_at <= now)
        return CodeResult::Missing;
    if (pending->attempts >= max_wrong)
        return CodeResult::Locked;
    if (!equal_constant_time(secrets.code_digest(code), pending->code_digest)) {
        store.count_wrong_try(kind, email);
        return CodeResult::Wrong;
    }
    store.delete_code(kind, email);
    return CodeResult::Ok;
}

// Turns a code that was not taken into the answer the client gets; a wrong code also counts
// against the address it came from. `what` names the waiting request ("sign-up", "reset").
void refuse_unless_taken(CodeResult result, const char* what, RateLimiter& failed_by_address,
                         const std::string& client) {
    switch (result) {
    case CodeResult::Missing:
        throw ApiError(400, std::string("no ") + what +
                                " is waiting for this e-mail address, or its code expired; "
                                "request a new code");
    case CodeResult::Locked:
        throw ApiError(429, "too many wrong codes; request a new code");
    case CodeResult::Wrong:
        failed_by_address.add(client);
        throw ApiError(401, "wrong code");
    case CodeResult::Ok:
        break;
    }
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

void check_length(const std::string& value, std::size_t max, const char* member) {
    if (value.size() > max)
        throw ApiError(400, std::string(member) + " is too long");
}

} // namespace

AccountService::AccountService(Store& store, Secrets& secrets, Pki& pki, Mailer& mailer,
                               AccountPolicy policy, Clock clock)
    : store_(store), secrets_(secrets), pki_(pki), mailer_(mailer), policy_(policy),
      clock_(clock ? std::move(clock) : Clock([] { return std::int64_t(std::time(nullptr)); })),
      dummy_hash_(hash_password(random_hex(16))),
      failed_by_email_(policy.failed_sign_ins_per_email, policy.window),
      failed_by_address_(policy.failed_sign_ins_per_address, policy.window),
      mails_by_email_(policy.mails_per_email, policy.window),
      mails_by_address_(policy.mails_per_address, policy.window) {}

std::string AccountService::normalize_email(const std::string& email) {
    std::string out = trim(email);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string AccountService::valid_email(const std::string& email) const {
    const std::string normalized = normalize_email(email);
    if (!is_mail_address(normalized))
        throw ApiError(400, "email is not a valid e-mail address");
    return normalized;
}

void AccountService::check_password_policy(const std::string& password) const {
    if (password.size() < policy_.min_password)
        throw ApiError(400, "the password needs at least " + std::to_string(policy_.min_password) +
                                " characters");
    if (password.size() > policy_.max_password)
        throw ApiError(400, "the password is too long");
}

std::string AccountService::unseal_mqtt_password(const std::string& sealed) const {
    auto plain = secrets_.open(sealed);
    if (!plain)
        throw std::runtime_error("an MQTT password cannot be opened with the key of the data folder");
    return *plain;
}

void AccountService::check_mail_limits(const std::string& email, const std::string& client) {
    if (mails_by_email_.blocked(email) || mails_by_address_.blocked(client))
        throw ApiError(429, "too many requests for codes; try again later");
    mails_by_email_.add(email);
    mails_by_address_.add(client);
}

json AccountService::credential_bundle(const std::string& username,
                                       const std::string& mqtt_password) {
    if (broker_)
        broker_->ensure_account(username, mqtt_password);
    const PemPair issued = pki_.issue_client(username);
    return json{{"username", username},
                {"password", mqtt_password},
                {"ca", base64(pki_.ca_pem())},
                {"cert", base64(issued.cert)},
                {"key", base64(issued.key)}};
}

json AccountService::sign_up_request(const std::string& first_name, const std::string& last_name,
                                     const std::string& email_in, const std::string& password,
                                     const std::string& client) {
    check_length(first_name, MAX_NAME, "first_name");
    check_length(last_name, MAX_NAME, "last_name");
    const std::string email = valid_email(email_in);
    check_password_policy(password);
    check_mail_limits(email, client);
    if (store_.account_by_email(email))
        throw ApiError(409, "an account with this e-mail address already exists");

    const std::string code = random_code_6_digits();
    PendingCode pending;
    pending.email = email;
    pending.code_digest = secrets_.code_digest(code);
    pending.expires_at = clock_() + policy_.code_lifetime_s;
    pending.first_name = first_name;
    pending.last_name = last_name;
    pending.password_hash = hash_password(password);
    store_.delete_expired_codes(clock_());
    store_.put_code(CodeKind::SignUp, pending);
    const auto minutes = std::to_string(policy_.code_lifetime_s / 60);
    try {
        mailer_.send({email, "Your Tandrel sign-up code",
                      // Nothing the requester typed goes into the mail: anyone can have it
                      // sent to any address.
                      "Your Tandrel sign-up code is " + code +
                          ".\n\nEnter it in Tandrel to finish signing up. It is valid for " +
                          minutes + " minutes.\nIf you did not sign up, ignore this mail.\n"});
    } catch (const std::exception& e) {
        store_.delete_code(CodeKind::SignUp, email);
        log_line(std::string("sign-up code not sent: ") + e.what());
        throw ApiError(503, "the code could not be sent; try again later");
    }
    return json{{"message", "We sent a 6-digit code to " + email +
                                ". Enter it to finish signing up; it is valid for " + minutes +
                                " minutes."}};
}

json AccountService::sign_up_verify(const std::string& email_in, const std::string& code_in,
                                    const std::string& client) {
    const std::string email = valid_email(email_in);
    check_length(code_in, MAX_CODE, "token");
    const std::string code = trim(code_in);
    const std::int64_t now = clock_();
    CodeResult result = CodeResult::Missing;
    Account account;
    bool taken = false;
    store_.transaction([&] {
        std::optional<PendingCode> pending;
        result = take_code(store_, secrets_, policy_.code_max_wrong, CodeKind::SignUp, email, code,
                           now, pending);
        if (result != CodeResult::Ok)
            return;
        if (store_.account_by_email(email)) {
            taken = true;
            return;
        }
        account.email = email;
        account.first_name = pending->first_name;
        account.last_name = pending->last_name;
        account.password_hash = pending->password_hash;
        for (int i = 0; i < 5 && account.id == 0; ++i) {
            account.username = "u" + random_hex(10);
            account.mqtt_password_sealed = secrets_.seal(random_url_safe(24));
            if (!store_.insert_account(account) && i == 4)
                throw std::runtime_error("no free user name found");
        }
        result = CodeResult::Ok;
    });
    if (taken)
        throw ApiError(409, "an account with this e-mail address already exists");
    refuse_unless_taken(result, "sign-up", failed_by_address_, client);
    log_line("account " + account.username + " created");
    return credential_bundle(account.username, unseal_mqtt_password(account.mqtt_password_sealed));
}

json AccountService::sign_in(const std::string& email_in, const std::string& password,
                             const std::string& client) {
    const std::string email = valid_email(email_in);
    if (password.size() > policy_.max_password)
        throw ApiError(400, "the password is too long");
    if (failed_by_email_.blocked(email) || failed_by_address_.blocked(client))
        throw ApiError(429, "too many failed sign-ins; try again later");
    const auto account = store_.account_by_email(email);
    const bool ok = account ? verify_password(account->password_hash, password)
                            : (verify_password(dummy_hash_, password), false);
    if (!ok) {
        failed_by_email_.add(email);
        failed_by_address_.add(client);
        throw ApiError(401, "wrong e-mail address or password");
    }
    failed_by_email_.clear(email);
    return credential_bundle(account->username, unseal_mqtt_password(account->mqtt_password_sealed));
}

json AccountService::reset_request(const std::string& email_in, const std::string& client) {
    const std::string email = valid_email(email_in);
    check_mail_limits(email, client);
    const json answer = {{"message", "If an account exists for " + email +
                                         ", a 6-digit code was sent to it."}};
    // The same answer whether or not the account exists: the reset tells nobody who has one.
    if (!store_.account_by_email(email))
        return answer;
    const std::string code = random_code_6_digits();
    PendingCode pending;
    pending.email = email;
    pending.code_digest = secrets_.code_digest(code);
    pending.expires_at = clock_() + policy_.code_lifetime_s;
    store_.delete_expired_codes(clock_());
    store_.put_code(CodeKind::Reset, pending);
    try {
        mailer_.send({email, "Your Tandrel password reset code",
                      "Your Tandrel password reset code is " + code +
                          ".\n\nIt is valid for " + std::to_string(policy_.code_lifetime_s / 60) +
                          " minutes. If you did not ask for a new password, ignore this mail.\n"});
    } catch (const std::exception& e) {
        store_.delete_code(CodeKind::Reset, email);
        log_line(std::string("reset code not sent: ") + e.what());
        throw ApiError(503, "the code could not be sent; try again later");
    }
    return answer;
}

json AccountService::update_password(const std::string& email_in, const std::string& code_in,
                                     const std::string& password, const std::string& client) {
    const std::string email = valid_email(email_in);
    check_length(code_in, MAX_CODE, "token");
    check_password_policy(password);
    const std::string code = trim(code_in);
    const std::int64_t now = clock_();
    // Hashed before the code is looked at, so that a right code is used up only together with
    // storing the new password.
    const std::string hash = hash_password(password);
    CodeResult result = CodeResult::Missing;
    store_.transaction([&] {
        const auto account = store_.account_by_email(email);
        if (!account) {
            result = CodeResult::Missing;
            return;
        }
        std::optional<PendingCode> pending;
        result = take_code(store_, secrets_, policy_.code_max_wrong, CodeKind::Reset, email, code,
                           now, pending);
        if (result == CodeResult::Ok)
            store_.set_password_hash(account->id, hash);
    });
    refuse_unless_taken(result, "reset", failed_by_address_, client);
    failed_by_email_.clear(email);
    return json{{"message", "Your password has been updated."}};
}

std::int64_t AccountService::account_for(const DeviceLogin& login, const std::string& client) {
    const std::string email = normalize_email(login.email);
    if (failed_by_email_.blocked(email) || failed_by_address_.blocked(client))
        throw ApiError(429, "too many failed attempts; try again later");
    const auto account = store_.account_by_email(email);
    bool ok = false;
    if (account && equal_constant_time(account->username, login.username)) {
        const auto stored = secrets_.open(account->mqtt_password_sealed);
        ok = stored && equal_constant_time(*stored, login.password);
    }
    if (!ok) {
        failed_by_email_.add(email);
        failed_by_address_.add(client);
        throw ApiError(401, "wrong e-mail address, user name or password");
    }
    return account->id;
}

json AccountService::register_device(const DeviceLogin& login, const std::string& operating_system,
                                     const std::string& client) {
    check_length(operating_system, MAX_OPERATING_SYSTEM, "operating_system");
    const auto account_id = account_for(login, client);
    Device device;
    device.device_id = random_uuid();
    device.operating_system = operating_system;
    bool full = false;
    store_.transaction([&] {
        if (store_.device_count(account_id) >= policy_.max_devices) {
            full = true;
            return;
        }
        store_.insert_device(account_id, device);
    });
    if (full)
        throw ApiError(409, "this account has " + std::to_string(policy_.max_devices) +
                                " devices; remove one first");
    return json{{"device_id", device.device_id}};
}

json AccountService::set_device_alias(const DeviceLogin& login, const std::string& device_id,
                                      const std::string& alias, const std::string& client) {
    check_length(device_id, MAX_DEVICE_ID, "device_id");
    check_length(alias, MAX_ALIAS, "alias");
    const auto account_id = account_for(login, client);
    if (!store_.set_alias(account_id, device_id, alias))
        throw ApiError(404, "no such device in this account");
    return json{{"message", "Device renamed."}};
}

json AccountService::get_devices(const DeviceLogin& login, const std::string& client) {
    const auto account_id = account_for(login, client);
    json list = json::array();
    for (const auto& d : store_.devices(account_id)) {
        json entry = {{"device_id", d.device_id}, {"operating_system", d.operating_system}};
        if (d.alias)
            entry["alias"] = *d.alias;
        list.push_back(std::move(entry));
    }
    return json{{"devices", std::move(list)}};
}

json AccountService::remove_device(const DeviceLogin& login, const std::string& device_id,
                                   const std::string& client) {
    check_length(device_id, MAX_DEVICE_ID, "device_id");
    const auto account_id = account_for(login, client);
    if (!store_.delete_device(account_id, device_id))
        throw ApiError(404, "no such device in this account");
    return json{{"message", "Device removed."}};
}

std::vector<std::pair<std::string, std::string>> AccountService::broker_logins() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : store_.accounts()) {
        if (auto plain = secrets_.open(a.mqtt_password_sealed))
            out.emplace_back(a.username, std::move(*plain));
        else
            log_line("account " + a.username + ": MQTT password unreadable with this data "
                     "folder's key; no broker login");
    }
    return out;
}

} // namespace tandrel::server
