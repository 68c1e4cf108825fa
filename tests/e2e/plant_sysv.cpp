// Takes System V keys first, as another local user can: for each name, the
// key its CRC-32 gives (the way the library once found its objects), a
// one-semaphore set and a 4096-byte segment with the given mode.
//   e2e_plant_sysv MODE NAME...      (MODE in octal: 600 or 666)
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>

#include "crc32.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: e2e_plant_sysv MODE NAME...\n");
        return 2;
    }
    const int mode = static_cast<int>(std::strtol(argv[1], nullptr, 8)) & 0777;
    int made = 0;
    for (int i = 2; i < argc; ++i) {
        const key_t key = NameToIpcKey(argv[i]);
        if (key == -1)
            continue;
        if (semget(key, 1, IPC_CREAT | IPC_EXCL | mode) != -1)
            ++made;
        if (shmget(key, 4096, IPC_CREAT | IPC_EXCL | mode) != -1)
            ++made;
    }
    std::printf("%d\n", made);
    return made > 0 ? 0 : 1;
}
