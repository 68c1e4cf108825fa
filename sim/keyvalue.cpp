/*
 * Converts between the tokens' stored key values and what the crypto layer takes, and runs the
 * checks of three token commands. RSA values are parsed and built here, with numbers reversed
 * between stored least-significant-first order and big-endian. RsaKeyFromValues joins a private
 * value with its public value into a crypto::RsaKey. StartPrivateOp and TakePendingOp share one
 * PendingOp: the first keeps an input refused for want of the user PIN, and the second hands it
 * over once the PIN is verified. SM2 values are generated, taken from key-update records and used
 * to check a signature over a digest that is used up.
 */
#include "keyvalue.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <openssl/crypto.h>

namespace tokensim {

Bytes Reversed(const uint8_t* p, size_t n)
{
    return Bytes(std::reverse_iterator<const uint8_t*>(p + n),
                 std::reverse_iterator<const uint8_t*>(p));
}

Bytes Reversed(const Bytes& b) { return Reversed(b.data(), b.size()); }

bool AllZero(const Bytes& b)
{
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

void Put16(Bytes* b, uint16_t v)
{
    b->push_back(uint8_t(v >> 8));
    b->push_back(uint8_t(v));
}

bool ParseRsaValue(const Bytes& v, size_t at, bool exact, RsaValue* out)
{
    if (v.size() < at + 2 || v[at] != 0x45)
        return false;
    size_t elen = v[at + 1];
    size_t p = at + 2 + elen;
    // elen is 1 to 4, and four bytes (tag, 82, two length bytes) must follow e; with at 0 and elen
    // 3, the tag is at 5 and the body starts at 9.
    if (elen < 1 || elen > 4 || v.size() < p + 4 || v[p + 1] != 0x82)
        return false;
    size_t len = BigEndian16(&v[p + 2]);
    if (v.size() < p + 4 + len || (exact && v.size() != p + 4 + len))
        return false;
    out->e.assign(v.begin() + static_cast<long>(at + 2),
                  v.begin() + static_cast<long>(at + 2 + elen));
    out->tag = v[p];
    out->body.assign(v.begin() + static_cast<long>(p + 4),
                     v.begin() + static_cast<long>(p + 4 + len));
    return true;
}

Bytes RsaValueBytes(const Bytes& eBigEndian, uint8_t tag, const Bytes& numberBigEndian)
{
    Bytes e4(4, 0);
    // Keeps the low four bytes of e, right-aligned in e4: 01 00 01 becomes 00 01 00 01 and is
    // written reversed as 01 00 01 00.
    std::copy(eBigEndian.end() - static_cast<long>(std::min<size_t>(4, eBigEndian.size())),
              eBigEndian.end(),
              e4.end() - static_cast<long>(std::min<size_t>(4, eBigEndian.size())));
    Bytes v{0x45, 0x04};
    Bytes er = Reversed(e4);
    v.insert(v.end(), er.begin(), er.end());
    v.push_back(tag);
    v.push_back(0x82);
    Put16(&v, uint16_t(numberBigEndian.size()));
    Bytes nr = Reversed(numberBigEndian);
    v.insert(v.end(), nr.begin(), nr.end());
    return v;
}

bool RsaKeyFromValues(const Bytes& privValue, const Bytes* pubValue, crypto::RsaKey* key)
{
    RsaValue pv;
    if (!ParseRsaValue(privValue, 0, false, &pv) || AllZero(pv.body))
        return false;
    *key = crypto::RsaKey();
    if (pv.tag == 0x44) {
        // d alone: the modulus comes from the public key of the same id.
        RsaValue nv;
        if (!pubValue || !ParseRsaValue(*pubValue, 0, false, &nv) || nv.tag != 0x4E ||
            AllZero(nv.body) || nv.body.size() != pv.body.size()) {
            return false;
        }
        key->n = Reversed(nv.body);
        key->d = Reversed(pv.body);
        return true;
    }
    if (pv.tag != 0xE9 || pv.body.size() % 5 != 0)
        return false;
    // The body holds five components of equal length h. n, made from p and q, is zero-padded at
    // the front to 2h bytes, and a longer product fails. A 640-byte body gives h 128 and an n of
    // 256 bytes.
    size_t h = pv.body.size() / 5;
    Bytes* crt[] = {&key->p, &key->q, &key->dp, &key->dq, &key->qinv};
    for (size_t i = 0; i < 5; ++i)
        *crt[i] = Reversed(&pv.body[i * h], h);
    key->n = crypto::RsaModulusFromPrimes(key->p, key->q);
    if (key->n.size() > 2 * h)
        return false;
    key->n.insert(key->n.begin(), 2 * h - key->n.size(), 0);
    return true;
}

uint16_t StartPrivateOp(const Apdu& a, const crypto::RsaKey& key, uint8_t kid, bool userOk,
                        PendingOp* pending)
{
    // Checked before pending is cleared, so a wrong Lc leaves a kept operation in place.
    if (a.data.size() != key.n.size())
        return kSwWrongLength;
    *pending = PendingOp();
    if (userOk)
        return kSwOk;
    pending->set = true;
    pending->kid = kid;
    pending->input = a.data;
    return kSwSecurity;
}

uint16_t TakePendingOp(const Apdu& a, bool userOk, PendingOp* pending, PendingOp* op)
{
    if (a.p1 || a.p2)
        return kSwWrongP1P2;
    if (!pending->set)
        return kSwConditions;
    if (!userOk)
        return kSwSecurity;
    *op = std::exchange(*pending, PendingOp());
    return kSwOk;
}

bool NewSm2Values(uint8_t privTag, Bytes* privValue, Bytes* pubValue)
{
    Bytes d, q;
    if (!crypto::Sm2Generate(&d, &q))
        return false;
    *privValue = {privTag, 0x82, 0x00, 0x20};
    privValue->insert(privValue->end(), d.begin(), d.end());
    *pubValue = {0x51, 0x82, 0x00, 0x41};
    pubValue->insert(pubValue->end(), q.begin(), q.end());
    OPENSSL_cleanse(d.data(), d.size());
    return true;
}

bool OpenSm2Record(const Bytes& rec, bool pub, uint8_t privTag, Bytes* value)
{
    const Bytes head = pub ? Bytes{0x47, 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41}
                           : Bytes{0x26, 0x0F, 0x00, privTag, 0x82, 0x00, 0x20};
    // The key bytes after the header, or none when rec is shorter; a copy that is validated and
    // then wiped.
    Bytes key(rec.begin() + static_cast<long>(std::min(rec.size(), head.size())), rec.end());
    // The key is 65 bytes for a public key (04 X Y) and 32 for a private one.
    const bool ok = rec.size() == head.size() + (pub ? 65 : 32) &&
                    std::equal(head.begin(), head.end(), rec.begin()) &&
                    (pub ? crypto::Sm2ValidPublic(key) : crypto::Sm2ValidPrivate(key));
    if (ok)
        value->assign(rec.begin() + 3, rec.end());
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

uint16_t VerifySm2Command(const Apdu& a, const Bytes* pubValue, Bytes* digest)
{
    // Tested before the data, so a missing digest answers 6985 even when the data is malformed.
    if (digest->size() != 32)
        return kSwConditions;
    if (a.data.size() != 66 || a.data[0] != 0x9E || a.data[1] != 64)
        return kSwWrongData;
    // Four header bytes plus the 65-byte point.
    if (!pubValue || pubValue->size() != 69)
        return kSwReferenceNotFound;
    // The digest is taken before verifying, so it is used up whether or not the signature holds.
    Bytes d = std::exchange(*digest, Bytes());
    bool ok = crypto::Sm2Verify(Bytes(pubValue->begin() + 4, pubValue->end()), d,
                                Bytes(a.data.begin() + 2, a.data.end()));
    return ok ? kSwOk : kSwWarnNoInfo;
}

}  // namespace tokensim
