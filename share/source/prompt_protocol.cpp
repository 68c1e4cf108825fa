/*
 * Names, creates and opens the private pipes and files shared by the library and the prompt
 * program, and enciphers PIN text as whole 8-byte DES-EDE3 blocks. Paths come from the user's
 * runtime directory and are empty when there is none. Every open of an existing entry goes through
 * OpenOwnPrivate, which checks the entry by path before the open and by descriptor after it. A
 * creation step that finds an existing entry therefore leaves the judging to that checked open.
 * Encode and decode share one keyed ECB helper.
 */
#include "prompt_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include "ipc_util.h"
#include "message_logger.h"
#include "runtime_dir.h"
#include "zr_build_settings.h"

namespace {

// The key is read as 24 bytes by the set3key calls, so its size is pinned here at compile time.
static_assert(sizeof zr_settings::kPromptPinKey == 3 * MBEDTLS_DES_KEY_SIZE, "three DES keys");

bool SameFile(const struct stat& a, const struct stat& b)
{
    // The same device and inode mean the descriptor names the very entry that lstat checked.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path only when it is an entry of the given type, owned by the
// effective user and closed to group and others, both before the open (so
// that nothing foreign is ever opened) and on the descriptor (so that a swap
// in between is caught).
int OpenOwnPrivate(const char* path, int flags, mode_t type, const char* what)
{
    struct stat before;
    if (lstat(path, &before) != 0)
        return -1;
    if (!StatIsOwnPrivate(before, type)) {
        ZR_LOG_ERR("%s %s refused: not a private %s of this user", what, path, what);
        errno = EPERM;
        return -1;
    }
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat after;
    if (fstat(fd, &after) != 0 || !StatIsOwnPrivate(after, type) || !SameFile(before, after)) {
        ZR_LOG_ERR("%s %s refused: replaced while being opened", what, path);
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// DES-EDE3 in ECB mode, block by block; the context is cleared on every exit.
class Des3Ecb {
public:
    explicit Des3Ecb(bool encrypt)
    {
        mbedtls_des3_init(&m_ctx);
        if (encrypt)
            mbedtls_des3_set3key_enc(&m_ctx, zr_settings::kPromptPinKey);
        else
            mbedtls_des3_set3key_dec(&m_ctx, zr_settings::kPromptPinKey);
    }
    ~Des3Ecb() { mbedtls_des3_free(&m_ctx); }
    Des3Ecb(const Des3Ecb&) = delete;
    Des3Ecb& operator=(const Des3Ecb&) = delete;

    void Block(const uint8_t in[kPinBlockUnit], uint8_t out[kPinBlockUnit])
    {
        mbedtls_des3_crypt_ecb(&m_ctx, in, out);
    }

private:
    mbedtls_des3_context m_ctx;
};

}  // namespace

std::string PromptCloseFifoPath() { return UserRuntimePath(kPromptFifoName); }

std::string PromptReplyFifoPath(int64_t slot)
{
    const std::string base = PromptCloseFifoPath();
    // An empty base stays empty, so callers can see there is no runtime directory; slot 3 gives
    // the base path followed by "_3".
    return base.empty() ? base : base + "_" + std::to_string(slot);
}

std::string PromptChosenFilePath() { return UserRuntimePath(kChosenFileName); }

int PromptCreateFifo(const char* path)
{
    // EEXIST counts as success: an existing entry is accepted or refused later by PromptOpenFifo.
    if (mkfifo(path, 0600) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

int PromptOpenFifo(const char* path, int flags)
{
    return OpenOwnPrivate(path, flags, S_IFIFO, "pipe");
}

int PromptOpenPrivateFile(const char* path)
{
    return OpenOwnPrivate(path, O_RDONLY, S_IFREG, "file");
}

int PromptCreatePrivateFile(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL refuses to reuse an existing entry, so that entry is opened only through the
    // ownership and type checks.
    if (fd == -1 && errno == EEXIST)
        fd = OpenOwnPrivate(path, O_WRONLY, S_IFREG, "file");
    if (fd == -1)
        return -1;
    // Truncating through the descriptor makes a reused file start empty, as a newly created one
    // does.
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t PinBlockEncode(const void* text, size_t len, uint8_t* out, size_t outSize)
{
    // Rounds up to whole blocks: len 9 gives 16, len 40 gives 40, and len 41 gives 48, which is
    // refused.
    const size_t size = (len + kPinBlockUnit - 1) / kPinBlockUnit * kPinBlockUnit;
    if (len == 0 || size > kPinBlockMaxSize || size > outSize)
        return 0;
    // The zero fill pads the last block, and decode stops the text at the first of these zero
    // bytes.
    uint8_t plain[kPinBlockMaxSize] = {};
    memcpy(plain, text, len);
    Des3Ecb des(true);
    for (size_t i = 0; i < size; i += kPinBlockUnit)
        des.Block(plain + i, out + i);
    PromptWipe(plain, sizeof plain);
    return size;
}

long PinBlockDecode(const uint8_t* block, size_t len, char* text, size_t textSize)
{
    const size_t size = len / kPinBlockUnit * kPinBlockUnit;
    // Keeping size strictly below textSize leaves room for a NUL after the blocks: 16 bytes of
    // blocks need a textSize of at least 17.
    if (textSize == 0 || size >= textSize)
        return -1;
    memset(text, 0, textSize);
    Des3Ecb des(false);
    for (size_t i = 0; i < size; i += kPinBlockUnit)
        des.Block(block + i, reinterpret_cast<uint8_t*>(text) + i);
    // The zeroed tail ends the text within textSize, and the count stops at any NUL inside the
    // deciphered bytes.
    return static_cast<long>(strnlen(text, textSize));
}

void PromptWipe(void* buffer, size_t len) { mbedtls_platform_zeroize(buffer, len); }
