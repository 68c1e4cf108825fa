#include "keyinfo.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "prompt_protocol.h"
#include "showui_common.h"

namespace {

const char kBellByte = 0x07;
const char kBoldMark[] = "black";

}  // namespace

std::vector<std::string> readKeyInfoLines(const char* path)
{
    std::vector<std::string> lines;
    const int fd = PromptOpenPrivateFile(path);
    if (fd == -1)
        return lines;
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        return lines;
    }
    char buffer[kKeyInfoLineBuffer];
    while (fgets(buffer, sizeof buffer, file)) {
        const char* start = buffer;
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
        text.erase(mark);
        row->bold = true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    row->name = cutUtf8(text.substr(0, colon + 1), kKeyInfoNameMax);
    row->value = text.substr(colon + 1);
    return true;
}
