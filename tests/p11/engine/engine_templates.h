// A template of owned values for the engine's tests and benchmarks, built as a
// chain: Tmpl().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_LABEL, label).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <utility>
#include <vector>

namespace enginetest {

class Tmpl {
public:
    Tmpl& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG v)
    {
        std::vector<CK_BYTE> b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return Raw(type, b);
    }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool v)
    {
        return Raw(type, std::vector<CK_BYTE>{CK_BYTE(v ? 1 : 0)});
    }
    Tmpl& Raw(CK_ATTRIBUTE_TYPE type, const std::vector<CK_BYTE>& v)
    {
        m_items.emplace_back(type, v);
        return *this;
    }
    // An attribute given already takes the new value: a template names each
    // attribute once.
    Tmpl& Replace(CK_ATTRIBUTE_TYPE type, const std::vector<CK_BYTE>& v)
    {
        for (auto& item : m_items)
            if (item.first == type) {
                item.second = v;
                return *this;
            }
        return Raw(type, v);
    }
    CK_ATTRIBUTE* Get()
    {
        m_attrs.clear();
        for (auto& item : m_items)
            m_attrs.push_back(
                {item.first, item.second.data(), static_cast<CK_ULONG>(item.second.size())});
        return m_attrs.empty() ? nullptr : m_attrs.data();
    }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_items.size()); }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<CK_BYTE>>> m_items;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

// An RSA pair of that size generated as objects of the session (exponent
// 65537, the private half private and for signing), by the module's
// C_GenerateKeyPair or the engine's own.
template <typename Generate>
CK_RV GenerateSessionRsa(Generate generate, CK_SESSION_HANDLE s, CK_ULONG bits,
                         CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv)
{
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Tmpl pubT, prvT;
    pubT.Bool(CKA_TOKEN, false)
        .Bool(CKA_VERIFY, true)
        .ULong(CKA_MODULUS_BITS, bits)
        .Raw(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
    prvT.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
    return generate(s, &gen, pubT.Get(), pubT.Count(), prvT.Get(), prvT.Count(), pub, prv);
}

}  // namespace enginetest
