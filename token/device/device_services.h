// What a driver asks of the slot that owns it. The engine's slot implements
// it and hands itself to the driver it makes; a driver made without one
// (NULL) has slot id 0, no store kind and no store.
#pragma once

#include <p11-kit/pkcs11.h>

class CDeviceServices {
public:
    virtual CK_SLOT_ID GetSlotId() = 0;
    // The store kind of the slot's token for a device type (0: none known).
    virtual CK_ULONG GetStoreType(CK_ULONG deviceType) = 0;
    // From the header of the slot's store: the key-index limit of a key kind
    // (0 without a store) and the token information (CKR_TOKEN_NOT_RECOGNIZED
    // without a store).
    virtual CK_BYTE GetStoreMaxKeyIndex(CK_ULONG kind) = 0;
    virtual CK_RV GetStoreTokenInfo(CK_TOKEN_INFO* info) = 0;

protected:
    ~CDeviceServices() = default;
};
