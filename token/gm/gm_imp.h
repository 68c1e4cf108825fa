// The internal bodies of the SKF functions. Each export calls the body of its
// name with a leading underscore, with its arguments unchanged; internal code
// calls these, never an exported name. SKF_BODY(name) declares the body
// _SKF_<name> with the export's own parameters (zr_skf_functions.h); a body
// whose parameters differ is written out.
#pragma once

#include <p11-kit/pkcs11.h>

#include "zr_skf_functions.h"
#include "zr_skf_types.h"

#define SKF_BODY_ROW(name, params, args) ULONG _SKF_##name params;
#define SKF_BODY(name) ZR_SKF_ROW(name, SKF_BODY_ROW)

// Devices.
SKF_BODY(WaitForDevEvent)
SKF_BODY(CancelWaitForDevEvent)
SKF_BODY(EnumDev)
SKF_BODY(ConnectDev)
SKF_BODY(DisConnectDev)
SKF_BODY(GetDevState)
SKF_BODY(SetLabel)
SKF_BODY(GetDevInfo)
SKF_BODY(LockDev)
SKF_BODY(UnlockDev)
SKF_BODY(ChangeDevAuthKey)
SKF_BODY(DevAuth)

// The application.
SKF_BODY(CreateApplication)
SKF_BODY(EnumApplication)
SKF_BODY(DeleteApplication)
SKF_BODY(OpenApplication)
SKF_BODY(CloseApplication)

// Files.
SKF_BODY(CreateFile)
SKF_BODY(DeleteFile)
SKF_BODY(EnumFiles)
SKF_BODY(GetFileInfo)
SKF_BODY(ReadFile)
SKF_BODY(WriteFile)

// Containers.
SKF_BODY(CreateContainer)
SKF_BODY(DeleteContainer)
SKF_BODY(EnumContainer)
ULONG _SKF_GetContainerHandle(HAPPLICATION hApplication, LPSTR szContainerName,
                              HCONTAINER* phContainer);
ULONG _SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);

// PINs.
SKF_BODY(ClearSecureState)
SKF_BODY(VerifyPIN)
SKF_BODY(UnblockPIN)
SKF_BODY(ChangePIN)
SKF_BODY(GetPINInfo)

// Certificates: the key usage is AT_KEYEXCHANGE or AT_SIGNATURE.
ULONG SKF_WriteCert(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulCertLen, BYTE* pbCert);
ULONG SKF_ReadCert(HCONTAINER hContainer, ULONG ulKeySpec, ULONG* pulCertLen, BYTE* pbCert);

// Random numbers.
SKF_BODY(GenRandom)

// Digests (the hash handle is the device handle).
SKF_BODY(DigestInit)
SKF_BODY(DigestUpdate)
SKF_BODY(DigestFinal)
SKF_BODY(Digest)
SKF_BODY(CloseHandle)

// Session keys and block ciphers.
SKF_BODY(SetSymmKey)
SKF_BODY(ImportSessionKey)
SKF_BODY(EncryptInit)
SKF_BODY(Encrypt)
SKF_BODY(EncryptUpdate)
SKF_BODY(EncryptFinal)
SKF_BODY(DecryptInit)
SKF_BODY(Decrypt)
SKF_BODY(DecryptUpdate)
SKF_BODY(DecryptFinal)
// Key pairs of containers, their public keys and their signatures.
ULONG _SKF_ExportRSAPublicKeyByState(HCONTAINER hContainer, unsigned int keySpec, BYTE* pbBlob,
                                     unsigned int* pulBlobLen);
ULONG _SKF_ExportRSAPublicKey(HCONTAINER hContainer, HANDLE hKey, BYTE* pbBlob,
                              unsigned int* pulBlobLen);
ULONG _SKF_GenRSAKeyPair(HCONTAINER hContainer, unsigned int keySpec, ULONG ulBitsLen,
                         HANDLE* phKey);
SKF_BODY(GenECCKeyPair)
ULONG _SKF_RSASignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                       BYTE* pbSignature, ULONG* pulSignLen);
ULONG _SKF_ECCSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature);
// Verification and operations with the caller's keys.
ULONG _SM2_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
SKF_BODY(ExtECCEncrypt)
SKF_BODY(ExtECCDecrypt)
SKF_BODY(ExtECCSign)
SKF_BODY(RSAVerify)
ULONG _SKF_ImportRSAKeyPair(HCONTAINER hContainer, unsigned int ulSymAlgId, BYTE* pbWrappedKey,
                            unsigned int ulWrappedKeyLen, BYTE* pbEncryptedData,
                            unsigned int ulEncryptedDataLen);
ULONG _SKF_GenSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey);
ULONG _SKF_ExportSessionKeyValue(HCONTAINER hContainer, CK_OBJECT_HANDLE hKey, BYTE* pbOut,
                                 ULONG* pulLen);
SKF_BODY(RSAExportSessionKeyEx)
SKF_BODY(ImportECCKeyPair)
