// What the store's files share inside the store: the entry tables of an
// index, what a mirror's counter tells, and an object's class. Only the
// store's own files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cbuddy_format.h"
#include "message_logger.h"
#include "obj.h"
#include "share_memory.h"

namespace buddy_store {

// A lock not had is a read that failed: nothing is taken in, changed or
// written, the call fails as a busy device's, and the next call reads again.
[[nodiscard]] inline CK_RV LockMirror(CShareMemory& mirror)
{
    if (mirror.Lock() == 0)
        return CKR_OK;
    ZR_LOG_ERR("a store mirror's lock was not had within the call's bound: nothing is taken in");
    return CKR_DEVICE_ERROR;
}

// The entry table of that object file in index bytes.
inline StoreEntry* EntryTable(unsigned char* index, bool bPublic)
{
    return reinterpret_cast<StoreEntry*>(index +
                                         (bPublic ? kStorePubTableOffset : kStorePrvTableOffset));
}

inline CK_ULONG EntryCount(bool bPublic) { return bPublic ? kStorePubEntries : kStorePrvEntries; }

// A mirror counts as changed when its counter differs from the value last
// handled, or when nobody has filled or handled it yet.
inline bool Changed(const CShareMemory& mirror, CK_ULONG seen)
{
    uint32_t counter = mirror.GetChangeCounter();
    return counter != seen || (counter == 0 && seen == 0);
}

// A mirror whose counter is still 0 was never filled from the token (every
// fill and every change raises it).
inline bool Filled(const CShareMemory& mirror) { return mirror.GetChangeCounter() != 0; }

// A filled mirror whose counter is still the one this process handled: nothing
// to do, known without the locks. Writers raise the counter after their
// change, so an unchanged counter read now is the answer a check under the
// locks would have given a moment earlier.
inline bool SurelyUnchanged(const CShareMemory& mirror, CK_ULONG seen)
{
    return mirror.IsOpen() && Filled(mirror) && !Changed(mirror, seen);
}

// What this user's processes read of each entry, or nullptr for a mirror
// without it.
inline StoreEntryRead* EntryReads(const CShareMemory& index)
{
    if (!index.GetData() || index.GetSize() < kStoreIndexMirrorSize)
        return nullptr;
    return reinterpret_cast<StoreEntryRead*>(index.GetData() + kStoreIndexFileSize +
                                             kStoreHandleMarksSize + kStoreEntryLivesSize);
}

inline StoreEntryRead& EntryReadOf(StoreEntryRead* reads, bool bPublic, CK_ULONG entry)
{
    return reads[entry + (bPublic ? 0 : kStorePubEntries)];
}

// Some entry of the file lists a block the mirror does not hold as read.
inline bool HasUnread(const CShareMemory& index, bool bPublic)
{
    StoreEntryRead* reads = EntryReads(index);
    for (CK_ULONG i = 0; reads && i < EntryCount(bPublic); ++i)
        if (EntryReadOf(reads, bPublic, i).state != kEntryRead)
            return true;
    return false;
}

inline uint32_t ChangeCountOf(const unsigned char* index)
{
    uint32_t count = 0;
    memcpy(&count, index + offsetof(StoreTokenInfo, changeCount), sizeof count);
    return count;
}

// The token's count is one change past the view's: every writer raises it
// once per change (0 is skipped).
inline bool OneChangeApart(uint32_t seen, uint32_t token)
{
    uint32_t next = seen + 1;
    if (next == 0)
        next = 1;
    return token == next;
}

inline uint64_t BlockHash(const unsigned char* p, CK_ULONG size)
{
    uint64_t h = 14695981039346656037ULL;
    for (CK_ULONG i = 0; i < size; ++i)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

// The entry's block in index bytes as the mirror holds it: its place, id and
// hash; false for a free entry or bytes that name no id.
inline bool BlockIn(const unsigned char* index, const CShareMemory& mirror, bool bPublic,
                    CK_ULONG entry, StoreEntry* place, CK_ULONG* id, uint64_t* hash)
{
    memcpy(place, &EntryTable(const_cast<unsigned char*>(index), bPublic)[entry], sizeof *place);
    const unsigned char* data = mirror.GetData();
    if (!data || place->size == 0 || uint32_t(place->offset) + place->size > mirror.GetSize())
        return false;
    if (!obj_GetObjId(data + place->offset, place->size, id))
        return false;
    *hash = BlockHash(data + place->offset, place->size);
    return true;
}

// An object's class; all ones when it has none.
inline CK_ULONG ClassOf(const CP11ObjBase* obj)
{
    const CP11ObjAttr* a = obj->FindAttr(CKA_CLASS);
    return a && a->Length() ? a->ULONGValue() : ~CK_ULONG(0);
}

}  // namespace buddy_store
