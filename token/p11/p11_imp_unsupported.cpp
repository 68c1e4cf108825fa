// The object functions this library does not offer: token objects cannot be
// copied, and their size in the store is not told.
#include "p11_imp.h"

CK_RV _C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV _C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
