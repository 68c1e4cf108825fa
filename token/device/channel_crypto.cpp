#include "channel_crypto.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstring>

#include "obj_des.h"
#include "zr_build_settings.h"

CK_RV ChannelPublicUnwrap(const CK_BYTE wrapped[128], CK_BYTE block[128])
{
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    CK_RV rv = CKR_OK;
    if (mbedtls_rsa_import_raw(&rsa, zr_settings::kChannelModulus,
                               sizeof zr_settings::kChannelModulus, nullptr, 0, nullptr, 0, nullptr,
                               0, zr_settings::kChannelExponent,
                               sizeof zr_settings::kChannelExponent) != 0 ||
        mbedtls_rsa_complete(&rsa) != 0 || mbedtls_rsa_get_len(&rsa) != kChannelBlockLength ||
        mbedtls_rsa_check_pubkey(&rsa) != 0)
        rv = CKR_ARGUMENTS_BAD;
    else if (mbedtls_rsa_public(&rsa, wrapped, block) != 0)
        rv = CKR_DEVICE_ERROR;
    mbedtls_rsa_free(&rsa);
    return rv;
}

namespace {

bool DesChain(const CK_BYTE start[8], const CK_BYTE* in, CK_BYTE* out, CK_ULONG len, bool encrypt)
{
    if (start == nullptr || in == nullptr || out == nullptr || len % 8 != 0)
        return false;
    CDESKeyObj des(0);
    CK_BYTE key[8];
    CK_BYTE cipherBlock[8];
    memcpy(key, start, sizeof key);
    for (CK_ULONG off = 0; off < len; off += 8) {
        CK_BYTE block[8];
        memcpy(block, in + off, sizeof block);
        des.SetKey(key);
        if (encrypt) {
            des.ecb_Encrypt(block, out + off, 8);
            memcpy(cipherBlock, out + off, sizeof cipherBlock);
        } else {
            des.ecb_Decrypt(block, out + off, 8);
            memcpy(cipherBlock, block, sizeof cipherBlock);
        }
        for (int i = 0; i < 8; ++i)
            key[i] = start[i] ^ cipherBlock[i];
        mbedtls_platform_zeroize(block, sizeof block);
    }
    mbedtls_platform_zeroize(key, sizeof key);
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
