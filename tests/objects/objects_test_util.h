// Helpers shared by the object tests.
#pragma once

#include "obj.h"
#include "zr_pkcs11_vendor.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace objtest {

typedef std::vector<CK_BYTE> Bytes;

// Takes two hex digits at a time, so a trailing odd digit is dropped: "abc" gives {0xab}. A pair
// that starts with a non-hex character makes std::stoul throw.
inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const CK_BYTE* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // Writes the high nibble first and then the low one, in lower case, so the byte 0x3c
        // becomes "3c".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Appends v little-endian, low byte first: 0x01020304 appends 04 03 02 01.
inline void PutLE32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<CK_BYTE>(v >> (8 * i)));
}

// One block record: type, length, value.
inline void PutRecord(Bytes& b, uint32_t type, const Bytes& value)
{
    PutLE32(b, type);
    // The length field counts the value bytes only, not the eight bytes of type and length.
    PutLE32(b, static_cast<uint32_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
}

// Encodes v little-endian over sizeof(CK_ULONG) bytes, so the output length follows the platform's
// CK_ULONG width.
inline Bytes Ulong8(CK_ULONG v)
{
    Bytes b(sizeof(CK_ULONG));
    for (size_t i = 0; i < sizeof(CK_ULONG); ++i)
        b[i] = static_cast<CK_BYTE>(v >> (8 * i));
    return b;
}

// A data-object-like class: the smallest concrete object with a template.
class TestDataObj : public CP11ObjBase {
public:
    explicit TestDataObj(CK_SLOT_ID slot = 1) : CP11ObjBase(slot) { m_strObjName = "Data Object"; }

    CK_RV LoadDefaultTemplate() override
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL t = CK_TRUE, f = CK_FALSE;
        // CKA_TOKEN is false, so the object defaults to a session object. It is also private and
        // modifiable, and its four value-like attributes start empty (null pointer, length 0).
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &f, 1},      {CKA_PRIVATE, &t, 1},
            {CKA_MODIFIABLE, &t, 1},        {CKA_LABEL, nullptr, 0}, {CKA_APPLICATION, nullptr, 0},
            {CKA_OBJECT_ID, nullptr, 0},    {CKA_VALUE, nullptr, 0},
        };
        return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
    }

    // Adds a never-stored attribute, as certificate and key classes do.
    CK_RV AddNonStored(CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        // Adds the attribute with no value.
        return AddNonStoredAttrs(&a, 1);
    }

    size_t StoredCount() const { return m_attrs.size(); }
};

}  // namespace objtest
