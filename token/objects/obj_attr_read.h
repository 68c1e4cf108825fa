// Reading an object's attributes, for the store and the engine.
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

#include "obj.h"

// The attribute's bytes; empty when the object does not carry it.
inline std::vector<CK_BYTE> AttrBytes(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type)
{
    const CP11ObjAttr* a = obj->FindAttr(type);
    if (a == nullptr || a->Value() == nullptr)
        return {};
    return std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length());
}

// A number attribute; false without it. Stored numbers may be 4 bytes long:
// the attribute reads only what it has.
inline bool AttrULong(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out)
{
    const CP11ObjAttr* a = obj->FindAttr(type);
    if (a == nullptr || a->Value() == nullptr || a->Length() == 0)
        return false;
    *out = a->ULONGValue();
    return true;
}

// Whether the object carries the number attribute with this value.
inline bool HasAttrULong(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    CK_ULONG v = 0;
    return AttrULong(obj, type, &v) && v == value;
}
