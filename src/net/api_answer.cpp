/*
 * Checks the shape of a JSON answer while taking values out of it. The text and list readers first
 * go through require_object, so a key is looked up only in an object. A mismatch is thrown as an
 * ApiError of kind BadAnswer whose message names the path.
 */
#include "net/api_answer.h"

#include "net/api_error.h"

namespace tandrel::api_answer {
namespace {

ApiError bad_answer(const std::string& path, const std::string& problem) {
    return ApiError(ApiError::Kind::BadAnswer, "The service's answer from " + path + " " + problem);
}

} // namespace

// Hands back the argument itself, not a copy, so the reference is valid only as long as the
// caller's answer.
const Json& require_object(const Json& answer, const std::string& path) {
    if (!answer.is_object())
        throw bad_answer(path, "is not a JSON object");
    return answer;
}

// For the key "name", {} and {"name": null} give nullopt, {"name": ""} gives an empty text, and
// {"name": 5} throws.
std::optional<QString> optional_text(const Json& answer, const std::string& path, const char* key) {
    const Json& object = require_object(answer, path);
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw bad_answer(path, std::string("has a `") + key + "` that is not text");
    return QString::fromStdString(it->get<std::string>());
}

QString required_text(const Json& answer, const std::string& path, const char* key) {
    std::optional<QString> value = optional_text(answer, path, key);
    if (!value)
        throw bad_answer(path, std::string("has no `") + key + "`");
    return *value;
}

// A missing or null list comes back empty unless it is required; a single entry that is not an
// object rejects the whole list.
QList<Json> object_list(const Json& answer, const std::string& path, const char* key, bool required) {
    const Json& object = require_object(answer, path);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required)
            throw bad_answer(path, std::string("has no `") + key + "`");
        return {};
    }
    if (!it->is_array())
        throw bad_answer(path, std::string("has a `") + key + "` that is not a list");
    QList<Json> items;
    items.reserve(static_cast<qsizetype>(it->size()));
    for (const Json& item : *it) {
        if (!item.is_object())
            throw bad_answer(path, std::string("has a `") + key + "` entry that is not an object");
        items.append(item);
    }
    return items;
}

} // namespace tandrel::api_answer
