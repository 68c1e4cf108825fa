// Lengths no buffer could hold, through the exported functions on simulated
// tokens: each is answered with a result, never by the process aborting, and
// nothing is allocated for them. The data buffers are small: a call that read
// or copied the length it was given would crash here.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "p11_imp.h"
#include "sign_keys.h"

namespace {

using enginetest::Tmpl;
using signtest::Bytes;

const CK_ULONG kHuge = CK_ULONG(1) << 40;
const CK_ULONG kModulus = 128;  // RSA-1024

std::string Rv(CK_RV rv)
{
    char text[24];
    snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
    return text;
}

class BadLengths : public enginetest::SimSessionTest {
protected:
    void SetUp() override
    {
        SimSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        CK_RV rv = Login(rw);
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << Rv(rv);
        // The keys live in a session of their own: rw is replaced between cases.
        ASSERT_EQ(Open(true, &owner), CKR_OK);
        static signtest::Pkey key = signtest::NewRsaKey(1024);
        ASSERT_TRUE(key);
        ASSERT_NO_FATAL_FAILURE(SessionRsa(key.get()));
        Tmpl aes;
        aes.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, CKK_AES)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_ENCRYPT, true)
            .Bool(CKA_DECRYPT, true)
            .Raw(CKA_VALUE, Bytes(16, 0x5A));
        ASSERT_EQ(_C_CreateObject(owner, aes.Get(), aes.Count(), &secret), CKR_OK);
    }

    // A session pair: the public half encrypts, the private half signs and
    // decrypts.
    void SessionRsa(EVP_PKEY* key)
    {
        using signtest::KeyNumber;
        const Bytes n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
        const Bytes e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E);
        ASSERT_EQ(n.size(), kModulus);
        Tmpl pub;
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_ENCRYPT, true)
            .Raw(CKA_MODULUS, n)
            .Raw(CKA_PUBLIC_EXPONENT, e);
        Tmpl prv;
        prv.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_PRIVATE, true)
            .Bool(CKA_SIGN, true)
            .Bool(CKA_DECRYPT, true)
            .Raw(CKA_MODULUS, n)
            .Raw(CKA_PUBLIC_EXPONENT, e)
            .Raw(CKA_PRIVATE_EXPONENT, KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, 128))
            .Raw(CKA_PRIME_1, KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 64))
            .Raw(CKA_PRIME_2, KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 64))
            .Raw(CKA_EXPONENT_1, KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64))
            .Raw(CKA_EXPONENT_2, KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64))
            .Raw(CKA_COEFFICIENT, KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64));
        ASSERT_EQ(_C_CreateObject(owner, pub.Get(), pub.Count(), &rsaPub), CKR_OK);
        ASSERT_EQ(_C_CreateObject(owner, prv.Get(), prv.Count(), &rsaPrv), CKR_OK);
    }

    CK_SESSION_HANDLE owner = 0;
    CK_OBJECT_HANDLE rsaPub = 0, rsaPrv = 0, secret = 0;
    Bytes small = Bytes(256, 0x11);
};

enum Call { kEncrypt, kDecrypt, kSign, kEncryptUpdate, kDecryptUpdate, kSignUpdate };

struct Case {
    const char* name;
    Call call;
    CK_MECHANISM_TYPE mech;
    CK_ULONG len;
    bool output;  // an output buffer (of kModulus bytes) rather than a size query
    CK_RV rv;
    CK_ULONG outLen;  // the length answered; ~0: not looked at
};

const CK_ULONG kAny = ~CK_ULONG(0);
// The largest RSA data taken in one call, and its PKCS#1 blocks.
const CK_ULONG kRsaMax = 1024 * 1024;
const CK_ULONG kRsaMaxBlocks = (kRsaMax / (kModulus - 11) + 1) * kModulus;

// Every case answers at once: a refused length, or the length the output
// needs (for the symmetric ciphers, which take any length) without touching
// the data.
const Case kCases[] = {
    {"PKCS#1 encryption, size query", kEncrypt, CKM_RSA_PKCS, kHuge, false, CKR_DATA_LEN_RANGE, 0},
    {"PKCS#1 encryption", kEncrypt, CKM_RSA_PKCS, kHuge, true, CKR_DATA_LEN_RANGE, 0},
    {"PKCS#1 encryption past the most", kEncrypt, CKM_RSA_PKCS, kRsaMax + 1, false,
     CKR_DATA_LEN_RANGE, 0},
    {"PKCS#1 encryption of the most, size query", kEncrypt, CKM_RSA_PKCS, kRsaMax, false, CKR_OK,
     kRsaMaxBlocks},
    {"raw RSA encryption", kEncrypt, CKM_RSA_X_509, kHuge, true, CKR_DATA_LEN_RANGE, 0},
    {"PKCS#1 decryption", kDecrypt, CKM_RSA_PKCS, kHuge, true, CKR_ENCRYPTED_DATA_LEN_RANGE, 0},
    {"raw RSA decryption", kDecrypt, CKM_RSA_X_509, kHuge, true, CKR_ENCRYPTED_DATA_LEN_RANGE, 0},
    {"PKCS#1 signature", kSign, CKM_RSA_PKCS, kHuge, true, CKR_DATA_LEN_RANGE, kAny},
    {"PKCS#1 signature a byte past the modulus", kSign, CKM_RSA_PKCS, kModulus + 1, true,
     CKR_DATA_LEN_RANGE, kAny},
    {"raw RSA signature", kSign, CKM_RSA_X_509, kHuge, true, CKR_DATA_LEN_RANGE, kAny},
    {"PKCS#1 encryption in parts", kEncryptUpdate, CKM_RSA_PKCS, kHuge, true, CKR_MECHANISM_INVALID,
     kAny},
    {"PKCS#1 signature in parts", kSignUpdate, CKM_RSA_PKCS, kHuge, false, CKR_MECHANISM_INVALID,
     kAny},
    {"padded AES, size query", kEncrypt, CKM_AES_CBC_PAD, kHuge, false, CKR_OK, kHuge + 16},
    {"padded AES, short room", kEncrypt, CKM_AES_CBC_PAD, kHuge, true, CKR_BUFFER_TOO_SMALL,
     kHuge + 16},
    {"AES ECB, size query", kEncrypt, CKM_AES_ECB, kHuge, false, CKR_OK, kHuge},
    {"AES ECB in parts, size query", kEncryptUpdate, CKM_AES_ECB, kHuge, false, CKR_OK, kHuge},
    {"AES ECB in parts, short room", kEncryptUpdate, CKM_AES_ECB, kHuge, true, CKR_BUFFER_TOO_SMALL,
     kHuge},
    {"padded AES decryption in parts, short room", kDecryptUpdate, CKM_AES_CBC_PAD, kHuge, true,
     CKR_BUFFER_TOO_SMALL, kHuge - 16},
};

TEST_P(BadLengths, HugeLengthsAreAnsweredWithoutAllocating)
{
    CK_BYTE iv[16] = {0};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m = {c.mech, nullptr, 0};
        if (c.mech == CKM_AES_CBC_PAD) {
            m.pParameter = iv;
            m.ulParameterLen = sizeof iv;
        }
        const bool rsa = c.mech == CKM_RSA_PKCS || c.mech == CKM_RSA_X_509;
        CK_RV rv = CKR_OK;
        switch (c.call) {
        case kEncrypt:
        case kEncryptUpdate:
            rv = C_EncryptInit(rw, &m, rsa ? rsaPub : secret);
            break;
        case kDecrypt:
        case kDecryptUpdate:
            rv = C_DecryptInit(rw, &m, rsa ? rsaPrv : secret);
            break;
        case kSign:
        case kSignUpdate:
            rv = C_SignInit(rw, &m, rsaPrv);
            break;
        }
        ASSERT_EQ(Rv(rv), Rv(CKR_OK));
        Bytes out(kModulus, 0xEE);
        CK_BYTE_PTR o = c.output ? out.data() : nullptr;
        CK_ULONG outLen = out.size();
        switch (c.call) {
        case kEncrypt:
            rv = C_Encrypt(rw, small.data(), c.len, o, &outLen);
            break;
        case kDecrypt:
            rv = C_Decrypt(rw, small.data(), c.len, o, &outLen);
            break;
        case kSign:
            rv = C_Sign(rw, small.data(), c.len, o, &outLen);
            break;
        case kEncryptUpdate:
            rv = C_EncryptUpdate(rw, small.data(), c.len, o, &outLen);
            break;
        case kDecryptUpdate:
            rv = C_DecryptUpdate(rw, small.data(), c.len, o, &outLen);
            break;
        case kSignUpdate:
            rv = C_SignUpdate(rw, small.data(), c.len);
            break;
        }
        EXPECT_EQ(Rv(rv), Rv(c.rv));
        if (c.outLen != kAny) {
            EXPECT_EQ(outLen, c.outLen);
        }
        EXPECT_EQ(out, Bytes(kModulus, 0xEE)) << "written on a refused call";
        // A fresh session: whatever the call left running goes with the old one.
        CK_SESSION_HANDLE next = 0;
        ASSERT_EQ(Open(true, &next), CKR_OK);
        ASSERT_EQ(C_CloseSession(rw), CKR_OK);
        rw = next;
    }

    // The keys work on after all of it: a whole PKCS#1 block both ways.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes msg(kModulus - 12, 0x42), ct(kModulus), back(kModulus);
    CK_ULONG len = ct.size();
    ASSERT_EQ(C_EncryptInit(rw, &pkcs, rsaPub), CKR_OK);
    ASSERT_EQ(C_Encrypt(rw, msg.data(), msg.size(), ct.data(), &len), CKR_OK);
    ASSERT_EQ(len, kModulus);
    ASSERT_EQ(C_DecryptInit(rw, &pkcs, rsaPrv), CKR_OK);
    len = back.size();
    ASSERT_EQ(C_Decrypt(rw, ct.data(), ct.size(), back.data(), &len), CKR_OK);
    back.resize(len);
    EXPECT_EQ(back, msg);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The current size of the address space, from /proc/self/status.
rlim_t AddressSpace()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmSize:") == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

// An allocation that fails inside a body is answered CKR_HOST_MEMORY by the
// export. A hash-and-sign signature takes any length and copies its data:
// with the address space held to little more than it is, a gigabyte of data
// cannot be copied (the copy fails before it reads a byte).
TEST_P(BadLengths, FailedAllocationIsHostMemory)
{
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(rw, &m, rsaPrv), CKR_OK);
    Bytes sig(kModulus);
    CK_ULONG len = sig.size();
    const rlim_t now = AddressSpace();
    ASSERT_GT(now, 0u);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    tight.rlim_cur = now + (rlim_t(256) << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const CK_RV rv = C_Sign(rw, small.data(), CK_ULONG(1) << 30, sig.data(), &len);
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(Rv(rv), Rv(CKR_HOST_MEMORY));

    // The library goes on: a fresh session starts a signature.
    CK_SESSION_HANDLE next = 0;
    ASSERT_EQ(Open(true, &next), CKR_OK);
    ASSERT_EQ(C_CloseSession(rw), CKR_OK);
    rw = next;
    ASSERT_EQ(C_SignInit(rw, &m, rsaPrv), CKR_OK);
    len = 0;
    EXPECT_EQ(C_Sign(rw, small.data(), 32, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, kModulus);
}
#endif

INSTANTIATE_TEST_SUITE_P(Families, BadLengths, ::testing::Values("15", "35"));

}  // namespace
