// What a descriptor gives until its end: a pipe's until every writer closed it,
// a non-blocking one's until it has nothing more for now.
#pragma once

#include <unistd.h>

#include <string>

namespace zr_test {

inline std::string ReadAll(int fd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace zr_test
