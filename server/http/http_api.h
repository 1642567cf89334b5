#pragma once

#include <filesystem>
#include <string>

namespace httplib {
class Server;
}

// The REST endpoints: request bodies are checked member by member before anything is done,
// every refusal is a 4xx answer with {"error": ...}, and nothing but the endpoint's own answer
// ever leaves the server.
namespace tandrel::server {

class AccountService;
struct ServerSettings;

// The pattern of every account's user topic.
inline constexpr const char* TOPIC_TEMPLATE = "tandrel/users/{username}";
// The largest request body accepted; anything bigger is answered 413 unread.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

void install_routes(httplib::Server& server, AccountService& accounts,
                    const ServerSettings& settings);

} // namespace tandrel::server
