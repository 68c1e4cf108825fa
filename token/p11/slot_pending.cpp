// The parts of the slot that the lower layers already call but that are not
// built yet: objects by handle, containers, and key indexes. Each refuses
// until its real body replaces it here.
#include "slot.h"

// Without the sessions only the SKF callers (no session) may write; a
// session's handle is its address XORed with the session mark.
bool slot_IsSessionReadWrite(CP11Session* session) { return session == nullptr; }

CK_SESSION_HANDLE slot_SessionHandle(CP11Session* session)
{
    return reinterpret_cast<CK_SESSION_HANDLE>(session) ^ 0x6C55EB30;
}

CK_RV CSlot::GetKeyIndexByModulus(const CK_BYTE* /*modulus*/, CK_ULONG /*modulusLen*/,
                                  CK_BYTE_PTR /*index*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE_PTR /*index*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
