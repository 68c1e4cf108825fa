// Rows of the drivers' mechanism tables: the common rows both families
// have, the SCB2 rows the K5K family has without probing, and the add-on rows
// of the SSF33 and SCB2 families that a probe of the token grants. The key
// registry (token/objects) says where each symmetric mechanism shows; its
// test holds these rows to it, as this layer cannot read the registry.
#pragma once

#include <cstddef>

#include "TokenBase.h"
#include "zr_pkcs11_vendor.h"

// PKCS#11 mechanism flags of the table rows.
inline const CK_FLAGS kRsaGenFlags = CKF_HW | CKF_GENERATE_KEY_PAIR;
inline const CK_FLAGS kRsaAllFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN |
                                     CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP |
                                     CKF_UNWRAP;
inline const CK_FLAGS kRsaSignFlags = CKF_HW | CKF_SIGN | CKF_VERIFY;
inline const CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT;
// Only RSA wraps (C_WrapKey and C_UnwrapKey take RSA mechanisms alone).
inline const CK_FLAGS kHwCipherFlags = CKF_HW | kCipherFlags;
inline const CK_FLAGS kHwGenFlags = CKF_HW | CKF_GENERATE;
// A signature the family's driver does not make: the host verifies it.
inline const CK_FLAGS kHostVerifyFlags = CKF_VERIFY;
inline const CK_FLAGS kSm2GenFlags = CKF_HW | CKF_GENERATE_KEY_PAIR;
inline const CK_FLAGS kSm2SignFlags = CKF_HW | CKF_SIGN;

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKey;
    CK_ULONG maxKey;
    CK_FLAGS flags;
};

// Key sizes in PKCS#11's units: bits for RSA, SM2, RC2, RC4 and generic
// secrets, bytes for the block ciphers' keys.
inline const MechanismRow kDriverMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, kRsaGenFlags},
    {CKM_RSA_PKCS, 1024, 2048, kRsaAllFlags},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kRsaSignFlags},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kRsaSignFlags},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kRsaSignFlags},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, kRsaSignFlags},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kRsaSignFlags},
    {CKM_RSA_X_509, 1024, 2048, kRsaAllFlags},
    {CKM_SM2_KEY_PAIR_GEN, 256, 256, kSm2GenFlags},
    {CKM_SM2_KEY_PAIR_GEN_ALT, 256, 256, kSm2GenFlags},
    {CKM_MD2, 0, 0, CKF_DIGEST},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA224, 0, 0, CKF_DIGEST},
    {CKM_SM3, 0, 0, CKF_DIGEST},
    {CKM_RC4, 8, 2048, kCipherFlags},
    {CKM_RC2_ECB, 8, 1024, kCipherFlags},
    {CKM_RC2_CBC, 8, 1024, kCipherFlags},
    {CKM_RC2_CBC_PAD, 8, 1024, kCipherFlags},
    {CKM_DES_ECB, 8, 8, kCipherFlags},
    {CKM_DES_CBC, 8, 8, kCipherFlags},
    {CKM_DES_CBC_PAD, 8, 8, kCipherFlags},
    {CKM_DES3_ECB, 24, 24, kCipherFlags},
    {CKM_DES3_CBC, 24, 24, kCipherFlags},
    {CKM_DES3_CBC_PAD, 24, 24, kCipherFlags},
    {CKM_AES_ECB, 16, 32, kCipherFlags},
    {CKM_AES_CBC, 16, 32, kCipherFlags},
    {CKM_AES_CBC_PAD, 16, 32, kCipherFlags},
    {CKM_SM4_ECB, 16, 16, kCipherFlags},
    {CKM_SM4_ECB_PAD, 16, 16, kCipherFlags},
    {CKM_SM4_CBC, 16, 16, kCipherFlags},
    {CKM_SM4_CBC_PAD, 16, 16, kCipherFlags},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
    {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_SM4_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE},
};

// The first family's driver signs with every hash (the signature command
// ignores the mechanism: no SM2 signature).
inline const MechanismRow k7KAutoSignMechanisms[] = {
    {CKM_MD2_RSA_PKCS, 1024, 2048, kRsaSignFlags},
    {CKM_SHA224_RSA_PKCS, 1024, 2048, kRsaSignFlags},
};

// The display family signs with SM2 and has no MD2 or SHA-224 signature.
inline const MechanismRow kK5kSignMechanisms[] = {
    {CKM_SM2_SM3_SIGN, 256, 256, kSm2SignFlags},
    {CKM_MD2_RSA_PKCS, 1024, 2048, kHostVerifyFlags},
    {CKM_SHA224_RSA_PKCS, 1024, 2048, kHostVerifyFlags},
};

inline const MechanismRow kSsf33Mechanisms[] = {
    {CKM_SSF33_KEY_GEN, 16, 16, kHwGenFlags},
    {CKM_SSF33_CBC, 16, 16, kHwCipherFlags},
    {CKM_SSF33_ECB, 16, 16, kHwCipherFlags},
    {CKM_SSF33_CBC_PAD, 16, 16, kHwCipherFlags},
};

inline const MechanismRow kScb2Mechanisms[] = {
    {CKM_SCB2_KEY_GEN, 16, 16, kHwGenFlags},    {CKM_SCB2_CBC, 16, 16, kHwCipherFlags},
    {CKM_SCB2_ECB, 16, 16, kHwCipherFlags},     {CKM_SCB2_CBC_PAD, 16, 16, kHwCipherFlags},
    {CKM_SCB2_ECB_PAD, 16, 16, kHwCipherFlags},
};

// The vendor SCB2 family the K5K token has without probing.
inline const MechanismRow kK5kScb2FamilyMechanisms[] = {
    {CKM_SCB2_KEY_GEN, 16, 16, kHwGenFlags},    {CKM_SCB2_CBC, 16, 16, kHwCipherFlags},
    {CKM_SCB2_ECB, 16, 16, kHwCipherFlags},     {CKM_SCB2_CBC_PAD, 16, 16, kHwCipherFlags},
    {CKM_SCB2_ECB_PAD, 16, 16, kHwCipherFlags},
};

template <size_t N>
void InsertRows(MechanismTable& table, const MechanismRow (&rows)[N])
{
    for (const MechanismRow& r : rows) {
        CK_MECHANISM_INFO info = {r.minKey, r.maxKey, r.flags};
        table.emplace(r.type, info);  // a type already listed keeps its row
    }
}

// The rows each family lists before any probe. The K5K table has the SCB2
// family first, then the common rows.
inline void Insert7KAutoBaseRows(MechanismTable& table)
{
    InsertRows(table, kDriverMechanisms);
    InsertRows(table, k7KAutoSignMechanisms);
}
inline void InsertK5kBaseRows(MechanismTable& table)
{
    InsertRows(table, kK5kScb2FamilyMechanisms);
    InsertRows(table, kDriverMechanisms);
    InsertRows(table, kK5kSignMechanisms);
}

// Lists the SSF33 and the SCB2 rows for each family whose probe passes; a
// device error stops the probing and is returned, any other refusal only
// leaves the family out.
template <class Ssf33Probe, class Scb2Probe>
CK_RV AddGuoMiRows(MechanismTable& table, Ssf33Probe testSsf33, Scb2Probe testScb2)
{
    CK_RV rv = testSsf33();
    if (rv == CKR_OK)
        InsertRows(table, kSsf33Mechanisms);
    else if (rv == CKR_DEVICE_ERROR)
        return rv;
    rv = testScb2();
    if (rv == CKR_OK)
        InsertRows(table, kScb2Mechanisms);  // a type already listed keeps its row
    else if (rv == CKR_DEVICE_ERROR)
        return rv;
    return CKR_OK;
}
