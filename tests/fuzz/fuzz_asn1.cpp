// The DER walker: every object found (and, for constructed ones, every object
// inside) is rebuilt from its class, tag and content, and the rebuilt object
// parses to the same class, tag and content.
#include <cstdint>
#include <cstring>
#include <vector>

#include "myasn1.h"

namespace {

// Parses objects one after another over len bytes and checks that each rebuild round-trips, then
// recurses into constructed contents; the depth limit of 32 stops recursion on deeply nested
// input.
void Walk(const unsigned char* p, int len, int depth)
{
    while (len > 0 && depth < 32) {
        int cls = 0, constructed = 0, tag = 0, contentLen = 0;
        const unsigned char* content = nullptr;
        const int n = myasn1_get_object(p, len, &cls, &constructed, &tag, &content, &contentLen);
        if (n < 0)
            return;
        // The parser's return value must equal the content length, and the content must lie inside
        // the slice it was given.
        if (n != contentLen || content < p || content + contentLen > p + len)
            __builtin_trap();

        int total = 0;
        // A null output only measures the size; the second call fills a buffer of exactly that
        // size and must report the same count.
        if (myasn1_build_object(content, contentLen, cls, constructed, tag, nullptr, &total) < 0)
            __builtin_trap();
        std::vector<unsigned char> rebuilt(total);
        int outLen = total;
        if (myasn1_build_object(content, contentLen, cls, constructed, tag, rebuilt.data(),
                                &outLen) != total)
            __builtin_trap();
        int cls2 = 0, constructed2 = 0, tag2 = 0, len2 = 0;
        const unsigned char* content2 = nullptr;
        if (myasn1_get_object(rebuilt.data(), total, &cls2, &constructed2, &tag2, &content2,
                              &len2) != contentLen ||
            cls2 != cls || constructed2 != constructed || tag2 != tag ||
            (contentLen > 0 && memcmp(content2, content, contentLen) != 0))
            __builtin_trap();

        if (constructed)
            Walk(content, contentLen, depth + 1);
        // The step covers header and content: a 2-byte header with 5 content bytes moves p on by
        // 7.
        const int used = static_cast<int>(content - p) + contentLen;
        p += used;
        len -= used;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs above 64 KiB are skipped, which keeps the int length in range.
    if (size > 1 << 16)
        return 0;
    // The input is copied into a vector of exactly its size, so a read past the end falls outside
    // the vector.
    std::vector<unsigned char> der(data, data + size);
    Walk(der.data(), static_cast<int>(der.size()), 0);
    return 0;
}
