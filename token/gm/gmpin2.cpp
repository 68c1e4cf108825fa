// Signatures with a container's private key on the token. Every signature
// asks the holder for the PIN anew: the slot is logged out and logged in
// again with the PIN-prompt sentinel, so the prompt program asks for it.
#include <cstring>
#include <string>

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "obj.h"
#include "obj_container.h"
#include "p11_imp.h"
#include "p11_session.h"
#include "pin_sentinel.h"
#include "slot.h"
#include "p11_env.h"
#include "zr_pkcs11_vendor.h"

namespace {

const CK_ULONG kSignRoom = 1024;

enum class Family { rsa, sm2 };

struct SignMech {
    ULONG hashAlg;
    CK_MECHANISM_TYPE mech;
};

const SignMech kRsaMechs[] = {{SGD_SHA1, CKM_SHA1_RSA_PKCS},
                              {SGD_SHA256, CKM_SHA256_RSA_PKCS},
                              {8, CKM_SHA384_RSA_PKCS},
                              {16, CKM_SHA512_RSA_PKCS}};
const SignMech kSm2Mechs[] = {{SGD_SM3, CKM_SM2_SM3_SIGN}};

// The container's signing pair: its signature pair, else its exchange pair.
CK_OBJECT_HANDLE PairEntry(CP11Obj_Container* container, bool privateKey)
{
    CK_OBJECT_HANDLE h =
        container->GetCtnObjID(privateKey ? RSA_SIGN_PRVKEY_INCTN : RSA_SIGN_PUBKEY_INCTN);
    return h ? h
             : container->GetCtnObjID(privateKey ? RSA_EXCH_PRVKEY_INCTN : RSA_EXCH_PUBKEY_INCTN);
}

// What the engine answered a signature, as an SKF code: as every export
// answers, except that a mechanism the family does not sign with (SM2 on the
// first family) is a signature the family did not make.
ULONG SignAnswer(CK_RV rv) { return rv == CKR_MECHANISM_INVALID ? SAR_FAIL : SkfCodeOf(rv); }

// The signature of the container's key over the message. *sigLen is the
// room on entry (RSA), the signature's length on return.
ULONG SignWithContainer(Family family, HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData,
                        ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen, CK_BYTE* sig,
                        CK_ULONG* sigLen)
{
    const bool rsa = family == Family::rsa;
    if (SKF_CheckContainer(hContainer) != SAR_OK)
        return SAR_INVALIDHANDLEERR;
    SkfPackedCall packed;
    // The slot is taken from the container handle, and that slot's first session is the one that
    // is logged out, logged in again and signs; without a session there is no handle to sign with.
    const CK_SLOT_ID slotId = SKF_SplitHandle(hContainer, nullptr);
    if (!SKF_FindSlot(slotId))
        return SAR_DEVICE_REMOVED;
    CP11Session* session = SKF_FirstSession(slotId);
    const CK_SESSION_HANDLE hSession = session ? session->GetHandle() : 0;
    if (!hSession)
        return SAR_INVALIDHANDLEERR;
    ULONG rv = packed.Open(hContainer);
    if (rv != SAR_OK)
        return rv;
    CSlot* slot = packed.slot;
    CP11Obj_Container* container = nullptr;
    rv = SKF_ContainerOf(slot, packed.object, &container);
    // If the container is not found, the slot's objects are refreshed once and the lookup is tried
    // again. A container that is still unknown after that is reported as SAR_OBJERR.
    if (rv == SAR_INVALIDHANDLEERR) {
        // Another process may have made the container since this one looked.
        rv = static_cast<ULONG>(slot->CheckUpdate());
        if (rv != CKR_OK)
            return rv;
        rv = SKF_ContainerOf(slot, packed.object, &container);
    }
    if (rv != SAR_OK)
        return rv == SAR_INVALIDHANDLEERR ? SAR_OBJERR : rv;
    const std::string name = container->GetContainerName();

    const CK_OBJECT_HANDLE hPub = PairEntry(container, false);
    // A missing or unknown public key stops the signature before any PIN prompt. RSA answers
    // SAR_OBJERR and SM2 answers SAR_CERTNOTFOUNTERR.
    if (!hPub || !slot->FindObject(hPub))
        return rsa ? SAR_OBJERR : SAR_CERTNOTFOUNTERR;
    ZR_LOG("ContainerName = [%s]", name.c_str());

    // A zero hash identifier skips the prompt. Any other value prompts before the RSA length query
    // below, so a length-only call with a nonzero hash still asks the holder for the PIN.
    if (ulHashAlg != 0) {
        CK_BYTE sentinel[kPinPromptSentinelSize];
        memcpy(sentinel, PinPromptSentinel(), sizeof sentinel);
        // The slot is logged out first so that the sentinel login reaches the prompt program
        // rather than reusing the current login. CKR_USER_ALREADY_LOGGED_IN still counts as a
        // login.
        _C_Logout(hSession);
        CK_RV login = _C_Login(hSession, CKU_USER, sentinel, sizeof sentinel);
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN)
            return static_cast<ULONG>(login);
        // The login may have refreshed the slot's objects.
        rv = SKF_ContainerOf(slot, packed.object, &container);
        if (rv != SAR_OK)
            return rv;
    }
    const CK_OBJECT_HANDLE hPrv = PairEntry(container, true);
    CP11ObjBase* prv = hPrv ? slot->FindObject(hPrv) : nullptr;
    // A key marked private is used only while the user is logged in; otherwise the answer is
    // SAR_OBJERR.
    if (!prv || (prv->IsPrivate() && !slot->IsUserLoggedIn()))
        return SAR_OBJERR;
    // For RSA the signature length is the length of the key's CKA_MODULUS attribute. A 256-byte
    // modulus asks for 256 bytes of room. A null buffer or zero room is a length query that
    // returns SAR_OK without signing.
    if (rsa) {
        const CP11ObjAttr* modulus = prv->FindAttr(CKA_MODULUS);
        const ULONG need = modulus ? modulus->Length() : 0;
        if (!pbSignature || *pulSignLen == 0) {
            *pulSignLen = need;
            ZR_LOG("pulSigLenpulSigLenpulSigLen = [%08X]", static_cast<unsigned>(need));
            return SAR_OK;
        }
        if (*pulSignLen < need) {
            *pulSignLen = need;
            return SAR_BUFFER_TOO_SMALL;
        }
    }
    CK_MECHANISM mech = {0, nullptr, 0};
    // The family's table is scanned for the caller's hash identifier. A value that is not in the
    // table leaves the mechanism at 0 and gives SAR_HASHOBJERR.
    const SignMech* begin = rsa ? kRsaMechs : kSm2Mechs;
    const size_t count = rsa ? sizeof kRsaMechs / sizeof kRsaMechs[0] : 1;
    for (size_t i = 0; i < count; ++i)
        if (begin[i].hashAlg == ulHashAlg)
            mech.mechanism = begin[i].mech;
    if (mech.mechanism == 0)
        return SAR_HASHOBJERR;
    // The body takes the application's handle of the key.
    CK_RV r = _C_SignInit(hSession, &mech, slot->HandleOfId(hPrv));
    if (r != CKR_OK)
        return SignAnswer(r);
    *sigLen = kSignRoom;
    return SignAnswer(_C_Sign(hSession, pbData, ulDataLen, sig, sigLen));
}

}  // namespace

ULONG _SKF_RSASignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                       BYTE* pbSignature, ULONG* pulSignLen)
{
    ZR_TRACE("_SKF_RSASignData");
    if (!hContainer || !pbData || !pulSignLen)
        return SAR_INVALIDPARAMERR;
    CK_BYTE sig[kSignRoom] = {0};
    CK_ULONG sigLen = 0;
    ULONG rv = SignWithContainer(Family::rsa, hContainer, ulHashAlg, pbData, ulDataLen, pbSignature,
                                 pulSignLen, sig, &sigLen);
    // A length query comes back with sigLen still 0, so *pulSignLen keeps the modulus length set
    // above.
    if (rv != SAR_OK || !pbSignature || sigLen == 0)
        return rv;
    // The room is checked a second time against the length actually signed, and the signature is
    // copied only if it fits whole.
    if (*pulSignLen < sigLen) {
        *pulSignLen = sigLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbSignature, sig, sigLen);
    *pulSignLen = sigLen;
    return SAR_OK;
}

ULONG _SKF_ECCSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature)
{
    if (!hContainer)
        return SAR_INVALIDHANDLEERR;
    if (!pbData || !pSignature)
        return SAR_INVALIDPARAMERR;
    CK_BYTE sig[kSignRoom] = {0};
    CK_ULONG sigLen = 0;
    ULONG room = 0;
    // No caller buffer and zero room are passed because the RSA length steps do not run for SM2.
    // Only the local buffer receives the signature.
    ULONG rv = SignWithContainer(Family::sm2, hContainer, ulHashAlg, pbData, ulDataLen, nullptr,
                                 &room, sig, &sigLen);
    if (rv != SAR_OK)
        return rv;
    // The engine's SM2 signature must be exactly 64 bytes: r in the first 32 and s in the last 32.
    // Any other length is SAR_FAIL.
    if (sigLen != 64)
        return SAR_FAIL;
    // Each 32-byte half is copied from the midpoint of its zeroed field onward, so the bytes
    // before it stay zero.
    const size_t half = sizeof pSignature->r / 2;
    memset(pSignature, 0, sizeof *pSignature);
    memcpy(pSignature->r + half, sig, 32);
    memcpy(pSignature->s + half, sig + 32, 32);
    return SAR_OK;
}

ZR_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                BYTE* pbSignature, ULONG* pulSignLen)
try {
    ZR_TRACE("SKF_RSASignData");
    CCallBound skfCall;
    // The plain RSA export always signs with SGD_SHA1. SKF_RSADigestSignData at 789 passes the
    // caller's hash identifier through instead.
    ULONG rv = _SKF_RSASignData(hContainer, SGD_SHA1, pbData, ulDataLen, pbSignature, pulSignLen);
    SKF_RETURN("SKF_RSASignData", rv);
} catch (...) {
    return SkfCaught(__func__);
}

ZR_EXPORT ULONG SKF_RSADigestSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData,
                                      ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)
try {
    ZR_TRACE("SKF_RSADigestSignData");
    CCallBound skfCall;
    ULONG rv = _SKF_RSASignData(hContainer, ulHashAlg, pbData, ulDataLen, pbSignature, pulSignLen);
    SKF_RETURN("SKF_RSADigestSignData", rv);
} catch (...) {
    return SkfCaught(__func__);
}

ZR_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                ECCSIGNATUREBLOB* pSignature)
try {
    ZR_TRACE("SKF_ECCSignData");
    CCallBound skfCall;
    // The plain ECC export always uses SGD_SM3, the only entry in the SM2 table.
    // SKF_ECCDigestSignData at 811 passes the caller's identifier, which any other value makes
    // SAR_HASHOBJERR.
    return SkfAnswer(__func__,
                     _SKF_ECCSignData(hContainer, SGD_SM3, pbData, ulDataLen, pSignature));
} catch (...) {
    return SkfCaught(__func__);
}

ZR_EXPORT ULONG SKF_ECCDigestSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData,
                                      ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
try {
    ZR_TRACE("SKF_ECCDigestSignData");
    CCallBound skfCall;
    return SkfAnswer(__func__,
                     _SKF_ECCSignData(hContainer, ulHashAlg, pbData, ulDataLen, pSignature));
} catch (...) {
    return SkfCaught(__func__);
}
