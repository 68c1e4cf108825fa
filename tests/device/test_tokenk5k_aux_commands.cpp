// The second driver's key writes through MANAGE SECURITY ENVIRONMENT and
// 00 46 at APDU level, and its reserved slots.
#include <gtest/gtest.h>

#include <algorithm>

#include "oracle.h"
#include "scripted_tokenk5k.h"
#include "zr_pkcs11_vendor.h"

using oracle::Bytes;
using oracle::H;

namespace {

// Takes its argument by value, so it reverses and returns a copy and leaves the caller's bytes as
// they were.
Bytes Reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// Each byte is from plus its index, wrapped to 8 bits by the CK_BYTE cast. For example,
// Counting(256, 1) gives 01, 02 … FF and then 00.
Bytes Counting(size_t n, CK_BYTE from)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = CK_BYTE(from + i);
    return b;
}

TEST(Tokenk5kAuxCommands, PublicKeyWriteSequence)
{
    ScriptedToken t;
    // A 256-byte modulus, which is a 2048-bit key, with exponent 65537 gives exactly four
    // commands.
    const Bytes n = Counting(256, 1);
    const Bytes e = H("01 00 01");
    ASSERT_EQ(t.im_RSAWritePubKey_Aux(0, n.data(), n.size(), e.data(), e.size()), CKR_OK);
    ASSERT_EQ(t.sent.size(), 4u);
    // The token receives the modulus byte-reversed. The first 64 reversed bytes ride after the
    // tags of the environment command, and the remaining 192 go in the 0x46 command with p1 0x0B.
    const Bytes rn = Reversed(n);
    // Key index 0 is key id 02.
    EXPECT_EQ(t.sent[0].ins, 0x22u);
    EXPECT_EQ(t.sent[0].p1, 0x01u);
    EXPECT_EQ(t.sent[0].p2, 0xB8u);
    EXPECT_EQ(t.sent[0].data,
              oracle::Cat({H("83 02 02 2B 89 40"), Bytes(rn.begin(), rn.begin() + 64)}));
    EXPECT_EQ(t.sent[1].ins, 0x46u);
    EXPECT_EQ(t.sent[1].p1, 0x0Bu);
    EXPECT_EQ(t.sent[1].data, Bytes(rn.begin() + 64, rn.end()));
    // The third command repeats only the key reference, without the trailing length tag. The
    // fourth sends the exponent unreversed, with p1 0x0D.
    EXPECT_EQ(t.sent[2].data, H("83 02 02 2B"));
    EXPECT_EQ(t.sent[3].ins, 0x46u);
    EXPECT_EQ(t.sent[3].p1, 0x0Du);
    EXPECT_EQ(t.sent[3].data, H("01 00 01"));
    // All four commands are recorded with mode 0.
    for (const Sent& s : t.sent)
        EXPECT_EQ(s.mode, 0u);
}

// Each case scripts the status words of the first two exchanges. A refusal stops the sequence, so
// the count of sent commands is the position of the failing one. 6F87 on the first command keeps
// its own code, but on the second command it becomes CKR_DEVICE_ERROR.
TEST(Tokenk5kAuxCommands, RefusalsStopTheSequence)
{
    const Bytes n = Counting(128, 7);
    const Bytes e = H("03");
    struct Case {
        uint16_t first, second;
        CK_RV expected;
        size_t sent;
    } cases[] = {
        {0x6F87, 0x9000, CKR_TOKEN_STATUS_6F87, 1},
        {0x6A80, 0x9000, CKR_DEVICE_ERROR, 1},
        {0x9000, 0x6F87, CKR_DEVICE_ERROR, 2},
    };
    for (const Case& c : cases) {
        // Fresh tokens for each case keep the sent lists and scripts from carrying over between
        // cases. The public-key write and the private item write are checked to stop the same way.
        ScriptedToken t;
        t.script = {{c.first, Bytes()}, {c.second, Bytes()}};
        EXPECT_EQ(t.im_RSAWritePubKey_Aux(0, n.data(), n.size(), e.data(), e.size()), c.expected);
        EXPECT_EQ(t.sent.size(), c.sent);
        ScriptedToken u;
        u.script = {{c.first, Bytes()}, {c.second, Bytes()}};
        EXPECT_EQ(u.im_RSAWritePrvKey_Item(0, 1, n.data(), n.size()), c.expected);
        EXPECT_EQ(u.sent.size(), c.sent);
    }
}

TEST(Tokenk5kAuxCommands, PrivateItemsAreReversedAndOnlyOf2048BitKeys)
{
    ScriptedToken t;
    Bytes items[5];
    for (int i = 0; i < 5; ++i)
        items[i] = Counting(128, CK_BYTE(i * 40));
    ASSERT_EQ(t.im_RSAWritePrvKey_Aux(0, 2048, nullptr, nullptr, items[0].data(), items[1].data(),
                                      items[2].data(), items[3].data(), items[4].data()),
              CKR_OK);
    // Each of the five items costs two commands: the same environment command, then the reversed
    // item with p1 running from 1 to 5.
    ASSERT_EQ(t.sent.size(), 10u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t.sent[2 * i].data, H("84 02 02 23"));
        EXPECT_EQ(t.sent[2 * i + 1].p1, CK_ULONG(i + 1));
        EXPECT_EQ(t.sent[2 * i + 1].data, Reversed(items[i]));
    }
    // A 64-byte component (a 1024-bit key) is refused before any command.
    ScriptedToken u;
    EXPECT_EQ(u.im_RSAWritePrvKey_Item(0, 1, items[0].data(), 64), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(u.im_RSAWritePrvKey_Aux(0, 1024, nullptr, nullptr, items[0].data(), items[1].data(),
                                      items[2].data(), items[3].data(), items[4].data()),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(u.sent.empty());
    // Beyond the store's key indexes (none without a store).
    EXPECT_EQ(u.im_RSAWritePrvKey_Item(1, 1, items[0].data(), 128), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(u.sent.empty());
}

TEST(Tokenk5kAuxCommands, ReservedSlotsSendNothing)
{
    // Both reserved operations report success yet put nothing on the wire.
    ScriptedToken t;
    EXPECT_EQ(t.ReservedRSAKeyOp(0, nullptr, nullptr, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(t.ReservedDeviceOp(), CKR_OK);
    EXPECT_TRUE(t.sent.empty());
}

}  // namespace
