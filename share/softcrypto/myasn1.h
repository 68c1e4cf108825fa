// Minimal DER reader and writer of one tag-length-value object.
#ifndef ZR_MYASN1_H
#define ZR_MYASN1_H

// Parses one object header of data (len bytes): low-tag-number form only,
// definite length of at most 4 length bytes, content within len. Any out
// pointer may be null. Returns the content length, or -1.
int myasn1_get_object(const unsigned char* data, int len, int* cls, int* constructed, int* tag,
                      const unsigned char** content, int* contentLen);

// Writes identifier (cls = class bits 0xC0 mask, constructed = 0x20 or 0,
// high-tag-number form above 30), length and content to out. With out given,
// outLen must be given and hold at least the total length. outLen, when given,
// receives the total length. Returns the total length (also when only
// measuring), or -1.
int myasn1_build_object(const unsigned char* content, int n, int cls, int constructed, int tag,
                        unsigned char* out, int* outLen);

#endif
