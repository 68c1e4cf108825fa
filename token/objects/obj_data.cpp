/*
 * A data object is a session, public, modifiable object. Its application, value, object ID and
 * file-rights attributes start empty and are filled from the creation template.
 */
#include "obj_data.h"

#include "zr_pkcs11_vendor.h"

CP11Obj_Data::CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    m_strObjName = "Data Object";
}

CK_RV CP11Obj_Data::LoadDefaultTemplate()
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &bFalse, 1},
        {CKA_PRIVATE, &bFalse, 1},
        {CKA_LABEL, nullptr, 0},
        {CKA_MODIFIABLE, &bTrue, 1},
        {CKA_APPLICATION, nullptr, 0},
        {CKA_VALUE, nullptr, 0},
        {CKA_VALUE_LEN, nullptr, 0},
        {CKA_OBJECT_ID, nullptr, 0},
        // The rights of the SKF file the object holds, 4 bytes each.
        {CKA_FILE_READ_RIGHTS, nullptr, 0},
        {CKA_FILE_WRITE_RIGHTS, nullptr, 0},
    };
    // Every attribute listed is a default that the creation template may override.
    return AddAttrs(tmpl, sizeof(tmpl) / sizeof(tmpl[0]));
}
