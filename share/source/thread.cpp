#include "thread.h"

#include "message_logger.h"

#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <new>

namespace {

// How many library threads are at work, and whether a fork waits for them.
struct ForkGate {
    std::mutex lock;
    std::condition_variable allIdle;
    std::condition_variable forkOver;
    int atWork = 0;
    bool forking = false;
};

// Never destroyed: threads may still come and go while the process exits. A
// forked child makes it afresh in place (the parent's waits and counts mean
// nothing there).
StaticStore<ForkGate> g_gateStore;
ForkGate* const g_gate = g_gateStore.Make();

// The handlers run inside the gate's (AddForkHandlersInGate); added under the
// gate's lock, so never while a fork is under way, and never removed.
struct InGateHandlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};
InGateHandlers g_inGate[kMaxForkHandlersInGate];
std::atomic<int> g_inGateCount{0};

// The gate's waits are no cancellation points: a body cancelled there would
// unwind out of a scope's destructor.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old); }
    ~NoCancel() { pthread_setcancelstate(m_old, nullptr); }

private:
    int m_old = PTHREAD_CANCEL_ENABLE;
};

void GateEnter()
{
    NoCancel noCancel;
    ForkGate* gate = g_gate;
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->forkOver.wait(hold, [gate] { return !gate->forking; });
    ++gate->atWork;
}

void GateLeave()
{
    NoCancel noCancel;
    ForkGate* gate = g_gate;
    std::lock_guard<std::mutex> hold(gate->lock);
    if (--gate->atWork <= 0)
        gate->allIdle.notify_all();
}

void GateBeforeFork()
{
    ForkGate* gate = g_gate;
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->forking = true;
    gate->allIdle.wait_for(hold, std::chrono::milliseconds(ThreadWorkScope::kForkWaitMs),
                           [gate] { return gate->atWork <= 0; });
    // Whatever thread, the library's or the application's, holds one of these
    // locks finishes its short hold first. The gate's lock is let go during
    // each wait: a library thread at work may need it to go idle; no new work
    // starts meanwhile (forking is set).
    ForkHeldLock::HoldAll([](bool waiting) {
        if (waiting)
            g_gate->lock.unlock();
        else
            g_gate->lock.lock();
    });
    // Last added, first run, as pthread_atfork does.
    for (int i = g_inGateCount.load() - 1; i >= 0; --i)
        g_inGate[i].prepare();
    // Held across the fork: no thread starts new work until it is over.
    hold.release();
}

void GateInParent()
{
    ForkGate* gate = g_gate;
    for (int i = 0; i < g_inGateCount.load(); ++i)
        g_inGate[i].parent();
    ForkHeldLock::ReleaseAll();
    gate->forking = false;
    gate->lock.unlock();
    gate->forkOver.notify_all();
}

ZR_IN_FORKED_CHILD void GateInChild()
{
    for (int i = 0; i < g_inGateCount.load(); ++i)
        g_inGate[i].child();
    ForkHeldLock::ResetAllInChild();
    // The child has only the forking thread; the parent's counts and waits
    // mean nothing here, and the lock the forking thread took goes with them,
    // so that the child holds nothing of its parent's: the forking thread
    // gives it back first (a lock made afresh over a held one would read, to
    // the thread checker, as taken twice).
    g_gate->lock.unlock();
    g_gateStore.Make();
}

const int g_gateRegistered = pthread_atfork(GateBeforeFork, GateInParent, GateInChild);

}  // namespace

bool AddForkHandlersInGate(void (*prepare)(), void (*parent)(), void (*child)())
{
    (void)g_gateRegistered;
    std::lock_guard<std::mutex> hold(g_gate->lock);
    const int n = g_inGateCount.load();
    if (n >= kMaxForkHandlersInGate)
        return false;
    g_inGate[n] = {prepare, parent, child};
    g_inGateCount = n + 1;
    return true;
}

ThreadWorkScope::ThreadWorkScope()
{
    (void)g_gateRegistered;
    GateEnter();
}

ThreadWorkScope::~ThreadWorkScope() { GateLeave(); }

ThreadIdleScope::ThreadIdleScope() { GateLeave(); }

ThreadIdleScope::~ThreadIdleScope() { GateEnter(); }

int GetCurrentTimeSpec(int clock, struct timespec* out)
{
    if (clock != 1 || !out)
        return 0;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    out->tv_sec = tv.tv_sec;
    out->tv_nsec = tv.tv_usec * 1000;
    return 1;
}

Thread::Thread()
    : m_handle(pthread_t()),
      m_threadId(0),
      m_exitCode(-1),
      m_entry(nullptr),
      m_stopCallback(nullptr),
      m_context{this, nullptr},
      m_stopRequested(false),
      m_running(false),
      m_created(pthread_t()),
      m_unreaped(false),
      m_ownerPid(0)
{
}

Thread::~Thread()
{
    Stop(100000);
    im_Reap(100000);
}

bool Thread::im_ForgetForeign()
{
    pid_t owner = m_ownerPid;
    if (owner == 0 || owner == getpid())
        return false;
    // This process is a forked child: the thread, and whatever held these
    // locks in the parent, do not exist here.
    new (&m_lock) ThreadMutex;
    new (&m_exitLock) std::mutex;
    new (&m_exited) std::condition_variable;
    m_handle = pthread_t();
    m_threadId = 0;
    m_running = false;
    m_unreaped = false;
    m_ownerPid = 0;
    return true;
}

void* Thread::im_Trampoline(void* self)
{
    Thread* thread = static_cast<Thread*>(self);
    ThreadWorkScope work;
    return thread->m_entry(&thread->m_context);
}

int Thread::Start(ThreadEntry entry, ThreadStopCallback stopCallback, void* userData)
{
    im_ForgetForeign();
    ThreadMutexHolder hold(&m_lock);
    if (m_unreaped) {
        // A previous body: reclaim it if it is gone, else let it go on its own.
        if (pthread_tryjoin_np(m_created, nullptr) != 0)
            pthread_detach(m_created);
        m_unreaped = false;
    }
    m_entry = entry;
    m_stopCallback = stopCallback;
    m_context.thread = this;
    m_context.userData = userData;
    // Running from here on, not only once the body says so: a Stop that comes
    // before the body has begun must still reach it.
    m_stopRequested = false;
    m_running = true;
    m_ownerPid = getpid();
    pthread_t handle;
    if (!entry || pthread_create(&handle, nullptr, im_Trampoline, this) != 0) {
        m_running = false;
        m_ownerPid = 0;
        return 1;
    }
    m_handle = handle;
    m_threadId = static_cast<unsigned long>(handle);
    m_created = handle;
    m_unreaped = true;
    return 0;
}

void Thread::SetRunning()
{
    // The stop-requested flag is left as it is: a stop that came before the
    // body began is still pending.
    m_exitCode = 0;
    m_running = true;
}

void Thread::SetExited(int32_t exitCode)
{
    ThreadMutexHolder hold(&m_lock);
    m_exitCode = exitCode;
    m_handle = pthread_t();
    m_threadId = 0;
    im_MarkStopped();
}

void Thread::im_MarkStopped()
{
    std::lock_guard<std::mutex> hold(m_exitLock);
    m_running = false;
    m_exited.notify_all();
}

void Thread::Stop(uint32_t limitMs)
{
    if (im_ForgetForeign() || !m_running)
        return;
    m_stopRequested = true;
    if (m_stopCallback) {
        if (m_stopCallback(m_context.userData)) {
            // The body is ending by itself; its owner waits for it if it must.
            im_MarkStopped();
            return;
        }
        // The callback could not stop it: give the body the limit to notice
        // the stop request before it is cancelled.
        if (WaitForExit(limitMs))
            return;
        ZR_LOG_WARN("thread can not cancel by cancel function, now terminate.");
        Kill();
        im_MarkStopped();
        return;
    }
    if (!WaitForExit(limitMs)) {
        Kill();
        // A cancelled body never reports its end; without this a later Stop
        // (the destructor's) would wait its whole limit for nothing.
        im_MarkStopped();
    }
}

bool Thread::WaitForExit(uint32_t limitMs)
{
    if (im_ForgetForeign() || !m_running)
        return true;
    // Woken by the body's SetExited (or a Stop), not by polling.
    std::unique_lock<std::mutex> hold(m_exitLock);
    auto ended = [this] { return !m_running; };
    if (limitMs == kNoLimit)
        m_exited.wait(hold, ended);
    else
        m_exited.wait_for(hold, std::chrono::milliseconds(limitMs), ended);
    return !m_running;
}

void Thread::Kill()
{
    if (im_ForgetForeign())
        return;
    ThreadMutexHolder hold(&m_lock);
    if (!m_running || m_threadId == 0 || m_handle == pthread_t())
        return;
    ZR_LOG_WARN("kill thread %ld.", static_cast<long>(m_threadId));
    // The handle stays valid: the thread is not joined or detached before the
    // wrapper reaps it.
    pthread_cancel(m_handle);
}

int Thread::GetThreadId(unsigned long* out) const
{
    if (!out)
        return 2;
    pid_t owner = m_ownerPid;
    if (owner != 0 && owner != getpid()) {
        *out = 0;  // a thread of the parent
        return 0;
    }
    ThreadMutexHolder hold(&m_lock);
    *out = m_threadId;
    return 0;
}

bool Thread::IsRunning() const
{
    pid_t owner = m_ownerPid;
    return m_running && (owner == 0 || owner == getpid());
}

bool Thread::IsStopRequested() const { return m_stopRequested; }

void Thread::im_Reap(uint32_t limitMs)
{
    if (im_ForgetForeign())
        return;
    pthread_t created;
    {
        ThreadMutexHolder hold(&m_lock);
        if (!m_unreaped)
            return;
        m_unreaped = false;
        created = m_created;
    }
    if (pthread_equal(created, pthread_self())) {
        pthread_detach(created);
        return;
    }
    // Wait (bounded) for the body to leave, so that it does not outlive the
    // object it reports to; a body that will not end is left detached. The lock
    // is not held here: the body takes it in SetExited.
    if (limitMs == kNoLimit) {
        pthread_join(created, nullptr);
        return;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += limitMs / 1000;
    if (pthread_timedjoin_np(created, nullptr, &deadline) != 0)
        pthread_detach(created);
}
