// Host cryptography and the first driver's token path side by side with
// their references in the same process: OpenSSL for the cryptography, the
// same bulk transfers sent raw for the token path. After the runs it prints,
// for each operation, our throughput as a share of the reference's (medians
// of the repetitions). Run it isolated (the token simulator needs a private
// /tmp):
//   tests/isolate --keep . -- build/tests/bench/bench_speed
// Any Google Benchmark flag may be added, e.g. --benchmark_filter=sm3.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <usb.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SM2EA.h"
#include "SM3.h"
#include "SM4.h"
#include "SoftDES.h"
#include "obj_aes.h"
#include "obj_digest.h"
#include "obj_rc4.h"
#include "sim_harness.h"
#include "sim_token_fixture.h"
#include "token7kauto.h"

// ---------------------------------------------------------------------------
// Recording of the driver's bulk transfers, so that the same transfers can be
// sent again raw. The driver's calls bind to these; the stand-in's functions
// do the work.
namespace {

struct Transfer {
    bool write;
    int ep;
    std::vector<char> bytes;  // written bytes, or room of a read
    int timeout;
    int result;
};

bool g_recording = false;
std::vector<Transfer> g_transfers;
usb_dev_handle* g_handle = nullptr;  // the driver's device, seen while recording

template <class Fn>
Fn NextSymbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

typedef int (*BulkWrite)(usb_dev_handle*, int, const char*, int, int);
typedef int (*BulkRead)(usb_dev_handle*, int, char*, int, int);

BulkWrite RealWrite()
{
    static BulkWrite fn = NextSymbol<BulkWrite>("usb_bulk_write");
    return fn;
}

BulkRead RealRead()
{
    static BulkRead fn = NextSymbol<BulkRead>("usb_bulk_read");
    return fn;
}

}  // namespace

extern "C" int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    int r = RealWrite()(dev, ep, bytes, size, timeout);
    if (g_recording)
        g_handle = dev;
    if (g_recording)
        g_transfers.push_back({true, ep, std::vector<char>(bytes, bytes + size), timeout, r});
    return r;
}

extern "C" int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    int r = RealRead()(dev, ep, bytes, size, timeout);
    if (g_recording)
        g_transfers.push_back({false, ep, std::vector<char>(static_cast<size_t>(size)), timeout, r});
    return r;
}

namespace {

// ---------------------------------------------------------------------------
// Pairs of benchmarks and the ratio table.

std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 5)) & 0xFF);
    return v;
}

const unsigned char kKey16[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kKey24[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                  0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
// OpenSSL's DES block type is not const-qualified.
const_DES_cblock* Block(const unsigned char* p)
{
    return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(p));
}

const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// One operation: our code and the reference, each an iteration body.
struct Pair {
    std::string name;
    size_t bytes;
    std::function<void(benchmark::State&)> ours;
    std::function<void(benchmark::State&)> reference;
    const char* referenceName;
};

std::vector<std::string> g_order;

void Add(const Pair& p)
{
    g_order.push_back(p.name);
    for (int side = 0; side < 2; ++side) {
        std::string name = p.name + (side == 0 ? "/ours" : std::string("/") + p.referenceName);
        auto body = side == 0 ? p.ours : p.reference;
        size_t bytes = p.bytes;
        benchmark::RegisterBenchmark(name.c_str(), [body, bytes](benchmark::State& state) {
            body(state);
            if (bytes)
                state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
        });
    }
}

// Keeps every repetition's time per iteration; prints the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0)
                continue;
            const std::string name = r.benchmark_name();
            const std::string paired = "/paired";
            auto ours = r.counters.find("ours_ns"), raw = r.counters.find("raw_ns");
            if (name.size() > paired.size() && name.compare(name.size() - paired.size(), paired.size(), paired) == 0 &&
                ours != r.counters.end() && raw != r.counters.end()) {
                const std::string op = name.substr(0, name.size() - paired.size());
                m_times[op + "/ours"].push_back(ours->second.value);
                m_times[op + "/raw"].push_back(raw->second.value);
            } else {
                m_times[name].push_back(r.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        std::printf("\n%-34s %14s %14s %8s\n", "operation", "ours", "reference", "ratio");
        for (const std::string& op : g_order) {
            double ours = Median(op + "/ours");
            double ref = Median(op + "/openssl");
            if (ref <= 0)
                ref = Median(op + "/raw");
            if (ours <= 0 || ref <= 0)
                continue;  // filtered out, or failed (reported above)
            std::printf("%-34s %11.3f us %11.3f us %8.2f\n", op.c_str(), ours / 1000, ref / 1000, ref / ours);
        }
        std::printf("ratio: our throughput / the reference's (1.00 = as fast)\n");
    }

private:
    double Median(const std::string& name) const
    {
        auto it = m_times.find(name);
        if (it == m_times.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::map<std::string, std::vector<double>> m_times;
};

// ---------------------------------------------------------------------------
// DES: whole calls, key schedules included (the host functions take the key).

void AddDes()
{
    // Single DES up to its 128-byte limit; two-key triple DES up to 256.
    for (bool triple : {false, true}) {
        for (size_t n : {size_t(16), size_t(triple ? 256 : 128)}) {
            auto in = std::make_shared<std::vector<unsigned char>>(Pattern(n, triple ? 2 : 1));
            Add({std::string(triple ? "des3_2key_ecb_" : "des_ecb_") + std::to_string(n) + "B", n,
                 [in, triple](benchmark::State& st) {
                     std::vector<unsigned char> out(in->size());
                     const int len = static_cast<int>(in->size());
                     for (auto _ : st) {
                         if (triple)
                             SoftDES_TripleEncryptECB(out.data(), in->data(), len, kKey16);
                         else
                             SoftDES_EncryptECB(out.data(), in->data(), len, kKey16);
                         benchmark::DoNotOptimize(out.data());
                     }
                 },
                 [in, triple](benchmark::State& st) {
                     std::vector<unsigned char> out(in->size());
                     for (auto _ : st) {
                         DES_key_schedule k1, k2;
                         DES_set_key_unchecked(Block(kKey16), &k1);
                         if (triple)
                             DES_set_key_unchecked(Block(kKey16 + 8), &k2);
                         for (size_t i = 0; i < in->size(); i += 8) {
                             DES_cblock* o = reinterpret_cast<DES_cblock*>(out.data() + i);
                             if (triple)
                                 DES_ecb3_encrypt(Block(in->data() + i), o, &k1, &k2, &k1, DES_ENCRYPT);
                             else
                                 DES_ecb_encrypt(Block(in->data() + i), o, &k1, DES_ENCRYPT);
                         }
                         benchmark::DoNotOptimize(out.data());
                     }
                 },
                 "openssl"});
        }
    }
    for (size_t n : {16, 255}) {
        auto in = std::make_shared<std::vector<unsigned char>>(Pattern(n, 3));
        Add({"retail_mac_" + std::to_string(n) + "B", n,
             [in](benchmark::State& st) {
                 unsigned char mac[4];
                 for (auto _ : st) {
                     SoftDES_RetailMAC(kKey16, kIv, in->data(), mac, static_cast<int>(in->size()));
                     benchmark::DoNotOptimize(mac);
                 }
             },
             [in](benchmark::State& st) {
                 std::vector<unsigned char> padded(*in), chain(in->size() + 8);
                 padded.push_back(0x80);
                 while (padded.size() % 8)
                     padded.push_back(0);
                 for (auto _ : st) {
                     DES_key_schedule k1, k2;
                     DES_set_key_unchecked(Block(kKey16), &k1);
                     DES_set_key_unchecked(Block(kKey16 + 8), &k2);
                     DES_cblock iv;
                     std::memcpy(iv, kIv, 8);
                     DES_ncbc_encrypt(padded.data(), chain.data(), static_cast<long>(padded.size()), &k1, &iv,
                                      DES_ENCRYPT);
                     DES_ecb_encrypt(&iv, &iv, &k2, DES_DECRYPT);
                     DES_ecb_encrypt(&iv, &iv, &k1, DES_ENCRYPT);
                     benchmark::DoNotOptimize(iv);
                 }
             },
             "openssl"});
    }
}

// ---------------------------------------------------------------------------
// SM3, SM4, SM2.

const EVP_MD* FetchedMd(const char* name)
{
    static std::map<std::string, EVP_MD*> mds;
    EVP_MD*& md = mds[name];
    if (!md)
        md = EVP_MD_fetch(nullptr, name, nullptr);
    return md;
}

void EvpDigestLoop(benchmark::State& st, const char* name, const std::vector<unsigned char>& in)
{
    const EVP_MD* md = FetchedMd(name);
    if (!md) {
        st.SkipWithError("digest not available");
        return;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : st) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
}

// OpenSSL's cipher keyed once, then the input enciphered per iteration.
void EvpCipherLoop(benchmark::State& st, const char* name, const unsigned char* iv,
                   const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(in.size() + 16);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx || !EVP_EncryptInit_ex2(ctx, cipher, kKey16, iv, nullptr)) {
        st.SkipWithError("cipher not available");
    } else {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        for (auto _ : st) {
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void AddSm()
{
    for (size_t n : {64, 16384}) {
        auto in = std::make_shared<std::vector<unsigned char>>(Pattern(n, 4));
        Add({"sm3_" + std::to_string(n) + "B", n,
             [in](benchmark::State& st) {
                 unsigned char out[32];
                 for (auto _ : st) {
                     SM3_CTX c;
                     SM3_Init(&c, 256);
                     SM3_Update(&c, in->data(), in->size());
                     SM3_Final(&c, out);
                     benchmark::DoNotOptimize(out);
                 }
             },
             [in](benchmark::State& st) { EvpDigestLoop(st, "SM3", *in); }, "openssl"});
    }

    for (size_t n : {16, 1024}) {
        auto in = std::make_shared<std::vector<unsigned char>>(Pattern(n, 5));
        Add({"sm4_ecb_" + std::to_string(n) + "B", n,
             [in](benchmark::State& st) {
                 std::vector<unsigned char> out(in->size());
                 sm4_context c;
                 sm4_init(&c);
                 sm4_setkey_enc(&c, kKey16);
                 for (auto _ : st) {
                     for (size_t i = 0; i < in->size(); i += 16)
                         sm4_crypt_ecb(&c, in->data() + i, out.data() + i);
                     benchmark::DoNotOptimize(out.data());
                 }
                 sm4_free(&c);
             },
             [in](benchmark::State& st) { EvpCipherLoop(st, "SM4-ECB", nullptr, *in); },
             "openssl"});
    }

    struct Sm2Keys {
        EVP_PKEY* pkey = nullptr;
        EC_KEY* key = nullptr;
        Sm2Keys()
        {
            pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
            BIGNUM* d = nullptr;
            unsigned char pub[65];
            size_t pubLen = 0;
            key = EC_KEY_new_by_curve_name(NID_sm2);
            if (!pkey || !key || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 ||
                EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubLen) != 1 ||
                EC_KEY_oct2key(key, pub, pubLen, nullptr) != 1 || EC_KEY_set_private_key(key, d) != 1) {
                EC_KEY_free(key);
                key = nullptr;
            }
            BN_clear_free(d);
        }
        ~Sm2Keys()
        {
            EC_KEY_free(key);
            EVP_PKEY_free(pkey);
        }
    };
    auto keys = std::make_shared<Sm2Keys>();
    auto msg = std::make_shared<std::vector<unsigned char>>(Pattern(32, 6));
    Add({"sm2_encrypt_32B", 0,
         [keys, msg](benchmark::State& st) {
             std::vector<unsigned char> out(msg->size() + 97);
             for (auto _ : st) {
                 if (SM2EA_encrypt(static_cast<int>(msg->size()), msg->data(), out.data(), keys->key) == 0) {
                     st.SkipWithError("encryption failed");
                     break;
                 }
             }
         },
         [keys, msg](benchmark::State& st) {
             EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys->pkey, nullptr);
             std::vector<unsigned char> out(msg->size() + 200);
             EVP_PKEY_encrypt_init(ctx);
             for (auto _ : st) {
                 size_t len = out.size();
                 if (EVP_PKEY_encrypt(ctx, out.data(), &len, msg->data(), msg->size()) != 1) {
                     st.SkipWithError("encryption failed");
                     break;
                 }
             }
             EVP_PKEY_CTX_free(ctx);
         },
         "openssl"});
    Add({"sm2_decrypt_32B", 0,
         [keys, msg](benchmark::State& st) {
             std::vector<unsigned char> cipher(msg->size() + 97), out(cipher.size());
             int c = SM2EA_encrypt(static_cast<int>(msg->size()), msg->data(), cipher.data(), keys->key);
             for (auto _ : st) {
                 if (SM2EA_decrypt(c, cipher.data(), out.data(), keys->key) == 0) {
                     st.SkipWithError("decryption failed");
                     break;
                 }
             }
         },
         [keys, msg](benchmark::State& st) {
             EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys->pkey, nullptr);
             std::vector<unsigned char> cipher(msg->size() + 200), out(cipher.size());
             size_t clen = cipher.size();
             EVP_PKEY_encrypt_init(ctx);
             EVP_PKEY_encrypt(ctx, cipher.data(), &clen, msg->data(), msg->size());
             EVP_PKEY_decrypt_init(ctx);
             for (auto _ : st) {
                 size_t len = out.size();
                 if (EVP_PKEY_decrypt(ctx, out.data(), &len, cipher.data(), clen) != 1) {
                     st.SkipWithError("decryption failed");
                     break;
                 }
             }
             EVP_PKEY_CTX_free(ctx);
         },
         "openssl"});
}

// ---------------------------------------------------------------------------
// The digest, AES and RC4 objects.

template <class Obj>
void DigestObjLoop(benchmark::State& st, const std::vector<unsigned char>& in)
{
    Obj obj;
    CK_BYTE out[64];
    for (auto _ : st) {
        obj.Init();
        obj.Update(in.data(), in.size());
        obj.Final(out);
        benchmark::DoNotOptimize(out);
    }
}

void AddObjects()
{
    for (size_t n : {64, 16384}) {
        auto in = std::make_shared<std::vector<unsigned char>>(Pattern(n, 7));
        const std::string size = std::to_string(n) + "B";
        Add({"obj_sha256_" + size, n, [in](benchmark::State& st) { DigestObjLoop<CSHA256Obj>(st, *in); },
             [in](benchmark::State& st) { EvpDigestLoop(st, "SHA256", *in); }, "openssl"});
        Add({"obj_sha1_" + size, n, [in](benchmark::State& st) { DigestObjLoop<CSHA1Obj>(st, *in); },
             [in](benchmark::State& st) { EvpDigestLoop(st, "SHA1", *in); }, "openssl"});
        Add({"obj_sm3_" + size, n, [in](benchmark::State& st) { DigestObjLoop<CSM3Obj>(st, *in); },
             [in](benchmark::State& st) { EvpDigestLoop(st, "SM3", *in); }, "openssl"});
    }

    for (size_t n : {64, 4096}) {
        auto in = std::make_shared<std::vector<unsigned char>>(Pattern(n, 8));
        const std::string size = std::to_string(n) + "B";
        for (bool cbc : {false, true}) {
            Add({std::string("obj_aes128_") + (cbc ? "cbc_" : "ecb_") + size, n,
                 [in, cbc](benchmark::State& st) {
                     CAESKeyObj key(0);
                     key.SetKey(kKey16, 16);
                     std::vector<unsigned char> out(in->size());
                     unsigned char iv[16];
                     std::memcpy(iv, kIv, 16);
                     for (auto _ : st) {
                         if (cbc)
                             key.cbc_Encrypt(in->data(), out.data(), in->size(), iv);
                         else
                             key.ecb_Encrypt(in->data(), out.data(), in->size());
                         benchmark::DoNotOptimize(out.data());
                     }
                 },
                 [in, cbc](benchmark::State& st) {
                     EvpCipherLoop(st, cbc ? "AES-128-CBC" : "AES-128-ECB", cbc ? kIv : nullptr, *in);
                 },
                 "openssl"});
        }
        Add({"obj_rc4_" + size, n,
             [in](benchmark::State& st) {
                 CRC4KeyObj key(0);
                 key.SetKey(kKey16, 16);
                 std::vector<unsigned char> out(in->size());
                 for (auto _ : st) {
                     key.Crypt(in->data(), out.data(), in->size());
                     benchmark::DoNotOptimize(out.data());
                 }
             },
             [in](benchmark::State& st) {
                 RC4_KEY key;
                 RC4_set_key(&key, 16, kKey16);
                 std::vector<unsigned char> out(in->size());
                 for (auto _ : st) {
                     RC4(&key, in->size(), in->data(), out.data());
                     benchmark::DoNotOptimize(out.data());
                 }
             },
             "openssl"});
    }
}

// ---------------------------------------------------------------------------
// The first driver on the simulator, its channel on: one command through the
// driver against the same bulk transfers sent raw.

struct SimToken {
    std::unique_ptr<devsim::Daemon> daemon;
    std::unique_ptr<Token7KAuto> token;

    bool Start()
    {
        if (!devsim::kOnStandIn)
            return false;
        usb_init();
        daemon.reset(new devsim::Daemon());
        if (!daemon->Up())
            return false;
        std::string id = daemon->Plug();
        std::string link = id.empty() ? std::string() : daemon->LinkName(id);
        if (link.empty())
            return false;
        token.reset(new Token7KAuto(nullptr, link, false));
        return token->ConnectToken_Linux() == CKR_OK && token->cmdSelectFile(devsim::kApplicationDir) == CKR_OK;
    }
};

std::unique_ptr<SimToken> g_sim;

// Started on first use; stopped at the end of main.
SimToken& Sim()
{
    if (!g_sim) {
        g_sim.reset(new SimToken);
        if (!g_sim->Start())
            g_sim->token.reset();
    }
    return *g_sim;
}

// The transfers of one call, recorded; false when the call failed.
bool Record(const std::function<bool()>& call, std::vector<Transfer>* out)
{
    g_transfers.clear();
    g_recording = true;
    bool ok = call();
    g_recording = false;
    out->swap(g_transfers);
    return ok;
}

// Sends the recorded transfers again on the connection's device handle.
bool Replay(usb_dev_handle* dev, std::vector<Transfer>& transfers)
{
    for (Transfer& t : transfers) {
        int r = t.write ? RealWrite()(dev, t.ep, t.bytes.data(), static_cast<int>(t.bytes.size()), t.timeout)
                        : RealRead()(dev, t.ep, t.bytes.data(), static_cast<int>(t.bytes.size()), t.timeout);
        if (r != t.result)
            return false;
    }
    return true;
}

double ThreadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The simulator's answers take longer the busier the machine is, so the two
// sides are measured in turns within one benchmark (which one goes first
// alternates); the counters carry each side's mean time per call.
void TokenPair(const std::string& name, size_t bytes, std::function<bool(Token7KAuto&)> call)
{
    g_order.push_back(name);
    benchmark::RegisterBenchmark((name + "/paired").c_str(), [call, bytes](benchmark::State& st) {
        SimToken& sim = Sim();
        if (!sim.token) {
            st.SkipWithError("the token simulator is not reachable");
            return;
        }
        std::vector<Transfer> transfers;
        if (!Record([&] { return call(*sim.token); }, &transfers) || !g_handle) {
            st.SkipWithError("the command failed");
            return;
        }
        typedef std::chrono::steady_clock Clock;
        Clock::duration ours{}, raw{};
        double oursCpu = 0, rawCpu = 0;
        bool oursFirst = true;
        for (auto _ : st) {
            for (int side = 0; side < 2; ++side) {
                const bool runOurs = (side == 0) == oursFirst;
                double c0 = ThreadCpuNs();
                Clock::time_point t0 = Clock::now();
                bool ok = runOurs ? call(*sim.token) : Replay(g_handle, transfers);
                (runOurs ? ours : raw) += Clock::now() - t0;
                (runOurs ? oursCpu : rawCpu) += ThreadCpuNs() - c0;
                if (!ok) {
                    st.SkipWithError(runOurs ? "the command failed"
                                             : "a raw transfer differed from the recorded one");
                    return;
                }
            }
            oursFirst = !oursFirst;
        }
        const double n = static_cast<double>(st.iterations());
        st.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours).count() / n;
        st.counters["raw_ns"] = std::chrono::duration<double, std::nano>(raw).count() / n;
        // Processor time of this thread: the host-side work, transfers' system calls included.
        st.counters["ours_cpu_ns"] = oursCpu / n;
        st.counters["raw_cpu_ns"] = rawCpu / n;
        if (bytes)
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
    });
}

void AddTokenPath()
{
    TokenPair("token_select_apdu", 0, [](Token7KAuto& t) {
        static const CK_BYTE fid[2] = {0x20, 0x01};
        APDU apdu(0x00, 0xA4, 0x00, 0x00, sizeof fid, fid, 0);
        CK_BYTE answer[64];
        CK_ULONG len = sizeof answer;
        return t.Transmit(apdu, answer, &len, nullptr, 0, 0, 100000) == 0x9000;
    });
    // Secure messaging mode 1: a challenge, then the command with its retail
    // MAC. The key is not one the token knows: its refusal costs the same
    // transfers, and the host does all of its work.
    TokenPair("token_select_apdu_mac", 0, [](Token7KAuto& t) {
        static const CK_BYTE fid[2] = {0x20, 0x01};
        APDU apdu(0x04, 0xA4, 0x00, 0x00, sizeof fid, fid, 0);
        CK_BYTE answer[64];
        CK_ULONG len = sizeof answer;
        uint16_t sw = t.Transmit(apdu, answer, &len, kKey16, 16, 1, 100000);
        return sw != CTokenBase::kSwExchangeFailed && sw != CTokenBase::kSwNoSecureForm &&
               sw != CTokenBase::kSwAnswerTooLong;
    });
    TokenPair("token_read_15000B", devsim::kSimPubFileSize, [](Token7KAuto& t) {
        static std::vector<CK_BYTE> buf(devsim::kSimPubFileSize);
        return t.cmdSelectFile(0xA002) == CKR_OK &&
               t.cmdReadBinary(0xA002, buf.data(), 0, devsim::kSimPubFileSize) == CKR_OK;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    // Medians of three by default, the two sides interleaved.
    std::string reps = "--benchmark_repetitions=3";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool hasReps = false;
    for (int i = 1; i < argc; ++i)
        hasReps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!hasReps) {
        args.push_back(&reps[0]);
        args.push_back(&interleave[0]);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);

    AddDes();
    AddSm();
    AddObjects();
    AddTokenPath();

    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    g_sim.reset();
    benchmark::Shutdown();
    return 0;
}
