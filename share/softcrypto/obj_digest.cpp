/*
 * Maps PKCS#11 hash-and-sign RSA mechanisms to their digest objects and DigestInfo prefixes. It
 * also keeps the process-wide table of OpenSSL digests that the host digests use. HostDigest fills
 * that table on its first call under a once-guard, and later calls only read it.
 * FindDigestInfoForm and NewDigestObjForSignMechanism cover the same seven mechanisms, so a
 * mechanism added to one belongs in the other as well.
 */
#include "obj_digest.h"

#include "thread_mutex.h"

CDigestObj::CDigestObj() : m_strObjName("Digest Base Object") {}

namespace {

// Fetched at the first digest, never freed: digests may still run while the
// process exits.
ForkSafeOnce g_hostDigestsFetched;
// There is one slot per HostDigestId value; a slot stays null when its fetch fails.
const EVP_MD* g_hostDigests[kHostSha512 + 1];

}  // namespace

const EVP_MD* HostDigest(HostDigestId id)
{
    // The lambda runs only on the first call and fetches all six digests at once, so every later
    // call is a plain array read.
    g_hostDigestsFetched.Run([] {
        // The order of the names must follow the HostDigestId enum, since index i is used as the
        // id.
        static const char* const kNames[] = {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
        static_assert(sizeof kNames / sizeof kNames[0] == kHostSha512 + 1, "one digest per id");
        for (int i = 0; i <= kHostSha512; ++i)
            g_hostDigests[i] = EVP_MD_fetch(nullptr, kNames[i], nullptr);
    });
    return g_hostDigests[id];
}

CDigestObj::~CDigestObj() = default;

namespace {

// DER prefixes of the DigestInfo of each hash (RFC 8017, section 9.2, note 1).
const CK_BYTE kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const CK_BYTE kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const CK_BYTE kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const CK_BYTE kSha224Prefix[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const CK_BYTE kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const CK_BYTE kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const CK_BYTE kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// prefixLen comes from sizeof of the array, so it follows any edit of a prefix.
#define ZR_DIGEST_INFO(mech, prefix, hashLen) \
    {                                         \
        mech, prefix, sizeof(prefix), hashLen \
    }
// The hashLen of each row is the digest length of the object that NewDigestObjForSignMechanism
// creates for the same mechanism.
const DigestInfoForm kForms[] = {
    ZR_DIGEST_INFO(CKM_MD2_RSA_PKCS, kMd2Prefix, 16),
    ZR_DIGEST_INFO(CKM_MD5_RSA_PKCS, kMd5Prefix, 16),
    ZR_DIGEST_INFO(CKM_SHA1_RSA_PKCS, kSha1Prefix, 20),
    ZR_DIGEST_INFO(CKM_SHA224_RSA_PKCS, kSha224Prefix, 28),
    ZR_DIGEST_INFO(CKM_SHA256_RSA_PKCS, kSha256Prefix, 32),
    ZR_DIGEST_INFO(CKM_SHA384_RSA_PKCS, kSha384Prefix, 48),
    ZR_DIGEST_INFO(CKM_SHA512_RSA_PKCS, kSha512Prefix, 64),
};
#undef ZR_DIGEST_INFO

}  // namespace

// Linear search over the seven rows; the returned pointer refers to static storage and stays valid
// for the life of the process.
const DigestInfoForm* FindDigestInfoForm(CK_MECHANISM_TYPE signMechanism)
{
    for (const DigestInfoForm& f : kForms)
        if (f.signMechanism == signMechanism)
            return &f;
    return nullptr;
}

std::unique_ptr<CDigestObj> NewDigestObjForSignMechanism(CK_MECHANISM_TYPE signMechanism)
{
    std::unique_ptr<CDigestObj> d;
    switch (signMechanism) {
    case CKM_MD2_RSA_PKCS:
        d.reset(new CMD2Obj);
        break;
    case CKM_MD5_RSA_PKCS:
        d.reset(new CMD5Obj);
        break;
    case CKM_SHA1_RSA_PKCS:
        d.reset(new CSHA1Obj);
        break;
    case CKM_SHA224_RSA_PKCS:
        d.reset(new CSHA224Obj);
        break;
    case CKM_SHA256_RSA_PKCS:
        d.reset(new CSHA256Obj);
        break;
    case CKM_SHA384_RSA_PKCS:
        d.reset(new CSHA384Obj);
        break;
    case CKM_SHA512_RSA_PKCS:
        d.reset(new CSHA512Obj);
        break;
    default:
        // An unknown mechanism returns the empty pointer without calling Init.
        return d;
    }
    // The digest is started here so the caller can call Update right away.
    d->Init();
    return d;
}
