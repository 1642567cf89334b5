#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/flags.h"

// Outgoing mail: by SMTP (libcurl) when the operator configured a server, otherwise each mail
// is written to <data>/outbox as an .eml file. Neither logs a mail's body.
namespace tandrel::server {

struct Mail {
    std::string to;
    std::string subject;
    std::string body;
};

class Mailer {
public:
    virtual ~Mailer() = default;
    // Hands the mail over; throws when it cannot even be accepted for delivery.
    virtual void send(const Mail& mail) = 0;
};

// True for an address that is safe in a mail header and an SMTP envelope.
bool is_mail_address(const std::string& address);

// The RFC 5322 text of a mail (CRLF line ends).
std::string compose_mail(const std::string& from, const Mail& mail, const std::string& host);

class OutboxMailer : public Mailer {
public:
    OutboxMailer(std::filesystem::path dir, std::string from, std::string host);
    void send(const Mail& mail) override;

private:
    std::filesystem::path dir_;
    std::string from_;
    std::string host_;
};

// Delivers while the request waits, so that a code the mail server did not take is reported
// as not sent: a failure that may pass (no connection, a time-out, a 4xx reply) is tried once
// more; one that will not (no STARTTLS for a login, a refused login, a 5xx reply) is not. At
// most a few deliveries run at once, so that an unreachable mail server holds only a few of
// the request threads; beyond them send() refuses at once.
class SmtpMailer : public Mailer {
public:
    SmtpMailer(const ServerSettings& settings);
    void send(const Mail& mail) override;

private:
    // Empty when the mail server took the mail; else why not, and whether trying again may help.
    struct Outcome {
        std::string failure;
        bool transient = false;
    };
    Outcome deliver(const Mail& mail);

    std::string url_;
    std::string user_;
    std::string password_;
    std::string from_;
    std::string host_;
    std::mutex mutex_;
    std::size_t delivering_ = 0;
};

std::unique_ptr<Mailer> make_mailer(const ServerSettings& settings);

} // namespace tandrel::server
