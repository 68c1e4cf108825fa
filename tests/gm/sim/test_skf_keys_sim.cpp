// Key pairs in containers against the simulator, both families: generation,
// the public-key blobs byte for byte, signatures on the token verified by
// OpenSSL from the exported blob, and the PIN asked for each signature.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SM4.h"
#include "skf_sim.h"
#include "sm2_der.h"
#include "sm2_envelope.h"
#include "zr_build_settings.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

// An OpenSSL RSA public key read from the standard blob: modulus and
// exponent big-endian, right-aligned.
Pkey RsaFromBlob(const RSAPUBLICKEYBLOB& blob)
{
    const int m = static_cast<int>(blob.BitLen / 8);
    BIGNUM* n = BN_bin2bn(blob.Modulus + sizeof blob.Modulus - m, m, nullptr);
    BIGNUM* e = BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    Pkey key = PublicKeyFrom("RSA", bld);
    BN_free(n);
    BN_free(e);
    return key;
}

bool OpenSslVerifyRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// SM2 with SM3 and the default identity, as GM/T 0009 fixes it.
bool OpenSslVerifySm2(EVP_PKEY* key, const Bytes& msg, const ECCSIGNATUREBLOB& sig)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    static const char id[] = "1234567812345678";
    EVP_PKEY_CTX_set1_id(pctx, id, 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// The DigestInfo of SHA-1 over the message: what a SHA-1 signature signs.
Bytes Sha1DigestInfo(const Bytes& msg)
{
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                  0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    unsigned char md[20];
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha1(), nullptr);
    info.insert(info.end(), md, md + len);
    return info;
}

bool AllZero(const BYTE* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

class SkfKeys : public ContainerTest {
protected:
    SkfKeys() : ContainerTest("keys-") {}

    // A signature on the token: the PIN typed into the prompt program.
    ULONG RsaSign(const Bytes& msg, Bytes* sig, ULONG hashAlg = 0)
    {
        StandInAnswers(std::string("pin ") + kUserPin + "\npin " + kUserPin + "\n");
        ULONG len = 0;
        BYTE* data = const_cast<BYTE*>(msg.data());
        ULONG rv = hashAlg ? SKF_RSADigestSignData(ctn, hashAlg, data, msg.size(), nullptr, &len)
                           : SKF_RSASignData(ctn, data, msg.size(), nullptr, &len);
        if (rv != SAR_OK)
            return rv;
        sig->assign(len, 0);
        rv = hashAlg ? SKF_RSADigestSignData(ctn, hashAlg, data, msg.size(), sig->data(), &len)
                     : SKF_RSASignData(ctn, data, msg.size(), sig->data(), &len);
        sig->resize(len);
        return rv;
    }

    ULONG EccSign(const Bytes& msg, ECCSIGNATUREBLOB* sig)
    {
        StandInAnswers(std::string("pin ") + kUserPin + "\n");
        return SKF_ECCSignData(ctn, const_cast<BYTE*>(msg.data()), msg.size(), sig);
    }

    // Only the display token's driver makes SM2 signatures; the other
    // family's token refuses them, which SKF callers see as SAR_FAIL.
    bool SignsSm2() const { return Family35(); }
};

}  // namespace

// Generated RSA pairs: the blob as the standard lays it out, the same blob
// exported again, and signatures on the token that OpenSSL verifies.
TEST_P(SkfKeys, RsaPairsSignAndOpenSslVerifies)
{
    for (ULONG bits : {1024UL, 2048UL}) {
        SCOPED_TRACE(bits);
        RSAPUBLICKEYBLOB blob;
        memset(&blob, 0xEE, sizeof blob);
        ASSERT_EQ(SKF_GenRSAKeyPair(ctn, bits, &blob), SAR_OK);
        EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
        EXPECT_EQ(blob.BitLen, bits);
        const size_t m = bits / 8;
        EXPECT_TRUE(AllZero(blob.Modulus, sizeof blob.Modulus - m));
        EXPECT_NE(blob.Modulus[sizeof blob.Modulus - m] & 0x80, 0)
            << "the modulus is right-aligned";
        const BYTE e[4] = {0x00, 0x01, 0x00, 0x01};
        EXPECT_EQ(0, memcmp(blob.PublicExponent, e, 4)) << "65537 big-endian, right-aligned";

        ULONG len = 0;
        ASSERT_EQ(SKF_ExportPublicKey(ctn, FALSE, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, sizeof(RSAPUBLICKEYBLOB));
        len = sizeof(RSAPUBLICKEYBLOB) - 1;
        RSAPUBLICKEYBLOB again;
        EXPECT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&again), &len),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, sizeof(RSAPUBLICKEYBLOB));
        ASSERT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&again), &len), SAR_OK);
        EXPECT_EQ(0, memcmp(&again, &blob, sizeof blob));
        // Only the exchange pair of an RSA container is exported.
        len = sizeof again;
        EXPECT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&again), &len),
                  SAR_OBJERR);

        Pkey key = RsaFromBlob(blob);
        ASSERT_TRUE(key);
        const Bytes msg = {'p', 'a', 'y', ' ', '1', '0', '0'};
        Bytes sig;
        ASSERT_EQ(RsaSign(msg, &sig), SAR_OK);
        EXPECT_EQ(sig.size(), m);
        EXPECT_TRUE(OpenSslVerifyRsa(key.get(), EVP_sha1(), msg, sig))
            << "SKF_RSASignData hashes with SHA-1";
        // Our own verification compares the whole signed block: the DigestInfo.
        Bytes info = Sha1DigestInfo(msg);
        EXPECT_EQ(SKF_RSAVerify(dev, &blob, info.data(), info.size(), sig.data(), sig.size()),
                  SAR_OK);
        info.back() ^= 1;
        EXPECT_EQ(SKF_RSAVerify(dev, &blob, info.data(), info.size(), sig.data(), sig.size()),
                  SAR_INDATAERR);
        ASSERT_EQ(RsaSign(msg, &sig, SGD_SHA256), SAR_OK);
        EXPECT_TRUE(OpenSslVerifyRsa(key.get(), EVP_sha256(), msg, sig));
    }
}

// Generated SM2 pairs of both kinds: blobs with zeroed upper halves, and
// token signatures over Z || message that OpenSSL verifies.
TEST_P(SkfKeys, Sm2PairsSignAndOpenSslVerifies)
{
    ECCPUBLICKEYBLOB sign, exch;
    memset(&sign, 0xEE, sizeof sign);
    memset(&exch, 0xEE, sizeof exch);
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_3, &exch), SAR_OK);
    // Only the exchange pair: the signature export answers with it.
    ECCPUBLICKEYBLOB out;
    ULONG len = sizeof out;
    ASSERT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
    EXPECT_EQ(0, memcmp(&out, &exch, sizeof out));
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign), SAR_OK);
    for (const ECCPUBLICKEYBLOB* b : {&sign, &exch}) {
        EXPECT_EQ(b->BitLen, 256u);
        EXPECT_TRUE(AllZero(b->XCoordinate, 32));
        EXPECT_TRUE(AllZero(b->YCoordinate, 32));
        EXPECT_FALSE(AllZero(b->XCoordinate + 32, 32));
    }
    EXPECT_NE(0, memcmp(&sign, &exch, sizeof sign));
    len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(ctn, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, sizeof(ECCPUBLICKEYBLOB));
    len = sizeof out - 1;
    EXPECT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, sizeof out);
    ASSERT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
    EXPECT_EQ(0, memcmp(&out, &sign, sizeof out));
    ASSERT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
    EXPECT_EQ(0, memcmp(&out, &exch, sizeof out));

    // The signature pair signs and Z comes from its point, whatever key
    // the slot lists first.
    Pkey key = Sm2FromBlob(sign);
    ASSERT_TRUE(key);
    if (!SignsSm2()) {
        ECCSIGNATUREBLOB sig;
        EXPECT_EQ(EccSign(Bytes{'a'}, &sig), SAR_FAIL);
        return;
    }
    for (const Bytes& msg : {Bytes{'a', 'b', 'c'}, Bytes(1000, 0x5A)}) {
        ECCSIGNATUREBLOB sig;
        memset(&sig, 0xEE, sizeof sig);
        ASSERT_EQ(EccSign(msg, &sig), SAR_OK);
        EXPECT_TRUE(AllZero(sig.r, 32) && AllZero(sig.s, 32)) << "upper halves zeroed";
        EXPECT_TRUE(OpenSslVerifySm2(key.get(), msg, sig));
        EXPECT_EQ(SKF_ECCVerify(dev, &sign, const_cast<BYTE*>(msg.data()), msg.size(), &sig),
                  SAR_OK);
        Bytes other = msg;
        other[0] ^= 1;
        EXPECT_FALSE(OpenSslVerifySm2(key.get(), other, sig));
        EXPECT_EQ(SKF_ECCVerify(dev, &sign, other.data(), other.size(), &sig), SAR_FAIL);
        EXPECT_EQ(SKF_ECCVerify(dev, &exch, const_cast<BYTE*>(msg.data()), msg.size(), &sig),
                  SAR_FAIL);
    }
    // SGD_SM2_2 makes a signature pair too: the new pair replaces the old.
    ECCPUBLICKEYBLOB sign2;
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_2, &sign2), SAR_OK);
    ASSERT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
    EXPECT_EQ(0, memcmp(&out, &sign2, sizeof out));
    ECCSIGNATUREBLOB sig;
    const Bytes msg = {'x'};
    ASSERT_EQ(EccSign(msg, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslVerifySm2(Sm2FromBlob(sign2).get(), msg, sig));
}

// Argument and state checks of generation and export.
TEST_P(SkfKeys, GenerationChecks)
{
    ECCPUBLICKEYBLOB blob;
    EXPECT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &blob), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GenECCKeyPair(ctn, SGD_RSA, &blob), SAR_INVALIDPARAMERR);
    // Sizes the blob cannot hold or the token cannot make (it makes 1024 and
    // 2048 bits only): refused before any command.
    for (ULONG bits :
         {0UL, 512UL, 1016UL, 1028UL, 1032UL, 1536UL, 2040UL, 2049UL, 3072UL, 4096UL}) {
        RSAPUBLICKEYBLOB rsa;
        EXPECT_EQ(SKF_GenRSAKeyPair(ctn, bits, &rsa), SAR_INVALIDPARAMERR) << bits;
    }
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportPublicKey(ctn, FALSE, nullptr, &len), SAR_INVALIDPARAMERR) << "no key yet";
    EXPECT_EQ(SKF_ExportPublicKey(ctn, FALSE, nullptr, nullptr), SAR_INVALIDHANDLEERR);
    // Not logged in: no key is made.
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
    EXPECT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &blob), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF_ExportPublicKey(ctn, TRUE, nullptr, &len), SAR_INVALIDPARAMERR);
}

// A failed generation leaves the container's pair as it was: the new pair is
// made before the old one is destroyed.
TEST_P(SkfKeys, FailedGenerationKeepsTheOldPair)
{
    ECCPUBLICKEYBLOB before;
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &before), SAR_OK);
    ASSERT_EQ(Ctl({"fault", token.id, "bad-status", "--count", "20"}), 0)
        << "the token answers nothing well";
    ECCPUBLICKEYBLOB blob;
    EXPECT_NE(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &blob), SAR_OK);
    // The faults used up, the token answers again.
    for (int i = 0; i < 40 && Verify(kUserPin) != SAR_OK; ++i) {
    }
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    ECCPUBLICKEYBLOB after;
    ULONG len = sizeof after;
    ASSERT_EQ(SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&after), &len), SAR_OK);
    EXPECT_EQ(0, memcmp(&after, &before, sizeof after));
    if (!SignsSm2())
        return;
    ECCSIGNATUREBLOB sig;
    const Bytes msg = {'k', 'e', 'p', 't'};
    ASSERT_EQ(EccSign(msg, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslVerifySm2(Sm2FromBlob(before).get(), msg, sig));
}

// Each signature asks for the PIN; a cancelled prompt signs nothing, and on
// the token with a display the holder's refusal is a failed signature.
TEST_P(SkfKeys, EachSignatureAsksThePin)
{
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &pub), SAR_OK);
    const Bytes msg = {'m'};
    ECCSIGNATUREBLOB sig;
    StandInAnswers("close\n");
    EXPECT_EQ(SKF_ECCSignData(ctn, const_cast<BYTE*>(msg.data()), 1, &sig), SAR_USER_CANCEL);
    if (SignsSm2()) {
        EXPECT_EQ(EccSign(msg, &sig), SAR_OK);
        EXPECT_TRUE(OpenSslVerifySm2(Sm2FromBlob(pub).get(), msg, sig));
    }
    // No hash algorithm: no prompt, and none of the mechanisms; logged out,
    // the private key is not visible at all.
    ResetStandIn();
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    EXPECT_EQ(SKF_ECCDigestSignData(ctn, 0, const_cast<BYTE*>(msg.data()), 1, &sig),
              SAR_HASHOBJERR);
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
    EXPECT_EQ(SKF_ECCDigestSignData(ctn, 0, const_cast<BYTE*>(msg.data()), 1, &sig), SAR_OBJERR);
    StandInAnswers(std::string("pin ") + kUserPin + "\n");
    EXPECT_EQ(SKF_ECCDigestSignData(ctn, SGD_SHA1, const_cast<BYTE*>(msg.data()), 1, &sig),
              SAR_HASHOBJERR);
    if (Family35()) {
        // The holder refuses, or never answers: no signature, and the next
        // confirmed one is made.
        for (const char* answer : {"refuse", "never"}) {
            SCOPED_TRACE(answer);
            ASSERT_EQ(Ctl({"button", token.id, answer}), 0);
            ECCSIGNATUREBLOB none;
            memset(&none, 0xEE, sizeof none);
            EXPECT_EQ(EccSign(msg, &none), SAR_FAIL);
            EXPECT_EQ(none.r[0], 0xEE) << "nothing written";
            ASSERT_EQ(Ctl({"button", token.id, "confirm"}), 0);
            ASSERT_EQ(EccSign(msg, &sig), SAR_OK);
            EXPECT_TRUE(OpenSslVerifySm2(Sm2FromBlob(pub).get(), msg, sig));
        }
    }
    // An RSA signature with an SM2 container's key fails, and a container
    // without keys has none to sign with.
    Bytes rsaSig;
    EXPECT_NE(RsaSign(msg, &rsaSig), SAR_OK);
    std::string empty = name + "-e";
    HCONTAINER bare = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, &empty[0], &bare), SAR_OK);
    ULONG len = 0;
    EXPECT_EQ(SKF_ECCSignData(bare, const_cast<BYTE*>(msg.data()), 1, &sig), SAR_CERTNOTFOUNTERR);
    EXPECT_EQ(SKF_RSASignData(bare, const_cast<BYTE*>(msg.data()), 1, nullptr, &len), SAR_OBJERR);
    SKF_DeleteContainer(app, &empty[0]);
}

// An enveloped exchange pair: imported on the token that deciphers SM2 (the
// display token), refused by the other with the token's code; a refused or
// unusable envelope leaves the exchange pair that was there.
TEST_P(SkfKeys, EnvelopedSm2PairImport)
{
    ECCPUBLICKEYBLOB sign, oldExch;
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_3, &oldExch), SAR_OK);
    Pkey signKey = Sm2FromBlob(sign);
    Pkey pair = NewSm2();
    ASSERT_TRUE(signKey && pair);
    auto exchange = [&]() {
        ECCPUBLICKEYBLOB out;
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
        return out;
    };

    // Envelopes no value comes out of: refused before the container changes.
    Bytes noZeroHalf(64, 0x11);
    Envelope bad = MakeEnvelope(signKey.get(), pair.get(), noZeroHalf);
    Envelope otherAlg = MakeEnvelope(signKey.get(), pair.get(), PrivateField(pair.get()));
    otherAlg.Blob()->ulSymmAlgID = SGD_SSF33_ECB;
    Envelope huge = MakeEnvelope(signKey.get(), pair.get(), PrivateField(pair.get()));
    huge.Blob()->ECCCipherBlob.CipherLen = 0xFFFFFFF0u;
    // Public points that are no 32-byte coordinates.
    Envelope shortBits = MakeEnvelope(signKey.get(), pair.get(), PrivateField(pair.get()));
    shortBits.Blob()->PubKey.BitLen = 255;
    Envelope wideX = MakeEnvelope(signKey.get(), pair.get(), PrivateField(pair.get()));
    wideX.Blob()->PubKey.XCoordinate[31] = 0x01;
    EXPECT_EQ(SKF_ImportECCKeyPair(ctn, otherAlg.Blob()), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_ImportECCKeyPair(ctn, huge.Blob()), SAR_INDATALENERR);
    EXPECT_EQ(SKF_ImportECCKeyPair(ctn, shortBits.Blob()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportECCKeyPair(ctn, wideX.Blob()), SAR_INVALIDPARAMERR);
    EXPECT_NE(SKF_ImportECCKeyPair(ctn, bad.Blob()), SAR_OK);
    ECCPUBLICKEYBLOB now = exchange();
    EXPECT_EQ(0, memcmp(&now, &oldExch, sizeof now)) << "the exchange pair is untouched";

    Envelope env = MakeEnvelope(signKey.get(), pair.get(), PrivateField(pair.get()));
    const ULONG rv = SKF_ImportECCKeyPair(ctn, env.Blob());
    now = exchange();
    if (!SignsSm2()) {
        // This family deciphers no SM2: the symmetric key never comes out of
        // the envelope and the container keeps its exchange pair.
        EXPECT_NE(rv, SAR_OK);
        EXPECT_EQ(0, memcmp(&now, &oldExch, sizeof now));
        return;
    }
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_EQ(0, memcmp(&now, &env.Blob()->PubKey, sizeof now))
        << "the enveloped pair is the exchange pair, read back from the token";
    // A second import replaces the pair again.
    Pkey pair2 = NewSm2();
    Envelope env2 = MakeEnvelope(signKey.get(), pair2.get(), PrivateField(pair2.get()));
    ASSERT_EQ(SKF_ImportECCKeyPair(ctn, env2.Blob()), SAR_OK);
    now = exchange();
    EXPECT_EQ(0, memcmp(&now, &env2.Blob()->PubKey, sizeof now));
    // The container still signs with its signature pair.
    const Bytes msg = {'e', 'n', 'v'};
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(EccSign(msg, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslVerifySm2(signKey.get(), msg, sig));
    EXPECT_FALSE(OpenSslVerifySm2(pair.get(), msg, sig));
}

namespace {

Pkey NewRsa(unsigned bits)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// The standard blob of an OpenSSL RSA public key.
RSAPUBLICKEYBLOB BlobOf(EVP_PKEY* key)
{
    RSAPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    BN_bn2binpad(n, blob.Modulus, sizeof blob.Modulus);
    BN_bn2binpad(e, blob.PublicExponent, sizeof blob.PublicExponent);
    BN_free(n);
    BN_free(e);
    return blob;
}

// PKCS#1 RSAPrivateKey DER of a key, or of its numbers with e replaced.
Bytes PrivateDer(EVP_PKEY* key, const BIGNUM* otherE = nullptr)
{
    RSA* rsa = EVP_PKEY_get1_RSA(key);
    if (otherE)
        RSA_set0_key(rsa, nullptr, BN_dup(otherE), nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_RSAPrivateKey(rsa, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_clear_free(der, static_cast<size_t>(len > 0 ? len : 0));
    RSA_free(rsa);
    return out;
}

// Triple-DES ECB under the library's fixed session key, as the importing
// side enciphers a key; pad bytes as given (PKCS#5 by default).
Bytes FixedKeyEncipher(Bytes plain, int padByte = -1)
{
    const size_t pad = 8 - plain.size() % 8;
    plain.insert(plain.end(), pad, static_cast<unsigned char>(padByte < 0 ? pad : padByte));
    Bytes out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, zr_settings::kSkfFixedSessionKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The plaintext of an RSA PKCS#1 v1.5 encryption by OpenSSL's private key.
Bytes OpenSslUnwrap(EVP_PKEY* key, const Bytes& wrapped)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512);
    size_t len = out.size();
    if (EVP_PKEY_decrypt_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx, out.data(), &len, wrapped.data(), wrapped.size()) <= 0)
        len = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

Bytes Sm4Ecb(const Bytes& key, const Bytes& block)
{
    Bytes out(block.size());
    sm4_context sm4;
    sm4_init(&sm4);
    sm4_setkey_enc(&sm4, key.data());
    for (size_t at = 0; at < block.size(); at += 16)
        sm4_crypt_ecb(&sm4, block.data() + at, out.data() + at);
    sm4_free(&sm4);
    return out;
}

}  // namespace

// An exchange pair brought enciphered under the fixed session key: input the
// key cannot come out of is refused before the container changes; a good
// one replaces the pair, and the token signs with it for OpenSSL to verify.
TEST_P(SkfKeys, EncipheredRsaPairImport)
{
    RSAPUBLICKEYBLOB oldBlob;
    ASSERT_EQ(SKF_GenRSAKeyPair(ctn, 1024, &oldBlob), SAR_OK);
    auto exchange = [&]() {
        RSAPUBLICKEYBLOB out;
        memset(&out, 0, sizeof out);
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&out), &len), SAR_OK);
        return out;
    };
    Pkey key = NewRsa(1024);
    ASSERT_TRUE(key);
    const Bytes der = PrivateDer(key.get());
    BYTE wrapped[16] = {0};  // not read, only required
    BIGNUM* wideE = BN_new();
    BN_set_word(wideE, 0x10001);
    BN_lshift(wideE, wideE, 24);  // five bytes
    BN_add_word(wideE, 1);
    struct Refused {
        const char* what;
        Bytes enciphered;
        ULONG rv;
    };
    Bytes cut = FixedKeyEncipher(der);
    cut.pop_back();
    Bytes trailing = der;
    trailing.push_back(0x00);
    const Refused refused[] = {
        {"length not whole blocks", cut, SAR_INDATALENERR},
        {"longer than any key", FixedKeyEncipher(Bytes(4100, 0x30)), SAR_INDATALENERR},
        {"pad count above a block", FixedKeyEncipher(der, 9), SAR_INDATALENERR},
        {"pad count zero", FixedKeyEncipher(der, 0), SAR_INDATALENERR},
        {"no DER key", FixedKeyEncipher(Bytes(40, 0x30)), SAR_INDATAERR},
        {"bytes after the key", FixedKeyEncipher(trailing), SAR_INDATAERR},
        {"exponent above four bytes", FixedKeyEncipher(PrivateDer(key.get(), wideE)),
         SAR_INDATAERR},
    };
    BN_free(wideE);
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        Bytes in = r.enciphered;
        EXPECT_EQ(SKF_ImportRSAKeyPair(ctn, SGD_SM1_ECB, wrapped, sizeof wrapped, in.data(),
                                       static_cast<ULONG>(in.size())),
                  r.rv);
        RSAPUBLICKEYBLOB now = exchange();
        EXPECT_EQ(0, memcmp(&now, &oldBlob, sizeof now)) << "the exchange pair is untouched";
    }
    Bytes good = FixedKeyEncipher(der);
    EXPECT_EQ(SKF_ImportRSAKeyPair(ctn, SGD_SM1_ECB, nullptr, 0, good.data(),
                                   static_cast<ULONG>(good.size())),
              SAR_INVALIDPARAMERR);

    // Any algorithm id is taken: the wrapped key is not used.
    ASSERT_EQ(SKF_ImportRSAKeyPair(ctn, 0x12345678, wrapped, sizeof wrapped, good.data(),
                                   static_cast<ULONG>(good.size())),
              SAR_OK);
    RSAPUBLICKEYBLOB now = exchange();
    const RSAPUBLICKEYBLOB expected = BlobOf(key.get());
    EXPECT_EQ(now.BitLen, 1024u);
    EXPECT_EQ(0, memcmp(now.Modulus, expected.Modulus, sizeof now.Modulus));
    const BYTE e[4] = {0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(now.PublicExponent, e, 4));
    // The container's only pair is the exchange pair: the token signs with the
    // imported private key.
    const Bytes msg = {'i', 'm', 'p', 'o', 'r', 't'};
    Bytes sig;
    ASSERT_EQ(RsaSign(msg, &sig), SAR_OK);
    EXPECT_TRUE(OpenSslVerifyRsa(key.get(), EVP_sha1(), msg, sig));
}

// An imported pair of a size the token does not keep is refused before
// anything is sent: the first family keeps 1024 and 2048 bits alone; the
// display family keeps the sizes between, a 1920-bit public record of 251
// bytes among them.
TEST_P(SkfKeys, ImportedRsaPairOfASizeTheTokenKeeps)
{
    RSAPUBLICKEYBLOB oldBlob;
    ASSERT_EQ(SKF_GenRSAKeyPair(ctn, 1024, &oldBlob), SAR_OK);
    BYTE wrapped[16] = {0};
    for (unsigned bits : {1920u, 1536u}) {
        SCOPED_TRACE(bits);
        Pkey key = NewRsa(bits);
        ASSERT_TRUE(key);
        Bytes in = FixedKeyEncipher(PrivateDer(key.get()));
        const ULONG rv = SKF_ImportRSAKeyPair(ctn, SGD_SM1_ECB, wrapped, sizeof wrapped, in.data(),
                                              static_cast<ULONG>(in.size()));
        RSAPUBLICKEYBLOB now;
        memset(&now, 0, sizeof now);
        ULONG len = sizeof now;
        ASSERT_EQ(SKF_ExportPublicKey(ctn, FALSE, reinterpret_cast<BYTE*>(&now), &len), SAR_OK);
        if (Family35()) {
            ASSERT_EQ(rv, static_cast<ULONG>(SAR_OK));
            const RSAPUBLICKEYBLOB expected = BlobOf(key.get());
            EXPECT_EQ(now.BitLen, bits);
            EXPECT_EQ(0, memcmp(now.Modulus, expected.Modulus, sizeof now.Modulus));
        } else {
            EXPECT_EQ(rv, static_cast<ULONG>(SAR_INVALIDPARAMERR));
            EXPECT_EQ(0, memcmp(&now, &oldBlob, sizeof now)) << "the exchange pair is untouched";
        }
    }
}

namespace {

template <typename Blob>
std::string BlobHex(const Blob& blob)
{
    static const char digits[] = "0123456789abcdef";
    const BYTE* p = reinterpret_cast<const BYTE*>(&blob);
    std::string hex;
    for (size_t i = 0; i < sizeof blob; ++i) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 0x0F];
    }
    return hex;
}

// The container's public key of that use as this process exports it.
template <typename Blob>
std::string ExportedKey(HCONTAINER ctn, BOOL sign)
{
    Blob out;
    ULONG len = sizeof out;
    if (SKF_ExportPublicKey(ctn, sign, reinterpret_cast<BYTE*>(&out), &len) != SAR_OK)
        return "no key";
    return "key " + BlobHex(out);
}

// The SKF client run once as a process of another session (its own runtime
// directory, so it shares no mirror with this one): its answer, the last line.
std::string PeerAnswer(const char* runDir, const std::vector<std::string>& args)
{
    const std::string build = devsim::BuildDir();
    std::vector<std::string> command = {"/usr/bin/env", std::string("XDG_RUNTIME_DIR=") + runDir,
                                        build + "/tests/bin/skf_client",
                                        build + "/lib/libZRBankQN.so"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    const int status = devsim::Run(command, &out);
    if (status != 0)
        return "status " + std::to_string(status) + ": " + out;
    // After the client's "ok STEP" lines, its answer.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out.substr(out.rfind('\n') + 1);
}

}  // namespace

// An import that fails at any exchange of the token leaves the container with
// a whole exchange pair, the same one for this process and for a process of
// another session, which shares no mirror with it and reads the token itself.
TEST_P(SkfKeys, AnImportThatFailsKeepsTheContainersPairOnTheToken)
{
    char runDir[] = "/tmp/skf-peer-XXXXXX";
    ASSERT_NE(mkdtemp(runDir), nullptr);
    auto peer = [&](const std::vector<std::string>& args) { return PeerAnswer(runDir, args); };
    auto onTheToken = [&]() { return peer({"exportpub", token.name, name, "0"}); };
    // The container's only pair signs: the peer's signature shows which private
    // key the container holds on the token.
    const Bytes msg = {'k', 'e', 'p', 't'};
    auto signsOnTheToken = [&](EVP_PKEY* key) {
        StandInAnswers(std::string("pin ") + kUserPin + "\npin " + kUserPin + "\n");
        const std::string answer = peer({"rsasign", token.name, kUserPin, name, "6b657074"});
        if (answer.compare(0, 4, "sig ") != 0)
            return ::testing::AssertionFailure() << answer;
        Bytes sig;
        for (size_t at = 4; at + 1 < answer.size(); at += 2)
            sig.push_back(
                static_cast<unsigned char>(std::stoul(answer.substr(at, 2), nullptr, 16)));
        if (!OpenSslVerifyRsa(key, EVP_sha1(), msg, sig))
            return ::testing::AssertionFailure() << "signed with another key";
        return ::testing::AssertionSuccess();
    };
    auto here = [&]() { return ExportedKey<RSAPUBLICKEYBLOB>(ctn, FALSE); };
    auto import = [&](const Bytes& enciphered) {
        BYTE wrapped[16] = {0};
        Bytes in = enciphered;
        return SKF_ImportRSAKeyPair(ctn, SGD_SM1_ECB, wrapped, sizeof wrapped, in.data(),
                                    static_cast<ULONG>(in.size()));
    };
    Pkey first = NewRsa(1024), second = NewRsa(1024);
    ASSERT_TRUE(first && second);
    const std::string firstKey = "key " + BlobHex(BlobOf(first.get()));
    const std::string secondKey = "key " + BlobHex(BlobOf(second.get()));
    ASSERT_EQ(import(FixedKeyEncipher(PrivateDer(first.get()))), SAR_OK);
    ASSERT_EQ(here(), firstKey);
    ASSERT_EQ(onTheToken(), firstKey);
    ASSERT_TRUE(signsOnTheToken(first.get()));

    const Bytes next = FixedKeyEncipher(PrivateDer(second.get()));
    bool imported = false;
    int failed = 0;
    for (int skip = 0; skip < 100 && !imported; ++skip) {
        SCOPED_TRACE("the token fails from its exchange " + std::to_string(skip) + " on");
        ASSERT_EQ(
            Ctl({"fault", token.id, "bad-status", "--count", "20", "--skip", std::to_string(skip)}),
            0);
        const ULONG rv = import(next);
        // The faults used up, the token answers again.
        for (int i = 0; i < 40 && Verify(kUserPin) != SAR_OK; ++i) {
        }
        ASSERT_EQ(Verify(kUserPin), SAR_OK);
        imported = rv == SAR_OK;
        failed += imported ? 0 : 1;
        const std::string now = here();
        // A failure after the token took the new pair may leave it in place.
        if (imported)
            EXPECT_EQ(now, secondKey);
        else
            EXPECT_TRUE(now == firstKey || now == secondKey) << now;
        EXPECT_EQ(onTheToken(), now) << "what a process of another session reads";
        EXPECT_TRUE(signsOnTheToken(now == firstKey ? first.get() : second.get()));
    }
    EXPECT_TRUE(imported) << "the import never got through";
    EXPECT_GT(failed, 0);
    rmdir(runDir);
}

// A generation cut at any exchange of the token (its answer lost, or the
// command refused) leaves the container with a whole signature pair, and
// this process reads the one a process of another session reads from the
// token: a rollback that did not reach the token is never taken for one.
TEST_P(SkfKeys, AGenerationThatFailsLeavesThisProcessWithTheToken)
{
    char runDir[] = "/tmp/skf-peer-XXXXXX";
    ASSERT_NE(mkdtemp(runDir), nullptr);
    auto onTheToken = [&]() { return PeerAnswer(runDir, {"exportpub", token.name, name, "1"}); };
    auto here = [&]() { return ExportedKey<ECCPUBLICKEYBLOB>(ctn, TRUE); };
    ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(SKF_GenECCKeyPair(ctn, SGD_SM2_1, &blob), SAR_OK);
    ASSERT_EQ(here(), "key " + BlobHex(blob));
    ASSERT_EQ(onTheToken(), here());

    struct Fault {
        const char* kind;
        const char* count;
    };
    for (const Fault& f : {Fault{"timeout", "20"}, Fault{"bad-status", "1"}}) {
        bool generated = false;
        int failed = 0;
        for (int skip = 0; skip < 60 && !generated; ++skip) {
            SCOPED_TRACE(std::string(f.kind) + " at the token's exchange " + std::to_string(skip));
            ASSERT_EQ(Ctl({"fault", token.id, f.kind, "--count", f.count, "--skip",
                           std::to_string(skip)}),
                      0);
            const ULONG rv = SKF_GenECCKeyPair(ctn, SGD_SM2_1, &blob);
            // A fault not used up goes with a verification.
            for (int i = 0; i < 10 && Verify(kUserPin) != SAR_OK; ++i) {
            }
            ASSERT_EQ(Verify(kUserPin), SAR_OK);
            generated = rv == SAR_OK;
            failed += generated ? 0 : 1;
            const std::string now = here();
            EXPECT_NE(now, "no key");
            if (generated) {
                EXPECT_EQ(now, "key " + BlobHex(blob));
            }
            EXPECT_EQ(onTheToken(), now) << "what a process of another session reads";
        }
        EXPECT_TRUE(generated) << f.kind << ": the generation never got through";
        EXPECT_GT(failed, 0) << f.kind << ": no generation failed";
    }
    rmdir(runDir);
}

// Session keys wrapped under a caller's RSA key: OpenSSL unwraps the value
// and it is the key the handle enciphers with; a new export replaces only
// the key the last export made; an existing key exports through the Ex form.
TEST_P(SkfKeys, SessionKeysExportedUnderACallerRsaKey)
{
    Pkey rsa = NewRsa(2048);
    ASSERT_TRUE(rsa);
    RSAPUBLICKEYBLOB blob = BlobOf(rsa.get());
    // A key of SKF_SetSymmKey, which the exports must leave alone.
    Bytes setValue(16);
    RAND_bytes(setValue.data(), 16);
    HANDLE setKey = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, setValue.data(), SGD_SM4_ECB, &setKey), SAR_OK);

    HANDLE first = nullptr, second = nullptr;
    ULONG len = 0;
    ASSERT_EQ(SKF_RSAExportSessionKey(ctn, SGD_SM4_CBC, &blob, nullptr, &len, &first), SAR_OK);
    EXPECT_EQ(len, 256u) << "the modulus length is the size";
    EXPECT_NE(first, nullptr);
    Bytes wrapped(256);
    len = static_cast<ULONG>(wrapped.size());
    ASSERT_EQ(SKF_RSAExportSessionKey(ctn, SGD_SM4_ECB, &blob, wrapped.data(), &len, &second),
              SAR_OK);
    ASSERT_EQ(len, 256u);
    const Bytes value = OpenSslUnwrap(rsa.get(), wrapped);
    ASSERT_EQ(value.size(), 16u);

    // The unwrapped value is the key of the handle.
    Bytes block(16, 0x5A), out(16);
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    ASSERT_EQ(SKF_EncryptInit(second, param), SAR_OK);
    ULONG outLen = 16;
    ASSERT_EQ(SKF_Encrypt(second, block.data(), 16, out.data(), &outLen), SAR_OK);
    EXPECT_EQ(out, Sm4Ecb(value, block));

    // The first export's key is gone; the SetSymmKey key is not, and the Ex
    // form exports it, though it belongs to no container.
    len = 256;
    EXPECT_EQ(SKF_RSAExportSessionKeyEx(first, &blob, wrapped.data(), &len), SAR_OBJERR);
    len = 100;
    EXPECT_EQ(SKF_RSAExportSessionKeyEx(setKey, &blob, wrapped.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    ASSERT_EQ(SKF_RSAExportSessionKeyEx(setKey, &blob, wrapped.data(), &len), SAR_OK);
    EXPECT_EQ(OpenSslUnwrap(rsa.get(), wrapped), setValue);
    ASSERT_EQ(SKF_RSAExportSessionKeyEx(second, &blob, wrapped.data(), &len), SAR_OK);
    EXPECT_EQ(OpenSslUnwrap(rsa.get(), wrapped), value);

    // Refused before any key is made.
    for (ULONG alg : {0x105UL, 0x301UL}) {
        HANDLE h = nullptr;
        len = 256;
        EXPECT_EQ(SKF_RSAExportSessionKey(ctn, alg, &blob, wrapped.data(), &len, &h),
                  SAR_INVALIDPARAMERR);
    }
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_RSAExportSessionKey(ctn, SGD_SM4_ECB, nullptr, wrapped.data(), &len, &h),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSAExportSessionKeyEx(nullptr, &blob, wrapped.data(), &len), SAR_INVALIDPARAMERR);
    len = 256;
    EXPECT_EQ(SKF_RSAExportSessionKeyEx(second, &blob, wrapped.data(), &len), SAR_OK)
        << "the refused calls left the last key in place";
}

// A public key blob that is no RSA public key wraps nothing: both exports
// refuse it, before a key is made, on every family.
TEST_P(SkfKeys, SessionKeysAreNeverWrappedUnderANonsenseKey)
{
    Pkey rsa = NewRsa(1024);
    ASSERT_TRUE(rsa);
    const RSAPUBLICKEYBLOB good = BlobOf(rsa.get());
    const ULONG m = good.BitLen / 8;
    struct Case {
        const char* name;
        void (*spoil)(RSAPUBLICKEYBLOB& b, ULONG m);
    };
    const Case cases[] = {
        {"zero modulus",
         [](RSAPUBLICKEYBLOB& b, ULONG) { memset(b.Modulus, 0, sizeof b.Modulus); }},
        {"even modulus",
         [](RSAPUBLICKEYBLOB& b, ULONG) { b.Modulus[sizeof b.Modulus - 1] &= 0xFE; }},
        {"modulus shorter than its bits",
         [](RSAPUBLICKEYBLOB& b, ULONG m) { b.Modulus[sizeof b.Modulus - m] = 0; }},
        {"bytes before the modulus",
         [](RSAPUBLICKEYBLOB& b, ULONG m) { b.Modulus[sizeof b.Modulus - m - 1] = 1; }},
        {"zero exponent",
         [](RSAPUBLICKEYBLOB& b, ULONG) { memset(b.PublicExponent, 0, sizeof b.PublicExponent); }},
        {"exponent one",
         [](RSAPUBLICKEYBLOB& b, ULONG) {
             memset(b.PublicExponent, 0, sizeof b.PublicExponent);
             b.PublicExponent[sizeof b.PublicExponent - 1] = 1;
         }},
        {"even exponent",
         [](RSAPUBLICKEYBLOB& b, ULONG) { b.PublicExponent[sizeof b.PublicExponent - 1] &= 0xFE; }},
    };
    HANDLE kept = nullptr;
    ULONG len = m;
    Bytes wrapped(m);
    RSAPUBLICKEYBLOB blob = good;
    ASSERT_EQ(SKF_RSAExportSessionKey(ctn, SGD_SM4_ECB, &blob, wrapped.data(), &len, &kept),
              SAR_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        blob = good;
        c.spoil(blob, m);
        for (BYTE* out : {static_cast<BYTE*>(nullptr), wrapped.data()}) {
            HANDLE h = nullptr;
            len = m;
            EXPECT_EQ(SKF_RSAExportSessionKey(ctn, SGD_SM4_ECB, &blob, out, &len, &h),
                      SAR_INVALIDPARAMERR);
            EXPECT_EQ(h, nullptr);
            len = m;
            EXPECT_EQ(SKF_RSAExportSessionKeyEx(kept, &blob, out, &len), SAR_INVALIDPARAMERR);
        }
    }
    // No refused call made a key in the place of the last one.
    blob = good;
    len = m;
    ASSERT_EQ(SKF_RSAExportSessionKeyEx(kept, &blob, wrapped.data(), &len), SAR_OK);
    EXPECT_EQ(OpenSslUnwrap(rsa.get(), wrapped).size(), 16u);
}

SKF_FAMILY_TESTS(SkfKeys);
