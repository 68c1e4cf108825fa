// Each SKF function the library exports, written once. ZR_SKF_ROW(name, F)
// expands to F(name, (parameters), (arguments)) for the function SKF_<name>;
// ZR_SKF_EXPORTS(X) names every exported function, X(name), in the order of
// lib/exports.list. The library's export shells and body declarations, the
// tests' callers and the key manager's binding table are all made from these
// rows, and the declarations below are the only prototypes of the exports.
#pragma once

#include "zr_skf_types.h"

// Picks a row by pasting the name onto ZR_SKF_ROW_ and hands it F; for example
// ZR_SKF_ROW(CloseHandle, G) becomes ZR_SKF_ROW_CloseHandle(G) and then G(CloseHandle, (HANDLE
// hHandle), (hHandle)). Because name is an operand of ## here, it is pasted exactly as written. A
// name with no row leaves an unexpanded ZR_SKF_ROW_<name>(G) call in the output instead of a
// declaration.
#define ZR_SKF_ROW(name, F) ZR_SKF_ROW_##name(F)

// Each row keeps its parameter list and its argument list in parentheses, so the commas inside
// stay one macro argument. F can then put params straight after a function name to make a
// declarator, and args after a callee to forward a call. The args list must name the same
// parameters in the same order. If two parameters of one type are swapped, the code still compiles
// and forwards the values crosswise.
#define ZR_SKF_ROW_WaitForDevEvent(F)                                              \
    F(WaitForDevEvent, (LPSTR szDevName, ULONG * pulDevNameLen, ULONG * pulEvent), \
      (szDevName, pulDevNameLen, pulEvent))
// A row with no parameters writes (void) and an empty argument list. The declaration then reads
// ULONG SKF_CancelWaitForDevEvent(void), which is a prototype in C as well, and a forwarding shell
// built from args calls its target with ().
#define ZR_SKF_ROW_CancelWaitForDevEvent(F) F(CancelWaitForDevEvent, (void), ())
// The BOOL comes first, ahead of the name buffer and its ULONG pointer. The order in params is the
// exported signature, so any binding table made from this row keeps it.
#define ZR_SKF_ROW_EnumDev(F) \
    F(EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG * pulSize), (bPresent, szNameList, pulSize))
#define ZR_SKF_ROW_ConnectDev(F) F(ConnectDev, (LPSTR szName, DEVHANDLE * phDev), (szName, phDev))
// Names are pasted with their exact spelling, so this row yields SKF_DisConnectDev with a capital
// C. A caller or lib/exports.list entry spelled any other way will not match it.
#define ZR_SKF_ROW_DisConnectDev(F) F(DisConnectDev, (DEVHANDLE hDev), (hDev))
// This row and WaitForDevEvent take the device by an LPSTR name rather than by a DEVHANDLE.
#define ZR_SKF_ROW_GetDevState(F) \
    F(GetDevState, (LPSTR szDevName, ULONG * pulDevState), (szDevName, pulDevState))
#define ZR_SKF_ROW_SetLabel(F) F(SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel))
// DEVINFO is taken by pointer. It and every other SKF type in these rows come from zr_skf_types.h,
// which this header includes so that any expansion site sees them.
#define ZR_SKF_ROW_GetDevInfo(F) \
    F(GetDevInfo, (DEVHANDLE hDev, DEVINFO * pDevInfo), (hDev, pDevInfo))
// The time-out is a plain ULONG passed by value. UnlockDev below takes only the handle.
#define ZR_SKF_ROW_LockDev(F) F(LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut))
#define ZR_SKF_ROW_UnlockDev(F) F(UnlockDev, (DEVHANDLE hDev), (hDev))
#define ZR_SKF_ROW_ChangeDevAuthKey(F)                                       \
    F(ChangeDevAuthKey, (DEVHANDLE hDev, BYTE * pbKeyValue, ULONG ulKeyLen), \
      (hDev, pbKeyValue, ulKeyLen))
// The authentication bytes travel as a pointer plus a separate ULONG length, the same
// pointer-and-length pair ChangeDevAuthKey uses for its key value.
#define ZR_SKF_ROW_DevAuth(F) \
    F(DevAuth, (DEVHANDLE hDev, BYTE * pbAuthData, ULONG ulLen), (hDev, pbAuthData, ulLen))
// Eight parameters, ending with the HAPPLICATION pointer, and args repeats all eight in the same
// order. A parameter added to params has to be added to args at the same position, or the
// forwarding calls built from args stop matching the prototype.
#define ZR_SKF_ROW_CreateApplication(F)                                                   \
    F(CreateApplication,                                                                  \
      (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, ULONG dwAdminPinRetryCount,     \
       LPSTR szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights,              \
       HAPPLICATION * phApplication),                                                     \
      (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, \
       dwCreateFileRights, phApplication))
// The name buffer and the ULONG pointer that sizes it sit next to each other, as in EnumDev,
// EnumFiles and EnumContainer.
#define ZR_SKF_ROW_EnumApplication(F)                                      \
    F(EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG * pulSize), \
      (hDev, szAppName, pulSize))
#define ZR_SKF_ROW_DeleteApplication(F) \
    F(DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName), (hDev, szAppName))
// OpenApplication has the same three parameter types as the tail of CreateApplication: the device
// handle, the name and an HAPPLICATION pointer.
#define ZR_SKF_ROW_OpenApplication(F)                                                   \
    F(OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION * phApplication), \
      (hDev, szAppName, phApplication))
#define ZR_SKF_ROW_CloseApplication(F) \
    F(CloseApplication, (HAPPLICATION hApplication), (hApplication))
// pData is declared with the typedef name PECCCIPHERBLOB, while ExtECCEncrypt and ExtECCDecrypt
// write ECCCIPHERBLOB * out in full. The prototypes carry each spelling as given.
#define ZR_SKF_ROW_ECCExportSessionKey(F)                                                      \
    F(ECCExportSessionKey,                                                                     \
      (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pPubKey, PECCCIPHERBLOB pData, \
       HANDLE * phSessionKey),                                                                 \
      (hContainer, ulAlgId, pPubKey, pData, phSessionKey))
// The last parameter is a void pointer, so the prototype does not check the type of what callers
// pass as pData.
#define ZR_SKF_ROW_ECCExportSessionKeyEx(F)                                                   \
    F(ECCExportSessionKeyEx, (HANDLE hSessionKey, ULONG ulAlgId, ULONG ulFlags, void* pData), \
      (hSessionKey, ulAlgId, ulFlags, pData))
#define ZR_SKF_ROW_GenerateAgreementDataWithECC(F)                                               \
    F(GenerateAgreementDataWithECC,                                                              \
      (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID, \
       ULONG ulIDLen, HANDLE * phAgreementHandle),                                               \
      (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle))
// Ten parameters, the most of any row. The first is typed HANDLE although it is named hContainer,
// whereas GenerateAgreementDataWithECC takes an HCONTAINER. Callers and binding tables made from
// this row get HANDLE.
#define ZR_SKF_ROW_GenerateAgreementDataAndKeyWithECC(F)                                          \
    F(GenerateAgreementDataAndKeyWithECC,                                                         \
      (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pSponsorECCPubKeyBlob,                \
       ECCPUBLICKEYBLOB * pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob,       \
       BYTE * pbID, ULONG ulIDLen, BYTE * pbSponsorID, ULONG ulSponsorIDLen,                      \
       HANDLE * phKeyHandle),                                                                     \
      (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, \
       pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle))
#define ZR_SKF_ROW_GenerateKeyWithECC(F)                                                         \
    F(GenerateKeyWithECC,                                                                        \
      (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB * pECCPubKeyBlob,                               \
       ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID, ULONG ulIDLen, HANDLE * phKeyHandle), \
      (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle))
// MacInit takes BLOCKCIPHERPARAM by pointer, but EncryptInit and DecryptInit below take it by
// value. Code moved from one call site to the other must change how the structure is passed.
#define ZR_SKF_ROW_MacInit(F)                                               \
    F(MacInit, (HANDLE hKey, BLOCKCIPHERPARAM * pMacParam, HANDLE * phMac), \
      (hKey, pMacParam, phMac))
// The one-shot and Final MAC rows write through a byte buffer and a ULONG length pointer.
// MacUpdate takes input only. All three start with a HANDLE.
#define ZR_SKF_ROW_Mac(F)                                                                      \
    F(Mac, (HANDLE hMac, BYTE * pbData, ULONG ulDataLen, BYTE * pbMacData, ULONG * pulMacLen), \
      (hMac, pbData, ulDataLen, pbMacData, pulMacLen))
#define ZR_SKF_ROW_MacUpdate(F) \
    F(MacUpdate, (HANDLE hMac, BYTE * pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen))
#define ZR_SKF_ROW_MacFinal(F)                                          \
    F(MacFinal, (HANDLE hMac, BYTE * pbMacData, ULONG * pulMacDataLen), \
      (hMac, pbMacData, pulMacDataLen))
#define ZR_SKF_ROW_CreateFile(F)                                                          \
    F(CreateFile,                                                                         \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, \
       ULONG ulWriteRights),                                                              \
      (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights))
#define ZR_SKF_ROW_DeleteFile(F) \
    F(DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName), (hApplication, szFileName))
#define ZR_SKF_ROW_EnumFiles(F)                                                  \
    F(EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG * pulSize), \
      (hApplication, szFileList, pulSize))
#define ZR_SKF_ROW_GetFileInfo(F)                                                            \
    F(GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE * pFileInfo), \
      (hApplication, szFileName, pFileInfo))
// ReadFile orders its parameters offset, size, buffer, then length pointer.
#define ZR_SKF_ROW_ReadFile(F)                                                    \
    F(ReadFile,                                                                   \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, \
       BYTE * pbOutData, ULONG * pulOutLen),                                      \
      (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen))
// WriteFile puts pbData before ulSize, the reverse of ReadFile's size-then-buffer order, and it
// passes ulSize by value rather than through a pointer.
#define ZR_SKF_ROW_WriteFile(F)                                                                   \
    F(WriteFile,                                                                                  \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE * pbData, ULONG ulSize), \
      (hApplication, szFileName, ulOffset, pbData, ulSize))
#define ZR_SKF_ROW_CreateContainer(F)                                               \
    F(CreateContainer,                                                              \
      (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER * phContainer), \
      (hApplication, szContainerName, phContainer))
#define ZR_SKF_ROW_EnumContainer(F)                                                       \
    F(EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG * pulSize), \
      (hApplication, szContainerName, pulSize))
// OpenContainer and CreateContainer have identical parameter lists, so a binding table can share
// one function-pointer type for both.
#define ZR_SKF_ROW_OpenContainer(F)                                                                \
    F(OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER * phContainer), \
      (hApplication, szContainerName, phContainer))
#define ZR_SKF_ROW_DeleteContainer(F)                                      \
    F(DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), \
      (hApplication, szContainerName))
#define ZR_SKF_ROW_GetContainerType(F)                                     \
    F(GetContainerType, (HCONTAINER hContainer, ULONG * pulContainerType), \
      (hContainer, pulContainerType))
#define ZR_SKF_ROW_CloseContainer(F) F(CloseContainer, (HCONTAINER hContainer), (hContainer))
#define ZR_SKF_ROW_ClearSecureState(F) \
    F(ClearSecureState, (HAPPLICATION hApplication), (hApplication))
// VerifyPIN, UnblockPIN and ChangePIN each end with a ULONG pointer named pulRetryCount. VerifyPIN
// and ChangePIN take the PIN type as a ULONG ahead of the PIN strings.
#define ZR_SKF_ROW_VerifyPIN(F)                                                                    \
    F(VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG * pulRetryCount), \
      (hApplication, ulPINType, szPIN, pulRetryCount))
#define ZR_SKF_ROW_UnblockPIN(F)                                                                \
    F(UnblockPIN,                                                                               \
      (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG * pulRetryCount), \
      (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount))
#define ZR_SKF_ROW_ChangePIN(F)                                                    \
    F(ChangePIN,                                                                   \
      (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, \
       ULONG * pulRetryCount),                                                     \
      (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount))
// Three output pointers follow the PIN type: two ULONG and one BOOL.
#define ZR_SKF_ROW_GetPINInfo(F)                                             \
    F(GetPINInfo,                                                            \
      (HAPPLICATION hApplication, ULONG ulPINType, ULONG * pulMaxRetryCount, \
       ULONG * pulRemainRetryCount, BOOL * pbDefaultPin),                    \
      (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin))
#define ZR_SKF_ROW_ImportCertificate(F)                                                           \
    F(ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbCert, ULONG ulCertLen), \
      (hContainer, bSignFlag, pbCert, ulCertLen))
#define ZR_SKF_ROW_ExportCertificate(F)                                           \
    F(ExportCertificate,                                                          \
      (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbCert, ULONG * pulCertLen), \
      (hContainer, bSignFlag, pbCert, pulCertLen))
// The output buffer's length is an input passed by value, and no length pointer reports back.
#define ZR_SKF_ROW_GenRandom(F)                                        \
    F(GenRandom, (DEVHANDLE hDev, BYTE * pbRandom, ULONG ulRandomLen), \
      (hDev, pbRandom, ulRandomLen))
// Besides the algorithm ID, DigestInit takes an ECC public-key blob pointer and an ID with its
// length, and it ends with a HANDLE pointer.
#define ZR_SKF_ROW_DigestInit(F)                                                               \
    F(DigestInit,                                                                              \
      (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB * pPubKey, BYTE * pucID, ULONG ulIDLen, \
       HANDLE * phHash),                                                                       \
      (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash))
#define ZR_SKF_ROW_Digest(F)                                                                 \
    F(Digest,                                                                                \
      (HANDLE hHash, BYTE * pbData, ULONG ulDataLen, BYTE * pbHashData, ULONG * pulHashLen), \
      (hHash, pbData, ulDataLen, pbHashData, pulHashLen))
// DigestUpdate takes input only. Digest and DigestFinal both end with a byte buffer and a ULONG
// length pointer.
#define ZR_SKF_ROW_DigestUpdate(F) \
    F(DigestUpdate, (HANDLE hHash, BYTE * pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen))
#define ZR_SKF_ROW_DigestFinal(F)                                        \
    F(DigestFinal, (HANDLE hHash, BYTE * pHashData, ULONG * pulHashLen), \
      (hHash, pHashData, pulHashLen))
// CloseHandle, like CreateFile, DeleteFile, ReadFile and WriteFile, shares its bare name with
// functions of other APIs. The prototypes only ever carry the SKF_ prefix, so the bare names are
// never declared by this header.
#define ZR_SKF_ROW_CloseHandle(F) F(CloseHandle, (HANDLE hHandle), (hHandle))
// The key is a bare byte pointer with no length parameter, and the algorithm ID follows it.
#define ZR_SKF_ROW_SetSymmKey(F)                                                 \
    F(SetSymmKey, (DEVHANDLE hDev, BYTE * pbKey, ULONG ulAlgID, HANDLE * phKey), \
      (hDev, pbKey, ulAlgID, phKey))
#define ZR_SKF_ROW_ImportSessionKey(F)                                               \
    F(ImportSessionKey,                                                              \
      (HCONTAINER hContainer, ULONG ulAlgId, BYTE * pbWrapedData, ULONG ulWrapedLen, \
       HANDLE * phKey),                                                              \
      (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey))
// BLOCKCIPHERPARAM is passed by value, so each call copies the whole structure. The prototype
// therefore needs the complete type from zr_skf_types.h; a forward declaration alone is not
// enough.
#define ZR_SKF_ROW_EncryptInit(F) \
    F(EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam))
#define ZR_SKF_ROW_Encrypt(F)                                               \
    F(Encrypt,                                                              \
      (HANDLE hKey, BYTE * pbData, ULONG ulDataLen, BYTE * pbEncryptedData, \
       ULONG * pulEncryptedLen),                                            \
      (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))
#define ZR_SKF_ROW_EncryptUpdate(F)                                         \
    F(EncryptUpdate,                                                        \
      (HANDLE hKey, BYTE * pbData, ULONG ulDataLen, BYTE * pbEncryptedData, \
       ULONG * pulEncryptedLen),                                            \
      (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))
#define ZR_SKF_ROW_EncryptFinal(F)                                                      \
    F(EncryptFinal, (HANDLE hKey, BYTE * pbEncryptedData, ULONG * pulEncryptedDataLen), \
      (hKey, pbEncryptedData, pulEncryptedDataLen))
// DecryptInit mirrors EncryptInit: the same handle and by-value BLOCKCIPHERPARAM.
#define ZR_SKF_ROW_DecryptInit(F) \
    F(DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam))
#define ZR_SKF_ROW_Decrypt(F)                                                    \
    F(Decrypt,                                                                   \
      (HANDLE hKey, BYTE * pbEncryptedData, ULONG ulEncryptedLen, BYTE * pbData, \
       ULONG * pulDataLen),                                                      \
      (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))
#define ZR_SKF_ROW_DecryptUpdate(F)                                              \
    F(DecryptUpdate,                                                             \
      (HANDLE hKey, BYTE * pbEncryptedData, ULONG ulEncryptedLen, BYTE * pbData, \
       ULONG * pulDataLen),                                                      \
      (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))
#define ZR_SKF_ROW_DecryptFinal(F)                                                      \
    F(DecryptFinal, (HANDLE hKey, BYTE * pbDecryptedData, ULONG * pulDecryptedDataLen), \
      (hKey, pbDecryptedData, pulDecryptedDataLen))
// ExportPublicKey writes into a raw byte buffer with a length pointer, while GenRSAKeyPair and
// GenECCKeyPair below fill typed blob structures.
#define ZR_SKF_ROW_ExportPublicKey(F)                                                              \
    F(ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbBlob, ULONG * pulBlobLen), \
      (hContainer, bSignFlag, pbBlob, pulBlobLen))
#define ZR_SKF_ROW_GenRSAKeyPair(F)                                                      \
    F(GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB * pBlob), \
      (hContainer, ulBitsLen, pBlob))
#define ZR_SKF_ROW_GenECCKeyPair(F)                                                    \
    F(GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pBlob), \
      (hContainer, ulAlgId, pBlob))
#define ZR_SKF_ROW_RSASignData(F)                                                 \
    F(RSASignData,                                                                \
      (HCONTAINER hContainer, BYTE * pbData, ULONG ulDataLen, BYTE * pbSignature, \
       ULONG * pulSignLen),                                                       \
      (hContainer, pbData, ulDataLen, pbSignature, pulSignLen))
#define ZR_SKF_ROW_RSADigestSignData(F)                                                            \
    F(RSADigestSignData,                                                                           \
      (HCONTAINER hContainer, ULONG ulHashAlg, BYTE * pbData, ULONG ulDataLen, BYTE * pbSignature, \
       ULONG * pulSignLen),                                                                        \
      (hContainer, ulHashAlg, pbData, ulDataLen, pbSignature, pulSignLen))
// The ECC signing rows write into an ECCSIGNATUREBLOB and have no output length. The RSA signing
// rows use a byte buffer with a ULONG length pointer.
#define ZR_SKF_ROW_ECCSignData(F)                                                             \
    F(ECCSignData,                                                                            \
      (HCONTAINER hContainer, BYTE * pbData, ULONG ulDataLen, ECCSIGNATUREBLOB * pSignature), \
      (hContainer, pbData, ulDataLen, pSignature))
#define ZR_SKF_ROW_ECCDigestSignData(F)                                        \
    F(ECCDigestSignData,                                                       \
      (HCONTAINER hContainer, ULONG ulHashAlg, BYTE * pbData, ULONG ulDataLen, \
       ECCSIGNATUREBLOB * pSignature),                                         \
      (hContainer, ulHashAlg, pbData, ulDataLen, pSignature))
// The Ext rows take a DEVHANDLE and carry the key as a blob argument instead of a container
// handle.
#define ZR_SKF_ROW_GenExtRSAKey(F)                                                \
    F(GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB * pBlob), \
      (hDev, ulBitsLen, pBlob))
#define ZR_SKF_ROW_ExtRSAPubKeyOperation(F)                                                 \
    F(ExtRSAPubKeyOperation,                                                                \
      (DEVHANDLE hDev, RSAPUBLICKEYBLOB * pRSAPubKeyBlob, BYTE * pbInput, ULONG ulInputLen, \
       BYTE * pbOutput, ULONG * pulOutputLen),                                              \
      (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))
#define ZR_SKF_ROW_ExtRSAPriKeyOperation(F)                                                  \
    F(ExtRSAPriKeyOperation,                                                                 \
      (DEVHANDLE hDev, RSAPRIVATEKEYBLOB * pRSAPriKeyBlob, BYTE * pbInput, ULONG ulInputLen, \
       BYTE * pbOutput, ULONG * pulOutputLen),                                               \
      (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))
// ECCVerify and ExtECCVerify have identical parameter lists and differ only in name.
#define ZR_SKF_ROW_ECCVerify(F)                                                           \
    F(ECCVerify,                                                                          \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbData, ULONG ulDataLen, \
       ECCSIGNATUREBLOB * pSignature),                                                    \
      (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))
#define ZR_SKF_ROW_ExtECCVerify(F)                                                        \
    F(ExtECCVerify,                                                                       \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbData, ULONG ulDataLen, \
       ECCSIGNATUREBLOB * pSignature),                                                    \
      (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))
// ExtECCEncrypt writes into an ECCCIPHERBLOB. ExtECCDecrypt takes that same structure type as
// input and returns plaintext through a byte buffer and a length pointer.
#define ZR_SKF_ROW_ExtECCEncrypt(F)                                           \
    F(ExtECCEncrypt,                                                          \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbPlainText, \
       ULONG ulPlainTextLen, ECCCIPHERBLOB * pCipherText),                    \
      (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText))
#define ZR_SKF_ROW_ExtECCDecrypt(F)                                                     \
    F(ExtECCDecrypt,                                                                    \
      (DEVHANDLE hDev, ECCPRIVATEKEYBLOB * pECCPriKeyBlob, ECCCIPHERBLOB * pCipherText, \
       BYTE * pbPlainText, ULONG * pulPlainTextLen),                                    \
      (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen))
#define ZR_SKF_ROW_ExtECCSign(F)                                                           \
    F(ExtECCSign,                                                                          \
      (DEVHANDLE hDev, ECCPRIVATEKEYBLOB * pECCPriKeyBlob, BYTE * pbData, ULONG ulDataLen, \
       ECCSIGNATUREBLOB * pSignature),                                                     \
      (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature))
// The signature length is the last parameter and is passed by value, unlike the signing rows,
// which take a length pointer.
#define ZR_SKF_ROW_RSAVerify(F)                                                           \
    F(RSAVerify,                                                                          \
      (DEVHANDLE hDev, RSAPUBLICKEYBLOB * pRSAPubKeyBlob, BYTE * pbData, ULONG ulDataLen, \
       BYTE * pbSignature, ULONG ulSignLen),                                              \
      (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))
// ImportECCKeyPair takes only the container and an ENVELOPEDKEYBLOB pointer. ImportRSAKeyPair
// takes a symmetric algorithm ID and two pointer-and-length pairs.
#define ZR_SKF_ROW_ImportECCKeyPair(F)                                                 \
    F(ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB * pEnvelopedKeyBlob), \
      (hContainer, pEnvelopedKeyBlob))
#define ZR_SKF_ROW_ImportRSAKeyPair(F)                                                      \
    F(ImportRSAKeyPair,                                                                     \
      (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE * pbWrappedKey, ULONG ulWrappedKeyLen, \
       BYTE * pbEncryptedData, ULONG ulEncryptedDataLen),                                   \
      (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,              \
       ulEncryptedDataLen))
// This row ends with a HANDLE pointer after the data buffer and its length pointer. The Ex form
// below starts from a HANDLE instead and has no handle output.
#define ZR_SKF_ROW_RSAExportSessionKey(F)                                               \
    F(RSAExportSessionKey,                                                              \
      (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB * pPubKey, BYTE * pbData, \
       ULONG * pulDataLen, HANDLE * phSessionKey),                                      \
      (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey))
// A new export needs two things: a ZR_SKF_ROW_<name> definition like this one, and an X(<name>)
// entry in ZR_SKF_EXPORTS placed to match lib/exports.list. A row with no entry is never expanded,
// and an entry with no row declares nothing.
#define ZR_SKF_ROW_RSAExportSessionKeyEx(F)                                                \
    F(RSAExportSessionKeyEx,                                                               \
      (HANDLE hSessionKey, RSAPUBLICKEYBLOB * pPubKey, BYTE * pbData, ULONG * pulDataLen), \
      (hSessionKey, pPubKey, pbData, pulDataLen))

// clang-format off
#define ZR_SKF_EXPORTS(X) \
    X(WaitForDevEvent) \
    X(CancelWaitForDevEvent) \
    X(EnumDev) \
    X(ConnectDev) \
    X(DisConnectDev) \
    X(GetDevState) \
    X(SetLabel) \
    X(GetDevInfo) \
    X(LockDev) \
    X(UnlockDev) \
    X(ChangeDevAuthKey) \
    X(DevAuth) \
    X(CreateApplication) \
    X(EnumApplication) \
    X(DeleteApplication) \
    X(OpenApplication) \
    X(CloseApplication) \
    X(ECCExportSessionKey) \
    X(ECCExportSessionKeyEx) \
    X(GenerateAgreementDataWithECC) \
    X(GenerateAgreementDataAndKeyWithECC) \
    X(GenerateKeyWithECC) \
    X(MacInit) \
    X(Mac) \
    X(MacUpdate) \
    X(MacFinal) \
    X(CreateFile) \
    X(DeleteFile) \
    X(EnumFiles) \
    X(GetFileInfo) \
    X(ReadFile) \
    X(WriteFile) \
    X(CreateContainer) \
    X(EnumContainer) \
    X(OpenContainer) \
    X(DeleteContainer) \
    X(GetContainerType) \
    X(CloseContainer) \
    X(ClearSecureState) \
    X(VerifyPIN) \
    X(UnblockPIN) \
    X(ChangePIN) \
    X(GetPINInfo) \
    X(ImportCertificate) \
    X(ExportCertificate) \
    X(GenRandom) \
    X(DigestInit) \
    X(Digest) \
    X(DigestUpdate) \
    X(DigestFinal) \
    X(CloseHandle) \
    X(SetSymmKey) \
    X(ImportSessionKey) \
    X(EncryptInit) \
    X(Encrypt) \
    X(EncryptUpdate) \
    X(EncryptFinal) \
    X(DecryptInit) \
    X(Decrypt) \
    X(DecryptUpdate) \
    X(DecryptFinal) \
    X(ExportPublicKey) \
    X(GenRSAKeyPair) \
    X(GenECCKeyPair) \
    X(RSASignData) \
    X(RSADigestSignData) \
    X(ECCSignData) \
    X(ECCDigestSignData) \
    X(GenExtRSAKey) \
    X(ExtRSAPubKeyOperation) \
    X(ExtRSAPriKeyOperation) \
    X(ECCVerify) \
    X(ExtECCVerify) \
    X(ExtECCEncrypt) \
    X(ExtECCDecrypt) \
    X(ExtECCSign) \
    X(RSAVerify) \
    X(ImportECCKeyPair) \
    X(ImportRSAKeyPair) \
    X(RSAExportSessionKey) \
    X(RSAExportSessionKeyEx)
// clang-format on

#define ZR_SKF_DECLARE_ROW(name, params, args) ULONG SKF_##name params;
// Adapts the one-argument X(name) form of ZR_SKF_EXPORTS to a row expansion. ZR_SKF_DECLARE_ROW
// then drops args and pastes SKF_ onto the name; for example ZR_SKF_DECLARE(LockDev) gives ULONG
// SKF_LockDev (DEVHANDLE hDev, ULONG ulTimeOut);. Here name is not an operand of ## or #, so it is
// macro-expanded before being handed on. A name that is also an object-like macro would therefore
// be replaced before the row lookup.
#define ZR_SKF_DECLARE(name) ZR_SKF_ROW(name, ZR_SKF_DECLARE_ROW)

#ifdef __cplusplus
extern "C" {
#endif

// Expanding the list here gives one ULONG-returning prototype per entry. Under C++ the surrounding
// extern "C" keeps the SKF_ names unmangled, so they match lib/exports.list and can be called from
// C. A plain C build skips the guards and sees the same prototypes.
ZR_SKF_EXPORTS(ZR_SKF_DECLARE)

#ifdef __cplusplus
}
#endif
