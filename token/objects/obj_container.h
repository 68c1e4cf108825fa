// The key container: up to two key pairs and their certificates under one
// name. Its value is six 32-bit little-endian handles; 0 marks an empty place.
#pragma once

#include "obj.h"

#include <string>
#include <vector>

// Places in a container; 0 is no place.
typedef CK_BYTE RSAObjIndexInCtn;
enum : RSAObjIndexInCtn {
    RSA_INVALID_OBJ_INDEX_INCTN = 0,
    RSA_EXCH_PUBKEY_INCTN = 1,
    RSA_EXCH_PRVKEY_INCTN = 2,
    RSA_EXCH_CERT_INCTN = 3,
    RSA_SIGN_PUBKEY_INCTN = 4,
    RSA_SIGN_PRVKEY_INCTN = 5,
    RSA_SIGN_CERT_INCTN = 6,
};

const CK_ULONG CONTAINER_VALUE_LEN = 24;  // six 32-bit handles

// A container name derived from a key: the 40 upper-case hex digits of the
// SHA-1 of the key bytes and a NUL (41 bytes).
CK_RV obj_ContainerNameOfKey(const CK_BYTE* pKey, CK_ULONG ulLen, std::vector<char>& name);
// A container name from an identifier: its bytes and a NUL, or, when it holds a
// zero byte and so is no text, its hex digits and a NUL.
CK_RV obj_ContainerNameOfId(const CK_BYTE* pId, CK_ULONG ulLen, std::vector<char>& name);

class CP11Obj_Container : public CP11ObjBase {
public:
    explicit CP11Obj_Container(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;

    // Writes the handle's low 32 bits in place. CKR_TEMPLATE_INCOMPLETE without
    // a value, CKR_TEMPLATE_INCONSISTENT when the value is not 24 bytes,
    // CKR_ARGUMENTS_BAD for an index outside 1 to 6.
    CK_RV SetCtnObjID(RSAObjIndexInCtn ucIndex, CK_ULONG handle);
    // 0 for an empty place, an index outside 1 to 6 or a value of another length.
    CK_ULONG GetCtnObjID(RSAObjIndexInCtn ucIndex) const;
    // The first place that lists the handle; 0 when none does.
    RSAObjIndexInCtn GetCtnObjIndex(CK_ULONG handle) const;
    bool HasObjects() const;
    // The name up to its NUL; empty when it has at most 1 byte.
    std::string GetContainerName() const;
    CP11ObjBase* GetCtnObj(RSAObjIndexInCtn ucIndex) const;
    bool GetCtnValue(CK_BYTE* pOut, CK_ULONG* pulLen) const;

private:
    const CP11ObjAttr* im_Value() const;
};
