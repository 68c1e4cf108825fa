// Identity and PIN state of the second driver: the user PIN's try counter and
// the flags that follow from it. Serial number, OEM identifier, model and
// mechanism list are common (token_driver.cpp).
#include <cstring>

#include "apdu_codec.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "token_identity.h"
#include "tokenk5kPalmoor.h"
#include "tokenk5kPalmoor_const.h"

namespace {

const CK_ULONG kIdentityTimeoutMs = 100000;

}  // namespace

CK_RV CTokenk5kKPWD::cmdGetPinErrCount(CK_ULONG pinIndex, CK_BYTE_PTR counter)
{
    ZR_TRACE("cmdGetPinErrCount");
    if (counter == nullptr || pinIndex > 1)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE data[2] = {pinIndex == 0 ? kUserPinId : kSoPinId, 0x0B};
    APDU apdu(0x80, 0xFC, 0x04, 0x00, sizeof data, data, 1);
    CK_ULONG len = 1;
    uint16_t sw = Transmit(apdu, counter, &len, nullptr, 0, SM_MODE_PLAIN, kIdentityTimeoutMs);
    // No counter byte would leave the caller's byte unset.
    if (sw == kSwOk && len != 1)
        return CKR_DEVICE_ERROR;
    return StatusWordToRv(sw);
}

// Only the user PIN is asked: the SO counter stays 0, so the SO PIN always
// reads as locked.
CK_RV CTokenk5kKPWD::GetPinInfo(AUX_PIN_INFO* info)
{
    ZR_TRACE("GetPinInfo");
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE user = 0;
    CK_RV rv = cmdGetPinErrCount(0, &user);
    if (rv != CKR_OK)
        return rv;
    PinBoardPublish(PinBoardSlotOf(m_pSlot), user, 0);
    return PinInfoFromCounters(user, 0, &m_tokenInfo.flags, info);
}
