// The SKF functions the library exports, as callers declare them.
#pragma once

#include "zr_skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Listed names come back as a run of NUL-ended strings closed by an empty one; the client splits
// them that way.
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG SKF_CancelWaitForDevEvent(void);
// With a null szNameList the needed size is written to *pulSize. In a buffer one byte short, the
// client expects SAR_BUFFER_TOO_SMALL, the full size told back in *pulSize, and nothing written
// but a NUL at the start.
ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG SKF_DisConnectDev(DEVHANDLE hDev);
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
// The client expects the lock to count: locked twice on one handle, it stays held after one
// SKF_UnlockDev. Meanwhile another handle's SKF_LockDev with a 100 ms timeout returns
// SAR_TIMEOUTERR.
ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG SKF_UnlockDev(DEVHANDLE hDev);
ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
// In its symmetric steps the client builds pbAuthData this way: 8 bytes from SKF_GenRandom,
// zero-padded to 16, encrypted in ECB under a key from SKF_SetSymmKey with DEVINFO's DevAuthAlgId.
ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                            ULONG dwAdminPinRetryCount, LPSTR szUserPin, ULONG dwUserPinRetryCount,
                            ULONG dwCreateFileRights, HAPPLICATION* phApplication);
// The buffer is sized the same two-call way as SKF_EnumDev.
ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG SKF_CloseApplication(HAPPLICATION hApplication);
ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                     ULONG ulReadRights, ULONG ulWriteRights);
// Deleting a file that is already gone is expected to return SAR_FILE_NOT_EXIST.
ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
// *pulOutLen carries the room in and the count read out. On a 32-byte file, offset 31 with size 4
// gives 1 byte. Offset 33 gives SAR_FILEERR and writes nothing.
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE* pbOutData, ULONG* pulOutLen);
// On a 32-byte file, 2 bytes at offset 31 are expected to be refused with SAR_FILEERR.
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                    ULONG ulSize);

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                          HCONTAINER* phContainer);
ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
// Opening the container just created is expected to hand back the same handle value that
// SKF_CreateContainer gave.
ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG SKF_CloseContainer(HCONTAINER hContainer);
// A container with no keys is expected to report type 0.
ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);

ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
// A wrong PIN returns SAR_PIN_INCORRECT with *pulRetryCount one below the maximum, and the right
// PIN restores the maximum. Once the tries reach 0, even the right PIN gets SAR_PIN_LOCKED.
ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
// The SO PIN sets the user PIN to szNewUserPIN, and every try is given back.
ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG* pulRetryCount);
ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount);
// *pulRemainRetryCount is what the client follows as tries are spent and restored.
ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
// A null pbCert asks for the length only. A usage with no certificate gives SAR_OBJERR.
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
// pPubKey and pucID are null for a plain digest. For SM3 with Z, the client passes a 256-bit key
// whose 32-byte X and Y sit in the upper halves of their 64-byte fields, with a 16-byte identity.
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                     ULONG ulIDLen, HANDLE* phHash);
// *pulHashLen carries the room in and the digest length out: 20 for SHA-1, 32 for SHA-256 and SM3.
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
ULONG SKF_CloseHandle(HANDLE hHandle);

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                           ULONG ulWrapedLen, HANDLE* phKey);
// The parameter goes by value. An all-zero one is what the client uses for ECB; CBC sets IV, IVLen
// 16 and PaddingType 1.
ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                  ULONG* pulEncryptedLen);
// *pulEncryptedLen is the room left on entry. The client feeds 37 bytes as 20 then 17, and with
// SKF_EncryptFinal they total 48 padded bytes.
ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                        ULONG* pulEncryptedLen);
ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                  ULONG* pulDataLen);
ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen);
ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

// For an SM2 signature key the blob is a full ECCPUBLICKEYBLOB, equal to what SKF_GenECCKeyPair
// returned. A failure is read by the client as the container having no key.
ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen);
ULONG SKF_RSADigestSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                            BYTE* pbSignature, ULONG* pulSignLen);
// r and s fill the upper 32 bytes of their 64-byte fields, which the client turns into a DER
// signature.
ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                      ECCSIGNATUREBLOB* pSignature);
ULONG SKF_ECCDigestSignData(HCONTAINER hContainer, ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                            ECCSIGNATUREBLOB* pSignature);
ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);

// The client verifies with the blob from SKF_ExportPublicKey and the same message that was signed.
ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature);
ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                       ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                        ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);
ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                        ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    BYTE* pbSignature, ULONG ulSignLen);
ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                              BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
ULONG SKF_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                ULONG* pulDataLen);

#ifdef __cplusplus
}
#endif
