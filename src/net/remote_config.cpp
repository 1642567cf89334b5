/*
 * Asks the service for its configuration in one GET, on a connection made for that call and closed
 * with it. The overloads all end in fetch(), which reads the stored credentials, sends, checks the
 * status, parses and checks the shape, in that order. An ApiError from any step after the
 * credentials lands in one handler, which prints a line and returns nothing. wormholes_offered()
 * then reads a single flag from the object.
 */
#include "net/remote_config.h"

#include <cstdio>

#include "core/config_manager.h"
#include "net/service_http.h"

namespace tandrel {

namespace {

std::optional<Json> fetch(const std::string& base_url, const std::string& ca_bundle,
                          TimeLimits limits, std::optional<ApiError>* failure) {
    // Outside the guarded part: a broken local store is the caller's to report.
    const std::optional<MqttCreds> creds = ConfigManager().get_mqtt_creds();

    service_http::Request request;
    request.base_url = base_url;
    request.path = "/get_config";
    request.ca_bundle = ca_bundle;
    request.limits = limits;
    if (creds) {
        request.auth = service_http::BasicAuth{creds->username.toStdString(),
                                               creds->password.toStdString()};
        // An error answer may quote the password back; require_success() and send() replace the
        // values listed here with "***" before the text reaches e.what() and standard output.
        request.secrets = {request.auth->password};
    }

    try {
        service_http::Connection connection;
        const service_http::Answer answer = connection.send(request);
        // Comes before parsing, so that a 502 with an HTML body is reported as HTTP 502 and not as
        // an answer that is not JSON.
        service_http::require_success(request, answer);
        Json config = service_http::parse_body(request, answer);
        if (!config.is_object())
            throw ApiError(ApiError::Kind::BadAnswer,
                           "The service's answer from /get_config is not a JSON object",
                           answer.status);
        return config;
    } catch (const ApiError& e) {
        // One write per line, so lines from concurrent fetches on worker threads do not mix.
        const std::string line = std::string("⚠️ Could not fetch remote config: ") + e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        if (failure)
            *failure = e;
        return std::nullopt;
    }
}

} // namespace

std::optional<Json> fetch_remote_config(const std::string& base_url, const std::string& ca_bundle,
                                        TimeLimits limits) {
    return fetch(base_url, ca_bundle, limits, nullptr);
}

std::optional<Json> fetch_remote_config(const ServiceEndpoint& endpoint) {
    return fetch_remote_config(endpoint.base_url, endpoint.ca_bundle);
}

std::optional<Json> fetch_remote_config(const ServiceEndpoint& endpoint,
                                        std::optional<ApiError>* failure) {
    return fetch(endpoint.base_url, endpoint.ca_bundle, REMOTE_CONFIG_TIME_LIMITS, failure);
}

bool wormholes_offered(const Json& config) {
    if (!config.is_object())
        return false;
    const auto it = config.find("wormholes");
    // The type is tested before the value is read, so 1 or "true" gives false.
    return it != config.end() && it->is_boolean() && it->get<bool>();
}

} // namespace tandrel
