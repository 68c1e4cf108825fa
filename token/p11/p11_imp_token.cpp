// The internal body of token initialisation: the frame's checks, then the
// slot's initialisation inside the begin, end and error events that tell the
// other processes to drop and reload what they know of the token.
#include <string>

#include "p11_env.h"
#include "p11_imp.h"
#include "product_profile.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "slot_mgr.h"

CK_RV _C_InitToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen, CK_BYTE_PTR pLabel)
{
    if (!pPin || ulPinLen == 0 || !pLabel)
        return CKR_ARGUMENTS_BAD;
    // The SO PIN is checked on the token: a length no SO PIN can have would
    // cost a try (and a huge one hours of hashing) for nothing.
    const ProductProfile& profile = GetProductProfile();
    if (ulPinLen < profile.soPinMinLen || ulPinLen > profile.soPinMaxLen)
        return CKR_PIN_LEN_RANGE;
    CSlot* slot = EngineSlot(slotID);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    SlotEventScope events(slotID, HV_EVENT_TOKEN_INIT_BEGIN, 0, &rv, HV_EVENT_TOKEN_INIT_END, 0,
                          HV_EVENT_TOKEN_INIT_ERR, 0, std::string(), std::string(), 0);
    rv = slot->PKIInitToken(pPin, ulPinLen, pLabel);
    return rv;
}
