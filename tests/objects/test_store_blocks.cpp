// The store's mirrors and block placement on a token double: loading the
// mirrors from the token files, other processes seeing a change through the
// change counters, first-fit placement, freeing, flush order, damaged index
// entries, and object handles.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "engine_doubles.h"
#include "file_token.h"
#include "monitor_linux.h"
#include "objects_test_util.h"
#include "store_test_util.h"

using storetest::Bytes;
using storetest::FileToken;
using storetest::HeaderStore;
using storetest::WriteTokenHeader;

namespace {

const CK_SLOT_ID kSlot = 1;
const CK_ULONG kIndexFile = 0xA001;
const CK_ULONG kPubFile = 0xA002;
const CK_ULONG kPrvFile = 0xA003;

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

// One process's view: its own token connection, slot and store.
struct View {
    explicit View(const FileToken& files) : slot(kSlot, "slot", true)
    {
        token.files = files.files;
        store.reset(new HeaderStore(&token, &slot));
    }
    FileToken token;
    CSlot slot;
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
        zr_test::ResetEngineDoubles();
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

TEST_F(StoreBlocksTest, AFailedPublicReadLeavesAnEmptyStoreForEveryone)
{
    // The index promises a block beyond the public file that the token holds.
    SetEntry(files.files[kIndexFile], true, 4, 0x200, 0x10);
    files.files[kPubFile].resize(0x100);
    std::unique_ptr<View> v(new View(files));
    EXPECT_EQ(v->store->BuildPubInfo(CK_FALSE), CKR_TOKEN_NOT_RECOGNIZED);
    const unsigned char* index = v->store->IndexMirror().GetData();
    for (size_t i = 0; i < 60; ++i)
        EXPECT_EQ(EntryOf(index, true, i).size, 0) << i;
    EXPECT_EQ(EntryOf(index, false, 0).size, 0);
    EXPECT_EQ(v->store->FreeBytes(true), 0x300u);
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

    ASSERT_EQ(s.DeleteObjBlock(CK_TRUE, offA), CKR_OK);
    EXPECT_EQ(EntryOf(idx, true, 0).size, 0);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE).count(0), 0u);
    EXPECT_EQ(s.FreeBytes(true), 0x300u - 50);
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, c.data(), c.size(), &offC), CKR_OK);
    EXPECT_EQ(offC, 0u) << "the gap before the second block";
    EXPECT_EQ(EntryOf(idx, true, 0).size, 80) << "the first free entry";

    EXPECT_EQ(s.DeleteObjBlock(CK_TRUE, 7), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(s.DeleteObjBlock(CK_FALSE, offB), CKR_OBJECT_HANDLE_INVALID);

    // Update: freed, then placed first fit again.
    CK_ULONG offU = 0;
    Bytes u = Filled(60, 9);
    ASSERT_EQ(s.UpdateObjBlock(CK_TRUE, offB, u.data(), u.size(), &offU), CKR_OK);
    EXPECT_EQ(offU, 80u);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE)[80], u);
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

    ASSERT_EQ(t.writes.size(), 4u);
    EXPECT_EQ(t.writes[0].fileId, kPubFile);
    EXPECT_EQ(t.writes[0].offset, 0u);
    EXPECT_EQ(t.writes[0].size, 200u) << "touching ranges in one write";
    EXPECT_EQ(t.writes[1].fileId, kPrvFile);
    EXPECT_EQ(t.writes[2].fileId, kIndexFile);
    EXPECT_EQ(t.writes[2].offset, 114u);
    EXPECT_EQ(t.writes[3].fileId, kIndexFile);
    EXPECT_EQ(t.writes[3].offset, 354u);
    EXPECT_EQ(Bytes(t.files[kPubFile].begin() + 100, t.files[kPubFile].begin() + 200), b);
    EXPECT_EQ(EntryOf(t.files[kIndexFile].data(), true, 1).offset, 100);

    // A failed data write keeps the index entries off the token.
    ASSERT_EQ(s.AddObjBlock(CK_TRUE, p.data(), p.size(), &off), CKR_OK);
    t.writes.clear();
    t.failWriteAt = 0;
    EXPECT_EQ(s.FlushDirtyMemToToken(), CKR_DEVICE_ERROR);
    ASSERT_EQ(t.writes.size(), 1u);
    EXPECT_EQ(EntryOf(t.files[kIndexFile].data(), true, 2).size, 0);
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
    EXPECT_EQ(s.FlushDirtyMemToToken_ext(0x13), CKR_DEVICE_ERROR);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].event, CK_ULONG{HV_EVENT_WRITE_ERR});
}

// Runs body in a child process; its exit status.
template <typename Body>
int InChild(Body body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(StoreBlocksTest, AnotherProcessFindsTheFilledMirrors)
{
    // The first process fills the mirrors from the token and goes.
    ASSERT_EQ(InChild([this] {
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
    ASSERT_EQ(InChild([this, &block] {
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
    CSlot slot(11, "slot", true);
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

TEST(StoreHandles, NextHandleOfTheObjectsRange)
{
    CSlot slot(kSlot, "slot", true);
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
