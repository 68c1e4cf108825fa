// What the engine answers where PKCS#11 says what an answer means, on
// simulated tokens of both families: every refused call of a running
// operation ends it (a new Init and a search work), raw RSA signatures that
// were damaged, signatures with recovery at every length, a token pulled
// from under its sessions, and key templates the mechanism or the key refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TokenBase.h"
#include "device_lock.h"
#include "engine_sim_session.h"
#include "p11_aux.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "sign_keys.h"
#include "slot.h"
#include "zr_pkcs11_vendor.h"

namespace {

using enginetest::Tmpl;
using signtest::B;
using signtest::KeyNumber;
typedef std::vector<CK_BYTE> Bytes;
const CK_RV kOk = CKR_OK;

// A SHA-1 DigestInfo: what CKM_RSA_PKCS signs on the token.
Bytes Sha1Info()
{
    // The fixed prefix is followed by 20 hash bytes of i*7 (0, 7, 14, … 133), so the result is 35
    // bytes. CKM_RSA_PKCS takes these as already formed data, and the tests can use them as a
    // valid input.
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                  0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    for (int i = 0; i < 20; ++i)
        info.push_back(static_cast<CK_BYTE>(i * 7));
    return info;
}

// A fixed pattern of len bytes.
Bytes Pattern(size_t len, CK_BYTE seed)
{
    Bytes out(len);
    // Each byte is seed + i*31 cut to 8 bits, so the same call always gives the same bytes. For
    // example, seed 3 at i = 9 gives 282, which is stored as 26.
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<CK_BYTE>(seed + i * 31);
    return out;
}

// GetParam() is the family string. It keys s_keys and is passed as --family when PlugOwn plugs a
// token. rw, slot, serial and s_sim come from SimSessionTest.
class Answers : public enginetest::SimSessionTest {
protected:
    // One entry per family. modLen stays 0 until both pairs of that family are imported, and SetUp
    // reads that as "not yet".
    struct Keys {
        signtest::KeyPair rsa;    // on the token
        signtest::KeyPair other;  // another pair, on the token too
        CK_ULONG modLen = 0;
    };

    // Two 1024-bit keys are made once for the whole suite. The vectors are compared in
    // lexicographic order, which for two big-endian numbers of equal length is their numeric
    // order. After the swap, s_rsa holds the larger modulus.
    static void SetUpTestSuite()
    {
        SimSessionTest::SetUpTestSuite();
        // release() hands each new key over to the static Pkey, which then owns it for the rest of
        // the suite.
        s_rsa.reset(signtest::NewRsaKey(1024).release());
        s_other.reset(signtest::NewRsaKey(1024).release());
        // The other key's modulus is the smaller one: a block enciphered
        // under it is a number the first key's private operation takes.
        if (KeyNumber(s_other.get(), OSSL_PKEY_PARAM_RSA_N) >
            KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N))
            std::swap(s_rsa, s_other);
    }

    // s_keys is static, so the import runs on the first test of each family only. Later tests
    // reuse the stored handles, and those must still name the token objects.
    void SetUp() override
    {
        ASSERT_TRUE(s_rsa && s_other);
        ASSERT_NO_FATAL_FAILURE(SimSessionTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(LogInUser());
        // operator[] makes a default entry with modLen 0 on a family's first visit. A std::map
        // never moves its nodes, so the pointer kept in keys stays valid.
        Keys& k = s_keys[GetParam()];
        keys = &k;
        // modLen is set last, after both imports passed their ASSERTs. If an import fails, modLen
        // stays 0 and the next test of that family tries again.
        if (k.modLen != 0)
            return;
        std::string error;
        // Identifiers of one byte: a pair generated on the token removes no such key.
        k.rsa = signtest::ImportRsaPair(rw, s_rsa.get(), "a", &error);
        ASSERT_NE(k.rsa.prv, 0u) << error;
        k.other = signtest::ImportRsaPair(rw, s_other.get(), "b", &error);
        ASSERT_NE(k.other.prv, 0u) << error;
        // modLen is the modulus length in bytes as KeyNumber gives it, for example 128 for a full
        // 1024-bit modulus. The tests size data and signatures from it.
        k.modLen = KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N).size();
    }

    // Used to skip the table rows marked onlyFamily15.
    bool Family35() const { return std::string(GetParam()) == "35"; }

    // A pair of the session (CKA_TOKEN FALSE) of OpenSSL's key.
    signtest::KeyPair SessionPair(EVP_PKEY* key)
    {
        // KeyNumber's third argument is a byte length. The private exponent is asked at the
        // modulus length m, and the primes, CRT exponents and coefficient at m/2 (64 bytes when m
        // = 128).
        const Bytes n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
        const size_t m = n.size();
        Tmpl pub, prv;
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Raw(CKA_MODULUS, n)
            .Raw(CKA_PUBLIC_EXPONENT, KeyNumber(key, OSSL_PKEY_PARAM_RSA_E));
        prv.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_PRIVATE, true)
            .Raw(CKA_MODULUS, n)
            .Raw(CKA_PUBLIC_EXPONENT, KeyNumber(key, OSSL_PKEY_PARAM_RSA_E))
            .Raw(CKA_PRIVATE_EXPONENT, KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, m))
            .Raw(CKA_PRIME_1, KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, m / 2))
            .Raw(CKA_PRIME_2, KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, m / 2))
            .Raw(CKA_EXPONENT_1, KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, m / 2))
            .Raw(CKA_EXPONENT_2, KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, m / 2))
            .Raw(CKA_COEFFICIENT, KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, m / 2));
        std::string error;
        // EXPECT rather than ASSERT, since the function returns a value. The caller checks
        // pair.prv against 0 itself.
        signtest::KeyPair pair = signtest::ImportPair(rw, pub, prv, &error);
        EXPECT_NE(pair.prv, 0u) << error;
        return pair;
    }

    // A triple-DES key of the session for both directions.
    CK_OBJECT_HANDLE Des3Key()
    {
        // A 24-byte session key, made anew in each test that calls this. h stays 0 if the creation
        // fails, and callers assert on that.
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, CKK_DES3)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_ENCRYPT, true)
            .Bool(CKA_DECRYPT, true)
            .Raw(CKA_VALUE, Pattern(24, 0x11));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &h), kOk);
        return h;
    }

    // Init lets every test start any operation on rw with one call, given the matching _C_*Init
    // function.
    CK_RV Init(CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE),
               CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        // Only the CBC mechanisms take a parameter; every other mechanism is started with none.
        if (type == CKM_DES3_CBC || type == CKM_DES3_CBC_PAD) {
            // iv is static, so every CBC Init uses the same eight bytes. Because of that, a block
            // enciphered under one Init deciphers the same way under a later one, which the noPad
            // input relies on.
            static CK_BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            m.pParameter = iv;
            m.ulParameterLen = sizeof iv;
        }
        return init(rw, &m, key);
    }

    // The whole signature of data by C_Sign (X.509 and PKCS #1 alike).
    CK_RV Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig)
    {
        // If Init fails, its answer is returned and sig is left untouched.
        CK_RV rv = Init(_C_SignInit, type, key);
        if (rv != kOk)
            return rv;
        // 512 bytes leave room for any modulus up to 4096 bits. On failure sig is emptied, so a
        // stale length is never read as a signature.
        sig->assign(512, 0);
        CK_ULONG len = sig->size();
        rv = _C_Sign(rw, const_cast<CK_BYTE*>(data.data()), data.size(), sig->data(), &len);
        sig->resize(rv == kOk ? len : 0);
        return rv;
    }

    // Returns Init's answer if Init fails, otherwise C_Verify's answer, so a refused Init and a
    // bad signature are told apart by their codes.
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig)
    {
        CK_RV rv = Init(_C_VerifyInit, type, key);
        if (rv != kOk)
            return rv;
        return _C_Verify(rw, const_cast<CK_BYTE*>(data.data()), data.size(),
                         const_cast<CK_BYTE*>(sig.data()), sig.size());
    }

    // A signature with recovery and what C_VerifyRecover gives back of it.
    CK_RV SignRecover(CK_MECHANISM_TYPE type, const Bytes& data, Bytes* sig)
    {
        // Signs with the family's token private key only; recovery with a session key is tested
        // separately.
        CK_RV rv = Init(_C_SignRecoverInit, type, keys->rsa.prv);
        if (rv != kOk)
            return rv;
        sig->assign(512, 0);
        CK_ULONG len = sig->size();
        rv = _C_SignRecover(rw, const_cast<CK_BYTE*>(data.data()), data.size(), sig->data(), &len);
        sig->resize(rv == kOk ? len : 0);
        return rv;
    }
    // Recovers with the token public key of the same pair and gives back only the bytes
    // C_VerifyRecover reports.
    CK_RV VerifyRecover(CK_MECHANISM_TYPE type, const Bytes& sig, Bytes* data)
    {
        CK_RV rv = Init(_C_VerifyRecoverInit, type, keys->rsa.pub);
        if (rv != kOk)
            return rv;
        data->assign(512, 0);
        CK_ULONG len = data->size();
        rv = _C_VerifyRecover(rw, const_cast<CK_BYTE*>(sig.data()), sig.size(), data->data(), &len);
        data->resize(rv == kOk ? len : 0);
        return rv;
    }

    // Spoils the token's next exchange.
    void Fault() { ASSERT_EQ(s_sim->Ctl({"fault", serial, "bad-status", "--count", "1"}), 0); }
    // Called right after each faulted call, with the same fault name and --skip 1000000. Both Ctl
    // calls must answer 0 or the test stops.
    void Disarm()
    {
        ASSERT_EQ(s_sim->Ctl({"fault", serial, "bad-status", "--count", "1", "--skip", "1000000"}),
                  0);
    }

    // A token of the test's own, plugged: its serial, empty on failure.
    std::string PlugOwn()
    {
        // Makes a 16-character serial plus NUL: 8 hex digits of the pid, 'F', then 7 hex digits of
        // the family's first character. For pid 0x1A2B and family "15" this gives
        // "00001A2BF0000031", so each process and each family plugs a serial of its own.
        char text[17];
        snprintf(text, sizeof text, "%08XF%07X", static_cast<unsigned>(getpid()),
                 static_cast<unsigned>(GetParam()[0]));
        // The same serial is needed later for WaitForSlot, unplug and plug again.
        return s_sim->Ctl({"plug", "--family", GetParam(), "--serial", text}) == 0 ? text : "";
    }

    // s_rsa and s_other are shared by every test and both families, while keys points at this
    // test's family entry.
    static inline signtest::Pkey s_rsa, s_other;
    static inline std::map<std::string, Keys> s_keys;
    Keys* keys = nullptr;
};

// The kinds of operation, each with a whole run that must work.
enum class Kind { encrypt, decrypt, sign, verify, digest, signRecover, verifyRecover };

// One row of the refusal table.
struct Refusal {
    const char* name;
    Kind kind;
    // Starts the operation and makes the refused call(s); the refused call's answer.
    std::function<CK_RV(CK_OBJECT_HANDLE des3)> refuse;
    CK_RV expected;
    // Checked against Family35() in the loop.
    bool onlyFamily15;  // the display token would wait for its holder's button
};

TEST_P(Answers, EveryRefusedCallEndsItsOperation)
{
    // des3 is used by the DES3 rows and by the encrypt and decrypt runs of works.
    const CK_OBJECT_HANDLE des3 = Des3Key();
    ASSERT_NE(des3, 0u);
    // Input made before: a CBC block that deciphers to a last byte of 0 (no
    // pad), and an RSA block enciphered for the other key.
    Bytes noPad(16, 0);
    {
        // CKM_DES3_CBC adds no pad, so the 16 zero bytes give exactly 16 bytes of ciphertext (two
        // blocks) in noPad.
        ASSERT_EQ(Init(_C_EncryptInit, CKM_DES3_CBC, des3), kOk);
        CK_ULONG len = noPad.size();
        Bytes zeros(16, 0);
        ASSERT_EQ(_C_Encrypt(rw, zeros.data(), zeros.size(), noPad.data(), &len), kOk);
    }
    // Sized for the larger modulus and trimmed to what the other key's encryption gives back.
    Bytes forOther(keys->modLen);
    {
        ASSERT_EQ(Init(_C_EncryptInit, CKM_RSA_PKCS, keys->other.pub), kOk);
        CK_ULONG len = forOther.size();
        Bytes msg = Pattern(16, 3);
        ASSERT_EQ(_C_Encrypt(rw, msg.data(), msg.size(), forOther.data(), &len), kOk);
        forOther.resize(len);
    }
    const Bytes info = Sha1Info();
    Bytes goodSig;
    // goodSig is a SHA-1 PKCS #1 signature of "hello" by the token key. The verify rows and the
    // verify run of works check against it.
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, keys->rsa.prv, B("hello"), &goodSig), kOk);
    // The same numbers as the token pair, held as session objects, so the raw-value row reaches
    // the session-key path.
    const signtest::KeyPair session = SessionPair(s_rsa.get());
    ASSERT_NE(session.prv, 0u);

    // run starts the operation on rw and makes the call only if Init answered CKR_OK. A failed
    // Init gives ~rv; for example, CKR_MECHANISM_INVALID comes back as its complement, a value
    // that matches no expected code.
    auto run = [this](CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE),
                      CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, std::function<CK_RV()> call) {
        CK_RV rv = Init(init, type, key);
        return rv != kOk ? ~rv : call();
    };
    // out is shared by every row. room() resets outLen to 512 before each call, because an earlier
    // call may have written a length into it.
    CK_BYTE out[512];
    CK_ULONG outLen = sizeof out;
    auto room = [&]() {
        outLen = sizeof out;
        return &outLen;
    };
    // In each row, every call before the last is expected to succeed, and only the last one is
    // expected to give the row's code.
    const std::vector<Refusal> table = {
        {"encrypt: no whole block", Kind::encrypt,
         [&](CK_OBJECT_HANDLE k) {
             return run(_C_EncryptInit, CKM_DES3_ECB, k, [&] {
                 // 12 bytes are not a multiple of the 8-byte DES block, and ECB adds no pad.
                 Bytes d(12, 1);
                 return _C_Encrypt(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_DATA_LEN_RANGE, false},
        {"encrypt: RSA in parts", Kind::encrypt,
         [&](CK_OBJECT_HANDLE) {
             // CKM_RSA_PKCS is single-part, so the update itself is refused.
             return run(_C_EncryptInit, CKM_RSA_PKCS, keys->rsa.pub, [&] {
                 Bytes d(8, 1);
                 return _C_EncryptUpdate(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_MECHANISM_INVALID, false},
        {"encrypt: final without a whole block", Kind::encrypt,
         [&](CK_OBJECT_HANDLE k) {
             return run(_C_EncryptInit, CKM_DES3_ECB, k, [&] {
                 Bytes d(12, 1);
                 // The update takes the one whole 8-byte block out of 12. The final then faces the
                 // 4 bytes left over.
                 CK_RV rv = _C_EncryptUpdate(rw, d.data(), d.size(), out, room());
                 return rv != kOk ? ~rv : _C_EncryptFinal(rw, out, room());
             });
         },
         CKR_DATA_LEN_RANGE, false},
        {"encrypt: single part after parts", Kind::encrypt,
         [&](CK_OBJECT_HANDLE k) {
             return run(_C_EncryptInit, CKM_DES3_ECB, k, [&] {
                 Bytes d(8, 1);
                 // Once an update has run, the single-part call is refused.
                 CK_RV rv = _C_EncryptUpdate(rw, d.data(), d.size(), out, room());
                 return rv != kOk ? ~rv : _C_Encrypt(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_OPERATION_ACTIVE, false},
        {"decrypt: no whole block", Kind::decrypt,
         [&](CK_OBJECT_HANDLE k) {
             return run(_C_DecryptInit, CKM_DES3_CBC_PAD, k, [&] {
                 // 12 bytes of ciphertext cannot be whole blocks; the row expects
                 // CKR_DATA_LEN_RANGE here.
                 Bytes d(12, 1);
                 return _C_Decrypt(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_DATA_LEN_RANGE, false},
        {"decrypt: bad pad", Kind::decrypt,
         [&](CK_OBJECT_HANDLE k) {
             return run(_C_DecryptInit, CKM_DES3_CBC_PAD, k, [&] {
                 // noPad deciphers, under the same key and IV, to a block whose pad is refused.
                 return _C_Decrypt(rw, noPad.data(), noPad.size(), out, room());
             });
         },
         CKR_ENCRYPTED_DATA_LEN_RANGE, false},
        {"decrypt: bad pad at the final call", Kind::decrypt,
         [&](CK_OBJECT_HANDLE k) {
             return run(_C_DecryptInit, CKM_DES3_CBC_PAD, k, [&] {
                 // The update is expected to succeed, so the pad is first judged at the final
                 // call.
                 CK_RV rv = _C_DecryptUpdate(rw, noPad.data(), noPad.size(), out, room());
                 return rv != kOk ? ~rv : _C_DecryptFinal(rw, out, room());
             });
         },
         CKR_ENCRYPTED_DATA_LEN_RANGE, false},
        {"decrypt: a ciphertext for another key", Kind::decrypt,
         [&](CK_OBJECT_HANDLE) {
             // The other key's ciphertext is a number below this key's modulus, so the private
             // operation runs and its result has no valid padding.
             return run(_C_DecryptInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 return _C_Decrypt(rw, forOther.data(), forOther.size(), out, room());
             });
         },
         CKR_DATA_LEN_RANGE, false},
        {"decrypt: device fault", Kind::decrypt,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_DecryptInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // The fault is armed inside the operation, after Init succeeded, so only the
                 // decryption's own exchange is spoiled.
                 Fault();
                 CK_RV rv = _C_Decrypt(rw, forOther.data(), forOther.size(), out, room());
                 Disarm();
                 return rv;
             });
         },
         CKR_DEVICE_ERROR, false},
        {"sign: data too long", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // modLen bytes are more than the modLen - 11 that PKCS #1 padding leaves room for
                 // (117 for a 128-byte modulus).
                 Bytes d(keys->modLen, 1);
                 return _C_Sign(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_DATA_LEN_RANGE, false},
        {"sign: data that is no hash", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // 25 bytes that are not a DigestInfo. The row runs for family "15" only.
                 Bytes d(25, 1);
                 return _C_Sign(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_GENERAL_ERROR, true},
        {"sign: RSA in parts", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // A single-part mechanism refuses C_SignUpdate.
                 Bytes d(8, 1);
                 return _C_SignUpdate(rw, d.data(), d.size());
             });
         },
         CKR_MECHANISM_INVALID, false},
        {"sign: device fault", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // info is a well-formed 35-byte DigestInfo, so only the armed fault can make this
                 // call fail.
                 Fault();
                 CK_RV rv = _C_Sign(rw, const_cast<CK_BYTE*>(info.data()), info.size(), out,
                                    room());
                 Disarm();
                 return rv;
             });
         },
         CKR_DEVICE_ERROR, false},
        {"sign: device fault at the final call", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             // SHA1_RSA_PKCS takes parts. The update runs without a fault, and the fault is armed
             // only before the final call.
             return run(_C_SignInit, CKM_SHA1_RSA_PKCS, keys->rsa.prv, [&] {
                 Bytes d(8, 1);
                 CK_RV rv = _C_SignUpdate(rw, d.data(), d.size());
                 if (rv != kOk)
                     return ~rv;
                 Fault();
                 rv = _C_SignFinal(rw, out, room());
                 Disarm();
                 return rv;
             });
         },
         CKR_DEVICE_ERROR, false},
        {"verify: signature length", Kind::verify,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_VerifyInit, CKM_SHA1_RSA_PKCS, keys->rsa.pub, [&] {
                 // A 10-byte signature cannot match the modulus length.
                 Bytes d(8, 1), s(10, 1);
                 return _C_Verify(rw, d.data(), d.size(), s.data(), s.size());
             });
         },
         CKR_SIGNATURE_LEN_RANGE, false},
        {"verify: a final call of a single-part mechanism", Kind::verify,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_VerifyInit, CKM_RSA_PKCS, keys->rsa.pub, [&] {
                 // C_VerifyFinal belongs to multi-part verification, which CKM_RSA_PKCS does not
                 // offer.
                 return _C_VerifyFinal(rw, goodSig.data(), goodSig.size());
             });
         },
         CKR_MECHANISM_INVALID, false},
        {"verify: the wrong key's signature in parts", Kind::verify,
         [&](CK_OBJECT_HANDLE) {
             // goodSig was made by keys->rsa, so checking it under keys->other.pub must fail as a
             // signature, not as a length.
             return run(_C_VerifyInit, CKM_SHA1_RSA_PKCS, keys->other.pub, [&] {
                 Bytes d = B("hello");
                 CK_RV rv = _C_VerifyUpdate(rw, d.data(), d.size());
                 return rv != kOk ? ~rv : _C_VerifyFinal(rw, goodSig.data(), goodSig.size());
             });
         },
         CKR_SIGNATURE_INVALID, false},
        {"sign: single part after parts", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             // The single-part C_Sign after an update is refused.
             return run(_C_SignInit, CKM_SHA1_RSA_PKCS, keys->rsa.prv, [&] {
                 Bytes a = B("a"), abc = B("abc");
                 CK_RV rv = _C_SignUpdate(rw, a.data(), a.size());
                 return rv != kOk ? ~rv : _C_Sign(rw, abc.data(), abc.size(), out, room());
             });
         },
         CKR_OPERATION_ACTIVE, false},
        {"sign: raw value not below the modulus", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignInit, CKM_RSA_X_509, keys->rsa.prv, [&] {
                 // The modulus itself is the smallest value that is not below the modulus.
                 Bytes n = KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N);
                 return _C_Sign(rw, n.data(), n.size(), out, room());
             });
         },
         CKR_DATA_INVALID, false},
        {"sign: raw value not below a session key's modulus", Kind::sign,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignInit, CKM_RSA_X_509, session.prv, [&] {
                 // modLen bytes of 0xFF are the largest number of that length, so they are at
                 // least the session key's modulus.
                 Bytes top(keys->modLen, 0xFF);
                 return _C_Sign(rw, top.data(), top.size(), out, room());
             });
         },
         CKR_DATA_INVALID, false},
        {"verify: single part after parts", Kind::verify,
         [&](CK_OBJECT_HANDLE) {
             // The single-part C_Verify after an update is refused.
             return run(_C_VerifyInit, CKM_SHA1_RSA_PKCS, keys->rsa.pub, [&] {
                 Bytes a = B("a"), hello = B("hello");
                 CK_RV rv = _C_VerifyUpdate(rw, a.data(), a.size());
                 return rv != kOk ? ~rv
                                  : _C_Verify(rw, hello.data(), hello.size(), goodSig.data(),
                                              goodSig.size());
             });
         },
         CKR_OPERATION_ACTIVE, false},
        {"digest: a part without bytes", Kind::digest,
         [&](CK_OBJECT_HANDLE) {
             // A null pointer with a length of 5 is refused before any digest work is done.
             CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
             CK_RV rv = _C_DigestInit(rw, &m);
             return rv != kOk ? ~rv : _C_DigestUpdate(rw, nullptr, 5);
         },
         CKR_ARGUMENTS_BAD, false},
        {"digest: single part after parts", Kind::digest,
         [&](CK_OBJECT_HANDLE) {
             // If Init or the update fails, ~rv is returned. Only C_Digest is expected to answer
             // CKR_OPERATION_ACTIVE.
             CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
             CK_RV rv = _C_DigestInit(rw, &m);
             Bytes d(8, 1);
             if (rv == kOk)
                 rv = _C_DigestUpdate(rw, d.data(), d.size());
             return rv != kOk ? ~rv : _C_Digest(rw, d.data(), d.size(), out, room());
         },
         CKR_OPERATION_ACTIVE, false},
        {"sign with recovery: data too long", Kind::signRecover,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignRecoverInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // modLen - 10 is one byte over the PKCS #1 limit (118 bytes for a 128-byte
                 // modulus).
                 Bytes d(keys->modLen - 10, 1);
                 return _C_SignRecover(rw, d.data(), d.size(), out, room());
             });
         },
         CKR_DATA_LEN_RANGE, false},
        {"sign with recovery: device fault", Kind::signRecover,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignRecoverInit, CKM_RSA_PKCS, keys->rsa.prv, [&] {
                 // 20 bytes fit easily, so only the fault can refuse the call.
                 Bytes d(20, 1);
                 Fault();
                 CK_RV rv = _C_SignRecover(rw, d.data(), d.size(), out, room());
                 Disarm();
                 return rv;
             });
         },
         CKR_DEVICE_ERROR, false},
        {"sign with recovery: raw value not below the modulus", Kind::signRecover,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_SignRecoverInit, CKM_RSA_X_509, keys->rsa.prv, [&] {
                 // The same raw value as the signing row, sent through C_SignRecover.
                 Bytes n = KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N);
                 return _C_SignRecover(rw, n.data(), n.size(), out, room());
             });
         },
         CKR_DATA_INVALID, false},
        {"verify with recovery: signature length", Kind::verifyRecover,
         [&](CK_OBJECT_HANDLE) {
             return run(_C_VerifyRecoverInit, CKM_RSA_PKCS, keys->rsa.pub, [&] {
                 // 10 bytes are not a signature of the modulus length.
                 Bytes s(10, 1);
                 return _C_VerifyRecover(rw, s.data(), s.size(), out, room());
             });
         },
         CKR_SIGNATURE_LEN_RANGE, false},
    };

    // A whole run of the kind, from its Init.
    auto works = [&](Kind kind) -> CK_RV {
        // 16 bytes are two whole DES blocks for ECB in either direction, and well within the PKCS
        // #1 recovery limit.
        Bytes d(16, 5), sig;
        switch (kind) {
        case Kind::encrypt:
            return run(_C_EncryptInit, CKM_DES3_ECB, des3,
                       [&] { return _C_Encrypt(rw, d.data(), d.size(), out, room()); });
        case Kind::decrypt:
            return run(_C_DecryptInit, CKM_DES3_ECB, des3,
                       [&] { return _C_Decrypt(rw, d.data(), d.size(), out, room()); });
        case Kind::sign:
            return Sign(CKM_SHA1_RSA_PKCS, keys->rsa.prv, B("hello"), &sig);
        case Kind::verify:
            return Verify(CKM_SHA1_RSA_PKCS, keys->rsa.pub, B("hello"), goodSig);
        case Kind::digest: {
            CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
            CK_RV rv = _C_DigestInit(rw, &m);
            // Unlike run, this returns Init's own answer, because works expects CKR_OK throughout.
            return rv != kOk ? rv : _C_Digest(rw, d.data(), d.size(), out, room());
        }
        case Kind::signRecover:
            return SignRecover(CKM_RSA_PKCS, d, &sig);
        case Kind::verifyRecover: {
            // A recoverable signature is made first; VerifyRecover then writes the recovered bytes
            // over d.
            CK_RV rv = SignRecover(CKM_RSA_PKCS, d, &sig);
            return rv != kOk ? rv : VerifyRecover(CKM_RSA_PKCS, sig, &d);
        }
        }
        // Reached only for a Kind outside the enum.
        return CKR_GENERAL_ERROR;
    };

    // After each refusal, the session must be free again: a search must start and new operations
    // must run.
    for (const Refusal& r : table) {
        // Rows that need family "15" are skipped for "35".
        if (r.onlyFamily15 && Family35())
            continue;
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.refuse(des3), r.expected);
        // Nothing runs any more: a search starts, and a new Init works.
        CK_ATTRIBUTE none[1];
        // The engine is expected to refuse a search while another operation runs, so CKR_OK here
        // shows the refused operation was ended. The search is closed at once so it does not block
        // the next step.
        EXPECT_EQ(_C_FindObjectsInit(rw, none, 0), kOk) << "the operation still runs";
        EXPECT_EQ(_C_FindObjectsFinal(rw), kOk);
        // A new Init of the same kind would be refused as active if the refused operation still
        // held the session.
        EXPECT_EQ(works(r.kind), kOk);
        // A decryption or signature after any other kind works too.
        EXPECT_EQ(works(Kind::decrypt), kOk);
        EXPECT_EQ(works(Kind::sign), kOk);
    }
}

// A length query and a buffer too small keep the operation: the call made
// again with room finishes it.
TEST_P(Answers, ASizeQueryAndAShortBufferKeepTheOperation)
{
    // One Init serves all three C_Sign calls below. The operation is only ended by the last call,
    // which has enough room.
    Bytes sig(keys->modLen);
    ASSERT_EQ(Init(_C_SignInit, CKM_RSA_PKCS, keys->rsa.prv), kOk);
    Bytes info = Sha1Info();
    CK_ULONG len = 0;
    // A null buffer asks only for the length, which is the modulus length in bytes.
    EXPECT_EQ(_C_Sign(rw, info.data(), info.size(), nullptr, &len), kOk);
    EXPECT_EQ(len, keys->modLen);
    // A 3-byte buffer is too small; the answer keeps the operation running.
    len = 3;
    EXPECT_EQ(_C_Sign(rw, info.data(), info.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    len = sig.size();
    // The same operation now finishes with enough room.
    EXPECT_EQ(_C_Sign(rw, info.data(), info.size(), sig.data(), &len), kOk);
    // The signature is checked over the same DigestInfo with the token's public key.
    EXPECT_EQ(Verify(CKM_RSA_PKCS, keys->rsa.pub, info, sig), kOk);
}

// A raw RSA signature that was damaged is an invalid signature, whether the
// key is on the token or in the session; only data longer than the modulus
// is the data's fault.
TEST_P(Answers, ADamagedRawSignatureIsInvalid)
{
    // A session pair from the other key, whose modulus is the smaller one, so both a token key and
    // a session key are tried.
    const signtest::KeyPair session = SessionPair(s_other.get());
    ASSERT_NE(session.prv, 0u);
    const struct {
        const char* name;
        signtest::KeyPair pair;
    } pairs[] = {{"token key", keys->rsa}, {"session key", session}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        // A value below every modulus, with a leading zero.
        Bytes data = Pattern(keys->modLen, 0x40);
        // The zero top byte keeps the number below a modulus of modLen bytes whose top byte is
        // nonzero.
        data[0] = 0;
        Bytes sig;
        // The test expects a raw signature of exactly modLen bytes from either key.
        ASSERT_EQ(Sign(CKM_RSA_X_509, p.pair.prv, data, &sig), kOk);
        ASSERT_EQ(sig.size(), keys->modLen);
        EXPECT_EQ(Verify(CKM_RSA_X_509, p.pair.pub, data, sig), kOk);
        // The same number without its leading zero.
        EXPECT_EQ(Verify(CKM_RSA_X_509, p.pair.pub, Bytes(data.begin() + 1, data.end()), sig), kOk);
        // Three damaged signatures: one middle byte XORed with 0x5A, the lowest bit of the last
        // byte flipped, and all zeros. Each must be CKR_SIGNATURE_INVALID, not a length or data
        // error.
        Bytes middle = sig, last = sig, zero(sig.size(), 0);
        middle[middle.size() / 2] ^= 0x5A;
        last.back() ^= 0x01;
        for (const Bytes* bad : {&middle, &last, &zero})
            EXPECT_EQ(Verify(CKM_RSA_X_509, p.pair.pub, data, *bad), CKR_SIGNATURE_INVALID);
        // Flipping one bit of the data at index 10 also gives an invalid signature.
        Bytes other = data;
        other[10] ^= 1;
        EXPECT_EQ(Verify(CKM_RSA_X_509, p.pair.pub, other, sig), CKR_SIGNATURE_INVALID);
        // Only data of modLen + 1 bytes is the data's fault.
        EXPECT_EQ(Verify(CKM_RSA_X_509, p.pair.pub, Bytes(keys->modLen + 1, 1), sig),
                  CKR_DATA_LEN_RANGE);
    }
}

// Signing with recovery gives back exactly what was signed, at every length
// the mechanism takes: any PKCS #1 message up to the modulus less 11 bytes,
// and any X.509 value of 1 byte to the modulus length (given back as the
// whole block, leading zeros included); one byte more is refused.
TEST_P(Answers, SignaturesWithRecoveryGiveBackTheData)
{
    // Both mechanisms must report both recovery flags for the slot.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(_C_GetMechanismInfo(slot, type, &info), kOk);
        EXPECT_EQ(info.flags & (CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER),
                  static_cast<CK_FLAGS>(CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER));
    }
    const CK_ULONG k = keys->modLen;
    struct Case {
        CK_MECHANISM_TYPE type;
        CK_ULONG len;
    };
    // PKCS #1 runs from 0 bytes to k - 11 (117 when k = 128). X.509 runs from 1 byte to k.
    const Case cases[] = {{CKM_RSA_PKCS, 0},      {CKM_RSA_PKCS, 1},     {CKM_RSA_PKCS, 16},
                          {CKM_RSA_PKCS, 20},     {CKM_RSA_PKCS, 25},    {CKM_RSA_PKCS, 60},
                          {CKM_RSA_PKCS, k - 11}, {CKM_RSA_X_509, 1},    {CKM_RSA_X_509, 20},
                          {CKM_RSA_X_509, k - 1}, {CKM_RSA_X_509, k}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.len) + " bytes");
        // The seed is the length, so different cases sign different bytes.
        Bytes data = Pattern(c.len, static_cast<CK_BYTE>(c.len));
        // At len = k the seed is 128, so data[0] would be 0x80. That could lie above the modulus,
        // so it is set to zero.
        if (c.type == CKM_RSA_X_509 && c.len == k)
            data[0] = 0;  // a whole block below the modulus, its leading zero kept
        Bytes sig, back;
        ASSERT_EQ(SignRecover(c.type, data, &sig), kOk);
        // The signature always has the modulus length, whatever was signed.
        EXPECT_EQ(sig.size(), k);
        ASSERT_EQ(VerifyRecover(c.type, sig, &back), kOk);
        Bytes expected = data;
        // X.509 recovery gives back the whole k-byte block. For example, a 20-byte value with k =
        // 128 comes back as 108 zero bytes followed by the 20 bytes.
        if (c.type == CKM_RSA_X_509)
            expected.insert(expected.begin(), k - c.len, 0);
        EXPECT_EQ(back, expected);
    }
    // Recovery signs with token keys only.
    const signtest::KeyPair session = SessionPair(s_other.get());
    // The session private key is refused at Init with CKR_TEMPLATE_INCONSISTENT.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(_C_SignRecoverInit(rw, &pkcs, session.prv), CKR_TEMPLATE_INCONSISTENT);
    Bytes sig;
    // These are one byte over each limit: k - 10 for PKCS #1 and k + 1 for X.509. An empty value
    // is also refused for X.509, although PKCS #1 takes 0 bytes.
    EXPECT_EQ(SignRecover(CKM_RSA_PKCS, Bytes(k - 10, 1), &sig), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(SignRecover(CKM_RSA_X_509, Bytes(k + 1, 0), &sig), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(SignRecover(CKM_RSA_X_509, Bytes(), &sig), CKR_DATA_LEN_RANGE);
}

// Templates the mechanism information or the key's numbers refuse, before
// the token is asked.
TEST_P(Answers, KeyTemplatesOutsideWhatIsOfferedAreRefused)
{
    CK_MECHANISM_INFO info;
    // The advertised range for CKM_SM2_KEY_PAIR_GEN is the bound used for both SM2 mechanism types
    // below.
    ASSERT_EQ(_C_GetMechanismInfo(slot, CKM_SM2_KEY_PAIR_GEN, &info), kOk);
    for (CK_MECHANISM_TYPE type : {CKM_SM2_KEY_PAIR_GEN, CKM_SM2_KEY_PAIR_GEN_ALT}) {
        // 8 bits above the maximum, 8 below the minimum, and 1024. Every size must be refused for
        // both types, so 1024 must lie outside the advertised range as well.
        for (CK_ULONG bits : {info.ulMaxKeySize + 8, info.ulMinKeySize - 8, CK_ULONG(1024)}) {
            SCOPED_TRACE(std::to_string(type) + " of " + std::to_string(bits) + " bits");
            Tmpl pub, prv;
            // Every attempt here is expected to fail, so the shared CKA_ID never names a lasting
            // object.
            pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, bits).Raw(CKA_ID, B("sm2-size"));
            prv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Raw(CKA_ID, B("sm2-size"));
            CK_MECHANISM m = {type, nullptr, 0};
            CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
            EXPECT_EQ(_C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), prv.Get(), prv.Count(),
                                         &hPub, &hPrv),
                      CKR_KEY_SIZE_RANGE);
        }
    }
    {
        // The size the information gives is taken.
        CK_ULONG bits = info.ulMaxKeySize;
        // The boundary case: exactly the advertised maximum must be accepted.
        Tmpl pub, prv;
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, bits).Raw(CKA_ID, B("sm2-size"));
        prv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Raw(CKA_ID, B("sm2-size"));
        CK_MECHANISM m = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        // The pair is destroyed at once, so it does not linger on the token for later tests.
        ASSERT_EQ(_C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), prv.Get(), prv.Count(), &hPub,
                                     &hPrv),
                  kOk);
        EXPECT_EQ(_C_DestroyObject(rw, hPub), kOk);
        EXPECT_EQ(_C_DestroyObject(rw, hPrv), kOk);
    }

    // An RSA key's number of no bytes is no number, in the session and on the token.
    const Bytes n = KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    // Four cases: the empty modulus and the empty exponent, each as a session object and as a
    // token object.
    for (bool token : {false, true}) {
        for (CK_ATTRIBUTE_TYPE empty : {CKA_MODULUS, CKA_PUBLIC_EXPONENT}) {
            SCOPED_TRACE(std::string(token ? "token" : "session") + " key, empty " +
                         (empty == CKA_MODULUS ? "modulus" : "exponent"));
            Tmpl t;
            t.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
                .ULong(CKA_KEY_TYPE, CKK_RSA)
                .Bool(CKA_TOKEN, token)
                .Raw(CKA_MODULUS, empty == CKA_MODULUS ? Bytes() : n)
                .Raw(CKA_PUBLIC_EXPONENT, empty == CKA_PUBLIC_EXPONENT ? Bytes() : Bytes{1, 0, 1});
            CK_OBJECT_HANDLE h = 0;
            // The engine is expected to refuse both as an attribute value, never as a template or
            // a size.
            EXPECT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
        }
    }

    // A public exponent no pair can have is refused; 3 makes a session pair.
    struct Exponent {
        Bytes e;
        bool token;
        CK_RV rv;
    };
    // Read as big-endian numbers, these exponents are 2, 1 (with leading zeros), 0, 65536, and 2
    // for a token pair; all must be refused. Only 3 is expected to work, and only for a session
    // pair.
    const Exponent exponents[] = {{{2}, false, CKR_ATTRIBUTE_VALUE_INVALID},
                                  {{0, 0, 1}, false, CKR_ATTRIBUTE_VALUE_INVALID},
                                  {{0}, false, CKR_ATTRIBUTE_VALUE_INVALID},
                                  {{1, 0, 0}, false, CKR_ATTRIBUTE_VALUE_INVALID},
                                  {{2}, true, CKR_ATTRIBUTE_VALUE_INVALID},
                                  {{3}, false, kOk}};
    // The trace names each row by its length and last byte, since several rows share a last byte.
    for (const Exponent& x : exponents) {
        SCOPED_TRACE(std::string(x.token ? "token" : "session") + " pair, exponent of " +
                     std::to_string(x.e.size()) + " bytes ending " + std::to_string(x.e.back()));
        CK_ULONG bits = 1024;
        Tmpl pub, prv;
        pub.Bool(CKA_TOKEN, x.token)
            .ULong(CKA_MODULUS_BITS, bits)
            .Raw(CKA_PUBLIC_EXPONENT, x.e)
            .Raw(CKA_ID, B("exponent"));
        prv.Bool(CKA_TOKEN, x.token).Bool(CKA_PRIVATE, true).Raw(CKA_ID, B("exponent"));
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        EXPECT_EQ(_C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), prv.Get(), prv.Count(), &hPub,
                                     &hPrv),
                  x.rv);
        // Whatever was made is destroyed. This covers the session pair from exponent 3 and any
        // object a refused call might leave behind.
        if (hPub)
            _C_DestroyObject(rw, hPub);
        if (hPrv)
            _C_DestroyObject(rw, hPrv);
    }
}

// One request of random bytes is bounded; the largest one is answered.
TEST_P(Answers, ARandomRequestIsBounded)
{
    // A buffer one byte over kMaxRandomRequest.
    Bytes buf(kMaxRandomRequest + 1, 0);
    bool asked = false;
    // The oversized request is refused before the token is asked, so asked stays false.
    EXPECT_EQ(GenerateRandomOnToken(rw, buf.data(), buf.size(), &asked), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(asked);
    // The largest allowed request goes to the token.
    EXPECT_EQ(GenerateRandomOnToken(rw, buf.data(), kMaxRandomRequest, &asked), kOk);
    EXPECT_TRUE(asked);
    // A loose check that the buffer was written: its first 64 bytes are not all zero.
    EXPECT_NE(Bytes(buf.begin(), buf.begin() + 64), Bytes(64, 0));
}

// A token pulled in the middle of a call answers CKR_DEVICE_REMOVED; its
// sessions are closed with it (CKR_SESSION_HANDLE_INVALID afterwards, also
// once the token is back), and the slot opens none until it is back.
TEST_P(Answers, APulledTokenEndsItsSessions)
{
    // A token of the test's own, so pulling it leaves the fixture's shared token alone.
    const std::string own = PlugOwn();
    ASSERT_FALSE(own.empty());
    // WaitForSlot answers 0 when no slot shows the serial.
    const CK_SLOT_ID s = enginetest::WaitForSlot(own);
    ASSERT_NE(s, 0u);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(_C_OpenSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), kOk);

    // Requests of random bytes one after the other; the token goes while one runs.
    std::atomic<int> answered{0};
    // last is written by the thread and read only after join(), which orders the two, while
    // answered is polled during the run and so is atomic.
    CK_RV last = kOk;
    // Requests run until one fails or 1000 have been answered. If all 1000 finish before the
    // unplug, last stays CKR_OK and the expectation below fails.
    std::thread asker([&] {
        Bytes buf(kMaxRandomRequest);
        bool asked = false;
        CK_RV rv = kOk;
        while (rv == kOk && answered.load() < 1000) {
            rv = GenerateRandomOnToken(h, buf.data(), buf.size(), &asked);
            ++answered;
        }
        last = rv;
    });
    // Waits for one answer so the session is shown to work before the token is pulled.
    while (answered.load() < 1)
        usleep(1000);
    ASSERT_EQ(s_sim->Ctl({"unplug", own}), 0);
    asker.join();
    EXPECT_EQ(last, CKR_DEVICE_REMOVED);

    // Once the slot shows the token gone, the session is closed.
    CK_SLOT_INFO slotInfo;
    // Polls for up to 1500 × 20 ms (30 s) until the slot reports the token absent.
    for (int i = 0; i < 1500; ++i) {
        if (_C_GetSlotInfo(s, &slotInfo) == kOk && !(slotInfo.flags & CKF_TOKEN_PRESENT))
            break;
        usleep(20000);
    }
    ASSERT_FALSE(slotInfo.flags & CKF_TOKEN_PRESENT);
    CK_BYTE random[8];
    bool asked = false;
    EXPECT_EQ(GenerateRandomOnToken(h, random, sizeof random, &asked), CKR_SESSION_HANDLE_INVALID);
    CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
    // The answer concerns the session only, so the mechanism and key handle 1 play no part.
    EXPECT_EQ(_C_SignInit(h, &m, 1), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO sessionInfo;
    EXPECT_EQ(_C_GetSessionInfo(h, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE other = 0;
    // Opening a session on a slot with no token is refused as not present.
    EXPECT_EQ(_C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
              CKR_TOKEN_NOT_PRESENT);

    // Back in its slot, the token takes new sessions; the old one stays closed.
    ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", own}), 0);
    // The returned slot may differ from s, so the rest of the test uses back.
    const CK_SLOT_ID back = enginetest::WaitForSlot(own);
    ASSERT_NE(back, 0u);
    // The old handle stays invalid even after the same token comes back.
    EXPECT_EQ(GenerateRandomOnToken(h, random, sizeof random, &asked), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(_C_OpenSession(back, CKF_SERIAL_SESSION, nullptr, nullptr, &other), kOk);
    EXPECT_EQ(GenerateRandomOnToken(other, random, sizeof random, &asked), kOk);
    // Sessions are closed and the token is unplugged, leaving the simulator as it was before the
    // test.
    _C_CloseAllSessions(back);
    ASSERT_EQ(s_sim->Ctl({"unplug", own}), 0);
}

// The objects a search of the session finds.
CK_ULONG CountObjects(CK_SESSION_HANDLE h)
{
    // At most 256 handles are read, so any larger count shows as 256. ~0UL marks a failure and
    // differs from any count.
    CK_OBJECT_HANDLE found[256];
    CK_ULONG count = 0;
    // An empty template matches every object the session can see.
    if (_C_FindObjectsInit(h, nullptr, 0) != CKR_OK)
        return ~0UL;
    CK_RV rv = _C_FindObjects(h, found, 256, &count);
    _C_FindObjectsFinal(h);
    return rv == CKR_OK ? count : ~0UL;
}

// A template that names an attribute twice gives it two values: every
// path that makes or changes an object refuses it, and nothing is made or
// changed (the first value checked and the last stored would put a key of
// a length no mechanism takes on the token).
TEST_P(Answers, ATemplateNamingAnAttributeTwiceIsInconsistent)
{
    // A session data object labeled "kept" is the target of the SetAttributeValue row. Its label
    // is read back at the end to show it was not changed.
    CK_OBJECT_HANDLE data = 0;
    {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Raw(CKA_LABEL, B("kept"));
        ASSERT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &data), kOk);
    }
    const Bytes n = KeyNumber(s_rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    CK_OBJECT_HANDLE h = 0, h2 = 0;
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    };
    // Each case names one attribute twice, with conflicting values, on a different path that makes
    // or changes an object.
    const std::vector<Case> cases = {
        {"a token DES3 key of 24 then 5 bytes",
         [&] {
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_SECRET_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_DES3)
                 .Bool(CKA_TOKEN, true)
                 .Raw(CKA_VALUE, Pattern(24, 1))
                 .Raw(CKA_VALUE, Pattern(5, 1));
             return _C_CreateObject(rw, t.Get(), t.Count(), &h);
         }},
        {"an AES key of 16 then 3 bytes",
         [&] {
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_SECRET_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_AES)
                 .Bool(CKA_TOKEN, false)
                 .Raw(CKA_VALUE, Pattern(16, 2))
                 .Raw(CKA_VALUE, Pattern(3, 2));
             return _C_CreateObject(rw, t.Get(), t.Count(), &h);
         }},
        {"an RSA public key with an empty modulus last",
         [&] {
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_RSA)
                 .Bool(CKA_TOKEN, false)
                 .Raw(CKA_MODULUS, n)
                 .Raw(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
                 .Raw(CKA_MODULUS, Bytes());
             return _C_CreateObject(rw, t.Get(), t.Count(), &h);
         }},
        {"a label set twice",
         [&] {
             Tmpl t;
             t.Raw(CKA_LABEL, B("one")).Raw(CKA_LABEL, B("two"));
             return _C_SetAttributeValue(rw, data, t.Get(), t.Count());
         }},
        {"a generated key on the token and in the session",
         [&] {
             CK_MECHANISM m = {CKM_DES3_KEY_GEN, nullptr, 0};
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false).Bool(CKA_TOKEN, true);
             return _C_GenerateKey(rw, &m, t.Get(), t.Count(), &h);
         }},
        {"a generated pair's public template",
         [&] {
             CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             Tmpl pub, prv;
             // The public template gives CKA_MODULUS_BITS as 1024 and then 512.
             pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, 1024).ULong(CKA_MODULUS_BITS, 512);
             prv.Bool(CKA_TOKEN, false);
             return _C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), prv.Get(), prv.Count(), &h,
                                       &h2);
         }},
        {"a generated pair's private template",
         [&] {
             CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             Tmpl pub, prv;
             pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, 1024);
             prv.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true).Bool(CKA_SIGN, false);
             return _C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), prv.Get(), prv.Count(), &h,
                                       &h2);
         }},
        {"an unwrapped key",
         [&] {
             CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
             // An arbitrary block of modLen bytes. The expected CKR_TEMPLATE_INCONSISTENT holds
             // only if the template is judged before anything is unwrapped.
             Bytes wrapped(keys->modLen, 1);
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_SECRET_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_DES3)
                 .ULong(CKA_KEY_TYPE, CKK_AES);
             return _C_UnwrapKey(rw, &m, keys->rsa.prv, wrapped.data(), wrapped.size(), t.Get(),
                                 t.Count(), &h);
         }},
    };
    // Counted once. Each case must leave the number of visible objects exactly as it was.
    const CK_ULONG before = CountObjects(rw);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so a handle written by an earlier case cannot hide a new one.
        h = h2 = 0;
        EXPECT_EQ(c.call(), CKR_TEMPLATE_INCONSISTENT);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(CountObjects(rw), before) << "an object was made";
    }
    // The label "kept" needs 4 of the 8 bytes; ulValueLen gives the length actually written.
    char label[8] = {0};
    CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof label};
    EXPECT_EQ(_C_GetAttributeValue(rw, data, &read, 1), kOk);
    EXPECT_EQ(std::string(label, read.ulValueLen), "kept");
}

// Smaller answers: a key that cannot decipher is refused at the Init, a
// certificate value that is no certificate is the value's fault, a time-out
// the token cannot keep is refused, and decryption with a public session key
// asks the same of the session in one part as in several.
TEST_P(Answers, SmallerRefusalsNameTheirCause)
{
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // The public key cannot decipher and the private key cannot encipher; both are refused at the
    // Init.
    EXPECT_EQ(_C_DecryptInit(rw, &rsa, keys->rsa.pub), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(_C_EncryptInit(rw, &rsa, keys->rsa.prv), CKR_KEY_TYPE_INCONSISTENT);

    Tmpl cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Raw(CKA_VALUE, B("no certificate at all"));
    CK_OBJECT_HANDLE h = 0;
    // The count shows the refused certificate left no object behind.
    const CK_ULONG before = CountObjects(rw);
    EXPECT_EQ(_C_CreateObject(rw, cert.Get(), cert.Count(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(CountObjects(rw), before);

    // after starts at a different value from timeout, so the final comparison shows that
    // GetTokenTimeout actually wrote it.
    CK_ULONG timeout = 0, after = 1;
    ASSERT_EQ(_E_GetTokenTimeout(slot, &timeout), kOk);
    EXPECT_EQ(_E_SetTokenTimeout(slot, ~0UL), CKR_ARGUMENTS_BAD);
    // This value's low 32 bits are timeout + 1; for example, a timeout of 30 gives 0x10000001F,
    // whose low 32 bits are 31. It must be refused, not cut to 32 bits.
    EXPECT_EQ(_E_SetTokenTimeout(slot, 0x100000000UL + timeout + 1), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(_E_GetTokenTimeout(slot, &after), kOk);
    // Neither refused value changed the stored time-out.
    EXPECT_EQ(after, timeout);

    // A public key of the session, used by a public session.
    Tmpl t;
    // CKA_PRIVATE false, so the key stays usable after the logout below.
    t.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_DES3)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true)
        .Raw(CKA_VALUE, Pattern(24, 0x3C));
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(_C_CreateObject(rw, t.Get(), t.Count(), &key), kOk);
    // After the logout the session is public, and the same key is used in one part and then in
    // several.
    ASSERT_EQ(_C_Logout(rw), kOk);
    // 16 bytes are two whole ECB blocks, and 32 bytes leave room for the output.
    Bytes in(16, 0x42), out(32);
    CK_ULONG len = out.size();
    ASSERT_EQ(Init(_C_DecryptInit, CKM_DES3_ECB, key), kOk);
    EXPECT_EQ(_C_Decrypt(rw, in.data(), in.size(), out.data(), &len), kOk);
    const Bytes single(out.begin(), out.begin() + len);
    ASSERT_EQ(Init(_C_DecryptInit, CKM_DES3_ECB, key), kOk);
    len = out.size();
    ASSERT_EQ(_C_DecryptUpdate(rw, in.data(), in.size(), out.data(), &len), kOk);
    // The update must give the same bytes as the single-part call.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), single);
    len = out.size();
    // Whole blocks leave nothing for the final call, which must still succeed.
    EXPECT_EQ(_C_DecryptFinal(rw, out.data(), &len), kOk);
}

// A call that finds its token's device gone answers CKR_DEVICE_REMOVED and
// closes the token's sessions at once: every later call sees the token gone
// before the removal comes. (The device's node is gone while the bus still
// lists the device: the removal does not come while the test looks.)
TEST_P(Answers, ACallThatFindsTheTokenGoneClosesItsSessions)
{
    const std::string own = PlugOwn();
    ASSERT_FALSE(own.empty());
    const CK_SLOT_ID s = enginetest::WaitForSlot(own);
    ASSERT_NE(s, 0u);
    CK_SESSION_HANDLE h = 0, h2 = 0;
    ASSERT_EQ(_C_OpenSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), kOk);
    ASSERT_EQ(_C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), kOk);
    // EngineSlot gives the engine's own slot object, which supplies the token's link name.
    CSlot* engineSlot = EngineSlot(s);
    ASSERT_TRUE(engineSlot && engineSlot->GetToken());
    // The device node path is derived from the link name, and unlinking it removes the node while
    // the token is still listed.
    const std::string node = CDeviceLock::DeviceNodePath(engineSlot->GetToken()->GetLinkName());
    ASSERT_EQ(unlink(node.c_str()), 0) << node;
    // The simulator fault "gone" is armed with a count of 1000000 on the test's own token.
    ASSERT_EQ(s_sim->Ctl({"fault", own, "gone", "--count", "1000000"}), 0);

    CK_BYTE random[8];
    bool asked = false;
    // The first call that finds the device gone gets CKR_DEVICE_REMOVED.
    EXPECT_EQ(GenerateRandomOnToken(h, random, sizeof random, &asked), CKR_DEVICE_REMOVED);
    CK_SESSION_INFO info;
    EXPECT_EQ(_C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    // The read-only session h2 made no call, yet it is closed along with h.
    EXPECT_EQ(_C_GetSessionInfo(h2, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(_C_FindObjectsInit(h2, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(_C_Logout(h2), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(_C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(_C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
              CKR_TOKEN_NOT_PRESENT);
    CK_TOKEN_INFO tokenInfo;
    // The token is reported absent even before any removal arrives.
    EXPECT_EQ(_C_GetTokenInfo(s, &tokenInfo), CKR_TOKEN_NOT_PRESENT);

    // The same --skip 1000000 form that Disarm uses, issued for "gone" before the token is
    // unplugged.
    ASSERT_EQ(s_sim->Ctl({"fault", own, "gone", "--count", "1", "--skip", "1000000"}), 0);
    ASSERT_EQ(s_sim->Ctl({"unplug", own}), 0);
}

// Once the slot shows its token gone, C_GetSessionInfo finds the session
// closed, as every other call does, also while the removal still waits to
// close it (a transaction of this thread holds the slot meanwhile).
TEST_P(Answers, SessionInformationSeesAPulledTokenBeforeTheRemovalClosesIt)
{
    const std::string own = PlugOwn();
    ASSERT_FALSE(own.empty());
    const CK_SLOT_ID s = enginetest::WaitForSlot(own);
    ASSERT_NE(s, 0u);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(_C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &h), kOk);
    // A transaction held by this thread, kept open while the token is pulled.
    ASSERT_EQ(_E_BeginTransaction(s), kOk);
    ASSERT_EQ(s_sim->Ctl({"unplug", own}), 0);
    CK_SLOT_INFO slotInfo;
    bool gone = false;
    // Polls for up to 3000 × 2 ms (6 s) until the slot reports the token absent.
    for (int i = 0; i < 3000 && !gone; ++i) {
        gone = _C_GetSlotInfo(s, &slotInfo) == kOk && !(slotInfo.flags & CKF_TOKEN_PRESENT);
        if (!gone)
            usleep(2000);
    }
    ASSERT_TRUE(gone);
    CK_SESSION_INFO info;
    // The transaction is still held here, yet the session is already reported closed.
    EXPECT_EQ(_C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    // Ending the transaction still succeeds after the token is gone.
    EXPECT_EQ(_E_EndTransaction(s), kOk);
}

// Every test runs once per family, "15" and "35", and each family gets its own imported key pairs.
INSTANTIATE_TEST_SUITE_P(Families, Answers, ::testing::Values("15", "35"));

}  // namespace
