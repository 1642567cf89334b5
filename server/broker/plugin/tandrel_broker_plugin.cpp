// tandrel-server's own mosquitto plugin (plugin API v5), loaded before dynamic security:
//
// - A device connects only under its own name. Over TLS the login must be an account's, the
//   client certificate must carry that account's user name, and the client ID must be one of
//   that account's registered devices (read from the server's database, read-only: the SQLite
//   file, or the PostgreSQL database that replicas share when the option is a URL). Otherwise
//   the connection is refused (CONNACK 5); when all holds, the plugin defers and dynamic
//   security checks the password. So nobody can take a device's ID to push it off the broker,
//   and a removed device's ID is refused from then on.
// - The administration login (dynamic security's admin) is taken only over the unix socket of
//   the data folder, the one listener without TLS; over TLS it is refused whatever the password.
//   A broker that several servers share (plugin_opt_admin_certificate true) has no such socket:
//   there the admin login is taken over TLS when its client certificate carries the admin's
//   name, which only the holder of the service's CA key can issue.
// - The server's admin connection asks it to disconnect a client or all clients of a login, on
//   its own control topic, after a device removal or a password change, and to drop a closed
//   wormhole's retained message.
// - Wormhole topics, which devices of several accounts share, carry only the file messages of
//   their members: a publish there that is retained, is not a `file_request`, `file_ack` or
//   `file_ready`, or names another device than its publisher as `from` is dropped. Nothing is
//   ever retained there, so a wormhole costs the broker no memory or store once its messages
//   are delivered, and no member can pass a clipboard text off as another's.
//
// It runs inside the broker's single thread: every callback answers at once, and nothing here
// may throw into the broker.

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

constexpr std::string_view CONTROL_TOPIC = "$CONTROL/tandrel/v1";
constexpr std::string_view RESPONSE_TOPIC = "$CONTROL/tandrel/v1/response";
constexpr std::string_view OWN_TOPICS = "$CONTROL/tandrel/";
// The server's wormhole topics (WORMHOLE_TOPIC_PREFIX) and 32 hex digits.
constexpr std::string_view WORMHOLE_TOPICS = "tandrel/wormholes/";
// Where the accounts' own topics are (the server's topic template): a deleted account's
// retained messages are cleared there.
constexpr std::string_view USER_TOPICS = "tandrel/users/";
// A file message names two device IDs, a file ID, a token and a file name: a few hundred bytes,
// a few KiB for a long name written with escapes. Anything larger is no file message and is
// refused before it is parsed, so the broker's thread never parses much.
constexpr std::uint32_t MAX_FILE_MESSAGE = 64 * 1024;

struct Plugin {
    mosquitto_plugin_id_t* id = nullptr;
    std::string database;
    std::string admin_user;
    bool admin_certificate = false;
    std::string control_topic{CONTROL_TOPIC}; // the broker keeps a pointer to it
    sqlite3* db = nullptr;
    sqlite3_stmt* device_query = nullptr;
    PGconn* pg = nullptr;
};

constexpr const char* DEVICE_QUERY =
    "SELECT 1 FROM devices JOIN accounts ON accounts.id = devices.account_id "
    "WHERE devices.device_id = $1 AND accounts.username = $2";

bool is_postgres(const Plugin& p) {
    return p.database.rfind("postgresql://", 0) == 0 || p.database.rfind("postgres://", 0) == 0;
}

void close_postgres(Plugin& p) {
    PQfinish(p.pg);
    p.pg = nullptr;
}

void close_database(Plugin& p) {
    sqlite3_finalize(p.device_query);
    p.device_query = nullptr;
    sqlite3_close(p.db);
    p.db = nullptr;
}

bool open_database(Plugin& p) {
    if (p.device_query)
        return true;
    if (sqlite3_open_v2(p.database.c_str(), &p.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: cannot open %s: %s", p.database.c_str(),
                             p.db ? sqlite3_errmsg(p.db) : "out of memory");
        close_database(p);
        return false;
    }
    // The server writes in WAL mode, so reading never waits long; a short wait covers a
    // checkpoint without stalling the broker's loop.
    sqlite3_busy_timeout(p.db, 500);
    const char* sql = "SELECT 1 FROM devices JOIN accounts ON accounts.id = devices.account_id "
                      "WHERE devices.device_id = ?1 AND accounts.username = ?2";
    if (sqlite3_prepare_v2(p.db, sql, -1, &p.device_query, nullptr) != SQLITE_OK) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: cannot read devices from %s: %s",
                             p.database.c_str(), sqlite3_errmsg(p.db));
        close_database(p);
        return false;
    }
    return true;
}

enum class Lookup { Registered, Unknown, Failed };

// One connection, opened at the first device login and again after a failure. The query waits
// in the broker's only thread: the database is expected close by, like the servers'.
Lookup postgres_device_of(Plugin& p, const char* client_id, const char* username) {
    if (!p.pg) {
        p.pg = PQconnectdb(p.database.c_str());
        if (PQstatus(p.pg) != CONNECTION_OK) {
            // The message names host and database, never the password.
            mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: cannot reach the database: %s",
                                 PQerrorMessage(p.pg));
            close_postgres(p);
            return Lookup::Failed;
        }
        PGresult* prepared = PQprepare(p.pg, "device", DEVICE_QUERY, 2, nullptr);
        const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
        PQclear(prepared);
        if (!ok) {
            mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: cannot read devices: %s",
                                 PQerrorMessage(p.pg));
            close_postgres(p);
            return Lookup::Failed;
        }
    }
    const char* params[2] = {client_id, username};
    PGresult* r = PQexecPrepared(p.pg, "device", 2, params, nullptr, nullptr, 0);
    Lookup out = Lookup::Failed;
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
        out = PQntuples(r) > 0 ? Lookup::Registered : Lookup::Unknown;
    else
        mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: reading devices failed: %s",
                             PQerrorMessage(p.pg));
    PQclear(r);
    if (out == Lookup::Failed)
        close_postgres(p); // a restarted database is reached afresh at the next login
    return out;
}

Lookup device_of(Plugin& p, const char* client_id, const char* username) {
    if (is_postgres(p))
        return postgres_device_of(p, client_id, username);
    if (!open_database(p))
        return Lookup::Failed;
    sqlite3_stmt* q = p.device_query;
    sqlite3_reset(q);
    sqlite3_bind_text(q, 1, client_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, username, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(q);
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);
    if (rc == SQLITE_ROW)
        return Lookup::Registered;
    if (rc == SQLITE_DONE)
        return Lookup::Unknown;
    mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: reading devices failed: %s", sqlite3_errmsg(p.db));
    // A database replaced underneath (a restore) is opened afresh at the next connection.
    close_database(p);
    return Lookup::Failed;
}

// The certificate's common name, or nothing when it has none that fits.
std::string common_name(X509* cert) {
    char buf[256];
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf,
                                            sizeof buf);
    if (n <= 0 || n >= static_cast<int>(sizeof buf))
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool is(const char* value, std::string_view expected) {
    return value && expected == value;
}

// The TLS listener requires a client certificate, so a client without one came over the unix
// socket: that tells the two listeners apart without knowing their ports.
bool over_socket(const mosquitto* client, X509** cert_out = nullptr) {
    auto* cert = static_cast<X509*>(mosquitto_client_certificate(client));
    if (cert_out)
        *cert_out = cert;
    else
        X509_free(cert);
    return cert == nullptr;
}

// The admin's client certificate, on a broker that takes the admin over TLS.
bool is_admin_certificate(const Plugin& p, X509* cert) {
    return p.admin_certificate && cert && common_name(cert) == p.admin_user;
}

bool is_admin(const Plugin& p, const mosquitto* client) {
    if (!is(mosquitto_client_username(client), p.admin_user))
        return false;
    X509* cert = nullptr;
    if (over_socket(client, &cert))
        return true;
    const bool ok = is_admin_certificate(p, cert);
    X509_free(cert);
    return ok;
}

int on_basic_auth(int, void* event_data, void* userdata) {
    auto& p = *static_cast<Plugin*>(userdata);
    const auto* ed = static_cast<mosquitto_evt_basic_auth*>(event_data);
    const char* username = ed->username;
    const char* client_id = mosquitto_client_id(ed->client);
    X509* cert = nullptr;
    if (over_socket(ed->client, &cert))
        return is(username, p.admin_user) ? MOSQ_ERR_PLUGIN_DEFER : MOSQ_ERR_AUTH;

    int rc = MOSQ_ERR_AUTH;
    const char* why = nullptr;
    if (is(username, p.admin_user) && is_admin_certificate(p, cert))
        rc = MOSQ_ERR_PLUGIN_DEFER; // dynamic security checks the password
    else if (!username || !*username || is(username, p.admin_user))
        why = "not a device login";
    else if (common_name(cert) != username)
        why = "its certificate belongs to another login";
    else if (!client_id || !*client_id)
        why = "no client ID";
    else
        switch (device_of(p, client_id, username)) {
        case Lookup::Registered:
            rc = MOSQ_ERR_PLUGIN_DEFER; // dynamic security checks the password
            break;
        case Lookup::Unknown:
            why = "the client ID is not a registered device of this login";
            break;
        case Lookup::Failed:
            why = "the device list cannot be read";
            break;
        }
    X509_free(cert);
    if (why)
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "tandrel: refused client %s from %s: %s",
                             client_id ? client_id : "?", mosquitto_client_address(ed->client),
                             why);
    return rc;
}

bool starts_with(const char* text, std::string_view prefix) {
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Why a publish on a wormhole topic is not carried; nullptr when it is one of the file
// messages, sent under its publisher's own device ID.
const char* wormhole_refusal(const mosquitto_evt_acl_check& ed) {
    if (ed.retain)
        return "retained";
    if (ed.payloadlen > MAX_FILE_MESSAGE)
        return "too large for a file message";
    const auto* bytes = static_cast<const char*>(ed.payload);
    const json message = json::parse(bytes, bytes + ed.payloadlen, nullptr, false);
    if (!message.is_object())
        return "not a file message";
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() ||
        (*type != "file_request" && *type != "file_ack" && *type != "file_ready"))
        return "not a file message";
    const auto from = message.find("from");
    const char* client_id = mosquitto_client_id(ed.client);
    if (from == message.end() || !from->is_string() || !client_id ||
        from->get_ref<const std::string&>() != client_id)
        return "its sender is another device";
    return nullptr;
}

int on_acl_check(int, void* event_data, void* userdata) {
    const auto& p = *static_cast<Plugin*>(userdata);
    const auto* ed = static_cast<mosquitto_evt_acl_check*>(event_data);
    if (!ed->topic)
        return MOSQ_ERR_PLUGIN_DEFER;
    if (starts_with(ed->topic, WORMHOLE_TOPICS)) {
        // A retained message left from before, never handed to a member that subscribes.
        if (ed->access == MOSQ_ACL_READ && ed->retain)
            return MOSQ_ERR_ACL_DENIED;
        if (ed->access != MOSQ_ACL_WRITE)
            return MOSQ_ERR_PLUGIN_DEFER;
        const char* why = nullptr;
        try {
            why = wormhole_refusal(*ed);
        } catch (const std::exception&) {
            why = "not a file message";
        }
        if (!why)
            return MOSQ_ERR_PLUGIN_DEFER; // dynamic security checks membership
        const char* id = mosquitto_client_id(ed->client);
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "tandrel: dropped a message of client %s on %s: %s",
                             id ? id : "?", ed->topic, why);
        return MOSQ_ERR_ACL_DENIED;
    }
    if (!starts_with(ed->topic, OWN_TOPICS))
        return MOSQ_ERR_PLUGIN_DEFER;
    return is_admin(p, ed->client) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
}

json run_command(const json& command) {
    json answer = {{"command", command.value("command", std::string())}};
    if (command.contains("correlationData"))
        answer["correlationData"] = command["correlationData"];
    const std::string name = answer["command"];
    const auto text = [&](const char* key) -> std::string {
        const auto it = command.find(key);
        return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A topic strictly below one of the server's prefixes.
    const auto below = [&](std::string_view prefix) {
        const std::string topic = text("topic");
        return topic.size() > prefix.size() && starts_with(topic.c_str(), prefix);
    };
    int rc = MOSQ_ERR_INVAL;
    if (name == "kickClient" && !text("clientid").empty())
        rc = mosquitto_kick_client_by_clientid(text("clientid").c_str(), false);
    else if (name == "kickUser" && !text("username").empty())
        rc = mosquitto_kick_client_by_username(text("username").c_str(), false);
    else if (name == "clearRetained" && (below(WORMHOLE_TOPICS) || below(USER_TOPICS)))
        // An empty retained message removes the one the topic holds, if any.
        rc = mosquitto_broker_publish_copy(nullptr, text("topic").c_str(), 0, nullptr, 0, true,
                                           nullptr);
    else
        answer["error"] = "unknown command or missing argument";
    // Nobody connected under that ID or login: nothing to close, as asked. Reported as a failure,
    // it would make the server restart the broker and drop every client.
    if (rc == MOSQ_ERR_NOT_FOUND && !answer.contains("error"))
        rc = MOSQ_ERR_SUCCESS;
    if (rc != MOSQ_ERR_SUCCESS && !answer.contains("error"))
        answer["error"] = "failed with code " + std::to_string(rc);
    return answer;
}

int on_control(int, void* event_data, void* userdata) {
    const auto& p = *static_cast<Plugin*>(userdata);
    const auto* ed = static_cast<mosquitto_evt_control*>(event_data);
    if (!is_admin(p, ed->client))
        return MOSQ_ERR_ACL_DENIED;
    try {
        const auto* bytes = static_cast<const char*>(ed->payload);
        const json request = json::parse(bytes, bytes + ed->payloadlen, nullptr, false);
        json responses = json::array();
        if (request.is_object() && request.contains("commands") && request["commands"].is_array())
            for (const auto& command : request["commands"])
                if (command.is_object())
                    responses.push_back(run_command(command));
        const std::string out = json{{"responses", responses}}.dump();
        const char* to = mosquitto_client_id(ed->client);
        mosquitto_broker_publish_copy(to, std::string(RESPONSE_TOPIC).c_str(),
                                      static_cast<int>(out.size()), out.data(), 1, false, nullptr);
    } catch (const std::exception& e) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: control request failed: %s", e.what());
    }
    return MOSQ_ERR_SUCCESS;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int mosquitto_plugin_version(int count, const int* versions) {
    for (int i = 0; i < count; ++i)
        if (versions[i] == 5)
            return 5;
    return -1;
}

__attribute__((visibility("default"))) int
mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                      struct mosquitto_opt* options, int option_count) {
    auto* p = new (std::nothrow) Plugin;
    if (!p)
        return MOSQ_ERR_NOMEM;
    p->id = identifier;
    for (int i = 0; i < option_count; ++i) {
        if (is(options[i].key, "database") && options[i].value)
            p->database = options[i].value;
        else if (is(options[i].key, "admin_user") && options[i].value)
            p->admin_user = options[i].value;
        else if (is(options[i].key, "admin_certificate") && options[i].value)
            p->admin_certificate = is(options[i].value, "true");
    }
    if (p->database.empty() || p->admin_user.empty()) {
        mosquitto_log_printf(MOSQ_LOG_ERR,
                             "tandrel: plugin_opt_database and plugin_opt_admin_user are needed");
        delete p;
        return MOSQ_ERR_INVAL;
    }
    if (mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr, p) ||
        mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, p) ||
        mosquitto_callback_register(identifier, MOSQ_EVT_CONTROL, on_control,
                                    p->control_topic.c_str(), p)) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "tandrel: cannot register the plugin's callbacks");
        delete p;
        return MOSQ_ERR_UNKNOWN;
    }
    *userdata = p;
    return MOSQ_ERR_SUCCESS;
}

__attribute__((visibility("default"))) int mosquitto_plugin_cleanup(void* userdata,
                                                                    struct mosquitto_opt*, int) {
    auto* p = static_cast<Plugin*>(userdata);
    if (!p)
        return MOSQ_ERR_SUCCESS;
    mosquitto_callback_unregister(p->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
    mosquitto_callback_unregister(p->id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
    mosquitto_callback_unregister(p->id, MOSQ_EVT_CONTROL, on_control, p->control_topic.c_str());
    close_database(*p);
    close_postgres(*p);
    delete p;
    return MOSQ_ERR_SUCCESS;
}

} // extern "C"
