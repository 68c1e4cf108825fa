/*
 * Reads and writes the header of a single DER tag-length-value object. myasn1_get_object checks
 * one header against the bytes given and points at its content in place, without copying.
 * myasn1_build_object writes the identifier and length octets and then the content, or with a null
 * out only reports how many bytes that would take.
 */
#include "myasn1.h"

#include <climits>
#include <cstdint>
#include <cstring>

int myasn1_get_object(const unsigned char* data, int len, int* cls, int* constructed, int* tag,
                      const unsigned char** content, int* contentLen)
{
    if (!data || len <= 1)
        return -1;
    // Tag numbers of 31 and above (all five low bits set) continue in further identifier octets,
    // which this reader does not parse.
    if ((data[0] & 0x1F) == 0x1F)
        return -1;
    int hdr = 2;
    int64_t n = data[1];
    // 0x80 alone is the indefinite-length form, which DER does not allow.
    if (n == 0x80)
        return -1;
    if (n > 0x80) {
        // In the long form the low seven bits count the length octets: 30 82 01 00 gives count 2,
        // n = 0x0100 = 256 and hdr = 4, so len must be at least 260.
        int count = static_cast<int>(n & 0x7F);
        if (count > 4 || 2 + count > len)
            return -1;
        n = 0;
        for (int i = 0; i < count; ++i)
            n = (n << 8) | data[2 + i];
        hdr += count;
    }
    if (n > static_cast<int64_t>(len) - hdr)
        return -1;
    if (cls)
        *cls = data[0] & 0xC0;
    if (constructed)
        *constructed = data[0] & 0x20;
    if (tag)
        *tag = data[0] & 0x1F;
    if (content)
        *content = data + hdr;
    if (contentLen)
        *contentLen = static_cast<int>(n);
    return static_cast<int>(n);
}

int myasn1_build_object(const unsigned char* content, int n, int cls, int constructed, int tag,
                        unsigned char* out, int* outLen)
{
    // content may be null only when n is 0 or nothing is written.
    if (n < 0 || tag < 0 || (n > 0 && out && !content))
        return -1;
    unsigned char head[16];
    int h = 0;
    unsigned char id = static_cast<unsigned char>((cls & 0xC0) | (constructed ? 0x20 : 0));
    // Tag 200 takes the high-tag-number form: its groups are collected low first (0x48, 0x01) and
    // written high first, with the 0x80 continuation bit on all but the last, giving 1F 81 48.
    if (tag <= 30) {
        head[h++] = static_cast<unsigned char>(id | tag);
    } else {
        head[h++] = static_cast<unsigned char>(id | 0x1F);
        unsigned char groups[5];
        int g = 0;
        for (unsigned t = static_cast<unsigned>(tag); t; t >>= 7)
            groups[g++] = static_cast<unsigned char>(t & 0x7F);
        while (g > 0) {
            --g;
            head[h++] = static_cast<unsigned char>(groups[g] | (g ? 0x80 : 0));
        }
    }
    if (n < 0x80) {
        head[h++] = static_cast<unsigned char>(n);
    } else {
        // n = 300 needs two octets, so the length is written as 82 01 2C.
        int bytes = 0;
        for (unsigned v = static_cast<unsigned>(n); v; v >>= 8)
            ++bytes;
        head[h++] = static_cast<unsigned char>(0x80 | bytes);
        for (int i = bytes - 1; i >= 0; --i)
            head[h++] = static_cast<unsigned char>(static_cast<unsigned>(n) >> (8 * i));
    }
    // Keeps h + n from overflowing int.
    if (n > INT_MAX - h)
        return -1;
    int total = h + n;
    if (out) {
        if (!outLen || *outLen < total)
            return -1;
        std::memcpy(out, head, h);
        if (n > 0)
            std::memmove(out + h, content, n);
    }
    if (outLen)
        *outLen = total;
    return total;
}
