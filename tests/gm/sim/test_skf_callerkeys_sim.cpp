// RSA and SM2 with keys the caller supplies, computed on the host, against
// OpenSSL both ways; the device handle only selects a token's slot.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skf_sim.h"
#include "sm2_der.h"

using namespace skftest;

namespace {

// Evaluated during static initialisation, so the call runs before any test of this file; the value
// itself is never read.
const bool kRegistered = RegisterSim();

using Bytes = std::vector<unsigned char>;

// Lets Pkey release its key with EVP_PKEY_free when it goes out of scope.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Generates a fresh key of the named OpenSSL type. No step's result is checked, so a failure
// leaves key null and returns an empty Pkey.
Pkey NewKey(const char* type, unsigned bits = 0)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // Zero skips the size setting. SM2 keys pass no bits; RSA keys pass 1024 or 2048.
    if (bits)
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// Reads a big-number parameter of the key as big-endian bytes, left-padded with zeros to width.
// For example, an RSA exponent of 65537 with width 4 gives 00 01 00 01. A parameter the key lacks
// comes back as width zero bytes.
Bytes BnBytes(EVP_PKEY* key, const char* name, size_t width)
{
    BIGNUM* bn = nullptr;
    Bytes out(width, 0);
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1)
        BN_bn2binpad(bn, out.data(), static_cast<int>(width));
    BN_clear_free(bn);
    return out;
}

// Fills the SKF blobs from an OpenSSL SM2 key. Each value sits right-aligned in its 64-byte field,
// in the lower 32 bytes, and the memset leaves the upper 32 bytes zero. The refusal tests below
// rely on that layout when they set a byte of the upper half.
void Sm2Blobs(EVP_PKEY* key, ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* prv)
{
    memset(pub, 0, sizeof *pub);
    memset(prv, 0, sizeof *prv);
    pub->BitLen = prv->BitLen = 256;
    Bytes x = BnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X, 32),
          y = BnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    Bytes d = BnBytes(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    memcpy(pub->XCoordinate + 32, x.data(), 32);
    memcpy(pub->YCoordinate + 32, y.data(), 32);
    memcpy(prv->PrivateKey + 32, d.data(), 32);
}

// e = SM3(Z || M) with the default identity; Z from OpenSSL's curve.
Bytes Sm2Digest(EVP_PKEY* key, const Bytes& msg)
{
    // The default distinguishing identity, 16 bytes without the terminating NUL.
    const unsigned char id[] = "1234567812345678";
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    const EC_POINT* G = EC_GROUP_get0_generator(g);
    BIGNUM *gx = BN_new(), *gy = BN_new();
    EC_POINT_get_affine_coordinates(g, G, gx, gy, nullptr);
    Bytes z;
    // ENTL is the identity's length in bits as two big-endian bytes: 16 bytes times 8 is 128,
    // which is 0x0080.
    z.push_back(0x00);
    z.push_back(0x80);
    z.insert(z.end(), id, id + 16);
    // The curve coefficients a and b and the generator's coordinates, each padded to 32 bytes,
    // follow the identity, and the public point comes last.
    for (BIGNUM* bn : {a, b, gx, gy}) {
        unsigned char v[32];
        BN_bn2binpad(bn, v, 32);
        z.insert(z.end(), v, v + 32);
    }
    Bytes x = BnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X, 32),
          y = BnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    z.insert(z.end(), x.begin(), x.end());
    z.insert(z.end(), y.begin(), y.end());
    unsigned char zv[32], e[32];
    unsigned int n = 0;
    // Z is hashed on its own first. The second digest then covers the 32-byte Z followed by the
    // message, which is the e that SKF_ExtECCSign is given.
    EVP_Digest(z.data(), z.size(), zv, &n, EVP_sm3(), nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sm3(), nullptr);
    EVP_DigestUpdate(md, zv, sizeof zv);
    EVP_DigestUpdate(md, msg.data(), msg.size());
    EVP_DigestFinal_ex(md, e, &n);
    EVP_MD_CTX_free(md);
    for (BIGNUM* bn : {p, a, b, gx, gy})
        BN_free(bn);
    EC_GROUP_free(g);
    return Bytes(e, e + 32);
}

// Turns r and s from the lower halves of their 64-byte fields into a DER ECDSA-Sig-Value, the form
// EVP_DigestVerify takes. ECDSA_SIG_set0 takes both BIGNUMs, and ECDSA_SIG_free releases them with
// the signature.
Bytes SigDer(const ECCSIGNATUREBLOB& sig)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// Sets the same 16-byte identity on a key context before the Init, so OpenSSL derives the same Z
// as Sm2Digest. The callers free this key context themselves before they free the digest context.
EVP_MD_CTX* Sm2MdCtx(EVP_PKEY* key, bool sign)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    if (sign)
        EVP_DigestSignInit(ctx, nullptr, EVP_sm3(), nullptr, key);
    else
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key);
    return ctx;
}

bool OpenSslSm2Verify(EVP_PKEY* key, const Bytes& msg, const ECCSIGNATUREBLOB& sig)
{
    EVP_MD_CTX* ctx = Sm2MdCtx(key, false);
    Bytes der = SigDer(sig);
    const bool ok = EVP_DigestVerify(ctx, der.data(), der.size(), msg.data(), msg.size()) == 1;
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(ctx));
    EVP_MD_CTX_free(ctx);
    return ok;
}

// OpenSSL signs M with SM3 and the identity into a DER buffer of up to 128 bytes. The DER is
// decoded back, and r and s are written right-aligned into the lower 32 bytes of their fields.
ECCSIGNATUREBLOB OpenSslSm2Sign(EVP_PKEY* key, const Bytes& msg)
{
    EVP_MD_CTX* ctx = Sm2MdCtx(key, true);
    unsigned char der[128];
    size_t n = sizeof der;
    EVP_DigestSign(ctx, der, &n, msg.data(), msg.size());
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(ctx));
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), sig.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), sig.s + 32, 32);
    ECDSA_SIG_free(s);
    return sig;
}

// A cipher blob with room for n bytes of C2.
struct CipherBuf {
    // The vector holds the blob plus n more bytes, so at least n bytes of C2 fit. CipherLen tells
    // the callee how much room there is.
    explicit CipherBuf(size_t n) : bytes(sizeof(ECCCIPHERBLOB) + n, 0)
    {
        Blob()->CipherLen = static_cast<ULONG>(n);
    }
    ECCCIPHERBLOB* Blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    Bytes bytes;
};

class SkfCallerKeys : public FamilyTest {};

}  // namespace

// SM2 encryption both ways: ours to OpenSSL's decryption and OpenSSL's to ours.
TEST_P(SkfCallerKeys, Sm2EncryptionAgainstOpenSsl)
{
    Pkey key = NewKey("SM2");
    ASSERT_TRUE(key);
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB prv;
    Sm2Blobs(key.get(), &pub, &prv);
    for (size_t len : {1u, 16u, 32u, 200u}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        RAND_bytes(plain.data(), static_cast<int>(len));
        CipherBuf c(len);
        ASSERT_EQ(SKF_ExtECCEncrypt(dev, &pub, plain.data(), len, c.Blob()), SAR_OK);
        // SM2's C2 is as long as the plaintext, so the answered CipherLen must equal len.
        EXPECT_EQ(c.Blob()->CipherLen, len);
        Bytes der = CipherDer(*c.Blob());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        Bytes out(len + 200);
        size_t outLen = out.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &outLen, der.data(), der.size()), 1);
        out.resize(outLen);
        EXPECT_EQ(out, plain);

        // OpenSSL's ciphertext, deciphered by us.
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        Bytes enc(len + 200);
        size_t encLen = enc.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, enc.data(), &encLen, plain.data(), plain.size()), 1);
        enc.resize(encLen);
        EVP_PKEY_CTX_free(ctx);
        CipherBuf theirs(len);
        ASSERT_TRUE(CipherBlob(enc, theirs.Blob()));
        ULONG got = 0;
        // A null output asks only for the plaintext length.
        ASSERT_EQ(SKF_ExtECCDecrypt(dev, &prv, theirs.Blob(), nullptr, &got), SAR_OK);
        EXPECT_EQ(got, len);
        Bytes mine(len);
        got = len - 1;
        EXPECT_EQ(SKF_ExtECCDecrypt(dev, &prv, theirs.Blob(), mine.data(), &got),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(got, len);
        ASSERT_EQ(SKF_ExtECCDecrypt(dev, &prv, theirs.Blob(), mine.data(), &got), SAR_OK);
        EXPECT_EQ(mine, plain);
        // Flipping one bit of C3, the hash, must make decryption fail.
        theirs.Blob()->HASH[0] ^= 1;
        EXPECT_EQ(SKF_ExtECCDecrypt(dev, &prv, theirs.Blob(), mine.data(), &got), SAR_FAIL);
    }
}

// SM2 signatures both ways: our signature of e = SM3(Z || M) verifies in
// OpenSSL over M, and OpenSSL's signature over M verifies with ours.
TEST_P(SkfCallerKeys, Sm2SignaturesAgainstOpenSsl)
{
    Pkey key = NewKey("SM2");
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB prv;
    Sm2Blobs(key.get(), &pub, &prv);
    for (const Bytes& msg : {Bytes{'a', 'b', 'c'}, Bytes(300, 7)}) {
        Bytes e = Sm2Digest(key.get(), msg);
        ECCSIGNATUREBLOB sig;
        // The 0xEE fill makes a zero at r[0] show that the call wrote the upper half of r itself.
        memset(&sig, 0xEE, sizeof sig);
        ASSERT_EQ(SKF_ExtECCSign(dev, &prv, e.data(), 32, &sig), SAR_OK);
        EXPECT_EQ(sig.r[0], 0) << "upper halves zeroed";
        EXPECT_TRUE(OpenSslSm2Verify(key.get(), msg, sig));
        // The verify side is given M, not e, and still accepts the signature made over e.
        EXPECT_EQ(SKF_ExtECCVerify(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(), &sig),
                  SAR_OK);

        ECCSIGNATUREBLOB theirs = OpenSslSm2Sign(key.get(), msg);
        EXPECT_EQ(SKF_ECCVerify(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(), &theirs),
                  SAR_OK);
        // Flipping the lowest byte of s must turn acceptance into SAR_FAIL.
        theirs.s[63] ^= 1;
        EXPECT_EQ(SKF_ECCVerify(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(), &theirs),
                  SAR_FAIL);
    }
    // Digests one byte short of 32 or one byte long are refused before any signing.
    Bytes e(33, 1);
    ECCSIGNATUREBLOB sig;
    for (ULONG len : {31UL, 33UL})
        EXPECT_EQ(SKF_ExtECCSign(dev, &prv, e.data(), len, &sig), SAR_INDATALENERR) << len;
}

// Caller lengths and blobs the operations cannot use are refused, never
// wrapped around or read beyond.
TEST_P(SkfCallerKeys, Sm2RefusesLengthsAndBlobs)
{
    Pkey key = NewKey("SM2");
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB prv;
    Sm2Blobs(key.get(), &pub, &prv);
    CipherBuf c(8);
    // CipherLen + 97 would wrap in 32 bits.
    for (ULONG len : {0UL, 0xFFFFFFFFUL, 0xFFFFFFA0UL}) {
        // For example, 0xFFFFFFA0 + 97 is 2^32 + 1, which wraps to 1, and 0xFFFFFFFF + 97 wraps to
        // 96.
        c.Blob()->CipherLen = len;
        ULONG out = 0;
        EXPECT_EQ(SKF_ExtECCDecrypt(dev, &prv, c.Blob(), nullptr, &out), SAR_INDATALENERR) << len;
    }
    // Less room than the plaintext: nothing written.
    Bytes plain(20, 3);
    CipherBuf small(19);
    // The whole byte image is compared afterwards, so neither C2 nor CipherLen may change.
    const Bytes before = small.bytes;
    EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub, plain.data(), plain.size(), small.Blob()),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.bytes, before);
    // A value longer than 32 bytes in a 64-byte field, or another size.
    ECCPUBLICKEYBLOB wide = pub;
    // A nonzero byte in the upper half makes X longer than 32 bytes.
    wide.XCoordinate[0] = 1;
    CipherBuf room(20);
    EXPECT_EQ(SKF_ExtECCEncrypt(dev, &wide, plain.data(), plain.size(), room.Blob()),
              SAR_INVALIDPARAMERR);
    wide = pub;
    wide.BitLen = 512;
    ECCSIGNATUREBLOB sig = {};
    EXPECT_EQ(SKF_ECCVerify(dev, &wide, plain.data(), plain.size(), &sig), SAR_INVALIDPARAMERR);
    ECCPRIVATEKEYBLOB widePrv = prv;
    // Byte 5 lies in the upper half of the 64-byte private-key field.
    widePrv.PrivateKey[5] = 1;
    Bytes e(32, 1);
    EXPECT_EQ(SKF_ExtECCSign(dev, &widePrv, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExtECCSign(nullptr, &prv, e.data(), 32, &sig), SAR_INVALIDHANDLEERR);
}

// An SM2 public-key blob is taken with BitLen 256 only: the same point under
// any other BitLen is refused by every function that takes the caller's blob,
// as the documented answer, before anything is computed.
TEST_P(SkfCallerKeys, Sm2BlobsOfAnotherBitLenAreRefused)
{
    Pkey key = NewKey("SM2");
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB prv;
    Sm2Blobs(key.get(), &pub, &prv);
    const Bytes msg = {'b', 'i', 't', 's'};
    const ECCSIGNATUREBLOB sig = OpenSslSm2Sign(key.get(), msg);
    struct Use {
        const char* name;
        std::function<ULONG(ECCPUBLICKEYBLOB*)> call;
    };
    const Use uses[] = {
        {"SKF_ECCVerify",
         [&](ECCPUBLICKEYBLOB* b) {
             // Each call gets its own copy, so nothing a call does to s can reach the shared
             // signature or the next case.
             ECCSIGNATUREBLOB s = sig;
             return SKF_ECCVerify(dev, b, const_cast<BYTE*>(msg.data()), msg.size(), &s);
         }},
        {"SKF_ExtECCVerify",
         [&](ECCPUBLICKEYBLOB* b) {
             ECCSIGNATUREBLOB s = sig;
             return SKF_ExtECCVerify(dev, b, const_cast<BYTE*>(msg.data()), msg.size(), &s);
         }},
        {"SKF_ExtECCEncrypt",
         [&](ECCPUBLICKEYBLOB* b) {
             // A fresh cipher buffer for each call, sized for the message.
             CipherBuf c(msg.size());
             return SKF_ExtECCEncrypt(dev, b, const_cast<BYTE*>(msg.data()), msg.size(),
                                      c.Blob());
         }},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        ECCPUBLICKEYBLOB b = pub;
        EXPECT_EQ(use.call(&b), SAR_OK) << "BitLen 256";
        // Values on both sides of 256, and multiples of it, must all be refused, even though the
        // point itself is the valid one accepted just above.
        for (ULONG bits : {0UL, 128UL, 255UL, 257UL, 384UL, 512UL}) {
            b.BitLen = bits;
            EXPECT_EQ(use.call(&b), SAR_INVALIDPARAMERR) << bits;
        }
    }
}

// RSA with caller keys: our public operation to OpenSSL's private decryption,
// OpenSSL's encryption to our private operation, and a PKCS#1 signature block
// that OpenSSL made, checked by SKF_RSAVerify.
TEST_P(SkfCallerKeys, RsaAgainstOpenSsl)
{
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        Pkey key = NewKey("RSA", bits);
        // The modulus length in bytes: 128 for 1024 bits and 256 for 2048 bits.
        const size_t m = bits / 8;
        RSAPUBLICKEYBLOB pub;
        memset(&pub, 0, sizeof pub);
        pub.AlgID = SGD_RSA;
        pub.BitLen = bits;
        Bytes n = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N, m),
              e = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
        // The modulus is right-aligned in its fixed field, starting at sizeof Modulus minus m. The
        // exponent fills the first four bytes of its own field.
        memcpy(pub.Modulus + sizeof pub.Modulus - m, n.data(), m);
        memcpy(pub.PublicExponent, e.data(), 4);

        const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
        Bytes out(m);
        ULONG outLen = m;
        // OpenSSL's PKCS#1 decryption must recover the six bytes, so the test expects the public
        // operation to add a PKCS#1 v1.5 encryption block itself.
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(),
                                            out.data(), &outLen),
                  SAR_OK);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes back(m);
        size_t backLen = m;
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, back.data(), &backLen, out.data(), outLen), 1);
        back.resize(backLen);
        EXPECT_EQ(back, msg);

        // The signature block of OpenSSL's private key.
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes sig(m);
        size_t sigLen = m;
        ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, msg.data(), msg.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(
            SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(), sig.data(), sigLen),
            SAR_OK);
        // A message that differs from the signed block in length answers SAR_INDATALENERR, not a
        // mismatch.
        Bytes shorter(msg.begin(), msg.end() - 1);
        EXPECT_EQ(SKF_RSAVerify(dev, &pub, shorter.data(), shorter.size(), sig.data(), sigLen),
                  SAR_INDATALENERR);
        // A signature with one flipped bit still has the right length, so it answers
        // SAR_INDATAERR.
        sig[5] ^= 1;
        EXPECT_EQ(
            SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(), sig.data(), sigLen),
            SAR_INDATAERR);
        // A signature one byte shorter than the modulus is refused as a bad parameter.
        EXPECT_EQ(SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(msg.data()), msg.size(), sig.data(),
                                sigLen - 1),
                  SAR_INVALIDPARAMERR);
    }
}

SKF_FAMILY_TESTS(SkfCallerKeys);
