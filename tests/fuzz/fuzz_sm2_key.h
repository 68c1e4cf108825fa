// The SM2 key of the decryption target and of its seeds: a fixed private
// number, so that ciphertexts made once for the seed corpus stay valid.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace zrfuzz {

inline EC_KEY* FuzzSm2Key()
{
    static EC_KEY* key = [] {
        EC_KEY* k = EC_KEY_new_by_curve_name(NID_sm2);
        BIGNUM* d = nullptr;
        BN_hex2bn(&d, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
        EC_POINT* q = EC_POINT_new(EC_KEY_get0_group(k));
        EC_POINT_mul(EC_KEY_get0_group(k), q, d, nullptr, nullptr, nullptr);
        EC_KEY_set_private_key(k, d);
        EC_KEY_set_public_key(k, q);
        EC_POINT_free(q);
        BN_free(d);
        return k;
    }();
    return key;
}

}  // namespace zrfuzz
