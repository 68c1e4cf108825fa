#include "SoftDES.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// FIPS 46 tables (1-based bit positions).
const unsigned char kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char kFP[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const unsigned char kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const unsigned char kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kS[8][64] = {
    {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
     0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
     4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
     15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
     13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
     10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
     3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
     13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
     6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// One DES block; the key schedule is derived afresh and wiped afterwards.
void desBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8], bool decrypt)
{
    unsigned char rk[16][48];
    unsigned char bits[64], lr[64], x[48], f[32];
    SoftDES_KeySchedule(key, rk);
    SoftDES_BytesToBits(in, bits);
    for (int i = 0; i < 64; ++i)
        lr[i] = bits[kIP[i] - 1];
    unsigned char* L = lr;
    unsigned char* R = lr + 32;
    for (int round = 0; round < 16; ++round) {
        const unsigned char* k = rk[decrypt ? 15 - round : round];
        for (int j = 0; j < 48; ++j)
            x[j] = R[kE[j] - 1] ^ k[j];
        SoftDES_Feistel(x, f);
        for (int j = 0; j < 32; ++j) {
            unsigned char t = R[j];
            R[j] = L[j] ^ f[j];
            L[j] = t;
        }
    }
    // The last round is not swapped: the pre-output is R16 || L16.
    unsigned char pre[64];
    std::memcpy(pre, R, 32);
    std::memcpy(pre + 32, L, 32);
    for (int i = 0; i < 64; ++i)
        bits[i] = pre[kFP[i] - 1];
    SoftDES_BitsToBytes(bits, out);
    OPENSSL_cleanse(rk, sizeof rk);
    OPENSSL_cleanse(bits, sizeof bits);
    OPENSSL_cleanse(lr, sizeof lr);
    OPENSSL_cleanse(pre, sizeof pre);
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(f, sizeof f);
}

// Two-key EDE (or DED) on one block.
void tripleBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8], bool decrypt)
{
    unsigned char t[8];
    if (decrypt) {
        SoftDES_DecryptBlock(in, key, t);
        SoftDES_EncryptBlock(t, key + 8, t);
        SoftDES_DecryptBlock(t, key, out);
    } else {
        SoftDES_EncryptBlock(in, key, t);
        SoftDES_DecryptBlock(t, key + 8, t);
        SoftDES_EncryptBlock(t, key, out);
    }
    OPENSSL_cleanse(t, sizeof t);
}

void singleEnc(const unsigned char* in, const unsigned char* key, unsigned char* out) { desBlock(in, key, out, false); }
void singleDec(const unsigned char* in, const unsigned char* key, unsigned char* out) { desBlock(in, key, out, true); }
void tripleEnc(const unsigned char* in, const unsigned char* key, unsigned char* out) { tripleBlock(in, key, out, false); }
void tripleDec(const unsigned char* in, const unsigned char* key, unsigned char* out) { tripleBlock(in, key, out, true); }

typedef void (*BlockOp)(const unsigned char*, const unsigned char*, unsigned char*);

// Copies the input into a working buffer, pads it when unaligned and runs op
// on every block. Inputs that do not fit the working buffer are refused.
int ecb(unsigned char* out, const unsigned char* in, int len, const unsigned char* key, int maxPadded, BlockOp op)
{
    if (len < 0 || !key || (len > 0 && (!in || !out)))
        return -1;
    int padded = (len % 8) ? (len / 8 + 1) * 8 : len;
    if (padded > maxPadded)
        return -1;
    unsigned char buf[SOFTDES_TRIPLE_ECB_MAX];
    int n = len;
    if (len)
        std::memcpy(buf, in, len);
    if (len % 8)
        SoftDES_PadISO9797M2(buf, &n);
    for (int i = 0; i < n; i += 8)
        op(buf + i, key, out + i);
    OPENSSL_cleanse(buf, sizeof buf);
    return n;
}

// CBC over all but the last block of the padded data, starting from iv; the
// last block is handed back for the MAC's own final step.
bool macChain(const unsigned char* key, const unsigned char* iv, const unsigned char* data, int len,
              unsigned char state[8], unsigned char lastBlock[8])
{
    if (!key || !iv || len < 0 || len > SOFTDES_MAC_DATA_MAX || (len > 0 && !data))
        return false;
    unsigned char buf[SOFTDES_MAC_DATA_MAX + 1];
    int n = len;
    if (len)
        std::memcpy(buf, data, len);
    SoftDES_PadISO9797M2(buf, &n);
    std::memcpy(state, iv, 8);
    for (int i = 0; i < n - 8; i += 8) {
        XorBytes(state, buf + i, 8);
        SoftDES_EncryptBlock(state, key, state);
    }
    std::memcpy(lastBlock, buf + n - 8, 8);
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

void chainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char start[8], int len, bool byOutput)
{
    if (!in || !out || !start || len <= 0)
        return;
    unsigned char key[8], blk[8], res[8];
    std::memcpy(key, start, 8);
    for (int off = 0; off < len; off += 8) {
        int n = len - off < 8 ? len - off : 8;
        std::memset(blk, 0, 8);
        std::memcpy(blk, in + off, n);
        SoftDES_EncryptBlock(blk, key, res);
        std::memcpy(out + off, res, 8);
        std::memcpy(key, byOutput ? res : blk, 8);
        XorBytes(key, start, 8);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(blk, sizeof blk);
    OPENSSL_cleanse(res, sizeof res);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void SoftDES_BytesToBits(const unsigned char bytes[8], unsigned char bits[64])
{
    for (int i = 0; i < 64; ++i)
        bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
}

void SoftDES_BitsToBytes(const unsigned char bits[64], unsigned char bytes[8])
{
    for (int i = 0; i < 8; ++i) {
        unsigned char b = 0;
        for (int j = 0; j < 8; ++j)
            b = static_cast<unsigned char>((b << 1) | (bits[i * 8 + j] & 1));
        bytes[i] = b;
    }
}

void SoftDES_KeySchedule(const unsigned char key[8], unsigned char roundKeys[16][48])
{
    unsigned char kb[64], cd[56];
    SoftDES_BytesToBits(key, kb);
    for (int i = 0; i < 56; ++i)
        cd[i] = kb[kPC1[i] - 1];
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            unsigned char c0 = cd[0], d0 = cd[28];
            std::memmove(cd, cd + 1, 27);
            cd[27] = c0;
            std::memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        for (int j = 0; j < 48; ++j)
            roundKeys[r][j] = cd[kPC2[j] - 1];
    }
    OPENSSL_cleanse(kb, sizeof kb);
    OPENSSL_cleanse(cd, sizeof cd);
}

void SoftDES_Feistel(const unsigned char in48[48], unsigned char out32[32])
{
    unsigned char s[32];
    for (int box = 0; box < 8; ++box) {
        const unsigned char* b = in48 + 6 * box;
        int row = (b[0] << 1) | b[5];
        int col = (b[1] << 3) | (b[2] << 2) | (b[3] << 1) | b[4];
        unsigned char v = kS[box][row * 16 + col];
        for (int j = 0; j < 4; ++j)
            s[4 * box + j] = (v >> (3 - j)) & 1;
    }
    for (int j = 0; j < 32; ++j)
        out32[j] = s[kP[j] - 1];
    OPENSSL_cleanse(s, sizeof s);
}

void SoftDES_EncryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8])
{
    desBlock(in, key, out, false);
}

void SoftDES_DecryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8])
{
    desBlock(in, key, out, true);
}

int SoftDES_PadISO9797M2(unsigned char* buf, int* len)
{
    int n = *len;
    buf[n++] = 0x80;
    while (n % 8)
        buf[n++] = 0x00;
    *len = n;
    return 0;
}

int SoftDES_EncryptECB(unsigned char* out, const unsigned char* in, int len, const unsigned char key[8])
{
    return ecb(out, in, len, key, SOFTDES_ECB_MAX, singleEnc);
}

int SoftDES_DecryptECB(unsigned char* out, const unsigned char* in, int len, const unsigned char key[8])
{
    return ecb(out, in, len, key, SOFTDES_ECB_MAX, singleDec);
}

int SoftDES_TripleEncryptECB(unsigned char* out, const unsigned char* in, int len, const unsigned char key[16])
{
    return ecb(out, in, len, key, SOFTDES_TRIPLE_ECB_MAX, tripleEnc);
}

int SoftDES_TripleDecryptECB(unsigned char* out, const unsigned char* in, int len, const unsigned char key[16])
{
    return ecb(out, in, len, key, SOFTDES_TRIPLE_ECB_MAX, tripleDec);
}

int SoftDES_CBCMAC(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data,
                   unsigned char mac[4], int len)
{
    unsigned char state[8], last[8];
    if (!mac || !macChain(key, iv, data, len, state, last))
        return 0;
    XorBytes(state, last, 8);
    SoftDES_EncryptBlock(state, key, state);
    std::memcpy(mac, state, 4);
    OPENSSL_cleanse(state, sizeof state);
    OPENSSL_cleanse(last, sizeof last);
    return 1;
}

int SoftDES_RetailMAC(const unsigned char key[16], const unsigned char iv[8], const unsigned char* data,
                      unsigned char mac[4], int len)
{
    unsigned char state[8], last[8];
    if (!mac || !macChain(key, iv, data, len, state, last))
        return 0;
    XorBytes(state, last, 8);
    SoftDES_EncryptBlock(state, key, state);
    SoftDES_DecryptBlock(state, key + 8, state);
    SoftDES_EncryptBlock(state, key, state);
    std::memcpy(mac, state, 4);
    OPENSSL_cleanse(state, sizeof state);
    OPENSSL_cleanse(last, sizeof last);
    return 1;
}

int SoftDES_DiversifyKey(const unsigned char key[16], const unsigned char data[8], unsigned char out[16])
{
    unsigned char inv[8];
    for (int i = 0; i < 8; ++i)
        inv[i] = static_cast<unsigned char>(~data[i]);
    tripleBlock(data, key, out, false);
    tripleBlock(inv, key, out + 8, false);
    OPENSSL_cleanse(inv, sizeof inv);
    return 1;
}

void SoftDES_ChainEncryptByOutput(const unsigned char* in, unsigned char* out, const unsigned char start[8], int len)
{
    chainEncrypt(in, out, start, len, true);
}

void SoftDES_ChainEncryptByInput(const unsigned char* in, unsigned char* out, const unsigned char start[8], int len)
{
    chainEncrypt(in, out, start, len, false);
}

int PKCS5_Pad(unsigned char* end, int blockSize, int dataLen, int bufSize)
{
    if (!end || blockSize < 1 || blockSize > 255 || dataLen < 0)
        return 0;
    if (bufSize < dataLen || bufSize < blockSize)
        return 0;
    int n = blockSize - dataLen % blockSize;
    if (n > bufSize - dataLen)
        return 0;
    std::memset(end, n, n);
    return 1;
}

int PKCS5_Unpad(const unsigned char* data, int blockSize, int len, int* outLen)
{
    if (!data || !outLen || blockSize < 1 || len <= 0 || len < blockSize)
        return 0;
    int last = data[len - 1];
    if (last == 0 || last > blockSize)
        return 0;
    *outLen = len - last;
    return 1;
}

void XorBytes(unsigned char* target, const unsigned char* source, int count)
{
    for (int i = 0; i < count; ++i)
        target[i] ^= source[i];
}

void XorKeyHalves(const unsigned char key[16], unsigned char out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = key[i] ^ key[8 + i];
}

unsigned long BytesToULong(const unsigned char* bytes, int count)
{
    unsigned long v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

void ULongToBytes(unsigned long value, unsigned char* out, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

int BytesEqual(const unsigned char* a, const unsigned char* b, int count)
{
    return count <= 0 || std::memcmp(a, b, count) == 0 ? 1 : 0;
}

int BytesToHexText(const unsigned char* bytes, char* text, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = 0; i < count; ++i) {
        text[n++] = digits[bytes[i] >> 4];
        text[n++] = digits[bytes[i] & 0x0F];
    }
    text[n] = '\0';
    return n;
}

int HexTextToBytes(const char* text, unsigned char* out, int textLen)
{
    for (int i = 0; i + 1 < textLen; i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return textLen >= 2 ? out[0] : 0;
}

void ReverseBlocks(unsigned char* data, int len, int blockSize)
{
    if (!data || blockSize <= 0 || len <= 0)
        return;
    int blocks = len / blockSize;
    for (int i = 0, j = blocks - 1; i < j; ++i, --j) {
        unsigned char* a = data + i * blockSize;
        unsigned char* b = data + j * blockSize;
        for (int k = 0; k < blockSize; ++k) {
            unsigned char t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

void IntToDigits(unsigned long value, unsigned char* out, int count, int base, int flag)
{
    if (!out || count <= 0 || base < 2)
        return;
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>(value % static_cast<unsigned long>(base));
        value /= static_cast<unsigned long>(base);
    }
    if (flag)
        for (int i = 0, j = count - 1; i < j; ++i, --j) {
            unsigned char t = out[i];
            out[i] = out[j];
            out[j] = t;
        }
}

unsigned long DigitsToInt(const unsigned char* digits, int count, int base, int flag)
{
    unsigned long v = 0;
    for (int i = 0; i < count; ++i)
        v = v * static_cast<unsigned long>(base) + digits[flag ? i : count - 1 - i];
    return v;
}
