// The store's loading: the slot's token objects built from the cached blocks
// of the mirrors and kept in step with them.
#include <set>
#include <vector>

#include "cbuddy.h"
#include "cbuddy_mirror.h"
#include "key_registry.h"
#include "message_logger.h"
#include "obj_cert.h"
#include "obj_container.h"
#include "obj_data.h"
#include "obj_keybase.h"
#include "obj_mech.h"
#include "obj_rsaprvkey.h"
#include "slot_services.h"
#include "zr_pkcs11_vendor.h"

using buddy_store::ClassOf;

namespace {

// An object of the class the block names; nullptr when the block names none
// (*rv then tells a damaged block from an unknown class).
CP11ObjBase* NewObjectForBlock(CK_SLOT_ID slotId, const CK_BYTE* block, CK_ULONG size, CK_ULONG cls,
                               CK_RV* rv)
{
    *rv = CKR_OK;
    switch (cls) {
    case CKO_CONTAINER:
        return new CP11Obj_Container(slotId);
    case CKO_DATA:
        return new CP11Obj_Data(slotId);
    case CKO_CERTIFICATE: {
        CK_ULONG type = 0;
        if (!obj_GetAttrValue(block, size, CKA_CERTIFICATE_TYPE, &type)) {
            *rv = CKR_TEMPLATE_INCONSISTENT;
            return nullptr;
        }
        return type == CKC_X_509 ? new CP11Obj_Cert(slotId) : nullptr;
    }
    case CKO_PUBLIC_KEY:
        return new CP11Obj_RSAPubKey(slotId, 0);
    case CKO_PRIVATE_KEY:
        return new CP11Obj_RSAPrvKey(slotId, 0);
    case CKO_SECRET_KEY: {
        CK_ULONG type = 0;
        if (!obj_GetAttrValue(block, size, CKA_KEY_TYPE, &type)) {
            *rv = CKR_TEMPLATE_INCONSISTENT;
            return nullptr;
        }
        // Every registered type comes back as itself, a generic secret key too.
        const SymmetricKeyType* row = FindKeyType(type);
        if (row == nullptr) {
            ZR_LOG("unknown object KeyType: 0x%08X", static_cast<unsigned>(type));
            return nullptr;
        }
        return row->make(slotId);
    }
    case CKO_MECHANISM:
        return new CP11Obj_Mech(slotId);
    default:
        ZR_LOG("unknown object class: 0x%08X", static_cast<unsigned>(cls));
        return nullptr;
    }
}

}  // namespace

// Loading.

CK_RV CBuddyStore::Initialize()
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    return BuildPubInfo(CK_FALSE);
}

CK_RV CBuddyStore::BuildInfo(CK_BBOOL bPublic)
{
    return bPublic ? BuildPubInfo(CK_FALSE) : BuildPrvInfo();
}

void CBuddyStore::OnLogout() { m_Prv.MarkForReload(); }

CK_RV CBuddyStore::CheckUpdate()
{
    ZR_TRACE("CBuddyStireCheckUpdate");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CCallBound bound;  // the refresh's waits within one bound
    CK_RV rv = _RefreshObj();
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT)
        ZR_LOG_ERR("CBuddyStore::CheckUpdate() failed. got 0x%08X", static_cast<unsigned>(rv));
    return rv;
}

CK_RV CBuddyStore::_RefreshObj()
{
    ZR_TRACE("CSlot_RefreshObj");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    if (!ArePubMirrorsOpen()) {
        CK_RV rv = BuildPubInfo(CK_TRUE);
        if (rv != CKR_OK)
            return rv;
        m_Pub.MarkForReload();
        m_Prv.MarkForReload();
    }
    // What the token holds now, whoever changed it; a writer that died
    // halfway left the stamp set too. A view that could not be read is not
    // shown: the call fails, and the next one reads again.
    CK_RV viewRv = im_CheckView(nullptr);
    if (viewRv != CKR_OK)
        return viewRv;
    bool indexChanged = false;
    if ((viewRv = im_TakeIn(PKI_FILE_INDEX, &indexChanged)) != CKR_OK)
        return viewRv;
    if (!IsReady())
        return CKR_TOKEN_NOT_RECOGNIZED;
    bool loggedIn = m_pSlot->IsUserLoggedIn();
    if (loggedIn) {
        viewRv = im_ReadUnread(false);
        if (viewRv != CKR_OK)
            return viewRv;
    }

    std::set<CK_ULONG> ids;
    auto collect = [&ids](const mapObjBlockList& cache, const char* zeroLine) {
        for (const auto& e : cache) {
            CK_ULONG id = 0;
            if (!obj_GetObjId(e.second.data(), e.second.size(), &id)) {
                ZR_LOG_ERR("the objblock must include id.");
                continue;
            }
            if (id == 0) {
                ZR_LOG_ERR("%s", zeroLine);
                continue;
            }
            ids.insert(id);
        }
    };

    // The caches, then the objects with the lives of their entries, all
    // under the index mirror's lock: a lock not had takes nothing in, and
    // what was taken in is built at the next call.
    bool pubChanged = false;
    bool prvChanged = false;
    viewRv = im_TakeIn(PKI_FILE_PUB_STORAGE, &pubChanged);
    if (viewRv == CKR_OK)
        viewRv = im_TakeIn(PKI_FILE_PRV_STORAGE, &prvChanged);
    if (viewRv == CKR_OK && m_IndexMirror.IsOpen())
        viewRv = buddy_store::LockMirror(m_IndexMirror);
    if (viewRv != CKR_OK) {
        if (pubChanged)
            m_Pub.MarkForReload();
        if (prvChanged)
            m_Prv.MarkForReload();
        return viewRv;
    }
    ShareMemoryLockHolder holdIndex(m_IndexMirror.IsOpen() ? &m_IndexMirror : nullptr);

    bool pubRebuilt = false;
    if (pubChanged || m_Pub.NeedsReload()) {
        m_Pub.Reloaded();
        pubRebuilt = true;
        collect(m_Pub.cache, "assert here, ulId=0");
    }
    bool prvRebuilt = false;
    ZR_LOG_ERR("NOW will to private --()=%d - %d -%d \n", loggedIn ? 1 : 0, prvChanged ? 1 : 0,
               m_Prv.NeedsReload() ? 1 : 0);
    if (loggedIn && (prvChanged || m_Prv.NeedsReload())) {
        ZR_LOG_ERR("private ---- isUser   PKI_FILE_PRV_STORAGE ========= \n");
        m_Prv.Reloaded();
        prvRebuilt = true;
        collect(m_Prv.cache, "ulId should not be 0");
    }

    // Objects whose blocks are gone.
    CP11ObjMap& objects = m_pSlot->GetObjectMap();
    for (auto it = objects.begin(); it != objects.end();) {
        CP11ObjBase* obj = it->second;
        bool rebuilt = obj && obj->IsOnToken() && (obj->IsPrivate() ? prvRebuilt : pubRebuilt);
        if (rebuilt && !ids.count(it->first)) {
            delete obj;
            it = objects.erase(it);
        } else {
            ++it;
        }
    }

    CK_RV rv = CKR_OK;
    if (pubRebuilt)
        rv = im_LoadFileObjects(true);
    if (rv == CKR_OK && prvRebuilt)
        rv = im_LoadFileObjects(false);
    return rv;
}

namespace {

// A block that cannot be loaded is set aside: it stays on the token, and
// every other object of the file loads.
void SetAside(StoreFile& file, CK_ULONG id, uint16_t offset, const char* why)
{
    ZR_LOG_ERR("object block at offset 0x%X (id 0x%lX) set aside: %s", offset,
               static_cast<unsigned long>(id), why);
    if (id != 0)
        file.setAside.insert(id);
}

}  // namespace

CK_RV CBuddyStore::im_LoadFileObjects(bool bPublic)
{
    im_File(bPublic).setAside.clear();
    // Containers first: a certificate takes its container name from the
    // container that lists it while it loads.
    const mapObjBlockList cache = im_File(bPublic).cache;
    for (bool containerPass : {true, false})
        for (const auto& e : cache)
            im_LoadBlock(bPublic, e.first, e.second, containerPass);
    return CKR_OK;
}

void CBuddyStore::im_LoadBlock(bool bPublic, uint16_t offset, const std::vector<CK_BYTE>& bytes,
                               bool containerPass)
{
    const CK_BYTE* block = bytes.data();
    const CK_ULONG size = bytes.size();
    CK_ULONG id = 0;
    const bool hasId = obj_GetObjId(block, size, &id);
    CK_ULONG cls = 0;
    if (!obj_GetAttrValue(block, size, CKA_CLASS, &cls)) {
        if (containerPass)
            SetAside(im_File(bPublic), hasId ? id : 0, offset, "no class");
        return;
    }
    if ((cls == CKO_CONTAINER) != containerPass)
        return;
    if (!hasId)
        return;
    if (id == 0) {
        ZR_LOG_ERR("0==ulId");
        return;
    }

    CP11ObjMap& objects = m_pSlot->GetObjectMap();
    auto found = objects.find(id);
    if (found != objects.end()) {
        CP11ObjBase* obj = found->second;
        if (obj && ClassOf(obj) == cls) {
            im_ReloadObject(obj, bPublic, offset, block, size);
            return;
        }
        delete obj;
        objects.erase(found);
    }
    im_NewObject(bPublic, offset, block, size, cls, id);
}

void CBuddyStore::im_ReloadObject(CP11ObjBase* obj, bool bPublic, uint16_t offset,
                                  const CK_BYTE* block, CK_ULONG size)
{
    // A malformed block changes nothing of the object, nor where the
    // object's block is.
    if (obj->LoadUpdateObject(bPublic, block, size) != CKR_OK) {
        SetAside(im_File(bPublic), 0, offset, "malformed, another block has its id");
        return;
    }
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
    if (path)
        path->SetOffset(offset);
    else
        obj->SetPath(new CBuddyPath(offset, size));
    im_EntryLifeLocked(obj, bPublic, offset);
}

void CBuddyStore::im_NewObject(bool bPublic, uint16_t offset, const CK_BYTE* block, CK_ULONG size,
                               CK_ULONG cls, CK_ULONG id)
{
    StoreFile& file = im_File(bPublic);
    CK_RV rv = CKR_OK;
    CP11ObjBase* obj = NewObjectForBlock(m_pSlot->GetSlotId(), block, size, cls, &rv);
    if (!obj) {
        if (rv != CKR_OK)
            SetAside(file, id, offset, "its class lacks a type");
        return;
    }
    rv = obj->LoadDefaultTemplate();
    if (rv == CKR_OK)
        rv = obj->LoadUpdateObject(bPublic, block, size);
    CKeyObject* key = dynamic_cast<CKeyObject*>(obj);
    if (rv == CKR_OK && key != nullptr)
        rv = key->EnsureGenMechanism();
    if (rv != CKR_OK || obj->GetHandle() == 0) {
        delete obj;
        SetAside(file, id, offset, "malformed");
        return;
    }
    obj->SetPath(new CBuddyPath(offset, size));
    im_EntryLifeLocked(obj, bPublic, offset);
    if (!m_pSlot->GetObjectMap().emplace(obj->GetHandle(), obj).second) {
        delete obj;
        SetAside(file, 0, offset, "its id is taken");
    }
}
