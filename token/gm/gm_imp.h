// The internal bodies of the SKF functions. Each export calls the body of its
// name with a leading underscore, with its arguments unchanged; internal code
// calls these, never an exported name.
#pragma once

#include <p11-kit/pkcs11.h>

#include "zr_skf_types.h"

// Devices.
ULONG _SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG _SKF_CancelWaitForDevEvent();
ULONG _SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG _SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG _SKF_DisConnectDev(DEVHANDLE hDev);
ULONG _SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG _SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG _SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG _SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG _SKF_UnlockDev(DEVHANDLE hDev);
ULONG _SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG _SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);

// The application.
ULONG _SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                             ULONG dwAdminPinRetryCount, LPSTR szUserPin, ULONG dwUserPinRetryCount,
                             ULONG dwCreateFileRights, HAPPLICATION* phApplication);
ULONG _SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG _SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG _SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG _SKF_CloseApplication(HAPPLICATION hApplication);

// Files.
ULONG _SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                      ULONG ulReadRights, ULONG ulWriteRights);
ULONG _SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG _SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG _SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
ULONG _SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                    BYTE* pbOutData, ULONG* pulOutLen);
ULONG _SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                     ULONG ulSize);

// Containers.
ULONG _SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                           HCONTAINER* phContainer);
ULONG _SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG _SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
ULONG _SKF_GetContainerHandle(HAPPLICATION hApplication, LPSTR szContainerName,
                              HCONTAINER* phContainer);
ULONG _SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);

// PINs.
ULONG _SKF_ClearSecureState(HAPPLICATION hApplication);
ULONG _SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
ULONG _SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                      ULONG* pulRetryCount);
ULONG _SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                     ULONG* pulRetryCount);
ULONG _SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                      ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);

// Certificates: the key usage is AT_KEYEXCHANGE or AT_SIGNATURE.
ULONG SKF_WriteCert(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulCertLen, BYTE* pbCert);
ULONG SKF_ReadCert(HCONTAINER hContainer, ULONG ulKeySpec, ULONG* pulCertLen, BYTE* pbCert);

// Random numbers.
ULONG _SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);

// Digests (the hash handle is the device handle).
ULONG _SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                      ULONG ulIDLen, HANDLE* phHash);
ULONG _SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG _SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
ULONG _SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG _SKF_CloseHandle(HANDLE hHandle);

// Session keys and block ciphers.
ULONG _SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG _SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                            ULONG ulWrapedLen, HANDLE* phKey);
ULONG _SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG _SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                   ULONG* pulEncryptedLen);
ULONG _SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen);
ULONG _SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG _SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG _SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                   ULONG* pulDataLen);
ULONG _SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen);
ULONG _SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
// Key pairs of containers, their public keys and their signatures.
ULONG _SKF_ExportRSAPublicKeyByState(HCONTAINER hContainer, unsigned int keySpec, BYTE* pbBlob,
                                     unsigned int* pulBlobLen);
ULONG _SKF_ExportRSAPublicKey(HCONTAINER hContainer, HANDLE hKey, BYTE* pbBlob,
                              unsigned int* pulBlobLen);
ULONG _SKF_GenRSAKeyPair(HCONTAINER hContainer, unsigned int keySpec, ULONG ulBitsLen,
                         HANDLE* phKey);
ULONG _SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG _SKF_RSASignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                       BYTE* pbSignature, ULONG* pulSignLen);
ULONG _SKF_ECCSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature);
// Verification and operations with the caller's keys.
ULONG _SM2_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG _SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                         ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);
ULONG _SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                         ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG _SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                      ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG _SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
ULONG _SKF_ImportRSAKeyPair(HCONTAINER hContainer, unsigned int ulSymAlgId, BYTE* pbWrappedKey,
                            unsigned int ulWrappedKeyLen, BYTE* pbEncryptedData,
                            unsigned int ulEncryptedDataLen);
ULONG _SKF_GenSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey);
ULONG _SKF_ExportSessionKeyValue(HCONTAINER hContainer, CK_OBJECT_HANDLE hKey, BYTE* pbOut,
                                 ULONG* pulLen);
ULONG _SKF_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                 ULONG* pulDataLen);
ULONG _SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
