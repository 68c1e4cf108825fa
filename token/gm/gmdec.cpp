// Decryption with the session keys (see gmenc).
#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "p11_session.h"
#include "slot.h"

ULONG _SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    // The shared cipher set-up is given false here for decryption.
    return SKF_CipherInit(hKey, DecryptParam, false);
}

ULONG _SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                   ULONG* pulDataLen)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    // A NULL input or length pointer is answered by SKF_RefuseKeyCall with the decrypt operation,
    // not by a plain parameter error.
    if (!pbEncryptedData || !pulDataLen)
        return SKF_RefuseKeyCall(hKey, SESSION_OP_DECRYPT);
    // A fixed session key is handled apart from any token session.
    if (SKF_IsFixedSessionKey(hKey))
        return SKF_FixedKeyDecrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    // Only the single-shot call passes true and uses the slot id; update and final pass false and
    // ignore it.
    return SKF_OnKeySession(hKey, pulDataLen, SESSION_OP_DECRYPT, true,
                            [&](CP11Session* session, CK_SLOT_ID slotId, CK_ULONG* len) {
                                return session->Decrypt(slotId, pbEncryptedData, ulEncryptedLen,
                                                        pbData, len);
                            });
}

ULONG _SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    if (!pbEncryptedData || !pulDataLen)
        return SKF_RefuseKeyCall(hKey, SESSION_OP_DECRYPT);
    return SKF_OnKeySession(hKey, pulDataLen, SESSION_OP_DECRYPT, false,
                            [&](CP11Session* session, CK_SLOT_ID, CK_ULONG* len) {
                                return session->DecryptUpdate(pbEncryptedData, ulEncryptedLen,
                                                              pbData, len);
                            });
}

ULONG _SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    // Only the length pointer is required: pbDecryptedData may be NULL and is handed to the
    // session unchanged.
    if (!pulDecryptedDataLen)
        return SKF_RefuseKeyCall(hKey, SESSION_OP_DECRYPT);
    return SKF_OnKeySession(hKey, pulDecryptedDataLen, SESSION_OP_DECRYPT, false,
                            [&](CP11Session* session, CK_SLOT_ID, CK_ULONG* len) {
                                return session->DecryptFinal(pbDecryptedData, len);
                            });
}

SKF_SHELL(DecryptInit)
SKF_SHELL(Decrypt)
SKF_SHELL(DecryptUpdate)
SKF_SHELL(DecryptFinal)
