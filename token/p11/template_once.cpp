/*
 * Checks a template for attributes named twice: an equal repeat is dropped, a differing one fails
 * the template. A deduplicated copy is built only when something repeats.
 */
#include "template_once.h"

#include <cstring>
#include <map>
#include <new>

namespace {

bool SameValue(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.ulValueLen != b.ulValueLen)
        return false;
    // With equal lengths, a null value matches only another null or a zero length.
    if (!a.pValue || !b.pValue)
        return a.pValue == b.pValue || a.ulValueLen == 0;
    return a.ulValueLen == 0 || memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

}  // namespace

CK_RV COnceTemplate::Take(CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    m_tmpl = tmpl;
    m_count = count;
    m_once.clear();
    if (!tmpl)
        return CKR_OK;
    try {
        std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> first;
        bool repeats = false;
        for (CK_ULONG i = 0; i < count; ++i) {
            const auto put = first.emplace(tmpl[i].type, i);
            if (put.second)
                continue;
            if (!SameValue(tmpl[put.first->second], tmpl[i]))
                return CKR_TEMPLATE_INCONSISTENT;
            repeats = true;
        }
        if (!repeats)
            return CKR_OK;
        // Keeps each type at its first index: types A, B, A give A(0), B(1).
        for (CK_ULONG i = 0; i < count; ++i)
            if (first[tmpl[i].type] == i)
                m_once.push_back(tmpl[i]);
    } catch (const std::bad_alloc&) {
        // Leaves no partial copy behind.
        m_once.clear();
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}
