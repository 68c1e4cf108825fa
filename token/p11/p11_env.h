// The process-wide environment of the Cryptoki engine.
//
// How each layer finds a slot, one way per layer:
// - drivers (token/device): the CDeviceServices* their slot hands them
//   (device_services.h);
// - objects and store (token/objects): FindSlotServices(id), in the slot
//   directory the engine names once (slot_services.h);
// - the engine (token/p11): EngineSlot(id) below; the prompt client asks its
//   lookup (SetPromptSlotLookup, ui.h), which is EngineSlot unless a test
//   sets another;
// - the SKF layer (token/gm): SKF_FindSlot(id) (gm_frame.h).
// Beyond the engine's files, only the SKF device functions reach the slot
// manager itself (slot lists, names, the wait for events).
#pragma once

#include <p11-kit/pkcs11.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "p11_session.h"
#include "slot_mgr.h"
#include "thread_mutex.h"

// The library mutex: a native recursive mutex, or a handle driven by the
// application's callbacks.
class P11Mutex {
public:
    P11Mutex();
    virtual ~P11Mutex();

    P11Mutex(const P11Mutex&) = delete;
    P11Mutex& operator=(const P11Mutex&) = delete;

    CK_RV CreateNative();
    // Any NULL callback: CKR_ARGUMENTS_BAD; else the create callback's result.
    CK_RV Create(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                 CK_UNLOCKMUTEX unlock);
    CK_RV Destroy();
    CK_RV Lock();
    CK_RV Unlock();

private:
    bool m_bNative;
    ThreadMutex* m_pMutex;  // owned; NULL until created
    void* m_hMutex;         // the application's handle
    CK_CREATEMUTEX m_pfnCreate;
    CK_DESTROYMUTEX m_pfnDestroy;
    CK_LOCKMUTEX m_pfnLock;
    CK_UNLOCKMUTEX m_pfnUnlock;
};

// The initialisation count and the library mutex that guards it.
class CP11Env {
public:
    CP11Env();
    virtual ~CP11Env();

    CP11Env(const CP11Env&) = delete;
    CP11Env& operator=(const CP11Env&) = delete;

    CK_RV CreateMutex();
    // Checks the caller's CK_C_INITIALIZE_ARGS and records what they ask for.
    CK_RV Initialize(CK_C_INITIALIZE_ARGS* args);
    bool IsInitialized() const { return m_count.load() > 0; }
    // The process is exiting: every later call finds the library not initialised.
    void ForgetInitialization() { m_count.store(0); }
    bool MayCreateThreads() const { return m_bMayCreateThreads; }
    P11Mutex* GetMutex() { return &m_mutex; }

private:
    friend CK_RV CP11Env_AddRef(CP11Env* env);
    friend CK_RV CP11Env_ReleaseRef(CP11Env* env);

    // Read without the library mutex by every body's initialisation test.
    std::atomic<int64_t> m_count;
    bool m_bMayCreateThreads;
    bool m_bUseNativeMutex;
    P11Mutex m_mutex;
    CK_CREATEMUTEX m_pfnCreateMutex;
    CK_DESTROYMUTEX m_pfnDestroyMutex;
    CK_LOCKMUTEX m_pfnLockMutex;
    CK_UNLOCKMUTEX m_pfnUnlockMutex;
};

// Both change the count; the caller holds the library mutex.
CK_RV CP11Env_AddRef(CP11Env* env);
CK_RV CP11Env_ReleaseRef(CP11Env* env);

// Holds the library mutex of a CP11Env for the lifetime of the scope.
class LockP11EnvHolder {
public:
    explicit LockP11EnvHolder(CP11Env* env);
    virtual ~LockP11EnvHolder();

    LockP11EnvHolder(const LockP11EnvHolder&) = delete;
    LockP11EnvHolder& operator=(const LockP11EnvHolder&) = delete;

private:
    CP11Env* m_pEnv;
    bool m_bLocked;
};

// Fixed settings of the environment; nothing loads them from a file.
struct EnvSettings {
    uint64_t languageId = 2052;
    // When set, the slot's event handler calls an extra hook (which does nothing).
    uint8_t eventHookFlag = 0;
    uint8_t reservedFlag1 = 1;
    int64_t reservedValue1 = -1;
    int64_t reservedValue2 = -1;
    int64_t reservedValue3 = 4;
    uint8_t reservedFlag2 = 0;
    uint8_t reservedFlag3 = 0;
};

class HVCSP11Env {
public:
    HVCSP11Env();
    virtual ~HVCSP11Env();

    HVCSP11Env(const HVCSP11Env&) = delete;
    HVCSP11Env& operator=(const HVCSP11Env&) = delete;

    // The start-up mutex.
    ThreadMutex* GetMutex();
    CP11Env* GetP11Env();
    // The environment's slot manager; never NULL.
    CSlotManager* GetSlotManager();
    // The environment's session manager; never NULL.
    CP11SessionManager* GetSessionManager();
    const EnvSettings& GetSettings() const { return m_settings; }

    // The start-up: library mutex, settings, slot manager and its monitor,
    // session manager.
    bool Initialize();
    // Whether the start-up has succeeded (it is tried again at the next call
    // when it has not), and what the last failed one answers.
    bool IsReady() const { return m_bReady.load(std::memory_order_acquire); }
    CK_RV StartFailure() const { return m_startFailure.load(std::memory_order_acquire); }
    // At process exit: the monitor stops and the library counts as finalised;
    // the objects stay for calls that still come from the host's exit handlers.
    // Nothing is done in a process other than the one that built it.
    void AtExit();
    bool LoadSettings();
    void SetDefaultSettings();
    // The process whose environment this is: its threads, its registration and
    // its slots' connections exist in that process only.
    pid_t OwnerPid() const { return m_ownerPid; }

    // The start-up of env, when it has not succeeded and retry is set or no
    // start-up was tried yet; env.
    static HVCSP11Env* StartIfDue(HVCSP11Env* env, bool retry);

private:
    ThreadMutex m_mutex;
    CP11Env m_p11Env;
    CSlotManager m_slotManager;
    CP11SessionManager m_sessionManager;
    EnvSettings m_settings;
    // Set while the start-up runs and kept once it has succeeded; read and
    // written under the start-up mutex.
    bool m_bStarted = false;
    // Set by the first start-up; under the start-up mutex.
    bool m_bStartTried = false;
    // Set once the start-up has succeeded: every later call returns the
    // environment without the start-up mutex, which threads would queue for.
    std::atomic<bool> m_bReady{false};
    // What a call answers while the start-up has not succeeded: the failed
    // step's answer (a full process registry is CKR_FUNCTION_FAILED).
    std::atomic<CK_RV> m_startFailure{CKR_GENERAL_ERROR};
    // Set once a start-up got past the runtime directory and may have made
    // the user's shared objects; the exit work has nothing to do before.
    std::atomic<bool> m_bSharedOpened{false};
    const pid_t m_ownerPid = getpid();
};

// The environment, created and started on first use and never destroyed (a host
// program's own exit handlers may call the library after its static objects are
// gone); never NULL. A failed start-up is tried again only by a start
// (StartHVCSP11Env): every other call answers at once as to a library not
// initialised, never waiting again for what refused the start.
// A forked child is a process of its own: its first call builds and starts its
// own environment (monitor, registration, slots, sessions), which it counts
// initialised only after its own C_Initialize; the parent's stays untouched.
HVCSP11Env* GetHVCSP11Env();
// GetHVCSP11Env for C_Initialize: a failed start-up is tried again.
HVCSP11Env* StartHVCSP11Env();
// The environment once its start-up has succeeded, else NULL: for work that
// must never start it.
HVCSP11Env* StartedHVCSP11Env();

// Everything of OpenSSL's that the calls' host work reaches and that it makes
// at its first use (its start-up, the host digests and AES ciphers, the random
// generators, RSA key generation's methods), each under a fill a fork waits
// for. The engine's start makes them, so that no call is the first.
void FillHostCrypto();

// The engine's way to a slot: the slot of that id in this process's
// environment, or NULL. A slot, once created, stays until the process ends.
CSlot* EngineSlot(CK_SLOT_ID slotId);
