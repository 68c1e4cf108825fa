// What the key manager asks of a new user PIN before it goes to the token,
// and the one way a typed PIN becomes the bytes the token sees.
#pragma once

#include <QString>

#include <cstddef>
#include <string>

// The verdicts of checkPinWeakness.
enum PinWeakness {
    kPinAcceptable = 0,
    kPinAtMostTwoDistinct = -5,
    kPinDoubledPairs = -6,
    kPinConsecutiveRun = -7
};

// Every step from one byte to the next is +1, or every step is -1.
bool isConsecutiveRun(const char* pin, size_t len);
// An even length with bytes 0 and 1, 2 and 3, ... equal.
bool isDoubledPairs(const char* pin, size_t len);
// No more than two distinct byte values.
bool hasAtMostTwoDistinct(const char* pin, size_t len);
// -6 doubled pairs, else -7 a consecutive run, else -5 two distinct values, else 0.
int checkPinWeakness(const char* pin, size_t len);

// How many of the four kinds (upper case, lower case, digits, ASCII
// punctuation) the PIN uses; a space belongs to none.
int pinCharacterClasses(const char* pin, size_t len);

// A PIN character the token takes: printable ASCII, one byte each.
bool isPinCharacter(QChar c);
// The bytes of a typed PIN, the same for setting and verifying it; false (and
// nothing written) when it holds a character the token does not take.
bool pinBytes(const QString& text, std::string* bytes);
