// The exported PKCS#11 functions: thin shells that trace, mark one call (its
// waits for other processes share one bound, CCallBound), call the internal
// body of the same name with a leading underscore (through P11Bodies()), and
// name a failure in the log. Internal code never calls these; it calls the
// bodies (p11_imp.h).
#include <p11-kit/pkcs11.h>

#include <stdint.h>

#include "message_logger.h"
#include "p11_imp.h"
#include "p11_names.h"
#include "process_mutex.h"
#include "zr_export.h"

namespace {

// Log lines print handles, lengths and results as 32-bit numbers.
inline unsigned U32(CK_ULONG value) { return static_cast<unsigned>(value); }

// Pointers printed as numbers, as the C_FindObjects line has them.
inline int PtrNum(const void* p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

// Nothing the bodies throw may leave the library: an allocation that failed
// (or anything else thrown) answers CKR_HOST_MEMORY, with the error line.
CK_RV P11Caught(const char* name) noexcept
{
    // The log call can itself throw while formatting or allocating. The empty catch keeps this
    // noexcept function from ending the process, so the caller gets CKR_HOST_MEMORY either way.
    try {
        ZR_LOG_ERR("%s() return 0x%08X [%s]", name, U32(CKR_HOST_MEMORY),
                   GetCKRName(CKR_HOST_MEMORY));
    } catch (...) {
    }
    return CKR_HOST_MEMORY;
}

}  // namespace

// The error line of a failed export, under the enclosing function's name and
// with this line as its source position.
#define P11_FAILED(rv)                                                                          \
    do {                                                                                        \
        CK_RV p11_rv_ = (rv);                                                                   \
        if (p11_rv_ != CKR_OK)                                                                  \
            ZR_LOG_ERR("%s() return 0x%08X [%s]", __func__, U32(p11_rv_), GetCKRName(p11_rv_)); \
    } while (0)

// An export that only traces, calls its body and names a failure.
#define P11_WRAPPER(name, params, args)   \
    ZR_EXPORT CK_RV name params           \
    try {                                 \
        ZR_TRACE(#name);                  \
        CCallBound p11Call;               \
        CK_RV rv = P11Bodies().name args; \
        P11_FAILED(rv);                   \
        return rv;                        \
    } catch (...) {                       \
        return P11Caught(__func__);       \
    }

// A wrapper that first logs one line about its arguments.
#define P11_WRAPPER_NOTED(name, params, args, ...) \
    ZR_EXPORT CK_RV name params                    \
    try {                                          \
        ZR_TRACE(#name);                           \
        CCallBound p11Call;                        \
        ZR_LOG(__VA_ARGS__);                       \
        CK_RV rv = P11Bodies().name args;          \
        P11_FAILED(rv);                            \
        return rv;                                 \
    } catch (...) {                                \
        return P11Caught(__func__);                \
    }

// The bodies of token and PIN initialisation, PIN change, session information,
// login and logout, secret-key generation and the cipher, digest, signature and
// verification functions work without an initialised library, as the SKF layer
// and the auxiliary table need them. An application gets
// CKR_CRYPTOKI_NOT_INITIALIZED from their exports instead, before anything of
// the body.
#define P11_IF_INITIALIZED(call)                  \
    (P11Bodies().IsCryptokiInitialized() ? (call) \
                                         : static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED))

// P11_WRAPPER and P11_WRAPPER_NOTED for those bodies.
#define P11_CHECKED(name, params, args)                       \
    ZR_EXPORT CK_RV name params                               \
    try {                                                     \
        ZR_TRACE(#name);                                      \
        CCallBound p11Call;                                   \
        CK_RV rv = P11_IF_INITIALIZED(P11Bodies().name args); \
        P11_FAILED(rv);                                       \
        return rv;                                            \
    } catch (...) {                                           \
        return P11Caught(__func__);                           \
    }
// The argument line is logged before the initialised test. It therefore appears even when the call
// answers CKR_CRYPTOKI_NOT_INITIALIZED without running the body.
#define P11_CHECKED_NOTED(name, params, args, ...)            \
    ZR_EXPORT CK_RV name params                               \
    try {                                                     \
        ZR_TRACE(#name);                                      \
        CCallBound p11Call;                                   \
        ZR_LOG(__VA_ARGS__);                                  \
        CK_RV rv = P11_IF_INITIALIZED(P11Bodies().name args); \
        P11_FAILED(rv);                                       \
        return rv;                                            \
    } catch (...) {                                           \
        return P11Caught(__func__);                           \
    }

// An export the library does not offer; its arguments are not looked at.
#define P11_NOT_SUPPORTED(name, params)         \
    ZR_EXPORT CK_RV name params                 \
    try {                                       \
        ZR_TRACE(#name);                        \
        CCallBound p11Call;                     \
        P11_FAILED(CKR_FUNCTION_NOT_SUPPORTED); \
        return CKR_FUNCTION_NOT_SUPPORTED;      \
    } catch (...) {                             \
        return P11Caught(__func__);             \
    }

// General purpose, slots and tokens.

P11_WRAPPER(C_Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))
P11_WRAPPER(C_Finalize, (CK_VOID_PTR pReserved), (pReserved))
P11_WRAPPER(C_GetInfo, (CK_INFO_PTR pInfo), (pInfo))
P11_WRAPPER(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),
            (tokenPresent, pSlotList, pulCount))
P11_WRAPPER(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))
P11_WRAPPER(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))
P11_WRAPPER(C_GetMechanismList,
            (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount),
            (slotID, pMechanismList, pulCount))
P11_WRAPPER(C_GetMechanismInfo,
            (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo),
            (slotID, type, pInfo))
P11_CHECKED(C_InitToken,
            (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel),
            (slotID, pPin, ulPinLen, pLabel))
P11_CHECKED(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),
            (hSession, pPin, ulPinLen))
P11_CHECKED(C_SetPIN,
            (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen),
            (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))
P11_WRAPPER(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved),
            (flags, pSlot, pReserved))

// Sessions.

ZR_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                              CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
try {
    // Unlike the bodies named in P11_IF_INITIALIZED, this export calls its body directly, so the
    // body alone decides what an uninitialised library answers.
    ZR_TRACE("C_OpenSession");
    CCallBound p11Call;
    CK_RV rv = P11Bodies().C_OpenSession(slotID, flags, pApplication, Notify, phSession);
    // The new handle is read only after success and only when the caller passed somewhere to put
    // it.
    if (rv == CKR_OK && phSession)
        ZR_LOG("C_OpenSession(slotId = 0x%08X) got session: 0x%08X", U32(slotID), U32(*phSession));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// The handle is logged before the body runs, so the line is there even if closing fails.
P11_WRAPPER_NOTED(C_CloseSession, (CK_SESSION_HANDLE hSession), (hSession),
                  "C_CloseSession(hSession = 0x%08X)", U32(hSession))

ZR_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
try {
    ZR_TRACE("C_CloseAllSessions");
    CCallBound p11Call;
    CK_RV rv = P11Bodies().C_CloseAllSessions(slotID);
    // The result is logged here for every outcome, CKR_OK included. A failure is then logged a
    // second time by P11_FAILED, in the standard error format.
    ZR_LOG("C_CloseAllSessions,rv = %x", U32(rv));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// Polled often: no trace, only a failure is logged.
ZR_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
try {
    // No trace is written, but the call still takes its CCallBound, so it shares the bound on
    // waits with every other export.
    CCallBound p11Call;
    CK_RV rv = P11_IF_INITIALIZED(P11Bodies().C_GetSessionInfo(hSession, pInfo));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// Login and logout go through the initialised check. An application calling before C_Initialize
// gets CKR_CRYPTOKI_NOT_INITIALIZED, even though the body itself could run.
P11_CHECKED(C_Login,
            (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
             CK_ULONG ulPinLen),
            (hSession, userType, pPin, ulPinLen))
P11_CHECKED(C_Logout, (CK_SESSION_HANDLE hSession), (hSession))

// Objects.

ZR_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
try {
    // The session is logged before the body. The created handle is logged after it, and only on
    // success with a non-null phObject.
    ZR_TRACE("C_CreateObject");
    CCallBound p11Call;
    ZR_LOG("C_CreateObject(hSession = 0x%08X)", U32(hSession));
    CK_RV rv = P11Bodies().C_CreateObject(hSession, pTemplate, ulCount, phObject);
    if (rv == CKR_OK && phObject)
        ZR_LOG("object created: 0x%08X", U32(*phObject));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// There is no initialised check here: copying an object is left entirely to its body.
P11_WRAPPER(C_CopyObject,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject),
            (hSession, hObject, pTemplate, ulCount, phNewObject))

P11_WRAPPER_NOTED(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject),
                  (hSession, hObject), "C_DestroyObject: hObject=%8x", U32(hObject))

P11_WRAPPER(C_GetObjectSize,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),
            (hSession, hObject, pulSize))

ZR_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
try {
    ZR_TRACE("C_GetAttributeValue");
    CCallBound p11Call;
    // The body runs before the loop. The dump therefore shows what the body wrote back into the
    // template (values, or lengths on a size query), not what the caller asked for.
    CK_RV rv = P11Bodies().C_GetAttributeValue(hSession, hObject, pTemplate, ulCount);
    // A null template skips logging altogether, but the body has already been handed the null and
    // answered for it.
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        // Only CKA_ID, CKA_LABEL and CKA_MODULUS are ever dumped as bytes. CKA_VALUE only ever
        // gets its length line, and every other type is passed over.
        bool shown = a.type == CKA_ID || a.type == CKA_LABEL || a.type == CKA_MODULUS;
        // For example, a CKA_LABEL returned with pValue set and ulValueLen 12 dumps 12 bytes. The
        // same label on a size query (pValue null) logs only the length 12. A CKA_VALUE logs only
        // its length in either case.
        if (!shown && a.type != CKA_VALUE)
            continue;
        // A length the body marked unavailable is no buffer size: never dump by it.
        if (shown && a.pValue && a.ulValueLen != 0 && a.ulValueLen != CK_UNAVAILABLE_INFORMATION)
            ZR_LOG_HEX(GetCKAName(a.type), a.pValue, a.ulValueLen);
        else
            ZR_LOG("%s: ulValueLen == 0x%08X", GetCKAName(a.type), U32(a.ulValueLen));
    }
    // Failures are named after the attribute lines, so the per-attribute output comes first even
    // for a failed call.
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

ZR_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
try {
    ZR_TRACE("C_SetAttributeValue");
    CCallBound p11Call;
    ZR_LOG("hObject = %x,hSession = %x", U32(hObject), U32(hSession));
    // The template is inspected before the body runs, so the log shows the label the caller asked
    // to set whether or not the body accepts it.
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i) {
        if (pTemplate[i].type != CKA_LABEL)
            continue;
        ZR_LOG("Set CKA_LABEL!");
        // A zero length is reported as "None" rather than dumped, so a label with no bytes leaves
        // no empty hex line.
        if (pTemplate[i].ulValueLen == 0)
            ZR_LOG("None");
        else
            ZR_LOG_HEX("CKA_LABEL:", pTemplate[i].pValue, pTemplate[i].ulValueLen);
    }
    CK_RV rv = P11Bodies().C_SetAttributeValue(hSession, hObject, pTemplate, ulCount);
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

ZR_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount)
try {
    ZR_TRACE("C_FindObjectsInit");
    CCallBound p11Call;
    ZR_LOG("C_FindObjectsInit(hSession = 0x%08X,ulCount = %08x)", U32(hSession), U32(ulCount));
    // The loop never runs when pTemplate is null or ulCount is zero. In that case only the session
    // and count line above is written.
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        // The type and length are dumped as the raw bytes of their CK_ULONG, so the log shows them
        // in the host's byte order and width.
        ZR_LOG_HEX("pTemplate type", &a.type, sizeof a.type);
        ZR_LOG_HEX("pTemplate len ", &a.ulValueLen, sizeof a.ulValueLen);
        // Values of types for which IsKeyMaterialAttribute is true are never dumped. Their type
        // and length still are.
        if (!IsKeyMaterialAttribute(a.type))
            ZR_LOG_HEX("pTemplate value", a.pValue, a.ulValueLen);
    }
    // This export has no initialised check; the search template is passed to the body exactly as
    // the caller gave it.
    CK_RV rv = P11Bodies().C_FindObjectsInit(hSession, pTemplate, ulCount);
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

ZR_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                              CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
try {
    ZR_TRACE("C_FindObjects");
    CCallBound p11Call;
    // Each pointer is printed through PtrNum. Where pointers are wider than int, only the low bits
    // of each address appear.
    ZR_LOG("hSession=0x%08X,max obj count = %d,phobject = %d,pulObjCount = %d", U32(hSession),
           static_cast<int>(ulMaxObjectCount), PtrNum(phObject), PtrNum(pulObjectCount));
    CK_RV rv = P11Bodies().C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    // The count and handles are logged only on success, and only when the caller gave a count
    // pointer to read.
    if (rv == CKR_OK && pulObjectCount) {
        ZR_LOG_HEX("find num", pulObjectCount, sizeof *pulObjectCount);
        // Only what the caller's array can hold was returned.
        CK_ULONG found = *pulObjectCount < ulMaxObjectCount ? *pulObjectCount : ulMaxObjectCount;
        // For example, if the count reads 5 but ulMaxObjectCount is 3, found is 3 and only
        // phObject[0] to phObject[2] are dumped. A null phObject skips the handle dump entirely.
        for (CK_ULONG i = 0; phObject && i < found; ++i)
            ZR_LOG_HEX("obj handle ", &phObject[i], sizeof phObject[i]);
    }
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// The handle is logged before the body runs, as in C_CloseSession.
P11_WRAPPER_NOTED(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession),
                  "C_FindObjectsFinal(hSession = 0x%08X)", U32(hSession))

// The shapes the operation functions share: an Init with a key, a part in,
// a result out, and both.
#define P11_INIT_PARAMS \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
#define P11_INIT_ARGS (hSession, pMechanism, hKey)
#define P11_INIT(name) P11_CHECKED(name, P11_INIT_PARAMS, P11_INIT_ARGS)
// The Init functions of encryption, decryption, signature and verification name the session and
// key.
#define P11_KEYED_INIT(name)                                \
    P11_CHECKED_NOTED(name, P11_INIT_PARAMS, P11_INIT_ARGS, \
                      #name "(hSession = 0x%08X, hKey = 0x%08X)", U32(hSession), U32(hKey))
#define P11_IN(name)                                                                   \
    P11_CHECKED(name, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen), \
                (hSession, pIn, ulInLen))
#define P11_OUT(name)                                                                         \
    P11_CHECKED(name, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen), \
                (hSession, pOut, pulOutLen))
#define P11_IN_OUT(name)                                                                          \
    P11_CHECKED(name,                                                                             \
                (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, \
                 CK_ULONG_PTR pulOutLen),                                                         \
                (hSession, pIn, ulInLen, pOut, pulOutLen))

// Encryption and decryption.

P11_KEYED_INIT(C_EncryptInit)
P11_IN_OUT(C_Encrypt)
P11_IN_OUT(C_EncryptUpdate)
P11_OUT(C_EncryptFinal)
P11_KEYED_INIT(C_DecryptInit)
P11_IN_OUT(C_Decrypt)
P11_IN_OUT(C_DecryptUpdate)
P11_OUT(C_DecryptFinal)

// Digests.

P11_CHECKED(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism),
            (hSession, pMechanism))
P11_IN_OUT(C_Digest)
P11_IN(C_DigestUpdate)
P11_OUT(C_DigestFinal)

// Signatures and verification.

P11_KEYED_INIT(C_SignInit)
P11_CHECKED_NOTED(C_Sign,
                  (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                   CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen),
                  (hSession, pData, ulDataLen, pSignature, pulSignatureLen),
                  "C_Sign : ulDataLen = %d", static_cast<int>(ulDataLen))
P11_CHECKED_NOTED(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),
                  (hSession, pPart, ulPartLen), "C_SignUpdate : ulDataLen = %d",
                  static_cast<int>(ulPartLen))

ZR_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen)
try {
    // This is written out by hand rather than through P11_CHECKED_NOTED because the logged length
    // must be read through a pointer that may be null.
    ZR_TRACE("C_SignFinal");
    CCallBound p11Call;
    // This logs the caller's buffer length as passed in, before the body can overwrite it with the
    // signature's length.
    if (pulSignatureLen)
        ZR_LOG("C_SignFinal : ulDataLen = %d", static_cast<int>(*pulSignatureLen));
    // The length line above comes before this check, so it is written even when the library is not
    // initialised and the body is skipped.
    CK_RV rv = P11_IF_INITIALIZED(P11Bodies().C_SignFinal(hSession, pSignature, pulSignatureLen));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// The recover Init functions share the keyed Init signature but go through P11_INIT, so they log
// no session and key line.
P11_INIT(C_SignRecoverInit)
P11_IN_OUT(C_SignRecover)
P11_KEYED_INIT(C_VerifyInit)
P11_CHECKED(C_Verify,
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),
            (hSession, pData, ulDataLen, pSignature, ulSignatureLen))
P11_IN(C_VerifyUpdate)
P11_CHECKED(C_VerifyFinal,
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),
            (hSession, pSignature, ulSignatureLen))
P11_INIT(C_VerifyRecoverInit)
P11_IN_OUT(C_VerifyRecover)

// Keys.

P11_CHECKED(C_GenerateKey,
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),
            (hSession, pMechanism, pTemplate, ulCount, phKey))

ZR_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                  CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                  CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey,
                                  CK_OBJECT_HANDLE_PTR phPrivateKey)
try {
    // Key-pair generation skips the initialised check and calls its body directly, unlike
    // C_GenerateKey above.
    ZR_TRACE("C_GenerateKeyPair");
    CCallBound p11Call;
    CK_RV rv = P11Bodies().C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                             ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                             ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    // The two handles are printed whenever both pointers are given, whatever rv is. On a failure
    // the line shows whatever the caller's variables held after the body returned.
    if (phPublicKey && phPrivateKey)
        ZR_LOG("phPublicKey=%8x,phPrivateKey=%8x", U32(*phPublicKey), U32(*phPrivateKey));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// Wrapping is not behind the initialised check; the log line names the key being wrapped and the
// wrapping key, before the body runs.
P11_WRAPPER_NOTED(C_WrapKey,
                  (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG_PTR pulWrappedKeyLen),
                  (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen),
                  "C_WrapKey: hKey=%8x,hWrappingKey=%8x", U32(hKey), U32(hWrappingKey))

ZR_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                            CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
try {
    ZR_TRACE("C_UnwrapKey");
    CCallBound p11Call;
    ZR_LOG("C_UnwrapKey, hUnwrappingKey = %x", U32(hUnwrappingKey));
    // A null mechanism skips the mechanism lines, but the null is still passed to the body, which
    // decides the answer.
    if (pMechanism) {
        ZR_LOG("pMechanism : mechanism = %x,param_len = %x", U32(pMechanism->mechanism),
               U32(pMechanism->ulParameterLen));
        // The dump is ulParameterLen bytes read from pParameter, exactly as the caller described
        // the mechanism parameter.
        ZR_LOG_HEX("Mechanism param:", pMechanism->pParameter, pMechanism->ulParameterLen);
    }
    CK_RV rv = P11Bodies().C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                                       ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
    // The output handle is printed whenever phKey is non-null, whatever rv is, so on failure it
    // shows what the variable held after the body returned.
    if (phKey)
        ZR_LOG("C_UnwrapKey, phKey = %x", U32(*phKey));
    P11_FAILED(rv);
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// Random numbers.

// The library's generator is the token's; it takes no seed.
ZR_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
try {
    // There is no initialised check and no argument is read. Apart from an exception in the trace,
    // every call answers CKR_OK.
    ZR_TRACE("C_SeedRandom");
    CCallBound p11Call;
    return CKR_OK;
} catch (...) {
    return P11Caught(__func__);
}

ZR_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                 CK_ULONG ulRandomLen)
try {
    ZR_TRACE("C_GenerateRandom");
    CCallBound p11Call;
    // Arguments are checked here before the body is reached. A zero length or a null buffer
    // returns CKR_ARGUMENTS_BAD with no error line.
    if (ulRandomLen == 0 || !pRandomData)
        return CKR_ARGUMENTS_BAD;
    bool tokenAsked = false;
    // tokenAsked starts false and is set only by the body. Its value decides below whether a
    // failure is logged.
    CK_RV rv = P11Bodies().GenerateRandomOnToken(hSession, pRandomData, ulRandomLen, &tokenAsked);
    // Only the generator's own failure is named in the log.
    if (tokenAsked)
        P11_FAILED(rv);
    // A failure returned with tokenAsked still false goes back to the caller with no error line.
    return rv;
} catch (...) {
    return P11Caught(__func__);
}

// Not supported.

P11_NOT_SUPPORTED(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
P11_NOT_SUPPORTED(C_SetOperationState,
                  (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
P11_NOT_SUPPORTED(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
P11_NOT_SUPPORTED(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
P11_NOT_SUPPORTED(C_DigestEncryptUpdate,
                  (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
P11_NOT_SUPPORTED(C_DecryptDigestUpdate,
                  (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
P11_NOT_SUPPORTED(C_SignEncryptUpdate,
                  (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
P11_NOT_SUPPORTED(C_DecryptVerifyUpdate,
                  (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
P11_NOT_SUPPORTED(C_GetFunctionStatus, (CK_SESSION_HANDLE))
P11_NOT_SUPPORTED(C_CancelFunction, (CK_SESSION_HANDLE))

// The function table.

namespace {
// This table has static storage and starts zeroed. C_GetFunctionList hands out its address, so
// every caller shares this one object.
CK_FUNCTION_LIST g_functionList;
}

// Refilled on every call, so the table a caller gets is always whole; it does
// not need the environment and works before C_Initialize.
ZR_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
try {
    // Like the other exports, this takes a CCallBound, but it makes no initialised check, so it
    // works before C_Initialize.
    ZR_TRACE("C_GetFunctionList");
    CCallBound p11Call;
    // A null out-pointer is logged and rejected before any member of the table is written.
    if (!ppFunctionList) {
        P11_FAILED(CKR_ARGUMENTS_BAD);
        return CKR_ARGUMENTS_BAD;
    }
    CK_FUNCTION_LIST& l = g_functionList;
    // The version reported is 2.20, set again on every call along with the function pointers.
    l.version.major = 2;
    l.version.minor = 20;
    // Each member points at the export of the same name defined above. A call through the table
    // therefore takes the same path (trace, CCallBound, checks, error line) as a call by name.
    l.C_Initialize = C_Initialize;
    l.C_Finalize = C_Finalize;
    l.C_GetInfo = C_GetInfo;
    // The table includes its own getter, so a caller holding only the table can fetch it again.
    l.C_GetFunctionList = C_GetFunctionList;
    l.C_GetSlotList = C_GetSlotList;
    l.C_GetSlotInfo = C_GetSlotInfo;
    l.C_GetTokenInfo = C_GetTokenInfo;
    l.C_GetMechanismList = C_GetMechanismList;
    l.C_GetMechanismInfo = C_GetMechanismInfo;
    l.C_InitToken = C_InitToken;
    l.C_InitPIN = C_InitPIN;
    l.C_SetPIN = C_SetPIN;
    l.C_OpenSession = C_OpenSession;
    l.C_CloseSession = C_CloseSession;
    l.C_CloseAllSessions = C_CloseAllSessions;
    l.C_GetSessionInfo = C_GetSessionInfo;
    // The unsupported exports are in the table as well. Calling them through it answers
    // CKR_FUNCTION_NOT_SUPPORTED instead of reaching a null member.
    l.C_GetOperationState = C_GetOperationState;
    l.C_SetOperationState = C_SetOperationState;
    l.C_Login = C_Login;
    l.C_Logout = C_Logout;
    l.C_CreateObject = C_CreateObject;
    l.C_CopyObject = C_CopyObject;
    l.C_DestroyObject = C_DestroyObject;
    l.C_GetObjectSize = C_GetObjectSize;
    l.C_GetAttributeValue = C_GetAttributeValue;
    l.C_SetAttributeValue = C_SetAttributeValue;
    l.C_FindObjectsInit = C_FindObjectsInit;
    l.C_FindObjects = C_FindObjects;
    l.C_FindObjectsFinal = C_FindObjectsFinal;
    l.C_EncryptInit = C_EncryptInit;
    l.C_Encrypt = C_Encrypt;
    l.C_EncryptUpdate = C_EncryptUpdate;
    l.C_EncryptFinal = C_EncryptFinal;
    l.C_DecryptInit = C_DecryptInit;
    l.C_Decrypt = C_Decrypt;
    l.C_DecryptUpdate = C_DecryptUpdate;
    l.C_DecryptFinal = C_DecryptFinal;
    l.C_DigestInit = C_DigestInit;
    l.C_Digest = C_Digest;
    l.C_DigestUpdate = C_DigestUpdate;
    l.C_DigestKey = C_DigestKey;
    l.C_DigestFinal = C_DigestFinal;
    l.C_SignInit = C_SignInit;
    l.C_Sign = C_Sign;
    l.C_SignUpdate = C_SignUpdate;
    l.C_SignFinal = C_SignFinal;
    l.C_SignRecoverInit = C_SignRecoverInit;
    l.C_SignRecover = C_SignRecover;
    l.C_VerifyInit = C_VerifyInit;
    l.C_Verify = C_Verify;
    l.C_VerifyUpdate = C_VerifyUpdate;
    l.C_VerifyFinal = C_VerifyFinal;
    l.C_VerifyRecoverInit = C_VerifyRecoverInit;
    l.C_VerifyRecover = C_VerifyRecover;
    l.C_DigestEncryptUpdate = C_DigestEncryptUpdate;
    l.C_DecryptDigestUpdate = C_DecryptDigestUpdate;
    l.C_SignEncryptUpdate = C_SignEncryptUpdate;
    l.C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
    l.C_GenerateKey = C_GenerateKey;
    l.C_GenerateKeyPair = C_GenerateKeyPair;
    l.C_WrapKey = C_WrapKey;
    l.C_UnwrapKey = C_UnwrapKey;
    l.C_DeriveKey = C_DeriveKey;
    l.C_SeedRandom = C_SeedRandom;
    l.C_GenerateRandom = C_GenerateRandom;
    l.C_GetFunctionStatus = C_GetFunctionStatus;
    l.C_CancelFunction = C_CancelFunction;
    l.C_WaitForSlotEvent = C_WaitForSlotEvent;
    *ppFunctionList = &l;
    // The pointer handed out stays valid for the library's lifetime, because it points at static
    // storage rather than a copy.
    return CKR_OK;
} catch (...) {
    return P11Caught(__func__);
}
