// AES-128-CBC C_Encrypt of 1 MiB through the built library's exported
// functions (loaded as an application loads it, on a simulated token) beside
// OpenSSL's own EVP on the same data and key; each side's set-up
// (C_EncryptInit, the EVP context) runs untimed. The two sides run in turns in
// one benchmark (the side going first alternates), so that a change of the
// machine's load hits both alike; at the end it prints both throughputs and
// their ratio. Run it isolated (the token simulator needs a private /tmp):
//   tests/isolate --keep . -- build/tests/bench/bench_p11_cipher
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <usb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_start.h"
#include "sim_harness.h"

namespace {

const size_t kDataLen = 1 << 20;
const unsigned char kKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

CK_FUNCTION_LIST* g_p11 = nullptr;
CK_SESSION_HANDLE g_session = 0;
CK_OBJECT_HANDLE g_key = 0;
std::vector<unsigned char> g_data(kDataLen);
std::vector<unsigned char> g_ours(kDataLen);
std::vector<unsigned char> g_theirs(kDataLen + 16);

typedef std::chrono::steady_clock Clock;

// Each side prepares its operation untimed and then times the encryption
// call alone: C_Encrypt after C_EncryptInit, EVP_EncryptUpdate and
// EVP_EncryptFinal_ex after the context's set-up. *seconds gets the time.
bool OurEncrypt(double* seconds)
{
    unsigned char iv[16];
    memcpy(iv, kIv, sizeof iv);
    CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof iv};
    CK_ULONG len = g_ours.size();
    if (g_p11->C_EncryptInit(g_session, &m, g_key) != CKR_OK)
        return false;
    const Clock::time_point t0 = Clock::now();
    const CK_RV rv = g_p11->C_Encrypt(g_session, g_data.data(), g_data.size(), g_ours.data(), &len);
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return rv == CKR_OK && len == kDataLen;
}

bool TheirEncrypt(double* seconds)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    bool ok = ctx && EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), kKey, kIv, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    const Clock::time_point t0 = Clock::now();
    ok = ok &&
         EVP_EncryptUpdate(ctx, g_theirs.data(), &n, g_data.data(),
                           static_cast<int>(g_data.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, g_theirs.data() + n, &last) == 1;
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    EVP_CIPHER_CTX_free(ctx);
    return ok && n + last == static_cast<int>(kDataLen);
}

void AesCbcEncrypt1MiB(benchmark::State& st)
{
    double t = 0;
    if (!OurEncrypt(&t) || !TheirEncrypt(&t) ||
        !std::equal(g_ours.begin(), g_ours.end(), g_theirs.begin())) {
        st.SkipWithError("the two sides do not agree");
        return;
    }
    double tOurs = 0, tTheirs = 0;
    bool oursFirst = true, ok = true;
    for (auto _ : st) {
        double timed = 0;
        for (int side = 0; ok && side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            ok = runOurs ? OurEncrypt(&t) : TheirEncrypt(&t);
            (runOurs ? tOurs : tTheirs) += t;
            timed += t;
        }
        st.SetIterationTime(timed);
        if (!ok) {
            st.SkipWithError("an encryption failed");
            return;
        }
        oursFirst = !oursFirst;
    }
    const double calls = static_cast<double>(st.iterations());
    st.counters["ours_MiBps"] = calls / tOurs;
    st.counters["openssl_MiBps"] = calls / tTheirs;
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 2 *
                         static_cast<int64_t>(kDataLen));
}
BENCHMARK(AesCbcEncrypt1MiB)
    ->Name("AES-128-CBC C_Encrypt on 1 MiB")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

// Keeps each repetition's throughputs; prints the medians and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto ours = r.counters.find("ours_MiBps"), theirs = r.counters.find("openssl_MiBps");
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && ours != r.counters.end() &&
                theirs != r.counters.end()) {
                m_ours.push_back(ours->second.value);
                m_theirs.push_back(theirs->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio()
    {
        if (m_ours.empty())
            return;
        const double ours = Median(m_ours), theirs = Median(m_theirs);
        printf(
            "\nAES-128-CBC on 1 MiB: C_Encrypt %.1f MiB/s, OpenSSL EVP %.1f MiB/s, ratio %.2f "
            "(our throughput / OpenSSL's)\n",
            ours, theirs, ours / theirs);
    }

private:
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::vector<double> m_ours, m_theirs;
};

// The library, a session on the simulated token and an AES key in it.
bool SetUpToken()
{
    const std::string path = devsim::BuildDir() + "/lib/libZRBankQN.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    typedef CK_RV (*GetList)(CK_FUNCTION_LIST**);
    GetList getList = lib ? reinterpret_cast<GetList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (!getList || getList(&g_p11) != CKR_OK || g_p11->C_Initialize(nullptr) != CKR_OK) {
        fprintf(stderr, "cannot start %s: %s\n", path.c_str(),
                lib ? "C_Initialize failed" : dlerror());
        return false;
    }
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &no, 1},           {CKA_PRIVATE, &no, 1},
        {CKA_ENCRYPT, &yes, 1},        {CKA_VALUE, const_cast<unsigned char*>(kKey), sizeof kKey}};
    if (g_p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0 ||
        g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &g_session) != CKR_OK ||
        g_p11->C_CreateObject(g_session, tmpl, sizeof tmpl / sizeof tmpl[0], &g_key) != CKR_OK) {
        fprintf(stderr, "no session or key on the simulated token\n");
        return false;
    }
    for (size_t i = 0; i < g_data.size(); ++i)
        g_data[i] = static_cast<unsigned char>(i * 131 + (i >> 7));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    devsim::Daemon sim;
    if (!bench::StartToken(sim))
        return 1;
    if (!SetUpToken())
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    fflush(stdout);
    benchmark::Shutdown();
    g_p11->C_Finalize(nullptr);
    return 0;
}
