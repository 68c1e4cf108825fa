/*
 * Checks CCRC32 and NameToIpcKey against zlib's crc32, which serves as an independent reference.
 * The tests cover the check value, random buffers, a string holding every non-NUL byte, the bit
 * reflection helper, and the key derivation's refusals. ForgeName solves a small linear system
 * over GF(2) to build a real string whose CRC-32 equals a chosen value. That lets the refused keys
 * be reached through names rather than only described.
 */
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// zlib's crc32 with a zero seed is the reference value that every expectation in this file is
// compared against.
uint32_t ZlibCrc(const void* data, size_t len)
{
    return static_cast<uint32_t>(
        crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(len)));
}

TEST(CCRC32, CheckValueAndEmpty)
{
    CCRC32 crc;
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789"; an empty string and a null
    // pointer must both come out as 0 rather than fail.
    EXPECT_EQ(crc.Compute("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc.Compute(""), 0u);
    EXPECT_EQ(crc.Compute(nullptr), 0u);
}

TEST(CCRC32, MatchesZlibOnRandomData)
{
    CCRC32 crc;
    // A fixed seed makes any failure reproducible. The lengths run from one byte, through odd and
    // even sizes, up to the whole 4096-byte buffer.
    std::mt19937 rng(12345);
    std::vector<unsigned char> buf(4096);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    for (size_t len : {1u, 2u, 7u, 16u, 255u, 256u, 1000u, 4096u}) {
        EXPECT_EQ(crc.Compute(buf.data(), len), ZlibCrc(buf.data(), len)) << "length " << len;
    }
    // The text form covers every byte value except NUL, high bit included.
    std::string text;
    for (int c = 1; c < 256; ++c)
        text += static_cast<char>(c);
    // The char* overload stops at the NUL, so the string holds bytes 1 through 255 (255
    // characters) and zlib hashes the same 255 bytes.
    EXPECT_EQ(crc.Compute(text.c_str()), ZlibCrc(text.data(), text.size()));
}

TEST(CCRC32, Reflect)
{
    struct Case {
        uint32_t value;
        int n;
        uint32_t want;
    };
    // Reflect mirrors the low n bits, for example 0x03 over 4 bits becomes 0x0C. The last case
    // maps the CRC-32 polynomial to its well-known reflected form.
    const Case cases[] = {
        {0x01, 8, 0x80},
        {0x80, 8, 0x01},
        {0x03, 4, 0x0C},
        {0xFFFFFF0F, 4, 0x0F},  // bits above n are dropped
        {0x00000001, 32, 0x80000000},
        {0x04C11DB7, 32, 0xEDB88320},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCRC32::Reflect(c.value, c.n), c.want) << std::hex << c.value << "/" << c.n;
}

// A name without NUL bytes whose CRC-32 is the target: four bytes appended
// to a prefix, solved with zlib as the oracle (the CRC is affine in those bits).
std::string ForgeName(uint32_t target)
{
    // Each attempt uses a different prefix, so a singular system or a solution containing a zero
    // byte is escaped by trying the next one. After 1000 failures an empty string is returned, and
    // the caller asserts on it.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string prefix = "zr_forge_" + std::to_string(attempt) + "_";
        auto crcWith = [&](uint32_t x) {
            std::string s = prefix;
            for (int i = 0; i < 4; ++i)
                s += static_cast<char>((x >> (8 * i)) & 0xFF);
            return ZlibCrc(s.data(), s.size());
        };
        uint32_t base = crcWith(0);
        uint32_t cols[32];
        // Because the CRC is affine in the appended bits, crcWith(x) equals base XOR the cols[i]
        // of every set bit i of x, so cols[i] is column i of the linear map.
        for (int i = 0; i < 32; ++i)
            cols[i] = crcWith(1u << i) ^ base;
        // Solve sum(x_i * cols[i]) = target ^ base over GF(2).
        uint32_t rhs = target ^ base;
        uint32_t rows[32];  // row r: coefficient bits (bit i = cols[i] bit r), bit 32 in rhs
        uint32_t rowRhs[32];
        for (int r = 0; r < 32; ++r) {
            rows[r] = 0;
            for (int i = 0; i < 32; ++i)
                rows[r] |= ((cols[i] >> r) & 1u) << i;
            rowRhs[r] = (rhs >> r) & 1u;
        }
        bool singular = false;
        // This is Gauss-Jordan elimination. For each column a row with that bit set is swapped
        // into place and that bit is cleared from every other row. After 32 columns the rows form
        // the identity, so rowRhs[i] is bit i of the solution.
        for (int col = 0; col < 32 && !singular; ++col) {
            int pivot = -1;
            for (int r = col; r < 32; ++r)
                if ((rows[r] >> col) & 1u) {
                    pivot = r;
                    break;
                }
            if (pivot < 0) {
                singular = true;
                break;
            }
            std::swap(rows[col], rows[pivot]);
            std::swap(rowRhs[col], rowRhs[pivot]);
            for (int r = 0; r < 32; ++r)
                if (r != col && ((rows[r] >> col) & 1u)) {
                    rows[r] ^= rows[col];
                    rowRhs[r] ^= rowRhs[col];
                }
        }
        if (singular)
            continue;
        uint32_t x = 0;
        for (int i = 0; i < 32; ++i)
            x |= rowRhs[i] << i;
        // A zero byte would cut the name at c_str(), so the code under test would hash a shorter
        // string than the one that was solved.
        bool hasNul = false;
        for (int i = 0; i < 4; ++i)
            hasNul |= ((x >> (8 * i)) & 0xFF) == 0;
        if (hasNul)
            continue;
        std::string name = prefix;
        for (int i = 0; i < 4; ++i)
            name += static_cast<char>((x >> (8 * i)) & 0xFF);
        // The solution is checked once more with zlib before the name is returned.
        if (ZlibCrc(name.data(), name.size()) == target)
            return name;
    }
    return std::string();
}

TEST(NameToIpcKey, KeysAndBadNames)
{
    // A key is the name's CRC-32 taken as key_t. Empty and null names give -1.
    EXPECT_EQ(NameToIpcKey("123456789"), static_cast<key_t>(0xCBF43926u));
    EXPECT_EQ(NameToIpcKey(""), -1);
    EXPECT_EQ(NameToIpcKey(nullptr), -1);
    // Bytes as they are: case matters, nothing is converted.
    EXPECT_NE(NameToIpcKey("ZR_global_mtx"), NameToIpcKey("zr_global_mtx"));
    const char* name = "ZR53ED607B-8110-4FFE-CF7D-A9B43A2C3E5A_global_mtx";
    EXPECT_EQ(NameToIpcKey(name), static_cast<key_t>(ZlibCrc(name, strlen(name))));

    // 0 is IPC_PRIVATE's value, and 0xFFFFFFFF taken as a 32-bit key_t is -1. Names hashing to
    // either value must be refused with -1, even though CCRC32 computes their CRC correctly.
    for (uint32_t target : {0u, 0xFFFFFFFFu}) {
        std::string bad = ForgeName(target);
        ASSERT_FALSE(bad.empty()) << "could not build a name with CRC " << std::hex << target;
        CCRC32 crc;
        EXPECT_EQ(crc.Compute(bad.c_str()), target);
        EXPECT_EQ(NameToIpcKey(bad.c_str()), -1) << "CRC " << std::hex << target;
    }
}

}  // namespace
