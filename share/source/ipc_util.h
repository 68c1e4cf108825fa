// Small helpers of the System V and fixed-path code: the semctl argument and the
// ownership tests. Anything that another user created, or that others may
// reach, is refused rather than used.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Writes all the bytes, going on after interrupted or partial writes; false
// when a write fails.
inline bool WriteFully(int fd, const void* data, size_t len)
{
    const char* at = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, at, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
