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

// Why a transaction file that exists was not read.
enum class KeyInfoRefusal {
    kNone,          // read, or absent
    kNotAFile,      // a link, a directory, a pipe...
    kOtherOwner,    // not the effective user's
    kOpenToOthers,  // group or others may reach it
    kUnreadable,    // ours and private, but the open failed
};

// The kept lines of the file, without their line end: a leading 0x07 is
// dropped, and a 0x07 with nothing after it ends the list. Empty when the file
// is absent or is not a private file of this user; then refusal (when given)
// tells which.
std::vector<std::string> readKeyInfoLines(const char* path, KeyInfoRefusal* refusal = nullptr);

// The row of a kept line; false when the line holds no ':'. A name longer
// than kKeyInfoNameMax is cut before its colon, which it keeps.
bool splitKeyInfoLine(const std::string& line, KeyInfoRow* row);
