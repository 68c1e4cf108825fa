#include "share_memory.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "crc32.h"
#include "general.h"
#include "ipc_util.h"
#include "message_logger.h"
#include "thread_mutex.h"

using namespace shm_layout;

// ---------------------------------------------------------------- CShareMem

CShareMem::CShareMem() : m_shmId(-1), m_pAddr(nullptr), m_size(0), m_key(-1) {}

CShareMem::~CShareMem()
{
    if (m_pAddr)
        Detach();
}

int CShareMem::im_Attach(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1)
        return 5;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
        return 5;
    // The segment mirrors the token's files, the private one too: its bytes
    // stay out of this process's core dumps, as keys do.
    if (madvise(addr, ds.shm_segsz, MADV_DONTDUMP) != 0)
        ZR_LOG_ERR("shared segment not kept out of core dumps: errno %d", errno);
    m_shmId = id;
    m_pAddr = addr;
    m_size = ds.shm_segsz;
    return 0;
}

int CShareMem::Create(const char* name, size_t size)
{
    if (m_pAddr)
        return 1;
    if (!name || !*name || size == 0)
        return 3;
    key_t key = NameToIpcKey(name);
    if (key == -1)
        return 3;
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id == -1)
        return errno == EEXIST ? 1 : 5;
    if (im_Attach(id) != 0) {
        shmctl(id, IPC_RMID, nullptr);
        return 5;
    }
    m_key = key;
    return 0;
}

int CShareMem::Open(const char* name)
{
    if (m_pAddr)
        return 1;
    if (!name || !*name)
        return 3;
    key_t key = NameToIpcKey(name);
    if (key == -1)
        return 3;
    int id = shmget(key, 0, 0600);
    if (id == -1)
        return 5;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1)
        return 5;
    if (!IpcPermIsOwnPrivate(ds.shm_perm)) {
        ZR_LOG_ERR("shared memory %s refused: not private to this user", name);
        return 5;
    }
    if (im_Attach(id) != 0) {
        m_shmId = -1;
        return 5;
    }
    m_key = key;
    return 0;
}

int CShareMem::Detach()
{
    if (m_pAddr) {
        if (shmdt(m_pAddr) == -1)
            return 5;
        m_pAddr = nullptr;
    }
    return 0;
}

int CShareMem::Remove()
{
    if (Detach() != 0)
        return 5;
    if (m_shmId == -1 || shmctl(m_shmId, IPC_RMID, nullptr) == -1)
        return 5;
    m_shmId = -1;
    m_size = 0;
    return 0;
}

unsigned long CShareMem::GetAttachCount() const
{
    struct shmid_ds ds;
    if (m_shmId == -1 || shmctl(m_shmId, IPC_STAT, &ds) == -1)
        return 0;
    return ds.shm_nattch;
}

CShareMem& CShareMem::GetInstance()
{
    // Never destroyed: the library is still called from its host's exit handlers.
    static CShareMem& instance = *new CShareMem;
    return instance;
}

namespace {
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_segmentObjectMade = (CShareMem::GetInstance(), true);
}  // namespace

// ------------------------------------------------------------- helpers

namespace {

// Guards the process-wide segment object and the count of this process's
// open blocks: the segment is detached when the last of them closes.
ForkSafeMutex g_segMutex;
int g_openBlocks = 0;

// The segment's lock (base + "_mtx") is one lock for all its blocks: the
// blocks of a process share one open object of it, instead of each opening
// it again (a dozen system calls and an attachment a block). The last block
// to let it go closes it, which removes it when no other process has it open.
struct SharedSegLock {
    CProcessMutex* lock;
    int users;
};
ForkSafeMutex g_segLocksMutex;
std::map<std::string, SharedSegLock>* const g_segLocks = new std::map<std::string, SharedSegLock>;

// The process's open lock of that name, opened (with create, made when
// absent) when it has none; null with *rc set when it cannot be had.
CProcessMutex* TakeSegLock(const std::string& name, bool create, int* rc)
{
    {
        std::lock_guard<ForkSafeMutex> hold(g_segLocksMutex);
        auto it = g_segLocks->find(name);
        if (it != g_segLocks->end()) {
            ++it->second.users;
            return it->second.lock;
        }
    }
    // Opened without the guard held: the opening may wait for the user's
    // lifecycle guard, and a fork waits for this guard.
    std::unique_ptr<CProcessMutex> opened(new CProcessMutex);
    *rc = create ? opened->OpenOrCreate(name.c_str()) : opened->Open(name.c_str());
    if (*rc != 0)
        return nullptr;
    std::lock_guard<ForkSafeMutex> hold(g_segLocksMutex);
    SharedSegLock& entry = (*g_segLocks)[name];
    if (!entry.lock) {
        entry.lock = opened.release();
        entry.users = 0;
    }
    ++entry.users;
    return entry.lock;
}

// One block lets the lock go; the last one closes it.
void GiveSegLock(CProcessMutex* lock)
{
    std::unique_ptr<CProcessMutex> last;
    std::lock_guard<ForkSafeMutex> hold(g_segLocksMutex);
    for (auto it = g_segLocks->begin(); it != g_segLocks->end(); ++it) {
        if (it->second.lock != lock)
            continue;
        if (--it->second.users == 0) {
            last.reset(lock);
            g_segLocks->erase(it);
        }
        return;
    }
}

// Reads "B_slotmgr..." or "B_<slot hex>_<index hex>".
bool ParseBlockName(const std::string& name, std::string* base, uint32_t* slot, uint32_t* index)
{
    size_t pos = name.find('_');
    *base = name.substr(0, pos);
    if (name.find("_slotmgr") != std::string::npos) {
        *slot = 0;
        *index = kSlotMgrIndex;
        return true;
    }
    if (pos == std::string::npos)
        return false;
    uint32_t values[2] = {0, 0};
    size_t p = pos + 1;
    for (int field = 0; field < 2; ++field) {
        size_t digits = 0;
        while (p < name.size() && isxdigit(static_cast<unsigned char>(name[p]))) {
            if (++digits > 8)
                return false;
            char c = static_cast<char>(tolower(static_cast<unsigned char>(name[p])));
            values[field] = values[field] * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
            ++p;
        }
        if (digits == 0)
            return false;
        if (field == 0) {
            if (p >= name.size() || name[p] != '_')
                return false;
            ++p;
        }
    }
    if (p != name.size())
        return false;
    *slot = values[0];
    *index = values[1];
    return true;
}

bool SlotAndIndexValid(uint32_t slot, uint32_t index)
{
    if (index == kSlotMgrIndex)
        return slot == 0;
    return slot >= 1 && slot <= kSlotCount && index < kSlotMgrIndex;
}

unsigned char TableCheck(const unsigned char* table)
{
    unsigned char x = 0;
    for (int i = 0; i < 12; ++i)
        x ^= table[i];
    return x;
}

uint64_t TableSum(const unsigned char* table)
{
    return uint64_t(GetUnalignedUInt32(table)) + GetUnalignedUInt32(table + 4) +
           GetUnalignedUInt32(table + 8);
}

void TableSetSize(unsigned char* table, uint32_t index, uint32_t size)
{
    PutUnalignedUInt32(table + 4 * index, size);
    table[12] = TableCheck(table);
}

// Offset of block index's header in the slot area; false when a block before
// it does not exist.
bool HeaderOffset(const unsigned char* table, uint32_t index, uint32_t* offset)
{
    uint32_t off = kSlotTableSize;
    for (uint32_t i = 0; i < index; ++i) {
        uint32_t size = GetUnalignedUInt32(table + 4 * i);
        if (size == 0)
            return false;
        off += kHeaderSize + size;
    }
    *offset = off;
    return true;
}

bool HeaderValid(const unsigned char* h, uint32_t slot, uint32_t index)
{
    return h[0] == 1 && h[1] == slot && h[2] == index && h[3] == (h[0] ^ h[1] ^ h[2]);
}

void WriteHeader(unsigned char* h, uint32_t slot, uint32_t index, uint32_t size)
{
    h[0] = 1;
    h[1] = static_cast<unsigned char>(slot);
    h[2] = static_cast<unsigned char>(index);
    h[3] = h[0] ^ h[1] ^ h[2];
    PutUnalignedUInt32(h + 4, size);
    PutUnalignedUInt32(h + 8, 0);
}

}  // namespace

// ---------------------------------------------------------------- CShareMemory

CShareMemory::CShareMemory()
    : m_pSegLock(nullptr),
      m_pTable(nullptr),
      m_pHeader(nullptr),
      m_pData(nullptr),
      m_ulSize(0),
      m_ulLastCounter(0),
      m_ulSlot(255),
      m_ulIndex(255),
      m_ulSegSize(0),
      m_bAttached(false)
{
}

CShareMemory::~CShareMemory()
{
    Close();
    im_ReleaseSegLock();
}

void CShareMemory::im_Forget()
{
    m_pTable = nullptr;
    m_pHeader = nullptr;
    m_pData = nullptr;
    m_ulSize = 0;
    m_ulLastCounter = 0;
    m_strName.clear();
}

// Attaches the process-wide segment of base B (creating it, zero-filled, when
// asked and absent) and takes one reference on it.
int CShareMemory::im_AttachSegment(const std::string& base, bool create, uint32_t segSize)
{
    if (m_bAttached)
        return 0;
    std::string segName = base + "_shm";
    key_t key = NameToIpcKey(segName.c_str());
    if (key == -1)
        return 3;
    std::lock_guard<ForkSafeMutex> hold(g_segMutex);
    CShareMem& seg = CShareMem::GetInstance();
    if (seg.GetAddress()) {
        if (seg.GetKey() != key)
            return 3;  // the process already works on another segment
    } else {
        int rc = seg.Open(segName.c_str());
        if (rc != 0 && rc != 1) {
            if (!create)
                return rc;
            // A new segment comes zero-filled from the kernel: clearing it
            // here would only fault in every page of it.
            rc = seg.Create(segName.c_str(), segSize);
            if (rc == 1)
                rc = seg.Open(segName.c_str());
            if (rc != 0)
                return rc;
        }
        if (seg.GetSegmentSize() <= kSegmentExtra) {
            if (g_openBlocks == 0)
                seg.Detach();
            return 3;
        }
    }
    ++g_openBlocks;
    m_bAttached = true;
    return 0;
}

// Locks left by an earlier failed attempt may belong to another name.
void CShareMemory::im_CloseLocks()
{
    m_blockLock.Close();
    im_ReleaseSegLock();
    m_strLocksFor.clear();
}

void CShareMemory::im_ReleaseSegLock()
{
    if (m_pSegLock)
        GiveSegLock(m_pSegLock);
    m_pSegLock = nullptr;
}

void CShareMemory::im_ReleaseBlock()
{
    if (!m_bAttached)
        return;
    std::lock_guard<ForkSafeMutex> hold(g_segMutex);
    m_bAttached = false;
    if (--g_openBlocks == 0)
        CShareMem::GetInstance().Detach();
}

// Finds (and with create, claims) this block's header in the attached segment;
// sets the table, header and data pointers, the size and the counter.
int CShareMemory::im_LocateHeader(unsigned char* segment, bool create, uint32_t size)
{
    size_t segSize = CShareMem::GetInstance().GetSegmentSize();
    uint32_t s0 = static_cast<uint32_t>(segSize - kSegmentExtra);
    unsigned char* header;
    unsigned char* table = nullptr;

    if (m_ulIndex == kSlotMgrIndex) {
        // The segment was made for a slot-manager block of exactly this size.
        if (create && size != s0)
            return 3;
        size = s0;
        header = segment;
        m_pTable = segment;
    } else {
        table = segment + kHeaderSize + s0 + (m_ulSlot - 1) * kSlotAreaSize;
        if (table[12] != TableCheck(table))
            return 3;
        uint64_t sum = TableSum(table);
        uint32_t offset;
        if (sum > kMaxSlotData || !HeaderOffset(table, m_ulIndex, &offset))
            return 3;
        uint32_t entry = GetUnalignedUInt32(table + 4 * m_ulIndex);
        header = table + offset;
        if (!create) {
            if (entry == 0)
                return 2;
            size = entry;
        } else if (entry != size) {
            if (header[0] != 0) {
                // Made before with another size: released, to be made anew.
                TableSetSize(table, m_ulIndex, 0);
                header[0] = 0;
                return 3;
            }
            if (sum - entry + size > kMaxSlotData)
                return 3;
            TableSetSize(table, m_ulIndex, size);
        }
        m_pTable = table;
    }

    if (header[0] != 0) {
        if (!HeaderValid(header, m_ulSlot, m_ulIndex)) {
            if (table && !create)
                TableSetSize(table, m_ulIndex, 0);
            header[0] = 0;
            return 3;
        }
        if (GetUnalignedUInt32(header + 4) != size) {
            // Released so that the next creation makes it anew.
            if (table)
                TableSetSize(table, m_ulIndex, 0);
            header[0] = 0;
            return 3;
        }
    } else if (create) {
        memset(header, 0, kHeaderSize + size);
        WriteHeader(header, m_ulSlot, m_ulIndex, size);
    } else {
        if (table)
            TableSetSize(table, m_ulIndex, 0);
        return 2;
    }
    m_pHeader = header;
    m_pData = header + kHeaderSize;
    m_ulSize = size;
    m_ulLastCounter = GetUnalignedUInt32(header + 8);
    return 0;
}

int CShareMemory_Create(CShareMemory* block, const char* name, uint32_t size, uint32_t /*flag*/)
{
    ZR_TRACE("CShareMemory_Create");
    if (!block)
        return 3;
    return block->im_Create(name, size);
}

int CShareMemory::im_Create(const char* name, uint32_t size)
{
    if (!name || !*name || size == 0 || size > kMaxBlockSize)
        return 3;
    if (IsOpen())
        return 0;
    std::string base;
    uint32_t slot, index;
    if (!ParseBlockName(name, &base, &slot, &index) || !SlotAndIndexValid(slot, index))
        return 3;

    // An Open of this name that found no block leaves both locks open for
    // it: they are used as they are, not closed and opened again (some
    // twenty system calls a block).
    const bool locksOpen = m_strLocksFor == name && m_blockLock.IsOpen() && m_pSegLock;
    if (!locksOpen) {
        im_CloseLocks();
        int rc = 0;
        m_pSegLock = TakeSegLock(base + "_mtx", true, &rc);
        if (!m_pSegLock)
            return 4;
    }
    if (m_pSegLock->Lock() != 0)
        return 4;
    {
        ProcessMutexAutoUnlock segHold(m_pSegLock);
        m_ulSegSize = size + kSegmentExtra;
        int rc = im_AttachSegment(base, true, m_ulSegSize);
        if (rc != 0)
            return rc;
    }

    if (!locksOpen) {
        std::string lockName = std::string(name) + "_mtx";
        if (m_blockLock.OpenOrCreate(lockName.c_str()) != 0) {
            im_ReleaseBlock();
            return 4;
        }
        m_strLocksFor = name;
    }
    return im_LockAndLocate(name, slot, index, true, size);
}

// With the segment attached and the block lock open: finds the block under its
// lock and keeps it, or lets the segment go again.
int CShareMemory::im_LockAndLocate(const char* name, uint32_t slot, uint32_t index, bool create,
                                   uint32_t size)
{
    if (m_blockLock.Lock() != 0) {
        im_ReleaseBlock();
        return 4;
    }
    ProcessMutexAutoUnlock blockHold(&m_blockLock);
    m_ulSlot = slot;
    m_ulIndex = index;
    int rc = im_LocateHeader(static_cast<unsigned char*>(CShareMem::GetInstance().GetAddress()),
                             create, size);
    if (rc != 0) {
        im_Forget();
        im_ReleaseBlock();
        return rc;
    }
    m_strName = name;
    return 0;
}

int CShareMemory::Open(const char* name)
{
    if (!name || !*name)
        return 3;
    if (IsOpen())
        return 0;
    std::string base;
    uint32_t slot = 0, index = 0;
    bool parsed = ParseBlockName(name, &base, &slot, &index);

    im_CloseLocks();
    std::string lockName = std::string(name) + "_mtx";
    if (m_blockLock.OpenOrCreate(lockName.c_str()) != 0)
        return 4;
    int rc = 0;
    m_pSegLock = TakeSegLock(base + "_mtx", false, &rc);
    if (!m_pSegLock)
        return rc;
    m_strLocksFor = name;
    if (!parsed || !SlotAndIndexValid(slot, index))
        return 3;
    rc = im_AttachSegment(base, false, 0);
    if (rc != 0)
        return rc;
    m_ulSegSize = 0;
    return im_LockAndLocate(name, slot, index, false, 0);
}

int CShareMemory::Lock() { return m_blockLock.Lock() == 0 ? 0 : 4; }

int CShareMemory::Unlock() { return m_blockLock.Unlock() == 0 ? 0 : 4; }

uint32_t CShareMemory::GetChangeCounter() const
{
    return m_pHeader ? GetUnalignedUInt32(m_pHeader + 8) : 0;
}

uint32_t CShareMemory::IncChangeCounter()
{
    if (!m_pHeader)
        return 0;
    uint32_t value = GetUnalignedUInt32(m_pHeader + 8) + 1;
    PutUnalignedUInt32(m_pHeader + 8, value);
    m_ulLastCounter = value;
    return value;
}

int CShareMemory::Reset()
{
    if (!IsOpen())
        return 2;
    if (m_ulIndex != kSlotMgrIndex)
        return 3;
    if (m_ulSegSize == 0)
        return 2;
    CShareMem& seg = CShareMem::GetInstance();
    // Its pages are handed back rather than written: the kernel gives zeroes
    // for them at the next touch, so a start-up does not fault in and clear
    // the whole segment (most of it mirrors tokens this process never uses).
    if (madvise(seg.GetAddress(), seg.GetSegmentSize(), MADV_REMOVE) != 0)
        memset(seg.GetAddress(), 0, seg.GetSegmentSize());
    WriteHeader(m_pHeader, 0, kSlotMgrIndex, m_ulSize);
    m_ulLastCounter = 0;
    return 0;
}

int CShareMemory::FreeBlock()
{
    if (!IsOpen())
        return 0;
    bool locked = m_blockLock.Lock() == 0;
    memset(m_pHeader, 0, kHeaderSize + m_ulSize);
    if (m_ulIndex != kSlotMgrIndex)
        TableSetSize(m_pTable, m_ulIndex, 0);
    if (locked)
        m_blockLock.Unlock();
    im_Forget();
    im_ReleaseBlock();
    return 0;
}

int CShareMemory::Close()
{
    im_Forget();
    im_ReleaseBlock();
    m_blockLock.Close();
    m_strLocksFor.clear();
    return 0;
}

int CShareMemory::Destroy()
{
    if (!IsOpen() || m_ulIndex != kSlotMgrIndex)
        return 3;
    key_t key = CShareMem::GetInstance().GetKey();
    Close();
    im_ReleaseSegLock();
    // Removal takes effect once every process has detached.
    int id = shmget(key, 0, 0600);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
    return 0;
}
