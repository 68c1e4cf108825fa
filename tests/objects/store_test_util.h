// Helpers of the object-store tests: a store whose inner state the tests can
// see (LoadIndex loads the index mirror alone, for a store without a slot),
// the name of a slot's mirror, and one process's view of a token with the
// slot's objects.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "slot_doubles.h"
#include "file_token.h"
#include "obj_data.h"
#include "product_profile.h"

namespace storetest {

inline std::string MirrorName(CK_SLOT_ID slotId, CK_ULONG kind)
{
    char name[96];
    snprintf(name, sizeof name, "%s_%lX_%lX", IpcNamePrefix().c_str(), slotId, kind);
    return name;
}

inline std::string SlotManagerBlockName() { return IpcObjectName("_slotmgr"); }

// CBuddyStore with its inner state open to the tests.
class HeaderStore : public CBuddyStore {
public:
    HeaderStore(CTokenBase* token, zr_test::SlotDouble* slot) : CBuddyStore(token, slot, CK_TRUE) {}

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
        // Made as a load makes it: the index, then the marks of the handles.
        const CK_ULONG mirrorSize = size < kStoreIndexFileSize ? size : kStoreIndexMirrorSize;
        if (CShareMemory_Create(&m_IndexMirror, MirrorName(slotId, PKI_FILE_INDEX).c_str(),
                                static_cast<uint32_t>(mirrorSize)) != 0)
            return CKR_HOST_MEMORY;
        rv = m_pToken->cmdReadBinary(fileId, m_IndexMirror.GetData(), 0,
                                     std::min(size, kStoreIndexFileSize));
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
    // Whether the header is still to be written by the store's change; set
    // to make the header part of it.
    struct HeaderFlag {
        CStoreChange& change;
        operator bool() const { return change.HasHeader(); }
        HeaderFlag& operator=(bool pending)
        {
            if (pending)
                change.MarkHeader();
            else
                change.ClearHeader();
            return *this;
        }
    };
    HeaderFlag HeaderDirty() { return HeaderFlag{m_Change}; }
    CStoreChange::State ChangeState() const { return m_Change.GetState(); }
    void SetFree(CK_ULONG pub, CK_ULONG prv)
    {
        m_Pub.ulFree = pub;
        m_Prv.ulFree = prv;
    }

private:
    CShareMemory m_mgr;
};

// One process's view of a token: its slot (with the store registered, so
// that loaded keys find their token) and its store. Views of one token share
// the token, as processes do; the slot's objects go with the view.
struct SlotView {
    explicit SlotView(InitToken& t, CK_SLOT_ID slotId = 1) : token(t), slot(slotId)
    {
        store.reset(new HeaderStore(&token, &slot));
        zr_test::StateOf(&slot).store = store.get();
        zr_test::StateOf(&slot).token = &token;
        zr_test::RegisterSlot(&slot);
    }
    ~SlotView()
    {
        for (auto& e : Objects())
            delete e.second;
        Objects().clear();
    }
    CP11ObjMap& Objects() { return zr_test::StateOf(&slot).objects; }

    // Loads the store as a slot does: the public part, the private part when
    // a user is logged in, then the slot's objects. The first failure.
    CK_RV Load(bool loggedIn = true)
    {
        zr_test::StateOf(&slot).userLoggedIn = loggedIn;
        CK_RV rv = store->Initialize();
        if (rv == CKR_OK)
            rv = store->OpenPrvMirror();
        if (rv == CKR_OK && loggedIn)
            rv = store->BuildInfo(CK_FALSE);
        return rv == CKR_OK ? store->CheckUpdate() : rv;
    }
    // Gives the object its handle and puts it into the slot, as the engine does.
    bool Listed(CP11ObjBase* obj) { return slot._AddObjToList(obj); }

    InitToken& token;
    zr_test::SlotDouble slot;
    std::unique_ptr<HeaderStore> store;
};

// A test on a token whose device lock is open, as a bound slot's is: its
// change stamp moves with every change, as the engine's does.
template <typename Token>
class StampedTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CShareMemory_Create(&mgr, SlotManagerBlockName().c_str(), 4096), 0);
        WriteTokenHeader(token.files[kIndexFile], 0x300, 0x100, 0);
        ASSERT_EQ(token.ConnectToken_Linux(), CKR_OK);
    }
    void TearDown() override
    {
        token.DisConnectToken_Linux();
        zr_test::ResetSlotDoubles();
        mgr.Destroy();
    }

    CShareMemory mgr;
    Token token;
};

template <typename Obj>
Obj* TokenObject(Obj* obj, bool priv)
{
    EXPECT_EQ(obj->LoadDefaultTemplate(), CKR_OK);
    CK_BBOOL t = CK_TRUE, p = priv ? CK_TRUE : CK_FALSE;
    EXPECT_EQ(obj->SetAttr(CKA_TOKEN, &t, 1), CKR_OK);
    EXPECT_EQ(obj->SetAttr(CKA_PRIVATE, &p, 1), CKR_OK);
    return obj;
}

// The objects of slot 1: an RSA key of the container of that name, a data object.
template <typename Key>
Key* KeyIn(const char* name, bool priv)
{
    Key* key = TokenObject(new Key(1, 0xFF), priv);
    EXPECT_EQ(key->SetAttr(CKA_CONTAINER_NAME, name, strlen(name) + 1), CKR_OK);
    CK_KEY_TYPE rsa = CKK_RSA;
    EXPECT_EQ(key->SetAttr(CKA_KEY_TYPE, &rsa, sizeof rsa), CKR_OK);
    return key;
}

inline CP11Obj_Data* DataObject(const Bytes& label, const Bytes& value, bool priv)
{
    CP11Obj_Data* d = TokenObject(new CP11Obj_Data(1), priv);
    EXPECT_EQ(d->SetAttr(CKA_LABEL, label.data(), label.size()), CKR_OK);
    EXPECT_EQ(d->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
    return d;
}

}  // namespace storetest
