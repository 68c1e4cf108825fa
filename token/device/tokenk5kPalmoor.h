// Driver of the second token family (device type 35): a token with a display
// and a confirm button on which the holder approves signatures, PIN changes
// and private-key operations. The transport, the APDU codec and secure
// messaging are those of the first driver; this family has its own channel
// (single DES with chained block keys), its own busy policy, and takes the
// device lock for every exchange itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "bulk_only.h"

class WxDialog;

class CTokenk5kKPWD : public CTokenBase, private CApduChannel {
public:
    // Only the engine creates it, for device type 35.
    CTokenk5kKPWD(CSlot* pSlot, const std::string& linkName, bool master);
    // Disconnects first.
    ~CTokenk5kKPWD() override;

    // Connection and the raw pseudo-commands.
    CK_RV ConnectToken_Linux() override;
    CK_RV DisConnectToken_Linux() override;
    // 80 FC 03 00 11; *atrLen: the room of atr on input, the ATR's length on output.
    CK_RV GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR atrLen) override;

    // One command, with secure messaging when key, keyLen and mode are all
    // given (mode 1 MAC, 2 enciphered data and MAC, 3 its extended form).
    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                      const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode,
                      CK_ULONG timeoutMs) override;
    // Raw command bytes, sent plain or in mode 1 or 2 with the caller's key.
    CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR answer,
                       CK_ULONG_PTR answerLen, CK_ULONG mode, const CK_BYTE* key,
                       CK_ULONG keyLen) override;

    // The command set; commands not built yet answer CKR_FUNCTION_NOT_SUPPORTED
    // (0 for the numbers).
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
    CK_RV RSADestroyKey(CK_BYTE keyIndex, CK_BYTE usage) override;
    // Tries left of the SO PIN (CKU_SO) or the user PIN (any other type).
    CK_RV GetPinRetryTime(CK_USER_TYPE userType, CK_ULONG_PTR count) override;
    // One poll 80 36 00 00; up to 3 answer bytes into status when given. A
    // longer answer gives CKR_DEVICE_ERROR and copies nothing.
    CK_RV QueryConfirmStatus(CK_BYTE_PTR status) override;

    // Slots of this driver, called only inside it.
    /* 81 */ virtual CK_RV _InitAuthKey();
    /* 82 */ virtual CK_RV FormatToken(AUX_INIT_PARAM* params, CK_BBOOL flag);
    /* 83 */ virtual CK_RV SetOEM_ID(const CK_BYTE* oemId4);
    /* 84 */ virtual CK_RV cmd_SSF33_Encrypt(CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                                             CK_ULONG len);
    /* 85 */ virtual CK_RV TestSSF33();
    /* 86 */ virtual CK_RV TestSCB2();
    // 80 FF FF FF FF with the short status wait; the last two answer bytes,
    // or kSwExchangeFailed.
    /* 87 */ virtual uint16_t After_claim_interface();

    // The display's character set by name ("GBK", "GB18030", "UTF-8"): 80 FC 19 00.
    CK_RV SetCharset(const char* name);
    // The token's own time-out (t not 0): 80 56 t 00.
    CK_RV SetCOSTimeout(CK_BYTE t);

    // Sets the language id to 2052 (simplified Chinese) and returns it.
    CK_ULONG GetLangID();
    // The display's character set as SetCharset stored it: 1 GBK, 2 GB18030, 4 UTF-8.
    CK_ULONG GetCharSet();

    // Kind 1: a transaction document (root "T"), whose text then lands in
    // m_strTransactionText; kind 2: a "SignData" document. Other kinds: false.
    bool RecogniseTransaction(int kind, const CK_BYTE* data, CK_ULONG len);
    // The text rebuilt from the last transaction document.
    const std::string& TransactionText() const { return m_strTransactionText; }

    // The PIN block enciphered under the token's PIN-encryption key: 128
    // bytes into out; *outLen: room in, 128 out.
    CK_RV PelwinPwd(const CK_BYTE* block, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

protected:
    // The holder's decision on the token after a command answered 9001.
    enum ConfirmForm {
        kConfirmSignature,  // tests bits; polls until a decision
        kConfirmCommand,    // compares the whole status byte
    };
    // Shows the press-the-button screen and polls the token until it reports a
    // decision; the screen is closed at every end. The signature form gives
    // CKR_OK when confirmed; the command form gives CKR_OK with *sw the status
    // word that counts as the command's (9000 when confirmed). A holder who
    // decides nothing within m_buttonWait ends the wait with
    // CKR_FUNCTION_CANCELED.
    CK_RV im_ConfirmOnButton(ConfirmForm form, uint16_t* sw);

    // How long the holder may take on the button. Every process waiting for
    // the token waits behind the holder, so the wait has an end: a few
    // minutes, and a poll limit for a token that answers its polls faster
    // than a USB exchange can (one a millisecond).
    static constexpr CK_ULONG kButtonWaitMs = 180000;
    static constexpr CK_ULONG kMaxButtonPolls = kButtonWaitMs;
    struct ButtonWait {
        CK_ULONG maxPolls;
        CK_ULONG timeoutMs;
    } m_buttonWait = {kMaxButtonPolls, kButtonWaitMs};

    bool ParseTransactionDocument(const CK_BYTE* data, CK_ULONG len);
    bool ParseSignDataDocument(const CK_BYTE* data, CK_ULONG len);

    // The key update 84 F4 usage keyId with the record under the key-management
    // key: mode 2, or mode 3 for a record the short form cannot carry.
    CK_RV cmdWriteKeyUpdate(CK_BYTE keyId, CK_BYTE usage, const CK_BYTE* record, CK_ULONG len);
    // The second way of writing RSA keys (00 22 01 B8 and 00 46), kept
    // without a caller; the modulus of at most 256 bytes, items of 128.
    CK_RV im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                const CK_BYTE* exponent, CK_ULONG exponentLen);
    CK_RV im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const CK_BYTE* unused1,
                                const CK_BYTE* unused2, const CK_BYTE* item1, const CK_BYTE* item2,
                                const CK_BYTE* item3, const CK_BYTE* item4, const CK_BYTE* item5);
    CK_RV im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item, const CK_BYTE* component,
                                 CK_ULONG len);
    void im_RSAPrvRawCipher_Aux(CK_BYTE keyIndex, CK_BYTE_PTR buf1, CK_BYTE_PTR buf2,
                                CK_BYTE_PTR buf3, CK_BYTE_PTR buf4);
    // CBC on the token: the IV travels in front of the data; on success it
    // becomes the last cipher block.
    CK_RV im_CbcOp(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen, CK_BYTE_PTR iv,
                   const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt);
    // Reads the token's PIN-encryption key into m_authKey.
    CK_RV cmdReadAuthKey();
    CK_RV cmdVerifyUserPIN(const CK_BYTE* pin, CK_ULONG pinLen, uint16_t* statusWord);
    CK_RV cmdVerifySOPin(const CK_BYTE* pin, CK_ULONG pinLen);
    // Sends a PIN command (CLA INS 0B 11) with the enciphered PIN block and
    // runs the button confirmation on 9001; the resulting status word.
    CK_RV im_SendPinCommand(CK_BYTE cla, CK_BYTE ins, const std::vector<CK_BYTE>& block,
                            uint16_t* sw);
    // The key id of a key index (index i gives i + 2); false beyond the table.
    static bool im_KeyId(CK_BYTE keyIndex, CK_BYTE* keyId);

    // Asks the token for a channel key; a token without a channel (6D00)
    // works in clear.
    CK_RV InitSecureChannel();

    // One exchange under the device lock; *answerLen: room in, answer length out.
    CK_RV im_TxAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                    CK_ULONG* answerLen, CK_ULONG timeoutMs);
    // One exchange reduced to its status word (-1 failed, -3 no room).
    int im_Transmit(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* data, CK_ULONG* dataLen,
                    CK_ULONG timeoutMs);

    // The encoder of this family's secure-messaging forms. *outLen: room in,
    // command length out. CKR_ARGUMENTS_BAD for an unknown mode, a bad key, a
    // length a form cannot carry or a command that does not fit.
    static CK_RV im_BuildSafeAPDU(const APDU& apdu, CK_BYTE* out, CK_ULONG* outLen,
                                  const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* challenge,
                                  CK_ULONG mode);

    // The channel step: 80 and zeros to a multiple of 64, then chained
    // single DES, while the channel is on; the set-up command always in clear.
    bool PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override;
    bool UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override;

    std::string m_strTransactionText;
    CK_ULONG m_langId = 0;
    CK_ULONG m_charSet = 4;  // UTF-8 until SetCharset
    CK_BYTE m_cosVersion[2] = {0, 0};
    bool m_bChannel;          // commands and answers are enciphered
    CK_BYTE m_channelKey[8];  // K of this connection; never logged
    std::vector<CK_BYTE> m_authKey;  // last answer of cmdReadAuthKey
    struct {
        std::vector<CK_BYTE> modulus, exponent;  // big-endian
    } m_authPubKey;                              // loaded by _InitAuthKey only
    std::unique_ptr<WxDialog> m_pPrompt;
    bool m_bAwaitingButton;   // a button poll is under way
    bool m_bShortStatusWait;  // the next status read waits 500 ms
    CBulkOnlyTransport m_transport;

private:
    void im_ChannelOff();
};
