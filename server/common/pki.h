#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The service's own certificate authority: it signs the broker's and (in local mode) the HTTPS
// server certificate, and a fresh client certificate at every sign-in. Keys are ECDSA P-256.
namespace tandrel::server {

struct PemPair {
    std::string cert;
    std::string key;
};

class Pki {
public:
    // Loads <data>/ca.pem and <data>/pki/ca.key, creating both on first start.
    static Pki load_or_create(const std::filesystem::path& data_dir);
    // Loads a CA that several replicas share from the operator's files; throws, naming the
    // file, when one is missing or unreadable, or when they do not belong together. Server
    // certificates still go to <data>/pki.
    static Pki load_shared(const std::filesystem::path& cert_file,
                           const std::filesystem::path& key_file,
                           const std::filesystem::path& data_dir);
    ~Pki();
    Pki(Pki&&) noexcept;
    Pki& operator=(Pki&&) noexcept;

    const std::string& ca_pem() const { return ca_pem_; }
    std::filesystem::path ca_path() const { return ca_path_; }

    struct ServerFiles {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    // A server certificate for the given host names and addresses in <data>/pki, made anew when
    // the names changed, it was not signed by this CA, or it expires within 30 days.
    ServerFiles ensure_server_cert(const std::vector<std::string>& names);

    // A new key pair and a server certificate for the given names (the first is its common
    // name). Thread-safe.
    PemPair issue_server(const std::vector<std::string>& names);

    // A new key pair and a client certificate with the given common name. Thread-safe.
    PemPair issue_client(const std::string& common_name);

private:
    struct State;
    explicit Pki(std::unique_ptr<State> state);
    PemPair make_server_pair(const std::vector<std::string>& names); // mutex_ held
    std::unique_ptr<State> state_;
    std::string ca_pem_;
    std::filesystem::path data_dir_;
    std::filesystem::path ca_path_;
    std::mutex mutex_;
};

} // namespace tandrel::server
