/*
 * Names become keys, and a new set gets value 0 and then one operation that sets its
 * last-operation time, which openers read as ready once they have checked the owner and size. Post
 * and wait change the value by one with SEM_UNDO, so a process's changes are undone when it exits.
 */
#include "sysv_sem.h"

#include <sys/sem.h>
#include <unistd.h>

#include "crc32.h"
#include "ipc_util.h"

namespace {

int SemChange(int id, short delta)
{
    struct sembuf op = {0, delta, SEM_UNDO};
    return semop(id, &op, 1) == 0 ? 0 : 5;
}

}  // namespace

int SysvSemCreate(const char* name)
{
    key_t key = NameToIpcKey(name);
    if (key == -1)
        return -1;
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id == -1)
        return -1;
    unsigned short zero = 0;
    SemArg arg;
    arg.array = &zero;
    // When the value cannot be set, the set is removed so that the name is not left taken by a
    // half-made set.
    if (semctl(id, 0, SETALL, arg) == -1) {
        semctl(id, 0, IPC_RMID);
        return -1;
    }
    // Waiting for zero on value 0 succeeds at once and still sets sem_otime.
    struct sembuf mark = {0, 0, IPC_NOWAIT};  // ready for openers
    semop(id, &mark, 1);
    return id;
}

int SysvSemOpen(const char* name)
{
    key_t key = NameToIpcKey(name);
    if (key == -1)
        return -1;
    int id = semget(key, 1, 0600);
    bool ready = false;
    // Also -1 for a set of another user, with more than one semaphore, or never marked ready.
    if (id == -1 || !SysvSemIsOwnSingle(id, &ready) || (!ready && SysvSemWaitReady(id) != 0))
        return -1;
    return id;
}

bool SysvSemIsOwnSingle(int id, bool* ready)
{
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0 || !IpcPermIsOwnPrivate(ds.sem_perm) ||
        ds.sem_nsems != 1)
        return false;
    if (ready)
        *ready = ds.sem_otime != 0;
    return true;
}

int SysvSemWaitReady(int id)
{
    for (int i = 0; i < 100; ++i) {
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) == -1)
            return 5;
        if (ds.sem_otime != 0)
            break;
        usleep(20);
    }
    // Also 0 when the creator has not marked the set within the 100 reads.
    return 0;
}

int SysvSemRemove(int id)
{
    if (id == -1)
        return 0;
    return semctl(id, 0, IPC_RMID) == 0 ? 0 : 5;
}

int SysvSemClose(int) { return 0; }

int SysvSemPost(int id) { return SemChange(id, 1); }

int SysvSemWait(int id) { return SemChange(id, -1); }

int SysvSemWaitAll(const int* ids, size_t count)
{
    // A null list with count 0 means nothing to wait for.
    if (!ids && count)
        return 5;
    for (size_t i = 0; i < count; ++i)
        if (SemChange(ids[i], -1) != 0)
            return 5;
    return 0;
}
