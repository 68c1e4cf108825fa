// The mechanism list is what the token does: every mechanism a family lists
// runs, for each use its flags give, at the smallest and the largest key size
// its information states; and what a family does not list is refused at the
// start of the operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "key_registry.h"
#include "sign_keys.h"

namespace {

using enginetest::SimSessionTest;
using signtest::Bytes;
using signtest::KeyPair;

const CK_RV kOk = CKR_OK;
// The second SM2 key-pair mechanism number some applications use.
const CK_MECHANISM_TYPE kSm2PairGenAlt = CKM_SM2_KEY_PAIR_GEN_ALT;

// PKCS#11 counts these key sizes in bits, the other symmetric ones in bytes.
CK_ULONG BytesOfSize(CK_KEY_TYPE type, CK_ULONG size)
{
    return type == CKK_RC2 || type == CKK_RC4 || type == CKK_GENERIC_SECRET ? size / 8 : size;
}

class MechanismList : public SimSessionTest {
protected:
    void SetUp() override
    {
        SimSessionTest::SetUp();
        if (!HasFatalFailure())
            LogInUser();
        if (HasFatalFailure())
            return;
        CK_ULONG count = 0;
        ASSERT_EQ(_C_GetMechanismList(slot, nullptr, &count), kOk);
        list.resize(count);
        ASSERT_EQ(_C_GetMechanismList(slot, list.data(), &count), kOk);
        list.resize(count);
    }

    bool Family35() const { return std::string(GetParam()) == "35"; }

    // A token RSA pair of that many bits, made once per family and size.
    KeyPair Rsa(CK_ULONG bits)
    {
        KeyPair& pair = rsaPairs[bits];
        if (pair.prv == 0) {
            signtest::Pkey key = signtest::NewRsaKey(static_cast<unsigned>(bits));
            std::string error;
            pair = signtest::ImportRsaPair(rw, key.get(), "list-" + std::to_string(bits), &error);
            EXPECT_NE(pair.prv, 0u) << error;
        }
        return pair;
    }

    KeyPair Sm2()
    {
        KeyPair& pair = sm2Pair;
        if (pair.prv == 0) {
            signtest::Pkey key = signtest::NewSm2Key();
            std::string error;
            pair = signtest::ImportSm2Pair(rw, key.get(), "list-sm2", &error);
            EXPECT_NE(pair.prv, 0u) << error;
        }
        return pair;
    }

    // A session secret key of the type, len bytes long, made by its generator.
    CK_RV SecretKey(const SymmetricKeyType& t, CK_ULONG len, CK_OBJECT_HANDLE* h)
    {
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &no, 1},
                               {CKA_ENCRYPT, &yes, 1},
                               {CKA_DECRYPT, &yes, 1},
                               {CKA_EXTRACTABLE, &yes, 1},
                               {CKA_VALUE_LEN, &len, sizeof len}};
        CK_MECHANISM m = {t.keyGen, nullptr, 0};
        return _C_GenerateKey(rw, &m, tmpl, 5, h);
    }

    // Encrypts and decrypts data with the mechanism and key; the data must come back.
    CK_RV RoundTrip(CK_MECHANISM m, CK_OBJECT_HANDLE encKey, CK_OBJECT_HANDLE decKey,
                    const Bytes& data)
    {
        Bytes cipher(data.size() + 512), clear(data.size() + 512);
        CK_ULONG len = cipher.size();
        CK_RV rv = _C_EncryptInit(rw, &m, encKey);
        if (rv == CKR_OK)
            rv =
                _C_Encrypt(rw, const_cast<CK_BYTE*>(data.data()), data.size(), cipher.data(), &len);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG clearLen = clear.size();
        rv = _C_DecryptInit(rw, &m, decKey);
        if (rv == CKR_OK)
            rv = _C_Decrypt(rw, cipher.data(), len, clear.data(), &clearLen);
        if (rv != CKR_OK)
            return rv;
        return Bytes(clear.begin(), clear.begin() + clearLen) == data ? CKR_OK
                                                                      : CKR_FUNCTION_FAILED;
    }

    // Signs with the private key and verifies with the public one as the flags allow.
    CK_RV SignVerify(CK_MECHANISM_TYPE type, CK_FLAGS flags, const KeyPair& pair, const Bytes& data)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        Bytes sig(512);
        CK_ULONG len = sig.size();
        if (flags & CKF_SIGN) {
            CK_RV rv = _C_SignInit(rw, &m, pair.prv);
            if (rv == CKR_OK)
                rv = _C_Sign(rw, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len);
            if (rv != CKR_OK)
                return rv;
            sig.resize(len);
        } else {
            sig.assign(len = 128, 0x33);  // a signature that is none
        }
        if (!(flags & CKF_VERIFY))
            return CKR_OK;
        CK_RV rv = _C_VerifyInit(rw, &m, pair.pub);
        if (rv != CKR_OK)
            return rv;
        rv = _C_Verify(rw, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), sig.size());
        if (flags & CKF_SIGN)
            return rv;
        // Only the host verifies: a signature that is none is told apart.
        return rv == CKR_SIGNATURE_INVALID || rv == CKR_SIGNATURE_LEN_RANGE ? CKR_OK : rv;
    }

    CK_RV Recover(CK_MECHANISM_TYPE type, const KeyPair& pair, const Bytes& data)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        Bytes sig(512), back(512);
        CK_ULONG len = sig.size(), backLen = back.size();
        CK_RV rv = _C_SignRecoverInit(rw, &m, pair.prv);
        if (rv == CKR_OK)
            rv = _C_SignRecover(rw, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(),
                                &len);
        if (rv == CKR_OK)
            rv = _C_VerifyRecoverInit(rw, &m, pair.pub);
        if (rv == CKR_OK)
            rv = _C_VerifyRecover(rw, sig.data(), len, back.data(), &backLen);
        if (rv != CKR_OK)
            return rv;
        // The raw form gives the number back with its leading zeros dropped.
        Bytes got(back.begin(), back.begin() + backLen);
        return got.size() <= data.size() && std::equal(got.rbegin(), got.rend(), data.rbegin())
                   ? CKR_OK
                   : CKR_FUNCTION_FAILED;
    }

    // The raw form wraps a value of the modulus's length, a number below it.
    CK_RV Wrap(CK_MECHANISM_TYPE type, const KeyPair& pair, CK_ULONG bits)
    {
        size_t n = 0;
        const SymmetricKeyType* types = SymmetricKeyTypes(&n);  // a generic secret first
        CK_OBJECT_HANDLE secret = 0;
        CK_RV rv;
        if (type == CKM_RSA_X_509) {
            Bytes value(bits / 8, 0x42);
            value[0] = 0x01;
            CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
            CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
            CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &kt, sizeof kt},
                                   {CKA_TOKEN, &no, 1},
                                   {CKA_EXTRACTABLE, &yes, 1},
                                   {CKA_VALUE, value.data(), value.size()}};
            rv = _C_CreateObject(rw, tmpl, 5, &secret);
        } else {
            rv = SecretKey(types[0], 16, &secret);
        }
        if (rv != CKR_OK)
            return rv;
        CK_MECHANISM m = {type, nullptr, 0};
        Bytes wrapped(512);
        CK_ULONG len = wrapped.size();
        rv = _C_WrapKey(rw, &m, pair.pub, secret, wrapped.data(), &len);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &no, 1}};
        CK_OBJECT_HANDLE back = 0;
        return _C_UnwrapKey(rw, &m, pair.prv, wrapped.data(), len, tmpl, 3, &back);
    }

    CK_RV GeneratePair(CK_MECHANISM_TYPE type, CK_ULONG bits)
    {
        return GenerateAndDropPair(type, bits, "list-gen");
    }

    // Every use the information gives, at one key size.
    void RunAtSize(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info, CK_ULONG size)
    {
        SCOPED_TRACE(::testing::Message()
                     << "mechanism 0x" << std::hex << type << std::dec << ", size " << size);
        const Bytes data(20, 0x42);
        if (info.flags & CKF_DIGEST) {
            CK_MECHANISM m = {type, nullptr, 0};
            Bytes out(64);
            CK_ULONG len = out.size();
            ASSERT_EQ(_C_DigestInit(rw, &m), kOk);
            EXPECT_EQ(
                _C_Digest(rw, const_cast<CK_BYTE*>(data.data()), data.size(), out.data(), &len),
                kOk);
        }
        if (const SymmetricKeyType* t = FindKeyTypeByKeyGen(type)) {
            EXPECT_EQ(info.flags & ~static_cast<CK_FLAGS>(CKF_HW),
                      static_cast<CK_FLAGS>(CKF_GENERATE));
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(SecretKey(*t, BytesOfSize(t->keyType, size), &h), kOk);
        }
        if (const CipherMechanism* c = FindCipherMechanism(type)) {
            const SymmetricKeyType& t = *FindKeyType(c->keyType);
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(SecretKey(t, BytesOfSize(t.keyType, size), &h), kOk);
            // RC2 takes its effective bits first (the whole parameter in ECB).
            Bytes param(c->keyType == CKK_RC2 && c->paramLen == 0 ? sizeof(CK_ULONG) : c->paramLen,
                        0x24);
            if (c->keyType == CKK_RC2) {
                const CK_ULONG bits = 8 * BytesOfSize(t.keyType, size);
                std::copy_n(reinterpret_cast<const CK_BYTE*>(&bits), sizeof bits, param.begin());
            }
            CK_MECHANISM m = {type, param.empty() ? nullptr : param.data(), param.size()};
            const Bytes block(c->padded ? 37 : 48, 0x17);
            EXPECT_EQ(RoundTrip(m, h, h, block), kOk);
        }
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN || type == CKM_SM2_KEY_PAIR_GEN) {
            EXPECT_EQ(GeneratePair(type, size), kOk);
        }
        if (type == CKM_SM2_SM3_SIGN) {
            EXPECT_EQ(SignVerify(type, info.flags, Sm2(), data), kOk);
            return;
        }
        if (info.ulMinKeySize < 1024 || FindCipherMechanism(type) || FindKeyTypeByKeyGen(type) ||
            type == CKM_RSA_PKCS_KEY_PAIR_GEN)
            return;
        // The RSA mechanisms. A token key takes CKM_RSA_PKCS data of 16 or 20
        // bytes for a bare hash: 36 bytes are signed as they stand.
        const KeyPair pair = Rsa(size);
        ASSERT_NE(pair.prv, 0u);
        const Bytes rsaData(36, 0x42);
        if (info.flags & (CKF_SIGN | CKF_VERIFY)) {
            // The raw form signs a block of the modulus's length.
            Bytes in = type == CKM_RSA_X_509 ? Bytes(size / 8, 0x42) : rsaData;
            in[0] = 0x01;
            EXPECT_EQ(SignVerify(type, info.flags, pair, in), kOk);
        }
        if (info.flags & CKF_SIGN_RECOVER) {
            Bytes in = type == CKM_RSA_X_509 ? Bytes(size / 8, 0x42) : rsaData;
            in[0] = 0x01;
            EXPECT_EQ(Recover(type, pair, in), kOk);
        }
        if (info.flags & CKF_ENCRYPT) {
            Bytes in = type == CKM_RSA_X_509 ? Bytes(size / 8, 0x42) : rsaData;
            in[0] = 0x01;
            CK_MECHANISM m = {type, nullptr, 0};
            EXPECT_EQ(RoundTrip(m, pair.pub, pair.prv, in), kOk);
        }
        if (info.flags & CKF_WRAP) {
            EXPECT_EQ(Wrap(type, pair, size), kOk);
        }
    }

    // The objects this session sees, the token's among them.
    CK_ULONG ObjectCount()
    {
        CK_ULONG total = 0;
        if (_C_FindObjectsInit(rw, nullptr, 0) != CKR_OK)
            return ~0ul;
        CK_OBJECT_HANDLE found[32];
        CK_ULONG n = 0;
        while (_C_FindObjects(rw, found, 32, &n) == CKR_OK && n > 0)
            total += n;
        _C_FindObjectsFinal(rw);
        return total;
    }

    std::vector<CK_MECHANISM_TYPE> list;
    // The pairs of this test: a private key's handle does not outlive the
    // login, which ends with the test's sessions.
    std::map<CK_ULONG, KeyPair> rsaPairs;
    KeyPair sm2Pair;
};

TEST_P(MechanismList, EveryListedMechanismWorksAtItsStatedSizes)
{
    ASSERT_FALSE(list.empty());
    for (CK_MECHANISM_TYPE type : list) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(_C_GetMechanismInfo(slot, type, &info), kOk) << std::hex << type;
        EXPECT_LE(info.ulMinKeySize, info.ulMaxKeySize) << std::hex << type;
        EXPECT_NE(info.flags & ~static_cast<CK_FLAGS>(CKF_HW), 0u) << std::hex << type;
        RunAtSize(type, info, info.ulMinKeySize);
        if (info.ulMaxKeySize != info.ulMinKeySize)
            RunAtSize(type, info, info.ulMaxKeySize);
    }
}

// What works is listed: each mechanism the engine has code for, tried on
// this family, runs only where the list has it, for the use it gives.
TEST_P(MechanismList, WhatIsNotListedIsRefusedAtTheStart)
{
    struct Tried {
        CK_MECHANISM_TYPE type;
        CK_FLAGS use;
    };
    // Listed by one family or the other, or handled and never listed.
    const Tried tried[] = {
        {CKM_SM2_SM3_SIGN, CKF_SIGN},
        {CKM_SM2_SM3_SIGN, CKF_VERIFY},
        {CKM_MD2_RSA_PKCS, CKF_SIGN},
        {CKM_SHA224_RSA_PKCS, CKF_SIGN},
        {CKM_SHA384_RSA_PKCS, CKF_SIGN},
        {CKM_SHA512_RSA_PKCS, CKF_SIGN},
        {CKM_SHA1_RSA_PKCS, CKF_SIGN},
        {CKM_SHA224_RSA_PKCS, CKF_VERIFY},
        {CKM_SCB2_ECB_PAD, CKF_ENCRYPT},
        {CKM_SSF33_ECB, CKF_ENCRYPT},
        {CKM_SM4_CBC_PAD, CKF_ENCRYPT},
        {CKM_AES_CBC_PAD, CKF_ENCRYPT},
        {CKM_DES_OFB64, CKF_ENCRYPT},
        {CKM_RSA_PKCS_OAEP, CKF_ENCRYPT},
        {CKM_SHA_1_HMAC, CKF_SIGN},
        {CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN},
        {CKM_MD2, CKF_DIGEST},
        {CKM_SHA224, CKF_DIGEST},
        {CKM_SM3, CKF_DIGEST},
        {CKM_SHA512, CKF_DIGEST},
        {CKM_RIPEMD160, CKF_DIGEST},
        {CKM_AES_KEY_GEN, CKF_GENERATE},
        {CKM_SSF33_KEY_GEN, CKF_GENERATE},
        {CKM_SM2_KEY_PAIR_GEN, CKF_GENERATE},
        // Pairs last: a generated pair's CKA_ID may supersede the SM2 pair.
        {CKM_SM2_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {kSm2PairGenAlt, CKF_GENERATE_KEY_PAIR},
        {CKM_AES_KEY_GEN, CKF_GENERATE_KEY_PAIR},
    };
    const KeyPair rsa = Rsa(1024);
    ASSERT_NE(rsa.prv, 0u);
    for (const Tried& t : tried) {
        SCOPED_TRACE(::testing::Message() << "mechanism 0x" << std::hex << t.type);
        CK_MECHANISM_INFO info;
        const bool listed =
            _C_GetMechanismInfo(slot, t.type, &info) == CKR_OK && (info.flags & t.use) == t.use;
        EXPECT_EQ(listed, std::find(list.begin(), list.end(), t.type) != list.end() &&
                              (info.flags & t.use) == t.use);
        // A session of its own: whatever runs or is refused leaves nothing
        // behind, and the fixture's session keeps the login.
        CK_SESSION_HANDLE own = 0;
        ASSERT_EQ(Open(true, &own), kOk);
        std::swap(own, rw);
        CK_MECHANISM m = {t.type, nullptr, 0};
        CK_RV rv = CKR_OK;
        const CK_ULONG objectsBefore = ObjectCount();
        if (t.use == CKF_DIGEST) {
            rv = _C_DigestInit(rw, &m);
            if (rv == CKR_OK) {
                Bytes data(20, 1), out(64);
                CK_ULONG len = out.size();
                rv = _C_Digest(rw, data.data(), data.size(), out.data(), &len);
            }
        } else if (t.use == CKF_GENERATE) {
            CK_BBOOL no = CK_FALSE;
            CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &no, 1}};
            CK_OBJECT_HANDLE key = 0;
            rv = _C_GenerateKey(rw, &m, tmpl, 1, &key);
            if (rv == CKR_OK)
                _C_DestroyObject(rw, key);
        } else if (t.use == CKF_GENERATE_KEY_PAIR) {
            rv = GeneratePair(t.type, 1024);
        } else if (t.use == CKF_SIGN) {
            const bool sm2 = t.type == CKM_SM2_SM3_SIGN && Family35();
            const CK_OBJECT_HANDLE key = sm2 ? Sm2().prv : rsa.prv;
            rv = _C_SignInit(rw, &m, key);
            if (rv == CKR_OK) {
                Bytes sig(256), data(20, 1);
                CK_ULONG len = sig.size();
                rv = _C_Sign(rw, data.data(), data.size(), sig.data(), &len);
            }
        } else if (t.use == CKF_VERIFY) {
            const bool sm2 = t.type == CKM_SM2_SM3_SIGN && Family35();
            rv = _C_VerifyInit(rw, &m, sm2 ? Sm2().pub : rsa.pub);
            if (rv == CKR_OK) {
                Bytes sig(128, 0x33), data(20, 1);
                rv = _C_Verify(rw, data.data(), data.size(), sig.data(), sig.size());
                if (rv == CKR_SIGNATURE_INVALID)
                    rv = CKR_OK;  // it ran
            }
        } else {
            size_t n = 0;
            const SymmetricKeyType* types = SymmetricKeyTypes(&n);
            const CipherMechanism* row = FindCipherMechanism(t.type);
            CK_OBJECT_HANDLE key = 0;
            const SymmetricKeyType* kind = row ? FindKeyType(row->keyType) : &types[0];
            if (SecretKey(*kind, kind->genDefaultLen, &key) != CKR_OK)
                key = rsa.pub;  // a key the token cannot make: the mechanism decides first
            Bytes param(row ? row->paramLen : 0, 0x24);
            m.pParameter = param.empty() ? nullptr : param.data();
            m.ulParameterLen = param.size();
            rv = _C_EncryptInit(rw, &m, key);
            if (rv == CKR_OK) {
                Bytes in(32, 7), out(128);
                CK_ULONG len = out.size();
                rv = _C_Encrypt(rw, in.data(), in.size(), out.data(), &len);
            }
        }
        EXPECT_EQ(rv, listed ? kOk : static_cast<CK_RV>(CKR_MECHANISM_INVALID));
        if (!listed && (t.use & (CKF_GENERATE | CKF_GENERATE_KEY_PAIR))) {
            EXPECT_EQ(ObjectCount(), objectsBefore) << "a refused mechanism changes nothing";
        }
        std::swap(own, rw);
        ASSERT_EQ(_C_CloseSession(own), kOk);
    }
    // The families differ where their drivers do.
    auto lists = [&](CK_MECHANISM_TYPE type) {
        return std::find(list.begin(), list.end(), type) != list.end();
    };
    EXPECT_EQ(lists(CKM_SM2_SM3_SIGN), Family35());
    EXPECT_TRUE(lists(CKM_SM2_KEY_PAIR_GEN));
    EXPECT_TRUE(lists(CKM_SM3));
    EXPECT_TRUE(lists(CKM_SHA224));
    EXPECT_TRUE(lists(CKM_SM4_KEY_GEN));
}

INSTANTIATE_TEST_SUITE_P(Families, MechanismList, ::testing::Values("15", "35"));

}  // namespace
