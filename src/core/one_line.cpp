/*
 * Folds white space in one pass, then shortens the result.
 */
#include "core/one_line.h"

namespace tandrel {

std::string one_line(std::string_view text, std::size_t max_len) {
    std::string line;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            // A space is only noted here and written before the next visible character, so "  a \n
            // b " becomes "a b".
            space = !line.empty();
            continue;
        }
        if (space)
            line += ' ';
        space = false;
        line += c;
    }
    if (line.size() > max_len) {
        std::size_t cut = max_len;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
        line += "…";
    }
    return line;
}

} // namespace tandrel
