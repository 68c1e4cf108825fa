// The slot manager's waits for slot events (C_WaitForSlotEvent and its
// vendor form): the queues the events are put in, the blocking waits and
// their cancellation at C_Finalize.
#include <algorithm>
#include <functional>

#include "message_logger.h"
#include "slot_mgr.h"

// Events are queued only once a WaitForSlotEventEx call has created m_pSlotEventSem. Pending slots
// go into m_pendingSlots keyed by slot id, so repeats for one slot become one entry. Each event
// still posts m_pSlotSem once, so a woken waiter may find nothing and wait again.
void CSlotManager::im_QueueEvent(const HV_SLOT_EVENT& event, bool pending, bool bounded)
{
    ThreadMutexHolder hold(&m_eventMutex);
    if (m_pSlotEventSem) {
        m_slotEvents.push_back(event);
        if (bounded && m_slotEvents.size() > kMaxQueuedEvents) {
            // Nobody reads the queue: it is dropped. Its semaphore stays, a
            // waiter may be blocked on it; a woken waiter finding nothing waits again.
            ZR_LOG_WARN("slot event queue overflow, %u events dropped",
                        static_cast<unsigned>(m_slotEvents.size()));
            m_slotEvents.clear();
        } else {
            m_pSlotEventSem->sem.Post();
        }
    }
    if (pending) {
        m_pendingSlots[event.slotId] = event.slotId;
        if (m_pSlotSem)
            m_pSlotSem->sem.Post();
    }
}

// The semaphore is made on the first wait. An event already present is taken at once under the
// mutex. With CKF_DONT_BLOCK the call returns CKR_NO_EVENT. Otherwise the caller is counted as a
// waiter and blocks, retrying take after each post until it succeeds or a cancel arrives.
CK_RV CSlotManager::im_Wait(WaitSemaphore** semPtr, CK_FLAGS flags,
                            const std::function<bool(bool)>& take)
{
    if (m_bCancelWait)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    WaitSemaphore* sem = nullptr;
    {
        ThreadMutexHolder hold(&m_eventMutex);
        // Tested again under the mutex: a cancel wakes only the waiters it counts.
        if (m_bCancelWait)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!*semPtr) {
            WaitSemaphore* fresh = new WaitSemaphore();
            if (fresh->sem.Init() != 0) {
                delete fresh;
                return CKR_GENERAL_ERROR;
            }
            *semPtr = fresh;
        }
        sem = *semPtr;
        if (take(false))
            return CKR_OK;
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        // Counted under the mutex before blocking, so CancelWaitForSlotEvent posts for this
        // waiter.
        ++sem->waiters;
    }
    for (;;) {
        sem->sem.Wait();
        ThreadMutexHolder hold(&m_eventMutex);
        // Cancellation is checked before take, so events still queued are not handed out after a
        // cancel.
        if (m_bCancelWait) {
            --sem->waiters;
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (take(true)) {
            --sem->waiters;
            return CKR_OK;
        }
    }
}

// Only the map is emptied; posts already made stay on the semaphore, and their waiters wake, find
// nothing and wait again.
void CSlotManager::ForgetSlotChangesSoFar()
{
    ThreadMutexHolder hold(&m_eventMutex);
    m_pendingSlots.clear();
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot)
{
    if (!slot)
        return CKR_ARGUMENTS_BAD;
    return im_Wait(&m_pSlotSem, flags, [this, slot](bool) {
        if (m_pendingSlots.empty())
            return false;
        *slot = m_pendingSlots.begin()->first;
        m_pendingSlots.erase(m_pendingSlots.begin());
        return true;
    });
}

CK_RV CSlotManager::WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                                       CK_ULONG* param, void* /*reserved*/)
{
    if (!slot || !event || !param)
        return CKR_ARGUMENTS_BAD;
    // Events are handed out in arrival order. The flag passed to take tells the log whether the
    // caller had to block.
    return im_Wait(&m_pSlotEventSem, flags, [this, slot, event, param](bool waited) {
        if (m_slotEvents.empty())
            return false;
        const HV_SLOT_EVENT& e = m_slotEvents.front();
        *slot = e.slotId;
        *event = e.event;
        *param = e.param;
        m_slotEvents.pop_front();
        if (waited)
            ZR_LOG_WARN("CSlotManager::WaitForSlotEventEx() 2 returned.");
        else
            ZR_LOG_WARN("CSlotManager::WaitForSlotEventEx() 1 returned.");
        return true;
    });
}

size_t CSlotManager::BlockedWaiters()
{
    ThreadMutexHolder hold(&m_eventMutex);
    size_t count = 0;
    for (WaitSemaphore* sem : {m_pSlotSem, m_pSlotEventSem})
        if (sem)
            count += sem->waiters;
    return count;
}

void CSlotManager::CancelWaitForSlotEvent()
{
    ZR_TRACE("CSlotManager_CancelWaitForSlotEvent");
    ThreadMutexHolder hold(&m_eventMutex);
    m_bCancelWait = true;
    // Every waiter is woken, however many there are.
    for (WaitSemaphore* sem : {m_pSlotSem, m_pSlotEventSem}) {
        if (!sem)
            continue;
        // Posts max(waiters, 1) times: 3 waiters get 3 posts, and 0 waiters still get 1 post.
        // m_bCancelWait is never cleared here, so every later wait returns
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        for (size_t i = 0; i < std::max<size_t>(sem->waiters, 1); ++i)
            sem->sem.Post();
    }
}
