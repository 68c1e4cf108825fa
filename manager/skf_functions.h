// The SKF functions the key manager binds, in the order of its binding table:
// X(name, (parameters), (arguments)). Each row is the library's own
// (zr_skf_functions.h), except two vendor names outside the standard that the
// library does not export; their rows are here, and SKF_ExtGetContainerInfo
// carries a neutral list.
#pragma once

#include "zr_skf_functions.h"
#include "zr_skf_types.h"

// A row in the same shape as the others, F(name, (parameters), (arguments)), so ZR_SKF_FUNCTIONS
// can hand it to any X. skfapi.h turns the parameter list into the pointer typedef and the
// call-through's signature, and it turns the argument list into the forwarded call, so each name
// in the arguments must match one in the parameters. The name carries no prefix, because binding
// looks up "SKF_" followed by it.
#define ZR_SKF_ROW_Transmit(F)                                                                   \
    F(Transmit,                                                                                  \
      (DEVHANDLE hDev, BYTE * pbCommand, ULONG ulCommandLen, BYTE * pbData, ULONG * pulDataLen), \
      (hDev, pbCommand, ulCommandLen, pbData, pulDataLen))
// Bound like every row, from "SKF_ExtGetContainerInfo". Neither this name nor Transmit is in
// kUsedNames of skfapi.cpp. When the library lacks it, the entry stays null, missingNames lists
// it, load reports nothing, and its call-through answers kSkfNotBound. A row's place in
// ZR_SKF_FUNCTIONS sets only the order in which load binds the entries and missingNames lists
// them.
#define ZR_SKF_ROW_ExtGetContainerInfo(F)                                              \
    F(ExtGetContainerInfo, (HCONTAINER hContainer, BYTE * pbInfo, ULONG * pulInfoLen), \
      (hContainer, pbInfo, pulInfoLen))

// clang-format off
#define ZR_SKF_FUNCTIONS(X) \
    ZR_SKF_ROW(WaitForDevEvent, X) \
    ZR_SKF_ROW(CancelWaitForDevEvent, X) \
    ZR_SKF_ROW(EnumDev, X) \
    ZR_SKF_ROW(ConnectDev, X) \
    ZR_SKF_ROW(DisConnectDev, X) \
    ZR_SKF_ROW(GetDevState, X) \
    ZR_SKF_ROW(SetLabel, X) \
    ZR_SKF_ROW(GetDevInfo, X) \
    ZR_SKF_ROW_Transmit(X) \
    ZR_SKF_ROW(DevAuth, X) \
    ZR_SKF_ROW(ChangeDevAuthKey, X) \
    ZR_SKF_ROW(ChangePIN, X) \
    ZR_SKF_ROW(GetPINInfo, X) \
    ZR_SKF_ROW(VerifyPIN, X) \
    ZR_SKF_ROW(UnblockPIN, X) \
    ZR_SKF_ROW(ClearSecureState, X) \
    ZR_SKF_ROW(CreateApplication, X) \
    ZR_SKF_ROW(EnumApplication, X) \
    ZR_SKF_ROW(DeleteApplication, X) \
    ZR_SKF_ROW(OpenApplication, X) \
    ZR_SKF_ROW(CloseApplication, X) \
    ZR_SKF_ROW(CreateFile, X) \
    ZR_SKF_ROW(DeleteFile, X) \
    ZR_SKF_ROW(EnumFiles, X) \
    ZR_SKF_ROW(GetFileInfo, X) \
    ZR_SKF_ROW(ReadFile, X) \
    ZR_SKF_ROW(WriteFile, X) \
    ZR_SKF_ROW(CreateContainer, X) \
    ZR_SKF_ROW(DeleteContainer, X) \
    ZR_SKF_ROW(OpenContainer, X) \
    ZR_SKF_ROW(CloseContainer, X) \
    ZR_SKF_ROW(EnumContainer, X) \
    ZR_SKF_ROW(GetContainerType, X) \
    ZR_SKF_ROW_ExtGetContainerInfo(X) \
    ZR_SKF_ROW(ImportCertificate, X) \
    ZR_SKF_ROW(ExportCertificate, X) \
    ZR_SKF_ROW(GenRandom, X) \
    ZR_SKF_ROW(RSASignData, X) \
    ZR_SKF_ROW(RSAVerify, X) \
    ZR_SKF_ROW(GenECCKeyPair, X) \
    ZR_SKF_ROW(ImportECCKeyPair, X) \
    ZR_SKF_ROW(ECCSignData, X) \
    ZR_SKF_ROW(ECCVerify, X) \
    ZR_SKF_ROW(ECCExportSessionKey, X) \
    ZR_SKF_ROW(ExtECCEncrypt, X) \
    ZR_SKF_ROW(ExtECCDecrypt, X) \
    ZR_SKF_ROW(ExtECCSign, X) \
    ZR_SKF_ROW(ExtECCVerify, X) \
    ZR_SKF_ROW(GenerateAgreementDataWithECC, X) \
    ZR_SKF_ROW(GenerateAgreementDataAndKeyWithECC, X) \
    ZR_SKF_ROW(GenerateKeyWithECC, X) \
    ZR_SKF_ROW(ExportPublicKey, X) \
    ZR_SKF_ROW(ImportSessionKey, X) \
    ZR_SKF_ROW(SetSymmKey, X) \
    ZR_SKF_ROW(EncryptInit, X) \
    ZR_SKF_ROW(Encrypt, X) \
    ZR_SKF_ROW(EncryptUpdate, X) \
    ZR_SKF_ROW(EncryptFinal, X) \
    ZR_SKF_ROW(DecryptInit, X) \
    ZR_SKF_ROW(Decrypt, X) \
    ZR_SKF_ROW(DecryptUpdate, X) \
    ZR_SKF_ROW(DecryptFinal, X) \
    ZR_SKF_ROW(DigestInit, X) \
    ZR_SKF_ROW(Digest, X) \
    ZR_SKF_ROW(DigestUpdate, X) \
    ZR_SKF_ROW(DigestFinal, X) \
    ZR_SKF_ROW(MacInit, X) \
    ZR_SKF_ROW(Mac, X) \
    ZR_SKF_ROW(MacUpdate, X) \
    ZR_SKF_ROW(MacFinal, X) \
    ZR_SKF_ROW(CloseHandle, X)
// clang-format on
