#pragma once

#include <optional>
#include <string>

#include <QList>
#include <QString>

#include "core/json_text.h"

// Reading the members of a service answer that APIClient hands on. Every reader names the
// path in its failure, which is always ApiError(BadAnswer): a mistyped answer never surfaces as
// a JSON library exception.
namespace tandrel::api_answer {

// The answer itself, when it is an object.
const Json& require_object(const Json& answer, const std::string& path);

// A text member; nothing when it is absent or null.
std::optional<QString> optional_text(const Json& answer, const std::string& path, const char* key);

// A text member that must be there.
QString required_text(const Json& answer, const std::string& path, const char* key);

// A list of objects; an empty list when absent or null unless it is required.
QList<Json> object_list(const Json& answer, const std::string& path, const char* key, bool required);

} // namespace tandrel::api_answer
