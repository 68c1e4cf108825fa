// The registry of the processes that load the library and their notification
// pipes. Registry R: lock R + "_mtx", 4096-byte page R + "_shm" (u32 count at
// byte 2048, then up to 500 pids in order of registration), and one pipe per
// process, "/tmp/vandrel_fifo-<euid>/" R "_%08lx" with the pid; a further
// instance of the library loaded in the same process (a copy from another
// file) has its own pipe, that name followed by "_%lx" with a mark of the
// instance, and a message to the process goes to each of its pipes. A message is a u32
// length (1 to 2048, host order) followed by the payload, written at once.
//
// Results: 0 done; 1 already registered; 3 bad argument; 4/5 the lock's or
// segment's code; 5 the pipe or the receiver cannot be set up; 6 registry full;
// 7 the registry's lock held by another process past the bound.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "process_mutex.h"
#include "share_memory.h"
#include "thread.h"

// Called on the receiver thread for every message, with the payload and the
// number of payload bytes that actually arrived.
typedef void (*ProcessNotifyCallback)(void* context, const unsigned char* payload, uint32_t length);

class CProcessNotify;
int CProcessNotify_proc_init(CProcessNotify* notify, const char* name);
void Release_CProcessNotify(CProcessNotify* notify);

class CProcessNotify {
public:
    static constexpr uint32_t kMaxPayload = 2048;
    static constexpr uint32_t kMaxProcesses = 500;
    static constexpr uint32_t kPageSize = 4096;
    static constexpr uint32_t kCountOffset = 2048;
    static constexpr int kBusy = 7;
    // How long an exit waits past its first five seconds for a receiver's
    // callback to end: the bound of a wait for another's lock, with room.
    static constexpr int kReceiverEndLimitMs = 12000;
    static std::string FifoDir();  // "<runtime directory>/vandrel_fifo/"

    CProcessNotify();
    virtual ~CProcessNotify();

    CProcessNotify(const CProcessNotify&) = delete;
    CProcessNotify& operator=(const CProcessNotify&) = delete;

    void SetCallback(ProcessNotifyCallback callback, void* context);
    // Whether registry name holds kMaxProcesses places, all of live
    // processes, as read without its lock: a process refused for it takes no
    // lock the user's processes share, and is told at once however many
    // start with it. False when unknown (no page yet).
    static bool SeenFullOfLiveProcesses(const char* name);
    // Drops registered processes that have died and counts the live ones.
    int PruneDeadProcesses(unsigned long* liveCount);
    // The number of registered processes, or the lock's code when it cannot be taken.
    unsigned long GetProcessCount();
    int Register();
    // Removes pid (0: this process, which also stops its receiver and removes its pipe).
    int Unregister(pid_t pid);
    // Asks this process's receiver to end without waiting for it, so that it
    // ends beside the other threads being stopped; Unregister(0) joins it.
    void AskReceiverToEnd();
    // One message to target, or with target 0 to every other registered process.
    int Broadcast(pid_t target, const void* data, uint32_t length);
    // From now on a send tries each pipe once, without waiting for a process
    // that has not opened its pipe yet: the sender is being stopped.
    void CancelWaits() { m_cancelWaits = true; }

private:
    friend int CProcessNotify_proc_init(CProcessNotify*, const char*);
    friend void Release_CProcessNotify(CProcessNotify*);

    int im_Init(const char* name);
    int CreateFifo();
    static void* ReceiverThread(void* startContext);
    static bool CancelReceiver(void* object);
    void Cleanup();
    void im_ReceiveLoop();
    // Ends the receiver; false when it did not end within the bound (it is
    // then left running, with its descriptors).
    bool im_StopReceiver();
    void im_UnlinkOwnPipe();
    // Whether another loaded instance of the library in this process has its
    // pipe open; under the registry lock.
    bool im_OtherInstanceListens();
    // In a forked child the registration, the pipe and the receiver are the
    // parent's: drops this process's copies of the descriptors and forgets
    // them (true), leaving the parent's entry and pipe alone.
    bool im_ForgetParentRegistration();
    void im_CloseDescriptors();
    int im_LockPage();
    // The lock's result, kBusy for a hold past the bound.
    static int im_Busy(int lockResult);
    uint32_t im_Count() const;
    pid_t im_PidAt(uint32_t i) const;
    void im_RemoveAt(uint32_t i);
    void im_DropDead(int dirFd, uint32_t i, pid_t pid);

    std::mutex m_cbMutex;
    ProcessNotifyCallback m_callback;
    void* m_cbContext;
    int m_readFd;
    int m_writeFd;
    std::atomic<bool> m_receiverEnded;
    // The receiver's end is awaited on this, not polled.
    std::mutex m_endLock;
    std::condition_variable m_ended;
    pid_t m_pid;  // the process the registration belongs to
    std::atomic<bool> m_cancelWaits{false};
    Thread m_thread;
    CShareMem m_page;
    unsigned char* m_pPage;
    CProcessMutex m_lock;
    std::string m_name;
    std::string m_fifoName;  // own pipe, inside the pipe directory; empty when none
    std::atomic<bool> m_cancel;
    bool m_registered;
};
