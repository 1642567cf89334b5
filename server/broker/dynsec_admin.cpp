#include "broker/dynsec_admin.h"

#include "common/log.h"
#include "common/secrets.h"

#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <set>
#include <stdexcept>
#include <thread>

namespace tandrel::server {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* CONTROL_TOPIC = "$CONTROL/dynamic-security/v1";
constexpr const char* RESPONSE_TOPIC = "$CONTROL/dynamic-security/v1/response";
constexpr auto REQUEST_TIMEOUT = 5s;
constexpr std::size_t ACCOUNTS_PER_BATCH = 25;

std::string role_name(const std::string& username) { return "tandrel-user-" + username; }

bool harmless(const json& response) {
    if (!response.contains("error"))
        return true;
    const auto error = response["error"].is_string() ? response["error"].get<std::string>() : "";
    return error.find("already exists") != std::string::npos;
}

} // namespace

std::string user_topic(const std::string& topic_template, const std::string& username) {
    std::string out = topic_template;
    const std::string placeholder = "{username}";
    for (auto pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + username.size()))
        out.replace(pos, placeholder.size(), username);
    return out;
}

std::string initial_dynsec_config(const std::string& admin_password) {
    unsigned char salt[12];
    unsigned char hash[64];
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        PKCS5_PBKDF2_HMAC(admin_password.data(), static_cast<int>(admin_password.size()), salt,
                          sizeof salt, 101, EVP_sha512(), sizeof hash, hash) != 1)
        throw std::runtime_error("cannot hash the broker admin password");
    const std::string control = std::string(CONTROL_TOPIC) + "/#";
    json config = {
        {"clients",
         json::array({{{"username", DYNSEC_ADMIN_USER},
                       {"textName", "tandrel-server administration"},
                       {"password", base64({reinterpret_cast<char*>(hash), sizeof hash})},
                       {"salt", base64({reinterpret_cast<char*>(salt), sizeof salt})},
                       {"iterations", 101},
                       {"roles", json::array({{{"rolename", DYNSEC_ADMIN_USER}}})}}})},
        {"groups", json::array()},
        {"roles",
         json::array({{{"rolename", DYNSEC_ADMIN_USER},
                       {"acls", json::array({
                                    {{"acltype", "publishClientSend"}, {"topic", control}, {"allow", true}},
                                    {{"acltype", "publishClientReceive"}, {"topic", control}, {"allow", true}},
                                    {{"acltype", "subscribePattern"}, {"topic", control}, {"allow", true}},
                                })}}})},
        // Whatever a role does not allow is refused, receiving included.
        {"defaultACLAccess",
         {{"publishClientSend", false},
          {"publishClientReceive", false},
          {"subscribe", false},
          {"unsubscribe", true}}},
    };
    return config.dump(1, '\t') + "\n";
}

DynsecAdmin::DynsecAdmin(std::filesystem::path socket_path, std::string admin_password,
                         std::string topic_template)
    : socket_path_(std::move(socket_path)), admin_password_(std::move(admin_password)),
      topic_template_(std::move(topic_template)) {
    mosq_ = mosquitto_new("tandrel-server-admin", true, this);
    if (!mosq_)
        throw std::runtime_error("cannot make the broker admin client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    mosquitto_username_pw_set(mosq_, DYNSEC_ADMIN_USER, admin_password_.c_str());
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
}

DynsecAdmin::~DynsecAdmin() {
    disconnect();
    mosquitto_destroy(mosq_);
}

bool DynsecAdmin::connect(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!loop_running_) {
        // The socket appears once the broker is up; until then the connect fails at once.
        while (mosquitto_connect(mosq_, socket_path_.c_str(), 0, 30) != MOSQ_ERR_SUCCESS) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot start the broker admin client");
        loop_running_ = true;
    }
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return ready_; });
}

bool DynsecAdmin::wait_connected(std::chrono::milliseconds timeout) {
    if (!loop_running_)
        return connect(timeout);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ready_; });
}

void DynsecAdmin::disconnect() {
    if (!loop_running_)
        return;
    const int rc = mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, rc != MOSQ_ERR_SUCCESS);
    loop_running_ = false;
    std::lock_guard lock(mutex_);
    ready_ = false;
}

void DynsecAdmin::on_connect(mosquitto* m, void*, int rc) {
    if (rc == 0)
        mosquitto_subscribe(m, nullptr, RESPONSE_TOPIC, 1);
    else
        log_line("the broker refused the admin login (" + std::to_string(rc) + ")");
}

void DynsecAdmin::on_disconnect(mosquitto*, void* self, int) {
    auto* admin = static_cast<DynsecAdmin*>(self);
    std::lock_guard lock(admin->mutex_);
    admin->ready_ = false;
    admin->changed_.notify_all();
}

void DynsecAdmin::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* admin = static_cast<DynsecAdmin*>(self);
    std::lock_guard lock(admin->mutex_);
    admin->ready_ = true;
    admin->changed_.notify_all();
}

void DynsecAdmin::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* admin = static_cast<DynsecAdmin*>(self);
    const auto* bytes = static_cast<const char*>(msg->payload);
    const json answer = json::parse(bytes, bytes + msg->payloadlen, nullptr, false);
    if (!answer.is_object() || !answer.contains("responses") || !answer["responses"].is_array() ||
        answer["responses"].empty())
        return;
    const auto& first = answer["responses"][0];
    const auto id = first.value("correlationData", std::string());
    std::lock_guard lock(admin->mutex_);
    if (!admin->waiting_for_.empty() && id == admin->waiting_for_) {
        admin->response_ = answer["responses"];
        admin->changed_.notify_all();
    }
}

std::optional<json> DynsecAdmin::request(json commands) {
    std::lock_guard serial(request_mutex_);
    const std::string id = "req-" + std::to_string(++next_id_);
    commands[0]["correlationData"] = id;
    const std::string payload = json{{"commands", commands}}.dump();
    {
        std::lock_guard lock(mutex_);
        if (!ready_)
            return std::nullopt;
        waiting_for_ = id;
        response_.reset();
    }
    if (mosquitto_publish(mosq_, nullptr, CONTROL_TOPIC, static_cast<int>(payload.size()),
                          payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
        std::lock_guard lock(mutex_);
        waiting_for_.clear();
        return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, REQUEST_TIMEOUT, [this] { return response_.has_value() || !ready_; });
    waiting_for_.clear();
    auto out = std::move(response_);
    response_.reset();
    return out;
}

json DynsecAdmin::account_commands(const std::string& username, const std::string& password) const {
    const std::string role = role_name(username);
    const std::string topic = user_topic(topic_template_, username);
    json commands = json::array();
    commands.push_back({{"command", "createRole"}, {"rolename", role}});
    for (const char* type :
         {"publishClientSend", "publishClientReceive", "subscribeLiteral", "unsubscribeLiteral"})
        commands.push_back({{"command", "addRoleACL"},
                            {"rolename", role},
                            {"acltype", type},
                            {"topic", topic},
                            {"allow", true}});
    commands.push_back({{"command", "createClient"},
                        {"username", username},
                        {"password", password},
                        {"roles", json::array({{{"rolename", role}}})}});
    return commands;
}

bool DynsecAdmin::ensure_account(const std::string& username, const std::string& password) {
    const auto responses = request(account_commands(username, password));
    if (!responses) {
        log_line("broker login of an account not made yet (broker unavailable); made at the next "
                 "broker start");
        return false;
    }
    for (const auto& r : *responses) {
        if (!harmless(r)) {
            log_line("broker refused " + r.value("command", std::string("a command")) + ": " +
                     r["error"].dump());
            return false;
        }
    }
    return true;
}

bool DynsecAdmin::sync_accounts(const std::vector<std::pair<std::string, std::string>>& accounts) {
    const auto listed = request(json::array({{{"command", "listClients"}, {"count", -1}}}));
    if (!listed || listed->empty() || !harmless((*listed)[0]))
        return false;
    std::set<std::string> known;
    const auto& data = (*listed)[0].value("data", json::object());
    for (const auto& name : data.value("clients", json::array()))
        if (name.is_string())
            known.insert(name.get<std::string>());
    std::size_t made = 0;
    json batch = json::array();
    auto flush = [&]() {
        if (batch.empty())
            return true;
        const auto responses = request(batch);
        batch = json::array();
        if (!responses)
            return false;
        for (const auto& r : *responses)
            if (!harmless(r))
                log_line("broker refused " + r.value("command", std::string("a command")) + ": " +
                         r["error"].dump());
        return true;
    };
    std::size_t in_batch = 0;
    for (const auto& [username, password] : accounts) {
        if (known.count(username))
            continue;
        for (auto& c : account_commands(username, password))
            batch.push_back(std::move(c));
        ++made;
        if (++in_batch == ACCOUNTS_PER_BATCH) {
            in_batch = 0;
            if (!flush())
                return false;
        }
    }
    if (!flush())
        return false;
    if (made > 0)
        log_line("made the broker logins of " + std::to_string(made) + " account(s)");
    return true;
}

} // namespace tandrel::server
