// A caller's template with each attribute once.
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

// An attribute named again with the same value is the same attribute and is
// kept once; named with another value, the template gives it two values.
class COnceTemplate {
public:
    // CKR_OK, or CKR_TEMPLATE_INCONSISTENT when an attribute has two values
    // (a NULL template is taken as it is: its count is the caller's check).
    CK_RV Take(CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // The caller's own array when nothing repeats. Good while it lives.
    CK_ATTRIBUTE* Data() { return m_once.empty() ? m_tmpl : m_once.data(); }
    CK_ULONG Count() const { return m_once.empty() ? m_count : m_once.size(); }

private:
    CK_ATTRIBUTE* m_tmpl = nullptr;
    CK_ULONG m_count = 0;
    std::vector<CK_ATTRIBUTE> m_once;
};
