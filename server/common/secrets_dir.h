#pragma once

#include <filesystem>
#include <string>

// The files that every replica of one service must share, in the folder the operator gives
// with --secrets-dir. A replica only reads them: one that made its own CA or at-rest key would
// hand out certificates the others' broker refuses and seal passwords the others cannot open.
namespace tandrel::server {

class SecretsDir {
public:
    explicit SecretsDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path ca_cert() const { return dir_ / "ca.pem"; }
    std::filesystem::path ca_key() const { return dir_ / "ca.key"; }
    std::filesystem::path at_rest_key() const { return dir_ / "secret.key"; }
    std::filesystem::path broker_admin_password() const { return dir_ / "broker-admin.password"; }

    // Throws, naming the first file that is missing or cannot be read, before anything else
    // of the start has happened.
    void check() const;
    // The first line of broker-admin.password; throws when the file is missing or empty.
    std::string admin_password() const;
    // The contents of one of the files above; throws with the file's name when it is missing or
    // cannot be read.
    static std::string read_required(const std::filesystem::path& file);

private:
    std::filesystem::path dir_;
};

} // namespace tandrel::server
