/*
 * Implements the host AES key with two engines: OpenSSL contexts, one per mode and direction,
 * keyed from ciphers fetched once per process, and mbed TLS schedules that take over whenever
 * OpenSSL lacks the cipher, an OpenSSL call fails, or a length exceeds an int. A key must be given
 * through UpdateInternalKey or SetKey before ciphering, since both go through im_SetSchedules,
 * which keys both engines and records in m_bEvp whether OpenSSL can be used. For CBC, each OpenSSL
 * context keeps its own chaining value mirrored in m_cbcIv, so consecutive calls that pass back
 * the returned IV avoid re-initialising the context.
 */
#include "obj_aes.h"

#include "key_registry.h"
#include "thread_mutex.h"

#include <climits>
#include <cstring>

namespace {

const CK_ULONG kAesBlock = 16;

// OpenSSL's AES ciphers, fetched at the first AES key; null when the providers
// in use do not offer one. Never freed: keys may still be used while the
// process exits.
ForkSafeOnce g_hostAesFetched;
// Indexed [mode][size]: row 0 is ECB, row 1 CBC; the columns are 128, 192 and 256-bit keys.
const EVP_CIPHER* g_hostAes[2][3];

}  // namespace

const EVP_CIPHER* HostAesCipher(CK_ULONG keyLen, bool cbc)
{
    g_hostAesFetched.Run([] {
        static const char* const kNames[2][3] = {
            {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
            {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
        };
        for (int mode = 0; mode < 2; ++mode)
            for (int size = 0; size < 3; ++size)
                g_hostAes[mode][size] = EVP_CIPHER_fetch(nullptr, kNames[mode][size], nullptr);
    });
    // (keyLen - 16) / 8 turns 16, 24 and 32 bytes into columns 0, 1 and 2; for example 24 gives
    // (24 - 16) / 8 = 1.
    return g_hostAes[cbc ? 1 : 0][(keyLen - 16) / 8];
}

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
{
    m_strObjName = KeyTypeObjName(CKK_AES);
    mbedtls_aes_init(&m_encCtx);
    mbedtls_aes_init(&m_decCtx);
    // A context that fails to allocate stays null, which makes im_SetEvpKeys report false and
    // sends all work to mbed TLS.
    for (EVP_CIPHER_CTX*& ctx : m_evp)
        ctx = EVP_CIPHER_CTX_new();
    memset(m_cbcIv, 0, sizeof m_cbcIv);
}

CAESKeyObj::~CAESKeyObj()
{
    mbedtls_aes_free(&m_encCtx);
    mbedtls_aes_free(&m_decCtx);
    for (EVP_CIPHER_CTX* ctx : m_evp)
        EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
}

CK_RV CAESKeyObj::LoadDefaultTemplate() { return im_LoadSecretKeyTemplate(CKK_AES, false); }

CK_RV CAESKeyObj::UpdateInternalKey(CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (pMechanism->mechanism) {
    case CKM_AES_ECB:
        break;
    // CBC needs the 16-byte IV as its parameter; ECB takes none.
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != kAesBlock)
            return CKR_MECHANISM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    const CP11ObjAttr* value = nullptr;
    CK_RV rv = im_GetKeyValue(pMechanism, &value);
    if (rv != CKR_OK)
        return rv;
    return im_SetSchedules(value->Value(), value->Length());
}

CK_RV CAESKeyObj::GetBlockSize(CK_MECHANISM_PTR /*pMechanism*/, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulSize = kAesBlock;
    return CKR_OK;
}

CK_RV CAESKeyObj::SetKey(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    if (pKey == nullptr || ulLen != 16)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return im_SetSchedules(pKey, ulLen);
}

CK_RV CAESKeyObj::im_SetSchedules(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    // Only AES's three key lengths are accepted; mbed TLS is keyed first, so it is ready as the
    // fallback whatever OpenSSL does.
    if (ulLen != 16 && ulLen != 24 && ulLen != 32)
        return CKR_KEY_SIZE_RANGE;
    unsigned int bits = static_cast<unsigned int>(ulLen * 8);
    if (mbedtls_aes_setkey_enc(&m_encCtx, pKey, bits) != 0 ||
        mbedtls_aes_setkey_dec(&m_decCtx, pKey, bits) != 0)
        return CKR_KEY_SIZE_RANGE;
    // A false result is not an error: the key stays usable through mbed TLS.
    m_bEvp = im_SetEvpKeys(pKey, ulLen);
    return CKR_OK;
}

bool CAESKeyObj::im_SetEvpKeys(const CK_BYTE* pKey, CK_ULONG ulLen)
{
    // The CBC contexts start from a zero IV, and m_cbcIv must match what each context holds for
    // im_Cbc's comparison to work.
    memset(m_cbcIv, 0, sizeof m_cbcIv);
    for (int i = 0; i < kEvpCount; ++i) {
        const bool cbc = i == kCbcEnc || i == kCbcDec;
        const int enc = i == kEcbEnc || i == kCbcEnc;
        const EVP_CIPHER* cipher = HostAesCipher(ulLen, cbc);
        // Padding is off so every update returns all whole blocks at once instead of keeping the
        // last one back for a final call.
        if (m_evp[i] == nullptr || cipher == nullptr ||
            EVP_CipherInit_ex2(m_evp[i], cipher, pKey, cbc ? m_cbcIv[i - kCbcEnc] : nullptr, enc,
                               nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(m_evp[i], 0) != 1)
            return false;
    }
    return true;
}

void CAESKeyObj::im_EcbFallback(bool encrypt, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG whole)
{
    mbedtls_aes_context* ctx = encrypt ? &m_encCtx : &m_decCtx;
    for (CK_ULONG off = 0; off < whole; off += kAesBlock)
        mbedtls_aes_crypt_ecb(ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, pIn + off,
                              pOut + off);
}

void CAESKeyObj::im_Cbc(int which, const CK_BYTE* pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                        CK_BYTE_PTR pIV)
{
    // Partial or empty input is skipped, leaving pOut and pIV untouched.
    if (ulLen % kAesBlock != 0 || ulLen == 0)
        return;
    const bool enc = which == kCbcEnc;
    // The mbed TLS path advances pIV itself.
    if (!m_bEvp || ulLen > static_cast<CK_ULONG>(INT_MAX)) {
        mbedtls_aes_crypt_cbc(enc ? &m_encCtx : &m_decCtx,
                              enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, ulLen, pIV, pIn,
                              pOut);
        return;
    }
    CK_BYTE* chain = m_cbcIv[which - kCbcEnc];
    // The context continues its own chain; any other starting value is set.
    if (memcmp(chain, pIV, kAesBlock) != 0 &&
        EVP_CipherInit_ex2(m_evp[which], nullptr, nullptr, pIV, enc ? 1 : 0, nullptr) != 1) {
        m_bEvp = false;
        // With m_bEvp now false, the repeated call takes the mbed TLS path, so the recursion stops
        // there.
        im_Cbc(which, pIn, pOut, ulLen, pIV);
        return;
    }
    // The next value is the last cipher block: the input's when deciphering,
    // taken before an in-place call overwrites it.
    CK_BYTE next[kAesBlock];
    if (!enc)
        memcpy(next, pIn + ulLen - kAesBlock, kAesBlock);
    int outLen = 0;
    const int n = static_cast<int>(ulLen);
    if ((enc ? EVP_EncryptUpdate(m_evp[which], pOut, &outLen, pIn, n)
             : EVP_DecryptUpdate(m_evp[which], pOut, &outLen, pIn, n)) != 1) {
        // Nothing written by a failed update; the chain is unknown now.
        memset(chain, 0, kAesBlock);
        EVP_CipherInit_ex2(m_evp[which], nullptr, nullptr, chain, enc ? 1 : 0, nullptr);
        m_bEvp = false;
        im_Cbc(which, pIn, pOut, ulLen, pIV);
        return;
    }
    if (enc)
        memcpy(next, pOut + ulLen - kAesBlock, kAesBlock);
    memcpy(chain, next, kAesBlock);
    // For example, after enciphering 48 bytes, chain and pIV both receive output bytes 32 to 47,
    // so a follow-up call passing that pIV skips re-initialisation.
    memcpy(pIV, next, kAesBlock);
}

void CAESKeyObj::cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    im_Cbc(kCbcEnc, pIn, pOut, ulLen, pIV);
}

void CAESKeyObj::cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    im_Cbc(kCbcDec, pIn, pOut, ulLen, pIV);
}

CK_RV CAESKeyObj::CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                             CK_ULONG ulLen, CK_BYTE_PTR pIV)
{
    // ECB ignores pIV; any mode other than ECB or CBC is rejected.
    if (mode == CipherMode::kEcb)
        im_Ecb(bEncrypt, pIn, pOut, ulLen);
    else if (mode == CipherMode::kCbc)
        im_Cbc(bEncrypt ? kCbcEnc : kCbcDec, pIn, pOut, ulLen, pIV);
    else
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}
