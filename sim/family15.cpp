#include "family15.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "keyvalue.h"
#include "zr_build_settings.h"

namespace tokensim {

using fs15::Key;
using fs15::Node;

namespace {

constexpr uint8_t kStateVersion = 1;
constexpr size_t kPieceForGetResponse = 128;
const Bytes kWrst{0x57, 0x52, 0x53, 0x54, 0x00};
const Bytes kChannelSetup{0x80, 0xFE, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x80};

// The low-level initialisation's values for a token plugged as initialised.
const char kDefaultUserPin[] = "12345678";
const char kDefaultSoPin[] = "87654321";
const char kDefaultLabel[] = "Carvellon Token";
const char kModel[] = "Oxtan7100Auto";
constexpr uint8_t kDefaultTries = 10;
constexpr uint8_t kDefaultRsaPairs = 6;
constexpr uint16_t kDefaultPublicSize = 15000;
constexpr uint16_t kDefaultPrivateSize = 10000;

Bytes Settings(const uint8_t* p, size_t n) { return Bytes(p, p + n); }
Bytes InstallationKey() { return Settings(zr_settings::kInstallKey, 8); }
Bytes DefaultAtr() { return Settings(zr_settings::kDefaultAtr, 17); }

// A key-update record for an RSA key: 99 00 (or 00 00) and the key value.
bool ValidRsaRecord(const Bytes& rec, uint8_t usage)
{
    RsaValue rv;
    if (rec.size() < 2 || !((rec[0] == 0x99 || rec[0] == 0x00) && rec[1] == 0x00) ||
        !ParseRsaValue(rec, 2, true, &rv)) {
        return false;
    }
    size_t len = rv.body.size();
    if (usage == fs15::kRsaPublic)
        return rv.tag == 0x4E && (len == 128 || len == 256);
    if (rv.tag == 0x44)
        return len == 128 || len == 256;
    return rv.tag == 0xE9 && (len == 320 || len == 640);
}

std::unique_ptr<Node> NewDir(uint16_t fid, uint8_t a0, uint8_t a1, const char* name)
{
    auto d = std::make_unique<Node>();
    d->fid = fid;
    d->dir = true;
    d->attrs[0] = a0;
    d->attrs[1] = a1;
    std::memcpy(d->name.data(), name, std::strlen(name));
    std::copy(zr_settings::kFileSystemKey, zr_settings::kFileSystemKey + 16, d->fsKey.begin());
    return d;
}

std::unique_ptr<Node> NewFile(uint16_t fid, uint16_t size, std::array<uint8_t, 6> attrs)
{
    auto f = std::make_unique<Node>();
    f->fid = fid;
    f->size = size;
    f->attrs = attrs;
    if (!f->IsKeyFile())
        f->data.assign(size, 0);
    return f;
}

Key NewKey(uint8_t type, uint8_t id, std::array<uint8_t, 6> attrs, uint16_t area, const Bytes& init)
{
    Key k;
    k.type = type;
    k.id = id;
    k.attrs = attrs;
    k.area = area;
    k.value = init;
    k.value.resize(area, 0);
    if (type == fs15::kPin)
        k.counter = attrs[4];
    return k;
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

}  // namespace

uint16_t Family15Token::ProductId() const { return zr_settings::kUsbPid7100; }

std::unique_ptr<Family15Token> Family15Token::Create(const PlugOptions& o, std::string* error)
{
    if (!CheckNewToken(o, error))
        return nullptr;
    std::unique_ptr<Family15Token> t(new Family15Token());
    t->serial_ = o.serial;
    t->oem_ = o.oem.empty() ? Settings(zr_settings::kOemId, 4) : o.oem;
    if (!o.blank) {
        // What the low-level initialisation builds: master file, ATR file,
        // application directory with its key file, keys and PINs, and the three
        // files of the object store with the index header.
        const Bytes atr = DefaultAtr();
        auto mf = NewDir(0x3F00, 0x10, 0x10, "1PAY.SYS.DDF01");
        Node* atrFile = mf->Add(NewFile(0x2F01, 15, {0x00, 0x00, 0x10, 0x14, 0xFF, 0xFF}));
        std::copy(atr.begin() + 2, atr.end(), atrFile->data.begin());
        // ATR bytes 10 to 13 (file bytes 8 to 11): the OEM identifier the
        // initialisation writes, which is the token's own.
        std::copy(t->oem_.begin(), t->oem_.end(), atrFile->data.begin() + 8);
        Node* app = mf->Add(NewDir(0x2001, 0x10, 0xC0, "Halverdon-VX418"));
        Node* kf = app->Add(NewFile(0xFFFE, uint16_t(kDefaultRsaPairs * 960 + 87),
                                    {0x80, 0x00, 0x10, 0x10, 0xFF, 0xFF}));
        for (uint8_t i = 0; i < kDefaultRsaPairs; ++i) {
            kf->keys.push_back(
                NewKey(fs15::kRsaPrivate, uint8_t(i + 1), {0x34, 0x04, 0x34, 0x40, 0x00, 0x00},
                       0x010A, {0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0x44, 0x82, 0x01, 0x00}));
            kf->keys.push_back(
                NewKey(fs15::kRsaPublic, uint8_t(i + 1), {0x10, 0x04, 0x10, 0x40, 0x00, 0x00},
                       0x010A, {0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00}));
        }
        const uint8_t tries = kDefaultTries * 0x11;
        kf->keys.push_back(NewKey(fs15::kKeyManagement, 0, {0x10, 0x10, 0xC0, 0x01, 0x00, 0x00}, 16,
                                  Settings(zr_settings::kKeyMgmtKey, 16)));
        kf->keys.push_back(
            NewKey(fs15::kPin, 0, {0x10, 0x04, 0x14, 0x01, tries, 0x00}, 16,
                   crypto::TokenPin(o.userPin.empty() ? kDefaultUserPin : o.userPin)));
        kf->keys.push_back(NewKey(fs15::kPin, 1, {0x10, 0x08, 0x18, 0x01, tries, 0x00}, 16,
                                  crypto::TokenPin(o.soPin.empty() ? kDefaultSoPin : o.soPin)));
        Node* index = app->Add(NewFile(0xA001, 474, {0x00, 0x00, 0x10, 0x10, 0xFF, 0xFF}));
        app->Add(NewFile(0xA002, kDefaultPublicSize, {0x00, 0x00, 0x10, 0x10, 0xFF, 0xFF}));
        app->Add(NewFile(0xA003, kDefaultPrivateSize, {0x00, 0x00, 0x34, 0x34, 0xFF, 0xFF}));
        Bytes& h = index->data;
        std::memcpy(&h[0], "VIVO", 4);
        h[4] = 0x01;  // header format version 1.0
        h[5] = 0x00;
        std::copy(t->oem_.begin(), t->oem_.end(), h.begin() + 6);
        PutText(&h, 10, 32, kDefaultLabel);
        PutText(&h, 42, 16, kModel);
        PutText(&h, 58, 16, ToHex(o.serial));
        PutU32(&h, 78, 16);  // PIN length limits of the product
        PutU32(&h, 82, 6);
        PutU32(&h, 86, kDefaultPublicSize);
        PutU32(&h, 90, kDefaultPrivateSize);
        h[94] = 60;
        h[95] = 30;
        h[96] = kDefaultRsaPairs;
        h[97] = 0;
        h[102] = h[104] = atr[7] >> 4;
        h[103] = h[105] = atr[7] & 0x0F;
        t->mf_ = std::move(mf);
    }
    t->MarkDirty();
    return t;
}

std::unique_ptr<Family15Token> Family15Token::Load(ByteReader& r)
{
    if (r.U8() != kStateVersion)
        throw ShortRecord();
    std::unique_ptr<Family15Token> t(new Family15Token());
    t->serial_ = r.Raw(8);
    t->oem_ = r.Raw(4);
    if (r.U8())
        t->mf_ = fs15::LoadTree(r, nullptr, 0);
    for (uint16_t n = r.U16(); n > 0; --n) {
        uint16_t tag = r.U16();
        t->vendorRecords_[tag] = r.Blob();
    }
    return t;
}

void Family15Token::Save(ByteWriter& w) const
{
    w.U8(kStateVersion);
    w.Raw(serial_);
    w.Raw(oem_);
    w.U8(mf_ != nullptr);
    if (mf_)
        fs15::SaveTree(*mf_, w);
    w.U16(static_cast<uint16_t>(vendorRecords_.size()));
    for (const auto& v : vendorRecords_) {
        w.U16(v.first);
        w.Blob(v.second);
    }
}

void Family15Token::PowerOn()
{
    if (!channelKey_.empty())
        OPENSSL_cleanse(channelKey_.data(), channelKey_.size());
    channelKey_ = crypto::Random(24);
    channelOn_ = false;
    curDir_ = mf_.get();
    curFile_ = nullptr;
    userOk_ = soOk_ = false;
    se_ = SecurityEnv();
    digest_.clear();
    challenge_.clear();
    response_.clear();
    pending_ = PendingOp();
}

Bytes Family15Token::Exchange(const Bytes& wire)
{
    // Once a channel is set up every command must come enciphered, except the
    // set-up itself, which another connection may send in clear at any time.
    if (channelOn_ && wire != kChannelSetup) {
        Bytes plain;
        if (!DecipherCommand(wire, &plain)) {
            // Refused in clear; it still ends what the previous command left.
            challenge_.clear();
            response_.clear();
            return Answer(kSwChannelError);
        }
        Bytes answer = EncipherAnswer(Run(plain));
        OPENSSL_cleanse(plain.data(), plain.size());
        return answer;
    }
    return Run(wire);
}

Bytes Family15Token::Run(const Bytes& command)
{
    // A challenge and the rest of a long answer are good for the very next
    // command only.
    cmdChallenge_ = std::exchange(challenge_, Bytes());
    cmdResponse_ = std::exchange(response_, Bytes());
    Bytes answer;
    Apdu a;
    if (command == kWrst) {
        answer = Atr();
    } else if (!ParseApdu(command, &a)) {
        answer = Answer(kSwWrongLength);
    } else {
        answer = Dispatch(a);
    }
    OPENSSL_cleanse(cmdChallenge_.data(), cmdChallenge_.size());
    cmdChallenge_.clear();
    cmdResponse_.clear();
    return answer;
}

Bytes Family15Token::Dispatch(const Apdu& a)
{
    static const Route<Family15Token> kRoutes[] = {
        {0x00, 0x84, &Family15Token::GetChallenge},
        {0x00, 0xA4, &Family15Token::Select},
        {0x00, 0xB0, &Family15Token::ReadBinary},
        {0x00, 0xD6, &Family15Token::UpdateBinary},
        {0x00, 0x82, &Family15Token::VerifyPin},
        {0x00, 0x22, &Family15Token::ManageSecurityEnv},
        {0x00, 0x46, &Family15Token::GenerateKeyPair},
        {0x00, 0x2A, &Family15Token::PerformSecurityOp},
        {0x00, 0xC0, &Family15Token::GetResponse},
        {0x00, 0x40, &Family15Token::SymCipher},
        {0xC0, 0x40, &Family15Token::SymCipher},
        {0x00, 0x42, &Family15Token::SymCipher},
        {0xC0, 0x42, &Family15Token::SymCipher},
        {0x80, 0xEA, &Family15Token::DeviceInfo},
        {0x80, 0xFC, &Family15Token::VendorQuery},
        {0x80, 0xE6, &Family15Token::ReadPublicKey},
        {0x80, 0x5E, &Family15Token::ResumePrivateOp},
        {0x80, 0xFE, &Family15Token::ChannelSetup},
        {0x80, 0x52, &Family15Token::WriteVendorRecord},
        {0x84, 0xEC, &Family15Token::SetOem},
        {0x84, 0xEE, &Family15Token::Erase},
        {0x84, 0xE0, &Family15Token::CreateFile},
        {0x84, 0xF0, &Family15Token::InstallKey},
        {0x84, 0xF4, &Family15Token::UpdateKey},
    };
    return RouteCommand(this, kRoutes, a);
}

// ---- Channel and secure messaging ------------------------------------------

Bytes Family15Token::ChannelSetup(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    if (a.data != Bytes{0x3F, 0x00})
        return Answer(kSwWrongData);
    // The session key sits at bytes 80 to 103 of the block the host recovers
    // with the public key; the block starts 00 02 so that it stays below n.
    Bytes block = crypto::Random(128);
    block[0] = 0x00;
    block[1] = 0x02;
    for (size_t i = 2; i < 80; ++i)
        block[i] = block[i] ? block[i] : 0x5A;
    std::copy(channelKey_.begin(), channelKey_.end(), block.begin() + 80);
    Bytes wrapped;
    bool ok = crypto::RsaPrivate(crypto::ChannelKey(), block, &wrapped);
    OPENSSL_cleanse(block.data(), block.size());
    if (!ok)
        return Answer(kSwWrongData);
    channelOn_ = true;
    return Answer(wrapped, kSwOk);
}

bool Family15Token::DecipherCommand(const Bytes& wire, Bytes* plain) const
{
    if (wire.empty() || wire.size() % 8)
        return false;
    *plain = crypto::DesEcb(channelKey_, wire, false);
    return crypto::UnpadMethod2(plain);
}

Bytes Family15Token::EncipherAnswer(const Bytes& answer) const
{
    // The padding count goes in every padding byte, so the last one tells it.
    Bytes b = answer;
    uint8_t pad = uint8_t(8 - b.size() % 8);
    b.insert(b.end(), pad, pad);
    Bytes out = crypto::DesEcb(channelKey_, b, true);
    OPENSSL_cleanse(b.data(), b.size());
    return out;
}

uint16_t Family15Token::CheckMac(const Apdu& a, const Bytes& key, Bytes* plain) const
{
    return OpenMacCommand(a, key, cmdChallenge_, plain);
}

uint16_t Family15Token::OpenEnciphered(const Apdu& a, const Bytes& key, Bytes* plain) const
{
    if (a.data.size() < 12 || (a.data.size() - 4) % 8)
        return kSwWrongLength;
    Bytes cryptogram;
    uint16_t sw = CheckMac(a, key, &cryptogram);
    if (sw != kSwOk)
        return sw;
    Bytes p = crypto::DesEcb(key, cryptogram, false);
    // The length field (one byte, or two in the extended form) is enciphered
    // with the data and must agree with it.
    size_t prefix = a.extended ? 2 : 1;
    bool ok = crypto::UnpadMethod2(&p) && p.size() >= prefix &&
              (a.extended ? BigEndian16(p.data()) : p[0]) == p.size() - prefix;
    if (ok)
        plain->assign(p.begin() + static_cast<long>(prefix), p.end());
    OPENSSL_cleanse(p.data(), p.size());
    return ok ? kSwOk : kSwBadSecureMessaging;
}

// ---- Files ------------------------------------------------------------------

Bytes Family15Token::Atr() const
{
    // After initialisation the historical bytes come from the ATR file.
    Bytes atr = DefaultAtr();
    Node* f = mf_ ? mf_->Child(0x2F01) : nullptr;
    if (f && !f->dir && f->size == 15) {
        atr.resize(2);
        atr.insert(atr.end(), f->data.begin(), f->data.end());
    }
    return atr;
}

Bytes Family15Token::Fci(const Node& n) const { return fs15::Fci(n, fs15::FreeBytes(mf_.get())); }

void Family15Token::SetCurrentDir(Node* dir)
{
    // Leaving a directory forgets the PINs verified in it.
    if (dir != curDir_) {
        userOk_ = soOk_ = false;
        pending_ = PendingOp();
    }
    curDir_ = dir;
    curFile_ = nullptr;
}

Bytes Family15Token::Select(const Apdu& a)
{
    Node* target = nullptr;
    uint16_t sw = fs15::FindSelected(a, mf_.get(), curDir_, &target);
    if (sw != kSwOk)
        return Answer(sw);
    if (target->dir) {
        SetCurrentDir(target);
    } else {
        curFile_ = target;
    }
    return Answer(Fci(*target), kSwOk);
}

// Offsets of 15 bits: P1 bit 8 would name a short file id.
Bytes Family15Token::ReadBinary(const Apdu& a)
{
    if (a.p1 & 0x80)
        return Answer(kSwWrongP1P2);
    return fs15::ReadBinary(a, curFile_, userOk_);
}

Bytes Family15Token::UpdateBinary(const Apdu& a)
{
    if (a.p1 & 0x80)
        return Answer(kSwWrongP1P2);
    bool changed = false;
    Bytes answer = fs15::UpdateBinary(a, curFile_, userOk_, &changed);
    if (changed)
        MarkDirty();
    return answer;
}

Bytes Family15Token::SetOem(const Apdu& a)
{
    if (a.p1 != 0x02 || a.p2 != 0x00)
        return Answer(kSwWrongP1P2);
    Bytes plain;
    uint16_t sw = CheckMac(a, InstallationKey(), &plain);
    if (sw != kSwOk)
        return Answer(sw);
    if (plain.size() != 4)
        return Answer(kSwWrongLength);
    oem_ = plain;
    MarkDirty();
    return Answer(kSwOk);
}

Bytes Family15Token::Erase(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    Bytes plain;
    uint16_t sw = CheckMac(a, InstallationKey(), &plain);
    if (sw != kSwOk)
        return Answer(sw);
    if (plain != Bytes{0x3F, 0x00})
        return Answer(kSwWrongData);
    mf_.reset();
    curDir_ = curFile_ = nullptr;
    userOk_ = soOk_ = false;
    se_ = SecurityEnv();
    digest_.clear();
    pending_ = PendingOp();
    MarkDirty();
    return Answer(kSwOk);
}

Bytes Family15Token::CreateFile(const Apdu& a)
{
    if (a.p1 > 2 || a.p2)
        return Answer(kSwWrongP1P2);
    // The master file is created under the installation key, everything else
    // under the file-system key of the current directory.
    if (a.p1 != 0 && !curDir_)
        return Answer(kSwNoCurrentFile);
    Bytes key = a.p1 == 0 ? InstallationKey() : Bytes(curDir_->fsKey.begin(), curDir_->fsKey.end());
    Bytes rec;
    uint16_t sw = CheckMac(a, key, &rec);
    if (sw != kSwOk)
        return Answer(sw);
    if (a.p1 != 2) {
        if (rec.size() != 36)
            return Answer(kSwWrongLength);
        auto d = std::make_unique<Node>();
        d->dir = true;
        d->fid = BigEndian16(rec.data());
        d->attrs[0] = rec[2];
        d->attrs[1] = rec[3];
        std::copy(rec.begin() + 4, rec.begin() + 20, d->name.begin());
        std::copy(rec.begin() + 20, rec.begin() + 36, d->fsKey.begin());
        if (a.p1 == 0) {
            if (mf_)
                return Answer(kSwExists);
            if (d->fid != 0x3F00)
                return Answer(kSwWrongData);
            mf_ = std::move(d);
            SetCurrentDir(mf_.get());
        } else {
            if (d->fid == 0x3F00 || d->fid == 0xFFFF)
                return Answer(kSwWrongData);
            if (curDir_->Child(d->fid) ||
                fs15::FindDirByName(mf_.get(), Bytes(d->name.begin(), d->name.end()))) {
                return Answer(kSwExists);
            }
            SetCurrentDir(curDir_->Add(std::move(d)));
        }
    } else {
        if (rec.size() != 10)
            return Answer(kSwWrongLength);
        uint16_t fid = BigEndian16(rec.data());
        uint16_t size = BigEndian16(rec.data() + 2);
        std::array<uint8_t, 6> attrs;
        std::copy(rec.begin() + 4, rec.end(), attrs.begin());
        if (fid == 0x3F00 || fid == 0xFFFF || size == 0 ||
            (attrs[0] != 0x00 && attrs[0] != fs15::kKeyFileType)) {
            return Answer(kSwWrongData);
        }
        if (curDir_->Child(fid) || (attrs[0] == fs15::kKeyFileType && curDir_->KeyFile()))
            return Answer(kSwExists);
        if (fs15::UsedBytes(mf_.get()) + size > fs15::kCapacity)
            return Answer(kSwNoMemory);
        curFile_ = curDir_->Add(NewFile(fid, size, attrs));
    }
    MarkDirty();
    return Answer(kSwOk);
}

// ---- PINs and keys ------------------------------------------------------------

Bytes Family15Token::InstallKey(const Apdu& a)
{
    if (a.p1)
        return Answer(kSwWrongP1P2);
    if (!curDir_)
        return Answer(kSwNoCurrentFile);
    Bytes rec;
    uint16_t sw = CheckMac(a, Bytes(curDir_->fsKey.begin(), curDir_->fsKey.end()), &rec);
    if (sw != kSwOk)
        return Answer(sw);
    Node* kf = curDir_->KeyFile();
    if (!kf)
        return Answer(kSwFileNotFound);
    if (rec.size() < 9)
        return Answer(kSwWrongLength);
    uint16_t area = BigEndian16(rec.data());
    uint8_t type = rec[2];
    std::array<uint8_t, 6> attrs;
    std::copy(rec.begin() + 3, rec.begin() + 9, attrs.begin());
    Bytes init(rec.begin() + 9, rec.end());
    if (init.size() > area)
        return Answer(kSwWrongLength);
    static const uint8_t kTypes[] = {fs15::kKeyManagement, fs15::kPin,        fs15::kSm2Private,
                                     fs15::kSm2Public,     fs15::kRsaPrivate, fs15::kRsaPublic,
                                     fs15::kSsf33Key,      fs15::kScb2Key};
    if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
        return Answer(kSwWrongData);
    if (curDir_->FindKey(type, a.p2))
        return Answer(kSwExists);
    if ((type == fs15::kPin || type == fs15::kKeyManagement) && (area != 16 || init.size() != 16)) {
        return Answer(kSwWrongData);
    }
    if (type == fs15::kPin && ((attrs[4] >> 4) == 0 || (attrs[4] & 0x0F) > (attrs[4] >> 4))) {
        return Answer(kSwWrongData);
    }
    kf->keys.push_back(NewKey(type, a.p2, attrs, area, init));
    OPENSSL_cleanse(rec.data(), rec.size());
    MarkDirty();
    return Answer(kSwOk);
}

Key* Family15Token::UpsertKey(uint8_t type, uint8_t id, const Bytes& value)
{
    Key* k = curDir_->FindKey(type, id);
    if (!k) {
        Node* kf = curDir_->KeyFile();
        if (!kf)
            return nullptr;
        kf->keys.push_back(NewKey(type, id, {}, uint16_t(value.size()), value));
        k = &kf->keys.back();
    }
    k->value = value;
    MarkDirty();
    return k;
}

Bytes Family15Token::UpdateKey(const Apdu& a)
{
    if (!curDir_)
        return Answer(kSwNoCurrentFile);
    Key* km = curDir_->FindKey(fs15::kKeyManagement, 0);
    if (!km)
        return Answer(kSwReferenceNotFound);
    Bytes rec;
    uint16_t sw = OpenEnciphered(a, km->value, &rec);
    if (sw != kSwOk)
        return Answer(sw);
    const uint8_t usage = a.p1, kid = a.p2;
    Bytes value;
    switch (usage) {
    case fs15::kPin: {
        // counter, 00, token PIN: the new PIN with a full counter.
        if (rec.size() != 18)
            return Answer(kSwWrongLength);
        uint8_t max = rec[0] >> 4;
        if (rec[1] != 0 || max == 0 || (rec[0] & 0x0F) > max)
            return Answer(kSwWrongData);
        Key* k = curDir_->FindKey(fs15::kPin, kid);
        if (!k)
            return Answer(kSwReferenceNotFound);
        k->counter = rec[0];
        k->value.assign(rec.begin() + 2, rec.end());
        MarkDirty();
        break;
    }
    case fs15::kRsaPrivate:
    case fs15::kRsaPublic: {
        Key* k = curDir_->FindKey(usage, kid);
        if (!k)
            return Answer(kSwReferenceNotFound);
        if (!ValidRsaRecord(rec, usage))
            return Answer(kSwWrongData);
        k->value.assign(rec.begin() + 2, rec.end());
        MarkDirty();
        break;
    }
    case fs15::kSm2Private:
    case fs15::kSm2Public: {
        if (!OpenSm2Record(rec, usage == fs15::kSm2Public, 0x44, &value))
            return Answer(kSwWrongData);
        break;
    }
    case fs15::kSsf33Key:
    case fs15::kScb2Key:
        if (rec.size() != 18 || rec[0] || rec[1])
            return Answer(kSwWrongData);
        value.assign(rec.begin() + 2, rec.end());
        break;
    default:
        return Answer(kSwWrongP1P2);
    }
    if (!value.empty() && !UpsertKey(usage, kid, value))
        return Answer(kSwFileNotFound);
    OPENSSL_cleanse(rec.data(), rec.size());
    OPENSSL_cleanse(value.data(), value.size());
    return Answer(kSwOk);
}

Bytes Family15Token::VerifyPin(const Apdu& a)
{
    if (a.p1 || a.p2 > 1)
        return Answer(kSwWrongP1P2);
    if (a.data.size() != 8 || a.hasLe)
        return Answer(kSwWrongLength);
    if (!curDir_)
        return Answer(kSwNoCurrentFile);
    Key* pin = curDir_->FindKey(fs15::kPin, a.p2);
    if (!pin)
        return Answer(kSwReferenceNotFound);
    const uint8_t max = pin->counter >> 4;
    uint8_t left = pin->counter & 0x0F;
    if (left == 0)
        return Answer(kSwPinBlocked);
    if (cmdChallenge_.size() != 8)
        return Answer(kSwConditions);
    Bytes expect = crypto::DesEcb(pin->value, cmdChallenge_, true);
    bool& verified = a.p2 == 0 ? userOk_ : soOk_;
    const uint8_t before = pin->counter;
    if (CRYPTO_memcmp(expect.data(), a.data.data(), 8) == 0) {
        pin->counter = uint8_t(max << 4 | max);
        verified = true;
    } else {
        pin->counter = uint8_t(max << 4 | --left);
        verified = false;
    }
    if (pin->counter != before)
        MarkDirty();
    return Answer(verified ? uint16_t(kSwOk) : uint16_t(0x63C0 | left));
}

Bytes Family15Token::ManageSecurityEnv(const Apdu& a)
{
    if (a.p2 != 0xB8 || (a.p1 != 0x01 && a.p1 != 0x41 && a.p1 != 0x81))
        return Answer(kSwWrongP1P2);
    EnvTemplates t;
    if (!ParseEnvTemplates(a.data, &t) || !t.haveKid || !t.iv.empty() || !t.key.empty())
        return Answer(kSwWrongData);
    SecurityEnv se;
    se.p1 = a.p1;
    se.alg = t.alg;
    se.kid = t.kid;
    se.usage = t.usage;
    se.set = true;
    se_ = se;
    digest_.clear();
    pending_ = PendingOp();
    return Answer(kSwOk);
}

Bytes Family15Token::GenerateKeyPair(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    if (a.data.size() != 2)
        return Answer(kSwWrongLength);
    if (!se_.set || se_.p1 != 0x01)
        return Answer(kSwConditions);
    if (!curDir_)
        return Answer(kSwNoCurrentFile);
    const unsigned bits = BigEndian16(a.data.data());
    if (se_.usage == fs15::kRsaPublic) {
        if (bits != 1024 && bits != 2048)
            return Answer(kSwWrongData);
        Key* priv = curDir_->FindKey(fs15::kRsaPrivate, se_.kid);
        Key* pub = curDir_->FindKey(fs15::kRsaPublic, se_.kid);
        if (!priv || !pub)
            return Answer(kSwReferenceNotFound);
        if (10 + bits / 8 > priv->area || 10 + bits / 8 > pub->area)
            return Answer(kSwNoMemory);
        if (!userOk_)
            return Answer(kSwSecurity);
        crypto::RsaKey k;
        if (!crypto::RsaGenerate(int(bits), &k))
            return Answer(kSwNoMemory);
        priv->value = RsaValueBytes(k.e, 0x44, k.d);
        pub->value = RsaValueBytes(k.e, 0x4E, k.n);
        OPENSSL_cleanse(k.d.data(), k.d.size());
        MarkDirty();
        return Answer(pub->value, kSwOk);
    }
    if (se_.usage == fs15::kSm2Public) {
        if (bits != 256)
            return Answer(kSwWrongData);
        if (!curDir_->KeyFile())
            return Answer(kSwFileNotFound);
        if (!userOk_)
            return Answer(kSwSecurity);
        Bytes privValue, pubValue;
        if (!NewSm2Values(0x44, &privValue, &pubValue))
            return Answer(kSwNoMemory);
        UpsertKey(fs15::kSm2Private, se_.kid, privValue);
        UpsertKey(fs15::kSm2Public, se_.kid, pubValue);
        OPENSSL_cleanse(privValue.data(), privValue.size());
        return Answer(pubValue, kSwOk);
    }
    return Answer(kSwConditions);
}

Bytes Family15Token::ReadPublicKey(const Apdu& a)
{
    if (!a.data.empty())
        return Answer(kSwWrongLength);
    if (a.p1 == fs15::kRsaPrivate || a.p1 == fs15::kSm2Private)
        return Answer(kSwSecurity);
    if (a.p1 == 0x2F)
        return Answer(kSwReferenceNotFound);  // no PIN-encryption key on this family
    if (a.p1 != fs15::kRsaPublic && a.p1 != fs15::kSm2Public)
        return Answer(kSwWrongP1P2);
    if (!curDir_)
        return Answer(kSwNoCurrentFile);
    Key* k = curDir_->FindKey(a.p1, a.p2);
    if (!k)
        return Answer(kSwReferenceNotFound);
    return Fixed(a, k->value);
}

uint16_t Family15Token::LoadRsaPrivate(uint8_t kid, crypto::RsaKey* key) const
{
    if (!curDir_)
        return kSwNoCurrentFile;
    Key* priv = curDir_->FindKey(fs15::kRsaPrivate, kid);
    Key* pub = curDir_->FindKey(fs15::kRsaPublic, kid);
    if (!priv || !RsaKeyFromValues(priv->value, pub ? &pub->value : nullptr, key))
        return kSwReferenceNotFound;
    return kSwOk;
}

Bytes Family15Token::PrivateOp(const crypto::RsaKey& key, const Bytes& input)
{
    Bytes out;
    if (!crypto::RsaPrivate(key, input, &out))
        return Answer(kSwWrongData);
    // Answers longer than one piece are fetched with GET RESPONSE.
    if (out.size() <= kPieceForGetResponse)
        return Answer(out, kSwOk);
    response_.assign(out.begin() + kPieceForGetResponse, out.end());
    out.resize(kPieceForGetResponse);
    return Answer(out, uint16_t(0x6100 | (response_.size() & 0xFF)));
}

Bytes Family15Token::PerformSecurityOp(const Apdu& a)
{
    const uint16_t op = uint16_t(a.p1 << 8 | a.p2);
    if (op == 0x8680 || op == 0x8086) {
        // Private-key operation (86 80) or SM2 decipherment (80 86).
        const uint8_t wantP1 = op == 0x8680 ? 0x41 : 0x81;
        if (!se_.set || se_.p1 != wantP1)
            return Answer(kSwConditions);
        if (se_.alg == 0xC0)
            return Answer(kSwFunctionNotSupported);  // no SM2 cipher on this family
        if (op != 0x8680 || se_.alg != 0x80 || se_.usage != fs15::kRsaPrivate)
            return Answer(kSwConditions);
        crypto::RsaKey key;
        uint16_t sw = LoadRsaPrivate(se_.kid, &key);
        if (sw == kSwOk)
            sw = StartPrivateOp(a, key, se_.kid, userOk_, &pending_);
        return sw != kSwOk ? Answer(sw) : PrivateOp(key, a.data);
    }
    const bool verifyEnv =
        se_.set && se_.p1 == 0x81 && se_.alg == 0x52 && se_.usage == fs15::kSm2Public;
    if (op == 0x9081) {  // hash: the digest to verify
        if (!verifyEnv)
            return Answer(kSwConditions);
        if (a.data.size() != 32)
            return Answer(kSwWrongLength);
        digest_ = a.data;
        return Answer(kSwOk);
    }
    if (op == 0x00A8) {  // verify digital signature: 9E len signature
        if (!verifyEnv)
            return Answer(kSwConditions);
        Key* k = curDir_ ? curDir_->FindKey(fs15::kSm2Public, se_.kid) : nullptr;
        return Answer(VerifySm2Command(a, k ? &k->value : nullptr, &digest_));
    }
    return Answer(kSwWrongP1P2);
}

Bytes Family15Token::GetResponse(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    if (!a.data.empty())
        return Answer(kSwWrongLength);
    if (cmdResponse_.empty())
        return Answer(kSwConditions);
    size_t n = std::min<size_t>(a.hasLe ? a.le : 256, cmdResponse_.size());
    Bytes out(cmdResponse_.begin(), cmdResponse_.begin() + static_cast<long>(n));
    if (n == cmdResponse_.size())
        return Answer(out, kSwOk);
    response_.assign(cmdResponse_.begin() + static_cast<long>(n), cmdResponse_.end());
    return Answer(out, uint16_t(0x6100 | (response_.size() & 0xFF)));
}

Bytes Family15Token::ResumePrivateOp(const Apdu& a)
{
    PendingOp op;
    uint16_t sw = TakePendingOp(a, userOk_, &pending_, &op);
    crypto::RsaKey key;
    if (sw == kSwOk)
        sw = LoadRsaPrivate(op.kid, &key);
    return sw != kSwOk ? Answer(sw) : PrivateOp(key, op.input);
}

// ---- Vendor commands -----------------------------------------------------------

Bytes Family15Token::SymCipher(const Apdu& a)
{
    const bool chained = a.cla == 0xC0;
    const crypto::StandIn which = a.ins == 0x40 ? crypto::StandIn::kSsf33 : crypto::StandIn::kScb2;
    if (a.data.empty()) {  // probe: the token has the cipher
        if (a.p1 || a.p2 || chained)
            return Answer(kSwWrongLength);
        return Fixed(a, Bytes{0x00});
    }
    const uint8_t dir = a.p1 & 0x03;
    if (dir != 1 && dir != 2)
        return Answer(kSwWrongP1P2);
    Bytes key, payload;
    if ((a.p1 >> 2) == 0x3F) {  // the key travels in front of the data
        if (a.data.size() < 16)
            return Answer(kSwWrongLength);
        key.assign(a.data.begin(), a.data.begin() + 16);
        payload.assign(a.data.begin() + 16, a.data.end());
    } else {
        if (!curDir_)
            return Answer(kSwNoCurrentFile);
        Key* k =
            curDir_->FindKey(a.ins == 0x40 ? fs15::kSsf33Key : fs15::kScb2Key, uint8_t(a.p1 >> 2));
        if (!k)
            return Answer(kSwReferenceNotFound);
        key = k->value;
        payload = a.data;
    }
    if (payload.size() % 16)
        return Answer(kSwWrongLength);
    if (a.p2 != ((payload.size() / 16) & 0xFF))
        return Answer(kSwWrongP1P2);
    Bytes out;
    bool ok = crypto::StandInCipher(which, key, payload, dir == 1, chained, &out);
    OPENSSL_cleanse(key.data(), key.size());
    return ok ? Answer(out, kSwOk) : Answer(kSwWrongData);
}

Bytes Family15Token::DeviceInfo(const Apdu& a)
{
    if (!a.data.empty())
        return Answer(kSwWrongLength);
    if (a.p1 == 0x00 && a.p2 == 0x00)
        return Fixed(a, serial_);
    // Hardware byte 0F, hardware value 00010001.
    if (a.p1 == 0x00 && a.p2 == 0x02)
        return Fixed(a, Bytes{0x0F, 0x00, 0x01, 0x00, 0x01});
    return Answer(kSwWrongP1P2);
}

Bytes Family15Token::VendorQuery(const Apdu& a)
{
    switch (a.p1) {
    case 0x02:  // OEM identifier
        if (a.p2 || !a.data.empty())
            return Answer(a.p2 ? kSwWrongP1P2 : kSwWrongLength);
        return Fixed(a, oem_);
    case 0x04:  // PIN counter: maximum tries and tries left
    case 0x05: {
        if (a.p2 > 1)
            return Answer(kSwWrongP1P2);
        if (!a.data.empty())
            return Answer(kSwWrongLength);
        Key* pin = curDir_ ? curDir_->FindKey(fs15::kPin, a.p2) : nullptr;
        if (!pin)
            return Answer(kSwReferenceNotFound);
        return Fixed(a, Bytes{pin->counter});
    }
    case 0x09: {  // algorithm list: type, minimum and maximum key bits, 4 zero bytes
        if (a.p2 || !a.data.empty())
            return Answer(a.p2 ? kSwWrongP1P2 : kSwWrongLength);
        static const uint32_t kTypes[][3] = {
            {0x00000000, 1024, 2048}, {0x00000001, 1024, 2048}, {0x00000003, 1024, 2048},
            {0x00000006, 1024, 2048}, {0x00000040, 1024, 2048}, {0x80000023, 128, 128},
            {0x80000024, 128, 128},   {0x8000002A, 128, 128},   {0x8000002B, 128, 128}};
        Bytes list;
        for (const auto& t : kTypes) {
            for (int s = 24; s >= 0; s -= 8)
                list.push_back(uint8_t(t[0] >> s));
            Put16(&list, uint16_t(t[1]));
            Put16(&list, uint16_t(t[2]));
            list.insert(list.end(), 4, 0);
        }
        return Fixed(a, list);
    }
    case 0x0D:  // mode byte of the next private-key operation: taken, not needed
        if (a.p2)
            return Answer(kSwWrongP1P2);
        if (a.data.size() != 1 || a.hasLe)
            return Answer(kSwWrongLength);
        return Answer(kSwOk);
    default:
        return Answer(kSwWrongP1P2);
    }
}

Bytes Family15Token::WriteVendorRecord(const Apdu& a)
{
    uint16_t sw = StoreVendorRecord(a, &vendorRecords_);
    if (sw == kSwOk)
        MarkDirty();
    return Answer(sw);
}

Bytes Family15Token::GetChallenge(const Apdu& a) { return tokensim::GetChallenge(a, &challenge_); }

}  // namespace tokensim
