#include "broker/dynsec_admin.h"

#include "common/log.h"
#include "common/secrets.h"

#include <charconv>
#include <cstring>
#include <map>
#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <thread>

namespace tandrel::server {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* CONTROL_TOPIC = "$CONTROL/dynamic-security/v1";
constexpr const char* RESPONSE_TOPIC = "$CONTROL/dynamic-security/v1/response";
// The server's own broker plugin (server/broker/plugin).
constexpr const char* OWN_CONTROL_TOPIC = "$CONTROL/tandrel/v1";
constexpr const char* OWN_RESPONSE_TOPIC = "$CONTROL/tandrel/v1/response";
// Where mosquitto publishes how many clients it holds, every sys_interval (10 s by default).
constexpr const char* CLIENTS_TOPIC = "$SYS/broker/clients/connected";
constexpr auto REQUEST_TIMEOUT = 5s;
// Few iterations are enough: MQTT passwords are random (144 bits), not chosen by people, and a
// broker start hashes every account's.
constexpr int HASH_ITERATIONS = 101;

std::string role_name(const std::string& username) { return "tandrel-user-" + username; }

// An "already exists" error counts as success, so the create commands can be sent again for
// accounts the broker knows. Such a createClient changes nothing: the login keeps the password it
// has.
bool harmless(const json& response) {
    if (!response.contains("error"))
        return true;
    const auto error = response["error"].is_string() ? response["error"].get<std::string>() : "";
    return error.find("already exists") != std::string::npos;
}

// The plugin's answers for a login or role that does not exist.
bool not_found(const json& response) {
    if (!response.contains("error") || !response["error"].is_string())
        return false;
    const auto error = response["error"].get<std::string>();
    return error.find("not found") != std::string::npos ||
           error.find("does not exist") != std::string::npos;
}

// A login as the plugin stores it: PBKDF2-SHA512 with a fresh salt.
json hashed_client(const std::string& username, const std::string& password,
                   const std::string& role) {
    // The salt and the hash are raw bytes and go into the JSON as base64, together with the
    // iteration count, which the plugin needs to repeat the computation at a login.
    unsigned char salt[12];
    unsigned char hash[64];
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          HASH_ITERATIONS, EVP_sha512(), sizeof hash, hash) != 1)
        throw std::runtime_error("cannot hash a broker password");
    return {{"username", username},
            {"password", base64({reinterpret_cast<char*>(hash), sizeof hash})},
            {"salt", base64({reinterpret_cast<char*>(salt), sizeof salt})},
            {"iterations", HASH_ITERATIONS},
            {"roles", json::array({{{"rolename", role}}})}};
}

json acl(const char* type, const std::string& topic) {
    return {{"acltype", type}, {"topic", topic}, {"allow", true}};
}

// The topics of an account's own: its user topic, and the presence topics of its devices below
// it, one level for each device ID, taken in by one subscription to the "+" filter, and the
// topic whose retained message tells the devices whether the account's sync is end-to-end
// encrypted, and under which key.
std::vector<std::string> own_topics(const std::string& user_topic) {
    return {user_topic, user_topic + "/presence/+", user_topic + "/key_check"};
}

// An account's role: its own topics and the shared ones, each to publish, receive, subscribe
// and unsubscribe.
json role_acls(const std::string& user_topic, const std::vector<std::string>& shared) {
    json acls = json::array();
    std::vector<std::string> topics = own_topics(user_topic);
    topics.insert(topics.end(), shared.begin(), shared.end());
    for (const auto& topic : topics)
        for (const char* type :
             {"publishClientSend", "publishClientReceive", "subscribeLiteral", "unsubscribeLiteral"})
            acls.push_back(acl(type, topic));
    return acls;
}

} // namespace

// The search goes on behind the inserted name. With "clip/{username}/x" and "ann" the placeholder
// at 5 is replaced and the next search starts at 8. A name that itself contains "{username}" is
// therefore not expanded again and cannot keep the loop running.
std::string user_topic(const std::string& topic_template, const std::string& username) {
    std::string out = topic_template;
    const std::string placeholder = "{username}";
    for (auto pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + username.size()))
        out.replace(pos, placeholder.size(), username);
    return out;
}

std::string dynsec_config(const std::string& admin_password, const std::string& topic_template,
                          const std::vector<AccountLogin>& accounts,
                          const std::vector<std::pair<std::string, std::string>>& shared) {
    const std::string control = std::string(CONTROL_TOPIC) + "/#";
    json admin = hashed_client(DYNSEC_ADMIN_USER, admin_password, DYNSEC_ADMIN_USER);
    admin["textName"] = "tandrel-server administration";
    json clients = json::array({std::move(admin)});
    json roles = json::array({{{"rolename", DYNSEC_ADMIN_USER},
                               {"acls", json::array({acl("publishClientSend", control),
                                                     acl("publishClientReceive", control),
                                                     acl("subscribePattern", control),
                                                     acl("publishClientReceive", CLIENTS_TOPIC),
                                                     acl("subscribeLiteral", CLIENTS_TOPIC)})}}});
    std::map<std::string, std::vector<std::string>> shared_by_user;
    for (const auto& [username, topic] : shared)
        shared_by_user[username].push_back(topic);
    for (const auto& [username, password] : accounts) {
        const std::string role = role_name(username);
        clients.push_back(hashed_client(username, password, role));
        roles.push_back({{"rolename", role},
                         {"acls", role_acls(user_topic(topic_template, username),
                                            shared_by_user[username])}});
    }
    json config = {
        {"clients", std::move(clients)},
        {"groups", json::array()},
        {"roles", std::move(roles)},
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
                         std::string topic_template, const std::string& client_id)
    : socket_path_(std::move(socket_path)), admin_password_(std::move(admin_password)),
      topic_template_(std::move(topic_template)) {
    init_client(client_id);
}

DynsecAdmin::DynsecAdmin(TlsEndpoint endpoint, std::string admin_password,
                         std::string topic_template)
    : tls_(std::move(endpoint)), admin_password_(std::move(admin_password)),
      topic_template_(std::move(topic_template)) {
    // Every replica administers the same broker: a client ID of its own, or each connection
    // would push the other's off.
    init_client("tandrel-server-admin-" + random_hex(8));
    // The null arguments are the CA folder, as a single CA file is used, and the callback that
    // would ask for the key file's passphrase.
    if (mosquitto_tls_set(mosq_, tls_->ca_file.c_str(), nullptr, tls_->cert_file.c_str(),
                          tls_->key_file.c_str(), nullptr) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot use " + tls_->cert_file.string() + " and " +
                                 tls_->key_file.string() + " for the broker admin connection");
}

void DynsecAdmin::init_client(const std::string& client_id) {
    // Asks for a clean session, so the broker forgets the subscriptions with each connection and
    // on_connect() has to make them again. `this` comes back to the callbacks as their `self`
    // argument.
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    if (!mosq_)
        throw std::runtime_error("cannot make the broker admin client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Tries again after one to two seconds, so that the admin connection is back soon after a
    // broker restart, within the time the supervisor allows for a start.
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

// The timeout covers both steps: reaching the broker, and then waiting until it has accepted the
// login and the subscriptions. A successful mosquitto_connect() alone says nothing about the
// login; only ready_ does. After a false from the second step the network thread goes on trying,
// and a later call just waits again.
bool DynsecAdmin::connect(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!loop_running_) {
        // The socket appears once the broker is up; until then the connect fails at once.
        const auto connect_once = [this] {
            // With port 0 libmosquitto takes the host as the path of a unix socket. The 30 is the
            // keepalive in seconds.
            return tls_ ? mosquitto_connect(mosq_, tls_->host.c_str(), tls_->port, 30)
                        : mosquitto_connect(mosq_, socket_path_.c_str(), 0, 30);
        };
        while (connect_once() != MOSQ_ERR_SUCCESS) {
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

// Only the first connection has to be made here. Once the network thread runs it reconnects by
// itself, also to a new broker process, and this merely waits for ready_.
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
    // The thread ends by itself after a proper disconnect. If that call failed, for instance
    // because the connection was already lost, a plain stop could wait without end, so the thread
    // is cancelled.
    mosquitto_loop_stop(mosq_, rc != MOSQ_ERR_SUCCESS);
    loop_running_ = false;
    std::lock_guard lock(mutex_);
    // Cleared here too, because a cancelled network thread may not get to call on_disconnect().
    ready_ = false;
}

void DynsecAdmin::on_connect(mosquitto* m, void*, int rc) {
    if (rc == 0) {
        // One SUBSCRIBE for all, so its acknowledgement means both answers can arrive. A broker
        // whose admin role predates the client count refuses only that topic.
        char* topics[] = {const_cast<char*>(RESPONSE_TOPIC), const_cast<char*>(OWN_RESPONSE_TOPIC),
                          const_cast<char*>(CLIENTS_TOPIC)};
        mosquitto_subscribe_multiple(m, nullptr, 3, topics, 1, 0, nullptr);
    } else
        log_line("the broker refused the admin login (" + std::to_string(rc) + ")");
}

void DynsecAdmin::on_disconnect(mosquitto*, void* self, int) {
    auto* admin = static_cast<DynsecAdmin*>(self);
    std::lock_guard lock(admin->mutex_);
    admin->ready_ = false;
    // Also wakes a request that waits for its answer, so that it fails at once and does not sit
    // out the timeout.
    admin->changed_.notify_all();
}

void DynsecAdmin::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* admin = static_cast<DynsecAdmin*>(self);
    std::lock_guard lock(admin->mutex_);
    // Set only now because a request sent before the subscriptions hold could miss its answer and
    // would fail after the full timeout, although the broker had carried it out.
    admin->ready_ = true;
    admin->changed_.notify_all();
}

void DynsecAdmin::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* admin = static_cast<DynsecAdmin*>(self);
    const auto* bytes = static_cast<const char*>(msg->payload);
    if (msg->topic && std::strcmp(msg->topic, CLIENTS_TOPIC) == 0) {
        long count = -1;
        const auto [end, ec] = std::from_chars(bytes, bytes + msg->payloadlen, count);
        if (ec == std::errc() && count >= 0)
            admin->connected_clients_ = count;
        return;
    }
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

// Sends the commands as one message and returns the array of their responses, or nothing when not
// connected, when publishing fails, or when no answer comes in time. Nothing does not prove that
// the commands had no effect: the broker may have run them and only the answer was lost.
// `commands` must hold at least one command, as the first one carries the ID.
std::optional<json> DynsecAdmin::request(const char* topic, json commands) {
    // One request at a time, because there is a single waiting_for_ and a single response_. Other
    // callers queue here, each for up to the timeout of those before it.
    std::lock_guard serial(request_mutex_);
    const std::string id = "req-" + std::to_string(++next_id_);
    commands[0]["correlationData"] = id;
    const std::string payload = json{{"commands", commands}}.dump();
    {
        std::lock_guard lock(mutex_);
        if (!ready_)
            return std::nullopt;
        // Set before publishing: the answer can arrive on the network thread before
        // mosquitto_publish() has returned here, and would be dropped if no ID were waiting.
        waiting_for_ = id;
        response_.reset();
    }
    if (mosquitto_publish(mosq_, nullptr, topic, static_cast<int>(payload.size()),
                          payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
        std::lock_guard lock(mutex_);
        waiting_for_.clear();
        return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, REQUEST_TIMEOUT, [this] { return response_.has_value() || !ready_; });
    // Cleared under the lock on the way out, so that an answer arriving after a timeout matches
    // nothing.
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
    for (const std::string& own : own_topics(topic))
        for (const char* type :
             {"publishClientSend", "publishClientReceive", "subscribeLiteral", "unsubscribeLiteral"})
            commands.push_back({{"command", "addRoleACL"},
                                {"rolename", role},
                                {"acltype", type},
                                {"topic", own},
                                {"allow", true}});
    commands.push_back({{"command", "createClient"},
                        {"username", username},
                        {"password", password},
                        {"roles", json::array({{{"rolename", role}}})}});
    return commands;
}

bool DynsecAdmin::run(const char* topic, json commands, bool gone_is_done) {
    const auto responses = request(topic, std::move(commands));
    if (!responses)
        return false;
    bool ok = true;
    for (const auto& r : *responses) {
        if (!harmless(r) && !(gone_is_done && not_found(r))) {
            log_warn("broker refused " + r.value("command", std::string("a command")) + ": " +
                     r["error"].dump());
            ok = false;
        }
    }
    return ok;
}

bool DynsecAdmin::ensure_account(const std::string& username, const std::string& password) {
    if (run(CONTROL_TOPIC, account_commands(username, password)))
        return true;
    log_line("broker login of an account not made yet; made at the next broker start");
    return false;
}

// The order matters: the kick is sent only after the new password is set, otherwise a client could
// come straight back with the old one. False can also mean that the password was changed and only
// the kick failed.
bool DynsecAdmin::change_password(const std::string& username, const std::string& password) {
    // The plugin closes the login's connections itself when its password changes; the kick is
    // asked for as well, so that no connection outlives the change whatever the plugin does.
    return run(CONTROL_TOPIC, json::array({{{"command", "setClientPassword"},
                                           {"username", username},
                                           {"password", password}}})) &&
           run(OWN_CONTROL_TOPIC, json::array({{{"command", "kickUser"}, {"username", username}}}));
}

bool DynsecAdmin::set_shared_topics(const std::string& username,
                                    const std::vector<std::string>& topics) {
    // The whole list at once: unlike adding or removing one ACL, this does not close the
    // connections of the role's clients, so joining a wormhole leaves the account's devices
    // connected. Access is checked against the role at each packet, so the change holds at once,
    // for subscriptions made before it too (receiving is checked on every delivery). A role
    // that is gone (its account was deleted) has no shared topics left to take away.
    return run(CONTROL_TOPIC,
               json::array({{{"command", "modifyRole"},
                             {"rolename", role_name(username)},
                             {"acls", role_acls(user_topic(topic_template_, username), topics)}}}),
               topics.empty());
}

// Brings a running broker in line with the database, much as dynsec_config() does through a file,
// but without dropping connections. It removes nothing: logins that are not among `accounts` stay
// as they are, and existing ones keep their passwords.
bool DynsecAdmin::sync_accounts(const std::vector<AccountLogin>& accounts,
                                const std::vector<std::pair<std::string, std::string>>& shared) {
    std::map<std::string, std::vector<std::string>> shared_by_user;
    for (const auto& [username, topic] : shared)
        shared_by_user[username].push_back(topic);
    // The same defaults that dynsec_config() writes; the two have to be changed together.
    json first = json::array({{{"command", "setDefaultACLAccess"},
                               {"acls", json::array({{{"acltype", "publishClientSend"}, {"allow", false}},
                                                     {{"acltype", "publishClientReceive"}, {"allow", false}},
                                                     {{"acltype", "subscribe"}, {"allow", false}},
                                                     {{"acltype", "unsubscribe"}, {"allow", true}}})}}});
    bool ok = run(CONTROL_TOPIC, std::move(first));
    // A few hundred commands a message keeps each request and answer small.
    constexpr std::size_t ACCOUNTS_PER_REQUEST = 100;
    json commands = json::array();
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const auto& [username, password] = accounts[i];
        for (auto& c : sync_commands(username, password, shared_by_user[username]))
            commands.push_back(std::move(c));
        // An account takes three commands, so a message goes out at 300 commands or at the last
        // account: 250 accounts make messages of 300, 300 and 150. Without accounts only the
        // defaults above are sent.
        if (commands.size() >= ACCOUNTS_PER_REQUEST * 3 || i + 1 == accounts.size()) {
            // run() stands before `ok`, so that the remaining accounts are still sent after an
            // earlier message failed.
            ok = run(CONTROL_TOPIC, std::move(commands)) && ok;
            commands = json::array();
        }
    }
    return ok;
}

// Can be repeated without harm. The role must exist before modifyRole can replace its list and
// before the login can be given it. sync_accounts() counts on three commands per account when it
// sizes its messages.
json DynsecAdmin::sync_commands(const std::string& username, const std::string& password,
                                const std::vector<std::string>& topics) const {
    const std::string role = role_name(username);
    json commands = json::array();
    commands.push_back({{"command", "createRole"}, {"rolename", role}});
    // The whole list, as set_shared_topics writes it: topics of wormholes that ended while
    // no server could tell the broker go too.
    commands.push_back({{"command", "modifyRole"},
                        {"rolename", role},
                        {"acls", role_acls(user_topic(topic_template_, username), topics)}});
    // An existing login keeps its password: setting it again would close its connections.
    commands.push_back({{"command", "createClient"},
                        {"username", username},
                        {"password", password},
                        {"roles", json::array({{{"rolename", role}}})}});
    return commands;
}

// The first step makes a missing login but leaves the password of an existing one alone, so a
// changed password needs the second step. That one closes the account's connections and is
// therefore taken only when asked for.
bool DynsecAdmin::restore_account(const std::string& username, const std::string& password,
                                  const std::vector<std::string>& topics, bool new_password) {
    return run(CONTROL_TOPIC, sync_commands(username, password, topics)) &&
           (!new_password || change_password(username, password));
}

bool DynsecAdmin::remove_account(const std::string& username) {
    // Gone already: told before, or by another server.
    return run(CONTROL_TOPIC,
               json::array({{{"command", "deleteClient"}, {"username", username}},
                            {{"command", "deleteRole"}, {"rolename", role_name(username)}}}),
               true) &&
           // Deleting the client closes its connections in the plugin's own time; asked here
           // as well.
           run(OWN_CONTROL_TOPIC, json::array({{{"command", "kickUser"}, {"username", username}}}));
}

bool DynsecAdmin::ping() {
    return request(CONTROL_TOPIC, json::array({{{"command", "getDefaultACLAccess"}}})).has_value();
}

bool DynsecAdmin::clear_retained(const std::string& topic) {
    return run(OWN_CONTROL_TOPIC,
               json::array({{{"command", "clearRetained"}, {"topic", topic}}}));
}

// Goes to the server's own plugin, with the device ID as the MQTT client ID. It closes the present
// connection and does not itself bar the device from coming back.
bool DynsecAdmin::disconnect_device(const std::string& device_id) {
    return run(OWN_CONTROL_TOPIC,
               json::array({{{"command", "kickClient"}, {"clientid", device_id}}}));
}

} // namespace tandrel::server
