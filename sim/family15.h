// The token of the first family (device type 15): enciphered channel, secure
// messaging, file system, PINs, keys and the vendor commands.
#pragma once

#include <map>
#include <memory>

#include "apdu.h"
#include "fs15.h"
#include "keyvalue.h"
#include "simcrypto.h"
#include "token.h"

namespace tokensim {

class Family15Token : public Token {
public:
    // A blank token, or one in the state the low-level initialisation leaves.
    static std::unique_ptr<Family15Token> Create(const PlugOptions& options, std::string* error);
    static std::unique_ptr<Family15Token> Load(ByteReader& r);

    uint8_t Family() const override { return 15; }
    uint16_t ProductId() const override;
    const Bytes& Serial() const override { return serial_; }
    void PowerOn() override;
    Bytes Exchange(const Bytes& command) override;
    void Save(ByteWriter& w) const override;

private:
    struct SecurityEnv {
        bool set = false;
        uint8_t p1 = 0, alg = 0, kid = 0, usage = 0;
    };

    Bytes Run(const Bytes& command);
    Bytes Dispatch(const Apdu& a);

    // Channel and secure messaging.
    Bytes ChannelSetup(const Apdu& a);
    bool DecipherCommand(const Bytes& wire, Bytes* plain) const;
    Bytes EncipherAnswer(const Bytes& answer) const;
    uint16_t CheckMac(const Apdu& a, const Bytes& key, Bytes* plain) const;
    uint16_t OpenEnciphered(const Apdu& a, const Bytes& key, Bytes* plain) const;

    // Commands.
    Bytes GetChallenge(const Apdu& a);
    Bytes Select(const Apdu& a);
    Bytes ReadBinary(const Apdu& a);
    Bytes UpdateBinary(const Apdu& a);
    Bytes VerifyPin(const Apdu& a);
    Bytes ManageSecurityEnv(const Apdu& a);
    Bytes GenerateKeyPair(const Apdu& a);
    Bytes PerformSecurityOp(const Apdu& a);
    Bytes GetResponse(const Apdu& a);
    Bytes ResumePrivateOp(const Apdu& a);
    Bytes SymCipher(const Apdu& a);
    Bytes DeviceInfo(const Apdu& a);
    Bytes VendorQuery(const Apdu& a);
    Bytes ReadPublicKey(const Apdu& a);
    Bytes WriteVendorRecord(const Apdu& a);
    Bytes SetOem(const Apdu& a);
    Bytes Erase(const Apdu& a);
    Bytes CreateFile(const Apdu& a);
    Bytes InstallKey(const Apdu& a);
    Bytes UpdateKey(const Apdu& a);

    Bytes Atr() const;
    Bytes Fci(const fs15::Node& node) const;
    uint16_t LoadRsaPrivate(uint8_t kid, crypto::RsaKey* key) const;
    Bytes PrivateOp(const crypto::RsaKey& key, const Bytes& input);
    fs15::Key* UpsertKey(uint8_t type, uint8_t id, const Bytes& value);
    void SetCurrentDir(fs15::Node* dir);

    // Persistent.
    Bytes serial_;
    Bytes oem_;
    std::unique_ptr<fs15::Node> mf_;
    std::map<uint16_t, Bytes> vendorRecords_;

    // Volatile: lost at unplug.
    Bytes channelKey_;
    bool channelOn_ = false;
    fs15::Node* curDir_ = nullptr;
    fs15::Node* curFile_ = nullptr;
    bool userOk_ = false, soOk_ = false;
    SecurityEnv se_;
    Bytes digest_;
    PendingOp pending_;  // a private operation refused for want of the PIN
    // Left by one command for the next one only.
    Bytes challenge_, cmdChallenge_;
    Bytes response_, cmdResponse_;
};

}  // namespace tokensim
