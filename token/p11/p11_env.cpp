#include "p11_env.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "host_openssl.h"
#include "message_logger.h"
#include "obj_aes.h"
#include "obj_digest.h"
#include "runtime_dir.h"

HVCSP11Env::HVCSP11Env() {}

HVCSP11Env::~HVCSP11Env()
{
    ZR_TRACE("Rlease_HVCSP11Env");
    m_slotManager.StopMonitor();
}

ThreadMutex* HVCSP11Env::GetMutex() { return &m_mutex; }
CP11Env* HVCSP11Env::GetP11Env() { return &m_p11Env; }
CSlotManager* HVCSP11Env::GetSlotManager() { return &m_slotManager; }
CP11SessionManager* HVCSP11Env::GetSessionManager() { return &m_sessionManager; }

bool HVCSP11Env::Initialize()
{
    // The start-up's waits are one call's, with the call that started it.
    CCallBound call;
    // The user's System V names and pipes are found through the runtime
    // directory: without one (the reason is logged) nothing is made at all.
    m_startFailure = CKR_GENERAL_ERROR;
    if (UserRuntimeDir().empty())
        return false;
    // A start the full registry refuses is told before anything starts: in a
    // burst of refused processes each one's work is then its load and this
    // look, and the machine's processors are not spent on start-ups that
    // are thrown away (OpenSSL's alone costs more than the look).
    const CK_RV refused = m_slotManager.RefusedStart();
    if (refused != CKR_OK) {
        m_startFailure = refused;
        return false;
    }
    // Started later on a call's thread, a fork could copy OpenSSL's start-up
    // or its first draw half done, and the child would wait for OpenSSL's
    // lock for good.
    FillHostCrypto();
    m_bSharedOpened = true;
    if (m_p11Env.CreateMutex() != CKR_OK)
        return false;
    if (!LoadSettings())
        return false;
    const CK_RV rv = m_slotManager.Initialize();
    if (rv != CKR_OK) {
        // A step that waited out another process's hold of a lock (the
        // guard of their lives included) is a busy device's answer.
        m_startFailure = CCallBound::RanOut() ? CKR_DEVICE_ERROR : rv;
        return false;
    }
    if (m_slotManager.StartMonitor() != CKR_OK)
        return false;
    if (m_sessionManager.Initialize() != CKR_OK)
        return false;
    return true;
}

bool HVCSP11Env::LoadSettings()
{
    SetDefaultSettings();
    return true;
}

void HVCSP11Env::SetDefaultSettings() { m_settings = EnvSettings(); }

void HVCSP11Env::AtExit()
{
    // A forked child has none of the threads, registration or slots of its
    // parent's environment: stopping them here would wait for nothing, or
    // take the parent's entry and pipe away.
    if (m_ownerPid != getpid() || !m_bSharedOpened)
        return;
    ZR_TRACE("Rlease_HVCSP11Env");
    m_p11Env.ForgetInitialization();
    m_slotManager.StopMonitor();
    m_slotManager.Shutdown();
}

namespace {

// The environment of this process: NULL until its first call, and again in a
// forked child until the child's first call.
std::atomic<HVCSP11Env*> g_env{nullptr};
// Serialises building the environment. Held across a fork (the fork gate's),
// so that a child never copies the statics made under it half made.
ForkSafeMutex g_buildLock;
// In a forked child, the parent's environment: it answers the calls that come
// while the child exits (as not initialised), so that an exit starts nothing.
HVCSP11Env* g_inherited = nullptr;
bool g_exiting = false;  // under g_buildLock
std::atomic<bool> g_childHandlerAdded{false};

ZR_IN_FORKED_CHILD void InForkedChild()
{
    // Only the forking thread exists here.
    HVCSP11Env* parent = g_env.exchange(nullptr);
    if (parent) {
        parent->GetP11Env()->ForgetInitialization();
        g_inherited = parent;
    }
}

// Runs the exit work of this process's own environment with the other static
// destructors (also in a child whose parent registered it).
struct ExitTeardown {
    ~ExitTeardown()
    {
        HVCSP11Env* env;
        {
            std::lock_guard<ForkSafeMutex> hold(g_buildLock);
            g_exiting = true;
            env = g_env.load();
        }
        if (env)
            env->AtExit();
    }
};

CSlotDirectory* EngineSlots() { return GetHVCSP11Env()->GetSlotManager(); }

// The environment of this process, built on first use; *own is false for the
// parent's environment that answers while a forked child exits.
HVCSP11Env* ProcessEnv(bool* own)
{
    *own = true;
    HVCSP11Env* env = g_env.load(std::memory_order_acquire);
    if (env)
        return env;
    if (!g_childHandlerAdded.load(std::memory_order_acquire)) {
        // Outside every lock: a fork keeps the system's list of handlers
        // while it waits for the locks it holds across. Two threads may both
        // add it; the second run in the child finds nothing left to do.
        pthread_atfork(nullptr, nullptr, InForkedChild);
        g_childHandlerAdded.store(true, std::memory_order_release);
    }
    std::lock_guard<ForkSafeMutex> hold(g_buildLock);
    env = g_env.load(std::memory_order_acquire);
    if (env)
        return env;
    if (g_exiting && g_inherited) {
        *own = false;
        return g_inherited;
    }
    // The object layer finds the slots of whichever environment is current.
    SetSlotDirectory(EngineSlots);
    static ExitTeardown teardown;
    env = new HVCSP11Env;
    g_env.store(env, std::memory_order_release);
    return env;
}

}  // namespace

CSlot* EngineSlot(CK_SLOT_ID slotId) { return GetHVCSP11Env()->GetSlotManager()->GetSlot(slotId); }

void FillHostCrypto()
{
    // OpenSSL starts up under the first: the host digests' fill.
    HostDigest(kHostSha256);
    HostAesCipher(16, false);
    FillHostOpenSsl();
}

HVCSP11Env* StartedHVCSP11Env()
{
    HVCSP11Env* env = g_env.load(std::memory_order_acquire);
    return env && env->IsReady() ? env : nullptr;
}

namespace {

// The environment, started when retry or when no start-up was tried yet.
HVCSP11Env* EnvStarted(bool retry)
{
    bool own = true;
    HVCSP11Env* env = ProcessEnv(&own);
    if (!own)
        return env;
    if (env->IsReady()) {
        // A thread's first call makes its own random generators, under a
        // lock a fork waits for, before any of its work draws.
        FillThreadHostOpenSsl();
        return env;
    }
    return HVCSP11Env::StartIfDue(env, retry);
}

}  // namespace

HVCSP11Env* GetHVCSP11Env() { return EnvStarted(false); }

HVCSP11Env* StartHVCSP11Env() { return EnvStarted(true); }

HVCSP11Env* HVCSP11Env::StartIfDue(HVCSP11Env* env, bool retry)
{
    ThreadMutexHolder hold(env->GetMutex());
    if (!env->m_bStarted && (retry || !env->m_bStartTried)) {
        env->m_bStartTried = true;
        // Set first: a call on this thread during the start-up (the mutex is
        // recursive) returns the environment at once.
        env->m_bStarted = true;
        if (env->Initialize())
            env->m_bReady.store(true, std::memory_order_release);
        else
            env->m_bStarted = false;
    }
    return env;
}
