// EC_KEY is deprecated in OpenSSL 3 but remains the interface of the engine.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "SM2KEP.h"

#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/err.h>

#include "SM2EngineData.h"
#include "thread_mutex.h"
#include "host_openssl.h"

using sm2_engine::BnPtr;
using sm2_engine::CtxPtr;
using sm2_engine::PointPtr;

namespace {

// These are the function texts passed to RaiseError; each names the entry point that failed in the
// queued error.
const char kFnCompute[] = "SM2KEP_compute_key";
const char kFnNewData[] = "SM2KEP_DATA_NEW_METHOD";
const char kFnEphemeral[] = "SM2KEP_ephemeral_key";

// Codes are packed with library 0, and ERR_load_strings adds ERR_LIB_SM2KEP to each one when
// loading. The zero entry ends the table.
ERR_STRING_DATA g_reasons[] = {
    {ERR_PACK(0, 0, SM2KEP_R_NO_PRIVATE_VALUE), "no private value"},
    {ERR_PACK(0, 0, SM2KEP_R_POINT_ARITHMETIC_FAILURE), "point arithmetic failure"},
    {ERR_PACK(0, 0, SM2KEP_R_KDF_FAILED), "KDF failed"},
    {0, nullptr},
};

#define KEP_ERROR(func, reason) SM2_ENGINE_ERROR(ERR_LIB_SM2KEP, (func), (reason))

int SM2KEP_ephemeral_key(EC_KEY* eckey, EC_POINT** R, BIGNUM** t);
int SM2KEP_compute_key(void* out, size_t outLen, const EC_POINT* peerPub, const EC_POINT* peerR,
                       EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf);

// The flags are 0, so data made before any SetDefaultMethod call carries flags 0.
const SM2KEP_METHOD kBuiltinMethod = {
    "GUOMI SM2KEP method", SM2KEP_ephemeral_key, SM2KEP_compute_key, 0, nullptr,
};

// Made at the first use, kept as long as the process: keys may be freed
// during exit.
ForkSafeOnce g_engineMade;
sm2_engine::Engine* g_engine = nullptr;

sm2_engine::Engine& KepEngine()
{
    // Every entry point comes through here, so the engine's ex-data index is registered before any
    // key data is made.
    g_engineMade.Run([] {
        g_engine = new sm2_engine::Engine(ERR_LIB_SM2KEP, kFnNewData, &kBuiltinMethod,
                                          kBuiltinMethod.flags);
    });
    return *g_engine;
}

sm2_engine::KeyData* SM2KEP_get_data(EC_KEY* eckey) { return KepEngine().Data(eckey); }

// Returns null when the key is null or its data cannot be made. The dispatchers then return 0 or
// -1.
const SM2KEP_METHOD* KeyMethod(EC_KEY* eckey)
{
    sm2_engine::KeyData* data = SM2KEP_get_data(eckey);
    return data ? static_cast<const SM2KEP_METHOD*>(data->meth) : nullptr;
}

// x̄ = 2^w + (x mod 2^w) with w = 127: keep the low 128 bits, set bit 127.
bool XBar(BIGNUM* x)
{
    if (BN_num_bits(x) > 128 && !BN_mask_bits(x, 128))
        return false;
    return BN_set_bit(x, 127) == 1;
}

// R = [r]G with r in [1, n); t = (d + x̄1 r) mod n.
int SM2KEP_ephemeral_key(EC_KEY* eckey, EC_POINT** R, BIGNUM** t)
{
    const HostDrawScope drawing;
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    if (!group || !R || !t) {
        KEP_ERROR(kFnEphemeral, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const BIGNUM* d = EC_KEY_get0_private_key(eckey);
    if (!d) {
        KEP_ERROR(kFnEphemeral, SM2KEP_R_NO_PRIVATE_VALUE);
        return 0;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    CtxPtr ctx(BN_CTX_new());
    BnPtr r(BN_new()), x(BN_new()), tt(BN_new());
    PointPtr point(EC_POINT_new(group));
    if (!ctx || !r || !x || !tt || !point) {
        KEP_ERROR(kFnEphemeral, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    if (!order || BN_is_zero(order)) {
        KEP_ERROR(kFnEphemeral, ERR_R_EC_LIB);
        return 0;
    }
    // r is secret, so it is marked for constant-time handling in the BN and EC routines.
    BN_set_flags(r.get(), BN_FLG_CONSTTIME);
    // BN_priv_rand_range returns a value in [0, n). Redrawing on zero leaves r in [1, n).
    do {
        if (!BN_priv_rand_range(r.get(), order)) {
            KEP_ERROR(kFnEphemeral, ERR_R_BN_LIB);
            return 0;
        }
    } while (BN_is_zero(r.get()));
    if (!EC_POINT_mul(group, point.get(), r.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get())) {
        KEP_ERROR(kFnEphemeral, SM2KEP_R_POINT_ARITHMETIC_FAILURE);
        return 0;
    }
    // x̄1 is taken from the x coordinate of the R just computed. tt becomes x̄1·r mod n, then d +
    // tt mod n.
    if (!XBar(x.get()) || !BN_mod_mul(tt.get(), x.get(), r.get(), order, ctx.get()) ||
        !BN_mod_add(tt.get(), d, tt.get(), order, ctx.get())) {
        KEP_ERROR(kFnEphemeral, ERR_R_BN_LIB);
        return 0;
    }
    // *R and *t are freed and replaced only on success, so callers pass null or objects they own.
    // On failure both are left as they were.
    EC_POINT_clear_free(*R);
    BN_clear_free(*t);
    *R = point.release();
    *t = tt.release();
    return 1;
}

// V = [h t mod n](P + [x̄2] R_peer); x of V through the KDF or copied.
int SM2KEP_compute_key(void* out, size_t outLen, const EC_POINT* peerPub, const EC_POINT* peerR,
                       EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf)
{
    const HostDrawScope drawing;
    // The byte count is returned as an int, so larger lengths are refused up front.
    if (outLen > INT_MAX) {
        KEP_ERROR(kFnCompute, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    // out may be null only when outLen is 0.
    if (!group || !peerR || !peerPub || !t || (!out && outLen > 0)) {
        KEP_ERROR(kFnCompute, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (!EC_KEY_get0_private_key(eckey)) {
        KEP_ERROR(kFnCompute, SM2KEP_R_NO_PRIVATE_VALUE);
        return -1;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group);
    CtxPtr ctx(BN_CTX_new());
    BnPtr x(BN_new()), ht(BN_new());
    PointPtr sum(EC_POINT_new(group)), v(EC_POINT_new(group));
    if (!ctx || !x || !ht || !sum || !v) {
        KEP_ERROR(kFnCompute, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    if (!order || !cofactor) {
        KEP_ERROR(kFnCompute, ERR_R_EC_LIB);
        return -1;
    }
    if (!EC_POINT_get_affine_coordinates(group, peerR, x.get(), nullptr, ctx.get())) {
        KEP_ERROR(kFnCompute, SM2KEP_R_POINT_ARITHMETIC_FAILURE);
        return -1;
    }
    // x now holds x̄2 of the peer's R. ht is h·t mod n, with h the group's cofactor.
    if (!XBar(x.get()) || !BN_mod_mul(ht.get(), cofactor, t, order, ctx.get())) {
        KEP_ERROR(kFnCompute, ERR_R_BN_LIB);
        return -1;
    }
    // First sum = [x̄2]R_peer, then sum = P_peer + sum, then V = [ht]sum.
    if (!EC_POINT_mul(group, sum.get(), nullptr, peerR, x.get(), ctx.get()) ||
        !EC_POINT_add(group, sum.get(), peerPub, sum.get(), ctx.get()) ||
        !EC_POINT_mul(group, v.get(), nullptr, sum.get(), ht.get(), ctx.get())) {
        KEP_ERROR(kFnCompute, SM2KEP_R_POINT_ARITHMETIC_FAILURE);
        return -1;
    }
    // A point at infinity yields no shared key. This path queues no error.
    if (EC_POINT_is_at_infinity(group, v.get()))
        return -1;
    if (!EC_POINT_get_affine_coordinates(group, v.get(), x.get(), nullptr, ctx.get())) {
        KEP_ERROR(kFnCompute, SM2KEP_R_POINT_ARITHMETIC_FAILURE);
        return -1;
    }
    // The field byte length comes from the curve degree, 32 on a 256-bit curve. BN_bn2binpad pads
    // x to it with leading zeros.
    const int bufLen = (EC_GROUP_get_degree(group) + 7) / 8;
    unsigned char* buf = static_cast<unsigned char*>(OPENSSL_malloc(bufLen > 0 ? bufLen : 1));
    if (!buf) {
        KEP_ERROR(kFnCompute, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    int ret = -1;
    if (BN_bn2binpad(x.get(), buf, bufLen) != bufLen) {
        KEP_ERROR(kFnCompute, ERR_R_INTERNAL_ERROR);
    } else if (kdf) {
        // The KDF may lower outLen, and the lowered value is what gets returned.
        if (kdf(buf, static_cast<size_t>(bufLen), out, &outLen))
            ret = static_cast<int>(outLen);
        else
            KEP_ERROR(kFnCompute, SM2KEP_R_KDF_FAILED);
    } else {
        // Without a KDF the raw x is truncated. outLen 48 on a 256-bit curve copies 32 bytes and
        // returns 32; outLen 16 copies the first 16.
        const size_t n =
            outLen < static_cast<size_t>(bufLen) ? outLen : static_cast<size_t>(bufLen);
        if (n > 0)
            memcpy(out, buf, n);
        ret = static_cast<int>(n);
    }
    OPENSSL_clear_free(buf, static_cast<size_t>(bufLen > 0 ? bufLen : 1));
    return ret;
}

}  // namespace

const SM2KEP_METHOD* SM2KEP_builtin_method(void) { return &kBuiltinMethod; }

void SM2KEP_set_default_method(const SM2KEP_METHOD* meth)
{
    // A null method reaches SetDefaultMethod as null, which restores the built-in table and its
    // flags. Keys that already have data are not affected.
    KepEngine().SetDefaultMethod(meth, meth ? meth->flags : 0);
}

int SM2KEP_set_method(EC_KEY* eckey, const SM2KEP_METHOD* meth)
{
    return KepEngine().SetMethod(eckey, meth);
}

int SM2KEP_gen_ephemeral(EC_KEY* eckey, EC_POINT** R, BIGNUM** t)
{
    // Dispatches through the key's method table, which is made with the default method on first
    // use. Returns 0 if the key's data cannot be made.
    const SM2KEP_METHOD* meth = KeyMethod(eckey);
    return meth ? meth->sm2kep_ephemeral_key(eckey, R, t) : 0;
}

int SM2KEP_derive(void* out, size_t outLen, const EC_POINT* peerPub, const EC_POINT* peerR,
                  EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf)
{
    const SM2KEP_METHOD* meth = KeyMethod(eckey);
    return meth ? meth->sm2kep_compute_key(out, outLen, peerPub, peerR, eckey, t, kdf) : -1;
}

int SM2KEP_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                            CRYPTO_EX_free* freeFunc)
{
    return KepEngine().NewExIndex(argl, argp, newFunc, dupFunc, freeFunc);
}

int SM2KEP_set_ex_data(EC_KEY* eckey, int idx, void* arg)
{
    return KepEngine().SetExData(eckey, idx, arg);
}

void* SM2KEP_get_ex_data(EC_KEY* eckey, int idx) { return KepEngine().GetExData(eckey, idx); }

void ERR_load_SM2KEP_strings(void)
{
    static std::once_flag once;
    // call_once ensures that repeated or concurrent calls load the table only once.
    std::call_once(once, [] { ERR_load_strings(ERR_LIB_SM2KEP, g_reasons); });
}
