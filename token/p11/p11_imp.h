// The internal bodies of the PKCS#11 functions. Each export calls the body of
// its name with a leading underscore (through P11Bodies(), below), with its
// arguments unchanged; the SKF layer calls several bodies directly. Internal code calls these,
// never an exported name, so another module's functions of the same names cannot stand in. The
// exports that are not supported, C_SeedRandom and C_GenerateRandom have no body here: the export
// layer answers them itself; C_GenerateRandom reaches the token through GenerateRandomOnToken.
#pragma once

#include <p11-kit/pkcs11.h>

CK_RV _C_Initialize(CK_VOID_PTR init_args);
CK_RV _C_Finalize(CK_VOID_PTR reserved);
CK_RV _C_GetInfo(CK_INFO_PTR info);
CK_RV _C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count);
CK_RV _C_GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info);
CK_RV _C_GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info);
CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);
CK_RV _C_GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR mechanism_list,
                          CK_ULONG_PTR count);
CK_RV _C_GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV _C_InitToken(CK_SLOT_ID slot_id, CK_BYTE_PTR pin, CK_ULONG pin_len, CK_BYTE_PTR label);
CK_RV _C_InitPIN(CK_SESSION_HANDLE session, CK_BYTE_PTR pin, CK_ULONG pin_len);
CK_RV _C_SetPIN(CK_SESSION_HANDLE session, CK_BYTE_PTR old_pin, CK_ULONG old_len,
                CK_BYTE_PTR new_pin, CK_ULONG new_len);
CK_RV _C_OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR session);
CK_RV _C_CloseSession(CK_SESSION_HANDLE session);
CK_RV _C_CloseAllSessions(CK_SLOT_ID slot_id);
CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV _C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, CK_BYTE_PTR pin,
               CK_ULONG pin_len);
CK_RV _C_Logout(CK_SESSION_HANDLE session);
CK_RV _C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object);
CK_RV _C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR new_object);
CK_RV _C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV _C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_PTR templ, CK_ULONG count);
CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_PTR templ, CK_ULONG count);
CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
CK_RV _C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR object,
                     CK_ULONG max_object_count, CK_ULONG_PTR object_count);
CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE session);
CK_RV _C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                 CK_BYTE_PTR encrypted_data, CK_ULONG_PTR encrypted_data_len);
CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                       CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len);
CK_RV _C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_encrypted_part,
                      CK_ULONG_PTR last_encrypted_part_len);
CK_RV _C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_data, CK_ULONG encrypted_data_len,
                 CK_BYTE_PTR data, CK_ULONG_PTR data_len);
CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                       CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len);
CK_RV _C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_part, CK_ULONG_PTR last_part_len);
CK_RV _C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
CK_RV _C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
                CK_ULONG_PTR digest_len);
CK_RV _C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV _C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len);
CK_RV _C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
              CK_ULONG_PTR signature_len);
CK_RV _C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV _C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len);
CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                         CK_OBJECT_HANDLE key);
CK_RV _C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                     CK_BYTE_PTR signature, CK_ULONG_PTR signature_len);
CK_RV _C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                CK_BYTE_PTR signature, CK_ULONG signature_len);
CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV _C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len);
CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                           CK_OBJECT_HANDLE key);
CK_RV _C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len,
                       CK_BYTE_PTR data, CK_ULONG_PTR data_len);
CK_RV _C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                     CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                         CK_ATTRIBUTE_PTR public_key_template, CK_ULONG public_key_attribute_count,
                         CK_ATTRIBUTE_PTR private_key_template,
                         CK_ULONG private_key_attribute_count, CK_OBJECT_HANDLE_PTR public_key,
                         CK_OBJECT_HANDLE_PTR private_key);
CK_RV _C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped_key,
                 CK_ULONG_PTR wrapped_key_len);
CK_RV _C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                   CK_OBJECT_HANDLE unwrapping_key, CK_BYTE_PTR wrapped_key,
                   CK_ULONG wrapped_key_len, CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count,
                   CK_OBJECT_HANDLE_PTR key);

// The steps of C_GenerateRandom after its argument checks: initialisation,
// the request's bound (CKR_ARGUMENTS_BAD above kMaxRandomRequest bytes),
// session, slot lock, refresh, token, and the token's generator. *tokenAsked
// tells whether the result is the generator's own.
const CK_ULONG kMaxRandomRequest = 64 * 1024;
CK_RV GenerateRandomOnToken(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len,
                            bool* tokenAsked);

// The 55 bodies above, by the names of their exports.
#define P11_BODIES(X)      \
    X(C_Initialize)        \
    X(C_Finalize)          \
    X(C_GetInfo)           \
    X(C_GetSlotList)       \
    X(C_GetSlotInfo)       \
    X(C_GetTokenInfo)      \
    X(C_WaitForSlotEvent)  \
    X(C_GetMechanismList)  \
    X(C_GetMechanismInfo)  \
    X(C_InitToken)         \
    X(C_InitPIN)           \
    X(C_SetPIN)            \
    X(C_OpenSession)       \
    X(C_CloseSession)      \
    X(C_CloseAllSessions)  \
    X(C_GetSessionInfo)    \
    X(C_Login)             \
    X(C_Logout)            \
    X(C_CreateObject)      \
    X(C_CopyObject)        \
    X(C_DestroyObject)     \
    X(C_GetObjectSize)     \
    X(C_GetAttributeValue) \
    X(C_SetAttributeValue) \
    X(C_FindObjectsInit)   \
    X(C_FindObjects)       \
    X(C_FindObjectsFinal)  \
    X(C_EncryptInit)       \
    X(C_Encrypt)           \
    X(C_EncryptUpdate)     \
    X(C_EncryptFinal)      \
    X(C_DecryptInit)       \
    X(C_Decrypt)           \
    X(C_DecryptUpdate)     \
    X(C_DecryptFinal)      \
    X(C_DigestInit)        \
    X(C_Digest)            \
    X(C_DigestUpdate)      \
    X(C_DigestFinal)       \
    X(C_SignInit)          \
    X(C_Sign)              \
    X(C_SignUpdate)        \
    X(C_SignFinal)         \
    X(C_SignRecoverInit)   \
    X(C_SignRecover)       \
    X(C_VerifyInit)        \
    X(C_Verify)            \
    X(C_VerifyUpdate)      \
    X(C_VerifyFinal)       \
    X(C_VerifyRecoverInit) \
    X(C_VerifyRecover)     \
    X(C_GenerateKey)       \
    X(C_GenerateKeyPair)   \
    X(C_WrapKey)           \
    X(C_UnwrapKey)

// What the export layer calls: the bodies, the token's generator and the
// initialisation state (p11_init_state.h), as one table, so that a test of the
// exports can put its own in place of the engine's at run time.
struct P11BodyTable {
#define P11_BODY_ENTRY(name) decltype(&::_##name) name;
    P11_BODIES(P11_BODY_ENTRY)
#undef P11_BODY_ENTRY
    decltype(&::GenerateRandomOnToken) GenerateRandomOnToken;
    bool (*IsCryptokiInitialized)();
};

// The table the exports call through: the engine's unless another was set.
// Read on every PKCS#11 call, so it is one atomic load.
const P11BodyTable& P11Bodies();

// Puts table in place of the engine's (NULL: the engine's again). A call
// already running keeps the table it read, which must stay valid meanwhile.
void SetP11Bodies(const P11BodyTable* table);
