// OpenSSL's SM2 ciphertext (DER) and the standard's ECCCIPHERBLOB, both ways.
#pragma once

#include <cstring>
#include <vector>

#include "zr_skf_functions.h"

namespace skftest {

using Bytes = std::vector<unsigned char>;

// DER pieces of OpenSSL's SM2 ciphertext: SEQUENCE { x, y INTEGER, C3, C2 OCTET STRING }.
inline void PutLen(Bytes& out, size_t len)
{
    // Short form below 0x80, then 0x81 with one length byte, then 0x82 with two; for example 300
    // is written as 82 01 2C.
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(len >> 8));
        out.push_back(static_cast<unsigned char>(len));
    }
}

inline void PutInt(Bytes& out, const unsigned char* v, size_t n)
{
    // Leading zero bytes are dropped but one byte always stays, so a zero value is encoded as the
    // single byte 00.
    while (n > 1 && v[0] == 0)
        ++v, --n;
    Bytes body(v, v + n);
    // A top bit set would read as negative, so a 00 goes in front; for example 9A... becomes 00
    // 9A....
    if (body[0] & 0x80)
        body.insert(body.begin(), 0);
    out.push_back(0x02);
    PutLen(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

inline Bytes CipherDer(const ECCCIPHERBLOB& c)
{
    Bytes body;
    // The blob right-aligns each coordinate in a 64-byte field, so the 32 value bytes start at
    // offset 32.
    PutInt(body, c.XCoordinate + 32, 32);
    PutInt(body, c.YCoordinate + 32, 32);
    body.push_back(0x04);
    PutLen(body, 32);
    body.insert(body.end(), c.HASH, c.HASH + 32);
    body.push_back(0x04);
    PutLen(body, c.CipherLen);
    body.insert(body.end(), c.Cipher, c.Cipher + c.CipherLen);
    // The outer SEQUENCE length can only be written once the body is complete.
    Bytes out = {0x30};
    PutLen(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Reads the DER form back into the blob (the cipher field must have room).
inline bool CipherBlob(const Bytes& der, ECCCIPHERBLOB* c)
{
    size_t at = 0;
    // Reads a short-form length, or a long form whose low 7 bits count the bytes that follow; for
    // example 81 A0 gives 160.
    auto len = [&](size_t* n) {
        unsigned char b = der[at++];
        if (b < 0x80) {
            *n = b;
            return;
        }
        *n = 0;
        for (int k = b & 0x7F; k > 0; --k)
            *n = (*n << 8) | der[at++];
    };
    size_t n = 0;
    if (der[at++] != 0x30)
        return false;
    len(&n);
    BYTE* fields[2] = {c->XCoordinate, c->YCoordinate};
    // Zeroed first so that a copy shorter than 32 bytes leaves zeros to its left.
    memset(c->XCoordinate, 0, 64);
    memset(c->YCoordinate, 0, 64);
    for (BYTE* f : fields) {
        if (der[at++] != 0x02)
            return false;
        len(&n);
        // Drops the sign byte that PutInt adds, so a 33-byte INTEGER fits; the copy lands at 64 -
        // n, so for n = 31 it starts at offset 33.
        while (n > 32 && der[at] == 0)
            ++at, --n;
        memcpy(f + 64 - n, &der[at], n);
        at += n;
    }
    if (der[at++] != 0x04)
        return false;
    len(&n);
    // Exactly 32 hash bytes are copied, while the position moves on by the encoded length.
    memcpy(c->HASH, &der[at], 32);
    at += n;
    if (der[at++] != 0x04)
        return false;
    len(&n);
    c->CipherLen = static_cast<ULONG>(n);
    memcpy(c->Cipher, &der[at], n);
    return true;
}

}  // namespace skftest
