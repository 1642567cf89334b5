#pragma once

#include "common/flags.h"

namespace tandrel::server {

// Runs the service until SIGTERM or SIGINT: prepares the data folder, starts the broker,
// serves HTTPS, and stops everything again. Returns the process exit code.
int run_server(const ServerSettings& settings);

} // namespace tandrel::server
