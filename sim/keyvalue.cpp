#include "keyvalue.h"

#include <algorithm>
#include <iterator>

namespace tokensim {

Bytes Reversed(const uint8_t* p, size_t n) {
  return Bytes(std::reverse_iterator<const uint8_t*>(p + n), std::reverse_iterator<const uint8_t*>(p));
}

Bytes Reversed(const Bytes& b) { return Reversed(b.data(), b.size()); }

bool AllZero(const Bytes& b) { return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }); }

void Put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}

bool ParseRsaValue(const Bytes& v, size_t at, bool exact, RsaValue* out) {
  if (v.size() < at + 2 || v[at] != 0x45) return false;
  size_t elen = v[at + 1];
  size_t p = at + 2 + elen;
  if (elen < 1 || elen > 4 || v.size() < p + 4 || v[p + 1] != 0x82) return false;
  size_t len = BigEndian16(&v[p + 2]);
  if (v.size() < p + 4 + len || (exact && v.size() != p + 4 + len)) return false;
  out->e.assign(v.begin() + static_cast<long>(at + 2), v.begin() + static_cast<long>(at + 2 + elen));
  out->tag = v[p];
  out->body.assign(v.begin() + static_cast<long>(p + 4), v.begin() + static_cast<long>(p + 4 + len));
  return true;
}

Bytes RsaValueBytes(const Bytes& eBigEndian, uint8_t tag, const Bytes& numberBigEndian) {
  Bytes e4(4, 0);
  std::copy(eBigEndian.end() - static_cast<long>(std::min<size_t>(4, eBigEndian.size())), eBigEndian.end(),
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

bool RsaKeyFromValues(const Bytes& privValue, const Bytes* pubValue, crypto::RsaKey* key) {
  RsaValue pv;
  if (!ParseRsaValue(privValue, 0, false, &pv) || AllZero(pv.body)) return false;
  *key = crypto::RsaKey();
  if (pv.tag == 0x44) {
    // d alone: the modulus comes from the public key of the same id.
    RsaValue nv;
    if (!pubValue || !ParseRsaValue(*pubValue, 0, false, &nv) || nv.tag != 0x4E || AllZero(nv.body) ||
        nv.body.size() != pv.body.size()) {
      return false;
    }
    key->n = Reversed(nv.body);
    key->d = Reversed(pv.body);
    return true;
  }
  if (pv.tag != 0xE9 || pv.body.size() % 5 != 0) return false;
  size_t h = pv.body.size() / 5;
  Bytes* crt[] = {&key->p, &key->q, &key->dp, &key->dq, &key->qinv};
  for (size_t i = 0; i < 5; ++i) *crt[i] = Reversed(&pv.body[i * h], h);
  key->n = crypto::RsaModulusFromPrimes(key->p, key->q);
  if (key->n.size() > 2 * h) return false;
  key->n.insert(key->n.begin(), 2 * h - key->n.size(), 0);
  return true;
}

}  // namespace tokensim
