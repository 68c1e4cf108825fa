// Each fill of what the host work makes once per process (OpenSSL's state
// among it) is waited for by a fork: a process starts the fill on one thread
// while its main thread forks child after child until the fill is over, and
// every child makes the same fill, uses it, and ends. A child forked halfway
// through a fill that a fork does not wait for finds a lock of OpenSSL's, or
// the guard of a half-made static, held for good. The test program itself
// never fills anything: each round is a fresh process forked from it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "SM2DSA.h"
#include "SM2KEP.h"
#include "gmsm2.h"
#include "host_openssl.h"
#include "ipc_test_support.h"
#include "obj_aes.h"
#include "obj_digest.h"
#include "p11_env.h"

// A forked child's leak check sees its parent's threads without their stacks.
static const pid_t kTestProgramPid = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return getpid() != kTestProgramPid;
}

namespace {

const int kRounds = 6;
const size_t kMaxForks = 64;
// A child ends in well under a second; one that waits for a lock its
// parent's thread held at the fork waits for good.
const auto kHangLimit = std::chrono::seconds(30);
enum RoundEnd { kDone = 0, kFailed = 1, kChildHung = 2 };

bool DigestWorks()
{
    unsigned char out[32];
    unsigned int len = 0;
    return EVP_Digest("abc", 3, out, &len, HostDigest(kHostSha256), nullptr) == 1 && len == 32 &&
           out[0] == 0xba;
}

bool AesWorks()
{
    const unsigned char key[16] = {1, 2, 3};
    unsigned char in[16] = {4, 5, 6}, out[32];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx &&
                    EVP_EncryptInit_ex(ctx, HostAesCipher(16, false), nullptr, key, nullptr) &&
                    EVP_EncryptUpdate(ctx, out, &len, in, sizeof in) && len == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool RandomAndRsaMethodsWork()
{
    unsigned char a[16], b[16];
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    const bool ok = RAND_bytes(a, sizeof a) == 1 && RAND_priv_bytes(b, sizeof b) == 1 && ctx &&
                    EVP_PKEY_keygen_init(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

EC_KEY* NewSm2Key()
{
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_sm2);
    if (key && EC_KEY_generate_key(key) == 1)
        return key;
    EC_KEY_free(key);
    return nullptr;
}

bool Sm2SignatureEngineWorks()
{
    EC_KEY* key = NewSm2Key();
    const unsigned char digest[32] = {7};
    SM2DSA_SIG* sig = key ? SM2DSA_sign_digest(digest, sizeof digest, key) : nullptr;
    const bool ok = sig && SM2DSA_verify_digest(digest, sizeof digest, sig, key) == 1;
    SM2DSA_SIG_free(sig);
    EC_KEY_free(key);
    return ok;
}

bool Sm2KeyExchangeEngineWorks()
{
    EC_KEY* key = NewSm2Key();
    EC_POINT* r = nullptr;
    BIGNUM* t = nullptr;
    const bool ok = key && SM2KEP_gen_ephemeral(key, &r, &t) == 1 && r && t;
    EC_POINT_free(r);
    BN_clear_free(t);
    EC_KEY_free(key);
    return ok;
}

// The engine start's fill, and the host work of a call after it: an SM2
// signature with the caller's key (the first draw), a digest, an AES block.
bool HostWorkWorks()
{
    const unsigned char d[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const char digest[32] = {9};
    char sig[65];
    return _SOFT_SM2Sign(d, digest, 32, sig) == 64 && DigestWorks() && AesWorks();
}

struct FillCase {
    const char* name;
    void (*fill)();
    bool (*use)();
};

const FillCase kCases[] = {
    {"host digests", [] { HostDigest(kHostSha256); }, DigestWorks},
    {"host AES ciphers", [] { HostAesCipher(16, false); }, AesWorks},
    {"OpenSSL's random generators and RSA methods", FillHostOpenSsl, RandomAndRsaMethodsWork},
    {"SM2 signature engine", [] { SM2DSA_set_default_method(nullptr); }, Sm2SignatureEngineWorks},
    {"SM2 key exchange engine", [] { SM2KEP_set_default_method(nullptr); },
     Sm2KeyExchangeEngineWorks},
    {"the engine start's fill", FillHostCrypto, HostWorkWorks},
};

// How the children ended: kChildHung when one was still running at the bound.
int AwaitChildren(const std::vector<pid_t>& children)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    int result = kDone;
    for (pid_t pid : children) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int end =
            ipc_test::WaitWithin(pid, static_cast<int>(std::max<long long>(0, left.count())));
        if (end == -1)
            result = kChildHung;
        else if (end != 0 && result == kDone)
            result = kFailed;
    }
    return result;
}

// One round's process: the fill on a thread of its own, forks meanwhile.
[[noreturn]] void Round(const FillCase& c)
{
    std::atomic<bool> started{false}, over{false};
    std::thread filler([&] {
        started = true;
        c.fill();
        over = true;
    });
    while (!started.load())
        std::this_thread::yield();
    std::vector<pid_t> children;
    while (!over.load() && children.size() < kMaxForks) {
        const pid_t pid = fork();
        if (pid == 0) {
            c.fill();
            _exit(c.use() ? 0 : 1);
        }
        if (pid < 0)
            break;
        children.push_back(pid);
    }
    filler.join();
    const int end = AwaitChildren(children);
    _exit(end == kDone && c.use() ? kDone : end == kDone ? kFailed : end);
}

TEST(ForkDuringAFill, EveryChildForkedDuringAFillEnds)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the checker's allocator is not fork-safe; the other builds run it";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow the child; the other builds run it";
#endif
    for (const FillCase& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            const pid_t pid = fork();
            if (pid == 0)
                Round(c);
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by a signal";
            ASSERT_NE(WEXITSTATUS(status), static_cast<int>(kChildHung))
                << "round " << round << ": a child forked during the fill hangs";
            ASSERT_EQ(WEXITSTATUS(status), static_cast<int>(kDone)) << "round " << round;
        }
    }
}

}  // namespace
