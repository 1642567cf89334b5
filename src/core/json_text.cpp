/*
 * Turns a Json tree into text in one fixed form, and parses text back into a tree. write_value
 * walks the tree recursively and appends to a single output string, sending object names as well
 * as string values through write_string. That function reads code points with next_code_point and
 * escapes whatever cannot stand as printable ASCII.
 */
#include "core/json_text.h"

#include <cstdint>
#include <cstdio>

namespace tandrel {
namespace {

void append_u_escape(std::string& out, unsigned code) {
    char buf[8];
    // The mask keeps the code to four hex digits, so six characters and the terminator fit in buf.
    std::snprintf(buf, sizeof buf, "\\u%04x", code & 0xFFFFu);
    out += buf;
}

// Decodes one UTF-8 sequence; invalid bytes are taken as U+FFFD so the output stays ASCII.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        // Only the lead byte is skipped, so the bytes after it are tried again on their own: E2 82
        // at the end of a string gives two U+FFFD.
        ++i;
        return 0xFFFD;
    }
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    // The loop has no step of its own: next_code_point moves i forward by at least one byte, which
    // is what ends it.
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp >= 0x20 && cp < 0x7F) {
                out += static_cast<char>(cp);
            } else if (cp > 0xFFFF) {
                cp -= 0x10000;
                append_u_escape(out, 0xD800 + (cp >> 10));
                append_u_escape(out, 0xDC00 + (cp & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        }
    }
    out += '"';
}

// depth is the level of v itself: members are indented one level deeper and the closing bracket
// returns to depth. The caller has already written the indentation before v.
void write_value(std::string& out, const Json& v, JsonStyle style, int depth) {
    const bool indented = style == JsonStyle::Indented;
    auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += indented ? "," : ", ";
            first = false;
            if (indented)
                newline(depth + 1);
            write_string(out, it.key());
            out += ": ";
            write_value(out, it.value(), style, depth + 1);
        }
        if (indented)
            newline(depth);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += indented ? "," : ", ";
            first = false;
            if (indented)
                newline(depth + 1);
            write_value(out, item, style, depth + 1);
        }
        if (indented)
            newline(depth);
        out += ']';
        return;
    }
    case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        return;
    default:
        // Numbers, booleans and null have one ASCII form already.
        out += v.dump();
        return;
    }
}

} // namespace

std::string write_json(const Json& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

// Empty text, or anything but white space after the first value, is a parse error too.
Json parse_json(const std::string& text) { return Json::parse(text); }

} // namespace tandrel
