#include "process_places.h"

#include <errno.h>
#include <sys/sem.h>

#include "crc32.h"
#include "ipc_util.h"
#include "message_logger.h"
#include "sysv_sem.h"

namespace {

// The set of that key, made with every place free when absent; -1 when it
// cannot be had, is not the user's own, or its maker has not set it up yet.
int FindPlaces(key_t key, unsigned short places)
{
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id != -1) {
        // Made with value 0: the first operation gives the places (kept when
        // the maker ends) and tells openers it is ready, in one step.
        struct sembuf fill = {0, static_cast<short>(places), 0};
        if (semop(id, &fill, 1) == -1) {
            semctl(id, 0, IPC_RMID);
            return -1;
        }
        return id;
    }
    if (errno != EEXIST)
        return -1;
    id = semget(key, 1, 0600);
    bool ready = false;
    if (id == -1 || !SysvSemIsOwnSingle(id, &ready))
        return -1;
    if (!ready && (SysvSemWaitReady(id) != 0 || !SysvSemIsOwnSingle(id, &ready) || !ready))
        return -1;
    return id;
}

}  // namespace

CProcessPlaces::Result CProcessPlaces::Take(const char* name)
{
    if (m_id != -1)
        return kTaken;
    const key_t key = NameToIpcKey(name);
    const int id = key == -1 ? -1 : FindPlaces(key, m_places);
    if (id == -1) {
        ZR_LOG_ERR("process places %s unavailable, errno %d", name, errno);
        return kUnknown;
    }
    struct sembuf take = {0, -1, SEM_UNDO | IPC_NOWAIT};
    for (;;) {
        if (semop(id, &take, 1) == 0) {
            m_id = id;
            return kTaken;
        }
        if (errno != EINTR)
            break;
    }
    return errno == EAGAIN ? kFull : kUnknown;
}

void CProcessPlaces::GiveBack()
{
    if (m_id == -1)
        return;
    struct sembuf give = {0, 1, SEM_UNDO | IPC_NOWAIT};
    semop(m_id, &give, 1);
    m_id = -1;
}
