// Work that sends the token nothing never waits for a token that is busy
// with another process: while this process's SM2 signature waits for the
// display token's button, another process encrypts with a session AES key,
// digests and reads the slot and token information, and each call answers while the
// token still waits. The signature then completes as the holder confirms.
// Another thread of the signing process reads the token, slot and session
// information, digests, encrypts and signs with session keys the same way.
// A call that must reach the token answers CKR_DEVICE_ERROR within the bound
// of every wait for the token, whoever holds it: another process of the
// same user (the signer), or another session kind holding the device; a
// token first used while its device is held so is busy, never absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <sched.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TokenBase.h"
#include "device_lock.h"
#include "engine_sim_session.h"
#include "p11_aux.h"
#include "sign_keys.h"
#include "slot.h"
#include "zr_skf_functions.h"

namespace {

using enginetest::Worker;
using signtest::B;
using signtest::Bytes;

const Bytes kAesKey = B("host-work aes 16");
const Bytes kIv = B("initial vector!!");

// C_GetSessionInfo's answer and the session's state.
std::string SessionState(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info;
    const CK_RV rv = _C_GetSessionInfo(h, &info);
    return enginetest::Hex(rv) + " " + std::to_string(rv == CKR_OK ? info.state : 0);
}

using devsim::HexOf;

Bytes Message(size_t len)
{
    Bytes m(len);
    for (size_t i = 0; i < len; ++i)
        m[i] = static_cast<CK_BYTE>(i * 7 + 1);
    return m;
}

// AES-128-CBC of the message by OpenSSL, without padding.
std::string OracleAes(const Bytes& msg)
{
    Bytes out(msg.size() + 16);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kAesKey.data(), kIv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(msg.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return HexOf(out);
}

// Whether the slot is in the list of slots with a token.
bool Listed(CK_SLOT_ID id)
{
    CK_SLOT_ID slots[32];
    CK_ULONG n = 32;
    if (_C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK)
        return false;
    for (CK_ULONG i = 0; i < n; ++i)
        if (slots[i] == id)
            return true;
    return false;
}

// A session AES key of the session, of kAesKey.
CK_RV CreateSessionAes(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* key)
{
    enginetest::Tmpl t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_PRIVATE, false)
        .Bool(CKA_ENCRYPT, true)
        .Raw(CKA_VALUE, kAesKey);
    return _C_CreateObject(h, t.Get(), t.Count(), key);
}

// AES-CBC of Message(64) with the key: the answer and the ciphertext.
std::string AesAnswer(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
{
    Bytes iv = kIv;
    CK_MECHANISM m = {CKM_AES_CBC, iv.data(), iv.size()};
    Bytes msg = Message(64), out(64);
    CK_ULONG len = out.size();
    CK_RV rv = _C_EncryptInit(h, &m, key);
    if (rv == CKR_OK)
        rv = _C_Encrypt(h, msg.data(), msg.size(), out.data(), &len);
    out.resize(rv == CKR_OK ? len : 0);
    return enginetest::Hex(rv) + " " + HexOf(out);
}

// SHA-256 of Message(100): the answer and the digest's length.
std::string DigestAnswer(CK_SESSION_HANDLE h)
{
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    Bytes msg = Message(100), out(32);
    CK_ULONG len = out.size();
    CK_RV rv = _C_DigestInit(h, &m);
    if (rv == CKR_OK)
        rv = _C_Digest(h, msg.data(), msg.size(), out.data(), &len);
    return enginetest::Hex(rv) + " " + std::to_string(len);
}

// C_GetSlotInfo's answer and whether the token is present.
std::string SlotInfoAnswer(CK_SLOT_ID id)
{
    CK_SLOT_INFO info;
    const CK_RV rv = _C_GetSlotInfo(id, &info);
    return enginetest::Hex(rv) + " " + std::to_string(info.flags & CKF_TOKEN_PRESENT);
}

// What the calls that need no command work with, in one process: a
// read/write session, a session AES key and a session RSA public key that
// wraps, the token's RSA public key and a private data object on the token
// (found by label), and a PKCS #1 signature of kSigned by the token's key.
struct HostView {
    CK_SESSION_HANDLE work = 0;
    CK_OBJECT_HANDLE aes = 0, wrapping = 0, tokenPub = 0, data = 0;
    CK_OBJECT_HANDLE sessionPub = 0, sessionPrv = 0;  // a session RSA pair
    Bytes signature;
};
HostView g_view;
const Bytes kSigned = B("signed by the token");
const char kViewLabel[] = "host-view";

std::string Answer(CK_RV rv, const std::string& more = "")
{
    return enginetest::Hex(rv) + (more.empty() ? "" : " " + more);
}

// The first object of that class and label.
CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string& label)
{
    enginetest::Tmpl t;
    t.ULong(CKA_CLASS, cls).Raw(CKA_LABEL, B(label));
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    if (_C_FindObjectsInit(h, t.Get(), t.Count()) == CKR_OK) {
        _C_FindObjects(h, &found, 1, &n);
        _C_FindObjectsFinal(h);
    }
    return n == 1 ? found : 0;
}

// The view's objects, in the given read/write session of a logged-in user
// (the token's are there already); CKR_OK or the first failure.
CK_RV PrepareView(CK_SESSION_HANDLE h)
{
    g_view.work = h;
    enginetest::Tmpl aes;
    aes.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_EXTRACTABLE, true)
        .Bool(CKA_SENSITIVE, false)
        .Raw(CKA_LABEL, B(kViewLabel))
        .Raw(CKA_VALUE, kAesKey);
    CK_RV rv = _C_CreateObject(h, aes.Get(), aes.Count(), &g_view.aes);
    signtest::Pkey rsa = signtest::NewRsaKey(1024);
    enginetest::Tmpl wrap;
    wrap.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_WRAP, true)
        .Raw(CKA_MODULUS, signtest::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_N))
        .Raw(CKA_PUBLIC_EXPONENT, signtest::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_E));
    if (rv == CKR_OK)
        rv = _C_CreateObject(h, wrap.Get(), wrap.Count(), &g_view.wrapping);
    // The session RSA pair whose private half deciphers and signs with
    // recovery on the host.
    enginetest::Tmpl pub, prv;
    pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_VERIFY_RECOVER, true)
        .Raw(CKA_MODULUS, signtest::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_N))
        .Raw(CKA_PUBLIC_EXPONENT, signtest::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_E));
    prv.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, false)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN_RECOVER, true);
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const auto& part : parts)
        prv.Raw(part.first, signtest::KeyNumber(rsa.get(), part.second));
    if (rv == CKR_OK)
        rv = _C_CreateObject(h, pub.Get(), pub.Count(), &g_view.sessionPub);
    if (rv == CKR_OK)
        rv = _C_CreateObject(h, prv.Get(), prv.Count(), &g_view.sessionPrv);
    g_view.tokenPub = FindByLabel(h, CKO_PUBLIC_KEY, kViewLabel);
    g_view.data = FindByLabel(h, CKO_DATA, kViewLabel);
    if (rv == CKR_OK && (!g_view.tokenPub || !g_view.data))
        rv = CKR_OBJECT_HANDLE_INVALID;
    return rv;
}

// One attribute's answer and value as text, or only its length.
std::string AttributeAnswer(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, bool lengthOnly)
{
    Bytes value(64);
    CK_ATTRIBUTE a = {type, value.data(), value.size()};
    const CK_RV rv = _C_GetAttributeValue(g_view.work, obj, &a, 1);
    if (rv != CKR_OK)
        return Answer(rv);
    if (lengthOnly)
        return Answer(rv, std::to_string(a.ulValueLen));
    return Answer(rv, std::string(value.begin(), value.begin() + a.ulValueLen));
}

// An SM4 session key of SKF_SetSymmKey and one block enciphered with it (the
// slot's first session runs the cipher: in the waiting process it is the
// waiting signature's, beside which PKCS#11 lets an encryption run): the
// answer, and whether the block is OpenSSL's SM4 of it.
std::string SkfSessionKeyAnswer(DEVHANDLE dev)
{
    BYTE key[16], block[16];
    memcpy(key, "session sm4 key!", 16);
    memcpy(block, "one block of sm4", 16);
    HANDLE k = nullptr;
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    BYTE cipher[32];
    ULONG cipherLen = sizeof cipher;
    ULONG rv = SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &k);
    if (rv == SAR_OK)
        rv = SKF_EncryptInit(k, param);
    if (rv == SAR_OK)
        rv = SKF_Encrypt(k, block, sizeof block, cipher, &cipherLen);
    if (k)
        SKF_CloseHandle(k);
    if (rv != SAR_OK)
        return Answer(rv);
    unsigned char oracle[32];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool made = EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                      EVP_EncryptUpdate(ctx, oracle, &len, block, sizeof block) == 1;
    EVP_CIPHER_CTX_free(ctx);
    const bool same = made && len == 16 && cipherLen == 16 && memcmp(oracle, cipher, 16) == 0;
    return Answer(rv, same ? "OpenSSL's SM4" : HexOf(Bytes(cipher, cipher + cipherLen)));
}

// The caller's SM2 pair of the SKF calls with keys of their own: made once
// in each process (no answer depends on its value), as blobs.
struct CallerSm2 {
    signtest::Pkey key;
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB prv;
};
const CallerSm2& CallerKeys()
{
    static const CallerSm2* keys = [] {
        CallerSm2* k = new CallerSm2{signtest::NewSm2Key(), {}, {}};
        memset(&k->pub, 0, sizeof k->pub);
        memset(&k->prv, 0, sizeof k->prv);
        k->pub.BitLen = k->prv.BitLen = 256;
        const Bytes point = signtest::Sm2Point(k->key.get());
        const Bytes d = signtest::KeyNumber(k->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
        if (point.size() == 65 && d.size() == 32) {
            memcpy(k->pub.XCoordinate + 32, point.data() + 1, 32);
            memcpy(k->pub.YCoordinate + 32, point.data() + 33, 32);
            memcpy(k->prv.PrivateKey + 32, d.data(), 32);
        }
        return k;
    }();
    return *keys;
}

// An SM2 signature (r, s) as OpenSSL's DER.
Bytes SignatureDer(const ECCSIGNATUREBLOB& sig)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// OpenSSL's SM2 signature of the message (the default identity) as a blob.
ECCSIGNATUREBLOB OpenSslSm2Signature(EVP_PKEY* key, const Bytes& msg)
{
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    unsigned char der[128];
    size_t n = sizeof der;
    const bool made = EVP_DigestSignInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                      EVP_DigestSign(ctx, der, &n, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    const unsigned char* p = der;
    ECDSA_SIG* s = made ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)) : nullptr;
    if (s) {
        BN_bn2binpad(ECDSA_SIG_get0_r(s), sig.r + 32, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), sig.s + 32, 32);
        ECDSA_SIG_free(s);
    }
    return sig;
}

// The SKF calls with the caller's SM2 keys, by name: each answer and whether
// what it gave is right (a good signature verified and a spoiled one
// refused; a signature OpenSSL verifies; a ciphertext that deciphers).
std::string SkfCallerKeyCall(const std::string& name, DEVHANDLE dev)
{
    const CallerSm2& k = CallerKeys();
    ECCPUBLICKEYBLOB pub = k.pub;
    ECCPRIVATEKEYBLOB prv = k.prv;
    Bytes msg = B("verified beside the button");
    if (name == "skf ext verify" || name == "skf verify") {
        const auto verify = name == "skf verify" ? SKF_ECCVerify : SKF_ExtECCVerify;
        ECCSIGNATUREBLOB sig = OpenSslSm2Signature(k.key.get(), msg);
        const ULONG good = verify(dev, &pub, msg.data(), msg.size(), &sig);
        msg[0] ^= 1;
        const ULONG spoiled = verify(dev, &pub, msg.data(), msg.size(), &sig);
        return Answer(good, enginetest::Hex(spoiled));
    }
    if (name == "skf ext sign") {
        Bytes e(32);
        for (size_t i = 0; i < e.size(); ++i)
            e[i] = static_cast<CK_BYTE>(0x5A ^ i);
        ECCSIGNATUREBLOB sig;
        const ULONG rv = SKF_ExtECCSign(dev, &prv, e.data(), e.size(), &sig);
        bool verified = false;
        if (rv == SAR_OK) {
            // OpenSSL's SM2 verification of the digest as it stands.
            const Bytes der = SignatureDer(sig);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key.get(), nullptr);
            verified = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                       EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
            EVP_PKEY_CTX_free(ctx);
        }
        return Answer(rv, verified ? "verified" : "not verified");
    }
    if (name == "skf ext encrypt") {
        const Bytes plain = B("enciphered beside the button");
        Bytes cipher(sizeof(ECCCIPHERBLOB) + plain.size(), 0);
        ECCCIPHERBLOB* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
        blob->CipherLen = static_cast<ULONG>(plain.size());
        Bytes back(plain.size() + 16);
        ULONG backLen = back.size();
        ULONG rv = SKF_ExtECCEncrypt(dev, &pub, const_cast<BYTE*>(plain.data()), plain.size(), blob);
        if (rv == SAR_OK)
            rv = SKF_ExtECCDecrypt(dev, &prv, blob, back.data(), &backLen);
        return Answer(rv, rv == SAR_OK ? std::string(back.begin(), back.begin() + backLen) : "");
    }
    return "unknown " + name;
}

// The calls that send the token no command, by name: each answer and what
// it gave, the same whether the token is idle or waits for its button.
std::string ViewCall(const std::string& name)
{
    const CK_SESSION_HANDLE h = g_view.work;
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    if (name == "create" || name == "destroy") {
        enginetest::Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Raw(CKA_VALUE, B("session data"));
        CK_OBJECT_HANDLE obj = 0;
        CK_RV rv = _C_CreateObject(h, t.Get(), t.Count(), &obj);
        if (name == "destroy" && rv == CKR_OK)
            rv = _C_DestroyObject(h, obj);
        return Answer(rv);
    }
    if (name == "generate-aes") {
        enginetest::Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false).ULong(CKA_VALUE_LEN, 16);
        CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE key = 0;
        return Answer(_C_GenerateKey(h, &gen, t.Get(), t.Count(), &key));
    }
    if (name == "generate-rsa") {
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        return Answer(enginetest::GenerateSessionRsa(_C_GenerateKeyPair, h, 1024, &pub, &prv));
    }
    if (name == "wrap") {
        Bytes out(128);
        CK_ULONG len = out.size();
        return Answer(_C_WrapKey(h, &rsa, g_view.wrapping, g_view.aes, out.data(), &len),
                      std::to_string(len));
    }
    if (name == "encrypt") {
        Bytes in = B("to the token's key"), out(128);
        CK_ULONG len = out.size();
        CK_RV rv = _C_EncryptInit(h, &rsa, g_view.tokenPub);
        if (rv == CKR_OK)
            rv = _C_Encrypt(h, in.data(), in.size(), out.data(), &len);
        return Answer(rv, std::to_string(len));
    }
    if (name == "verify") {
        Bytes data = kSigned;
        CK_RV rv = _C_VerifyInit(h, &rsa, g_view.tokenPub);
        if (rv == CKR_OK)
            rv = _C_Verify(h, data.data(), data.size(), g_view.signature.data(),
                           g_view.signature.size());
        return Answer(rv);
    }
    if (name == "verify-recover") {
        Bytes out(128);
        CK_ULONG len = out.size();
        CK_RV rv = _C_VerifyRecoverInit(h, &rsa, g_view.tokenPub);
        if (rv == CKR_OK)
            rv = _C_VerifyRecover(h, g_view.signature.data(), g_view.signature.size(),
                                  out.data(), &len);
        return Answer(rv, rv == CKR_OK ? std::string(out.begin(), out.begin() + len) : "");
    }
    if (name == "rsa decrypt") {
        // Enciphered with the public half, deciphered with the private one.
        Bytes in = B("for the session key"), mid(128), out(128);
        CK_ULONG midLen = mid.size(), outLen = out.size();
        CK_RV rv = _C_EncryptInit(h, &rsa, g_view.sessionPub);
        if (rv == CKR_OK)
            rv = _C_Encrypt(h, in.data(), in.size(), mid.data(), &midLen);
        if (rv == CKR_OK)
            rv = _C_DecryptInit(h, &rsa, g_view.sessionPrv);
        if (rv == CKR_OK)
            rv = _C_Decrypt(h, mid.data(), midLen, out.data(), &outLen);
        return Answer(rv, rv == CKR_OK ? std::string(out.begin(), out.begin() + outLen) : "");
    }
    if (name == "rsa sign-recover") {
        Bytes in = B("recovered"), sig(128), out(128);
        CK_ULONG sigLen = sig.size(), outLen = out.size();
        CK_RV rv = _C_SignRecoverInit(h, &rsa, g_view.sessionPrv);
        if (rv == CKR_OK)
            rv = _C_SignRecover(h, in.data(), in.size(), sig.data(), &sigLen);
        if (rv == CKR_OK)
            rv = _C_VerifyRecoverInit(h, &rsa, g_view.sessionPub);
        if (rv == CKR_OK)
            rv = _C_VerifyRecover(h, sig.data(), sigLen, out.data(), &outLen);
        return Answer(rv, rv == CKR_OK ? std::string(out.begin(), out.begin() + outLen) : "");
    }
    if (name == "find-token" || name == "find-session") {
        enginetest::Tmpl t;
        t.Bool(CKA_TOKEN, name == "find-token").Raw(CKA_LABEL, B(kViewLabel));
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        CK_RV rv = _C_FindObjectsInit(h, t.Get(), t.Count());
        if (rv == CKR_OK)
            rv = _C_FindObjects(h, found, 16, &n);
        if (rv == CKR_OK)
            rv = _C_FindObjectsFinal(h);
        return Answer(rv, std::to_string(n));
    }
    if (name == "token key label")
        return AttributeAnswer(g_view.tokenPub, CKA_LABEL, false);
    if (name == "private data value")
        return AttributeAnswer(g_view.data, CKA_VALUE, false);
    if (name == "session key length")
        return AttributeAnswer(g_view.aes, CKA_VALUE, true);
    if (name.rfind("skf ", 0) == 0) {
        // The SKF layer's host work, on a device handle of the process.
        static DEVHANDLE dev = nullptr;
        CK_SESSION_INFO info;
        ULONG rv = _C_GetSessionInfo(h, &info) == CKR_OK ? SAR_OK : SAR_FAIL;
        CSlot* slot = rv == SAR_OK ? GetHVCSP11Env()->GetSlotManager()->GetSlot(info.slotID) : nullptr;
        std::string device = slot ? slot->GetName() : std::string();
        if (!dev && slot)
            rv = SKF_ConnectDev(&device[0], &dev);
        if (rv != SAR_OK)
            return Answer(rv, "connect");
        if (name == "skf digest") {
            HANDLE hash = nullptr;
            BYTE msg[] = "digested beside the button";
            BYTE out[32];
            ULONG len = sizeof out;
            rv = SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash);
            if (rv == SAR_OK)
                rv = SKF_Digest(hash, msg, sizeof msg - 1, out, &len);
            return Answer(rv, rv == SAR_OK ? HexOf(Bytes(out, out + len)) : "");
        }
        if (name == "skf device information") {
            DEVINFO devInfo;
            memset(&devInfo, 0, sizeof devInfo);
            rv = SKF_GetDevInfo(dev, &devInfo);
            const size_t serial = strnlen(devInfo.SerialNumber, sizeof devInfo.SerialNumber);
            return Answer(rv, std::string(devInfo.SerialNumber, serial));
        }
        if (name == "skf applications") {
            char names[64] = {0};
            ULONG size = sizeof names;
            rv = SKF_EnumApplication(dev, names, &size);
            return Answer(rv, names);
        }
        if (name == "skf session key")
            return SkfSessionKeyAnswer(dev);
        return SkfCallerKeyCall(name, dev);
    }
    if (name == "close") {
        // Another session of the process, opened and closed: it is gone.
        CK_SESSION_INFO info;
        CK_SESSION_HANDLE other = 0;
        CK_RV rv = _C_GetSessionInfo(h, &info);
        if (rv == CKR_OK)
            rv = _C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
        if (rv == CKR_OK)
            rv = _C_CloseSession(other);
        return Answer(rv, enginetest::Hex(_C_GetSessionInfo(other, &info)));
    }
    return "unknown " + name;
}

const char* const kViewCalls[] = {
    "create",          "destroy",         "generate-aes",       "generate-rsa",
    "wrap",            "encrypt",         "verify",             "verify-recover",
    "find-token",      "find-session",    "token key label",    "private data value",
    "session key length", "close",     "skf digest",         "skf device information",
    "skf applications", "rsa decrypt",   "rsa sign-recover",   "skf ext verify",
    "skf verify",      "skf ext sign",    "skf ext encrypt",    "skf session key",
};

// The other application: a session on the token of that serial number and
// a session AES key in it.
CK_SESSION_HANDLE g_session = 0;
CK_OBJECT_HANDLE g_aes = 0;
CK_SLOT_ID g_slot = 0;

bool OtherApplication(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    if (cmd == "keep") {
        alarm(240);  // started ahead of its test: its time counts from each test
        answer = "0";
    } else if (cmd == "become") {
        answer = enginetest::BecomeUser(words);
    } else if (cmd == "signature") {
        // The signature the view's verifications check, in hex.
        std::string hex;
        words >> hex;
        g_view.signature.clear();
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            g_view.signature.push_back(static_cast<CK_BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        answer = "0";
    } else if (cmd == "open") {
        std::string serial;
        words >> serial;
        // A worker forked after the test program made its own view starts
        // without its handles: they are the test program's. The signature
        // it was given stays.
        const Bytes given = g_view.signature;
        g_view = HostView();
        g_view.signature = given;
        CK_RV rv = _C_Initialize(nullptr);
        g_slot = rv == CKR_OK ? enginetest::WaitForSlot(serial) : 0;
        if (rv == CKR_OK)
            rv = _C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session);
        if (rv == CKR_OK)
            rv = CreateSessionAes(g_session, &g_aes);
        answer = enginetest::Hex(rv);
    } else if (cmd == "aes") {
        answer = AesAnswer(g_session, g_aes);
    } else if (cmd == "digest") {
        answer = DigestAnswer(g_session);
    } else if (cmd == "slotinfo") {
        answer = SlotInfoAnswer(g_slot);
    } else if (cmd == "random") {
        CK_BYTE random[16];
        bool asked = false;
        answer = enginetest::Hex(GenerateRandomOnToken(g_session, random, sizeof random, &asked));
    } else if (cmd == "login") {
        CK_BYTE pin[] = "12345678";
        answer = enginetest::Hex(_C_Login(g_session, CKU_USER, pin, 8));
    } else if (cmd == "firstuse") {
        // A process that starts now and asks for the token's information
        // first: the answer, and whether the token is still listed.
        words >> g_slot;
        const CK_RV rv = _C_Initialize(nullptr);
        devsim::PollUntil([] { return Listed(g_slot); }, 20000);
        CK_TOKEN_INFO info;
        const CK_RV first = _C_GetTokenInfo(g_slot, &info);
        answer = enginetest::Hex(rv) + " " + enginetest::Hex(first) + " " +
                 std::to_string(Listed(g_slot));
    } else if (cmd == "view") {
        // The view's objects in a read/write session of its own, logged in.
        CK_SESSION_HANDLE h = 0;
        CK_BYTE pin[] = "12345678";
        CK_RV rv = _C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        if (rv == CKR_OK)
            rv = _C_Login(h, CKU_USER, pin, 8);
        answer = enginetest::Hex(rv == CKR_OK ? PrepareView(h) : rv);
    } else if (cmd == "call") {
        std::string name, word;
        while (words >> word)
            name += (name.empty() ? "" : " ") + word;
        // Without a view of its own, the calls run in the session of "open".
        if (!g_view.work)
            g_view.work = g_session;
        answer = ViewCall(name);
    } else if (cmd == "apart") {
        // Before the engine starts: a world of its own that shares no System
        // V object with this user's processes, only the device node, as
        // another user's process does.
        answer = unshare(CLONE_NEWIPC) == 0 ? "0" : "5";
    } else if (cmd == "begin") {
        answer = enginetest::Hex(_E_BeginTransaction(g_slot));
    } else if (cmd == "end") {
        answer = enginetest::Hex(_E_EndTransaction(g_slot));
    } else if (cmd == "info") {
        CK_TOKEN_INFO info;
        const CK_RV rv = _C_GetTokenInfo(g_slot, &info);
        answer = enginetest::Hex(rv) + " " + enginetest::Field(info.serialNumber, 16);
    } else {
        return false;
    }
    return true;
}

// An RSA pair generated as objects of the session (the host makes it).
signtest::KeyPair SessionRsaPair(CK_SESSION_HANDLE h)
{
    signtest::KeyPair pair;
    const CK_RV rv =
        enginetest::GenerateSessionRsa(_C_GenerateKeyPair, h, 1024, &pair.pub, &pair.prv);
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK));
    return rv == CKR_OK ? pair : signtest::KeyPair();
}

// A raw RSA signature of the block with the session key, then its
// verification: both answers and the signature.
std::string SessionRsaSignature(CK_SESSION_HANDLE h, const signtest::KeyPair& pair,
                                const Bytes& block)
{
    CK_MECHANISM m = {CKM_RSA_X_509, nullptr, 0};
    Bytes sig(block.size());
    CK_ULONG len = sig.size();
    CK_RV rv = _C_SignInit(h, &m, pair.prv);
    if (rv == CKR_OK)
        rv = _C_Sign(h, const_cast<CK_BYTE*>(block.data()), block.size(), sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    CK_RV verified = _C_VerifyInit(h, &m, pair.pub);
    if (verified == CKR_OK)
        verified = _C_Verify(h, const_cast<CK_BYTE*>(block.data()), block.size(), sig.data(),
                             sig.size());
    return enginetest::Hex(rv) + " " + enginetest::Hex(verified) + " " + HexOf(sig);
}

// The other processes a busy answer is told to: another process of the same
// user, and one of another world that shares only the device node with the
// holder (its own IPC namespace: another user's process, as far as the locks
// go). The second needs root.
struct Waiter {
    const char* name;
    bool apart;
};
const Waiter kWaiters[] = {{"another process of this user", false},
                           {"a process of another world", true}};

class HostWork : public enginetest::SimSessionTest {
protected:
    // Root's simulator serves every user, as the kernel's bus does; the node
    // is open to them as the udev rule makes it.
    static void SetUpTestSuite()
    {
        s_sim.reset(new devsim::Daemon({"--shared", "--node-mode", "0666"}));
#if !defined(__SANITIZE_THREAD__)
        // Another user's application: forked before this program starts the
        // engine, as a program of its own would be.
        enginetest::ExtraWorkerCommands() = OtherApplication;
        s_stranger.reset(new Worker());
        // The processes of another world, forked ahead for the same reason.
        for (auto& w : s_apart)
            w.reset(new Worker());
#endif
    }

    static void TearDownTestSuite()
    {
        s_stranger.reset();
        for (auto& w : s_apart)
            w.reset();
        SimSessionTest::TearDownTestSuite();
    }

    static std::unique_ptr<Worker> s_stranger;
    static constexpr size_t kAheadWorlds = 2;  // one for each test that takes one
    static std::unique_ptr<Worker> s_apart[kAheadWorlds];

    // A worker for that waiter: forked now, or for a process of another
    // world, one forked ahead (a child of a program that has started the
    // engine keeps its System V objects, which another world lacks).
    static std::unique_ptr<Worker> WorkerFor(const Waiter& waiter)
    {
        if (!waiter.apart)
            return std::make_unique<Worker>();
        for (auto& w : s_apart) {
            if (w)
                return std::move(w);
        }
        return nullptr;
    }

    // The waiter's worker with the token open in a session of its own; null,
    // the failure told, when a step failed.
    std::unique_ptr<Worker> OpenWaiter(const Waiter& waiter)
    {
        std::unique_ptr<Worker> w = WorkerFor(waiter);
        const std::string apart = w && waiter.apart ? w->Ask("apart") : "0";
        const std::string opened = w && apart == "0" ? w->Ask("open " + serial, 60000) : "none";
        if (opened == "0")
            return w;
        ADD_FAILURE() << waiter.name << ": apart " << apart << ", open " << opened;
        return nullptr;
    }

    void TearDown() override
    {
        SimSessionTest::TearDown();
        if (!m_dir.empty())
            devsim::Run({"/bin/rm", "-rf", m_dir});
    }

    // The worker forked ahead, now a process of another user with a runtime
    // directory and a home of its own (this program runs as root); false
    // when a step failed.
    bool BecomeAnotherUser(Worker& w)
    {
        const uid_t other = 65533;
        char tmpl[] = "/tmp/host-work-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        for (const char* d : {"/run", "/home"}) {
            const std::string path = m_dir + d;
            if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), other, other) != 0)
                return false;
        }
        return w.Ask("become " + std::to_string(other) + " " + m_dir + "/run " + m_dir +
                     "/home -") == "0";
    }

    void SetUp() override
    {
        SimSessionTest::SetUp();
        // A worker forked by a test is the other application.
        enginetest::ExtraWorkerCommands() = OtherApplication;
        // The worker forked ahead lives on until its test.
        if (s_stranger) {
            EXPECT_EQ(s_stranger->Ask("keep"), "0");
        }
        for (auto& w : s_apart) {
            if (w) {
                EXPECT_EQ(w->Ask("keep"), "0");
            }
        }
    }

    // The SM2 pair of SigningPair, and the other application's session and
    // key opened by the worker.
    void OpenBeside(Worker& other, signtest::KeyPair* pair)
    {
        *pair = SigningPair();
        ASSERT_NE(pair->prv, 0u);
        ASSERT_EQ(other.Ask("open " + serial, 60000), "0");
    }

    // An SM2 key pair on the token, the user logged in.
    signtest::KeyPair SigningPair()
    {
        const CK_RV login = Login(rw);
        EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
        // One pair for the program: the token keeps few SM2 pairs. Handles
        // that name nothing any more (a login ended meanwhile) are found
        // again.
        static signtest::KeyPair pair;
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
        if (pair.prv != 0 && _C_GetAttributeValue(rw, pair.prv, &a, 1) != CKR_OK) {
            pair.prv = FindByLabel(rw, CKO_PRIVATE_KEY, "host-work");
            pair.pub = FindByLabel(rw, CKO_PUBLIC_KEY, "host-work");
        }
        if (pair.prv != 0)
            return pair;
        signtest::Pkey sm2 = signtest::NewSm2Key();
        std::string error;
        pair = signtest::ImportSm2Pair(rw, sm2.get(), "host-work", &error);
        EXPECT_NE(pair.prv, 0u) << error;
        return pair;
    }

    // An SM2 signature in the read/write session, on a thread of its own,
    // left waiting for the holder's button; true once the token waits.
    bool StartSignature(const signtest::KeyPair& pair)
    {
        EXPECT_EQ(s_sim->Ctl({"button", serial, "never"}), 0);
        CK_MECHANISM m = {CKM_SM2_SM3_SIGN, nullptr, 0};
        EXPECT_EQ(_C_SignInit(rw, &m, pair.prv), static_cast<CK_RV>(CKR_OK));
        m_signDone = false;
        m_signer = std::thread([this] {
            m_signed = _C_Sign(rw, m_message.data(), m_message.size(), m_signature.data(),
                               &m_signatureLen);
            m_signDone = true;
        });
        const bool waiting = devsim::PollUntil([&] { return AwaitingButton(); }, 30000);
        EXPECT_TRUE(waiting) << "the signature never reached the button";
        return waiting;
    }

    // The holder presses the button: the signature completes, with that answer.
    void ConfirmSignature(CK_RV expected = CKR_OK)
    {
        EXPECT_EQ(s_sim->Ctl({"button", serial, "confirm"}), 0);
        m_signer.join();
        EXPECT_EQ(m_signed.load(), expected);
        if (expected == CKR_OK) {
            EXPECT_EQ(m_signatureLen, 64u);
        }
    }

    // The device node of the test's token: what another user's process
    // locks. Empty without a bound driver.
    std::string DeviceNode()
    {
        CSlot* own = GetHVCSP11Env()->GetSlotManager()->GetSlot(slot);
        CTokenBase* token = own ? own->GetToken() : nullptr;
        return token ? CDeviceLock::DeviceNodePath(token->GetLinkName()) : std::string();
    }

    bool AwaitingButton() { return s_sim->AwaitingButton(serial); }

    // Whether the signature still waits: the token for its button, and the
    // signing call for the token (not given up at the library's own bound).
    bool SignatureWaits() { return AwaitingButton() && !m_signDone.load(); }

private:
    std::string m_dir;  // the other user's runtime directory and home
    std::thread m_signer;
    std::atomic<CK_RV> m_signed{CKR_FUNCTION_FAILED};
    std::atomic<bool> m_signDone{false};
    Bytes m_message = B("to be confirmed");
    Bytes m_signature = Bytes(64);
    CK_ULONG m_signatureLen = 64;
};

std::unique_ptr<Worker> HostWork::s_stranger;
std::unique_ptr<Worker> HostWork::s_apart[kAheadWorlds];

TEST_P(HostWork, HostCallsOfAnotherProcessAnswerWhileTheTokenWaitsForItsButton)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    Worker other;
    signtest::KeyPair pair;
    ASSERT_NO_FATAL_FAILURE(OpenBeside(other, &pair));
    // Each call once while the token is idle: what it reads first is read then.
    const std::string cipher = "0 " + OracleAes(Message(64));
    ASSERT_EQ(other.Ask("aes"), cipher);
    ASSERT_EQ(other.Ask("digest"), "0 32");
    ASSERT_EQ(other.Ask("info"), "0 " + serial);
    ASSERT_EQ(other.Ask("slotinfo"), "0 1");

    // The holder does not press the button until told.
    const bool waiting = StartSignature(pair);

    // Each answers long before the library's own bound on the button wait,
    // and while the token still waits.
    if (waiting) {
        const std::pair<std::string, std::string> calls[] = {
            {"aes", cipher}, {"digest", "0 32"}, {"info", "0 " + serial}, {"slotinfo", "0 1"}};
        for (const auto& c : calls) {
            EXPECT_EQ(other.Ask(c.first, 10000), c.second) << c.first;
            EXPECT_TRUE(AwaitingButton()) << c.first << " answered after the button";
        }
    }

    ConfirmSignature();
    // The other process goes on as before once the token is free.
    EXPECT_EQ(other.Ask("aes"), cipher);
}

// While the signer's process holds the slot waiting for a button that is
// never pressed, another process of the same user that must reach the token
// (a random number, a login, a first token information) hears of a busy
// device when the bound of the wait has passed, not when the holder lets go;
// the token stays listed, and is used as before once the button is pressed.
TEST_P(HostWork, TokenCallsOfAnotherProcessAnswerBusyWithinTheBoundOfTheButtonWait)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    Worker other;
    signtest::KeyPair pair;
    ASSERT_NO_FATAL_FAILURE(OpenBeside(other, &pair));
    Worker later;  // starts on the library while the token waits

    const bool waiting = StartSignature(pair);
    const std::string busy = enginetest::Hex(CKR_DEVICE_ERROR);
    if (waiting) {
        // Each waits out the bound (10 s) at most once; an answer that came
        // only with the button would find the token no longer waiting.
        const std::pair<std::string, std::string> calls[] = {
            {"random", busy},
            {"login", busy},
            {"firstuse " + std::to_string(slot), "0 " + busy + " 1"},
        };
        for (const auto& c : calls) {
            Worker& w = c.first == "firstuse " + std::to_string(slot) ? later : other;
            EXPECT_EQ(w.Ask(c.first, 60000), c.second) << c.first;
            EXPECT_TRUE(AwaitingButton()) << c.first << " answered after the button";
        }
    }

    ConfirmSignature();
    // The token is the other processes' again: the first user's login and
    // the late process's token information go through.
    EXPECT_EQ(other.Ask("random", 30000), "0");
    EXPECT_EQ(later.Ask("info", 30000), "0 " + serial);
}

// Whether a button wait is marked on the node: a write lock on one byte
// past CDeviceLock::kMarkBase, as seen through a description of the test's own.
bool ButtonWaitMarked(const std::string& node)
{
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = CDeviceLock::kMarkBase;
    const bool asked = fd != -1 && fcntl(fd, F_OFD_GETLK, &fl) == 0;
    if (fd != -1)
        close(fd);
    EXPECT_TRUE(asked) << node;
    return asked && fl.l_type == F_WRLCK && fl.l_start >= CDeviceLock::kMarkBase && fl.l_len == 1;
}

// Why the waiters cannot run here; NULL when they can.
const char* WhyNoWaiters()
{
#if defined(__SANITIZE_THREAD__)
    return "a forked application is not followed under ThreadSanitizer";
#endif
    return geteuid() != 0 ? "another world needs root" : nullptr;
}

// Another session kind (another user's process, which shares only the
// device's lock) keeps the device of a present, listed token past the bound:
// a process's first use of the token answers CKR_DEVICE_ERROR, the token
// stays listed, and once the device is free the same process binds it.
TEST_P(HostWork, AFirstUseOfATokenWhoseDeviceIsHeldIsBusyNotAbsent)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    const std::string node = DeviceNode();
    ASSERT_FALSE(node.empty());
    Worker later;

    devsim::NodeHolder holder(node);
    ASSERT_TRUE(holder.Held()) << "the holder never held " << node;

    EXPECT_EQ(later.Ask("firstuse " + std::to_string(slot), 60000),
              "0 " + enginetest::Hex(CKR_DEVICE_ERROR) + " 1");

    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(later.Ask("info", 30000), "0 " + serial);
}

TEST_P(HostWork, InformationCallsOfAnotherThreadAnswerWhileTheTokenWaitsForItsButton)
{
    const signtest::KeyPair pair = SigningPair();
    ASSERT_NE(pair.prv, 0u);
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(Open(false, &ro), static_cast<CK_RV>(CKR_OK));
    CK_TOKEN_INFO before;
    ASSERT_EQ(_C_GetTokenInfo(slot, &before), static_cast<CK_RV>(CKR_OK));
    // Session keys of the reader's own read/write session: AES, and an RSA
    // pair the host generates.
    CK_SESSION_HANDLE work = 0;
    ASSERT_EQ(Open(true, &work), static_cast<CK_RV>(CKR_OK));
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(CreateSessionAes(work, &aes), static_cast<CK_RV>(CKR_OK));
    const signtest::KeyPair sessionRsa = SessionRsaPair(work);
    ASSERT_NE(sessionRsa.prv, 0u);
    Bytes block = Message(128);
    block[0] = 0;  // below the modulus
    // The same signature, verified, as while the token is idle.
    const std::string rsaSignature = SessionRsaSignature(work, sessionRsa, block);
    ASSERT_EQ(rsaSignature.compare(0, 4, "0 0 "), 0) << rsaSignature;

    const bool waiting = StartSignature(pair);
    CK_SESSION_HANDLE fresh = 0;

    // Each call of the reader answers while the token still waits; one that
    // waited for the signer would end only after the button.
    struct Read {
        const char* name;
        std::function<std::string()> call;
        std::string expected;
    };
    const Read reads[] = {
        {"token info",
         [&] {
             CK_TOKEN_INFO info;
             const CK_RV rv = _C_GetTokenInfo(slot, &info);
             return enginetest::Hex(rv) + " " + enginetest::Field(info.serialNumber, 16) + " " +
                    std::to_string(info.ulSessionCount) + " " +
                    std::to_string(info.flags == before.flags);
         },
         "0 " + serial + " 3 1"},
        {"session info of the signing session", [&] { return SessionState(rw); },
         "0 " + std::to_string(CKS_RW_USER_FUNCTIONS)},
        {"session info of another session", [&] { return SessionState(ro); },
         "0 " + std::to_string(CKS_RO_USER_FUNCTIONS)},
        {"slot info", [&] { return SlotInfoAnswer(slot); }, "0 1"},
        {"digest", [&] { return DigestAnswer(work); }, "0 32"},
        {"session-key AES", [&] { return AesAnswer(work, aes); }, "0 " + OracleAes(Message(64))},
        {"session-key RSA signature", [&] { return SessionRsaSignature(work, sessionRsa, block); },
         rsaSignature},
        {"a new session", [&] { return enginetest::Hex(Open(false, &fresh)); }, "0"},
    };
    std::vector<std::future<std::string>> answers;
    if (waiting) {
        for (const Read& r : reads) {
            answers.push_back(std::async(std::launch::async, r.call));
            const bool answered =
                answers.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            EXPECT_TRUE(answered) << r.name << " waited for the signature";
            EXPECT_TRUE(AwaitingButton()) << r.name << " answered after the button";
            if (!answered)
                break;
        }
    }

    ConfirmSignature();
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].get(), reads[i].expected) << reads[i].name;
    if (fresh) {
        EXPECT_EQ(_C_CloseSession(fresh), static_cast<CK_RV>(CKR_OK));
    }
}

// Whether another thread of this process holds the slot.
bool HeldByAnotherThread(CSlot* slot)
{
    bool busy = false;
    if (slot->TryLockLocal(&busy) == CKR_OK)
        slot->Unlock();
    return busy;
}

// A thread that holds the slot while it waits for another process of this
// user (its transaction) or for the device (held by another user) parks:
// another thread's session-key work answers while that wait still goes on,
// and the waiting call goes through once the other lets go.
TEST_P(HostWork, HostWorkAnswersBesideAHolderWaitingForAnotherProcessOrTheDevice)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    const std::string node = DeviceNode();
    ASSERT_FALSE(node.empty());
    CSlot* own = GetHVCSP11Env()->GetSlotManager()->GetSlot(slot);
    CK_SESSION_HANDLE work = 0;
    ASSERT_EQ(Open(true, &work), static_cast<CK_RV>(CKR_OK));
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(CreateSessionAes(work, &aes), static_cast<CK_RV>(CKR_OK));
    const std::string cipher = "0 " + OracleAes(Message(64));
    Worker other;
    ASSERT_EQ(other.Ask("open " + serial, 60000), "0");

    struct Hold {
        const char* name;
        std::function<std::function<void()>()> take;  // takes the hold; what lets it go
    };
    const Hold holds[] = {
        {"another process of this user",
         [&]() -> std::function<void()> {
             EXPECT_EQ(other.Ask("begin", 30000), "0");
             return [&] { EXPECT_EQ(other.Ask("end", 30000), "0"); };
         }},
        {"the device, held by another user",
         [&]() -> std::function<void()> {
             auto holder = std::make_shared<devsim::NodeHolder>(node);
             EXPECT_TRUE(holder->Held()) << "the holder never held " << node;
             return [holder] { EXPECT_EQ(holder->Release(), 0); };
         }},
    };
    for (const Hold& h : holds) {
        const std::function<void()> release = h.take();
        auto waiting = std::async(std::launch::async, [&] {
            CK_BYTE random[16];
            bool asked = false;
            return GenerateRandomOnToken(rw, random, sizeof random, &asked);
        });
        EXPECT_TRUE(devsim::PollUntil([&] { return HeldByAnotherThread(own); }, 30000)) << h.name;
        // A holder that kept the slot while it waits lets this wait out its bound.
        EXPECT_EQ(AesAnswer(work, aes), cipher) << h.name;
        EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << h.name << ": the session-key work waited for the holder";
        release();
        EXPECT_EQ(waiting.get(), static_cast<CK_RV>(CKR_OK)) << h.name;
    }
}

// Calls of running operations whose lock step fails (the device is held by
// another past the bound) end their operations as any failure does: each
// session's next call of the operation finds none, and a new Init starts.
TEST_P(HostWork, ACallWhoseLockStepFailsEndsItsOperation)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked holder is not followed under ThreadSanitizer";
#endif
    ASSERT_NO_FATAL_FAILURE(LogInUser());
    const std::string node = DeviceNode();
    ASSERT_FALSE(node.empty());
    signtest::Pkey rsaKey = signtest::NewRsaKey(1024);
    std::string error;
    const signtest::KeyPair rsa = signtest::ImportRsaPair(rw, rsaKey.get(), "lock-step", &error);
    ASSERT_NE(rsa.prv, 0u) << error;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE decrypts = {CKA_DECRYPT, &yes, 1};
    ASSERT_EQ(_C_SetAttributeValue(rw, rsa.prv, &decrypts, 1), static_cast<CK_RV>(CKR_OK));
    Bytes message = B("to be signed"), signature(128), cipher(128, 1), plain(128);
    CK_MECHANISM rsaSha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};

    struct Case {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE)> init;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
    };
    const auto signInit = [&](CK_SESSION_HANDLE h) { return _C_SignInit(h, &rsaSha, rsa.prv); };
    const auto sign = [&](CK_SESSION_HANDLE h) {
        CK_ULONG len = signature.size();
        return _C_Sign(h, message.data(), message.size(), signature.data(), &len);
    };
    const Case cases[] = {
        {"C_Sign", signInit, sign},
        {"C_SignFinal",
         [&](CK_SESSION_HANDLE h) {
             CK_RV rv = signInit(h);
             return rv != CKR_OK ? rv : _C_SignUpdate(h, message.data(), message.size());
         },
         [&](CK_SESSION_HANDLE h) {
             CK_ULONG len = signature.size();
             return _C_SignFinal(h, signature.data(), &len);
         }},
        {"C_Decrypt", [&](CK_SESSION_HANDLE h) { return _C_DecryptInit(h, &rsaPkcs, rsa.prv); },
         [&](CK_SESSION_HANDLE h) {
             CK_ULONG len = plain.size();
             return _C_Decrypt(h, cipher.data(), cipher.size(), plain.data(), &len);
         }},
    };
    std::vector<CK_SESSION_HANDLE> sessions;
    for (const Case& c : cases) {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(Open(true, &h), static_cast<CK_RV>(CKR_OK));
        ASSERT_EQ(c.init(h), static_cast<CK_RV>(CKR_OK)) << c.name;
        sessions.push_back(h);
    }

    // Side by side, so that the calls wait out one bound together.
    devsim::NodeHolder holder(node);
    ASSERT_TRUE(holder.Held()) << "the holder never held " << node;
    std::vector<std::future<CK_RV>> refused;
    for (size_t i = 0; i < sessions.size(); ++i)
        refused.push_back(
            std::async(std::launch::async, [&, i] { return cases[i].call(sessions[i]); }));
    for (size_t i = 0; i < sessions.size(); ++i)
        EXPECT_EQ(refused[i].get(), static_cast<CK_RV>(CKR_DEVICE_ERROR)) << cases[i].name;
    EXPECT_EQ(holder.Release(), 0);

    for (size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(cases[i].call(sessions[i]), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED))
            << cases[i].name << " went on with the failed call's operation";
        EXPECT_EQ(cases[i].init(sessions[i]), static_cast<CK_RV>(CKR_OK)) << cases[i].name;
    }
}

// During a button that is never pressed, the calls that send the token no
// command answer at once, and as when the token is idle, in every caller: a
// thread of the waiting process, another process of the same user, a process
// of another user (when this program may become one). Among them: a session
// RSA private key's decryption and signature with recovery, SKF's SM2 calls
// with the caller's keys, and an SKF session key's cipher (through the slot's
// first session, which in the waiting process is the waiting signature's).
TEST_P(HostWork, CallsThatSendNoCommandAnswerWhileTheTokenWaitsForItsButton)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    const signtest::KeyPair pair = SigningPair();
    ASSERT_NE(pair.prv, 0u);
    // The token's objects the calls find by label: an RSA pair and a private
    // data object.
    signtest::Pkey rsa = signtest::NewRsaKey(1024);
    std::string error;
    ASSERT_NE(signtest::ImportRsaPair(rw, rsa.get(), kViewLabel, &error).prv, 0u) << error;
    enginetest::Tmpl data;
    data.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Raw(CKA_LABEL, B(kViewLabel))
        .Raw(CKA_VALUE, B("private value"));
    CK_OBJECT_HANDLE obj = 0;
    ASSERT_EQ(_C_CreateObject(rw, data.Get(), data.Count(), &obj), static_cast<CK_RV>(CKR_OK));
    // The signature the verifications check, made by OpenSSL with the key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    size_t sigLen = 128;
    g_view.signature.assign(sigLen, 0);
    ASSERT_TRUE(ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_sign(ctx, g_view.signature.data(), &sigLen, kSigned.data(),
                              kSigned.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    CK_SESSION_HANDLE work = 0;
    ASSERT_EQ(Open(true, &work), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(PrepareView(work), static_cast<CK_RV>(CKR_OK));
    Worker other;
    Worker& stranger = *s_stranger;
    ASSERT_EQ(other.Ask("open " + serial, 60000), "0");
    ASSERT_EQ(other.Ask("view", 60000), "0");
    // Another user needs root, as CI runs the tests.
    const bool strangerToo = geteuid() == 0;
    if (strangerToo) {
        ASSERT_TRUE(BecomeAnotherUser(stranger));
        ASSERT_EQ(stranger.Ask("signature " + HexOf(g_view.signature)), "0");
        ASSERT_EQ(stranger.Ask("open " + serial, 60000), "0");
        ASSERT_EQ(stranger.Ask("view", 60000), "0");
    }

    // Each call's answer while the token is idle, in every caller.
    std::vector<std::string> idle;
    for (const char* call : kViewCalls) {
        idle.push_back(ViewCall(call));
        // Recovery signs with token keys only: the session key's refusal is
        // the host's answer.
        const std::string expected =
            std::string(call) == "rsa sign-recover" ? enginetest::Hex(CKR_TEMPLATE_INCONSISTENT)
                                                    : "0";
        ASSERT_EQ(idle.back().compare(0, expected.size() + 1, expected + " ") == 0 ||
                      idle.back() == expected,
                  true)
            << call << ": " << idle.back();
        ASSERT_EQ(other.Ask(std::string("call ") + call, 60000), idle.back()) << call;
        if (strangerToo) {
            ASSERT_EQ(stranger.Ask(std::string("call ") + call, 60000), idle.back()) << call;
        }
    }

    const bool waiting = StartSignature(pair);
    // One that waited for the signer would end only after its bound, with the
    // token still waiting: each must answer while the button is awaited.
    struct Caller {
        const char* name;
        std::function<std::string(const std::string&)> ask;
    };
    const Caller callers[] = {
        {"a thread of the waiting process",
         [](const std::string& call) {
             auto answer = std::async(std::launch::async, [call] { return ViewCall(call); });
             if (answer.wait_for(std::chrono::seconds(8)) != std::future_status::ready) {
                 answer.wait();
                 return std::string("waited");
             }
             return answer.get();
         }},
        {"another process of the same user",
         [&](const std::string& call) { return other.Ask("call " + call, 60000); }},
        {"a process of another user",
         [&](const std::string& call) { return stranger.Ask("call " + call, 60000); }},
    };
    for (const Caller& caller : callers) {
        if (!strangerToo && &caller == &callers[2])
            continue;
        for (size_t i = 0; waiting && i < std::size(kViewCalls); ++i) {
            EXPECT_EQ(caller.ask(kViewCalls[i]), idle[i]) << caller.name << ": " << kViewCalls[i];
            const bool stillWaiting = SignatureWaits();
            EXPECT_TRUE(stillWaiting) << caller.name << ": " << kViewCalls[i]
                                      << " answered after the button";
            if (!stillWaiting)
                break;
        }
    }
    ConfirmSignature();
}

// A process whose view of the token is behind it (another process changed the
// token since it looked) makes and destroys objects of its own session while
// the token waits for a button that is never pressed: they need nothing of the
// token, so they answer as when the token is idle, and while it still waits.
TEST_P(HostWork, SessionObjectsOfAProcessBehindTheTokenAnswerWhileItWaitsForItsButton)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    Worker other;
    signtest::KeyPair pair;
    ASSERT_NO_FATAL_FAILURE(OpenBeside(other, &pair));
    const char* const calls[] = {"create", "destroy"};
    for (const char* call : calls) {
        ASSERT_EQ(other.Ask(std::string("call ") + call, 60000), "0") << call;
    }
    enginetest::Tmpl data;
    data.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Raw(CKA_VALUE, B("news"));
    CK_OBJECT_HANDLE news = 0;
    ASSERT_EQ(_C_CreateObject(rw, data.Get(), data.Count(), &news), static_cast<CK_RV>(CKR_OK));

    const bool waiting = StartSignature(pair);
    for (size_t i = 0; waiting && i < std::size(calls); ++i) {
        EXPECT_EQ(other.Ask(std::string("call ") + calls[i], 60000), "0") << calls[i];
        EXPECT_TRUE(SignatureWaits()) << calls[i] << " answered after the button";
    }
    ConfirmSignature();
    EXPECT_EQ(_C_DestroyObject(rw, news), static_cast<CK_RV>(CKR_OK));
}

// Another thread ends the session whose signature waits for a button that is
// never pressed: C_CloseSession of that very session and C_CloseAllSessions
// answer while the token still waits, the session is gone at once, and the
// signature, once the button wait ends, answers that its session was closed;
// the slot then logs out (its last session went) and serves this process and
// another as before. C_Finalize, which leaves sessions open, answers at once
// too, and the signature then completes.
TEST_P(HostWork, EndingTheWaitingSessionAnswersWhileTheTokenWaitsForItsButton)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    Worker other;
    signtest::KeyPair pair;
    ASSERT_NO_FATAL_FAILURE(OpenBeside(other, &pair));
    struct End {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
        bool closes;  // the session goes with it
    };
    const End ends[] = {
        {"C_CloseSession", [](CK_SESSION_HANDLE h) { return _C_CloseSession(h); }, true},
        {"C_CloseAllSessions", [this](CK_SESSION_HANDLE) { return _C_CloseAllSessions(slot); },
         true},
        {"C_Finalize", [](CK_SESSION_HANDLE) { return _C_Finalize(nullptr); }, false},
    };
    for (const End& e : ends) {
        if (!rw) {
            ASSERT_EQ(Open(true, &rw), static_cast<CK_RV>(CKR_OK)) << e.name;
        }
        CK_SESSION_HANDLE bystander = 0;
        ASSERT_EQ(Open(false, &bystander), static_cast<CK_RV>(CKR_OK)) << e.name;
        ASSERT_NE(SigningPair().prv, 0u) << e.name;
        if (!StartSignature(pair))
            break;
        // Answered while the token still waits: a close that waited for the
        // signature would answer only past its bound, with the session kept.
        EXPECT_EQ(std::async(std::launch::async, e.call, rw).get(), static_cast<CK_RV>(CKR_OK))
            << e.name;
        EXPECT_TRUE(SignatureWaits()) << e.name << " answered after the button";
        CK_SESSION_INFO info;
        const CK_RV gone = e.closes ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
        EXPECT_EQ(_C_GetSessionInfo(rw, &info), gone) << e.name;
        const bool alone = e.name == std::string("C_CloseSession");
        EXPECT_EQ(_C_GetSessionInfo(bystander, &info), alone ? CKR_OK : gone) << e.name;
        // The other application goes on with its host work meanwhile.
        EXPECT_EQ(other.Ask("digest", 10000), "0 32") << e.name;

        ConfirmSignature(e.closes ? CKR_SESSION_CLOSED : CKR_OK);
        if (!e.closes) {
            // Started again; a start of the SKF layer may still count, which
            // this one then leaves as it was.
            const CK_RV again = _C_Initialize(nullptr);
            if (again == CKR_CRYPTOKI_ALREADY_INITIALIZED)
                _C_Finalize(nullptr);
            else
                ASSERT_EQ(again, static_cast<CK_RV>(CKR_OK));
        }
        EXPECT_EQ(other.Ask("random", 30000), "0") << e.name;
        // This process: a session of its own, the login where it was.
        if (e.closes) {
            EXPECT_EQ(_C_CloseSession(bystander), alone ? CKR_OK : gone) << e.name;
            rw = 0;
            ASSERT_EQ(Open(true, &rw), static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(SessionState(rw), "0 " + std::to_string(CKS_RW_PUBLIC_SESSION)) << e.name;
        } else {
            EXPECT_EQ(_C_CloseSession(bystander), static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(SessionState(rw), "0 " + std::to_string(CKS_RW_USER_FUNCTIONS)) << e.name;
        }
        CK_BYTE random[16];
        bool asked = false;
        EXPECT_EQ(GenerateRandomOnToken(rw, random, sizeof random, &asked),
                  static_cast<CK_RV>(CKR_OK))
            << e.name;
    }
}

// (Last in the file: a process of another world that binds the token leaves
// this process's login and view of the token to be taken up again, which the
// tests above do not expect.)
// While the token waits for a button that is never pressed, the wait is
// marked on the device node. A process whose token call waited out the bound
// answers its next one busy too, and both calls answer while the token still
// waits; once the holder presses, the mark is gone and each uses the token.
TEST_P(HostWork, AProcessToldOfAButtonWaitUsesTheTokenOnceTheWaitEnds)
{
    if (const char* why = WhyNoWaiters())
        GTEST_SKIP() << why;
    const std::string node = DeviceNode();
    ASSERT_FALSE(node.empty());
    const std::string busy = enginetest::Hex(CKR_DEVICE_ERROR);
    std::unique_ptr<Worker> own[std::size(kWaiters)];
    std::vector<Worker*> workers;
    signtest::KeyPair pair;
    for (size_t i = 0; i < std::size(kWaiters); ++i) {
        own[i] = OpenWaiter(kWaiters[i]);
        ASSERT_TRUE(own[i]);
        workers.push_back(own[i].get());
    }
    pair = SigningPair();
    ASSERT_NE(pair.prv, 0u);
    EXPECT_FALSE(ButtonWaitMarked(node)) << "marked before any button wait";

    const bool waiting = StartSignature(pair);
    // The token waits once it took the command; the signer marks the wait
    // right after, before its first poll.
    EXPECT_TRUE(devsim::PollUntil([&] { return ButtonWaitMarked(node); }, 30000))
        << "the button wait is not marked on the node";
    for (size_t i = 0; waiting && i < std::size(kWaiters); ++i) {
        EXPECT_EQ(workers[i]->Ask("random", 60000), busy) << kWaiters[i].name << ": first call";
        EXPECT_EQ(workers[i]->Ask("random", 60000), busy) << kWaiters[i].name << ": next call";
        EXPECT_TRUE(AwaitingButton()) << kWaiters[i].name << " answered after the button";
    }

    ConfirmSignature();
    EXPECT_FALSE(ButtonWaitMarked(node)) << "the mark outlived the button wait";
    for (size_t i = 0; i < std::size(kWaiters); ++i)
        EXPECT_EQ(workers[i]->Ask("random", 30000), "0") << kWaiters[i].name;
}

// A process whose token call waited out the bound while a button wait was
// marked answers its next token calls busy at once while that mark stays,
// and uses the token again once it goes (its holder gone). Stand-ins play
// the holder, so that the device is let go while the mark stays: a call that
// waited for the device again, or only tried it, would get the token then.
// The holder keeps the user's process mutex for another process of the same
// user (a transaction of a third process), the device lock alone for a
// process of another world.
TEST_P(HostWork, ACallAfterOneThatWaitedOutAButtonWaitAnswersBusyAtOnceWhileItIsMarked)
{
    if (const char* why = WhyNoWaiters())
        GTEST_SKIP() << why;
    const std::string node = DeviceNode();
    ASSERT_FALSE(node.empty());
    const std::string busy = enginetest::Hex(CKR_DEVICE_ERROR);
    Worker transaction;
    ASSERT_EQ(transaction.Ask("open " + serial, 60000), "0");
    for (size_t i = 0; i < std::size(kWaiters); ++i) {
        const Waiter& waiter = kWaiters[i];
        const std::unique_ptr<Worker> own = OpenWaiter(waiter);
        ASSERT_TRUE(own);
        Worker& w = *own;
        ASSERT_EQ(w.Ask("random", 30000), "0") << waiter.name;

        auto mark = std::make_unique<devsim::NodeHolder>(node, CDeviceLock::kMarkBase + 4242 + i, 1);
        ASSERT_TRUE(mark->Held()) << waiter.name;
        std::unique_ptr<devsim::NodeHolder> device;
        if (waiter.apart) {
            device = std::make_unique<devsim::NodeHolder>(node, 0, 1);
            ASSERT_TRUE(device->Held()) << waiter.name;
        } else {
            ASSERT_EQ(transaction.Ask("begin", 30000), "0");
        }
        EXPECT_EQ(w.Ask("random", 60000), busy) << waiter.name << " waited out the bound";
        if (device)
            EXPECT_EQ(device->Release(), 0);
        else
            EXPECT_EQ(transaction.Ask("end", 30000), "0");

        // Only the mark says that the wait goes on.
        EXPECT_EQ(w.Ask("random", 60000), busy)
            << waiter.name << ": the next call went for the device again";
        EXPECT_EQ(w.Ask("random", 60000), busy) << waiter.name << ": a third call";
        EXPECT_EQ(mark->Release(), 0);
        EXPECT_EQ(w.Ask("random", 30000), "0") << waiter.name << " after the wait ended";
    }
}

// Only the display token has a button.
INSTANTIATE_TEST_SUITE_P(Display, HostWork, ::testing::Values("35"));

}  // namespace
