/*
 * Turns a request body into a checked JSON object, pulls required text members out of it, and
 * makes text for answers and log lines; bad input leaves as ApiError 400.
 */
#include "http/json_body.h"

#include "common/api_error.h"

namespace tandrel::server {

using nlohmann::json;

json body_object(const std::string& body) {
    // With exceptions off, a syntax error yields a discarded value, so that test comes before the
    // type test.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        throw ApiError(400, "the body is not JSON");
    if (!parsed.is_object())
        throw ApiError(400, "the body is not a JSON object");
    return parsed;
}

std::vector<std::string> texts(const json& body, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) {
        const auto it = body.find(name);
        if (it == body.end())
            throw ApiError(400, std::string(name) + " is missing");
        if (!it->is_string())
            throw ApiError(400, std::string(name) + " must be a text");
        auto text = it->get<std::string>();
        // Kept by no database the service may use (PostgreSQL's texts cannot hold it).
        if (text.find('\0') != std::string::npos)
            throw ApiError(400, "a text holds the character U+0000, which the service cannot keep");
        out.push_back(std::move(text));
    }
    return out;
}

std::string json_text(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string printable(const std::string& text) {
    std::string out = text.substr(0, 200);
    // Without the cast, a signed char would make UTF-8 bytes such as 0xC3 negative (-61), below
    // 0x20, and so replaced; "a\nb" becomes "a?b".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

} // namespace tandrel::server
