// One PKCS#11 session of this process: its slot, its read/write mode and the
// operations running in it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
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

// A session's handle is its address XORed with this.
const CK_ULONG kSessionHandleMask = 0x6C55EB30;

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
    // Attributes of an object of the session's slot; the caller holds the slot lock.
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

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
    // The search: its template as an attribute list, the slot's handles when
    // it began (ascending) and the next one to look at.
    std::unique_ptr<CP11ObjBase> m_findTemplate;
    std::vector<CK_OBJECT_HANDLE> m_findSnapshot;
    size_t m_findPos;

private:
    CSlot* im_GetSlot();
    // The session's slot and the object there; CKR_SESSION_HANDLE_INVALID
    // without the slot, CKR_OBJECT_HANDLE_INVALID without the object.
    CK_RV im_FindObject(CK_OBJECT_HANDLE hObject, CSlot** slot, CP11ObjBase** obj);
};
