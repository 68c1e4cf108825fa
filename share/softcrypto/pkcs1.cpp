/*
 * Builds and checks PKCS#1 v1.5 blocks of k bytes. Both pad functions go through im_placeMessage,
 * which sets the fixed bytes and the message, and then fill in the padding. Both checks go through
 * im_check with the expected block type. Type 2 padding takes its random bytes from
 * FillRandomBytes.
 */
#include "pkcs1.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

// Moves the message to the end of the block first, so a message that already
// lies in out is not overwritten by the header.
bool im_placeMessage(unsigned char* out, int k, const unsigned char* msg, int m, unsigned char type)
{
    // The test m > k - 11 keeps the padding at 8 bytes or more. With k = 128 and m = 35, the
    // message fills bytes 93..127, the separator is out[92] and 89 padding bytes lie at 2..91.
    if (!out || m < 0 || k < 11 || m > k - 11 || (m > 0 && !msg))
        return false;
    if (m > 0)
        std::memmove(out + k - m, msg, m);
    out[0] = 0x00;
    out[1] = type;
    out[k - m - 1] = 0x00;
    return true;
}

int im_check(unsigned char* out, int room, const unsigned char* block, int blockLen,
             unsigned char type)
{
    if (!block || blockLen < 11 || room < 0)
        return -1;
    if (block[0] != 0x00 || block[1] != type)
        return -1;
    // The separator is the first zero byte after the header; in type 1 every byte before it must
    // be 0xFF.
    int sep = -1;
    for (int i = 2; i < blockLen; ++i) {
        if (block[i] == 0x00) {
            sep = i;
            break;
        }
        if (type == 0x01 && block[i] != 0xFF)
            return -1;
    }
    // The padding runs from index 2 up to the separator, so it holds sep - 2 bytes; fewer than 8
    // is refused. With a 128-byte block and sep = 92, m = 35.
    if (sep < 0 || sep - 2 < 8)
        return -1;
    int m = blockLen - sep - 1;
    if (m > room || (m > 0 && !out))
        return -1;
    if (m > 0)
        std::memmove(out, block + sep + 1, m);
    return m;
}

}  // namespace

int FillRandomBytes(unsigned char* buf, int count)
{
    if (!buf || count <= 0)
        return 0;
    size_t done = 0;
    while (done < static_cast<size_t>(count)) {
        // getrandom may return fewer bytes than asked, so the loop carries on from done.
        ssize_t r = getrandom(buf + done, static_cast<size_t>(count) - done, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Wipes the bytes already written before reporting failure.
            OPENSSL_cleanse(buf, done);
            return 0;
        }
        done += static_cast<size_t>(r);
    }
    return count;
}

int PKCS1_PadType1(unsigned char* out, int k, const unsigned char* msg, int m)
{
    if (!im_placeMessage(out, k, msg, m, 0x01))
        return 0;
    std::memset(out + 2, 0xFF, k - m - 3);
    return 1;
}

int PKCS1_PadType2(unsigned char* out, int k, const unsigned char* msg, int m)
{
    if (!im_placeMessage(out, k, msg, m, 0x02))
        return 0;
    unsigned char* ps = out + 2;
    int psLen = k - m - 3;
    if (FillRandomBytes(ps, psLen) != psLen)
        return 0;
    // A zero byte in the padding would be read as the separator, so each zero is redrawn one byte
    // at a time until it is non-zero.
    for (int i = 0; i < psLen; ++i)
        while (ps[i] == 0x00)
            if (FillRandomBytes(ps + i, 1) != 1)
                return 0;
    return 1;
}

int PKCS1_CheckType2(unsigned char* out, int room, const unsigned char* block, int blockLen)
{
    return im_check(out, room, block, blockLen, 0x02);
}

int PKCS1_CheckType1(unsigned char* out, int room, const unsigned char* block, int blockLen)
{
    return im_check(out, room, block, blockLen, 0x01);
}
