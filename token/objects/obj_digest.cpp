#include "obj_digest.h"

#include <cstring>

// The hash functions report errors only for bad arguments, which these
// classes never pass; digests have no error path of their own.

CDigestObj::CDigestObj() : m_strObjName("Digest Base Object") {}

CDigestObj::~CDigestObj() = default;

// ---------------------------------------------------------------- MD2

CMD2Obj::CMD2Obj()
{
    m_strObjName = "MD2 Object";
    mbedtls_md2_init(&m_ctx);
}

CMD2Obj::~CMD2Obj() { mbedtls_md2_free(&m_ctx); }

void CMD2Obj::Init() { (void)mbedtls_md2_starts_ret(&m_ctx); }

void CMD2Obj::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen != 0)
        (void)mbedtls_md2_update_ret(&m_ctx, pData, ulLen);
}

void CMD2Obj::Final(CK_BYTE* pDigest)
{
    if (pDigest != nullptr)
        (void)mbedtls_md2_finish_ret(&m_ctx, pDigest);
}

// ---------------------------------------------------------------- MD5

CMD5Obj::CMD5Obj()
{
    m_strObjName = "MD5 Object";
    mbedtls_md5_init(&m_ctx);
}

CMD5Obj::~CMD5Obj() { mbedtls_md5_free(&m_ctx); }

void CMD5Obj::Init() { (void)mbedtls_md5_starts_ret(&m_ctx); }

void CMD5Obj::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen != 0)
        (void)mbedtls_md5_update_ret(&m_ctx, pData, ulLen);
}

void CMD5Obj::Final(CK_BYTE* pDigest)
{
    if (pDigest != nullptr)
        (void)mbedtls_md5_finish_ret(&m_ctx, pDigest);
}

// ---------------------------------------------------------------- SHA-1

CSHA1Obj::CSHA1Obj()
{
    m_strObjName = "SHA-1 Object";
    mbedtls_sha1_init(&m_ctx);
}

CSHA1Obj::~CSHA1Obj() { mbedtls_sha1_free(&m_ctx); }

void CSHA1Obj::Init() { (void)mbedtls_sha1_starts_ret(&m_ctx); }

void CSHA1Obj::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen != 0)
        (void)mbedtls_sha1_update_ret(&m_ctx, pData, ulLen);
}

void CSHA1Obj::Final(CK_BYTE* pDigest)
{
    if (pDigest != nullptr)
        (void)mbedtls_sha1_finish_ret(&m_ctx, pDigest);
}

// ---------------------------------------------------------------- SHA-224, SHA-256

CSHA256FamilyObj::CSHA256FamilyObj(int is224) : m_is224(is224)
{
    mbedtls_sha256_init(&m_ctx);
}

CSHA256FamilyObj::~CSHA256FamilyObj() { mbedtls_sha256_free(&m_ctx); }

void CSHA256FamilyObj::Init() { (void)mbedtls_sha256_starts_ret(&m_ctx, m_is224); }

void CSHA256FamilyObj::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen != 0)
        (void)mbedtls_sha256_update_ret(&m_ctx, pData, ulLen);
}

void CSHA256FamilyObj::Final(CK_BYTE* pDigest)
{
    // The library writes the full 32-byte state; SHA-224 hands out 28 bytes.
    if (pDigest == nullptr)
        return;
    unsigned char out[32];
    (void)mbedtls_sha256_finish_ret(&m_ctx, out);
    for (CK_ULONG i = 0; i < GetDigestLen(); ++i)
        pDigest[i] = out[i];
}

CSHA224Obj::CSHA224Obj() : CSHA256FamilyObj(1) { m_strObjName = "SHA-224 Object"; }

CSHA256Obj::CSHA256Obj() : CSHA256FamilyObj(0) { m_strObjName = "SHA-256 Object"; }

// ---------------------------------------------------------------- SHA-384, SHA-512

CSHA512FamilyObj::CSHA512FamilyObj(int is384) : m_is384(is384)
{
    mbedtls_sha512_init(&m_ctx);
}

CSHA512FamilyObj::~CSHA512FamilyObj() { mbedtls_sha512_free(&m_ctx); }

void CSHA512FamilyObj::Init() { (void)mbedtls_sha512_starts_ret(&m_ctx, m_is384); }

void CSHA512FamilyObj::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen != 0)
        (void)mbedtls_sha512_update_ret(&m_ctx, pData, ulLen);
}

void CSHA512FamilyObj::Final(CK_BYTE* pDigest)
{
    if (pDigest == nullptr)
        return;
    unsigned char out[64];
    (void)mbedtls_sha512_finish_ret(&m_ctx, out);
    for (CK_ULONG i = 0; i < GetDigestLen(); ++i)
        pDigest[i] = out[i];
}

CSHA384Obj::CSHA384Obj() : CSHA512FamilyObj(1) { m_strObjName = "SHA-384 Object"; }

CSHA512Obj::CSHA512Obj() : CSHA512FamilyObj(0) { m_strObjName = "SHA-512 Object"; }

// ---------------------------------------------------------------- SM3

CSM3Obj::CSM3Obj()
{
    std::memset(&m_ctx, 0, sizeof(m_ctx));
}

CSM3Obj::~CSM3Obj() = default;

void CSM3Obj::Init() { SM3_Init(&m_ctx, 256); }

void CSM3Obj::Update(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen != 0)
        SM3_Update(&m_ctx, pData, ulLen);
}

void CSM3Obj::Final(CK_BYTE* pDigest)
{
    if (pDigest != nullptr)
        SM3_Final(&m_ctx, pDigest);
}
