#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// What every route file needs to read a JSON request and write a JSON answer, apart from the
// HTTP layer that carries them.
namespace tandrel::server {

// The request body as a JSON object; ApiError 400 when it is not JSON or not an object.
nlohmann::json body_object(const std::string& body);

// The named members, in this order, each of which must be a JSON text that the database can
// keep (no U+0000); ApiError 400 otherwise.
std::vector<std::string> texts(const nlohmann::json& body, std::initializer_list<const char*> names);

// The answer's text: invalid UTF-8 in a member is replaced rather than thrown on.
std::string json_text(const nlohmann::json& body);

// A request's path or method as it may appear in the log: one line, at most 200 characters.
std::string printable(const std::string& text);

} // namespace tandrel::server
