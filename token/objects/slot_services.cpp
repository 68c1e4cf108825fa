#include "slot_services.h"

#include <atomic>

namespace {

std::atomic<CSlotDirectory* (*)()> g_directory{nullptr};

}  // namespace

void SetSlotDirectory(CSlotDirectory* (*current)()) { g_directory.store(current); }

CSlotDirectory* CurrentSlotDirectory()
{
    CSlotDirectory* (*current)() = g_directory.load();
    return current != nullptr ? current() : nullptr;
}

CSlotServices* FindSlotServices(CK_SLOT_ID slotId)
{
    CSlotDirectory* slots = CurrentSlotDirectory();
    return slots != nullptr ? slots->FindSlot(slotId) : nullptr;
}
