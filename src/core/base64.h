#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+" and "/", "=" padding). Characters outside that
// alphabet, such as line breaks and spaces, are skipped. What remains must be whole four-character
// groups, the last one padded with "=" where it is short, and nothing may follow the padding;
// otherwise the result is nothing.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace tandrel
