// Host digests. They are not PKCS#11 objects: a caller creates one, feeds it
// and reads the digest; Init starts again after Final.
#pragma once

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <mbedtls/md2.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "SM3.h"

#include <memory>
#include <string>

class CDigestObj {
public:
    CDigestObj();
    virtual ~CDigestObj();

    CDigestObj(const CDigestObj&) = delete;
    CDigestObj& operator=(const CDigestObj&) = delete;

    virtual void Init() = 0;
    virtual void Update(const CK_BYTE* pData, CK_ULONG ulLen) = 0;
    // Writes GetDigestLen() bytes; a NULL output writes nothing.
    virtual void Final(CK_BYTE* pDigest) = 0;
    virtual CK_ULONG GetDigestLen() = 0;

protected:
    std::string m_strObjName;
};

// One digest on a hash of the library; Hash names its calls. The SHA-256 and
// SHA-512 contexts serve two digests each, told apart by the variant flag.
template <class Hash>
class CHashDigestObj : public CDigestObj {
public:
    ~CHashDigestObj() override { Hash::Free(&m_ctx); }

    void Init() override { Hash::Starts(&m_ctx, m_variant); }

    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override
    {
        if (ulLen != 0)
            Hash::Update(&m_ctx, pData, ulLen);
    }

    void Final(CK_BYTE* pDigest) override
    {
        if (pDigest != nullptr)
            Hash::Finish(&m_ctx, pDigest, m_ulDigestLen);
    }

    CK_ULONG GetDigestLen() override { return m_ulDigestLen; }

protected:
    CHashDigestObj(const char* name, CK_ULONG ulDigestLen, int variant = 0)
        : m_ulDigestLen(ulDigestLen), m_variant(variant)
    {
        m_strObjName = name;
        Hash::Init(&m_ctx);
    }

private:
    CK_ULONG m_ulDigestLen;
    int m_variant;
    typename Hash::Context m_ctx;
};

// OpenSSL's digests the host digests use (its code uses the processor's hash
// instructions where there are some), each fetched once per process; null
// when the providers in use do not offer it.
enum HostDigestId { kHostMd5, kHostSha1, kHostSha224, kHostSha256, kHostSha384, kHostSha512 };
const EVP_MD* HostDigest(HostDigestId id);

// mbed TLS writes its whole state (SHA-224 and SHA-384 included): the digest
// handed out is the first len bytes of it.
template <class Hash>
struct CutOutput {
    template <class Context>
    static void Finish(Context* c, CK_BYTE* out, CK_ULONG len)
    {
        CK_BYTE full[64] = {0};
        Hash::FinishFull(c, full);
        for (CK_ULONG i = 0; i < len; ++i)
            out[i] = full[i];
    }
};

// The hash functions fail only on bad arguments, which the digests never pass.
struct Md2Hash : CutOutput<Md2Hash> {
    typedef mbedtls_md2_context Context;
    static void Init(Context* c) { mbedtls_md2_init(c); }
    static void Free(Context* c) { mbedtls_md2_free(c); }
    static void Starts(Context* c, int) { (void)mbedtls_md2_starts_ret(c); }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n)
    {
        (void)mbedtls_md2_update_ret(c, p, n);
    }
    static void FinishFull(Context* c, CK_BYTE* out) { (void)mbedtls_md2_finish_ret(c, out); }
};

struct Md5Hash : CutOutput<Md5Hash> {
    typedef mbedtls_md5_context Context;
    static HostDigestId EvpId(int) { return kHostMd5; }
    static void Init(Context* c) { mbedtls_md5_init(c); }
    static void Free(Context* c) { mbedtls_md5_free(c); }
    static void Starts(Context* c, int) { (void)mbedtls_md5_starts_ret(c); }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n)
    {
        (void)mbedtls_md5_update_ret(c, p, n);
    }
    static void FinishFull(Context* c, CK_BYTE* out) { (void)mbedtls_md5_finish_ret(c, out); }
};

struct Sha1Hash : CutOutput<Sha1Hash> {
    typedef mbedtls_sha1_context Context;
    static HostDigestId EvpId(int) { return kHostSha1; }
    static void Init(Context* c) { mbedtls_sha1_init(c); }
    static void Free(Context* c) { mbedtls_sha1_free(c); }
    static void Starts(Context* c, int) { (void)mbedtls_sha1_starts_ret(c); }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n)
    {
        (void)mbedtls_sha1_update_ret(c, p, n);
    }
    static void FinishFull(Context* c, CK_BYTE* out) { (void)mbedtls_sha1_finish_ret(c, out); }
};

struct Sha256Hash : CutOutput<Sha256Hash> {  // variant 1: SHA-224
    typedef mbedtls_sha256_context Context;
    static HostDigestId EvpId(int is224) { return is224 ? kHostSha224 : kHostSha256; }
    static void Init(Context* c) { mbedtls_sha256_init(c); }
    static void Free(Context* c) { mbedtls_sha256_free(c); }
    static void Starts(Context* c, int is224) { (void)mbedtls_sha256_starts_ret(c, is224); }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n)
    {
        (void)mbedtls_sha256_update_ret(c, p, n);
    }
    static void FinishFull(Context* c, CK_BYTE* out) { (void)mbedtls_sha256_finish_ret(c, out); }
};

struct Sha512Hash : CutOutput<Sha512Hash> {  // variant 1: SHA-384
    typedef mbedtls_sha512_context Context;
    static HostDigestId EvpId(int is384) { return is384 ? kHostSha384 : kHostSha512; }
    static void Init(Context* c) { mbedtls_sha512_init(c); }
    static void Free(Context* c) { mbedtls_sha512_free(c); }
    static void Starts(Context* c, int is384) { (void)mbedtls_sha512_starts_ret(c, is384); }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n)
    {
        (void)mbedtls_sha512_update_ret(c, p, n);
    }
    static void FinishFull(Context* c, CK_BYTE* out) { (void)mbedtls_sha512_finish_ret(c, out); }
};

// A hash through OpenSSL's digest of the same algorithm, or through mbed TLS
// (Fallback) when OpenSSL cannot give it. An update before any start goes to
// the fallback's zeroed context, as with mbed TLS alone.
template <class Fallback>
struct EvpHash {
    struct Context {
        EVP_MD_CTX* evp;
        bool useEvp;
        typename Fallback::Context fallback;
    };
    static void Init(Context* c)
    {
        c->evp = EVP_MD_CTX_new();
        c->useEvp = false;
        Fallback::Init(&c->fallback);
    }
    static void Free(Context* c)
    {
        EVP_MD_CTX_free(c->evp);  // wipes the digest state
        Fallback::Free(&c->fallback);
    }
    static void Starts(Context* c, int variant)
    {
        const EVP_MD* md = HostDigest(Fallback::EvpId(variant));
        c->useEvp =
            c->evp != nullptr && md != nullptr && EVP_DigestInit_ex2(c->evp, md, nullptr) == 1;
        if (!c->useEvp)
            Fallback::Starts(&c->fallback, variant);
    }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n)
    {
        if (c->useEvp)
            (void)EVP_DigestUpdate(c->evp, p, n);
        else
            Fallback::Update(&c->fallback, p, n);
    }
    // OpenSSL writes exactly the digest's length.
    static void Finish(Context* c, CK_BYTE* out, CK_ULONG len)
    {
        unsigned int n = 0;
        if (c->useEvp)
            (void)EVP_DigestFinal_ex(c->evp, out, &n);
        else
            Fallback::Finish(&c->fallback, out, len);
    }
};

// The library's own SM3 with a 256-bit output.
struct Sm3Hash : CutOutput<Sm3Hash> {
    typedef SM3_CTX Context;
    static void Init(Context* c) { *c = SM3_CTX(); }
    static void Free(Context*) {}
    static void Starts(Context* c, int) { SM3_Init(c, 256); }
    static void Update(Context* c, const CK_BYTE* p, CK_ULONG n) { SM3_Update(c, p, n); }
    static void FinishFull(Context* c, CK_BYTE* out) { SM3_Final(c, out); }
};

class CMD2Obj : public CHashDigestObj<Md2Hash> {
public:
    CMD2Obj() : CHashDigestObj("MD2 Object", 16) {}
};

class CMD5Obj : public CHashDigestObj<EvpHash<Md5Hash>> {
public:
    CMD5Obj() : CHashDigestObj("MD5 Object", 16) {}
};

class CSHA1Obj : public CHashDigestObj<EvpHash<Sha1Hash>> {
public:
    CSHA1Obj() : CHashDigestObj("SHA-1 Object", 20) {}
};

class CSHA224Obj : public CHashDigestObj<EvpHash<Sha256Hash>> {
public:
    CSHA224Obj() : CHashDigestObj("SHA-224 Object", 28, 1) {}
};

class CSHA256Obj : public CHashDigestObj<EvpHash<Sha256Hash>> {
public:
    CSHA256Obj() : CHashDigestObj("SHA-256 Object", 32, 0) {}
};

class CSHA384Obj : public CHashDigestObj<EvpHash<Sha512Hash>> {
public:
    CSHA384Obj() : CHashDigestObj("SHA-384 Object", 48, 1) {}
};

class CSHA512Obj : public CHashDigestObj<EvpHash<Sha512Hash>> {
public:
    CSHA512Obj() : CHashDigestObj("SHA-512 Object", 64, 0) {}
};

// SM3 keeps the base's object name.
class CSM3Obj : public CHashDigestObj<Sm3Hash> {
public:
    CSM3Obj() : CHashDigestObj("Digest Base Object", SM3_DIGEST_LENGTH) {}
};

// The PKCS#1 v1.5 DigestInfo of a hash-and-sign mechanism (CKM_MD2_RSA_PKCS,
// CKM_SHA256_RSA_PKCS, ...): the DER prefix that goes in front of the hash.
struct DigestInfoForm {
    CK_MECHANISM_TYPE signMechanism;
    const CK_BYTE* prefix;
    CK_ULONG prefixLen;
    CK_ULONG hashLen;
};

// The form of a hash-and-sign mechanism; NULL for any other mechanism.
const DigestInfoForm* FindDigestInfoForm(CK_MECHANISM_TYPE signMechanism);

// A started digest object of the hash of a hash-and-sign mechanism; empty for
// any other mechanism.
std::unique_ptr<CDigestObj> NewDigestObjForSignMechanism(CK_MECHANISM_TYPE signMechanism);
