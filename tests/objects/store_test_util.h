// Helpers of the object-store tests: a store whose inner state the tests can
// see (LoadIndex loads the index mirror alone, for a store without a slot),
// and the name of a slot's mirror.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "product_profile.h"

namespace storetest {

inline std::string MirrorName(CK_SLOT_ID slotId, CK_ULONG kind)
{
    char name[96];
    snprintf(name, sizeof name, "%s_%lX_%lX", GetProductProfile().ipcNamePrefix, slotId, kind);
    return name;
}

inline std::string SlotManagerBlockName()
{
    return std::string(GetProductProfile().ipcNamePrefix) + "_slotmgr";
}

// CBuddyStore with its inner state open to the tests.
class HeaderStore : public CBuddyStore {
public:
    HeaderStore(CTokenBase* token, CSlot* slot) : CBuddyStore(token, slot, CK_TRUE) {}

    // Creates the slot's index mirror and fills it from the token's index file,
    // then takes the header copy from it. Returns the first failure.
    CK_RV LoadIndex(CK_SLOT_ID slotId)
    {
        if (!m_mgr.IsOpen() &&
            CShareMemory_Create(&m_mgr, SlotManagerBlockName().c_str(), 4096) != 0)
            return CKR_HOST_MEMORY;
        CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
        CK_ULONG size = 0;
        CK_RV rv = m_pToken->cmdGetFileSize(fileId, &size);
        if (rv != CKR_OK)
            return rv;
        if (CShareMemory_Create(&m_IndexMirror, MirrorName(slotId, PKI_FILE_INDEX).c_str(),
                                static_cast<uint32_t>(size)) != 0)
            return CKR_HOST_MEMORY;
        rv = m_pToken->cmdReadBinary(fileId, m_IndexMirror.GetData(), 0, size);
        if (rv != CKR_OK)
            return rv;
        // Filled, as a load leaves it, and handled by this store.
        m_ulIndexSeen = m_IndexMirror.IncChangeCounter();
        memcpy(&m_Header, m_IndexMirror.GetData(), sizeof m_Header);
        return BuildP11TokenInfo(CK_FALSE);
    }

    StoreTokenInfo& Header() { return m_Header; }
    CShareMemory& IndexMirror() { return m_IndexMirror; }
    CShareMemory& PubMirror() { return m_Pub.mirror; }
    CShareMemory& PrvMirror() { return m_Prv.mirror; }
    BlockRangeMap& Blocks(bool pub) { return im_File(pub).blocks; }
    CK_ULONG FreeBytes(bool pub) const { return (pub ? m_Pub : m_Prv).ulFree; }
    CK_TOKEN_INFO& TokenInfo() { return m_TokenInfo; }
    BlockRangeMap& PubDirty() { return m_Pub.dirty; }
    BlockRangeMap& PrvDirty() { return m_Prv.dirty; }
    CK_BBOOL& HeaderDirty() { return m_bHeaderDirty; }
    CK_BBOOL& PubTableDirty() { return m_Pub.bTableDirty; }
    CK_BBOOL& PrvTableDirty() { return m_Prv.bTableDirty; }
    void SetFree(CK_ULONG pub, CK_ULONG prv)
    {
        m_Pub.ulFree = pub;
        m_Prv.ulFree = prv;
    }

private:
    CShareMemory m_mgr;
};

}  // namespace storetest
