/*
 * Screens a new PIN's bytes for weak patterns, counts the character kinds it uses, and turns typed
 * text into the bytes the token gets. checkPinWeakness tries the three pattern tests in a fixed
 * order and returns the verdict of the first that matches, so a PIN that fits several gets the
 * earliest.
 */
#include "pin_rules.h"

#include <set>

bool isConsecutiveRun(const char* pin, size_t len)
{
    // Signed characters, as the codes compare: any run of consecutive codes counts.
    bool up = true, down = true;
    // With len 0 or 1 the loop never runs and both flags stay true, so such a PIN counts as a run.
    for (size_t i = 1; i < len; ++i) {
        const int step = static_cast<signed char>(pin[i]) - static_cast<signed char>(pin[i - 1]);
        up = up && step == 1;
        down = down && step == -1;
    }
    return up || down;
}

bool isDoubledPairs(const char* pin, size_t len)
{
    if (len % 2)
        return false;
    for (size_t i = 0; i < len; i += 2)
        if (pin[i] != pin[i + 1])
            return false;
    return true;
}

bool hasAtMostTwoDistinct(const char* pin, size_t len)
{
    return std::set<char>(pin, pin + len).size() <= 2;
}

int checkPinWeakness(const char* pin, size_t len)
{
    // The order decides overlaps: "1111" is doubled pairs (-6) rather than two distinct values,
    // and an empty PIN is doubled pairs too.
    if (isDoubledPairs(pin, len))
        return kPinDoubledPairs;
    if (isConsecutiveRun(pin, len))
        return kPinConsecutiveRun;
    if (hasAtMostTwoDistinct(pin, len))
        return kPinAtMostTwoDistinct;
    return kPinAcceptable;
}

int pinCharacterClasses(const char* pin, size_t len)
{
    bool upper = false, lower = false, digit = false, symbol = false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(pin[i]);
        if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else if (c >= 0x21 && c <= 0x7E)
            symbol = true;  // what is left of the printable range: punctuation
    }
    return upper + lower + digit + symbol;
}

bool isPinCharacter(QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; }

bool pinBytes(const QString& text, std::string* bytes)
{
    for (QChar c : text)
        if (!isPinCharacter(c))
            return false;
    QByteArray ascii = text.toLatin1();
    bytes->assign(ascii.constData(), static_cast<size_t>(ascii.size()));
    // Overwrites the intermediate copy of the PIN before it is released.
    ascii.fill('\0');
    return true;
}
