// The library mutex and the initialisation count. Kept apart from the
// environment itself: the lower layers' tests stand in for the environment
// but build its record as it is.
#include <cstring>

#include "message_logger.h"
#include "p11_env.h"

// P11Mutex.

P11Mutex::P11Mutex()
    : m_bNative(true),
      m_pMutex(nullptr),
      m_hMutex(nullptr),
      m_pfnCreate(nullptr),
      m_pfnDestroy(nullptr),
      m_pfnLock(nullptr),
      m_pfnUnlock(nullptr)
{
}

// Only a native mutex is freed here; for application-supplied functions the destroy call is left
// to an explicit Destroy.
P11Mutex::~P11Mutex()
{
    if (m_bNative)
        Destroy();
}

CK_RV P11Mutex::CreateNative()
{
    // Calling it again keeps the existing ThreadMutex, so a mutex that a lock holder already took
    // is not replaced by this method.
    m_bNative = true;
    if (!m_pMutex)
        m_pMutex = new ThreadMutex();
    return CKR_OK;
}

CK_RV P11Mutex::Create(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                       CK_UNLOCKMUTEX unlock)
{
    // Application mode is set before the arguments are checked, so after CKR_ARGUMENTS_BAD the
    // Lock, Unlock and Destroy calls answer CKR_CANT_LOCK unless an earlier call recorded the
    // functions.
    m_bNative = false;
    if (!create || !destroy || !lock || !unlock)
        return CKR_ARGUMENTS_BAD;
    m_pfnCreate = create;
    m_pfnDestroy = destroy;
    m_pfnLock = lock;
    m_pfnUnlock = unlock;
    // The application's create call fills m_hMutex, and its result is returned unchanged.
    return m_pfnCreate(&m_hMutex);
}

CK_RV P11Mutex::Destroy()
{
    if (m_bNative) {
        delete m_pMutex;
        m_pMutex = nullptr;
        return CKR_OK;
    }
    // No recorded destroy function means Create never got past its argument checks.
    if (!m_pfnDestroy)
        return CKR_CANT_LOCK;
    CK_RV rv = m_pfnDestroy(m_hMutex);
    // The handle is kept when destroy fails, so the call can be repeated on the same mutex.
    if (rv == CKR_OK)
        m_hMutex = nullptr;
    return rv;
}

CK_RV P11Mutex::Lock()
{
    if (m_bNative) {
        // Before CreateNative has run there is no mutex, and the native branch then reports CKR_OK
        // without locking anything.
        if (m_pMutex)
            m_pMutex->Lock();
        return CKR_OK;
    }
    // CKR_CANT_LOCK when no lock function has been recorded.
    return m_pfnLock ? m_pfnLock(m_hMutex) : CKR_CANT_LOCK;
}

CK_RV P11Mutex::Unlock()
{
    if (m_bNative) {
        if (m_pMutex)
            m_pMutex->Unlock();
        return CKR_OK;
    }
    return m_pfnUnlock ? m_pfnUnlock(m_hMutex) : CKR_CANT_LOCK;
}

// CP11Env.

CP11Env::CP11Env()
    : m_count(0),
      m_bMayCreateThreads(true),
      m_bUseNativeMutex(true),
      m_pfnCreateMutex(nullptr),
      m_pfnDestroyMutex(nullptr),
      m_pfnLockMutex(nullptr),
      m_pfnUnlockMutex(nullptr)
{
}

CP11Env::~CP11Env() {}

CK_RV CP11Env::CreateMutex()
{
    // The choice follows m_bUseNativeMutex, which Initialize leaves untouched; the recorded
    // application functions are passed on only when it is false.
    if (m_bUseNativeMutex)
        return m_mutex.CreateNative();
    return m_mutex.Create(m_pfnCreateMutex, m_pfnDestroyMutex, m_pfnLockMutex, m_pfnUnlockMutex);
}

CK_RV CP11Env::Initialize(CK_C_INITIALIZE_ARGS* args)
{
    static const CK_C_INITIALIZE_ARGS kNone = {};
    // A zero-filled argument block is treated like NULL: no flags, no callbacks and nothing
    // reserved.
    if (!args || memcmp(args, &kNone, sizeof kNone) == 0) {
        ZR_LOG("applications want to access library without multi-thread!");
        return CKR_OK;
    }
    if (args->pReserved) {
        ZR_LOG_WARN("'pReserved' of the initialize args should be NULL.");
        return CKR_ARGUMENTS_BAD;
    }
    // Non-zero flags must contain at least one of the two known bits; flags holding only other
    // bits fail, while CKF_OS_LOCKING_OK alone passes.
    if (args->flags != 0 &&
        (args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)) == 0) {
        ZR_LOG_WARN("'flags' of the initialize args invalid.");
        return CKR_ARGUMENTS_BAD;
    }
    // The four mutex functions come all or none; with two of the four set, callbacks is 2 and the
    // call fails.
    int callbacks = (args->CreateMutex ? 1 : 0) + (args->DestroyMutex ? 1 : 0) +
                    (args->LockMutex ? 1 : 0) + (args->UnlockMutex ? 1 : 0);
    if (callbacks != 0 && callbacks != 4) {
        ZR_LOG_ERR("number of mutex functions of the initialize args invalid.");
        return CKR_ARGUMENTS_BAD;
    }
    // The thread permission is set again on every call, so a later Initialize without the bit
    // gives it back.
    if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) {
        ZR_LOG("app want to not create thread.");
        m_bMayCreateThreads = false;
    } else {
        m_bMayCreateThreads = true;
    }
    // OS locking wins whenever the flag allows it, even when the application also supplied all
    // four functions.
    if ((args->flags & CKF_OS_LOCKING_OK) || !args->CreateMutex) {
        ZR_LOG("use the native OS mutex functions.");
    } else {
        // Recorded only: the library mutex was made natively at start-up and stays so.
        ZR_LOG("use the application supplied mutex functions.");
        m_pfnCreateMutex = args->CreateMutex;
        m_pfnDestroyMutex = args->DestroyMutex;
        m_pfnLockMutex = args->LockMutex;
        m_pfnUnlockMutex = args->UnlockMutex;
    }
    return CKR_OK;
}

CK_RV CP11Env_AddRef(CP11Env* env)
{
    ZR_TRACE("CP11Env_AddRef");
    // The count rises even when the answer is CKR_CRYPTOKI_ALREADY_INITIALIZED, so two
    // initialisations leave m_count at 2 and need two releases before the library reads as
    // uninitialised.
    return ++env->m_count >= 2 ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
}

CK_RV CP11Env_ReleaseRef(CP11Env* env)
{
    ZR_TRACE("CP11Env_ReleaseRef");
    // Never below zero: two finalisations racing past the initialisation test
    // must not leave a count that the next C_Initialize cannot lift above zero.
    if (env->m_count.load() <= 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    --env->m_count;
    return CKR_OK;
}

// LockP11EnvHolder.

LockP11EnvHolder::LockP11EnvHolder(CP11Env* env) : m_pEnv(env), m_bLocked(false)
{
    // The holder records whether the lock succeeded, so the destructor unlocks only a mutex it
    // holds; a NULL env takes no lock at all.
    if (m_pEnv)
        m_bLocked = m_pEnv->GetMutex()->Lock() == CKR_OK;
}

LockP11EnvHolder::~LockP11EnvHolder()
{
    if (m_bLocked)
        m_pEnv->GetMutex()->Unlock();
}
