// Session keys and block ciphers through the SKF functions against the
// simulator, both families: the device authentication a standard caller runs,
// SM4 against OpenSSL, SM1 and SSF33 on the token against the simulator's
// documented stand-ins, the fixed key of SKF_ImportSessionKey against
// OpenSSL's triple-DES, and the argument rules.
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "skf_sim.h"
#include "zr_build_settings.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

using Bytes = std::vector<unsigned char>;

const uintptr_t kFixedHandle = 0xCFBADB63;

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(seed + i * 29);
    return out;
}

Bytes Ossl(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    const bool ok =
        cipher && ctx &&
        EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0,
                           nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << name;
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// The simulator's stand-ins for the token ciphers (sim/README.md): AES-128
// for SSF33 and SM4 for SCB2 (SM1 here), keyed with the first 16 bytes of
// SHA-256 of the label followed by the key.
Bytes StandIn(bool ssf33, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
              bool pad)
{
    const std::string label = ssf33 ? "SSF33 stand-in" : "SCB2 stand-in";
    Bytes seed = Cat(Bytes(label.begin(), label.end()), key);
    Bytes digest(32);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(seed.data(), seed.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
    digest.resize(16);
    const char* name =
        ssf33 ? (cbc ? "AES-128-CBC" : "AES-128-ECB") : (cbc ? "SM4-CBC" : "SM4-ECB");
    return Ossl(name, digest, iv, in, enc, pad);
}

BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding)
{
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    if (!iv.empty())
        memcpy(p.IV, iv.data(), std::min<size_t>(iv.size(), sizeof p.IV));
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding;
    return p;
}

HANDLE Fixed() { return reinterpret_cast<HANDLE>(kFixedHandle); }

Bytes FixedKey()
{
    return Bytes(zr_settings::kSkfFixedSessionKey, zr_settings::kSkfFixedSessionKey + 24);
}

class SkfCipher : public FamilyTest {
protected:
    HANDLE Key(ULONG alg, const Bytes& value)
    {
        HANDLE key = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(value.data()), alg, &key), SAR_OK)
            << std::hex << alg;
        return key;
    }

    // Single-part encryption, after its initialisation.
    Bytes Encrypt(HANDLE key, const BLOCKCIPHERPARAM& p, Bytes in)
    {
        EXPECT_EQ(SKF_EncryptInit(key, p), SAR_OK);
        ULONG len = 0;
        EXPECT_EQ(SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), nullptr, &len),
                  SAR_OK);
        Bytes out(len + 16);
        len = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &len),
                  SAR_OK);
        out.resize(len);
        return out;
    }

    Bytes Decrypt(HANDLE key, const BLOCKCIPHERPARAM& p, Bytes in)
    {
        EXPECT_EQ(SKF_DecryptInit(key, p), SAR_OK);
        Bytes out(in.size() + 16);
        ULONG len = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_Decrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &len),
                  SAR_OK);
        out.resize(len);
        return out;
    }

    // Multi-part, in pieces of 5, 11, 16 and the rest, then the final call.
    Bytes Pieces(HANDLE key, const BLOCKCIPHERPARAM& p, Bytes in, bool enc)
    {
        EXPECT_EQ(enc ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p), SAR_OK);
        Bytes out;
        const size_t steps[] = {5, 11, 16, in.size()};
        size_t at = 0;
        for (size_t step : steps) {
            const size_t n = std::min(step, in.size() - at);
            if (n == 0)
                continue;
            Bytes piece(n + 32);
            ULONG len = static_cast<ULONG>(piece.size());
            BYTE* src = in.data() + at;
            EXPECT_EQ(enc ? SKF_EncryptUpdate(key, src, static_cast<ULONG>(n), piece.data(), &len)
                          : SKF_DecryptUpdate(key, src, static_cast<ULONG>(n), piece.data(), &len),
                      SAR_OK);
            out.insert(out.end(), piece.begin(), piece.begin() + len);
            at += n;
        }
        Bytes last(32);
        ULONG len = static_cast<ULONG>(last.size());
        EXPECT_EQ(enc ? SKF_EncryptFinal(key, last.data(), &len)
                      : SKF_DecryptFinal(key, last.data(), &len),
                  SAR_OK);
        out.insert(out.end(), last.begin(), last.begin() + len);
        return out;
    }

    // An output room for calls whose output the test does not read.
    ULONG* Room()
    {
        scratchLen = static_cast<ULONG>(scratch.size());
        return &scratchLen;
    }
    Bytes scratch = Bytes(64);
    ULONG scratchLen = 0;

    // One block through the running operation's Update of that direction.
    ULONG UpdateBlock(HANDLE key, bool encrypt)
    {
        Bytes block(16, 4), out(64);
        ULONG len = static_cast<ULONG>(out.size());
        return encrypt ? SKF_EncryptUpdate(key, block.data(), 16, out.data(), &len)
                       : SKF_DecryptUpdate(key, block.data(), 16, out.data(), &len);
    }

    // Every form of one algorithm against its oracle, both ways.
    template <class Oracle>
    void CheckAlgorithm(ULONG alg, bool cbc, Oracle oracle)
    {
        const Bytes value = Pattern(16, alg);
        HANDLE key = Key(alg, value);
        ASSERT_NE(key, nullptr);
        const Bytes iv = cbc ? Pattern(16, 0x77) : Bytes();
        for (ULONG padding : {0u, 1u}) {
            for (size_t n : {size_t(16), size_t(48), size_t(37), size_t(0)}) {
                if (padding == 0 && n % 16 != 0)
                    continue;
                SCOPED_TRACE(::testing::Message()
                             << std::hex << alg << " padding " << padding << " n " << n);
                const Bytes data = Pattern(n, 3);
                const Bytes want = oracle(value, iv, data, true, padding == 1);
                const BLOCKCIPHERPARAM p = Param(iv, padding);
                if (n != 0) {
                    EXPECT_EQ(Encrypt(key, p, data), want);
                    EXPECT_EQ(Decrypt(key, p, want), data);
                }
                EXPECT_EQ(Pieces(key, p, data, true), want);
                EXPECT_EQ(Pieces(key, p, want, false), data);
            }
        }
    }
};

SKF_FAMILY_TESTS(SkfCipher);

// What a standard caller does to open the device: a random challenge,
// SKF_SetSymmKey with the algorithm DEVINFO names, ECB encryption and
// SKF_DevAuth with the result.
TEST_P(SkfCipher, DeviceAuthenticationSequence)
{
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    const ULONG authAlg = info.DevAuthAlgId;  // a packed field: copied, not bound
    ASSERT_EQ(authAlg, static_cast<ULONG>(SGD_SM4_ECB));
    Bytes challenge(16, 0);
    ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), SAR_OK);
    const Bytes authKey = {'1', '2', '3', '4', '5', '6', '7', '8',
                           '1', '2', '3', '4', '5', '6', '7', '8'};
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(authKey.data()), authAlg, &key), SAR_OK);
    ASSERT_NE(key, nullptr);
    BLOCKCIPHERPARAM p = Param(Bytes(), 0);
    ASSERT_EQ(SKF_EncryptInit(key, p), SAR_OK);
    BYTE auth[16];
    ULONG len = sizeof auth;
    ASSERT_EQ(SKF_Encrypt(key, challenge.data(), 16, auth, &len), SAR_OK);
    ASSERT_EQ(len, 16u);
    EXPECT_EQ(Bytes(auth, auth + 16), Ossl("SM4-ECB", authKey, Bytes(), challenge, true, false));
    EXPECT_EQ(SKF_DevAuth(dev, auth, len), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
}

// SM4 runs on the host with our SM4: every mode and padding against
// OpenSSL, single-part and in pieces (the chain carries across them).
TEST_P(SkfCipher, Sm4AgainstOpenSsl)
{
    auto sm4 = [](bool cbc) {
        return [cbc](const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
            return Ossl(cbc ? "SM4-CBC" : "SM4-ECB", key, iv, in, enc, pad);
        };
    };
    CheckAlgorithm(SGD_SM4_ECB, false, sm4(false));
    CheckAlgorithm(SGD_SM4_CBC, true, sm4(true));
    CheckAlgorithm(SGD_SM4_MAC, true, sm4(true));
}

// SM1 runs on the token (its SCB2 cipher): against the simulator's stand-in.
TEST_P(SkfCipher, Sm1OnTheToken)
{
    auto sm1 = [](bool cbc) {
        return [cbc](const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
            return StandIn(false, cbc, key, iv, in, enc, pad);
        };
    };
    CheckAlgorithm(SGD_SM1_ECB, false, sm1(false));
    CheckAlgorithm(SGD_SM1_CBC, true, sm1(true));
}

// SSF33 runs on the token where it offers the cipher (the first family);
// the second family has none, and the key cannot be made.
TEST_P(SkfCipher, Ssf33OnTheToken)
{
    const Bytes value = Pattern(16, 0x33);
    HANDLE key = reinterpret_cast<HANDLE>(0x5A5A);
    if (Family35()) {
        EXPECT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(value.data()), SGD_SSF33_CBC, &key),
                  SAR_FAIL);
        EXPECT_EQ(key, nullptr);
        return;
    }
    key = Key(SGD_SSF33_CBC, value);
    const Bytes iv = Pattern(16, 0x44);
    for (ULONG padding : {0u, 1u}) {
        const Bytes data = Pattern(padding ? 21 : 32, 9);
        const Bytes want = StandIn(true, true, value, iv, data, true, padding == 1);
        EXPECT_EQ(Encrypt(key, Param(iv, padding), data), want);
        EXPECT_EQ(Decrypt(key, Param(iv, padding), want), data);
        EXPECT_EQ(Pieces(key, Param(iv, padding), data, true), want);
    }
    key = Key(SGD_SSF33_ECB, value);
    const Bytes data = Pattern(32, 1);
    EXPECT_EQ(Encrypt(key, Param(Bytes(), 0), data),
              StandIn(true, false, value, Bytes(), data, true, false));
}

TEST_P(SkfCipher, KeyAndInitialisationRules)
{
    const Bytes value = Pattern(16, 1);
    HANDLE key = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(nullptr, const_cast<BYTE*>(value.data()), SGD_SM4_ECB, &key),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_SetSymmKey(dev, nullptr, SGD_SM4_ECB, &key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(value.data()), SGD_SM4_ECB, nullptr),
              SAR_INVALIDPARAMERR);
    for (ULONG alg : {0x301u, 0x403u, 0x420u, 0u, 0x10000u})
        EXPECT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(value.data()), alg, &key),
                  SAR_INVALIDPARAMERR)
            << alg;

    // One key per algorithm: the first handle names no key any more.
    HANDLE first = Key(SGD_SM4_CBC, value);
    HANDLE second = Key(SGD_SM4_CBC, Pattern(16, 2));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    const Bytes iv = Pattern(16, 5);
    EXPECT_EQ(SKF_EncryptInit(first, Param(iv, 0)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EncryptInit(second, Param(iv, 0)), SAR_OK);

    // The chained modes that have no mechanism here.
    HANDLE cfb = Key(SGD_SM4_CFB, value);
    EXPECT_EQ(SKF_EncryptInit(cfb, Param(iv, 0)), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_DecryptInit(cfb, Param(iv, 0)), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_EncryptInit(second, Param(iv, 2)), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DecryptInit(second, Param(iv, 2)), SAR_INVALIDPARAMERR);

    // An IVLen past the 32-byte IV field is refused, never read past it.
    BLOCKCIPHERPARAM p = Param(iv, 0);
    for (ULONG ivLen : {33u, 0x1000u, 0xFFFFFFFFu}) {
        p.IVLen = ivLen;
        EXPECT_EQ(SKF_EncryptInit(second, p), SAR_INVALIDPARAMERR) << ivLen;
        EXPECT_EQ(SKF_DecryptInit(second, p), SAR_INVALIDPARAMERR) << ivLen;
    }
    // An IV of another length than the block does not suit the cipher.
    p.IVLen = 32;
    EXPECT_EQ(SKF_EncryptInit(second, p), SAR_FAIL);

    // Handles that name no key.
    EXPECT_EQ(SKF_EncryptInit(nullptr, Param(iv, 0)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DecryptInit(nullptr, Param(iv, 0)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EncryptInit(reinterpret_cast<HANDLE>(0x00FE0001), Param(iv, 0)),
              SAR_INVALIDHANDLEERR);
    const uintptr_t slotPart = reinterpret_cast<uintptr_t>(second) & 0xFF0000;
    EXPECT_EQ(SKF_EncryptInit(reinterpret_cast<HANDLE>(slotPart | 0x7FFF), Param(iv, 0)),
              SAR_INVALIDHANDLEERR);
    BYTE data[16] = {0};
    ULONG len = sizeof data;
    EXPECT_EQ(SKF_Encrypt(nullptr, data, 16, data, &len), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_Encrypt(second, nullptr, 16, data, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Encrypt(second, data, 16, data, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EncryptFinal(second, data, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DecryptUpdate(second, nullptr, 16, data, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DecryptFinal(second, data, nullptr), SAR_INVALIDPARAMERR);
    // Unpadded data that is no whole number of blocks.
    ASSERT_EQ(SKF_EncryptInit(second, Param(iv, 0)), SAR_OK);
    len = sizeof data;
    EXPECT_EQ(SKF_Encrypt(second, data, 15, data, &len), SAR_INDATALENERR);
}

// The fixed key: 3DES-ECB under the built-in key with PKCS#5 padding.
TEST_P(SkfCipher, FixedSessionKey)
{
    HANDLE key = nullptr;
    BYTE wrapped[8] = {0};
    HCONTAINER anyContainer = reinterpret_cast<HCONTAINER>(0x10001);
    ASSERT_EQ(SKF_ImportSessionKey(anyContainer, SGD_SM4_ECB, wrapped, 0, &key), SAR_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(key), kFixedHandle);
    EXPECT_EQ(SKF_ImportSessionKey(nullptr, SGD_SM4_ECB, wrapped, 8, &key), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ImportSessionKey(anyContainer, SGD_SM4_ECB, nullptr, 8, &key),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportSessionKey(anyContainer, SGD_SM4_ECB, wrapped, 8, nullptr),
              SAR_INVALIDPARAMERR);

    EXPECT_EQ(SKF_EncryptInit(Fixed(), Param(Bytes(), 7)), SAR_OK);
    EXPECT_EQ(SKF_DecryptInit(Fixed(), Param(Bytes(), 7)), SAR_OK);
    struct Case {
        size_t in, out;
    } cases[] = {{16, 24}, {15, 16}, {0, 8}, {1, 8}, {8, 16}, {100, 104}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes data = Pattern(c.in, 11);
        data.reserve(1);
        ULONG len = 0;
        ASSERT_EQ(SKF_Encrypt(Fixed(), data.data(), static_cast<ULONG>(c.in), nullptr, &len),
                  SAR_OK);
        EXPECT_EQ(len, c.out);
        Bytes enc(c.out + 1, 0xEE);
        len = static_cast<ULONG>(c.out);
        ASSERT_EQ(SKF_Encrypt(Fixed(), data.data(), static_cast<ULONG>(c.in), enc.data(), &len),
                  SAR_OK);
        EXPECT_EQ(len, c.out);
        EXPECT_EQ(enc.back(), 0xEE);
        enc.pop_back();
        EXPECT_EQ(enc, Ossl("DES-EDE3-ECB", FixedKey(), Bytes(), data, true, true));
        Bytes dec(c.out, 0);
        len = static_cast<ULONG>(dec.size());
        ASSERT_EQ(
            SKF_Decrypt(Fixed(), enc.data(), static_cast<ULONG>(enc.size()), dec.data(), &len),
            SAR_OK);
        EXPECT_EQ(Bytes(dec.begin(), dec.begin() + len), data);
    }
    // The multi-part forms have no fixed-key road.
    BYTE data[16] = {0};
    ULONG len = sizeof data;
    EXPECT_EQ(SKF_EncryptUpdate(Fixed(), data, 16, data, &len), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_DecryptFinal(Fixed(), data, &len), SAR_DEVICE_REMOVED);
}

// Output room and bad input of the fixed key: the right error, and nothing
// written outside the caller's buffer.
TEST_P(SkfCipher, FixedSessionKeyRefusesWhatDoesNotFit)
{
    const Bytes data = Pattern(16, 2);
    Bytes out(40, 0xEE);
    ULONG len = 23;
    EXPECT_EQ(SKF_Encrypt(Fixed(), const_cast<BYTE*>(data.data()), 16, out.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(out, Bytes(40, 0xEE));
    len = 0xFFFFFFFF;
    EXPECT_EQ(SKF_Encrypt(Fixed(), const_cast<BYTE*>(data.data()), 0xFFFFFFFC, nullptr, &len),
              SAR_INDATALENERR);

    // Blocks whose last byte is no pad count of 1 to 8 (the length would wrap).
    for (unsigned char last : {0x00, 0x09, 0x10, 0xFF}) {
        Bytes clear = Pattern(16, 4);
        clear.back() = last;
        Bytes enc = Ossl("DES-EDE3-ECB", FixedKey(), Bytes(), clear, true, false);
        ASSERT_EQ(enc.size(), 16u);
        std::fill(out.begin(), out.end(), 0xEE);
        len = 40;
        EXPECT_EQ(SKF_Decrypt(Fixed(), enc.data(), 16, out.data(), &len), SAR_INDATALENERR)
            << int(last);
        EXPECT_EQ(out, Bytes(40, 0xEE));
    }
    // Not whole blocks, or none.
    Bytes enc = Ossl("DES-EDE3-ECB", FixedKey(), Bytes(), data, true, true);
    for (ULONG n : {0u, 7u, 23u}) {
        len = 40;
        EXPECT_EQ(SKF_Decrypt(Fixed(), enc.data(), n, out.data(), &len), SAR_INDATALENERR) << n;
    }
    // The size question answers the cipher text's length; a room shorter than
    // the data gets the data's length and nothing.
    len = 0;
    EXPECT_EQ(SKF_Decrypt(Fixed(), enc.data(), 24, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 24u);
    len = 15;
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(SKF_Decrypt(Fixed(), enc.data(), 24, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out, Bytes(40, 0xEE));
    len = 16;
    ASSERT_EQ(SKF_Decrypt(Fixed(), enc.data(), 24, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), data);
    EXPECT_EQ(out[16], 0xEE);
}

// Every refused call of a session key's cipher ends its operation, as in
// PKCS#11: afterwards a new Init of either direction works, with either key,
// and deciphers with the key it names, never with the refused call's.
TEST_P(SkfCipher, EveryRefusedCallEndsItsOperation)
{
    const Bytes v1 = Pattern(16, 0x21), v2 = Pattern(16, 0x52), iv = Pattern(16, 0x77);
    HANDLE ecb = Key(SGD_SM4_ECB, v1);
    HANDLE cbc = Key(SGD_SM4_CBC, v2);
    ASSERT_NE(ecb, nullptr);
    ASSERT_NE(cbc, nullptr);
    const BLOCKCIPHERPARAM plainEcb = Param(Bytes(), 0), padEcb = Param(Bytes(), 1);
    const BLOCKCIPHERPARAM plainCbc = Param(iv, 0), padCbc = Param(iv, 1);
    // Blocks that decipher to a last byte of 0: no valid pad.
    Bytes noPadEcb = Ossl("SM4-ECB", v1, Bytes(), Bytes(16, 0), true, false);
    Bytes noPadCbc = Ossl("SM4-CBC", v2, iv, Bytes(16, 0), true, false);
    Bytes fifteen(15, 7), block(16, 9), out(64);
    ULONG len = 0;
    auto room = [&] {
        len = static_cast<ULONG>(out.size());
        return &len;
    };
    // Init, then the calls; a step before the refused one that fails gives
    // its code inverted.
    auto run = [](ULONG init, std::function<ULONG()> call) {
        return init != SAR_OK ? ~init : call();
    };
    auto then = [](ULONG first, std::function<ULONG()> next) {
        return first != SAR_OK ? ~first : next();
    };
    struct Refusal {
        const char* name;
        std::function<ULONG()> refuse;
        ULONG expected;
    };
    const std::vector<Refusal> table = {
        {"decrypt: no whole block",
         [&] {
             return run(SKF_DecryptInit(ecb, plainEcb),
                        [&] { return SKF_Decrypt(ecb, fifteen.data(), 15, out.data(), room()); });
         },
         SAR_INDATALENERR},
        {"decrypt: bad pad",
         [&] {
             return run(SKF_DecryptInit(ecb, padEcb),
                        [&] { return SKF_Decrypt(ecb, noPadEcb.data(), 16, out.data(), room()); });
         },
         SAR_INDATALENERR},
        {"decrypt CBC: no whole block",
         [&] {
             return run(SKF_DecryptInit(cbc, plainCbc),
                        [&] { return SKF_Decrypt(cbc, fifteen.data(), 15, out.data(), room()); });
         },
         SAR_INDATALENERR},
        {"decrypt CBC: bad pad at the final call",
         [&] {
             return run(SKF_DecryptInit(cbc, padCbc), [&] {
                 return then(SKF_DecryptUpdate(cbc, noPadCbc.data(), 16, out.data(), room()),
                             [&] { return SKF_DecryptFinal(cbc, out.data(), room()); });
             });
         },
         SAR_INDATALENERR},
        {"decrypt: final without a whole block",
         [&] {
             return run(SKF_DecryptInit(ecb, plainEcb), [&] {
                 return then(SKF_DecryptUpdate(ecb, fifteen.data(), 15, out.data(), room()),
                             [&] { return SKF_DecryptFinal(ecb, out.data(), room()); });
             });
         },
         SAR_INDATALENERR},
        {"decrypt: single part after parts",
         [&] {
             return run(SKF_DecryptInit(ecb, plainEcb), [&] {
                 return then(SKF_DecryptUpdate(ecb, block.data(), 16, out.data(), room()), [&] {
                     return SKF_Decrypt(ecb, block.data(), 16, out.data(), room());
                 });
             });
         },
         SAR_FAIL},
        {"encrypt: no whole block",
         [&] {
             return run(SKF_EncryptInit(ecb, plainEcb),
                        [&] { return SKF_Encrypt(ecb, fifteen.data(), 15, out.data(), room()); });
         },
         SAR_INDATALENERR},
        {"encrypt CBC: final without a whole block",
         [&] {
             return run(SKF_EncryptInit(cbc, plainCbc), [&] {
                 return then(SKF_EncryptUpdate(cbc, fifteen.data(), 15, out.data(), room()),
                             [&] { return SKF_EncryptFinal(cbc, out.data(), room()); });
             });
         },
         SAR_INDATALENERR},
        {"encrypt: single part after parts",
         [&] {
             return run(SKF_EncryptInit(ecb, plainEcb), [&] {
                 return then(SKF_EncryptUpdate(ecb, block.data(), 16, out.data(), room()), [&] {
                     return SKF_Encrypt(ecb, block.data(), 16, out.data(), room());
                 });
             });
         },
         SAR_FAIL},
    };
    const Bytes data = Pattern(32, 3);
    const Bytes underEcb = Ossl("SM4-ECB", v1, Bytes(), data, true, false);
    const Bytes underCbc = Ossl("SM4-CBC", v2, iv, data, true, true);
    for (const Refusal& r : table) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.refuse(), r.expected);
        // Both directions start afresh with either key.
        EXPECT_EQ(Encrypt(cbc, padCbc, data), underCbc);
        EXPECT_EQ(Decrypt(ecb, plainEcb, underEcb), data);
        // The other key deciphers with its own value: the first key's
        // ciphertext gives no plaintext of it.
        EXPECT_EQ(Decrypt(cbc, plainCbc, underEcb),
                  Ossl("SM4-CBC", v2, iv, underEcb, false, false));
    }
}

// A call with another key than the running operation's is refused and
// leaves that operation as it was.
TEST_P(SkfCipher, ACallWithAnotherKeyIsRefused)
{
    const Bytes v1 = Pattern(16, 0x31), v2 = Pattern(16, 0x62);
    HANDLE ecb = Key(SGD_SM4_ECB, v1);
    HANDLE other = Key(SGD_SM4_MAC, v2);
    ASSERT_NE(ecb, nullptr);
    ASSERT_NE(other, nullptr);
    const Bytes data = Pattern(32, 5);
    Bytes cipher = Ossl("SM4-ECB", v1, Bytes(), data, true, false);
    ASSERT_EQ(SKF_DecryptInit(ecb, Param(Bytes(), 0)), SAR_OK);
    Bytes out(64, 0xEE);
    ULONG len = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_Decrypt(other, cipher.data(), 32, out.data(), &len), SAR_FAIL);
    EXPECT_EQ(out, Bytes(64, 0xEE)) << "deciphered with the running operation's key";
    len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_Decrypt(ecb, cipher.data(), 32, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
}

// Closing a key handle ends its cipher (the key stays): a decryption starts
// after an encryption left unfinished.
TEST_P(SkfCipher, ClosingAKeyHandleEndsItsCipher)
{
    const Bytes value = Pattern(16, 0x41);
    HANDLE key = Key(SGD_SM4_ECB, value);
    ASSERT_NE(key, nullptr);
    const BLOCKCIPHERPARAM p = Param(Bytes(), 0);
    ASSERT_EQ(SKF_EncryptInit(key, p), SAR_OK);
    Bytes part(16, 1), out(32);
    ULONG len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_EncryptUpdate(key, part.data(), 16, out.data(), &len), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
    const Bytes data = Pattern(16, 8);
    EXPECT_EQ(Decrypt(key, p, Ossl("SM4-ECB", value, Bytes(), data, true, false)), data);
}

// A room too short answers SAR_BUFFER_TOO_SMALL with the length and keeps
// the operation: the call made again with room finishes it.
TEST_P(SkfCipher, AShortRoomKeepsTheOperation)
{
    const Bytes value = Pattern(16, 0x51);
    HANDLE key = Key(SGD_SM4_ECB, value);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(SKF_EncryptInit(key, Param(Bytes(), 1)), SAR_OK);
    Bytes data = Pattern(16, 4), out(32);
    ULONG len = 1;
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &len), SAR_OK);
    out.resize(len);
    EXPECT_EQ(out, Ossl("SM4-ECB", value, Bytes(), data, true, true));
}

// A call refused for a missing argument ends the key's operation of its kind,
// as every failure but a short room does: the next call of that operation is
// refused (nothing runs), and a new Init starts afresh.
TEST_P(SkfCipher, ARefusedArgumentEndsTheOperation)
{
    const Bytes value = Pattern(16, 0x61);
    HANDLE key = Key(SGD_SM4_ECB, value);
    ASSERT_NE(key, nullptr);
    const BLOCKCIPHERPARAM p = Param(Bytes(), 0);
    Bytes block(16, 3);
    struct Refusal {
        const char* name;
        bool encrypt;
        std::function<ULONG()> refuse;
    };
    const std::vector<Refusal> table = {
        {"Encrypt without data", true,
         [&] { return SKF_Encrypt(key, nullptr, 16, scratch.data(), Room()); }},
        {"Encrypt without a length", true,
         [&] { return SKF_Encrypt(key, block.data(), 16, scratch.data(), nullptr); }},
        {"EncryptUpdate without data", true,
         [&] { return SKF_EncryptUpdate(key, nullptr, 16, scratch.data(), Room()); }},
        {"EncryptUpdate without a length", true,
         [&] { return SKF_EncryptUpdate(key, block.data(), 16, scratch.data(), nullptr); }},
        {"EncryptFinal without a length", true,
         [&] { return SKF_EncryptFinal(key, scratch.data(), nullptr); }},
        {"Decrypt without data", false,
         [&] { return SKF_Decrypt(key, nullptr, 16, scratch.data(), Room()); }},
        {"Decrypt without a length", false,
         [&] { return SKF_Decrypt(key, block.data(), 16, scratch.data(), nullptr); }},
        {"DecryptUpdate without data", false,
         [&] { return SKF_DecryptUpdate(key, nullptr, 16, scratch.data(), Room()); }},
        {"DecryptUpdate without a length", false,
         [&] { return SKF_DecryptUpdate(key, block.data(), 16, scratch.data(), nullptr); }},
        {"DecryptFinal without a length", false,
         [&] { return SKF_DecryptFinal(key, scratch.data(), nullptr); }},
    };
    const Bytes data = Pattern(32, 9);
    const Bytes under = Ossl("SM4-ECB", value, Bytes(), data, true, false);
    for (const Refusal& r : table) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p), SAR_OK);
        EXPECT_EQ(r.refuse(), SAR_INVALIDPARAMERR);
        // Ended: an Update of the operation finds nothing running.
        EXPECT_EQ(UpdateBlock(key, r.encrypt), SAR_FAIL);
        EXPECT_EQ(Encrypt(key, p, data), under);
        EXPECT_EQ(Decrypt(key, p, under), data);
    }
}

// An operation its caller left running on one key (after an Init, a size
// query, an Update without its Final) ends at the next Init, of any key in
// either direction: the new operation runs, the left one is over.
TEST_P(SkfCipher, AnInitEndsTheOperationLeftRunning)
{
    const Bytes v1 = Pattern(16, 0x71), v2 = Pattern(16, 0x82), iv = Pattern(16, 0x13);
    HANDLE left = Key(SGD_SM4_ECB, v1);
    HANDLE next = Key(SGD_SM4_CBC, v2);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(next, nullptr);
    const BLOCKCIPHERPARAM ecb = Param(Bytes(), 0), cbc = Param(iv, 1);
    Bytes block(16, 4);
    struct Left {
        const char* name;
        bool encrypt;
        std::function<ULONG()> leave;
    };
    const std::vector<Left> ways = {
        {"encryption after its Init", true, [&] { return SKF_EncryptInit(left, ecb); }},
        {"encryption after a size query", true,
         [&] {
             ULONG r = SKF_EncryptInit(left, ecb);
             return r != SAR_OK ? r : SKF_Encrypt(left, block.data(), 16, nullptr, Room());
         }},
        {"encryption after an Update", true,
         [&] {
             ULONG r = SKF_EncryptInit(left, ecb);
             return r != SAR_OK ? r : UpdateBlock(left, true);
         }},
        {"decryption after its Init", false, [&] { return SKF_DecryptInit(left, ecb); }},
        {"decryption after a size query", false,
         [&] {
             ULONG r = SKF_DecryptInit(left, ecb);
             return r != SAR_OK ? r : SKF_Decrypt(left, block.data(), 16, nullptr, Room());
         }},
        {"decryption after an Update", false,
         [&] {
             ULONG r = SKF_DecryptInit(left, ecb);
             return r != SAR_OK ? r : UpdateBlock(left, false);
         }},
    };
    const Bytes data = Pattern(37, 2);
    const Bytes under = Ossl("SM4-CBC", v2, iv, data, true, true);
    for (const Left& w : ways) {
        for (bool encryptNext : {true, false}) {
            SCOPED_TRACE(std::string(w.name) + (encryptNext ? ", then an encryption"
                                                            : ", then a decryption"));
            ASSERT_EQ(w.leave(), SAR_OK);
            if (encryptNext)
                EXPECT_EQ(Encrypt(next, cbc, data), under);
            else
                EXPECT_EQ(Decrypt(next, cbc, under), data);
            // The left operation is over: its key's next call finds none.
            EXPECT_EQ(UpdateBlock(left, w.encrypt), SAR_FAIL);
        }
    }
    // The same key's Init starts afresh too.
    ASSERT_EQ(SKF_DecryptInit(left, ecb), SAR_OK);
    ASSERT_EQ(UpdateBlock(left, false), SAR_OK);
    const Bytes two = Pattern(32, 7);
    EXPECT_EQ(Encrypt(left, ecb, two), Ossl("SM4-ECB", v1, Bytes(), two, true, false));
}

// Every Final answers its size with a NULL output and keeps the operation;
// the call with room then finishes it.
TEST_P(SkfCipher, AFinalWithoutOutputAnswersTheSize)
{
    const Bytes value = Pattern(16, 0x91);
    HANDLE key = Key(SGD_SM4_ECB, value);
    ASSERT_NE(key, nullptr);
    const Bytes data = Pattern(21, 6);
    const Bytes under = Ossl("SM4-ECB", value, Bytes(), data, true, true);
    ASSERT_EQ(under.size(), 32u);
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "EncryptFinal" : "DecryptFinal");
        const Bytes& in = encrypt ? data : under;
        ASSERT_EQ(encrypt ? SKF_EncryptInit(key, Param(Bytes(), 1))
                          : SKF_DecryptInit(key, Param(Bytes(), 1)),
                  SAR_OK);
        Bytes out(64);
        ULONG len = static_cast<ULONG>(out.size());
        ASSERT_EQ(encrypt ? SKF_EncryptUpdate(key, const_cast<BYTE*>(in.data()),
                                              static_cast<ULONG>(in.size()), out.data(), &len)
                          : SKF_DecryptUpdate(key, const_cast<BYTE*>(in.data()),
                                              static_cast<ULONG>(in.size()), out.data(), &len),
                  SAR_OK);
        Bytes got(out.begin(), out.begin() + len);
        ULONG size = 0;
        EXPECT_EQ(encrypt ? SKF_EncryptFinal(key, nullptr, &size)
                          : SKF_DecryptFinal(key, nullptr, &size),
                  SAR_OK);
        EXPECT_GE(size, 1u);
        EXPECT_LE(size, 16u);
        Bytes last(size);
        ULONG lastLen = size;
        ASSERT_EQ(encrypt ? SKF_EncryptFinal(key, last.data(), &lastLen)
                          : SKF_DecryptFinal(key, last.data(), &lastLen),
                  SAR_OK);
        got.insert(got.end(), last.begin(), last.begin() + lastLen);
        EXPECT_EQ(got, encrypt ? under : data);
    }
}

// The MAC functions are not offered, whatever the key: an SM4 key of the MAC
// identifier too (its MAC runs as CBC encryption through SKF_EncryptInit).
TEST_P(SkfCipher, MacFunctionsAreNotOffered)
{
    const Bytes iv = Pattern(16, 0x21);
    for (ULONG alg : {SGD_SM4_MAC, SGD_SM4_CBC, SGD_SM4_ECB}) {
        SCOPED_TRACE(alg);
        HANDLE key = Key(alg, Pattern(16, 0xA1));
        ASSERT_NE(key, nullptr);
        BLOCKCIPHERPARAM p = Param(iv, 0);
        HANDLE mac = nullptr;
        EXPECT_EQ(SKF_MacInit(key, &p, &mac), SAR_NOTSUPPORTYETERR);
        EXPECT_EQ(mac, nullptr);
    }
}

}  // namespace
