// The second driver's SSF33 and SCB2 ciphers: the key (and the IV of the
// chained forms) travels in MANAGE SECURITY ENVIRONMENT, the data in one
// PERFORM SECURITY OPERATION. Keys and data are never logged.
#include <cstring>
#include <new>

#include "device_ciphers.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "status_words.h"
#include "tokenk5kPalmoor.h"
#include "wiped_bytes.h"

namespace {

// Time-out of every command in this file, fixed in PlainTransmit below, so the calls pass none.
const CK_ULONG kCipherTimeoutMs = 100000;
const CK_ULONG kBlock = kDeviceCipherBlock;
// The limit on both the data sent in the operation command and the answer taken back.
const CK_ULONG kAnswerRoom = 4096;

const PlainSender<kCipherTimeoutMs> PlainTransmit;

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

CK_RV CTokenk5kKPWD::cmd_SCB2_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                     const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                     CK_BBOOL encrypt, CK_ULONG)
{
    ZR_TRACE("cmd_SCB2_ECB_OP");
    // The trailing unnamed argument is ignored; im_CheckedCipher does the work under CKM_SCB2_ECB.
    return im_CheckedCipher(CKM_SCB2_ECB, index, key, keyLen, in, out, len, encrypt);
}

// ---------------------------------------------------------------------------
// CBC: the token takes the IV from the command

CK_RV CTokenk5kKPWD::im_CbcOp(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                              CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                              CK_BBOOL encrypt)
{
    // A NULL IV is refused only once the other arguments pass CheckCipherArgs.
    CK_RV rv = CheckCipherArgs(key, keyLen, in, out, len);
    if (rv == CKR_OK && iv == nullptr)
        rv = CKR_ARGUMENTS_BAD;
    // Without a block there is no last cipher block and the IV stays.
    if (rv != CKR_OK || len == 0)
        return rv;
    WipedBytes joined;
    try {
        // WipedBytes may throw on allocation; this is reported as CKR_HOST_MEMORY instead of
        // escaping.
        joined.resize(kBlock + len);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    memcpy(joined.data(), iv, kBlock);
    memcpy(joined.data() + kBlock, in, len);
    // The last input block, taken before the output may overwrite it.
    CK_BYTE lastIn[kBlock];
    // Saved because out may be the same buffer as in, and decryption needs the last cipher block
    // as the next IV. This assumes len is at least one block.
    memcpy(lastIn, in + len - kBlock, kBlock);
    // The IV goes in front of the data, so the call is given kBlock + len bytes.
    rv = ssf33 ? cmd_SSF33_CBC_OP(index, key, keyLen, joined.data(), out, joined.size(), encrypt)
               : cmd_SCB2_CBC_OP(index, key, keyLen, joined.data(), out, joined.size(), encrypt);
    if (rv == CKR_OK)
        memcpy(iv, encrypt ? out + len - kBlock : lastIn, kBlock);
    return rv;
}

CK_RV CTokenk5kKPWD::cmd_SSF33_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                           CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                           CK_ULONG len)
{
    return im_CbcOp(true, index, key, keyLen, iv, in, out, len, CK_TRUE);
}

CK_RV CTokenk5kKPWD::cmd_SSF33_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                           CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                           CK_ULONG len)
{
    return im_CbcOp(true, index, key, keyLen, iv, in, out, len, CK_FALSE);
}

CK_RV CTokenk5kKPWD::cmd_SCB2_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                          CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                          CK_ULONG len)
{
    return im_CbcOp(false, index, key, keyLen, iv, in, out, len, CK_TRUE);
}

CK_RV CTokenk5kKPWD::cmd_SCB2_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                          CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                          CK_ULONG len)
{
    return im_CbcOp(false, index, key, keyLen, iv, in, out, len, CK_FALSE);
}

// ---------------------------------------------------------------------------
// The token operation

CK_RV CTokenk5kKPWD::cmdSymCipher(CK_ULONG, CK_MECHANISM_TYPE mechanism, const CK_BYTE* keyAndData,
                                  CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt)
{
    // The mechanism must be in this token's table and also be one of the four SSF33 and SCB2
    // forms.
    if (m_mechanisms.find(mechanism) == m_mechanisms.end())
        return CKR_MECHANISM_INVALID;
    bool chained;
    if (mechanism == CKM_SSF33_CBC || mechanism == CKM_SCB2_CBC)
        chained = true;
    else if (mechanism == CKM_SSF33_ECB || mechanism == CKM_SCB2_ECB)
        chained = false;
    else
        return CKR_MECHANISM_INVALID;
    // The chained forms must carry the IV after the key.
    if (keyAndData == nullptr || len < (chained ? 2 : 1) * kBlock || (len - kBlock) % kBlock != 0)
        return CKR_ARGUMENTS_BAD;
    // keyAndData is the key block, then the IV block for chained forms, then the data. With
    // chained data and len of five blocks, the payload is the last three.
    const CK_BYTE* payload = keyAndData + (chained ? 2 : 1) * kBlock;
    const CK_ULONG payloadLen = len - (chained ? 2 : 1) * kBlock;
    // One command and one answer buffer of 4096 bytes.
    if (payloadLen > kAnswerRoom)
        return CKR_DATA_LEN_RANGE;

    // Environment data: 80 01 with D1 for chained or D0, then for chained forms tag 89 with the
    // IV, then tag 8A with the key, each behind the length byte 0x10; at ends as the number of
    // bytes used.
    CK_BYTE env[3 + 2 + kBlock + 2 + kBlock] = {0x80, 0x01, CK_BYTE(chained ? 0xD1 : 0xD0)};
    CK_ULONG at = 3;
    if (chained) {
        env[at++] = 0x89;
        env[at++] = 0x10;
        memcpy(env + at, keyAndData + kBlock, kBlock);
        at += kBlock;
    }
    env[at++] = 0x8A;
    env[at++] = 0x10;
    memcpy(env + at, keyAndData, kBlock);
    at += kBlock;
    // P1 41 sets up encryption, 81 decryption.
    APDU mse(0x00, 0x22, encrypt ? 0x41 : 0x81, 0xB8, at, env, 0);
    mbedtls_platform_zeroize(env, sizeof env);
    uint16_t sw = PlainTransmit(*this, mse, nullptr, nullptr);
    mbedtls_platform_zeroize(mse.data.data(), mse.data.size());
    ZR_LOG_ERR("===================retcode1 == [%08X]", sw);
    // Only a failed exchange stops here; any other status of the set-up still goes on to the
    // operation.
    if (sw == kSwExchangeFailed)
        return CKR_DEVICE_ERROR;

    // P1 P2 are 86 80 for encrypting and 80 86 for decrypting.
    APDU pso(0x00, 0x2A, encrypt ? 0x86 : 0x80, encrypt ? 0x80 : 0x86, payloadLen, payload, 0);
    WipedBytes answer(kAnswerRoom);
    CK_ULONG got = answer.size();
    sw = PlainTransmit(*this, pso, answer.data(), &got);
    mbedtls_platform_zeroize(pso.data.data(), pso.data.size());
    ZR_LOG_ERR("===================retcode1 == [%08X]", sw);
    if (sw == kSwExchangeFailed)
        return CKR_DEVICE_ERROR;
    // Any status other than 9000 goes through CheckStatusWord, with CKR_KEY_FUNCTION_NOT_PERMITTED
    // given to it.
    if (sw != kSwOk)
        return CheckStatusWord(sw, CKR_KEY_FUNCTION_NOT_PERMITTED);
    // A block cipher's answer is exactly as long as the data; the caller's
    // out holds no more.
    if (got != payloadLen) {
        ZR_LOG_ERR("cmdSymCipher : %lu answer bytes for %lu data bytes", got, payloadLen);
        return CKR_DEVICE_ERROR;
    }
    // A NULL out runs the operation and returns CKR_OK without copying the answer.
    if (out != nullptr && got != 0)
        memcpy(out, answer.data(), got);
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Keys on the token, probes

CK_RV CTokenk5kKPWD::TestSSF33() { return ProbeCipher(*this, 0x40); }

// Same probe as TestSSF33 with a different selector byte; TestGuoMiMechanism passes both probes to
// AddGuoMiRows.
CK_RV CTokenk5kKPWD::TestSCB2() { return ProbeCipher(*this, 0x52); }

CK_RV CTokenk5kKPWD::cmd_SSF33_Encrypt(CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                                       CK_ULONG len)
{
    // Uses a key held on the token by index, so no key bytes are sent.
    return TokenKeySsf33Encrypt(*this, index, in, out, len);
}
