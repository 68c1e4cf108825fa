// Host cryptography and the first driver's token path side by side with
// their references in the same process: OpenSSL for the cryptography, the
// same bulk transfers sent raw for the token path. The two sides of an
// operation run in turns within one benchmark, in batches of about 20 us (the
// side going first alternates), so that a change of the machine's load hits
// both alike. After the runs it prints, for each operation, our throughput as
// a share of the reference's (medians of the repetitions). Run it isolated
// (the token simulator needs a private /tmp):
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

// One bulk transfer seen while recording, kept so it can be sent again in the same order, with the
// same endpoint, size and timeout.
struct Transfer {
    // True for usb_bulk_write and false for usb_bulk_read; this picks which real function Replay
    // calls.
    bool write;
    int ep;
    std::vector<char> bytes;  // written bytes, or room of a read
    int timeout;
    // The real call's return value. Replay fails as soon as a resent transfer returns anything
    // else, so a replay that drifts from the recorded exchange is caught.
    int result;
};

// Set only inside Record, so transfers made during setup or by the driver's own benchmark side are
// not kept.
bool g_recording = false;
// Filled only while g_recording is set. Record swaps it out, leaving it holding the caller's
// previous vector.
std::vector<Transfer> g_transfers;
// Only writes set it, and it stays set after recording, so every replay batch sends on the last
// device the driver wrote to.
usb_dev_handle* g_handle = nullptr;  // the driver's device, seen while recording

// Looks up the next definition of the symbol after this executable, so the wrappers below reach
// the library's functions instead of calling themselves.
template <class Fn>
Fn NextSymbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

typedef int (*BulkWrite)(usb_dev_handle*, int, const char*, int, int);
typedef int (*BulkRead)(usb_dev_handle*, int, char*, int, int);

BulkWrite RealWrite()
{
    // Looked up once, on the first call; later calls reuse the pointer.
    static BulkWrite fn = NextSymbol<BulkWrite>("usb_bulk_write");
    return fn;
}

BulkRead RealRead()
{
    static BulkRead fn = NextSymbol<BulkRead>("usb_bulk_read");
    return fn;
}

}  // namespace

// Shares usb_bulk_write's signature so the driver's writes land here. The real write runs first,
// and the transfer is recorded together with its result, failed writes included.
extern "C" int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    int r = RealWrite()(dev, ep, bytes, size, timeout);
    if (g_recording)
        g_handle = dev;
    // The written bytes are copied into the record, so replay does not depend on the driver's
    // buffer after the call.
    if (g_recording)
        g_transfers.push_back({true, ep, std::vector<char>(bytes, bytes + size), timeout, r});
    return r;
}

extern "C" int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    // The real read runs first, so the driver still gets its answer while recording.
    int r = RealRead()(dev, ep, bytes, size, timeout);
    // Only the read's size is kept, as a zero-filled buffer. Resending the read does not need the
    // answer's bytes, and replay reads into this buffer.
    if (g_recording)
        g_transfers.push_back(
            {false, ep, std::vector<char>(static_cast<size_t>(size)), timeout, r});
    return r;
}

namespace {

// ---------------------------------------------------------------------------
// Pairs of batches and the ratio table.

std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    // Deterministic bytes, so every run and both sides of an operation see the same input. For
    // seed 1: i=0 gives 17, i=1 gives 148, and i=32 gives (4192+17+1)&0xFF = 114.
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 5)) & 0xFF);
    return v;
}

// Shared, so a Side, its Batch and the other side can all hold one buffer by copying the pointer
// instead of the bytes.
typedef std::shared_ptr<std::vector<unsigned char>> Data;

Data MakeData(size_t n, unsigned seed)
{
    return std::make_shared<std::vector<unsigned char>>(Pattern(n, seed));
}

const unsigned char kKey16[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// The OpenSSL retail MAC copies its first 8 bytes; AES CBC uses all 16.
const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// OpenSSL's DES block type is not const-qualified.
const_DES_cblock* Block(const unsigned char* p)
{
    return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(p));
}

// The operation n times over; false when it failed.
typedef std::function<bool(size_t n)> Batch;
// Prepares one side (keys, contexts) and hands out its batch; an empty batch
// when the side cannot run.
typedef std::function<Batch()> Side;

// One registered operation: its name in the ratio table and a label for its reference side.
struct Op {
    std::string name;
    const char* reference;  // "openssl" or "raw"
};

// Kept in registration order. PrintRatios walks this list, so the table follows the order of the
// Add calls rather than the order the benchmarks ran.
std::vector<Op> g_ops;

typedef std::chrono::steady_clock Clock;

// Wall time of one batch of n calls on a steady clock; the batch's success is written to *ok.
double Seconds(const Batch& batch, size_t n, bool* ok)
{
    Clock::time_point t0 = Clock::now();
    *ok = batch(n);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Add(const std::string& name, const char* reference, Side ours, Side theirs)
{
    // The benchmark is registered as name + "/paired", and RatioReporter strips that suffix to
    // find this entry again.
    g_ops.push_back({name, reference});
    benchmark::RegisterBenchmark((name + "/paired").c_str(), [ours, theirs](benchmark::State& st) {
        // Both sides are prepared anew on every run of the benchmark, each repetition included,
        // ours first and before any timing starts.
        Batch a = ours(), b = theirs();
        if (!a || !b) {
            st.SkipWithError("a side cannot run here");
            return;
        }
        // Batches of about 20 us: long against the clock, short against the
        // load's changes.
        bool ok = true;
        // Calibration uses our side only. n doubles from 1 until one batch takes at least 20 us,
        // capped at 2^24 calls. At 3 us per call, n goes 1, 2, 4, 8 and stops at 8 (24 us). Both
        // sides then run n calls per batch, and the calibration time is not counted.
        size_t n = 1;
        while (ok && n < (size_t(1) << 24) && Seconds(a, n, &ok) < 20e-6)
            n *= 2;
        // Summed over every iteration of this run, then divided by iterations*n at the end.
        double tOurs = 0, tTheirs = 0;
        bool oursFirst = true;
        // Each iteration times one batch of each side, and the order flips every iteration. When
        // oursFirst is true, side 0 runs our batch; on the next iteration side 0 runs the
        // reference's.
        for (auto _ : st) {
            for (int side = 0; ok && side < 2; ++side) {
                const bool runOurs = (side == 0) == oursFirst;
                (runOurs ? tOurs : tTheirs) += Seconds(runOurs ? a : b, n, &ok);
            }
            // A failed batch ends the run, including a failure during calibration, which skips the
            // loop body at once. The run is then reported as an error instead of with counters.
            if (!ok)
                break;
            oursFirst = !oursFirst;
        }
        if (!ok) {
            st.SkipWithError("the operation failed");
            return;
        }
        // Gives nanoseconds per call. For example, 10 iterations with n = 8 totalling 400 us give
        // 400000 / 80 = 5000 ns.
        const double calls = static_cast<double>(st.iterations()) * n;
        st.counters["ours_ns"] = tOurs * 1e9 / calls;
        st.counters["ref_ns"] = tTheirs * 1e9 / calls;
    });
}

// Keeps every repetition's times per call; prints the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called with each benchmark's runs. Only plain repetition runs that carry both counters are
    // kept, one time per side per repetition, keyed by the name without "/paired". Aggregate rows
    // and failed runs are skipped, and the console output is still printed as usual.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        const std::string suffix = "/paired";
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0)
                continue;
            const std::string name = r.benchmark_name();
            auto ours = r.counters.find("ours_ns"), ref = r.counters.find("ref_ns");
            if (ours == r.counters.end() || ref == r.counters.end() || name.size() <= suffix.size())
                continue;
            // The key is the name up to the last "/paired", which matches the Op name passed to
            // Add.
            const std::string op = name.substr(0, name.rfind(suffix));
            m_ours[op].push_back(ours->second.value);
            m_ref[op].push_back(ref->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // A row is printed only for operations with both medians. Operations that were filtered out or
    // that errored have no times and are left out.
    void PrintRatios() const
    {
        std::printf("\n%-26s %14s %14s %10s %7s\n", "operation", "ours", "reference", "", "ratio");
        for (const Op& op : g_ops) {
            double ours = Median(m_ours, op.name), ref = Median(m_ref, op.name);
            if (ours <= 0 || ref <= 0)
                continue;  // filtered out, or failed (reported above)
            // Times are nanoseconds per call, printed in microseconds. The ratio is the
            // reference's time over ours, which equals our throughput over theirs: ours at 2 us
            // and the reference at 1 us give 0.50.
            std::printf("%-26s %11.3f us %11.3f us %10s %7.2f\n", op.name.c_str(), ours / 1000,
                        ref / 1000, op.reference, ref / ours);
        }
        std::printf("ratio: our throughput / the reference's (1.00 = as fast)\n");
    }

private:
    typedef std::map<std::string, std::vector<double>> Times;

    // Median of the kept repetitions, or 0 when there are none. With an even count it takes the
    // upper middle value, e.g. index 2 of 4; with the default three repetitions it takes index 1.
    static double Median(const Times& times, const std::string& op)
    {
        auto it = times.find(op);
        if (it == times.end() || it->second.empty())
            return 0;
        // Copied so that sorting leaves the stored times untouched; the method is static and works
        // on const maps.
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Nanoseconds per call for each operation, one entry per kept repetition; m_ref holds the
    // reference side's times the same way.
    Times m_ours;
    Times m_ref;
};

// ---------------------------------------------------------------------------
// DES: whole calls, key schedules included (the host functions take the key).

void AddDes()
{
    // Single DES up to its 128-byte limit; two-key triple DES up to 256.
    for (bool triple : {false, true}) {
        // Each mode runs at 16 bytes and at its largest size. The reference keys single DES from
        // the first 8 bytes of kKey16.
        for (size_t n : {size_t(16), size_t(triple ? 256 : 128)}) {
            Data in = MakeData(n, triple ? 2 : 1);
            Add(
                std::string(triple ? "des3_2key_ecb_" : "des_ecb_") + std::to_string(n) + "B",
                "openssl",
                [in, triple] {
                    // The output buffer is made once per preparation and overwritten by every
                    // call.
                    auto out = MakeData(in->size(), 0);
                    return Batch([in, out, triple](size_t count) {
                        const int len = static_cast<int>(in->size());
                        for (size_t i = 0; i < count; ++i) {
                            if (triple)
                                SoftDES_TripleEncryptECB(out->data(), in->data(), len, kKey16);
                            else
                                SoftDES_EncryptECB(out->data(), in->data(), len, kKey16);
                            // Keeps the compiler from dropping an encryption whose output is
                            // otherwise unused.
                            benchmark::DoNotOptimize(out->data());
                        }
                        return true;
                    });
                },
                [in, triple] {
                    auto out = MakeData(in->size(), 0);
                    return Batch([in, out, triple](size_t count) {
                        for (size_t i = 0; i < count; ++i) {
                            // Keys are scheduled inside the loop, so the reference pays for key
                            // setup on every call, as the host functions do.
                            DES_key_schedule k1, k2;
                            DES_set_key_unchecked(Block(kKey16), &k1);
                            if (triple)
                                DES_set_key_unchecked(Block(kKey16 + 8), &k2);
                            // ECB runs block by block, 8 bytes at a time; every size here is a
                            // multiple of 8.
                            for (size_t off = 0; off < in->size(); off += 8) {
                                DES_cblock* o = reinterpret_cast<DES_cblock*>(out->data() + off);
                                // Two-key triple DES: encrypt under k1, decrypt under k2, then
                                // encrypt under k1 again.
                                if (triple)
                                    DES_ecb3_encrypt(Block(in->data() + off), o, &k1, &k2, &k1,
                                                     DES_ENCRYPT);
                                else
                                    DES_ecb_encrypt(Block(in->data() + off), o, &k1, DES_ENCRYPT);
                            }
                            benchmark::DoNotOptimize(out->data());
                        }
                        return true;
                    });
                });
        }
    }
    // 255 is not a multiple of 8, so its padding adds a single byte.
    for (size_t n : {16, 255}) {
        Data in = MakeData(n, 3);
        Add(
            "retail_mac_" + std::to_string(n) + "B", "openssl",
            [in] {
                return Batch([in](size_t count) {
                    unsigned char mac[4];
                    for (size_t i = 0; i < count; ++i) {
                        SoftDES_RetailMAC(kKey16, kIv, in->data(), mac,
                                          static_cast<int>(in->size()));
                        benchmark::DoNotOptimize(mac);
                    }
                    return true;
                });
            },
            [in] {
                // Padding is done once at preparation, outside timing: 0x80, then zeros up to a
                // multiple of 8. So 16 bytes become 24, and 255 become 256.
                auto padded = std::make_shared<std::vector<unsigned char>>(*in);
                padded->push_back(0x80);
                while (padded->size() % 8)
                    padded->push_back(0);
                // Receives the CBC output, which the MAC does not use; only the last block, left
                // in iv, matters.
                auto chain = MakeData(padded->size(), 0);
                return Batch([padded, chain](size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        DES_key_schedule k1, k2;
                        DES_set_key_unchecked(Block(kKey16), &k1);
                        DES_set_key_unchecked(Block(kKey16 + 8), &k2);
                        DES_cblock iv;
                        std::memcpy(iv, kIv, 8);
                        // CBC under k1 leaves the last ciphertext block in iv. That block is then
                        // decrypted under k2 and encrypted again under k1, which is the retail
                        // MAC's closing step.
                        DES_ncbc_encrypt(padded->data(), chain->data(),
                                         static_cast<long>(padded->size()), &k1, &iv, DES_ENCRYPT);
                        DES_ecb_encrypt(&iv, &iv, &k2, DES_DECRYPT);
                        DES_ecb_encrypt(&iv, &iv, &k1, DES_ENCRYPT);
                        benchmark::DoNotOptimize(iv);
                    }
                    return true;
                });
            });
    }
}

// ---------------------------------------------------------------------------
// OpenSSL's side of the digests and ciphers.

// A digest fetched once and a context reused: OpenSSL at its fastest.
Side EvpDigest(const char* name, Data in)
{
    // Fetching and context creation happen at preparation. If the algorithm cannot be fetched, the
    // empty Batch makes Add skip the benchmark.
    return [name, in] {
        std::shared_ptr<EVP_MD> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
        std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!md || !ctx)
            return Batch();
        return Batch([md, ctx, in](size_t count) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            for (size_t i = 0; i < count; ++i) {
                // Re-initialising with the same digest resets the reused context before each call.
                EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
                EVP_DigestUpdate(ctx.get(), in->data(), in->size());
                EVP_DigestFinal_ex(ctx.get(), out, &len);
                benchmark::DoNotOptimize(out);
            }
            return true;
        });
    };
}

// A cipher keyed once, then the input enciphered per call.
Side EvpCipher(const char* name, const unsigned char* iv, Data in)
{
    return [name, iv, in] {
        std::shared_ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                           EVP_CIPHER_free);
        std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        // Keyed with kKey16 once; iv is nullptr for ECB modes.
        if (!cipher || !ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher.get(), kKey16, iv, nullptr))
            return Batch();
        // With padding off, EncryptUpdate handles whole blocks only. Every input given to
        // EvpCipher here is a multiple of 16 bytes.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        // The 16 spare bytes leave room for one block beyond the input.
        auto out = MakeData(in->size() + 16, 0);
        // The context is never re-initialised, so in CBC each call chains on from the previous
        // call's last block. The cost per call stays the same.
        return Batch([cipher, ctx, in, out](size_t count) {
            int len = 0;
            for (size_t i = 0; i < count; ++i) {
                EVP_EncryptUpdate(ctx.get(), out->data(), &len, in->data(),
                                  static_cast<int>(in->size()));
                benchmark::DoNotOptimize(out->data());
            }
            return true;
        });
    };
}

// ---------------------------------------------------------------------------
// SM3, SM4, SM2.

void AddSm()
{
    // 64 bytes is a single SM3 block; 16384 bytes is 256 blocks.
    for (size_t n : {64, 16384}) {
        Data in = MakeData(n, 4);
        Add(
            "sm3_" + std::to_string(n) + "B", "openssl",
            [in] {
                return Batch([in](size_t count) {
                    unsigned char out[32];
                    for (size_t i = 0; i < count; ++i) {
                        // A fresh context per call, matching EvpDigest's re-initialisation.
                        SM3_CTX c;
                        SM3_Init(&c, 256);
                        SM3_Update(&c, in->data(), in->size());
                        SM3_Final(&c, out);
                        benchmark::DoNotOptimize(out);
                    }
                    return true;
                });
            },
            EvpDigest("SM3", in));
    }

    for (size_t n : {16, 1024, 1048576}) {
        Data in = MakeData(n, 5);
        Add(
            "sm4_ecb_" + std::to_string(n) + "B", "openssl",
            [in] {
                // The deleter runs sm4_free before delete, once the last copy of the pointer held
                // by the Batch goes away.
                std::shared_ptr<sm4_context> c(new sm4_context, [](sm4_context* p) {
                    sm4_free(p);
                    delete p;
                });
                sm4_init(c.get());
                sm4_setkey_enc(c.get(), kKey16);
                auto out = MakeData(in->size(), 0);
                return Batch([c, in, out](size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        // Whole 16-byte blocks: 16 bytes are 1 block, and 1048576 bytes are 65536
                        // blocks.
                        sm4_crypt_ecb_blocks(c.get(), in->data(), out->data(), in->size() / 16);
                        benchmark::DoNotOptimize(out->data());
                    }
                    return true;
                });
            },
            EvpCipher("SM4-ECB", nullptr, in));
    }

    // Builds one SM2 key pair for both sides. OpenSSL generates it, and its private scalar and
    // encoded public point are loaded into an EC_KEY for the SM2EA functions.
    struct Sm2Keys {
        EVP_PKEY* pkey = nullptr;
        EC_KEY* key = nullptr;
        Sm2Keys()
        {
            pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
            BIGNUM* d = nullptr;
            // Room for an uncompressed point on a 256-bit curve: one prefix byte plus two 32-byte
            // coordinates.
            unsigned char pub[65];
            size_t pubLen = 0;
            key = EC_KEY_new_by_curve_name(NID_sm2);
            // Any failed step leaves key null, so our side returns an empty Batch. pkey may still
            // be set for the reference side.
            if (!pkey || !key || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 ||
                EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                                &pubLen) != 1 ||
                EC_KEY_oct2key(key, pub, pubLen, nullptr) != 1 ||
                EC_KEY_set_private_key(key, d) != 1) {
                EC_KEY_free(key);
                key = nullptr;
            }
            // BN_clear_free wipes the scalar's memory before freeing it.
            BN_clear_free(d);
        }
        ~Sm2Keys()
        {
            EC_KEY_free(key);
            EVP_PKEY_free(pkey);
        }
    };
    // Generated once at registration and shared by both operations and both of their sides.
    auto keys = std::make_shared<Sm2Keys>();
    Data msg = MakeData(32, 6);
    for (bool decrypt : {false, true}) {
        Add(
            decrypt ? "sm2_decrypt_32B" : "sm2_encrypt_32B", "openssl",
            [keys, msg, decrypt] {
                if (!keys->key)
                    return Batch();
                auto cipher = MakeData(msg->size() + 97, 0), out = MakeData(cipher->size(), 0);
                const int m = static_cast<int>(msg->size());
                // Encrypted once, outside timing. Its result c is passed to SM2EA_decrypt in the
                // place where SM2EA_encrypt takes the message length m.
                const int c = SM2EA_encrypt(m, msg->data(), cipher->data(), keys->key);
                return Batch([keys, msg, cipher, out, decrypt, m, c](size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        const int r = decrypt
                                          ? SM2EA_decrypt(c, cipher->data(), out->data(), keys->key)
                                          : SM2EA_encrypt(m, msg->data(), out->data(), keys->key);
                        // A zero result counts as failure and stops the batch.
                        if (r == 0)
                            return false;
                    }
                    return true;
                });
            },
            [keys, msg, decrypt] {
                // The context is built on the shared pkey. The encryption below both checks that
                // the reference can run and produces decrypt's ciphertext.
                std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(keys->pkey, nullptr),
                                                  EVP_PKEY_CTX_free);
                auto cipher = MakeData(msg->size() + 200, 0), out = MakeData(cipher->size(), 0);
                // Goes in as the room in cipher and comes out as the ciphertext's length, which
                // later serves as decrypt's input length.
                size_t clen = cipher->size();
                if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
                    EVP_PKEY_encrypt(ctx.get(), cipher->data(), &clen, msg->data(), msg->size()) !=
                        1 ||
                    (decrypt && EVP_PKEY_decrypt_init(ctx.get()) != 1))
                    return Batch();
                return Batch([ctx, msg, cipher, out, clen, decrypt](size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        // Reset on each call, because the EVP call takes the output room in len
                        // and writes back the length it produced.
                        size_t len = out->size();
                        const int r = decrypt ? EVP_PKEY_decrypt(ctx.get(), out->data(), &len,
                                                                 cipher->data(), clen)
                                              : EVP_PKEY_encrypt(ctx.get(), out->data(), &len,
                                                                 msg->data(), msg->size());
                        if (r != 1)
                            return false;
                    }
                    return true;
                });
            });
    }
}

// ---------------------------------------------------------------------------
// The digest, AES and RC4 objects.

template <class Obj>
Side DigestObj(Data in)
{
    // The object is created once per preparation and reused. Each call runs Init, Update and
    // Final, just as EvpDigest re-initialises its context.
    return [in] {
        auto obj = std::make_shared<Obj>();
        return Batch([obj, in](size_t count) {
            // Room for each digest used here, none longer than 32 bytes.
            CK_BYTE out[64];
            for (size_t i = 0; i < count; ++i) {
                obj->Init();
                obj->Update(in->data(), in->size());
                obj->Final(out);
                benchmark::DoNotOptimize(out);
            }
            return true;
        });
    };
}

void AddObjects()
{
    // Each digest object is paired with OpenSSL's digest of the same algorithm, on the same input.
    for (size_t n : {64, 16384}) {
        Data in = MakeData(n, 7);
        const std::string size = std::to_string(n) + "B";
        Add("obj_sha256_" + size, "openssl", DigestObj<CSHA256Obj>(in), EvpDigest("SHA256", in));
        Add("obj_sha1_" + size, "openssl", DigestObj<CSHA1Obj>(in), EvpDigest("SHA1", in));
        Add("obj_sm3_" + size, "openssl", DigestObj<CSM3Obj>(in), EvpDigest("SM3", in));
    }

    for (size_t n : {64, 4096}) {
        Data in = MakeData(n, 8);
        const std::string size = std::to_string(n) + "B";
        for (bool cbc : {false, true}) {
            Add(
                std::string("obj_aes128_") + (cbc ? "cbc_" : "ecb_") + size, "openssl",
                [in, cbc] {
                    // Keyed once per preparation with the 16-byte kKey16, the same key EvpCipher
                    // uses.
                    auto key = std::make_shared<CAESKeyObj>(0);
                    key->SetKey(kKey16, 16);
                    // The IV gets its own buffer, a copy of kIv, because cbc_Encrypt is handed a
                    // writable pointer.
                    auto out = MakeData(in->size(), 0), iv = MakeData(16, 0);
                    std::memcpy(iv->data(), kIv, 16);
                    return Batch([key, in, out, iv, cbc](size_t count) {
                        for (size_t i = 0; i < count; ++i) {
                            if (cbc)
                                key->cbc_Encrypt(in->data(), out->data(), in->size(), iv->data());
                            else
                                key->ecb_Encrypt(in->data(), out->data(), in->size());
                            benchmark::DoNotOptimize(out->data());
                        }
                        return true;
                    });
                },
                EvpCipher(cbc ? "AES-128-CBC" : "AES-128-ECB", cbc ? kIv : nullptr, in));
        }
        Add(
            "obj_rc4_" + size, "openssl",
            [in] {
                auto key = std::make_shared<CRC4KeyObj>(0);
                key->SetKey(kKey16, 16);
                auto out = MakeData(in->size(), 0);
                return Batch([key, in, out](size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        key->Crypt(in->data(), out->data(), in->size());
                        benchmark::DoNotOptimize(out->data());
                    }
                    return true;
                });
            },
            [in] {
                // The RC4_KEY state advances with each call, so successive calls continue one
                // keystream; the cost per byte is unchanged.
                auto key = std::make_shared<RC4_KEY>();
                RC4_set_key(key.get(), 16, kKey16);
                auto out = MakeData(in->size(), 0);
                return Batch([key, in, out](size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        RC4(key.get(), in->size(), in->data(), out->data());
                        benchmark::DoNotOptimize(out->data());
                    }
                    return true;
                });
            });
    }
}

// ---------------------------------------------------------------------------
// The first driver on the simulator, its channel on: one command through the
// driver against the same bulk transfers sent raw.

struct SimToken {
    // The simulator daemon; token is the driver's object, and it is null when Start failed.
    std::unique_ptr<devsim::Daemon> daemon;
    std::unique_ptr<Token7KAuto> token;

    // Brings up the simulator, plugs one device and connects the driver to it, ending with the
    // application directory selected. It returns false at the first step that fails, including
    // when devsim::kOnStandIn is false.
    bool Start()
    {
        if (!devsim::kOnStandIn)
            return false;
        usb_init();
        daemon.reset(new devsim::Daemon());
        if (!daemon->Up())
            return false;
        std::string id = daemon->Plug();
        // An empty id means no device was plugged, so no link name is requested.
        std::string link = id.empty() ? std::string() : daemon->LinkName(id);
        if (link.empty())
            return false;
        token.reset(new Token7KAuto(nullptr, link, false));
        // Both the connection and the directory selection must return CKR_OK. On false the token
        // object still exists, and Sim() discards it.
        return token->ConnectToken_Linux() == CKR_OK &&
               token->cmdSelectFile(devsim::kApplicationDir) == CKR_OK;
    }
};

// Created by the first Sim() call, when a token benchmark is prepared; main resets it after the
// runs.
std::unique_ptr<SimToken> g_sim;

// Started on first use; stopped at the end of main.
SimToken& Sim()
{
    // Start runs only once. On failure the token is dropped but g_sim stays set, so later calls do
    // not retry and every token benchmark is skipped.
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
    // Earlier transfers are discarded, so out receives exactly this call's transfers, in order.
    g_transfers.clear();
    g_recording = true;
    bool ok = call();
    g_recording = false;
    // The swap hands over the recording without copying.
    out->swap(g_transfers);
    return ok;
}

// Sends the recorded transfers again on the connection's device handle.
bool Replay(usb_dev_handle* dev, std::vector<Transfer>& transfers)
{
    // Transfers are resent in recorded order. Reads write into the recorded zero-filled buffers,
    // which is why the vector is not const.
    for (Transfer& t : transfers) {
        int r = t.write ? RealWrite()(dev, t.ep, t.bytes.data(), static_cast<int>(t.bytes.size()),
                                      t.timeout)
                        : RealRead()(dev, t.ep, t.bytes.data(), static_cast<int>(t.bytes.size()),
                                     t.timeout);
        // A differing result, such as a read returning another length, fails the replay.
        if (r != t.result)
            return false;
    }
    return true;
}

// Pairs one driver call with its own transfers. Our side runs the call through the driver each
// time; the reference records one call at preparation and then sends only its bulk transfers. The
// ratio therefore shows what the driver adds on top of the transfers themselves.
void TokenPair(const std::string& name, std::function<bool(Token7KAuto&)> call)
{
    Add(
        name, "raw",
        [call] {
            // Both sides use the single simulated token, so each side sees the state the other
            // side's calls left behind.
            Token7KAuto* token = Sim().token.get();
            if (!token)
                return Batch();
            return Batch([call, token](size_t count) {
                for (size_t i = 0; i < count; ++i)
                    if (!call(*token))
                        return false;
                return true;
            });
        },
        [call] {
            Token7KAuto* token = Sim().token.get();
            auto transfers = std::make_shared<std::vector<Transfer>>();
            // Recording runs the call once, outside timing. The call must succeed and must have
            // written to a device; otherwise the benchmark is skipped.
            if (!token || !Record([&] { return call(*token); }, transfers.get()) || !g_handle)
                return Batch();
            // g_handle is read when each batch runs, not captured at preparation.
            return Batch([transfers](size_t count) {
                for (size_t i = 0; i < count; ++i)
                    if (!Replay(g_handle, *transfers))
                        return false;
                return true;
            });
        });
}

void AddTokenPath()
{
    // A plain SELECT by file id, without secure messaging; only status 0x9000 counts as success.
    TokenPair("token_select_apdu", [](Token7KAuto& t) {
        static const CK_BYTE fid[2] = {0x20, 0x01};
        APDU apdu(0x00, 0xA4, 0x00, 0x00, sizeof fid, fid, 0);
        CK_BYTE answer[64];
        CK_ULONG len = sizeof answer;
        return t.Transmit(apdu, answer, &len, nullptr, 0, 0, 100000) == 0x9000;
    });
    // Secure messaging mode 1: a challenge, then the command with its retail
    // MAC. The key is not one the token knows: its refusal costs the same
    // transfers, and the host does all of its work.
    TokenPair("token_select_apdu_mac", [](Token7KAuto& t) {
        static const CK_BYTE fid[2] = {0x20, 0x01};
        APDU apdu(0x04, 0xA4, 0x00, 0x00, sizeof fid, fid, 0);
        CK_BYTE answer[64];
        CK_ULONG len = sizeof answer;
        uint16_t sw = t.Transmit(apdu, answer, &len, kKey16, 16, 1, 100000);
        // Any status word except these three passes, so the token's refusal of the unknown key
        // still counts as a completed call.
        return sw != CTokenBase::kSwExchangeFailed && sw != CTokenBase::kSwNoSecureForm &&
               sw != CTokenBase::kSwAnswerTooLong;
    });
    TokenPair("token_read_15000B", [](Token7KAuto& t) {
        // One static buffer, the size of the simulated public file, shared by every call,
        // including the call made while recording.
        static std::vector<CK_BYTE> buf(devsim::kSimPubFileSize);
        // Selects the file and then reads it whole from offset 0; the selection is part of each
        // measured call.
        return t.cmdSelectFile(0xA002) == CKR_OK &&
               t.cmdReadBinary(0xA002, buf.data(), 0, devsim::kSimPubFileSize) == CKR_OK;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    // argv is copied so a default flag can be appended without touching the original array.
    std::vector<char*> args(argv, argv + argc);
    // Medians of three by default.
    std::string reps = "--benchmark_repetitions=3";
    // A user-given --benchmark_repetitions wins, with or without a value; 23 is the length of that
    // prefix.
    bool hasReps = false;
    for (int i = 1; i < argc; ++i)
        hasReps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!hasReps)
        args.push_back(&reps[0]);
    // n counts the arguments without the terminating null pointer, as argc does.
    int n = static_cast<int>(args.size());
    // Ends the array with a null pointer, following the argv convention.
    args.push_back(nullptr);

    // Registration only; the token simulator starts later, when a token benchmark is first
    // prepared.
    AddDes();
    AddSm();
    AddObjects();
    AddTokenPath();

    // Parses the benchmark flags from args after registration, so the filter and repetition count
    // apply to every registered benchmark.
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after every run has been reported, from the medians collected by ReportRuns.
    reporter.PrintRatios();
    // The simulator and the token are released before the benchmark library shuts down.
    g_sim.reset();
    benchmark::Shutdown();
    return 0;
}
