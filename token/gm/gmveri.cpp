// Verification and SM2 operations with keys the caller supplies, computed on
// the host. For the SM2 functions the device handle only selects a slot,
// which must hold a token; the call sends it nothing, so it takes the slot's
// host-work lock, never the token's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "gmsm2.h"
#include "obj_digest.h"
#include "p11_env.h"
#include "p11_session.h"
#include "session.h"
#include "slot.h"

namespace {

// Source tag printed at the start of every log line from this file.
const char kSrc[] = "gm/gmecc";
// The largest SM2 plaintext or ciphertext body taken: the work buffers and
// the 32-bit lengths of the host SM2 stay far from wrapping.
const ULONG kMaxSm2Data = 1u << 20;

// The device handle's slot, locked for host work (CSlot::LockHostWork): a
// call answers at once beside another thread, process or user that holds or
// awaits the token.
class DevCall {
public:
    // Unlocks only when Open got as far as the lock; a failed or never-called Open leaves m_slot
    // NULL.
    ~DevCall()
    {
        if (m_slot)
            m_slot->Unlock();
    }

    // Steps run in order session, slot, token present, lock, and each failure returns its own SAR
    // code. m_slot is stored last, so only a held lock is ever released.
    ULONG Open(DEVHANDLE hDev, const char* worker)
    {
        CK_SLOT_ID slotId = 0;
        // GetSession fills slotId with the slot of the session behind hDev.
        CP11Session* session =
            GetHVCSP11Env()->GetSessionManager()->GetSession(SKF_SessionOf(hDev), &slotId);
        if (!session) {
            ZR_LOG("%s---%s---%d--- return SAR_DEVICE_REMOVED", kSrc, worker, __LINE__);
            return SAR_DEVICE_REMOVED;
        }
        CSlot* slot = SKF_FindSlot(slotId);
        if (!slot) {
            ZR_LOG("%s---%s---%d--- return SAR_INVALIDPARAMERR", kSrc, worker, __LINE__);
            return SAR_INVALIDPARAMERR;
        }
        if (!slot->IsTokenPresent()) {
            ZR_LOG("%s---%s---%d--- return SAR_DEVICE_REMOVED", kSrc, worker, __LINE__);
            return SAR_DEVICE_REMOVED;
        }
        if (slot->LockHostWork() != CKR_OK) {
            ZR_LOG("%s---%s---%d--- return SAR_UNKNOWNERR", kSrc, worker, __LINE__);
            return SAR_UNKNOWNERR;
        }
        m_slot = slot;
        return SAR_OK;
    }

private:
    CSlot* m_slot = nullptr;
};

// X || Y of a public key blob; false for a blob that holds no 256-bit point.
bool PublicXY(const ECCPUBLICKEYBLOB& blob, unsigned char xy[64])
{
    // The point is 04 || X || Y, and the leading byte is dropped.
    BYTE point[65];
    if (!SKF_BlobToPoint(blob, point))
        return false;
    memcpy(xy, point + 1, 64);
    return true;
}

// d of a private key blob; false when the upper half of the field is not zero.
bool PrivateD(const ECCPRIVATEKEYBLOB& blob, unsigned char d[32])
{
    // Host SM2 takes a 32-byte d; a 64-byte field holding a larger number is refused rather than
    // cut short.
    for (size_t i = 0; i < 32; ++i)
        if (blob.PrivateKey[i] != 0)
            return false;
    memcpy(d, blob.PrivateKey + 32, 32);
    return true;
}

}  // namespace

// A NULL handle is reported before NULL arguments. The Z value and the digest are computed here,
// and only then is the host verification called.
ULONG _SM2_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!pECCPubKeyBlob || !pbData || !pSignature)
        return SAR_INVALIDPARAMERR;
    ZR_LOG("%s---%s---------------------------------%d", kSrc, __func__, __LINE__);
    DevCall call;
    ULONG rv = call.Open(hDev, __func__);
    if (rv != SAR_OK)
        return rv;
    // 04 || X || Y: Z takes the whole point, the verification X || Y.
    CK_BYTE point[65];
    if (!SKF_BlobToPoint(*pECCPubKeyBlob, point))
        return SAR_INVALIDPARAMERR;
    unsigned char sig[64];
    // Only the low 32 bytes of each 64-byte r and s field are read.
    memcpy(sig, pSignature->r + 32, 32);
    memcpy(sig + 32, pSignature->s + 32, 32);
    CK_BYTE z[32];
    CK_ULONG zLen = sizeof z;
    if (ComputeSM2ZValue(point, sizeof point, kSM2DefaultUserId, sizeof kSM2DefaultUserId, z,
                         &zLen) != CKR_OK)
        return SAR_FAIL;
    // e = SM3(Z || M), hashed in two parts: no buffer of 32 + ulDataLen bytes.
    CSM3Obj sm3;
    CK_BYTE e[32];
    sm3.Init();
    sm3.Update(z, sizeof z);
    sm3.Update(pbData, ulDataLen);
    sm3.Final(e);
    ZR_LOG_HEX("pToSign(Z):", z, sizeof z);
    ZR_LOG_HEX("vHashValBuff:", e, sizeof e);
    // point + 1 skips the 04 prefix and leaves the X || Y that the host verification takes.
    if (_SOFT_SM2Verify(point + 1, reinterpret_cast<const char*>(e), 32,
                        reinterpret_cast<const char*>(sig)) == 1)
        return SAR_OK;
    ZR_LOG("%s---%s---%d--- return SAR_FAIL", kSrc, __func__, __LINE__);
    return SAR_FAIL;
}

ULONG _SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                         ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!pECCPubKeyBlob || !pCipherText || !pbPlainText)
        return SAR_INVALIDPARAMERR;
    if (ulPlainTextLen == 0 || ulPlainTextLen > kMaxSm2Data)
        return SAR_INDATALENERR;
    DevCall call;
    ULONG rv = call.Open(hDev, __func__);
    if (rv != SAR_OK)
        return rv;
    unsigned char xy[64];
    if (!PublicXY(*pECCPubKeyBlob, xy))
        return SAR_INVALIDPARAMERR;
    // C2 is as long as the plaintext, so the caller's cipher field must hold at least that many
    // bytes.
    if (pCipherText->CipherLen < ulPlainTextLen)
        return SAR_BUFFER_TOO_SMALL;
    // The 128 bytes cover the 97-byte overhead of prefix, X, Y and C3, with room to spare.
    std::vector<unsigned char> work(ulPlainTextLen + 128);
    const int len = _SOFT_SM2Encrypt(xy, reinterpret_cast<const char*>(pbPlainText),
                                     static_cast<int>(ulPlainTextLen), work.data());
    // A result of 97 bytes or fewer carries no C2 and counts as failure.
    if (len <= 97)
        return SAR_FAIL;
    // For a 20-byte plaintext len is 117 and c2 is 20. The work buffer holds 04 at 0, X at 1, Y at
    // 33, C2 at 65 and C3 after C2.
    const ULONG c2 = static_cast<ULONG>(len) - 97;
    // The upper halves stay zero, and X and Y go in the low 32 bytes, the halves the decrypt path
    // reads.
    memset(pCipherText->XCoordinate, 0, sizeof pCipherText->XCoordinate);
    memset(pCipherText->YCoordinate, 0, sizeof pCipherText->YCoordinate);
    memcpy(pCipherText->XCoordinate + 32, work.data() + 1, 32);
    memcpy(pCipherText->YCoordinate + 32, work.data() + 33, 32);
    pCipherText->CipherLen = c2;
    memcpy(pCipherText->Cipher, work.data() + 65, c2);
    memcpy(pCipherText->HASH, work.data() + 65 + c2, 32);
    return SAR_OK;
}

ULONG _SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                         ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen)
        return SAR_INVALIDPARAMERR;
    const ULONG cipherLen = pCipherText->CipherLen;
    // CipherLen + 97 must not wrap.
    if (cipherLen == 0 || cipherLen > kMaxSm2Data)
        return SAR_INDATALENERR;
    DevCall call;
    ULONG rv = call.Open(hDev, __func__);
    if (rv != SAR_OK)
        return rv;
    unsigned char d[32];
    if (!PrivateD(*pECCPriKeyBlob, d))
        return SAR_INVALIDPARAMERR;
    // Rebuilds 04 || X || Y || C2 || C3. For CipherLen 20 the buffer is 117 bytes and decryption
    // returns 20.
    std::vector<char> work(cipherLen + 97);
    work[0] = 0x04;
    memcpy(&work[1], pCipherText->XCoordinate + 32, 32);
    memcpy(&work[33], pCipherText->YCoordinate + 32, 32);
    memcpy(&work[65], pCipherText->Cipher, cipherLen);
    memcpy(&work[65 + cipherLen], pCipherText->HASH, 32);
    // Decryption runs in place, since in and out are the same buffer.
    const int len = _SOFT_SM2Decrypt(d, work.data(), static_cast<int>(work.size()), work.data());
    // d is wiped as soon as it is no longer needed, before any return.
    OPENSSL_cleanse(d, sizeof d);
    if (len <= 0) {
        OPENSSL_cleanse(work.data(), work.size());
        return SAR_FAIL;
    }
    const ULONG l = static_cast<ULONG>(len);
    // A NULL pbPlainText is a length query and answers SAR_OK with the length. A short buffer
    // answers SAR_BUFFER_TOO_SMALL but still reports the needed length, and rv is otherwise still
    // SAR_OK from Open.
    if (pbPlainText && *pulPlainTextLen < l)
        rv = SAR_BUFFER_TOO_SMALL;
    else if (pbPlainText)
        memcpy(pbPlainText, work.data(), l);
    *pulPlainTextLen = l;
    OPENSSL_cleanse(work.data(), work.size());
    return rv;
}

ULONG _SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                      ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!pECCPriKeyBlob || !pbData || !pSignature)
        return SAR_INVALIDPARAMERR;
    // The data is taken as the digest e itself, and no Z value is hashed in, so it must be exactly
    // 32 bytes.
    if (ulDataLen != 32)
        return SAR_INDATALENERR;
    DevCall call;
    ULONG rv = call.Open(hDev, __func__);
    if (rv != SAR_OK)
        return rv;
    unsigned char d[32];
    if (!PrivateD(*pECCPriKeyBlob, d))
        return SAR_INVALIDPARAMERR;
    char sig[65] = {0};
    const int len = _SOFT_SM2Sign(d, reinterpret_cast<const char*>(pbData), 32, sig);
    OPENSSL_cleanse(d, sizeof d);
    if (len != 64)
        return SAR_FAIL;
    // The whole blob is cleared so the upper half of each r and s field is zero.
    memset(pSignature, 0, sizeof *pSignature);
    memcpy(pSignature->r + 32, sig, 32);
    memcpy(pSignature->s + 32, sig + 32, 32);
    return SAR_OK;
}

// A PKCS#1 v1.5 signature block compared with the caller's data: no hash is
// computed, the data is the exact block that was signed.
ULONG _SKF_RSAVerify(DEVHANDLE /*hDev*/, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen)
{
    if (!pRSAPubKeyBlob || !pbData || !pbSignature)
        return SAR_INVALIDPARAMERR;
    const ULONG bits = pRSAPubKeyBlob->BitLen;
    const ULONG m = bits / 8;
    // m is the modulus length in bytes, and the signature must be exactly that long. PKCS#1 v1.5
    // padding takes at least 11 bytes, so a 2048-bit key gives m = 256 and at most 245 data bytes.
    if (bits == 0 || bits % 8 != 0 || m > MAX_RSA_MODULUS_LEN || m != ulSignLen ||
        ulDataLen > m - 11 || m < 11)
        return SAR_INVALIDPARAMERR;
    RSA* rsa = RSA_new();
    // The modulus is right-aligned in its field, so its m bytes are the last m.
    BIGNUM* n =
        BN_bin2bn(pRSAPubKeyBlob->Modulus + MAX_RSA_MODULUS_LEN - m, static_cast<int>(m), nullptr);
    BIGNUM* e = BN_bin2bn(pRSAPubKeyBlob->PublicExponent, MAX_RSA_EXPONENT_LEN, nullptr);
    // RSA_set0_key takes n and e only on success; before that each is freed here on its own.
    if (!rsa || !n || !e || !RSA_set0_key(rsa, n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return SAR_INVALIDPARAMERR;
    }
    unsigned char block[MAX_RSA_MODULUS_LEN] = {0};
    const int len =
        RSA_public_decrypt(static_cast<int>(ulSignLen), pbSignature, block, rsa, RSA_PKCS1_PADDING);
    RSA_free(rsa);
    if (len < 0)
        return SAR_INDATAERR;
    if (static_cast<ULONG>(len) != ulDataLen)
        return SAR_INDATALENERR;
    return memcmp(block, pbData, ulDataLen) == 0 ? SAR_OK : SAR_INDATAERR;
}

// Both exported verify names run the same code under a CCallBound. The try block around the whole
// body turns any exception into SkfCaught's answer.
ZR_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
try {
    ZR_TRACE("SKF_ECCVerify");
    CCallBound skfCall;
    return SkfAnswer(__func__,
                     _SM2_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature));
} catch (...) {
    return SkfCaught(__func__);
}

ZR_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                 ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
try {
    ZR_TRACE("SKF_ExtECCVerify");
    CCallBound skfCall;
    return SkfAnswer(__func__,
                     _SM2_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature));
} catch (...) {
    return SkfCaught(__func__);
}

SKF_TRACED(ExtECCEncrypt)
SKF_TRACED(ExtECCDecrypt)
SKF_TRACED(ExtECCSign)
SKF_TRACED(RSAVerify)
