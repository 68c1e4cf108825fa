// The internal bodies of key generation: each finds the session and its slot,
// locks the slot and hands the work to the slot.
#include <cstring>

#include "message_logger.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "p11_imp_frame.h"
#include "p11_session.h"
#include "slot.h"
#include "template_once.h"

namespace {

// The key made is a secret key: a template that names another class asks for
// something else.
CK_RV SecretKeyClass(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (!pTemplate)
        return CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type != CKA_CLASS)
            continue;
        CK_OBJECT_CLASS cls;
        if (!pTemplate[i].pValue || pTemplate[i].ulValueLen != sizeof cls)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        memcpy(&cls, pTemplate[i].pValue, sizeof cls);
        if (cls != CKO_SECRET_KEY)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

}  // namespace

CK_RV _C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // A session key is made on the host: beside a holder that waits.
    const auto needsToken = [&](CP11Session*, CSlot*) {
        return AsksTokenObject(pTemplate, ulCount);
    };
    const CK_RV rv =
        OnHostView(hSession, false, needsToken, [&](CP11Session* session, CSlot* slot) {
            COnceTemplate once;
            CK_RV made = once.Take(pTemplate, ulCount);
            if (made == CKR_OK)
                made = SecretKeyClass(once.Data(), once.Count());
            if (made == CKR_OK)
                made = slot->GenerateKey(pMechanism, once.Data(), once.Count(), phKey, session);
            if (made == CKR_OK && phKey)
                *phKey = slot->HandleOfId(*phKey);
            return made;
        });
    if (phKey)
        ZR_LOG("Generated key handle 0x%08X", static_cast<unsigned>(*phKey));
    return rv;
}

CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    TraceTemplate("C_GenerateKeyPair(), the  public key's template is:", pPublicKeyTemplate,
                  ulPublicKeyAttributeCount);
    TraceTemplate("C_GenerateKeyPair(), the  private key's template is:", pPrivateKeyTemplate,
                  ulPrivateKeyAttributeCount);
    HVCSP11Env* env = GetHVCSP11Env();
    if (!env->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The session's mode is read under the session map's lock: the slot is
    // not locked yet.
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = env->GetSessionManager()->GetSessionInfo(hSession, &info);
    if (rv == CKR_SESSION_HANDLE_INVALID)
        return rv;
    // Only token objects need a read/write session.
    if (rv == CKR_OK && !(info.flags & CKF_RW_SESSION) &&
        (AsksTokenObject(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
         AsksTokenObject(pPrivateKeyTemplate, ulPrivateKeyAttributeCount)))
        return CKR_SESSION_READ_ONLY;
    CP11Session* session = nullptr;
    CSlot* slot = nullptr;
    rv = SessionSlot(hSession, CKR_SESSION_HANDLE_INVALID, &session, &slot);
    if (rv != CKR_OK)
        return rv;
    if (!slot->IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    // A session RSA pair is made on the host: beside a holder that waits.
    const auto needsToken = [&](CP11Session*, CSlot*) {
        return !pMechanism || pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN ||
               AsksTokenObject(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
               AsksTokenObject(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    };
    return OnHostView(hSession, true, needsToken, [&](CP11Session* held, CSlot* locked) {
        COnceTemplate pub;
        COnceTemplate prv;
        CK_RV made = pub.Take(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        if (made == CKR_OK)
            made = prv.Take(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        if (made != CKR_OK)
            return made;
        made = locked->GenerateKeyPair(pMechanism, pub.Data(), pub.Count(), prv.Data(),
                                       prv.Count(), phPublicKey, phPrivateKey, held);
        if (made == CKR_OK && phPublicKey && phPrivateKey) {
            *phPublicKey = locked->HandleOfId(*phPublicKey);
            *phPrivateKey = locked->HandleOfId(*phPrivateKey);
        }
        return made;
    });
}
