#pragma once

#include <optional>
#include <string>

#include <QString>

#include "core/errors.h"
#include "core/json_text.h"

namespace tandrel {

struct UserRecord {
    QString email;
    QString username;
};

// What the MQTT connection is built from; absent unless every part is stored.
struct MqttCreds {
    QString username;
    QString password;
    QString ca_path;
    QString cert_path;
    QString key_path;
};

// What a credential bundle carries, decoded: the three PEM files and the broker login.
struct CredentialBundle {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
    std::string username;
    std::string password;
};

// Reads the JSON object of /sign_in or /sign_up_verify (ca, cert, key as Base64 of PEM,
// username, password). Throws tandrel::Error naming the member that is missing, not text or not
// Base64 (never its value).
CredentialBundle read_credential_bundle(const Json& bundle);

// The local store of a signed-in device: ~/.clipboard_sync/config.json with the paths of the
// three PEM files, the pems folder, and six credential-store entries (the sixth, the end-to-end
// key, only while the account's encryption is on). Every failure is a
// tandrel::Error (CredentialStoreError for the store).
class ConfigManager {
public:
    // Prepares CONFIG_DIR and the config file. A config file that is not a JSON object (cut
    // short, overwritten) is kept aside as config.json.damaged[.n] and replaced by the empty
    // form; take_recovery_note() then says so, once.
    ConfigManager();
    static QString take_recovery_note();

    // bundle: the JSON object of /sign_in or /sign_up_verify (ca, cert, key as Base64 of PEM,
    // username, password). A bundle with a missing member or a bad blob changes nothing; the
    // new pems folder is written beside the old one and swapped in whole.
    void save_ssl_creds(const Json& bundle);
    // The mqtt_ssl object (ca_path, cert_path, key_path), or an empty object. Throws when the
    // file's mqtt_ssl is not empty but lacks one of the paths.
    Json get_ssl_paths() const;
    void save_user(const QString& email, const QString& username);
    std::optional<UserRecord> get_user() const;
    void set_device_id(const QString& device_id);
    std::optional<QString> get_device_id() const;
    std::optional<MqttCreds> get_mqtt_creds() const;
    // The end-to-end key in its stored form (never logged); a missing entry is fine to remove.
    void set_e2e_key(const std::string& stored_key);
    std::optional<std::string> get_e2e_key() const;
    void remove_e2e_key();
    // The same for a call that cannot go without them (the device calls authenticate with the
    // password): throws tandrel::Error when the store holds none, before anything is sent.
    MqttCreds require_mqtt_creds() const;
    // Entries that do not exist are skipped; CONFIG_DIR and its received folder stay.
    void clear_all();

private:
    static QString& recovery_note();
    void save();
    Json data_;
};

} // namespace tandrel
