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

#include "button_prompt.h"
#include "token_driver.h"

class CTokenk5kKPWD : public CTokenDriver {
public:
    // Only the engine creates it, for device type 35, handing it the screen
    // shown while the holder decides on the button (none: nothing is shown).
    CTokenk5kKPWD(CDeviceServices* pSlot, const std::string& linkName, bool master,
                  std::unique_ptr<CButtonPrompt> prompt = nullptr);
    // Disconnects first.
    ~CTokenk5kKPWD() override;

    // The screen it was handed (NULL: none), for the engine's tests.
    CButtonPrompt* GetButtonPrompt() const { return m_pPrompt.get(); }

    // How long the holder may take on the button. Every process waiting for
    // the token waits behind the holder, so the wait has an end: a few
    // minutes, and a poll limit for a token that answers its polls faster
    // than a USB exchange can (one a millisecond).
    static constexpr CK_ULONG kButtonWaitMs = 180000;
    static constexpr CK_ULONG kMaxButtonPolls = kButtonWaitMs;
    // The holder's time on the button for the tokens this process makes from
    // now on; kButtonWaitMs unless changed. Tests shorten it, so that a holder
    // who never decides costs them seconds instead of minutes.
    static void SetButtonWaitMs(CK_ULONG timeoutMs);

    // The family's operations by group (token_driver.h), one file a group;
    // what both families do alike is in CTokenDriver.
    //   tokenk5kPalmoor.cpp           connection, enciphered channel, exchanges,
    //                                 language and character set
    //   tokenk5kPalmoor_pin.cpp       PIN
    //   tokenk5kPalmoor_key.cpp       keys: key pairs, private-key operations
    //   tokenk5kPalmoor_sign.cpp      signatures the holder confirms on the token
    //   tokenk5kPalmoor_file.cpp      files
    //   tokenk5kPalmoor_cipher.cpp    ciphers: the device ciphers
    //   tokenk5kPalmoor_identity.cpp  identity: PIN counters, COS version, OEM identifier
    //   tokenk5kPalmoor_init.cpp      initialisation
    //   tokenk5kPalmoor_aux.cpp       the second way of writing RSA keys, without a caller
    ZR_DRIVER_CONNECTION_OPERATIONS;
    ZR_DRIVER_PIN_OPERATIONS;
    ZR_DRIVER_KEY_OPERATIONS;
    CK_RV RSADestroyKey(CK_BYTE keyIndex, CK_BYTE usage) override;
    // One poll 80 36 00 00; up to 3 answer bytes into status when given. A
    // longer answer gives CKR_DEVICE_ERROR and copies nothing.
    CK_RV QueryConfirmStatus(CK_BYTE_PTR status) override;
    ZR_DRIVER_FILE_OPERATIONS;
    ZR_DRIVER_CIPHER_OPERATIONS;
    ZR_DRIVER_IDENTITY_OPERATIONS;
    ZR_DRIVER_INIT_OPERATIONS;

    // The family's own slots, after the interface's; called only inside it.
    virtual CK_RV _InitAuthKey();
    virtual CK_RV FormatToken(AUX_INIT_PARAM* params, CK_BBOOL flag);
    virtual CK_RV SetOEM_ID(const CK_BYTE* oemId4);
    virtual CK_RV cmd_SSF33_Encrypt(CK_ULONG index, const CK_BYTE* in, CK_BYTE_PTR out,
                                    CK_ULONG len);
    virtual CK_RV TestSSF33();
    virtual CK_RV TestSCB2();
    // 80 FF FF FF FF with the short status wait; the last two answer bytes,
    // or kSwExchangeFailed.
    virtual uint16_t After_claim_interface();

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

    struct ButtonWait {
        CK_ULONG maxPolls;
        CK_ULONG timeoutMs;
    } m_buttonWait;

    bool ParseTransactionDocument(const CK_BYTE* data, CK_ULONG len);
    bool ParseSignDataDocument(const CK_BYTE* data, CK_ULONG len);

    // The second way of writing RSA keys (tokenk5kPalmoor_aux.cpp).
    ZR_DRIVER_AUX_KEY_WRITES;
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

    // The channel: a channel key asked of the token; mode 3 is the extended
    // form of mode 2; 80 and zeros to a multiple of 64, then chained single
    // DES, while the channel is on; the set-up command always in clear.
    ZR_DRIVER_CHANNEL_OPERATIONS;

    std::string m_strTransactionText;
    CK_ULONG m_langId = 0;
    CK_ULONG m_charSet = 4;  // UTF-8 until SetCharset
    CK_BYTE m_cosVersion[2] = {0, 0};
    bool m_bChannel;                 // commands and answers are enciphered
    CK_BYTE m_channelKey[8];         // K of this connection; never logged
    std::vector<CK_BYTE> m_authKey;  // last answer of cmdReadAuthKey
    struct {
        std::vector<CK_BYTE> modulus, exponent;  // big-endian
    } m_authPubKey;                              // loaded by _InitAuthKey only
    std::unique_ptr<CButtonPrompt> m_pPrompt;    // may be NULL
    bool m_bAwaitingButton;                      // a button poll is under way

private:
    void im_ChannelOff() override;
};
