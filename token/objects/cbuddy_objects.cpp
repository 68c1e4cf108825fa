// The store's objects: objects stored, changed and destroyed together with
// their containers, and the whole operations the engine asks for.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <typeinfo>
#include <vector>

#include "cbuddy.h"
#include "cbuddy_mirror.h"
#include "message_logger.h"
#include "obj_attr_read.h"
#include "obj_cert.h"
#include "obj_container.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "product_profile.h"
#include "slot_services.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "zr_build_settings.h"
#include "zr_pkcs11_vendor.h"

using buddy_store::ClassOf;

namespace {

// Labels of the two bookkeeping data objects, with their terminating zero.
const CK_BYTE kCertSlotTableLabel[9] = {'3', 'A', 'E', 'B', 'A', 'B', '2', '5', 0};
const CK_BYTE kCertRecordListLabel[9] = {'3', 'A', 'E', 'B', 'A', 'B', '2', '6', 0};
const CK_ULONG kLabelLen = sizeof kCertSlotTableLabel;

// The slot table's value holds at most 800 bytes, read as 80-byte records (ten of them), and each
// record in the record list starts with a 30-byte head.
const CK_ULONG kCertSlotTableSize = 800;
const CK_ULONG kCertSlotRecord = 80;
const CK_ULONG kCertRecordHead = 30;

// Selects which block routine stores or moves an object: the plain one, or one of the two
// bookkeeping variants.
enum Bookkeeping { kNoBookkeeping = 0, kCertSlotTable = 1, kCertRecordList = 2 };

// Compares only the first kLabelLen bytes, terminating zero included, so a longer label matches
// only when its ninth byte is zero; a missing or shorter label never matches.
bool HasLabel(const CP11ObjBase* obj, const CK_BYTE* label)
{
    const CP11ObjAttr* a = obj->FindAttr(CKA_LABEL);
    return a && a->Length() >= kLabelLen && memcmp(a->Value(), label, kLabelLen) == 0;
}

// Only CKO_DATA objects can be bookkeeping; any other class with the same label counts as an
// ordinary object.
Bookkeeping BookkeepingOf(const CP11ObjBase* obj)
{
    if (ClassOf(obj) != CKO_DATA)
        return kNoBookkeeping;
    if (HasLabel(obj, kCertSlotTableLabel))
        return kCertSlotTable;
    if (HasLabel(obj, kCertRecordListLabel))
        return kCertRecordList;
    return kNoBookkeeping;
}

// The classes that must name a container and are filed into one of its places; all others are
// stored without a container.
bool IsFiledClass(CK_ULONG cls)
{
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// The text of a name attribute: its bytes up to the first NUL.
std::string NameText(const CP11ObjAttr* a)
{
    const char* p = reinterpret_cast<const char*>(a->Value());
    // strnlen is bounded by the attribute's length, so a value without any NUL yields all its
    // bytes.
    return std::string(p, strnlen(p, a->Length()));
}

// Reads a little-endian 16-bit field: bytes 0x34, 0x12 give 0x1234.
uint16_t U16At(const CK_BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Storing objects.

CK_RV CBuddyStore::_AddObjToMemory(CP11ObjBase* obj)
{
    ZR_TRACE("CSlot_AddObjToMemory");
    // Only token objects with a nonzero handle get a block; session objects are refused with
    // CKR_ARGUMENTS_BAD.
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!obj || !obj->IsOnToken() || obj->GetHandle() == 0)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    if (!obj->GetObjBlock(&block, &size, 0))
        return CKR_GENERAL_ERROR;
    // Private objects go to the non-public area, and every later call on the same block must pass
    // the same flag.
    CK_BBOOL bPublic = obj->IsPrivate() ? CK_FALSE : CK_TRUE;
    CK_ULONG offset = 0;
    CK_RV rv;
    // The two bookkeeping objects are stored with their own block routines, everything else with
    // AddObjBlock.
    switch (BookkeepingOf(obj)) {
    case kCertSlotTable:
        rv = AddObjBlock_ext_old(bPublic, block, size, &offset);
        break;
    case kCertRecordList:
        rv = AddObjBlock_ext(bPublic, block, size, &offset);
        break;
    default:
        rv = AddObjBlock(bPublic, block, size, &offset);
        break;
    }
    // On success the object remembers where its block lies and how long it is; later updates and
    // deletes of the block start from this path.
    if (rv == CKR_OK) {
        obj->SetPath(new CBuddyPath(offset, size));
        rv = im_SetEntryLife(obj, bPublic, offset);
    }
    return rv;
}

CK_RV CBuddyStore::AddObj(CP11ObjBase* obj) { return im_AddObj(obj, false); }
CK_RV CBuddyStore::AddObj_ext(CP11ObjBase* obj) { return im_AddObj(obj, true); }

CK_RV CBuddyStore::im_AddObj(CP11ObjBase* obj, bool ext)
{
    // The public entry passes its result through m_Change.Refuse, while the im_ variants do the
    // work and can be combined inside one operation.
    return m_Change.Refuse(im_AddObjPlaced(obj, ext));
}

CK_RV CBuddyStore::im_PlaceObj(CP11ObjBase* obj, bool ext, Filing* filing)
{
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    // Key and certificate objects build their container data before any checks, so a template
    // rejected below has still gone through BuildContainer.
    CK_RV rv = BuildContainer(obj);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG cls = ClassOf(obj);

    // For keys and certificates, work out the container place now, before the block is stored, so
    // a bad template fails without touching the store.
    filing->filed = IsFiledClass(cls);
    if (filing->filed) {
        const CP11ObjAttr* nameAttr = obj->FindAttr(CKA_CONTAINER_NAME);
        if (!nameAttr || nameAttr->Length() == 0)
            return CKR_TEMPLATE_INCONSISTENT;
        const std::string nameText = NameText(nameAttr);
        RSAObjIndexInCtn index = RSA_INVALID_OBJ_INDEX_INCTN;

        // In the ext path a certificate's CKA_ID picks its place: with container name "abc", an ID
        // starting "abc1" selects the exchange-certificate place, one starting "abc2" the signing
        // one, and the loop stops at the first match.
        if (cls == CKO_CERTIFICATE && ext) {
            const CP11ObjAttr* id = obj->FindAttr(CKA_ID);
            if (!id || id->Length() == 0)
                return CKR_TEMPLATE_INCONSISTENT;
            for (int digit = 1; digit <= 2 && index == RSA_INVALID_OBJ_INDEX_INCTN; ++digit) {
                std::string t = nameText + std::to_string(digit);
                if (id->Length() >= t.size() && memcmp(id->Value(), t.data(), t.size()) == 0)
                    index = digit == 1 ? RSA_EXCH_CERT_INCTN : RSA_SIGN_CERT_INCTN;
            }
        }
        // No place yet: either the certificate was not added through the ext path or its ID
        // matched neither digit.
        if (cls == CKO_CERTIFICATE && index == RSA_INVALID_OBJ_INDEX_INCTN) {
            // A certificate whose identifier names no place (any client's own
            // CKA_ID) goes beside its key pair in the container, else to the
            // exchange place.
            CP11Obj_Cert* cert = dynamic_cast<CP11Obj_Cert*>(obj);
            CK_ULONG has = cert ? cert->HasKeyInContainer() : 0;
            // HasKeyInContainer's nonzero result is used directly as the place index; zero falls
            // back to the exchange place.
            index = static_cast<RSAObjIndexInCtn>(has ? has : CK_ULONG{RSA_EXCH_CERT_INCTN});
        } else if (cls != CKO_CERTIFICATE) {
            CP11AsymKeyObj* key = dynamic_cast<CP11AsymKeyObj*>(obj);
            CK_ULONG usage = key ? key->GetKeyUsageType() : 0;
            // A key with no usage type gets the exchange place for its class, public or private.
            if (usage == 0)
                usage = cls == CKO_PRIVATE_KEY ? RSA_EXCH_PRVKEY_INCTN : RSA_EXCH_PUBKEY_INCTN;
            index = static_cast<RSAObjIndexInCtn>(usage);
        }
        // The check relies on the enum values running from the exchange public key to the signing
        // certificate, so any other index refuses the template.
        if (index < RSA_EXCH_PUBKEY_INCTN || index > RSA_SIGN_CERT_INCTN)
            return CKR_TEMPLATE_INCONSISTENT;
        filing->index = static_cast<CK_BYTE>(index);
        // filing->name points into the object's own attribute, so the Filing is only valid while
        // the object and that attribute remain unchanged.
        filing->name = nameAttr;
        filing->nameText = nameText;
    }

    // Storing happens only after the filing is fully known; a store failure raises a write-error
    // event for the object's class.
    rv = _AddObjToMemory(obj);
    if (rv != CKR_OK)
        SlotEventScope failed(m_pSlot->GetSlotId(), HV_EVENT_WRITE_ERR, cls, std::string(),
                              std::string(), 0);
    return rv;
}

CK_RV CBuddyStore::im_FileObj(CP11ObjBase* obj, const Filing& filing)
{
    // Objects of classes that need no container are already complete once stored.
    if (!filing.filed)
        return CKR_OK;
    // Looked up only now: a key of the same change may have made it.
    CP11Obj_Container* container = m_pSlot->GetContainer(filing.nameText);
    // The object may go into an existing container or cause a new one to be made; on failure its
    // block is deleted and its path cleared, so no stored block stays without its container entry.
    CK_RV rv = im_FileIntoContainer(obj, container, filing.index, filing.name);
    if (rv != CKR_OK) {
        CBuddyPath* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
        if (path)
            DeleteObjBlock(obj->IsPrivate() ? CK_FALSE : CK_TRUE, path->GetOffset());
        obj->SetPath(nullptr);
    }
    return rv;
}

CK_RV CBuddyStore::im_FlushCreated(const std::vector<CP11ObjBase*>& objs)
{
    const CK_SLOT_ID slotId = m_pSlot->GetSlotId();
    // objs must not be empty; the class of the first object labels the write events for the whole
    // flush.
    const CK_ULONG cls = ClassOf(objs.front());
    CK_RV rv = CKR_OK;
    {
        // The scope receives rv's address and closes before the create events, so it reports on
        // the flush's final result.
        SlotEventScope scope(slotId, HV_EVENT_WRITE_BEGIN, cls, &rv, HV_EVENT_WRITE_END, cls,
                             HV_EVENT_WRITE_ERR, cls, std::string(), std::string(), 0);
        rv = FlushDirtyMemToToken();
        if (rv != CKR_OK)
            ZR_LOG_ERR("can not flush dirty memory to token. rv = %x", static_cast<unsigned>(rv));
    }
    // Create events, one per object, are raised only after the token has taken the whole flush.
    if (rv == CKR_OK)
        for (CP11ObjBase* obj : objs)
            SlotEventScope created(slotId, HV_EVENT_OBJ_CREATE, obj->GetHandle(), std::string(),
                                   std::string(), 0);
    return rv;
}

CK_RV CBuddyStore::im_AddObjPlaced(CP11ObjBase* obj, bool ext)
{
    ZR_TRACE(ext ? "AddObj_ext" : "AddObj");
    // The object is placed first and filed into its container only then, so
    // that no container lists a handle that was never stored.
    Filing filing;
    CK_RV rv = im_PlaceObj(obj, ext, &filing);
    if (rv == CKR_OK)
        rv = im_FileObj(obj, filing);
    // The ext path never flushes here; its caller flushes with FlushDirtyMemToToken_ext once the
    // object is filed.
    if (rv != CKR_OK || ext)
        return rv;
    return im_FlushCreated({obj});
}

CK_RV CBuddyStore::im_FileIntoContainer(CP11ObjBase* obj, CP11Obj_Container* container,
                                        CK_BYTE index, const CP11ObjAttr* name)
{
    CK_RV rv;
    if (container) {
        // The slot's previous handle is kept so that memory can be put back when the container's
        // block cannot be rewritten.
        const CK_ULONG was = container->GetCtnObjID(index);
        rv = container->SetCtnObjID(index, obj->GetHandle());
        if (rv != CKR_OK)
            return rv;
        rv = UpdateObj(container);
        if (rv != CKR_OK)
            container->SetCtnObjID(index, was);
        return rv;
    }

    // A new container, placed with the object's handle in it already.
    container = new CP11Obj_Container(m_pSlot->GetSlotId());
    // The value holds one 4-byte handle per place, place 1 at bytes 0 to 3; for index 3 the handle
    // goes to bytes 8 to 11, copied in host byte order and cut to 32 bits.
    CK_BYTE value[CONTAINER_VALUE_LEN] = {0};
    uint32_t handle = static_cast<uint32_t>(obj->GetHandle());
    memcpy(value + (index - 1) * 4, &handle, 4);
    rv = container->LoadDefaultTemplate();
    if (rv == CKR_OK)
        rv = container->SetAttr(CKA_VALUE, value, sizeof value);
    if (rv == CKR_OK)
        rv = container->SetAttr(CKA_CONTAINER_NAME, name->Value(), name->Length());
    if (rv != CKR_OK) {
        delete container;
        return rv;
    }
    // Every failure frees the new container, and it is removed from the object map again if it was
    // already listed there.
    if (!m_pSlot->_AddObjToList(container)) {
        delete container;
        return CKR_GENERAL_ERROR;
    }
    rv = _AddObjToMemory(container);
    if (rv != CKR_OK) {
        m_pSlot->GetObjectMap().erase(container->GetHandle());
        delete container;
    }
    return rv;
}

CK_RV CBuddyStore::AddKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey)
{
    return m_Change.Refuse(im_AddKeyPair(pubKey, prvKey));
}

CK_RV CBuddyStore::im_AddKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey)
{
    ZR_TRACE("AddKeyPair");
    if (!pubKey || !prvKey)
        return CKR_ARGUMENTS_BAD;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    std::vector<CP11ObjBase*> keys;
    // Session keys are skipped; with two session keys the call succeeds without writing anything.
    for (CP11ObjBase* key : {pubKey, prvKey})
        if (key->IsOnToken())
            keys.push_back(key);
    if (keys.empty())
        return CKR_OK;
    // One change for the pair: a refusal then leaves neither key on the token.
    // Both keys are placed before either is filed, so that their entries reach
    // the token before the container's that lists them.
    Filing filings[2];
    for (size_t i = 0; i < keys.size(); ++i) {
        CK_RV rv = im_PlaceObj(keys[i], false, &filings[i]);
        if (rv != CKR_OK)
            return rv;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        CK_RV rv = im_FileObj(keys[i], filings[i]);
        if (rv != CKR_OK)
            return rv;
    }
    // The change is told how many objects it covers before the single flush for the whole pair.
    m_Change.AnswerBy(keys.size());
    return im_FlushCreated(keys);
}

CK_RV CBuddyStore::CreateContainer(CP11ObjBase* container)
{
    return m_Change.Refuse(im_CreateContainer(container));
}

CK_RV CBuddyStore::im_CreateContainer(CP11ObjBase* container)
{
    // A container is stored and flushed at once, with no building or filing of its own.
    CK_RV rv = _AddObjToMemory(container);
    if (rv != CKR_OK)
        return rv;
    rv = FlushDirtyMemToToken();
    if (rv != CKR_OK) {
        ZR_LOG_ERR("CreateContainer_FlushDirtyMemToToken return 0x%08X", static_cast<unsigned>(rv));
        return rv;
    }
    // Without a slot the create event is raised with slot id 0.
    SlotEventScope created(m_pSlot ? m_pSlot->GetSlotId() : 0, HV_EVENT_OBJ_CREATE,
                           container->GetHandle(), std::string(), std::string(), 0);
    return CKR_OK;
}

CK_RV CBuddyStore::BuildContainer(CP11ObjBase* obj)
{
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    // typeid matches exact types only, so a subclass of these key or certificate types builds no
    // container data here.
    const std::type_info& type = typeid(*obj);
    if (type == typeid(CP11Obj_RSAPrvKey) || type == typeid(CP11Obj_RSAPubKey))
        return static_cast<CP11AsymKeyObj*>(obj)->BuildContainer(0);
    if (type == typeid(CP11Obj_Cert))
        return static_cast<CP11Obj_Cert*>(obj)->BuildContainer(0);
    return CKR_OK;
}

// Changing and destroying objects.

CK_RV CBuddyStore::UpdateObj(CP11ObjBase* obj) { return im_UpdateObj(obj, kNoBookkeeping); }

CK_RV CBuddyStore::UpdateObj_ext(CP11ObjBase* obj, CK_BBOOL first)
{
    // first selects the slot-table variant of the block move, otherwise the record-list variant.
    return im_UpdateObj(obj, first ? kCertSlotTable : kCertRecordList);
}

CK_RV CBuddyStore::im_UpdateObj(CP11ObjBase* obj, int bookkeeping)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    if (!obj->GetObjBlock(&block, &size, 0))
        return CKR_GENERAL_ERROR;
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
    if (!path)
        return CKR_GENERAL_ERROR;
    CK_BBOOL bPublic = obj->IsPrivate() ? CK_FALSE : CK_TRUE;
    CK_ULONG offset = 0;
    // Rewriting a block may move it, so the path takes the new offset only if the move succeeded;
    // on failure the old offset stays in place.
    CK_RV rv = bookkeeping == kNoBookkeeping
                   ? UpdateObjBlock(bPublic, path->GetOffset(), block, size, &offset)
                   : UpdateObjBlock_ext(bPublic, path->GetOffset(), block, size, &offset,
                                        bookkeeping == kCertSlotTable ? CK_TRUE : CK_FALSE);
    if (rv == CKR_OK)
        path->SetOffset(offset);
    return rv;
}

// format must take exactly one unsigned argument, the return code.
CK_RV CBuddyStore::im_FlushLogged(const char* format)
{
    CK_RV rv = FlushDirtyMemToToken();
    if (rv != CKR_OK)
        ZR_LOG_ERR(format, static_cast<unsigned>(rv));
    return rv;
}

CK_RV CBuddyStore::DestroyObject(CP11ObjBase* obj)
{
    return m_Change.Refuse(im_DestroyObject(obj));
}

CK_RV CBuddyStore::im_DestroyObject(CP11ObjBase* obj)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!obj || !m_pSlot)
        return CKR_ARGUMENTS_BAD;
    CP11ObjMap& objects = m_pSlot->GetObjectMap();
    // Only handles listed in the slot's object map can be destroyed.
    if (!objects.count(obj->GetHandle()))
        return CKR_OBJECT_HANDLE_INVALID;
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
    if (!path)
        return CKR_GENERAL_ERROR;
    // The object's block is deleted before its container is touched; a failed delete leaves the
    // container unchanged.
    CK_RV rv = DeleteObjBlock(obj->IsPrivate() ? CK_FALSE : CK_TRUE, path->GetOffset());
    if (rv != CKR_OK)
        return rv;

    CP11Obj_Container* container = m_pSlot->GetContainer(obj->GetHandle());
    // A damaged container may list itself; it is not its own container.
    if (container && container != obj) {
        RSAObjIndexInCtn index = container->GetCtnObjIndex(obj->GetHandle());
        bool moved = false;
        // Clears the object's place in its container; if the container block cannot be rewritten,
        // the place in memory is filled again.
        if (container->SetCtnObjID(index, 0) == CKR_OK) {
            moved = UpdateObj(container) == CKR_OK;
            // Not moved: the container keeps the value its block holds.
            if (!moved)
                container->SetCtnObjID(index, obj->GetHandle());
        }
        // A container left with no objects is removed as well, but only if the map still maps its
        // handle to this same container.
        if (moved && !container->HasObjects()) {
            auto it = objects.find(container->GetHandle());
            if (it == objects.end() || it->second != container)
                return CKR_OBJECT_HANDLE_INVALID;
            CBuddyPath* cpath = dynamic_cast<CBuddyPath*>(container->GetPath());
            if (!cpath)
                return CKR_GENERAL_ERROR;
            // Container blocks are always in the public area, the same as when a new container is
            // created.
            rv = DeleteObjBlock(CK_TRUE, cpath->GetOffset());
            if (rv != CKR_OK)
                return rv;
            objects.erase(it);
            delete container;
        }
    }
    // The flush runs even when no container was involved, so every successful destroy ends with
    // the token written.
    return im_FlushLogged("DestroyObject_FlushDirtyMemToToken return 0x%08X");
}

CK_RV CBuddyStore::DestroyContainer(const char* name, const char* /*text*/)
{
    // The list is emptied before and after, so it only gathers handles deleted by this call.
    m_Change.DeletedHandles().clear();
    CK_RV rv = m_Change.Refuse(im_DestroyContainer(name));
    m_Change.DeletedHandles().clear();
    return rv;
}

CK_RV CBuddyStore::im_DestroyContainer(const char* name)
{
    if (!name)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    CP11Obj_Container* container = m_pSlot->GetContainer(std::string(name));
    // An unknown name is not an error: there is nothing to destroy.
    if (!container)
        return CKR_OK;
    CP11ObjMap& objects = m_pSlot->GetObjectMap();
    auto it = objects.find(container->GetHandle());
    if (it == objects.end() || it->second != container)
        return CKR_OBJECT_HANDLE_INVALID;

    // Private keys, public keys, then certificates.
    const RSAObjIndexInCtn order[] = {RSA_EXCH_PRVKEY_INCTN, RSA_SIGN_PRVKEY_INCTN,
                                      RSA_EXCH_PUBKEY_INCTN, RSA_SIGN_PUBKEY_INCTN,
                                      RSA_EXCH_CERT_INCTN,   RSA_SIGN_CERT_INCTN};
    // Any failure stops the walk; objects deleted before it are already gone from memory and their
    // handles stay in the list.
    for (RSAObjIndexInCtn index : order) {
        CK_RV rv = DeleteContainerObjs(container, index);
        if (rv != CKR_OK)
            return rv;
    }
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(container->GetPath());
    if (!path)
        return CKR_GENERAL_ERROR;
    CK_RV rv = DeleteObjBlock(CK_TRUE, path->GetOffset());
    if (rv != CKR_OK)
        return rv;
    const CK_OBJECT_HANDLE handle = container->GetHandle();
    objects.erase(handle);

    // The container object is freed whether or not the flush succeeds, since it has already left
    // the map.
    rv = FlushDirtyMemToToken();
    delete container;
    if (rv != CKR_OK) {
        ZR_LOG_ERR("DestroyContainer_FlushDirtyMemToToken return 0x%08X",
                   static_cast<unsigned>(rv));
        return rv;
    }
    // The container's handle is added last, so delete events come in order: its objects first,
    // then the container.
    m_Change.DeletedHandles().push_back(handle);
    for (CK_OBJECT_HANDLE h : m_Change.DeletedHandles())
        SlotEventScope deleted(m_pSlot->GetSlotId(), HV_EVENT_OBJ_DELETE, h, std::string(),
                               std::string(), 0);
    return CKR_OK;
}

// Whether a container other than this one lists the handle.
static bool ListedElsewhere(const CP11ObjMap& objects, const CP11Obj_Container* container,
                            CK_ULONG handle)
{
    // Checks every object in the slot, so the cost grows with the slot's size.
    for (const auto& e : objects) {
        const CP11Obj_Container* other = dynamic_cast<const CP11Obj_Container*>(e.second);
        if (other && other != container &&
            other->GetCtnObjIndex(handle) != RSA_INVALID_OBJ_INDEX_INCTN)
            return true;
    }
    return false;
}

// The first token object of the slot with that bookkeeping label.
static CP11ObjBase* FindBookkeeping(CP11ObjMap& objects, const CK_BYTE* label)
{
    // Takes the first match in map order and, unlike BookkeepingOf, does not check the object's
    // class.
    for (const auto& e : objects) {
        CP11ObjBase* obj = e.second;
        if (obj && obj->IsOnToken() && HasLabel(obj, label))
            return obj;
    }
    return nullptr;
}

// Where the record of the certificate value at valueOffset lies in the record
// list v, and its length; false when none does. A record that would reach
// beyond the value ends the walk.
static bool FindCertRecord(const std::vector<CK_BYTE>& v, CK_ULONG valueOffset, CK_ULONG valueLen,
                           CK_ULONG* at, CK_ULONG* len)
{
    CK_ULONG pos = 0;
    while (pos < v.size()) {
        if (pos + kCertRecordHead > v.size())
            return false;
        const CK_BYTE* head = &v[pos];
        // A record is its 30-byte head plus three lengths at head bytes 24, 26 and 28; lengths
        // 100, 10 and 5 give a 145-byte record.
        CK_ULONG recLen = kCertRecordHead + U16At(head + 24) + U16At(head + 26) + U16At(head + 28);
        if (pos + recLen > v.size())
            return false;
        // Head bytes 20 and 22 hold the certificate value's position and length that the record
        // belongs to.
        if (U16At(head + 20) == valueOffset && U16At(head + 22) == valueLen) {
            *at = pos;
            *len = recLen;
            return true;
        }
        pos += recLen;
    }
    return false;
}

CK_RV CBuddyStore::im_RemoveCertRecords(CK_ULONG valueOffset, CK_ULONG valueLen)
{
    // The record list is only touched once the slot table has been updated.
    CK_RV rv = im_RemoveFromSlotTable(valueOffset, valueLen);
    if (rv == CKR_OK)
        rv = im_RemoveFromRecordList(valueOffset, valueLen);
    return rv;
}

CK_RV CBuddyStore::im_RemoveFromSlotTable(CK_ULONG valueOffset, CK_ULONG valueLen)
{
    CP11ObjBase* table = FindBookkeeping(m_pSlot->GetObjectMap(), kCertSlotTableLabel);
    const CP11ObjAttr* value = table ? table->FindAttr(CKA_VALUE) : nullptr;
    // A table longer than its ten records is not ours to change.
    if (!value || value->Length() > kCertSlotTableSize)
        return CKR_OK;
    // The value is padded with zeros to the full table size, so the scan can always read whole
    // records; only the first len bytes are written back.
    std::vector<CK_BYTE> buf(kCertSlotTableSize, 0);
    const CK_ULONG len = value->Length();
    if (len)
        memcpy(buf.data(), value->Value(), len);
    for (CK_ULONG r = 0; r + kCertSlotRecord <= kCertSlotTableSize; r += kCertSlotRecord) {
        if (U16At(&buf[r + 4]) == valueOffset && U16At(&buf[r + 6]) == valueLen) {
            // A record is freed by zeroing its first byte.
            buf[r] = 0;
            break;
        }
    }
    const std::vector<CK_BYTE> was(value->Value(), value->Value() + len);
    CK_ATTRIBUTE attr = {CKA_VALUE, buf.data(), len};
    // A value that cannot be set leaves the table as it was, and the certificate is removed all
    // the same.
    if (table->SetAttributeValue(&attr, 1) != CKR_OK)
        return CKR_OK;
    // A table whose block could not be moved keeps the value its block
    // holds; the certificate then stays too.
    CK_RV rv = UpdateObj_ext(table, CK_TRUE);
    if (rv != CKR_OK)
        table->SetAttr(CKA_VALUE, was.data(), was.size());
    return rv;
}

CK_RV CBuddyStore::im_RemoveFromRecordList(CK_ULONG valueOffset, CK_ULONG valueLen)
{
    CP11ObjBase* list = FindBookkeeping(m_pSlot->GetObjectMap(), kCertRecordListLabel);
    const CP11ObjAttr* value = list ? list->FindAttr(CKA_VALUE) : nullptr;
    if (!value || value->Length() == 0)
        return CKR_OK;
    std::vector<CK_BYTE> v(value->Value(), value->Value() + value->Length());
    CK_ULONG pos = 0, recLen = 0;
    if (!FindCertRecord(v, valueOffset, valueLen, &pos, &recLen))
        return CKR_OK;
    const std::vector<CK_BYTE> was = v;
    // The matching record is cut out and later records move up: removing 145 bytes at position 200
    // moves the record that started at 345 to 200.
    v.erase(v.begin() + pos, v.begin() + pos + recLen);
    if (list->SetAttr(CKA_VALUE, v.data(), v.size()) != CKR_OK)
        return CKR_OK;
    CK_RV rv = UpdateObj_ext(list, CK_FALSE);
    if (rv != CKR_OK)
        list->SetAttr(CKA_VALUE, was.data(), was.size());
    return rv;
}

CK_RV CBuddyStore::DeleteContainerObjs(CP11Obj_Container* container, CK_BYTE index)
{
    if (!container || !m_pSlot)
        return CKR_ARGUMENTS_BAD;
    // A zero handle marks an empty place; a handle not found in the map is also skipped.
    CK_ULONG handle = container->GetCtnObjID(index);
    if (handle == 0)
        return CKR_OK;
    CP11ObjMap& objects = m_pSlot->GetObjectMap();
    auto it = objects.find(handle);
    if (it == objects.end() || !it->second)
        return CKR_OK;
    CP11ObjBase* obj = it->second;
    // A container read from the token may list anything: only the keys and
    // certificates of this container go with it, never a container (itself
    // included, which the caller still uses) nor an object that another
    // container lists too.
    const CK_ULONG cls = ClassOf(obj);
    const CP11ObjAttr* name = obj->FindAttr(CKA_CONTAINER_NAME);
    // Names are compared ignoring case.
    if (obj == container || !IsFiledClass(cls) || !name ||
        strcasecmp(NameText(name).c_str(), container->GetContainerName().c_str()) != 0 ||
        ListedElsewhere(objects, container, handle)) {
        ZR_LOG_ERR("container lists object 0x%lX that is not its own",
                   static_cast<unsigned long>(handle));
        return CKR_OK;
    }
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
    if (!obj->IsOnToken() || !path)
        return CKR_GENERAL_ERROR;

    if (cls == CKO_CERTIFICATE) {
        CK_ULONG valueOffset = 0, valueLen = 0;
        // GetObjBlock_ext gives the value's offset within the object's block; adding the block's
        // offset gives the position the records hold, for example 0x20 within a block at 0x400
        // gives 0x420.
        if (!obj->GetObjBlock_ext(&valueOffset, &valueLen))
            return CKR_GENERAL_ERROR;
        CK_RV rv = im_RemoveCertRecords(valueOffset + path->GetOffset(), valueLen);
        if (rv != CKR_OK)
            return rv;
    }

    CK_RV rv = DeleteObjBlock(obj->IsPrivate() ? CK_FALSE : CK_TRUE, path->GetOffset());
    if (rv != CKR_OK)
        return rv;
    // The object is removed from the map and freed only once its block is gone.
    objects.erase(handle);
    delete obj;
    // Announced once the token has the whole change.
    m_Change.DeletedHandles().push_back(handle);
    return CKR_OK;
}

// Whole operations.

// What an operation changed of the slot's objects in memory: each object's
// values and the place of its block before, put back when the token does not
// take the change. An object the store has replaced since holds what the
// token holds already, and is left alone.
class CObjUndo {
public:
    // The slot is used only to check whether a kept object is still the one its handle maps to.
    explicit CObjUndo(CSlotServices* slot) : m_pSlot(slot) {}

    CObjUndo(const CObjUndo&) = delete;
    CObjUndo& operator=(const CObjUndo&) = delete;

    // Sets the object's attributes, keeping what they were.
    CK_RV SetAttrs(CP11ObjBase* obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
    {
        // The entry is added before the set so that SetAttributeValue can save the old values
        // straight into it.
        m_Kept.emplace_back();
        Kept& k = m_Kept.back();
        k.obj = obj;
        k.handle = obj->GetHandle();
        k.path = dynamic_cast<CBuddyPath*>(obj->GetPath());
        k.offset = k.path ? k.path->GetOffset() : 0;
        CK_RV rv = obj->SetAttributeValue(pTemplate, ulCount, &k.values);
        // A refused set changed nothing.
        if (rv != CKR_OK)
            m_Kept.pop_back();
        return rv;
    }

    // Puts back every kept object, the last changed first, and forgets them.
    void PutBack()
    {
        for (auto k = m_Kept.rbegin(); k != m_Kept.rend(); ++k) {
            // Skipped when the handle now maps to another object or to none, and never touched
            // through a pointer the map no longer holds.
            if (!m_pSlot || m_pSlot->FindObject(k->handle) != k->obj)
                continue;
            k->obj->RestoreAttrs(k->values);
            // The old offset is put back only if the object still has the same path object.
            if (k->path && k->obj->GetPath() == k->path)
                k->path->SetOffset(k->offset);
        }
        m_Kept.clear();
    }

    // Keeps what another undo kept, after its own.
    void Take(CObjUndo& other) { m_Kept.splice(m_Kept.end(), other.m_Kept); }

private:
    struct Kept {
        CP11ObjBase* obj = nullptr;
        CK_OBJECT_HANDLE handle = 0;
        CP11AttrSnapshot values;
        CBuddyPath* path = nullptr;
        CK_ULONG offset = 0;
    };
    CSlotServices* m_pSlot;  // not owned
    std::list<Kept> m_Kept;  // a snapshot does not move
};

namespace {

// A label of exactly the bookkeeping label's length, and that label.
bool IsBookLabel(const std::vector<CK_BYTE>& label, const CK_BYTE* which)
{
    // Unlike HasLabel, a longer label does not match.
    return label.size() == kLabelLen && memcmp(label.data(), which, kLabelLen) == 0;
}

}  // namespace

void CBuddyStore::im_Unlist(CP11ObjBase* obj, CK_OBJECT_HANDLE handle)
{
    if (!obj || !m_pSlot)
        return;
    CP11ObjMap& objects = m_pSlot->GetObjectMap();
    auto it = objects.find(handle);
    // The object is only removed from the map, not freed, and only when the handle still maps to
    // this same object.
    if (it != objects.end() && it->second == obj)
        objects.erase(it);
}

CK_RV CBuddyStore::PutNewObj(CP11ObjBase* obj)
{
    CCallBound bound;  // the operation's waits within one bound
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    // The handle is read before the add, so the object can be removed from the map under that
    // handle even after a failed add.
    const CK_OBJECT_HANDLE handle = obj->GetHandle();
    const CK_ULONG cls = ClassOf(obj);
    CK_RV rv;
    // Containers, certificates and bookkeeping objects, and everything else follow three separate
    // store paths.
    if (cls == CKO_CONTAINER) {
        rv = CreateContainer(obj);
    } else if (cls == CKO_CERTIFICATE || BookkeepingOf(obj) != kNoBookkeeping) {
        // Answered only once it is on the token; a flush that failed has
        // taken the change back.
        rv = AddObj_ext(obj);
        if (rv == CKR_OK)
            rv = FlushDirtyMemToToken_ext(handle);
    } else {
        rv = AddObj(obj);
    }
    if (rv != CKR_OK)
        im_Unlist(obj, handle);
    return rv;
}

CK_RV CBuddyStore::PutKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey)
{
    CCallBound bound;  // the operation's waits within one bound
    // A missing key gets handle 0, and im_Unlist ignores null objects.
    const CK_OBJECT_HANDLE pub = pubKey ? pubKey->GetHandle() : 0;
    const CK_OBJECT_HANDLE prv = prvKey ? prvKey->GetHandle() : 0;
    CK_RV rv = AddKeyPair(pubKey, prvKey);
    if (rv != CKR_OK) {
        im_Unlist(pubKey, pub);
        im_Unlist(prvKey, prv);
    }
    return rv;
}

CK_RV CBuddyStore::ChangeObjAttrs(CP11ObjBase* obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    CCallBound bound;  // the operation's waits within one bound
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    // The object's place in its file moves with a written block: it goes
    // back with the values when the token does not take the change.
    CObjUndo undo(m_pSlot);
    // The old values are saved before the set; a refused set returns at once and leaves nothing to
    // put back.
    CK_RV rv = undo.SetAttrs(obj, pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    // Both the rewritten block and the flush must succeed; either failing restores the values and
    // the block offset in memory.
    rv = UpdateObj(obj);
    if (rv == CKR_OK)
        rv = FlushDirtyMemToToken();
    if (rv != CKR_OK)
        undo.PutBack();
    return rv;
}

CK_RV CBuddyStore::RemoveObj(CP11ObjBase* obj, CK_BBOOL withCertRecords)
{
    CCallBound bound;  // the operation's waits within one bound
    if (!obj)
        return CKR_ARGUMENTS_BAD;
    CObjUndo undo(m_pSlot);
    if (withCertRecords) {
        // The records are dropped first and kept in undo, so a failed destroy restores them in
        // memory.
        CK_RV rv = im_DropCertRecords(obj, &undo);
        if (rv != CKR_OK)
            return rv;
    }
    // The records leave with the object's block, in one change.
    CK_RV rv = DestroyObject(obj);
    if (rv != CKR_OK)
        undo.PutBack();
    return rv;
}

CK_RV CBuddyStore::im_SetBookValue(CP11ObjBase* obj, std::vector<CK_BYTE>& value, CK_BBOOL first,
                                   CObjUndo* undo)
{
    // value must stay alive and unchanged until the set has copied it.
    CK_ATTRIBUTE attr = {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
    // A value whose block cannot be moved is put back at once: memory keeps
    // what the token holds.
    CObjUndo one(m_pSlot);
    CK_RV rv = one.SetAttrs(obj, &attr, 1);
    // If the block cannot be moved, the change is undone at once and one becomes empty, so the
    // outer undo gains nothing; if it moves, the outer undo takes the entry so a later failure can
    // still restore it.
    if (rv == CKR_OK && (rv = UpdateObj_ext(obj, first)) != CKR_OK)
        one.PutBack();
    undo->Take(one);
    return rv;
}

CK_RV CBuddyStore::im_DropCertRecords(CP11ObjBase* cert, CObjUndo* undo)
{
    CK_ULONG valueOffset = 0;
    CK_ULONG valueLen = 0;
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(cert->GetPath());
    if (path == nullptr || !m_pSlot || !cert->GetObjBlock_ext(&valueOffset, &valueLen))
        return CKR_GENERAL_ERROR;
    // The position and length are cut to 16 bits, since records store them in 16-bit fields.
    const uint16_t position = static_cast<uint16_t>(valueOffset + path->GetOffset());
    const uint16_t size = static_cast<uint16_t>(valueLen);

    CP11ObjBase* index = nullptr;
    CP11ObjBase* info = nullptr;
    for (const auto& e : m_pSlot->GetObjectMap()) {
        CP11ObjBase* o = e.second;
        // Only token objects named "Data Object" are considered; the record list must also have a
        // value that is not empty.
        if (o == nullptr || !o->IsOnToken() || o->GetObjName() != "Data Object")
            continue;
        const std::vector<CK_BYTE> label = AttrBytes(o, CKA_LABEL);
        if (index == nullptr && IsBookLabel(label, kCertSlotTableLabel))
            index = o;
        else if (info == nullptr && IsBookLabel(label, kCertRecordListLabel) &&
                 !AttrBytes(o, CKA_VALUE).empty())
            info = o;
    }

    if (index != nullptr) {
        // Whole records only, however long or short the value is; a free
        // record is all zero.
        std::vector<CK_BYTE> value = AttrBytes(index, CKA_VALUE);
        // The scan only reads whole records: a 250-byte value is read as 240 bytes, three records,
        // and never past the 800-byte table.
        const CK_ULONG end = std::min<CK_ULONG>(value.size() / kCertSlotRecord * kCertSlotRecord,
                                                kCertSlotTableSize);
        for (CK_ULONG r = 0; r < end; r += kCertSlotRecord) {
            if (U16At(&value[r + 4]) == position && U16At(&value[r + 6]) == size) {
                // Unlike im_RemoveFromSlotTable, the whole 80-byte record is zeroed here.
                std::fill(value.begin() + r, value.begin() + r + kCertSlotRecord, 0);
                break;
            }
        }
        // The value is written back even when no record matched; failures are only logged.
        CK_RV rv = im_SetBookValue(index, value, CK_TRUE, undo);
        if (rv != CKR_OK)
            ZR_LOG_ERR("certificate index update failed. got 0x%08X", static_cast<unsigned>(rv));
    }

    if (info != nullptr) {
        std::vector<CK_BYTE> value = AttrBytes(info, CKA_VALUE);
        CK_ULONG at = 0, length = 0;
        if (FindCertRecord(value, position, size, &at, &length)) {
            value.erase(value.begin() + at, value.begin() + at + length);
            CK_RV rv = im_SetBookValue(info, value, CK_FALSE, undo);
            if (rv != CKR_OK)
                ZR_LOG_ERR("certificate information update failed. got 0x%08X",
                           static_cast<unsigned>(rv));
        }
    }
    // Record updates that fail are only logged, never returned; the only error is the first check
    // on the certificate's path and value.
    return CKR_OK;
}
