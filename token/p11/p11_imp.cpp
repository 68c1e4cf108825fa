// The internal bodies of initialisation, library, slot, token, slot-event and
// mechanism functions. Each runs the frame's checks in its order and then
// hands the work to the slot manager, the slot, the driver or the store.
#include "p11_imp.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "TokenBase.h"
#include "cbuddy.h"
#include "message_logger.h"
#include "p11_env.h"
#include "p11_names.h"
#include "process_mutex.h"
#include "product_profile.h"
#include "slot.h"
#include "slot_mgr.h"
#include "thread_mutex.h"

namespace {

const char kRunCompleteMutexSuffix[] = "hv_monitor_run_complete_mtx";
// The run-complete mutex may not exist yet: tries 1 ms apart.
const int kBarrierOpenRetries = 5000;
// The first bus scan takes well under a second; a scan held up longer (a
// binding waiting for a slot lock this caller holds, say) is not waited for.
const auto kFirstScanWaitLimit = std::chrono::milliseconds(2000);

// Guards the argument check of the first C_Initialize of the process.
ThreadMutex argsMutex;
bool argsValidated = false;

bool Initialized(HVCSP11Env* env)
{
    return env->GetP11Env()->IsInitialized();
}

// Waits for the monitor's first bus scan: its scanner holds the run-complete
// mutex until that scan has ended.
CK_RV WaitForFirstScan()
{
    const std::string name = IpcObjectName(kRunCompleteMutexSuffix);
    CProcessMutex barrier;
    int rc = barrier.Open(name.c_str());
    for (int i = 0; rc == 2 && i < kBarrierOpenRetries; ++i) {
        usleep(1000);
        rc = barrier.Open(name.c_str());
    }
    if (rc != 0) {
        ZR_LOG_ERR("open %s error %s\n", name.c_str(), strerror(errno));
        return CKR_GENERAL_ERROR;
    }
    const auto deadline = std::chrono::steady_clock::now() + kFirstScanWaitLimit;
    for (;;) {
        rc = barrier.TryLock();
        if (rc == 0) {
            barrier.Unlock();
            return CKR_OK;
        }
        if (rc != 5 || errno != EAGAIN) {
            ZR_LOG_ERR("_MonitorThreadProc get lock err");
            return CKR_GENERAL_ERROR;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ZR_LOG_WARN("the first bus scan has not ended, going on with the known slots");
            return CKR_OK;
        }
        usleep(1000);
    }
}

// The frame's init and slot steps for a caller's slot id.
CK_RV CallerSlot(CK_SLOT_ID slotId, CSlot** slot)
{
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = env->GetSlotManager()->GetSlot(slotId);
    return *slot ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// Init, slot and lock; on CKR_OK the caller holds the slot lock and keeps it
// with a SlotLockHolder.
CK_RV LockCallerSlot(CK_SLOT_ID slotId, CSlot** slot)
{
    CK_RV rv = CallerSlot(slotId, slot);
    return rv == CKR_OK ? (*slot)->Lock() : rv;
}

// Init, slot and the token step of the mechanism queries. They take no slot
// lock: the slot keeps its driver while they read it.
CK_RV MechanismSlot(CK_SLOT_ID slotId, CSlot** slot)
{
    CK_RV rv = CallerSlot(slotId, slot);
    if (rv != CKR_OK)
        return rv;
    // The slot answers CKR_TOKEN_NOT_PRESENT itself when it has no driver.
    if (!(*slot)->IsTokenPresent() || !(*slot)->IsTokenRecognized())
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

}  // namespace

// Initialisation.

CK_RV _C_Initialize(CK_VOID_PTR pInitArgs)
{
    HVCSP11Env* env = GetHVCSP11Env();
    CK_RV rv = WaitForFirstScan();
    if (rv != CKR_OK)
        return rv;
    {
        ThreadMutexHolder hold(&argsMutex);
        if (!argsValidated) {
            rv = env->GetP11Env()->Initialize(static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs));
            if (rv != CKR_OK)
                return rv;
            argsValidated = true;
        }
    }
    LockP11EnvHolder hold(env->GetP11Env());
    return CP11Env_AddRef(env->GetP11Env());
}

CK_RV _C_Finalize(CK_VOID_PTR pReserved)
{
    ZR_TRACE("_C_Finalize");
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    env->GetSlotManager()->CancelWaitForSlotEvent();
    LockP11EnvHolder hold(env->GetP11Env());
    return CP11Env_ReleaseRef(env->GetP11Env());
}

// Library, slots and tokens.

CK_RV _C_GetInfo(CK_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    if (!Initialized(GetHVCSP11Env()))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const ProductProfile& profile = GetProductProfile();
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 20;
    CopyBlankPadded(pInfo->manufacturerID, profile.libraryManufacturer,
                    sizeof pInfo->manufacturerID);
    pInfo->flags = 0;
    CopyBlankPadded(pInfo->libraryDescription, profile.libraryDescription,
                    sizeof pInfo->libraryDescription);
    pInfo->libraryVersion.major = 1;
    pInfo->libraryVersion.minor = 20;
    return CKR_OK;
}

CK_RV _C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CSlotManager* manager = env->GetSlotManager();
    CShareMemory* table = manager->GetShareMemory();
    if (table->Lock() != 0)
        return CKR_FUNCTION_FAILED;
    ShareMemoryLockHolder hold(table);
    return manager->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV _C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = nullptr;
    CK_RV rv = LockCallerSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    return slot->GetInfo(pInfo);
}

CK_RV _C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = nullptr;
    CK_RV rv = LockCallerSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    if (!slot->GetToken() || !slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    // A recognised token whose store could not be built has no information to give.
    CStoreBase* store = slot->GetStore();
    if (!slot->IsTokenRecognized() || !slot->IsReady() || !store)
        return CKR_TOKEN_NOT_RECOGNIZED;
    rv = slot->CheckUpdate();
    if (rv != CKR_OK)
        return rv;
    return store->GetTokenInfo(pInfo);
}

// Slot events.

CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    ZR_LOG("flags = %d", static_cast<int>(flags));
    if (pReserved || !pSlot || (flags != 0 && flags != CKF_DONT_BLOCK))
        return CKR_ARGUMENTS_BAD;
    HVCSP11Env* env = GetHVCSP11Env();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return env->GetSlotManager()->WaitForSlotEvent(flags, pSlot);
}

// Mechanisms.

CK_RV _C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount)
{
    CSlot* slot = nullptr;
    CK_RV rv = MechanismSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    return slot->GetMechanismList(pMechanismList, pulCount);
}

CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    CSlot* slot = nullptr;
    CK_RV rv = MechanismSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    return slot->GetMechanismInfo(type, pInfo);
}
