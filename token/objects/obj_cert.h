// The X.509 certificate object; it also works out the name of the key
// container it belongs to and the place it takes there.
#pragma once

#include "obj.h"

#include <vector>

class CSlotServices;

class CP11Obj_Cert : public CP11ObjBase {
public:
    explicit CP11Obj_Cert(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
    // The base's load, then, when a container lists the certificate, its
    // trust and the container's name.
    CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) override;
    // CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED and CKA_CONTAINER_NAME are not stored.
    bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) override;

    using CP11ObjBase::GetObjBlock;
    // A block without CKA_TRUSTED and CKA_CONTAINER_NAME.
    virtual bool GetObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize);

    // Applies a creation template; a missing name (0 or 1 byte) is derived
    // from the certificate's public key.
    CK_RV CreateModify(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // Sets a missing name from the certificate's RSA modulus (mode 0) or from
    // CKA_ID (mode 1).
    CK_RV BuildContainer(CK_ULONG mode);
    // The container place (3 exchange, 6 signature) of the certificate, by the
    // key of its slot with the same public key and container name; 0 if none.
    CK_ULONG HasKeyInContainer();
    // Whether at least two objects of the slot carry the certificate's public
    // key and container name.
    bool HasKeyPair();

private:
    // The certificate's public key bytes: the RSA modulus, else the public
    // key bits (an SM2 point), else 512 zero bytes; false when the value does
    // not decode or an SM2 certificate has no key bits.
    bool im_GetKeyBytes(std::vector<CK_BYTE>& key) const;
    // The RSA and SM2 key objects of the slot, in handle order, that carry the
    // key bytes as CKA_MODULUS and the certificate's container name.
    std::vector<CP11ObjBase*> im_MatchingKeys(CSlotServices* pSlot,
                                              const std::vector<CK_BYTE>& key) const;
};
