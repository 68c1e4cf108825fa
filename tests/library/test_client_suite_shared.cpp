// The calls a common PKCS#11 client test suite makes, where a token of ours
// offers the mechanism, made as a client makes them: the built shared library
// loaded with dlopen and called through C_GetFunctionList on simulated tokens
// of both families. Login with the token's PIN, secret keys from templates
// that name an attribute twice with one value, a wrap and unwrap under RSA,
// raw RSA of a short text, a search naming the class twice, the logout.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_templates.h"
#include "sim_harness.h"

namespace {

using enginetest::Tmpl;
typedef std::vector<CK_BYTE> Bytes;
const CK_RV kOk = CKR_OK;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The built library on the stand-in libusb, initialised once, with a token of
// each family on a simulator of the program.
class ClientSuite : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite()
    {
        s_sim.reset(new devsim::Daemon());
        ASSERT_TRUE(s_sim->Up());
        for (const char* family : {"15", "35"})
            ASSERT_EQ(s_sim->Ctl({"plug", "--family", family, "--serial", Serial(family)}), 0);
        const std::string build = devsim::BuildDir();
        const std::string usb = build + "/lib/sim/libusb-0.1.so.4";
        ASSERT_NE(dlopen(usb.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        void* lib = dlopen((build + "/lib/libZRBankQN.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr) << dlerror();
        ASSERT_EQ(getList(&f), kOk);
        ASSERT_EQ(f->C_Initialize(nullptr), kOk);
    }

    static void TearDownTestSuite()
    {
        if (f)
            f->C_Finalize(nullptr);
        s_sim.reset();
    }

    static std::string Serial(const std::string& family)
    {
        return family + "00000000000C5" + family.substr(0, 1);
    }

    void SetUp() override
    {
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 1500 && slot == 0; ++i) {
            CK_SLOT_ID ids[16];
            CK_ULONG n = 16;
            if (f->C_GetSlotList(CK_TRUE, ids, &n) == kOk)
                for (CK_ULONG k = 0; k < n; ++k) {
                    CK_TOKEN_INFO info;
                    if (f->C_GetTokenInfo(ids[k], &info) == kOk &&
                        std::string(reinterpret_cast<char*>(info.serialNumber), 16) ==
                            Serial(GetParam()))
                        slot = ids[k];
                }
            if (slot == 0)
                usleep(20000);
        }
        ASSERT_NE(slot, 0u) << "no slot for the family's token";
    }

    // One AES-ECB block under the key; empty on a failure.
    Bytes AesBlock(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
        Bytes in(16, 0x5A), out(16);
        CK_ULONG len = out.size();
        if (f->C_EncryptInit(s, &ecb, key) != kOk ||
            f->C_Encrypt(s, in.data(), in.size(), out.data(), &len) != kOk)
            return Bytes();
        return Bytes(out.begin(), out.begin() + len);
    }

    static inline std::unique_ptr<devsim::Daemon> s_sim;
    static inline CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
};

TEST_P(ClientSuite, CallsOfTheSuiteWhereTheTokenOffersTheMechanism)
{
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              kOk);
    CK_UTF8CHAR pin[] = "12345678";
    ASSERT_EQ(f->C_Login(s, CKU_USER, pin, 8), kOk);
    const std::string tag = std::string("suite") + GetParam() + "-" + std::to_string(getpid());

    // The token offers RSA wrapping and raw RSA.
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(f->C_GetMechanismInfo(slot, m, &info), kOk);
        const CK_FLAGS uses = CKF_WRAP | CKF_UNWRAP | CKF_ENCRYPT | CKF_DECRYPT;
        EXPECT_EQ(info.flags & uses, uses);
    }

    // An RSA pair of the session, and an AES key whose template names the
    // token flag twice.
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Tmpl pubT, prvT;
    pubT.Bool(CKA_TOKEN, false)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_WRAP, true)
        .ULong(CKA_MODULUS_BITS, 1024)
        .Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    prvT.Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_UNWRAP, true);
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &rsaGen, pubT.Get(), pubT.Count(), prvT.Get(), prvT.Count(),
                                   &pub, &prv),
              kOk);
    Tmpl aesT;
    aesT.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true)
        .ULong(CKA_VALUE_LEN, 16)
        .Raw(CKA_LABEL, B(tag + "-aes"))
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_EXTRACTABLE, true)
        .Bool(CKA_SENSITIVE, false);
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(f->C_GenerateKey(s, &aesGen, aesT.Get(), aesT.Count(), &aes), kOk);

    // Wrapped and unwrapped under the pair, the key enciphers as before.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(128);
    CK_ULONG len = wrapped.size();
    ASSERT_EQ(f->C_WrapKey(s, &pkcs, pub, aes, wrapped.data(), &len), kOk);
    wrapped.resize(len);
    Tmpl unwrapT;
    unwrapT.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_ENCRYPT, true)
        .Raw(CKA_LABEL, B(tag + "-unwrapped"));
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(f->C_UnwrapKey(s, &pkcs, prv, wrapped.data(), wrapped.size(), unwrapT.Get(),
                             unwrapT.Count(), &unwrapped),
              kOk);
    const Bytes block = AesBlock(s, aes);
    ASSERT_EQ(block.size(), 16u);
    EXPECT_EQ(AesBlock(s, unwrapped), block);

    // Raw RSA of a short text: the decryption gives the block, the text at its end.
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    Bytes text = B("Hello World!");
    Bytes ct(128);
    len = ct.size();
    ASSERT_EQ(f->C_EncryptInit(s, &raw, pub), kOk);
    ASSERT_EQ(f->C_Encrypt(s, text.data(), text.size(), ct.data(), &len), kOk);
    ASSERT_EQ(len, 128u);
    Bytes plain(128);
    len = plain.size();
    ASSERT_EQ(f->C_DecryptInit(s, &raw, prv), kOk);
    ASSERT_EQ(f->C_Decrypt(s, ct.data(), ct.size(), plain.data(), &len), kOk);
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(Bytes(plain.end() - text.size(), plain.end()), text);
    EXPECT_TRUE(
        std::all_of(plain.begin(), plain.end() - text.size(), [](CK_BYTE b) { return b == 0; }));

    // A search naming the class twice finds the key.
    Tmpl search;
    search.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .Raw(CKA_LABEL, B(tag + "-aes"))
        .ULong(CKA_CLASS, CKO_SECRET_KEY);
    ASSERT_EQ(f->C_FindObjectsInit(s, search.Get(), search.Count()), kOk);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_FindObjects(s, found, 4, &count), kOk);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count),
              std::vector<CK_OBJECT_HANDLE>{aes});
    ASSERT_EQ(f->C_FindObjectsFinal(s), kOk);

    // The logout ends the private key and the pair's private half; the
    // public unwrapped key stays.
    ASSERT_EQ(f->C_Logout(s), kOk);
    ASSERT_EQ(f->C_Login(s, CKU_USER, pin, 8), kOk);
    EXPECT_EQ(f->C_DecryptInit(s, &raw, prv), static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
    EXPECT_TRUE(AesBlock(s, aes).empty());
    EXPECT_EQ(AesBlock(s, unwrapped), block);
    EXPECT_EQ(f->C_CloseSession(s), kOk);
}

INSTANTIATE_TEST_SUITE_P(Families, ClientSuite, ::testing::Values("15", "35"));

}  // namespace
