// One PKCS#11 slot of this process: the device bound to it, its driver and
// object store, its object map, its lock and the login state of this process.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11Obj_Container;
class CP11Session;

// The slot's objects by handle, walked in ascending handle order; the slot owns them.
typedef std::map<CK_OBJECT_HANDLE, CP11ObjBase*> CP11ObjMap;

class CSlot {
public:
    CSlot(CK_SLOT_ID slotId, const std::string& name, bool master);
    virtual ~CSlot();

    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // Binds the device of that link name and device type to the slot under the
    // slot's process mutex: creates and connects the driver and the store.
    CK_RV Initialize(const char* devicePath, CK_ULONG deviceType);
    // Store kind of the connected token: 0x30000, 0x20000, 0x10000, or 0 when it
    // has no known application (or the slot has no driver).
    CK_ULONG GetStoreType(CK_ULONG deviceType);

    CK_SLOT_ID GetSlotId();
    CTokenBase* GetToken();  // NULL when no device is bound
    CStoreBase* GetStore();  // NULL without a recognised token
    CP11ObjMap& GetObjectMap();
    CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle);

    // The first container, in handle order, that lists the handle; NULL when none.
    CP11Obj_Container* GetContainer(CK_ULONG handle);
    // The container of that name, compared without regard to case; NULL when none.
    CP11Obj_Container* GetContainer(const std::string& name);

    // Gives the object a handle when it has none and inserts it into the object
    // map; false when no handle can be given or the handle is taken.
    bool _AddObjToList(CP11ObjBase* obj);
    CK_RV UpdateObjectInStore(CP11ObjBase* obj);

    bool IsUserLoggedIn();
    // Verifies the PIN on the token and, on success, moves the slot to that
    // user's login state; the caller holds the slot lock.
    CK_RV LoginToToken(CK_USER_TYPE userType, CK_CHAR* pin, CK_ULONG pinLength);
    CK_RV Logoff();
    // Takes in the objects that other processes changed on the token.
    CK_RV CheckUpdate();

    // The slot lock: the slot's process mutex (recursive per thread) and, with a
    // token bound, the device lock. Each successful Lock needs one Unlock.
    CK_RV Lock();
    CK_RV Unlock();

    CK_BYTE_PTR GetPinContext();

    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen, CK_BYTE_PTR index);
    CK_RV GetFreeRSAKeyIndex(CK_BYTE_PTR index);

    CK_RV CreateObject(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR phObject,
                       CP11Session* session);
    CK_RV _objCreateCertificate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreateData(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreateMech(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreateContainer(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CP11ObjBase** obj);
};

// Unlocks a slot that the caller has locked with CSlot::Lock when the scope
// ends; a NULL slot holds nothing.
class SlotLockHolder {
public:
    explicit SlotLockHolder(CSlot* slot);
    virtual ~SlotLockHolder();

    SlotLockHolder(const SlotLockHolder&) = delete;
    SlotLockHolder& operator=(const SlotLockHolder&) = delete;

private:
    CSlot* m_pSlot;
};
