// The store's mirrors in the shared segment, how a store notices what other
// processes changed in them, and the placement of object blocks.
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "cbuddy.h"
#include "message_logger.h"
#include "product_profile.h"
#include "slot_services.h"
#include "slot_event.h"
#include "slot_event_codes.h"

namespace {

const CK_OBJECT_HANDLE kPubHandleLow = 1;
const CK_OBJECT_HANDLE kPubHandleHigh = 0x8000;
const CK_OBJECT_HANDLE kPrvHandleLow = 0x8001;
const CK_OBJECT_HANDLE kPrvHandleHigh = 0xFFFD;

const int kEntryBookkeepingOld = 59;  // "3AEBAB25"
const int kEntryBookkeeping = 58;     // "3AEBAB26"

const int kAttachTries = 31;
const useconds_t kAttachWaitUs = 100 * 1000;

StoreEntry* EntryTable(unsigned char* index, bool bPublic)
{
    return reinterpret_cast<StoreEntry*>(index +
                                         (bPublic ? kStorePubTableOffset : kStorePrvTableOffset));
}

CK_ULONG EntryCount(bool bPublic) { return bPublic ? kStorePubEntries : kStorePrvEntries; }

// A mirror counts as changed when its counter differs from the value last
// handled, or when nobody has filled or handled it yet.
bool Changed(const CShareMemory& mirror, CK_ULONG seen)
{
    uint32_t counter = mirror.GetChangeCounter();
    return counter != seen || (counter == 0 && seen == 0);
}

// A mirror whose counter is still 0 was never filled from the token (every
// fill and every change raises it).
bool Filled(const CShareMemory& mirror) { return mirror.GetChangeCounter() != 0; }

// A filled mirror whose counter is still the one this process handled: nothing
// to do, known without the locks. Writers raise the counter after their
// change, so an unchanged counter read now is the answer a check under the
// locks would have given a moment earlier.
bool SurelyUnchanged(const CShareMemory& mirror, CK_ULONG seen)
{
    return mirror.IsOpen() && Filled(mirror) && !Changed(mirror, seen);
}

// The entry of the block at offset: the block must be in the list and its
// entry used; -1 otherwise. A sentinel (size 0) marks the start or the end of
// the file, no block.
int UsedEntryAt(unsigned char* index, bool bPublic, const BlockRangeMap& blocks, uint16_t offset,
                StoreEntry* found)
{
    auto b = blocks.find(offset);
    if (b == blocks.end() || b->second.size == 0)
        return -1;
    const StoreEntry* table = EntryTable(index, bPublic);
    for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
        memcpy(found, &table[i], sizeof *found);
        if (found->offset == offset && found->size != 0)
            return static_cast<int>(i);
    }
    return -1;
}

// A range to write; a range at the same offset grows to the larger size.
void AddDirty(BlockRangeMap& dirty, uint16_t offset, uint16_t size)
{
    auto d = dirty.find(offset);
    if (d == dirty.end())
        dirty[offset] = BlockRange{offset, size};
    else if (d->second.size < size)
        d->second.size = size;
}

void AddSentinels(BlockRangeMap& blocks, uint16_t fileSize)
{
    if (!blocks.count(0))
        blocks[0] = BlockRange{0, 0};
    if (!blocks.count(fileSize))
        blocks[fileSize] = BlockRange{fileSize, 0};
}

}  // namespace

// Handles.

CK_RV CBuddyStore::AllocObjId(CP11ObjBase* obj)
{
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    if (obj->GetHandle() != 0)
        return CKR_OK;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    CK_OBJECT_HANDLE low = obj->IsPrivate() ? kPrvHandleLow : kPubHandleLow;
    CK_OBJECT_HANDLE high = obj->IsPrivate() ? kPrvHandleHigh : kPubHandleHigh;
    CP11ObjMap& objects = m_pSlot->GetObjectMap();

    // A block set aside keeps its id on the token: a new object with the
    // same id would meet it at every load.
    auto taken = [&](CK_OBJECT_HANDLE h) {
        return objects.count(h) || m_Pub.setAside.count(h) || m_Prv.setAside.count(h);
    };
    // Ids go round the range from the mark that every process of the slot
    // moves on, so a handle that another process still holds for a destroyed
    // object does not reach a new one until the whole range has been used.
    // Without the mark (a mirror of another size), from the highest id in use.
    const bool shared = m_IndexMirror.IsOpen();
    if (shared && m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(shared ? &m_IndexMirror : nullptr);
    unsigned char* mark = nullptr;
    if (shared && m_IndexMirror.GetSize() >= kStoreIndexFileSize + kStoreHandleMarksSize)
        mark = m_IndexMirror.GetData() + kStoreIndexFileSize + (obj->IsPrivate() ? 4 : 0);
    CK_OBJECT_HANDLE start = low;
    auto above = objects.upper_bound(high);
    if (above != objects.begin() && std::prev(above)->first >= low &&
        std::prev(above)->first < high)
        start = std::prev(above)->first + 1;
    if (mark) {
        uint32_t next = 0;
        memcpy(&next, mark, sizeof next);
        if (next >= low && next <= high)
            start = next;
        else if (next == high + 1)
            start = low;
    }
    CK_OBJECT_HANDLE handle = 0;
    const CK_OBJECT_HANDLE count = high - low + 1;
    for (CK_OBJECT_HANDLE i = 0; i < count && handle == 0; ++i) {
        const CK_OBJECT_HANDLE h = low + (start - low + i) % count;
        if (!taken(h))
            handle = h;
    }
    if (handle == 0)
        return CKR_GENERAL_ERROR;
    CK_RV rv = obj->SetObjId(handle);
    if (rv == CKR_OK && mark) {
        const uint32_t next = static_cast<uint32_t>(handle + 1);
        memcpy(mark, &next, sizeof next);
    }
    return rv;
}

// Lives of ids.

namespace {

// The entry's mark in the index mirror's lives, or NULL for a mirror without them.
unsigned char* LivesArea(CShareMemory& index)
{
    if (!index.GetData() || index.GetSize() < kStoreIndexMirrorSize)
        return nullptr;
    return index.GetData() + kStoreIndexFileSize + kStoreHandleMarksSize;
}

size_t EntryMarkAt(bool bPublic, int entry)
{
    return 8 + 4 * (static_cast<size_t>(entry) + (bPublic ? 0 : kStorePubEntries));
}

}  // namespace

void CBuddyStore::im_MarkNewEntry(bool bPublic, int entry)
{
    unsigned char* lives = LivesArea(m_IndexMirror);
    if (!lives || entry < 0 || static_cast<CK_ULONG>(entry) >= EntryCount(bPublic))
        return;
    uint32_t drawn = 0, last = 0;
    memcpy(&drawn, lives, sizeof drawn);
    memcpy(&last, lives + 4, sizeof last);
    // Drawn once per mirror: a mirror made anew for the token gives its
    // marks again, the drawn value tells them apart.
    while (drawn == 0)
        drawn = static_cast<uint32_t>(std::random_device()());
    if (++last == 0)
        ++last;
    memcpy(lives, &drawn, sizeof drawn);
    memcpy(lives + 4, &last, sizeof last);
    memcpy(lives + EntryMarkAt(bPublic, entry), &last, sizeof last);
}

void CBuddyStore::im_SetEntryLife(CP11ObjBase* obj, bool bPublic, CK_ULONG offset)
{
    if (!obj || !m_IndexMirror.IsOpen() || m_IndexMirror.Lock() != 0)
        return;
    ShareMemoryLockHolder hold(&m_IndexMirror);
    unsigned char* lives = LivesArea(m_IndexMirror);
    if (!lives)
        return;
    const StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);
    for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
        StoreEntry e;
        memcpy(&e, &table[i], sizeof e);
        if (e.size == 0 || e.offset != offset)
            continue;
        uint32_t drawn = 0, mark = 0;
        memcpy(&drawn, lives, sizeof drawn);
        memcpy(&mark, lives + EntryMarkAt(bPublic, static_cast<int>(i)), sizeof mark);
        obj->SetLife(static_cast<uint64_t>(drawn) << 32 | mark);
        return;
    }
}

// Mirrors.

std::string CBuddyStore::im_MirrorName(CK_ULONG kind)
{
    char name[96];
    snprintf(name, sizeof name, "%s_%lX_%lX", IpcNamePrefix().c_str(),
             m_pSlot ? static_cast<unsigned long>(m_pSlot->GetSlotId()) : 0UL,
             static_cast<unsigned long>(kind));
    return name;
}

int CBuddyStore::im_OpenOrCreate(CShareMemory& mirror, CK_ULONG kind, CK_ULONG size)
{
    if (mirror.IsOpen())
        return 0;
    if (!m_pSlot)
        return -1;
    std::string name = im_MirrorName(kind);
    if (size == 0 || size > shm_layout::kMaxBlockSize)
        return mirror.Open(name.c_str()) == 0 ? 0 : -1;
    // The slot's block may still hold the mirror of the token the slot held
    // before, of other sizes: of no use to this token, it is released and made
    // anew (a creation that meets it releases it and fails once).
    int rc = -1;
    for (int attempt = 0; attempt < 2 && rc != 0; ++attempt) {
        rc = mirror.Open(name.c_str());
        if (rc == 0 && mirror.GetSize() != size) {
            mirror.FreeBlock();
            rc = -1;
        }
        if (rc != 0)
            rc = CShareMemory_Create(&mirror, name.c_str(), static_cast<uint32_t>(size));
    }
    if (rc != 0)
        ZR_LOG_ERR("mirror %s of %lu bytes not made: %d", name.c_str(),
                   static_cast<unsigned long>(size), rc);
    return rc;
}

CK_BBOOL CBuddyStore::ArePubMirrorsOpen()
{
    return m_IndexMirror.IsOpen() && m_Pub.mirror.IsOpen() ? CK_TRUE : CK_FALSE;
}

mapObjBlockList& CBuddyStore::GetObjBlockList(CK_ULONG kind)
{
    return im_File(kind != PKI_FILE_PRV_STORAGE).cache;
}

void CBuddyStore::RebuildBlockLists(const unsigned char* index)
{
    const uint32_t sizes[2] = {m_Header.pubFileSize, m_Header.prvFileSize};
    for (int file = 0; file < 2; ++file) {
        bool bPublic = file == 0;
        StoreFile& f = im_File(bPublic);
        BlockRangeMap& blocks = f.blocks;
        uint16_t fileSize = static_cast<uint16_t>(sizes[file]);
        const StoreEntry* table = EntryTable(const_cast<unsigned char*>(index), bPublic);

        blocks.clear();
        CK_ULONG used = 0;
        for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
            StoreEntry e;
            memcpy(&e, &table[i], sizeof e);
            if (e.size == 0)
                continue;
            // A damaged entry would let a block reach beyond its file.
            if (uint32_t(e.offset) + e.size > fileSize) {
                ZR_LOG_ERR("bad store entry %lu: offset = %d,size = %d", i, e.offset, e.size);
                continue;
            }
            if (blocks.count(e.offset))
                continue;
            blocks[e.offset] = BlockRange{e.offset, e.size};
            used += e.size;
        }
        f.ulFree = used < fileSize ? fileSize - used : 0;
        AddSentinels(blocks, fileSize);
    }
    // The dirty ranges and flags stay: what this process placed and has not
    // written yet is listed in the shared tables and must still reach the
    // token, data first. Writing mirror bytes that another process changed
    // since only writes the newest content.
}

CK_BBOOL CBuddyStore::im_LoadCache(bool bPublic)
{
    // The index mirror is always locked before an object file's mirror.
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (SurelyUnchanged(mirror, file.ulSeen))
        return CK_FALSE;
    if (!mirror.IsOpen() || !m_IndexMirror.IsOpen() || m_IndexMirror.Lock() != 0)
        return CK_FALSE;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if (mirror.Lock() != 0)
        return CK_FALSE;
    ShareMemoryLockHolder holdFile(&mirror);

    // A mirror nobody filled holds no blocks yet, only zeros.
    if (!Filled(mirror) || !Changed(mirror, file.ulSeen))
        return CK_FALSE;
    mapObjBlockList& cache = file.cache;
    cache.clear();
    const unsigned char* data = mirror.GetData();
    const StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);
    for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
        StoreEntry e;
        memcpy(&e, &table[i], sizeof e);
        if (e.size == 0 || cache.count(e.offset))
            continue;
        // Nothing beyond the mirror is read.
        if (uint32_t(e.offset) + e.size > mirror.GetSize())
            continue;
        cache[e.offset].assign(data + e.offset, data + e.offset + e.size);
        unsigned id =
            e.size >= 2 ? unsigned(data[e.offset]) | unsigned(data[e.offset + 1]) << 8 : 0;
        if (bPublic)
            ZR_LOG("Pub object offset = %x, size:%x object id = %x\n", e.offset, e.size, id);
        else
            ZR_LOG("Pri object offset = %x, object id = %x\n", e.offset, id);
    }
    file.ulSeen = mirror.GetChangeCounter();
    return CK_TRUE;
}

CK_BBOOL CBuddyStore::IsSurelyCurrent(bool withPrivate)
{
    if (!m_pToken || !ArePubMirrorsOpen() || !IsReady())
        return CK_FALSE;
    if (!SurelyUnchanged(m_IndexMirror, m_ulIndexSeen) || m_Pub.bNeedRefresh ||
        !SurelyUnchanged(m_Pub.mirror, m_Pub.ulSeen))
        return CK_FALSE;
    if (withPrivate && (m_Prv.bNeedRefresh || !SurelyUnchanged(m_Prv.mirror, m_Prv.ulSeen)))
        return CK_FALSE;
    return CK_TRUE;
}

CK_BBOOL CBuddyStore::CheckModified(CK_BYTE kind)
{
    switch (kind) {
    case PKI_FILE_INDEX: {
        if (SurelyUnchanged(m_IndexMirror, m_ulIndexSeen))
            return CK_FALSE;
        if (!m_IndexMirror.IsOpen() || m_IndexMirror.Lock() != 0)
            return CK_FALSE;
        ShareMemoryLockHolder hold(&m_IndexMirror);
        if (!Filled(m_IndexMirror) || !Changed(m_IndexMirror, m_ulIndexSeen))
            return CK_FALSE;
        // A mirror smaller than the index file holds no usable store.
        if (m_IndexMirror.GetSize() < kStoreIndexFileSize)
            return CK_FALSE;
        memcpy(&m_Header, m_IndexMirror.GetData(), kStoreHeaderSize);
        RebuildBlockLists(m_IndexMirror.GetData());
        BuildP11TokenInfo(CK_FALSE);
        m_ulIndexSeen = m_IndexMirror.GetChangeCounter();
        return CK_TRUE;
    }
    case PKI_FILE_PUB_STORAGE:
        return im_LoadCache(true);
    case PKI_FILE_PRV_STORAGE:
        return im_LoadCache(false);
    default:
        return CK_FALSE;
    }
}

CK_RV CBuddyStore::BuildPubInfo(CK_BBOOL force)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pSlot)
        return CKR_HOST_MEMORY;
    if (!m_IndexMirror.IsOpen() && m_IndexMirror.Open(im_MirrorName(PKI_FILE_INDEX).c_str()) != 0) {
        CK_ULONG size = 0;
        CK_RV rv = m_pToken->cmdGetFileSize(m_pToken->GetObjectFileId(PKI_FILE_INDEX), &size);
        if (rv != CKR_OK)
            return rv;
        // The marks of the handles follow the index; a file too small for an
        // index is mirrored as it is, and the store is of no use.
        const CK_ULONG mirrorSize = size < kStoreIndexFileSize ? size : kStoreIndexMirrorSize;
        if (im_OpenOrCreate(m_IndexMirror, PKI_FILE_INDEX, mirrorSize) != 0)
            return CKR_HOST_MEMORY;
    }
    if (m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);

    unsigned char* index = m_IndexMirror.GetData();
    if (m_ulIndexSeen == 0 && m_IndexMirror.GetChangeCounter() == 0) {
        CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
        CK_RV rv = m_pToken->cmdSelectFile(fileId);
        if (rv != CKR_OK)
            return rv;
        // A failed read leaves the mirror unfilled: the next load reads again.
        rv = m_pToken->cmdReadBinary(
            fileId, index, 0, std::min<CK_ULONG>(m_IndexMirror.GetSize(), kStoreIndexFileSize));
        if (rv != CKR_OK)
            return rv;
        m_IndexMirror.IncChangeCounter();
    } else if (force) {
        m_IndexMirror.IncChangeCounter();
    }
    if (m_IndexMirror.GetSize() >= kStoreIndexFileSize) {
        ZR_LOG_HEX("Read Token Info", index, kStoreHeaderSize);
        ZR_LOG_HEX("Read Pub offset size ", index + kStorePubTableOffset, kStorePubTableSize);
        ZR_LOG_HEX("Read Pri offset size ", index + kStorePrvTableOffset, kStorePrvTableSize);
    }
    CheckModified(PKI_FILE_INDEX);

    // The entry tables are never emptied when the public file cannot be
    // mirrored or read: they still list blocks that are on the token, and a
    // placement over them would lose those blocks for good.
    if (im_OpenOrCreate(m_Pub.mirror, PKI_FILE_PUB_STORAGE, m_TokenInfo.ulTotalPublicMemory) != 0)
        return CKR_HOST_MEMORY;
    CK_RV readRv = CKR_OK;
    {
        if (m_Pub.mirror.Lock() != 0)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holdPub(&m_Pub.mirror);
        if (m_Pub.ulSeen == 0 && m_Pub.mirror.GetChangeCounter() == 0) {
            m_Pub.readRanges = m_Pub.blocks;
            MergeRanges(m_Pub.readRanges);
            readRv = ReadPubLargBlock();
            if (readRv == CKR_OK)
                m_Pub.mirror.IncChangeCounter();
        } else if (force) {
            m_Pub.mirror.IncChangeCounter();
        }
    }
    if (readRv != CKR_OK) {
        // Left unfilled and closed here, so that the next refresh loads again.
        m_Pub.mirror.Close();
        m_Pub.readRanges.clear();
        return readRv;
    }
    CheckModified(PKI_FILE_PUB_STORAGE);
    m_IndexMirror.Flush();
    m_Pub.mirror.Flush();
    ZR_LOG_WARN("Succeed to build public info!");
    return CKR_OK;
}

CK_RV CBuddyStore::BuildPrvInfo()
{
    ZR_TRACE("BuildPrvInfo");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (im_OpenOrCreate(m_Prv.mirror, PKI_FILE_PRV_STORAGE, m_TokenInfo.ulTotalPrivateMemory) != 0)
        return CKR_HOST_MEMORY;
    {
        if (!m_IndexMirror.IsOpen() || m_IndexMirror.Lock() != 0)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holdIndex(&m_IndexMirror);
        if (m_Prv.mirror.Lock() != 0)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&m_Prv.mirror);
        if (m_Prv.ulSeen == 0 && m_Prv.mirror.GetChangeCounter() == 0) {
            m_Prv.readRanges = m_Prv.blocks;
            MergeRanges(m_Prv.readRanges);
            CK_RV rv = ReadPrvLargBlock();
            if (rv != CKR_OK)
                return rv;
            m_Prv.mirror.IncChangeCounter();
        }
    }
    CheckModified(PKI_FILE_PRV_STORAGE);
    m_Prv.mirror.Flush();
    return CKR_OK;
}

CK_RV CBuddyStore::OpenPrvMirror()
{
    if (im_OpenOrCreate(m_Prv.mirror, PKI_FILE_PRV_STORAGE, m_TokenInfo.ulTotalPrivateMemory) != 0)
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV CBuddyStore::ReadPubLargBlock() { return im_ReadLargBlock(true); }
CK_RV CBuddyStore::ReadPrvLargBlock() { return im_ReadLargBlock(false); }

CK_RV CBuddyStore::im_ReadLargBlock(bool bPublic)
{
    if (!m_pSlot || !m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_pSlot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder holdSlot(m_pSlot);
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (!m_IndexMirror.IsOpen() || m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if (mirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&mirror);
    unsigned char* data = mirror.GetData();
    if (!data)
        return CKR_HOST_MEMORY;
    const BlockRangeMap& ranges = file.readRanges;
    if (ranges.empty())
        return CKR_OK;

    CK_ULONG fileId = m_pToken->GetObjectFileId(file.kind);
    rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG fileSize = 0;
    if (bPublic) {
        rv = m_pToken->cmdGetFileSize(fileId, &fileSize);
        if (rv != CKR_OK)
            return rv;
    }
    for (const auto& e : ranges) {
        const BlockRange& r = e.second;
        uint32_t end = uint32_t(r.offset) + r.size;
        if (bPublic && end > fileSize)
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (r.size == 0)
            continue;
        // Nothing is read past the mirror, whatever the index says.
        if (end > mirror.GetSize())
            return CKR_TOKEN_NOT_RECOGNIZED;
        rv = m_pToken->cmdReadBinary(fileId, data + r.offset, r.offset, r.size);
        if (rv != CKR_OK)
            return rv;
    }
    mirror.IncChangeCounter();
    if (bPublic)
        CheckModified(PKI_FILE_PUB_STORAGE);
    return CKR_OK;
}

CK_RV CBuddyStore::AttachMirrors()
{
    CShareMemory* mirrors[3] = {&m_IndexMirror, &m_Pub.mirror, &m_Prv.mirror};
    for (CK_ULONG kind = 0; kind < 3; ++kind) {
        std::string name = im_MirrorName(kind);
        mirrors[kind]->Close();
        bool open = false;
        for (int i = 0; i < kAttachTries && !open; ++i) {
            open = m_pSlot && mirrors[kind]->Open(name.c_str()) == 0;
            if (!open) {
                mirrors[kind]->Close();
                usleep(kAttachWaitUs);
            }
        }
        if (!open)
            return CKR_CANT_LOCK;
    }
    return CKR_OK;
}

void CBuddyStore::FreeMirrors()
{
    m_IndexMirror.FreeBlock();
    m_Pub.mirror.FreeBlock();
    m_Prv.mirror.FreeBlock();
}

void CBuddyStore::Reset()
{
    m_TokenInfo.flags = 0;
    m_IndexMirror.Close();
    m_ulIndexSeen = 0;
    m_Committed.clear();
    m_Changed.clear();
    m_bHeaderDirty = CK_FALSE;
    for (StoreFile* file : {&m_Pub, &m_Prv}) {
        file->mirror.Close();
        file->ClearLists();
        file->ulSeen = 0;
    }
}

CK_RV CBuddyStore::ClearStoreLists()
{
    m_Pub.ClearLists();
    m_Prv.ClearLists();
    m_Committed.clear();
    m_Changed.clear();
    if (m_pSlot)
        m_pSlot->Logoff();
    return CKR_OK;
}

// Placement.

CK_RV CBuddyStore::AddObjBlock(CK_BBOOL bPublic, const CK_BYTE* block, CK_ULONG size,
                               CK_ULONG* offset)
{
    ZR_TRACE("AddObjBlock");
    return im_PlaceBlock(bPublic, block, size, offset, -1, "AddObjBlock");
}

CK_RV CBuddyStore::AddObjBlock_ext_old(CK_BBOOL bPublic, const CK_BYTE* block, CK_ULONG size,
                                       CK_ULONG* offset)
{
    ZR_TRACE("AddObjBlock_ext_old");
    return im_PlaceBlock(bPublic, block, size, offset, bPublic ? kEntryBookkeepingOld : -1,
                         "AddObjBlock_ext_old");
}

CK_RV CBuddyStore::AddObjBlock_ext(CK_BBOOL bPublic, const CK_BYTE* block, CK_ULONG size,
                                   CK_ULONG* offset)
{
    ZR_TRACE("AddObjBlock_ext");
    return im_PlaceBlock(bPublic, block, size, offset, bPublic ? kEntryBookkeeping : -1,
                         "AddObjBlock_ext");
}

void CBuddyStore::im_RaiseCounter(CShareMemory& mirror, CK_ULONG& seen)
{
    const bool current = mirror.GetChangeCounter() == seen;
    const uint32_t counter = mirror.IncChangeCounter();
    // Behind another process's change: the next look reloads it all, this
    // change included.
    if (current)
        seen = counter;
}

CK_RV CBuddyStore::im_ReadTokenIndex(std::vector<unsigned char>* index)
{
    index->assign(kStoreIndexFileSize, 0);
    const CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    CK_RV rv = CKR_DEVICE_ERROR;
    for (int i = 0; i < kStoreSettleTries && rv != CKR_OK; ++i) {
        rv = m_pToken->cmdSelectFile(fileId);
        if (rv == CKR_OK)
            rv = m_pToken->cmdReadBinary(fileId, index->data(), 0, kStoreIndexFileSize);
    }
    return rv;
}

void CBuddyStore::im_TakeTokenIndex(const std::vector<unsigned char>& index, bool rereadBlocks)
{
    // The caller holds the index mirror's lock.
    memcpy(m_IndexMirror.GetData(), index.data(), kStoreIndexFileSize);
    // Raised without this store's seen value: every process reloads its view,
    // this one too.
    m_IndexMirror.IncChangeCounter();
    for (bool bPublic : {true, false}) {
        StoreFile& file = im_File(bPublic);
        file.dirty.clear();
        file.bTableDirty = CK_FALSE;
        file.bNeedRefresh = CK_TRUE;
        CShareMemory& mirror = file.mirror;
        if (!mirror.IsOpen() || mirror.Lock() != 0)
            continue;
        ShareMemoryLockHolder hold(&mirror);
        if (!Filled(mirror))
            continue;
        if (rereadBlocks) {
            const CK_ULONG fileId = m_pToken->GetObjectFileId(file.kind);
            const bool selected = m_pToken->cmdSelectFile(fileId) == CKR_OK;
            const StoreEntry* table = EntryTable(const_cast<unsigned char*>(index.data()), bPublic);
            for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
                StoreEntry e;
                memcpy(&e, &table[i], sizeof e);
                if (e.size == 0 || uint32_t(e.offset) + e.size > mirror.GetSize())
                    continue;
                // A block that cannot be read again keeps the mirror's bytes:
                // a writer puts a block's bytes into the mirror before the
                // token ever lists it.
                if (!selected || m_pToken->cmdReadBinary(fileId, mirror.GetData() + e.offset,
                                                         e.offset, e.size) != CKR_OK)
                    ZR_LOG_ERR("block at offset = %d,size = %d not read again", e.offset, e.size);
            }
        }
        mirror.IncChangeCounter();
    }
    m_bHeaderDirty = CK_FALSE;
    m_Changed.clear();
    CheckModified(PKI_FILE_INDEX);
}

CK_RV CBuddyStore::im_BeginChange()
{
    if (!m_Committed.empty() && (!m_Changed.empty() || m_bHeaderDirty))
        return CKR_OK;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    std::vector<unsigned char> token;
    CK_RV rv = im_ReadTokenIndex(&token);
    if (rv != CKR_OK) {
        ZR_LOG_ERR("can not read the token's index. rv = %x", static_cast<unsigned>(rv));
        return rv;
    }
    // Every change ends with the mirror as the token holds it; a mirror that
    // shows something else was left by a process that died halfway.
    if (memcmp(m_IndexMirror.GetData(), token.data(), kStoreIndexFileSize) != 0) {
        ZR_LOG_ERR("the store's mirrors differ from the token: taken from the token again");
        im_TakeTokenIndex(token, true);
    }
    m_Committed = token;
    return CKR_OK;
}

void CBuddyStore::im_CheckAgainstToken()
{
    if (!m_pToken || !m_IndexMirror.IsOpen() || m_IndexMirror.GetSize() < kStoreIndexFileSize ||
        m_IndexMirror.Lock() != 0)
        return;
    ShareMemoryLockHolder hold(&m_IndexMirror);
    std::vector<unsigned char> token;
    if (!Filled(m_IndexMirror) || im_ReadTokenIndex(&token) != CKR_OK)
        return;
    if (memcmp(m_IndexMirror.GetData(), token.data(), kStoreIndexFileSize) != 0) {
        ZR_LOG_ERR("the store's mirrors differ from the token: taken from the token again");
        im_TakeTokenIndex(token, true);
    }
}

void CBuddyStore::im_NoteEntry(bool bPublic, int entry)
{
    for (EntryChange& c : m_Changed) {
        if (c.bPublic == bPublic && c.entry == entry) {
            c.written = false;
            return;
        }
    }
    m_Changed.push_back(EntryChange{bPublic, entry, false});
}

bool CBuddyStore::im_FindGap(bool bPublic, CK_ULONG size, uint32_t* at)
{
    StoreFile& file = im_File(bPublic);
    const uint32_t fileSize =
        static_cast<uint16_t>(bPublic ? m_Header.pubFileSize : m_Header.prvFileSize);
    // Taken: the blocks of the mirror, and those the token still lists until
    // the open change is on it.
    std::map<uint32_t, uint32_t> taken;  // offset -> end
    auto take = [&taken](uint32_t offset, uint32_t len) {
        if (len == 0)
            return;
        uint32_t& end = taken[offset];
        end = std::max(end, offset + len);
    };
    for (const auto& b : file.blocks)
        take(b.second.offset, b.second.size);
    if (m_Committed.size() == kStoreIndexFileSize) {
        const StoreEntry* table = EntryTable(m_Committed.data(), bPublic);
        for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
            StoreEntry e;
            memcpy(&e, &table[i], sizeof e);
            take(e.offset, e.size);
        }
    }
    uint32_t pos = 0;
    for (const auto& t : taken) {
        if (t.first >= pos && t.first - pos >= size)
            break;
        pos = std::max(pos, t.second);
    }
    if (pos > fileSize || fileSize - pos < size)
        return false;
    *at = pos;
    return true;
}

CK_RV CBuddyStore::im_PlaceBlock(bool bPublic, const CK_BYTE* block, CK_ULONG size,
                                 CK_ULONG* offset, int fixedEntry, const char* name)
{
    if (!block || !offset || size == 0 || size > 0xFFFF)
        return CKR_ARGUMENTS_BAD;

    // The index mirror is always locked before an object file's mirror.
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if (mirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdFile(&mirror);
    if (!mirror.GetData() || !m_IndexMirror.GetData() ||
        m_IndexMirror.GetSize() < kStoreIndexFileSize)
        return CKR_DEVICE_MEMORY;
    // Until the files were read from the token, the lists do not show the
    // blocks on it: a block placed now could land on one of them.
    if (!Filled(m_IndexMirror) || !Filled(mirror)) {
        ZR_LOG_ERR("%s: the store is not loaded", name);
        return CKR_DEVICE_ERROR;
    }
    // Another process may have placed or freed blocks since this one looked.
    CheckModified(PKI_FILE_INDEX);
    CK_RV rv = im_BeginChange();
    if (rv != CKR_OK)
        return rv;

    if (file.ulFree < size)
        return CKR_DEVICE_MEMORY;
    uint32_t at = 0;
    // The mirror may be smaller than the header says.
    if (!im_FindGap(bPublic, size, &at) || at + size > mirror.GetSize())
        return CKR_DEVICE_MEMORY;

    StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);
    const StoreEntry* committed =
        m_Committed.empty() ? nullptr : EntryTable(m_Committed.data(), bPublic);
    auto freeEntry = [&](CK_ULONG i, bool onTokenToo) {
        StoreEntry e;
        memcpy(&e, &table[i], sizeof e);
        if (e.offset != 0 || e.size != 0)
            return false;
        if (!onTokenToo || !committed)
            return true;
        memcpy(&e, &committed[i], sizeof e);
        return e.offset == 0 && e.size == 0;
    };
    int entry = -1;
    if (fixedEntry >= 0 && freeEntry(fixedEntry, false))
        entry = fixedEntry;
    // An entry the token still uses for a block freed by this change is
    // taken last: its one write would then end one object and begin another.
    for (int pass = 0; pass < 2 && entry < 0; ++pass) {
        for (CK_ULONG i = 0; entry < 0 && i < EntryCount(bPublic); ++i) {
            if (freeEntry(i, pass == 0))
                entry = static_cast<int>(i);
        }
    }
    if (entry < 0) {
        ZR_LOG_ERR("%s: no free entry", name);
        return CKR_DEVICE_MEMORY;
    }

    const uint16_t off16 = static_cast<uint16_t>(at);
    const uint16_t size16 = static_cast<uint16_t>(size);
    StoreEntry e{off16, size16};
    memcpy(&table[entry], &e, sizeof e);
    im_MarkNewEntry(bPublic, entry);
    memcpy(mirror.GetData() + at, block, size);
    im_RaiseCounter(mirror, file.ulSeen);
    im_RaiseCounter(m_IndexMirror, m_ulIndexSeen);
    file.cache[off16].assign(block, block + size);
    file.ulFree -= size;

    file.blocks[off16] = BlockRange{off16, size16};
    AddDirty(file.dirty, off16, size16);

    file.bTableDirty = CK_TRUE;
    im_NoteEntry(bPublic, entry);
    *offset = at;
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

CK_RV CBuddyStore::DeleteObjBlock(CK_BBOOL bPublic, CK_ULONG offset)
{
    ZR_TRACE("CTokenBase_DeleteObjBlock");
    return im_DeleteBlock(bPublic, offset);
}

CK_RV CBuddyStore::im_DeleteBlock(bool bPublic, CK_ULONG offset)
{
    if (offset > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    const uint16_t off16 = static_cast<uint16_t>(offset);

    if (m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    const bool fileOpen = mirror.IsOpen();
    if (fileOpen && mirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdFile(fileOpen ? &mirror : nullptr);
    if (!m_IndexMirror.GetData() || m_IndexMirror.GetSize() < kStoreIndexFileSize)
        return CKR_OBJECT_HANDLE_INVALID;
    CheckModified(PKI_FILE_INDEX);

    // Both the block and its entry are found before anything changes.
    BlockRangeMap& blocks = file.blocks;
    StoreEntry e{0, 0};
    if (UsedEntryAt(m_IndexMirror.GetData(), bPublic, blocks, off16, &e) < 0)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = im_BeginChange();
    if (rv != CKR_OK)
        return rv;
    // The token's index may have been taken in again: looked up anew.
    const int entry = UsedEntryAt(m_IndexMirror.GetData(), bPublic, blocks, off16, &e);
    if (entry < 0)
        return CKR_OBJECT_HANDLE_INVALID;
    StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);

    blocks.erase(off16);
    file.ulFree += e.size;
    memset(&table[entry], 0, sizeof(StoreEntry));
    im_RaiseCounter(m_IndexMirror, m_ulIndexSeen);
    if (fileOpen)
        im_RaiseCounter(mirror, file.ulSeen);
    file.cache.erase(off16);

    file.bTableDirty = CK_TRUE;
    im_NoteEntry(bPublic, entry);
    AddSentinels(blocks,
                 static_cast<uint16_t>(bPublic ? m_Header.pubFileSize : m_Header.prvFileSize));
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

CK_RV CBuddyStore::im_UpdateBlock(bool bPublic, CK_ULONG oldOffset, const CK_BYTE* block,
                                  CK_ULONG size, CK_ULONG* newOffset)
{
    if (!block || !newOffset || size == 0 || size > 0xFFFF || oldOffset > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    if (m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (mirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdFile(&mirror);
    if (!mirror.GetData() || !m_IndexMirror.GetData() ||
        m_IndexMirror.GetSize() < kStoreIndexFileSize)
        return CKR_DEVICE_MEMORY;
    if (!Filled(m_IndexMirror) || !Filled(mirror)) {
        ZR_LOG_ERR("UpdateObjBlock: the store is not loaded");
        return CKR_DEVICE_ERROR;
    }
    CheckModified(PKI_FILE_INDEX);
    CK_RV rv = im_BeginChange();
    if (rv != CKR_OK)
        return rv;

    const uint16_t old16 = static_cast<uint16_t>(oldOffset);
    StoreEntry old{0, 0};
    const int entry = UsedEntryAt(m_IndexMirror.GetData(), bPublic, file.blocks, old16, &old);
    if (entry < 0)
        return CKR_OBJECT_HANDLE_INVALID;
    StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);

    // The new block goes beside the old one, never over it: until the token
    // has the entry switched, the old block is the object.
    uint32_t at = 0;
    if (file.ulFree + old.size < size || !im_FindGap(bPublic, size, &at) ||
        at + size > mirror.GetSize()) {
        ZR_LOG_ERR("UpdateObjBlock: no room for %lu bytes beside the block at %d",
                   static_cast<unsigned long>(size), old.offset);
        return CKR_DEVICE_MEMORY;
    }
    const uint16_t off16 = static_cast<uint16_t>(at);
    const uint16_t size16 = static_cast<uint16_t>(size);
    StoreEntry e{off16, size16};
    memcpy(&table[entry], &e, sizeof e);
    memcpy(mirror.GetData() + at, block, size);
    im_RaiseCounter(mirror, file.ulSeen);
    im_RaiseCounter(m_IndexMirror, m_ulIndexSeen);
    file.cache.erase(old16);
    file.cache[off16].assign(block, block + size);
    file.ulFree = file.ulFree + old.size - size;
    file.blocks.erase(old16);
    file.blocks[off16] = BlockRange{off16, size16};
    AddSentinels(file.blocks,
                 static_cast<uint16_t>(bPublic ? m_Header.pubFileSize : m_Header.prvFileSize));
    AddDirty(file.dirty, off16, size16);
    file.bTableDirty = CK_TRUE;
    im_NoteEntry(bPublic, entry);
    *newOffset = at;
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

CK_RV CBuddyStore::UpdateObjBlock(CK_BBOOL bPublic, CK_ULONG oldOffset, const CK_BYTE* block,
                                  CK_ULONG size, CK_ULONG* newOffset)
{
    ZR_TRACE("UpdateObjBlock");
    return im_UpdateBlock(bPublic, oldOffset, block, size, newOffset);
}

CK_RV CBuddyStore::UpdateObjBlock_ext(CK_BBOOL bPublic, CK_ULONG oldOffset, const CK_BYTE* block,
                                      CK_ULONG size, CK_ULONG* newOffset, CK_BBOOL /*first*/)
{
    ZR_TRACE("UpdateObjBlock_ext");
    // The bookkeeping object keeps its entry too: a move to its fixed entry
    // would take two entry writes, and a cut between them two blocks of one id.
    return im_UpdateBlock(bPublic, oldOffset, block, size, newOffset);
}

// Flush with events.

CK_RV CBuddyStore::FlushDirtyMemToToken_ext(CK_OBJECT_HANDLE hObject)
{
    ZR_TRACE("CTokenBase_FlushDirtyMemToToken_ext");
    CK_SLOT_ID slotId = m_pSlot ? m_pSlot->GetSlotId() : 0;
    CK_RV rv = CKR_GENERAL_ERROR;
    {
        SlotEventScope scope(slotId, HV_EVENT_WRITE_BEGIN, 1, &rv, HV_EVENT_WRITE_END, 1,
                             HV_EVENT_WRITE_ERR, 1, std::string(), std::string(), 0);
        rv = FlushDirtyMemToToken();
        if (rv == CKR_OK && hObject != 0)
            SlotEventScope created(slotId, HV_EVENT_OBJ_CREATE, hObject, std::string(),
                                   std::string(), 0);
    }
    if (rv != CKR_OK)
        ZR_LOG_ERR("can not flush dirty memory to token. rv = %x", static_cast<unsigned>(rv));
    return rv;
}
