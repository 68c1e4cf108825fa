// Helpers for the language texts of the two programs: numbers put into a text
// without using it as a printf format, and cuts that keep UTF-8 whole.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// Fills the "%d" of a language text with the numbers in order ("%%" gives "%").
// The text is never used as a printf format, so a file cannot reach the
// argument list; any other "%" sequence stays as it stands.
std::string fillNumbers(const std::string& text, std::initializer_list<long> numbers);

// Cuts a text to at most maxBytes bytes without splitting a UTF-8 character.
std::string cutUtf8(const std::string& text, size_t maxBytes);
