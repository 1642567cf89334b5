/*
 * Reads the shared secret files and turns a missing or unreadable one into an exception that names
 * it. check() and admin_password() both go through read_required(); nothing is cached, so each
 * call goes back to the disk.
 */
#include "common/secrets_dir.h"

#include "common/files.h"

#include <stdexcept>

namespace tandrel::server {

std::string SecretsDir::read_required(const std::filesystem::path& file) {
    std::optional<std::string> text;
    try {
        text = read_file(file);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot read " + file.string() + " of --secrets-dir (" + e.what() +
                                 "); every replica needs it and none makes it");
    }
    if (!text)
        throw std::runtime_error(file.string() +
                                 " is missing in --secrets-dir; every replica "
                                 "needs it and none makes it (docs/server.md says how to make it "
                                 "once for all)");
    return std::move(*text);
}

void SecretsDir::check() const {
    // With an error code, a failed lookup counts as "not a folder" instead of throwing
    // filesystem_error.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_, ec))
        throw std::runtime_error("--secrets-dir " + dir_.string() + " is not a folder");
    for (const auto& file : {ca_cert(), ca_key(), at_rest_key(), broker_admin_password()})
        read_required(file);
}

std::string SecretsDir::admin_password() const {
    std::string text = read_required(broker_admin_password());
    // The line end is not part of the password: abc followed by CR LF gives abc. A file that
    // starts with a newline becomes empty here and is refused below.
    if (const auto eol = text.find_first_of("\r\n"); eol != std::string::npos)
        text.resize(eol);
    if (text.empty())
        throw std::runtime_error(broker_admin_password().string() + " is empty");
    return text;
}

} // namespace tandrel::server
