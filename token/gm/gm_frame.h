// What every SKF function shares: the packed handles, the once-only start of
// the engine, the road of a call to its session, slot and slot lock, and the
// PIN-prompt sentinel as SKF callers pass it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "obj_container.h"
#include "zr_skf_types.h"

class CSlot;
class CP11Session;
class CP11ObjBase;
class CP11Obj_Container;

// Handles of a slot's object: (slot id << 16) OR object handle. Only slot ids
// 0 to 255 and object handles with bits 16 to 23 clear can be packed; any
// other pair gives 0, so that no handle ever names another object.
HANDLE SKF_MakeHandle(CK_SLOT_ID slotId, CK_OBJECT_HANDLE object);
// The slot id of a packed handle; the object handle through object when it is
// not NULL. The upper 32 bits of the handle do not count.
CK_SLOT_ID SKF_SplitHandle(HANDLE handle, CK_OBJECT_HANDLE* object);

// The name of an SKF result for the log: its SAR_ name, or the CKR_ name of
// a PKCS#11 result passed through; "N/A (Unknown PKCS#11 error code)" for
// anything else.
const char* GetSKFResultName(ULONG rv);

// The SKF layer's way to a slot: the engine's slot of that id, or NULL.
CSlot* SKF_FindSlot(CK_SLOT_ID slotId);

// The once-only engine start of the device functions: SAR_OK, or
// SAR_NOTINITIALIZEERR (the next call tries again).
ULONG SKF_InitOnce();

// An engine session handle as a device handle and back.
inline CK_SESSION_HANDLE SKF_SessionOf(HANDLE h) { return reinterpret_cast<CK_SESSION_HANDLE>(h); }
inline DEVHANDLE SKF_DevOf(CK_SESSION_HANDLE s) { return reinterpret_cast<DEVHANDLE>(s); }

// The slot's first session: the SKF layer works through it (it owns the keys
// of SKF_SetSymmKey and runs their ciphers). NULL when the slot has none.
CP11Session* SKF_FirstSession(CK_SLOT_ID slotId);

// How a function answers the steps of its road.
struct SkfRoad {
    ULONG noSession;   // the handle names no session
    ULONG noSlot;      // the session's slot is gone
    bool needToken;    // the token must be present and recognised (else SAR_DEVICE_REMOVED)
    ULONG lockFailed;  // 0: the lock's own result
    // The call sends the token nothing: the thread lock, or beside a holder
    // that waits (CSlot::LockHostWork), instead of the whole slot lock.
    bool hostWork = false;
    // The host work runs through the slot's first session (session keys):
    // beside a parked call of that session whose search or token cipher it
    // would share, it waits for the call instead.
    bool viaFirstSession = false;
};

// The session and slot of a device or application handle with the slot
// locked; the lock is given back when the call ends.
class SkfSessionCall {
public:
    SkfSessionCall() = default;
    ~SkfSessionCall();
    SkfSessionCall(const SkfSessionCall&) = delete;
    SkfSessionCall& operator=(const SkfSessionCall&) = delete;

    ULONG Open(HANDLE h, const SkfRoad& road);
    // Under a host-work Open beside a parked holder, for a call that finds it
    // needs the token after all: the whole slot lock instead (within the
    // bound); the road's lockFailed past it.
    ULONG HoldWhole();

    CP11Session* session = nullptr;
    CSlot* slot = nullptr;

private:
    bool m_bLocked = false;
    HANDLE m_handle = nullptr;
    ULONG m_lockFailed = 0;
};

// The slot of a packed container or key handle, locked (SAR_DEVICE_REMOVED
// without the slot, the lock's own result when it fails).
class SkfPackedCall {
public:
    SkfPackedCall() = default;
    ~SkfPackedCall();
    SkfPackedCall(const SkfPackedCall&) = delete;
    SkfPackedCall& operator=(const SkfPackedCall&) = delete;

    // With local, for work on the host: the slot's thread lock alone, or
    // beside a holder that waits (CSlot::LockHostWork).
    ULONG Open(HANDLE h, bool local = false);
    // Under a local Open, for a call that finds it sends the token commands
    // after all: the whole slot lock (CSlot::LockDeviceToo, or Lock again when
    // the call ran beside a parked holder).
    ULONG HoldWhole();
    // Open, then the handle's object (SAR_OBJERR without it), the slot's
    // objects refreshed, and the container (SKF_ContainerOf).
    ULONG OpenContainer(HANDLE h, CP11Obj_Container** container);
    // Under Open, the slot's first session (NULL without one), noted as this
    // call's own (CSlot::NoteHoldingSession): a close of it beside the call
    // parked is left to the call, and one that cannot have the lock does not
    // free it under the call.
    CP11Session* FirstSession();

    CSlot* slot = nullptr;
    CK_OBJECT_HANDLE object = 0;

private:
    bool m_bLocked = false;
};

// The road of a container function: the packed handle's slot locked, the
// slot's first session (SAR_INVALIDHANDLEERR without one), its token when
// needToken (else CKR_TOKEN_NOT_PRESENT), the user's login when needLogin (else
// SAR_USER_NOT_LOGGED_IN), the slot's objects refreshed, then the container.
struct SkfContainerCall {
    SkfPackedCall packed;
    CP11Session* session = nullptr;
    CP11Obj_Container* container = nullptr;

    ULONG Open(HCONTAINER h, bool needToken, bool needLogin);
    // The same road for any packed handle of the slot, without the container.
    ULONG OpenSlot(HANDLE h, bool needToken, bool needLogin);
};

// The container named by a packed handle of the locked slot: the handle's
// object, its container name, and the container of that name. SAR_OBJERR
// without the object or the name, SAR_INVALIDHANDLEERR without the container.
ULONG SKF_ContainerOf(CSlot* slot, CK_OBJECT_HANDLE object, CP11Obj_Container** container);

// The container handles of the process: SKF_OpenContainer and
// SKF_CreateContainer note each one they give out, SKF_CloseContainer takes
// it back (a handle not open changes nothing). A container function takes
// only an open one (SKF_CheckContainer: SAR_INVALIDHANDLEERR otherwise), so
// that a closed handle, or any other handle, never reaches a container.
void SKF_NoteContainerOpen(HCONTAINER h);
void SKF_NoteContainerClosed(HCONTAINER h);
ULONG SKF_CheckContainer(HCONTAINER h);

// Hands out a multi-string (its names, each with its NUL) with its closing
// NUL added: *pulSize receives the size (an empty list is one NUL, never 0:
// callers allocate what is reported); a NULL list asks the size only, and a
// room shorter than the size gets SAR_BUFFER_TOO_SMALL and at most an empty
// list. roomZeroAsks: a room of 0 asks the size too.
ULONG SKF_PutList(std::string list, char* out, ULONG* pulSize, bool roomZeroAsks = false);

// A C string of at most max bytes: its length, or max + 1 when longer (the
// rest is not read).
size_t SKF_BoundedLen(const char* text, size_t max);

// Whether the PIN text is the PIN-prompt sentinel (its first 10 bytes).
bool SKF_IsPinSentinel(const char* pin);

// The retries left of a PIN type in the token's counters; 0 for any other type.
struct AUX_PIN_INFO;
ULONG SKF_RetriesLeft(const AUX_PIN_INFO& info, ULONG pinType);

// ---- Session keys and block ciphers (gmenc, gmdec) ----

// The key handle SKF_ImportSessionKey hands out: its cipher runs on the host
// with triple-DES ECB under the built-in SkfFixedSessionKey and PKCS#5 padding.
const uintptr_t SKF_FIXED_SESSION_KEY_HANDLE = 0xCFBADB63;
inline bool SKF_IsFixedSessionKey(HANDLE h)
{
    return (reinterpret_cast<uintptr_t>(h) & 0xFFFFFFFFU) == SKF_FIXED_SESSION_KEY_HANDLE;
}

// The fixed key's cipher. Encryption pads to the next multiple of 8 (1 to 8
// bytes); decryption takes whole blocks and a valid pad count only
// (SAR_INDATALENERR otherwise). A NULL output asks the size; a shorter room
// gets SAR_BUFFER_TOO_SMALL and the size, and nothing is written.
ULONG SKF_FixedKeyEncrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG SKF_FixedKeyDecrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen);

// The packed key handle's slot, locked, and its first session. A key the
// host computes needs the slot's thread lock alone; any other key (one the
// token computes, or none) the whole slot lock.
ULONG SKF_OpenKeySession(SkfPackedCall& call, HANDLE hKey, CP11Session** session);

// A cipher call of a session key: op(session, slot id, &length) runs on the
// key's first session with the slot locked, the caller's room in length; the
// length the session gives goes back in every case. The call is one of the
// operation opFlag (SESSION_OP_ENCRYPT or _DECRYPT) in one course (a single
// part or parts, never mixed), and only of the key that operation runs with
// (SAR_FAIL for another key, whose call changes nothing). As in PKCS#11, any
// failure but a short room ends the operation, so that the next Init starts
// afresh.
ULONG SKF_OnKeySession(HANDLE hKey, ULONG* pulLen, CK_ULONG opFlag, bool single,
                       const std::function<CK_RV(CP11Session*, CK_SLOT_ID, CK_ULONG*)>& op);

// Ends a session key's cipher of the kinds in opFlags (SESSION_OP_ENCRYPT,
// _DECRYPT), when one runs with it; without flags both (SKF_CloseHandle).
void SKF_EndKeyCipher(HANDLE hKey, CK_ULONG opFlags);
void SKF_EndKeyCipher(HANDLE hKey);

// A cipher call of the key refused for its arguments: it ends the key's
// operation of that kind, as every failure but a short room does, and
// answers SAR_INVALIDPARAMERR.
ULONG SKF_RefuseKeyCall(HANDLE hKey, CK_ULONG opFlag);

// A session key of an SGD algorithm (SM1, SSF33 or SM4 in ECB, CBC, CFB, OFB
// or MAC form): its key type and key-generation mechanism; false for any other
// identifier.
bool SKF_SymmKeyKind(ULONG ulAlgID, CK_KEY_TYPE* type, CK_MECHANISM_TYPE* keyGen = nullptr);

// A session key's label names its algorithm: the identifier, little-endian, at
// the head of 40 bytes, zeros after it (SKF_CipherInit reads it back).
const CK_ULONG SKF_KEY_LABEL_LEN = 40;
void SKF_AlgLabel(ULONG ulAlgID, CK_BYTE label[SKF_KEY_LABEL_LEN]);

// The start of a session key's cipher in either direction: the key's
// algorithm (from its label) and the caller's padding choose the mechanism;
// the IV goes along for the chained modes.
ULONG SKF_CipherInit(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool encrypt);
// ---- Key pairs of containers: generation, import, public keys, signatures ----

// Replaces a container's key pair at the two entries: make() creates the new
// objects (reporting each handle as soon as it exists), then the old pair is
// destroyed. When make() fails, what it created is destroyed and the entries
// name the old pair again, so a failed call leaves the container as it was.
ULONG SKF_ReplacePair(
    CSlot* slot, CP11Obj_Container* container, CP11Session* session, RSAObjIndexInCtn pubEntry,
    RSAObjIndexInCtn prvEntry,
    const std::function<ULONG(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv)>& make);

// An SM2 public point (04 || X || Y, 65 bytes) as an ECCPUBLICKEYBLOB: the
// whole blob zeroed, the 32-byte values right-aligned in the 64-byte fields.
// false for any other point.
bool SKF_PointToBlob(const BYTE* point, size_t pointLen, ECCPUBLICKEYBLOB* blob);
// The point 04 || X || Y of a blob; false when BitLen is not 256 or a field
// holds a value longer than 32 bytes.
bool SKF_BlobToPoint(const ECCPUBLICKEYBLOB& blob, BYTE point[65]);

// The key identifier of a container's pair: the name followed by the pair's
// usage digit (1 exchange, 2 signature), "%s%d".
std::string SKF_KeyId(const std::string& container, ULONG keySpec);
