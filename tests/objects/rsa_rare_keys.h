// Valid RSA keys (e = 65537) whose private exponent or one CRT part has fewer
// significant bytes than its usual length: the modulus length for d, half of
// it for the CRT parts. Random keys have such parts rarely (d about once in
// 30000 keys two bytes short, a CRT part once in 256 one byte short), so the
// keys are built on purpose, from primes chosen the same way on every run:
// - d short: p - 1 and q - 1 share a prime factor r, which makes
//   lcm(p - 1, q - 1), and d below it, shorter by about the size of r;
// - dp (dq) short: p (q) taken in the residue class where
//   e * dp = 1 + k (p - 1) holds with k = 64, so dp is about 64 p / e, one
//   byte short (k is at least 2, so with e = 65537 dp is never two bytes
//   short in a key whose primes have half the modulus bits);
// - qinv short: q = c^-1 mod p for a short c, so qinv = c.
// OpenSSL does the arithmetic; primality is OpenSSL's check. Import hands
// such a key to the key object as an application would.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "obj_rsaprvkey.h"

namespace rarekeys {

using Bytes = std::vector<unsigned char>;

enum class Part { kNone, kD, kDp, kDq, kQinv };

inline const char* PartName(Part part)
{
    switch (part) {
    case Part::kNone:
        return "ordinary";
    case Part::kD:
        return "d";
    case Part::kDp:
        return "dp";
    case Part::kDq:
        return "dq";
    case Part::kQinv:
        return "qinv";
    }
    return "?";
}

// Big-endian, each part with its significant bytes only.
struct RsaParts {
    Bytes n, e, d, p, q, dp, dq, qinv;

    // The named part and the length it usually has.
    const Bytes& Of(Part part) const
    {
        switch (part) {
        case Part::kDp:
            return dp;
        case Part::kDq:
            return dq;
        case Part::kQinv:
            return qinv;
        default:
            return d;
        }
    }
    size_t UsualLength(Part part) const
    {
        return part == Part::kD || part == Part::kNone ? n.size() : n.size() / 2;
    }
};

namespace detail {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

inline Bn New() { return Bn(BN_new()); }

inline Bytes ToBytes(const BIGNUM* bn)
{
    Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return b;
}

// A fixed stream of bytes: SHA-256 of the label and a counter.
class Stream {
public:
    explicit Stream(const std::string& label) : m_label(label) {}
    Bn Number(int bits)
    {
        Bytes out;
        while (out.size() * 8 < static_cast<size_t>(bits)) {
            std::string block = m_label + "/" + std::to_string(m_counter++);
            unsigned char digest[32];
            unsigned len = 0;
            EVP_Digest(block.data(), block.size(), digest, &len, EVP_sha256(), nullptr);
            out.insert(out.end(), digest, digest + len);
        }
        out.resize((static_cast<size_t>(bits) + 7) / 8);
        Bn bn(BN_bin2bn(out.data(), static_cast<int>(out.size()), nullptr));
        BN_mask_bits(bn.get(), bits);
        return bn;
    }

private:
    std::string m_label;
    uint64_t m_counter = 0;
};

// A prime of exactly `bits` bits, its top two bits set (so that two of them
// make a modulus of twice the bits), in the class residue mod modulus, with
// p - 1 prime to e. Null when none is found within the tries.
inline Bn PrimeInClass(Stream& stream, int bits, const BIGNUM* residue, const BIGNUM* modulus,
                       const BIGNUM* e, BN_CTX* ctx)
{
    for (int start = 0; start < 20; ++start) {
        Bn p = stream.Number(bits);
        BN_set_bit(p.get(), bits - 1);
        BN_set_bit(p.get(), bits - 2);
        Bn r = New();
        BN_mod(r.get(), p.get(), modulus, ctx);
        BN_sub(p.get(), p.get(), r.get());
        BN_add(p.get(), p.get(), residue);
        Bn pm1 = New(), g = New();
        for (int step = 0; step < 100000; ++step, BN_add(p.get(), p.get(), modulus)) {
            if (BN_num_bits(p.get()) != bits || !BN_is_bit_set(p.get(), bits - 2))
                break;
            BN_sub(pm1.get(), p.get(), BN_value_one());
            BN_gcd(g.get(), pm1.get(), e, ctx);
            if (BN_is_one(g.get()) && BN_check_prime(p.get(), ctx, nullptr) == 1)
                return p;
        }
    }
    return nullptr;
}

inline Bn Word(unsigned long w)
{
    Bn bn = New();
    BN_set_word(bn.get(), w);
    return bn;
}

// The smallest prime of `bits` bits.
inline Bn SmallestPrime(int bits, BN_CTX* ctx)
{
    Bn r = New();
    BN_set_bit(r.get(), bits - 1);
    BN_add_word(r.get(), 1);
    while (BN_check_prime(r.get(), ctx, nullptr) != 1)
        BN_add_word(r.get(), 2);
    return r;
}

// All parts from p, q and e (d modulo lcm(p - 1, q - 1), as OpenSSL makes it).
inline bool Complete(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, BN_CTX* ctx, RsaParts* out)
{
    Bn n = New(), pm1 = New(), qm1 = New(), g = New(), lambda = New(), d = New(), dp = New(),
       dq = New(), qinv = New();
    BN_mul(n.get(), p, q, ctx);
    BN_sub(pm1.get(), p, BN_value_one());
    BN_sub(qm1.get(), q, BN_value_one());
    BN_gcd(g.get(), pm1.get(), qm1.get(), ctx);
    BN_mul(lambda.get(), pm1.get(), qm1.get(), ctx);
    BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx);
    if (BN_mod_inverse(d.get(), e, lambda.get(), ctx) == nullptr ||
        BN_mod_inverse(qinv.get(), q, p, ctx) == nullptr)
        return false;
    BN_mod(dp.get(), d.get(), pm1.get(), ctx);
    BN_mod(dq.get(), d.get(), qm1.get(), ctx);
    *out = {ToBytes(n.get()), ToBytes(e),        ToBytes(d.get()),  ToBytes(p),
            ToBytes(q),       ToBytes(dp.get()), ToBytes(dq.get()), ToBytes(qinv.get())};
    return true;
}

}  // namespace detail

// A key of `bits` bits (a multiple of 16) whose `part` is `by` bytes shorter
// than usual (by 1 only for dp and dq);
// Part::kNone gives an ordinary key. The same key on every run.
inline RsaParts RsaKeyWithShortPart(int bits, Part part, int by = 1)
{
    using namespace detail;
    std::unique_ptr<BN_CTX, CtxFree> holder(BN_CTX_new());
    BN_CTX* ctx = holder.get();
    const int half = bits / 2;
    Bn e = Word(65537), two = Word(2), one = Word(1);
    Stream stream("rare-rsa/" + std::to_string(bits) + "/" + PartName(part) + "/" +
                  std::to_string(by));
    for (int attempt = 0; attempt < 200; ++attempt) {
        Bn p, q;
        if (part == Part::kD) {
            // p - 1 and q - 1 both multiples of 2r, r of 8 by - 1 bits.
            Bn r = SmallestPrime(8 * by - 1, ctx);
            BN_mul_word(r.get(), 2);
            p = PrimeInClass(stream, half, one.get(), r.get(), e.get(), ctx);
            q = PrimeInClass(stream, half, one.get(), r.get(), e.get(), ctx);
        } else if (part == Part::kDp || part == Part::kDq) {
            if (by != 1)
                break;
            Bn k = Word(64), kinv = New(), residue = New(), modulus = Word(2 * 65537);
            BN_mod_inverse(kinv.get(), k.get(), e.get(), ctx);
            BN_sub(residue.get(), e.get(), kinv.get());  // 1 - 1/k mod e
            BN_add_word(residue.get(), 1);
            BN_mod(residue.get(), residue.get(), e.get(), ctx);
            if (!BN_is_odd(residue.get()))
                BN_add(residue.get(), residue.get(), e.get());
            Bn special = PrimeInClass(stream, half, residue.get(), modulus.get(), e.get(), ctx);
            Bn other = PrimeInClass(stream, half, one.get(), two.get(), e.get(), ctx);
            p = std::move(part == Part::kDp ? special : other);
            q = std::move(part == Part::kDp ? other : special);
        } else if (part == Part::kQinv) {
            p = PrimeInClass(stream, half, one.get(), two.get(), e.get(), ctx);
            if (!p)
                continue;
            // c of half - 8 by bits, q = c^-1 mod p: qinv = c.
            for (int tries = 0; tries < 200000 && !q; ++tries) {
                Bn c = stream.Number(half - 8 * by);
                BN_set_bit(c.get(), half - 8 * by - 1);
                Bn cand = New(), cm1 = New(), g = New();
                // The modulus length is checked below.
                if (BN_mod_inverse(cand.get(), c.get(), p.get(), ctx) == nullptr ||
                    BN_num_bits(cand.get()) != half || !BN_is_odd(cand.get()))
                    continue;
                BN_sub(cm1.get(), cand.get(), BN_value_one());
                BN_gcd(g.get(), cm1.get(), e.get(), ctx);
                if (BN_is_one(g.get()) && BN_check_prime(cand.get(), ctx, nullptr) == 1)
                    q = std::move(cand);
            }
        } else {
            p = PrimeInClass(stream, half, one.get(), two.get(), e.get(), ctx);
            q = PrimeInClass(stream, half, one.get(), two.get(), e.get(), ctx);
        }
        RsaParts key;
        if (!p || !q || BN_cmp(p.get(), q.get()) == 0 ||
            !Complete(p.get(), q.get(), e.get(), ctx, &key))
            continue;
        if (key.n.size() * 8 != static_cast<size_t>(bits))
            continue;
        const size_t want =
            part == Part::kNone ? key.UsualLength(part) : key.UsualLength(part) - by;
        // An ordinary key has every part at its usual length.
        if (part == Part::kNone
                ? key.d.size() != key.n.size() || key.dp.size() != key.n.size() / 2 ||
                      key.dq.size() != key.n.size() / 2 || key.qinv.size() != key.n.size() / 2
                : key.Of(part).size() != want)
            continue;
        return key;
    }
    ADD_FAILURE() << "no " << bits << "-bit key with " << PartName(part) << " " << by
                  << " bytes short";
    return RsaParts();
}

// Imports the key into a token through CreateModify, as an application
// does, each part as padding says: -1 its significant bytes only, 0
// zero-extended to its usual length (the modulus length for d, half of it for
// the other private parts), 1 with one zero byte more than that.
inline CK_RV Import(CP11Obj_RSAPrvKey& key, const RsaParts& k, int padding = -1)
{
    auto pad = [padding](const Bytes& part, size_t usual) {
        if (padding < 0)
            return part;
        Bytes out(usual + static_cast<size_t>(padding) - part.size(), 0);
        out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const size_t m = k.n.size();
    Bytes n = k.n, e = k.e, d = pad(k.d, m), p = pad(k.p, m / 2), q = pad(k.q, m / 2);
    Bytes dp = pad(k.dp, m / 2), dq = pad(k.dq, m / 2), qinv = pad(k.qinv, m / 2);
    CK_BBOOL bTrue = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_TOKEN, &bTrue, 1},
        {CKA_MODULUS, n.data(), n.size()},
        {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
        {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
        {CKA_PRIME_1, p.data(), p.size()},
        {CKA_PRIME_2, q.data(), q.size()},
        {CKA_EXPONENT_1, dp.data(), dp.size()},
        {CKA_EXPONENT_2, dq.data(), dq.size()},
        {CKA_COEFFICIENT, qinv.data(), qinv.size()},
    };
    return key.CreateModify(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}

}  // namespace rarekeys
