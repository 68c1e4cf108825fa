// What the object model and the store ask of the slot that holds them. The
// engine's slot implements it; the engine's slot manager is the directory
// that finds a slot by its id and sends its events to the other processes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>

#include "device_services.h"

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11Obj_Container;

// The slot's objects by handle, walked in ascending handle order; the slot owns them.
typedef std::map<CK_OBJECT_HANDLE, CP11ObjBase*> CP11ObjMap;

// What every client of a slot asks first: the driver of its device. Declared
// once here; the slot's interfaces (CSlotServices below, the prompt client's
// CPromptSlot) share it as a virtual base, so the slot answers it once.
class CTokenSource {
public:
    virtual CTokenBase* GetToken() = 0;  // NULL when no device is bound

protected:
    ~CTokenSource() = default;
};

// The slot serves its driver too (CDeviceServices).
class CSlotServices : public CDeviceServices, public virtual CTokenSource {
public:
    virtual CStoreBase* GetStore() = 0;  // NULL without a recognised token
    virtual CP11ObjMap& GetObjectMap() = 0;
    virtual CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) = 0;
    // The first container, in handle order, that lists the handle; NULL when none.
    virtual CP11Obj_Container* GetContainer(CK_ULONG handle) = 0;
    // The container of that name, compared without regard to case; NULL when none.
    virtual CP11Obj_Container* GetContainer(const std::string& name) = 0;
    // Gives the object a handle when it has none and inserts it into the object
    // map; false when no handle can be given or the handle is taken.
    virtual bool _AddObjToList(CP11ObjBase* obj) = 0;
    virtual CK_RV UpdateObjectInStore(CP11ObjBase* obj) = 0;
    virtual bool IsUserLoggedIn() = 0;
    virtual CK_RV Logoff() = 0;
    virtual CK_BYTE_PTR GetPinContext() = 0;
    // The index of the token RSA key with that modulus; CKR_KEY_HANDLE_INVALID
    // when there is none.
    virtual CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen,
                                       CK_BYTE_PTR index) = 0;
    // The first key index no token key of the map uses, below the last one;
    // CKR_DEVICE_MEMORY when none is free.
    virtual CK_RV GetFreeRSAKeyIndex(CK_BYTE_PTR index) = 0;
    // The slot lock; each successful Lock needs one Unlock.
    virtual CK_RV Lock() = 0;
    virtual CK_RV Unlock() = 0;

protected:
    ~CSlotServices() = default;
};

// The slots of this process, by id, and the road of their events to the
// other processes.
class CSlotDirectory {
public:
    // The slot of that id, or NULL. A slot, once created, stays until the
    // process ends.
    virtual CSlotServices* FindSlot(CK_SLOT_ID slotId) = 0;
    // Sends one event to every other registered process.
    virtual void BroadcastSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param,
                                    const std::string& devicePath, const std::string& slotName,
                                    CK_ULONG deviceType) = 0;

protected:
    ~CSlotDirectory() = default;
};

// The engine names the directory once, as a function that answers the
// current one (a forked child builds its own). Until then, or after
// SetSlotDirectory(NULL), no slot is found and no event leaves the process.
void SetSlotDirectory(CSlotDirectory* (*current)());
CSlotDirectory* CurrentSlotDirectory();
// The slot of that id in the current directory, or NULL.
CSlotServices* FindSlotServices(CK_SLOT_ID slotId);

// Unlocks a slot that the caller has locked with Lock when the scope ends; a
// NULL slot holds nothing. While it lasts, the call carries the slot: the
// objects it works on find their slot there (HeldSlotOfThisCall) instead of
// looking it up again.
class SlotLockHolder {
public:
    explicit SlotLockHolder(CSlotServices* slot);
    virtual ~SlotLockHolder();

    SlotLockHolder(const SlotLockHolder&) = delete;
    SlotLockHolder& operator=(const SlotLockHolder&) = delete;

private:
    CSlotServices* m_pSlot;
    CSlotServices* m_pOuter;  // what the thread carried before
};

// The slot of the calling thread's innermost SlotLockHolder; NULL outside any.
CSlotServices* HeldSlotOfThisCall();
