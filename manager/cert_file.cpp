/*
 * Writes a certificate to a fixed name in the user's runtime directory through a descriptor of
 * that directory, so that its check, the unlink and the creation all act on the one directory that
 * was opened, whatever its path later names.
 */
#include "cert_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc_util.h"
#include "runtime_dir.h"

namespace {

const char kViewerFileName[] = "quenor.cer";

}  // namespace

bool writeViewerFile(const uint8_t* bytes, size_t length, std::string* path)
{
    const std::string dir = UserRuntimeDir();
    if (dir.empty())
        return false;
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd == -1)
        return false;
    struct stat st;
    bool ok = fstat(dirFd, &st) == 0 && StatIsOwnPrivate(st, S_IFDIR);
    // A file, a link or anything else of that name goes; the new file never follows one.
    if (ok && unlinkat(dirFd, kViewerFileName, 0) != 0 && errno != ENOENT)
        ok = false;
    int fd = -1;
    if (ok)
        fd = openat(dirFd, kViewerFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    close(dirFd);
    if (fd == -1)
        return false;
    ok = WriteFully(fd, bytes, length);
    // The file is closed even after a failed write, and a failed close also makes the result
    // false.
    ok = close(fd) == 0 && ok;
    if (ok)
        *path = dir + "/" + kViewerFileName;
    return ok;
}
