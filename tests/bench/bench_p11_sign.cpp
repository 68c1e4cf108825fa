// Digests and signatures through the exported PKCS#11 functions with one
// simulated token: C_Digest (SHA-256, SM3; 64 bytes and 1 MiB) beside
// OpenSSL's own digest of the same data, printed as a ratio (the goal: within
// 10%); an RSA-2048 C_Sign on the token beside the driver's signature alone;
// C_FindObjects over 50 objects. The two sides of a ratio run in turns within
// each iteration, and the ratio printed is the median of five repetitions'.
// Run it isolated:
//   tests/isolate --keep . -- build/tests/bench/bench_p11_sign
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sign_keys.h"
#include "TokenBase.h"
#include "obj_keybase.h"
#include "p11_env.h"
#include "ratio_reporter.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"

namespace {

using namespace signtest;

CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;
KeyPair g_rsa;
Bytes g_small(64), g_large(1 << 20);

const Bytes& Data(int64_t size) { return size == 64 ? g_small : g_large; }

// Each side does n operations; false on a failure.
bool OurDigests(CK_MECHANISM_TYPE type, const Bytes& data, int n)
{
    CK_MECHANISM m = {type, nullptr, 0};
    CK_BYTE out[64];
    for (int i = 0; i < n; ++i) {
        CK_ULONG len = sizeof out;
        if (C_DigestInit(g_session, &m) != CKR_OK ||
            C_Digest(g_session, const_cast<CK_BYTE*>(data.data()), data.size(), out, &len) !=
                CKR_OK)
            return false;
    }
    benchmark::DoNotOptimize(out);
    return true;
}

bool EvpDigests(const EVP_MD* md, EVP_MD_CTX* ctx, const Bytes& data, int n)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    for (int i = 0; i < n; ++i) {
        unsigned len = 0;
        if (!md || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
            EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, out, &len) != 1)
            return false;
    }
    benchmark::DoNotOptimize(out);
    return true;
}

// C_Digest beside OpenSSL's digest of the same data, in turns.
void Digest(benchmark::State& state, CK_MECHANISM_TYPE type, const char* name)
{
    const Bytes& data = Data(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    TimeInTurns(
        state, data.size() == 64 ? 200 : 2, [&](int n) { return OurDigests(type, data, n); },
        [&](int n) { return EvpDigests(md, ctx, data, n); });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

bool OurSigns(int n)
{
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE sig[256];
    for (int i = 0; i < n; ++i) {
        CK_ULONG len = sizeof sig;
        if (C_SignInit(g_session, &m, g_rsa.prv) != CKR_OK ||
            C_Sign(g_session, g_small.data(), g_small.size(), sig, &len) != CKR_OK)
            return false;
    }
    return true;
}

// The reference: the driver's signature of the same data alone, under the slot lock.
bool DriverSigns(int n)
{
    CSlot* slot = EngineSlot(g_slot);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE sig[256];
    for (int i = 0; i < n; ++i) {
        CK_ULONG len = sizeof sig;
        if (!slot || slot->Lock() != CKR_OK)
            return false;
        CP11AsymKeyObj* key = static_cast<CP11AsymKeyObj*>(slot->FindObject(g_rsa.prv));
        CK_RV rv = key ? slot->GetToken()->RSASign(&m, key->GetKeyIndex(), 256, g_small.data(),
                                                   g_small.size(), sig, &len, CK_TRUE)
                       : CKR_KEY_HANDLE_INVALID;
        slot->Unlock();
        if (rv != CKR_OK)
            return false;
    }
    return true;
}

// C_Sign RSA-2048 on the token beside the driver's signature, in turns.
void Sign(benchmark::State& state) { TimeInTurns(state, 1, OurSigns, DriverSigns); }

// Each repetition gives one pair of times; the ratio printed is the median of
// the repetitions' ratios.
void Pairs(benchmark::internal::Benchmark* b) { b->UseManualTime()->Repetitions(5); }
BENCHMARK_CAPTURE(Digest, SHA256, CKM_SHA256, "SHA256")
    ->Arg(64)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(Pairs);
BENCHMARK_CAPTURE(Digest, SM3, CKM_SM3, "SM3")
    ->Arg(64)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(Pairs);
BENCHMARK(Sign)->Name("Sign/RSA2048")->Unit(benchmark::kMillisecond)->Apply(Pairs);

void C_FindObjects_50(benchmark::State& state)
{
    Tmpl t;
    t.Raw(CKA_LABEL, B("bench-object"));
    CK_OBJECT_HANDLE found[64];
    for (auto _ : state) {
        CK_ULONG n = 0;
        if (C_FindObjectsInit(g_session, t.Get(), t.Count()) != CKR_OK ||
            C_FindObjects(g_session, found, 64, &n) != CKR_OK ||
            C_FindObjectsFinal(g_session) != CKR_OK || n != 50) {
            state.SkipWithError("C_FindObjects did not find the 50 objects");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(C_FindObjects_50)->Unit(benchmark::kMicrosecond);

void PrintRatio(const PairReporter& r, const std::string& name, const char* what)
{
    PairReporter::Pair p;
    if (!r.Get(name, &p))
        return;
    const double ratio = 1 / p.refOverOurs;
    printf("%-28s %12.2f us vs %12.2f us: ratio %.3f (%s)\n", what, p.oursNs / 1000, p.refNs / 1000,
           ratio, ratio <= 1.10 ? "within 10%" : "above 10%");
}

bool SetUpToken(devsim::Daemon& sim)
{
    if (!sim.Up() || sim.Plug("15").empty() || _C_Initialize(nullptr) != CKR_OK)
        return false;
    for (int i = 0; i < 500 && g_slot == 0; ++i) {
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        if (C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count != 0)
            g_slot = slots[0];
        else
            usleep(20000);
    }
    CK_BYTE pin[] = "12345678";
    if (g_slot == 0 ||
        C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) !=
            CKR_OK ||
        C_Login(g_session, CKU_USER, pin, 8) != CKR_OK)
        return false;
    Pkey key = NewRsaKey(2048);
    std::string error;
    g_rsa = ImportRsaPair(g_session, key.get(), "bench", &error);
    if (!g_rsa.prv) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    for (int i = 0; i < 50; ++i) {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, false)
            .Raw(CKA_LABEL, B("bench-object"))
            .Raw(CKA_VALUE, B(std::to_string(i)));
        CK_OBJECT_HANDLE h = 0;
        if (C_CreateObject(g_session, t.Get(), t.Count(), &h) != CKR_OK)
            return false;
    }
    for (size_t i = 0; i < g_large.size(); ++i)
        g_large[i] = static_cast<CK_BYTE>(i * 131 + 7);
    for (size_t i = 0; i < g_small.size(); ++i)
        g_small[i] = static_cast<CK_BYTE>(i * 29 + 3);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!devsim::kOnStandIn) {
        fprintf(stderr, "the stand-in libusb-0.1 is not loaded\n");
        return 1;
    }
    devsim::Daemon sim;
    if (!SetUpToken(sim)) {
        fprintf(stderr, "the token could not be set up\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf(
        "\ntimes: medians of the repetitions; ratio: the median of the repetitions' ratios "
        "(our time / the reference's: OpenSSL, the driver)\n");
    PrintRatio(reporter, "Digest/SHA256/64", "C_Digest SHA-256 64 B");
    PrintRatio(reporter, "Digest/SHA256/1048576", "C_Digest SHA-256 1 MiB");
    PrintRatio(reporter, "Digest/SM3/64", "C_Digest SM3 64 B");
    PrintRatio(reporter, "Digest/SM3/1048576", "C_Digest SM3 1 MiB");
    PrintRatio(reporter, "Sign/RSA2048", "C_Sign RSA-2048 / driver");
    fflush(stdout);
    benchmark::Shutdown();
    _exit(0);  // the environment's teardown is not part of the measurement
}
