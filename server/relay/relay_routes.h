#pragma once

#include "http/http_server.h"

// The relay's endpoints on the service's HTTPS listener: POST /file_transfer/create issues a
// token to a device login for two of its devices; POST /upload/<file ID> and
// GET /download/<file ID> move the bytes, authorised by the "X-File-Token" header alone.
namespace tandrel::server {

class RelayStore;
class Secrets;
class Store;

void install_relay_routes(http::Server& server, RelayStore& relay, Store& store, Secrets& secrets);

} // namespace tandrel::server
