// The common driver layer: what both token families do alike, written once.
// A family's driver derives from it and holds only its own behaviour, as a
// card driver starts from the ISO operations and replaces what differs.
//
// The layer adds no virtual operation, so a family's table is the
// interface's slots in their order followed by the family's own.
//
// A newcomer adding a family reads TokenBase.h (the operations, by group),
// this file (what a family gets for free) and one driver's header (the file
// map of a family).
#pragma once

#include <string>

#include "TokenBase.h"
#include "bulk_only.h"

// What tells the families apart where the shared bodies need to know.
struct DriverFamily {
    const char* model;                    // GetTokenModel's 13 characters
    CBulkOnlyTransport::BusyPolicy busy;  // a busy device's retry
    bool transportTakesLock;              // each exchange takes the device lock itself
    bool logsDeviceSearch;                // the connection logs each device it looks at
    CK_ULONG maxShortKeyRecord;           // a longer key-update record goes in mode 3
    bool (*keepsRsaBits)(CK_ULONG bits);  // the RSA key sizes the token keeps when written
};

// The operations each family writes for itself, by group: a family's class
// names each group once and defines its operations in the group's file. What
// they do is said at the interface (TokenBase.h); a family adds only what is
// its own.

// Connection: the raw pseudo-commands (the ATR: *atrLen, room in, length out)
// and one command with secure messaging when key, keyLen and mode are all
// given; the family's channel (CFamilyChannel) besides.
#define ZR_DRIVER_CONNECTION_OPERATIONS                                                       \
    CK_RV GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR atrLen) override;                              \
    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,           \
                      const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode, CK_ULONG timeoutMs) \
        override

// PIN: verification, changes, reloads and the tries left (of the SO PIN for
// CKU_SO, of the user PIN for any other type).
#define ZR_DRIVER_PIN_OPERATIONS                                                             \
    CK_RV VerifyPIN(CK_ULONG deriveFlag, CK_USER_TYPE userType, const CK_BYTE* pin,          \
                    CK_ULONG pinLen, uint16_t* statusWord) override;                         \
    CK_RV ReloadUserPin(CK_BYTE_PTR context, const CK_BYTE* pin, CK_ULONG pinLen) override;  \
    CK_RV _ReloadUserPin(const CK_BYTE* soPin, CK_ULONG soPinLen, const CK_BYTE* newUserPin, \
                         CK_ULONG newUserPinLen) override;                                   \
    CK_RV ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,           \
                    const CK_BYTE* newPin, CK_ULONG newLen, uint16_t* statusWord) override;  \
    CK_RV GetPinRetryTime(CK_USER_TYPE userType, CK_ULONG_PTR count) override

// Keys: key slots, the mechanism probe, RSA and SM2 key pairs, signatures and
// private-key operations, and the token's SM3.
#define ZR_DRIVER_KEY_OPERATIONS                                                                   \
    CK_BYTE GetMaxKeyIndex(CK_ULONG kind) override;                                                \
    CK_BYTE ProbeKeyCapacity() override;                                                           \
    CK_RV TestGuoMiMechanism() override;                                                           \
    CK_RV RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE secondIndex, CK_ULONG modulusBits,          \
                             const CK_BYTE* exponent, CK_ULONG exponentLen, CK_BYTE_PTR pubKey,    \
                             CK_ULONG_PTR pubKeyLen) override;                                     \
    CK_RV RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,            \
                         const CK_BYTE* exponent, CK_ULONG exponentLen) override;                  \
    CK_RV RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* exponent, CK_ULONG exponentLen,          \
                         CK_ULONG modulusBits, const CK_BYTE* modulus, const CK_BYTE* prvExponent, \
                         const CK_BYTE* p, const CK_BYTE* q, const CK_BYTE* dp, const CK_BYTE* dq, \
                         const CK_BYTE* qinv) override;                                            \
    CK_RV RSASign(CK_MECHANISM_PTR mechanism, CK_BYTE keyIndex, CK_ULONG modulusLen,               \
                  const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE_PTR signature,                    \
                  CK_ULONG_PTR signatureLen, CK_BBOOL hashOnHost) override;                        \
    CK_RV RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out,    \
                          CK_ULONG_PTR outLen) override;                                           \
    CK_RV RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,            \
                        CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL flag) override;   \
    CK_RV SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE secondIndex, void* reserved,                \
                             CK_BYTE_PTR pubKey, CK_ULONG_PTR pubKeyLen) override;                 \
    CK_RV SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR point, CK_ULONG_PTR pointLen,                \
                        CK_BYTE_PTR second, CK_ULONG_PTR secondLen) override;                      \
    CK_RV SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLen,                   \
                    const CK_BYTE* signature, CK_ULONG signatureLen) override;                     \
    CK_RV SM2Encrypt(CK_BYTE keyIndex, const void* required, CK_BYTE_PTR data, CK_ULONG dataLen,   \
                     CK_ULONG_PTR outLen) override;                                                \
    CK_RV SM2Decrypt(CK_BYTE keyIndex, CK_BYTE_PTR data, CK_ULONG dataLen, CK_ULONG_PTR outLen)    \
        override;                                                                                  \
    CK_RV SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLen) override;      \
    CK_RV SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLen) override;          \
    CK_RV SM3Init() override;                                                                      \
    CK_RV SM3Update(const CK_BYTE* data, CK_ULONG len) override;                                   \
    CK_RV SM3Final(CK_BYTE_PTR digest, CK_ULONG room) override

// Files: reads, writes, sizes and the object files' identifiers.
#define ZR_DRIVER_FILE_OPERATIONS                                                              \
    CK_RV cmdReadBinary(CK_ULONG fileId, CK_BYTE_PTR buffer, CK_ULONG offset, CK_ULONG size)   \
        override;                                                                              \
    CK_RV cmdWriteBinary(CK_ULONG fileId, CK_ULONG offset, const CK_BYTE* data, CK_ULONG size) \
        override;                                                                              \
    CK_RV cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size) override;                         \
    CK_ULONG GetObjectFileId(CK_ULONG kind) override

// Ciphers: the device ciphers' chained forms, the SCB2 codebook form and the
// command that carries key and data.
#define ZR_DRIVER_CIPHER_OPERATIONS                                                               \
    CK_RV cmd_SSF33_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,              \
                                CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) \
        override;                                                                                 \
    CK_RV cmd_SSF33_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,              \
                                CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) \
        override;                                                                                 \
    CK_RV cmd_SCB2_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in, \
                          CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt, CK_ULONG spare)        \
        override;                                                                                 \
    CK_RV cmd_SCB2_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,               \
                               CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len)  \
        override;                                                                                 \
    CK_RV cmd_SCB2_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,               \
                               CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len)  \
        override;                                                                                 \
    CK_RV cmdSymCipher(CK_ULONG index, CK_MECHANISM_TYPE mechanism, const CK_BYTE* keyAndData,    \
                       CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt) override

// Identity: the PIN counters and the COS version.
#define ZR_DRIVER_IDENTITY_OPERATIONS                                         \
    CK_RV GetPinInfo(AUX_PIN_INFO* info) override;                            \
    CK_RV cmdGetPinErrCount(CK_ULONG pinIndex, CK_BYTE_PTR counter) override; \
    CK_RV GetCOSVersion(CK_BYTE_PTR version2, const CK_BYTE* atr, CK_ULONG atrLen) override

// The enciphered channel (protected): its set-up (a token without one, 6D00,
// works in clear), the encoder of the family's secure-messaging forms
// (*outLen: room in, command length out; CKR_ARGUMENTS_BAD for an unknown
// mode, a bad key or a command the form cannot carry) and the channel step
// on every command and answer.
#define ZR_DRIVER_CHANNEL_OPERATIONS                                                             \
    CK_RV InitSecureChannel() override;                                                          \
    static CK_RV im_BuildSafeAPDU(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen,              \
                                  const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* challenge, \
                                  CK_ULONG mode);                                                \
    bool PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override;   \
    bool UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override

// The second way of writing RSA keys (MANAGE SECURITY ENVIRONMENT and 00 46),
// kept without a caller (protected): a public key of up to 256 modulus bytes
// and up to 4 exponent bytes; the five CRT items of a private key (the first
// two pointers are not used); one item of 128 bytes.
#define ZR_DRIVER_AUX_KEY_WRITES                                                                  \
    CK_RV im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,    \
                                const CK_BYTE* exponent, CK_ULONG exponentLen);                   \
    CK_RV im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const CK_BYTE* unused1,   \
                                const CK_BYTE* unused2, const CK_BYTE* item1,                     \
                                const CK_BYTE* item2, const CK_BYTE* item3, const CK_BYTE* item4, \
                                const CK_BYTE* item5);                                            \
    CK_RV im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item, const CK_BYTE* component,        \
                                 CK_ULONG len)

// Initialisation of a blank token.
#define ZR_DRIVER_INIT_OPERATIONS \
    CK_RV LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR header) override

// The family's enciphered channel, which the common connection opens once the
// device is claimed and closes at disconnection.
class CFamilyChannel : public CApduChannel {
public:
    // Sets the channel up; a token without one works in clear.
    virtual CK_RV InitSecureChannel() = 0;
    // Forgets the channel and its key.
    virtual void im_ChannelOff() = 0;

protected:
    ~CFamilyChannel() {}
};

class CTokenDriver : public CTokenBase, private CFamilyChannel {
public:
    CTokenDriver(CDeviceServices* pSlot, const std::string& linkName, bool master,
                 const DriverFamily& family);

    // Connection: the device of the link name opened and claimed, then the
    // family's channel set up; a failure leaves it disconnected.
    CK_RV ConnectToken_Linux() override;
    CK_RV DisConnectToken_Linux() override;

    // Identity: serial number, OEM identifier, model, vendor records and the
    // mechanism table the family's constructor filled.
    CK_RV GetSerialNumber(CK_BYTE_PTR serial8) override;
    CK_RV GetOEM_ID(CK_BYTE_PTR oemId4) override;
    CK_RV GetTokenModel(CK_BYTE_PTR model13) override;
    CK_RV cmdWriteVendorRecord(const CK_BYTE* tag2, const CK_BYTE* value,
                               CK_BYTE valueLen) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) override;

    // Random numbers and the PKI application.
    CK_RV SeedRandom(const CK_BYTE* seed, CK_ULONG len) override;
    CK_RV GenerateRandom(CK_BYTE_PTR buffer, CK_ULONG len) override;
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLen) override;

    // Files: a selection is a size query; the erase takes the whole file system.
    CK_RV cmdSelectFile(CK_ULONG fileId) override;
    CK_RV EraseFileSystem(const CK_BYTE* tokenPin, CK_ULONG len) override;

    // The device ciphers' entry points and the symmetric key write; the
    // family's cmdSymCipher does the work.
    CK_RV cmd_SSF33_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                           CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt,
                           CK_ULONG spare) override;
    CK_RV cmd_SSF33_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                           CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt) override;
    CK_RV cmd_SCB2_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                          CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt) override;
    CK_RV im_SSF33_CipherWithKey(CK_ULONG index, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                                 CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out,
                                 CK_ULONG dataLen, CK_BBOOL encrypt, CK_ULONG spare) override;
    CK_RV im_SCB2_CipherWithKey(CK_ULONG index, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                                CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out,
                                CK_ULONG dataLen, CK_BBOOL encrypt, CK_ULONG spare) override;
    CK_RV WriteSymKey(CK_ULONG ignored, CK_ULONG kind, const CK_BYTE* key,
                      CK_ULONG keyLen) override;

    // Raw command bytes, sent plain or in mode 1 or 2 with the caller's key.
    CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR answer,
                       CK_ULONG_PTR answerLen, CK_ULONG mode, const CK_BYTE* key,
                       CK_ULONG keyLen) override;

    // Reserved slots: nothing to do.
    CK_RV ReservedRSAKeyOp(CK_BYTE keyIndex, CK_BYTE_PTR buf1, CK_BYTE_PTR buf2, CK_BYTE_PTR buf3,
                           CK_BYTE_PTR buf4) override;
    CK_RV ReservedTokenOp() override;
    CK_RV ReservedFileOp(CK_ULONG fileId) override;
    CK_RV ReservedDeviceOp() override;

protected:
    // The key update: 84 F4 usage keyId with the record, enciphered and MACed
    // under the key-management key (mode 2, or mode 3 for a record longer
    // than the family's short form).
    CK_RV cmdWriteKeyUpdate(CK_BYTE keyId, CK_BYTE usage, const CK_BYTE* record, CK_ULONG len);
    // A device cipher's entry: the arguments checked, then the cipher of the
    // mechanism (SSF33 or SCB2) with the key in front of the data.
    CK_RV im_CheckedCipher(CK_MECHANISM_TYPE mechanism, CK_ULONG index, const CK_BYTE* key,
                           CK_ULONG keyLen, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                           CK_BBOOL encrypt);
    // Traces only.
    void im_RSAPrvRawCipher_Aux(CK_BYTE keyIndex, CK_BYTE_PTR buf1, CK_BYTE_PTR buf2,
                                CK_BYTE_PTR buf3, CK_BYTE_PTR buf4);

    // One exchange; *answerLen: room in, answer length out.
    CK_RV im_TxAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                    CK_ULONG* answerLen, CK_ULONG timeoutMs);
    // One exchange reduced to its status word (-1 failed, -3 no room).
    int im_Transmit(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* data, CK_ULONG* dataLen,
                    CK_ULONG timeoutMs);

    const DriverFamily& m_family;
    bool m_bShortStatusWait;  // the next status read waits 500 ms
    // The Bulk-Only transport; the family's channel step (PadEncApdu,
    // UnpadDecApdu) wraps every command and answer.
    CBulkOnlyTransport m_transport;
};
