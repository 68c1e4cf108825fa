/*
 * Keeps the process-wide function that answers the slot directory, and per thread the slot carried
 * by the innermost SlotLockHolder.
 */
#include "slot_services.h"

#include <atomic>

namespace {

std::atomic<CSlotDirectory* (*)()> g_directory{nullptr};

// The slot the thread's innermost SlotLockHolder holds.
thread_local CSlotServices* t_heldSlot = nullptr;

}  // namespace

void SetSlotDirectory(CSlotDirectory* (*current)()) { g_directory.store(current); }

CSlotDirectory* CurrentSlotDirectory()
{
    CSlotDirectory* (*current)() = g_directory.load();
    // The function is called on each lookup, so each caller gets the directory current at that
    // moment.
    return current != nullptr ? current() : nullptr;
}

CSlotServices* FindSlotServices(CK_SLOT_ID slotId)
{
    CSlotDirectory* slots = CurrentSlotDirectory();
    return slots != nullptr ? slots->FindSlot(slotId) : nullptr;
}

SlotLockHolder::SlotLockHolder(CSlotServices* slot) : m_pSlot(slot), m_pOuter(t_heldSlot)
{
    if (slot != nullptr)
        t_heldSlot = slot;
}

SlotLockHolder::~SlotLockHolder()
{
    // Restoring the outer slot before Unlock makes nested holders unwind like a stack.
    t_heldSlot = m_pOuter;
    if (m_pSlot != nullptr)
        m_pSlot->Unlock();
}

CSlotServices* HeldSlotOfThisCall() { return t_heldSlot; }
