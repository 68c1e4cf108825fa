// Whether a process or thread has come to a wait: the kernel shows the system
// call a task sleeps in, its number first. A test that must not let something
// go on before another task waits for it asks this instead of pausing.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace zr_test {

// The task's id, for SleepsIn on a thread.
inline pid_t TaskId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once the task (a process id or a thread's TaskId) sleeps in one of the
// calls; false when it did not within the limit.
inline bool SleepsIn(pid_t task, std::initializer_list<long> calls, int limitMs = 30000)
{
    for (int waited = 0; waited <= limitMs; waited += 5) {
        std::ifstream in("/proc/" + std::to_string(task) + "/syscall");
        long number = -1;
        in >> number;
        for (long call : calls)
            if (number == call)
                return true;
        usleep(5000);
    }
    return false;
}

}  // namespace zr_test
