// System V shared memory by name, and the library's one shared segment of
// checked blocks with change counters.
//
// Segment B + "_shm" (all integers host order, unaligned):
//   0                       header of the slot-manager block (slot 0, index 3)
//   12                      its data, S0 bytes
//   12 + S0 + (s-1)*65536   area of slot s = 1..10, each starting with a slot
//                           table (three u32 block sizes and their XOR check
//                           byte), then the blocks 0..2 as header + data.
// Block header (12 bytes): in use (1), slot, index, XOR of the three, u32 size,
// u32 change counter.
//
// Results: 0 done; 1 already attached / already exists; 2 does not exist;
// 3 bad name, size, slot or index, or a table or header failing its check;
// 4 a lock cannot be opened, created or taken; 5 a system call failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "process_mutex.h"

// One System V segment found by name, created for the owning user only. An
// existing segment is used only when it belongs to the effective user and is
// closed to others.
class CShareMem {
public:
    CShareMem();
    virtual ~CShareMem();

    CShareMem(const CShareMem&) = delete;
    CShareMem& operator=(const CShareMem&) = delete;

    int Create(const char* name, size_t size);  // 0, 1, 3, 5
    int Open(const char* name);                 // 0, 1, 3, 5
    int Detach();                               // 0, 5; the id stays
    int Remove();                               // 0, 5
    void* GetAddress() const { return m_pAddr; }
    // Size of the segment as the system reports it; 0 when none is known.
    size_t GetSegmentSize() const { return m_size; }
    // Key of the segment last created or opened; -1 when none.
    key_t GetKey() const { return m_key; }
    // How many attachments the segment has in all processes; 0 when unknown.
    unsigned long GetAttachCount() const;

    // The process-wide object of the library's shared segment.
    static CShareMem& GetInstance();

private:
    int im_Attach(int id);

    int m_shmId;
    void* m_pAddr;
    size_t m_size;
    key_t m_key;
};

namespace shm_layout {
const uint32_t kHeaderSize = 12;
const uint32_t kSlotAreaSize = 0x10000;
const uint32_t kSlotCount = 10;
const uint32_t kSegmentExtra = 0xA000C;  // ten slot areas and one header
const uint32_t kSlotTableSize = 13;
const uint32_t kMaxSlotData = 65487;  // the three sizes of one slot together
const uint32_t kMaxBlockSize = 0x10000;
const uint32_t kSlotMgrIndex = 3;
}  // namespace shm_layout

class CShareMemory;
int CShareMemory_Create(CShareMemory* block, const char* name, uint32_t size, uint32_t flag = 0);

// One named block of the shared segment, with a process lock of its own
// (name + "_mtx"). Hold the block lock while using its data.
class CShareMemory {
public:
    CShareMemory();
    virtual ~CShareMemory();

    CShareMemory(const CShareMemory&) = delete;
    CShareMemory& operator=(const CShareMemory&) = delete;

    int Open(const char* name);  // 0, 2, 3, 4, 5
    int Lock();                  // 0, 4
    int Unlock();                // 0, 4
    unsigned char* GetData() const { return m_pData; }
    uint32_t GetSize() const { return m_ulSize; }
    bool IsOpen() const { return m_pData && m_pHeader && !m_strName.empty(); }
    uint32_t GetChangeCounter() const;
    uint32_t IncChangeCounter();
    int Flush() { return 0; }
    // Slot-manager block only: zeroes the whole segment and writes the block's
    // header again. 0; 2 when this object did not create the block; 3 other blocks.
    int Reset();
    // Zeroes the block and releases its place in the slot table, then forgets it.
    int FreeBlock();
    int Close();
    // Slot-manager block only: closes both locks and removes the segment.
    int Destroy();

private:
    friend int CShareMemory_Create(CShareMemory*, const char*, uint32_t, uint32_t);

    int im_Create(const char* name, uint32_t size);
    int im_AttachSegment(const std::string& base, bool create, uint32_t segSize);
    int im_LocateHeader(unsigned char* segment, bool create, uint32_t size);
    int im_LockAndLocate(const char* name, uint32_t slot, uint32_t index, bool create,
                         uint32_t size);
    void im_ReleaseBlock();
    void im_CloseLocks();
    void im_ReleaseSegLock();
    void im_Forget();

    CProcessMutex m_blockLock;
    // The segment's lock, shared by every block of the process that has it
    // open (one opening per process); null while this block has none.
    CProcessMutex* m_pSegLock;
    std::string m_strLocksFor;  // the block name both locks are open for, if any
    std::string m_strName;
    unsigned char* m_pTable;
    unsigned char* m_pHeader;
    unsigned char* m_pData;
    uint32_t m_ulSize;
    uint32_t m_ulLastCounter;
    uint32_t m_ulSlot;
    uint32_t m_ulIndex;
    uint32_t m_ulSegSize;
    bool m_bAttached;  // holds one of the process's references to the segment
};

// Gives back, at scope end, the lock of a block that the caller has taken.
class ShareMemoryLockHolder {
public:
    explicit ShareMemoryLockHolder(CShareMemory* block) : m_block(block) {}
    ~ShareMemoryLockHolder()
    {
        if (m_block)
            m_block->Unlock();
    }

    ShareMemoryLockHolder(const ShareMemoryLockHolder&) = delete;
    ShareMemoryLockHolder& operator=(const ShareMemoryLockHolder&) = delete;

    unsigned char* GetData() const { return m_block ? m_block->GetData() : nullptr; }

private:
    CShareMemory* m_block;
};
