/*
 * Decodes Base64 in one pass: a table built at compile time maps each byte to its six-bit value or
 * a marker, and every four values yield three bytes. Padding is only counted in the loop and
 * judged at the end, together with the short last group.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace tandrel {
namespace {

// Both markers are negative, so they cannot collide with the values 0 to 63.
constexpr std::int8_t PAD = -2;
constexpr std::int8_t SKIP = -1;

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(SKIP);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    table[static_cast<unsigned char>('=')] = PAD;
    return table;
}

constexpr std::array<std::int8_t, 256> TABLE = make_table();

} // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0; // sextets of the current four-character group
    int filled = 0;          // how many of them are in
    int pads = 0;
    for (char c : text) {
        const std::int8_t v = TABLE[static_cast<unsigned char>(c)];
        if (v == SKIP)
            continue;
        if (v == PAD) {
            ++pads;
            continue;
        }
        if (pads > 0)
            return std::nullopt; // data after the padding
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++filled == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    // The padding must complete the last group exactly: "xx==" or "xxx=", nothing else.
    if (pads == 0 ? filled != 0 : (filled < 2 || filled + pads != 4))
        return std::nullopt;
    // Two sextets hold 12 bits, one byte and four spare bits that are dropped unchecked: "QQ=="
    // gives 16 and 16, group 1040, and 1040 >> 4 is 65, "A". Three hold 18 bits, two bytes and two
    // spare. Empty input reaches here too and gives an empty string.
    if (filled == 2) {
        out += static_cast<char>((group >> 4) & 0xFF);
    } else if (filled == 3) {
        out += static_cast<char>((group >> 10) & 0xFF);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}

} // namespace tandrel
