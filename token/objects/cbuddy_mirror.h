// What the store's files share inside the store: the entry tables of an
// index, what a mirror's counter tells, and an object's class. Only the
// store's own files include it.
#pragma once

#include <cstdint>

#include "cbuddy_format.h"
#include "obj.h"
#include "share_memory.h"

namespace buddy_store {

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

// An object's class; all ones when it has none.
inline CK_ULONG ClassOf(const CP11ObjBase* obj)
{
    const CP11ObjAttr* a = obj->FindAttr(CKA_CLASS);
    return a && a->Length() ? a->ULONGValue() : ~CK_ULONG(0);
}

}  // namespace buddy_store
