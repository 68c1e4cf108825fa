// EC_KEY is deprecated in OpenSSL 3 but remains the interface of the engine.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "SM2DSA.h"

#include <mutex>

#include <openssl/asn1t.h>
#include <openssl/err.h>

#include "SM2EngineData.h"
#include "thread_mutex.h"
#include "host_openssl.h"

using sm2_engine::BnPtr;
using sm2_engine::CtxPtr;
using sm2_engine::PointPtr;

// Encodes SM2DSA_SIG as SEQUENCE { r INTEGER, s INTEGER }. CBIGNUM fields are cleared when freed,
// and IMPLEMENT_ASN1_FUNCTIONS provides SM2DSA_SIG_new, SM2DSA_SIG_free, i2d_SM2DSA_SIG and
// d2i_SM2DSA_SIG.
ASN1_SEQUENCE(SM2DSA_SIG) = {ASN1_SIMPLE(SM2DSA_SIG, r, CBIGNUM),
                             ASN1_SIMPLE(SM2DSA_SIG, s, CBIGNUM)} ASN1_SEQUENCE_END(SM2DSA_SIG)

    IMPLEMENT_ASN1_FUNCTIONS(SM2DSA_SIG)

        namespace
{
    // Function names passed along with each error this file queues.
    const char kFnNewData[] = "SM2DSA_DATA_NEW_METHOD";
    const char kFnSign[] = "SM2DSA_do_sign";
    const char kFnVerify[] = "SM2DSA_do_verify";
    const char kFnSetup[] = "SM2DSA_sign_setup";

    // Reason codes are packed with library 0, and ERR_load_strings applies ERR_LIB_SM2DSA when
    // ERR_load_SM2DSA_strings loads them. The {0, nullptr} entry ends the table.
    ERR_STRING_DATA g_reasons[] = {
        {ERR_PACK(0, 0, SM2DSA_R_BAD_SIGNATURE), "bad signature"},
        {ERR_PACK(0, 0, SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE), "data too large for key size"},
        {ERR_PACK(0, 0, SM2DSA_R_ERR_EC_LIB), "err ec lib"},
        {ERR_PACK(0, 0, SM2DSA_R_MISSING_PARAMETERS), "missing parameters"},
        {ERR_PACK(0, 0, SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED),
         "random number generation failed"},
        {ERR_PACK(0, 0, SM2DSA_R_SIGNATURE_MALLOC_FAILED), "signature malloc failed"},
        {ERR_PACK(0, 0, SM2DSA_R_NEED_NEW_SETUP_VALUES), "need new setup values"},
        {0, nullptr},
    };

#define DSA_ERROR(func, reason) SM2_ENGINE_ERROR(ERR_LIB_SM2DSA, (func), (reason))

    // Declared ahead so kBuiltinMethod can name these functions before their definitions.
    SM2DSA_SIG* SM2DSA_do_sign(const unsigned char* dgst, int dgstLen, const BIGNUM* inK,
                               const BIGNUM* inR, EC_KEY* eckey);
    int SM2DSA_sign_setup(EC_KEY * eckey, BN_CTX * ctxIn, BIGNUM * *kp, BIGNUM * *rp);
    int SM2DSA_do_verify(const unsigned char* dgst, int dgstLen, const SM2DSA_SIG* sig,
                         EC_KEY* eckey);

    // The order follows SM2DSA_METHOD: name, sign, setup, verify, then flags 0 and no app_data.
    const SM2DSA_METHOD kBuiltinMethod = {
        "GUOMI SM2DSA method", SM2DSA_do_sign, SM2DSA_sign_setup, SM2DSA_do_verify, 0, nullptr,
    };

    // Made at the first use, kept as long as the process: keys may be freed
    // during exit.
    ForkSafeOnce g_engineMade;
    sm2_engine::Engine* g_engine = nullptr;

    // Every exported function below reaches the engine through here. g_engineMade.Run wraps the
    // engine's creation, and the engine is never deleted.
    sm2_engine::Engine& DsaEngine()
    {
        g_engineMade.Run([] {
            g_engine = new sm2_engine::Engine(ERR_LIB_SM2DSA, kFnNewData, &kBuiltinMethod,
                                              kBuiltinMethod.flags);
        });
        return *g_engine;
    }

    // May return null; callers turn that into their own failure value (null, 0 or -1).
    const SM2DSA_METHOD* KeyMethod(EC_KEY * eckey)
    {
        return static_cast<const SM2DSA_METHOD*>(DsaEngine().Method(eckey));
    }

    // k in [1, n), r = x([k]G) mod n, r != 0.
    int SM2DSA_sign_setup(EC_KEY * eckey, BN_CTX * ctxIn, BIGNUM * *kp, BIGNUM * *rp)
    {
        const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
        if (!group || !kp || !rp) {
            DSA_ERROR(kFnSetup, ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        // A caller's ctx is borrowed; without one, a context is made here and freed on return.
        CtxPtr ownCtx(ctxIn ? nullptr : BN_CTX_new());
        BN_CTX* ctx = ctxIn ? ctxIn : ownCtx.get();
        BnPtr k(BN_new()), r(BN_new()), x(BN_new());
        PointPtr point(EC_POINT_new(group));
        const BIGNUM* order = EC_GROUP_get0_order(group);
        if (!ctx || !k || !r || !x || !point) {
            DSA_ERROR(kFnSetup, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        if (!order || BN_is_zero(order)) {
            DSA_ERROR(kFnSetup, ERR_R_EC_LIB);
            return 0;
        }
        // k is secret, so it is flagged for constant-time arithmetic.
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        do {
            // BN_priv_rand_range draws from [0, n), so rejecting zero alone keeps k in [1, n).
            do {
                if (!BN_priv_rand_range(k.get(), order)) {
                    DSA_ERROR(kFnSetup, SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED);
                    return 0;
                }
            } while (BN_is_zero(k.get()));
            // Computes [k]G only (the other point and its scalar are null) and keeps the x
            // coordinate.
            if (!EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx) ||
                !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx)) {
                DSA_ERROR(kFnSetup, ERR_R_EC_LIB);
                return 0;
            }
            if (!BN_nnmod(r.get(), x.get(), order, ctx)) {
                DSA_ERROR(kFnSetup, ERR_R_BN_LIB);
                return 0;
            }
        } while (BN_is_zero(r.get()));
        // The old values in *kp and *rp are cleared and freed only on success; on any failure they
        // are left as they were. Pointers to null are accepted.
        BN_clear_free(*kp);
        BN_clear_free(*rp);
        *kp = k.release();
        *rp = r.release();
        return 1;
    }

    // r = (e + x1) mod n, s = (1 + d)^-1 (k - r d) mod n.
    SM2DSA_SIG* SM2DSA_do_sign(const unsigned char* dgst, int dgstLen, const BIGNUM* inK,
                               const BIGNUM* inR, EC_KEY* eckey)
    {
        const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
        const BIGNUM* d = eckey ? EC_KEY_get0_private_key(eckey) : nullptr;
        // Needs a private key and the engine's data for this key. A null digest is allowed only
        // with length 0, which makes e = 0.
        if (!group || !d || !DsaEngine().Data(eckey) || dgstLen < 0 || (!dgst && dgstLen > 0)) {
            DSA_ERROR(kFnSign, ERR_R_PASSED_NULL_PARAMETER);
            return nullptr;
        }
        const BIGNUM* order = EC_GROUP_get0_order(group);
        if (!order || BN_is_zero(order)) {
            DSA_ERROR(kFnSign, ERR_R_EC_LIB);
            return nullptr;
        }
        // The digest may have at most as many bytes as n: for a 256-bit order, that is 32 bytes.
        if (dgstLen > BN_num_bytes(order)) {
            DSA_ERROR(kFnSign, SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
            return nullptr;
        }
        CtxPtr ctx(BN_CTX_new());
        BnPtr e(BN_new()), dInv(BN_new()), tmp(BN_new()), k, x1;
        // The checks below require SM2DSA_SIG_new to have allocated both r and s, since the loop
        // writes into them.
        std::unique_ptr<SM2DSA_SIG, void (*)(SM2DSA_SIG*)> sig(SM2DSA_SIG_new(), SM2DSA_SIG_free);
        if (!ctx || !e || !dInv || !tmp || !sig || !sig->r || !sig->s) {
            DSA_ERROR(kFnSign, ERR_R_MALLOC_FAILURE);
            return nullptr;
        }
        // (1 + d)^-1 stays the same for every attempt.
        BN_set_flags(dInv.get(), BN_FLG_CONSTTIME);
        // If d = n - 1, then d + 1 is 0 mod n and has no inverse, so signing stops here with a BN
        // error.
        if (!BN_bin2bn(dgst, dgstLen, e.get()) || !BN_copy(dInv.get(), d) ||
            !BN_add_word(dInv.get(), 1) ||
            !BN_mod_inverse(dInv.get(), dInv.get(), order, ctx.get())) {
            DSA_ERROR(kFnSign, ERR_R_BN_LIB);
            return nullptr;
        }
        // Both k and r must be given for them to be used; if only one is, fresh values come from
        // SM2DSA_sign_setup. Given values get one attempt, while fresh ones are redrawn until r, r
        // + k and s are all nonzero.
        const bool given = inK && inR;
        for (;;) {
            if (given) {
                k.reset(BN_dup(inK));
                // The given r plays the role of x1, because SM2DSA_sign_setup returns x([k]G) mod
                // n in that slot.
                x1.reset(BN_dup(inR));
                if (!k || !x1) {
                    DSA_ERROR(kFnSign, ERR_R_MALLOC_FAILURE);
                    return nullptr;
                }
            } else {
                BIGNUM* kk = nullptr;
                BIGNUM* rr = nullptr;
                if (!SM2DSA_sign_setup(eckey, ctx.get(), &kk, &rr))
                    return nullptr;
                k.reset(kk);
                x1.reset(rr);
            }
            if (!BN_mod_add(sig->r, e.get(), x1.get(), order, ctx.get()) ||
                !BN_mod_add(tmp.get(), sig->r, k.get(), order, ctx.get())) {
                DSA_ERROR(kFnSign, ERR_R_BN_LIB);
                return nullptr;
            }
            // r = 0 or r + k = n make a signature no verifier accepts.
            bool retry = BN_is_zero(sig->r) || BN_is_zero(tmp.get());
            if (!retry) {
                // Worked example with n = 7, d = 2 (so dInv = 3^-1 = 5), e = 3, x1 = 2, k = 4: r =
                // 5, r + k = 2, r d = 3, k - r d = 1, and s = 5 * 1 = 5.
                if (!BN_mod_mul(tmp.get(), sig->r, d, order, ctx.get()) ||
                    !BN_mod_sub(tmp.get(), k.get(), tmp.get(), order, ctx.get()) ||
                    !BN_mod_mul(sig->s, dInv.get(), tmp.get(), order, ctx.get())) {
                    DSA_ERROR(kFnSign, ERR_R_BN_LIB);
                    return nullptr;
                }
                retry = BN_is_zero(sig->s);
            }
            if (!retry)
                return sig.release();
            // Retrying with the same k and r would give the same result, so the caller must fetch
            // new ones through SM2DSA_setup.
            if (given) {
                DSA_ERROR(kFnSign, SM2DSA_R_NEED_NEW_SETUP_VALUES);
                return nullptr;
            }
        }
    }

    // t = (r + s) mod n, (x1, y1) = [s]G + [t]P, valid when (e + x1) mod n = r.
    int SM2DSA_do_verify(const unsigned char* dgst, int dgstLen, const SM2DSA_SIG* sig,
                         EC_KEY* eckey)
    {
        const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
        const EC_POINT* pub = eckey ? EC_KEY_get0_public_key(eckey) : nullptr;
        // Missing inputs are an error (-1), not an invalid signature.
        if (!group || !pub || !sig || !sig->r || !sig->s || dgstLen < 0 || (!dgst && dgstLen > 0)) {
            DSA_ERROR(kFnVerify, SM2DSA_R_MISSING_PARAMETERS);
            return -1;
        }
        const BIGNUM* order = EC_GROUP_get0_order(group);
        if (!order || BN_is_zero(order)) {
            DSA_ERROR(kFnVerify, ERR_R_EC_LIB);
            return -1;
        }
        // An r or s outside [1, n) makes the signature invalid (0) before any point arithmetic.
        for (const BIGNUM* v : {sig->r, sig->s}) {
            if (BN_is_zero(v) || BN_is_negative(v) || BN_ucmp(v, order) >= 0) {
                DSA_ERROR(kFnVerify, SM2DSA_R_BAD_SIGNATURE);
                return 0;
            }
        }
        CtxPtr ctx(BN_CTX_new());
        BnPtr e(BN_new()), t(BN_new()), x1(BN_new());
        PointPtr point(EC_POINT_new(group));
        if (!ctx || !e || !t || !x1 || !point) {
            DSA_ERROR(kFnVerify, ERR_R_MALLOC_FAILURE);
            return -1;
        }
        if (!BN_bin2bn(dgst, dgstLen, e.get()) ||
            !BN_mod_add(t.get(), sig->r, sig->s, order, ctx.get())) {
            DSA_ERROR(kFnVerify, ERR_R_BN_LIB);
            return -1;
        }
        // t = 0 returns -1 with no error queued.
        if (BN_is_zero(t.get()))
            return -1;
        // A single call computes [s]G + [t]P, with the generator's scalar first.
        if (!EC_POINT_mul(group, point.get(), sig->s, pub, t.get(), ctx.get()) ||
            !EC_POINT_get_affine_coordinates(group, point.get(), x1.get(), nullptr, ctx.get())) {
            DSA_ERROR(kFnVerify, ERR_R_EC_LIB);
            return -1;
        }
        if (!BN_mod_add(x1.get(), e.get(), x1.get(), order, ctx.get())) {
            DSA_ERROR(kFnVerify, ERR_R_BN_LIB);
            return -1;
        }
        // Both sides are reduced mod n (r was checked to be below n), so a plain comparison
        // decides.
        return BN_ucmp(x1.get(), sig->r) == 0 ? 1 : 0;
    }

}  // namespace

// Callers may copy this table to build their own method around the built-in functions.
const SM2DSA_METHOD* SM2DSA_builtin_method(void) { return &kBuiltinMethod; }

void SM2DSA_set_default_method(const SM2DSA_METHOD* meth)
{
    // A null meth passes flags 0 along with it.
    DsaEngine().SetDefaultMethod(meth, meth ? meth->flags : 0);
}

int SM2DSA_set_method(EC_KEY* eckey, const SM2DSA_METHOD* meth)
{
    return DsaEngine().SetMethod(eckey, meth);
}

SM2DSA_SIG* SM2DSA_sign_digest(const unsigned char* dgst, int dgstLen, EC_KEY* eckey)
{
    return SM2DSA_sign_digest_ex(dgst, dgstLen, nullptr, nullptr, eckey);
}

SM2DSA_SIG* SM2DSA_sign_digest_ex(const unsigned char* dgst, int dgstLen, const BIGNUM* k,
                                  const BIGNUM* r, EC_KEY* eckey)
{
    // Each exported call that runs a method holds a HostDrawScope for its whole length.
    const HostDrawScope drawing;
    const SM2DSA_METHOD* meth = KeyMethod(eckey);
    return meth ? meth->sm2dsa_do_sign(dgst, dgstLen, k, r, eckey) : nullptr;
}

int SM2DSA_sign_der(int type, const unsigned char* dgst, int dgstLen, unsigned char* sig,
                    unsigned int* sigLen, EC_KEY* eckey)
{
    return SM2DSA_sign_der_ex(type, dgst, dgstLen, sig, sigLen, nullptr, nullptr, eckey);
}

int SM2DSA_sign_der_ex(int, const unsigned char* dgst, int dgstLen, unsigned char* sig,
                       unsigned int* sigLen, const BIGNUM* k, const BIGNUM* r, EC_KEY* eckey)
{
    // From here on, *sigLen is 0 on every failure.
    if (!sigLen)
        return 0;
    *sigLen = 0;
    if (!sig)
        return 0;
    SM2DSA_SIG* s = SM2DSA_sign_digest_ex(dgst, dgstLen, k, r, eckey);
    if (!s)
        return 0;
    // i2d_SM2DSA_SIG writes at sig and advances only this function's copy of the pointer.
    const int len = i2d_SM2DSA_SIG(s, &sig);
    SM2DSA_SIG_free(s);
    if (len <= 0)
        return 0;
    *sigLen = static_cast<unsigned int>(len);
    return 1;
}

int SM2DSA_setup(EC_KEY* eckey, BN_CTX* ctx, BIGNUM** k, BIGNUM** r)
{
    const HostDrawScope drawing;
    const SM2DSA_METHOD* meth = KeyMethod(eckey);
    return meth ? meth->sm2dsa_sign_setup(eckey, ctx, k, r) : 0;
}

int SM2DSA_verify_digest(const unsigned char* dgst, int dgstLen, const SM2DSA_SIG* sig,
                         EC_KEY* eckey)
{
    const HostDrawScope drawing;
    const SM2DSA_METHOD* meth = KeyMethod(eckey);
    return meth ? meth->sm2dsa_do_verify(dgst, dgstLen, sig, eckey) : -1;
}

int SM2DSA_verify_der(int, const unsigned char* dgst, int dgstLen, const unsigned char* sig,
                      int sigLen, EC_KEY* eckey)
{
    // d2i advances the pointer it is given, so a copy is passed. Undecodable DER gives -1 rather
    // than 0.
    const unsigned char* p = sig;
    SM2DSA_SIG* s = sig ? d2i_SM2DSA_SIG(nullptr, &p, sigLen) : nullptr;
    if (!s)
        return -1;
    const int ret = SM2DSA_verify_digest(dgst, dgstLen, s, eckey);
    SM2DSA_SIG_free(s);
    return ret;
}

int SM2DSA_size(const EC_KEY* eckey)
{
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    const BIGNUM* order = group ? EC_GROUP_get0_order(group) : nullptr;
    if (!order || BN_is_zero(order))
        return 0;
    // An INTEGER of all-FF bytes needs a leading zero byte.
    const int bytes = (BN_num_bits(order) + 7) / 8;
    // For a 256-bit order: 32 bytes, so each INTEGER takes 1 + 1 + 33 = 35 bytes, the two together
    // 70, and the SEQUENCE 1 + 1 + 70 = 72.
    const int integer = ASN1_object_size(0, bytes + 1, V_ASN1_INTEGER);
    return ASN1_object_size(1, 2 * integer, V_ASN1_SEQUENCE);
}

int SM2DSA_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                            CRYPTO_EX_free* freeFunc)
{
    // The engine keeps the extra data slots, per key.
    return DsaEngine().NewExIndex(argl, argp, newFunc, dupFunc, freeFunc);
}

int SM2DSA_set_ex_data(EC_KEY* eckey, int idx, void* arg)
{
    return DsaEngine().SetExData(eckey, idx, arg);
}

void* SM2DSA_get_ex_data(EC_KEY* eckey, int idx) { return DsaEngine().GetExData(eckey, idx); }

void ERR_load_SM2DSA_strings(void)
{
    static std::once_flag once;
    // call_once makes repeated or concurrent calls load the table only once.
    std::call_once(once, [] { ERR_load_strings(ERR_LIB_SM2DSA, g_reasons); });
}
