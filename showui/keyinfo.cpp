/*
 * Reads the transaction file only through the private-file open, keeping each line without its
 * line end, and splits a kept line at its first colon; when that open fails, refusalOf looks at
 * the path again to name the reason.
 */
#include "keyinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "prompt_protocol.h"
#include "showui_common.h"

namespace {

const char kBellByte = 0x07;
const char kBoldMark[] = "black";

// Checked in this order; lstat does not follow a link, so a link is kNotAFile, and a failing lstat
// counts as absent.
KeyInfoRefusal refusalOf(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return KeyInfoRefusal::kNone;
    if (!S_ISREG(st.st_mode))
        return KeyInfoRefusal::kNotAFile;
    if (st.st_uid != geteuid())
        return KeyInfoRefusal::kOtherOwner;
    if (st.st_mode & 077)
        return KeyInfoRefusal::kOpenToOthers;
    return KeyInfoRefusal::kUnreadable;
}

}  // namespace

std::vector<std::string> readKeyInfoLines(const char* path, KeyInfoRefusal* refusal)
{
    std::vector<std::string> lines;
    if (refusal)
        *refusal = KeyInfoRefusal::kNone;
    const int fd = PromptOpenPrivateFile(path);
    if (fd == -1) {
        if (refusal)
            *refusal = refusalOf(path);
        return lines;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        if (refusal)
            *refusal = KeyInfoRefusal::kUnreadable;
        return lines;
    }
    char buffer[kKeyInfoLineBuffer];
    while (fgets(buffer, sizeof buffer, file)) {
        const char* start = buffer;
        // A lone bell byte ends the list only when no newline follows it: "\x07\n" is kept as an
        // empty line.
        if (buffer[0] == kBellByte) {
            if (buffer[1] == '\0')
                break;
            start = buffer + 1;
        }
        std::string line(start);
        if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    fclose(file);
    return lines;
}

bool splitKeyInfoLine(const std::string& line, KeyInfoRow* row)
{
    std::string text = line;
    row->bold = false;
    const size_t mark = text.find(kBoldMark);
    if (mark != std::string::npos) {
        // Everything from the first "black" on is dropped: "Amount: 5black" gives name "Amount:"
        // and value " 5".
        text.erase(mark);
        row->bold = true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    row->name = cutUtf8(text.substr(0, colon), kKeyInfoNameMax - 1) + ':';
    row->value = text.substr(colon + 1);
    return true;
}
