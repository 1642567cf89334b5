#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The one JSON text writer of the program. The config file, the request bodies and the
// sync messages are all compared byte for byte by their readers, so the forms are fixed:
// ASCII only (lower-case \u escapes, surrogate pairs beyond U+FFFF, DEL escaped), the
// slash left as it is, members in insertion order.
namespace tandrel {

using Json = nlohmann::ordered_json;

enum class JsonStyle {
    Compact,  // one line, ", " between members and ": " after names
    Indented, // two spaces per level, "key": value, {} for an empty object, no final newline
};

std::string write_json(const Json& value, JsonStyle style = JsonStyle::Compact);

// Parses any JSON text, keeping member order. Throws nlohmann::json::parse_error.
Json parse_json(const std::string& text);

} // namespace tandrel
