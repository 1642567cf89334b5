/*
 * Composes plain-text mails and hands them over in one of two ways, chosen by make_mailer(): a
 * file in the outbox folder, or an SMTP delivery through libcurl. Both ways build the same text
 * with compose_mail(). For SMTP, send() first takes one of a few delivery slots, then calls
 * deliver() once or twice depending on how the first try failed. The slot counter is the state
 * that concurrent sends share, and mutex_ guards it.
 */
#include "accounts/mailer.h"

#include "common/files.h"
#include "common/log.h"
#include "common/secrets.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <stdexcept>
#include <thread>

namespace tandrel::server {

namespace {

// Deliveries under way at once; each holds a request thread while the mail server answers.
constexpr std::size_t MAX_DELIVERING = 3;
constexpr auto RETRY_PAUSE = std::chrono::seconds(1);

std::string rfc5322_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Turns each CR and LF into a space, so a subject cannot end its header line early and start
// another header.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// Gives every line the CRLF end that mail needs, whatever the input used: "a\nb" and "a\r\nb" both
// become "a\r\nb". A CR without an LF disappears.
std::string crlf_lines(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n')
            out += "\r\n";
        else
            out.push_back(c);
    }
    return out;
}

struct ReadState {
    const std::string* text;
    std::size_t offset;
};

// libcurl calls this until it returns 0, which marks the end of the mail. The offset never passes
// the size of the text, so the subtraction cannot wrap.
size_t read_mail(char* buffer, size_t size, size_t count, void* user) {
    auto* state = static_cast<ReadState*>(user);
    const size_t room = size * count;
    const size_t n = std::min(room, state->text->size() - state->offset);
    std::memcpy(buffer, state->text->data() + state->offset, n);
    state->offset += n;
    return n;
}

} // namespace

bool is_mail_address(const std::string& address) {
    // The shortest form that can pass is "a@b", three bytes.
    if (address.size() < 3 || address.size() > 254)
        return false;
    const auto at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string::npos)
        return false;
    // Spaces, control characters and the characters that have a meaning of their own in a header
    // are refused; bytes from 0x80 up pass.
    for (const unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f)
            return false;
        if (std::strchr("<>()[]\\,;:\"", c))
            return false;
    }
    return true;
}

// Only the subject and the body are cleaned here. The addresses go in as given, so callers must
// pass ones that is_mail_address() accepts.
std::string compose_mail(const std::string& from, const Mail& mail, const std::string& host) {
    std::string text;
    text += "From: Tandrel <" + from + ">\r\n";
    text += "To: <" + mail.to + ">\r\n";
    text += "Subject: " + one_line(mail.subject) + "\r\n";
    text += "Date: " + rfc5322_date() + "\r\n";
    text += "Message-ID: <" + random_hex(16) + "@" + host + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Transfer-Encoding: 8bit\r\n";
    text += "\r\n";
    text += crlf_lines(mail.body);
    return text;
}

OutboxMailer::OutboxMailer(std::filesystem::path dir, std::string from, std::string host)
    : dir_(std::move(dir)), from_(std::move(from)), host_(std::move(host)) {
    ensure_private_dir(dir_);
}

void OutboxMailer::send(const Mail& mail) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // The random part keeps two mails of the same second apart; the time in front makes the files
    // sort by age.
    const auto path = dir_ / (std::string(stamp) + "-" + random_hex(6) + ".eml");
    if (!create_private_file(path, compose_mail(from_, mail, host_)))
        throw std::runtime_error("outbox file name taken: " + path.string());
    log_line("mail written to " + path.string());
}

SmtpMailer::SmtpMailer(const ServerSettings& s)
    : url_(s.smtp_url), user_(s.smtp_user), from_(s.sender_address()), host_(s.public_host) {
    if (!s.smtp_password_file.empty()) {
        const auto text = read_file(s.smtp_password_file);
        if (!text)
            throw std::runtime_error("--smtp-password-file: no such file: " +
                                     s.smtp_password_file.string());
        // Only the first line counts, so a file holding "pw\n" gives "pw". Without a line end the
        // whole text is the password.
        password_ = text->substr(0, text->find_first_of("\r\n"));
    }
}

void SmtpMailer::send(const Mail& mail) {
    {
        // The lock covers the counter alone; holding it during a delivery would let only one mail
        // go out at a time.
        std::lock_guard lock(mutex_);
        if (delivering_ >= MAX_DELIVERING)
            throw std::runtime_error("too many mails on their way to the mail server");
        ++delivering_;
    }
    // Gives the slot back on every way out, exceptions included. It is set up after the limit
    // check, so a refused send does not lower the counter.
    struct Done {
        SmtpMailer& m;
        ~Done() {
            std::lock_guard lock(m.mutex_);
            --m.delivering_;
        }
    } done{*this};
    Outcome outcome = deliver(mail);
    // At most two tries. Each is limited to 15 s in deliver(), so with the pause between them a
    // send can hold its thread for about 31 s.
    if (!outcome.failure.empty() && outcome.transient) {
        log_warn("mail not taken by the SMTP server (" + outcome.failure + "); trying once more");
        std::this_thread::sleep_for(RETRY_PAUSE);
        outcome = deliver(mail);
    }
    if (!outcome.failure.empty())
        throw std::runtime_error("the SMTP server did not take the mail: " + outcome.failure);
    log_line("mail sent by SMTP");
}

SmtpMailer::Outcome SmtpMailer::deliver(const Mail& mail) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return {"libcurl cannot start", false};
    const std::string text = compose_mail(from_, mail, host_);
    // libcurl keeps pointers to this state and to the recipient list, so both must stay alive
    // until curl_easy_perform() has returned.
    ReadState state{&text, 0};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + from_ + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_mail);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Without this libcurl may use signals for time-outs, which does not work in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The request waits for this: short enough that the client still sees the answer.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    if (!user_.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
        // Never hand the SMTP password over an unencrypted connection.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    } else {
        // Without a login, TLS is used when the server offers it and the mail goes in plain text
        // otherwise.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    }
    const CURLcode rc = curl_easy_perform(curl);
    long reply = 0;
    // The reply code must be read before the cleanup frees the handle. It stays 0 when no reply
    // came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OK)
        return {};
    std::string failure = curl_easy_strerror(rc);
    if (reply > 0)
        failure += " (reply " + std::to_string(reply) + ")";
    bool transient = false;
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        // A 5xx reply says the server will not take this mail, whatever the retry.
        transient = reply < 500;
        break;
    default:
        // A reply of 450 is worth another try; 550, or no reply at all (0), is not.
        transient = reply >= 400 && reply < 500;
        break;
    }
    return {failure, transient};
}

// Checks the sender once at start, since both mailers put it into headers without a further check.
std::unique_ptr<Mailer> make_mailer(const ServerSettings& s) {
    if (!is_mail_address(s.sender_address()))
        throw UsageError("--mail-from: not a mail address: " + s.sender_address());
    if (s.smtp_url.empty())
        return std::make_unique<OutboxMailer>(s.data_dir / "outbox", s.sender_address(),
                                              s.public_host);
    return std::make_unique<SmtpMailer>(s);
}

} // namespace tandrel::server
