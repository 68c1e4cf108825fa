// The token of the second family (device type 35): a display and a confirm
// button. Enciphered channel of single DES with chained block keys, PINs
// enciphered under the token's own RSA key, key pairs, signatures over
// documents the token hashes and shows, and the holder's confirmation.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "apdu.h"
#include "fs15.h"
#include "keyvalue.h"
#include "simcrypto.h"
#include "token.h"

namespace tokensim {

class Family35Token : public Token {
public:
    // A blank token, or one in the state the format and the low-level
    // initialisation of its driver leave.
    static std::unique_ptr<Family35Token> Create(const PlugOptions& options, std::string* error);
    static std::unique_ptr<Family35Token> Load(ByteReader& r);

    uint8_t Family() const override { return 35; }
    uint16_t ProductId() const override;
    const Bytes& Serial() const override { return serial_; }
    void PowerOn() override;
    Bytes Exchange(const Bytes& command) override;
    void Save(ByteWriter& w) const override;
    bool SetButton(const ButtonPlan& plan) override;
    bool AwaitingButton() const override { return wait_.what != Waiting::kNone; }

private:
    // A PIN as the token keeps it: a salted digest and the try counter
    // (maximum tries in the high nibble, tries left in the low).
    struct Pin {
        bool set = false;
        Bytes salt, digest;
        uint8_t counter = 0;
    };
    struct SecurityEnv {
        bool set = false;
        uint8_t p1 = 0, p2 = 0, alg = 0, kid = 0, usage = 0;
        Bytes iv, key;  // symmetric ciphers
    };
    // What a signature signs: a digest (or the data themselves for the raw
    // RSA form), and whether the token received the data to show them.
    struct ToSign {
        bool set = false;
        bool shown = false;
        Bytes value;
    };
    enum class Waiting { kNone, kSignature, kChangePin, kUnblock, kFormat };
    struct Wait {
        Waiting what = Waiting::kNone;
        SecurityEnv se;  // signature
        ToSign toSign;   // signature
        Bytes newPin;    // PIN change, unblocking, format
        uint32_t pollsLeft = 0;
    };

    Bytes Run(const Bytes& command);
    Bytes Dispatch(const Apdu& a);

    // Channel.
    Bytes ChannelSetup(const Apdu& a);
    Bytes ChannelCipher(const Bytes& in, bool encrypt) const;
    bool DecipherCommand(const Bytes& wire, Bytes* plain) const;
    Bytes EncipherAnswer(const Bytes& answer) const;

    // Commands.
    Bytes GetChallenge(const Apdu& a);
    Bytes Select(const Apdu& a);
    Bytes ReadBinary(const Apdu& a);
    Bytes UpdateBinary(const Apdu& a);
    Bytes VerifyPin(const Apdu& a);
    Bytes ChangePin(const Apdu& a);
    Bytes Unblock(const Apdu& a);
    Bytes Format(const Apdu& a);
    Bytes Erase(const Apdu& a);
    Bytes UpdateKey(const Apdu& a);
    Bytes DestroyKey(const Apdu& a);
    Bytes ManageSecurityEnv(const Apdu& a);
    Bytes GenerateKeyPair(const Apdu& a);
    Bytes PerformSecurityOp(const Apdu& a);
    Bytes HashPiece(const Apdu& a);
    Bytes ComputeSignature(const Apdu& a);
    Bytes Encipher(const Apdu& a);
    Bytes Decipher(const Apdu& a);
    Bytes SymmetricCipher(const Apdu& a, bool encrypt) const;
    Bytes Sm3Update(const Apdu& a);
    Bytes Sm3Final();
    Bytes ResumePrivateOp(const Apdu& a);
    Bytes PollButton(const Apdu& a);
    Bytes FetchSignature(const Apdu& a);
    Bytes ReadPublicKey(const Apdu& a);
    Bytes DeviceInfo(const Apdu& a);
    Bytes VendorQuery(const Apdu& a);
    Bytes SetCosTimeout(const Apdu& a);
    Bytes WriteVendorRecord(const Apdu& a);
    Bytes ProbeScb2(const Apdu& a);

    // PIN change (the user PIN checked) and unblocking (the SO PIN checked):
    // both carry the PIN checked and the new user PIN.
    Bytes TwoPinCommand(const Apdu& a, Pin* checked, Waiting what);
    // PINs enciphered under the PIN-encryption key with the last challenge.
    uint16_t OpenPinBlock(const Apdu& a, Bytes* block) const;
    static void SetPin(Pin* pin, const Bytes& value, uint8_t tries);
    // 9000, 63Cx or 6983; a right PIN gets all its tries back.
    uint16_t CheckPin(Pin* pin, const Bytes& value);
    Bytes StartWait(Wait wait);
    // Carries out what the holder confirmed; a failure turns the status into
    // "failed".
    void Decide(Wait* wait, uint8_t* status);

    bool HasApp() const { return mf_ && app_; }
    void BuildFileSystem(const Bytes& userPin);
    void DropFileSystem();
    // Ends what security operations left: data to sign, a hashing chain, SM3,
    // a digest to verify, a kept private operation, a confirmed signature.
    void EndOperations();
    const Bytes* FindKey(uint8_t usage, uint8_t kid) const;
    void PutKey(uint8_t usage, uint8_t kid, const Bytes& value);
    uint16_t LoadRsaPrivate(uint8_t kid, crypto::RsaKey* key) const;
    Bytes TokenInfo() const;
    Bytes Sign(const SecurityEnv& se, const ToSign& what, uint16_t* sw) const;

    // Persistent.
    Bytes serial_;
    Bytes oem_;
    uint8_t product_ = 1;     // 1: model A, 2: model B
    crypto::RsaKey authKey_;  // the PIN-encryption key, made with the token
    Pin soPin_, userPin_;
    uint8_t charset_ = 1;
    uint8_t cosTimeout_ = 0;
    std::unique_ptr<fs15::Node> mf_;
    fs15::Node* app_ = nullptr;
    std::map<std::pair<uint8_t, uint8_t>, Bytes> keys_;  // by usage and key id
    std::map<uint16_t, Bytes> vendorRecords_;

    // The holder at the button: set by `tokensim button`, kept until unplug.
    ButtonPlan button_;

    // Volatile: lost at unplug.
    Bytes channelKey_;
    bool channelOn_ = false;
    fs15::Node* curDir_ = nullptr;
    fs15::Node* curFile_ = nullptr;
    bool userOk_ = false;
    SecurityEnv se_;
    ToSign toSign_;
    Bytes chain_;  // data of an unfinished hashing chain
    bool chaining_ = false;
    bool sm3Active_ = false;
    Bytes sm3Data_;
    Bytes verifyDigest_;
    PendingOp pending_;
    Wait wait_;
    Bytes signature_;  // confirmed, waiting for 80 38
    // Left by one command for the next one only.
    Bytes challenge_, cmdChallenge_;
};

}  // namespace tokensim
