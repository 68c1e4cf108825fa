// Test doubles of the slot services and the slot directory that the object
// layer declares and the engine implements, for the tests of the layers below
// the engine. A slot double answers from its state, which the tests steer and
// read; a registered one is found by its id, and every slot event a
// SlotEventScope sends is recorded.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

#include "device_doubles.h"
#include "slot_services.h"

namespace zr_test {

// What a slot double answers and what it was asked.
struct SlotState {
    CK_SLOT_ID slotId = 0;
    CK_ULONG storeType = 0;       // GetStoreType
    CTokenBase* token = nullptr;  // GetToken, not owned
    CStoreBase* store = nullptr;  // GetStore, not owned
    bool userLoggedIn = false;
    CP11ObjMap objects;  // not owned
    CK_BYTE pinContext[64] = {0};
    int locks = 0;
    int unlocks = 0;
    int logoffs = 0;
    // GetKeyIndexByModulus answers the index of a listed modulus, else
    // CKR_KEY_HANDLE_INVALID; GetFreeRSAKeyIndex answers freeKeyIndex or,
    // when set, freeKeyIndexResult.
    std::map<std::vector<CK_BYTE>, CK_BYTE> keyIndexByModulus;
    CK_BYTE freeKeyIndex = 0;
    CK_RV freeKeyIndexResult = CKR_OK;
    int freeKeyIndexQueries = 0;
};

// A slot as the store and the objects see it. The store kind, key-index limit
// and token information come from the store as the engine's slot takes them;
// a token object takes its handle from the store. Making one names the
// doubles' directory as the slot directory.
class SlotDouble : public CSlotServices {
public:
    explicit SlotDouble(CK_SLOT_ID slotId = 0);
    virtual ~SlotDouble();

    SlotDouble(const SlotDouble&) = delete;
    SlotDouble& operator=(const SlotDouble&) = delete;

    SlotState state;

    CK_SLOT_ID GetSlotId() override;
    CK_ULONG GetStoreType(CK_ULONG deviceType) override;
    CK_BYTE GetStoreMaxKeyIndex(CK_ULONG kind) override;
    CK_RV GetStoreTokenInfo(CK_TOKEN_INFO* info) override;
    CTokenBase* GetToken() override;
    CStoreBase* GetStore() override;
    CP11ObjMap& GetObjectMap() override;
    CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) override;
    CP11Obj_Container* GetContainer(CK_ULONG handle) override;
    CP11Obj_Container* GetContainer(const std::string& name) override;
    bool _AddObjToList(CP11ObjBase* obj) override;
    CK_RV UpdateObjectInStore(CP11ObjBase* obj) override;
    bool IsUserLoggedIn() override;
    CK_RV Logoff() override;
    CK_BYTE_PTR GetPinContext() override;
    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen,
                               CK_BYTE_PTR index) override;
    CK_RV GetFreeRSAKeyIndex(CK_BYTE_PTR index) override;
    CK_RV Lock() override;
    CK_RV Unlock() override;
};
inline SlotState& StateOf(SlotDouble* slot) { return slot->state; }

// A slot that the directory finds by its id until it is destroyed.
void RegisterSlot(SlotDouble* slot);
// How many times the directory was asked for a slot.
int& SlotLookups();

struct SentSlotEvent {
    CK_SLOT_ID slotId;
    CK_ULONG event;
    CK_ULONG param;
    std::string text1;
    std::string text2;
    CK_ULONG deviceType;
};
// Every event the directory was given to send, in order.
std::vector<SentSlotEvent>& SentSlotEvents();

// Forgets the registered slots and the sent events, and what the device
// doubles recorded.
void ResetSlotDoubles();

}  // namespace zr_test
