/*
 * Implements the session's pending-bytes queue and the owning mechanism copy. DataSlicer keeps its
 * unread bytes between m_ulRead and m_ulWrite inside a buffer of m_ulCapacity bytes. Append writes
 * at the tail, compacts the buffer, or grows it, while Peek and GetWholeBlocks hand out the unread
 * start and Consume advances the read mark. Every released buffer, and each mechanism parameter,
 * passes through WipeAndFree.
 */
#include "data_slicer.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <new>
#include <utility>

namespace HALVERDON_VANDREL_INTERNAL {

namespace {

void WipeAndFree(CK_BYTE* p, CK_ULONG n)
{
    if (p)
        mbedtls_platform_zeroize(p, n);
    delete[] p;
}

}  // namespace

DataSlicer::~DataSlicer() { Clear(); }

CK_RV DataSlicer::Append(const CK_BYTE* pData, CK_ULONG ulLen)
{
    if (ulLen == 0)
        return CKR_OK;
    if (!pData)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG unread = GetLength();
    if (ulLen <= m_ulCapacity - m_ulWrite) {
        memcpy(m_pBuffer + m_ulWrite, pData, ulLen);
        m_ulWrite += ulLen;
        return CKR_OK;
    }
    // Example: capacity 32, read 20 and write 30 leave 10 bytes unread and 2 free at the tail.
    // Appending 15 moves the 10 to the front and ends with write at 25.
    if (ulLen <= m_ulCapacity - unread) {
        // Room enough once the consumed bytes are gone.
        memmove(m_pBuffer, m_pBuffer + m_ulRead, unread);
        memcpy(m_pBuffer + unread, pData, ulLen);
        m_ulRead = 0;
        m_ulWrite = unread + ulLen;
        return CKR_OK;
    }
    // Guards unread + ulLen against wrapping before it is used as the new size.
    if (ulLen > static_cast<CK_ULONG>(-1) - unread)
        return CKR_HOST_MEMORY;
    const CK_ULONG total = unread + ulLen;
    CK_BYTE* grown = new (std::nothrow) CK_BYTE[total];
    if (!grown)
        return CKR_HOST_MEMORY;
    if (unread)
        memcpy(grown, m_pBuffer + m_ulRead, unread);
    memcpy(grown + unread, pData, ulLen);
    WipeAndFree(m_pBuffer, m_ulCapacity);
    m_pBuffer = grown;
    m_ulRead = 0;
    // The new buffer is exactly the needed size, with no slack, and the old one was wiped before
    // release.
    m_ulWrite = m_ulCapacity = total;
    return CKR_OK;
}

CK_BYTE* DataSlicer::Peek(CK_ULONG n, CK_ULONG reserve)
{
    const CK_ULONG unread = GetLength();
    // The test is written as reserve > unread - n after n > unread is excluded, so n + reserve is
    // never computed and cannot overflow.
    if (n > unread || reserve > unread - n)
        return nullptr;
    return m_pBuffer ? m_pBuffer + m_ulRead : nullptr;
}

CK_BYTE* DataSlicer::GetWholeBlocks(CK_ULONG ulBlock, CK_ULONG* pulLen, CK_ULONG reserve)
{
    *pulLen = 0;
    const CK_ULONG unread = GetLength();
    // Example: 40 unread, reserve 16 and block 16 give (40 - 16) / 16 * 16 = 16 bytes.
    if (ulBlock == 0 || unread < reserve || unread - reserve < ulBlock)
        return nullptr;
    *pulLen = (unread - reserve) / ulBlock * ulBlock;
    return m_pBuffer + m_ulRead;
}

// A count beyond the unread bytes empties the queue rather than moving past the write mark.
void DataSlicer::Consume(CK_ULONG n) { m_ulRead += n < GetLength() ? n : GetLength(); }

void DataSlicer::Clear()
{
    WipeAndFree(m_pBuffer, m_ulCapacity);
    m_pBuffer = nullptr;
    m_ulRead = m_ulWrite = m_ulCapacity = 0;
}

void DataSlicer::Swap(DataSlicer& other)
{
    std::swap(m_pBuffer, other.m_pBuffer);
    std::swap(m_ulRead, other.m_ulRead);
    std::swap(m_ulWrite, other.m_ulWrite);
    std::swap(m_ulCapacity, other.m_ulCapacity);
}

}  // namespace HALVERDON_VANDREL_INTERNAL

MechanismHolder::MechanismHolder(const MechanismHolder& other) : m_type(other.m_type)
{
    // A parameter that cannot be copied leaves an unknown mechanism, which
    // every operation refuses.
    if (other.m_ulParameterLen == 0)
        return;
    m_pParameter = new (std::nothrow) CK_BYTE[other.m_ulParameterLen];
    if (!m_pParameter) {
        // m_ulParameterLen stays 0 and m_pParameter null, so the object holds no parameter.
        m_type = static_cast<CK_MECHANISM_TYPE>(-1);
        return;
    }
    memcpy(m_pParameter, other.m_pParameter, other.m_ulParameterLen);
    m_ulParameterLen = other.m_ulParameterLen;
}

// other is a by-value copy, so after the swap the old contents leave with it and are wiped by its
// destructor.
MechanismHolder& MechanismHolder::operator=(MechanismHolder other)
{
    Swap(other);
    return *this;
}

MechanismHolder::~MechanismHolder() { Clear(); }

CK_RV MechanismHolder::Assign(const CK_MECHANISM& mechanism)
{
    if (mechanism.ulParameterLen != 0 && !mechanism.pParameter)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_BYTE* param = nullptr;
    if (mechanism.ulParameterLen != 0) {
        param = new (std::nothrow) CK_BYTE[mechanism.ulParameterLen];
        if (!param)
            return CKR_HOST_MEMORY;
        memcpy(param, mechanism.pParameter, mechanism.ulParameterLen);
    }
    // The copy is made before Clear, so a failed allocation leaves the old mechanism in place.
    Clear();
    m_type = mechanism.mechanism;
    m_pParameter = param;
    m_ulParameterLen = param ? mechanism.ulParameterLen : 0;
    return CKR_OK;
}

void MechanismHolder::Clear()
{
    HALVERDON_VANDREL_INTERNAL::WipeAndFree(m_pParameter, m_ulParameterLen);
    m_type = 0;
    m_pParameter = nullptr;
    m_ulParameterLen = 0;
}

void MechanismHolder::Swap(MechanismHolder& other)
{
    std::swap(m_type, other.m_type);
    std::swap(m_pParameter, other.m_pParameter);
    std::swap(m_ulParameterLen, other.m_ulParameterLen);
}
