// Digests and signatures through the exported PKCS#11 functions with one
// simulated token: C_Digest (SHA-256, SM3; 64 bytes and 1 MiB) beside
// OpenSSL's own digest of the same data, printed as a ratio (the goal: within
// 10%); an RSA-2048 C_Sign on the token beside the driver's signature alone;
// C_FindObjects over 50 objects. Run it isolated:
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

void C_DigestOf(benchmark::State& state, CK_MECHANISM_TYPE type)
{
    const Bytes& data = Data(state.range(0));
    CK_MECHANISM m = {type, nullptr, 0};
    CK_BYTE out[64];
    for (auto _ : state) {
        CK_ULONG len = sizeof out;
        if (C_DigestInit(g_session, &m) != CKR_OK ||
            C_Digest(g_session, const_cast<CK_BYTE*>(data.data()), data.size(), out, &len) !=
                CKR_OK) {
            state.SkipWithError("C_Digest failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void EvpDigestOf(benchmark::State& state, const char* name)
{
    const Bytes& data = Data(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned len = 0;
        if (!md || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
            EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, out, &len) != 1) {
            state.SkipWithError("OpenSSL digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void C_Digest_SHA256(benchmark::State& s) { C_DigestOf(s, CKM_SHA256); }
void OpenSSL_SHA256(benchmark::State& s) { EvpDigestOf(s, "SHA256"); }
void C_Digest_SM3(benchmark::State& s) { C_DigestOf(s, CKM_SM3); }
void OpenSSL_SM3(benchmark::State& s) { EvpDigestOf(s, "SM3"); }
BENCHMARK(C_Digest_SHA256)->Arg(64)->Arg(1 << 20);
BENCHMARK(OpenSSL_SHA256)->Arg(64)->Arg(1 << 20);
BENCHMARK(C_Digest_SM3)->Arg(64)->Arg(1 << 20);
BENCHMARK(OpenSSL_SM3)->Arg(64)->Arg(1 << 20);

void C_Sign_RSA2048(benchmark::State& state)
{
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE sig[256];
    for (auto _ : state) {
        CK_ULONG len = sizeof sig;
        if (C_SignInit(g_session, &m, g_rsa.prv) != CKR_OK ||
            C_Sign(g_session, g_small.data(), g_small.size(), sig, &len) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            return;
        }
    }
}
BENCHMARK(C_Sign_RSA2048)->Unit(benchmark::kMillisecond);

// The reference: the driver's signature of the same data alone, under the slot lock.
void Driver_RSASign(benchmark::State& state)
{
    CSlot* slot = GetHVCSP11Env()->GetSlotManager()->GetSlot(g_slot);
    CP11AsymKeyObj* key = nullptr;
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE sig[256];
    for (auto _ : state) {
        CK_ULONG len = sizeof sig;
        if (slot->Lock() != CKR_OK) {
            state.SkipWithError("lock");
            return;
        }
        key = static_cast<CP11AsymKeyObj*>(slot->FindObject(g_rsa.prv));
        CK_RV rv = key ? slot->GetToken()->RSASign(&m, key->GetKeyIndex(), 256, g_small.data(),
                                                   g_small.size(), sig, &len, CK_TRUE)
                       : CKR_KEY_HANDLE_INVALID;
        slot->Unlock();
        if (rv != CKR_OK) {
            state.SkipWithError("RSASign failed");
            return;
        }
    }
}
BENCHMARK(Driver_RSASign)->Unit(benchmark::kMillisecond);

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

void PrintRatio(const RatioReporter& r, const std::string& ours, const std::string& theirs,
                const char* what)
{
    auto a = r.times.find(ours), b = r.times.find(theirs);
    if (a == r.times.end() || b == r.times.end() || b->second <= 0)
        return;
    const double ratio = a->second / b->second;
    const std::string unit = r.units.at(ours);
    printf("%-28s %12.1f %s vs %12.1f %s: ratio %.3f (%s)\n", what, a->second, unit.c_str(),
           b->second, unit.c_str(), ratio, ratio <= 1.10 ? "within 10%" : "above 10%");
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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "C_Digest_SHA256/64", "OpenSSL_SHA256/64", "C_Digest SHA-256 64 B");
    PrintRatio(reporter, "C_Digest_SHA256/1048576", "OpenSSL_SHA256/1048576",
               "C_Digest SHA-256 1 MiB");
    PrintRatio(reporter, "C_Digest_SM3/64", "OpenSSL_SM3/64", "C_Digest SM3 64 B");
    PrintRatio(reporter, "C_Digest_SM3/1048576", "OpenSSL_SM3/1048576", "C_Digest SM3 1 MiB");
    PrintRatio(reporter, "C_Sign_RSA2048", "Driver_RSASign", "C_Sign RSA-2048 / driver");
    fflush(stdout);
    benchmark::Shutdown();
    _exit(0);  // the environment's teardown is not part of the measurement
}
