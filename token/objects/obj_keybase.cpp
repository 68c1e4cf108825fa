// The host RSA operations use OpenSSL's RSA type, as the SKF functions do.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "obj_keybase.h"

#include "TokenBase.h"
#include "cbuddy.h"
#include "general.h"
#include "message_logger.h"
#include "obj_container.h"
#include "obj_digest.h"
#include "pkcs1.h"
#include "slot_services.h"
#include "wiped_bytes.h"
#include "zr_pkcs11_vendor.h"
#include "host_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

CKeyObject::CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}

// The attributes every key template starts with: a session (CKA_TOKEN false), modifiable, not
// local key whose privacy and derive flags the caller sets. Its label, ID and dates start empty.
CK_RV CKeyObject::im_AddKeyHeadAttrs(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, bool bPrivate,
                                     bool bDerive)
{
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    CK_BBOOL priv = bPrivate ? CK_TRUE : CK_FALSE;
    CK_BBOOL derive = bDerive ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE head[] = {
        {CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &bFalse, 1},
        {CKA_PRIVATE, &priv, 1},        {CKA_MODIFIABLE, &bTrue, 1},
        {CKA_LABEL, nullptr, 0},        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_ID, nullptr, 0},           {CKA_START_DATE, nullptr, 0},
        {CKA_END_DATE, nullptr, 0},     {CKA_DERIVE, &derive, 1},
        {CKA_LOCAL, &bFalse, 1},
    };
    return AddAttrs(head, sizeof(head) / sizeof(head[0]));
}

// Secret keys register the wrap attributes and the check value as non-stored attributes.
CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId)
{
    CK_BBOOL bFalse = CK_FALSE;
    CK_ATTRIBUTE nonStored[] = {
        {CKA_WRAP_WITH_TRUSTED, &bFalse, sizeof(bFalse)},
        {CKA_UNWRAP_TEMPLATE, nullptr, 0},
        {CKA_WRAP_TEMPLATE, nullptr, 0},
        {CKA_CHECK_VALUE, nullptr, 0},
    };
    AddNonStoredAttrs(nonStored, sizeof(nonStored) / sizeof(nonStored[0]));
}

// The answer for secret keys without a block cipher; the DES family overrides it.
CK_RV CSecretKeyObj::CipherStep(CipherMode /*mode*/, bool /*bEncrypt*/, CK_BYTE_PTR /*pIn*/,
                                CK_BYTE_PTR /*pOut*/, CK_ULONG /*ulLen*/, CK_BYTE_PTR /*pIV*/)
{
    return CKR_MECHANISM_INVALID;
}

// The head is made private. A derive key then gets encrypt and decrypt off, and a cipher key gets
// both on. By default none of them signs, verifies, wraps or unwraps, and all start extractable
// and not sensitive.
CK_RV CSecretKeyObj::im_LoadSecretKeyTemplate(CK_KEY_TYPE keyType, bool bDerive)
{
    CK_RV rv = im_AddKeyHeadAttrs(CKO_SECRET_KEY, keyType, true, bDerive);
    if (rv != CKR_OK)
        return rv;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    CK_BBOOL crypt = bDerive ? CK_FALSE : CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_SENSITIVE, &bFalse, 1},
        {CKA_ENCRYPT, &crypt, 1},
        {CKA_DECRYPT, &crypt, 1},
        {CKA_SIGN, &bFalse, 1},
        {CKA_VERIFY, &bFalse, 1},
        {CKA_WRAP, &bFalse, 1},
        {CKA_UNWRAP, &bFalse, 1},
        {CKA_EXTRACTABLE, &bTrue, 1},
        {CKA_ALWAYS_SENSITIVE, &bFalse, 1},
        {CKA_NEVER_EXTRACTABLE, &bFalse, 1},
        {CKA_VALUE, nullptr, 0},
        {CKA_VALUE_LEN, nullptr, 0},
    };
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

// The mechanism is only checked for null, and the value only for presence. Its length is left to
// the caller; the DES family checks it against KEY_LEN.
CK_RV CSecretKeyObj::im_GetKeyValue(CK_MECHANISM_PTR pMechanism, const CP11ObjAttr** ppValue) const
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* a = FindAttr(CKA_VALUE);
    if (a == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    *ppValue = a;
    return CKR_OK;
}

namespace {

// Sets an attribute the key class has; one it lacks is no failure.
CK_RV SetIfPresent(CP11ObjBase* key, CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
{
    // An attribute the key class lacks is left alone and counts as success.
    return key->FindAttr(type) != nullptr ? key->SetAttr(type, &value, 1) : CKR_OK;
}

CK_BBOOL FlagOf(const CP11ObjBase* key, CK_ATTRIBUTE_TYPE type, CK_BBOOL absent)
{
    const CP11ObjAttr* a = key->FindAttr(type);
    if (a == nullptr || a->Length() == 0)
        return absent;
    // Only a first byte of 1 counts as true. A missing or empty attribute gives the caller's
    // default; for example, a missing CKA_EXTRACTABLE reads as true in MarkGenerated.
    return a->BYTEValue() == 1 ? CK_TRUE : CK_FALSE;
}

// Updates the attribute when it exists and appends it otherwise, so the key always ends up
// carrying CKA_KEY_GEN_MECHANISM.
CK_RV SetGenMechanism(CP11ObjBase* key, CK_MECHANISM_TYPE mechanism)
{
    if (key->FindAttr(CKA_KEY_GEN_MECHANISM) != nullptr)
        return key->SetAttr(CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism);
    CK_ATTRIBUTE a = {CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism};
    return key->AddAttrs(&a, 1);
}

}  // namespace

// The always-sensitive and never-extractable flags are derived from the current sensitive and
// extractable flags, read before anything is set. For example, sensitive true and extractable
// false give local true, always-sensitive true and never-extractable true. The first failing step
// ends the sequence, and later steps are not applied.
CK_RV CKeyObject::MarkGenerated(CK_MECHANISM_TYPE mechanism)
{
    const CK_BBOOL sensitive = FlagOf(this, CKA_SENSITIVE, CK_FALSE);
    const CK_BBOOL extractable = FlagOf(this, CKA_EXTRACTABLE, CK_TRUE);
    CK_RV rv = SetIfPresent(this, CKA_LOCAL, CK_TRUE);
    if (rv == CKR_OK)
        rv = SetIfPresent(this, CKA_ALWAYS_SENSITIVE, sensitive);
    if (rv == CKR_OK)
        rv = SetIfPresent(this, CKA_NEVER_EXTRACTABLE, extractable ? CK_FALSE : CK_TRUE);
    if (rv == CKR_OK)
        rv = SetGenMechanism(this, mechanism);
    return rv;
}

// An imported key is not local, was never always-sensitive or never-extractable, and has no known
// generation mechanism.
CK_RV CKeyObject::MarkImported()
{
    CK_RV rv = SetIfPresent(this, CKA_LOCAL, CK_FALSE);
    if (rv == CKR_OK)
        rv = SetIfPresent(this, CKA_ALWAYS_SENSITIVE, CK_FALSE);
    if (rv == CKR_OK)
        rv = SetIfPresent(this, CKA_NEVER_EXTRACTABLE, CK_FALSE);
    if (rv == CKR_OK)
        rv = SetGenMechanism(this, CK_UNAVAILABLE_INFORMATION);
    return rv;
}

// An existing mechanism is kept; only a missing one is added, as CK_UNAVAILABLE_INFORMATION.
CK_RV CKeyObject::EnsureGenMechanism()
{
    if (FindAttr(CKA_KEY_GEN_MECHANISM) != nullptr)
        return CKR_OK;
    return SetGenMechanism(this, CK_UNAVAILABLE_INFORMATION);
}

CDESKeyInterface::CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}

// ---------------------------------------------------------------- asymmetric keys

namespace {

bool IsPrivateComponent(CK_ULONG type)
{
    // The PKCS#11 codes from the private exponent to the coefficient are consecutive: they cover
    // the private exponent, both primes, both CRT exponents and the coefficient.
    return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

struct BnFree {
    // BN_clear_free wipes a number before freeing it, since these hold key material.
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(const mbedtls_mpi& x)
{
    // The big-endian copy goes through a WipedBytes buffer so secret numbers do not linger. A zero
    // number has size 0, which BN_bin2bn turns into a zero BIGNUM.
    WipedBytes bytes(mbedtls_mpi_size(&x), 0);
    if (mbedtls_mpi_write_binary(&x, bytes.data(), bytes.size()) != 0)
        return Bn();
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bool Positive(const mbedtls_mpi& x) { return mbedtls_mpi_cmp_int(&x, 0) > 0; }
// Positive means strictly above 0; PositiveOdd also requires bit 0. For example, 15 passes and 16
// fails.
bool PositiveOdd(const mbedtls_mpi& x) { return Positive(x) && mbedtls_mpi_get_bit(&x, 0) == 1; }

// a * b == 1 mod m
bool IsInverse(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx)
{
    // False when the temporary cannot be allocated or the product modulo m is not 1.
    Bn t(BN_new());
    return t && BN_mod_mul(t.get(), a, b, m, ctx) && BN_is_one(t.get());
}

}  // namespace

// m_rsa starts as an empty PKCS#1 v1.5 context, and the SM2 index starts unset.
CP11AsymKeyObj::CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CKeyObject(slotId), m_ucKeyIndex(keyIndex), m_ucSM2KeyIndex(kNoKeyIndex)
{
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
}

CP11AsymKeyObj::~CP11AsymKeyObj() { mbedtls_rsa_free(&m_rsa); }

// Clears every number together with the cached OpenSSL key, so both follow the attributes at the
// next load.
void CP11AsymKeyObj::im_ResetRsa()
{
    mbedtls_rsa_free(&m_rsa);
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
    im_DropHostKey();
}

void CP11AsymKeyObj::im_DropHostKey()
{
    // The cache is shared with im_HostKey under the same mutex.
    std::lock_guard<std::mutex> lock(m_hostKeyLock);
    m_hostKey.reset();
}

// A cached private key also serves public requests, while a cached public key is rebuilt when a
// private one is asked for. The shared_ptr handed out keeps its key alive even if the cache is
// dropped while the caller uses it.
std::shared_ptr<rsa_st> CP11AsymKeyObj::im_HostKey(bool bPrivate)
{
    std::lock_guard<std::mutex> lock(m_hostKeyLock);
    if (m_hostKey && (m_hostKeyPrivate || !bPrivate))
        return m_hostKey;
    m_hostKey.reset();
    // What mbed TLS asks of the numbers before it computes.
    const mbedtls_rsa_context& k = m_rsa;
    // len must equal N's byte size and fit MBEDTLS_MPI_MAX_SIZE; N must be odd and positive, and E
    // positive.
    if (k.len != mbedtls_mpi_size(&k.N) || k.len > MBEDTLS_MPI_MAX_SIZE || !PositiveOdd(k.N) ||
        !Positive(k.E))
        return nullptr;
    if (bPrivate && (!PositiveOdd(k.P) || !PositiveOdd(k.Q) || !Positive(k.DP) || !Positive(k.DQ) ||
                     !Positive(k.QP)))
        return nullptr;

    std::shared_ptr<rsa_st> rsa(RSA_new(), RSA_free);
    // d stays null unless a positive D is present, since the CRT values suffice for private
    // operations.
    Bn n = ToBn(k.N), e = ToBn(k.E), d;
    if (!rsa || !n || !e)
        return nullptr;
    if (bPrivate) {
        // CRT values that do not belong to the modulus would give a wrong
        // result, which mbed TLS's check of its result refuses: refused here
        // before anything is computed.
        std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
        Bn p = ToBn(k.P), q = ToBn(k.Q), dp = ToBn(k.DP), dq = ToBn(k.DQ), qp = ToBn(k.QP);
        Bn pq(BN_new()), p1(BN_new()), q1(BN_new());
        // Requires p*q == n, e*dp = 1 mod p-1, e*dq = 1 mod q-1 and q*qp = 1 mod p. For example,
        // p=5, q=11, n=55, e=3 pass with dp=3 (9 mod 4 = 1), dq=7 (21 mod 10 = 1) and qp=1 (11 mod
        // 5 = 1).
        if (!ctx || !p || !q || !dp || !dq || !qp || !pq || !p1 || !q1 ||
            !BN_mul(pq.get(), p.get(), q.get(), ctx.get()) || BN_cmp(pq.get(), n.get()) != 0 ||
            !BN_sub(p1.get(), p.get(), BN_value_one()) ||
            !BN_sub(q1.get(), q.get(), BN_value_one()) ||
            !IsInverse(e.get(), dp.get(), p1.get(), ctx.get()) ||
            !IsInverse(e.get(), dq.get(), q1.get(), ctx.get()) ||
            !IsInverse(q.get(), qp.get(), p.get(), ctx.get()))
            return nullptr;
        if (Positive(k.D) && !(d = ToBn(k.D)))
            return nullptr;
        // The set0 calls take ownership only on success, so each wrapper is released just after
        // its call succeeds. On failure the wrappers still free the numbers.
        if (!RSA_set0_factors(rsa.get(), p.get(), q.get()))
            return nullptr;
        p.release(), q.release();
        if (!RSA_set0_crt_params(rsa.get(), dp.get(), dq.get(), qp.get()))
            return nullptr;
        dp.release(), dq.release(), qp.release();
    }
    // A null d is accepted here; n and e are always set.
    if (!RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()))
        return nullptr;
    n.release(), e.release(), d.release();
    m_hostKey = rsa;
    // Records which kind of key the cache holds, for the reuse test above.
    m_hostKeyPrivate = bPrivate;
    return rsa;
}

// Exponents OpenSSL would refuse are handled by mbed TLS directly. All others use OpenSSL's raw
// RSA on exactly m_rsa.len bytes, and success requires a full block back.
bool CP11AsymKeyObj::im_HostPublic(const CK_BYTE* pIn, CK_BYTE_PTR pOut)
{
    // Exponents that OpenSSL refuses and mbed TLS takes: not below the
    // modulus, or above 64 bits with a modulus above 3072 bits.
    if (mbedtls_mpi_cmp_mpi(&m_rsa.E, &m_rsa.N) >= 0 ||
        (mbedtls_mpi_bitlen(&m_rsa.N) > 3072 && mbedtls_mpi_bitlen(&m_rsa.E) > 64))
        return mbedtls_rsa_public(&m_rsa, pIn, pOut) == 0;
    const HostDrawScope drawing;
    std::shared_ptr<rsa_st> key = im_HostKey(false);
    // m is the modulus length in bytes; pIn must hold m bytes and pOut must have room for m.
    const int m = static_cast<int>(m_rsa.len);
    return key && RSA_public_encrypt(m, pIn, pOut, key.get(), RSA_NO_PADDING) == m;
}

// The input must be exactly the modulus length. Without unpadding, the raw private operation
// returns m bytes. With unpadding, PKCS#1 decryption goes into a wiped scratch block and is copied
// out only if it fits *pulOutLen, which serves as both capacity and result. For example, a
// 256-byte modulus, 32 bytes of plaintext and *pulOutLen 64 give 32 bytes copied and *pulOutLen
// 32.
bool CP11AsymKeyObj::im_HostPrivate(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                    CK_ULONG_PTR pulOutLen, bool bUnpad)
{
    const HostDrawScope drawing;
    std::shared_ptr<rsa_st> key = im_HostKey(true);
    const CK_ULONG m = m_rsa.len;
    if (!key || ulInLen != m)
        return false;
    const int len = static_cast<int>(m);
    if (!bUnpad) {
        if (RSA_private_encrypt(len, pIn, pOut, key.get(), RSA_NO_PADDING) != len)
            return false;
        *pulOutLen = m;
        return true;
    }
    WipedBytes plain(m, 0);
    const int n = RSA_private_decrypt(len, pIn, plain.data(), key.get(), RSA_PKCS1_PADDING);
    // A plaintext too long for the caller's buffer fails without writing pOut.
    if (n < 0 || static_cast<CK_ULONG>(n) > *pulOutLen)
        return false;
    if (n != 0)
        std::memcpy(pOut, plain.data(), static_cast<size_t>(n));
    *pulOutLen = static_cast<CK_ULONG>(n);
    return true;
}

// The attribute is read into a temporary first, so a failed read leaves the old number in place. A
// null attribute is refused.
CK_BBOOL CP11AsymKeyObj::im_LoadNumber(mbedtls_mpi* pNumber, const CP11ObjAttr* pAttr)
{
    if (pAttr == nullptr)
        return CK_FALSE;
    mbedtls_mpi value;
    mbedtls_mpi_init(&value);
    const bool read = mbedtls_mpi_read_binary(&value, pAttr->Value(), pAttr->Length()) == 0;
    // The same number again (each operation's set-up loads them all) keeps
    // what was derived from it.
    const bool same = read && mbedtls_mpi_cmp_mpi(&value, pNumber) == 0;
    if (read && !same)
        mbedtls_mpi_swap(&value, pNumber);
    mbedtls_mpi_free(&value);
    if (!read)
        return CK_FALSE;
    if (same)
        return CK_TRUE;
    // A changed number also drops the cached OpenSSL key built from the old numbers.
    im_DropHostKey();
    // What mbed TLS derived from the old numbers would now give wrong results.
    mbedtls_mpi_free(&m_rsa.RN);
    mbedtls_mpi_free(&m_rsa.RP);
    mbedtls_mpi_free(&m_rsa.RQ);
    mbedtls_mpi_free(&m_rsa.Vi);
    mbedtls_mpi_free(&m_rsa.Vf);
    // Changing N also updates len, which im_HostKey checks against N's size.
    if (pNumber == &m_rsa.N)
        m_rsa.len = mbedtls_mpi_size(&m_rsa.N);
    return CK_TRUE;
}

CK_BBOOL CP11AsymKeyObj::im_ExportNumber(const mbedtls_mpi* pNumber, std::vector<CK_BYTE>& out)
{
    // The result has minimal length; zero gives an empty vector.
    out.assign(mbedtls_mpi_size(pNumber), 0);
    return mbedtls_mpi_write_binary(pNumber, out.data(), out.size()) == 0 ? CK_TRUE : CK_FALSE;
}

CK_BBOOL CP11AsymKeyObj::SetModulus(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.N, pAttr);
}

CK_BBOOL CP11AsymKeyObj::SetPublicExponent(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.E, pAttr);
}

CK_BBOOL CP11AsymKeyObj::GetModulus(std::vector<CK_BYTE>& out) const
{
    return im_ExportNumber(&m_rsa.N, out);
}

CK_BBOOL CP11AsymKeyObj::GetPublicExponent(std::vector<CK_BYTE>& out) const
{
    return im_ExportNumber(&m_rsa.E, out);
}

// Loads N and E from the attributes the first time it is called, while N is still empty. Returns
// the modulus length in bytes, for example 256 for 2048 bits, or 0 when the numbers cannot be
// loaded.
CK_ULONG CP11AsymKeyObj::GetModulusLen()
{
    if (mbedtls_mpi_size(&m_rsa.N) == 0) {
        const CP11ObjAttr* n = FindAttr(CKA_MODULUS);
        const CP11ObjAttr* e = FindAttr(CKA_PUBLIC_EXPONENT);
        if (n == nullptr || e == nullptr || !SetModulus(n) || !SetPublicExponent(e))
            return 0;
    }
    return mbedtls_mpi_size(&m_rsa.N);
}

void CP11AsymKeyObj::im_FillContainerKeyIndex(CK_BYTE index)
{
    // An index once recorded there is never overwritten.
    CP11ObjAttr* a = FindAttr(CKA_CONTAINER_KEY_INDEX);
    // Only a 1-byte attribute that still holds kNoKeyIndex is filled, and kNoKeyIndex itself is
    // never written.
    if (index != kNoKeyIndex && a != nullptr && a->Length() == 1 && a->BYTEValue() == kNoKeyIndex)
        a->SetBYTEValue(index);
}

void CP11AsymKeyObj::SetKeyIndex(CK_BYTE index)
{
    // The member always takes the new index; the attribute does so only while unset.
    m_ucKeyIndex = index;
    im_FillContainerKeyIndex(index);
}

void CP11AsymKeyObj::SetSM2KeyIndex(CK_BYTE index)
{
    ZR_TRACE("CP11AsymKeyObj_SetSM2KeyIndex");
    m_ucSM2KeyIndex = index;
    im_FillContainerKeyIndex(index);
}

bool CP11AsymKeyObj::GetObjBlock(CK_BYTE** ppBlock, CK_ULONG* pulSize, CK_ULONG ulFlags)
{
    if (ppBlock == nullptr || pulSize == nullptr)
        return false;
    // The private components stay on the token; CKA_TRUSTED is set again
    // whenever the key is loaded.
    auto omit = [ulFlags](CK_ULONG type) {
        // A non-zero ulFlags also leaves out CKA_MODULUS_BITS.
        return type == CKA_TRUSTED || IsPrivateComponent(type) ||
               (type == CKA_MODULUS_BITS && ulFlags != 0);
    };
    CK_ULONG written = 0, unusedOffset = 0, unusedLen = 0;
    if (!im_WriteBlock(false, &written, &unusedOffset, &unusedLen, omit))
        return false;
    *ppBlock = m_block.data();
    *pulSize = written;
    ZR_LOG_HEX("obj keybase GetObjBlock info:", m_block.data(), written);
    return true;
}

// After the base load, the public part is read from the token at the key index stored in
// CKA_CONTAINER_KEY_INDEX. The RSA modulus and exponent, or the SM2 point, replace the block's
// values, and the host context is reset. The container's name is copied last.
CK_RV CP11AsymKeyObj::LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize)
{
    ZR_TRACE("CP11AsymKeyObj_LoadUpdateObject");
    if (CP11ObjBase::LoadUpdateObject(bPublic, pBlock, ulSize) != CKR_OK)
        return CKR_OK;
    CSlotServices* slot = im_Slot();
    CTokenBase* token = slot != nullptr ? slot->GetToken() : nullptr;
    if (slot == nullptr || slot->GetStore() == nullptr || token == nullptr)
        return CKR_DEVICE_REMOVED;

    const CP11ObjAttr* index = FindAttr(CKA_CONTAINER_KEY_INDEX);
    if (index == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    // The index comes from the attribute's first byte.
    m_ucKeyIndex = index->BYTEValue();

    // First: modulus or point; second: public exponent (none for SM2).
    CK_BYTE first[256] = {0}, second[256] = {0};
    CK_ULONG firstLen = sizeof first, secondLen = sizeof second;
    const CP11ObjAttr* keyType = FindAttr(CKA_KEY_TYPE);
    if (keyType == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv;
    switch (keyType->ULONGValue()) {
    case CKK_RSA:
        rv = token->RSAReadPubKey(m_ucKeyIndex, first, &firstLen, second, &secondLen, CK_FALSE);
        break;
    case CKK_SM2:
        ZR_LOG_ERR("m_ucKeyIndex=%d", m_ucKeyIndex);
        rv = token->SM2ReadPubKey(m_ucKeyIndex, first, &firstLen, second, &secondLen);
        break;
    default:
        // Only RSA and SM2 keys live in the token's key slots.
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // After a successful read, a length beyond the buffers means the token reported more than it
    // could have written; this is refused as a device error.
    if (rv == CKR_OK && (firstLen > sizeof first || secondLen > sizeof second))
        return CKR_DEVICE_ERROR;
    if (im_KeepsBlockPublicPart(rv, first, firstLen)) {
        ZR_LOG("key 0x%lx: no public key at index %d, the stored one kept", GetHandle(),
               static_cast<int>(m_ucKeyIndex));
        return im_TakeContainerName(slot);
    }
    if (rv != CKR_OK)
        return rv;

    rv = SetAttr(CKA_MODULUS, first, firstLen);
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr* cls = FindAttr(CKA_CLASS);
    // Only public keys get CKA_MODULUS_BITS and CKA_TRUSTED. The bit count is 8 times the byte
    // length, stored least significant byte first; for example, 256 bytes give 2048, written as 00
    // 08 00 00.
    if (cls != nullptr && cls->Length() != 0 && cls->ULONGValue() == CKO_PUBLIC_KEY) {
        CK_BYTE bits[4];
        uint32_t n = static_cast<uint32_t>(firstLen * 8);
        for (int i = 0; i < 4; ++i)
            bits[i] = static_cast<CK_BYTE>(n >> (8 * i));
        CK_BBOOL bTrue = CK_TRUE;
        rv = SetAttr(CKA_MODULUS_BITS, bits, sizeof bits);
        if (rv == CKR_OK)
            rv = SetAttr(CKA_TRUSTED, &bTrue, 1);
        if (rv != CKR_OK)
            return rv;
    }
    rv = SetAttr(CKA_PUBLIC_EXPONENT, second, secondLen);
    if (rv != CKR_OK)
        return rv;
    // The host context follows the refreshed numbers when next asked.
    im_ResetRsa();
    return im_TakeContainerName(slot);
}

// True only for a private key whose block already holds a modulus, when the read failed or
// returned only zeros. A successful read of 0 bytes also counts as all zeros.
bool CP11AsymKeyObj::im_KeepsBlockPublicPart(CK_RV readResult, const CK_BYTE* value,
                                             CK_ULONG len) const
{
    // A private key may be on the token without its public half (imported
    // alone, or its public key object destroyed): the token then has nothing
    // to read, or a key slot never written answers zeros. The public values
    // the block holds came from the same key; failing here would leave every
    // object of the token unreadable.
    const CP11ObjAttr* cls = FindAttr(CKA_CLASS);
    const CP11ObjAttr* modulus = FindAttr(CKA_MODULUS);
    if (cls == nullptr || cls->Length() == 0 || cls->ULONGValue() != CKO_PRIVATE_KEY ||
        modulus == nullptr || modulus->Length() == 0)
        return false;
    if (readResult != CKR_OK)
        return true;
    for (CK_ULONG i = 0; i < len; ++i)
        if (value[i] != 0)
            return false;
    return true;
}

// A key no container lists keeps its name. A listed key takes the container's name, which must
// exist.
CK_RV CP11AsymKeyObj::im_TakeContainerName(CSlotServices* slot)
{
    const CP11Obj_Container* container = slot->GetContainer(GetHandle());
    if (container == nullptr)
        return CKR_OK;
    const CP11ObjAttr* name = container->FindAttr(CKA_CONTAINER_NAME);
    if (name == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    return SetAttr(CKA_CONTAINER_NAME, name->Value(), name->Length());
}

// A name longer than 1 byte counts as present. Mode 0, or an empty ID, hashes the CKA_MODULUS
// bytes exactly as stored.
CK_RV CP11AsymKeyObj::BuildContainer(CK_ULONG mode)
{
    ZR_TRACE("CP11AsymKeyObj_BuildContainer");
    const CP11ObjAttr* name = FindAttr(CKA_CONTAINER_NAME);
    if (name == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if (name->Length() > 1)
        return CKR_OK;
    if (mode != 0 && mode != 1)
        return CKR_FUNCTION_FAILED;

    std::vector<char> text;
    CK_RV rv;
    const CP11ObjAttr* id = mode == 1 ? FindAttr(CKA_ID) : nullptr;
    if (mode == 1 && id == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if (id != nullptr && id->Length() != 0) {
        rv = obj_ContainerNameOfId(id->Value(), id->Length(), text);
    } else {
        const CP11ObjAttr* modulus = FindAttr(CKA_MODULUS);
        if (modulus == nullptr || modulus->Length() == 0)
            return CKR_TEMPLATE_INCOMPLETE;
        rv = obj_ContainerNameOfKey(modulus->Value(), modulus->Length(), text);
    }
    if (rv != CKR_OK)
        return rv;
    return SetAttr(CKA_CONTAINER_NAME, text.data(), text.size());
}

// The template is applied first. A key that is not on the token stops there; a token key is then
// written by key type, and any type other than RSA or SM2 is invalid.
CK_RV CP11AsymKeyObj::CreateModify(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    ZR_TRACE("CP11AsymKeyObj_CreateModify");
    CK_RV rv = CP11ObjBase::ModifyObject(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    if (!IsOnToken())
        return CKR_OK;
    const CP11ObjAttr* keyType = FindAttr(CKA_KEY_TYPE);
    if (keyType == nullptr)
        return CKR_DATA_INVALID;
    switch (keyType->ULONGValue()) {
    case CKK_RSA:
        return WriteRSAKey();
    case CKK_SM2:
        return WriteSM2Key();
    default:
        return CKR_DATA_INVALID;
    }
}

// The context is reset first, so a failure leaves no partial key. A null exponent with length 0
// selects the default kF4.
CK_BBOOL CP11AsymKeyObj::GenerateKeyPair(CK_ULONG modulusBits, const CK_BYTE* pExponent,
                                         CK_ULONG ulExponentLen)
{
    ZR_TRACE("CP11AsymKeyObj_GenerateKeyPair");
    im_ResetRsa();
    // A null exponent with a non-zero length is refused before anything is generated.
    if (modulusBits > MBEDTLS_MPI_MAX_BITS || (pExponent == nullptr && ulExponentLen != 0))
        return CK_FALSE;

    static const CK_BYTE kF4[] = {0x01, 0x00, 0x01};
    if (ulExponentLen == 0) {
        pExponent = kF4;
        ulExponentLen = sizeof kF4;
    }
    // A failed BN_bin2bn leaves e null, which makes ok false.
    BIGNUM* e = BN_bin2bn(pExponent, static_cast<int>(ulExponentLen), nullptr);
    // An even exponent has no inverse: the generator would search forever.
    bool ok = e != nullptr && BN_is_odd(e) && !BN_is_one(e) &&
              static_cast<CK_ULONG>(BN_num_bits(e)) < modulusBits;
    const HostDrawScope drawing;
    // The key-generation context is only created when the exponent checks passed.
    EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY* pkey = nullptr;
    ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(modulusBits)) == 1 &&
         EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &pkey) == 1;

    // Maps each OpenSSL parameter name to the mbed TLS field it fills. The loop stops at the first
    // failure.
    struct Part {
        const char* name;
        mbedtls_mpi* number;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, &m_rsa.N},          {OSSL_PKEY_PARAM_RSA_E, &m_rsa.E},
        {OSSL_PKEY_PARAM_RSA_D, &m_rsa.D},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &m_rsa.P},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &m_rsa.Q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &m_rsa.DP},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &m_rsa.DQ}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &m_rsa.QP},
    };
    for (const Part& part : parts) {
        if (!ok)
            break;
        BIGNUM* bn = nullptr;
        ok = EVP_PKEY_get_bn_param(pkey, part.name, &bn) == 1;
        if (ok) {
            // Each number passes through its own wiped buffer, and the BIGNUM is cleared after the
            // copy.
            WipedBytes bytes(static_cast<size_t>(BN_num_bytes(bn)), 0);
            ok = BN_bn2bin(bn, bytes.data()) == static_cast<int>(bytes.size()) &&
                 mbedtls_mpi_read_binary(part.number, bytes.data(), bytes.size()) == 0;
        }
        BN_clear_free(bn);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    BN_free(e);
    // Any failure resets the context, so no partly copied key is kept.
    if (!ok) {
        ZR_LOG_ERR("RSA key generation of %lu bits failed", modulusBits);
        im_ResetRsa();
        return CK_FALSE;
    }
    // len is set from N so that im_HostKey's size check passes, and the new numbers replace any
    // cached key.
    m_rsa.len = mbedtls_mpi_size(&m_rsa.N);
    im_DropHostKey();
    return CK_TRUE;
}

// The block size is the modulus length in bytes, whatever the mechanism; it is 0 when the numbers
// cannot be loaded.
CK_RV CP11AsymKeyObj::GetBlockSize(CK_MECHANISM_PTR, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = GetModulusLen();
    return CKR_OK;
}

// The flag must be exactly 1 byte; a missing flag or one of any other length gives 0.
CK_ULONG CP11AsymKeyObj::im_UsageType(CK_ATTRIBUTE_TYPE type, CK_ULONG whenTrue,
                                      CK_ULONG whenFalse) const
{
    const CP11ObjAttr* a = FindAttr(type);
    if (a == nullptr || a->Length() != 1)
        return 0;
    return a->BYTEValue() == CK_TRUE ? whenTrue : whenFalse;
}

// Bits are derived from N's byte size, so a 2047-bit modulus counts as 2048.
CK_RV CP11AsymKeyObj::im_CheckTokenRsaSize(CSlotServices* pSlot)
{
    CTokenBase* token = pSlot->GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    const CK_ULONG bits = 8 * static_cast<CK_ULONG>(mbedtls_mpi_size(&m_rsa.N));
    return token->KeepsRsaKeyBits(bits) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Reuses the index of a key already on the token with the same modulus, so both halves of a pair
// share one index. Any lookup failure falls back to a free index.
CK_RV CP11AsymKeyObj::im_AssignKeyIndex(CSlotServices* pSlot, const CP11ObjAttr* pModulus)
{
    CK_BYTE index = kNoKeyIndex;
    if (pSlot->GetKeyIndexByModulus(pModulus->Value(), pModulus->Length(), &index) != CKR_OK) {
        CK_RV rv = pSlot->GetFreeRSAKeyIndex(&index);
        if (rv != CKR_OK)
            return rv;
    }
    SetKeyIndex(index);
    return CKR_OK;
}

// ---------------------------------------------------------------- public keys

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CP11AsymKeyObj(slotId, keyIndex)
{
    m_strObjName = "RSA Public Key Object";
    // CKA_WRAP_TEMPLATE is registered as a non-stored attribute.
    CK_ATTRIBUTE nonStored[] = {{CKA_WRAP_TEMPLATE, nullptr, 0}};
    AddNonStoredAttrs(nonStored, 1);
}

// A public RSA key that is not private. Encrypt, verify, verify-recover and wrap are on, it is
// trusted, and its container key index is unset.
CK_RV CP11Obj_RSAPubKey::LoadDefaultTemplate()
{
    CK_RV rv = im_AddKeyHeadAttrs(CKO_PUBLIC_KEY, CKK_RSA, false, false);
    if (rv != CKR_OK)
        return rv;
    CK_BBOOL bTrue = CK_TRUE;
    CK_BYTE noIndex = kNoKeyIndex;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_SUBJECT, nullptr, 0},
        {CKA_ENCRYPT, &bTrue, 1},
        {CKA_VERIFY, &bTrue, 1},
        {CKA_VERIFY_RECOVER, &bTrue, 1},
        {CKA_WRAP, &bTrue, 1},
        {CKA_MODULUS, nullptr, 0},
        {CKA_MODULUS_BITS, nullptr, 0},
        {CKA_PUBLIC_EXPONENT, nullptr, 0},
        {CKA_TRUSTED, &bTrue, 1},
        {CKA_CONTAINER_NAME, nullptr, 0},
        {CKA_CONTAINER_KEY_INDEX, &noIndex, 1},
    };
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

// Only the two RSA mechanisms are accepted. The numbers are loaded from the attributes each time,
// and im_LoadNumber keeps derived state when they are unchanged.
CK_RV CP11Obj_RSAPubKey::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pMechanism->mechanism != CKM_RSA_PKCS && pMechanism->mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    const CP11ObjAttr* n = FindAttr(CKA_MODULUS);
    const CP11ObjAttr* e = FindAttr(CKA_PUBLIC_EXPONENT);
    if (n == nullptr || e == nullptr || !SetModulus(n) || !SetPublicExponent(e))
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// An encrypting key reports place 1 (exchange public key), any other place 4 (signature public
// key).
CK_ULONG CP11Obj_RSAPubKey::GetKeyUsageType() { return im_UsageType(CKA_ENCRYPT, 1, 4); }

// Only the first m bytes are used; for example, with a 256-byte modulus, 300 input bytes give one
// 256-byte block. The output is always m bytes.
CK_BBOOL CP11Obj_RSAPubKey::Encrypt_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen,
                                             CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    if (pulOutLen == nullptr)
        return CK_FALSE;
    CK_ULONG m = GetModulusLen();
    // The operation reads a whole block: a shorter input is refused.
    if (m == 0 || pData == nullptr || pOut == nullptr || ulDataLen < m)
        return CK_FALSE;
    if (!im_HostPublic(pData, pOut))
        return CK_FALSE;
    *pulOutLen = m;
    return CK_TRUE;
}

// The signature must be exactly the modulus length. The result is the full m-byte block, leading
// zeros included.
CK_RV CP11Obj_RSAPubKey::im_Recover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                    std::vector<CK_BYTE>& out)
{
    CK_ULONG m = GetModulusLen();
    if (m == 0 || pSignature == nullptr || ulSignatureLen != m)
        return CKR_SIGNATURE_INVALID;
    out.assign(m, 0);
    return im_HostPublic(pSignature, out.data()) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// For example, data 00 00 12 34 matches a recovered block of zeros ending in 12 34. All-zero data
// matches only an all-zero block. Data that is too long is refused before any RSA operation.
CK_RV CP11Obj_RSAPubKey::Verify_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                         const CK_BYTE* pData, CK_ULONG ulDataLen)
{
    if (pData == nullptr && ulDataLen != 0)
        return CKR_ARGUMENTS_BAD;
    // Compared as numbers: leading zeros of either side do not count. A
    // number no block holds is the data's fault; any other mismatch is the
    // signature's.
    CK_ULONG r = 0, d = 0;
    while (d < ulDataLen && pData[d] == 0)
        ++d;
    if (ulDataLen - d > GetModulusLen())
        return CKR_DATA_LEN_RANGE;
    std::vector<CK_BYTE> recovered;
    if (im_Recover(pSignature, ulSignatureLen, recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    while (r < recovered.size() && recovered[r] == 0)
        ++r;
    if (recovered.size() - r != ulDataLen - d)
        return CKR_SIGNATURE_INVALID;
    if (ulDataLen == d || std::memcmp(recovered.data() + r, pData + d, ulDataLen - d) == 0)
        return CKR_OK;
    return CKR_SIGNATURE_INVALID;
}

// Builds the expected type-1 block and compares it whole. For example, with m=128 and 35 data
// bytes, bytes 0-1 are 00 01, bytes 2-91 are FF, byte 92 is 00 and bytes 93-127 are the data. Data
// longer than m-3 is refused.
CK_RV CP11Obj_RSAPubKey::Verify_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                         const CK_BYTE* pData, CK_ULONG ulDataLen)
{
    CK_ULONG m = GetModulusLen();
    if (ulDataLen + 3 > m || (pData == nullptr && ulDataLen != 0))
        return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> expected(m, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[m - ulDataLen - 1] = 0x00;
    if (ulDataLen != 0)
        std::memcpy(expected.data() + m - ulDataLen, pData, ulDataLen);
    std::vector<CK_BYTE> recovered;
    if (im_Recover(pSignature, ulSignatureLen, recovered) != CKR_OK)
        return CKR_GENERAL_ERROR;
    return recovered == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// A null pOut returns only the length. A buffer that is too small gets the length and
// CKR_BUFFER_TOO_SMALL.
CK_RV CP11Obj_RSAPubKey::VerifyRecover_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                                CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    if (pulOutLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> recovered;
    if (im_Recover(pSignature, ulSignatureLen, recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    // The recovered data alone, as PKCS#11 hands it out: the type-1 padding
    // must be whole and is dropped.
    std::vector<CK_BYTE> data(recovered.size());
    int n = PKCS1_CheckType1(data.data(), static_cast<int>(data.size()), recovered.data(),
                             static_cast<int>(recovered.size()));
    // A negative result from PKCS1_CheckType1 means the padding is not a whole type-1 block.
    if (n < 0)
        return CKR_SIGNATURE_INVALID;
    CK_ULONG len = static_cast<CK_ULONG>(n);
    if (pOut == nullptr) {
        *pulOutLen = len;
        return CKR_OK;
    }
    if (*pulOutLen < len) {
        *pulOutLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (len != 0)
        std::memcpy(pOut, data.data(), len);
    *pulOutLen = len;
    return CKR_OK;
}

// Follows the same length-query and too-small rules as the padded form, but hands out all m bytes.
CK_RV CP11Obj_RSAPubKey::VerifyRecover_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                                CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    if (pulOutLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> recovered;
    if (im_Recover(pSignature, ulSignatureLen, recovered) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    // The whole block, leading zeros kept: a value signed with them comes
    // back as it was, and a shorter one as the block it was signed as.
    const CK_ULONG len = recovered.size();
    if (pOut == nullptr) {
        *pulOutLen = len;
        return CKR_OK;
    }
    if (*pulOutLen < len) {
        *pulOutLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (len != 0)
        std::memcpy(pOut, recovered.data(), len);
    *pulOutLen = len;
    return CKR_OK;
}

// The numbers are loaded into m_rsa first, because the size check reads N from there. The size is
// checked before an index is assigned, so a refused size takes no index.
CK_RV CP11Obj_RSAPubKey::WriteRSAKey()
{
    const CP11ObjAttr* n = FindAttr(CKA_MODULUS);
    const CP11ObjAttr* e = FindAttr(CKA_PUBLIC_EXPONENT);
    if (n == nullptr || n->Length() == 0 || e == nullptr || e->Length() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    if (!SetModulus(n) || !SetPublicExponent(e))
        return CKR_HOST_MEMORY;
    CSlotServices* slot = im_Slot();
    if (slot == nullptr)
        return CKR_GENERAL_ERROR;
    CStoreBase* store = slot->GetStore();
    if (store == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    ZR_LOG_HEX("improt PUB KEY", n->Value(), n->Length());
    CK_RV rv = im_CheckTokenRsaSize(slot);
    if (rv == CKR_OK)
        rv = im_AssignKeyIndex(slot, n);
    if (rv != CKR_OK)
        return rv;
    // The numbers without leading zero bytes, as the token keeps them.
    std::vector<CK_BYTE> modulus, exponent;
    if (!GetModulus(modulus) || !GetPublicExponent(exponent))
        return CKR_HOST_MEMORY;
    return store->WritePubKeyToToken(m_ucKeyIndex, modulus.data(), modulus.size(), exponent.data(),
                                     exponent.size());
}

// CKA_MODULUS holds the SM2 point. The point gets no size check, and its index comes from the same
// modulus lookup RSA keys use.
CK_RV CP11Obj_RSAPubKey::WriteSM2Key()
{
    ZR_TRACE("RSAPUBKey__WriteSM2Key");
    const CP11ObjAttr* point = FindAttr(CKA_MODULUS);
    if (point == nullptr || point->Length() == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    CSlotServices* slot = im_Slot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    ZR_LOG_HEX("improt PUB KEY", point->Value(), point->Length());
    CK_RV rv = im_AssignKeyIndex(slot, point);
    if (rv != CKR_OK)
        return rv;
    return token->SM2WritePubKey(m_ucKeyIndex, point->Value(), point->Length());
}
