/*
 * Builds single token commands and maps their status words to CKR codes. Random bytes come
 * straight over the bulk-only transport in short challenge commands, while selection and erase go
 * through CTokenBase::Transmit, plain or under MAC secure messaging with the install key. Each
 * function here that returns a CK_RV gives the vendor status 6F87 its own code.
 * EraseWholeFileSystem selects the master file before erasing it, and runs the two calls in that
 * order.
 */
#include "token_commands.h"

#include <algorithm>

#include "bulk_only.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "zr_build_settings.h"

namespace {
// Most bytes a single challenge command asks for.
const CK_ULONG kRandomPiece = 8;
}

CK_RV ChallengeRandom(CBulkOnlyTransport& transport, CK_BYTE_PTR buffer, CK_ULONG len,
                      CK_ULONG timeoutMs)
{
    if (buffer == nullptr || len == 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < len;) {
        // A 20-byte request goes out as 8, 8 and 4 bytes; the last header byte asks for exactly
        // that piece.
        const CK_ULONG piece = std::min(kRandomPiece, len - done);
        const CK_BYTE command[5] = {0x00, 0x84, 0x00, 0x00, static_cast<CK_BYTE>(piece)};
        // Reset for each piece, since the transport writes back how many bytes came.
        CK_ULONG got = piece;
        int sw =
            transport.TransmitForStatus(command, sizeof command, buffer + done, &got, timeoutMs);
        if (sw == kSwVendor6F87)
            return CKR_TOKEN_STATUS_6F87;
        // A short answer would leave bytes of the buffer unset.
        if (sw != kSwOk || got != piece)
            return CKR_DEVICE_ERROR;
        done += piece;
    }
    return CKR_OK;
}

CK_RV SelectApplication(CTokenBase& token, const CK_BYTE* aid, CK_ULONG aidLen, CK_ULONG timeoutMs)
{
    if (aid == nullptr || aidLen == 0)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x00, 0xA4, 0x04, 0x00, aidLen, aid, 0);
    uint16_t sw = token.Transmit(apdu, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, timeoutMs);
    // A failed exchange maps to a device error, 6F87 to its own code, and any other status to an
    // unrecognized token.
    if (sw == kSwOk)
        return CKR_OK;
    // A failed exchange says nothing of the application.
    if (sw == CTokenBase::kSwExchangeFailed)
        return CKR_DEVICE_ERROR;
    return sw == kSwVendor6F87 ? CKR_TOKEN_STATUS_6F87 : CKR_TOKEN_NOT_RECOGNIZED;
}

uint16_t SelectMasterFile(CTokenBase& token, CK_ULONG timeoutMs)
{
    static const CK_BYTE mf[2] = {0x3F, 0x00};
    APDU apdu(0x00, 0xA4, 0x00, 0x00, sizeof mf, mf, 0);
    // The answer is read and discarded; only the status word is returned.
    CK_BYTE answer[256];
    CK_ULONG len = sizeof answer;
    return token.Transmit(apdu, answer, &len, nullptr, 0, SM_MODE_PLAIN, timeoutMs);
}

uint16_t EraseMasterFile(CTokenBase& token, CK_ULONG timeoutMs)
{
    static const CK_BYTE mf[2] = {0x3F, 0x00};
    APDU apdu(0x84, 0xEE, 0x00, 0x00, sizeof mf, mf, 2);
    // Sent under MAC secure messaging keyed with the install key.
    return token.Transmit(apdu, nullptr, nullptr, zr_settings::kInstallKey,
                          sizeof zr_settings::kInstallKey, SM_MODE_MAC, timeoutMs);
}

CK_RV EraseWholeFileSystem(CTokenBase& token, CK_ULONG timeoutMs)
{
    // Only 6F87 from the select stops the erase; any other select status still lets it run, and
    // only kSwOk from the erase counts as success.
    if (SelectMasterFile(token, timeoutMs) == kSwVendor6F87)
        return CKR_TOKEN_STATUS_6F87;
    return EraseMasterFile(token, timeoutMs) == kSwOk ? CKR_OK : CKR_GENERAL_ERROR;
}
