// Test doubles of the Cryptoki engine's services for the tests of the lower
// layers (a link seam: these tests link the doubles in place of the engine).
// Tests steer and read the doubles through zr_test.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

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
    CP11ObjMap objects;           // not owned
    CK_BYTE pinContext[64] = {0};
    std::vector<CK_ULONG> storeTypeQueries;  // the device types GetStoreType was asked for
    int locks = 0;
    int unlocks = 0;
    int logoffs = 0;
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

struct PromptCalls {
    std::vector<CK_SLOT_ID> clients;  // slot ids of the WxDialog objects built
    int confirmScreens = 0;           // ShowConfirmOnKey
    int closeScreens = 0;             // CloseScreen
};
PromptCalls& Prompts();

// Forgets the registered slots, the sent events and the prompt calls.
void ResetEngineDoubles();

}  // namespace zr_test
