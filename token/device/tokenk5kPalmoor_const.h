// Values the second driver's command files share.
#pragma once

#include <p11-kit/pkcs11.h>

#include "status_words.h"

const CK_BYTE kUserPinId = 0x11;
const CK_BYTE kSoPinId = 0x12;
const CK_ULONG kIndexFile = 0xA001;
const CK_ULONG kSerialFrom = 16;  // hex digits of the serial in the token information answer
const CK_ULONG kSerialAt = 58;    // their place in the index header
const CK_ULONG kSerialLength = 16;
const CK_ULONG kGenerateTimeoutMs = 120000;

// This family's readings of status words, beside the common rows.
// A PIN verification: 6400, the PIN has expired.
const StatusResult kVerifyPinResults[] = {{kSwStateUnchanged, CKR_PIN_EXPIRED}};
// A format the holder confirms on the token: 6F89, the holder cancelled.
const StatusResult kFormatResults[] = {{kSwCancelledOnToken, CKR_CANCEL}};
