#pragma once

#include "http/http_server.h"

// The relay's endpoints on the service's HTTPS listener: POST /file_transfer/create issues a
// token to a device login; POST /upload/<file ID> and GET /download/<file ID> move the bytes,
// authorised by the "X-File-Token" header together with the device's account login (HTTP
// Basic, the MQTT user name and password). Who may do what is RelayService's to say.
namespace tandrel::server {

class RelayService;

void install_relay_routes(http::Server& server, RelayService& relay);

} // namespace tandrel::server
