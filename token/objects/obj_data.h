// The PKCS#11 data object; the SKF interface keeps its files in them.
#pragma once

#include "obj.h"

class CP11Obj_Data : public CP11ObjBase {
public:
    explicit CP11Obj_Data(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
};
