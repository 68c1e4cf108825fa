// Block placement and flushing on the simulated token: what the store placed
// first fit in its mirrors is found in the token's own files after a flush,
// read back over a connection of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "slot_doubles.h"
#include "sim_token_fixture.h"
#include "store_test_util.h"

using storetest::HeaderStore;

namespace {

typedef std::vector<CK_BYTE> Bytes;
const CK_SLOT_ID kSlot = 1;

class StoreBlocksSim : public devsim::SimTokenTest {
protected:
    void SetUp() override
    {
        devsim::SimTokenTest::SetUp();
        ASSERT_EQ(CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096), 0);
        slot.reset(new zr_test::SlotDouble(kSlot));
        store.reset(new HeaderStore(token.get(), slot.get()));
        ASSERT_EQ(store->BuildPubInfo(CK_FALSE), CKR_OK);
    }
    void TearDown() override
    {
        store.reset();
        slot.reset();
        zr_test::ResetSlotDoubles();
        mgr.Destroy();
        devsim::SimTokenTest::TearDown();
    }

    // A whole file of the token, read over another connection.
    Bytes ReadFile(CK_ULONG kind)
    {
        std::unique_ptr<Token7KAuto> t = Connect();
        if (!t || (kind == PKI_FILE_PRV_STORAGE && !Login(t.get())))
            return Bytes();
        CK_ULONG fileId = t->GetObjectFileId(kind);
        CK_ULONG size = 0;
        if (t->cmdGetFileSize(fileId, &size) != CKR_OK || t->cmdSelectFile(fileId) != CKR_OK)
            return Bytes();
        Bytes b(size);
        if (t->cmdReadBinary(fileId, b.data(), 0, size) != CKR_OK)
            return Bytes();
        return b;
    }

    static bool Login(Token7KAuto* t)
    {
        uint16_t sw = 0;
        return t->VerifyPIN(1, CKU_USER, reinterpret_cast<const CK_BYTE*>(devsim::kSimUserPin),
                            strlen(devsim::kSimUserPin), &sw) == CKR_OK;
    }

    // The used public entries of an index file by offset.
    static std::map<uint16_t, uint16_t> PubEntries(const Bytes& index)
    {
        std::map<uint16_t, uint16_t> used;
        for (size_t i = 0; i < 60; ++i) {
            StoreEntry e;
            memcpy(&e, index.data() + 114 + 4 * i, sizeof e);
            if (e.size)
                used[e.offset] = e.size;
        }
        return used;
    }

    CShareMemory mgr;
    std::unique_ptr<zr_test::SlotDouble> slot;
    std::unique_ptr<HeaderStore> store;
};

TEST_F(StoreBlocksSim, PlacedBlocksReachTheTokenFilesFirstFit)
{
    Bytes index = ReadFile(PKI_FILE_INDEX);
    ASSERT_EQ(index.size(), 474u);
    std::map<uint16_t, uint16_t> before = PubEntries(index);
    // The end of the last used block: where the first block goes on a token
    // whose blocks lie packed from offset 0.
    uint32_t end = 0;
    for (const auto& e : before)
        end = std::max<uint32_t>(end, uint32_t(e.first) + e.second);
    uint32_t packed = 0;
    for (const auto& e : before)
        packed = e.first == packed ? packed + e.second : packed;
    ASSERT_EQ(packed, end) << "the simulator's blocks are expected packed";

    Bytes a(100, 0xA5), b(50, 0x5B), c(80, 0xC3);
    CK_ULONG offA = 0, offB = 0, offC = 0;
    ASSERT_EQ(store->AddObjBlock(CK_TRUE, a.data(), a.size(), &offA), CKR_OK);
    ASSERT_EQ(store->AddObjBlock(CK_TRUE, b.data(), b.size(), &offB), CKR_OK);
    EXPECT_EQ(offA, end);
    EXPECT_EQ(offB, end + 100);
    ASSERT_EQ(store->DeleteObjBlock(CK_TRUE, offA), CKR_OK);
    ASSERT_EQ(store->AddObjBlock(CK_TRUE, c.data(), c.size(), &offC), CKR_OK);
    EXPECT_EQ(offC, offA) << "the freed gap comes first";
    EXPECT_EQ(ReadFile(PKI_FILE_INDEX), index) << "nothing reaches the token before a flush";

    ASSERT_EQ(store->FlushDirtyMemToToken(), CKR_OK);
    std::map<uint16_t, uint16_t> after = PubEntries(ReadFile(PKI_FILE_INDEX));
    std::map<uint16_t, uint16_t> expected = before;
    expected[static_cast<uint16_t>(offC)] = 80;
    expected[static_cast<uint16_t>(offB)] = 50;
    EXPECT_EQ(after, expected);
    Bytes pub = ReadFile(PKI_FILE_PUB_STORAGE);
    ASSERT_GE(pub.size(), offB + 50);
    EXPECT_EQ(Bytes(pub.begin() + offC, pub.begin() + offC + 80), c);
    EXPECT_EQ(Bytes(pub.begin() + offB, pub.begin() + offB + 50), b);
    EXPECT_EQ(Bytes(pub.begin() + offC + 80, pub.begin() + offB), Bytes(20, 0xA5))
        << "the freed block's tail stays on the token";

    // A private block too, once the user is logged in and the private mirror loaded.
    ASSERT_TRUE(Login(token.get()));
    ASSERT_EQ(store->BuildPrvInfo(), CKR_OK);
    Bytes p(40, 0x77);
    CK_ULONG offP = 0;
    ASSERT_EQ(store->AddObjBlock(CK_FALSE, p.data(), p.size(), &offP), CKR_OK);
    ASSERT_EQ(store->FlushDirtyMemToToken(), CKR_OK);
    Bytes prv = ReadFile(PKI_FILE_PRV_STORAGE);
    ASSERT_GE(prv.size(), offP + 40);
    EXPECT_EQ(Bytes(prv.begin() + offP, prv.begin() + offP + 40), p);
}

}  // namespace
