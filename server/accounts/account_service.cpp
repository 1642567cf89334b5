#include "accounts/account_service.h"

#include "common/api_error.h"
#include "common/client_network.h"
#include "broker/broker_accounts.h"
#include "common/log.h"
#include "accounts/mailer.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "accounts/account_records.h"
#include "broker/broker_outbox.h"
#include "db/database.h"

#include <ctime>

namespace tandrel::server {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_NAME = 200;
constexpr std::size_t MAX_CODE = 64;
constexpr std::size_t MAX_OPERATING_SYSTEM = 64;
constexpr std::size_t MAX_ALIAS = 256;
constexpr std::size_t MAX_DEVICE_ID = 64;
// Longer than any address (254) with the spaces that trimming removes; a longer text is refused
// before it is normalised or counted anywhere.
constexpr std::size_t MAX_EMAIL_INPUT = 320;

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

void check_length(const std::string& value, std::size_t max, const char* member) {
    if (value.size() > max) {
        std::string message(member);
        message += " is too long";
        throw ApiError(400, message);
    }
}

// The key of an e-mail address seen from one network.
std::string email_from(const std::string& email, const std::string& network) {
    std::string key(email);
    key += ' ';
    key += network;
    return key;
}

// A short name of one sign-up request, shown by the window that made it and written in the mail
// with its code: whoever gets several codes for one address can tell which one is theirs.
std::string request_name() {
    std::string name = random_hex(2);
    for (char& c : name)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

ApiError no_code_waiting(const char* what) {
    std::string message("no ");
    message += what;
    message += " is waiting for this e-mail address, or its code expired; request a new code";
    return ApiError(400, message);
}

} // namespace

struct AccountService::CodeMatch {
    CodeResult result = CodeResult::Missing;
    std::optional<PendingCode> code; // the waiting code that matched
    std::vector<std::int64_t> tried; // the waiting codes it was compared with
};

AccountService::AccountService(Database& db, BrokerOutbox& outbox, Secrets& secrets, Pki& pki,
                               Mailer& mailer, AccountPolicy policy, Clock clock)
    : db_(db), records_(db), outbox_(outbox), secrets_(secrets), pki_(pki), mailer_(mailer), policy_(policy),
      clock_(clock ? std::move(clock) : Clock([] { return std::int64_t(std::time(nullptr)); })),
      dummy_hash_(hash_password(random_hex(16))),
      hashing_(policy.hashes_running, policy.hashes_waiting),
      failed_sign_ins_(make_rate_limiter(db, "failed_sign_ins",
                                     policy.failed_sign_ins_per_email_and_network, policy.window)),
      failures_by_network_(
          make_rate_limiter(db, "failures_by_network", policy.failures_per_network, policy.window)),
      mails_by_email_and_network_(make_rate_limiter(db, "mails_by_email_and_network",
                                                policy.mails_per_email_and_network, policy.window)),
      mails_by_email_(make_rate_limiter(db, "mails_by_email", policy.mails_per_email, policy.window)),
      mails_beyond_email_limit_(make_rate_limiter(db, "mails_beyond_email_limit", 1, policy.window)),
      mails_by_network_(
          make_rate_limiter(db, "mails_by_network", policy.mails_per_network, policy.window)),
      device_logins_(db, secrets, [this](const std::string& client) { wrong_device_login(client); }) {}

std::string AccountService::normalize_email(const std::string& email) {
    std::string out = trim(email);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string AccountService::valid_email(const std::string& email) const {
    check_length(email, MAX_EMAIL_INPUT, "email");
    const std::string normalized = normalize_email(email);
    if (!is_mail_address(normalized))
        throw ApiError(400, "email is not a valid e-mail address");
    return normalized;
}

void AccountService::check_password_policy(const std::string& password) const {
    if (password.size() < policy_.min_password) {
        std::string message("the password needs at least ");
        message += std::to_string(policy_.min_password);
        message += " characters";
        throw ApiError(400, message);
    }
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
    const std::string network = client_network(client);
    if (mails_by_email_and_network_->blocked(email_from(email, network)) ||
        mails_by_network_->blocked(network) ||
        (mails_by_email_->blocked(email) &&
         mails_beyond_email_limit_->blocked(email_from(email, wider_network(client))))) {
        log_debug("code mail refused to " + network + ": too many requests");
        throw ApiError(429, "too many requests for codes; try again later");
    }
}

// Only a mail that went out counts: a mail server that is down must not use up the requests
// that the address may make once it is back.
void AccountService::count_mail(const std::string& email, const std::string& client) {
    const std::string network = client_network(client);
    if (mails_by_email_->blocked(email))
        mails_beyond_email_limit_->add(email_from(email, wider_network(client)));
    mails_by_email_and_network_->add(email_from(email, network));
    mails_by_email_->add(email);
    mails_by_network_->add(network);
}

void AccountService::send_code_mail(const Mail& mail, const char* what) {
    try {
        mailer_.send(mail);
    } catch (const std::exception& e) {
        log_error(std::string(what) + " code not sent: " + e.what());
        throw ApiError(503, "the mail with the code could not be sent; nothing was changed, "
                            "try again later");
    }
}

void AccountService::refuse_blocked_network(const std::string& network) {
    if (failures_by_network_->blocked(network)) {
        log_debug("request refused from " + network + ": too many failures");
        throw ApiError(429, "too many failed attempts from your network; try again later");
    }
}

// Inside a transaction: the unexpired code waiting for the address that equals `code`, without
// changing anything. A sign-up code is looked for only among the requests made with the
// requester's cookie (`requester`, its digest); without one that a waiting request knows, only
// when a single request waits, so that nobody's code sets a password that another asked for.
AccountService::CodeMatch AccountService::find_code(CodeKind kind, const std::string& email,
                                                    const std::string& code,
                                                    const std::string& requester,
                                                    std::int64_t now) {
    CodeMatch match;
    bool waiting = false;
    std::vector<PendingCode> usable;
    for (auto& pending : records_.codes(kind, email)) {
        if (pending.expires_at <= now)
            continue;
        waiting = true;
        if (pending.attempts < policy_.code_max_wrong)
            usable.push_back(std::move(pending));
    }
    if (kind == CodeKind::SignUp) {
        std::vector<PendingCode> own;
        if (!requester.empty())
            for (const auto& pending : usable)
                if (equal_constant_time(pending.requester, requester))
                    own.push_back(pending);
        if (own.empty() && usable.size() > 1)
            return {CodeResult::Ambiguous, std::nullopt, {}};
        if (!own.empty())
            usable = std::move(own);
    }
    if (!waiting)
        return {CodeResult::Missing, std::nullopt, {}};
    if (usable.empty())
        return {CodeResult::Locked, std::nullopt, {}};
    const std::string digest = secrets_.code_digest(code);
    match.result = CodeResult::Wrong;
    for (auto& pending : usable) {
        match.tried.push_back(pending.id);
        if (!match.code && equal_constant_time(digest, pending.code_digest)) {
            match.code = std::move(pending);
            match.result = CodeResult::Ok;
        }
    }
    return match;
}

// Inside a transaction: find_code, after the budget of wrong codes that this network has for
// the address; a wrong code counts against each code it was tried against and against that
// budget.
AccountService::CodeMatch AccountService::try_code(CodeKind kind, const std::string& email,
                                                   const std::string& code,
                                                   const std::string& requester,
                                                   const std::string& network, std::int64_t now) {
    const std::int64_t budget_start = now - policy_.wrong_codes_window_s;
    const std::string budget = email_from(email, network);
    if (records_.wrong_codes_since(budget, budget_start) >= policy_.wrong_codes_per_email_and_network)
        return {CodeResult::Exhausted, std::nullopt, {}};
    CodeMatch match = find_code(kind, email, code, requester, now);
    if (match.result == CodeResult::Wrong) {
        for (const std::int64_t id : match.tried)
            records_.count_wrong_try(id);
        records_.forget_wrong_codes(budget_start);
        records_.add_wrong_code(budget, now);
    }
    return match;
}

// Turns a code that was not taken into the answer the client gets; a wrong code also counts
// against the network it came from. `what` names the waiting request ("sign-up", "reset").
void AccountService::refuse_unless_taken(CodeResult result, const char* what,
                                         const std::string& network) {
    switch (result) {
    case CodeResult::Missing:
        throw no_code_waiting(what);
    case CodeResult::Locked:
        throw ApiError(429, "too many wrong codes; request a new code");
    case CodeResult::Ambiguous:
        throw ApiError(409, "more than one sign-up request waits for this e-mail address; request "
                            "a new code and enter it in the same window");
    case CodeResult::Exhausted:
        log_debug(std::string(what) + " code refused from " + network +
                  ": the network has no wrong tries left today for the address");
        throw ApiError(429, "too many wrong codes for this e-mail address from your network "
                            "today; try again tomorrow");
    case CodeResult::Wrong:
        failures_by_network_->add(network);
        throw ApiError(401, "wrong code");
    case CodeResult::Ok:
        break;
    }
}

json AccountService::credential_bundle(const std::string& username,
                                       const std::string& mqtt_password, std::int64_t change) {
    if (broker_) {
        const bool told = broker_->ensure_account(username, mqtt_password);
        if (!told && change == 0)
            outbox_.record(BrokerChangeKind::Account, username);
        outbox_.settle(change, told);
    }
    const PemPair issued = pki_.issue_client(username);
    return json{{"username", username},
                {"password", mqtt_password},
                {"ca", base64(pki_.ca_pem())},
                {"cert", base64(issued.cert)},
                {"key", base64(issued.key)}};
}

json AccountService::sign_up_request(const std::string& first_name, const std::string& last_name,
                                     const std::string& email_in, const std::string& password,
                                     const std::string& client, const std::string& requester) {
    check_length(first_name, MAX_NAME, "first_name");
    check_length(last_name, MAX_NAME, "last_name");
    const std::string email = valid_email(email_in);
    check_password_policy(password);
    check_mail_limits(email, client);
    // An address that has an account is answered and kept as a new one, so that sign-up tells
    // nobody who has an account (as the reset does not); only the mail differs, telling the
    // owner instead of giving a code, which therefore nobody has.
    const bool taken = records_.account_by_email(email).has_value();

    // Each request waits with the password it came with, beside any other request for the
    // address: a later request (anyone's) cannot change what an earlier code sets, and only the
    // code from this request's mail sets this password.
    const std::string code = random_code_6_digits();
    const std::string request = request_name();
    PendingCode pending;
    pending.email = email;
    pending.code_digest = secrets_.code_digest(code);
    pending.expires_at = clock_() + policy_.code_lifetime_s;
    pending.first_name = first_name;
    pending.last_name = last_name;
    pending.password_hash =
        hashing_.run(client_network(client), [&] { return hash_password(password); });
    if (!requester.empty())
        pending.requester = secrets_.code_digest(requester);
    std::int64_t id = 0;
    db_.transaction([&] {
        records_.delete_expired_codes(clock_());
        id = records_.add_code(CodeKind::SignUp, pending);
    });
    const auto minutes = std::to_string(policy_.code_lifetime_s / 60);
    // Nothing the requester typed goes into the mail: anyone can have it sent to any address.
    std::string body;
    if (taken) {
        body = "Someone asked to sign up for Tandrel with this e-mail address (sign-up request ";
        body += request;
        body += "), but you already have an account. If it was you, sign in with your password, "
                "or ask for a new password with \"Forgot password\" in the Tandrel window. "
                "Nothing has changed in your account.\nIf it was not you, ignore this mail.\n";
    } else {
        body = "Your Tandrel sign-up code is ";
        body += code;
        body += ".\n\nIt belongs to sign-up request ";
        body += request;
        body += " and sets the password given with that request. Enter it in the Tandrel window "
                "that named request ";
        body += request;
        body += " to finish signing up. It is valid for ";
        body += minutes;
        body += " minutes.\nIf you did not sign up, or your window named another request, ignore "
                "this mail.\n";
    }
    try {
        send_code_mail({email, taken ? "Your Tandrel account" : "Your Tandrel sign-up code", body},
                       "sign-up");
    } catch (...) {
        records_.delete_code(id);
        throw;
    }
    count_mail(email, client);
    std::string message("We sent a 6-digit code for request ");
    message += request;
    message += " to ";
    message += email;
    message += ". Enter it to finish signing up; it is valid for ";
    message += minutes;
    message += " minutes.";
    // The request's name on its own as well, for the window's code step to show beside the field.
    return json{{"message", message}, {"request", request}};
}

json AccountService::sign_up_verify(const std::string& email_in, const std::string& code_in,
                                    const std::string& client, const std::string& requester_in) {
    const std::string email = valid_email(email_in);
    const std::string requester = requester_in.empty() ? std::string() : secrets_.code_digest(requester_in);
    check_length(code_in, MAX_CODE, "token");
    const std::string code = trim(code_in);
    const std::string network = client_network(client);
    refuse_blocked_network(network);
    const std::int64_t now = clock_();
    CodeMatch match;
    Account account;
    bool taken = false;
    std::int64_t new_login = 0;
    db_.transaction([&] {
        match = try_code(CodeKind::SignUp, email, code, requester, network, now);
        if (match.result != CodeResult::Ok)
            return;
        // The first verified request makes the account; the others for the address end.
        records_.delete_codes(CodeKind::SignUp, email);
        if (records_.account_by_email(email)) {
            taken = true;
            return;
        }
        account.email = email;
        account.first_name = match.code->first_name;
        account.last_name = match.code->last_name;
        account.password_hash = match.code->password_hash;
        for (int i = 0; i < 5 && account.id == 0; ++i) {
            account.username = std::string("u");
            account.username += random_hex(10);
            account.mqtt_password_sealed = secrets_.seal(random_url_safe(24));
            if (!records_.insert_account(account) && i == 4)
                throw std::runtime_error("no free user name found");
        }
        new_login = outbox_.record(BrokerChangeKind::Account, account.username);
    });
    if (taken)
        throw ApiError(409, "an account with this e-mail address already exists");
    refuse_unless_taken(match.result, "sign-up", network);
    log_line("account " + account.username + " created");
    return credential_bundle(account.username, unseal_mqtt_password(account.mqtt_password_sealed),
                             new_login);
}

json AccountService::sign_in(const std::string& email_in, const std::string& password,
                             const std::string& client) {
    const std::string email = valid_email(email_in);
    if (password.size() > policy_.max_password)
        throw ApiError(400, "the password is too long");
    const std::string network = client_network(client);
    const std::string key = email_from(email, network);
    if (failed_sign_ins_->blocked(key) || failures_by_network_->blocked(network)) {
        log_debug("sign-in refused from " + network + ": too many failures");
        throw ApiError(429, "too many failed sign-ins; try again later");
    }
    const auto account = records_.account_by_email(email);
    const bool ok = hashing_.run(network, [&] {
        return account ? verify_password(account->password_hash, password)
                       : (verify_password(dummy_hash_, password), false);
    });
    if (!ok) {
        failed_sign_ins_->add(key);
        failures_by_network_->add(network);
        throw ApiError(401, "wrong e-mail address or password");
    }
    failed_sign_ins_->clear(key);
    return credential_bundle(account->username, unseal_mqtt_password(account->mqtt_password_sealed));
}

json AccountService::reset_request(const std::string& email_in, const std::string& client) {
    const std::string email = valid_email(email_in);
    check_mail_limits(email, client);
    const json answer = {{"message", "If an account exists for " + email +
                                         ", a 6-digit code was sent to it."}};
    // The same answer whether or not the account exists: the reset tells nobody who has one.
    if (!records_.account_by_email(email)) {
        count_mail(email, client);
        return answer;
    }
    const std::string code = random_code_6_digits();
    PendingCode pending;
    pending.email = email;
    pending.code_digest = secrets_.code_digest(code);
    pending.expires_at = clock_() + policy_.code_lifetime_s;
    db_.transaction([&] {
        records_.delete_expired_codes(clock_());
        // A reset code carries nothing of its request, so the newest simply replaces the last.
        records_.delete_codes(CodeKind::Reset, email);
        records_.add_code(CodeKind::Reset, pending);
    });
    std::string body("Your Tandrel password reset code is ");
    body += code;
    body += ".\n\nIt is valid for ";
    body += std::to_string(policy_.code_lifetime_s / 60);
    body += " minutes. If you did not ask for a new password, ignore this mail.\n";
    try {
        send_code_mail({email, "Your Tandrel password reset code", body}, "reset");
    } catch (...) {
        records_.delete_codes(CodeKind::Reset, email);
        throw;
    }
    count_mail(email, client);
    return answer;
}

json AccountService::update_password(const std::string& email_in, const std::string& code_in,
                                     const std::string& password, const std::string& client) {
    const std::string email = valid_email(email_in);
    check_length(code_in, MAX_CODE, "token");
    check_password_policy(password);
    const std::string code = trim(code_in);
    const std::string network = client_network(client);
    refuse_blocked_network(network);
    const std::int64_t now = clock_();
    // The code is checked before the new password is hashed, so that a guess costs the service
    // no hashing; it is used up only together with storing the new password, so that a busy
    // refusal of the hash leaves it valid.
    CodeMatch match;
    db_.transaction([&] {
        if (records_.account_by_email(email))
            match = try_code(CodeKind::Reset, email, code, {}, network, now);
    });
    refuse_unless_taken(match.result, "reset", network);

    const std::string hash = hashing_.run(network, [&] { return hash_password(password); });
    // The reset also renews the MQTT password: it is how a lost device is locked out, since
    // every bundle handed out before stops working at the broker and at the device calls.
    const std::string mqtt_password = random_url_safe(24);
    const std::string mqtt_sealed = secrets_.seal(mqtt_password);
    std::optional<Account> account;
    std::int64_t new_password = 0;
    db_.transaction([&] {
        // Another request may have used the code, or a new one replaced it, while this hashed.
        account = records_.account_by_email(email);
        if (!account || find_code(CodeKind::Reset, email, code, {}, now).result != CodeResult::Ok) {
            account.reset();
            return;
        }
        records_.delete_codes(CodeKind::Reset, email);
        records_.set_password_hash(account->id, hash);
        records_.set_mqtt_password(account->id, mqtt_sealed);
        // Until the broker confirms, the old password would keep working there if this server
        // stopped now: the record lets any other server finish the change.
        new_password = outbox_.record(BrokerChangeKind::Password, account->username);
    });
    if (!account)
        throw no_code_waiting("reset");
    if (broker_)
        outbox_.settle(new_password, broker_->change_password(account->username, mqtt_password));
    failed_sign_ins_->clear(email_from(email, network));
    log_line("account " + account->username + ": password changed with a reset code");
    return json{{"message", "Your password has been updated."}};
}

// Device calls carry a random 192-bit MQTT password that nobody guesses, so the right login
// always passes; only wrong ones are counted, against the network, and never against the
// e-mail address, which would let anyone lock the account's devices out.
std::int64_t AccountService::account_for(const DeviceLogin& login, const std::string& client) {
    // An address too long to be one is looked up as none, and costs as much as a wrong one.
    return device_logins_.account(
        login.email.size() <= MAX_EMAIL_INPUT ? normalize_email(login.email) : std::string(),
        login.username, login.password, client);
}

void AccountService::wrong_device_login(const std::string& client) {
    const std::string network = client_network(client);
    failures_by_network_->add(network);
    refuse_blocked_network(network);
}

json AccountService::register_device(const DeviceLogin& login, const std::string& operating_system,
                                     const std::string& client) {
    check_length(operating_system, MAX_OPERATING_SYSTEM, "operating_system");
    const auto account_id = account_for(login, client);
    Device device;
    device.device_id = random_uuid();
    device.operating_system = operating_system;
    bool full = false;
    db_.transaction([&] {
        if (records_.device_count(account_id) >= policy_.max_devices) {
            full = true;
            return;
        }
        records_.insert_device(account_id, device);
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
    if (!records_.set_alias(account_id, device_id, alias))
        throw ApiError(404, "no such device in this account");
    return json{{"message", "Device renamed."}};
}

json AccountService::get_devices(const DeviceLogin& login, const std::string& client) {
    const auto account_id = account_for(login, client);
    json list = json::array();
    for (const auto& d : records_.devices(account_id)) {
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
    std::int64_t change = 0;
    db_.transaction([&] {
        if (records_.delete_device(account_id, device_id))
            change = outbox_.record(BrokerChangeKind::Disconnect, device_id);
    });
    if (change == 0)
        throw ApiError(404, "no such device in this account");
    // The broker refuses the ID from now on; a connection already open is closed here. The
    // device calls take the account's login, which the other devices share: a lost device's
    // bundle keeps them until a password reset renews it.
    if (broker_)
        outbox_.settle(change, broker_->disconnect_device(device_id));
    return json{{"message", "Device removed."}};
}

std::vector<std::pair<std::string, std::string>> AccountService::broker_logins() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : records_.accounts()) {
        if (auto plain = secrets_.open(a.mqtt_password_sealed))
            out.emplace_back(a.username, std::move(*plain));
        else
            log_line("account " + a.username + ": MQTT password unreadable with this data "
                     "folder's key; no broker login");
    }
    return out;
}

} // namespace tandrel::server
