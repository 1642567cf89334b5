#include "core/config_manager.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/base64.h"
#include "core/credential_store.h"
#include "core/settings.h"

namespace tandrel {
namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

const std::string USER_EMAIL = "user_email";
const std::string USER_USERNAME = "user_username";
const std::string DEVICE_ID = "device_id";
const std::string MQTT_USERNAME = "mqtt_username";
const std::string MQTT_PASSWORD = "mqtt_password";
// The account's end-to-end key, in the form the encryption layer gives; only while it is on.
const std::string E2E_KEY = "e2e_key";

// The three PEM files: bundle member, file name in the pems folder, member of mqtt_ssl.
struct PemFile {
    const char* member;
    const char* file_name;
    const char* path_key;
};
constexpr std::array<PemFile, 3> PEM_FILES = {{
    {"ca", "ca.pem", "ca_path"},
    {"cert", "cert.pem", "cert_path"},
    {"key", "key.pem", "key_path"},
}};

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void fail_io(const std::string& what, const QString& path, int err) {
    throw Error(what + " " + native(path) + ": " + errno_text(err));
}

Json empty_form() {
    Json data = Json::object();
    data["mqtt_ssl"] = Json::object();
    return data;
}

QString pems_dir() { return QDir(config_dir()).filePath(QStringLiteral("pems")); }
// Where a new certificate set is written before it takes the place of the old one, and where
// the old one waits while it is swapped out.
QString pems_new_dir() { return QDir(config_dir()).filePath(QStringLiteral("pems.new")); }
QString pems_old_dir() { return QDir(config_dir()).filePath(QStringLiteral("pems.old")); }

bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(native(path).c_str(), &st) == 0;
}

void set_mode(const QString& path, mode_t mode) {
    if (::chmod(native(path).c_str(), mode) != 0)
        fail_io("Could not set the permissions of", path, errno);
}

// Creates one directory (not its parents) unless it is there, then sets its mode whatever the
// process's file-creation mask.
void make_dir(const QString& path) {
    if (::mkdir(native(path).c_str(), DIR_MODE) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(native(path).c_str(), &st) != 0)
            fail_io("Could not create the folder", path, err);
        if (!S_ISDIR(st.st_mode))
            throw Error("Could not create the folder " + native(path) +
                        ": a file of that name is in the way");
    }
    set_mode(path, DIR_MODE);
}

void remove_tree(const QString& path) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(native(path)), ec);
    if (ec)
        throw Error("Could not remove " + native(path) + ": " + ec.message());
}

void write_all(int fd, const std::string& bytes, const QString& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail_io("Could not write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Closes the descriptor on every path out; a failed close of a written file is a failed write.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    void close(const QString& path) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            fail_io("Could not write", path, errno);
    }

private:
    int fd_;
};

// Writes a file that must not exist yet, with mode 0600 from its first moment.
void write_new_file(const QString& path, const std::string& bytes) {
    Fd fd(::open(native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 FILE_MODE));
    if (fd.get() < 0)
        fail_io("Could not create", path, errno);
    if (::fchmod(fd.get(), FILE_MODE) != 0)
        fail_io("Could not set the permissions of", path, errno);
    write_all(fd.get(), bytes, path);
    fd.close(path);
}

// Replaces a file by writing a temporary file beside it and renaming that over it, so a reader
// on another thread sees the old text or the new one, never half of one.
void replace_file(const QString& path, const std::string& bytes) {
    std::string temp = native(path) + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    const QString temp_path = QFile::decodeName(QByteArray::fromStdString(temp));
    if (fd.get() < 0)
        fail_io("Could not create a temporary file beside", path, errno);
    try {
        if (::fchmod(fd.get(), FILE_MODE) != 0)
            fail_io("Could not set the permissions of", temp_path, errno);
        write_all(fd.get(), bytes, temp_path);
        if (::fsync(fd.get()) != 0)
            fail_io("Could not write", temp_path, errno);
        fd.close(temp_path);
        if (::rename(temp.c_str(), native(path).c_str()) != 0)
            fail_io("Could not replace", path, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    set_mode(path, FILE_MODE);
}

std::string read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error("Could not read the configuration file " + native(path) + ": " +
                    file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error("Could not read the configuration file " + native(path) + ": " +
                    file.errorString().toStdString());
    return bytes.toStdString();
}

QString entry_text(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// The bundle's text member, or a failure that names what is wrong (never the value).
const std::string& bundle_text(const Json& bundle, const char* member) {
    const auto it = bundle.find(member);
    if (it == bundle.end())
        throw Error(std::string("The credential bundle has no \"") + member + "\" member.");
    if (!it->is_string())
        throw Error(std::string("The credential bundle's \"") + member + "\" member is not text.");
    return it->get_ref<const std::string&>();
}

// Moves the file to "<file>.damaged", or the first free "<file>.damaged.<n>", never over an
// existing file.
QString set_aside(const QString& file) {
    for (int n = 0; n < 1000; ++n) {
        const QString target =
            file + QStringLiteral(".damaged") + (n ? QStringLiteral(".%1").arg(n) : QString());
        if (::link(native(file).c_str(), native(target).c_str()) == 0) {
            if (::unlink(native(file).c_str()) != 0)
                fail_io("Could not remove", file, errno);
            return target;
        }
        if (errno != EEXIST)
            fail_io("Could not keep aside", file, errno);
    }
    throw Error("Could not keep aside " + native(file) + ": too many damaged copies");
}

} // namespace

ConfigManager::ConfigManager() {
    make_dir(config_dir());
    const QString file = config_file();
    if (!exists(file)) {
        data_ = empty_form();
        save();
        return;
    }
    const std::string text = read_file(file);
    std::string damage;
    Json parsed;
    try {
        parsed = parse_json(text);
        if (!parsed.is_object())
            damage = "it does not hold a JSON object";
    } catch (const Json::exception& e) {
        damage = std::string("it is not valid JSON (") + e.what() + ")";
    }
    if (damage.empty()) {
        data_ = std::move(parsed);
        return;
    }
    // A file cut short or overwritten between runs would otherwise stop every start. It is
    // kept, under a name of its own, and the program goes on with the empty form: the user
    // signs in again.
    const QString aside = set_aside(file);
    recovery_note() = QStringLiteral("The settings file %1 could not be read: %2. It has been "
                                     "kept as %3.")
                          .arg(file, QString::fromStdString(damage), aside);
    data_ = empty_form();
    save();
}

QString ConfigManager::take_recovery_note() { return std::exchange(recovery_note(), QString()); }

QString& ConfigManager::recovery_note() {
    static QString note;
    return note;
}

void ConfigManager::save() { replace_file(config_file(), write_json(data_, JsonStyle::Indented)); }

CredentialBundle read_credential_bundle(const Json& bundle) {
    if (!bundle.is_object())
        throw Error("The credential bundle is not a JSON object.");
    std::array<std::string, PEM_FILES.size()> pems;
    for (std::size_t i = 0; i < PEM_FILES.size(); ++i) {
        const char* member = PEM_FILES[i].member;
        auto decoded = base64_decode(bundle_text(bundle, member));
        if (!decoded)
            throw Error(std::string("The credential bundle's \"") + member +
                        "\" member is not valid Base64.");
        pems[i] = std::move(*decoded);
    }
    return CredentialBundle{std::move(pems[0]), std::move(pems[1]), std::move(pems[2]),
                            bundle_text(bundle, "username"), bundle_text(bundle, "password")};
}

void ConfigManager::save_ssl_creds(const Json& bundle) {
    // Everything that can be wrong with the bundle is found before anything on disk changes,
    // so a failed sign-in leaves the device with the certificate it had.
    CredentialBundle read = read_credential_bundle(bundle);
    const std::array<std::string, PEM_FILES.size()> pems = {std::move(read.ca_pem),
                                                            std::move(read.cert_pem),
                                                            std::move(read.key_pem)};
    const std::string& username = read.username;
    const std::string& password = read.password;

    // The new folder is written beside the old one and swapped in whole.
    const QString target = pems_dir();
    const QString fresh = pems_new_dir();
    const QString old = pems_old_dir();
    if (exists(fresh))
        remove_tree(fresh);
    Json paths = Json::object();
    try {
        make_dir(fresh);
        for (std::size_t i = 0; i < PEM_FILES.size(); ++i) {
            write_new_file(QDir(fresh).filePath(QString::fromLatin1(PEM_FILES[i].file_name)),
                           pems[i]);
            const QString final_path = QFileInfo(QDir(target).filePath(
                                                     QString::fromLatin1(PEM_FILES[i].file_name)))
                                           .absoluteFilePath();
            paths[PEM_FILES[i].path_key] = final_path.toStdString();
        }
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(native(fresh)), ignored);
        throw;
    }
    if (exists(target)) {
        if (exists(old))
            remove_tree(old);
        if (::rename(native(target).c_str(), native(old).c_str()) != 0)
            fail_io("Could not move aside", target, errno);
        if (::rename(native(fresh).c_str(), native(target).c_str()) != 0) {
            const int err = errno;
            ::rename(native(old).c_str(), native(target).c_str());
            fail_io("Could not move the new certificates into", target, err);
        }
        remove_tree(old);
    } else if (::rename(native(fresh).c_str(), native(target).c_str()) != 0) {
        fail_io("Could not move the new certificates into", target, errno);
    }

    Json updated = data_;
    updated["mqtt_ssl"] = std::move(paths);
    std::swap(data_, updated);
    try {
        save();
    } catch (...) {
        std::swap(data_, updated);
        throw;
    }

    credential_store::set(MQTT_USERNAME, username);
    credential_store::set(MQTT_PASSWORD, password);
}

Json ConfigManager::get_ssl_paths() const {
    const auto it = data_.find("mqtt_ssl");
    if (it == data_.end() || it->is_null())
        return Json::object();
    if (!it->is_object())
        throw Error("The configuration file " + native(config_file()) +
                    " holds an \"mqtt_ssl\" member that is not an object.");
    if (it->empty())
        return *it;
    for (const PemFile& pem : PEM_FILES) {
        const auto path = it->find(pem.path_key);
        if (path == it->end() || !path->is_string())
            throw Error("The configuration file " + native(config_file()) +
                        " lacks the certificate path \"" + pem.path_key +
                        "\". Sign out and sign in again.");
    }
    return *it;
}

void ConfigManager::save_user(const QString& email, const QString& username) {
    credential_store::set(USER_EMAIL, email.toStdString());
    credential_store::set(USER_USERNAME, username.toStdString());
}

std::optional<UserRecord> ConfigManager::get_user() const {
    const QString email = entry_text(credential_store::get(USER_EMAIL));
    const QString username = entry_text(credential_store::get(USER_USERNAME));
    if (email.isEmpty() || username.isEmpty())
        return std::nullopt;
    return UserRecord{email, username};
}

void ConfigManager::set_device_id(const QString& device_id) {
    credential_store::set(DEVICE_ID, device_id.toStdString());
}

std::optional<QString> ConfigManager::get_device_id() const {
    auto value = credential_store::get(DEVICE_ID);
    if (!value)
        return std::nullopt;
    return QString::fromStdString(*value);
}

void ConfigManager::set_e2e_key(const std::string& stored_key) {
    credential_store::set(E2E_KEY, stored_key);
}

std::optional<std::string> ConfigManager::get_e2e_key() const {
    auto value = credential_store::get(E2E_KEY);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

void ConfigManager::remove_e2e_key() {
    credential_store::remove(E2E_KEY);
}

std::optional<MqttCreds> ConfigManager::get_mqtt_creds() const {
    const Json paths = get_ssl_paths();
    const QString username = entry_text(credential_store::get(MQTT_USERNAME));
    const QString password = entry_text(credential_store::get(MQTT_PASSWORD));
    if (paths.empty() || username.isEmpty() || password.isEmpty())
        return std::nullopt;
    auto path = [&](const char* key) {
        return QString::fromStdString(paths.at(key).get_ref<const std::string&>());
    };
    return MqttCreds{username, password, path("ca_path"), path("cert_path"), path("key_path")};
}

MqttCreds ConfigManager::require_mqtt_creds() const {
    std::optional<MqttCreds> creds = get_mqtt_creds();
    if (!creds)
        throw Error(QStringLiteral("MQTT credentials missing; please sign in again"));
    return *creds;
}

void ConfigManager::clear_all() {
    // The empty form replaces the file in one step before the certificates go, so the file
    // never names a folder that is gone, and a failed write leaves everything as it was.
    Json empty = empty_form();
    std::swap(data_, empty);
    try {
        save();
    } catch (...) {
        std::swap(data_, empty);
        throw;
    }
    for (const QString& dir : {pems_dir(), pems_new_dir(), pems_old_dir()}) {
        if (exists(dir))
            remove_tree(dir);
    }
    for (const std::string& entry :
         {USER_EMAIL, USER_USERNAME, DEVICE_ID, MQTT_USERNAME, MQTT_PASSWORD, E2E_KEY})
        credential_store::remove(entry); // a missing entry is fine
}

} // namespace tandrel
