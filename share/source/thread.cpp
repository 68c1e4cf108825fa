#include "thread.h"

#include "message_logger.h"

#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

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
      m_stopCallback(nullptr),
      m_context{this, nullptr},
      m_stopRequested(false),
      m_running(false),
      m_created(pthread_t()),
      m_unreaped(false)
{
}

Thread::~Thread()
{
    Stop(100000);
    im_Reap(100000);
}

int Thread::Start(ThreadEntry entry, ThreadStopCallback stopCallback, void* userData)
{
    ThreadMutexHolder hold(&m_lock);
    if (m_unreaped) {
        // A previous body: reclaim it if it is gone, else let it go on its own.
        if (pthread_tryjoin_np(m_created, nullptr) != 0)
            pthread_detach(m_created);
        m_unreaped = false;
    }
    m_stopCallback = stopCallback;
    m_context.thread = this;
    m_context.userData = userData;
    // Running from here on, not only once the body says so: a Stop that comes
    // before the body has begun must still reach it.
    m_stopRequested = false;
    m_running = true;
    pthread_t handle;
    if (!entry || pthread_create(&handle, nullptr, entry, &m_context) != 0) {
        m_running = false;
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
    m_running = false;
    m_handle = pthread_t();
    m_threadId = 0;
}

void Thread::Stop(uint32_t limitMs)
{
    if (!m_running)
        return;
    m_stopRequested = true;
    if (m_stopCallback) {
        if (m_stopCallback(m_context.userData)) {
            // The body is ending by itself; its owner waits for it if it must.
            m_running = false;
            return;
        }
        // The callback could not stop it: give the body the limit to notice
        // the stop request before it is cancelled.
        if (WaitForExit(limitMs))
            return;
        ZR_LOG_WARN("thread can not cancel by cancel function, now terminate.");
        Kill();
        m_running = false;
        return;
    }
    if (!WaitForExit(limitMs)) {
        Kill();
        // A cancelled body never reports its end; without this a later Stop
        // (the destructor's) would wait its whole limit for nothing.
        m_running = false;
    }
}

bool Thread::WaitForExit(uint32_t limitMs)
{
    if (!m_running)
        return true;
    struct timespec deadline = {0, 0};
    if (limitMs != kNoLimit) {
        GetCurrentTimeSpec(1, &deadline);
        deadline.tv_sec += limitMs / 1000;
        deadline.tv_nsec += static_cast<long>(limitMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        usleep(50 * 1000);
        if (!m_running)
            break;
        if (limitMs == kNoLimit)
            continue;
        struct timespec now;
        GetCurrentTimeSpec(1, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec > deadline.tv_nsec))
            break;
    }
    return !m_running;
}

void Thread::Kill()
{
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
    ThreadMutexHolder hold(&m_lock);
    *out = m_threadId;
    return 0;
}

bool Thread::IsRunning() const { return m_running; }

bool Thread::IsStopRequested() const { return m_stopRequested; }

void Thread::im_Reap(uint32_t limitMs)
{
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
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += limitMs / 1000;
    if (pthread_timedjoin_np(created, nullptr, &deadline) != 0)
        pthread_detach(created);
}
