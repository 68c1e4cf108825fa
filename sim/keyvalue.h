// Key values as the simulated tokens keep them: numbers least significant
// byte first, introduced by one-byte tags.
//   RSA public  45 elen e 4E 82 len n      RSA private 45 elen e 44 82 len d
//                                          (or E9 82 len P Q DP DQ QINV)
#pragma once

#include <cstdint>

#include "bytes.h"
#include "simcrypto.h"

namespace tokensim {

Bytes Reversed(const uint8_t* p, size_t n);
Bytes Reversed(const Bytes& b);
bool AllZero(const Bytes& b);
void Put16(Bytes* b, uint16_t v);

struct RsaValue {
  Bytes e;
  uint8_t tag = 0;
  Bytes body;
};

// Reads 45 elen e, then tag 82 len body, from byte at; exact asks that the
// value ends with the body.
bool ParseRsaValue(const Bytes& v, size_t at, bool exact, RsaValue* out);
// 45 04 e (4 bytes) tag 82 len number, both numbers reversed.
Bytes RsaValueBytes(const Bytes& eBigEndian, uint8_t tag, const Bytes& numberBigEndian);
// The private key of a stored private value: d with the modulus of the
// public value of the same key, or the five CRT components. False when the
// values do not make a key (an empty slot among them).
bool RsaKeyFromValues(const Bytes& privValue, const Bytes* pubValue, crypto::RsaKey* key);

}  // namespace tokensim
