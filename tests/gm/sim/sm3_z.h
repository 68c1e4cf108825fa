// SM3 with the signer's Z as OpenSSL computes it, apart from the library's
// code: a fixed point of the SM2 curve and SM3(Z || data).
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <vector>

namespace skftest {

// A fixed point of the SM2 curve (a fixed multiple of G) with the curve's
// coefficients and base point: the pieces of Z, 32 bytes each.
struct Sm2ZKey {
    std::vector<unsigned char> a, b, xG, yG, x, y;
};

inline std::vector<unsigned char> Sm2Num(const BIGNUM* n)
{
    std::vector<unsigned char> out(32);
    EXPECT_EQ(BN_bn2binpad(n, out.data(), 32), 32);
    return out;
}

inline Sm2ZKey FixedZKey()
{
    Sm2ZKey made;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new(), *k = BN_new();
    EC_POINT* pt = group ? EC_POINT_new(group) : nullptr;
    bool ok = group && pt && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1;
    made.a = Sm2Num(a);
    made.b = Sm2Num(b);
    ok = ok &&
         EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr) == 1;
    made.xG = Sm2Num(x);
    made.yG = Sm2Num(y);
    ok = ok &&
         BN_hex2bn(&k, "5A1F0E3C9B27D4886E41C0F7A3B29D5E11C6F08A7B3D2E9F4C1A0B8D6E5F7A31") != 0 &&
         EC_POINT_mul(group, pt, k, nullptr, nullptr, nullptr) == 1 &&
         EC_POINT_get_affine_coordinates(group, pt, x, y, nullptr) == 1;
    EXPECT_TRUE(ok);
    made.x = Sm2Num(x);
    made.y = Sm2Num(y);
    EC_POINT_free(pt);
    EC_GROUP_free(group);
    for (BIGNUM* n : {p, a, b, x, y, k})
        BN_free(n);
    return made;
}

inline std::vector<unsigned char> Sm3Of(const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> out(32);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr), 1);
    out.resize(len);
    return out;
}

// SM3(Z || data), Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
inline std::vector<unsigned char> Sm3WithZ(const Sm2ZKey& k, const std::vector<unsigned char>& id,
                                           const std::vector<unsigned char>& data)
{
    const size_t bits = id.size() * 8;
    std::vector<unsigned char> z = {static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    for (const std::vector<unsigned char>* piece : {&id, &k.a, &k.b, &k.xG, &k.yG, &k.x, &k.y})
        z.insert(z.end(), piece->begin(), piece->end());
    std::vector<unsigned char> zd = Sm3Of(z);
    zd.insert(zd.end(), data.begin(), data.end());
    return Sm3Of(zd);
}

}  // namespace skftest
