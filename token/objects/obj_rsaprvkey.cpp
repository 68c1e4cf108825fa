/*
 * Serves PKCS#11 RSA private-key operations for two kinds of key. A key on the token, named by
 * m_ucKeyIndex, goes to the slot's CTokenBase driver for signing, raw or PKCS#1 v1.5 decryption
 * and SM2 decryption. A session key computes on the host with the m_rsa numbers, which
 * UpdateInternalKey or the Set methods load from the attributes. WriteRSAKey imports a key: it
 * zero-extends d and the CRT parts to the widths the driver takes, assigns a key index, writes the
 * key and then empties the private attributes and numbers; CreateWriteSM2Key does the same for SM2
 * with the modulus and private exponent attributes.
 */
#include "obj_rsaprvkey.h"

#include "TokenBase.h"
#include "message_logger.h"
#include "obj_digest.h"
#include "slot_services.h"
#include "wiped_bytes.h"
#include "zr_pkcs11_vendor.h"

#include <cstring>

namespace {

// The raw private operation of a token key takes its block from a buffer of
// this size.
const CK_ULONG kMaxRawBlock = 270;

// The attributes that im_ForgetPrivateParts empties; CKA_MODULUS and CKA_PUBLIC_EXPONENT are not
// among them and stay.
const CK_ATTRIBUTE_TYPE kPrivateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                           CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// CKM_RSA_PKCS data handed to a token: the mechanism the token gets and the
// number of leading bytes (the DigestInfo prefix) to strip. A DigestInfo is
// recognised by its length and whole prefix; SHA-224 has no row.
bool RecogniseSignData(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_MECHANISM_TYPE* pMechanism,
                       CK_ULONG* pulStrip)
{
    // Empty or missing data matches nothing, so Sign_Pad_PKCS answers CKR_DATA_INVALID.
    if (pData == nullptr || ulDataLen == 0)
        return false;
    static const CK_MECHANISM_TYPE kWithPrefix[] = {CKM_MD2_RSA_PKCS,    CKM_MD5_RSA_PKCS,
                                                    CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                                    CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    // The first row whose total length and whole prefix match wins; for example, a 35-byte input
    // starting with the 15-byte SHA-1 prefix gives CKM_SHA1_RSA_PKCS with 15 bytes stripped,
    // leaving the 20-byte hash.
    for (CK_MECHANISM_TYPE m : kWithPrefix) {
        const DigestInfoForm* f = FindDigestInfoForm(m);
        if (ulDataLen == f->prefixLen + f->hashLen &&
            std::memcmp(pData, f->prefix, f->prefixLen) == 0) {
            *pMechanism = m;
            *pulStrip = f->prefixLen;
            return true;
        }
    }
    *pulStrip = 0;
    // Without a recognised prefix the length alone decides and nothing is stripped: 36 bytes keep
    // plain CKM_RSA_PKCS, 20 are taken as a bare SHA-1 hash and 16 as a bare MD5 hash.
    switch (ulDataLen) {
    case 36:  // MD5 and SHA-1 hashes joined
        *pMechanism = CKM_RSA_PKCS;
        return true;
    case 20:
        *pMechanism = CKM_SHA1_RSA_PKCS;
        return true;
    case 16:
        *pMechanism = CKM_MD5_RSA_PKCS;
        return true;
    default:
        return false;
    }
}

// A big-endian number stored back with exactly len bytes, zero-extended on
// the left. False when its significant bytes do not fit.
bool NormaliseNumber(CP11ObjAttr* a, CK_ULONG len)
{
    // Leading zero bytes are counted first so that only significant bytes are measured against
    // len.
    CK_ULONG zeros = 0;
    while (zeros < a->Length() && a->Value()[zeros] == 0)
        ++zeros;
    CK_ULONG significant = a->Length() - zeros;
    if (significant > len)
        return false;
    // A value already of exactly len bytes is kept as it is, even when it starts with zeros.
    if (a->Length() == len)
        return true;
    // For example, 00 00 AB CD with len 3 has 2 significant bytes and becomes 00 AB CD. An
    // all-zero value becomes len zero bytes.
    WipedBytes padded(len, 0);
    if (significant != 0)
        std::memcpy(padded.data() + len - significant, a->Value() + zeros, significant);
    return a->SetValue(padded.data(), len) == CKR_OK;
}

}  // namespace

// These attributes are added as non-stored, separately from the default template.
CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CP11AsymKeyObj(slotId, keyIndex)
{
    m_strObjName = "RSA Private Key Object";
    CK_BBOOL bFalse = CK_FALSE;
    CK_ATTRIBUTE nonStored[] = {
        {CKA_ALWAYS_AUTHENTICATE, &bFalse, 1},
        {CKA_WRAP_WITH_TRUSTED, &bFalse, 1},
        {CKA_UNWRAP_TEMPLATE, nullptr, 0},
    };
    AddNonStoredAttrs(nonStored, sizeof(nonStored) / sizeof(nonStored[0]));
}

CK_RV CP11Obj_RSAPrvKey::LoadDefaultTemplate()
{
    // The key head attributes come first; the RSA template below is added after them.
    CK_RV rv = im_AddKeyHeadAttrs(CKO_PRIVATE_KEY, CKK_RSA, true, false);
    if (rv != CKR_OK)
        return rv;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    // kNoKeyIndex marks a key that has not yet been given a container slot on the token.
    CK_BYTE noIndex = kNoKeyIndex;
    // By default the key is sensitive and not extractable, and it may decrypt, sign, sign-recover
    // and unwrap. The numeric parts start empty until they are set or imported.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_SUBJECT, nullptr, 0},
        {CKA_SENSITIVE, &bTrue, 1},
        {CKA_DECRYPT, &bTrue, 1},
        {CKA_SIGN, &bTrue, 1},
        {CKA_SIGN_RECOVER, &bTrue, 1},
        {CKA_UNWRAP, &bTrue, 1},
        {CKA_EXTRACTABLE, &bFalse, 1},
        {CKA_ALWAYS_SENSITIVE, &bTrue, 1},
        {CKA_NEVER_EXTRACTABLE, &bTrue, 1},
        {CKA_MODULUS, nullptr, 0},
        {CKA_PUBLIC_EXPONENT, nullptr, 0},
        {CKA_PRIVATE_EXPONENT, nullptr, 0},
        {CKA_PRIME_1, nullptr, 0},
        {CKA_PRIME_2, nullptr, 0},
        {CKA_EXPONENT_1, nullptr, 0},
        {CKA_EXPONENT_2, nullptr, 0},
        {CKA_COEFFICIENT, nullptr, 0},
        {CKA_CONTAINER_NAME, nullptr, 0},
        {CKA_CONTAINER_KEY_INDEX, &noIndex, 1},
    };
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

CTokenBase* CP11Obj_RSAPrvKey::im_GetToken() const
{
    CSlotServices* slot = im_Slot();
    // Null when the slot is gone or has no token; callers turn this into CKR_DEVICE_REMOVED or a
    // similar error.
    return slot != nullptr ? slot->GetToken() : nullptr;
}

CK_BBOOL CP11Obj_RSAPrvKey::SetPrivateExponent(const CP11ObjAttr* pAttr)
{
    // Each Set method loads one attribute into its number in the host RSA context through
    // im_LoadNumber, and each Get method exports that number through im_ExportNumber.
    return im_LoadNumber(&m_rsa.D, pAttr);
}
CK_BBOOL CP11Obj_RSAPrvKey::SetPrime1(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.P, pAttr);
}
CK_BBOOL CP11Obj_RSAPrvKey::SetPrime2(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.Q, pAttr);
}
CK_BBOOL CP11Obj_RSAPrvKey::SetExponent1(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.DP, pAttr);
}
CK_BBOOL CP11Obj_RSAPrvKey::SetExponent2(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.DQ, pAttr);
}
CK_BBOOL CP11Obj_RSAPrvKey::SetCoefficient(const CP11ObjAttr* pAttr)
{
    return im_LoadNumber(&m_rsa.QP, pAttr);
}

CK_BBOOL CP11Obj_RSAPrvKey::GetPrivateExponent(WipedBytes& out) const
{
    return im_ExportNumber(&m_rsa.D, out);
}
CK_BBOOL CP11Obj_RSAPrvKey::GetPrime1(WipedBytes& out) const
{
    return im_ExportNumber(&m_rsa.P, out);
}
CK_BBOOL CP11Obj_RSAPrvKey::GetPrime2(WipedBytes& out) const
{
    return im_ExportNumber(&m_rsa.Q, out);
}
CK_BBOOL CP11Obj_RSAPrvKey::GetExponent1(WipedBytes& out) const
{
    return im_ExportNumber(&m_rsa.DP, out);
}
CK_BBOOL CP11Obj_RSAPrvKey::GetExponent2(WipedBytes& out) const
{
    return im_ExportNumber(&m_rsa.DQ, out);
}
CK_BBOOL CP11Obj_RSAPrvKey::GetCoefficient(WipedBytes& out) const
{
    return im_ExportNumber(&m_rsa.QP, out);
}

CK_RV CP11Obj_RSAPrvKey::im_HostPrivateOp(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                          CK_ULONG_PTR pulOutLen)
{
    // The operation reads a whole modulus-length block.
    CK_ULONG m = GetModulusLen();
    // A modulus length of 0 means N was never loaded, so no host operation is possible.
    if (m == 0 || pIn == nullptr || pOut == nullptr || pulOutLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Unlike the token path of Sign_Pad_None, shorter input is not zero-extended here: with a
    // 256-byte modulus, 255 bytes give CKR_DATA_LEN_RANGE.
    if (ulInLen != m)
        return CKR_DATA_LEN_RANGE;
    // This passes false as the last flag, while Decrypt_Pad_PKCS passes true. Any failure of
    // im_HostPrivate becomes CKR_GENERAL_ERROR.
    return im_HostPrivate(pIn, ulInLen, pOut, pulOutLen, false) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Obj_RSAPrvKey::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Only the two RSA mechanisms that run on the host private operation need the context loaded.
    if (pMechanism->mechanism != CKM_RSA_PKCS && pMechanism->mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    CTokenBase* token = im_GetToken();
    // A token that computes RSA itself needs nothing on the host.
    if (token == nullptr || token->IsHWMechanism(CKM_RSA_PKCS))
        return CKR_OK;
    // The table pairs each attribute with the context number it fills, public parts first.
    struct Part {
        CK_ATTRIBUTE_TYPE type;
        mbedtls_mpi* number;
    } parts[] = {
        {CKA_MODULUS, &m_rsa.N},          {CKA_PUBLIC_EXPONENT, &m_rsa.E},
        {CKA_PRIVATE_EXPONENT, &m_rsa.D}, {CKA_PRIME_1, &m_rsa.P},
        {CKA_PRIME_2, &m_rsa.Q},          {CKA_EXPONENT_1, &m_rsa.DP},
        {CKA_EXPONENT_2, &m_rsa.DQ},      {CKA_COEFFICIENT, &m_rsa.QP},
    };
    // Loading stops at the first failure, and numbers loaded before it stay in the context.
    for (const Part& p : parts) {
        if (!im_LoadNumber(p.number, FindAttr(p.type)))
            return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_ULONG CP11Obj_RSAPrvKey::GetKeyUsageType() { return im_UsageType(CKA_DECRYPT, 2, 5); }

CK_RV CP11Obj_RSAPrvKey::Sign_Pad_PKCS(CK_MECHANISM& mechanism, const CK_BYTE* pData,
                                       CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                       CK_ULONG_PTR pulSignatureLen, CK_BBOOL bHashOnHost)
{
    ZR_TRACE("Sign_Pad_PKCS");
    if (pulSignatureLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    CTokenBase* token = im_GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;

    // A token key's data goes to the driver; a session key's data goes to the host operation
    // below.
    if (IsOnToken()) {
        CK_ULONG m = GetModulusLen();
        // The data to be signed stay out of the log.
        ZR_LOG("ulSize = %d,ulDataLen = %d\n", static_cast<int>(m), static_cast<int>(ulDataLen));
        // For CKM_RSA_PKCS the token gets a hash mechanism and the bare hash in place of the
        // DigestInfo, so it adds its own prefix.
        if (mechanism.mechanism == CKM_RSA_PKCS) {
            ZR_LOG("DS_FIREFOX_CKM_RSA_PKCS");
            CK_MECHANISM local = {CKM_RSA_PKCS, nullptr, 0};
            CK_ULONG strip = 0;
            // This includes a SHA-224 DigestInfo, which has no row in RecogniseSignData.
            if (!RecogniseSignData(pData, ulDataLen, &local.mechanism, &strip))
                return CKR_DATA_INVALID;
            // bHashOnHost is always CK_FALSE here, because the data passed on is already a hash.
            return token->RSASign(&local, m_ucKeyIndex, m, pData + strip, ulDataLen - strip,
                                  pSignature, pulSignatureLen, CK_FALSE);
        }
        return token->RSASign(&mechanism, m_ucKeyIndex, m, pData, ulDataLen, pSignature,
                              pulSignatureLen, bHashOnHost);
    }

    // A session key signs the block it is given: no padding here.
    return im_HostPrivateOp(pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV CP11Obj_RSAPrvKey::Sign_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen,
                                       CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    ZR_TRACE("Sign_Pad_None");
    // A null pointer is accepted only when the data is empty, which then signs an all-zero block.
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen != 0))
        return CKR_ARGUMENTS_BAD;
    CTokenBase* token = im_GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    CK_ULONG m = GetModulusLen();
    // The modulus must fit the driver's raw block buffer. The check also applies to session keys,
    // so a session key over 270 bytes is refused here too.
    if (m == 0 || m > kMaxRawBlock)
        return CKR_KEY_SIZE_RANGE;
    if (ulDataLen > m)
        return CKR_DATA_LEN_RANGE;

    if (IsOnToken()) {
        // For example, with m = 256 and 20 data bytes, the block is 236 zero bytes followed by the
        // data.
        WipedBytes block(m, 0);
        if (ulDataLen != 0)
            std::memcpy(block.data() + m - ulDataLen, pData, ulDataLen);
        return token->RSAPrvRawCipher(m_ucKeyIndex, block.data(), m, pSignature, pulSignatureLen);
    }
    return im_HostPrivateOp(pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV CP11Obj_RSAPrvKey::Decrypt_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen,
                                          CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    ZR_TRACE("Decrypt_Pad_None");
    CTokenBase* token = im_GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    // Arguments are not checked here. The token path gives them to the driver as they are, and the
    // host path checks them in im_HostPrivateOp.
    if (IsOnToken()) {
        // No host fallback: the key is on the token only.
        if (!token->IsHWMechanism(CKM_RSA_X_509))
            return CKR_MECHANISM_INVALID;
        return token->RSAPrvRawCipher(m_ucKeyIndex, pData, ulDataLen, pOut, pulOutLen);
    }
    return im_HostPrivateOp(pData, ulDataLen, pOut, pulOutLen);
}

CK_RV CP11Obj_RSAPrvKey::Decrypt_Pad_PKCS(const CK_BYTE* pData, CK_ULONG ulDataLen,
                                          CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    ZR_TRACE("CRSAKeyObj_Decrypt_Pad_PKCS");
    if (pulOutLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    CTokenBase* token = im_GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;

    if (IsOnToken()) {
        // When the token offers PKCS but not raw X.509, the driver's output is returned as is,
        // with no padding check here.
        if (!token->IsHWMechanism(CKM_RSA_X_509) && token->IsHWMechanism(CKM_RSA_PKCS))
            return token->RSAPrvRawCipher(m_ucKeyIndex, pData, ulDataLen, pOut, pulOutLen);
        // The raw result is no longer than the ciphertext, so a buffer of ulDataLen bytes holds
        // it; rawLen carries the room in and the driver's length out.
        WipedBytes raw(ulDataLen, 0);
        CK_ULONG rawLen = raw.size();
        const CK_RV rv =
            token->RSAPrvRawCipher(m_ucKeyIndex, pData, ulDataLen, raw.data(), &rawLen);
        if (rv != CKR_OK)
            return rv;
        // The driver reported more bytes than the buffer holds, so none of the buffer can be
        // relied on.
        if (rawLen > raw.size())
            return CKR_DEVICE_ERROR;
        // A PKCS#1 v1.5 encryption block starts 00 02. The padding that follows runs up to the
        // first zero byte.
        if (rawLen < 2 || raw[0] != 0x00 || raw[1] != 0x02)
            return CKR_ENCRYPTED_DATA_INVALID;
        // For example, 00 02, eight nonzero padding bytes, 00 and then 'a' 'b' 'c' give rawLen 14;
        // the scan stops at zero = 10, so len = 14 - 10 - 1 = 3.
        CK_ULONG zero = 2;
        while (zero < rawLen && raw[zero] != 0)
            ++zero;
        if (zero == rawLen)
            return CKR_ENCRYPTED_DATA_INVALID;
        CK_ULONG len = rawLen - zero - 1;
        // A null pOut is not treated as a length query. On CKR_BUFFER_TOO_SMALL, *pulOutLen is
        // left unchanged.
        if (len > *pulOutLen || (pOut == nullptr && len != 0))
            return CKR_BUFFER_TOO_SMALL;
        if (len != 0)
            std::memcpy(pOut, raw.data() + zero + 1, len);
        *pulOutLen = len;
        return CKR_OK;
    }

    // A session key needs exactly one modulus-length ciphertext. With true as the flag, any
    // failure is reported as invalid encrypted data.
    CK_ULONG m = GetModulusLen();
    if (m == 0 || pData == nullptr || pOut == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (ulDataLen != m)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    return im_HostPrivate(pData, ulDataLen, pOut, pulOutLen, true) ? CKR_OK
                                                                   : CKR_ENCRYPTED_DATA_INVALID;
}

// The driver decrypts in place, so pData holds the plaintext afterwards and *pulOutLen its length.
CK_RV CP11Obj_RSAPrvKey::SM2Decrypt(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_ULONG_PTR pulOutLen)
{
    if (pData == nullptr || pulOutLen == nullptr)
        return CKR_DATA_INVALID;
    CTokenBase* token = im_GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    // SM2 decryption exists only on the token; a session key has no host path for it.
    if (!IsOnToken())
        return CKR_KEY_HANDLE_INVALID;
    return token->SM2Decrypt(m_ucKeyIndex, pData, ulDataLen, pulOutLen);
}

void CP11Obj_RSAPrvKey::im_ForgetPrivateParts()
{
    // Each private attribute is kept but emptied to length zero, so FindAttr still finds it.
    for (CK_ATTRIBUTE_TYPE t : kPrivateParts) {
        CP11ObjAttr* a = FindAttr(t);
        if (a != nullptr)
            a->SetValue(nullptr, 0);
    }
    mbedtls_mpi* numbers[] = {&m_rsa.D, &m_rsa.P, &m_rsa.Q, &m_rsa.DP, &m_rsa.DQ, &m_rsa.QP};
    for (mbedtls_mpi* n : numbers)
        mbedtls_mpi_free(n);
    // The numbers are freed before im_DropHostKey is called.
    im_DropHostKey();
}

CK_RV CP11Obj_RSAPrvKey::WriteRSAKey()
{
    CP11ObjAttr* n = FindAttr(CKA_MODULUS);
    CP11ObjAttr* e = FindAttr(CKA_PUBLIC_EXPONENT);
    CP11ObjAttr* d = FindAttr(CKA_PRIVATE_EXPONENT);
    // d must be present here, though it may be empty; an empty d is refused below.
    if (n == nullptr || n->Length() == 0 || e == nullptr || e->Length() == 0 || d == nullptr)
        return CKR_TEMPLATE_INCONSISTENT;
    // A failure to load N or E is reported as CKR_HOST_MEMORY.
    if (!SetModulus(n) || !SetPublicExponent(e))
        return CKR_HOST_MEMORY;
    // d is below the modulus but may be any number of bytes shorter (a key
    // with d modulo lcm(p - 1, q - 1) often is); leading zero bytes do not
    // count. It is zero-extended to the modulus length, as the driver takes it.
    const CK_ULONG m = mbedtls_mpi_size(&m_rsa.N);
    // For example, a 2048-bit modulus gives m = 256: d is widened to 256 bytes and each CRT part
    // to 128 bytes.
    if (d->Length() == 0 || !NormaliseNumber(d, m) || !SetPrivateExponent(d))
        return CKR_TEMPLATE_INCONSISTENT;

    // The driver takes each CRT part as half the modulus length: a shorter
    // one is zero-extended, a longer one refused rather than cut.
    CP11ObjAttr* crt[5];
    const CK_ATTRIBUTE_TYPE crtTypes[5] = {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                           CKA_COEFFICIENT};
    mbedtls_mpi* crtNumbers[5] = {&m_rsa.P, &m_rsa.Q, &m_rsa.DP, &m_rsa.DQ, &m_rsa.QP};
    for (int i = 0; i < 5; ++i) {
        crt[i] = FindAttr(crtTypes[i]);
        if (crt[i] == nullptr)
            return CKR_TEMPLATE_INCONSISTENT;
        // An empty CRT part is neither widened nor loaded, and its attribute goes to the driver as
        // it is.
        if (crt[i]->Length() == 0)
            continue;
        // m / 2 rounds down, so an odd modulus length such as 257 allows 128 bytes per part.
        if (!NormaliseNumber(crt[i], m / 2) || !im_LoadNumber(crtNumbers[i], crt[i]))
            return CKR_TEMPLATE_INCONSISTENT;
    }

    // Returns from here up to the write leave the widened attributes and the loaded numbers in
    // place, because the private parts are emptied only after the write.
    CSlotServices* slot = im_Slot();
    if (slot == nullptr)
        return CKR_GENERAL_ERROR;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    ZR_LOG_HEX("improt PRI KEY", n->Value(), n->Length());
    CK_RV rv = im_CheckTokenRsaSize(slot);
    // A key index is assigned only when the token accepts this RSA size.
    if (rv == CKR_OK)
        rv = im_AssignKeyIndex(slot, n);
    if (rv != CKR_OK)
        return rv;

    // The modulus without leading zero bytes: the driver reads m bytes of it.
    std::vector<CK_BYTE> modulus;
    if (!GetModulus(modulus))
        return CKR_HOST_MEMORY;
    // The driver takes the size in bits, for example m = 256 gives 2048. d and the CRT parts go as
    // bare pointers, with their widths fixed by m.
    rv = token->RSAWritePrvKey(m_ucKeyIndex, e->Value(), e->Length(), m * 8, modulus.data(),
                               d->Value(), crt[0]->Value(), crt[1]->Value(), crt[2]->Value(),
                               crt[3]->Value(), crt[4]->Value());
    // The key now lives on the token (or nowhere): its private parts go.
    im_ForgetPrivateParts();
    // The driver's result is returned after the private parts have been emptied, whether or not
    // the write succeeded.
    return rv;
}

CK_RV CP11Obj_RSAPrvKey::CreateWriteSM2Key()
{
    ZR_TRACE("RSAPrvKey_CreateWriteSM2Key");
    // The SM2 public point is carried in CKA_MODULUS and the private scalar in
    // CKA_PRIVATE_EXPONENT.
    const CP11ObjAttr* point = FindAttr(CKA_MODULUS);
    CP11ObjAttr* scalar = FindAttr(CKA_PRIVATE_EXPONENT);
    if (point == nullptr || point->Length() == 0 || scalar == nullptr)
        return CKR_TEMPLATE_INCONSISTENT;
    CSlotServices* slot = im_Slot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_DEVICE_REMOVED;
    ZR_LOG_HEX("improt PRI KEY", point->Value(), point->Length());
    // The index is assigned before either part is written. If the private or public write fails,
    // the function returns early and the scalar attribute keeps its value.
    CK_RV rv = im_AssignKeyIndex(slot, point);
    if (rv != CKR_OK)
        return rv;
    rv = token->SM2WritePrvKey(m_ucKeyIndex, scalar->Value(), scalar->Length());
    if (rv != CKR_OK)
        return rv;
    rv = token->SM2WritePubKey(m_ucKeyIndex, point->Value(), point->Length());
    if (rv != CKR_OK)
        return rv;
    // Only the scalar attribute is emptied. Unlike the RSA path, no numbers are freed and the host
    // key is not dropped.
    scalar->SetValue(nullptr, 0);
    return CKR_OK;
}
