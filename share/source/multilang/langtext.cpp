/*
 * Puts numbers into language texts and shortens UTF-8 texts on a character boundary.
 */
#include "langtext.h"

// With numbers 3 and 7, %d of %d%% gives 3 of 7%; a %d past the last number stays as written.
std::string fillNumbers(const std::string& text, std::initializer_list<long> numbers)
{
    std::string out;
    auto next = numbers.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == 'd' && next != numbers.end()) {
                out += std::to_string(*next++);
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// text[end] starts as the first byte cut off: for a, C3, A9 and maxBytes 2 it is A9, so end backs
// up to 1 and the result is a.
std::string cutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    // Back up over continuation bytes to the start of the character that was cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}
