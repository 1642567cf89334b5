#pragma once

#include "http/http_server.h"

// The account endpoints (sign-up, sign-in, password reset, the device calls) with the news and
// the configuration that clients read: JSON bodies checked member by member, answered 200 with
// the answer or 4xx with {"error": ...}.
namespace tandrel::server {

class AccountService;
struct ServerSettings;

void install_account_routes(http::Server& server, AccountService& accounts,
                            const ServerSettings& settings);

} // namespace tandrel::server
