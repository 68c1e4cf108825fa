// One PKCS#11 slot of this process: the device bound to it, its driver and
// object store, its object map, its lock and the login state of this process.
#pragma once

#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "object_handles.h"
#include "slot_services.h"
#include "ui.h"

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11Obj_Container;
class CP11Obj_RSAPubKey;
class CP11Obj_RSAPrvKey;
class CP11Session;
class CProcessMutex;
struct HV_SLOT_EVENT;
struct AUX_INIT_PARAM;
// The 96-byte parameter block of a low-level initialisation, as the slot names it.
typedef AUX_INIT_PARAM LowLevelInitParams;

// Login states of this process on a slot.
enum : CK_ULONG {
    LOGIN_GUEST = 10,
    LOGIN_SO = 13,
    LOGIN_USER = 15,
};

// Store kinds of a token, by the application it exposes.
enum : CK_ULONG {
    SLOT_STORE_NONE = 0,
    SLOT_STORE_NFS = 0x10000,
    SLOT_STORE_BUDDY = 0x20000,
    SLOT_STORE_PKCS15 = 0x30000,
};

// The slot serves its driver, its store and its objects (CSlotServices) from
// itself and its store, and the prompt client (CPromptSlot) that logs in on it.
class CSlot : public CSlotServices, public CPromptSlot {
public:
    CSlot(CK_SLOT_ID slotId, const std::string& name, bool master);
    virtual ~CSlot();

    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // Back to a slot without a device. Releases nothing: a bound slot is
    // cleared (_Clear) first.
    void Reset(CK_SLOT_ID slotId, const std::string& name, bool master);
    // Binds the device of that link name and device type to the slot under the
    // slot's process mutex: creates and connects the driver and the store. An
    // empty path binds nothing.
    CK_RV Initialize(const char* devicePath, CK_ULONG deviceType);
    // Takes the device unless the slot holds it already, as one step under the
    // slot's lock: no thread sees the slot half rebound, and two threads that
    // bring the same device never bind it twice. A slot that held something
    // else is cleared and reset first (with this name and master flag). A
    // refused device counts as held unless retryRefused is set, and so does
    // one left for first use. The slot's process mutex is made and the token
    // shown present at once; the driver and the store are made at the slot's
    // first use (BindIfPending): a process talks only to the tokens it uses
    // (once it has used two, to the rest too: CSlotManager::GetSlot).
    // *bound tells whether the slot took the device (the result is CKR_OK
    // when it did not). The slot's locks are waited for within the bound of
    // every wait for the slot; past it the rebinding is left for the slot's
    // next use: CKR_DEVICE_ERROR, *bound false.
    CK_RV Rebind(const std::string& name, bool master, const std::string& devicePath,
                 CK_ULONG deviceType, bool retryRefused, bool* bound);
    // Binds the device that Rebind left for first use: connects the driver,
    // checks the token and builds the store, under the slot's lock. At once
    // when nothing is left, and on the thread that is binding it; a device
    // that left before its first use is not talked to. The binding's result
    // (CKR_OK when nothing was left); a failed binding leaves the slot as
    // Initialize leaves it. A binding made ahead of the slot's use (on a
    // binder thread of the slot manager) waits for nobody: a slot that another
    // thread or another process of this user holds is left for its use
    // (CKR_CANT_LOCK).
    CK_RV BindIfPending(bool ahead = false);
    // Whether the slot holds a device that is left for its first use.
    bool IsBindingPending() const { return m_bindState.load() == kBindPending; }
    // Whether the binding is left for first use or under way on some thread:
    // the token is present but not bound yet (busy, for a call that needs it).
    bool IsBindingUnsettled() const { return m_bindState.load() != kBindSettled; }
    // Whether the last try of a binding left for first use found the device
    // held by another past the bound, or was cut by a failed exchange (the
    // token is present but busy: its calls answer CKR_DEVICE_ERROR until a
    // binding gets through).
    bool IsBindingBusy() const { return m_bindBusy.load() && IsBindingPending(); }
    // Whether the device of that link name is bound to the slot (recognised
    // or refused), the token present. Takes no slot lock.
    bool IsBoundTo(const std::string& devicePath);
    // Whether the slot holds a device other than that one (and that one is named).
    bool HoldsAnotherDevice(const std::string& devicePath);
    // Whether the calling thread holds this slot's lock.
    bool IsHeldByCaller();
    // Store kind of the connected token: 0x30000, 0x20000, 0x10000, or 0 when it
    // has no known application (or the slot has no driver).
    CK_ULONG GetStoreType(CK_ULONG deviceType) override;
    // Drops the token: store, objects, login and driver (and the presence
    // when clearPresent is set).
    void _Clear(bool clearPresent);
    // A call found the slot's device node gone: the token is no longer
    // present and, for the slot's holder, its sessions close now; the
    // removal clears the rest.
    void NoteDeviceGone();
    // Applies an event of this slot (insertion, removal, initialisation, PIN events).
    CK_RV OnSlotEvent(HV_SLOT_EVENT& event);
    CK_RV CloseTokenMutex();

    CK_RV GetInfo(CK_SLOT_INFO* info);
    CK_SLOT_ID GetSlotId() override;
    std::string GetName();
    bool IsTokenPresent() const { return m_bTokenPresent.load(); }
    bool IsTokenRecognized() const { return m_bTokenRecognized.load(); }
    bool IsReady() const { return !m_bNotReady.load(); }
    CTokenBase* GetToken() override;  // NULL when no device is bound
    // A bound device whose token is present and recognised: the one the
    // operations on the token may use.
    bool IsTokenUsable() { return GetToken() && IsTokenPresent() && IsTokenRecognized(); }
    // The driver's mechanism table, for the queries that take no slot lock:
    // a clear of the slot waits until they have read it. CKR_TOKEN_NOT_PRESENT
    // without a driver.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    // Whether the token lists the mechanism for that use (a CKF_ flag): what
    // it does not list, an operation does not start with.
    bool ListsMechanism(CK_MECHANISM_TYPE type, CK_FLAGS use);
    CStoreBase* GetStore() override;  // NULL without a recognised token
    CK_BYTE GetStoreMaxKeyIndex(CK_ULONG kind) override;
    CK_RV GetStoreTokenInfo(CK_TOKEN_INFO* info) override;
    CP11ObjMap& GetObjectMap() override;
    CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) override;
    // The application's handles: FindObject and the operations below take
    // object ids; the bodies turn a caller's handle into the id it reaches
    // (CObjectHandles::kNoObject for a handle whose object is gone) and an id
    // into the handle they give out.
    CK_OBJECT_HANDLE HandleOfId(CK_OBJECT_HANDLE id);
    CK_OBJECT_HANDLE ObjectIdOf(CK_OBJECT_HANDLE handle);
    CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR response,
                       CK_ULONG_PTR responseLen, CK_ULONG smMode, const CK_BYTE* key,
                       CK_ULONG keyLen);

    // Objects and containers. Every call runs under the slot lock, and a
    // pointer it gives is good only while that lock is held: other paths free
    // objects (destruction, a refresh, a clear), so callers keep handles.
    // A NULL session is an SKF caller.
    CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* phObject,
                       CP11Session* session);
    // An imported pair of token keys, placed in one store change with the
    // entries of the container the templates name: a failure leaves neither key
    // and the container as it was.
    CK_RV CreateKeyPair(CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE* prvTmpl,
                        CK_ULONG prvCount, CP11Session* session, CK_OBJECT_HANDLE* phPub,
                        CK_OBJECT_HANDLE* phPrv);
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle, CP11Session* session);
    CK_RV _objCreateData(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreatePublicKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreatePrivateKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreateSecretKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj);
    CK_RV _objCreateMech(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj);

    CK_RV CreateContainer(const std::string& name, CP11Obj_Container** container);
    CK_RV DeleteContainer(const std::string& name);
    // The first container, in handle order, that lists the handle; NULL when none.
    CP11Obj_Container* GetContainer(CK_ULONG handle) override;
    // The container of that name, compared without regard to case; NULL when none.
    CP11Obj_Container* GetContainer(const std::string& name) override;
    // Every container by its exact name.
    std::map<std::string, CP11Obj_Container*> GetContainerList();
    CK_RV _CreateContainerDataObj(const std::string& name);
    CK_RV _GetContainerFromeDataObj();
    CK_RV ClearDataFlagGenedByNewKeySet(const std::string& name);

    // Gives the object a handle when it has none and inserts it into the object
    // map; false when no handle can be given or the handle is taken.
    bool _AddObjToList(CP11ObjBase* obj) override;
    CK_RV UpdateObjectInStore(CP11ObjBase* obj) override;

    bool IsGuest() const { return m_LoginState.load() == LOGIN_GUEST; }
    bool IsUserLoggedIn() override;
    bool IsSOLoggedIn() const { return m_LoginState.load() == LOGIN_SO; }
    // Verifies the PIN on the token and, on success, moves the slot to that
    // user's login state; the caller holds the slot lock.
    CK_RV LoginToToken(CK_USER_TYPE userType, CK_CHAR* pin, CK_ULONG pinLength) override;
    // A PIN change the token did not take: a wrong old PIN ended the token's
    // login, as any wrong PIN does. Every user's processes are told (the
    // device's change stamp) and this slot logs off; the caller holds the
    // slot lock. False when the stamp could not be set.
    bool EndLoginAfterRefusedPin();
    // Ends this process's login; the private session objects of all its
    // sessions end with it. The caller holds the slot lock.
    CK_RV Logoff() override;
    // Takes in the objects that other processes changed on the token.
    CK_RV CheckUpdate() override;

    // The slot lock: the slot's thread lock, its process mutex (both
    // recursive per thread) and, with a token present, the device lock. Each
    // successful Lock or LockLocal needs one Unlock.
    //
    // One order for every lock on the way to the device, taken in it and
    // never against it: (1) the slot's thread lock (this process's threads),
    // (2) the slot's process mutex (this user's processes), (3) the device
    // lock (every user's processes: the node's lock, with its thread mutex
    // in front). A whole operation holds (3) for as long as (2): the other
    // users' commands, which only (3) keeps out, never come between a
    // challenge and its use or between the steps of a change. The exchanges
    // that take (3) again, and the binding, nest inside an operation's hold;
    // the store's mirror locks and the notification registry come after (3).
    // A thread holding (3) alone never reaches for (1) or (2).
    CK_RV Lock() override;
    // The thread lock alone, for work on what this process alone holds: its
    // sessions, session objects, and token objects while no process has
    // changed their mirrors. CheckUpdate under it takes the rest of the slot
    // lock first when the store has something to take in; Unlock gives back
    // whatever was taken.
    CK_RV LockLocal();
    // Under LockLocal, for a call that finds it sends the token commands
    // after all: adds the process mutex and the device lock to the thread's
    // hold (Unlock gives them back). CKR_OK at once when the thread has them.
    CK_RV LockDeviceToo() { return im_TakeProcessLock(); }
    // LockLocal without waiting: *busy set, and CKR_CANT_LOCK, when another
    // thread holds the slot.
    CK_RV TryLockLocal(bool* busy);
    CK_RV Unlock() override;

    // A holder that waits for the token's button touches nothing of the slot
    // until the wait is over: it parks (ParkHolder(true) as the wait begins,
    // false as it ends, which waits for a reader beside it). A call that
    // reads what this process holds and finds the slot busy runs read() beside
    // a parked holder (one such reader at a time) instead of waiting for the
    // button, and returns true with read()'s answer; false when the holder is
    // not parked or read() cannot answer without the rest of the slot lock
    // (it returns false): the caller then waits for the slot as usual.
    void ParkHolder(bool parked);
    bool ReadBesideParkedHolder(const std::function<bool()>& read);
    // LockLocal for work on the host alone (session keys, cached slot and
    // token information): when another thread holds the slot while it is
    // parked (it waits for the button, another process or the device), the
    // call runs beside it instead of waiting (one such call at a time); it
    // may then not add the rest of the slot lock (LockDeviceToo answers
    // CKR_DEVICE_ERROR): IsBesideParkedHolder tells, so that a call that
    // finds it needs the token gives this back and takes Lock. Unlock ends
    // it as any hold.
    CK_RV LockHostWork();
    bool IsBesideParkedHolder();
    // The session whose call holds the slot, noted by the caller's session
    // frame once it holds it; whether a holder of the slot (another thread's)
    // is a call of that session: its close waits for that call rather than
    // free the session under it.
    void NoteHoldingSession(CK_SESSION_HANDLE hSession);
    bool IsSessionHolding(CK_SESSION_HANDLE hSession);
    // Whether a holder of the slot (another thread's) is a call of any session.
    bool IsSessionCallHolding() { return IsSessionHolding(0); }
    // Beside a parked holder that is a call of the session: atEnd runs as
    // that call ends, on its thread, with the slot still held (the rest of
    // the session's close, which may not run under it). False, and nothing
    // left, when the caller is not beside such a call.
    bool LeaveToHoldingCall(CK_SESSION_HANDLE hSession, const std::function<void()>& atEnd);
    // Beside a parked holder that is between its calls of a hold kept across
    // them (LockWithin): it uses nothing of the slot until its next call,
    // which waits for this caller's Unlock, so sessions close and the slot
    // logs out beside it.
    bool IsBesideKeptHold();
    // Every wait for the slot (another thread of this process, another
    // process of this user, the device) shares one bound: past it the
    // call answers CKR_DEVICE_ERROR, a busy device, and the log names the
    // holder.
    static constexpr unsigned long kBusyWaitMs = 10000;
    using Deadline = std::chrono::steady_clock::time_point;
    // The deadline of a wait that starts now, and the milliseconds left to one.
    static Deadline BusyDeadline();
    static CK_ULONG MsLeft(const Deadline& deadline);
    // The store's cheap check that its view is current (see CStoreBase), for
    // a reader that may take no lock of the device.
    bool StoreSurelyCurrent() { return im_StoreSurelyCurrent(); }
    // Lock, waiting for the slot's process mutex and the device lock at most
    // timeoutMs milliseconds together (kLockForever: until it is had, past
    // every bound, parked while it waits).
    // CKR_CANT_LOCK with *timedOut set when the time ran out. The hold is
    // kept across the thread's calls (SKF_LockDev): between them the thread
    // is parked, so other threads' host work runs beside it (LockHostWork)
    // while their token commands wait for it; each call of the holder's
    // waits for that host work, and parks it again as it ends.
    CK_RV LockWithin(CK_ULONG timeoutMs, bool* timedOut);
    static const CK_ULONG kLockForever = 0xFFFFFFFF;

    // Idle time-out: ResetTimeout restarts (or stops) the timer; IsTokenTimeout
    // answers 1 expired, 0 running, 2 when no time-out applies.
    void ResetTimeout();
    CK_ULONG IsTokenTimeout();
    // The idle time-out's clock in seconds (NULL: time()); tests move their
    // own instead of waiting the time-out out.
    using IdleClock = time_t (*)();
    static void SetIdleClock(IdleClock clock);

    CK_BYTE_PTR GetPinContext() override;

    // Token initialisation (slot_init.cpp). Both drop every object and return
    // the slot to the guest state; the caller holds the slot lock and announces
    // the begin, end and error events.
    CK_RV PKIInitToken(CK_CHAR* pin, CK_ULONG pinLength, CK_CHAR* label);
    CK_RV LowLevelPKIInitToken(LowLevelInitParams* params);
    // After the token was erased (E_BlankToken): this process follows it at
    // once, as a fresh process would see it: no objects, no store, not
    // recognised, nobody logged in. Under the slot lock.
    void ForgetErasedToken();

    // Login state (slot_login.cpp).
    // State and flags of a session of this slot, from the slot's login; the
    // caller fills the rest and has checked the handle.
    CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO* info);

    // Key generation and key indexes (slot_keygen.cpp). The caller holds the
    // slot lock. A NULL session is an SKF caller.
    // Before a new pair, key pairs of other containers that never received a
    // certificate are removed (and stay removed when the generation fails).
    CK_RV GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                          CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount,
                          CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey,
                          CP11Session* session);
    // A secret key made on the host.
    CK_RV GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      CK_OBJECT_HANDLE* phKey, CP11Session* session);
    CK_RV _GenerateRSAKeyPair(CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                              CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount,
                              CP11Obj_RSAPubKey** ppPub, CP11Obj_RSAPrvKey** ppPrv);
    CK_RV _GenerateSM2KeyPair(CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                              CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount,
                              CP11Obj_RSAPubKey** ppPub, CP11Obj_RSAPrvKey** ppPrv);
    CK_RV _GenerateRSAKeyPairWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);
    CK_RV _GenerateSM2KeyPairWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);
    // The index of the token RSA key with that modulus; CKR_KEY_HANDLE_INVALID
    // when there is none.
    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen,
                               CK_BYTE_PTR index) override;
    // The first key index no token key of the map uses, below the last one;
    // CKR_DEVICE_MEMORY when none is free.
    CK_RV GetFreeRSAKeyIndex(CK_BYTE_PTR index) override;

    static const size_t kPinContextSize = 64;

private:
    // Checks the template and builds the object it asks for (*madeClass: its
    // class); nothing is listed or stored yet.
    CK_RV im_BuildObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11Session* session,
                         std::unique_ptr<CP11ObjBase>* made, CK_ULONG* madeClass);
    // The certificate-import policy of CreateObject.
    void im_RemoveSupersededObjects(CP11ObjBase* cert, const CP11Session* session);
    // Whether a call of the session (NULL: the SKF layer) may change or
    // remove the token object on the side: a read/write session, and for a
    // private object the user logged in.
    bool im_MayChangeTokenObject(const CP11ObjBase* obj, const CP11Session* session);
    // Removes a token object from the store (a certificate's records in the
    // bookkeeping objects with it when asked) and the map, announcing it.
    CK_RV im_DestroyTokenObject(CK_OBJECT_HANDLE handle, bool withCertRecords = false);

    // One Lock of the slot: the thread that holds it and the driver whose
    // device lock it took (NULL when it took none), so that Unlock gives back
    // exactly what its Lock took.
    struct HeldLock {
        pthread_t thread;
        CTokenBase* token;
        bool process;         // the process mutex was taken
        bool beside = false;  // beside a parked holder (LockHostWork): m_parkLock is held
        CK_SESSION_HANDLE session = 0;  // the session of the call that holds (0: none noted)
        // Kept across calls (LockWithin): while it is its thread's innermost
        // hold, the thread is in no call of the slot and stays parked.
        bool kept = false;
        // What runs as the call ends, before its locks go (LeaveToHoldingCall).
        std::vector<std::function<void()>> atEnd = {};
    };

    CK_ULONG m_ulStoreType;
    CK_SLOT_ID m_slotId;
    std::string m_strSlotName;
    std::string m_strDevicePath;  // of the last binding; empty after Reset
    CK_SLOT_INFO m_slotInfo;
    // Changed by the event threads outside the slot mutex, read by every thread.
    std::atomic<bool> m_bTokenPresent;
    std::atomic<bool> m_bTokenRecognized;
    std::atomic<bool> m_bNotReady;
    CProcessMutex* m_pMutex;
    std::atomic<CK_ULONG> m_LoginState;
    bool m_bMaster;
    CP11ObjMap m_objs;
    CObjectHandles m_handles;  // the handles given out for m_objs
    CK_ULONG m_ulNextObjId;
    CStoreBase* m_pStore;
    CTokenBase* m_pToken;
    CK_BYTE m_pinContext[kPinContextSize];
    bool m_bTimeStart;
    time_t m_timeStart;
    // Held shared by the queries that take no slot lock, exclusively where
    // the driver pointer, the name or the device path changes.
    std::shared_mutex m_tokenLife;
    std::mutex m_heldLock;  // guards m_held
    std::vector<HeldLock> m_held;
    std::mutex m_parkLock;  // guards the two below; held by a reader beside the parked holder
    bool m_parked = false;
    pthread_t m_parkedThread = pthread_t();
    // Taken before the process mutex by every holder of the slot: threads of
    // this process queue here, and what only this process holds is guarded
    // without a system call.
    std::recursive_timed_mutex m_local;
    // Threads that wait for m_local (bounded) sleep here; whoever lets it go
    // or parks wakes them (im_WakeLocalWaiters).
    std::mutex m_waitLock;
    std::condition_variable m_localFreed;
    std::atomic<int> m_localWaiters{0};
    void im_WakeLocalWaiters();
    // m_local taken by then (false: not), asleep meanwhile; the time goes
    // from the call's bound (CCallBound).
    bool im_TryLocalUntil(const Deadline& until);
    bool im_WaitLocalUntil(const Deadline& until);
    // m_local given back, and its waiters woken.
    void im_UnlockLocal();
    // Where the binding of the slot's device stands: settled (bound, refused
    // or nothing to bind), left for first use, or running on the thread that
    // holds m_local. Changed under m_local; read by every lookup of the slot.
    enum : int { kBindSettled, kBindPending, kBindRunning };
    std::atomic<int> m_bindState{kBindSettled};
    CK_ULONG m_pendingType = 0;  // the device type of a binding left for first use
    // The binding under way failed at an exchange, not at what the token is:
    // it is made again at the next use (im_DropFailedBinding first).
    bool m_bindMayPass = false;
    void im_DropFailedBinding();

    // Initialize, with the driver and the store left for first use when
    // forFirstUse is set.
    CK_RV im_Initialize(const char* devicePath, CK_ULONG deviceType, bool forFirstUse);
    // The steps of a binding that talk to the token: driver, identity,
    // mechanisms, store; ahead of the slot's use, the token's information too.
    // The slot's locks are held and the token is present. A device held by
    // another past the deadline is not talked to: CKR_DEVICE_ERROR, the slot
    // keeps no driver, and *held (when given) is set.
    CK_RV im_Connect(const std::string& devicePath, CK_ULONG deviceType, bool ahead,
                     const Deadline& deadline, bool* held = nullptr);

    // Token initialisation (slot_init.cpp): deletes every object of the map.
    void im_DropObjects();
    // The login ended: deletes the private session objects of every session.
    void im_DropPrivateSessionObjects();
    // The steps of Lock after the slot's locks were taken (process: its
    // process mutex among them), the device lock waited for at most
    // deviceWaitMs. When that runs out: CKR_CANT_LOCK with *timedOut set,
    // nothing recorded, the slot's locks still held.
    // The user's login as the token has it: a wrong PIN of any session of
    // any user ends the token's login, which its writer tells every user
    // through the device's change stamp; when the stamp moved since this
    // slot last looked, a user tries counter below its maximum says a
    // verification failed since this slot's login, and the slot logs off.
    // Called by the holder of the device lock.
    void im_FollowTokenLogin();
    // Moves the device's change stamp after a PIN the token refused and
    // notes the stamp this slot's login state is known at.
    bool im_TellWrongPin();
    struct timespec m_loginMark = {0, 0};
    bool m_loginMarkKnown = false;  // m_loginMark is the stamp the login state was known at
    CK_RV im_LockHeldMutex(bool process, CK_ULONG deviceWaitMs = kLockForever,
                           bool* timedOut = nullptr);
    // The thread lock by the deadline; CKR_DEVICE_ERROR (logged) past it.
    CK_RV im_TakeLocal(const Deadline& deadline);
    // Under the thread lock: the process mutex by the deadline, parked while
    // it waits; CKR_DEVICE_ERROR (the holder logged) past it, and at once
    // while the button wait that a call of this process gave up on lasts
    // (CDeviceLock::GaveUpOnRunningButtonWait) unless waitAnyway.
    CK_RV im_TakeProcessMutex(const Deadline& deadline, bool waitAnyway = false);
    // The link name of the slot's last binding; empty after Reset.
    std::string im_DevicePath();
    // Whether the thread that holds m_local is parked and no other thread
    // is at work in the slot: under m_parkLock.
    bool im_ParkedHolderAlone();
    // Parks the calling holder for a wait; false when it is parked already
    // (the outer wait unparks it).
    bool im_ParkForWait();
    // LockWithin for one bound.
    CK_RV im_LockWithin(CK_ULONG timeoutMs, bool* timedOut);
    // Whether the calling thread's innermost hold is one kept across calls
    // (the thread is then parked between its calls); under m_heldLock.
    bool im_KeptHoldInnermost();
    // A call of a thread whose hold is kept across calls begins: it waits for
    // the host work beside it and is no longer parked.
    void im_ResumeKeptHold();
    // The binding left for first use found the device held past the bound:
    // the slot stays left for its next use, and calls answer CKR_DEVICE_ERROR.
    std::atomic<bool> m_bindBusy{false};
    // A rebinding whose wait for the slot's locks ran past the bound, made
    // at the slot's next use (BindIfPending).
    struct LeftRebind {
        std::string name;
        std::string path;
        bool master = false;
        CK_ULONG deviceType = 0;
        bool retryRefused = false;
    };
    std::mutex m_leftLock;
    LeftRebind m_left;
    std::atomic<bool> m_rebindLeft{false};
    // Initialize's steps after the driver's connection, under the process
    // mutex and the device lock: identity, mechanisms, application and store.
    CK_RV im_BindDriver(CK_ULONG deviceType);
    // Under LockLocal: the process mutex and the device lock, added to the
    // thread's innermost hold. CKR_OK at once when the thread holds them.
    CK_RV im_TakeProcessLock();
    // Whether the store has nothing to take in (see CBuddyStore::IsSurelyCurrent).
    bool im_StoreSurelyCurrent();

    // Key generation (slot_keygen.cpp).
    // Removes the token's key pairs that the new pair (its handles given)
    // supersedes; called once the new pair is on the token.
    void im_RemoveUncertifiedKeys(const std::vector<CK_BYTE>& newId, const CP11Session* session,
                                  const std::vector<CK_OBJECT_HANDLE>& newPair);
    CK_RV im_MakeKeyPair(bool sm2, CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                         CK_ATTRIBUTE* prvTemplate, CK_ULONG prvCount, CP11Obj_RSAPubKey** ppPub,
                         CP11Obj_RSAPrvKey** ppPrv);
    CK_RV im_GenerateOnToken(CK_BYTE index, CK_ULONG modulusBits, const CK_BYTE* exponent,
                             CK_ULONG exponentLen, bool sm2,
                             const std::function<CK_RV()>& readBack);
    CK_RV im_GenerateRSAKeyPairOnHost(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);
};
