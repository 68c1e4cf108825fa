/*
 * Carries out the channel's raw RSA public operation with mbedTLS on the key from the build
 * settings, the chained single-DES cipher, and a triple-DES ECB wrapper that keeps its key
 * schedules. ChannelPublicUnwrap builds and checks a fresh public key on each call and frees it on
 * every path. DesChain sets a new key for each block from the start key XORed with the previous
 * cipher block, and wipes its temporaries afterwards. CChannelCipher keeps the last key and its
 * schedules until a different key arrives or Clear runs.
 */
#include "channel_crypto.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <openssl/crypto.h>

#include <cstring>

#include "zr_build_settings.h"

CK_RV ChannelPublicUnwrap(const CK_BYTE wrapped[128], CK_BYTE block[128])
{
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    CK_RV rv = CKR_OK;
    // The key must import, complete, be exactly kChannelBlockLength bytes and pass the public-key
    // check. Any of these failing gives CKR_ARGUMENTS_BAD before the block is touched.
    if (mbedtls_rsa_import_raw(&rsa, zr_settings::kChannelModulus,
                               sizeof zr_settings::kChannelModulus, nullptr, 0, nullptr, 0, nullptr,
                               0, zr_settings::kChannelExponent,
                               sizeof zr_settings::kChannelExponent) != 0 ||
        mbedtls_rsa_complete(&rsa) != 0 || mbedtls_rsa_get_len(&rsa) != kChannelBlockLength ||
        mbedtls_rsa_check_pubkey(&rsa) != 0)
        rv = CKR_ARGUMENTS_BAD;
    else if (mbedtls_rsa_public(&rsa, wrapped, block) != 0)
        rv = CKR_DEVICE_ERROR;
    // Reached on every path, so the context is freed whether or not the operation ran.
    mbedtls_rsa_free(&rsa);
    return rv;
}

namespace {

bool DesChain(const CK_BYTE start[8], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len, bool encrypt)
{
    if (start == nullptr || in == nullptr || out == nullptr || len % 8 != 0)
        return false;
    // Every block has a key of its own: one schedule per block, in the one
    // direction needed.
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    CK_BYTE key[8];
    CK_BYTE cipherBlock[8];
    memcpy(key, start, sizeof key);
    for (CK_ULONG off = 0; off < len; off += 8) {
        CK_BYTE block[8];
        // The input block is copied first so that out may be in: when deciphering, block still
        // holds the cipher block after out + off has been overwritten.
        memcpy(block, in + off, sizeof block);
        if (encrypt) {
            mbedtls_des_setkey_enc(&des, key);
            mbedtls_des_crypt_ecb(&des, block, out + off);
            memcpy(cipherBlock, out + off, sizeof cipherBlock);
        } else {
            mbedtls_des_setkey_dec(&des, key);
            mbedtls_des_crypt_ecb(&des, block, out + off);
            memcpy(cipherBlock, block, sizeof cipherBlock);
        }
        // Each key byte is the start byte XOR the cipher byte; for example, 0x0F and 0xF0 give
        // 0xFF.
        for (int i = 0; i < 8; ++i)
            key[i] = start[i] ^ cipherBlock[i];
        mbedtls_platform_zeroize(block, sizeof block);
    }
    mbedtls_des_free(&des);  // wipes the last schedule
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(cipherBlock, sizeof cipherBlock);
    return true;
}

}  // namespace

bool DesChainEncrypt(const CK_BYTE start[8], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len)
{
    return DesChain(start, in, out, len, true);
}

bool DesChainDecrypt(const CK_BYTE start[8], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len)
{
    return DesChain(start, in, out, len, false);
}

CChannelCipher::CChannelCipher() : m_bKeyed(false)
{
    memset(m_key, 0, sizeof m_key);
    memset(&m_schedules, 0, sizeof m_schedules);
}

CChannelCipher::~CChannelCipher() { Clear(); }

void CChannelCipher::Clear()
{
    SoftDES_TripleKeyClear(&m_schedules);
    mbedtls_platform_zeroize(m_key, sizeof m_key);
    m_bKeyed = false;
}

void CChannelCipher::im_Use(const CK_BYTE key[24])
{
    // CRYPTO_memcmp compares without an early exit. An unchanged key skips rebuilding the
    // schedules.
    if (m_bKeyed && CRYPTO_memcmp(m_key, key, sizeof m_key) == 0)
        return;
    memcpy(m_key, key, sizeof m_key);
    SoftDES_TripleKeySet(&m_schedules, m_key);
    m_bKeyed = true;
}

void CChannelCipher::Encrypt(const CK_BYTE key[24], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len)
{
    im_Use(key);
    SoftDES_TripleKeyECB(&m_schedules, 0, in, out, len);
}

void CChannelCipher::Decrypt(const CK_BYTE key[24], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len)
{
    im_Use(key);
    SoftDES_TripleKeyECB(&m_schedules, 1, in, out, len);
}
