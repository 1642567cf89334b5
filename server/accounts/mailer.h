#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// Sends in the background, so a slow mail server never holds up a request.
class SmtpMailer : public Mailer {
public:
    SmtpMailer(const ServerSettings& settings);
    ~SmtpMailer() override;
    void send(const Mail& mail) override;

private:
    void run();
    void deliver(const Mail& mail);

    std::string url_;
    std::string user_;
    std::string password_;
    std::string from_;
    std::string host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Mail> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

std::unique_ptr<Mailer> make_mailer(const ServerSettings& settings);

} // namespace tandrel::server
