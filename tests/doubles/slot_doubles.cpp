/*
 * Stands in for the engine's slots and slot directory, answering every call from a test-steered
 * SlotState and recording what was asked. Building a SlotDouble makes the shared DirectoryDouble
 * the slot directory. RegisterSlot then lets that directory find the slot by id until it is
 * destroyed or the registry is reset. The directory counts each lookup and records each broadcast
 * event instead of sending it. The registry, lookup counter and event list are function-local
 * statics shared by all doubles, so tests clear them between cases with ResetSlotDoubles.
 */
#include "slot_doubles.h"

#include <strings.h>

#include "cbuddy.h"
#include "obj_container.h"

namespace zr_test {
namespace {

// Slots by id, not owned; a function-local static, so it exists before any double registers or
// looks up.
std::map<CK_SLOT_ID, SlotDouble*>& Registered()
{
    static std::map<CK_SLOT_ID, SlotDouble*> slots;
    return slots;
}

class DirectoryDouble : public CSlotDirectory {
public:
    CSlotServices* FindSlot(CK_SLOT_ID slotId) override
    {
        // Counted before the search, so lookups of unregistered ids count too; those answer
        // nullptr.
        ++SlotLookups();
        auto it = Registered().find(slotId);
        return it == Registered().end() ? nullptr : it->second;
    }

    void BroadcastSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param,
                            const std::string& devicePath, const std::string& slotName,
                            CK_ULONG deviceType) override
    {
        // Recorded, not sent: devicePath and slotName land in text1 and text2, in call order.
        SentSlotEvents().push_back({slotId, event, param, devicePath, slotName, deviceType});
    }
};

CSlotDirectory* Directory()
{
    // One directory serves every slot double; its accessor, not the object, is what
    // SetSlotDirectory receives.
    static DirectoryDouble directory;
    return &directory;
}

}  // namespace

int& SlotLookups()
{
    static int lookups = 0;
    return lookups;
}

// A second slot with the same id replaces the first in the map.
void RegisterSlot(SlotDouble* slot) { Registered()[slot->state.slotId] = slot; }

std::vector<SentSlotEvent>& SentSlotEvents()
{
    static std::vector<SentSlotEvent> events;
    return events;
}

// SlotLookups is left as it is and must be zeroed separately.
void ResetSlotDoubles()
{
    Registered().clear();
    SentSlotEvents().clear();
    ResetDeviceDoubles();
}

SlotDouble::SlotDouble(CK_SLOT_ID slotId)
{
    state.slotId = slotId;
    SetSlotDirectory(Directory);
}

SlotDouble::~SlotDouble()
{
    auto& registered = Registered();
    auto it = registered.find(state.slotId);
    // Erases only if the id still maps to this slot, so destroying a replaced double leaves its
    // successor registered.
    if (it != registered.end() && it->second == this)
        registered.erase(it);
}

CK_SLOT_ID SlotDouble::GetSlotId() { return state.slotId; }
CK_ULONG SlotDouble::GetStoreType(CK_ULONG /*deviceType*/) { return state.storeType; }

CK_BYTE SlotDouble::GetStoreMaxKeyIndex(CK_ULONG kind)
{
    // Without a store the limit is 0.
    return state.store != nullptr ? state.store->GetMaxKeyIndex(kind) : 0;
}

CK_RV SlotDouble::GetStoreTokenInfo(CK_TOKEN_INFO* info)
{
    // Without a store there is no token information, answered as CKR_TOKEN_NOT_RECOGNIZED.
    return state.store != nullptr ? state.store->GetTokenInfo(info) : CKR_TOKEN_NOT_RECOGNIZED;
}

CTokenBase* SlotDouble::GetToken() { return state.token; }
CStoreBase* SlotDouble::GetStore() { return state.store; }
CP11ObjMap& SlotDouble::GetObjectMap() { return state.objects; }
bool SlotDouble::IsUserLoggedIn() { return state.userLoggedIn; }
CK_BYTE_PTR SlotDouble::GetPinContext() { return state.pinContext; }

CP11ObjBase* SlotDouble::FindObject(CK_OBJECT_HANDLE handle)
{
    auto it = state.objects.find(handle);
    return it == state.objects.end() ? nullptr : it->second;
}

// Containers as the slot finds them: through its object map, in handle order.
CP11Obj_Container* SlotDouble::GetContainer(CK_ULONG handle)
{
    for (const auto& e : state.objects) {
        CP11Obj_Container* container = dynamic_cast<CP11Obj_Container*>(e.second);
        // The first container in handle order whose index for the handle is valid wins;
        // non-container objects fail the cast and are skipped.
        if (container != nullptr &&
            container->GetCtnObjIndex(handle) != RSA_INVALID_OBJ_INDEX_INCTN)
            return container;
    }
    return nullptr;
}

CP11Obj_Container* SlotDouble::GetContainer(const std::string& name)
{
    for (const auto& e : state.objects) {
        CP11Obj_Container* container = dynamic_cast<CP11Obj_Container*>(e.second);
        // Names compare without regard to case, so "Ctn" and "CTN" find the same container.
        if (container != nullptr &&
            strcasecmp(container->GetContainerName().c_str(), name.c_str()) == 0)
            return container;
    }
    return nullptr;
}

CK_RV SlotDouble::GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen,
                                       CK_BYTE_PTR index)
{
    // The modulus is copied into a byte vector for the map lookup, so length and every byte must
    // match a listed entry.
    auto it = state.keyIndexByModulus.find(std::vector<CK_BYTE>(modulus, modulus + modulusLen));
    if (it == state.keyIndexByModulus.end())
        return CKR_KEY_HANDLE_INVALID;
    *index = it->second;
    return CKR_OK;
}

CK_RV SlotDouble::GetFreeRSAKeyIndex(CK_BYTE_PTR index)
{
    // Counted even when the steered answer is an error.
    ++state.freeKeyIndexQueries;
    if (state.freeKeyIndexResult != CKR_OK)
        return state.freeKeyIndexResult;
    *index = state.freeKeyIndex;
    return CKR_OK;
}

bool SlotDouble::_AddObjToList(CP11ObjBase* obj)
{
    if (obj == nullptr)
        return false;
    // Handle 0 means none yet: only a token object with a store gets one, from AllocObjId; any
    // other such object is refused.
    if (obj->GetHandle() == 0) {
        if (!obj->IsOnToken() || state.store == nullptr || state.store->AllocObjId(obj) != CKR_OK)
            return false;
    }
    // False when the handle is already mapped; the earlier object stays.
    return state.objects.emplace(obj->GetHandle(), obj).second;
}

CK_RV SlotDouble::UpdateObjectInStore(CP11ObjBase* obj)
{
    // Without a store the update fails with CKR_GENERAL_ERROR.
    return state.store != nullptr ? state.store->UpdateObj(obj) : CKR_GENERAL_ERROR;
}

CK_RV SlotDouble::Logoff()
{
    state.userLoggedIn = false;
    ++state.logoffs;
    return CKR_OK;
}

CK_RV SlotDouble::Lock()
{
    // Lock and Unlock only count calls, so tests can check that they pair up.
    ++state.locks;
    return CKR_OK;
}

CK_RV SlotDouble::Unlock()
{
    ++state.unlocks;
    return CKR_OK;
}

}  // namespace zr_test
