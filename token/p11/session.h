// One PKCS#11 session of this process: its slot, its read/write mode and the
// operations running in it.
#pragma once

#include <p11-kit/pkcs11.h>

#include "data_slicer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CTokenBase;
class CP11ObjBase;
class CSlot;

// Operations active in a session (CSession::m_ulOpFlags).
enum : CK_ULONG {
    SESSION_OP_FIND = 0x01,
    SESSION_OP_DIGEST = 0x02,
    SESSION_OP_ENCRYPT = 0x04,
    SESSION_OP_DECRYPT = 0x08,
    SESSION_OP_SIGN = 0x10,
    SESSION_OP_VERIFY = 0x20,
};

// Loads the parts of a session RSA private key for the host's computation
// (a key on the token computes there); CKR_KEY_TYPE_INCONSISTENT when a part
// is missing.
CK_RV LoadHostPrivateKey(CP11ObjBase* obj);

// The answer of a private-key operation that failed: a device failure (or a
// token gone) is the caller's to know and goes through as it stands; any other
// refusal of the operation is `other`.
inline CK_RV KeyOperationResult(CK_RV rv, CK_RV other)
{
    switch (rv) {
    case CKR_OK:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        return rv;
    default:
        return other;
    }
}

// A session's handle is its address XORed with this.
const CK_ULONG kSessionHandleMask = 0x6C55EB30;

// ---- Digests, signatures and verification ----
#include "obj_digest.h"

// The 16-byte default signer identity of SM2 signatures.
extern const CK_BYTE kSM2DefaultUserId[16];

// The SM2 signer's identity hash Z over a 65-byte uncompressed point (04 X Y)
// and an identity of at most 8191 bytes; *pulZLen := 32. A NULL output asks
// for the length only. CKR_ARGUMENTS_BAD for a point of another form.
CK_RV ComputeSM2ZValue(const CK_BYTE* pPoint, CK_ULONG ulPointLen, const CK_BYTE* pId,
                       CK_ULONG ulIdLen, CK_BYTE_PTR pZ, CK_ULONG_PTR pulZLen);

// ---- end of digests, signatures and verification ----

class CSession {
public:
    explicit CSession(CK_SLOT_ID slotId);
    virtual ~CSession();

    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    CK_SESSION_HANDLE GetHandle() const;
    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    bool IsReadWrite() const { return m_bRWSession; }
    void SetReadWrite(bool rw) { m_bRWSession = rw; }

    // The driver of the session's slot; NULL when the slot is gone or has none.
    CTokenBase* GetToken();
    // The slot the session was opened in, as the opening call found it
    // (KnowSlot, before the session is shared); NULL when none was given.
    void KnowSlot(CSlot* slot) { m_pSlot.store(slot, std::memory_order_release); }
    CSlot* KnownSlot() const { return m_pSlot.load(std::memory_order_acquire); }
    CK_RV GetInfo(CK_SESSION_INFO* info);

    // Exactly one key operation (encryption, decryption or signature) runs.
    bool HasKeyOperation() const;
    // The key of that operation, looked up again in the slot by its handle:
    // another path may have destroyed it since the operation began. The
    // caller holds the slot lock; NULL when there is none any more.
    CP11ObjBase* GetOperationKey();
    void SetContextLogin() { m_bContextLogin = true; }

    // The first byte of a flag attribute of an object of the session's slot;
    // the caller holds the slot lock.
    CK_RV GetObjectBoolAttr(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);

    // The object search. The caller holds the slot lock. The search keeps the
    // handles it may still give, never pointers: each is looked up again in
    // the slot when FindObjects reaches it.
    CK_RV FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV FindObjects(CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG* pulObjectCount);
    CK_RV FindObjectsFinal();
    // Whether a search runs (between FindObjectsInit and FindObjectsFinal).
    bool IsFinding() const { return (m_ulOpFlags & SESSION_OP_FIND) != 0; }
    // Attributes of an object of the session's slot; the caller holds the slot lock.
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

    // ---- Encryption and decryption (session_cipher.cpp). The caller holds
    // the slot lock. A NULL output asks for the length.
    CK_RV EncryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Encrypt(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV EncryptUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                        CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV EncryptFinal(CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen);
    CK_RV DecryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Decrypt(CK_SLOT_ID slotId, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV DecryptUpdate(CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                        CK_ULONG_PTR pulPartLen);
    CK_RV DecryptFinal(CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
    // Whole blocks of k bytes with the operation's key, by the mechanism;
    // the CBC modes leave the last cipher block in the mechanism's IV.
    CK_RV DoCipher(CK_ULONG k, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, bool bEncrypt,
                   MechanismHolder& mechanism);
    // Ends the encryption (SESSION_OP_ENCRYPT) or decryption
    // (SESSION_OP_DECRYPT) whatever its state: for the bodies that run one
    // for themselves.
    void EndCipher(CK_ULONG opFlag);
    // The key handles of the running signature and verification (0: none).
    CK_OBJECT_HANDLE SignKey() const { return (m_ulOpFlags & SESSION_OP_SIGN) ? m_hSignKey : 0; }
    CK_OBJECT_HANDLE VerifyKey() const
    {
        return (m_ulOpFlags & SESSION_OP_VERIFY) ? m_hVerifyKey : 0;
    }
    // Ends the operation of that kind (one SESSION_OP_ bit but the search)
    // whatever its state, with the context login it had: PKCS#11 ends an
    // operation on every failure but CKR_BUFFER_TOO_SMALL.
    void EndOperation(CK_ULONG opFlag);
    // A call whose lock step failed ends its operation too, but may not touch
    // the session without the slot lock (its holder may be using it): the
    // end is left to the session's next call that holds the lock, before
    // that call does anything (EndDueOperations).
    void EndAtNextCall(CK_ULONG opFlag) { m_endsDue.fetch_or(opFlag); }
    void EndDueOperations();
    // The key handle of the running encryption or decryption (0: none).
    CK_OBJECT_HANDLE CipherKey() const { return IsCipherActive() ? m_hCipherKey : 0; }
    bool IsCipherActive() const
    {
        return (m_ulOpFlags & (SESSION_OP_ENCRYPT | SESSION_OP_DECRYPT)) != 0;
    }
    // Single-part and multi-part calls of one operation (SESSION_OP_DIGEST,
    // _ENCRYPT, _DECRYPT, _SIGN or _VERIFY) do not mix: the PKCS#11 bodies check a call's
    // course before it (CKR_OPERATION_ACTIVE; a multi-part call after a
    // single-part length query also ends the operation) and note it, with
    // its result, after.
    enum class OpCourse { single, parts };
    CK_RV CheckCourse(CK_ULONG opFlag, OpCourse course);
    // The digest's turn: a digest call holds it over its course check, the
    // call and the note, which take no slot lock.
    std::unique_lock<std::recursive_mutex> HoldDigest()
    {
        return std::unique_lock<std::recursive_mutex>(m_digestLock);
    }
    void NoteCourse(CK_ULONG opFlag, OpCourse course, CK_RV rv);
    // SM2 decryption on the token with a private key of the slot; *pulOutLen
    // is the room of pOut in, the plaintext length out. pOut may be pIn.
    CK_RV SM2Decrypt(CK_SLOT_ID slotId, CK_OBJECT_HANDLE hKey, const CK_BYTE* pIn, CK_ULONG ulInLen,
                     CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);

    // ---- Digests, signatures and verification ----
    // The caller holds the slot lock. Each operation keeps a digest object of
    // its own, so a digest, a signature and a verification running side by
    // side never feed one another's hash.
    CK_RV DigestInit(CK_MECHANISM_PTR pMechanism);
    CK_RV Digest(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen);
    CK_RV DigestUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);

    CK_RV SignInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Sign(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen, CK_BBOOL bText);
    CK_RV SignUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV SignRecoverInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV SignRecover(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);

    CK_RV VerifyInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Verify(CK_SLOT_ID slotId, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen);
    CK_RV VerifyUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV VerifyFinal(CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV VerifyRecoverInit(CK_SLOT_ID slotId, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV VerifyRecover(CK_SLOT_ID slotId, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);

    // CKA_MODULUS of the slot's first public key (ascending handle) of the
    // key type; a NULL output asks for the length. False when there is none.
    bool FindSM2PublicKey(CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen, CK_KEY_TYPE keyType);
    // ---- end of digests, signatures and verification ----

protected:
    // Keys of the active operations by handle (0: none), never by pointer:
    // the slot owns the objects and may free them between two calls.
    CK_OBJECT_HANDLE m_hCipherKey;
    CK_OBJECT_HANDLE m_hSignKey;
    CK_OBJECT_HANDLE m_hVerifyKey;
    bool m_bContextLogin;
    CK_SLOT_ID m_slotId;
    bool m_bRWSession;
    CK_ULONG m_ulOpFlags;
    // The running operations a single-part call or a multi-part call has
    // been made on (bits of m_ulOpFlags); an Init clears its bit in both.
    CK_ULONG m_ulSingleCalled = 0;
    CK_ULONG m_ulPartsCalled = 0;
    // An Init's last step: the operation runs, with no call made on it yet.
    void im_Started(CK_ULONG opFlag)
    {
        m_ulOpFlags |= opFlag;
        m_ulSingleCalled &= ~opFlag;
        m_ulPartsCalled &= ~opFlag;
    }
    // The search: its template as an attribute list, the slot's handles when
    // it began (ascending) and the next one to look at.
    std::unique_ptr<CP11ObjBase> m_findTemplate;
    std::vector<CK_OBJECT_HANDLE> m_findSnapshot;
    size_t m_findPos;

    // ---- Encryption and decryption: the mechanism (with the running IV)
    // and the bytes that do not fill a block yet.
    MechanismHolder m_cipherMech;
    HALVERDON_VANDREL_INTERNAL::DataSlicer m_slicer;

    // ---- Digests, signatures and verification ----
    std::unique_ptr<CDigestObj> m_pDigest;  // of the digest operation
    // A digest takes no slot lock: two threads on one session (which the
    // application must not do) take turns here instead of sharing m_pDigest.
    std::recursive_mutex m_digestLock;
    std::unique_ptr<CDigestObj> m_pSignDigest;    // of a multi-part hash-and-sign
    std::unique_ptr<CDigestObj> m_pVerifyDigest;  // of a multi-part hash-and-verify
    MechanismHolder m_signMech;
    MechanismHolder m_verifyMech;
    // The transaction text a multi-part signature collects once a part began
    // with "<?xml".
    std::vector<CK_BYTE> m_signData;
    bool m_bSignDataIsText = false;
    // The hash of a finished multi-part signature: a retry after a failed
    // SignFinal signs it again, the digest object being spent.
    std::vector<CK_BYTE> m_signHash;
    // The DigestInfo a verification checks: prefix, then the hash.
    CK_BYTE m_digestInfo[83] = {0};
    // ---- end of digests, signatures and verification ----

private:
    // The session's slot, found once: slots live as long as the process's
    // engine, and so does every session of theirs.
    CSlot* im_GetSlot();
    std::atomic<CSlot*> m_pSlot{nullptr};
    std::atomic<CK_ULONG> m_endsDue{0};  // operations EndAtNextCall left to end
    // The session's slot and the object there; CKR_SESSION_HANDLE_INVALID
    // without the slot, CKR_OBJECT_HANDLE_INVALID without the object.
    CK_RV im_FindObject(CK_OBJECT_HANDLE hObject, CSlot** slot, CP11ObjBase** obj);

    // ---- Encryption and decryption helpers (session_cipher.cpp).
    CK_RV im_CipherInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, CK_ULONG opFlag);
    // Ends the digest operation.
    void im_EndDigest();
    // Ends the digest after a refused argument: it ends the operation.
    CK_RV im_DigestRefused(CK_RV rv);
    // The active operation's key under the key access rule, and its block size.
    CK_RV im_CipherKey(CK_SLOT_ID slotId, CK_ULONG opFlag, CK_ULONG* k);
    // Whole blocks of the buffered bytes and the part, through DoCipher; the
    // rest is kept. reserve bytes are held back for the final call.
    CK_RV im_CipherUpdate(bool bEncrypt, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                          CK_ULONG_PTR pulOutLen, CK_ULONG reserve);

    // ---- Digests, signatures and verification ----
    // DigestFinal with m_digestLock held.
    CK_RV im_DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    // The key of the signature or verification, looked up again; NULL when gone.
    CP11ObjBase* im_SignKey();
    CP11ObjBase* im_VerifyKey();
    // The signature's key for use: CKR_OPERATION_NOT_INITIALIZED without a
    // signature, CKR_KEY_HANDLE_INVALID (the signature ends) when the key is
    // gone, CKR_USER_NOT_LOGGED_IN under the key access rule.
    CK_RV im_UsableSignKey(CSlot* slot, CP11ObjBase** key);
    // The first step of Sign and SignRecover: the slot, a usable token
    // (else CKR_DEVICE_ERROR) and the usable key.
    CK_RV im_SigningSlotAndKey(CK_SLOT_ID slotId, CSlot** slot, CP11ObjBase** key);
    // Ends the signature; the context login stays for the caller to end.
    void im_EndSign();
    void im_EndVerify();
    // The public point of an SM2 private key's own pair.
    bool im_PairPoint(CSlot* slot, CP11ObjBase* prvKey, std::vector<CK_BYTE>& point);
    // The signature of a hash-and-sign hash, or the collected text.
    CK_RV im_SignHash(CP11ObjBase* key, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    // ---- end of digests, signatures and verification ----
};
