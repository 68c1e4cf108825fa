// Random fill and PKCS#1 version 1.5 block formatting (type 1 for signatures,
// type 2 for encryption) with the matching checks.
#ifndef ZR_PKCS1_H
#define ZR_PKCS1_H

// Fills buf with count bytes from the operating system's generator. Returns
// count, or 0 for a null buffer, a count not positive or a failing generator.
int FillRandomBytes(unsigned char* buf, int count);

// Writes the k-byte block 00 01 FF..FF 00 M (type 1) or 00 02 PS 00 M with a
// non-zero random PS (type 2). Return 1, or 0 without a block when m > k - 11
// (or on a null pointer, a negative length or a failing generator).
int PKCS1_PadType1(unsigned char* out, int k, const unsigned char* msg, int m);
int PKCS1_PadType2(unsigned char* out, int k, const unsigned char* msg, int m);

// Checks a whole k-byte block, leading zero byte included (00 02 PS 00 M or
// 00 01 FF..FF 00 M, PS at least 8 bytes) and copies M to out, which holds
// room bytes. Returns the length of M, or -1 when the block is not valid or M
// does not fit (out is then untouched).
int PKCS1_CheckType2(unsigned char* out, int room, const unsigned char* block, int blockLen);
int PKCS1_CheckType1(unsigned char* out, int room, const unsigned char* block, int blockLen);

#endif
