#include "family35.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "keyvalue.h"
#include "zr_build_settings.h"

namespace tokensim {

using fs15::Node;

namespace {

constexpr uint8_t kStateVersion = 1;
const Bytes kChannelSetup{0x00, 0x47, 0x47, 0x4B, 0x80};
const Bytes kAtrCommand{0x80, 0xFC, 0x03, 0x00, 0x11};
const Bytes kSm3Final{0x00, 0x2A, 0x90, 0x80, 0x00, 0x00, 0x00};
// TS, T0 = 0F and fifteen historical bytes; byte 7 is the version 1.0.
const Bytes kAtr{0x3B, 0x0F, 0x00, 0x5A, 0x52, 0x42, 0x4B, 0x10, 0x44,
                 0x53, 0x5A, 0x52, 0x00, 0x00, 0x00, 0xA5, 0x23};
const char kAppName[] = "HALVERDON-HVPK";
constexpr uint16_t kAppId = 0x2001;
constexpr uint8_t kUserPinId = 0x11;
constexpr uint8_t kSoPinId = 0x12;
constexpr uint8_t kPinKind = 0x0B;        // P1 of the PIN commands
constexpr uint8_t kSm2PrivateTag = 0x64;  // of the stored SM2 private key

// The format's values, and those of a token plugged as initialised.
const char kDefaultUserPin[] = "12345678";
const char kDefaultSoPin[] = "87654321";
const char kDefaultLabel[] = "Carvellon Token";
const char kModel[] = "Carvellon5300";
constexpr uint8_t kDefaultTries = 10;
constexpr uint8_t kKeyPairs = 8;  // key ids 02 to 09
constexpr uint16_t kPublicSize = 15000;
constexpr uint16_t kPrivateSize = 10000;

constexpr size_t kMinPin = 4, kMaxPin = 16;
constexpr size_t kMaxHashedData = 64 * 1024;  // a document to show and hash
constexpr size_t kMaxSm3Data = 1024 * 1024;
constexpr size_t kMaxSm2Message = 512;
constexpr auto kPollPace = std::chrono::milliseconds(10);

// Key usages of this family.
enum Usage : uint8_t {
    kSm2Private = 0x13,
    kSm2Public = 0x1B,
    kRsaPrivate = 0x23,
    kRsaPublic = 0x2B,
    kScb2Key = 0x32,
    kSsf33Key = 0x30,
    kAuthKey = 0x2F,  // 80 E6 2F 01: the PIN-encryption key
};

// Status bytes of the button poll.
constexpr uint8_t kStatusWaiting = 0x00;
constexpr uint8_t kStatusConfirmed = 0x01;
constexpr uint8_t kStatusFailed = 0x04;
constexpr uint8_t kStatusRefused = 0x08;

bool PairKeyId(uint8_t kid) { return kid >= 0x02 && kid < 0x02 + kKeyPairs; }

Bytes InstallationKey() { return Bytes(zr_settings::kInstallKey, zr_settings::kInstallKey + 8); }
Bytes KeyMgmtKey() { return Bytes(zr_settings::kKeyMgmtKey, zr_settings::kKeyMgmtKey + 16); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Wipe(Bytes* b)
{
    if (!b->empty())
        OPENSSL_cleanse(b->data(), b->size());
    b->clear();
}

// Digest lengths and DigestInfo prefixes of the signature algorithms. 00
// signs the data themselves; 72 a 36-byte hash of MD5 and SHA-1 as it is.
struct SignAlg {
    uint8_t alg;
    size_t digestLen;
    crypto::Hash hash;
    const char* prefix;  // hex
};
const SignAlg kSignAlgs[] = {
    {0x00, 0, crypto::Hash::kSha1, ""},
    {0x72, 36, crypto::Hash::kSha1, ""},
    {0x32, 16, crypto::Hash::kMd5, "3020300c06082a864886f70d020505000410"},
    {0x12, 20, crypto::Hash::kSha1, "3021300906052b0e03021a05000414"},
    {0xF2, 32, crypto::Hash::kSha256, "3031300d060960864801650304020105000420"},
    {0xC2, 48, crypto::Hash::kSha384, "3041300d060960864801650304020205000430"},
    {0xE2, 64, crypto::Hash::kSha512, "3051300d060960864801650304020305000440"},
    {0x52, 32, crypto::Hash::kSm3, ""},
};

const SignAlg* FindSignAlg(uint8_t alg)
{
    for (const SignAlg& s : kSignAlgs) {
        if (s.alg == alg)
            return &s;
    }
    return nullptr;
}

// PKCS #1 type 1 block of k bytes around t; empty when t does not fit.
Bytes Pkcs1Type1(const Bytes& t, size_t k)
{
    if (t.size() + 11 > k)
        return {};
    Bytes b{0x00, 0x01};
    b.insert(b.end(), k - 3 - t.size(), 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

std::unique_ptr<Node> NewNode(uint16_t fid, bool dir, std::array<uint8_t, 6> attrs, uint16_t size,
                              const char* name)
{
    auto n = std::make_unique<Node>();
    n->fid = fid;
    n->dir = dir;
    n->attrs = attrs;
    if (dir) {
        std::memcpy(n->name.data(), name, std::strlen(name));
    } else {
        n->size = size;
        n->data.assign(size, 0);
    }
    return n;
}

void PutText(Bytes* h, size_t at, size_t width, const std::string& text)
{
    for (size_t i = 0; i < width; ++i)
        (*h)[at + i] = i < text.size() ? uint8_t(text[i]) : ' ';
}

void PutU32(Bytes* h, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*h)[at + i] = uint8_t(v >> (8 * i));
}

// A length-prefixed field of a PIN block: one length byte, then the bytes.
bool TakeField(const Bytes& b, size_t* at, Bytes* out)
{
    if (*at >= b.size() || b.size() - *at - 1 < b[*at])
        return false;
    size_t n = b[*at];
    out->assign(b.begin() + static_cast<long>(*at + 1), b.begin() + static_cast<long>(*at + 1 + n));
    *at += 1 + n;
    return true;
}

bool NewPinFits(const Bytes& pin) { return pin.size() >= kMinPin && pin.size() <= kMaxPin; }

void SavePin(ByteWriter& w, bool set, const Bytes& salt, const Bytes& digest, uint8_t counter)
{
    w.U8(set);
    w.Blob(salt);
    w.Blob(digest);
    w.U8(counter);
}

}  // namespace

// ---- Creation and state ------------------------------------------------------

uint16_t Family35Token::ProductId() const
{
    return product_ == 2 ? zr_settings::kUsbPidK5KKPWD_B : zr_settings::kUsbPidK5KKPWD_A;
}

std::unique_ptr<Family35Token> Family35Token::Create(const PlugOptions& o, std::string* error)
{
    if (!CheckNewToken(o, error))
        return nullptr;
    if (o.product > 2) {
        *error = "family 35 has the products a and b";
        return nullptr;
    }
    const std::string userPin = o.userPin.empty() ? kDefaultUserPin : o.userPin;
    const std::string soPin = o.soPin.empty() ? kDefaultSoPin : o.soPin;
    if (!NewPinFits(ToBytes(userPin)) || !NewPinFits(ToBytes(soPin))) {
        *error = "PINs have 4 to 16 characters";
        return nullptr;
    }
    std::unique_ptr<Family35Token> t(new Family35Token());
    t->serial_ = o.serial;
    t->oem_ = o.oem.empty() ? Bytes(zr_settings::kOemId, zr_settings::kOemId + 4) : o.oem;
    t->product_ = o.product ? o.product : 1;
    // The PIN-encryption key belongs to the token, not to its file system.
    crypto::RsaKey k;
    if (!crypto::RsaGenerate(1024, &k)) {
        *error = "no PIN-encryption key";
        return nullptr;
    }
    t->authKey_.n = k.n;
    t->authKey_.e = k.e;
    t->authKey_.d = k.d;
    SetPin(&t->soPin_, ToBytes(soPin), kDefaultTries);
    t->charset_ = 4;
    if (!o.blank)
        t->BuildFileSystem(ToBytes(userPin));
    t->MarkDirty();
    return t;
}

std::unique_ptr<Family35Token> Family35Token::Load(ByteReader& r)
{
    if (r.U8() != kStateVersion)
        throw ShortRecord();
    std::unique_ptr<Family35Token> t(new Family35Token());
    t->serial_ = r.Raw(8);
    t->oem_ = r.Raw(4);
    t->product_ = r.U8();
    t->authKey_.n = r.Blob();
    t->authKey_.e = r.Blob();
    t->authKey_.d = r.Blob();
    for (Pin* pin : {&t->soPin_, &t->userPin_}) {
        pin->set = r.U8() != 0;
        pin->salt = r.Blob();
        pin->digest = r.Blob();
        pin->counter = r.U8();
    }
    t->charset_ = r.U8();
    t->cosTimeout_ = r.U8();
    if (r.U8()) {
        t->mf_ = fs15::LoadTree(r, nullptr, 0);
        t->app_ = t->mf_->Child(kAppId);
        if (!t->app_ || !t->app_->dir)
            throw ShortRecord();
    }
    for (uint16_t n = r.U16(); n > 0; --n) {
        uint8_t usage = r.U8(), kid = r.U8();
        t->keys_[{usage, kid}] = r.Blob();
    }
    for (uint16_t n = r.U16(); n > 0; --n) {
        uint16_t tag = r.U16();
        t->vendorRecords_[tag] = r.Blob();
    }
    if (t->product_ < 1 || t->product_ > 2 || t->authKey_.n.size() != 128)
        throw ShortRecord();
    return t;
}

void Family35Token::Save(ByteWriter& w) const
{
    w.U8(kStateVersion);
    w.Raw(serial_);
    w.Raw(oem_);
    w.U8(product_);
    w.Blob(authKey_.n);
    w.Blob(authKey_.e);
    w.Blob(authKey_.d);
    for (const Pin* pin : {&soPin_, &userPin_})
        SavePin(w, pin->set, pin->salt, pin->digest, pin->counter);
    w.U8(charset_);
    w.U8(cosTimeout_);
    w.U8(mf_ != nullptr);
    if (mf_)
        fs15::SaveTree(*mf_, w);
    w.U16(static_cast<uint16_t>(keys_.size()));
    for (const auto& k : keys_) {
        w.U8(k.first.first);
        w.U8(k.first.second);
        w.Blob(k.second);
    }
    w.U16(static_cast<uint16_t>(vendorRecords_.size()));
    for (const auto& v : vendorRecords_) {
        w.U16(v.first);
        w.Blob(v.second);
    }
}

void Family35Token::BuildFileSystem(const Bytes& userPin)
{
    // The format's layout: the application with the three files of the object
    // store, the index file holding its header.
    mf_ = NewNode(0x3F00, true, {0x10, 0x10, 0, 0, 0, 0}, 0, "1PAY.SYS.DDF01");
    app_ = mf_->Add(NewNode(kAppId, true, {0x10, 0xC0, 0, 0, 0, 0}, 0, kAppName));
    Node* index =
        app_->Add(NewNode(0xA001, false, {0x00, 0x00, 0x10, 0x10, 0xFF, 0xFF}, 474, nullptr));
    app_->Add(NewNode(0xA002, false, {0x00, 0x00, 0x10, 0x10, 0xFF, 0xFF}, kPublicSize, nullptr));
    app_->Add(NewNode(0xA003, false, {0x00, 0x00, fs15::kAccessUser, fs15::kAccessUser, 0xFF, 0xFF},
                      kPrivateSize, nullptr));
    Bytes& h = index->data;
    std::memcpy(&h[0], "VIVO", 4);
    h[4] = 0x01;  // header format version 1.0
    std::copy(oem_.begin(), oem_.end(), h.begin() + 6);
    PutText(&h, 10, 32, kDefaultLabel);
    PutText(&h, 42, 16, kModel);
    PutText(&h, 58, 16, ToHex(serial_));
    PutU32(&h, 78, kMaxPin);
    PutU32(&h, 82, 6);
    PutU32(&h, 86, kPublicSize);
    PutU32(&h, 90, kPrivateSize);
    h[94] = 60;
    h[95] = 30;
    h[96] = kKeyPairs;
    h[97] = kKeyPairs;
    h[102] = h[104] = kAtr[7] >> 4;
    h[103] = h[105] = kAtr[7] & 0x0F;
    SetPin(&userPin_, userPin, kDefaultTries);
    curDir_ = mf_.get();
    curFile_ = nullptr;
    MarkDirty();
}

void Family35Token::DropFileSystem()
{
    mf_.reset();
    app_ = curDir_ = curFile_ = nullptr;
    for (auto& k : keys_)
        Wipe(&k.second);
    keys_.clear();
    userPin_ = Pin();
    userOk_ = false;
    Wipe(&se_.key);
    se_ = SecurityEnv();
    EndOperations();
    MarkDirty();
}

void Family35Token::EndOperations()
{
    Wipe(&toSign_.value);
    toSign_ = ToSign();
    chain_.clear();
    chaining_ = false;
    sm3Active_ = false;
    sm3Data_.clear();
    verifyDigest_.clear();
    pending_ = PendingOp();
    Wipe(&signature_);
}

void Family35Token::PowerOn()
{
    // One channel key per plug-in: every connection that sets the channel up
    // gets it, so that processes sharing the token keep working.
    Wipe(&channelKey_);
    channelKey_ = crypto::Random(8);
    channelKey_[0] = 0x01;
    channelOn_ = false;
    curDir_ = mf_.get();
    curFile_ = nullptr;
    userOk_ = false;
    se_ = SecurityEnv();
    EndOperations();
    wait_ = Wait();
    challenge_.clear();
    button_ = ButtonPlan();
}

bool Family35Token::SetButton(const ButtonPlan& plan)
{
    button_ = plan;
    // A wait in progress counts its polls afresh.
    wait_.pollsLeft = plan.after;
    return true;
}

// ---- Channel -------------------------------------------------------------------

Bytes Family35Token::Exchange(const Bytes& wire)
{
    // The clear set-up is always taken; once the channel is on, everything
    // else must come enciphered.
    if (channelOn_ && wire != kChannelSetup) {
        Bytes plain;
        if (!DecipherCommand(wire, &plain)) {
            challenge_.clear();
            return Answer(kSwChannelError);
        }
        Bytes answer = EncipherAnswer(Run(plain));
        Wipe(&plain);
        return answer;
    }
    return Run(wire);
}

Bytes Family35Token::ChannelSetup(const Apdu& a)
{
    if (a.p1 != 0x47 || a.p2 != 0x4B)
        return Answer(kSwWrongP1P2);
    if (!a.data.empty() || !a.hasLe || a.le != 128)
        return Answer(kSwWrongLength);
    // The host recovers the block with the public key: the key is its first
    // 8 bytes, 01 first, so that the block stays below the modulus.
    Bytes block = crypto::Random(128);
    std::copy(channelKey_.begin(), channelKey_.end(), block.begin());
    Bytes wrapped;
    bool ok = crypto::RsaPrivate(crypto::ChannelKey(), block, &wrapped);
    Wipe(&block);
    if (!ok)
        return Answer(kSwWrongData);
    channelOn_ = true;
    return Answer(wrapped, kSwOk);
}

Bytes Family35Token::ChannelCipher(const Bytes& in, bool encrypt) const
{
    // Single DES block by block: block 0 under K, block i under K xor the
    // cipher text of block i - 1.
    Bytes out(in.size());
    Bytes key = channelKey_;
    for (size_t off = 0; off < in.size(); off += 8) {
        Bytes block(in.begin() + static_cast<long>(off), in.begin() + static_cast<long>(off + 8));
        Bytes res = crypto::DesEcb(key, block, encrypt);
        std::copy(res.begin(), res.end(), out.begin() + static_cast<long>(off));
        const Bytes& cipher = encrypt ? res : block;
        for (int i = 0; i < 8; ++i)
            key[i] = channelKey_[i] ^ cipher[i];
        OPENSSL_cleanse(res.data(), res.size());
        OPENSSL_cleanse(block.data(), block.size());
    }
    OPENSSL_cleanse(key.data(), key.size());
    return out;
}

bool Family35Token::DecipherCommand(const Bytes& wire, Bytes* plain) const
{
    // The host pads with 80 and zeros to the next multiple of 64 (1 to 64
    // bytes, always).
    if (wire.empty() || wire.size() % 64)
        return false;
    *plain = ChannelCipher(wire, false);
    size_t i = plain->size();
    while (i > 0 && (*plain)[i - 1] == 0)
        --i;
    if (i == 0 || (*plain)[i - 1] != 0x80 || plain->size() - (i - 1) > 64) {
        Wipe(plain);
        return false;
    }
    plain->resize(i - 1);
    return true;
}

Bytes Family35Token::EncipherAnswer(const Bytes& answer) const
{
    Bytes b = answer;
    crypto::PadMethod2(&b);
    Bytes out = ChannelCipher(b, true);
    Wipe(&b);
    return out;
}

// ---- Commands ------------------------------------------------------------------

Bytes Family35Token::Run(const Bytes& command)
{
    // A challenge is good for the very next command only; a wait for the
    // button ends with any command but the poll (the holder's chance is gone);
    // a hashing chain goes on only with its next piece.
    cmdChallenge_ = std::exchange(challenge_, Bytes());
    const bool poll = command.size() >= 2 && command[0] == 0x80 && command[1] == 0x36;
    if (!poll && wait_.what != Waiting::kNone) {
        Wipe(&wait_.newPin);
        wait_ = Wait();
    }
    const bool piece = command.size() > 5 && (command[0] == 0x00 || command[0] == 0x10) &&
                       command[1] == 0x2A && command[2] == 0x90 && command[3] == 0x80 &&
                       command != kSm3Final;
    if (chaining_ && !piece) {
        chaining_ = false;
        chain_.clear();
    }
    Bytes answer;
    Apdu a;
    if (command == kAtrCommand) {
        answer = kAtr;  // raw: the ATR alone
    } else if (command == kSm3Final) {
        answer = Sm3Final();
    } else if (!ParseApdu(command, &a)) {
        answer = Answer(kSwWrongLength);
    } else {
        answer = Dispatch(a);
    }
    Wipe(&cmdChallenge_);
    return answer;
}

Bytes Family35Token::Dispatch(const Apdu& a)
{
    static const Route<Family35Token> kRoutes[] = {
        {0x00, 0x47, &Family35Token::ChannelSetup},
        {0x00, 0x84, &Family35Token::GetChallenge},
        {0x00, 0xA4, &Family35Token::Select},
        {0x80, 0xB0, &Family35Token::ReadBinary},
        {0x80, 0xD6, &Family35Token::UpdateBinary},
        {0x84, 0x20, &Family35Token::VerifyPin},
        {0x84, 0x24, &Family35Token::ChangePin},
        {0x00, 0x2C, &Family35Token::Unblock},
        {0x84, 0x3E, &Family35Token::Format},
        {0x84, 0xEE, &Family35Token::Erase},
        {0x84, 0xF4, &Family35Token::UpdateKey},
        {0x84, 0x40, &Family35Token::DestroyKey},
        {0x00, 0x22, &Family35Token::ManageSecurityEnv},
        {0x00, 0x46, &Family35Token::GenerateKeyPair},
        {0x00, 0x2A, &Family35Token::PerformSecurityOp},
        {0x10, 0x2A, &Family35Token::PerformSecurityOp},
        {0x10, 0x2D, &Family35Token::Sm3Update},
        {0x80, 0x5E, &Family35Token::ResumePrivateOp},
        {0x80, 0x36, &Family35Token::PollButton},
        {0x80, 0x38, &Family35Token::FetchSignature},
        {0x80, 0xE6, &Family35Token::ReadPublicKey},
        {0x80, 0xEA, &Family35Token::DeviceInfo},
        {0x80, 0xFC, &Family35Token::VendorQuery},
        {0x80, 0x56, &Family35Token::SetCosTimeout},
        {0x80, 0x52, &Family35Token::WriteVendorRecord},
        {0x00, 0x52, &Family35Token::ProbeScb2},
    };
    return RouteCommand(this, kRoutes, a);
}

Bytes Family35Token::GetChallenge(const Apdu& a) { return tokensim::GetChallenge(a, &challenge_); }

// ---- Files ---------------------------------------------------------------------

Bytes Family35Token::Select(const Apdu& a)
{
    Node* target = nullptr;
    uint16_t sw = fs15::FindSelected(a, mf_.get(), curDir_, &target);
    if (sw != kSwOk)
        return Answer(sw);
    if (target->dir) {
        curDir_ = target;
        curFile_ = nullptr;
    } else {
        curFile_ = target;
    }
    return Answer(fs15::Fci(*target, fs15::FreeBytes(mf_.get())), kSwOk);
}

// Offsets in all 16 bits of P1 P2.
Bytes Family35Token::ReadBinary(const Apdu& a) { return fs15::ReadBinary(a, curFile_, userOk_); }

Bytes Family35Token::UpdateBinary(const Apdu& a)
{
    bool changed = false;
    Bytes answer = fs15::UpdateBinary(a, curFile_, userOk_, &changed);
    if (changed)
        MarkDirty();
    return answer;
}

Bytes Family35Token::Erase(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    Bytes plain;
    uint16_t sw = OpenMacCommand(a, InstallationKey(), cmdChallenge_, &plain);
    if (sw != kSwOk)
        return Answer(sw);
    if (plain != Bytes{0x3F, 0x00})
        return Answer(kSwWrongData);
    DropFileSystem();
    return Answer(kSwOk);
}

// ---- PINs ----------------------------------------------------------------------

void Family35Token::SetPin(Pin* pin, const Bytes& value, uint8_t tries)
{
    pin->set = true;
    pin->salt = crypto::Random(16);
    Bytes in = pin->salt;
    in.insert(in.end(), value.begin(), value.end());
    pin->digest = crypto::Digest(crypto::Hash::kSha256, in);
    Wipe(&in);
    pin->counter = uint8_t(tries << 4 | tries);
}

uint16_t Family35Token::CheckPin(Pin* pin, const Bytes& value)
{
    const uint8_t max = pin->counter >> 4;
    uint8_t left = pin->counter & 0x0F;
    if (left == 0)
        return kSwPinBlocked;
    Bytes in = pin->salt;
    in.insert(in.end(), value.begin(), value.end());
    Bytes d = crypto::Digest(crypto::Hash::kSha256, in);
    Wipe(&in);
    const bool right = d.size() == pin->digest.size() &&
                       CRYPTO_memcmp(d.data(), pin->digest.data(), d.size()) == 0;
    const uint8_t before = pin->counter;
    pin->counter = uint8_t(max << 4 | (right ? max : --left));
    if (pin->counter != before)
        MarkDirty();
    return right ? uint16_t(kSwOk) : uint16_t(0x63C0 | left);
}

uint16_t Family35Token::OpenPinBlock(const Apdu& a, Bytes* block) const
{
    // 128 bytes under the PIN-encryption key: 00 01 FF .. FF 00 and the PIN
    // block, each 8-byte piece of it XORed with the challenge.
    if (a.data.size() != 128 || a.hasLe)
        return kSwWrongLength;
    if (cmdChallenge_.size() != 8)
        return kSwConditions;
    Bytes b;
    if (!crypto::RsaPrivate(authKey_, a.data, &b))
        return kSwWrongData;
    size_t i = 2;
    while (i < b.size() && b[i] == 0xFF)
        ++i;
    const bool ok = b[0] == 0x00 && b[1] == 0x01 && i >= 10 && i + 1 < b.size() && b[i] == 0x00;
    if (ok) {
        block->assign(b.begin() + static_cast<long>(i + 1), b.end());
        for (size_t k = 0; k < block->size(); ++k)
            (*block)[k] ^= cmdChallenge_[k % 8];
    }
    Wipe(&b);
    return ok ? kSwOk : kSwWrongData;
}

Bytes Family35Token::VerifyPin(const Apdu& a)
{
    if (a.p1 != kPinKind || a.p2 != kUserPinId)
        return Answer(kSwWrongP1P2);
    if (a.data.size() != 128 || a.hasLe)
        return Answer(kSwWrongLength);
    if (!userPin_.set)
        return Answer(kSwReferenceNotFound);
    if ((userPin_.counter & 0x0F) == 0)
        return Answer(kSwPinBlocked);
    Bytes pin;
    uint16_t sw = OpenPinBlock(a, &pin);
    if (sw == kSwOk)
        sw = CheckPin(&userPin_, pin);
    Wipe(&pin);
    if (sw == kSwOk || (sw & 0xFFF0) == 0x63C0)
        userOk_ = sw == kSwOk;
    return Answer(sw);
}

Bytes Family35Token::ChangePin(const Apdu& a)
{
    return TwoPinCommand(a, &userPin_, Waiting::kChangePin);
}

Bytes Family35Token::Unblock(const Apdu& a) { return TwoPinCommand(a, &soPin_, Waiting::kUnblock); }

Bytes Family35Token::TwoPinCommand(const Apdu& a, Pin* checked, Waiting what)
{
    // length, the PIN checked, length, the new user PIN; the holder confirms.
    if (a.p1 != kPinKind || a.p2 != kUserPinId)
        return Answer(kSwWrongP1P2);
    if (a.data.size() != 128 || a.hasLe)
        return Answer(kSwWrongLength);
    if (!userPin_.set)
        return Answer(kSwReferenceNotFound);
    if ((checked->counter & 0x0F) == 0)
        return Answer(kSwPinBlocked);
    Bytes block, pin, newPin;
    uint16_t sw = OpenPinBlock(a, &block);
    size_t at = 0;
    if (sw == kSwOk && !(TakeField(block, &at, &pin) && TakeField(block, &at, &newPin) &&
                         at == block.size() && NewPinFits(newPin))) {
        sw = kSwWrongData;
    }
    if (sw == kSwOk) {
        sw = CheckPin(checked, pin);
        if (sw != kSwOk && checked == &userPin_)
            userOk_ = false;
    }
    Wipe(&block);
    Wipe(&pin);
    if (sw != kSwOk) {
        Wipe(&newPin);
        return Answer(sw);
    }
    Wait w;
    w.what = what;
    w.newPin = std::move(newPin);
    return StartWait(std::move(w));
}

Bytes Family35Token::Format(const Apdu& a)
{
    // The application name in 16 bytes, the user PIN's id, then the user PIN
    // with its length; the holder confirms, then the token builds its file
    // system afresh.
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    Bytes block, pin;
    uint16_t sw = OpenPinBlock(a, &block);
    if (sw != kSwOk)
        return Answer(sw);
    Bytes name(16, 0);
    std::memcpy(name.data(), kAppName, std::strlen(kAppName));
    size_t at = 17;
    const bool ok = block.size() > 17 && std::equal(name.begin(), name.end(), block.begin()) &&
                    block[16] == kUserPinId && TakeField(block, &at, &pin) && at == block.size() &&
                    NewPinFits(pin);
    Wipe(&block);
    if (!ok) {
        Wipe(&pin);
        return Answer(kSwWrongData);
    }
    Wait w;
    w.what = Waiting::kFormat;
    w.newPin = std::move(pin);
    return StartWait(std::move(w));
}

// ---- The holder's button -------------------------------------------------------

Bytes Family35Token::StartWait(Wait wait)
{
    wait.pollsLeft = button_.after;
    wait_ = std::move(wait);
    return Answer(kSwWaitButton);
}

void Family35Token::Decide(Wait* wait, uint8_t* status)
{
    if (*status != kStatusConfirmed)
        return;
    const uint8_t userMax = uint8_t(userPin_.set ? userPin_.counter >> 4 : kDefaultTries);
    switch (wait->what) {
    case Waiting::kSignature: {
        uint16_t sw = kSwOk;
        signature_ = Sign(wait->se, wait->toSign, &sw);
        if (sw != kSwOk)
            *status = kStatusFailed;
        Wipe(&wait->toSign.value);
        break;
    }
    case Waiting::kChangePin:
        SetPin(&userPin_, wait->newPin, userMax);
        MarkDirty();
        break;
    case Waiting::kUnblock:
        SetPin(&userPin_, wait->newPin, userMax);
        userOk_ = false;
        MarkDirty();
        break;
    case Waiting::kFormat:
        DropFileSystem();
        BuildFileSystem(wait->newPin);
        break;
    case Waiting::kNone:
        break;
    }
}

Bytes Family35Token::PollButton(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    if (!a.data.empty() || !a.hasLe)
        return Answer(kSwWrongLength);
    if (a.le < 3)
        return Answer(0x6C03);
    if (wait_.what == Waiting::kNone)
        return Answer(kSwConditions);
    // The token answers at the pace of its display, not at once.
    std::this_thread::sleep_for(kPollPace);
    uint8_t status = kStatusWaiting;
    if (button_.outcome != ButtonOutcome::kNever) {
        if (wait_.pollsLeft > 0) {
            --wait_.pollsLeft;
        } else {
            status = button_.outcome == ButtonOutcome::kConfirm  ? kStatusConfirmed
                     : button_.outcome == ButtonOutcome::kRefuse ? kStatusRefused
                                                                 : kStatusFailed;
        }
    }
    if (status != kStatusWaiting) {
        Decide(&wait_, &status);
        Wipe(&wait_.newPin);
        wait_ = Wait();
    }
    return Answer(Bytes{status, 0x00, 0x00}, kSwOk);
}

Bytes Family35Token::FetchSignature(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    if (!a.data.empty())
        return Answer(kSwWrongLength);
    if (signature_.empty())
        return Answer(kSwConditions);
    if (a.hasLe && a.le < signature_.size())
        return Answer(uint16_t(0x6C00 | (signature_.size() & 0xFF)));
    Bytes sig = std::exchange(signature_, Bytes());
    return Answer(sig, kSwOk);
}

// ---- Keys ----------------------------------------------------------------------

const Bytes* Family35Token::FindKey(uint8_t usage, uint8_t kid) const
{
    auto it = keys_.find({usage, kid});
    return it == keys_.end() ? nullptr : &it->second;
}

void Family35Token::PutKey(uint8_t usage, uint8_t kid, const Bytes& value)
{
    Bytes& slot = keys_[{usage, kid}];
    Wipe(&slot);
    slot = value;
    MarkDirty();
}

uint16_t Family35Token::LoadRsaPrivate(uint8_t kid, crypto::RsaKey* key) const
{
    if (!HasApp())
        return kSwFileNotFound;
    const Bytes* priv = FindKey(kRsaPrivate, kid);
    if (!priv || !RsaKeyFromValues(*priv, FindKey(kRsaPublic, kid), key))
        return kSwReferenceNotFound;
    return kSwOk;
}

Bytes Family35Token::UpdateKey(const Apdu& a)
{
    // Enciphered with the key-management key and MACed: the short form
    // carries the data and the byte after them (00, no Le), the extended form
    // the data alone.
    const uint8_t usage = a.p1, kid = a.p2;
    if (!HasApp())
        return Answer(kSwFileNotFound);
    if (a.data.size() < 12 || (a.data.size() - 4) % 8)
        return Answer(kSwWrongLength);
    const Bytes km = KeyMgmtKey();
    Bytes cryptogram;
    uint16_t sw = OpenMacCommand(a, km, cmdChallenge_, &cryptogram);
    if (sw != kSwOk)
        return Answer(sw);
    Bytes rec = crypto::DesEcb(km, cryptogram, false);
    if (!crypto::UnpadMethod2(&rec) || (!a.extended && (rec.empty() || rec.back() != 0x00))) {
        Wipe(&rec);
        return Answer(kSwBadSecureMessaging);
    }
    if (!a.extended)
        rec.pop_back();
    Bytes value;
    bool ok = false;
    switch (usage) {
    case kRsaPublic: {
        // 00 00 45 e E 4E 82 00 m N, or (m = 256) its length, 00 00 and
        // 45 e E 4E 82 01 00 N; numbers reversed.
        size_t at = rec.size() >= 2 && rec[0] == 0 && rec[1] == 0 ? 2 : 4;
        RsaValue rv;
        ok = rec.size() > 4 &&
             (at == 2 ||
              (BigEndian16(rec.data()) == rec.size() - 2 && rec[2] == 0 && rec[3] == 0)) &&
             ParseRsaValue(rec, at, true, &rv) && rv.tag == 0x4E && rv.body.size() >= 64 &&
             rv.body.size() <= 256 && (rv.body.size() == 256) == (at == 4) && !AllZero(rv.body) &&
             !AllZero(rv.e);
        if (ok)
            value.assign(rec.begin() + static_cast<long>(at), rec.end());
        break;
    }
    case kRsaPrivate: {
        // L, 00 00, 45 e E, E9 82, the bits of one CRT part, then P Q DP DQ
        // QINV of h bytes each; kept with the byte length of the five parts.
        ok = rec.size() > 8 && BigEndian16(rec.data()) == rec.size() - 2 && rec[2] == 0 &&
             rec[3] == 0 && rec[4] == 0x45 && rec[5] >= 1 && rec[5] <= 4 &&
             rec.size() > 6u + rec[5] + 4;
        if (!ok)
            break;
        const size_t p = 6 + rec[5];
        const size_t bits = BigEndian16(&rec[p + 2]);
        const size_t h = bits / 8;
        ok = rec[p] == 0xE9 && rec[p + 1] == 0x82 && bits % 8 == 0 && h >= 32 && h <= 128 &&
             rec.size() == p + 4 + 5 * h;
        if (!ok)
            break;
        value.assign(rec.begin() + 4, rec.begin() + static_cast<long>(p + 2));
        Put16(&value, uint16_t(5 * h));
        value.insert(value.end(), rec.begin() + static_cast<long>(p + 4), rec.end());
        crypto::RsaKey k;
        ok = RsaKeyFromValues(value, nullptr, &k);
        break;
    }
    case kSm2Public:
    case kSm2Private:
        ok = OpenSm2Record(rec, usage == kSm2Public, kSm2PrivateTag, &value);
        break;
    case kSsf33Key:
    case kScb2Key:
        ok = rec.size() == 18 && rec[0] == 0 && rec[1] == 0;
        if (ok)
            value.assign(rec.begin() + 2, rec.end());
        break;
    default:
        Wipe(&rec);
        return Answer(kSwWrongP1P2);
    }
    Wipe(&rec);
    const bool pair = usage != kSsf33Key && usage != kScb2Key;
    if (ok && pair && !PairKeyId(kid)) {
        Wipe(&value);
        return Answer(kSwReferenceNotFound);
    }
    if (!ok || kid == 0) {
        Wipe(&value);
        return Answer(kSwWrongData);
    }
    PutKey(usage, kid, value);
    Wipe(&value);
    return Answer(kSwOk);
}

Bytes Family35Token::DestroyKey(const Apdu& a)
{
    const uint8_t kid = a.p1, usage = a.p2;
    Bytes plain;
    uint16_t sw = OpenMacCommand(a, KeyMgmtKey(), cmdChallenge_, &plain);
    if (sw != kSwOk)
        return Answer(sw);
    if (!plain.empty())
        return Answer(kSwWrongLength);
    if (usage != kRsaPublic && usage != kRsaPrivate && usage != kSm2Public &&
        usage != kSm2Private) {
        return Answer(kSwWrongP1P2);
    }
    if (!HasApp())
        return Answer(kSwFileNotFound);
    auto it = keys_.find({usage, kid});
    if (it == keys_.end())
        return Answer(kSwRecordNotFound);
    Wipe(&it->second);
    keys_.erase(it);
    MarkDirty();
    return Answer(kSwOk);
}

Bytes Family35Token::ReadPublicKey(const Apdu& a)
{
    if (!a.data.empty())
        return Answer(kSwWrongLength);
    if (a.p1 == kAuthKey) {
        if (a.p2 != 0x01)
            return Answer(kSwReferenceNotFound);
        return Fixed(a, RsaValueBytes(authKey_.e, 0x4E, authKey_.n));
    }
    if (a.p1 == kRsaPrivate || a.p1 == kSm2Private)
        return Answer(kSwSecurity);
    if (a.p1 != kRsaPublic && a.p1 != kSm2Public)
        return Answer(kSwWrongP1P2);
    if (!HasApp())
        return Answer(kSwFileNotFound);
    const Bytes* k = FindKey(a.p1, a.p2);
    if (!k)
        return Answer(kSwReferenceNotFound);
    return Fixed(a, *k);
}

Bytes Family35Token::ManageSecurityEnv(const Apdu& a)
{
    EnvTemplates t;
    if (!ParseEnvTemplates(a.data, &t))
        return Answer(kSwWrongData);
    SecurityEnv se;
    se.p1 = a.p1;
    se.p2 = a.p2;
    se.alg = t.alg;
    se.kid = t.kid;
    se.usage = t.usage;
    se.iv = t.iv;
    se.key = t.key;
    const bool haveAlg = t.haveAlg, haveKid = t.haveKid;
    Wipe(&t.key);
    // Which templates go with which environment.
    const bool sym = haveAlg && !haveKid && (se.alg == 0xD0 || se.alg == 0xD1) &&
                     se.key.size() == 16 && se.iv.empty() == (se.alg == 0xD0);
    const bool noSym = se.iv.empty() && se.key.empty();
    bool ok;
    switch (uint16_t(a.p1 << 8 | a.p2)) {
    case 0x01B8:  // key-pair generation
        ok = noSym && !haveAlg && haveKid && (se.usage == kRsaPrivate || se.usage == kSm2Public);
        break;
    case 0x81B8:  // raw RSA, SM2 decipherment, symmetric decipherment
        ok = sym || (noSym && haveAlg && haveKid &&
                     ((se.alg == 0x80 && se.usage == kRsaPrivate) ||
                      (se.alg == 0xC0 && se.usage == kSm2Private)));
        break;
    case 0x41B8:  // SM2 encipherment, symmetric encipherment
        ok = sym || (noSym && haveAlg && haveKid && se.alg == 0xC0 && se.usage == kSm2Public);
        break;
    case 0x81B6:  // SM2 verification
        ok = noSym && haveAlg && haveKid && se.alg == 0x52 && se.usage == kSm2Public;
        break;
    case 0x41B6:  // signature
        ok = noSym && haveAlg && haveKid &&
             ((se.usage == kRsaPrivate && se.alg != 0x52 && FindSignAlg(se.alg)) ||
              (se.usage == kSm2Private && se.alg == 0x52));
        break;
    case 0x01AA:  // SM3
        ok = noSym && haveAlg && !haveKid && se.alg == 0x52;
        break;
    default:
        return Answer(kSwWrongP1P2);
    }
    if (!ok)
        return Answer(kSwWrongData);
    se.set = true;
    // A new environment ends what the previous one left.
    Wipe(&se_.key);
    se_ = se;
    EndOperations();
    sm3Active_ = a.p1 == 0x01 && a.p2 == 0xAA;
    return Answer(kSwOk);
}

Bytes Family35Token::GenerateKeyPair(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    if (a.data.size() != 2 || a.hasLe)
        return Answer(kSwWrongLength);
    if (!se_.set || se_.p1 != 0x01 || se_.p2 != 0xB8)
        return Answer(kSwConditions);
    if (!HasApp())
        return Answer(kSwFileNotFound);
    if (!PairKeyId(se_.kid))
        return Answer(kSwReferenceNotFound);
    const unsigned bits = BigEndian16(a.data.data());
    if (se_.usage == kRsaPrivate) {
        if (bits != 1024 && bits != 2048)
            return Answer(kSwWrongData);
        if (!userOk_)
            return Answer(kSwSecurity);
        crypto::RsaKey k;
        if (!crypto::RsaGenerate(int(bits), &k))
            return Answer(kSwNoMemory);
        // Kept in the long form: the five CRT parts, h bytes each.
        const size_t h = bits / 16;
        Bytes e4(4, 0);
        std::copy(k.e.begin(), k.e.end(),
                  e4.end() - static_cast<long>(std::min<size_t>(4, k.e.size())));
        Bytes priv{0x45, 0x04};
        Bytes er = Reversed(e4);
        priv.insert(priv.end(), er.begin(), er.end());
        priv.push_back(0xE9);
        priv.push_back(0x82);
        Put16(&priv, uint16_t(5 * h));
        for (Bytes* part : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
            part->insert(part->begin(), h - std::min(h, part->size()), 0);
            Bytes r = Reversed(*part);
            priv.insert(priv.end(), r.begin(), r.end());
            Wipe(&r);
            Wipe(part);
        }
        Wipe(&k.d);
        const Bytes pub = RsaValueBytes(k.e, 0x4E, k.n);
        PutKey(kRsaPrivate, se_.kid, priv);
        PutKey(kRsaPublic, se_.kid, pub);
        Wipe(&priv);
        return Answer(pub, kSwOk);
    }
    if (bits != 256)
        return Answer(kSwWrongData);
    if (!userOk_)
        return Answer(kSwSecurity);
    Bytes privValue, pubValue;
    if (!NewSm2Values(kSm2PrivateTag, &privValue, &pubValue))
        return Answer(kSwNoMemory);
    PutKey(kSm2Private, se_.kid, privValue);
    PutKey(kSm2Public, se_.kid, pubValue);
    Wipe(&privValue);
    return Answer(pubValue, kSwOk);
}

// ---- Security operations -------------------------------------------------------

Bytes Family35Token::PerformSecurityOp(const Apdu& a)
{
    const uint16_t op = uint16_t(a.p1 << 8 | a.p2);
    if (a.cla == 0x10 && op != 0x9080)
        return Answer(kSwChainingUnsupported);
    switch (op) {
    case 0x9E00:
        return ComputeSignature(a);
    case 0x9080:
        return HashPiece(a);
    case 0x9081: {  // a hash value: to sign, or to verify a signature against
        if (a.hasLe)
            return Answer(kSwWrongLength);
        if (se_.set && se_.p1 == 0x81 && se_.p2 == 0xB6) {
            if (a.data.size() != 32)
                return Answer(kSwWrongLength);
            verifyDigest_ = a.data;
            return Answer(kSwOk);
        }
        if (!se_.set || se_.p1 != 0x41 || se_.p2 != 0xB6)
            return Answer(kSwConditions);
        const SignAlg* alg = FindSignAlg(se_.alg);
        if (alg->digestLen == 0)
            return Answer(kSwConditions);
        if (a.data.size() != alg->digestLen)
            return Answer(kSwWrongLength);
        toSign_.set = true;
        toSign_.shown = false;
        toSign_.value = a.data;
        return Answer(kSwOk);
    }
    case 0x00A8: {  // verify digital signature: 9E len r || s
        if (!se_.set || se_.p1 != 0x81 || se_.p2 != 0xB6)
            return Answer(kSwConditions);
        return Answer(
            VerifySm2Command(a, HasApp() ? FindKey(kSm2Public, se_.kid) : nullptr, &verifyDigest_));
    }
    case 0x8680:
        return Encipher(a);
    case 0x8086:
        return Decipher(a);
    default:
        return Answer(kSwWrongP1P2);
    }
}

Bytes Family35Token::HashPiece(const Apdu& a)
{
    // The data to sign, in pieces (CLA 10 while more follow): the token hashes
    // them itself and shows them to the holder.
    if (!se_.set || se_.p1 != 0x41 || se_.p2 != 0xB6)
        return Answer(kSwConditions);
    if (a.data.empty() || a.hasLe)
        return Answer(kSwWrongLength);
    if (chain_.size() + a.data.size() > kMaxHashedData) {
        chain_.clear();
        chaining_ = false;
        return Answer(kSwNoMemory);
    }
    chain_.insert(chain_.end(), a.data.begin(), a.data.end());
    chaining_ = a.cla == 0x10;
    if (chaining_)
        return Answer(kSwOk);
    const SignAlg* alg = FindSignAlg(se_.alg);
    toSign_.set = true;
    toSign_.shown = true;
    toSign_.value =
        alg->digestLen == 0 || alg->alg == 0x72 ? chain_ : crypto::Digest(alg->hash, chain_);
    chain_.clear();
    return Answer(kSwOk);
}

Bytes Family35Token::Sign(const SecurityEnv& se, const ToSign& what, uint16_t* sw) const
{
    Bytes sig;
    *sw = kSwOk;
    if (se.usage == kSm2Private) {
        const Bytes* k = FindKey(kSm2Private, se.kid);
        if (!k || k->size() != 36 ||
            !crypto::Sm2Sign(Bytes(k->begin() + 4, k->end()), what.value, &sig)) {
            *sw = kSwReferenceNotFound;
        }
        return sig;
    }
    crypto::RsaKey key;
    *sw = LoadRsaPrivate(se.kid, &key);
    if (*sw != kSwOk)
        return sig;
    const SignAlg* alg = FindSignAlg(se.alg);
    Bytes t;
    FromHex(alg->prefix, &t);
    t.insert(t.end(), what.value.begin(), what.value.end());
    Bytes block = Pkcs1Type1(t, key.n.size());
    if (block.empty() || !crypto::RsaPrivate(key, block, &sig))
        *sw = kSwWrongData;
    Wipe(&block);
    return sig;
}

Bytes Family35Token::ComputeSignature(const Apdu& a)
{
    if (!a.data.empty() || !a.hasLe)
        return Answer(kSwWrongLength);
    if (!se_.set || se_.p1 != 0x41 || se_.p2 != 0xB6 || !toSign_.set)
        return Answer(kSwConditions);
    size_t length = 64;
    if (se_.usage == kRsaPrivate) {
        crypto::RsaKey key;
        uint16_t sw = LoadRsaPrivate(se_.kid, &key);
        if (sw != kSwOk)
            return Answer(sw);
        length = key.n.size();
        const SignAlg* alg = FindSignAlg(se_.alg);
        if (toSign_.value.size() + std::strlen(alg->prefix) / 2 + 11 > length)
            return Answer(kSwWrongData);
    } else if (!HasApp() || !FindKey(kSm2Private, se_.kid)) {
        return Answer(kSwReferenceNotFound);
    }
    if (!userOk_)
        return Answer(kSwSecurity);
    if (a.le < length)
        return Answer(uint16_t(0x6C00 | (length & 0xFF)));
    ToSign what = std::exchange(toSign_, ToSign());  // one signature per digest
    if (what.shown) {
        // The token shows what it hashed and waits for the holder.
        Wait w;
        w.what = Waiting::kSignature;
        w.se = se_;
        w.toSign = std::move(what);
        return StartWait(std::move(w));
    }
    uint16_t sw;
    Bytes sig = Sign(se_, what, &sw);
    Wipe(&what.value);
    return sw == kSwOk ? Answer(sig, kSwOk) : Answer(sw);
}

Bytes Family35Token::Encipher(const Apdu& a)
{
    if (!se_.set || se_.p1 != 0x41 || se_.p2 != 0xB8)
        return Answer(kSwConditions);
    if (a.hasLe)
        return Answer(kSwWrongLength);
    Bytes out;
    if (se_.alg == 0xC0) {
        if (a.data.empty() || a.data.size() > kMaxSm2Message)
            return Answer(kSwWrongLength);
        const Bytes* k = HasApp() ? FindKey(kSm2Public, se_.kid) : nullptr;
        if (!k || k->size() != 69)
            return Answer(kSwReferenceNotFound);
        if (!crypto::Sm2Encrypt(Bytes(k->begin() + 4, k->end()), a.data, &out))
            return Answer(kSwWrongData);
        return Answer(out, kSwOk);
    }
    return SymmetricCipher(a, true);
}

Bytes Family35Token::SymmetricCipher(const Apdu& a, bool encrypt) const
{
    // The token's one cipher (the SCB2 stand-in); key and initial value from
    // the environment.
    if (a.data.size() % 16)
        return Answer(kSwWrongLength);
    const bool chained = se_.alg == 0xD1;
    Bytes out;
    if (!crypto::StandInCipher(crypto::StandIn::kScb2, se_.key, a.data, encrypt, chained, &out,
                               chained ? &se_.iv : nullptr)) {
        return Answer(kSwWrongData);
    }
    return Answer(out, kSwOk);
}

Bytes Family35Token::Decipher(const Apdu& a)
{
    if (!se_.set || se_.p1 != 0x81 || se_.p2 != 0xB8)
        return Answer(kSwConditions);
    if (a.hasLe)
        return Answer(kSwWrongLength);
    Bytes out;
    if (se_.alg == 0x80) {  // raw RSA private operation
        crypto::RsaKey key;
        uint16_t sw = LoadRsaPrivate(se_.kid, &key);
        if (sw == kSwOk)
            sw = StartPrivateOp(a, key, se_.kid, userOk_, &pending_);
        if (sw != kSwOk)
            return Answer(sw);
        if (!crypto::RsaPrivate(key, a.data, &out))
            return Answer(kSwWrongData);
        return Answer(out, kSwOk);
    }
    if (se_.alg == 0xC0) {  // SM2: 04, x1, y1, C2, C3
        const Bytes* k = HasApp() ? FindKey(kSm2Private, se_.kid) : nullptr;
        if (!k || k->size() != 36)
            return Answer(kSwReferenceNotFound);
        if (a.data.size() < 98)
            return Answer(kSwWrongLength);
        if (!userOk_)
            return Answer(kSwSecurity);
        if (!crypto::Sm2Decrypt(Bytes(k->begin() + 4, k->end()), a.data, &out))
            return Answer(kSwWrongData);
        Bytes answer = Answer(out, kSwOk);
        Wipe(&out);
        return answer;
    }
    return SymmetricCipher(a, false);
}

Bytes Family35Token::ResumePrivateOp(const Apdu& a)
{
    PendingOp op;
    uint16_t sw = TakePendingOp(a, userOk_, &pending_, &op);
    crypto::RsaKey key;
    if (sw == kSwOk)
        sw = LoadRsaPrivate(op.kid, &key);
    if (sw != kSwOk)
        return Answer(sw);
    Bytes out;
    if (!crypto::RsaPrivate(key, op.input, &out))
        return Answer(kSwWrongData);
    return Answer(out, kSwOk);
}

Bytes Family35Token::Sm3Update(const Apdu& a)
{
    if (a.p1 != 0x83 || a.p2 != 0x86)
        return Answer(kSwWrongP1P2);
    if (a.data.empty() || a.hasLe)
        return Answer(kSwWrongLength);
    if (!sm3Active_)
        return Answer(kSwConditions);
    if (sm3Data_.size() + a.data.size() > kMaxSm3Data)
        return Answer(kSwNoMemory);
    sm3Data_.insert(sm3Data_.end(), a.data.begin(), a.data.end());
    return Answer(kSwOk);
}

Bytes Family35Token::Sm3Final()
{
    if (!sm3Active_)
        return Answer(kSwConditions);
    sm3Active_ = false;
    se_ = SecurityEnv();
    Bytes digest = crypto::Digest(crypto::Hash::kSm3, sm3Data_);
    sm3Data_.clear();
    return Answer(digest, kSwOk);
}

Bytes Family35Token::ProbeScb2(const Apdu& a)
{
    if (a.p1 || a.p2 || !a.data.empty())
        return Answer(kSwWrongLength);
    return Fixed(a, Bytes{0x00});
}

// ---- Identity and settings -----------------------------------------------------

Bytes Family35Token::TokenInfo() const
{
    // OEM identifier, serial number, four zero bytes, the serial number as 16
    // upper-case hex digits.
    Bytes info = oem_;
    info.insert(info.end(), serial_.begin(), serial_.end());
    info.insert(info.end(), 4, 0);
    const std::string hex = ToHex(serial_);
    info.insert(info.end(), hex.begin(), hex.end());
    return info;
}

Bytes Family35Token::DeviceInfo(const Apdu& a)
{
    if (!a.data.empty())
        return Answer(kSwWrongLength);
    if (a.p1 == 0x00 && a.p2 == 0x00)
        return Fixed(a, serial_);
    // Hardware byte 23, hardware value 00010000.
    if (a.p1 == 0x00 && a.p2 == 0x02)
        return Fixed(a, Bytes{0x23, 0x00, 0x01, 0x00, 0x00});
    return Answer(kSwWrongP1P2);
}

Bytes Family35Token::VendorQuery(const Apdu& a)
{
    if (a.p2)
        return Answer(kSwWrongP1P2);
    switch (a.p1) {
    case 0x02: {  // token information: its first Le bytes (Le 4: the OEM identifier)
        if (!a.data.empty() || !a.hasLe)
            return Answer(kSwWrongLength);
        Bytes info = TokenInfo();
        if (a.le > info.size())
            return Answer(uint16_t(0x6C00 | info.size()));
        info.resize(a.le);
        return Answer(info, kSwOk);
    }
    case 0x04: {  // PIN counter: PIN id, 0B
        if (a.data.size() != 2)
            return Answer(kSwWrongLength);
        if (a.data[1] != kPinKind)
            return Answer(kSwWrongData);
        const Pin* pin = a.data[0] == kUserPinId ? &userPin_
                         : a.data[0] == kSoPinId ? &soPin_
                                                 : nullptr;
        if (!pin || !pin->set)
            return Answer(kSwReferenceNotFound);
        return Fixed(a, Bytes{pin->counter});
    }
    case 0x19:  // character set of the display: 1 GBK, 2 GB18030, 4 UTF-8
        if (a.data.size() != 1 || a.hasLe)
            return Answer(kSwWrongLength);
        if (a.data[0] != 1 && a.data[0] != 2 && a.data[0] != 4)
            return Answer(kSwWrongData);
        charset_ = a.data[0];
        MarkDirty();
        return Answer(kSwOk);
    default:
        return Answer(kSwWrongP1P2);
    }
}

Bytes Family35Token::SetCosTimeout(const Apdu& a)
{
    if (!a.data.empty() || a.hasLe)
        return Answer(kSwWrongLength);
    if (a.p1 == 0 || a.p2)
        return Answer(kSwWrongP1P2);
    cosTimeout_ = a.p1;
    MarkDirty();
    return Answer(kSwOk);
}

Bytes Family35Token::WriteVendorRecord(const Apdu& a)
{
    uint16_t sw = StoreVendorRecord(a, &vendorRecords_);
    if (sw == kSwOk)
        MarkDirty();
    return Answer(sw);
}

}  // namespace tokensim
