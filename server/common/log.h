#pragma once

#include <string_view>

namespace tandrel::server {

// One line on standard output, prefixed with the program's name and flushed at once, so that
// scripts and tests waiting for a line see it without delay. Lines from several threads never
// interleave. Callers never pass a password, token, key or mail body.
void log_line(std::string_view text);

} // namespace tandrel::server
