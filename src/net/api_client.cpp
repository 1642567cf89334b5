/*
 * Turns each operation into one JSON exchange with the service: the arguments become a body,
 * call() sends it over the client's single Connection, and the api_answer readers pick what the
 * caller gets out of the parsed answer. Failures leave as exceptions at the first stage that finds
 * them: sending, the status check, parsing, then reading members. Confidential values are listed
 * separately from the body, so a new password or token field has to be added in both places.
 */
#include "net/api_client.h"

#include "core/config_manager.h"
#include "net/api_answer.h"
#include "net/service_http.h"

namespace tandrel {
namespace {

using api_answer::object_list;
using api_answer::optional_text;
using api_answer::require_object;

// A missing value becomes JSON null, while an empty QString stays "", so the two remain distinct
// in the body.
Json text(const APIClient::Text& value) {
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// A missing value gives an empty entry here, not null as in text(), because the secrets list holds
// plain strings.
std::string secret(const APIClient::Text& value) { return value ? value->toStdString() : std::string(); }

} // namespace

APIClient::APIClient(std::string base_url, std::string ca_bundle, TimeLimits limits)
    : base_url_(std::move(base_url)), ca_bundle_(std::move(ca_bundle)), limits_(limits),
      connection_(std::make_unique<service_http::Connection>()) {}

APIClient::APIClient(const ServiceEndpoint& endpoint, TimeLimits limits)
    : APIClient(endpoint.base_url, endpoint.ca_bundle, limits) {}

// Defined here because the header only forward-declares Connection, and destroying the unique_ptr
// needs the complete type from service_http.h.
APIClient::~APIClient() = default;

void APIClient::set_abort_flag(const std::atomic<bool>* flag) {
    connection_->set_abort_flag(flag);
}

Json APIClient::call(const std::string& path, const std::optional<Json>& body,
                     std::vector<std::string> secrets, bool read_body) {
    service_http::Request request;
    request.base_url = base_url_;
    request.path = path;
    // Without a body, json_body is left as it was constructed; get_important_news relies on this
    // for its GET.
    if (body)
        request.json_body = write_json(*body, JsonStyle::Compact);
    request.ca_bundle = ca_bundle_;
    request.limits = limits_;
    // The secrets travel with the request because the status check and the parser below are handed
    // the request too.
    request.secrets = std::move(secrets);

    const service_http::Answer answer = connection_->send(request);
    // The status is checked before the body is parsed, so a 502 with an HTML page is reported as
    // HttpStatus and not as BadAnswer.
    service_http::require_success(request, answer);
    // The null returned here stands for success only. A 200 whose body is not JSON therefore still
    // counts as success for such a call.
    if (!read_body)
        return nullptr;
    return service_http::parse_body(request, answer);
}

std::optional<QString> APIClient::sign_up_request(const Text& first_name, const Text& last_name,
                                                  const Text& email, const Text& password,
                                                  QString* request) {
    const std::string path = "/sign_up_request";
    Json body = {{"first_name", text(first_name)},
                 {"last_name", text(last_name)},
                 {"email", text(email)},
                 {"password", text(password)}};
    const Json answer = call(path, body, {secret(password)});
    // Read before the output parameter is touched: a mistyped message throws and leaves the
    // caller's string unchanged.
    std::optional<QString> message = optional_text(answer, path, "message");
    if (request) {
        // Only for showing: an answer without a usable name is no failure.
        const auto it = answer.find("request");
        *request = it != answer.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                        : QString();
    }
    return message;
}

Json APIClient::sign_up_verify(const Text& email, const Text& token) {
    const std::string path = "/sign_up_verify";
    Json body = {{"email", text(email)}, {"token", text(token)}};
    // require_object returns a reference to its argument, here a temporary. Returning Json by
    // value copies it before the temporary dies; binding the result to a local reference would
    // leave that dangling.
    return require_object(call(path, body, {secret(token)}), path);
}

Json APIClient::sign_in(const Text& email, const Text& password) {
    const std::string path = "/sign_in";
    Json body = {{"email", text(email)}, {"password", text(password)}};
    return require_object(call(path, body, {secret(password)}), path);
}

void APIClient::forgot_password(const Text& email) {
    // The double braces matter: a list of one pair becomes the object {"email": ...}, whereas a
    // single pair of braces would make the array ["email", ...].
    call("/reset_request", Json{{"email", text(email)}}, {}, false);
}

void APIClient::update_password(const Text& email, const Text& token, const Text& new_password) {
    Json body = {{"email", text(email)}, {"token", text(token)}, {"password", text(new_password)}};
    // Both the token and the new password are confidential, so both are listed.
    call("/update_password", body, {secret(token), secret(new_password)}, false);
}

std::optional<QString> APIClient::register_device(const Text& email, const Text& username,
                                                  const Text& password,
                                                  const Text& operating_system) {
    const std::string path = "/register_device";
    Json body = {{"email", text(email)},
                 {"username", text(username)},
                 {"password", text(password)},
                 {"operating_system", text(operating_system)}};
    return optional_text(call(path, body, {secret(password)}), path, "device_id");
}

std::optional<QString> APIClient::set_device_alias(const Text& email, const Text& username,
                                                   const Text& password, const Text& device_id,
                                                   const Text& alias) {
    const std::string path = "/set_device_alias";
    Json body = {{"email", text(email)},
                 {"username", text(username)},
                 {"password", text(password)},
                 {"device_id", text(device_id)},
                 {"alias", text(alias)}};
    return optional_text(call(path, body, {secret(password)}), path, "message");
}

QList<Json> APIClient::get_devices(const Text& email, const Text& username, const Text& password) {
    const std::string path = "/get_devices";
    Json body = {{"email", text(email)}, {"username", text(username)}, {"password", text(password)}};
    // With false, an answer without devices gives an empty list, the same result as an account
    // with none; a list of the wrong type still throws.
    return object_list(call(path, body, {secret(password)}), path, "devices", false);
}

Json APIClient::remove_device(const Text& email, const Text& username, const Text& password,
                              const Text& device_id) {
    Json body = {{"email", text(email)},
                 {"username", text(username)},
                 {"password", text(password)},
                 {"device_id", text(device_id)}};
    // The answer is passed on without require_object, so the caller must check its type before
    // reading members.
    return call("/remove_device", body, {secret(password)});
}

Json APIClient::create_wormhole(const Text& username, const Text& password, const Text& device_id,
                                int ttl_minutes) {
    const std::string path = "/wormhole/create";
    // The lifetime goes out as a JSON number, with no range check on this side.
    Json body = {{"username", text(username)},
                 {"password", text(password)},
                 {"device_id", text(device_id)},
                 {"ttl_minutes", ttl_minutes}};
    return require_object(call(path, body, {secret(password)}), path);
}

Json APIClient::join_wormhole(const Text& username, const Text& password, const Text& wormhole_id,
                              const Text& device_id) {
    const std::string path = "/wormhole/join";
    Json body = {{"username", text(username)},
                 {"password", text(password)},
                 {"wormhole_id", text(wormhole_id)},
                 {"device_id", text(device_id)}};
    return require_object(call(path, body, {secret(password)}), path);
}

Json APIClient::leave_wormhole(const Text& username, const Text& password, const Text& wormhole_id,
                               const Text& device_id) {
    Json body = {{"username", text(username)},
                 {"password", text(password)},
                 {"wormhole_id", text(wormhole_id)},
                 {"device_id", text(device_id)}};
    return call("/wormhole/leave", body, {secret(password)});
}

QList<Json> APIClient::get_wormhole_members(const Text& username, const Text& password,
                                            const Text& wormhole_id) {
    const std::string path = "/wormhole/members";
    Json body = {{"username", text(username)},
                 {"password", text(password)},
                 {"wormhole_id", text(wormhole_id)}};
    // With true, a missing member list throws BadAnswer, so an empty result means that the service
    // really sent an empty list.
    return object_list(call(path, body, {secret(password)}), path, "members", true);
}

QString APIClient::create_file_transfer(const Text& file_id, const Text& sender_device_id,
                                        const Text& receiver_device_id) {
    const std::string path = "/file_transfer/create";
    // Read anew on each call, not kept in the client, and checked before anything is sent.
    const std::optional<MqttCreds> creds = ConfigManager().get_mqtt_creds();
    if (!creds)
        throw ApiError(ApiError::Kind::NoCredentials, "MQTT credentials missing; please sign in again");
    // The stored credentials are plain QStrings and skip text(): an empty one is sent as "", never
    // as null.
    Json body = {{"file_id", text(file_id)},
                 {"sender_device_id", text(sender_device_id)},
                 {"receiver_device_id", text(receiver_device_id)},
                 {"mqtt_username", creds->username.toStdString()},
                 {"mqtt_password", creds->password.toStdString()}};
    const Json answer = call(path, body, {creds->password.toStdString()});
    return api_answer::required_text(answer, path, "token");
}

QString APIClient::get_important_news() {
    const std::string path = "/important_news";
    // std::nullopt means no body at all; a null Json would fill the optional and be sent as the
    // text null. An absent message and an empty one both end as empty text, but a mistyped one
    // throws.
    return optional_text(call(path, std::nullopt, {}), path, "message").value_or(QString());
}

} // namespace tandrel
