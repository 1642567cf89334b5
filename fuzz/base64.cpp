// Base64 as the credential bundle's PEM files arrive in it: any text either decodes or is
// refused, and what a standard encoder writes (with or without line breaks) decodes to the
// bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace {

std::string encode(std::string_view bytes, std::size_t line_length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    auto put = [&](char c) {
        out += c;
        if (line_length && ++column == line_length) {
            out += "\r\n";
            column = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                                std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            put(alphabet[(g >> shift) & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t g = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            g |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        put(alphabet[(g >> 18) & 0x3F]);
        put(alphabet[(g >> 12) & 0x3F]);
        put(rest == 2 ? alphabet[(g >> 6) & 0x3F] : '=');
        put('=');
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Arbitrary text: a result of the right size, or nothing.
    if (const auto decoded = tandrel::base64_decode(input)) {
        std::size_t sextets = 0;
        for (char c : input)
            if (std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                    .find(c) != std::string_view::npos)
                ++sextets;
        if (decoded->size() != sextets * 6 / 8)
            std::abort();
    }

    // The input as bytes to carry: they come back unchanged, in one line or in PEM-like lines.
    for (std::size_t line_length : {std::size_t(0), std::size_t(64), std::size_t(76)}) {
        const auto back = tandrel::base64_decode(encode(input, line_length));
        if (!back || *back != input)
            std::abort();
    }
    return 0;
}
