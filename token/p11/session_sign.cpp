// The session's digests, signatures and verifications. Digests and
// verifications run on the host; a signature goes to the private key, which
// hands a token key's work to the driver (a token with a display shows the
// transaction and waits for its holder's button there).
#include "session.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <mutex>

#include "SM3.h"
#include "TokenBase.h"
#include "message_logger.h"
#include "obj.h"
#include "obj_attr_read.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "p11_env.h"
#include "p11_names.h"
#include "pkcs1.h"
#include "slot.h"
#include "slot_mgr.h"
#include "zr_pkcs11_vendor.h"

// Runs a PKCS #11 session's digest, sign, sign-recover, verify and verify-recover operations. Each
// Init checks its slot, key and mechanism through CheckInit and an InitRule, stores the mechanism
// and key handle, and marks the operation in m_ulOpFlags. Later single-part, Update and Final
// calls look the key up again by handle and clear the mark through im_EndDigest, im_EndSign or
// im_EndVerify when they finish, or when a failure ends the operation. Digests and verifications
// are computed on the host with CDigestObj objects and the public key's PKCS #1 checks; signatures
// go through the private key object, and an SM2 signature puts the Z value computed here, from the
// paired public point and this default identity, in front of the message. CheckCourse and
// NoteCourse keep the single-part and multi-part calls of one operation from mixing.
const CK_BYTE kSM2DefaultUserId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                       '1', '2', '3', '4', '5', '6', '7', '8'};

namespace {

const char kRsaPrvKeyName[] = "RSA Private Key Object";
const char kRsaPubKeyName[] = "RSA Public Key Object";
// An SM2 signature is r and s of 32 bytes each, so it always asks for 64 bytes of output.
const CK_ULONG kSM2SignatureLen = 64;
// An uncompressed point: a 0x04 byte, then 32 bytes of x and 32 of y. ComputeSM2ZValue and
// im_PairPoint accept no other length or first byte.
const CK_ULONG kSM2PointLen = 65;
// Z is one SM3 hash, 32 bytes.
const CK_ULONG kSM2ZLen = 32;

// a, b, xG and yG of the SM2 recommended curve.
const CK_BYTE kSM2CurveParams[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

// Builds and initialises the host digest for a plain digest mechanism. An unknown type returns an
// empty pointer without calling Init, and DigestInit reports that as CKR_MECHANISM_INVALID.
std::unique_ptr<CDigestObj> NewDigestObj(CK_MECHANISM_TYPE type)
{
    std::unique_ptr<CDigestObj> d;
    switch (type) {
    case CKM_MD2:
        d.reset(new CMD2Obj);
        break;
    case CKM_MD5:
        d.reset(new CMD5Obj);
        break;
    case CKM_SHA_1:
        d.reset(new CSHA1Obj);
        break;
    case CKM_SHA256:
        d.reset(new CSHA256Obj);
        break;
    case CKM_SHA224:
        d.reset(new CSHA224Obj);
        break;
    case CKM_SHA384:
        d.reset(new CSHA384Obj);
        break;
    case CKM_SHA512:
        d.reset(new CSHA512Obj);
        break;
    case CKM_SM3:
        d.reset(new CSM3Obj);
        break;
    default:
        return d;
    }
    d->Init();
    return d;
}

// Accepts raw RSA, PKCS #1 RSA and any hash-and-sign mechanism that FindDigestInfoForm has a
// DigestInfo form for.
bool IsVerifyMechanism(CK_MECHANISM_TYPE type)
{
    return type == CKM_RSA_PKCS || type == CKM_RSA_X_509 || FindDigestInfoForm(type) != nullptr;
}

// Signing also takes SM2 with SM3, which verification here does not.
bool IsSignMechanism(CK_MECHANISM_TYPE type)
{
    return type == CKM_SM2_SM3_SIGN || IsVerifyMechanism(type);
}

// Never matches a null object.
bool IsA(CP11ObjBase* obj, const char* name) { return obj != nullptr && obj->GetObjName() == name; }

// The value of an attribute, empty when the object lacks it.
// Operations that may run beside a starting one.
bool DigestMayStart(CK_ULONG flags)
{
    // A digest may start when nothing runs, or beside an encryption or a decryption. For example,
    // flags holding only SESSION_OP_SIGN give false, and DigestInit answers CKR_OPERATION_ACTIVE.
    // Once an encrypt or decrypt bit is set, the answer is true whatever else runs.
    return flags == 0 || (flags & (SESSION_OP_ENCRYPT | SESSION_OP_DECRYPT)) != 0;
}
// Signing may run beside encryption and verification beside decryption; in every other case an
// operation already running blocks the Init.
bool SignMayStart(CK_ULONG flags) { return flags == 0 || (flags & SESSION_OP_ENCRYPT) != 0; }
bool VerifyMayStart(CK_ULONG flags) { return flags == 0 || (flags & SESSION_OP_DECRYPT) != 0; }

// Recovery exists only for the two RSA mechanisms that carry the data inside the block.
bool IsRecoverMechanism(CK_MECHANISM_TYPE type)
{
    return type == CKM_RSA_PKCS || type == CKM_RSA_X_509;
}

// What an Init asks of its key and mechanism.
enum KeyPrivacy { kAnyKey, kPrivateKey, kPublicKey };
// One rule per Init kind, read by CheckInit in its fixed order of checks.
struct InitRule {
    KeyPrivacy privacy;
    bool noParameter;  // recovery takes no mechanism parameter
    // A printf-style format that takes the mechanism's name.
    const char* logFormat;
    // The first of two mechanism tests; the token's own mechanism list, with the use flag, is the
    // second.
    bool (*mechanismOk)(CK_MECHANISM_TYPE);
    // The object name a key needs to reach the RSA and SM2 key-type check; any other object falls
    // to the end of CheckInit.
    const char* keyName;
    CK_FLAGS use;  // the flag the token's list must give the mechanism
};
// Signing needs a private key and accepts a mechanism parameter.
const InitRule kSignInit = {kPrivateKey,     false,          "SignInit->Mechanishm: %s",
                            IsSignMechanism, kRsaPrvKeyName, CKF_SIGN};
// Sign recovery takes a key of either privacy but refuses any parameter.
const InitRule kSignRecoverInit = {
    kAnyKey,         true, "SignRecoverInit->Mechanishm: %s", IsRecoverMechanism, kRsaPrvKeyName,
    CKF_SIGN_RECOVER};
// Verification needs a key that is not private.
const InitRule kVerifyInit = {kPublicKey,        false,          "VerifyInit->Mechanishm: %s",
                              IsVerifyMechanism, kRsaPubKeyName, CKF_VERIFY};
const InitRule kVerifyRecoverInit = {kAnyKey,
                                     true,
                                     "VerifyRecoverInit->Mechanishm: %s",
                                     IsRecoverMechanism,
                                     kRsaPubKeyName,
                                     CKF_VERIFY_RECOVER};

// The checks of an Init in their order: the slot, the key in it, a usable
// token, the mechanism's parameter, the operations running, the mechanism
// and the key's class.
CK_RV CheckInit(const InitRule& rule, CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hKey, bool mayStart, CSlot** slot, CP11ObjBase** key)
{
    *slot = EngineSlot(slotId);
    if (!*slot)
        return CKR_SESSION_HANDLE_INVALID;
    *key = (*slot)->FindObject(hKey);
    if (!*key)
        return CKR_KEY_HANDLE_INVALID;
    // The privacy test comes before the token test, so a public key given to SignInit answers
    // CKR_OBJECT_HANDLE_INVALID even when the token is unusable.
    if ((rule.privacy == kPrivateKey && !(*key)->IsPrivate()) ||
        (rule.privacy == kPublicKey && (*key)->IsPrivate()))
        return CKR_OBJECT_HANDLE_INVALID;
    if (!(*slot)->IsTokenUsable())
        return CKR_TOKEN_NOT_PRESENT;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    // Any pointer or any nonzero length counts as a parameter.
    if (rule.noParameter && (pMechanism->pParameter || pMechanism->ulParameterLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    // The caller works mayStart out from m_ulOpFlags. Because it is tested after the argument
    // checks, a null mechanism answers CKR_ARGUMENTS_BAD even while another operation blocks this
    // one.
    if (!mayStart)
        return CKR_OPERATION_ACTIVE;
    ZR_LOG(rule.logFormat, GetCKMName(pMechanism->mechanism));
    // Both tests must pass. For example, CKM_SM2_SM3_SIGN at VerifyInit fails IsVerifyMechanism
    // even if the token lists it.
    if (!rule.mechanismOk(pMechanism->mechanism) ||
        !(*slot)->ListsMechanism(pMechanism->mechanism, rule.use))
        return CKR_MECHANISM_INVALID;
    if (IsA(*key, rule.keyName)) {
        // RSA and SM2 keys share the class: the SM2 signature takes an SM2
        // key only, the RSA mechanisms an RSA one only.
        const bool sm2Mech = pMechanism->mechanism == CKM_SM2_SM3_SIGN;
        // For example, CKM_SHA256_RSA_PKCS with a key whose CKA_KEY_TYPE is CKK_SM2 gives false !=
        // true, which is inconsistent. CKM_SM2_SM3_SIGN with an RSA key gives true != false, also
        // inconsistent.
        if (sm2Mech != HasAttrULong(*key, CKA_KEY_TYPE, CKK_SM2))
            return CKR_KEY_TYPE_INCONSISTENT;
        return CKR_OK;
    }
    // A key of another kind is inconsistent with the mechanism; an object
    // that is no key is no key handle.
    return dynamic_cast<CKeyObject*>(*key) != nullptr ? CKR_KEY_TYPE_INCONSISTENT
                                                      : CKR_KEY_HANDLE_INVALID;
}

// The public key's PKCS #1 check of a block: a signature that is no number
// below the modulus is as invalid as one that opens to other bytes; a block
// too long for the modulus gives tooLong.
CK_RV VerifyPkcsBlock(CP11Obj_RSAPubKey* pub, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                      const CK_BYTE* pBlock, CK_ULONG ulBlockLen, CK_RV tooLong)
{
    const CK_ULONG modLen = pub->GetModulusLen();
    // The signature must be exactly the modulus length, before any other test.
    if (ulSignatureLen != modLen)
        return CKR_SIGNATURE_LEN_RANGE;
    // Leaves room for the three fixed bytes of a type-1 block. With a 256-byte modulus, a block of
    // up to 253 bytes passes and one of 254 gets tooLong.
    if (ulBlockLen + 3 > modLen)
        return tooLong;
    CK_RV rv = pub->Verify_Pad_PKCS(pSignature, ulSignatureLen, pBlock, ulBlockLen);
    // A general failure of the key's check reads as a bad signature; every other code is passed
    // through unchanged.
    return rv == CKR_GENERAL_ERROR ? CKR_SIGNATURE_INVALID : rv;
}

// Output conventions: a NULL buffer asks for the length, a short one gets it.
CK_RV CheckOutput(CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen, CK_ULONG needed, bool* done)
{
    *done = true;
    // With done set to true, each early return here is the caller's final answer.
    if (!pulLen)
        return CKR_ARGUMENTS_BAD;
    // A length query: nothing is written and the operation goes on.
    if (!pOut) {
        *pulLen = needed;
        return CKR_OK;
    }
    // The needed length is reported back, so a retry can size its buffer.
    if (*pulLen < needed) {
        *pulLen = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    *done = false;
    return CKR_OK;
}

// Whether a raw RSA value (big-endian) is not below the key's modulus: no
// RSA operation takes it, and the key's answer would be a device or library
// error. Leading zeros do not count.
bool NotBelowModulus(CP11ObjBase* key, const CK_BYTE* data, CK_ULONG len)
{
    const CP11ObjAttr* n = key->FindAttr(CKA_MODULUS);
    // Without a modulus or data, it answers false and lets the key operation decide.
    if (!n || !n->Value() || !data)
        return false;
    const CK_BYTE* m = static_cast<const CK_BYTE*>(n->Value());
    CK_ULONG mLen = n->Length();
    // Both sides drop their leading zeros, so an encoded modulus of 00 C3 50 compares as C3 50.
    while (mLen && *m == 0) {
        ++m;
        --mLen;
    }
    while (len && *data == 0) {
        ++data;
        --len;
    }
    // Once the zeros are gone, the longer value is the larger number.
    if (len != mLen)
        return len > mLen;
    // With equal lengths, memcmp over big-endian bytes orders them as numbers. Data C3 51 against
    // modulus C3 50 gives true, and a value equal to the modulus is also not below it. An all-zero
    // modulus gives false.
    return mLen != 0 && memcmp(data, m, len) >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// SM2 Z value

CK_RV ComputeSM2ZValue(const CK_BYTE* pPoint, CK_ULONG ulPointLen, const CK_BYTE* pId,
                       CK_ULONG ulIdLen, CK_BYTE_PTR pZ, CK_ULONG_PTR pulZLen)
{
    // The length is set before the buffer test, so a null pZ is a length query that reports 32.
    if (!pulZLen)
        return CKR_ARGUMENTS_BAD;
    *pulZLen = kSM2ZLen;
    if (!pZ)
        return CKR_OK;
    // ENTL holds the identity's length in bits in two bytes.
    if (!pPoint || ulPointLen != kSM2PointLen || pPoint[0] != 0x04 || (!pId && ulIdLen != 0) ||
        ulIdLen > 0xFFFF / 8)
        return CKR_ARGUMENTS_BAD;
    // For example, the 16-byte default identity gives 128 bits, so entl is {0x00, 0x80}.
    const CK_ULONG bits = ulIdLen * 8;
    const CK_BYTE entl[2] = {static_cast<CK_BYTE>(bits >> 8), static_cast<CK_BYTE>(bits)};
    SM3_CTX ctx;
    SM3_Init(&ctx, 256);
    SM3_Update(&ctx, entl, sizeof entl);
    if (ulIdLen != 0)
        SM3_Update(&ctx, pId, ulIdLen);
    // The hash covers ENTL, the identity, the curve constants, then the point's x and y without
    // the 0x04 byte: 64 bytes.
    SM3_Update(&ctx, kSM2CurveParams, sizeof kSM2CurveParams);
    SM3_Update(&ctx, pPoint + 1, kSM2PointLen - 1);
    SM3_Final(&ctx, pZ);
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Digest

CK_RV CSession::DigestInit(CK_MECHANISM_PTR pMechanism)
{
    std::lock_guard<std::recursive_mutex> hold(m_digestLock);
    // The running check comes before the reset, so a refused Init leaves the running digest alone.
    if (!DigestMayStart(m_ulOpFlags))
        return CKR_OPERATION_ACTIVE;
    // Past this line, an earlier digest object is dropped even if the rest of this Init fails.
    m_pDigest.reset();
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    ZR_LOG("DigestInit->Mechanishm: %s", GetCKMName(pMechanism->mechanism));
    m_pDigest = NewDigestObj(pMechanism->mechanism);
    if (!m_pDigest)
        return CKR_MECHANISM_INVALID;
    // The digests take no parameter.
    if (pMechanism->pParameter || pMechanism->ulParameterLen != 0) {
        // A refused parameter leaves no digest object and no flag set.
        m_pDigest.reset();
        return CKR_MECHANISM_PARAM_INVALID;
    }
    im_Started(SESSION_OP_DIGEST);
    return CKR_OK;
}

void CSession::im_EndDigest()
{
    m_pDigest.reset();
    m_ulOpFlags &= ~static_cast<CK_ULONG>(SESSION_OP_DIGEST);
}

// Only bad arguments end the digest. A length query and a buffer too small keep it, so the caller
// can retry with a buffer of the right size.
CK_RV CSession::im_DigestRefused(CK_RV rv)
{
    if (rv == CKR_ARGUMENTS_BAD)
        im_EndDigest();
    return rv;
}

CK_RV CSession::Digest(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen)
{
    // m_digestLock is recursive and is also taken by EndOperation, so ending a digest and running
    // one never interleave.
    std::lock_guard<std::recursive_mutex> hold(m_digestLock);
    if (!m_pDigest || !(m_ulOpFlags & SESSION_OP_DIGEST))
        return CKR_OPERATION_NOT_INITIALIZED;
    bool done = false;
    // Output is checked before data is read, so a length query hashes nothing and the data can be
    // sent again.
    CK_RV rv = CheckOutput(pDigest, pulDigestLen, m_pDigest->GetDigestLen(), &done);
    if (done)
        return im_DigestRefused(rv);
    if (!pData && ulDataLen != 0)
        return im_DigestRefused(CKR_ARGUMENTS_BAD);
    // im_DigestFinal checks the output a second time; that check passes, because the first one
    // already accepted the buffer.
    m_pDigest->Update(pData, ulDataLen);
    return im_DigestFinal(pDigest, pulDigestLen);
}

CK_RV CSession::DigestUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    std::lock_guard<std::recursive_mutex> hold(m_digestLock);
    if (!m_pDigest || !(m_ulOpFlags & SESSION_OP_DIGEST))
        return CKR_OPERATION_NOT_INITIALIZED;
    // A null part with a length ends the digest; an empty part adds nothing.
    if (!pPart && ulPartLen != 0)
        return im_DigestRefused(CKR_ARGUMENTS_BAD);
    m_pDigest->Update(pPart, ulPartLen);
    return CKR_OK;
}

CK_RV CSession::DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    std::lock_guard<std::recursive_mutex> hold(m_digestLock);
    return im_DigestFinal(pDigest, pulDigestLen);
}

// Callers hold m_digestLock.
CK_RV CSession::im_DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    if (!m_pDigest || !(m_ulOpFlags & SESSION_OP_DIGEST))
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_ULONG len = m_pDigest->GetDigestLen();
    bool done = false;
    CK_RV rv = CheckOutput(pDigest, pulDigestLen, len, &done);
    if (done)
        return im_DigestRefused(rv);
    // Final writes exactly GetDigestLen() bytes, which CheckOutput has made sure fit.
    m_pDigest->Final(pDigest);
    *pulDigestLen = len;
    // A finished digest drops its object and flag, so a second DigestFinal answers
    // CKR_OPERATION_NOT_INITIALIZED.
    im_EndDigest();
    return CKR_OK;
}

CK_RV CSession::CheckCourse(CK_ULONG opFlag, OpCourse course)
{
    // With no operation running, the operation's own call gives its answer, such as not
    // initialized.
    if (!(m_ulOpFlags & opFlag))
        return CKR_OK;  // the operation itself answers
    // For example, a single-part call after an accepted Update is refused and the operation is
    // kept.
    if (course == OpCourse::single && (m_ulPartsCalled & opFlag))
        return CKR_OPERATION_ACTIVE;
    // A multi-part call after a single-part call that kept the operation, such as a length query,
    // ends the operation as well as being refused.
    if (course == OpCourse::parts && (m_ulSingleCalled & opFlag)) {
        EndOperation(opFlag);
        return CKR_OPERATION_ACTIVE;
    }
    return CKR_OK;
}

void CSession::NoteCourse(CK_ULONG opFlag, OpCourse course, CK_RV rv)
{
    // Tested after the call, so a call that ended the operation records nothing.
    if (!(m_ulOpFlags & opFlag))
        return;
    // A refused call that left the operation running sets no course: any
    // call may go on with it or end it.
    CK_ULONG& called = course == OpCourse::single ? m_ulSingleCalled : m_ulPartsCalled;
    // Only an accepted call or a buffer too small fixes the course; either one leaves the
    // operation waiting for the same kind of call.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        called |= opFlag;
}

void CSession::EndDueOperations()
{
    // exchange(0) takes and clears the pending set in one step, so each requested end runs only
    // once, in the listed order.
    const CK_ULONG due = m_endsDue.exchange(0);
    for (CK_ULONG op : {SESSION_OP_DIGEST, SESSION_OP_ENCRYPT, SESSION_OP_DECRYPT, SESSION_OP_SIGN,
                        SESSION_OP_VERIFY})
        if (due & op)
            EndOperation(op);
}

void CSession::EndOperation(CK_ULONG opFlag)
{
    if (!(m_ulOpFlags & opFlag))
        return;
    // An end of a cipher or a signature also drops the context login at the bottom. A digest or
    // verification returns before that and keeps it.
    switch (opFlag) {
    case SESSION_OP_DIGEST: {
        std::lock_guard<std::recursive_mutex> hold(m_digestLock);
        im_EndDigest();
        return;
    }
    case SESSION_OP_ENCRYPT:
    case SESSION_OP_DECRYPT:
        EndCipher(opFlag);
        break;
    case SESSION_OP_SIGN:
        im_EndSign();
        break;
    case SESSION_OP_VERIFY:
        im_EndVerify();
        return;
    default:
        return;
    }
    m_bContextLogin = false;
}

// ---------------------------------------------------------------------------
// Signature

CP11ObjBase* CSession::im_SignKey()
{
    // No slot, or no key handle, gives null.
    CSlot* slot = im_GetSlot();
    return slot && m_hSignKey ? slot->FindObject(m_hSignKey) : nullptr;
}

CK_RV CSession::im_UsableSignKey(CSlot* slot, CP11ObjBase** key)
{
    // Both the handle and the flag must be present for a signature to be running.
    if (!m_hSignKey || !(m_ulOpFlags & SESSION_OP_SIGN))
        return CKR_OPERATION_NOT_INITIALIZED;
    *key = im_SignKey();
    // A key that has gone from the slot ends the signature.
    if (!*key) {
        im_EndSign();
        return CKR_KEY_HANDLE_INVALID;
    }
    // A private key needs the user logged in, or the context login, and this refusal keeps the
    // operation for a later try.
    if ((*key)->IsPrivate() && !slot->IsUserLoggedIn() && !m_bContextLogin)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV CSession::im_SigningSlotAndKey(CK_SLOT_ID slotId, CSlot** slot, CP11ObjBase** key)
{
    *slot = EngineSlot(slotId);
    if (!*slot)
        return CKR_SESSION_HANDLE_INVALID;
    // Unlike an Init, which answers CKR_TOKEN_NOT_PRESENT, a running signature reports an unusable
    // token as a device error.
    if (!(*slot)->IsTokenUsable())
        return CKR_DEVICE_ERROR;
    return im_UsableSignKey(*slot, key);
}

CP11ObjBase* CSession::im_VerifyKey()
{
    CSlot* slot = im_GetSlot();
    return slot && m_hVerifyKey ? slot->FindObject(m_hVerifyKey) : nullptr;
}

// Resets every piece of signing state, including the finished hash, which is wiped before it is
// freed.
void CSession::im_EndSign()
{
    m_hSignKey = 0;
    m_ulOpFlags &= ~static_cast<CK_ULONG>(SESSION_OP_SIGN);
    m_signMech.Clear();
    m_pSignDigest.reset();
    // The hash that was kept for retries is zeroed before it is cleared.
    mbedtls_platform_zeroize(m_signHash.data(), m_signHash.size());
    m_signHash.clear();
    m_signData.clear();
    m_bSignDataIsText = false;
}

void CSession::im_EndVerify()
{
    m_hVerifyKey = 0;
    m_ulOpFlags &= ~static_cast<CK_ULONG>(SESSION_OP_VERIFY);
    m_verifyMech.Clear();
    m_pVerifyDigest.reset();
}

// Looks for an SM2 public key object of the pair and returns its point, which is stored in
// CKA_MODULUS.
bool CSession::im_PairPoint(CSlot* slot, CP11ObjBase* prvKey, std::vector<CK_BYTE>& point)
{
    // The pair shares the key index of a token key, or the container.
    CP11AsymKeyObj* prv = static_cast<CP11AsymKeyObj*>(prvKey);
    const CK_BYTE index = prv->GetKeyIndex();
    // Matching by index needs a token key with a set index; otherwise only the container name is
    // used.
    const bool byIndex = prv->IsOnToken() && index != CP11AsymKeyObj::kNoKeyIndex;
    const std::vector<CK_BYTE> container = AttrBytes(prvKey, CKA_CONTAINER_NAME);
    CP11ObjBase* byContainer = nullptr;
    CP11ObjBase* found = nullptr;
    for (const auto& entry : slot->GetObjectMap()) {
        CP11ObjBase* obj = entry.second;
        if (!IsA(obj, kRsaPubKeyName) || !HasAttrULong(obj, CKA_CLASS, CKO_PUBLIC_KEY) ||
            !HasAttrULong(obj, CKA_KEY_TYPE, CKK_SM2))
            continue;
        // An on-token key with the same index wins at once; the first key that matches by
        // container is kept as the fallback.
        if (byIndex && obj->IsOnToken() &&
            static_cast<CP11AsymKeyObj*>(obj)->GetKeyIndex() == index) {
            found = obj;
            break;
        }
        // An empty container name matches nothing.
        if (!byContainer && !container.empty() && AttrBytes(obj, CKA_CONTAINER_NAME) == container)
            byContainer = obj;
    }
    if (!found)
        found = byContainer;
    if (!found)
        return false;
    point = AttrBytes(found, CKA_MODULUS);
    // A key was found, but its value must still be a 65-byte uncompressed point.
    return point.size() == kSM2PointLen && point[0] == 0x04;
}

// Returns the CKA_MODULUS bytes of the first public key of keyType in the slot.
bool CSession::FindSM2PublicKey(CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen, CK_KEY_TYPE keyType)
{
    CSlot* slot = im_GetSlot();
    if (!slot || !pulLen)
        return false;
    for (const auto& entry : slot->GetObjectMap()) {
        CP11ObjBase* obj = entry.second;
        if (!HasAttrULong(obj, CKA_CLASS, CKO_PUBLIC_KEY) ||
            !HasAttrULong(obj, CKA_KEY_TYPE, keyType))
            continue;
        CP11ObjAttr* modulus = obj->FindAttr(CKA_MODULUS);
        // The first key that matches decides the answer; one without a modulus ends the search
        // with false.
        if (!modulus)
            return false;
        if (pOut) {
            // A short buffer gives false and leaves *pulLen unchanged, so the needed length is not
            // reported.
            if (*pulLen < modulus->Length())
                return false;
            if (modulus->Length() != 0)
                memcpy(pOut, modulus->Value(), modulus->Length());
        }
        *pulLen = modulus->Length();
        return true;
    }
    return false;
}

CK_RV CSession::SignInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    ZR_TRACE("CSession_SignInit");
    CSlot* slot = nullptr;
    CP11ObjBase* key = nullptr;
    CK_RV rv =
        CheckInit(kSignInit, slotId, pMechanism, hKey, SignMayStart(m_ulOpFlags), &slot, &key);
    if (rv != CKR_OK)
        return rv;
    // The key is loaded before the earlier signature is ended, so a failed load leaves that
    // signature running.
    rv = LoadHostPrivateKey(key);
    if (rv != CKR_OK)
        return rv;
    im_EndSign();
    // A failure here comes after im_EndSign, so the session is left with no signature running.
    rv = m_signMech.Assign(*pMechanism);
    if (rv != CKR_OK)
        return rv;
    m_hSignKey = hKey;
    im_Started(SESSION_OP_SIGN);
    return CKR_OK;
}

CK_RV CSession::Sign(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, CK_BBOOL bText)
{
    ZR_TRACE("CP11Session_Sign");
    CSlot* slot = nullptr;
    CP11ObjBase* key = nullptr;
    CK_RV rv = im_SigningSlotAndKey(slotId, &slot, &key);
    if (rv != CKR_OK)
        return rv;
    CP11Obj_RSAPrvKey* prv = static_cast<CP11Obj_RSAPrvKey*>(key);
    const bool sm2 = m_signMech.Type() == CKM_SM2_SM3_SIGN;

    bool done = false;
    // SM2 needs 64 bytes and the RSA mechanisms the modulus length. A length query or a short
    // buffer returns here and keeps the signature.
    rv = CheckOutput(pSignature, pulSignatureLen, sm2 ? kSM2SignatureLen : prv->GetModulusLen(),
                     &done);
    if (done)
        return rv;
    if (!pData && ulDataLen != 0)
        return CKR_ARGUMENTS_BAD;

    // The drivers hash no empty data: the empty message's hash is signed as
    // a multi-part signature's would be.
    const DigestInfoForm* form = FindDigestInfoForm(m_signMech.Type());
    // Only hash-and-sign mechanisms take this path. Unlike SignFinal, it ends the signature
    // whatever im_SignHash answers.
    if (form && ulDataLen == 0) {
        m_signHash.resize(form->hashLen);
        NewDigestObjForSignMechanism(m_signMech.Type())->Final(m_signHash.data());
        m_bSignDataIsText = false;
        rv = im_SignHash(key, pSignature, pulSignatureLen);
        im_EndSign();
        m_bContextLogin = false;
        return rv;
    }

    // A PKCS#1 block takes what fits beside its 11 bytes of padding; a session
    // key takes the block itself. Longer data is refused before it is copied.
    if (m_signMech.Type() == CKM_RSA_PKCS) {
        const CK_ULONG modLen = prv->GetModulusLen();
        // For example, a 256-byte modulus leaves 245 bytes for a token key, while a session key
        // must give exactly 256. A modulus of 11 bytes or less leaves no room.
        const CK_ULONG room = !prv->IsOnToken() ? modLen : modLen > 11 ? modLen - 11 : 0;
        if (ulDataLen > room || (!prv->IsOnToken() && ulDataLen != modLen)) {
            im_EndSign();
            m_bContextLogin = false;
            return CKR_DATA_LEN_RANGE;
        }
    }

    // The raw operation is the key's own, not a padded signature.
    // A shorter value is the same number: a session key, which takes whole
    // blocks, gets it with its leading zeros. No value is no number.
    if (m_signMech.Type() == CKM_RSA_X_509) {
        const CK_ULONG modLen = prv->GetModulusLen();
        std::vector<CK_BYTE> block;
        // For example, with a 256-byte modulus, 200 bytes of data get 56 zero bytes in front. A
        // token key gets the data as given.
        if (!prv->IsOnToken() && ulDataLen != 0 && ulDataLen < modLen) {
            block.assign(modLen - ulDataLen, 0);
            block.insert(block.end(), pData, pData + ulDataLen);
        }
        const CK_BYTE* in = block.empty() ? pData : block.data();
        const CK_ULONG inLen = block.empty() ? ulDataLen : modLen;
        // The order of tests is: no data or too long, then not below the modulus, then the key's
        // raw operation. Every outcome ends the signature.
        rv = ulDataLen == 0 || ulDataLen > modLen ? CKR_DATA_LEN_RANGE
             : NotBelowModulus(key, pData, ulDataLen)
                 ? CKR_DATA_INVALID
                 : KeyOperationResult(prv->Sign_Pad_None(in, inLen, pSignature, pulSignatureLen),
                                      CKR_GENERAL_ERROR);
        mbedtls_platform_zeroize(block.data(), block.size());
        im_EndSign();
        m_bContextLogin = false;
        return rv;
    }

    std::vector<CK_BYTE> data;
    // The key receives the 32-byte Z value followed by the message.
    if (sm2) {
        std::vector<CK_BYTE> point;
        // A missing or malformed pair returns without ending the signature.
        if (!im_PairPoint(slot, key, point)) {
            ZR_LOG_ERR("Not find publick key.");
            ZR_LOG_ERR("getRSAPublicKey error");
            return CKR_GENERAL_ERROR;
        }
        CK_ULONG zLen = kSM2ZLen;
        data.resize(kSM2ZLen);
        rv = ComputeSM2ZValue(point.data(), point.size(), kSM2DefaultUserId,
                              sizeof kSM2DefaultUserId, data.data(), &zLen);
        if (rv != CKR_OK)
            return CKR_GENERAL_ERROR;
        ZR_LOG_HEX("ZZZZZZZZ", data.data(), zLen);
    }
    if (ulDataLen != 0)
        data.insert(data.end(), pData, pData + ulDataLen);

    // A key of the session signs on the host the block it is given: it has no
    // hash-and-sign and no SM2 signature, whose data would be signed unhashed.
    if (!prv->IsOnToken() && m_signMech.Type() != CKM_RSA_PKCS) {
        mbedtls_platform_zeroize(data.data(), data.size());
        im_EndSign();
        m_bContextLogin = false;
        return CKR_DATA_LEN_RANGE;
    }
    CK_MECHANISM mech = m_signMech.Get();
    // bText is passed to the key unchanged; the signature ends whatever the key answers.
    rv = prv->Sign_Pad_PKCS(mech, data.data(), data.size(), pSignature, pulSignatureLen, bText);
    mbedtls_platform_zeroize(data.data(), data.size());
    im_EndSign();
    m_bContextLogin = false;
    return KeyOperationResult(rv, CKR_GENERAL_ERROR);
}

CK_RV CSession::SignUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* key = nullptr;
    CK_RV rv = im_UsableSignKey(slot, &key);
    if (rv != CKR_OK)
        return rv;
    // A mechanism without parts can never take one: the signature ends, as
    // after any failed part.
    if (!FindDigestInfoForm(m_signMech.Type())) {
        im_EndSign();
        return CKR_MECHANISM_INVALID;
    }
    // A finished hash waits for its signature: no part may join it.
    if (!m_signHash.empty())
        return CKR_FUNCTION_FAILED;
    // This test makes the memcmp below safe to read: a part of five or more bytes is never null.
    if (!pPart && ulPartLen != 0)
        return CKR_ARGUMENTS_BAD;
    if (!m_pSignDigest)
        m_pSignDigest = NewDigestObjForSignMechanism(m_signMech.Type());
    // A part that starts with "<?xml" turns on collecting. That part and every later one is kept
    // whole, earlier parts are not, and the hash still takes every part.
    if (ulPartLen >= 5 && memcmp(pPart, "<?xml", 5) == 0)
        m_bSignDataIsText = true;
    if (m_bSignDataIsText)
        m_signData.insert(m_signData.end(), pPart, pPart + ulPartLen);
    m_pSignDigest->Update(pPart, ulPartLen);
    return CKR_OK;
}

CK_RV CSession::im_SignHash(CP11ObjBase* key, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    CP11Obj_RSAPrvKey* prv = static_cast<CP11Obj_RSAPrvKey*>(key);
    // A key of the session has no hash-and-sign (see Sign).
    if (!prv->IsOnToken())
        return CKR_DATA_LEN_RANGE;
    CK_MECHANISM mech = m_signMech.Get();
    // Collected text is signed as text instead of the hash. The flag is cleared only after
    // success, so a retry signs the text again.
    if (m_bSignDataIsText) {
        const CK_RV rv = prv->Sign_Pad_PKCS(mech, m_signData.data(), m_signData.size(), pSignature,
                                            pulSignatureLen, CK_TRUE);
        if (rv != CKR_OK)
            return KeyOperationResult(rv, CKR_GENERAL_ERROR);
        m_bSignDataIsText = false;
        return CKR_OK;
    }
    // MD2 goes to the key as its DigestInfo, every other hash bare.
    const DigestInfoForm* form = FindDigestInfoForm(m_signMech.Type());
    std::vector<CK_BYTE> data;
    // For example, MD2 sends its DigestInfo prefix followed by the 16-byte hash; SHA-256 sends the
    // 32 bytes of hash alone.
    if (m_signMech.Type() == CKM_MD2_RSA_PKCS)
        data.assign(form->prefix, form->prefix + form->prefixLen);
    data.insert(data.end(), m_signHash.begin(), m_signHash.end());
    const CK_RV rv =
        prv->Sign_Pad_PKCS(mech, data.data(), data.size(), pSignature, pulSignatureLen, CK_FALSE);
    mbedtls_platform_zeroize(data.data(), data.size());
    return KeyOperationResult(rv, CKR_GENERAL_ERROR);
}

CK_RV CSession::SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    if (!m_hSignKey || !(m_ulOpFlags & SESSION_OP_SIGN))
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot* slot = im_GetSlot();
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    if (!slot->IsTokenUsable())
        return CKR_DEVICE_ERROR;
    // A signature with no part given passes the same login test as one with parts.
    CP11ObjBase* key = nullptr;
    // Login is checked before output, so a length query from a user who is not logged in answers
    // CKR_USER_NOT_LOGGED_IN.
    CK_RV rv = im_UsableSignKey(slot, &key);
    if (rv != CKR_OK)
        return rv;
    bool done = false;
    // The needed length is the modulus length for every mechanism, because only hash-and-sign
    // mechanisms go past the next test.
    rv = CheckOutput(pSignature, pulSignatureLen,
                     static_cast<CP11AsymKeyObj*>(key)->GetModulusLen(), &done);
    if (done)
        return rv;
    const DigestInfoForm* form = FindDigestInfoForm(m_signMech.Type());
    // Raw and SM2 mechanisms have no multi-part form; the signature ends here.
    if (!form) {
        im_EndSign();
        m_bContextLogin = false;
        return CKR_MECHANISM_INVALID;
    }
    // The hash is finished once: a retry after a failure signs the same one.
    if (m_signHash.empty()) {
        // No part given: the hash of the empty message.
        if (!m_pSignDigest)
            m_pSignDigest = NewDigestObjForSignMechanism(m_signMech.Type());
        m_signHash.resize(form->hashLen);
        m_pSignDigest->Final(m_signHash.data());
        // The digest object goes once its hash is made, leaving the hash as the only state for a
        // retry.
        m_pSignDigest.reset();
    }
    rv = im_SignHash(key, pSignature, pulSignatureLen);
    // Only success ends the signature; a failed key operation keeps the hash for another
    // SignFinal.
    if (rv == CKR_OK) {
        im_EndSign();
        m_bContextLogin = false;
    }
    return rv;
}

CK_RV CSession::SignRecoverInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey)
{
    CSlot* slot = nullptr;
    CP11ObjBase* key = nullptr;
    CK_RV rv = CheckInit(kSignRecoverInit, slotId, pMechanism, hKey, SignMayStart(m_ulOpFlags),
                         &slot, &key);
    if (rv != CKR_OK)
        return rv;
    CP11Obj_RSAPrvKey* prv = static_cast<CP11Obj_RSAPrvKey*>(key);
    // On a token that generates RSA pairs in hardware, the key must be on the token. Otherwise the
    // key's components are loaded from its attributes, and any that cannot be set gives
    // CKR_GENERAL_ERROR before the earlier signature is touched.
    if (slot->GetToken()->IsHWMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
        if (!prv->IsOnToken())
            return CKR_TEMPLATE_INCONSISTENT;
        prv->SetKeyIndex(prv->GetKeyIndex());
    } else if (!prv->SetModulus(prv->FindAttr(CKA_MODULUS)) ||
               !prv->SetPublicExponent(prv->FindAttr(CKA_PUBLIC_EXPONENT)) ||
               !prv->SetPrivateExponent(prv->FindAttr(CKA_PRIVATE_EXPONENT)) ||
               !prv->SetPrime1(prv->FindAttr(CKA_PRIME_1)) ||
               !prv->SetPrime2(prv->FindAttr(CKA_PRIME_2)) ||
               !prv->SetExponent1(prv->FindAttr(CKA_EXPONENT_1)) ||
               !prv->SetExponent2(prv->FindAttr(CKA_EXPONENT_2)) ||
               !prv->SetCoefficient(prv->FindAttr(CKA_COEFFICIENT))) {
        return CKR_GENERAL_ERROR;
    }
    im_EndSign();
    rv = m_signMech.Assign(*pMechanism);  // recovery takes no parameter
    if (rv != CKR_OK)
        return rv;
    m_hSignKey = hKey;
    im_Started(SESSION_OP_SIGN);
    return CKR_OK;
}

CK_RV CSession::SignRecover(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    ZR_TRACE("CP11Session_Sign");
    CSlot* slot = nullptr;
    CP11ObjBase* key = nullptr;
    CK_RV rv = im_SigningSlotAndKey(slotId, &slot, &key);
    if (rv != CKR_OK)
        return rv;
    CP11Obj_RSAPrvKey* prv = static_cast<CP11Obj_RSAPrvKey*>(key);
    const CK_ULONG modLen = prv->GetModulusLen();
    const CK_MECHANISM_TYPE type = m_signMech.Type();
    // A signature started by SignInit with another mechanism ends here.
    if (type != CKM_RSA_PKCS && type != CKM_RSA_X_509) {
        im_EndSign();
        return CKR_MECHANISM_INVALID;
    }
    // A zero modulus length keeps the operation running.
    if (type == CKM_RSA_X_509 && modLen == 0)
        return CKR_KEY_SIZE_RANGE;
    bool done = false;
    rv = CheckOutput(pSignature, pulSignatureLen, modLen, &done);
    if (done)
        return rv;
    // The key's raw operation over a whole block that holds the data, so that
    // C_VerifyRecover gives back exactly what was signed: a PKCS #1 type-1
    // block made here (the token would take data for a hash), or the value
    // with its leading zeros.
    const CK_ULONG room = type == CKM_RSA_PKCS ? (modLen > 11 ? modLen - 11 : 0) : modLen;
    std::vector<CK_BYTE> block(modLen, 0);
    // The tests run in order: arguments, length, value, padding. Each failure falls through to the
    // wipe and the end below.
    if (!pData && ulDataLen != 0)
        rv = CKR_ARGUMENTS_BAD;
    else if (ulDataLen > room || (type == CKM_RSA_X_509 && ulDataLen == 0))
        rv = CKR_DATA_LEN_RANGE;
    else if (type == CKM_RSA_X_509 && NotBelowModulus(key, pData, ulDataLen))
        rv = CKR_DATA_INVALID;
    else if (type == CKM_RSA_PKCS &&
             PKCS1_PadType1(block.data(), static_cast<int>(modLen), pData,
                            static_cast<int>(ulDataLen)) != 1)
        rv = CKR_GENERAL_ERROR;
    else {
        // The raw value is placed right-aligned in the zeroed block; 20 bytes in a 128-byte block
        // start at offset 108.
        if (type == CKM_RSA_X_509)
            memcpy(block.data() + modLen - ulDataLen, pData, ulDataLen);
        rv = KeyOperationResult(
            prv->Sign_Pad_None(block.data(), modLen, pSignature, pulSignatureLen),
            CKR_GENERAL_ERROR);
    }
    mbedtls_platform_zeroize(block.data(), block.size());
    im_EndSign();
    return rv;
}

// ---------------------------------------------------------------------------
// Verification

CK_RV CSession::VerifyInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    CSlot* slot = nullptr;
    CP11ObjBase* key = nullptr;
    CK_RV rv =
        CheckInit(kVerifyInit, slotId, pMechanism, hKey, VerifyMayStart(m_ulOpFlags), &slot, &key);
    if (rv != CKR_OK)
        return rv;
    // The key must carry both a modulus and a public exponent before the earlier verification is
    // ended.
    if (!key->FindAttr(CKA_MODULUS) || !key->FindAttr(CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    im_EndVerify();
    rv = m_verifyMech.Assign(*pMechanism);
    if (rv != CKR_OK)
        return rv;
    m_hVerifyKey = hKey;
    im_Started(SESSION_OP_VERIFY);
    return CKR_OK;
}

// Every path past the first test ends the verification.
CK_RV CSession::Verify(CK_SLOT_ID, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen)
{
    if (!m_hVerifyKey || !(m_ulOpFlags & SESSION_OP_VERIFY))
        return CKR_OPERATION_NOT_INITIALIZED;
    CP11ObjBase* key = im_VerifyKey();
    CK_RV rv = CKR_OK;
    if (!key)
        rv = CKR_KEY_HANDLE_INVALID;
    else if ((!pData && ulDataLen != 0) || (!pSignature && ulSignatureLen != 0))
        rv = CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK) {
        im_EndVerify();
        return rv;
    }
    CP11Obj_RSAPubKey* pub = static_cast<CP11Obj_RSAPubKey*>(key);
    const CK_MECHANISM_TYPE type = m_verifyMech.Type();
    const DigestInfoForm* form = FindDigestInfoForm(type);
    // The length test comes first for every mechanism, so a wrong length never reaches a hash.
    if (ulSignatureLen != pub->GetModulusLen()) {
        rv = CKR_SIGNATURE_LEN_RANGE;
    } else if (type == CKM_RSA_PKCS) {
        // With CKM_RSA_PKCS the data itself is the block, and data too long for the modulus is a
        // data length error.
        rv = VerifyPkcsBlock(pub, pSignature, ulSignatureLen, pData, ulDataLen, CKR_DATA_LEN_RANGE);
    } else if (type == CKM_RSA_X_509) {
        rv = pub->Verify_Pad_None(pSignature, ulSignatureLen, pData, ulDataLen);
    } else if (form) {
        // The DigestInfo is the mechanism's prefix followed by the hash, built in m_digestInfo. A
        // DigestInfo too long for the modulus is a key size error.
        std::unique_ptr<CDigestObj> digest = NewDigestObjForSignMechanism(type);
        digest->Update(pData, ulDataLen);
        memcpy(m_digestInfo, form->prefix, form->prefixLen);
        digest->Final(m_digestInfo + form->prefixLen);
        rv = VerifyPkcsBlock(pub, pSignature, ulSignatureLen, m_digestInfo,
                             form->prefixLen + form->hashLen, CKR_KEY_SIZE_RANGE);
    } else {
        rv = CKR_MECHANISM_INVALID;
    }
    im_EndVerify();
    return rv;
}

CK_RV CSession::VerifyUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    if (!m_hVerifyKey || !(m_ulOpFlags & SESSION_OP_VERIFY))
        return CKR_OPERATION_NOT_INITIALIZED;
    // A mechanism without parts ends the verification.
    if (!FindDigestInfoForm(m_verifyMech.Type())) {
        im_EndVerify();
        return CKR_MECHANISM_INVALID;
    }
    // A null part with a length is refused, but the verification goes on.
    if (!pPart && ulPartLen != 0)
        return CKR_ARGUMENTS_BAD;
    if (!m_pVerifyDigest)
        m_pVerifyDigest = NewDigestObjForSignMechanism(m_verifyMech.Type());
    m_pVerifyDigest->Update(pPart, ulPartLen);
    return CKR_OK;
}

CK_RV CSession::VerifyFinal(CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    if (!m_hVerifyKey || !(m_ulOpFlags & SESSION_OP_VERIFY))
        return CKR_OPERATION_NOT_INITIALIZED;
    const DigestInfoForm* form = FindDigestInfoForm(m_verifyMech.Type());
    // Here, unlike VerifyUpdate, a mechanism without parts leaves the verification running.
    if (!form)
        return CKR_MECHANISM_INVALID;
    CP11ObjBase* key = im_VerifyKey();
    CK_RV rv = CKR_OK;
    if (!key) {
        rv = CKR_KEY_HANDLE_INVALID;
    } else if (!pSignature && ulSignatureLen != 0) {
        rv = CKR_ARGUMENTS_BAD;
    } else {
        // No part given: the hash of the empty message.
        if (!m_pVerifyDigest)
            m_pVerifyDigest = NewDigestObjForSignMechanism(m_verifyMech.Type());
        // The hash covers every part that VerifyUpdate gave, and after this line the digest object
        // is spent.
        memcpy(m_digestInfo, form->prefix, form->prefixLen);
        m_pVerifyDigest->Final(m_digestInfo + form->prefixLen);
        rv = VerifyPkcsBlock(static_cast<CP11Obj_RSAPubKey*>(key), pSignature, ulSignatureLen,
                             m_digestInfo, form->prefixLen + form->hashLen, CKR_KEY_SIZE_RANGE);
    }
    // Every answer that reaches this point ends the verification.
    im_EndVerify();
    return rv;
}

CK_RV CSession::VerifyRecoverInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey)
{
    CSlot* slot = nullptr;
    CP11ObjBase* key = nullptr;
    CK_RV rv = CheckInit(kVerifyRecoverInit, slotId, pMechanism, hKey, VerifyMayStart(m_ulOpFlags),
                         &slot, &key);
    if (rv != CKR_OK)
        return rv;
    CP11Obj_RSAPubKey* pub = static_cast<CP11Obj_RSAPubKey*>(key);
    // The public key's modulus and exponent are loaded from its attributes; any that cannot be set
    // gives CKR_GENERAL_ERROR before the earlier verification is ended.
    if (!pub->SetModulus(pub->FindAttr(CKA_MODULUS)) ||
        !pub->SetPublicExponent(pub->FindAttr(CKA_PUBLIC_EXPONENT)))
        return CKR_GENERAL_ERROR;
    im_EndVerify();
    rv = m_verifyMech.Assign(*pMechanism);
    if (rv != CKR_OK)
        return rv;
    m_hVerifyKey = hKey;
    im_Started(SESSION_OP_VERIFY);
    return CKR_OK;
}

CK_RV CSession::VerifyRecover(CK_SLOT_ID, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                              CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    if (!m_hVerifyKey || !(m_ulOpFlags & SESSION_OP_VERIFY))
        return CKR_OPERATION_NOT_INITIALIZED;
    CP11ObjBase* key = im_VerifyKey();
    CK_RV rv = CKR_OK;
    if (!key) {
        rv = CKR_KEY_HANDLE_INVALID;
    } else if (!pSignature || !pulDataLen) {
        rv = CKR_ARGUMENTS_BAD;
    } else {
        CP11Obj_RSAPubKey* pub = static_cast<CP11Obj_RSAPubKey*>(key);
        if (ulSignatureLen != pub->GetModulusLen())
            rv = CKR_SIGNATURE_LEN_RANGE;
        else if (m_verifyMech.Type() == CKM_RSA_PKCS)
            rv = pub->VerifyRecover_Pad_PKCS(pSignature, ulSignatureLen, pData, pulDataLen);
        else if (m_verifyMech.Type() == CKM_RSA_X_509)
            rv = pub->VerifyRecover_Pad_None(pSignature, ulSignatureLen, pData, pulDataLen);
        else
            rv = CKR_MECHANISM_INVALID;
    }
    // A length query and a buffer too small keep the operation.
    if ((rv == CKR_OK && !pData) || rv == CKR_BUFFER_TOO_SMALL)
        return rv;
    // Every other answer, success with output included, ends the verification.
    im_EndVerify();
    return rv;
}
