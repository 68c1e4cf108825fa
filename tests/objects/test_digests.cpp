// Host digests against the published vectors of their standards, fed in one
// Update and split over several.
#include "objects_test_util.h"
#include "obj_digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace objtest;

namespace {

const std::string kAbc = "abc";
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rs"
    "mnopqrstnopqrstu";
const std::string kAbcd16 = "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd";
const std::string kDigits =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// One case: a factory for a fresh digest object, the length it must report, the message, and the
// expected digest as hex. The check is plain string equality, so the hex must be in the same case
// that ToHex writes.
struct Vector {
    const char* name;
    std::function<CDigestObj*()> make;
    CK_ULONG len;
    std::string message;
    const char* digest;
};

// The list is built anew on each call, so each test walks its own copy. The factories return raw
// pointers, which each caller takes into a unique_ptr.
std::vector<Vector> Vectors()
{
    auto md2 = [] { return new CMD2Obj(); };
    auto md5 = [] { return new CMD5Obj(); };
    auto sha1 = [] { return new CSHA1Obj(); };
    auto sha224 = [] { return new CSHA224Obj(); };
    auto sha256 = [] { return new CSHA256Obj(); };
    auto sha384 = [] { return new CSHA384Obj(); };
    auto sha512 = [] { return new CSHA512Obj(); };
    auto sm3 = [] { return new CSM3Obj(); };
    return {
        // RFC 1319
        {"MD2 empty", md2, 16, "", "8350e5a3e24c153df2275c9f80692773"},
        {"MD2 abc", md2, 16, kAbc, "da853b0d3f88d99b30283a69e6ded6bb"},
        {"MD2 digits", md2, 16, kDigits, "d5976f79d83d3a0dc9806c3c66f3efd8"},
        // RFC 1321
        {"MD5 empty", md5, 16, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"MD5 abc", md5, 16, kAbc, "900150983cd24fb0d6963f7d28e17f72"},
        {"MD5 digits", md5, 16, kDigits, "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-4 examples
        {"SHA-1 empty", sha1, 20, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"SHA-1 abc", sha1, 20, kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-1 448", sha1, 20, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA-224 abc", sha224, 28, kAbc,
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"SHA-224 448", sha224, 28, k448,
         "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"SHA-256 empty", sha256, 32, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHA-256 abc", sha256, 32, kAbc,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256 448", sha256, 32, k448,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"SHA-384 abc", sha384, 48, kAbc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
         "4c825a7"},
        {"SHA-384 896", sha384, 48, k896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa9"
         "1746039"},
        {"SHA-512 abc", sha512, 64, kAbc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"SHA-512 896", sha512, 64, k896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec"
         "4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
        // GM/T 0004 examples
        {"SM3 abc", sm3, 32, kAbc,
         "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"SM3 abcd x16", sm3, 32, kAbcd16,
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
}

// Restarts d with Init, feeds msg in pieces of at most chunk bytes and returns the digest as hex.
// For a non-empty msg, chunk must be above zero, or off never moves on.
std::string Digest(CDigestObj& d, const std::string& msg, size_t chunk)
{
    d.Init();
    const CK_BYTE* p = reinterpret_cast<const CK_BYTE*>(msg.data());
    size_t off = 0;
    // A do-while, so an empty message still gets one zero-length Update before Final. For "abc",
    // chunk 1 gives three Updates of one byte and chunk 55 gives a single Update of three bytes.
    do {
        // The min clips the last piece to what is left: the 80 digits with chunk 64 go in as 64
        // bytes, then 16.
        size_t n = std::min(chunk, msg.size() - off);
        d.Update(p + off, n);
        d.Update(p + off, 0);  // an empty update changes nothing
        off += n;
    } while (off < msg.size());
    // The output is one byte longer than the digest: Final writes exactly its length.
    Bytes out(d.GetDigestLen() + 1, 0xEE);
    d.Final(out.data());
    // EXPECT rather than ASSERT, so the digest is still returned and compared even if Final
    // overran.
    EXPECT_EQ(out.back(), 0xEE);
    // The sentinel byte is dropped before the hex conversion, so only the GetDigestLen digest
    // bytes are compared.
    out.pop_back();
    return ToHex(out);
}

TEST(Digests, PublishedVectorsOneShotAndSplit)
{
    // Each vector is hashed six times by the same object. This also checks that Init clears the
    // state the previous run left behind.
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        std::unique_ptr<CDigestObj> d(v.make());
        // Checked first, because Digest sizes its output buffer from GetDigestLen.
        EXPECT_EQ(d->GetDigestLen(), v.len);
        // 1000000 is longer than any message here, so that run is a single Update. The sizes 1, 3,
        // 55, 64 and 65 split the message at many different offsets around 64 bytes.
        for (size_t chunk :
             {size_t(1000000), size_t(1), size_t(3), size_t(55), size_t(64), size_t(65)})
            EXPECT_EQ(Digest(*d, v.message, chunk), v.digest) << "chunk " << chunk;
    }
}

TEST(Digests, InitStartsAgainAndNullOutput)
{
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        std::unique_ptr<CDigestObj> d(v.make());
        d->Init();
        // Hashing "garbage" and finishing with a null output leaves state behind. The expected
        // digest only comes out if the Init inside Digest throws that state away.
        d->Update(reinterpret_cast<const CK_BYTE*>("garbage"), 7);
        d->Final(nullptr);  // writes nothing and does not fail
        EXPECT_EQ(Digest(*d, v.message, 1000000), v.digest);
    }
}

// The mbed TLS hashes the digests fall back on when OpenSSL cannot give
// theirs, on their own.
template <class Hash>
class FallbackDigest : public CHashDigestObj<Hash> {
public:
    // Hands the base class the name "fallback", the digest length and a variant. The cases below
    // pair variant 1 with the shorter lengths 28 and 48.
    FallbackDigest(CK_ULONG len, int variant) : CHashDigestObj<Hash>("fallback", len, variant) {}
};

TEST(Digests, FallbackHashesMatchTheOpenSslOnes)
{
    // Each case pairs a fallback with the regular object of the same algorithm. MD2 and SM3 have
    // no case.
    const struct {
        const char* name;
        std::function<CDigestObj*()> fallback;
        std::function<CDigestObj*()> object;
    } cases[] = {
        {"MD5", [] { return new FallbackDigest<Md5Hash>(16, 0); }, [] { return new CMD5Obj(); }},
        {"SHA-1", [] { return new FallbackDigest<Sha1Hash>(20, 0); },
         [] { return new CSHA1Obj(); }},
        {"SHA-224", [] { return new FallbackDigest<Sha256Hash>(28, 1); },
         [] { return new CSHA224Obj(); }},
        {"SHA-256", [] { return new FallbackDigest<Sha256Hash>(32, 0); },
         [] { return new CSHA256Obj(); }},
        {"SHA-384", [] { return new FallbackDigest<Sha512Hash>(48, 1); },
         [] { return new CSHA384Obj(); }},
        {"SHA-512", [] { return new FallbackDigest<Sha512Hash>(64, 0); },
         [] { return new CSHA512Obj(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDigestObj> fallback(c.fallback()), object(c.object());
        // The messages are empty, three bytes, the long vector and 1000 bytes of 'a', which spans
        // many blocks. The fallback takes 7 bytes per Update while the object takes one Update, so
        // agreement between them also covers split input.
        for (const std::string& msg : {std::string(), kAbc, k896, std::string(1000, 'a')})
            EXPECT_EQ(Digest(*fallback, msg, 7), Digest(*object, msg, 1000000)) << msg.size();
    }
}

}  // namespace
