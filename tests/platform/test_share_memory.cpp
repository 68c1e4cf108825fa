/*
 * Checks the shared-memory block layer against a System V segment that each test also attaches on
 * its own, so every byte the library writes can be compared. A segment per prefix holds a 12-byte
 * header, a kS0-byte slot-manager block and ten 0x10000-byte slot areas. Each slot area starts
 * with a 13-byte size table and holds up to three blocks, each behind a 12-byte header. Creating
 * the prefix_slotmgr block makes the segment and its locks. The fixture does this first and
 * removes the segment in TearDown, so each fixture test sees a fresh one.
 */
#include "share_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ipc_test_support.h"

using namespace ipc_test;

namespace {

const uint32_t kS0 = 4096;
// The header, the slot-manager block and ten slots: 0xA000C is 10 * 0x10000 + 12, so the segment
// is 12 + 4096 + 655360 = 659468 bytes.
const uint32_t kSegSize = kS0 + 0xA000C;

uint32_t U32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The segment as the test sees it through its own attachment.
class RawSegment {
public:
    // Attaches through the key derived from the name, apart from the library's own mapping. If the
    // segment is absent or shmat fails, base stays null. mode keeps only the permission bits.
    explicit RawSegment(const std::string& name)
    {
        int id = shmget(KeyOf(name), 0, 0);
        if (id != -1) {
            struct shmid_ds ds;
            shmctl(id, IPC_STAT, &ds);
            size = ds.shm_segsz;
            mode = ds.shm_perm.mode & 0777;
            void* p = shmat(id, nullptr, 0);
            base = p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned char*>(p);
        }
    }
    ~RawSegment()
    {
        if (base)
            shmdt(base);
    }
    // Slot numbers start at 1: slot 1 follows the header and the slot-manager block, and each
    // later slot is 0x10000 further on, so slot 10 ends exactly at kSegSize.
    unsigned char* SlotArea(uint32_t slot) const { return base + 12 + kS0 + (slot - 1) * 0x10000; }
    unsigned char* base = nullptr;
    size_t size = 0;
    int mode = -1;
};

// Builds a table by hand, as another process could: three sizes, then the XOR of their twelve
// bytes. Such a table passes the check byte even when its sizes do not fit the slot.
void WriteTable(unsigned char* area, uint32_t s0, uint32_t s1, uint32_t s2)
{
    uint32_t sizes[3] = {s0, s1, s2};
    memcpy(area, sizes, 12);
    area[12] = 0;
    for (int i = 0; i < 12; ++i)
        area[12] ^= area[i];
}

// Offset of a block's data in this process's view of the segment.
ptrdiff_t DataOffset(const CShareMemory& b)
{
    // Measured from the address that the process-wide CShareMem instance attached, the mapping
    // every block of this process points into.
    return b.GetData() - static_cast<unsigned char*>(CShareMem::GetInstance().GetAddress());
}

class ShareMemoryTest : public ::testing::Test {
protected:
    // Creating the slot-manager block makes the ZRT_ segment and its locks, which every test of
    // the fixture relies on.
    void SetUp() override { ASSERT_EQ(CShareMemory_Create(&m_mgr, "ZRT_slotmgr", kS0, 0), 0); }
    void TearDown() override
    {
        m_mgr.Close();
        RemoveSysv("ZRT_shm");
        RemoveSysv("ZRF_shm");
        EXPECT_EQ(CShareMem::GetInstance().GetAddress(), nullptr)
            << "the segment is detached once no block of the process is open";
    }
    CShareMemory m_mgr;
};

TEST_F(ShareMemoryTest, SlotManagerBlockMakesSegmentAndLocks)
{
    RawSegment raw("ZRT_shm");
    ASSERT_NE(raw.base, nullptr);
    EXPECT_EQ(raw.size, kSegSize);
    EXPECT_EQ(raw.mode, 0600);
    EXPECT_TRUE(SemExists("ZRT_mtx"));
    EXPECT_TRUE(SemExists("ZRT_slotmgr_mtx"));
    // The slot-manager data starts right after these 12 bytes. Bytes 4 and 5 hold 0x1000, equal to
    // kS0, in little-endian order, and bytes 8 to 11 hold the change counter, checked below after
    // two increments.
    const unsigned char header[] = {0x01, 0x00, 0x03, 0x02, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(raw.base, header, 12), 0);
    EXPECT_EQ(DataOffset(m_mgr), 12);
    EXPECT_EQ(m_mgr.GetSize(), kS0);
    EXPECT_TRUE(m_mgr.IsOpen());

    EXPECT_EQ(m_mgr.Lock(), 0);
    EXPECT_EQ(m_mgr.IncChangeCounter(), 1u);
    EXPECT_EQ(m_mgr.IncChangeCounter(), 2u);
    EXPECT_EQ(m_mgr.Unlock(), 0);
    EXPECT_EQ(U32(raw.base + 8), 2u);
    EXPECT_EQ(CShareMemory_Create(&m_mgr, "ZRT_slotmgr", kS0), 0) << "already open";

    CShareMemory other;
    // A second object asking for another slot-manager size is refused with 3. Open takes the
    // recorded size and sees the same counter.
    EXPECT_EQ(CShareMemory_Create(&other, "ZRT_slotmgr", kS0 + 1), 3) << "segment made for 4096";
    EXPECT_EQ(other.Open("ZRT_slotmgr"), 0);
    EXPECT_EQ(other.GetChangeCounter(), 2u);
    EXPECT_EQ(other.GetSize(), kS0);
}

TEST_F(ShareMemoryTest, SlotTableAndBlockHeadersLayout)
{
    RawSegment raw("ZRT_shm");
    unsigned char* area = raw.SlotArea(1);
    CShareMemory b0, b1;
    ASSERT_EQ(CShareMemory_Create(&b0, "ZRT_1_0", 100), 0);
    EXPECT_EQ(U32(area), 100u);
    EXPECT_EQ(area[12], 100 ^ 0) << "check byte: XOR of the twelve size bytes";
    const unsigned char h0[] = {0x01, 0x01, 0x00, 0x00, 100, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(area + 13, h0, 12), 0);
    EXPECT_EQ(DataOffset(b0), (area + 13 + 12) - raw.base);

    ASSERT_EQ(CShareMemory_Create(&b1, "ZRT_1_1", 0x1234), 0);
    EXPECT_EQ(U32(area + 4), 0x1234u);
    // The check byte XORs all twelve size bytes: 100 from block 0, then 0x34 and 0x12 from block
    // 1's 0x1234; the zero bytes change nothing.
    EXPECT_EQ(area[12], 100 ^ 0x34 ^ 0x12);
    unsigned char* h1 = area + 13 + 12 + 100;
    const unsigned char expect1[] = {0x01, 0x01, 0x01, 0x01, 0x34, 0x12, 0, 0};
    EXPECT_EQ(memcmp(h1, expect1, 8), 0);
    EXPECT_EQ(DataOffset(b1), (h1 + 12) - raw.base);

    // Blocks of slot 10 end exactly at the end of the segment.
    CShareMemory last[3];
    // Slot 10 holds exactly 65536 - 13 - 3 * 12 = 65487 data bytes, here 30000 + 30000 + 5487. The
    // names ZRT_A and ZRT_a both address slot 10.
    ASSERT_EQ(CShareMemory_Create(&last[0], "ZRT_A_0", 30000), 0);
    ASSERT_EQ(CShareMemory_Create(&last[1], "ZRT_a_1", 30000), 0);
    ASSERT_EQ(CShareMemory_Create(&last[2], "ZRT_A_2", 5487), 0);
    EXPECT_EQ(DataOffset(last[2]) + 5487, ptrdiff_t(kSegSize));
    memset(last[2].GetData(), 0xAB, 5487);
    EXPECT_EQ(raw.base[kSegSize - 1], 0xAB);
}

TEST_F(ShareMemoryTest, BadNamesSizesAndOrder)
{
    // Each case is refused with 3. They are: an empty name, slot 0, slot B past the ten slots,
    // block 3 past the three blocks, no block part, a non-hex slot, trailing text, size 0, a size
    // over 0x10000, and block 2 while block 1 was never made.
    struct Case {
        const char* name;
        uint32_t size;
    } cases[] = {{"", 10},         {"ZRT_0_1", 10}, {"ZRT_B_0", 10},
                 {"ZRT_1_3", 10},  {"ZRT_1", 10},   {"ZRT_x_0", 10},
                 {"ZRT_1_0_", 10}, {"ZRT_1_0", 0},  {"ZRT_1_0", 0x10001},
                 {"ZRT_1_2", 10}};  // the last: block 1 does not exist
    RawSegment raw("ZRT_shm");
    // Slot 1's table and check byte, kept to show that the refusals write nothing.
    std::vector<unsigned char> before(raw.SlotArea(1), raw.SlotArea(1) + 13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CShareMemory b;
        EXPECT_EQ(CShareMemory_Create(&b, c.name, c.size), 3);
        EXPECT_FALSE(b.IsOpen());
        EXPECT_EQ(b.GetData(), nullptr);
    }
    EXPECT_EQ(memcmp(before.data(), raw.SlotArea(1), 13), 0) << "refusals leave the table alone";
    CShareMemory b;
    EXPECT_EQ(b.Open("ZRT_B_0"), 3);
    EXPECT_EQ(b.Open(""), 3);
    EXPECT_EQ(CShareMemory_Create(nullptr, "ZRT_1_0", 1), 3);
}

TEST_F(ShareMemoryTest, SlotCapacityIsEnforced)
{
    RawSegment raw("ZRT_shm");
    CShareMemory a, b, c;
    // After 30000 + 30000, slot 2 has 65487 - 60000 = 5487 bytes left. So 5488 is refused with the
    // table unchanged, and 5487 fits.
    ASSERT_EQ(CShareMemory_Create(&a, "ZRT_2_0", 30000), 0);
    ASSERT_EQ(CShareMemory_Create(&b, "ZRT_2_1", 30000), 0);
    std::vector<unsigned char> before(raw.SlotArea(2), raw.SlotArea(2) + 13);
    EXPECT_EQ(CShareMemory_Create(&c, "ZRT_2_2", 5488), 3);
    EXPECT_EQ(memcmp(before.data(), raw.SlotArea(2), 13), 0);
    EXPECT_EQ(CShareMemory_Create(&c, "ZRT_2_2", 5487), 0);

    // A slot table that another process damaged (sizes past the slot) is refused.
    WriteTable(raw.SlotArea(3), 65000, 65000, 0);
    // Each size alone is below 0x10000, but together they exceed the slot, and the check byte is
    // right. So the size rule alone makes Create and Open return 3.
    CShareMemory d;
    EXPECT_EQ(CShareMemory_Create(&d, "ZRT_3_1", 10), 3);
    EXPECT_EQ(d.Open("ZRT_3_1"), 3);
    raw.SlotArea(3)[12] ^= 1;  // and one whose check byte is wrong
    EXPECT_EQ(d.Open("ZRT_3_0"), 3);
    EXPECT_EQ(CShareMemory_Create(&d, "ZRT_3_0", 10), 3);
}

TEST_F(ShareMemoryTest, SizeChangeReleasesBlockAndNextCreateIsZeroed)
{
    RawSegment raw("ZRT_shm");
    {
        CShareMemory b;
        ASSERT_EQ(CShareMemory_Create(&b, "ZRT_4_0", 64), 0);
        memset(b.GetData(), 0x5A, 64);
        b.IncChangeCounter();
    }
    CShareMemory again;
    EXPECT_EQ(CShareMemory_Create(&again, "ZRT_4_0", 64), 0) << "same size: used unchanged";
    EXPECT_EQ(again.GetData()[63], 0x5A);
    EXPECT_EQ(again.GetChangeCounter(), 1u);
    again.Close();

    CShareMemory other;
    // A Create with another size is refused, but it releases the old block from the table. The
    // next Create then makes a new block with zeroed data and counter 0.
    EXPECT_EQ(CShareMemory_Create(&other, "ZRT_4_0", 80), 3);
    EXPECT_EQ(U32(raw.SlotArea(4)), 0u) << "released from the table";
    EXPECT_EQ(CShareMemory_Create(&other, "ZRT_4_0", 80), 0);
    std::vector<unsigned char> zero(80, 0);
    EXPECT_EQ(memcmp(other.GetData(), zero.data(), 80), 0);
    EXPECT_EQ(other.GetChangeCounter(), 0u);
}

// Open gives 2 for a block never made and for a prefix without a segment. A damaged block header
// gives 3 once and is invalidated, so the next Open finds no block.
TEST_F(ShareMemoryTest, OpenMissingDamagedAndValidBlocks)
{
    RawSegment raw("ZRT_shm");
    CShareMemory b;
    EXPECT_EQ(b.Open("ZRT_5_0"), 2) << "never created";
    EXPECT_EQ(b.Open("ZRX_1_0"), 2) << "segment never made";

    CShareMemory made;
    ASSERT_EQ(CShareMemory_Create(&made, "ZRT_5_0", 32), 0);
    made.GetData()[0] = 7;
    EXPECT_EQ(b.Open("ZRT_5_0"), 0);
    EXPECT_EQ(b.GetData()[0], 7);
    EXPECT_EQ(b.GetSize(), 32u);
    b.Close();

    raw.SlotArea(5)[13 + 3] ^= 0xFF;  // header check byte
    EXPECT_EQ(b.Open("ZRT_5_0"), 3);
    EXPECT_EQ(raw.SlotArea(5)[13], 0) << "invalidated";
    EXPECT_EQ(U32(raw.SlotArea(5)), 0u);
    EXPECT_EQ(b.Open("ZRT_5_0"), 2);
    EXPECT_FALSE(b.IsOpen());
}

TEST_F(ShareMemoryTest, ChangeCounterAndDataCrossProcesses)
{
    CShareMemory b;
    ASSERT_EQ(CShareMemory_Create(&b, "ZRT_6_0", 16), 0);
    uint32_t seen = b.GetChangeCounter();
    // The child's return value is its exit status; 10 marks a failed open or lock.
    pid_t child = Fork([] {
        CShareMemory c;
        if (c.Open("ZRT_6_0") != 0 || c.Lock() != 0)
            return 10;
        {
            ShareMemoryLockHolder hold(&c);
            memcpy(hold.GetData(), "from child", 11);
            c.IncChangeCounter();
        }
        return 0;
    });
    ASSERT_EQ(Wait(child), 0);
    ASSERT_EQ(b.Lock(), 0);
    ShareMemoryLockHolder hold(&b);
    EXPECT_NE(b.GetChangeCounter(), seen);
    EXPECT_EQ(b.GetChangeCounter(), seen + 1);
    EXPECT_STREQ(reinterpret_cast<char*>(hold.GetData()), "from child");
    ShareMemoryLockHolder none(nullptr);
    EXPECT_EQ(none.GetData(), nullptr);
}

// Whether the mapping at addr is kept out of core dumps (VmFlags "dd").
bool KeptOutOfDumps(const void* addr)
{
    std::ifstream maps("/proc/self/smaps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(addr);
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        // A line starting with a hex range is a mapping header when its first space comes before
        // any colon, as in the device field. Field lines such as Rss: have the colon first. The
        // VmFlags line after addr's header decides, with a space appended so that a final dd
        // matches " dd ".
        if (sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' '))
            inside = at >= start && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return (line + " ").find(" dd ") != std::string::npos;
    }
    return false;
}

// The segment holds every mirror, the private object file's too: neither the
// process that made it nor one that only opened it dumps its bytes.
TEST_F(ShareMemoryTest, SegmentBytesStayOutOfCoreDumps)
{
    CShareMemory b;
    ASSERT_EQ(CShareMemory_Create(&b, "ZRT_7_0", 64), 0);
    EXPECT_TRUE(KeptOutOfDumps(b.GetData()));
    pid_t child = Fork([] {
        // A fresh process: nothing of the segment mapped until it opens a block.
        CShareMem::GetInstance().Detach();
        CShareMemory c;
        if (c.Open("ZRT_7_0") != 0)
            return 10;
        return KeptOutOfDumps(c.GetData()) ? 0 : 11;
    });
    EXPECT_EQ(Wait(child), 0);
}

TEST_F(ShareMemoryTest, LockHolderReleasesBlockLock)
{
    CShareMemory b;
    ASSERT_EQ(CShareMemory_Create(&b, "ZRT_6_1", 0x10), 3) << "block 0 of slot 6 is absent";
    ASSERT_EQ(CShareMemory_Create(&b, "ZRT_7_0", 16), 0);
    // Each try runs in a new child with its own handle to the block's lock, named after the block
    // plus _mtx. TryLock gives 5 while the parent holds it and 0 once the holder has left scope.
    auto childTry = [] {
        return Wait(Fork([] {
            CProcessMutex m;
            return m.Open("ZRT_7_0_mtx") == 0 ? m.TryLock() : 10;
        }));
    };
    {
        ASSERT_EQ(b.Lock(), 0);
        ShareMemoryLockHolder hold(&b);
        EXPECT_EQ(childTry(), 5);
    }
    EXPECT_EQ(childTry(), 0);
}

TEST_F(ShareMemoryTest, ResetZeroesSegmentOnlyForSlotManagerCreator)
{
    RawSegment raw("ZRT_shm");
    CShareMemory slotBlock, openedMgr;
    ASSERT_EQ(CShareMemory_Create(&slotBlock, "ZRT_8_0", 16), 0);
    slotBlock.GetData()[0] = 1;
    m_mgr.IncChangeCounter();
    m_mgr.GetData()[100] = 9;
    ASSERT_EQ(openedMgr.Open("ZRT_slotmgr"), 0);

    // Only the object that created the slot-manager block may reset. A slot block gets 3; an
    // opened manager and a closed object get 2.
    EXPECT_EQ(slotBlock.Reset(), 3);
    EXPECT_EQ(openedMgr.Reset(), 2);
    CShareMemory closed;
    EXPECT_EQ(closed.Reset(), 2);
    // Reset restores the header, zeroes the counter and the manager's data, and clears all ten
    // slots (0xA0000 bytes), so the slot block made earlier is gone.
    EXPECT_EQ(m_mgr.Reset(), 0);

    const unsigned char header[] = {0x01, 0x00, 0x03, 0x02, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(raw.base, header, 12), 0);
    EXPECT_EQ(m_mgr.GetChangeCounter(), 0u);
    EXPECT_EQ(m_mgr.GetData()[100], 0);
    std::vector<unsigned char> zero(0xA0000, 0);
    EXPECT_EQ(memcmp(raw.SlotArea(1), zero.data(), zero.size()), 0);
    CShareMemory again;
    EXPECT_EQ(again.Open("ZRT_8_0"), 2);
}

TEST_F(ShareMemoryTest, CloseAndFreeBlock)
{
    RawSegment raw("ZRT_shm");
    CShareMemory a, b;
    ASSERT_EQ(CShareMemory_Create(&a, "ZRT_9_0", 8), 0);
    ASSERT_EQ(CShareMemory_Create(&b, "ZRT_9_1", 8), 0);
    b.GetData()[0] = 42;
    EXPECT_EQ(a.Close(), 0);
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(b.GetData()[0], 42) << "the other block stays readable";

    // Unlike Close, FreeBlock removes block 1 from slot 9's table. The check byte becomes 8, block
    // 0's size alone, and block 0 still opens.
    EXPECT_EQ(b.FreeBlock(), 0);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(U32(raw.SlotArea(9) + 4), 0u);
    EXPECT_EQ(raw.SlotArea(9)[12], 8) << "check byte recomputed";
    EXPECT_EQ(b.Open("ZRT_9_1"), 2);
    EXPECT_EQ(a.Open("ZRT_9_0"), 0);
}

TEST_F(ShareMemoryTest, DestroyRemovesSegment)
{
    CShareMemory slotBlock;
    ASSERT_EQ(CShareMemory_Create(&slotBlock, "ZRT_1_0", 8), 0);
    // Destroy is refused with 3 for a slot block. From the slot-manager creator it removes the
    // segment and closes the manager.
    EXPECT_EQ(slotBlock.Destroy(), 3);
    slotBlock.Close();
    EXPECT_EQ(m_mgr.Destroy(), 0);
    EXPECT_FALSE(ShmExists("ZRT_shm"));
    EXPECT_FALSE(m_mgr.IsOpen());
}

// Attachments of a lock's companion in all processes: one per open object
// of the lock.
unsigned long LockObjects(const std::string& lock)
{
    // Attachments of the companion segment named kCompanionPrefix plus the lock name; an absent
    // segment or a failed stat counts 0.
    struct shmid_ds ds;
    const int id = shmget(KeyOf(std::string(CProcessMutex::kCompanionPrefix) + lock), 0, 0);
    return id != -1 && shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_nattch : 0;
}

// The blocks of a process share one open object of the segment's lock, in
// a forked child too; the lock goes once the last block of the last process
// lets it go, and not before.
TEST(ShareMemorySegmentLock, OneOpenLockPerProcessUntilItsLastBlock)
{
    {
        CShareMemory mgr, made[2], opened;
        ASSERT_EQ(CShareMemory_Create(&mgr, "ZRS_slotmgr", kS0), 0);
        ASSERT_EQ(CShareMemory_Create(&made[0], "ZRS_1_0", 64), 0);
        ASSERT_EQ(CShareMemory_Create(&made[1], "ZRS_1_1", 64), 0);
        ASSERT_EQ(opened.Open("ZRS_1_0"), 0);
        EXPECT_EQ(LockObjects("ZRS_mtx"), 1u);

        // The child inherits the parent's attachment and opens nothing more.
        EXPECT_EQ(Wait(Fork([] {
                      CShareMemory child;
                      if (child.Open("ZRS_1_1") != 0)
                          return 1;
                      return LockObjects("ZRS_mtx") == 2 ? 0 : 2;
                  })),
                  0);

        // made[1] is still open after the other blocks close and the manager is destroyed, so the
        // lock survives and still locks and unlocks.
        made[0].Close();
        opened.Close();
        mgr.Destroy();
        EXPECT_TRUE(SemExists("ZRS_mtx")) << "a block still uses it";
        EXPECT_EQ(LockObjects("ZRS_mtx"), 1u);
        EXPECT_EQ(made[1].Lock(), 0);
        EXPECT_EQ(made[1].Unlock(), 0);
    }
    EXPECT_FALSE(SemExists("ZRS_mtx")) << "the last block took the lock with it";
    EXPECT_EQ(LockObjects("ZRS_mtx"), 0u);
    RemoveSysv("ZRS_shm");
    RemoveLock("ZRS_slotmgr_mtx");
}

TEST(ShareMemoryForeign, SegmentOfAnotherUserIsRefused)
{
    IPC_TEST_NEEDS_NOBODY(CanBecomeNobody());
    // Planted by "nobody" with the right size and owner-only mode, and its locks too.
    ASSERT_EQ(Wait(Fork([] {
                  if (!BecomeNobody())
                      return 1;
                  CShareMemory* planted = new CShareMemory;  // left open on purpose
                  return CShareMemory_Create(planted, "ZRF_slotmgr", kS0);
              })),
              0);
    ASSERT_TRUE(ShmExists("ZRF_shm"));
    CShareMemory b;
    EXPECT_NE(CShareMemory_Create(&b, "ZRF_slotmgr", kS0), 0);
    EXPECT_NE(b.Open("ZRF_slotmgr"), 0);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(CShareMem::GetInstance().GetAddress(), nullptr);

    // The segment alone, without foreign locks, is refused as well.
    RemoveLock("ZRF_mtx");
    RemoveLock("ZRF_slotmgr_mtx");
    // With only the foreign segment left, Create returns 5 and attaches nothing, so the segment's
    // owner alone is enough for the refusal.
    EXPECT_EQ(CShareMemory_Create(&b, "ZRF_slotmgr", kS0), 5);
    EXPECT_EQ(CShareMem::GetInstance().GetAddress(), nullptr);
    RemoveSysv("ZRF_shm");

    CShareMem page;
    ASSERT_EQ(Wait(Fork([] {
                  CShareMem* planted = new CShareMem;
                  return BecomeNobody() ? planted->Create("ZRF_page", 64) : 1;
              })),
              0);
    // For a plain segment that nobody made, Open gives 5 and Create gives 1, as for any name
    // already in use.
    EXPECT_EQ(page.Open("ZRF_page"), 5);
    EXPECT_EQ(page.Create("ZRF_page", 64), 1);
}

TEST(ShareMem, CreateOpenDetachRemove)
{
    CShareMem a, b;
    // An empty name or size 0 is refused with 3, and a missing segment opens with 5. A second
    // Create gives 1 from any object, as does a second Open on an attached object.
    EXPECT_EQ(a.Create("", 10), 3);
    EXPECT_EQ(a.Create("zr_page", 0), 3);
    EXPECT_EQ(a.Open("zr_page"), 5);
    ASSERT_EQ(a.Create("zr_page", 64), 0);
    EXPECT_EQ(a.Create("zr_page", 64), 1);
    EXPECT_EQ(b.Create("zr_page", 64), 1);
    ASSERT_EQ(b.Open("zr_page"), 0);
    EXPECT_EQ(b.Open("zr_page"), 1);
    EXPECT_EQ(b.GetSegmentSize(), 64u);
    static_cast<char*>(a.GetAddress())[5] = 'x';
    EXPECT_EQ(static_cast<char*>(b.GetAddress())[5], 'x');
    EXPECT_EQ(b.GetAttachCount(), 2u);
    EXPECT_EQ(b.Detach(), 0);
    EXPECT_EQ(b.GetAddress(), nullptr);
    EXPECT_EQ(a.Remove(), 0);
    EXPECT_FALSE(ShmExists("zr_page"));
}

}  // namespace
