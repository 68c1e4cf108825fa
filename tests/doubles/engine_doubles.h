// Test doubles of the Cryptoki engine's services for the tests of the lower
// layers (a link seam: these tests link the doubles in place of the engine).
// Tests steer and read the doubles through zr_test.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device_doubles.h"
#include "slot.h"

class CTokenBase;
class CStoreBase;

namespace zr_test {

// What a slot double answers and what it was asked.
struct SlotState {
    CK_SLOT_ID slotId = 0;
    std::string name;
    CK_ULONG storeType = 0;       // CSlot::GetStoreType
    CTokenBase* token = nullptr;  // CSlot::GetToken, not owned
    CStoreBase* store = nullptr;  // CSlot::GetStore, not owned
    bool userLoggedIn = false;
    CP11ObjMap objects;  // not owned
    CK_BYTE pinContext[64] = {0};
    int locks = 0;
    int unlocks = 0;
    int logoffs = 0;
    // CSlot::GetKeyIndexByModulus answers the index of a listed modulus, else
    // CKR_KEY_HANDLE_INVALID; CSlot::GetFreeRSAKeyIndex answers freeKeyIndex
    // or, when set, freeKeyIndexResult.
    std::map<std::vector<CK_BYTE>, CK_BYTE> keyIndexByModulus;
    CK_BYTE freeKeyIndex = 0;
    CK_RV freeKeyIndexResult = CKR_OK;
    int freeKeyIndexQueries = 0;
    // CSlot::LoginToToken answers these in turn (CKR_FUNCTION_NOT_SUPPORTED
    // when none is left; CKR_OK for CKU_USER logs the user in) and records
    // each user type and PIN; CSlot::CheckUpdate answers checkUpdateResult.
    std::vector<CK_RV> loginResults;
    std::vector<std::pair<CK_USER_TYPE, std::string>> logins;
    CK_RV checkUpdateResult = CKR_OK;
    int checkUpdates = 0;
};
SlotState& StateOf(CSlot* slot);

// A slot that CSlotManager::GetSlot finds by its id until it is destroyed.
void RegisterSlot(CSlot* slot);

struct SentSlotEvent {
    CK_SLOT_ID slotId;
    CK_ULONG event;
    CK_ULONG param;
    std::string text1;
    std::string text2;
    CK_ULONG deviceType;
};
// Every event a SlotEventScope sent, in order.
std::vector<SentSlotEvent>& SentSlotEvents();

// Forgets the registered slots and the sent events, and what the device
// doubles recorded.
void ResetEngineDoubles();

}  // namespace zr_test
