// tandrel-server: the self-hostable Tandrel service.

#include "admin/admin_commands.h"
#include "common/flags.h"
#include "common/log.h"
#include "app/server_app.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

// Gives the arguments to the admin commands first and, only when they are none of those, parses
// them as flags and runs the server, whose return value becomes the exit status; help ends with 0,
// a usage error with 2, another exception with 1.
int main(int argc, char** argv) {
    using namespace tandrel::server;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (is_admin_command(args))
        return run_admin_command(args);
    try {
        const auto parsed = parse_flags(args);
        if (parsed.help) {
            std::fputs(help_text().c_str(), stdout);
            return 0;
        }
        set_log_level(parsed.settings.log_level);
        return run_server(parsed.settings);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tandrel-server: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        log_error(e.what());
        return 1;
    }
}
