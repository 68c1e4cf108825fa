// A session's encryption and decryption, single- and multi-part: the session
// keeps the mechanism and the key's handle, buffers what does not fill a block,
// pads and unpads, and hands whole blocks to DoCipher, which finds the
// mechanism's row in the key registry and runs the key's cipher step.

#include <climits>
#include <cstring>

#include "key_registry.h"
#include "message_logger.h"
#include "obj_attr_read.h"
#include "obj_rsaprvkey.h"
#include "p11_env.h"
#include "p11_names.h"
#include "pkcs1.h"
#include "session.h"
#include "slot.h"
#include "slot_mgr.h"
#include "wiped_bytes.h"
#include "zr_pkcs11_vendor.h"

using HALVERDON_VANDREL_INTERNAL::DataSlicer;

namespace {

// A PKCS#1 type-2 block carries 11 bytes besides the message.
const CK_ULONG kPkcs1Overhead = 11;

// RSA data goes block by block, each block one private or public operation
// (on the token for a token key): more than this is no sensible request, and
// its blocks are never allocated.
const CK_ULONG kMaxRsaCipherData = 1024 * 1024;

bool IsRsa(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

// The symmetric mechanisms' groups and IV checks are the registry's rows.
bool IsUnpadded(CK_MECHANISM_TYPE m)
{
    const CipherMechanism* row = FindCipherMechanism(m);
    return row != nullptr && !row->padded;
}

// PKCS#5 padding.
bool IsPadded(CK_MECHANISM_TYPE m)
{
    const CipherMechanism* row = FindCipherMechanism(m);
    return row != nullptr && row->padded;
}

// The parameter length a mechanism's IV needs, 0 for no check. The key
// objects copy the IV from the parameter: a shorter one would be read past.
CK_ULONG IvParameterLen(CK_MECHANISM_TYPE m)
{
    const CipherMechanism* row = FindCipherMechanism(m);
    return row != nullptr ? row->paramLen : 0;
}

// The key as the class the mechanism needs, recognised by its object name.
template <class T>
T* ObjectCast(CP11ObjBase* obj, const char* name)
{
    return obj && obj->GetObjName() == name ? dynamic_cast<T*>(obj) : nullptr;
}

// Appends PKCS#5 padding for k-byte blocks.
void Pad(WipedBytes& buf, const CK_BYTE* data, CK_ULONG len, CK_ULONG k)
{
    const CK_ULONG n = k - len % k;
    buf.assign(len + n, static_cast<CK_BYTE>(n));
    if (len)
        memcpy(buf.data(), data, len);
}

// The data length of PKCS#5-padded bytes; false for a bad padding.
bool Unpad(const CK_BYTE* data, CK_ULONG total, CK_ULONG k, CK_ULONG* len)
{
    if (total < k || total == 0)
        return false;
    const CK_ULONG n = data[total - 1];
    if (n < 1 || n > k)
        return false;
    *len = total - n;
    return true;
}

const char kRsaPubName[] = "RSA Public Key Object";
const char kRsaPrvName[] = "RSA Private Key Object";

// Whether the engine ciphers with the mechanism: RSA, or a registry row.
bool IsCipherMechanism(CK_MECHANISM_TYPE m)
{
    return IsRsa(m) || FindCipherMechanism(m) != nullptr;
}

// An unknown mechanism is refused before the key is looked at; a known one
// with a key of another kind is the key's fault. RSA enciphers with the
// public half and deciphers with the private one only, never with an SM2 key
// of the same class.
CK_RV CheckCipherKey(CK_MECHANISM_TYPE m, CP11ObjBase* key, bool encrypt)
{
    if (IsRsa(m))
        return key->GetObjName() == (encrypt ? kRsaPubName : kRsaPrvName) &&
                       !HasAttrULong(key, CKA_KEY_TYPE, CKK_SM2)
                   ? CKR_OK
                   : CKR_KEY_TYPE_INCONSISTENT;
    const CipherMechanism* row = FindCipherMechanism(m);
    if (row == nullptr)
        return CKR_MECHANISM_INVALID;
    const SymmetricKeyType* type = KeyTypeOfObject(key);
    return type != nullptr && type->keyType == row->keyType ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

}  // namespace

// A session RSA private key computes on the host, but the key's preparation
// loads nothing beside a token that computes RSA itself: its parts are loaded
// here. A key on the token computes there.
CK_RV LoadHostPrivateKey(CP11ObjBase* obj)
{
    CP11Obj_RSAPrvKey* key = ObjectCast<CP11Obj_RSAPrvKey>(obj, kRsaPrvName);
    if (!key || key->IsOnToken())
        return CKR_OK;
    const bool loaded = key->SetModulus(key->FindAttr(CKA_MODULUS)) &&
                        key->SetPublicExponent(key->FindAttr(CKA_PUBLIC_EXPONENT)) &&
                        key->SetPrivateExponent(key->FindAttr(CKA_PRIVATE_EXPONENT)) &&
                        key->SetPrime1(key->FindAttr(CKA_PRIME_1)) &&
                        key->SetPrime2(key->FindAttr(CKA_PRIME_2)) &&
                        key->SetExponent1(key->FindAttr(CKA_EXPONENT_1)) &&
                        key->SetExponent2(key->FindAttr(CKA_EXPONENT_2)) &&
                        key->SetCoefficient(key->FindAttr(CKA_COEFFICIENT));
    return loaded ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

// ---------------------------------------------------------------- starting

CK_RV CSession::im_CipherInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, CK_ULONG opFlag)
{
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->FindObject(hKey);
    if (!obj)
        return CKR_KEY_HANDLE_INVALID;
    const bool encrypt = opFlag == SESSION_OP_ENCRYPT;
    if (encrypt) {
        // Both directions share the key and the buffered bytes.
        if (m_ulOpFlags & SESSION_OP_DECRYPT)
            return CKR_OPERATION_ACTIVE;
    } else {
        if (!slot->IsTokenUsable())
            return CKR_DEVICE_ERROR;
        if (m_ulOpFlags & ~static_cast<CK_ULONG>(SESSION_OP_DIGEST | SESSION_OP_VERIFY))
            return CKR_OPERATION_ACTIVE;
    }
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    ZR_LOG(encrypt ? "EncryptInit->Mechanishm: %s" : "DecryptInit->Mechanishm: %s",
           GetCKMName(pMechanism->mechanism));
    if (!IsCipherMechanism(pMechanism->mechanism) ||
        !slot->ListsMechanism(pMechanism->mechanism, encrypt ? CKF_ENCRYPT : CKF_DECRYPT))
        return CKR_MECHANISM_INVALID;
    const CK_ULONG ivLen = IvParameterLen(pMechanism->mechanism);
    if (ivLen != 0 && (!pMechanism->pParameter || pMechanism->ulParameterLen != ivLen))
        return CKR_MECHANISM_PARAM_INVALID;
    CKeyObject* key = dynamic_cast<CKeyObject*>(obj);
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    CK_RV rv = CheckCipherKey(pMechanism->mechanism, obj, encrypt);
    if (rv != CKR_OK)
        return rv;
    rv = key->UpdateInternalKey(pMechanism);
    if (rv == CKR_OK && !encrypt)
        rv = LoadHostPrivateKey(obj);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG k = 0;
    rv = key->GetBlockSize(pMechanism, &k);
    if (rv != CKR_OK)
        return rv;
    // A PKCS#1 block must hold its padding and at least one message byte.
    if (k == 0 || (pMechanism->mechanism == CKM_RSA_PKCS && k <= kPkcs1Overhead))
        return CKR_KEY_SIZE_RANGE;
    MechanismHolder copy;
    rv = copy.Assign(*pMechanism);
    if (rv != CKR_OK)
        return rv;
    m_hCipherKey = hKey;
    m_cipherMech.Swap(copy);
    im_Started(opFlag);
    m_slicer.Clear();
    return CKR_OK;
}

CK_RV CSession::EncryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return im_CipherInit(pMechanism, hKey, SESSION_OP_ENCRYPT);
}

CK_RV CSession::DecryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return im_CipherInit(pMechanism, hKey, SESSION_OP_DECRYPT);
}

void CSession::EndCipher(CK_ULONG opFlag)
{
    if (!(m_ulOpFlags & opFlag))
        return;
    m_ulOpFlags &= ~opFlag;
    m_hCipherKey = 0;
    m_cipherMech.Clear();
    m_slicer.Clear();
}

// The slot is the session's own; the callers pass its id along.
CK_RV CSession::im_CipherKey(CK_SLOT_ID /*slotId*/, CK_ULONG opFlag, CK_ULONG* k)
{
    if (!(m_ulOpFlags & opFlag) || m_hCipherKey == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->FindObject(m_hCipherKey);
    if (!obj) {
        // Destroyed since the operation began: it can never finish.
        EndCipher(opFlag);
        return CKR_KEY_HANDLE_INVALID;
    }
    if (obj->IsPrivate() && !slot->IsUserLoggedIn() && !m_bContextLogin)
        return CKR_USER_NOT_LOGGED_IN;
    CKeyObject* key = dynamic_cast<CKeyObject*>(obj);
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM mech = m_cipherMech.Get();
    CK_RV rv = key->GetBlockSize(&mech, k);
    if (rv == CKR_OK && *k == 0)
        rv = CKR_KEY_SIZE_RANGE;
    return rv;
}

// ---------------------------------------------------------------- single part

CK_RV CSession::Encrypt(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    CK_ULONG k = 0;
    CK_RV rv = im_CipherKey(slotId, SESSION_OP_ENCRYPT, &k);
    if (rv != CKR_OK)
        return rv;
    if (!pulEncryptedDataLen || (!pData && ulDataLen != 0))
        return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = m_cipherMech.Type();
    if (IsRsa(m) && ulDataLen > kMaxRsaCipherData) {
        *pulEncryptedDataLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    // The output length is known, and the caller's room checked, before
    // anything is padded.
    CK_ULONG len = ulDataLen;
    // Raw RSA takes a number of up to k bytes, as for a signature: a
    // shorter one is the same number written in k bytes.
    const bool rawShort = m == CKM_RSA_X_509 && ulDataLen != 0 && ulDataLen < k;
    if (rawShort) {
        len = k;
    } else if (m == CKM_RSA_PKCS) {
        // Pieces of k - 11 bytes, each and the rest (maybe empty) one block.
        const CK_ULONG blocks = ulDataLen / (k - kPkcs1Overhead) + 1;
        if (blocks > ULONG_MAX / k || k > static_cast<CK_ULONG>(INT_MAX))
            return CKR_DATA_LEN_RANGE;
        len = blocks * k;
    } else if (IsPadded(m)) {
        if (ulDataLen > ULONG_MAX - k)
            return CKR_DATA_LEN_RANGE;
        len = (ulDataLen / k + 1) * k;
    } else if (!IsUnpadded(m) && m != CKM_RSA_X_509) {
        return CKR_MECHANISM_INVALID;
    }
    if (len % k != 0) {
        *pulEncryptedDataLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (len == 0) {
        *pulEncryptedDataLen = 0;
        if (pEncryptedData) {
            EndCipher(SESSION_OP_ENCRYPT);
            m_bContextLogin = false;
        }
        return CKR_OK;
    }
    if (!pEncryptedData) {
        *pulEncryptedDataLen = len;
        return CKR_OK;
    }
    if (*pulEncryptedDataLen < len) {
        *pulEncryptedDataLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    WipedBytes work;
    CK_BYTE_PTR in = pData;
    if (m == CKM_RSA_PKCS) {
        const CK_ULONG piece = k - kPkcs1Overhead;
        work.assign(len, 0);
        for (CK_ULONG i = 0; i < len / k; ++i) {
            const CK_ULONG off = i * piece;
            const CK_ULONG n = ulDataLen - off < piece ? ulDataLen - off : piece;
            if (PKCS1_PadType2(work.data() + i * k, static_cast<int>(k), pData + off,
                               static_cast<int>(n)) != 1)
                return CKR_GENERAL_ERROR;
        }
        in = work.data();
    } else if (IsPadded(m)) {
        Pad(work, pData, ulDataLen, k);
        in = work.data();
    } else if (rawShort) {
        work.assign(k, 0);
        memcpy(work.data() + (k - ulDataLen), pData, ulDataLen);
        in = work.data();
    }
    MechanismHolder mech(m_cipherMech);
    rv = DoCipher(k, in, pEncryptedData, len, true, mech);
    if (rv != CKR_OK)
        return rv;
    *pulEncryptedDataLen = len;
    EndCipher(SESSION_OP_ENCRYPT);
    m_bContextLogin = false;
    return CKR_OK;
}

CK_RV CSession::Decrypt(CK_SLOT_ID slotId, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    ZR_TRACE("CSession_Decrypt");
    CK_ULONG k = 0;
    CK_RV rv = im_CipherKey(slotId, SESSION_OP_DECRYPT, &k);
    if (rv != CKR_OK)
        return rv;
    if (!pulDataLen || (!pEncryptedData && ulEncryptedDataLen != 0))
        return CKR_ARGUMENTS_BAD;
    if (!pData) {
        *pulDataLen = ulEncryptedDataLen;
        return CKR_OK;
    }
    const CK_ULONG len = ulEncryptedDataLen;
    if (len % k != 0) {
        *pulDataLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (IsRsa(m_cipherMech.Type()) && len > kMaxRsaCipherData) {
        *pulDataLen = 0;
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    if (len == 0) {
        *pulDataLen = 0;
        EndCipher(SESSION_OP_DECRYPT);
        m_bContextLogin = false;
        return CKR_OK;
    }
    const CK_MECHANISM_TYPE m = m_cipherMech.Type();
    const bool plain = IsUnpadded(m) || m == CKM_RSA_X_509;
    if (!plain && !IsPadded(m) && m != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    // Known before deciphering: a stream key must not run twice over the data.
    if (plain && *pulDataLen < len) {
        *pulDataLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    WipedBytes clear(len);
    MechanismHolder mech(m_cipherMech);
    rv = DoCipher(k, pEncryptedData, clear.data(), len, false, mech);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE* result = clear.data();
    CK_ULONG resultLen = len;
    WipedBytes messages;
    if (m == CKM_RSA_PKCS) {
        messages.assign(len, 0);
        resultLen = 0;
        for (CK_ULONG off = 0; off < len; off += k) {
            const int n =
                PKCS1_CheckType2(messages.data() + resultLen, static_cast<int>(len - resultLen),
                                 clear.data() + off, static_cast<int>(k));
            if (n < 0)
                return CKR_DATA_LEN_RANGE;
            resultLen += static_cast<CK_ULONG>(n);
        }
        result = messages.data();
    } else if (!plain && !Unpad(clear.data(), len, k, &resultLen)) {
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    if (*pulDataLen < resultLen) {
        *pulDataLen = resultLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (resultLen)
        memcpy(pData, result, resultLen);
    *pulDataLen = resultLen;
    EndCipher(SESSION_OP_DECRYPT);
    m_bContextLogin = false;
    return CKR_OK;
}

// ---------------------------------------------------------------- multi-part

CK_RV CSession::im_CipherUpdate(bool bEncrypt, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen, CK_ULONG reserve)
{
    CK_ULONG k = 0;
    CK_RV rv = im_CipherKey(m_slotId, bEncrypt ? SESSION_OP_ENCRYPT : SESSION_OP_DECRYPT, &k);
    if (rv != CKR_OK)
        return rv;
    if (!pulOutLen || (!pPart && ulPartLen != 0))
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG unread = m_slicer.GetLength();
    if (ulPartLen > ULONG_MAX - unread)
        return CKR_DATA_LEN_RANGE;
    const CK_ULONG total = unread + ulPartLen;
    const CK_ULONG whole = total >= reserve && total - reserve >= k ? (total - reserve) / k * k : 0;
    if (!pOut) {
        *pulOutLen = whole;
        return CKR_OK;
    }
    if (*pulOutLen < whole) {
        *pulOutLen = whole;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (whole == 0) {
        rv = m_slicer.Append(pPart, ulPartLen);
        if (rv == CKR_OK)
            *pulOutLen = 0;
        return rv;
    }
    // What stays buffered is set aside first: the output may be the part.
    DataSlicer rest;
    CK_BYTE_PTR in = pPart;
    if (unread == 0) {
        rv = rest.Append(pPart + whole, ulPartLen - whole);
    } else {
        rv = rest.Append(m_slicer.Peek(0, 0), unread);
        if (rv == CKR_OK)
            rv = rest.Append(pPart, ulPartLen);
        in = rest.Peek(0, 0);
    }
    if (rv != CKR_OK)
        return rv;
    MechanismHolder mech(m_cipherMech);
    rv = DoCipher(k, in, pOut, whole, bEncrypt, mech);
    if (rv != CKR_OK)
        return rv;
    if (unread != 0)
        rest.Consume(whole);
    m_slicer.Swap(rest);
    m_cipherMech.Swap(mech);
    *pulOutLen = whole;
    return CKR_OK;
}

CK_RV CSession::EncryptUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                              CK_ULONG_PTR pulEncryptedPartLen)
{
    ZR_TRACE("_EncryptUpdate_");
    if (!(m_ulOpFlags & SESSION_OP_ENCRYPT) || m_hCipherKey == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    ZR_LOG("cipher_mech_.mechanism = %x", static_cast<unsigned>(m_cipherMech.Type()));
    // RSA has no multi-part form: its blocks would go out unpadded.
    const CK_MECHANISM_TYPE m = m_cipherMech.Type();
    if (!IsUnpadded(m) && !IsPadded(m))
        return CKR_MECHANISM_INVALID;
    return im_CipherUpdate(true, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, 0);
}

CK_RV CSession::DecryptUpdate(CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    if (!(m_ulOpFlags & SESSION_OP_DECRYPT) || m_hCipherKey == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_MECHANISM_TYPE m = m_cipherMech.Type();
    if (!IsUnpadded(m) && !IsPadded(m))
        return CKR_MECHANISM_INVALID;
    CK_ULONG k = 0;
    // The last block of a padded decryption waits for DecryptFinal.
    CK_RV rv = IsPadded(m) ? im_CipherKey(m_slotId, SESSION_OP_DECRYPT, &k) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    return im_CipherUpdate(false, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, k);
}

CK_RV CSession::EncryptFinal(CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    if (!(m_ulOpFlags & SESSION_OP_ENCRYPT) || m_hCipherKey == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulLastEncryptedPartLen)
        return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = m_cipherMech.Type();
    if (IsUnpadded(m)) {
        if (m_slicer.GetLength() != 0)
            return CKR_DATA_LEN_RANGE;
        *pulLastEncryptedPartLen = 0;
        if (pLastEncryptedPart)
            EndCipher(SESSION_OP_ENCRYPT);
        return CKR_OK;
    }
    if (!IsPadded(m))
        return CKR_MECHANISM_INVALID;
    CK_ULONG k = 0;
    CK_RV rv = im_CipherKey(m_slotId, SESSION_OP_ENCRYPT, &k);
    if (rv != CKR_OK)
        return rv;
    WipedBytes work;
    Pad(work, m_slicer.Peek(0, 0), m_slicer.GetLength(), k);
    if (!pLastEncryptedPart) {
        *pulLastEncryptedPartLen = work.size();
        return CKR_OK;
    }
    if (*pulLastEncryptedPartLen < work.size()) {
        *pulLastEncryptedPartLen = work.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    MechanismHolder mech(m_cipherMech);
    rv = DoCipher(k, work.data(), pLastEncryptedPart, work.size(), true, mech);
    if (rv != CKR_OK)
        return rv;
    *pulLastEncryptedPartLen = work.size();
    EndCipher(SESSION_OP_ENCRYPT);
    return CKR_OK;
}

CK_RV CSession::DecryptFinal(CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    if (!(m_ulOpFlags & SESSION_OP_DECRYPT) || m_hCipherKey == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulLastPartLen)
        return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = m_cipherMech.Type();
    if (IsUnpadded(m)) {
        if (m_slicer.GetLength() != 0)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        *pulLastPartLen = 0;
        if (pLastPart) {
            EndCipher(SESSION_OP_DECRYPT);
            m_bContextLogin = false;
        }
        return CKR_OK;
    }
    if (!IsPadded(m))
        return CKR_MECHANISM_INVALID;
    CK_ULONG k = 0;
    CK_RV rv = im_CipherKey(m_slotId, SESSION_OP_DECRYPT, &k);
    if (rv != CKR_OK)
        return rv;
    if (!pLastPart) {
        *pulLastPartLen = k;
        return CKR_OK;
    }
    const CK_ULONG len = m_slicer.GetLength();
    if (len == 0 || len % k != 0) {
        *pulLastPartLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    WipedBytes clear(len);
    MechanismHolder mech(m_cipherMech);
    rv = DoCipher(k, m_slicer.Peek(0, 0), clear.data(), len, false, mech);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG dataLen = 0;
    if (!Unpad(clear.data(), len, k, &dataLen))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (*pulLastPartLen < dataLen) {
        *pulLastPartLen = dataLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (dataLen)
        memcpy(pLastPart, clear.data(), dataLen);
    *pulLastPartLen = dataLen;
    EndCipher(SESSION_OP_DECRYPT);
    m_bContextLogin = false;
    return CKR_OK;
}

// ---------------------------------------------------------------- dispatcher

CK_RV CSession::DoCipher(CK_ULONG k, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                         bool bEncrypt, MechanismHolder& mechanism)
{
    CSlot* slot = im_GetSlot();
    CP11ObjBase* key = slot ? slot->FindObject(m_hCipherKey) : nullptr;
    if (!key || k == 0)
        return CKR_KEY_HANDLE_INVALID;
    if (IsRsa(mechanism.Type())) {
        CP11Obj_RSAPubKey* pub =
            bEncrypt ? ObjectCast<CP11Obj_RSAPubKey>(key, kRsaPubName) : nullptr;
        CP11Obj_RSAPrvKey* prv =
            bEncrypt ? nullptr : ObjectCast<CP11Obj_RSAPrvKey>(key, kRsaPrvName);
        if (!pub && !prv)
            return CKR_KEY_HANDLE_INVALID;
        for (CK_ULONG off = 0; off < ulLen; off += k) {
            CK_ULONG got = k;
            const CK_RV rv =
                pub ? (pub->Encrypt_Pad_None(pIn + off, k, pOut + off, &got) ? CKR_OK
                                                                             : CKR_GENERAL_ERROR)
                    : prv->Decrypt_Pad_None(pIn + off, k, pOut + off, &got);
            if (rv != CKR_OK)
                return KeyOperationResult(rv, CKR_GENERAL_ERROR);
            if (got != k)
                return CKR_GENERAL_ERROR;
        }
        return CKR_OK;
    }
    const CipherMechanism* row = FindCipherMechanism(mechanism.Type());
    if (!row)
        return CKR_MECHANISM_INVALID;
    CSecretKeyObj* secret = CipherKeyOf(key, *row);
    if (!secret)
        return CKR_KEY_HANDLE_INVALID;
    CK_BYTE_PTR iv = nullptr;
    if (row->mode == CipherMode::kCbc) {
        if (mechanism.ParameterLen() != row->paramLen)
            return CKR_MECHANISM_PARAM_INVALID;
        iv = mechanism.Parameter() + row->ivOffset;
    }
    return secret->CipherStep(row->mode, bEncrypt, pIn, pOut, ulLen, iv);
}

// ---------------------------------------------------------------- SM2

CK_RV CSession::SM2Decrypt(CK_SLOT_ID slotId, CK_OBJECT_HANDLE hKey, const CK_BYTE* pIn,
                           CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    CSlot* slot = EngineSlot(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->FindObject(hKey);
    if (!obj)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!pIn || !pOut || !pulOutLen)
        return CKR_ARGUMENTS_BAD;
    CP11Obj_RSAPrvKey* key = ObjectCast<CP11Obj_RSAPrvKey>(obj, kRsaPrvName);
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // The driver deciphers in place: a copy, so that a failure leaves the input.
    WipedBytes buf(pIn, pIn + ulInLen);
    CK_ULONG got = 0;
    CK_RV rv = key->SM2Decrypt(buf.data(), ulInLen, &got);
    if (rv != CKR_OK)
        return rv;
    if (got > buf.size())
        return CKR_DEVICE_ERROR;
    if (got > *pulOutLen) {
        *pulOutLen = got;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (got)
        memmove(pOut, buf.data(), got);
    *pulOutLen = got;
    return CKR_OK;
}
