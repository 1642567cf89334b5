#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"
#include "core/settings.h"
#include "net/api_error.h"

namespace tandrel {

// Fetches the remote configuration (GET /get_config) afresh; nothing is cached. The object
// holds max_file_size, topic_template, mqtt_broker, mqtt_port, file_transfer_host and
// file_transfer_port, as the service sent them.
//
// The request is one of its own (no connection or cookie is shared with an APIClient), may take
// REMOTE_CONFIG_TIME_LIMITS (3 s to connect, 3 s per wait for data, 30 s in all), and carries HTTP Basic
// authentication with the stored MQTT credentials when there are any. Safe to call from any
// thread.
//
// When the request fails, the service answers 400..599, or the answer is not a JSON object, it
// prints "⚠️ Could not fetch remote config: {e}" on standard output and returns nothing. Only
// a failure of the local store while reading the credentials is thrown (tandrel::Error).
std::optional<Json> fetch_remote_config(const std::string& base_url = api_base_url(),
                                        const std::string& ca_bundle = tandrel::ca_bundle(),
                                        TimeLimits limits = REMOTE_CONFIG_TIME_LIMITS);
std::optional<Json> fetch_remote_config(const ServiceEndpoint& endpoint);
// The same, and when it returns nothing, `failure` holds why (the line printed says the same),
// so that a caller can tell a service it cannot reach from one that refuses it.
std::optional<Json> fetch_remote_config(const ServiceEndpoint& endpoint,
                                        std::optional<ApiError>* failure);

// Whether the configuration offers wormholes: only a "wormholes" key holding true does. A
// service that does not know them sends no such key, and anything else is read as no.
bool wormholes_offered(const Json& config);

} // namespace tandrel
