// The internal bodies of the encryption, decryption, wrapping and unwrapping
// functions: each finds the session and its slot, locks the slot and hands the
// work to the session. Wrapping and unwrapping are an encryption and a
// decryption of a secret key's value that the body runs for itself.
#include <cstring>

#include "key_registry.h"
#include "message_logger.h"
#include "obj.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "p11_imp_frame.h"
#include "p11_session.h"
#include "slot.h"
#include "template_once.h"
#include "wiped_bytes.h"

CK_RV CheckTemplate(CP11ObjBase* wrappingKey, CP11ObjBase* obj, bool wrap);
CK_RV FindTemplateAttribute(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                            CK_ATTRIBUTE_PTR* entry);

namespace {

// The frame of the wrap bodies: init; session; read-only; slot; lock; update.
// On CKR_OK the caller holds the slot lock.
CK_RV LockWrapFrame(CK_SESSION_HANDLE hSession, CP11Session** session, CSlot** slot)
{
    if (!GetHVCSP11Env()->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = LockSession(hSession, CKR_SESSION_HANDLE_INVALID, session, slot);
    if (rv != CKR_OK)
        return rv;
    // Read under the lock: only then is the session known to be alive.
    rv = (*session)->IsReadWrite() ? (*slot)->CheckUpdate() : CKR_SESSION_READ_ONLY;
    if (rv != CKR_OK)
        (*slot)->Unlock();
    return rv;
}

// A one-byte flag attribute of an object: CKR_OBJECT_HANDLE_INVALID when the
// object or the attribute is missing.
CK_RV ObjectFlag(CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, bool* value)
{
    CP11ObjAttr* attr = obj ? obj->FindAttr(type) : nullptr;
    if (!attr)
        return CKR_OBJECT_HANDLE_INVALID;
    *value = attr->Length() != 0 && attr->Value() && attr->BYTEValue() == CK_TRUE;
    return CKR_OK;
}

CK_RV CheckWrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hObject)
{
    return CheckTemplate(slot->FindObject(hWrappingKey), slot->FindObject(hObject), true);
}

CK_RV CheckUnwrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hUnwrappingKey,
                              CK_OBJECT_HANDLE hObject)
{
    return CheckTemplate(slot->FindObject(hUnwrappingKey), slot->FindObject(hObject), false);
}

// A cipher Init's refusal of the key, as the wrap or unwrap names the key it
// was given for the work.
CK_RV WrappingKeyAnswer(CK_RV rv, bool wrap)
{
    if (rv == CKR_KEY_TYPE_INCONSISTENT)
        return wrap ? CKR_WRAPPING_KEY_TYPE_INCONSISTENT : CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (rv == CKR_KEY_HANDLE_INVALID)
        return wrap ? CKR_WRAPPING_KEY_HANDLE_INVALID : CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    return rv;
}

// The checks of a wrap on the two keys.
CK_RV CheckWrapKeys(CSlot* slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey)
{
    CP11ObjBase* wrapping = slot->FindObject(hWrappingKey);
    CP11ObjBase* key = slot->FindObject(hKey);
    bool flag = false;
    CK_RV rv = ObjectFlag(wrapping, CKA_WRAP, &flag);
    if (rv != CKR_OK)
        return rv;
    if (!flag)
        return CKR_KEY_NOT_WRAPPABLE;
    rv = ObjectFlag(key, CKA_EXTRACTABLE, &flag);
    if (rv != CKR_OK)
        return rv;
    if (!flag)
        return CKR_KEY_NOT_WRAPPABLE;
    // The wrap enciphers the key's value as it is read: a sensitive key's
    // value is not handed out, wrapped or not.
    if (ObjectFlag(key, CKA_SENSITIVE, &flag) == CKR_OK && flag)
        return CKR_KEY_UNEXTRACTABLE;
    rv = ObjectFlag(key, CKA_WRAP_WITH_TRUSTED, &flag);
    if (rv != CKR_OK)
        return rv;
    if (flag) {
        bool trusted = false;
        if (ObjectFlag(wrapping, CKA_TRUSTED, &trusted) != CKR_OK || !trusted)
            return CKR_OBJECT_HANDLE_INVALID;
    }
    return CheckWrappingTemplate(slot, hWrappingKey, hKey);
}

CK_RV WrapKey(CP11Session* session, CSlot* slot, CK_MECHANISM_PTR pMechanism,
              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
              CK_ULONG_PTR pulWrappedKeyLen);

// One attribute of an object, read as a caller does: length, then value.
CK_RV ReadAttribute(CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, WipedBytes& value)
{
    if (!obj)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = obj->GetAttrVal(&a, 1);
    if (rv != CKR_OK)
        return rv;
    value.assign(a.ulValueLen, 0);
    a.pValue = value.data();
    return obj->GetAttrVal(&a, 1);
}

// Ends, on every path, the decryption or encryption a body ran for itself.
class OwnCipher {
public:
    OwnCipher(CP11Session* session, CK_ULONG opFlag) : m_session(session), m_opFlag(opFlag) {}
    ~OwnCipher() { m_session->EndCipher(m_opFlag); }

    OwnCipher(const OwnCipher&) = delete;
    OwnCipher& operator=(const OwnCipher&) = delete;

private:
    CP11Session* m_session;
    CK_ULONG m_opFlag;
};

bool IsRsaWrapMechanism(CK_MECHANISM_PTR pMechanism)
{
    return pMechanism->mechanism == CKM_RSA_PKCS || pMechanism->mechanism == CKM_RSA_X_509;
}

// Whether a cipher with that key sends the token commands: every key but a
// secret key of a type the host computes, an RSA key of the session and an
// RSA public key (the host encrypts with what the key holds, a token key's
// from the view) (an
// unknown or missing key too: the call then answers as it always did,
// under the whole slot lock).
bool CipherNeedsToken(CSlot* slot, CK_OBJECT_HANDLE keyId)
{
    CP11ObjBase* key = slot->FindObject(keyId);
    if (IsRsaPublicKey(key))
        return key->IsOnToken() && ViewNeedsToken(slot);
    if (IsSessionRsaKey(key))
        return false;
    const SymmetricKeyType* type = KeyTypeOfObject(key);
    return !type || type->tokenCipher;
}

// The session's running cipher sends the token commands.
bool RunningCipherNeedsToken(CP11Session* session, CSlot* slot)
{
    return CipherNeedsToken(slot, session->CipherKey());
}

}  // namespace

CK_RV CheckTemplate(CP11ObjBase* wrappingKey, CP11ObjBase* obj, bool wrap)
{
    if (!wrappingKey || !obj)
        return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjAttr* tmpl = wrappingKey->FindAttr(wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
    if (!tmpl || tmpl->Length() == 0)
        return CKR_OK;
    if (!tmpl->Value() || tmpl->Length() % sizeof(CK_ATTRIBUTE) != 0)
        return CKR_GENERAL_ERROR;
    const CK_ULONG count = tmpl->Length() / sizeof(CK_ATTRIBUTE);
    const CK_ATTRIBUTE* entries = reinterpret_cast<const CK_ATTRIBUTE*>(tmpl->Value());
    for (CK_ULONG i = 0; i < count; ++i) {
        CP11ObjAttr* have = obj->FindAttr(entries[i].type);
        if (!have || have->Length() != entries[i].ulValueLen)
            return CKR_OBJECT_HANDLE_INVALID;
        if (entries[i].ulValueLen != 0 &&
            (!entries[i].pValue || !have->Value() ||
             memcmp(have->Value(), entries[i].pValue, entries[i].ulValueLen) != 0))
            return CKR_OBJECT_HANDLE_INVALID;
    }
    return CKR_OK;
}

CK_RV FindTemplateAttribute(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                            CK_ATTRIBUTE_PTR* entry)
{
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i) {
        if (pTemplate[i].type == type) {
            *entry = &pTemplate[i];
            return CKR_OK;
        }
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV _C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    auto needsToken = [&](CP11Session*, CSlot* slot) {
        return CipherNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostSessionSlot(hSession, needsToken, [&](CP11Session* session, CSlot* slot) {
        return session->EncryptInit(pMechanism, slot->ObjectIdOf(hKey));
    });
}

CK_RV _C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return OnHostSessionSlot(hSession, RunningCipherNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_ENCRYPT, [&] {
            return InCourse(session, SESSION_OP_ENCRYPT, CP11Session::OpCourse::single, [&] {
                return session->Encrypt(session->GetSlotId(), pData, ulDataLen, pEncryptedData,
                                        pulEncryptedDataLen);
            });
        });
    }, SESSION_OP_ENCRYPT);
}

CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return OnHostSessionSlot(hSession, RunningCipherNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_ENCRYPT, [&] {
            return InCourse(session, SESSION_OP_ENCRYPT, CP11Session::OpCourse::parts, [&] {
                return session->EncryptUpdate(pPart, ulPartLen, pEncryptedPart,
                                              pulEncryptedPartLen);
            });
        });
    }, SESSION_OP_ENCRYPT);
}

CK_RV _C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return OnHostSessionSlot(hSession, RunningCipherNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_ENCRYPT, [&] {
            return InCourse(session, SESSION_OP_ENCRYPT, CP11Session::OpCourse::parts, [&] {
                return session->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
            });
        });
    }, SESSION_OP_ENCRYPT);
}

CK_RV _C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    auto needsToken = [&](CP11Session*, CSlot* slot) {
        return CipherNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostSessionSlot(hSession, needsToken, [&](CP11Session* session, CSlot* slot) {
        hKey = slot->ObjectIdOf(hKey);
        CK_RV rv = CheckKeyUser(session, slot, hSession, hKey);
        return rv != CKR_OK ? rv : session->DecryptInit(pMechanism, hKey);
    });
}

CK_RV _C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // The key's own rules hold, as for the Update and Final calls: the Init
    // checked the user, and a private key needs the login (im_CipherKey).
    return OnHostSessionSlot(hSession, RunningCipherNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_DECRYPT, [&] {
            return InCourse(session, SESSION_OP_DECRYPT, CP11Session::OpCourse::single, [&] {
                return session->Decrypt(session->GetSlotId(), pEncryptedData, ulEncryptedDataLen,
                                        pData, pulDataLen);
            });
        });
    }, SESSION_OP_DECRYPT);
}

CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return OnHostSessionSlot(hSession, RunningCipherNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_DECRYPT, [&] {
            return InCourse(session, SESSION_OP_DECRYPT, CP11Session::OpCourse::parts, [&] {
                return session->DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart,
                                              pulPartLen);
            });
        });
    }, SESSION_OP_DECRYPT);
}

CK_RV _C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                      CK_ULONG_PTR pulLastPartLen)
{
    return OnHostSessionSlot(hSession, RunningCipherNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_DECRYPT, [&] {
            return InCourse(session, SESSION_OP_DECRYPT, CP11Session::OpCourse::parts,
                            [&] { return session->DecryptFinal(pLastPart, pulLastPartLen); });
        });
    }, SESSION_OP_DECRYPT);
}

CK_RV _C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen)
{
    if (!GetHVCSP11Env()->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Session keys are wrapped on the host: beside a holder that waits.
    const auto needsToken = [&](CP11Session*, CSlot* slot) {
        return ObjectNeedsToken(slot, slot->ObjectIdOf(hWrappingKey)) ||
               ObjectNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostView(hSession, true, needsToken, [&](CP11Session* session, CSlot* slot) {
        return WrapKey(session, slot, pMechanism, slot->ObjectIdOf(hWrappingKey),
                       slot->ObjectIdOf(hKey), pWrappedKey, pulWrappedKeyLen);
    });
}

namespace {

// The wrap under the slot lock, of the two keys' ids.
CK_RV WrapKey(CP11Session* session, CSlot* slot, CK_MECHANISM_PTR pMechanism,
              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
              CK_ULONG_PTR pulWrappedKeyLen)
{
    if (!session->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    // The wrap runs its own encryption: it must not take over, or end, one
    // the caller has running.
    if (session->IsCipherActive())
        return CKR_OPERATION_ACTIVE;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    if (!IsRsaWrapMechanism(pMechanism))
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckWrapKeys(slot, hWrappingKey, hKey);
    if (rv != CKR_OK)
        return rv;
    CP11ObjBase* key = slot->FindObject(hKey);
    WipedBytes cls, value;
    rv = ReadAttribute(key, CKA_CLASS, cls);
    if (rv == CKR_OK)
        rv = ReadAttribute(key, CKA_VALUE, value);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS keyClass = CKO_DATA;
    if (cls.size() == sizeof keyClass)
        memcpy(&keyClass, cls.data(), sizeof keyClass);
    if (keyClass != CKO_SECRET_KEY)
        return CKR_ARGUMENTS_BAD;
    rv = WrappingKeyAnswer(session->EncryptInit(pMechanism, hWrappingKey), true);
    if (rv != CKR_OK)
        return rv;
    OwnCipher own(session, SESSION_OP_ENCRYPT);
    if (pMechanism->mechanism == CKM_RSA_X_509) {
        // Raw RSA wraps whole blocks only: the unwrap could not tell a
        // shorter key from the zeros put before it.
        CK_ULONG whole = 0;
        rv = session->Encrypt(session->GetSlotId(), value.data(), value.size(), nullptr, &whole);
        if (rv == CKR_OK && whole != value.size())
            rv = CKR_DATA_LEN_RANGE;
        if (rv != CKR_OK)
            return rv;
    }
    return session->Encrypt(session->GetSlotId(), value.data(), value.size(), pWrappedKey,
                            pulWrappedKeyLen);
}

}  // namespace

CK_RV _C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey)
{
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    CK_RV rv = LockWrapFrame(hSession, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    hUnwrappingKey = slot->ObjectIdOf(hUnwrappingKey);
    if (!pMechanism || !phKey)
        return CKR_ARGUMENTS_BAD;
    if (!IsRsaWrapMechanism(pMechanism))
        return CKR_MECHANISM_INVALID;
    COnceTemplate once;
    rv = once.Take(pTemplate, ulAttributeCount);
    if (rv != CKR_OK)
        return rv;
    pTemplate = once.Data();
    ulAttributeCount = once.Count();
    rv = WrappingKeyAnswer(session->DecryptInit(pMechanism, hUnwrappingKey), false);
    if (rv != CKR_OK)
        return rv;
    WipedBytes value;
    CK_ULONG len = 0;
    {
        // The decryption is this body's own: it ends here, whatever happens.
        OwnCipher own(session, SESSION_OP_DECRYPT);
        rv = session->Decrypt(session->GetSlotId(), pWrappedKey, ulWrappedKeyLen, nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        // One byte more than asked: an empty buffer would be a length query.
        value.assign(len + 1, 0);
        rv = session->Decrypt(session->GetSlotId(), pWrappedKey, ulWrappedKeyLen, value.data(),
                              &len);
        if (rv != CKR_OK)
            return rv;
    }
    CK_ATTRIBUTE_PTR cls = nullptr;
    rv = FindTemplateAttribute(pTemplate, ulAttributeCount, CKA_CLASS, &cls);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS keyClass = CKO_DATA;
    if (cls->pValue && cls->ulValueLen == sizeof keyClass)
        memcpy(&keyClass, cls->pValue, sizeof keyClass);
    if (keyClass != CKO_SECRET_KEY)
        return CKR_TEMPLATE_INCOMPLETE;
    // The key is made with its value: a key's value is fixed once it exists.
    std::vector<CK_ATTRIBUTE> withValue;
    try {
        withValue.assign(pTemplate, pTemplate + ulAttributeCount);
        withValue.push_back({CKA_VALUE, value.data(), len});
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // The key belongs to the session: it goes when the session closes.
    rv = slot->CreateObject(withValue.data(), withValue.size(), phKey, session);
    if (rv != CKR_OK)
        return rv;
    rv = CheckUnwrappingTemplate(slot, hUnwrappingKey, *phKey);
    if (rv != CKR_OK) {
        // A key without its value, or one the template refuses, is not kept.
        slot->DestroyObject(*phKey, nullptr);
        *phKey = 0;
        return rv;
    }
    *phKey = slot->HandleOfId(*phKey);
    return rv;
}
