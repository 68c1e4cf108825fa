// Key values as the simulated tokens keep them: numbers least significant
// byte first, introduced by one-byte tags.
//   RSA public  45 elen e 4E 82 len n      RSA private 45 elen e 44 82 len d
//                                          (or E9 82 len P Q DP DQ QINV)
#pragma once

#include <cstdint>

#include "apdu.h"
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

// A raw private-key operation refused for want of the user PIN, kept until
// the PIN is verified and 80 5E asks for its result.
struct PendingOp {
    bool set = false;
    uint8_t kid = 0;
    Bytes input;
};
// The raw operation's checks: Lc the modulus length (6700); without the
// verified user PIN the operation is kept and 6982 answered. 9000: go on.
uint16_t StartPrivateOp(const Apdu& a, const crypto::RsaKey& key, uint8_t kid, bool userOk,
                        PendingOp* pending);
// 80 5E 00 00: 6A86, 6985 without a kept operation, 6982 still without the
// PIN; 9000 hands the kept operation over in *op.
uint16_t TakePendingOp(const Apdu& a, bool userOk, PendingOp* pending, PendingOp* op);

// SM2 values: the public key 51 82 00 41 04 X Y, the private key
// tag 82 00 20 d (the first family's tag is 44, the second's 64).
bool NewSm2Values(uint8_t privTag, Bytes* privValue, Bytes* pubValue);
// A key-update record of an SM2 key: length, 0F 00, then the value; false
// when it does not hold together or the key is not a valid one.
bool OpenSm2Record(const Bytes& rec, bool pub, uint8_t privTag, Bytes* value);
// VERIFY DIGITAL SIGNATURE (00 2A 00 A8, data 9E 40 r s) of the digest the
// hash command left (6985 without one), with a stored public value (6A88
// without one); the digest serves once. 9000 or 6300.
uint16_t VerifySm2Command(const Apdu& a, const Bytes* pubValue, Bytes* digest);

}  // namespace tokensim
