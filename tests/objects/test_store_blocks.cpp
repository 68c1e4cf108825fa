// The store's mirrors and block placement on a token double: loading the
// mirrors from the token files, other processes seeing a change through the
// change counters, first-fit placement, freeing, flush order, damaged index
// entries, and object handles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cbuddy.h"
#include "slot_doubles.h"
#include "file_token.h"
#include "monitor_linux.h"
#include "objects_test_util.h"
#include "store_test_util.h"

using storetest::Bytes;
using storetest::FileToken;
using storetest::HeaderStore;
using storetest::InChild;
using storetest::kIndexFile;
using storetest::kPrvFile;
using storetest::kPubFile;
using storetest::WriteTokenHeader;

namespace {

const CK_SLOT_ID kSlot = 1;

void SetEntry(Bytes& index, bool pub, size_t i, uint16_t offset, uint16_t size)
{
    StoreEntry e{offset, size};
    memcpy(index.data() + (pub ? 114 : 354) + 4 * i, &e, sizeof e);
}

StoreEntry EntryOf(const unsigned char* index, bool pub, size_t i)
{
    StoreEntry e;
    memcpy(&e, index + (pub ? 114 : 354) + 4 * i, sizeof e);
    return e;
}

Bytes Filled(size_t n, CK_BYTE first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<CK_BYTE>(first + i);
    return b;
}

// One process's view of a token: its slot and store. Views of one token
// share it, as processes do.
struct View {
    explicit View(FileToken& t) : token(t), slot(kSlot)
    {
        store.reset(new HeaderStore(&token, &slot));
    }
    FileToken& token;
    zr_test::SlotDouble slot;
    std::unique_ptr<HeaderStore> store;
};

class StoreBlocksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096), 0);
        Bytes& index = files.files[kIndexFile];
        WriteTokenHeader(index, 0x300, 0x100, 0);
        // Two public blocks on the token, one private.
        SetEntry(index, true, 0, 0x10, 0x20);
        SetEntry(index, true, 3, 0x30, 0x08);
        SetEntry(index, false, 0, 0x40, 0x10);
        Bytes a = Filled(0x20, 0xA0), b = Filled(0x08, 0x50), c = Filled(0x10, 0x70);
        memcpy(files.files[kPubFile].data() + 0x10, a.data(), a.size());
        memcpy(files.files[kPubFile].data() + 0x30, b.data(), b.size());
        memcpy(files.files[kPrvFile].data() + 0x40, c.data(), c.size());
    }
    void TearDown() override
    {
        zr_test::ResetSlotDoubles();
        // The next test starts with an empty segment.
        mgr.Destroy();
    }

    std::unique_ptr<View> Loaded()
    {
        std::unique_ptr<View> v(new View(files));
        EXPECT_EQ(v->store->BuildPubInfo(CK_FALSE), CKR_OK);
        EXPECT_EQ(v->store->BuildPrvInfo(), CKR_OK);
        return v;
    }

    CShareMemory mgr;
    FileToken files;
};

TEST_F(StoreBlocksTest, FirstLoadFillsTheMirrorsWithTheUsedBlocksOnly)
{
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    ASSERT_TRUE(s.ArePubMirrorsOpen());
    EXPECT_TRUE(s.IsReady());
    EXPECT_NE(s.IndexMirror().GetChangeCounter(), 0u);
    EXPECT_NE(s.PubMirror().GetChangeCounter(), 0u);
    EXPECT_NE(s.PrvMirror().GetChangeCounter(), 0u);
    EXPECT_EQ(s.PubMirror().GetSize(), 0x300u);
    EXPECT_EQ(s.PrvMirror().GetSize(), 0x100u);

    // The two public blocks are not adjacent: two reads of exactly their bytes.
    const unsigned char* pub = s.PubMirror().GetData();
    EXPECT_EQ(Bytes(pub + 0x10, pub + 0x30), Filled(0x20, 0xA0));
    EXPECT_EQ(Bytes(pub + 0x30, pub + 0x38), Filled(0x08, 0x50));

    mapObjBlockList& cache = s.GetObjBlockList(PKI_FILE_PUB_STORAGE);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0x10], Filled(0x20, 0xA0));
    EXPECT_EQ(cache[0x30], Filled(0x08, 0x50));
    mapObjBlockList& prv = s.GetObjBlockList(PKI_FILE_PRV_STORAGE);
    ASSERT_EQ(prv.size(), 1u);
    EXPECT_EQ(prv[0x40], Filled(0x10, 0x70));

    EXPECT_EQ(s.FreeBytes(true), 0x300u - 0x28);
    EXPECT_EQ(s.FreeBytes(false), 0x100u - 0x10);
    CK_TOKEN_INFO info;
    ASSERT_EQ(s.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulFreePublicMemory, 0x300u - 0x28);
    // Sentinels at 0 and at the file size around the blocks.
    BlockRangeMap& blocks = s.Blocks(true);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].size, 0);
    EXPECT_EQ(blocks[0x300].size, 0);
    EXPECT_EQ(blocks[0x10].size, 0x20);
    EXPECT_FALSE(s.CheckModified(0)) << "nothing changed since the load";
    EXPECT_FALSE(s.CheckModified(1));
    EXPECT_FALSE(s.CheckModified(3));
}

TEST_F(StoreBlocksTest, AFailedFillKeepsTheIndexAndIsReadAgain)
{
    const struct {
        const char* what;
        int failRead;     // the read that fails: 0 the index file, 1 the first public range
        bool beyondFile;  // the index promises a block beyond the token's public file
        CK_RV expected;
    } cases[] = {
        {"index read fails", 0, false, CKR_DEVICE_ERROR},
        {"public read fails", 1, false, CKR_DEVICE_ERROR},
        {"public block beyond the file", -1, true, CKR_TOKEN_NOT_RECOGNIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileToken token;
        token.files = files.files;
        if (c.beyondFile) {
            SetEntry(token.files[kIndexFile], true, 4, 0x200, 0x10);
            token.files[kPubFile].resize(0x100);
        }
        const std::map<CK_ULONG, Bytes> onToken = token.files;
        std::unique_ptr<View> v(new View(token));
        HeaderStore& s = *v->store;
        v->token.failReadAt = c.failRead;
        EXPECT_EQ(s.BuildPubInfo(CK_FALSE), c.expected);

        // The shared tables are left as the token has them, or left unfilled.
        if (s.IndexMirror().GetChangeCounter() != 0) {
            const unsigned char* index = s.IndexMirror().GetData();
            EXPECT_EQ(Bytes(index + 114, index + 474),
                      Bytes(onToken.at(kIndexFile).begin() + 114, onToken.at(kIndexFile).end()))
                << "the entry tables were changed";
        }
        CShareMemory pub;
        if (pub.Open(storetest::MirrorName(kSlot, PKI_FILE_PUB_STORAGE).c_str()) == 0) {
            EXPECT_EQ(pub.GetChangeCounter(), 0u) << "a public mirror that counts as filled";
        }

        // Nothing is placed while the files are not read.
        Bytes block = Filled(0x18, 0x33);
        CK_ULONG off = 0;
        EXPECT_NE(s.AddObjBlock(CK_TRUE, block.data(), block.size(), &off), CKR_OK);
        s.FlushDirtyMemToToken();
        EXPECT_EQ(v->token.files, onToken) << "the token was changed";

        if (!c.beyondFile) {
            // The error has passed: the next refresh reads the files again.
            EXPECT_EQ(s.CheckUpdate(), CKR_OK);
            mapObjBlockList& cache = s.GetObjBlockList(PKI_FILE_PUB_STORAGE);
            ASSERT_EQ(cache.size(), 2u);
            EXPECT_EQ(cache[0x10], Filled(0x20, 0xA0));
            EXPECT_EQ(cache[0x30], Filled(0x08, 0x50));
            ASSERT_EQ(s.AddObjBlock(CK_TRUE, block.data(), block.size(), &off), CKR_OK);
            EXPECT_EQ(off, 0x38u) << "behind the blocks, not over them";
            ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);
            const Bytes& index = v->token.files[kIndexFile];
            EXPECT_EQ(EntryOf(index.data(), true, 0).offset, 0x10);
            EXPECT_EQ(EntryOf(index.data(), true, 3).offset, 0x30);
            EXPECT_EQ(EntryOf(index.data(), false, 0).offset, 0x40);
        }
        v.reset();
        // The next case starts without mirrors.
        for (CK_ULONG kind : {2, 1, 0}) {
            CShareMemory m;
            if (m.Open(storetest::MirrorName(kSlot, kind).c_str()) == 0)
                m.FreeBlock();
        }
    }
}

TEST_F(StoreBlocksTest, DamagedEntriesAreRefused)
{
    Bytes& index = files.files[kIndexFile];
    SetEntry(index, true, 5, 0x2F0, 0x20);   // reaches beyond the 0x300-byte file
    SetEntry(index, true, 6, 0xFFF0, 0x20);  // beyond 16 bits
    SetEntry(index, false, 1, 0xF8, 0x10);   // beyond the 0x100-byte private file
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    EXPECT_EQ(s.Blocks(true).count(0x2F0), 0u);
    EXPECT_EQ(s.Blocks(true).count(0xFFF0), 0u);
    EXPECT_EQ(s.Blocks(false).count(0xF8), 0u);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE).size(), 2u);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PRV_STORAGE).size(), 1u);
    EXPECT_EQ(s.FreeBytes(true), 0x300u - 0x28) << "only sound entries use room";
    EXPECT_EQ(s.FreeBytes(false), 0x100u - 0x10);
    // Nothing was read beyond either file.
    for (const auto& w : v->token.writes)
        ADD_FAILURE() << "a load wrote to file " << w.fileId;

    // A damaged entry keeps its place in the table: a new block takes another one.
    CK_ULONG off = 0;
    Bytes block = Filled(8, 1);
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, block.data(), block.size(), &off), CKR_OK);
    EXPECT_EQ(EntryOf(s.IndexMirror().GetData(), true, 5).offset, 0x2F0);
    EXPECT_EQ(EntryOf(s.IndexMirror().GetData(), true, 1).offset, off);
}

TEST_F(StoreBlocksTest, FirstFitPlacementAndFreeing)
{
    Bytes& index = files.files[kIndexFile];
    memset(index.data() + 114, 0, 360);
    WriteTokenHeader(index, 0x300, 0x100, 0);
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    const unsigned char* idx = s.IndexMirror().GetData();

    Bytes a = Filled(100, 1), b = Filled(50, 2), c = Filled(80, 3);
    CK_ULONG offA = 99, offB = 99, offC = 99;
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, a.data(), a.size(), &offA), CKR_OK);
    EXPECT_EQ(offA, 0u);
    EXPECT_EQ(EntryOf(idx, true, 0).offset, 0);
    EXPECT_EQ(EntryOf(idx, true, 0).size, 100);
    ASSERT_EQ(s.Blocks(true).size(), 2u) << "the block took the start sentinel's place";
    EXPECT_EQ(s.Blocks(true)[0].size, 100);
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, b.data(), b.size(), &offB), CKR_OK);
    EXPECT_EQ(offB, 100u);
    EXPECT_EQ(EntryOf(idx, true, 1).offset, 100);
    EXPECT_EQ(s.FreeBytes(true), 0x300u - 150);
    EXPECT_EQ(Bytes(s.PubMirror().GetData() + 100, s.PubMirror().GetData() + 150), b);

    ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);

    ASSERT_EQ(s.DeleteObjBlock(CK_TRUE, offA), CKR_OK);
    EXPECT_EQ(EntryOf(idx, true, 0).size, 0);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE).count(0), 0u);
    EXPECT_EQ(s.FreeBytes(true), 0x300u - 50);
    // Until the freed entry is on the token, the token still lists the block:
    // neither its room nor its entry is given to another block.
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, c.data(), c.size(), &offC), CKR_OK);
    EXPECT_EQ(offC, 150u) << "behind the second block, not in the room freed unflushed";
    EXPECT_EQ(EntryOf(idx, true, 2).size, 80) << "the first entry free on the token too";
    ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);
    // Flushed: the gap before the second block is free.
    CK_ULONG offD = 99;
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, c.data(), c.size(), &offD), CKR_OK);
    EXPECT_EQ(offD, 0u);
    EXPECT_EQ(EntryOf(idx, true, 0).size, 80);

    EXPECT_EQ(s.DeleteObjBlock(CK_TRUE, 7), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(s.DeleteObjBlock(CK_FALSE, offB), CKR_OBJECT_HANDLE_INVALID);

    // Update: the new block goes beside the old one, first fit, and keeps
    // the old block's entry; the 20 bytes between the blocks are too few.
    CK_ULONG offU = 0;
    Bytes u = Filled(60, 9);
    ASSERT_EQ(s.UpdateObjBlock(CK_TRUE, offB, u.data(), u.size(), &offU), CKR_OK);
    EXPECT_EQ(offU, 230u);
    EXPECT_EQ(EntryOf(idx, true, 1).offset, 230);
    EXPECT_EQ(EntryOf(idx, true, 1).size, 60);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE)[230], u);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE).count(100), 0u);
    EXPECT_EQ(Bytes(s.PubMirror().GetData() + 100, s.PubMirror().GetData() + 150), b)
        << "the old block is whole until the token has the entry switched";
}

TEST_F(StoreBlocksTest, NoRoomOrNoEntryChangesNothing)
{
    Bytes& index = files.files[kIndexFile];
    memset(index.data() + 114, 0, 360);
    WriteTokenHeader(index, 0x300, 0x100, 0);
    // Private: blocks leave two gaps of 50 bytes and 100 free bytes in all.
    SetEntry(index, false, 0, 0, 50);
    SetEntry(index, false, 1, 100, 106);
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    ASSERT_EQ(s.FreeBytes(false), 100u);
    Bytes big = Filled(101, 1), sixty = Filled(60, 1), fifty = Filled(50, 1);
    CK_ULONG off = 0;
    EXPECT_EQ(s.AddObjBlock(CK_FALSE, big.data(), big.size(), &off), CKR_DEVICE_MEMORY);
    EXPECT_EQ(s.AddObjBlock(CK_FALSE, sixty.data(), sixty.size(), &off), CKR_DEVICE_MEMORY);
    ASSERT_EQ(s.AddObjBlock(CK_FALSE, fifty.data(), fifty.size(), &off), CKR_OK);
    EXPECT_EQ(off, 50u);

    // All 30 private entries used.
    Bytes one = Filled(1, 0xEE);
    for (int i = 3; i < 30; ++i)
        SetEntry(index, false, i, 0, 0);
    for (int i = 3; i < 30; ++i)
        ASSERT_EQ(s.AddObjBlock(CK_FALSE, one.data(), 1, &off), CKR_OK) << i;
    EXPECT_EQ(s.FreeBytes(false), 50u - 27);
    Bytes mirrorBefore(s.PrvMirror().GetData(), s.PrvMirror().GetData() + 0x100);
    Bytes indexBefore(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474);
    uint32_t counter = s.PrvMirror().GetChangeCounter();
    EXPECT_EQ(s.AddObjBlock(CK_FALSE, one.data(), 1, &off), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Bytes(s.PrvMirror().GetData(), s.PrvMirror().GetData() + 0x100), mirrorBefore);
    EXPECT_EQ(Bytes(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474), indexBefore);
    EXPECT_EQ(s.PrvMirror().GetChangeCounter(), counter);
}

TEST_F(StoreBlocksTest, BookkeepingBlocksTakeTheirFixedEntries)
{
    Bytes& index = files.files[kIndexFile];
    memset(index.data() + 114, 0, 360);
    WriteTokenHeader(index, 0x300, 0x100, 0);
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    const unsigned char* idx = s.IndexMirror().GetData();
    Bytes b = Filled(10, 1);
    CK_ULONG off25 = 0, off26 = 0, offOther = 0, off = 0;
    ASSERT_EQ(s.AddObjBlock_ext_old(CK_TRUE, b.data(), b.size(), &off25), CKR_OK);
    ASSERT_EQ(s.AddObjBlock_ext(CK_TRUE, b.data(), b.size(), &off26), CKR_OK);
    EXPECT_EQ(EntryOf(idx, true, 59).offset, off25);
    EXPECT_EQ(EntryOf(idx, true, 59).size, 10);
    EXPECT_EQ(EntryOf(idx, true, 58).offset, off26);
    EXPECT_EQ(EntryOf(idx, true, 0).size, 0);
    // Held by another block: the first free entry, and both blocks keep theirs.
    ASSERT_EQ(s.AddObjBlock_ext(CK_TRUE, b.data(), b.size(), &offOther), CKR_OK);
    EXPECT_EQ(EntryOf(idx, true, 0).offset, offOther);
    EXPECT_EQ(EntryOf(idx, true, 58).offset, off26);
    // Rewriting a bookkeeping block keeps its entry.
    Bytes longer = Filled(30, 5);
    ASSERT_EQ(s.UpdateObjBlock_ext(CK_TRUE, off25, longer.data(), longer.size(), &off, CK_TRUE),
              CKR_OK);
    EXPECT_EQ(EntryOf(idx, true, 59).offset, off);
    EXPECT_EQ(EntryOf(idx, true, 59).size, 30);
    // The private table has no such entries: the first free one.
    ASSERT_EQ(s.AddObjBlock_ext_old(CK_FALSE, b.data(), b.size(), &off), CKR_OK);
    EXPECT_EQ(EntryOf(idx, false, 0).size, 10);
}

TEST_F(StoreBlocksTest, FlushWritesMergedDataBeforeTheIndex)
{
    Bytes& index = files.files[kIndexFile];
    memset(index.data() + 114, 0, 360);
    WriteTokenHeader(index, 0x300, 0x100, 0);
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    FileToken& t = v->token;
    EXPECT_EQ(s.FlushDirtyMemToToken(), CKR_OK);
    EXPECT_TRUE(t.writes.empty()) << "nothing dirty, nothing written";

    Bytes a = Filled(100, 1), b = Filled(100, 2), p = Filled(16, 3);
    CK_ULONG off = 0;
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, a.data(), a.size(), &off), CKR_OK);
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, b.data(), b.size(), &off), CKR_OK);
    ASSERT_EQ(s.AddObjBlock(CK_FALSE, p.data(), p.size(), &off), CKR_OK);
    EXPECT_EQ(t.files[kPubFile][0], 0) << "placement leaves the token alone";
    ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);

    // The data, the header's change count, then each changed entry in a
    // write of its own, in the order of the change.
    const struct {
        CK_ULONG fileId;
        CK_ULONG offset;
        CK_ULONG size;
    } expected[] = {
        {kPubFile, 0, 200},  // touching ranges in one write
        {kPrvFile, 0, 16},   {kIndexFile, 107, 4}, {kIndexFile, 114, 4},
        {kIndexFile, 118, 4}, {kIndexFile, 354, 4},
    };
    ASSERT_EQ(t.writes.size(), std::size(expected));
    for (size_t i = 0; i < t.writes.size(); ++i) {
        EXPECT_EQ(t.writes[i].fileId, expected[i].fileId) << i;
        EXPECT_EQ(t.writes[i].offset, expected[i].offset) << i;
        EXPECT_EQ(t.writes[i].size, expected[i].size) << i;
    }
    EXPECT_EQ(Bytes(t.files[kPubFile].begin() + 100, t.files[kPubFile].begin() + 200), b);
    EXPECT_EQ(EntryOf(t.files[kIndexFile].data(), true, 1).offset, 100);

    // A data write that keeps failing keeps the index entries off the token,
    // and the change off the mirrors.
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, p.data(), p.size(), &off), CKR_OK);
    t.writes.clear();
    t.failWriteAt = 0;
    t.failWrites = 1 + kStoreSettleTries;
    EXPECT_EQ(s.FlushDirtyMemToToken(), CKR_DEVICE_ERROR);
    ASSERT_EQ(t.writes.size(), size_t(1 + kStoreSettleTries)) << "the data write, tried again";
    for (const auto& w : t.writes)
        EXPECT_EQ(w.fileId, kPubFile);
    EXPECT_EQ(EntryOf(t.files[kIndexFile].data(), true, 2).size, 0);
    EXPECT_EQ(EntryOf(s.IndexMirror().GetData(), true, 2).size, 0);
    EXPECT_TRUE(s.PubDirty().empty());
}

TEST_F(StoreBlocksTest, FlushWithEventsAnnouncesTheObject)
{
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    Bytes a = Filled(10, 1);
    CK_ULONG off = 0;
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, a.data(), a.size(), &off), CKR_OK);
    zr_test::SentSlotEvents().clear();
    ASSERT_EQ(s.FlushDirtyMemToToken_ext(0x12), CKR_OK);
    auto& ev = zr_test::SentSlotEvents();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].event, CK_ULONG{HV_EVENT_WRITE_BEGIN});
    EXPECT_EQ(ev[1].event, CK_ULONG{HV_EVENT_OBJ_CREATE});
    EXPECT_EQ(ev[1].param, 0x12u);
    EXPECT_EQ(ev[2].event, CK_ULONG{HV_EVENT_WRITE_END});
    EXPECT_EQ(ev[0].slotId, kSlot);

    ASSERT_EQ(s.AddObjBlock(CK_TRUE, a.data(), a.size(), &off), CKR_OK);
    ev.clear();
    v->token.failWriteAt = static_cast<int>(v->token.writes.size());
    v->token.failWrites = 1 + kStoreSettleTries;
    EXPECT_EQ(s.FlushDirtyMemToToken_ext(0x13), CKR_DEVICE_ERROR);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].event, CK_ULONG{HV_EVENT_WRITE_ERR});
}

TEST_F(StoreBlocksTest, AnotherProcessFindsTheFilledMirrors)
{
    // The first process fills the mirrors from the token and goes.
    ASSERT_EQ(InChild(files,
                      [this] {
                          std::unique_ptr<View> v(new View(files));
                          return v->store->BuildPubInfo(CK_FALSE) == CKR_OK ? 0 : 1;
                      }),
              0);
    // This process's token holds nothing: everything comes from the mirrors.
    FileToken empty;
    for (auto& f : empty.files)
        std::fill(f.second.begin(), f.second.end(), 0);
    View v(empty);
    ASSERT_EQ(v.store->BuildPubInfo(CK_FALSE), CKR_OK);
    EXPECT_TRUE(v.token.selects.empty()) << "the token was not read";
    mapObjBlockList& cache = v.store->GetObjBlockList(PKI_FILE_PUB_STORAGE);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0x10], Filled(0x20, 0xA0));
    EXPECT_EQ(v.store->FreeBytes(true), 0x300u - 0x28);
}

TEST_F(StoreBlocksTest, AChangeInOneProcessReloadsInAnother)
{
    std::unique_ptr<View> mine = Loaded();
    HeaderStore& s = *mine->store;
    Bytes block = Filled(0x18, 0x33);
    ASSERT_EQ(
        InChild(files,
                [this, &block] {
                    std::unique_ptr<View> v = Loaded();
                    CK_ULONG off = 0;
                    if (v->store->AddObjBlock(CK_TRUE, block.data(), block.size(), &off) != CKR_OK)
                        return 1;
                    if (off != 0x38)
                        return 2;
                    // Its own change is no news to the writer.
                    if (v->store->CheckModified(0) || v->store->CheckModified(1))
                        return 3;
                    return v->store->FlushDirtyMemToToken() == CKR_OK ? 0 : 4;
                }),
        0);
    EXPECT_TRUE(s.CheckModified(0));
    EXPECT_TRUE(s.CheckModified(1));
    EXPECT_FALSE(s.CheckModified(0)) << "handled once";
    mapObjBlockList& cache = s.GetObjBlockList(PKI_FILE_PUB_STORAGE);
    ASSERT_EQ(cache.count(0x38), 1u);
    EXPECT_EQ(cache[0x38], block);
    EXPECT_EQ(s.FreeBytes(true), 0x300u - 0x28 - 0x18);
    // The next placement here goes behind the other process's block.
    CK_ULONG off = 0;
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, block.data(), block.size(), &off), CKR_OK);
    EXPECT_EQ(off, 0x50u);
}

TEST_F(StoreBlocksTest, ResetForgetsAndFreeMirrorsRemovesTheBlocks)
{
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    s.Reset();
    EXPECT_FALSE(s.ArePubMirrorsOpen());
    EXPECT_FALSE(s.IsReady());
    EXPECT_TRUE(s.GetObjBlockList(PKI_FILE_PUB_STORAGE).empty());
    // The blocks stay for others: the store attaches to them again.
    EXPECT_EQ(s.AttachMirrors(), CKR_OK);
    EXPECT_TRUE(s.ArePubMirrorsOpen());

    s.FreeMirrors();
    CShareMemory probe;
    EXPECT_NE(probe.Open(storetest::MirrorName(kSlot, PKI_FILE_INDEX).c_str()), 0);
    EXPECT_NE(probe.Open(storetest::MirrorName(kSlot, PKI_FILE_PRV_STORAGE).c_str()), 0);
}

TEST_F(StoreBlocksTest, ASlotWithoutAnAreaCannotLoad)
{
    FileToken token;
    zr_test::SlotDouble slot(11);
    HeaderStore s(&token, &slot);
    EXPECT_EQ(s.BuildPubInfo(CK_FALSE), CKR_HOST_MEMORY);
    EXPECT_FALSE(s.ArePubMirrorsOpen());
}

TEST_F(StoreBlocksTest, ObjectFilesBeyondTheSlotAreaAreRefused)
{
    // 474 + 2 x 0x8000 bytes do not fit one slot's area.
    Bytes& index = files.files[kIndexFile];
    memset(index.data() + 114, 0, 360);
    WriteTokenHeader(index, 0x8000, 0x8000, 0);
    files.files[kPubFile].resize(0x8000);
    files.files[kPrvFile].resize(0x8000);
    View v(files);
    ASSERT_EQ(v.store->BuildPubInfo(CK_FALSE), CKR_OK);
    EXPECT_EQ(v.store->BuildPrvInfo(), CKR_HOST_MEMORY);
    EXPECT_EQ(v.store->OpenPrvMirror(), CKR_HOST_MEMORY);
    EXPECT_FALSE(v.store->PrvMirror().IsOpen());
}

typedef std::vector<std::pair<uint16_t, uint16_t>> RangeList;

RangeList RangesOf(const BlockRangeMap& map)
{
    RangeList out;
    for (const auto& e : map)
        out.emplace_back(e.second.offset, e.second.size);
    return out;
}

// Every used public entry of the token's index points at the bytes the
// store placed there.
void ExpectTokenEntriesHoldTheirBlocks(FileToken& t, HeaderStore& s)
{
    const Bytes& index = t.files[kIndexFile];
    const unsigned char* mirror = s.PubMirror().GetData();
    for (size_t i = 0; i < 60; ++i) {
        StoreEntry e = EntryOf(index.data(), true, i);
        if (e.size == 0)
            continue;
        ASSERT_LE(size_t(e.offset) + e.size, t.files[kPubFile].size());
        EXPECT_EQ(Bytes(t.files[kPubFile].begin() + e.offset,
                        t.files[kPubFile].begin() + e.offset + e.size),
                  Bytes(mirror + e.offset, mirror + e.offset + e.size))
            << "entry " << i << " points at bytes never written";
    }
}

TEST_F(StoreBlocksTest, AFailedDataWriteIsWrittenAgainBeforeItsEntry)
{
    const struct {
        const char* what;
        int failures;  // of the second range's write
        CK_RV expected;
    } cases[] = {
        {"fails once", 1, CKR_OK},
        {"keeps failing", 1 + kStoreSettleTries, CKR_DEVICE_ERROR},
    };
    const std::map<CK_ULONG, Bytes> onToken = files.files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.files = onToken;
        std::unique_ptr<View> v = Loaded();
        HeaderStore& s = *v->store;
        FileToken& t = v->token;
        // Two ranges apart: one at 0 (the gap before the first block), one behind the blocks.
        Bytes a = Filled(0x10, 0x66), b = Filled(0x18, 0x33);
        CK_ULONG offA = 0, offB = 0;
        ASSERT_EQ(s.AddObjBlock(CK_TRUE, a.data(), a.size(), &offA), CKR_OK);
        ASSERT_EQ(s.AddObjBlock(CK_TRUE, b.data(), b.size(), &offB), CKR_OK);
        ASSERT_EQ(offA, 0u);
        ASSERT_EQ(offB, 0x38u);

        t.writes.clear();
        t.failWriteAt = 1;  // the first range is written, the second fails
        t.failWrites = c.failures;
        EXPECT_EQ(s.FlushDirtyMemToToken(), c.expected);
        t.failWriteAt = -1;
        // The failed range alone is written again (until it is written), and
        // every entry only after it.
        const size_t rangeWrites = c.failures + (c.expected == CKR_OK ? 1 : 0);
        ASSERT_GE(t.writes.size(), 1 + rangeWrites);
        EXPECT_EQ(t.writes[0].offset, 0u);
        for (size_t i = 1; i <= rangeWrites; ++i) {
            EXPECT_EQ(t.writes[i].fileId, kPubFile) << i;
            EXPECT_EQ(t.writes[i].offset, 0x38u) << i;
        }
        for (size_t i = 1 + rangeWrites; i < t.writes.size(); ++i)
            EXPECT_EQ(t.writes[i].fileId, kIndexFile) << i;
        // The change count and the two entries.
        EXPECT_EQ(t.writes.size(), 1 + rangeWrites + (c.expected == CKR_OK ? 3 : 0));
        ExpectTokenEntriesHoldTheirBlocks(t, s);
        const unsigned char* index = t.files[kIndexFile].data();
        if (c.expected == CKR_OK) {
            EXPECT_EQ(EntryOf(index, true, 1).offset, 0);
            EXPECT_EQ(EntryOf(index, true, 2).offset, 0x38);
        } else {
            // Given up: neither the token nor the mirrors list the new blocks,
            // and nothing of them is written later.
            EXPECT_EQ(EntryOf(index, true, 2).size, 0) << "an entry before its data";
            EXPECT_EQ(Bytes(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474),
                      t.files[kIndexFile]);
            t.writes.clear();
            ASSERT_EQ(s.SetTokenLabel("after"), CKR_OK);
            ASSERT_EQ(t.writes.size(), 1u) << "the header alone";
            EXPECT_EQ(t.writes[0].fileId, kIndexFile);
            EXPECT_EQ(t.writes[0].size, 114u);
        }
        s.FreeMirrors();
    }
}

TEST_F(StoreBlocksTest, AnUpdateWithoutRoomKeepsTheOldBlock)
{
    const struct {
        const char* what;
        int bookkeeping;  // 0 none, 1 entry 59, 2 entry 58
    } cases[] = {
        {"plain block", 0}, {"first bookkeeping block", 1}, {"second bookkeeping block", 2}};
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes x = Filled(0x40, static_cast<CK_BYTE>(0x10 * c.bookkeeping));
        CK_ULONG offX = 0;
        CK_RV rv = c.bookkeeping == 0   ? s.AddObjBlock(CK_TRUE, x.data(), x.size(), &offX)
                   : c.bookkeeping == 1 ? s.AddObjBlock_ext_old(CK_TRUE, x.data(), x.size(), &offX)
                                        : s.AddObjBlock_ext(CK_TRUE, x.data(), x.size(), &offX);
        ASSERT_EQ(rv, CKR_OK);
        ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);

        const Bytes indexBefore(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474);
        const RangeList blocksBefore = RangesOf(s.Blocks(true));
        const CK_ULONG freeBefore = s.FreeBytes(true);
        // Larger than the free room even with the old block's room given back.
        Bytes big = Filled(freeBefore + x.size() + 1, 0x55);
        CK_ULONG newOff = 0x1234;
        rv = c.bookkeeping == 0
                 ? s.UpdateObjBlock(CK_TRUE, offX, big.data(), big.size(), &newOff)
                 : s.UpdateObjBlock_ext(CK_TRUE, offX, big.data(), big.size(), &newOff,
                                        c.bookkeeping == 1 ? CK_TRUE : CK_FALSE);
        EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
        EXPECT_EQ(Bytes(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474), indexBefore)
            << "nothing of the update is left";
        EXPECT_EQ(RangesOf(s.Blocks(true)), blocksBefore);
        EXPECT_EQ(s.FreeBytes(true), freeBefore);
        EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE)[static_cast<uint16_t>(offX)], x);

        // What reaches the token still lists the block.
        ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);
        EXPECT_EQ(v->token.files[kIndexFile], indexBefore);
        ExpectTokenEntriesHoldTheirBlocks(v->token, s);
    }
}

TEST_F(StoreBlocksTest, TwoStoresOnOneMirrorNeverWriteOverEachOther)
{
    std::unique_ptr<View> a = Loaded();
    std::unique_ptr<View> b = Loaded();
    HeaderStore& sa = *a->store;
    HeaderStore& sb = *b->store;

    Bytes x = Filled(0x18, 0x11), y = Filled(0x18, 0x77);
    CK_ULONG offX = 0, offY = 0;
    ASSERT_EQ(sb.AddObjBlock(CK_TRUE, x.data(), x.size(), &offX), CKR_OK);
    ASSERT_EQ(sb.FlushDirtyMemToToken(), CKR_OK);
    // A has not looked at the mirrors since B placed its block.
    ASSERT_EQ(sa.AddObjBlock(CK_TRUE, y.data(), y.size(), &offY), CKR_OK);
    EXPECT_TRUE(offY + y.size() <= offX || offX + x.size() <= offY)
        << "placed at " << offY << " over the block at " << offX;
    const unsigned char* pub = sa.PubMirror().GetData();
    EXPECT_EQ(Bytes(pub + offX, pub + offX + x.size()), x);
    EXPECT_EQ(sa.FreeBytes(true), 0x300u - 0x28 - 0x18 - 0x18);
    ASSERT_EQ(sa.FlushDirtyMemToToken(), CKR_OK);
    // Both blocks are in A's view after its next look, and in B's.
    sa.CheckModified(0);
    sa.CheckModified(1);
    sb.CheckModified(0);
    sb.CheckModified(1);
    for (HeaderStore* s : {&sa, &sb}) {
        mapObjBlockList& cache = s->GetObjBlockList(PKI_FILE_PUB_STORAGE);
        EXPECT_EQ(cache[static_cast<uint16_t>(offX)], x);
        EXPECT_EQ(cache[static_cast<uint16_t>(offY)], y);
    }

    // A header change of B is not undone by A's next header change.
    ASSERT_EQ(sb.SetTokenLabel("Label of B"), CKR_OK);
    ASSERT_EQ(sa.SetTokenTimeout(77), CKR_OK);
    FileToken& ta = a->token;
    EXPECT_EQ(ta.Text(kIndexFile, 10, 10), "Label of B");
    EXPECT_EQ(ta.U32(kIndexFile, 98), 77u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sa.IndexMirror().GetData() + 10), 10),
              "Label of B");
}

TEST_F(StoreBlocksTest, DeletingWhatIsNoBlockChangesNothing)
{
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    const RangeList before = RangesOf(s.Blocks(true));
    const Bytes indexBefore(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474);
    // The two sentinels, a place inside a block, a place in a gap.
    for (CK_ULONG offset : {0x0, 0x300, 0x20, 0x100}) {
        EXPECT_EQ(s.DeleteObjBlock(CK_TRUE, offset), CKR_OBJECT_HANDLE_INVALID) << offset;
        EXPECT_EQ(RangesOf(s.Blocks(true)), before) << offset;
    }
    EXPECT_EQ(Bytes(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474), indexBefore);
    EXPECT_EQ(s.FreeBytes(true), 0x300u - 0x28);
    // The room before the first block and behind the last are still there.
    Bytes small = Filled(0x10, 1), large = Filled(0x200, 2);
    CK_ULONG off = 0;
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, small.data(), small.size(), &off), CKR_OK);
    EXPECT_EQ(off, 0u);
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, large.data(), large.size(), &off), CKR_OK);
    EXPECT_EQ(off, 0x38u);
}

TEST_F(StoreBlocksTest, TwoProcessesLoadAndWriteAtOnce)
{
    // The mirrors exist and are filled; two processes then work on them at
    // once, one loading its view again and again, the other placing and
    // freeing blocks. A lock taken in two orders would stop both for good.
    std::unique_ptr<View> first = Loaded();
    first.reset();
    const int kRounds = 3000;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    auto start = [&](int role) {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0)  // the parent closes its end: go
            _exit(10);
        View v(files);
        if (v.store->BuildPubInfo(CK_FALSE) != CKR_OK)
            _exit(11);
        Bytes block = Filled(0x18, static_cast<CK_BYTE>(role));
        for (int i = 0; i < kRounds; ++i) {
            if (role == 0) {
                if (v.store->BuildPubInfo(CK_TRUE) != CKR_OK)
                    _exit(1);
            } else {
                CK_ULONG off = 0;
                if (v.store->AddObjBlock(CK_TRUE, block.data(), block.size(), &off) != CKR_OK)
                    _exit(2);
                v.store->CheckModified(1);
                if (v.store->DeleteObjBlock(CK_TRUE, off) != CKR_OK)
                    _exit(3);
            }
        }
        _exit(0);
    };
    pid_t loader = start(0);
    pid_t writer = start(1);
    ASSERT_GT(loader, 0);
    ASSERT_GT(writer, 0);
    close(go[0]);
    close(go[1]);

    // A bounded wait: a deadlock fails the test instead of hanging it.
    std::map<pid_t, int> status;
    for (int waited = 0; waited < 60000 && status.size() < 2; waited += 10) {
        for (pid_t pid : {loader, writer}) {
            int st = 0;
            if (!status.count(pid) && waitpid(pid, &st, WNOHANG) == pid)
                status[pid] = st;
        }
        if (status.size() < 2)
            usleep(10 * 1000);
    }
    for (pid_t pid : {loader, writer}) {
        if (status.count(pid))
            continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << (pid == loader ? "the loader" : "the writer") << " never finished";
    }
    for (const auto& e : status) {
        EXPECT_TRUE(WIFEXITED(e.second) && WEXITSTATUS(e.second) == 0)
            << (e.first == loader ? "loader" : "writer") << " status " << e.second;
    }
}

// Ids go on from one mark that every process's store moves, round the range:
// an id is not given again before the range has gone round, whatever objects
// each process holds, so a handle another process still holds for a destroyed
// object reaches no new one.
TEST_F(StoreBlocksTest, IdsGoRoundTheRangeFromTheMarkEveryProcessMoves)
{
    std::unique_ptr<View> a = Loaded();
    std::unique_ptr<View> b = Loaded();
    auto Alloc = [](View& v, bool priv) {
        objtest::TestDataObj obj;
        EXPECT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
        CK_BBOOL p = priv ? CK_TRUE : CK_FALSE, t = CK_TRUE;
        EXPECT_EQ(obj.SetAttr(CKA_PRIVATE, &p, 1), CKR_OK);
        EXPECT_EQ(obj.SetAttr(CKA_TOKEN, &t, 1), CKR_OK);
        CK_RV rv = v.store->AllocObjId(&obj);
        return rv == CKR_OK ? obj.GetHandle() : ~CK_OBJECT_HANDLE(0);
    };
    EXPECT_EQ(Alloc(*a, false), 1u);
    EXPECT_EQ(Alloc(*b, false), 2u) << "b holds no object and still goes on from a's id";
    EXPECT_EQ(Alloc(*a, true), 0x8001u);
    EXPECT_EQ(Alloc(*b, true), 0x8002u);

    objtest::TestDataObj dummy;
    CP11ObjMap& objects = zr_test::StateOf(&a->slot).objects;
    objects[3] = &dummy;
    EXPECT_EQ(Alloc(*a, false), 4u) << "an id in use is passed over";
    EXPECT_EQ(Alloc(*b, false), 5u);

    // At the top of the range the ids go round to its bottom, past those in use.
    const uint32_t top = 0x8000;
    memcpy(a->store->IndexMirror().GetData() + kStoreIndexFileSize, &top, sizeof top);
    objects[1] = &dummy;
    EXPECT_EQ(Alloc(*b, false), 0x8000u);
    EXPECT_EQ(Alloc(*a, false), 2u);
    EXPECT_EQ(Alloc(*b, true), 0x8003u) << "each file has its own mark";
    objects.clear();
}

TEST(StoreHandles, NextHandleOfTheObjectsRange)
{
    zr_test::SlotDouble slot(kSlot);
    FileToken token;
    HeaderStore store(&token, &slot);
    CP11ObjMap& objects = zr_test::StateOf(&slot).objects;
    objtest::TestDataObj dummy;

    auto Alloc = [&](bool priv) {
        objtest::TestDataObj obj;
        EXPECT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
        CK_BBOOL p = priv ? CK_TRUE : CK_FALSE, t = CK_TRUE;
        EXPECT_EQ(obj.SetAttr(CKA_PRIVATE, &p, 1), CKR_OK);
        EXPECT_EQ(obj.SetAttr(CKA_TOKEN, &t, 1), CKR_OK);
        CK_RV rv = store.AllocObjId(&obj);
        return rv == CKR_OK ? obj.GetHandle() : ~CK_OBJECT_HANDLE(0);
    };

    EXPECT_EQ(Alloc(false), 1u);
    EXPECT_EQ(Alloc(true), 0x8001u);
    for (CK_OBJECT_HANDLE h : {1, 2, 5})
        objects[h] = &dummy;
    objects[0x60000001] = &dummy;  // a session object, outside both ranges
    EXPECT_EQ(Alloc(false), 6u);
    EXPECT_EQ(Alloc(true), 0x8001u);
    objects[0x8000] = &dummy;
    EXPECT_EQ(Alloc(false), 3u) << "the lowest free handle once the top is taken";
    objects[0xFFFD] = &dummy;
    objects[0x8001] = &dummy;
    EXPECT_EQ(Alloc(true), 0x8002u);
    for (CK_OBJECT_HANDLE h = 1; h <= 0x8000; ++h)
        objects[h] = &dummy;
    EXPECT_EQ(Alloc(false), ~CK_OBJECT_HANDLE(0)) << "no free handle";

    // An object with a handle keeps it.
    objtest::TestDataObj obj;
    ASSERT_EQ(obj.LoadDefaultTemplate(), CKR_OK);
    ASSERT_EQ(obj.SetObjId(0x77), CKR_OK);
    EXPECT_EQ(store.AllocObjId(&obj), CKR_OK);
    EXPECT_EQ(obj.GetHandle(), 0x77u);
    objects.clear();
}

}  // namespace
