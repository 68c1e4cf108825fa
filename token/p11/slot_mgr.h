// The slot manager: owner of every slot of the process and of the hot-plug monitor.
#pragma once

#include <p11-kit/pkcs11.h>

class CSlot;
struct HV_SLOT_EVENT;

class CSlotManager {
public:
    CSlotManager();
    virtual ~CSlotManager();

    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // The slot of that id, or NULL; no side effect. A slot, once created, stays
    // until the process ends, so the pointer stays valid.
    CSlot* GetSlot(CK_SLOT_ID slotId);

    // Slot events of this process's monitor, run on its scan thread; user is the
    // slot manager.
    static CK_RV _SlotEventTokenChangeCallback(void* user, HV_SLOT_EVENT& event);
    // Slot events of other processes, run on the notification receiver thread;
    // context is the slot manager, payload one notification's payload.
    static void NotifyCallback(void* context, const void* payload);
};
