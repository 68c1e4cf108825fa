// Short PKCS#11 calls through the exported functions of the built library (on
// one simulated token) against SoftHSMv2 (one token in a configuration of its
// own), both loaded into this process as applications load them:
//   - C_DigestInit + C_Digest, SHA-256 of 64 bytes and of 4 KiB;
//   - C_OpenSession + C_CloseSession;
//   - C_GetAttributeValue of CKA_VALUE of a small session data object;
//   - C_EncryptInit + C_Encrypt, AES-128-CBC with a session key, of 64 B,
//     1 KiB and 4 KiB;
//   - 1, 2 and 4 threads, each with a session of its own, digesting 4 KiB.
// The two modules run in turns within each iteration (TimeInTurns), and the
// program ends with the medians of the repetitions and the ratios (SoftHSMv2's
// time / ours: 1.00 = as fast), and for the threads each count's throughput
// relative to one thread's, ours and SoftHSMv2's, beside OpenSSL's own digest
// in as many threads (run in turns with ours): what the machine itself gives,
// the ceiling of any module's figure. Run it isolated (the token simulator
// needs a private /tmp):
//   tests/isolate --keep . -- build/tests/bench/bench_short_calls
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "bench_start.h"
#include "sim_harness.h"
#include "softhsm_reference.h"

namespace {

const int kMaxThreads = 4;

// One loaded module with what the cases use: a session per thread, the first
// also holding a small data object.
struct Module {
    const char* name = "";
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE sessions[kMaxThreads] = {};
    CK_OBJECT_HANDLE object = 0;
    CK_OBJECT_HANDLE aesKey = 0;
};

Module g_ours, g_softhsm;
std::vector<CK_BYTE> g_small(64), g_page(4096);
const CK_BYTE kObjectValue[32] = {'b', 'e', 'n', 'c', 'h', '-', 'v', 'a', 'l', 'u', 'e'};
const CK_BYTE kAesKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

bool Load(Module* m, const std::string& path, const char* name)
{
    m->name = name;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    CK_C_GetFunctionList getList =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_RV rv = CKR_GENERAL_ERROR;
    // Threads call in: the module must lock (without this SoftHSMv2 does not).
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    if (!getList || getList(&m->p11) != CKR_OK || (rv = m->p11->C_Initialize(&args)) != CKR_OK) {
        fprintf(stderr, "cannot start %s (%s): %s 0x%lX\n", name, path.c_str(),
                lib ? "C_Initialize" : dlerror(), static_cast<unsigned long>(rv));
        return false;
    }
    // Our token may take a moment to be bound to its slot.
    for (int i = 0; i < 500; ++i) {
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        if (m->p11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count != 0) {
            m->slot = slots[0];
            break;
        }
        usleep(20000);
    }
    for (CK_SESSION_HANDLE& s : m->sessions)
        if (m->p11->C_OpenSession(m->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &s) != CKR_OK) {
            fprintf(stderr, "%s: no session\n", name);
            return false;
        }
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    char label[] = "bench-short-calls";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &no, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_LABEL, label, sizeof label - 1},
                           {CKA_VALUE, const_cast<CK_BYTE*>(kObjectValue), sizeof kObjectValue}};
    if (m->p11->C_CreateObject(m->sessions[0], tmpl, sizeof tmpl / sizeof tmpl[0], &m->object) !=
        CKR_OK) {
        fprintf(stderr, "%s: no session object\n", name);
        return false;
    }
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof secret},
                          {CKA_KEY_TYPE, &aes, sizeof aes},
                          {CKA_TOKEN, &no, 1},
                          {CKA_PRIVATE, &no, 1},
                          {CKA_ENCRYPT, &yes, 1},
                          {CKA_VALUE, const_cast<CK_BYTE*>(kAesKey), sizeof kAesKey}};
    if (m->p11->C_CreateObject(m->sessions[0], key, sizeof key / sizeof key[0], &m->aesKey) !=
        CKR_OK) {
        fprintf(stderr, "%s: no session AES key\n", name);
        return false;
    }
    return true;
}

bool Digest(const Module& m, CK_SESSION_HANDLE s, const std::vector<CK_BYTE>& data, CK_BYTE* out)
{
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    CK_ULONG len = 32;
    return m.p11->C_DigestInit(s, &mech) == CKR_OK &&
           m.p11->C_Digest(s, const_cast<CK_BYTE*>(data.data()), data.size(), out, &len) ==
               CKR_OK &&
           len == 32;
}

// The cases, each as n calls on one module.
bool Digests(const Module& m, const std::vector<CK_BYTE>& data, int n)
{
    CK_BYTE out[32];
    for (int i = 0; i < n; ++i)
        if (!Digest(m, m.sessions[0], data, out))
            return false;
    benchmark::DoNotOptimize(out);
    return true;
}

bool OpenClose(const Module& m, int n)
{
    for (int i = 0; i < n; ++i) {
        CK_SESSION_HANDLE s = 0;
        if (m.p11->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
            m.p11->C_CloseSession(s) != CKR_OK)
            return false;
    }
    return true;
}

bool GetValue(const Module& m, int n)
{
    CK_BYTE value[64];
    for (int i = 0; i < n; ++i) {
        CK_ATTRIBUTE a = {CKA_VALUE, value, sizeof value};
        if (m.p11->C_GetAttributeValue(m.sessions[0], m.object, &a, 1) != CKR_OK ||
            a.ulValueLen != sizeof kObjectValue)
            return false;
    }
    return true;
}

bool Encrypt(const Module& m, const std::vector<CK_BYTE>& data, CK_BYTE* out)
{
    CK_BYTE iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    CK_MECHANISM mech = {CKM_AES_CBC, iv, sizeof iv};
    CK_ULONG len = data.size();
    return m.p11->C_EncryptInit(m.sessions[0], &mech, m.aesKey) == CKR_OK &&
           m.p11->C_Encrypt(m.sessions[0], const_cast<CK_BYTE*>(data.data()), data.size(), out,
                            &len) == CKR_OK &&
           len == data.size();
}

bool Encrypts(const Module& m, const std::vector<CK_BYTE>& data, int n)
{
    std::vector<CK_BYTE> out(data.size());
    for (int i = 0; i < n; ++i)
        if (!Encrypt(m, data, out.data()))
            return false;
    benchmark::DoNotOptimize(out.data());
    return true;
}

// threads threads, each calling one(t) for its share of n calls; timed from
// the common start to the last thread's end.
template <typename One>
bool InThreads(int threads, int n, One one)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, ok{true};
    std::vector<std::thread> pool;
    const int each = n / threads;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < each; ++i)
                if (!one(t)) {
                    ok.store(false);
                    return;
                }
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    go.store(true);
    for (auto& th : pool)
        th.join();
    return ok.load();
}

// Each thread with its own session of the module, digesting 4 KiB.
bool ThreadedDigests(const Module& m, int threads, int n)
{
    return InThreads(threads, n, [&m](int t) {
        CK_BYTE out[32];
        return Digest(m, m.sessions[t], g_page, out);
    });
}

// OpenSSL's own SHA-256 of the same 4 KiB in as many threads (the digest
// fetched once, as our library does).
bool OpenSslThreadedDigests(int threads, int n)
{
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return sha256 && InThreads(threads, n, [](int) {
               unsigned char out[32];
               unsigned int len = 0;
               return EVP_Digest(g_page.data(), g_page.size(), out, &len, sha256, nullptr) == 1 &&
                      len == 32;
           });
}

// The start of threads is timed too; it is small beside a batch this long.
const int kThreadBatch = 4800;

void BM_Digest64(benchmark::State& st)
{
    TimeInTurns(
        st, 200, [](int n) { return Digests(g_ours, g_small, n); },
        [](int n) { return Digests(g_softhsm, g_small, n); });
}
void BM_Digest4K(benchmark::State& st)
{
    TimeInTurns(
        st, 100, [](int n) { return Digests(g_ours, g_page, n); },
        [](int n) { return Digests(g_softhsm, g_page, n); });
}
void BM_OpenClose(benchmark::State& st)
{
    TimeInTurns(
        st, 100, [](int n) { return OpenClose(g_ours, n); },
        [](int n) { return OpenClose(g_softhsm, n); });
}
void BM_GetAttribute(benchmark::State& st)
{
    TimeInTurns(
        st, 200, [](int n) { return GetValue(g_ours, n); },
        [](int n) { return GetValue(g_softhsm, n); });
}
void BM_Aes(benchmark::State& st)
{
    static std::vector<CK_BYTE> data;
    data.assign(g_page.begin(), g_page.begin() + st.range(0));
    TimeInTurns(
        st, 100, [](int n) { return Encrypts(g_ours, data, n); },
        [](int n) { return Encrypts(g_softhsm, data, n); });
}
void BM_Threads(benchmark::State& st)
{
    const int threads = static_cast<int>(st.range(0));
    TimeInTurns(
        st, kThreadBatch, [threads](int n) { return ThreadedDigests(g_ours, threads, n); },
        [threads](int n) { return ThreadedDigests(g_softhsm, threads, n); });
}

void BM_ThreadsOpenSsl(benchmark::State& st)
{
    const int threads = static_cast<int>(st.range(0));
    TimeInTurns(
        st, kThreadBatch, [threads](int n) { return ThreadedDigests(g_ours, threads, n); },
        [threads](int n) { return OpenSslThreadedDigests(threads, n); });
}

void Short(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(5);
}
BENCHMARK(BM_Digest64)->Name("digest_sha256_64B")->Apply(Short);
BENCHMARK(BM_Digest4K)->Name("digest_sha256_4KiB")->Apply(Short);
BENCHMARK(BM_OpenClose)->Name("open_close_session")->Apply(Short);
BENCHMARK(BM_GetAttribute)->Name("get_attribute_value")->Apply(Short);
BENCHMARK(BM_Aes)->Name("encrypt_aes_cbc")->Arg(64)->Arg(1024)->Arg(4096)->Apply(Short);
BENCHMARK(BM_Threads)->Name("threads_digest_4KiB")->Arg(1)->Arg(2)->Arg(4)->Apply(Short);
BENCHMARK(BM_ThreadsOpenSsl)
    ->Name("threads_digest_4KiB_openssl")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Apply(Short);

void PrintSummary(const PairReporter& r)
{
    printf(
        "\nshort calls, time per call (medians of the repetitions); ratio: the median of the "
        "repetitions' ratios (SoftHSMv2's time / ours; goal >= 1.0)\n");
    const struct {
        const char* name;
        const char* what;
    } cases[] = {{"digest_sha256_64B", "C_DigestInit+C_Digest SHA-256 64 B"},
                 {"digest_sha256_4KiB", "C_DigestInit+C_Digest SHA-256 4 KiB"},
                 {"open_close_session", "C_OpenSession+C_CloseSession"},
                 {"get_attribute_value", "C_GetAttributeValue session object"},
                 {"encrypt_aes_cbc/64", "C_EncryptInit+C_Encrypt AES-CBC 64 B"},
                 {"encrypt_aes_cbc/1024", "C_EncryptInit+C_Encrypt AES-CBC 1 KiB"},
                 {"encrypt_aes_cbc/4096", "C_EncryptInit+C_Encrypt AES-CBC 4 KiB"}};
    for (const auto& c : cases) {
        PairReporter::Pair p;
        if (r.Get(c.name, &p))
            printf("  %-38s ours %8.2f us  SoftHSMv2 %8.2f us  ratio %.2f\n", c.what,
                   p.oursNs / 1000, p.refNs / 1000, p.refOverOurs);
    }
    PairReporter::Pair one, oneSsl;
    if (!r.Get("threads_digest_4KiB/1", &one))
        return;
    const bool ssl = r.Get("threads_digest_4KiB_openssl/1", &oneSsl);
    printf(
        "\nthreads digesting 4 KiB, each with its own session: throughput relative to one "
        "thread (goal: ours >= 2.5 at 4); OpenSSL alone: its own digest in as many threads, "
        "what this machine gives\n  threads      ours  SoftHSMv2  OpenSSL alone\n");
    for (int t : {1, 2, 4}) {
        PairReporter::Pair p, q;
        if (!r.Get("threads_digest_4KiB/" + std::to_string(t), &p))
            continue;
        printf("  %7d  %8.2f  %9.2f", t, one.oursNs / p.oursNs, one.refNs / p.refNs);
        if (ssl && r.Get("threads_digest_4KiB_openssl/" + std::to_string(t), &q))
            printf("  %13.2f", oneSsl.refNs / q.refNs);
        printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    devsim::Daemon sim;
    if (!bench::StartToken(sim))
        return 1;
    char tmpl[] = "/tmp/bench-softhsm-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir || !softhsm_ref::SetUp(dir, "123456") ||
        !Load(&g_ours, devsim::BuildDir() + "/lib/libZRBankQN.so", "our library") ||
        !Load(&g_softhsm, softhsm_ref::kModule, "SoftHSMv2"))
        return 1;
    for (size_t i = 0; i < g_page.size(); ++i)
        g_page[i] = static_cast<CK_BYTE>(i * 131 + 7);
    std::copy(g_page.begin(), g_page.begin() + g_small.size(), g_small.begin());
    // Both sides compute the same digest before anything is timed.
    CK_BYTE a[32], b[32];
    if (!Digest(g_ours, g_ours.sessions[0], g_page, a) ||
        !Digest(g_softhsm, g_softhsm.sessions[0], g_page, b) || memcmp(a, b, sizeof a) != 0 ||
        !GetValue(g_ours, 1) || !GetValue(g_softhsm, 1)) {
        fprintf(stderr, "the two modules do not agree\n");
        return 1;
    }
    std::vector<CK_BYTE> ca(g_page.size()), cb(g_page.size());
    if (!Encrypt(g_ours, g_page, ca.data()) || !Encrypt(g_softhsm, g_page, cb.data()) || ca != cb) {
        fprintf(stderr, "the two modules do not agree\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter);
    fflush(stdout);
    benchmark::Shutdown();
    g_ours.p11->C_Finalize(nullptr);
    g_softhsm.p11->C_Finalize(nullptr);
    devsim::Run({"/bin/rm", "-rf", dir});
    return 0;
}
