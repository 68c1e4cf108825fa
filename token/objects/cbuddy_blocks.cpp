// The index and its blocks: handles and the lives of ids, the block lists
// from the entry tables, and the placement of object blocks in the open change.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "cbuddy.h"
#include "cbuddy_mirror.h"
#include "message_logger.h"
#include "product_profile.h"
#include "slot_services.h"
#include "slot_event.h"
#include "slot_event_codes.h"

using namespace buddy_store;

namespace {

const CK_OBJECT_HANDLE kPubHandleLow = 1;
const CK_OBJECT_HANDLE kPubHandleHigh = 0x8000;
const CK_OBJECT_HANDLE kPrvHandleLow = 0x8001;
const CK_OBJECT_HANDLE kPrvHandleHigh = 0xFFFD;

const int kEntryBookkeepingOld = 59;  // "3AEBAB25"
const int kEntryBookkeeping = 58;     // "3AEBAB26"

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
    if (shared) {
        const CK_RV rv = LockMirror(m_IndexMirror);
        if (rv != CKR_OK)
            return rv;
    }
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

void CBuddyStore::im_DrawLives()
{
    unsigned char* lives = LivesArea(m_IndexMirror);
    if (!lives)
        return;
    uint32_t drawn = 0;
    memcpy(&drawn, lives, sizeof drawn);
    // Drawn once per mirror: a mirror made anew for the token gives its
    // marks again, the drawn value tells them apart.
    while (drawn == 0)
        drawn = static_cast<uint32_t>(std::random_device()());
    memcpy(lives, &drawn, sizeof drawn);
}

void CBuddyStore::im_MarkNewEntry(bool bPublic, int entry)
{
    unsigned char* lives = LivesArea(m_IndexMirror);
    if (!lives || entry < 0 || static_cast<CK_ULONG>(entry) >= EntryCount(bPublic))
        return;
    im_DrawLives();
    uint32_t last = 0;
    memcpy(&last, lives + 4, sizeof last);
    if (++last == 0)
        ++last;
    memcpy(lives + 4, &last, sizeof last);
    memcpy(lives + EntryMarkAt(bPublic, entry), &last, sizeof last);
}

CK_RV CBuddyStore::im_SetEntryLife(CP11ObjBase* obj, bool bPublic, CK_ULONG offset)
{
    if (!obj || !m_IndexMirror.IsOpen())
        return CKR_OK;
    const CK_RV rv = LockMirror(m_IndexMirror);
    if (rv != CKR_OK)
        return rv;
    ShareMemoryLockHolder hold(&m_IndexMirror);
    im_EntryLifeLocked(obj, bPublic, offset);
    return CKR_OK;
}

void CBuddyStore::im_EntryLifeLocked(CP11ObjBase* obj, bool bPublic, CK_ULONG offset)
{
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
    if (const unsigned char* before = m_Change.Before()) {
        const StoreEntry* table = EntryTable(const_cast<unsigned char*>(before), bPublic);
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

int CBuddyStore::im_ChooseEntry(bool bPublic, int fixedEntry)
{
    const StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);
    const unsigned char* before = m_Change.Before();
    const StoreEntry* committed =
        before ? EntryTable(const_cast<unsigned char*>(before), bPublic) : nullptr;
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
    if (fixedEntry >= 0 && freeEntry(fixedEntry, false))
        return fixedEntry;
    // An entry the token still uses for a block freed by this change is
    // taken last: its one write would then end one object and begin another.
    for (bool onTokenToo : {true, false}) {
        for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
            if (freeEntry(i, onTokenToo))
                return static_cast<int>(i);
        }
    }
    return -1;
}

CK_RV CBuddyStore::im_ConfirmForChange()
{
    // A change begins from the token's view at the current stamp, entries,
    // free space and ids; the later steps of an open change build on it.
    // Each placement then refuses a file with unread blocks, once its change
    // has begun from the token's index (im_UnreadRefused).
    if (!(m_Change.IsOpen() && m_Change.HasWrites()) && !im_ViewSurelyCurrent()) {
        bool moved = true;
        CK_RV rv = im_CheckView(&moved);
        if (rv != CKR_OK || moved) {
            ZR_LOG_ERR("the view is not the token's now: nothing is changed");
            m_Change.RefuseUnplaced();
            return rv == CKR_DEVICE_REMOVED ? rv : CKR_DEVICE_ERROR;
        }
    }
    return CKR_OK;
}

CK_RV CBuddyStore::im_UnreadRefused(bool bPublic)
{
    if (!HasUnread(m_IndexMirror, bPublic))
        return CKR_OK;
    ZR_LOG_ERR("blocks of the file are unread: nothing is changed");
    return CKR_DEVICE_ERROR;
}

CK_RV CBuddyStore::im_PlaceBlock(bool bPublic, const CK_BYTE* block, CK_ULONG size,
                                 CK_ULONG* offset, int fixedEntry, const char* name)
{
    if (!block || !offset || size == 0 || size > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = im_ConfirmForChange();
    if (rv != CKR_OK)
        return rv;

    // The index mirror is always locked before an object file's mirror.
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if ((rv = LockMirror(m_IndexMirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if ((rv = LockMirror(mirror)) != CKR_OK)
        return rv;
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
    rv = m_Change.Begin();
    if (rv != CKR_OK)
        return rv;
    // The token may have shown something else after all: its blocks are unread.
    if ((rv = im_UnreadRefused(bPublic)) != CKR_OK)
        return rv;

    if (file.ulFree < size)
        return CKR_DEVICE_MEMORY;
    uint32_t at = 0;
    // The mirror may be smaller than the header says.
    if (!im_FindGap(bPublic, size, &at) || at + size > mirror.GetSize())
        return CKR_DEVICE_MEMORY;

    const int entry = im_ChooseEntry(bPublic, fixedEntry);
    if (entry < 0) {
        ZR_LOG_ERR("%s: no free entry", name);
        return CKR_DEVICE_MEMORY;
    }

    const uint16_t off16 = static_cast<uint16_t>(at);
    const uint16_t size16 = static_cast<uint16_t>(size);
    m_Change.Place(bPublic, entry, StoreEntry{off16, size16}, block);
    im_MarkNewEntry(bPublic, entry);
    im_RaiseCounter(mirror, file.ulSeen);
    im_RaiseCounter(m_IndexMirror, m_ulIndexSeen);
    file.cache[off16].assign(block, block + size);
    file.ulFree -= size;

    file.blocks[off16] = BlockRange{off16, size16};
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
    CK_RV rv = im_ConfirmForChange();
    if (rv != CKR_OK)
        return rv;

    if ((rv = LockMirror(m_IndexMirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    const bool fileOpen = mirror.IsOpen();
    if (fileOpen && (rv = LockMirror(mirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdFile(fileOpen ? &mirror : nullptr);
    if (!m_IndexMirror.GetData() || m_IndexMirror.GetSize() < kStoreIndexFileSize)
        return CKR_OBJECT_HANDLE_INVALID;
    CheckModified(PKI_FILE_INDEX);

    // Both the block and its entry are found before anything changes.
    BlockRangeMap& blocks = file.blocks;
    StoreEntry e{0, 0};
    if (UsedEntryAt(m_IndexMirror.GetData(), bPublic, blocks, off16, &e) < 0)
        return CKR_OBJECT_HANDLE_INVALID;
    rv = m_Change.Begin();
    if (rv != CKR_OK)
        return rv;
    if ((rv = im_UnreadRefused(bPublic)) != CKR_OK)
        return rv;
    // The token's index may have been taken in again: looked up anew.
    const int entry = UsedEntryAt(m_IndexMirror.GetData(), bPublic, blocks, off16, &e);
    if (entry < 0)
        return CKR_OBJECT_HANDLE_INVALID;
    blocks.erase(off16);
    file.ulFree += e.size;
    m_Change.Place(bPublic, entry, StoreEntry{0, 0}, nullptr);
    im_RaiseCounter(m_IndexMirror, m_ulIndexSeen);
    if (fileOpen)
        im_RaiseCounter(mirror, file.ulSeen);
    file.cache.erase(off16);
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
    CK_RV rv = im_ConfirmForChange();
    if (rv != CKR_OK)
        return rv;
    if ((rv = LockMirror(m_IndexMirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if ((rv = LockMirror(mirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdFile(&mirror);
    if (!mirror.GetData() || !m_IndexMirror.GetData() ||
        m_IndexMirror.GetSize() < kStoreIndexFileSize)
        return CKR_DEVICE_MEMORY;
    if (!Filled(m_IndexMirror) || !Filled(mirror)) {
        ZR_LOG_ERR("UpdateObjBlock: the store is not loaded");
        return CKR_DEVICE_ERROR;
    }
    CheckModified(PKI_FILE_INDEX);
    rv = m_Change.Begin();
    if (rv != CKR_OK)
        return rv;
    if ((rv = im_UnreadRefused(bPublic)) != CKR_OK)
        return rv;

    const uint16_t old16 = static_cast<uint16_t>(oldOffset);
    StoreEntry old{0, 0};
    const int entry = UsedEntryAt(m_IndexMirror.GetData(), bPublic, file.blocks, old16, &old);
    if (entry < 0)
        return CKR_OBJECT_HANDLE_INVALID;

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
    m_Change.Place(bPublic, entry, StoreEntry{off16, size16}, block);
    im_RaiseCounter(mirror, file.ulSeen);
    im_RaiseCounter(m_IndexMirror, m_ulIndexSeen);
    file.cache.erase(old16);
    file.cache[off16].assign(block, block + size);
    file.ulFree = file.ulFree + old.size - size;
    file.blocks.erase(old16);
    file.blocks[off16] = BlockRange{off16, size16};
    AddSentinels(file.blocks,
                 static_cast<uint16_t>(bPublic ? m_Header.pubFileSize : m_Header.prvFileSize));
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
