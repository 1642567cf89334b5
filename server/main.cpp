// tandrel-server: the self-hostable Tandrel service.

#include "common/flags.h"
#include "common/log.h"
#include "app/server_app.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace tandrel::server;
    try {
        const auto parsed = parse_flags(std::vector<std::string>(argv + 1, argv + argc));
        // Help ends the run with 0 before any setting takes effect.
        if (parsed.help) {
            std::fputs(help_text().c_str(), stdout);
            return 0;
        }
        set_log_level(parsed.settings.log_level);
        return run_server(parsed.settings);
    } catch (const UsageError& e) {
        // Status 2 means a command line that could not be used, while 1 covers every other
        // std::exception, including one that escapes run_server.
        std::fprintf(stderr, "tandrel-server: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        log_error(e.what());
        return 1;
    }
}
