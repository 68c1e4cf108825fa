// Keeps a read lock (an fcntl record lock) on a file opened read-only, as any
// user who can read a device node could, until it is killed.
//   e2e_read_lock FILE READY   (READY is made once the lock is held)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: e2e_read_lock FILE READY\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fd == -1 || fcntl(fd, F_SETLK, &fl) != 0) {
        perror(argv[1]);
        return 1;
    }
    const int ready = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (ready == -1) {
        perror(argv[2]);
        return 1;
    }
    close(ready);
    for (;;)
        pause();
}
