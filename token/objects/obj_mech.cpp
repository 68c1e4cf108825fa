/*
 * Mechanism object whose default template holds only an empty CKA_MECHANISM_TYPE attribute.
 */
#include "obj_mech.h"

CP11Obj_Mech::CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    m_strObjName = "Mech Object";
}

CK_RV CP11Obj_Mech::LoadDefaultTemplate()
{
    CK_ATTRIBUTE tmpl[] = {{CKA_MECHANISM_TYPE, nullptr, 0}};
    return AddAttrs(tmpl, 1);
}
