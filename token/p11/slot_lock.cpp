// The slot lock: the slot's thread lock, the user's process mutex and the
// device lock, taken in that order within one bound; the parking of a holder
// that waits, and the host work that runs beside it.
#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "TokenBase.h"
#include "cbuddy.h"
#include "device_lock.h"
#include "message_logger.h"
#include "process_mutex.h"
#include "slot.h"

namespace {

// The longest sleep of a waiter for the slot's thread lock before it looks
// again (whether its holder parked; under the thread checker, whether a lock
// let go without a wake-up is free).
const auto kWaitSlice = std::chrono::milliseconds(5);

}  // namespace

CSlot::Deadline CSlot::BusyDeadline()
{
    // What the call's earlier waits left of its one bound.
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(CCallBound::MsLeft(kBusyWaitMs));
}

CK_ULONG CSlot::MsLeft(const Deadline& deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<CK_ULONG>(std::max<long long>(0, left.count()));
}

void CSlot::im_WakeLocalWaiters()
{
    if (m_localWaiters.load() == 0)
        return;
    std::lock_guard<std::mutex> hold(m_waitLock);
    m_localFreed.notify_all();
}

void CSlot::im_UnlockLocal()
{
    m_local.unlock();
    im_WakeLocalWaiters();
}

bool CSlot::im_TryLocalUntil(const Deadline& until)
{
    const auto start = std::chrono::steady_clock::now();
    // The wait counts against the call's one bound as its other waits do.
    const bool got = im_WaitLocalUntil(until);
    CCallBound::Spent(std::chrono::steady_clock::now() - start, false);
    return got;
}

bool CSlot::im_WaitLocalUntil(const Deadline& until)
{
#if defined(__SANITIZE_THREAD__)
    // The thread checker does not follow the mutex's timed wait: asleep on a
    // condition instead, until the holder lets go (a lock given back without
    // a wake-up is seen at the next slice), at most until then.
    std::unique_lock<std::mutex> hold(m_waitLock);
    ++m_localWaiters;
    bool got;
    while (!(got = m_local.try_lock())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            break;
        m_localFreed.wait_until(hold, std::min(until, now + kWaitSlice));
    }
    --m_localWaiters;
    return got;
#else
    return m_local.try_lock_until(until);
#endif
}

CK_RV CSlot::im_TakeLocal(const Deadline& deadline)
{
    if (m_local.try_lock())
        return CKR_OK;
    if (IsBesideParkedHolder())
        return CKR_DEVICE_ERROR;  // its holder is parked until this call ends
    if (im_TryLocalUntil(deadline))
        return CKR_OK;
    ZR_LOG_ERR("slot %d busy for %lu ms, held by another thread of this process",
               static_cast<int>(m_slotId), kBusyWaitMs);
    return CKR_DEVICE_ERROR;
}

std::string CSlot::im_DevicePath()
{
    std::shared_lock<std::shared_mutex> life(m_tokenLife);
    return m_strDevicePath;
}

CK_RV CSlot::im_TakeProcessMutex(const Deadline& deadline, bool waitAnyway)
{
    // A button wait that an earlier call of this process waited out is
    // answered at once while it lasts (logged once): waiting for the user's
    // process mutex or the device again could only end the same way.
    if (!waitAnyway && CDeviceLock::GaveUpOnRunningButtonWait(im_DevicePath()))
        return CKR_DEVICE_ERROR;
    if (m_pMutex->TryLock() == 0)
        return CKR_OK;
    int rc;
    {
        // Nothing of the slot is touched meanwhile: host work runs beside.
        const bool parked = im_ParkForWait();
        rc = m_pMutex->LockWithin(MsLeft(deadline));
        if (parked)
            ParkHolder(false);
    }
    if (rc == CProcessMutex::kTimedOut) {
        ZR_LOG_ERR("slot %d busy for %lu ms, held by process %d of this user",
                   static_cast<int>(m_slotId), kBusyWaitMs, m_pMutex->HolderPid());
        CDeviceLock::NoteGaveUp(im_DevicePath());
        return CKR_DEVICE_ERROR;
    }
    return rc == 0 ? CKR_OK : CKR_DEVICE_ERROR;  // a lock not had: busy
}

bool CSlot::im_ParkForWait()
{
    {
        std::lock_guard<std::mutex> hold(m_parkLock);
        if (m_parked && pthread_equal(m_parkedThread, pthread_self()))
            return false;  // parked already: the outer wait ends it
        m_parked = true;
        m_parkedThread = pthread_self();
    }
    im_WakeLocalWaiters();  // host work may go on beside it now
    return true;
}

CK_RV CSlot::Lock()
{
    ZR_LOG("CSlot::Lock");
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    // One bound for the three waits together.
    const Deadline deadline = BusyDeadline();
    CK_RV rv = im_TakeLocal(deadline);
    if (rv != CKR_OK)
        return rv;
    rv = im_TakeProcessMutex(deadline);
    if (rv != CKR_OK) {
        im_UnlockLocal();
        return rv;
    }
    bool timedOut = false;
    rv = im_LockHeldMutex(true, MsLeft(deadline), &timedOut);
    if (timedOut) {
        m_pMutex->Unlock();
        im_UnlockLocal();
        return CKR_DEVICE_ERROR;
    }
    return rv;
}

CK_RV CSlot::LockLocal()
{
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    const CK_RV rv = im_TakeLocal(BusyDeadline());
    return rv != CKR_OK ? rv : im_LockHeldMutex(false);
}

CK_RV CSlot::TryLockLocal(bool* busy)
{
    *busy = false;
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    if (!m_local.try_lock()) {
        *busy = true;
        return CKR_CANT_LOCK;
    }
    return im_LockHeldMutex(false);
}

CK_RV CSlot::LockHostWork()
{
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    const Deadline deadline = BusyDeadline();
    for (;;) {
        if (m_local.try_lock())
            return im_LockHeldMutex(false);
        {
            std::unique_lock<std::mutex> park(m_parkLock);
            if (im_ParkedHolderAlone()) {
                // Kept until Unlock: the holder stays parked meanwhile.
                park.release();
                std::lock_guard<std::mutex> guard(m_heldLock);
                HeldLock beside = {pthread_self(), nullptr, false};
                beside.beside = true;
                m_held.push_back(beside);
                return CKR_OK;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ZR_LOG_ERR("slot %d busy for %lu ms, held by another thread of this process",
                       static_cast<int>(m_slotId), kBusyWaitMs);
            return CKR_DEVICE_ERROR;
        }
        // A slice at a time: a holder that parks meanwhile is seen by the next.
        if (im_TryLocalUntil(std::min(deadline, now + kWaitSlice)))
            return im_LockHeldMutex(false);
    }
}

bool CSlot::IsBesideParkedHolder()
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    return !m_held.empty() && pthread_equal(m_held.back().thread, pthread_self()) &&
           m_held.back().beside;
}

void CSlot::NoteHoldingSession(CK_SESSION_HANDLE hSession)
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (!m_held.empty() && pthread_equal(m_held.back().thread, pthread_self()))
        m_held.back().session = hSession;
}

bool CSlot::IsSessionHolding(CK_SESSION_HANDLE hSession)
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    for (const HeldLock& held : m_held)
        if ((hSession == 0 ? held.session != 0 : held.session == hSession) &&
            !pthread_equal(held.thread, pthread_self()))
            return true;
    return false;
}

bool CSlot::LeaveToHoldingCall(CK_SESSION_HANDLE hSession, const std::function<void()>& atEnd)
{
    // Beside it, the parked call cannot end before this caller's Unlock.
    std::lock_guard<std::mutex> guard(m_heldLock);
    if (hSession == 0 || m_held.empty() || !m_held.back().beside ||
        !pthread_equal(m_held.back().thread, pthread_self()))
        return false;
    for (HeldLock& held : m_held) {
        if (held.session == hSession && !pthread_equal(held.thread, pthread_self())) {
            held.atEnd.push_back(atEnd);
            return true;
        }
    }
    return false;
}

bool CSlot::IsBesideKeptHold()
{
    // Beside, the holder's innermost hold is the entry before this caller's.
    std::lock_guard<std::mutex> guard(m_heldLock);
    const size_t n = m_held.size();
    return n >= 2 && m_held[n - 1].beside && pthread_equal(m_held[n - 1].thread, pthread_self()) &&
           m_held[n - 2].kept && !pthread_equal(m_held[n - 2].thread, pthread_self());
}

bool CSlot::im_ParkedHolderAlone()
{
    if (!m_parked || pthread_equal(m_parkedThread, pthread_self()))
        return false;
    // Parked, and holding the slot (or waiting to, with nothing of it
    // taken yet): no other thread is at work in it.
    std::lock_guard<std::mutex> guard(m_heldLock);
    return m_held.empty() || pthread_equal(m_held.back().thread, m_parkedThread);
}

void CSlot::ParkHolder(bool parked)
{
    {
        std::lock_guard<std::mutex> hold(m_parkLock);
        m_parked = parked;
        m_parkedThread = parked ? pthread_self() : pthread_t();
    }
    if (parked)
        im_WakeLocalWaiters();
}

bool CSlot::ReadBesideParkedHolder(const std::function<bool()>& read)
{
    std::lock_guard<std::mutex> hold(m_parkLock);
    return im_ParkedHolderAlone() && read();
}

CK_RV CSlot::LockWithin(CK_ULONG timeoutMs, bool* timedOut)
{
    // A wait as long as the caller asks is no part of the call's bound.
    CCallBound::Apart apart;
    CK_RV rv;
    for (;;) {
        // Asked to wait without end: each bound that passes while another
        // thread, process or user holds the slot is waited again, holding
        // nothing between them.
        rv = im_LockWithin(timeoutMs == kLockForever ? kBusyWaitMs : timeoutMs, timedOut);
        if (timeoutMs != kLockForever || !*timedOut)
            break;
    }
    if (rv != CKR_OK || *timedOut)
        return rv;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_held.back().kept = true;
    }
    ParkHolder(true);  // in no call of the slot until its next one
    return rv;
}

bool CSlot::im_KeptHoldInnermost()
{
    for (auto it = m_held.rbegin(); it != m_held.rend(); ++it)
        if (pthread_equal(it->thread, pthread_self()))
            return it->kept;
    return false;
}

void CSlot::im_ResumeKeptHold()
{
    bool kept;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        kept = im_KeptHoldInnermost();
    }
    if (kept)
        ParkHolder(false);  // waits for the host work beside it
}

CK_RV CSlot::im_LockWithin(CK_ULONG timeoutMs, bool* timedOut)
{
    *timedOut = false;
    ZR_LOG("CSlot::Lock");
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tried rather than waited for with a deadline: the timed wait is a call
    // the thread checkers do not follow.
    while (!m_local.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            *timedOut = true;
            return CKR_CANT_LOCK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The process mutex, parked meanwhile: host work runs beside the wait,
    // which lasts as asked even for a button wait that a call gave up on.
    const CK_RV taken = im_TakeProcessMutex(deadline, true);
    if (taken != CKR_OK) {
        *timedOut = taken == CKR_DEVICE_ERROR;
        im_UnlockLocal();
        return CKR_CANT_LOCK;
    }
    // Then the device lock, which another user's process may hold, in what
    // time is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const CK_RV rv = im_LockHeldMutex(
        true, static_cast<CK_ULONG>(std::max<long long>(0, left.count())), timedOut);
    if (*timedOut) {
        m_pMutex->Unlock();
        im_UnlockLocal();
    }
    return rv;
}

CK_RV CSlot::im_LockHeldMutex(bool process, CK_ULONG deviceWaitMs, bool* timedOut)
{
    CTokenBase* taken = nullptr;
    if (process && m_bTokenPresent && m_pToken) {
        bool late = false;
        const bool parked = im_ParkForWait();
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = deviceWaitMs == kLockForever
                             ? m_pToken->LockToken()
                             : m_pToken->LockTokenWithin(deviceWaitMs, &late);
        CCallBound::Spent(std::chrono::steady_clock::now() - start, late);
        if (parked)
            ParkHolder(false);
        if (late && timedOut) {
            *timedOut = true;
            return CKR_CANT_LOCK;
        }
        if (rv == CKR_DEVICE_ERROR) {
            // Held by another past the bound: the caller hears of a busy
            // device instead of waiting for it again at every command.
            m_pMutex->Unlock();
            im_UnlockLocal();
            return rv;
        }
        if (rv == CKR_OK)
            taken = m_pToken;
    }
    // A call of a thread that keeps its hold across calls: what ran beside
    // it ends first.
    im_ResumeKeptHold();
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_held.push_back({pthread_self(), taken, process});
        first = m_held.size() == 1;
    }
    if (!m_bTokenPresent)
        return CKR_OK;
    if (taken && first)
        im_FollowTokenLogin();
    if (IsTokenTimeout() == 1 && m_bTokenPresent) {
        Logoff();
        ZR_LOG("device is time out");
    } else {
        ResetTimeout();
    }
    return CKR_OK;
}

CK_RV CSlot::im_TakeProcessLock()
{
    {
        // Only the thread that holds the slot has entries; one of them with
        // the process mutex means the whole lock is held.
        std::lock_guard<std::mutex> guard(m_heldLock);
        if (m_held.empty() || !pthread_equal(m_held.back().thread, pthread_self()))
            return CKR_OK;  // no hold of this thread to add to
        if (m_held.back().beside) {
            // The parked holder has the slot: what needs the token waits for it.
            ZR_LOG_ERR("slot %d: the token is held by another thread of this process",
                       static_cast<int>(m_slotId));
            return CKR_DEVICE_ERROR;
        }
        for (const HeldLock& held : m_held)
            if (held.process)
                return CKR_OK;
    }
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    // The process mutex and the device share one bound, as in Lock.
    const Deadline deadline = BusyDeadline();
    CK_RV rv = im_TakeProcessMutex(deadline);
    if (rv != CKR_OK)
        return rv;
    CTokenBase* taken = nullptr;
    rv = CKR_TOKEN_NOT_PRESENT;
    if (m_bTokenPresent && m_pToken) {
        bool late = false;
        const bool parked = im_ParkForWait();
        const auto start = std::chrono::steady_clock::now();
        rv = m_pToken->LockTokenWithin(MsLeft(deadline), &late);
        CCallBound::Spent(std::chrono::steady_clock::now() - start, late);
        if (parked)
            ParkHolder(false);
        if (late)
            rv = CKR_DEVICE_ERROR;
    }
    if (rv == CKR_DEVICE_ERROR) {
        m_pMutex->Unlock();  // held by another past the bound, as in Lock
        return rv;
    }
    if (rv == CKR_OK)
        taken = m_pToken;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_held.back().process = true;
        m_held.back().token = taken;
    }
    // As in Lock: a wrong PIN elsewhere may have ended the token's login
    // while this thread held the slot locally, and what follows (a refresh
    // that reads private blocks, a key operation) needs the login it has.
    if (taken)
        im_FollowTokenLogin();
    return CKR_OK;
}

bool CSlot::im_StoreSurelyCurrent()
{
    return m_pStore && m_pStore->IsSurelyCurrent(IsUserLoggedIn());
}

CK_RV CSlot::Unlock()
{
    ZR_LOG("CSlot::Unlock");
    if (!m_pMutex)
        return CKR_CANT_LOCK;
    // A kept hold given back: the host work beside it ends first.
    im_ResumeKeptHold();
    HeldLock held;
    bool keptAgain;
    {
        // Only the holder's own Unlock gives anything back.
        std::lock_guard<std::mutex> guard(m_heldLock);
        if (m_held.empty() || !pthread_equal(m_held.back().thread, pthread_self()))
            return CKR_CANT_LOCK;
        held = m_held.back();
        m_held.pop_back();
        keptAgain = !held.beside && im_KeptHoldInnermost();
    }
    if (held.beside) {
        m_parkLock.unlock();  // taken by LockHostWork
        return CKR_OK;
    }
    for (const std::function<void()>& work : held.atEnd)
        work();
    if (held.token)
        held.token->UnlockToken();
    ResetTimeout();
    const int rc = held.process ? m_pMutex->Unlock() : 0;
    im_UnlockLocal();
    if (keptAgain)
        ParkHolder(true);  // the call ended: back between calls
    return rc == 0 ? CKR_OK : CKR_CANT_LOCK;
}
