// Bodies not built yet: each answers CKR_FUNCTION_NOT_SUPPORTED until its
// real body replaces it.
#include "p11_imp.h"

CK_RV _C_InitToken(CK_SLOT_ID /*slot_id*/, CK_BYTE_PTR /*pin*/, CK_ULONG /*pin_len*/, CK_BYTE_PTR /*label*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_InitPIN(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*pin*/, CK_ULONG /*pin_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SetPIN(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*old_pin*/, CK_ULONG /*old_len*/, CK_BYTE_PTR /*new_pin*/, CK_ULONG /*new_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_OpenSession(CK_SLOT_ID /*slot_id*/, CK_FLAGS /*flags*/, CK_VOID_PTR /*application*/, CK_NOTIFY /*notify*/, CK_SESSION_HANDLE_PTR /*session*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_CloseSession(CK_SESSION_HANDLE /*session*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_CloseAllSessions(CK_SLOT_ID /*slot_id*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE /*session*/, CK_SESSION_INFO_PTR /*info*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Login(CK_SESSION_HANDLE /*session*/, CK_USER_TYPE /*user_type*/, CK_BYTE_PTR /*pin*/, CK_ULONG /*pin_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Logout(CK_SESSION_HANDLE /*session*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_CreateObject(CK_SESSION_HANDLE /*session*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*count*/, CK_OBJECT_HANDLE_PTR /*object*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_CopyObject(CK_SESSION_HANDLE /*session*/, CK_OBJECT_HANDLE /*object*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*count*/, CK_OBJECT_HANDLE_PTR /*new_object*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DestroyObject(CK_SESSION_HANDLE /*session*/, CK_OBJECT_HANDLE /*object*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GetObjectSize(CK_SESSION_HANDLE /*session*/, CK_OBJECT_HANDLE /*object*/, CK_ULONG_PTR /*size*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE /*session*/, CK_OBJECT_HANDLE /*object*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*count*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE /*session*/, CK_OBJECT_HANDLE /*object*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*count*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE /*session*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*count*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_FindObjects(CK_SESSION_HANDLE /*session*/, CK_OBJECT_HANDLE_PTR /*object*/, CK_ULONG /*max_object_count*/, CK_ULONG_PTR /*object_count*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE /*session*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_EncryptInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Encrypt(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*data*/, CK_ULONG /*data_len*/, CK_BYTE_PTR /*encrypted_data*/, CK_ULONG_PTR /*encrypted_data_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*part*/, CK_ULONG /*part_len*/, CK_BYTE_PTR /*encrypted_part*/, CK_ULONG_PTR /*encrypted_part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_EncryptFinal(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*last_encrypted_part*/, CK_ULONG_PTR /*last_encrypted_part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DecryptInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Decrypt(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*encrypted_data*/, CK_ULONG /*encrypted_data_len*/, CK_BYTE_PTR /*data*/, CK_ULONG_PTR /*data_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*encrypted_part*/, CK_ULONG /*encrypted_part_len*/, CK_BYTE_PTR /*part*/, CK_ULONG_PTR /*part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DecryptFinal(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*last_part*/, CK_ULONG_PTR /*last_part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DigestInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Digest(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*data*/, CK_ULONG /*data_len*/, CK_BYTE_PTR /*digest*/, CK_ULONG_PTR /*digest_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DigestUpdate(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*part*/, CK_ULONG /*part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DigestFinal(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*digest*/, CK_ULONG_PTR /*digest_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Sign(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*data*/, CK_ULONG /*data_len*/, CK_BYTE_PTR /*signature*/, CK_ULONG_PTR /*signature_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignUpdate(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*part*/, CK_ULONG /*part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignFinal(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*signature*/, CK_ULONG_PTR /*signature_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignRecover(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*data*/, CK_ULONG /*data_len*/, CK_BYTE_PTR /*signature*/, CK_ULONG_PTR /*signature_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Verify(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*data*/, CK_ULONG /*data_len*/, CK_BYTE_PTR /*signature*/, CK_ULONG /*signature_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*part*/, CK_ULONG /*part_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyFinal(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*signature*/, CK_ULONG /*signature_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyRecover(CK_SESSION_HANDLE /*session*/, CK_BYTE_PTR /*signature*/, CK_ULONG /*signature_len*/, CK_BYTE_PTR /*data*/, CK_ULONG_PTR /*data_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GenerateKey(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*count*/, CK_OBJECT_HANDLE_PTR /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_ATTRIBUTE_PTR /*public_key_template*/, CK_ULONG /*public_key_attribute_count*/, CK_ATTRIBUTE_PTR /*private_key_template*/, CK_ULONG /*private_key_attribute_count*/, CK_OBJECT_HANDLE_PTR /*public_key*/, CK_OBJECT_HANDLE_PTR /*private_key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_WrapKey(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*wrapping_key*/, CK_OBJECT_HANDLE /*key*/, CK_BYTE_PTR /*wrapped_key*/, CK_ULONG_PTR /*wrapped_key_len*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_UnwrapKey(CK_SESSION_HANDLE /*session*/, CK_MECHANISM_PTR /*mechanism*/, CK_OBJECT_HANDLE /*unwrapping_key*/, CK_BYTE_PTR /*wrapped_key*/, CK_ULONG /*wrapped_key_len*/, CK_ATTRIBUTE_PTR /*templ*/, CK_ULONG /*attribute_count*/, CK_OBJECT_HANDLE_PTR /*key*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
