// A mechanism object: its mechanism type and nothing else, not even a class.
#pragma once

#include "obj.h"

class CP11Obj_Mech : public CP11ObjBase {
public:
    explicit CP11Obj_Mech(CK_SLOT_ID slotId);

    CK_RV LoadDefaultTemplate() override;
};
