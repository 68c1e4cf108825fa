// The one application of a token, and the functions this library does not offer.
#include <cstring>
#include <string>

#include "TokenBase.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "message_logger.h"
#include "slot.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "gm_export.h"

namespace {

// The only application name ever reported. Its ten characters, its NUL and the list's closing NUL
// make the 12 of kAppListSize.
const char kAppName[] = "ZRBank_APP";
const ULONG kAppListSize = 12;  // the name, its NUL and the list's closing NUL
const size_t kMaxAppName = 32;
const size_t kMinPin = 6;
const size_t kMaxPin = 16;
const ULONG kMaxRetries = 15;
const char kTokenLabel[] = "Carvellon Token";

// Exactly one of the four account constants passes. A combination passes only if it happens to
// equal one of them.
bool ValidRights(ULONG rights)
{
    return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT ||
           rights == SECURE_USER_ACCOUNT || rights == SECURE_ANYONE_ACCOUNT;
}

// The token formatted anew with the PINs and retry counts: every object of
// the application goes.
ULONG _SKF_Initialize(DEVHANDLE hDev, LPSTR szAdminPin, ULONG dwAdminPinRetryCount, LPSTR szUserPin,
                      ULONG dwUserPinRetryCount, HAPPLICATION* phApplication)
{
    ZR_TRACE("_SKF_Initialize");
    SkfSessionCall call;
    // Any failure code from opening the call is returned as it is, before anything on the token
    // changes.
    ULONG rv = call.Open(hDev, {SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, true, SAR_UNKNOWNERR});
    if (rv != SAR_OK)
        return rv;
    LowLevelInitParams params;
    memset(&params, 0, sizeof params);
    params.versionHigh = 1;
    params.versionLow = 1;
    params.label = kTokenLabel;
    params.soPin = szAdminPin;
    params.userPin = szUserPin;
    // _SKF_CreateApplication has already held both counts to 1 through 15, so narrowing them to
    // uint8_t keeps their values.
    params.soPinMaxTries = static_cast<uint8_t>(dwAdminPinRetryCount);
    params.userPinMaxTries = static_cast<uint8_t>(dwUserPinRetryCount);
    params.rsaKeyPairs = 6;
    params.sm2KeyPairs = 0;
    params.pubFileSize = 15000;
    params.prvFileSize = 10000;
    params.oemCheckMode = 3;
    params.storeType = 0x20001;
    // Read before the event scope, which needs the slot id for its begin, end and error events.
    const CK_SLOT_ID slotId = call.slot->GetSlotId();
    CK_RV crv = CKR_OK;
    {
        // The other processes drop their view of the token while it is formatted.
        SlotEventScope events(slotId, HV_EVENT_TOKEN_LOWINIT_BEGIN, 0, &crv,
                              HV_EVENT_TOKEN_LOWINIT_END, 0, HV_EVENT_TOKEN_LOWINIT_ERR, 0,
                              std::string(), std::string(), 0);
        // The scope was given crv's address, so the result is assigned to crv inside the braces,
        // before the scope is left.
        crv = call.slot->LowLevelPKIInitToken(&params);
    }
    // The application handle is the device handle itself; no separate application object exists.
    if (crv == CKR_OK) {
        *phApplication = hDev;
        return SAR_OK;
    }
    // A cancelled format becomes SAR_USER_CANCEL; every other engine failure becomes SAR_FAIL.
    return crv == CKR_CANCEL ? SAR_USER_CANCEL : SAR_FAIL;
}

}  // namespace

// The arguments are checked and then the token is formatted. szAppName is checked only for length,
// not compared with kAppName. dwCreateFileRights is validated but not passed on.
ULONG _SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                             ULONG dwAdminPinRetryCount, LPSTR szUserPin, ULONG dwUserPinRetryCount,
                             ULONG dwCreateFileRights, HAPPLICATION* phApplication)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!szAppName)
        return SAR_INVALIDPARAMERR;
    const size_t nameLen = SKF_BoundedLen(szAppName, kMaxAppName);
    // A name of 1 to 32 characters passes; an empty name is refused.
    if (nameLen == 0 || nameLen > kMaxAppName) {
        ZR_LOG_ERR("SAR_INVALIDPARAMERR, strlen(szAppName):%d", static_cast<int>(nameLen));
        return SAR_INVALIDPARAMERR;
    }
    if (!phApplication) {
        ZR_LOG_ERR("SAR_INVALIDPARAMERR");
        return SAR_INVALIDPARAMERR;
    }
    if (!szAdminPin || !szUserPin) {
        ZR_LOG_ERR("SAR_INVALIDPARAMERR");
        return SAR_INVALIDPARAMERR;
    }
    const size_t adminLen = SKF_BoundedLen(szAdminPin, kMaxPin);
    const size_t userLen = SKF_BoundedLen(szUserPin, kMaxPin);
    // Each PIN must be 6 to 16 characters. For example, a 5-character user PIN is refused even
    // when the admin PIN is valid.
    if (adminLen < kMinPin || userLen < kMinPin || adminLen > kMaxPin || userLen > kMaxPin) {
        ZR_LOG_ERR("SAR_INVALIDPARAMERR: strlen(szAdminPin):%d, strlen(szUserPin):%d",
                   static_cast<int>(adminLen), static_cast<int>(userLen));
        return SAR_INVALIDPARAMERR;
    }
    // A count of 0 would leave the new token with a PIN that is locked from the start.
    if (dwAdminPinRetryCount > kMaxRetries || dwUserPinRetryCount > kMaxRetries ||
        dwAdminPinRetryCount == 0 || dwUserPinRetryCount == 0) {
        ZR_LOG_HEX("bytes:", &dwAdminPinRetryCount, 4);
        ZR_LOG_ERR(
            "SAR_INVALIDPARAMERR ,dwUserPinRetryCount:%ld,dwAdminPinRetryCount--address: %x, "
            "length:%d",
            static_cast<long>(dwUserPinRetryCount), static_cast<unsigned>(dwAdminPinRetryCount), 4);
        return SAR_INVALIDPARAMERR;
    }
    if (!ValidRights(dwCreateFileRights)) {
        ZR_LOG_ERR("SAR_INVALIDPARAMERR");
        return SAR_INVALIDPARAMERR;
    }
    return _SKF_Initialize(hDev, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                           phApplication);
}

// Follows the SKF size-query pattern: once the call opens, *pulSize is set to 12. A NULL buffer
// gets only that size, and a smaller room gets SAR_BUFFER_TOO_SMALL with the size already set.
ULONG _SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    if (!hDev || !pulSize)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hDev, {SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, true, SAR_UNKNOWNERR, true});
    if (rv != SAR_OK)
        return rv;
    // The caller's room is read before *pulSize is overwritten with the needed size.
    const ULONG room = *pulSize;
    *pulSize = kAppListSize;
    ZR_LOG("%s--%s--%d-- *pulSize = %d", zr_log_detail::BaseName(__FILE__), "SKF_EnumApplication",
           __LINE__, static_cast<int>(kAppListSize));
    if (!szAppName)
        return SAR_OK;
    if (room < kAppListSize)
        return SAR_BUFFER_TOO_SMALL;
    // Zeroing all 12 bytes supplies both terminating NULs after the ten copied characters.
    memset(szAppName, 0, kAppListSize);
    memcpy(szAppName, kAppName, sizeof kAppName - 1);
    return SAR_OK;
}

ULONG _SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!szAppName)
        return SAR_INVALIDPARAMERR;
    return SAR_OK;
}

// Any non-NULL name opens the application. The handle returned is hDev, as _SKF_Initialize
// returns.
ULONG _SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!szAppName || !phApplication)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hDev, {SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED, true, SAR_UNKNOWNERR, true});
    if (rv != SAR_OK)
        return rv;
    *phApplication = hDev;
    return SAR_OK;
}

ULONG _SKF_CloseApplication(HAPPLICATION hApplication)
{
    if (!hApplication)
        return SAR_INVALIDHANDLEERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hApplication, {CKR_SESSION_HANDLE_INVALID, SAR_DEVICE_REMOVED, false, 0});
    if (rv != SAR_OK)
        return rv;
    // The application handle is the device handle, so closing the application logs the user off
    // the whole slot.
    call.slot->Logoff();
    return SAR_OK;
}

SKF_TRACED(CreateApplication)
SKF_TRACED(EnumApplication)
SKF_TRACED(DeleteApplication)
SKF_TRACED(OpenApplication)
SKF_TRACED(CloseApplication)

// MACs and ECC key agreement are not offered.
SKF_NOT_SUPPORTED(ECCExportSessionKey)
SKF_NOT_SUPPORTED(ECCExportSessionKeyEx)
SKF_NOT_SUPPORTED(GenerateAgreementDataWithECC)
SKF_NOT_SUPPORTED(GenerateAgreementDataAndKeyWithECC)
SKF_NOT_SUPPORTED(GenerateKeyWithECC)
SKF_NOT_SUPPORTED(MacInit)
SKF_NOT_SUPPORTED(Mac)
SKF_NOT_SUPPORTED(MacUpdate)
SKF_NOT_SUPPORTED(MacFinal)
