// Host DES engine for the first token family's secure messaging: single DES
// and two-key triple DES in ECB mode, the DES CBC-MAC and the retail MAC
// (ISO/IEC 9797-1 algorithms 1 and 3, padding method 2), plus a few byte
// helpers. Free functions on caller buffers; nothing is kept between calls
// but the round keys a caller keeps in a SoftDES_TripleKey.
#ifndef ZR_SOFTDES_H
#define ZR_SOFTDES_H

#include <cstddef>
#include <cstdint>

// Largest inputs, padding included, of the ECB functions and the MACs. Longer
// inputs are refused.
enum {
    SOFTDES_ECB_MAX = 128,         // single-DES ECB, padded length
    SOFTDES_TRIPLE_ECB_MAX = 256,  // triple-DES ECB, padded length
    SOFTDES_MAC_DATA_MAX = 255     // MACs always pad: data at most 255 bytes
};

// ECB over the input, padded with ISO/IEC 9797-1 method 2 only when its length
// is not a multiple of 8. Returns the bytes written to out (8 per block, 0 for
// an empty input), or -1 for a null pointer, a negative length or an input
// whose padded length exceeds the limit above (out is then untouched).
// out may be the same buffer as in.
int SoftDES_EncryptECB(unsigned char* out, const unsigned char* in, int len,
                       const unsigned char key[8]);
int SoftDES_DecryptECB(unsigned char* out, const unsigned char* in, int len,
                       const unsigned char key[8]);
// Two-key EDE: key = K1 || K2; blocks are E(K1) D(K2) E(K1) (decryption D E D).
int SoftDES_TripleEncryptECB(unsigned char* out, const unsigned char* in, int len,
                             const unsigned char key[16]);
int SoftDES_TripleDecryptECB(unsigned char* out, const unsigned char* in, int len,
                             const unsigned char key[16]);

// 4-byte MACs with the initial value XORed into the first block. The data are
// always padded (method 2). Return 1, or 0 for a null pointer or a length
// outside 0..SOFTDES_MAC_DATA_MAX (mac is then untouched).
int SoftDES_CBCMAC(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data,
                   unsigned char mac[4], int len);
int SoftDES_RetailMAC(const unsigned char key[16], const unsigned char iv[8],
                      const unsigned char* data, unsigned char mac[4], int len);

// A three-key triple-DES key (K1 K2 K3, EDE) with its round keys made once,
// for many calls under the same key (a session key). Holds the key's
// equivalent: clear it when the key goes.
struct SoftDES_TripleKey {
    uint32_t rk[3][32];
};
void SoftDES_TripleKeySet(SoftDES_TripleKey* k, const unsigned char key[24]);
void SoftDES_TripleKeyClear(SoftDES_TripleKey* k);  // null allowed
// ECB over the whole blocks of len bytes (a trailing partial block is left
// alone); decrypt non-zero deciphers. out may be in.
void SoftDES_TripleKeyECB(const SoftDES_TripleKey* k, int decrypt, const unsigned char* in,
                          unsigned char* out, size_t len);

// CBC chaining of whole blocks under a single-DES key with one key schedule:
// state = E(state XOR block) for each of the len / 8 blocks. For MACs over
// more data than the functions above take. Returns 1, or 0 for a null
// pointer or a length that is negative or not a multiple of 8 (state is then
// untouched).
int SoftDES_ChainBlocks(const unsigned char key[8], unsigned char state[8],
                        const unsigned char* data, int len);

// Building blocks.
void SoftDES_EncryptBlock(const unsigned char in[8], const unsigned char key[8],
                          unsigned char out[8]);
void SoftDES_DecryptBlock(const unsigned char in[8], const unsigned char key[8],
                          unsigned char out[8]);
// Appends 80 00.. up to the next multiple of 8 (a whole block when already
// aligned) at buf + *len and updates *len; buf must have room for it. Returns 0.
int SoftDES_PadISO9797M2(unsigned char* buf, int* len);
void SoftDES_KeySchedule(const unsigned char key[8], unsigned char roundKeys[16][48]);
// S-boxes and P on a 48-bit value in bit form (E(R) XOR round key) -> 32 bits.
void SoftDES_Feistel(const unsigned char in48[48], unsigned char out32[32]);
void SoftDES_BytesToBits(const unsigned char bytes[8], unsigned char bits[64]);
void SoftDES_BitsToBytes(const unsigned char bits[64], unsigned char bytes[8]);

// out = 3DES-ECB(key, data) || 3DES-ECB(key, ~data). Returns 1.
int SoftDES_DiversifyKey(const unsigned char key[16], const unsigned char data[8],
                         unsigned char out[16]);
// Block i is enciphered with DES under a key that chains: the start value for
// the first block, then the previous output block (or input block) XOR the
// start value. A partial last block is zero-filled and written whole, so out
// must hold len rounded up to a multiple of 8.
void SoftDES_ChainEncryptByOutput(const unsigned char* in, unsigned char* out,
                                  const unsigned char start[8], int len);
void SoftDES_ChainEncryptByInput(const unsigned char* in, unsigned char* out,
                                 const unsigned char start[8], int len);

// PKCS#5 padding: end points just after the data; bufSize is the whole buffer.
// Writes n bytes of value n (1..blockSize). Returns 1, or 0 when it does not fit.
int PKCS5_Pad(unsigned char* end, int blockSize, int dataLen, int bufSize);
// Checks only the last byte (1..blockSize); writes len - last byte. Returns 1 or 0.
int PKCS5_Unpad(const unsigned char* data, int blockSize, int len, int* outLen);

void XorBytes(unsigned char* target, const unsigned char* source, int count);
void XorKeyHalves(const unsigned char key[16], unsigned char out[8]);
unsigned long BytesToULong(const unsigned char* bytes, int count);  // big-endian
void ULongToBytes(unsigned long value, unsigned char* out, int count);
int BytesEqual(const unsigned char* a, const unsigned char* b, int count);
// Upper-case hex and a NUL (text needs 2 * count + 1). Returns 2 * count.
int BytesToHexText(const unsigned char* bytes, char* text, int count);
// Pairs of hex digits to bytes (a trailing single digit is ignored). Returns 0
// at the first non-hex character, otherwise the value of the first byte written.
int HexTextToBytes(const char* text, unsigned char* out, int textLen);
// Reverses the order of the len / blockSize blocks in place.
void ReverseBlocks(unsigned char* data, int len, int blockSize);
// count digits of value in base, least significant first; flag set: most
// significant first.
void IntToDigits(unsigned long value, unsigned char* out, int count, int base, int flag);
// Inverse of IntToDigits: flag set: the first byte is the most significant.
unsigned long DigitsToInt(const unsigned char* digits, int count, int base, int flag);

#endif
