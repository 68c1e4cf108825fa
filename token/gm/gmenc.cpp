// Session keys and encryption. A key of SKF_SetSymmKey is a session secret-key
// object of the slot's first session, named by its algorithm in its label; its
// ciphers run through that session. The key of SKF_ImportSessionKey is the
// fixed handle, whose cipher runs on the host under the built-in key.
#include <cstring>

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "message_logger.h"
#include "p11_session.h"
#include "slot.h"
#include "zr_pkcs11_vendor.h"

namespace {

const CK_ULONG kSymmKeyLen = 16;

}  // namespace

ULONG _SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!phKey || !pbKey)
        return SAR_INVALIDPARAMERR;
    // A session key: host work.
    SkfSessionCall call;
    ULONG rv = call.Open(
        hDev, {SAR_DEVICE_REMOVED, SAR_INVALIDPARAMERR, false, SAR_UNKNOWNERR, true, true});
    if (rv != SAR_OK)
        return rv;
    if (!call.slot->IsTokenPresent())
        return SAR_DEVICE_REMOVED;
    CK_KEY_TYPE keyType = 0;
    if (!SKF_SymmKeyKind(ulAlgID, &keyType))
        return SAR_INVALIDPARAMERR;
    CP11Session* session = SKF_FirstSession(call.session->GetSlotId());
    if (!session)
        return SAR_INVALIDHANDLEERR;

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_BYTE label[SKF_KEY_LABEL_LEN];
    SKF_AlgLabel(ulAlgID, label);
    CK_ULONG valueLen = kSymmKeyLen;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, 1},
        {CKA_PRIVATE, &no, 1},
        {CKA_LABEL, label, sizeof label},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_VALUE_LEN, &valueLen, sizeof valueLen},
        {CKA_VALUE, pbKey, kSymmKeyLen},
    };
    // One key per algorithm in a slot: the earlier one goes.
    CK_OBJECT_HANDLE old = 0;
    CK_ULONG count = 0;
    if (session->FindObjectsInit(tmpl, 5) == CKR_OK) {
        if (session->FindObjects(&old, 1, &count) == CKR_OK && count == 1)
            call.slot->DestroyObject(old, session);
        session->FindObjectsFinal();
    }
    CK_OBJECT_HANDLE created = 0;
    if (call.slot->CreateObject(tmpl, 9, &created, session) != CKR_OK || created == 0) {
        *phKey = nullptr;
        return SAR_FAIL;
    }
    // A handle that cannot be packed would name another object.
    HANDLE packed = SKF_MakeHandle(call.session->GetSlotId(), created);
    if (!packed) {
        call.slot->DestroyObject(created, session);
        *phKey = nullptr;
        return SAR_FAIL;
    }
    *phKey = packed;
    return SAR_OK;
}

// Nothing is unwrapped: every imported session key is the fixed key.
ULONG _SKF_ImportSessionKey(HCONTAINER hContainer, ULONG, BYTE* pbWrapedData, ULONG, HANDLE* phKey)
{
    if (!hContainer)
        return SAR_INVALIDHANDLEERR;
    if (!pbWrapedData || !phKey)
        return SAR_INVALIDPARAMERR;
    *phKey = reinterpret_cast<HANDLE>(SKF_FIXED_SESSION_KEY_HANDLE);
    return SAR_OK;
}

ULONG _SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return SKF_CipherInit(hKey, EncryptParam, true);
}

ULONG _SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                   ULONG* pulEncryptedLen)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    if (!pbData || !pulEncryptedLen)
        return SKF_RefuseKeyCall(hKey, SESSION_OP_ENCRYPT);
    if (SKF_IsFixedSessionKey(hKey))
        return SKF_FixedKeyEncrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    return SKF_OnKeySession(hKey, pulEncryptedLen, SESSION_OP_ENCRYPT, true,
                            [&](CP11Session* session, CK_SLOT_ID slotId, CK_ULONG* len) {
                                return session->Encrypt(slotId, pbData, ulDataLen, pbEncryptedData,
                                                        len);
                            });
}

ULONG _SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    if (!pbData || !pulEncryptedLen)
        return SKF_RefuseKeyCall(hKey, SESSION_OP_ENCRYPT);
    return SKF_OnKeySession(hKey, pulEncryptedLen, SESSION_OP_ENCRYPT, false,
                            [&](CP11Session* session, CK_SLOT_ID, CK_ULONG* len) {
                                return session->EncryptUpdate(pbData, ulDataLen, pbEncryptedData,
                                                              len);
                            });
}

ULONG _SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    // A NULL output asks the size, as in the other cipher calls.
    if (!pulEncryptedDataLen)
        return SKF_RefuseKeyCall(hKey, SESSION_OP_ENCRYPT);
    return SKF_OnKeySession(hKey, pulEncryptedDataLen, SESSION_OP_ENCRYPT, false,
                            [&](CP11Session* session, CK_SLOT_ID, CK_ULONG* len) {
                                return session->EncryptFinal(pbEncryptedData, len);
                            });
}

SKF_TRACED(SetSymmKey)
SKF_SHELL(ImportSessionKey)
SKF_SHELL(EncryptInit)
SKF_SHELL(Encrypt)
SKF_SHELL(EncryptUpdate)
SKF_SHELL(EncryptFinal)
