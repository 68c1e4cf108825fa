// Digests through the SKF functions against the simulator, both families:
// SM3 (the GM/T 0004 example and with the signer's Z), SHA-1 and SHA-256
// against OpenSSL, the size answers, and the argument rules.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf_sim.h"
#include "sm3_z.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

using Bytes = std::vector<unsigned char>;

Bytes OsslDigest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

ECCPUBLICKEYBLOB Blob(const Sm2ZKey& k)
{
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    memcpy(blob.XCoordinate + 32, k.x.data(), 32);
    memcpy(blob.YCoordinate + 32, k.y.data(), 32);
    return blob;
}

class SkfDigest : public FamilyTest {
protected:
    // The whole digest of data through SKF_Digest.
    Bytes Whole(Bytes data)
    {
        data.reserve(1);  // empty data, but a buffer
        BYTE out[32];
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_Digest(hash, data.data(), static_cast<ULONG>(data.size()), out, &len),
                  SAR_OK);
        return Bytes(out, out + std::min<ULONG>(len, sizeof out));
    }

    // The digest of data through pieces of at most step bytes and SKF_DigestFinal.
    Bytes Pieces(Bytes data, size_t step)
    {
        for (size_t at = 0; at < data.size(); at += step) {
            const ULONG n = static_cast<ULONG>(std::min(step, data.size() - at));
            EXPECT_EQ(SKF_DigestUpdate(hash, data.data() + at, n), SAR_OK);
        }
        BYTE out[32];
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_DigestFinal(hash, out, &len), SAR_OK);
        return Bytes(out, out + std::min<ULONG>(len, sizeof out));
    }

    HANDLE hash = nullptr;
};

SKF_FAMILY_TESTS(SkfDigest);

// The first example of GM/T 0004 and the algorithms against OpenSSL, whole
// and in pieces; the hash handle is the device handle.
TEST_P(SkfDigest, AlgorithmsAgainstOpenSsl)
{
    Bytes message(1000);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i * 7 + 3);
    const Bytes sm3Abc = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                          0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                          0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    EXPECT_EQ(hash, dev);
    EXPECT_EQ(Whole(Text("abc")), sm3Abc);

    struct Case {
        ULONG alg;
        const EVP_MD* md;
    } cases[] = {{SGD_SM3, EVP_sm3()}, {SGD_SHA1, EVP_sha1()}, {SGD_SHA256, EVP_sha256()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        for (const Bytes& data : {Bytes(), Text("abc"), message}) {
            ASSERT_EQ(SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &hash), SAR_OK);
            EXPECT_EQ(Whole(data), OsslDigest(c.md, data));
            ASSERT_EQ(SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &hash), SAR_OK);
            EXPECT_EQ(Pieces(data, 61), OsslDigest(c.md, data));
        }
    }
}

// With a key and an identity the digest is SM3(Z || data), as an SM2
// signature over the data expects: the default identity and the longest one.
TEST_P(SkfDigest, Sm3WithTheSignersZ)
{
    const Sm2ZKey key = FixedZKey();
    ECCPUBLICKEYBLOB blob = Blob(key);
    const Bytes data = Text("the data to be signed");
    Bytes longest(64);
    for (size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<unsigned char>(0xA0 + i);
    for (Bytes id : {Text("1234567812345678"), longest, Text("A")}) {
        SCOPED_TRACE(id.size());
        ASSERT_EQ(
            SKF_DigestInit(dev, SGD_SM3, &blob, id.data(), static_cast<ULONG>(id.size()), &hash),
            SAR_OK);
        EXPECT_EQ(Whole(data), Sm3WithZ(key, id, data));
        ASSERT_EQ(
            SKF_DigestInit(dev, SGD_SM3, &blob, id.data(), static_cast<ULONG>(id.size()), &hash),
            SAR_OK);
        EXPECT_EQ(Pieces(data, 5), Sm3WithZ(key, id, data));
    }
    // Another identity gives another digest.
    Bytes id = Text("1234567812345679");
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, &blob, id.data(), 16, &hash), SAR_OK);
    EXPECT_NE(Whole(data), Sm3WithZ(key, Text("1234567812345678"), data));
}

TEST_P(SkfDigest, ArgumentRules)
{
    const Sm2ZKey key = FixedZKey();
    ECCPUBLICKEYBLOB blob = Blob(key);
    Bytes id(65, 'i');
    // Keys that are no SM2 public key: another size, a point off the curve.
    ECCPUBLICKEYBLOB hugeBits = blob, offCurve = blob;
    hugeBits.BitLen = 0xFFFFFFFF;
    offCurve.YCoordinate[63] ^= 0x01;
    struct Case {
        const char* what;
        DEVHANDLE dev;
        ULONG alg;
        ECCPUBLICKEYBLOB* key;
        BYTE* id;
        ULONG idLen;
        bool out;
        ULONG want;
    } cases[] = {
        {"null device", nullptr, SGD_SM3, nullptr, nullptr, 0, true, SAR_INVALIDHANDLEERR},
        {"null output", dev, SGD_SM3, nullptr, nullptr, 0, false, SAR_INVALIDPARAMERR},
        {"algorithm 3", dev, 3, nullptr, nullptr, 0, true, SAR_INVALIDPARAMERR},
        {"algorithm SM2", dev, SGD_SM2_1, nullptr, nullptr, 0, true, SAR_INVALIDPARAMERR},
        {"key without identity", dev, SGD_SM3, &blob, nullptr, 16, true, SAR_INVALIDPARAMERR},
        {"identity without key", dev, SGD_SM3, nullptr, id.data(), 16, true, SAR_INVALIDPARAMERR},
        {"empty identity", dev, SGD_SM3, &blob, id.data(), 0, true, SAR_INVALIDPARAMERR},
        // Longer than the 64 bytes the parameter area holds behind the key.
        {"identity of 65 bytes", dev, SGD_SM3, &blob, id.data(), 65, true, SAR_INVALIDPARAMERR},
        {"identity of 0xFFFFFFFF bytes", dev, SGD_SM3, &blob, id.data(), 0xFFFFFFFF, true,
         SAR_INVALIDPARAMERR},
        {"key of BitLen 0xFFFFFFFF", dev, SGD_SM3, &hugeBits, id.data(), 16, true,
         SAR_INVALIDPARAMERR},
        {"point off the curve", dev, SGD_SM3, &offCurve, id.data(), 16, true, SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases) {
        HANDLE out = reinterpret_cast<HANDLE>(0x5A5A);
        EXPECT_EQ(SKF_DigestInit(c.dev, c.alg, c.key, c.id, c.idLen, c.out ? &out : nullptr),
                  c.want)
            << c.what;
        EXPECT_EQ(out, reinterpret_cast<HANDLE>(0x5A5A)) << c.what;
    }
    BYTE data[4] = {1, 2, 3, 4};
    BYTE out[32];
    ULONG len = sizeof out;
    EXPECT_EQ(SKF_DigestUpdate(nullptr, data, 4), SAR_HASHOBJERR);
    EXPECT_EQ(SKF_DigestFinal(nullptr, out, &len), SAR_HASHOBJERR);
    EXPECT_EQ(SKF_DigestFinal(dev, out, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Digest(nullptr, data, 4, out, &len), SAR_HASHOBJERR);
    EXPECT_EQ(SKF_Digest(dev, nullptr, 4, out, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Digest(dev, data, 4, out, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRandom(dev, data, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseHandle(dev), SAR_OK);
    // No digest begun on the handle: the session's failure.
    EXPECT_EQ(SKF_DigestUpdate(dev, data, 4), SAR_FAIL);
    EXPECT_EQ(SKF_DigestFinal(dev, out, &len), SAR_FAIL);
    // A handle that names no session.
    EXPECT_EQ(SKF_DigestUpdate(reinterpret_cast<HANDLE>(0x1234), data, 4), SAR_DEVICE_REMOVED);
}

// The size answers give 32 whatever the algorithm and leave the digest going;
// the digest itself is 20 bytes for SHA-1.
TEST_P(SkfDigest, SizeAnswersKeepTheDigest)
{
    const Bytes data = Text("abc");
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), 3), SAR_OK);
    ULONG len = 0;
    EXPECT_EQ(SKF_DigestFinal(hash, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    BYTE out[33];
    memset(out, 0xEE, sizeof out);
    len = 31;
    EXPECT_EQ(SKF_DigestFinal(hash, out, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(out[0], 0xEE);
    len = 32;
    ASSERT_EQ(SKF_DigestFinal(hash, out, &len), SAR_OK);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(Bytes(out, out + 20), OsslDigest(EVP_sha1(), data));
    EXPECT_EQ(out[20], 0xEE);
    // Ended: nothing more to finish.
    len = 32;
    EXPECT_EQ(SKF_DigestFinal(hash, out, &len), SAR_FAIL);

    ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
    len = 0;
    EXPECT_EQ(SKF_Digest(hash, const_cast<BYTE*>(data.data()), 3, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    len = 16;
    EXPECT_EQ(SKF_Digest(hash, const_cast<BYTE*>(data.data()), 3, out, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(Whole(data), OsslDigest(EVP_sha256(), data));
}

// A digest left unfinished on the handle does not stand in the way of the
// next one, which starts afresh.
TEST_P(SkfDigest, NewDigestReplacesAnUnfinishedOne)
{
    const Bytes data = Text("replaced");
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), 4), SAR_OK);
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    EXPECT_EQ(Whole(data), OsslDigest(EVP_sm3(), data));
}

}  // namespace
