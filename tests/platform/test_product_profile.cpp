#include "product_profile.h"

#include "runtime_dir.h"
#include "zr_build_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The record read as raw bytes at the offsets its readers use.
const unsigned char* Raw() { return reinterpret_cast<const unsigned char*>(&GetProductProfile()); }

uint32_t U32At(size_t off)
{
    const unsigned char* p = Raw() + off;
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

TEST(ProductProfile, TextsAtTheirOffsetsZeroFilled)
{
    struct Field {
        size_t off, width;
        const char* text;
    };
    const Field fields[] = {
        {0x000, 40, "ZR215E6397-C644-2D6B-BF5C-E8E84636BCF8"},
        {0x03E, 40, "ZR53ED607B-8110-4FFE-CF7D-A9B43A2C3E5A"},
        {0x066, 60, "ZRC49D38C8-CA9E-4992-549B-3AF5CBB8417C_CORVANE"},
        {0x0A2, 270, "Halverdon Carvellon5300 CSP v1.0 for NRQ"},
        {0x1B0, 270, "Carvellon5300_CSP11_NRQ.dll"},
        {0x2C3, 33, "Halverdon PKCS#11 Library."},
        {0x2E4, 98, "Corvane Technologies Co., Ltd."},
        {0x346, 33, "Corvane Technologies Co., Ltd."},
        {0x367, 33, "Halverdon USB Key"},
        {0x388, 17, "Oxtan7101"},
        {0x3B9, 270, "Software\\Halverdon\\Carvellon5300"},
        {0x4C7, 270, "lang\\hvcsp"},
        {0x5D5, 270, "lang\\hvcertd"},
        {0x6E3, 270, "lang\\hvmgr"},
        {0x7F1, 270, "hvcfg.ini"},
    };
    for (const auto& f : fields) {
        size_t len = strlen(f.text);
        ASSERT_LT(len, f.width) << f.text;
        EXPECT_EQ(memcmp(Raw() + f.off, f.text, len), 0) << f.text;
        for (size_t i = len; i < f.width; ++i)
            ASSERT_EQ(Raw()[f.off + i], 0) << f.text << " byte " << i;
    }
    // The first driver reads these four bytes of the registry path as raw bytes.
    EXPECT_EQ(memcmp(Raw() + 0x3BF, "re\\H", 4), 0);
}

TEST(ProductProfile, NumbersReservedAndOemId)
{
    EXPECT_EQ(sizeof(ProductProfile), 2303u);
    EXPECT_EQ(U32At(0x028), 2303u);
    EXPECT_EQ(Raw()[0x02C], 0x00);  // version 0x0100, little-endian
    EXPECT_EQ(Raw()[0x02D], 0x01);
    EXPECT_EQ(Raw()[0x2C2], 1);
    EXPECT_EQ(U32At(0x399), 6u);
    EXPECT_EQ(U32At(0x39D), 16u);
    EXPECT_EQ(U32At(0x3A1), 6u);
    EXPECT_EQ(U32At(0x3A5), 16u);
    EXPECT_EQ(U32At(0x3B1), 1u);
    EXPECT_EQ(memcmp(Raw() + 0x3B5, zr_settings::kOemId, 4), 0);
    struct Zeros {
        size_t off, len;
    };
    for (auto z : {Zeros{0x02E, 16}, Zeros{0x2BE, 4}, Zeros{0x3A9, 8}})
        for (size_t i = 0; i < z.len; ++i)
            EXPECT_EQ(Raw()[z.off + i], 0) << std::hex << z.off + i;

    // Fields by name agree with the bytes (copied out: packed fields are unaligned).
    const ProductProfile& p = GetProductProfile();
    uint16_t version = p.version;
    uint32_t userPinMaxLen = p.userPinMaxLen;
    EXPECT_EQ(version, 0x0100);
    EXPECT_EQ(userPinMaxLen, 16u);
    EXPECT_STREQ(p.tokenModel, "Oxtan7101");
    EXPECT_EQ(std::string(p.ipcNamePrefix) + "_global_mtx",
              "ZR53ED607B-8110-4FFE-CF7D-A9B43A2C3E5A_global_mtx");
    // Object names carry the user's secret from the runtime directory, so
    // that users never share them and nobody else can compute their keys.
    const std::string secret = UserIpcSecret();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(IpcObjectName("_global_mtx"),
              "ZR53ED607B-8110-4FFE-CF7D-A9B43A2C3E5A-" + secret + "_global_mtx");
    EXPECT_EQ(UserIpcSecret(), secret);  // kept: the user's processes meet
}

}  // namespace
