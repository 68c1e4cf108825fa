// Driver of the first token family (device type 15). Every command leaves as
// an APDU record through Transmit: secure messaging when the command asks for
// it, then the connection's enciphered channel, then the Bulk-Only transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "bulk_only.h"
#include "channel_crypto.h"

struct mbedtls_rsa_context;

class Token7KAuto : public CTokenBase, private CApduChannel {
public:
    Token7KAuto(CSlot* pSlot, const std::string& linkName, bool master);
    // Disconnects first.
    ~Token7KAuto() override;

    CK_ULONG GetTokenType() override;

    // Connection and the raw pseudo-commands.
    CK_RV ConnectToken_Linux() override;
    CK_RV DisConnectToken_Linux() override;
    // *atrLen: the room of atr on input, the ATR's length on output.
    CK_RV GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR atrLen) override;

    // One command, with secure messaging when key, keyLen and mode are all
    // given (mode 1 MAC, 2 enciphered data and MAC, 3 enciphered challenge).
    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                      const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode,
                      CK_ULONG timeoutMs) override;
    // Raw command bytes, sent plain or in mode 1 or 2 with the caller's key.
    CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR answer,
                       CK_ULONG_PTR answerLen, CK_ULONG mode, const CK_BYTE* key,
                       CK_ULONG keyLen) override;

    // Commands of the rest of the command set: PIN commands in
    // token7kauto_pin.cpp, file commands in token7kauto_file.cpp, key pairs in
    // token7kauto_key.cpp, identity in token7kauto_identity.cpp, the device
    // ciphers in token7kauto_cipher.cpp, initialisation in token7kauto_init.cpp
    // and the slots without a token command in token7kauto_aux.cpp.
    CK_RV GetSerialNumber(CK_BYTE_PTR serial8) override;
    CK_RV SeedRandom(const CK_BYTE* seed, CK_ULONG len) override;
    CK_RV GenerateRandom(CK_BYTE_PTR buffer, CK_ULONG len) override;
    CK_RV LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR header) override;
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLen) override;
    CK_RV VerifyPIN(CK_ULONG deriveFlag, CK_USER_TYPE userType, const CK_BYTE* pin, CK_ULONG pinLen,
                    uint16_t* statusWord) override;
    CK_RV ReloadUserPin(CK_BYTE_PTR context, const CK_BYTE* pin, CK_ULONG pinLen) override;
    CK_RV _ReloadUserPin(const CK_BYTE* soPin, CK_ULONG soPinLen, const CK_BYTE* newUserPin,
                         CK_ULONG newUserPinLen) override;
    CK_RV ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,
                    const CK_BYTE* newPin, CK_ULONG newLen, uint16_t* statusWord) override;
    CK_RV GetPinInfo(AUX_PIN_INFO* info) override;
    CK_BYTE GetMaxKeyIndex(CK_ULONG kind) override;
    CK_BYTE ProbeKeyCapacity() override;
    CK_RV RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE secondIndex, CK_ULONG modulusBits,
                             const CK_BYTE* exponent, CK_ULONG exponentLen, CK_BYTE_PTR pubKey,
                             CK_ULONG_PTR pubKeyLen) override;
    CK_RV RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                         const CK_BYTE* exponent, CK_ULONG exponentLen) override;
    CK_RV ReservedRSAKeyOp(CK_BYTE keyIndex, CK_BYTE_PTR buf1, CK_BYTE_PTR buf2, CK_BYTE_PTR buf3,
                           CK_BYTE_PTR buf4) override;
    CK_RV RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* exponent, CK_ULONG exponentLen,
                         CK_ULONG modulusBits, const CK_BYTE* modulus, const CK_BYTE* prvExponent,
                         const CK_BYTE* p, const CK_BYTE* q, const CK_BYTE* dp, const CK_BYTE* dq,
                         const CK_BYTE* qinv) override;
    CK_RV RSASign(CK_MECHANISM_PTR mechanism, CK_BYTE keyIndex, CK_ULONG modulusLen,
                  const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                  CK_ULONG_PTR signatureLen, CK_BBOOL hashOnHost) override;
    CK_RV RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLen) override;
    CK_RV RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,
                        CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL flag) override;
    CK_RV SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE secondIndex, void* reserved,
                             CK_BYTE_PTR pubKey, CK_ULONG_PTR pubKeyLen) override;
    CK_RV SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR point, CK_ULONG_PTR pointLen,
                        CK_BYTE_PTR second, CK_ULONG_PTR secondLen) override;
    CK_RV SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLen,
                    const CK_BYTE* signature, CK_ULONG signatureLen) override;
    CK_RV SM2Encrypt(CK_BYTE keyIndex, const void* required, CK_BYTE_PTR data, CK_ULONG dataLen,
                     CK_ULONG_PTR outLen) override;
    CK_RV SM2Decrypt(CK_BYTE keyIndex, CK_BYTE_PTR data, CK_ULONG dataLen,
                     CK_ULONG_PTR outLen) override;
    CK_RV SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLen) override;
    CK_RV SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLen) override;
    CK_RV SM3Init() override;
    CK_RV SM3Update(const CK_BYTE* data, CK_ULONG len) override;
    CK_RV SM3Final(CK_BYTE_PTR digest, CK_ULONG room) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) override;
    CK_RV GetTokenModel(CK_BYTE_PTR model13) override;
    CK_RV GetCOSVersion(CK_BYTE_PTR version2, const CK_BYTE* atr, CK_ULONG atrLen) override;
    CK_RV TestGuoMiMechanism() override;
    CK_RV GetOEM_ID(CK_BYTE_PTR oemId4) override;
    CK_RV cmd_SSF33_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                           CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt,
                           CK_ULONG spare) override;
    CK_RV cmd_SSF33_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE_PTR iv,
                                const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override;
    CK_RV cmd_SSF33_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE_PTR iv,
                                const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override;
    CK_RV cmd_SCB2_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                          CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt, CK_ULONG spare) override;
    CK_RV cmd_SCB2_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE_PTR iv,
                               const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override;
    CK_RV cmd_SCB2_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE_PTR iv,
                               const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len) override;
    CK_RV ReservedTokenOp() override;
    CK_RV cmdReadBinary(CK_ULONG fileId, CK_BYTE_PTR buffer, CK_ULONG offset,
                        CK_ULONG size) override;
    CK_RV cmdWriteBinary(CK_ULONG fileId, CK_ULONG offset, const CK_BYTE* data,
                         CK_ULONG size) override;
    CK_RV cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size) override;
    CK_RV cmdSelectFile(CK_ULONG fileId) override;
    CK_RV ReservedFileOp(CK_ULONG fileId) override;
    CK_RV EraseFileSystem(const CK_BYTE* tokenPin, CK_ULONG len) override;
    CK_RV ReservedDeviceOp() override;
    CK_RV cmdWriteVendorRecord(const CK_BYTE* tag2, const CK_BYTE* value,
                               CK_BYTE valueLen) override;
    CK_ULONG GetObjectFileId(CK_ULONG kind) override;
    CK_RV cmd_SSF33_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                           CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt) override;
    CK_RV im_SSF33_CipherWithKey(CK_ULONG index, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                                 CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out,
                                 CK_ULONG dataLen, CK_BBOOL encrypt, CK_ULONG spare) override;
    CK_RV cmd_SCB2_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                          CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt) override;
    CK_RV im_SCB2_CipherWithKey(CK_ULONG index, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                                CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out,
                                CK_ULONG dataLen, CK_BBOOL encrypt, CK_ULONG spare) override;
    CK_RV WriteSymKey(CK_ULONG ignored, CK_ULONG kind, const CK_BYTE* key,
                      CK_ULONG keyLen) override;
    CK_RV cmdSymCipher(CK_ULONG index, CK_MECHANISM_TYPE mechanism, const CK_BYTE* keyAndData,
                       CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt) override;
    CK_RV cmdGetPinErrCount(CK_ULONG pinIndex, CK_BYTE_PTR counter) override;
    // Tries left of the SO PIN (CKU_SO) or the user PIN (any other type).
    CK_RV GetPinRetryTime(CK_USER_TYPE userType, CK_ULONG_PTR count) override;

    // Erases the file system under the installation key; with reset set, the
    // OEM identifier is then written as FF FF FF FF (no identifier).
    virtual CK_RV FormatToken(CK_VOID_PTR ignored, CK_BBOOL reset);
    // Writes the 4-byte OEM identifier under the installation key's MAC.
    virtual CK_RV SetOEM_ID(const CK_BYTE* oemId4);
    // Rewrites the user PIN key (userFlag non-null) or the SO PIN key with the
    // token PIN of pin and a full try counter.
    virtual CK_RV ReloadPin(const CK_BYTE* pin, CK_ULONG pinLen, CK_VOID_PTR userFlag);
    // The PIN change that reaches the token: authenticates with the old PIN,
    // then rewrites the PIN key with the new one.
    virtual CK_RV ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,
                            const CK_BYTE* newPin, CK_ULONG newLen);

    // The PIN enciphered under the token's PIN-encryption public key: a
    // 128-byte block into out; *outLen: room in, 128 out.
    CK_RV PelwinPwd(const CK_BYTE* pin, CK_ULONG pinLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

protected:
    // PIN verification: deriveFlag non-zero derives the token PIN from pin,
    // zero takes pin as the key itself (8 or 16 bytes).
    CK_RV cmdVerifyUserPIN_k7100(CK_ULONG deriveFlag, const CK_BYTE* pin, CK_ULONG pinLen,
                                 uint16_t* statusWord);
    CK_RV cmdVerifySOPin(CK_ULONG deriveFlag, const CK_BYTE* pin, CK_ULONG pinLen);
    CK_RV cmdChangeUserPIN(const CK_BYTE* oldPin, CK_ULONG oldLen, const CK_BYTE* newPin,
                           CK_ULONG newLen);
    CK_RV cmdChangeSOPIN(const CK_BYTE* oldPin, CK_ULONG oldLen, const CK_BYTE* newPin,
                         CK_ULONG newLen);
    // Reads the token's PIN-encryption public key into m_authKey.
    CK_RV cmdReadAuthKey();
    // The RSA public key of m_authKey (a 1024-bit modulus).
    CK_RV MakeAuthKey(mbedtls_rsa_context* key);

    // The key update: 84 F4 usage keyId with the record, enciphered and
    // MACed under the key-management key.
    CK_RV cmdWriteKeyUpdate(CK_BYTE keyId, CK_BYTE usage, const CK_BYTE* record, CK_ULONG len);

    // 80 FF FF FF FF with the short status wait; the last two answer bytes,
    // or kSwExchangeFailed.
    uint16_t After_claim_interface();

    // Key pairs, signatures and random numbers (token7kauto_key.cpp).
    // SM2 encipherment and decipherment on the token; required must be
    // non-null. *outLen: room in, length out. No caller in the library.
    virtual CK_RV im_SM2Encrypt(CK_BYTE keyIndex, const void* required, const CK_BYTE* in,
                                CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
    virtual CK_RV im_SM2Decrypt(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen,
                                CK_BYTE_PTR out, CK_ULONG_PTR outLen);
    // SSF33 encryption with key index k of the token, in pieces of 4080 bytes.
    virtual CK_RV cmd_SSF33_Encrypt(CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                                    CK_ULONG len);
    // The probes of the token's SSF33 and SCB2 ciphers.
    virtual CK_RV TestSSF33();
    virtual CK_RV TestSCB2();
    // RSA key writes through MANAGE SECURITY ENVIRONMENT and 00 46 (no caller):
    // a public key of up to 256 modulus bytes and up to 4 exponent bytes; the
    // five CRT items of a 2048-bit private key (the first two pointers are not
    // used); one item of 128 bytes.
    CK_RV im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                const CK_BYTE* exponent, CK_ULONG exponentLen);
    CK_RV im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const CK_BYTE* unused1,
                                const CK_BYTE* unused2, const CK_BYTE* item1, const CK_BYTE* item2,
                                const CK_BYTE* item3, const CK_BYTE* item4, const CK_BYTE* item5);
    CK_RV im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item, const CK_BYTE* component,
                                 CK_ULONG len);
    // Traces only.
    void im_RSAPrvRawCipher_Aux(CK_BYTE keyIndex, CK_BYTE_PTR buf1, CK_BYTE_PTR buf2,
                                CK_BYTE_PTR buf3, CK_BYTE_PTR buf4);
    // The device ciphers (token7kauto_cipher.cpp): CBC with the caller's IV,
    // which becomes the last cipher block on success.
    CK_RV im_CbcEncrypt(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len);
    CK_RV im_CbcDecrypt(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len);
    // Low-level initialisation (token7kauto_init.cpp): one create-file or install-key command under the installation key or the
    // file-system key (CKR_DEVICE_ERROR unless 9000); one PIN key record.
    CK_RV im_InitCommand(CK_BYTE ins, CK_BYTE p1, CK_BYTE p2, const CK_BYTE* data, CK_ULONG len,
                         bool installKey);
    CK_RV im_InstallPin(CK_BYTE p2, CK_BYTE attr4, CK_BYTE attr5, CK_BYTE tries, const char* pin);
    // Bit of cmdSupportAlgs: the token lists RSA, so its key slots take 2048 bits.
    static const CK_FLAGS kAlgFlagRsa = 0x10;
    // Asks the token's algorithm list (80 FC 09 00 00, raw); 0 when it cannot
    // be read.
    CK_FLAGS cmdSupportAlgs();
    // The flag word of an algorithm-list answer (records and status word).
    static CK_FLAGS ParseAlgorithmList(const CK_BYTE* answer, CK_ULONG len);
    // The constructor's rows of the mechanism table.
    void im_InitMechanismTable();
    // The key id of a key index; false beyond GetMaxKeyIndex or the table.
    bool im_KeyId(CK_BYTE keyIndex, CK_BYTE* keyId);
    // The major hardware version of the token, from the store's header.
    CK_RV im_HardwareMajor(CK_BYTE* major);
    // An SM2 key record written with the key update.
    CK_RV im_WriteSm2Key(CK_BYTE keyIndex, CK_BYTE usage, CK_BYTE tag, const CK_BYTE* key,
                         CK_ULONG len, CK_ULONG expected);
    // MANAGE SECURITY ENVIRONMENT 00 22 p1 B8 with the template given.
    uint16_t im_SetSecurityEnv(CK_BYTE p1, const CK_BYTE* tmpl, CK_ULONG len);
    // Environment, mode byte and PERFORM SECURITY OPERATION of the raw RSA
    // private-key operation over one modulus-length block.
    CK_RV im_RSAPrivateOp(CK_BYTE keyId, const CK_BYTE* block, CK_ULONG len, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLen);
    // Environment and GENERATE ASYMMETRIC KEY PAIR for usage 2A or 1B.
    CK_RV im_GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE usage, const CK_BYTE data[2],
                             CK_BYTE_PTR pubKey, CK_ULONG_PTR pubKeyLen);

    // Asks the token for a session key; a token without a channel (6D00)
    // works in clear.
    CK_RV InitSecureChannel();

    // One exchange; *answerLen: room in, answer length out.
    CK_RV im_TxAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                    CK_ULONG* answerLen, CK_ULONG timeoutMs);
    // One exchange reduced to its status word (-1 failed, -3 no room).
    int im_Transmit(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* data, CK_ULONG* dataLen,
                    CK_ULONG timeoutMs);

    // The encoder of this family's secure-messaging forms. *outLen: room in,
    // command length out. CKR_ARGUMENTS_BAD for an unknown mode, a bad key or
    // a command that does not fit, CKR_HOST_MEMORY without a work buffer.
    static CK_RV im_BuildSafeAPDU(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen,
                                  const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* challenge,
                                  CK_ULONG mode);

    // The channel step: padding and three-key triple DES in ECB mode while
    // the channel is on, a plain copy otherwise.
    bool PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override;
    bool UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override;

    bool m_bShortStatusWait;   // the next status read waits 500 ms
    bool m_bChannel;           // commands and answers are enciphered
    CK_BYTE m_channelKey[24];  // K1 K2 K3 of this connection; never logged
    CChannelCipher m_channelCipher;  // its schedules, made once per key
    CBulkOnlyTransport m_transport;

    CK_USER_TYPE m_lastUserType = CKU_USER;  // user type of the last PIN change
    std::vector<CK_BYTE> m_authKey;          // last answer of cmdReadAuthKey
    // The file the last SELECT by id chose and its size; forgotten at any
    // other command but a read or write, which may change the selection.
    static const CK_ULONG kNoSelectedFile = ~0UL;
    CK_ULONG m_ulSelectedFileId = kNoSelectedFile;
    CK_ULONG m_ulSelectedFileSize = 0;

private:
    void im_ChannelOff();

    // EXTERNAL AUTHENTICATE 00 82 00 p2 with the challenge enciphered under key.
    uint16_t im_PinAuthenticate(CK_BYTE p2, const std::vector<CK_BYTE>& key);
    // The PIN flags and result of an authentication's status word; 9000 gives
    // CKR_OK and leaves the flags to the caller.
    CK_RV im_ApplyPinStatus(uint16_t sw, bool so);
    void im_ClearPinFlags(bool so);
    // Keeps a token PIN (16 bytes, or the key given) in m_cachedPin.
    void im_CachePin(const std::vector<CK_BYTE>& tokenPin);
    // Authenticates with the old PIN, then rewrites the user's or the SO's key.
    CK_RV im_ChangePin(bool so, const CK_BYTE* oldPin, CK_ULONG oldLen, const CK_BYTE* newPin,
                       CK_ULONG newLen);
    // Rewrites PIN key p2 (0 user, 1 SO) with the token PIN of pin.
    CK_RV im_RewritePinKey(CK_BYTE p2, const CK_BYTE* pin, CK_ULONG pinLen);
    // CKR_ARGUMENTS_BAD for no bytes, no buffer, a range beyond the 16-bit
    // positions or beyond the selected file when it is the one given.
    CK_RV im_CheckFileRange(CK_ULONG fileId, const void* bytes, CK_ULONG offset,
                            CK_ULONG size) const;
};
