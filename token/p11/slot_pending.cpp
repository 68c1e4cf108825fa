// The parts of the slot that the lower layers already call but that are not
// built yet: key indexes. Each refuses
// until its real body replaces it here.
#include "slot.h"

CK_RV CSlot::GetKeyIndexByModulus(const CK_BYTE* /*modulus*/, CK_ULONG /*modulusLen*/,
                                  CK_BYTE_PTR /*index*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE_PTR /*index*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
