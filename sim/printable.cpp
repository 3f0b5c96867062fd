/*
 * Escapes text byte by byte; the cut counts input bytes, so with most = 40 the result can reach 40
 * * 4 + 3 = 163 characters.
 */
#include "sim/printable.h"

std::string printable(std::string_view text, std::size_t most)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const std::size_t shown = text.size() < most ? text.size() : most;
    out.reserve(shown + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    if (shown < text.size())
        out += "...";
    return out;
}
