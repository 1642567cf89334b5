#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QString>

#include "core/json_text.h"
#include "core/settings.h"
#include "net/api_error.h"

namespace tandrel {

namespace service_http {
class Connection;
struct Request;
} // namespace service_http

// The REST client of the service. Each operation sends one request and blocks until the answer
// is read or the call has failed; use it from one thread at a time (the window's service queue).
//
// One client keeps one HTTP connection object for its whole life: connections to the service
// are reused from call to call, and cookies the service sets are sent back on later calls of the
// same client. Redirects are followed. Each call may take API_TIME_LIMITS: 5 s to connect and
// 10 s of waiting for the next data (per wait), and 30 s for the whole call, redirects included.
//
// Arguments: every text argument is sent as a JSON string exactly as given (UTF-8, written as
// ASCII with \u escapes); pass std::nullopt for a value the caller does not have, which is sent
// as null. A QString converts implicitly.
//
// Results: member texts as QString; whole answers as Json objects (read members with
// Json::value() or find(), since the service may leave some out); lists as QList<Json> whose
// elements are the JSON objects the service sent.
//
// Failures: every operation throws ApiError (a tandrel::Error) when the request cannot be sent
// or times out, when the service answers with a status from 400 to 599 (the description names
// the status), when the body is not JSON (except forgot_password and update_password, which do
// not read it), and when a member that is read has the wrong type or a required one is missing.
// create_file_transfer may also throw the local store's errors.
class APIClient {
public:
    using Text = std::optional<QString>;

    explicit APIClient(std::string base_url = api_base_url(),
                       std::string ca_bundle = tandrel::ca_bundle(),
                       TimeLimits limits = API_TIME_LIMITS);
    explicit APIClient(const ServiceEndpoint& endpoint, TimeLimits limits = API_TIME_LIMITS);
    ~APIClient();
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // POST /sign_up_request. The answer's `message`, or nothing when it has none; `request`,
    // when given, receives the answer's `request` (the request's name, which its mail repeats),
    // or empty text when it has none.
    std::optional<QString> sign_up_request(const Text& first_name, const Text& last_name,
                                           const Text& email, const Text& password,
                                           QString* request = nullptr);
    // POST /sign_up_verify. The whole answer: the credential bundle (a JSON object).
    Json sign_up_verify(const Text& email, const Text& token);
    // POST /sign_in. The whole answer: the credential bundle (a JSON object).
    Json sign_in(const Text& email, const Text& password);
    // POST /reset_request. Success only; the body is not read.
    void forgot_password(const Text& email);
    // POST /update_password. Success only; the body is not read.
    void update_password(const Text& email, const Text& token, const Text& new_password);
    // POST /register_device. The answer's `device_id`, or nothing when it has none.
    std::optional<QString> register_device(const Text& email, const Text& username,
                                           const Text& password, const Text& operating_system);
    // POST /set_device_alias. The answer's `message`, or nothing when it has none.
    std::optional<QString> set_device_alias(const Text& email, const Text& username,
                                            const Text& password, const Text& device_id,
                                            const Text& alias);
    // POST /get_devices. The answer's `devices` (objects with device_id, operating_system and
    // optionally alias), or an empty list when it has none.
    QList<Json> get_devices(const Text& email, const Text& username, const Text& password);
    // POST /remove_device. The whole answer, any JSON value.
    Json remove_device(const Text& email, const Text& username, const Text& password,
                       const Text& device_id);
    // POST /wormhole/create. The whole answer, a JSON object (wormhole_id, topic, expires_at
    // and possibly members).
    Json create_wormhole(const Text& username, const Text& password, const Text& device_id,
                         int ttl_minutes);
    // POST /wormhole/join. The whole answer, a JSON object (topic, expires_at, members).
    Json join_wormhole(const Text& username, const Text& password, const Text& wormhole_id,
                       const Text& device_id);
    // POST /wormhole/leave. The whole answer, any JSON value.
    Json leave_wormhole(const Text& username, const Text& password, const Text& wormhole_id,
                        const Text& device_id);
    // POST /wormhole/members. The answer's `members` (objects with device_id); an answer
    // without it is a failure.
    QList<Json> get_wormhole_members(const Text& username, const Text& password,
                                     const Text& wormhole_id);
    // POST /file_transfer/create with the stored MQTT credentials, read here from a
    // ConfigManager of its own. The answer's `token`; an answer without it is a failure.
    // Without stored credentials it fails with "MQTT credentials missing; please sign in
    // again" and sends nothing.
    QString create_file_transfer(const Text& file_id, const Text& sender_device_id,
                                 const Text& receiver_device_id);
    // GET /important_news. The answer's `message`, or empty text when it has none.
    QString get_important_news();

    // While the flag is set, the call under way is called off within about a second and later
    // calls fail at once (ApiError, Transport), so that an owner ending its work need not wait
    // for an unresponsive service. The flag must outlive the client's calls.
    void set_abort_flag(const std::atomic<bool>* flag);

private:
    // Sends one request; returns the parsed answer, or null when read_body is false.
    Json call(const std::string& path, const std::optional<Json>& body,
              std::vector<std::string> secrets, bool read_body = true);

    std::string base_url_;
    std::string ca_bundle_;
    TimeLimits limits_;
    std::unique_ptr<service_http::Connection> connection_;
};

} // namespace tandrel
