#pragma once

#include <string>
#include <vector>

// `tandrel-server admin COMMAND [OPERAND] [OPTIONS]`: the operator's work on the records of a
// service, running or not, through the same data folder or database (the server's flags). Each
// command prints what it did and fails with a clear message and a non-zero exit code.
namespace tandrel::server {

// Whether the command line asks for an admin command (its first word is "admin").
bool is_admin_command(const std::vector<std::string>& args);

// Runs it (args as given to the program); the process exit code: 0 done, 1 failed, 2 a command
// line that cannot be run.
int run_admin_command(const std::vector<std::string>& args);

// The text of `tandrel-server admin --help`.
std::string admin_help_text();

} // namespace tandrel::server
