#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel {

// Text from outside (a service's error body, a file name from another device) as it may stand
// in a box or a log line: runs of white space folded to one space, and cut to max_len bytes
// with "…" where it was longer, never inside a UTF-8 sequence.
std::string one_line(std::string_view text, std::size_t max_len);

} // namespace tandrel
