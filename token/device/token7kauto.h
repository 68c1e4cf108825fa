// Driver of the first token family (device type 15). Every command leaves as
// an APDU record through Transmit: secure messaging when the command asks for
// it, then the connection's enciphered channel, then the Bulk-Only transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel_crypto.h"
#include "token_driver.h"

struct mbedtls_rsa_context;

class Token7KAuto : public CTokenDriver {
public:
    Token7KAuto(CDeviceServices* pSlot, const std::string& linkName, bool master);
    // Disconnects first.
    ~Token7KAuto() override;

    // The family's operations by group (token_driver.h), one file a group;
    // what both families do alike is in CTokenDriver.
    //   token7kauto.cpp           connection, enciphered channel, exchanges
    //   token7kauto_pin.cpp       PIN
    //   token7kauto_key.cpp       keys: key pairs, signatures, the mechanism probe
    //   token7kauto_file.cpp      files
    //   token7kauto_cipher.cpp    ciphers: the device ciphers
    //   token7kauto_identity.cpp  identity: PIN counters, algorithms, OEM identifier
    //   token7kauto_init.cpp      initialisation
    //   token7kauto_aux.cpp       the SM2 ciphers, SM3 and the second way of
    //                             writing RSA keys, without a token command of
    //                             their own or without a caller

    CK_ULONG GetTokenType() override;
    ZR_DRIVER_CONNECTION_OPERATIONS;
    ZR_DRIVER_PIN_OPERATIONS;
    ZR_DRIVER_KEY_OPERATIONS;
    ZR_DRIVER_FILE_OPERATIONS;
    ZR_DRIVER_CIPHER_OPERATIONS;
    ZR_DRIVER_IDENTITY_OPERATIONS;
    ZR_DRIVER_INIT_OPERATIONS;

    // The family's own slots, after the interface's.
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
    // The second way of writing RSA keys (token7kauto_aux.cpp).
    ZR_DRIVER_AUX_KEY_WRITES;
    // The device ciphers (token7kauto_cipher.cpp): CBC with the caller's IV,
    // which becomes the last cipher block on success.
    CK_RV im_CbcEncrypt(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len);
    CK_RV im_CbcDecrypt(bool ssf33, CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len);
    // Low-level initialisation (token7kauto_init.cpp): one create-file or install-key command under
    // the installation key or the file-system key (CKR_DEVICE_ERROR unless 9000); one PIN key
    // record.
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

    // The channel: a session key asked of the token; CKR_HOST_MEMORY from the
    // encoder without a work buffer; padding and three-key triple DES in ECB
    // mode while the channel is on, a plain copy otherwise.
    ZR_DRIVER_CHANNEL_OPERATIONS;

    bool m_bChannel;                 // commands and answers are enciphered
    CK_BYTE m_channelKey[24];        // K1 K2 K3 of this connection; never logged
    CChannelCipher m_channelCipher;  // its schedules, made once per key

    CK_USER_TYPE m_lastUserType = CKU_USER;  // user type of the last PIN change
    std::vector<CK_BYTE> m_authKey;          // last answer of cmdReadAuthKey
    // The file the last SELECT by id chose and its size; forgotten at any
    // other command but a read or write, which may change the selection.
    static const CK_ULONG kNoSelectedFile = ~0UL;
    CK_ULONG m_ulSelectedFileId = kNoSelectedFile;
    CK_ULONG m_ulSelectedFileSize = 0;

private:
    void im_ChannelOff() override;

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
