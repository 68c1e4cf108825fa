#include "p11_env.h"

#include "message_logger.h"

namespace {

// Set while the start-up runs and kept once it has succeeded; read and
// written under the environment's start-up mutex.
bool startedOnce = false;

}  // namespace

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
    if (m_p11Env.CreateMutex() != CKR_OK)
        return false;
    if (!LoadSettings())
        return false;
    if (m_slotManager.Initialize() != CKR_OK)
        return false;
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
    ZR_TRACE("Rlease_HVCSP11Env");
    m_p11Env.ForgetInitialization();
    m_slotManager.StopMonitor();
    m_slotManager.Shutdown();
}

namespace {

// Runs the environment's exit work with the other static destructors.
struct ExitTeardown {
    HVCSP11Env* env;
    ~ExitTeardown() { env->AtExit(); }
};

}  // namespace

HVCSP11Env* GetHVCSP11Env()
{
    static HVCSP11Env& env = *new HVCSP11Env;
    static ExitTeardown teardown{&env};

    ThreadMutexHolder hold(env.GetMutex());
    if (!startedOnce) {
        // Set first: a call on this thread during the start-up (the mutex is
        // recursive) returns the environment at once.
        startedOnce = true;
        if (!env.Initialize())
            startedOnce = false;
    }
    return &env;
}
