// Host digests. They are not PKCS#11 objects: a caller creates one, feeds it
// and reads the digest; Init starts again after Final.
#pragma once

#include <p11-kit/pkcs11.h>

#include <mbedtls/md2.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "SM3.h"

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

class CMD2Obj : public CDigestObj {
public:
    CMD2Obj();
    ~CMD2Obj() override;
    void Init() override;
    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override;
    void Final(CK_BYTE* pDigest) override;
    CK_ULONG GetDigestLen() override { return 16; }

private:
    mbedtls_md2_context m_ctx;
};

class CMD5Obj : public CDigestObj {
public:
    CMD5Obj();
    ~CMD5Obj() override;
    void Init() override;
    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override;
    void Final(CK_BYTE* pDigest) override;
    CK_ULONG GetDigestLen() override { return 16; }

private:
    mbedtls_md5_context m_ctx;
};

class CSHA1Obj : public CDigestObj {
public:
    CSHA1Obj();
    ~CSHA1Obj() override;
    void Init() override;
    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override;
    void Final(CK_BYTE* pDigest) override;
    CK_ULONG GetDigestLen() override { return 20; }

private:
    mbedtls_sha1_context m_ctx;
};

// SHA-224 and SHA-256 share one context; is224 selects the variant.
class CSHA256FamilyObj : public CDigestObj {
public:
    ~CSHA256FamilyObj() override;
    void Init() override;
    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override;
    void Final(CK_BYTE* pDigest) override;
    CK_ULONG GetDigestLen() override { return m_is224 ? 28 : 32; }

protected:
    explicit CSHA256FamilyObj(int is224);

private:
    int m_is224;
    mbedtls_sha256_context m_ctx;
};

class CSHA224Obj : public CSHA256FamilyObj {
public:
    CSHA224Obj();
};

class CSHA256Obj : public CSHA256FamilyObj {
public:
    CSHA256Obj();
};

// SHA-384 and SHA-512 share one context; is384 selects the variant.
class CSHA512FamilyObj : public CDigestObj {
public:
    ~CSHA512FamilyObj() override;
    void Init() override;
    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override;
    void Final(CK_BYTE* pDigest) override;
    CK_ULONG GetDigestLen() override { return m_is384 ? 48 : 64; }

protected:
    explicit CSHA512FamilyObj(int is384);

private:
    int m_is384;
    mbedtls_sha512_context m_ctx;
};

class CSHA384Obj : public CSHA512FamilyObj {
public:
    CSHA384Obj();
};

class CSHA512Obj : public CSHA512FamilyObj {
public:
    CSHA512Obj();
};

// SM3 on the library's own implementation, 256-bit output. It keeps the
// base's object name.
class CSM3Obj : public CDigestObj {
public:
    CSM3Obj();
    ~CSM3Obj() override;
    void Init() override;
    void Update(const CK_BYTE* pData, CK_ULONG ulLen) override;
    void Final(CK_BYTE* pDigest) override;
    CK_ULONG GetDigestLen() override { return SM3_DIGEST_LENGTH; }

private:
    SM3_CTX m_ctx;
};
