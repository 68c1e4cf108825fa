// PIN encryption of both token families: PIN blocks travel to the token
// enciphered under its PIN-encryption public key (a 1024-bit RSA key the
// token hands out with 80 E6 2F 01), masked with a fresh challenge so that a
// recorded block cannot be played again. Nothing here is ever logged.
#pragma once

#include <mbedtls/rsa.h>

#include <vector>

#include "TokenBase.h"

const CK_ULONG kPinBlockLength = 128;
// 00 01, at least eight FF bytes, 00.
const CK_ULONG kPinBlockOverhead = 11;

class RsaContext {
public:
    RsaContext() { mbedtls_rsa_init(&m_ctx, MBEDTLS_RSA_PKCS_V15, 0); }
    ~RsaContext() { mbedtls_rsa_free(&m_ctx); }
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;
    mbedtls_rsa_context* Get() { return &m_ctx; }

private:
    mbedtls_rsa_context m_ctx;
};

// 80 E6 2F 01: the token's answer into authKey. 6F87 gives
// CKR_TOKEN_STATUS_6F87, any other failure or an empty answer CKR_DEVICE_ERROR.
CK_RV ReadPinEncryptionKey(CTokenBase& token, std::vector<CK_BYTE>& authKey, CK_ULONG timeoutMs);

// The RSA public key of such an answer: exponent length at byte 1 and the
// exponent from byte 2, the modulus length (big-endian) at e + 4 and the
// modulus from e + 6, both numbers least significant byte first.
// CKR_ARGUMENTS_BAD for anything but a valid 1024-bit key.
CK_RV LoadPinEncryptionKey(const std::vector<CK_BYTE>& authKey, mbedtls_rsa_context* key);

// Fetches an 8-byte challenge (00 84 00 00 08) and enciphers
// 00 01 FF .. FF 00 || (block XOR the challenge, 8 bytes at a time) under key
// into out (128 bytes). *outLen: room in, 128 out.
CK_RV EncipherPinBlock(CTokenBase& token, mbedtls_rsa_context* key, const CK_BYTE* block,
                       CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG timeoutMs);

// The PIN flags (user, or SO when so) and result of a PIN command's status
// word: 6983 and 63C0 lock, 63C1 is the final try, 63Cx counts low; 9000
// gives CKR_OK and leaves the flags to the caller; 6F87 its own result;
// anything else (a lost exchange's pseudo status words included) says nothing
// about the PIN: CKR_DEVICE_ERROR, flags unchanged.
CK_RV ApplyPinStatus(CK_FLAGS& flags, uint16_t sw, bool so);

// While a PIN, or a form derived from it, is in this process's memory the
// process does not dump core: a dump would give an 8-digit PIN away to
// anyone who tries them all. Scopes nest and several threads may hold one at
// once; the first one in clears the dumpable flag, the last one out gives
// back the value the process had.
class PinHeldScope {
public:
    PinHeldScope();
    ~PinHeldScope();
    PinHeldScope(const PinHeldScope&) = delete;
    PinHeldScope& operator=(const PinHeldScope&) = delete;
};
