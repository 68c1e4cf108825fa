// SM2 key pairs in containers: generated on the token, or imported as an
// enveloped key whose symmetric key the container's signature key deciphers.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "SM4.h"
#include "TokenBase.h"
#include "ui.h"

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "obj.h"
#include "obj_container.h"
#include "p11_session.h"
#include "slot.h"
#include "wiped_bytes.h"
#include "zr_pkcs11_vendor.h"

// Maps the algorithm to a key spec, builds public and private templates for it, and hands
// SKF_ReplacePair the container's slots for that spec plus a generator; the generator makes the
// pair on the token and reads the public point back into the caller's blob.
ULONG _SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    if (!hContainer)
        return SAR_INVALIDHANDLEERR;
    if (!pBlob)
        return SAR_INVALIDPARAMERR;
    SkfContainerCall call;
    ULONG rv = call.Open(hContainer, true, true);
    if (rv != SAR_OK)
        return rv;
    CSlot* slot = call.packed.slot;
    CP11Obj_Container* container = call.container;
    ULONG keySpec = 0;
    // Both SM2_1 and SM2_2 give the signature pair and SM2_3 gives the exchange pair; any other ID
    // is refused before any key is made.
    if (ulAlgId == SGD_SM2_1 || ulAlgId == SGD_SM2_2)
        keySpec = AT_SIGNATURE;
    else if (ulAlgId == SGD_SM2_3)
        keySpec = AT_KEYEXCHANGE;
    else
        return SAR_INVALIDPARAMERR;
    const bool exch = keySpec == AT_KEYEXCHANGE;
    const std::string name = container->GetContainerName();
    const std::string id = SKF_KeyId(name, keySpec);
    // The templates point into these two strings, so they must outlive the generator, which
    // captures them by reference; the casts exist only because attribute values are non-const
    // pointers.
    char* idText = const_cast<char*>(id.c_str());
    char* nameText = const_cast<char*>(name.c_str());
    // Each length counts the terminating NUL, so the ID and label are stored with it.
    const CK_ULONG idLen = id.size() + 1, nameLen = name.size() + 1;
    CK_KEY_TYPE type = CKK_SM2;
    // e and v are always opposite: SGD_SM2_3 gives e TRUE and v FALSE, so the exchange pair can
    // encrypt and decrypt but not sign, and a signature pair the reverse.
    CK_BBOOL yes = CK_TRUE, e = exch ? CK_TRUE : CK_FALSE, v = exch ? CK_FALSE : CK_TRUE;
    CK_ULONG bits = 256;
    CK_BYTE exponent[4] = {0};
    CK_ATTRIBUTE pubTmpl[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_ENCRYPT, &e, 1},
                              {CKA_VERIFY, &v, 1},
                              {CKA_VERIFY_RECOVER, &v, 1},
                              {CKA_WRAP, &yes, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_ID, idText, idLen},
                              {CKA_LABEL, idText, idLen},
                              {CKA_CONTAINER_NAME, nameText, nameLen},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE prvTmpl[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SENSITIVE, &yes, 1},
                              {CKA_DECRYPT, &e, 1},
                              {CKA_SIGN, &v, 1},
                              {CKA_SIGN_RECOVER, &v, 1},
                              {CKA_UNWRAP, &yes, 1},
                              {CKA_ID, idText, idLen},
                              {CKA_LABEL, idText, idLen},
                              {CKA_CONTAINER_NAME, nameText, nameLen}};
    CK_MECHANISM mech = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    // The blob is filled inside the generator and copied to pBlob only once the point has
    // converted.
    ECCPUBLICKEYBLOB blob;
    return SKF_ReplacePair(
        slot, container, call.session, exch ? RSA_EXCH_PUBKEY_INCTN : RSA_SIGN_PUBKEY_INCTN,
        exch ? RSA_EXCH_PRVKEY_INCTN : RSA_SIGN_PRVKEY_INCTN,
        [&](CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) -> ULONG {
            // Both counts must match the eleven entries of each template; a new attribute needs
            // its count raised here.
            CK_RV r = slot->GenerateKeyPair(&mech, pubTmpl, 11, prvTmpl, 11, pub, prv, nullptr);
            if (r != CKR_OK) {
                ZR_LOG_ERR("pSlot->GenerateKeyPair = [%08X]", static_cast<unsigned>(r));
                return SAR_FAIL;
            }
            // The new public key's point is read from its CKA_MODULUS.
            CP11ObjBase* key = slot->FindObject(*pub);
            const CP11ObjAttr* point = key ? key->FindAttr(CKA_MODULUS) : nullptr;
            // A point that is not 04 || X || Y is no key to hand out.
            if (!point || !SKF_PointToBlob(point->Value(), point->Length(), &blob))
                return SAR_OBJERR;
            *pBlob = blob;
            return SAR_OK;
        });
}

namespace {

// The blob coordinate fields are 64 bytes with the 32-byte value in their upper half, which is why
// they are read at +kHalf.
const size_t kHalf = 32;
// The token's output room for the deciphered symmetric key.
const CK_ULONG kSm2PlainRoom = 256;
// The enveloped symmetric key is 16 bytes: its SM2 ciphertext body is short.
const ULONG kMaxEnvelopeCipher = kSm2PlainRoom - 96;

// ORs every byte without stopping early; n of 0 counts as zero.
bool IsZero(const BYTE* p, size_t n)
{
    BYTE any = 0;
    for (size_t i = 0; i < n; ++i)
        any |= p[i];
    return any == 0;
}

// The 32-byte value of a 64-byte field whose other half is zero: the
// value's offset, or -1 when neither half is zero.
int ValueHalf(const BYTE* field)
{
    // The low half is tested first, so a field that is wholly zero gives 32, not -1; a value in
    // the upper half, with 32 zero bytes before it, also gives 32.
    if (IsZero(field, kHalf))
        return static_cast<int>(kHalf);
    if (IsZero(field + kHalf, kHalf))
        return 0;
    return -1;
}

// The symmetric key of the envelope, deciphered on the token with the
// container's signature private key; both orders of the ciphertext are tried.
CK_RV EnvelopeKey(CP11Session* session, CK_SLOT_ID slotId, CK_OBJECT_HANDLE prv,
                  const ECCCIPHERBLOB& blob, CK_BYTE key[16])
{
    // The first try lays the ciphertext out as X, Y, hash, body, len + 96 bytes; a 16-byte body
    // makes 112 bytes.
    const ULONG len = blob.CipherLen;
    // The callers bound len to kMaxEnvelopeCipher, 160, so len + 96 is at most 256 and fits the
    // output room.
    WipedBytes first(len + 96), second(len + 96), out(kSm2PlainRoom);
    CK_BYTE* a = first.data();
    memcpy(a, blob.XCoordinate + kHalf, kHalf);
    memcpy(a + 32, blob.YCoordinate + kHalf, kHalf);
    memcpy(a + 64, blob.HASH, 32);
    memcpy(a + 96, blob.Cipher, len);
    ZR_LOG_ERR("dwEVPPrivateKeyLen=%d", static_cast<int>(len + 96));
    CK_ULONG outLen = kSm2PlainRoom;
    CK_RV rv = session->SM2Decrypt(slotId, prv, a, len + 96, out.data(), &outLen);
    // The second try moves the hash behind body bytes; for a 16-byte body it is X, Y, body, hash,
    // again 112 bytes.
    if (rv != CKR_OK) {
        CK_BYTE* b = second.data();
        memcpy(b, a, 64);
        if (len > 32) {
            memcpy(b + 64, blob.Cipher + len - 32, 32);
            memcpy(b + 96, blob.HASH, 32);
            memcpy(b + 128, blob.Cipher, len - 32);
        } else {
            memcpy(b + 64, blob.Cipher, len);
            memcpy(b + 64 + len, blob.HASH, 32);
        }
        // The length is reset because the failed call may have changed it.
        outLen = kSm2PlainRoom;
        rv = session->SM2Decrypt(slotId, prv, b, len + 96, out.data(), &outLen);
    }
    if (rv != CKR_OK)
        return rv;
    // The symmetric key is the first 16 bytes of the plaintext, so a shorter result is refused.
    if (outLen < 16)
        return CKR_ENCRYPTED_DATA_INVALID;
    memcpy(key, out.data(), 16);
    return CKR_OK;
}

}  // namespace

// Checks the container, needs a session and a logged-in user or a PIN entered in a dialog,
// validates the whole envelope, deciphers its symmetric key with the signature private key,
// recovers the 32-byte private value with SM1 on the token or SM4 on the host, and replaces the
// exchange pair with it.
ULONG _SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)
{
    if (!hContainer || !pEnvelopedKeyBlob)
        return SAR_INVALIDPARAMERR;
    SkfPackedCall packed;
    ULONG rv = SKF_CheckContainer(hContainer);
    if (rv == SAR_OK)
        rv = packed.Open(hContainer);
    if (rv != SAR_OK)
        return rv;
    CSlot* slot = packed.slot;
    const CK_SLOT_ID slotId = slot->GetSlotId();
    CP11Session* session = packed.FirstSession();
    if (!session)
        return SAR_INVALIDHANDLEERR;
    // A logged-in user only needs CheckUpdate; otherwise a dialog asks for the user PIN, and any
    // failure there gives SAR_FAIL.
    if (slot->IsUserLoggedIn()) {
        rv = static_cast<ULONG>(slot->CheckUpdate());
        if (rv != CKR_OK)
            return rv;
    } else {
        WxDialog dialog(slotId);
        if (dialog.verifyUPinUI() != CKR_OK)
            return SAR_FAIL;
    }
    CP11Obj_Container* container = nullptr;
    rv = SKF_ContainerOf(slot, packed.object, &container);
    if (rv != SAR_OK)
        return rv;

    // Everything the envelope must hold is checked before the container is
    // touched: a refused envelope leaves the exchange pair as it was.
    const ENVELOPEDKEYBLOB& env = *pEnvelopedKeyBlob;
    const ULONG alg = env.ulSymmAlgID;
    if (alg != SGD_SM1_ECB && alg != SGD_SM4_ECB)
        return SAR_NOTSUPPORTYETERR;
    // For SM1 the encrypted value must sit in one 32-byte half; SM4 deciphers all 64 bytes, so the
    // half is not used there.
    const int half = ValueHalf(env.cbEncryptedPriKey);
    if (alg == SGD_SM1_ECB && half < 0)
        return SAR_INVALIDPARAMERR;
    // A CipherLen of 1 to 160 is accepted; a 16-byte enveloped key gives 16.
    if (env.ECCCipherBlob.CipherLen == 0 || env.ECCCipherBlob.CipherLen > kMaxEnvelopeCipher)
        return SAR_INDATALENERR;
    // The pair's public point comes from the envelope and is stored with the private value, not
    // derived from it.
    BYTE point[65];
    if (!SKF_BlobToPoint(env.PubKey, point))
        return SAR_INVALIDPARAMERR;

    ZR_LOG_HEX("pEnvelopedKeyBlob->PubKey.X:", env.PubKey.XCoordinate + kHalf, kHalf);
    ZR_LOG_HEX("pEnvelopedKeyBlob->PubKey.Y:", env.PubKey.YCoordinate + kHalf, kHalf);
    ZR_LOG_HEX("pEnvelopedKeyBlob->X:", env.ECCCipherBlob.XCoordinate + kHalf, kHalf);
    ZR_LOG_HEX("pEnvelopedKeyBlob->Y:", env.ECCCipherBlob.YCoordinate + kHalf, kHalf);
    ZR_LOG_HEX("pEnvelopedKeyBlob->Hash:", env.ECCCipherBlob.HASH, 32);
    ZR_LOG_HEX("pEnvelopedKeyBlob->Cipher:", env.ECCCipherBlob.Cipher, env.ECCCipherBlob.CipherLen);

    const CK_OBJECT_HANDLE signPrv = container->GetCtnObjID(RSA_SIGN_PRVKEY_INCTN);
    if (!signPrv)
        return SAR_OBJERR;
    // value holds 64 bytes for the SM4 path; only its first 32 are used afterwards.
    WipedBytes key(16), value(64);
    CK_RV r = EnvelopeKey(session, slotId, signPrv, env.ECCCipherBlob, key.data());
    if (r != CKR_OK)
        return static_cast<ULONG>(r);
    CK_BYTE* d = value.data();
    if (alg == SGD_SM1_ECB) {
        CTokenBase* token = slot->GetToken();
        if (!token)
            return CKR_TOKEN_NOT_PRESENT;
        // The token deciphers just the 32 bytes at the value's half into d.
        r = token->cmd_SCB2_ECB_OP(11, key.data(), 16, env.cbEncryptedPriKey + half, d, 32,
                                   CK_FALSE, 1);
        if (r != CKR_OK)
            return static_cast<ULONG>(r);
    } else {
        // The whole field is the SM4 ciphertext; its plaintext holds the value
        // beside 32 zero bytes.
        sm4_context ctx;
        sm4_init(&ctx);
        sm4_setkey_dec(&ctx, key.data());
        // Four 16-byte ECB blocks cover the 64-byte field.
        for (size_t at = 0; at < 64; at += 16)
            sm4_crypt_ecb(&ctx, env.cbEncryptedPriKey + at, d + at);
        sm4_free(&ctx);
        // A value in the upper half is moved to the front: plainHalf 32 copies d + 32 onto d.
        const int plainHalf = ValueHalf(d);
        if (plainHalf < 0)
            return SAR_INVALIDPARAMERR;
        if (plainHalf != 0)
            memmove(d, d + plainHalf, 32);
    }
    // A private value that deciphers to all zero is refused before the container changes.
    if (IsZero(d, 32))
        return SAR_INVALIDPARAMERR;

    const std::string name = container->GetContainerName();
    // An imported pair is always the exchange pair, so its ID is built with AT_KEYEXCHANGE.
    const std::string id = SKF_KeyId(name, AT_KEYEXCHANGE);
    char* idText = const_cast<char*>(id.c_str());
    char* nameText = const_cast<char*>(name.c_str());
    const CK_ULONG idLen = id.size() + 1, nameLen = name.size() + 1;
    CK_OBJECT_CLASS prvClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_SM2;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE exponent[4] = {0};
    // The private template carries the point as CKA_MODULUS and the 32-byte value as
    // CKA_PRIVATE_EXPONENT, can decrypt but not sign, and is not extractable.
    CK_ATTRIBUTE prvTmpl[] = {{CKA_CLASS, &prvClass, sizeof prvClass},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_LABEL, idText, idLen},
                              {CKA_ID, idText, idLen},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_EXTRACTABLE, &no, 1},
                              {CKA_SIGN, &no, 1},
                              {CKA_DECRYPT, &yes, 1},
                              {CKA_CONTAINER_NAME, nameText, nameLen},
                              {CKA_MODULUS, point, sizeof point},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_PRIVATE_EXPONENT, d, 32}};
    // A public key has no CKA_EXTRACTABLE: the engine refuses it there.
    CK_ATTRIBUTE pubTmpl[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &no, 1},
                              {CKA_LABEL, idText, idLen},
                              {CKA_ID, idText, idLen},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_VERIFY, &no, 1},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_MODULUS, point, sizeof point},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_CONTAINER_NAME, nameText, nameLen}};
    // The counts come from sizeof, so the templates can grow without edits here; no session is
    // passed, as the creation here goes through the slot alone.
    return SKF_ReplacePair(slot, container, nullptr, RSA_EXCH_PUBKEY_INCTN, RSA_EXCH_PRVKEY_INCTN,
                           [&](CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) -> ULONG {
                               return static_cast<ULONG>(slot->CreateKeyPair(
                                   pubTmpl, sizeof pubTmpl / sizeof pubTmpl[0], prvTmpl,
                                   sizeof prvTmpl / sizeof prvTmpl[0], nullptr, pub, prv));
                           });
}

SKF_TRACED(ImportECCKeyPair)

SKF_TRACED(GenECCKeyPair)
