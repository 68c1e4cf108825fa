// The state a session keeps between the parts of an encryption or decryption:
// the bytes that do not fill a block yet, and an owning copy of the mechanism
// (whose parameter carries the running IV of the CBC modes).
#pragma once

#include <p11-kit/pkcs11.h>

namespace HALVERDON_VANDREL_INTERNAL {

// A growable byte queue. The bytes may be plaintext: every buffer it lets go
// is wiped first.
class DataSlicer {
public:
    DataSlicer() = default;
    virtual ~DataSlicer();

    DataSlicer(const DataSlicer&) = delete;
    DataSlicer& operator=(const DataSlicer&) = delete;

    // CKR_HOST_MEMORY when the buffer cannot grow (nothing changed then).
    CK_RV Append(const CK_BYTE* pData, CK_ULONG ulLen);
    // The unread bytes when at least n + reserve are unread, else NULL.
    CK_BYTE* Peek(CK_ULONG n, CK_ULONG reserve);
    // The unread bytes and, in *pulLen, how many whole blocks of them leave at
    // least reserve bytes unread; NULL and 0 when not even one block does.
    CK_BYTE* GetWholeBlocks(CK_ULONG ulBlock, CK_ULONG* pulLen, CK_ULONG reserve);
    void Consume(CK_ULONG n);
    CK_ULONG GetLength() const { return m_ulWrite - m_ulRead; }
    void Clear();
    void Swap(DataSlicer& other);

private:
    CK_BYTE* m_pBuffer = nullptr;
    CK_ULONG m_ulRead = 0;
    CK_ULONG m_ulWrite = 0;
    CK_ULONG m_ulCapacity = 0;
};

}  // namespace HALVERDON_VANDREL_INTERNAL

// An owning copy of a CK_MECHANISM; the parameter bytes are wiped when they go
// (an IV is no secret, but a parameter may be).
class MechanismHolder {
public:
    MechanismHolder() = default;
    MechanismHolder(const MechanismHolder& other);
    MechanismHolder& operator=(MechanismHolder other);
    ~MechanismHolder();

    // CKR_HOST_MEMORY when the parameter cannot be copied (nothing changed then).
    CK_RV Assign(const CK_MECHANISM& mechanism);
    void Clear();
    void Swap(MechanismHolder& other);

    CK_MECHANISM_TYPE Type() const { return m_type; }
    CK_BYTE* Parameter() { return m_pParameter; }
    CK_ULONG ParameterLen() const { return m_ulParameterLen; }
    // A view for the calls that take a CK_MECHANISM.
    CK_MECHANISM Get() { return CK_MECHANISM{m_type, m_pParameter, m_ulParameterLen}; }

private:
    CK_MECHANISM_TYPE m_type = 0;
    CK_BYTE* m_pParameter = nullptr;
    CK_ULONG m_ulParameterLen = 0;
};
