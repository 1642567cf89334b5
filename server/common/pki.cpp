/*
 * Loads or creates a certificate authority and signs server and client certificates with it
 * through OpenSSL. load_or_create and load_shared fill State with the CA certificate and key; the
 * issuing methods then make a fresh key, pass it to make_cert with the CA pair and return PEM
 * text, or, in ensure_server_cert, keep files on disk up to date. Signing with the CA runs under
 * mutex_. OpenSSL objects are held in unique_ptr aliases, so an exception from fail() releases
 * them.
 */
#include "common/pki.h"

#include "common/files.h"
#include "common/secrets_dir.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace tandrel::server {

namespace {

constexpr long DAY = 24L * 3600;
constexpr long CA_DAYS = 20 * 365;
constexpr long SERVER_DAYS = 825;
constexpr long CLIENT_DAYS = 10 * 365;
// A server certificate made for 825 days is thus replaced from about day 795 on, at the next call
// of ensure_server_cert.
constexpr long RENEW_BEFORE_DAYS = 30;

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest error in OpenSSL's per-thread queue, then empties the queue so that a later
// failure does not pick up a leftover entry.
[[noreturn]] void fail(const std::string& what) {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(what + ": " + buf);
}

KeyPtr new_key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("cannot make a key");
    return key;
}

// No cipher or passphrase is given, so the text holds the private key unencrypted; its secrecy
// rests on how the caller stores it.
std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write a key");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied out before the BIO
    // is freed on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("cannot write a certificate");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

X509Ptr parse_cert(const std::string& pem) {
    // The BIO reads the string in place without copying it, so pem has to outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        fail("cannot read a certificate");
    return cert;
}

KeyPtr parse_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail("cannot read a key");
    return key;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies what some values are computed from: "hash" uses the subject's public key and
// "keyid" the issuer's key identifier, so the key must be set on cert beforehand.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        fail("cannot make a certificate extension");
    // X509_add_ext stores a copy, so ext is still ours and is freed before the result is checked,
    // on success and failure alike.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1)
        fail("cannot add a certificate extension");
}

void set_common_name(X509_NAME* name, const std::string& cn) {
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) != 1)
        fail("cannot set a certificate name");
}

// A certificate for `subject_key`, named `cn`, signed by `issuer_key` (self-signed when
// issuer is null), with the given extensions.
X509Ptr make_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  long days, const std::vector<std::pair<int, std::string>>& exts) {
    X509Ptr cert(X509_new());
    if (!cert)
        fail("cannot make a certificate");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail("no random bytes");
    serial[0] &= 0x7f; // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600); // tolerate a slow client clock
    // Both times count from now, so the whole validity span is one hour longer than the given
    // days.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * DAY);
    X509_set_pubkey(cert.get(), subject_key);
    set_common_name(X509_get_subject_name(cert.get()), cn);
    // A self-signed certificate copies its own subject as the issuer, which is why the subject
    // name has to be set first.
    X509_set_issuer_name(cert.get(),
                         issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get()));
    X509* ext_issuer = issuer ? issuer : cert.get();
    for (const auto& [nid, value] : exts)
        add_ext(cert.get(), ext_issuer, nid, value);
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // change after it would make the certificate fail verification. X509_sign returns the
    // signature's length, so zero or less is the failure.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
        fail("cannot sign a certificate");
    return cert;
}

bool is_ip_address(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Ends each name with a newline, so {"a", "b"} gives "a\nb\n". The order is kept, so the same
// names in another order count as a change in ensure_server_cert.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += n + "\n";
    return out;
}

} // namespace

// Defined here so that the header needs no OpenSSL types.
struct Pki::State {
    X509Ptr ca;
    KeyPtr ca_key;
};

Pki::Pki(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Must stay in this file: destroying the unique_ptr needs the complete State type.
Pki::~Pki() = default;
// Written by hand because std::mutex cannot be moved: the new object starts with its own unlocked
// mutex. No lock is taken on the source, so a Pki may be moved only while no other thread uses it.
Pki::Pki(Pki&& o) noexcept
    : state_(std::move(o.state_)), ca_pem_(std::move(o.ca_pem_)), data_dir_(std::move(o.data_dir_)),
      ca_path_(std::move(o.ca_path_)) {}
Pki& Pki::operator=(Pki&& o) noexcept {
    state_ = std::move(o.state_);
    ca_pem_ = std::move(o.ca_pem_);
    data_dir_ = std::move(o.data_dir_);
    ca_path_ = std::move(o.ca_path_);
    return *this;
}

Pki Pki::load_shared(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                     const std::filesystem::path& data_dir) {
    ensure_private_dir(data_dir / "pki");
    std::string cert_text = SecretsDir::read_required(cert_file);
    const std::string key_text = SecretsDir::read_required(key_file);
    auto state = std::make_unique<State>();
    // parse_cert and parse_key do not know the path, so their errors are thrown again with the
    // file's name in front.
    try {
        state->ca = parse_cert(cert_text);
    } catch (const std::exception& e) {
        throw std::runtime_error(cert_file.string() + ": " + e.what());
    }
    try {
        state->ca_key = parse_key(key_text);
    } catch (const std::exception& e) {
        throw std::runtime_error(key_file.string() + ": " + e.what());
    }
    // With a key that does not match, new certificates would be signed but would not verify
    // against the CA certificate handed out by ca_pem().
    if (X509_check_private_key(state->ca.get(), state->ca_key.get()) != 1) {
        // This error is thrown without fail(), so the queue has to be emptied here.
        ERR_clear_error();
        throw std::runtime_error(cert_file.string() + " and " + key_file.string() +
                                 " do not belong together");
    }
    Pki pki(std::move(state));
    pki.ca_pem_ = std::move(cert_text);
    pki.data_dir_ = data_dir;
    pki.ca_path_ = cert_file;
    return pki;
}

// Both files present: load them and check that they match. Just one present: refuse to start.
// Neither: make a new self-signed CA.
Pki Pki::load_or_create(const std::filesystem::path& data_dir) {
    const auto pki_dir = data_dir / "pki";
    ensure_private_dir(pki_dir);
    const auto cert_file = data_dir / "ca.pem";
    const auto key_file = pki_dir / "ca.key";
    auto state = std::make_unique<State>();
    auto cert_text = read_file(cert_file);
    auto key_text = read_file(key_file);
    if (cert_text && key_text) {
        state->ca = parse_cert(*cert_text);
        state->ca_key = parse_key(*key_text);
        if (X509_check_private_key(state->ca.get(), state->ca_key.get()) != 1)
            throw std::runtime_error(cert_file.string() + " and " + key_file.string() +
                                     " do not belong together");
        make_private(key_file);
    } else if (cert_text || key_text) {
        // Making a new CA would silently cut off every issued certificate: leave it to the
        // operator.
        throw std::runtime_error("only one of " + cert_file.string() + " and " + key_file.string() +
                                 " exists; restore the other or remove both");
    } else {
        state->ca_key = new_key();
        // The subject key identifier is what the "keyid" extension of later server and client
        // certificates copies, so the CA needs it for them to be issued.
        state->ca = make_cert(state->ca_key.get(), "Tandrel service CA", nullptr,
                              state->ca_key.get(), CA_DAYS,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
        // The key is written before the certificate. If the start is cut short between the two,
        // the next one finds a single file and stops with an error instead of making another CA.
        write_private_file(key_file, key_pem(state->ca_key.get()));
        cert_text = cert_pem(state->ca.get());
        write_private_file(cert_file, *cert_text);
    }
    Pki pki(std::move(state));
    pki.ca_pem_ = std::move(*cert_text);
    pki.data_dir_ = data_dir;
    pki.ca_path_ = cert_file;
    return pki;
}

Pki::ServerFiles Pki::ensure_server_cert(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    const auto dir = data_dir_ / "pki";
    ServerFiles files{dir / "server.pem", dir / "server.key"};
    const auto names_file = dir / "server.names";
    const auto wanted = join_names(names);
    const auto old_names = read_file(names_file);
    const auto old_cert = read_file(files.cert);
    const auto old_key = read_file(files.key);
    // The files are reused only if the stored name list is identical and all three can be read;
    // the checks below then test the signature, the key match and the remaining lifetime.
    if (old_names && *old_names == wanted && old_cert && old_key) {
        try {
            auto cert = parse_cert(*old_cert);
            auto key = parse_key(*old_key);
            // X509_get_pubkey hands out a reference that the caller has to release, hence the
            // KeyPtr.
            KeyPtr ca_pub(X509_get_pubkey(state_->ca.get()));
            time_t renew_at = time(nullptr) + RENEW_BEFORE_DAYS * DAY;
            // X509_cmp_time is positive when the expiry lies after renew_at. With 31 days left the
            // files are kept, with 29 they are replaced; its error result of 0 also leads to
            // replacement.
            if (X509_verify(cert.get(), ca_pub.get()) == 1 &&
                X509_check_private_key(cert.get(), key.get()) == 1 &&
                X509_cmp_time(X509_get0_notAfter(cert.get()), &renew_at) > 0)
                return files;
        } catch (const std::exception&) {
            // A damaged file is replaced below.
        }
        ERR_clear_error();
    }
    // Calls make_server_pair and not issue_server, which would lock mutex_ a second time and
    // deadlock.
    const PemPair made = make_server_pair(names);
    write_private_file(files.key, made.key);
    write_private_file(files.cert, made.cert);
    // The name list goes last. If writing stops earlier, the next call sees either an old list or
    // a key and certificate that do not match, and makes the set again.
    write_private_file(names_file, wanted);
    return files;
}

PemPair Pki::issue_server(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    return make_server_pair(names);
}

PemPair Pki::make_server_pair(const std::vector<std::string>& names) {
    std::string san;
    for (const auto& n : names) {
        if (!san.empty())
            san += ',';
        san += is_ip_address(n) ? "IP:" : "DNS:";
        san += n;
    }
    auto key = new_key();
    auto cert = make_cert(key.get(), names.front(), state_->ca.get(), state_->ca_key.get(),
                          SERVER_DAYS,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, san},
                           {NID_authority_key_identifier, "keyid"}});
    return {cert_pem(cert.get()), key_pem(key.get())};
}

PemPair Pki::issue_client(const std::string& common_name) {
    // The new key involves no shared state, so it is made before the lock; parallel callers wait
    // only for the signing.
    auto key = new_key();
    std::lock_guard lock(mutex_);
    auto cert = make_cert(key.get(), common_name, state_->ca.get(), state_->ca_key.get(),
                          CLIENT_DAYS,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "clientAuth"},
                           {NID_authority_key_identifier, "keyid"}});
    return {cert_pem(cert.get()), key_pem(key.get())};
}

} // namespace tandrel::server
