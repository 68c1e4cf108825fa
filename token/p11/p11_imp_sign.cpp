// The internal bodies of the digest, signature and verification functions:
// each finds the session and its slot, locks the slot (the digests only keep
// their session alive; a session RSA key takes the slot's thread lock alone,
// as the session-key ciphers do) and hands the work to the session's
// operation of the same name.
#include <string.h>

#include "message_logger.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "p11_imp_frame.h"
#include "p11_session.h"
#include "slot.h"
#include "slot_mgr.h"

namespace {

// The session for a digest, which works on the host alone: neither its slot
// nor the slot's lock (it would claim the device), only the session kept
// alive meanwhile: threads digesting in sessions of their own do not contend
// here (the session map's lock is a ReadMostlyLock).
template <typename Op>
CK_RV OnSessionHost(CK_SESSION_HANDLE hSession, Op op)
{
    // The hold lives until op returns, so the session it found stays alive for the whole operation
    // while other threads keep using the session map.
    CP11SessionManager::HostHold hold(GetHVCSP11Env()->GetSessionManager(), hSession);
    CP11Session* session = hold.Session();
    // A handle the map does not know gives a null session, and op never runs.
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    return op(session);
}

// Whether a signature or verification with that key sends the token
// commands: every key but an RSA key of the session and an RSA public key,
// which the host computes (a token key's from the view) (an unknown key too:
// the call then answers under the whole slot lock).
bool SignNeedsToken(CSlot* slot, CK_OBJECT_HANDLE keyId)
{
    // A zero id is never looked up, so it takes the same path as an id the slot does not find.
    CP11ObjBase* key = keyId ? slot->FindObject(keyId) : nullptr;
    // A session RSA public key never needs the token; a token one does only when ViewNeedsToken
    // says the slot's view cannot answer alone.
    if (IsRsaPublicKey(key))
        return key->IsOnToken() && ViewNeedsToken(slot);
    // Any other key goes to the token unless it is an RSA key of the session.
    return !IsSessionRsaKey(key);
}

// The lock is chosen by the key the running operation already holds, not by any handle the caller
// passes, so every step after SignInit takes the same lock.
bool RunningSignNeedsToken(CP11Session* session, CSlot* slot)
{
    return SignNeedsToken(slot, session->SignKey());
}

// The verification counterpart, reading the key VerifyInit stored in the session.
bool RunningVerifyNeedsToken(CP11Session* session, CSlot* slot)
{
    return SignNeedsToken(slot, session->VerifyKey());
}

}  // namespace

// Only the init step runs without HoldDigest; the three digest steps below each take the session's
// digest turn.
CK_RV _C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return OnSessionHost(hSession,
                         [&](CP11Session* session) { return session->DigestInit(pMechanism); });
}

CK_RV _C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return OnSessionHost(hSession, [&](CP11Session* session) {
        // The turn is kept until the lambda returns, so it spans the digest step and whatever
        // EndingOnFailure does after a failure.
        auto turn = session->HoldDigest();
        return EndingOnFailure(session, SESSION_OP_DIGEST, [&] {
            // The one-call Digest passes OpCourse::single, while DigestUpdate and DigestFinal pass
            // parts, so InCourse can tell the two forms of the same SESSION_OP_DIGEST apart.
            return InCourse(session, SESSION_OP_DIGEST, CP11Session::OpCourse::single, [&] {
                return session->Digest(pData, ulDataLen, pDigest, pulDigestLen);
            });
        });
    });
}

CK_RV _C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return OnSessionHost(hSession, [&](CP11Session* session) {
        auto turn = session->HoldDigest();
        return EndingOnFailure(session, SESSION_OP_DIGEST, [&] {
            return InCourse(session, SESSION_OP_DIGEST, CP11Session::OpCourse::parts,
                            [&] { return session->DigestUpdate(pPart, ulPartLen); });
        });
    });
}

CK_RV _C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return OnSessionHost(hSession, [&](CP11Session* session) {
        auto turn = session->HoldDigest();
        return EndingOnFailure(session, SESSION_OP_DIGEST, [&] {
            return InCourse(session, SESSION_OP_DIGEST, CP11Session::OpCourse::parts,
                            [&] { return session->DigestFinal(pDigest, pulDigestLen); });
        });
    });
}

// needsToken runs before op, so it maps the caller's handle to an object id itself.
CK_RV _C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    auto needsToken = [&](CP11Session*, CSlot* slot) {
        return SignNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostSessionSlot(hSession, needsToken, [&](CP11Session* session, CSlot* slot) {
        // From here on hKey is the slot's object id, which both CheckKeyUser and SignInit expect.
        hKey = slot->ObjectIdOf(hKey);
        // CheckKeyUser runs first: when it fails, SignInit is never called and no signature
        // operation is started.
        CK_RV rv = CheckKeyUser(session, slot, hSession, hKey);
        return rv != CKR_OK ? rv : session->SignInit(session->GetSlotId(), pMechanism, hKey);
    });
}

CK_RV _C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // Only the data length is logged, never the data.
    ZR_LOG("pSession->Sign : ulDataLen = %d", static_cast<int>(ulDataLen));
    // The running steps pass SESSION_OP_SIGN as a last argument to OnHostSessionSlot; the init
    // calls pass none.
    return OnHostSessionSlot(
        hSession, RunningSignNeedsToken, [&](CP11Session* session, CSlot* slot) {
            return EndingOnFailure(session, SESSION_OP_SIGN, [&] {
                // The private key's state is checked inside EndingOnFailure, so a refusal here
                // goes through the same ending path as a failed signature; SignUpdate and
                // SignFinal do not repeat this check.
                CK_RV rv = CheckPrivateKeyState(slot, hSession);
                if (rv != CKR_OK)
                    return rv;
                return InCourse(session, SESSION_OP_SIGN, CP11Session::OpCourse::single, [&] {
                    return session->Sign(session->GetSlotId(), pData, ulDataLen, pSignature,
                                         pulSignatureLen, CK_TRUE);
                });
            });
        }, SESSION_OP_SIGN);
}

CK_RV _C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    // The slot parameter is unused: the multi-part steps work on the session's running operation
    // alone.
    return OnHostSessionSlot(hSession, RunningSignNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_SIGN, [&] {
            return InCourse(session, SESSION_OP_SIGN, CP11Session::OpCourse::parts,
                            [&] { return session->SignUpdate(pPart, ulPartLen); });
        });
    }, SESSION_OP_SIGN);
}

CK_RV _C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return OnHostSessionSlot(hSession, RunningSignNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_SIGN, [&] {
            return InCourse(session, SESSION_OP_SIGN, CP11Session::OpCourse::parts,
                            [&] { return session->SignFinal(pSignature, pulSignatureLen); });
        });
    }, SESSION_OP_SIGN);
}

// The same token test as SignInit, applied to the key about to be stored for the recovery
// operation.
CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey)
{
    auto needsToken = [&](CP11Session*, CSlot* slot) {
        return SignNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostSessionSlot(hSession, needsToken, [&](CP11Session* session, CSlot* slot) {
        // The mapped id goes straight to SignRecoverInit, with no CheckKeyUser step in this body.
        return session->SignRecoverInit(session->GetSlotId(), pMechanism, slot->ObjectIdOf(hKey));
    });
}

CK_RV _C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // SignRecover is wrapped only in EndingOnFailure, with no InCourse step around it.
    return OnHostSessionSlot(hSession, RunningSignNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_SIGN, [&] {
            return session->SignRecover(session->GetSlotId(), pData, ulDataLen, pSignature,
                                        pulSignatureLen);
        });
    }, SESSION_OP_SIGN);
}

// Verification keys go through the same SignNeedsToken test, so an RSA public key on the token is
// handled on the host unless its view needs the token.
CK_RV _C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    auto needsToken = [&](CP11Session*, CSlot* slot) {
        return SignNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostSessionSlot(hSession, needsToken, [&](CP11Session* session, CSlot* slot) {
        return session->VerifyInit(session->GetSlotId(), pMechanism, slot->ObjectIdOf(hKey));
    });
}

CK_RV _C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    // RunningVerifyNeedsToken reads VerifyKey, so the lock follows the key VerifyInit stored.
    return OnHostSessionSlot(hSession, RunningVerifyNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_VERIFY, [&] {
            return InCourse(session, SESSION_OP_VERIFY, CP11Session::OpCourse::single, [&] {
                return session->Verify(session->GetSlotId(), pData, ulDataLen, pSignature,
                                       ulSignatureLen);
            });
        });
    }, SESSION_OP_VERIFY);
}

// Same shape as SignUpdate, with SESSION_OP_VERIFY in place of SESSION_OP_SIGN throughout.
CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return OnHostSessionSlot(hSession, RunningVerifyNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_VERIFY, [&] {
            return InCourse(session, SESSION_OP_VERIFY, CP11Session::OpCourse::parts,
                            [&] { return session->VerifyUpdate(pPart, ulPartLen); });
        });
    }, SESSION_OP_VERIFY);
}

CK_RV _C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return OnHostSessionSlot(hSession, RunningVerifyNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_VERIFY, [&] {
            return InCourse(session, SESSION_OP_VERIFY, CP11Session::OpCourse::parts,
                            [&] { return session->VerifyFinal(pSignature, ulSignatureLen); });
        });
    }, SESSION_OP_VERIFY);
}

CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey)
{
    auto needsToken = [&](CP11Session*, CSlot* slot) {
        return SignNeedsToken(slot, slot->ObjectIdOf(hKey));
    };
    return OnHostSessionSlot(hSession, needsToken, [&](CP11Session* session, CSlot* slot) {
        return session->VerifyRecoverInit(session->GetSlotId(), pMechanism, slot->ObjectIdOf(hKey));
    });
}

// Same shape as SignRecover: only EndingOnFailure wraps the session's call.
CK_RV _C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return OnHostSessionSlot(hSession, RunningVerifyNeedsToken, [&](CP11Session* session, CSlot*) {
        return EndingOnFailure(session, SESSION_OP_VERIFY, [&] {
            return session->VerifyRecover(session->GetSlotId(), pSignature, ulSignatureLen, pData,
                                          pulDataLen);
        });
    }, SESSION_OP_VERIFY);
}
