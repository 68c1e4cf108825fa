// The token side's cryptography, written on OpenSSL alone.
#pragma once

#include <cstdint>

#include "bytes.h"

namespace tokensim {
namespace crypto {

Bytes Random(size_t n);

// DES family in ECB mode without padding: an 8-byte key is single DES, a
// 16-byte key two-key triple DES (K1 K2 K1), a 24-byte key three-key.
// The input must be a multiple of 8 bytes.
Bytes DesEcb(const Bytes& key, const Bytes& in, bool encrypt);

// ISO/IEC 9797-1 padding method 2 (always adds 1 to 8 bytes).
void PadMethod2(Bytes* b);
// Strict removal: 0x80 then zeros, within the last block. False when absent.
bool UnpadMethod2(Bytes* b);

// 4-byte command MAC with the challenge as initial value, over data padded
// with method 2: DES CBC-MAC for an 8-byte key, the retail MAC (ISO/IEC
// 9797-1 algorithm 3) for a 16-byte key.
Bytes CommandMac(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t n);

// The token PIN of a PIN: MD5 of its bytes, each 0xFF byte turned into 0xFE.
Bytes TokenPin(const std::string& pin);

// RSA numbers, big-endian. A private key has d, or the five CRT components.
struct RsaKey {
    Bytes n, e, d, p, q, dp, dq, qinv;
};
bool RsaGenerate(int bits, RsaKey* key);
// Raw private operation on a big-endian block; false when in >= n.
bool RsaPrivate(const RsaKey& key, const Bytes& in, Bytes* out);
// n = p * q, for a key given by its CRT components.
Bytes RsaModulusFromPrimes(const Bytes& p, const Bytes& q);

// SM2 on the curve of GM/T 0003: 32-byte private key, 65-byte public point
// (04, X, Y), 64-byte signature r || s over a 32-byte digest e.
bool Sm2Generate(Bytes* priv, Bytes* pub);
bool Sm2ValidPublic(const Bytes& pub);
bool Sm2ValidPrivate(const Bytes& priv);
bool Sm2Verify(const Bytes& pub, const Bytes& digest, const Bytes& sig);
bool Sm2Sign(const Bytes& priv, const Bytes& digest, Bytes* sig);
// GM/T 0003 encipherment: C1 (04, x1, y1), C2, C3 in this order, 97 bytes
// longer than the message.
bool Sm2Encrypt(const Bytes& pub, const Bytes& msg, Bytes* out);
bool Sm2Decrypt(const Bytes& priv, const Bytes& cipher, Bytes* msg);

enum class Hash { kMd5, kSha1, kSha256, kSha384, kSha512, kSm3 };
Bytes Digest(Hash h, const Bytes& data);

// The stand-ins for the token's two vendor block ciphers (16-byte blocks,
// 16-byte keys). Chained means CBC, from iv when given, else from zeros.
enum class StandIn { kSsf33, kScb2 };
bool StandInCipher(StandIn which, const Bytes& key, const Bytes& in, bool encrypt, bool chained,
                   Bytes* out, const Bytes* iv = nullptr);

// The private half of the channel key, checked against the build settings.
// Aborts the process when the built-in key does not match them.
const RsaKey& ChannelKey();

}  // namespace crypto
}  // namespace tokensim
