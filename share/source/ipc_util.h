// Small helpers of the System V and fixed-path code: the semctl argument and the
// ownership tests. Anything that another user created, or that others may
// reach, is refused rather than used.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// The fourth argument of semctl, which the caller must declare.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// A System V object made by and belonging to the effective user, with no
// access for group or others.
inline bool IpcPermIsOwnPrivate(const struct ipc_perm& perm)
{
    const uid_t me = geteuid();
    return perm.uid == me && perm.cuid == me && (perm.mode & 077) == 0;
}

// A file of the given type (S_IFDIR, S_IFIFO, ...) owned by the effective user,
// with no access for group or others.
inline bool StatIsOwnPrivate(const struct stat& st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Host-order u32 at an address of any alignment (the reading side is
// GetUnalignedUInt32 of general.h).
inline void PutUnalignedUInt32(void* address, uint32_t value)
{
    memcpy(address, &value, sizeof value);
}
