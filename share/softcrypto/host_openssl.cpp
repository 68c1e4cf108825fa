#include "host_openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "thread_mutex.h"

namespace {

ForkSafeOnce g_hostOpenSslFilled;
ForkSafeMutex g_threadFillLock;
ReadMostlyLock g_draws;
thread_local bool t_threadFilled = false;
thread_local int t_drawDepth = 0;

// A thread's end: OpenSSL's state of the thread (its generators, its error
// state) is freed under a HostDrawScope, so that a fork waits for it; freeing
// it takes OpenSSL's global locks, and a child forked meanwhile would find
// them held for good. A C++ thread's own objects end before the thread-keyed
// cleanup OpenSSL would otherwise run, which then finds nothing left.
struct ThreadOpenSslEnd {
    ~ThreadOpenSslEnd();
};

thread_local ThreadOpenSslEnd t_threadEnd;

// The calling thread's error state and a draw from each of its generators.
void FillThreadState()
{
    (void)&t_threadEnd;  // made now, so that it ends with the thread
    ERR_clear_error();
    unsigned char byte[1];
    RAND_bytes(byte, sizeof byte);
    RAND_priv_bytes(byte, sizeof byte);
    OPENSSL_cleanse(byte, sizeof byte);
}

}  // namespace

void FillHostOpenSsl()
{
    g_hostOpenSslFilled.Run([] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // The primary generator is made, seeded and shared at the first draw.
        FillThreadState();
        t_threadFilled = true;
        // RSA's key management, fetched into OpenSSL's method store.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (ctx)
            EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_free(ctx);
    });
}

void FillThreadHostOpenSsl()
{
    if (t_threadFilled)
        return;
    // Once OpenSSL has been cleaned up (its exit handler runs before the
    // library's exit work), a late call's thread draws nothing.
    if (OPENSSL_init_crypto(0, nullptr) != 1)
        return;
    FillHostOpenSsl();
    if (t_threadFilled)
        return;  // this thread made the process's part
    std::lock_guard<ForkSafeMutex> hold(g_threadFillLock);
    FillThreadState();
    t_threadFilled = true;
}

HostDrawScope::HostDrawScope()
{
    // Only the outermost takes it: a reader must not take it again while a
    // fork waits for it.
    if (t_drawDepth++ == 0)
        g_draws.lock_shared();
}

HostDrawScope::~HostDrawScope()
{
    if (--t_drawDepth == 0)
        g_draws.unlock_shared();
}

namespace {

ThreadOpenSslEnd::~ThreadOpenSslEnd()
{
    const HostDrawScope drawing;
    OPENSSL_thread_stop();
}

}  // namespace
