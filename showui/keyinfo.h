// The transaction text of the confirmation screen: name:value lines, read by
// the rules the writer of the file follows.
#pragma once

#include <string>
#include <vector>

struct KeyInfoRow {
    std::string name;   // up to and including the first ':'
    std::string value;  // after it
    bool bold = false;  // the line held "black", and was cut before it
};

// Lines are read through a buffer of this size, NUL included: a longer line
// goes on as the next one. Names, colon included, are cut to kKeyInfoNameMax bytes.
const int kKeyInfoLineBuffer = 2047;
const size_t kKeyInfoNameMax = 1023;

// The kept lines of the file, without their line end: a leading 0x07 is
// dropped, and a 0x07 with nothing after it ends the list. Empty when the file
// is absent or is not a private file of this user.
std::vector<std::string> readKeyInfoLines(const char* path);

// The row of a kept line; false when the line holds no ':'.
bool splitKeyInfoLine(const std::string& line, KeyInfoRow* row);
