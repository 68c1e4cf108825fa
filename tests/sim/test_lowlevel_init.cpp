// Low-level initialisation of a blank token, command by command as the
// first driver sends it, and the erase and create commands it is made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim_host.h"
#include "zr_build_settings.h"

using namespace simtest;

namespace {

// Defaults for one initialisation. The PINs match the ones the first test gives its plugged token,
// so both tokens accept the same VerifyPin checks. Run copies the label, tries, pair count and
// sizes into the commands and the index header.
struct InitParams {
    std::string label = "Carvellon Token";
    std::string soPin = "87654321", userPin = "12345678";
    uint8_t soTries = 10, userTries = 10, rsaPairs = 6;
    uint16_t publicSize = 15000, privateSize = 10000;
};

// Returns the name zero-padded to a fixed 16-byte field, as the create commands take it. For
// example, "App" gives three name bytes followed by 13 zeros.
Bytes Name16(const char* name)
{
    Bytes b(16, 0);
    std::memcpy(b.data(), name, std::strlen(name));
    return b;
}

// Big-endian, keeping only the low 16 bits of v. For example, 2007 gives {0x07, 0xD7}.
Bytes Be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Stores v little-endian in h[at] to h[at+3], so h must already hold at least at+4 bytes. For
// example, 16 at offset 78 gives 10 00 00 00.
void PutU32(Bytes* h, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*h)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Drives one Host through the initialisation commands. It keeps only the pointer, so the Host must
// outlive it.
class Init {
public:
    explicit Init(Host* host) : host_(host) {}

    // Asks the host for a new challenge before every secured command and builds the command
    // against it. Only the status word is returned.
    uint16_t Mode1(const Bytes& header, const Bytes& data, const Bytes& key)
    {
        Bytes c = host_->Challenge();
        return host_->Sw(simtest::Mode1(header, data, key, c));
    }
    // Writes in pieces of 232 bytes, as the file commands do.
    void WriteBinary(const Bytes& data)
    {
        // Each piece's offset goes into P1-P2 of the update. For example, the 474-byte index is
        // sent as 232, 232 and 10 bytes at offsets 0, 232 and 464.
        for (size_t off = 0; off < data.size(); off += 232) {
            size_t n = std::min<size_t>(232, data.size() - off);
            Bytes piece(data.begin() + static_cast<long>(off),
                        data.begin() + static_cast<long>(off + n));
            ASSERT_EQ(
                0x9000,
                host_->Sw(Encode(Cat({{0x00, 0xD6}, Be16(static_cast<unsigned>(off))}), piece, 0)));
        }
    }

    // The first driver's LowLevelPKIInit; every status must be 9000. The index
    // header it writes goes to *header.
    void Run(const InitParams& p, Bytes* header)
    {
        // FormatToken without reset: select the master file, erase; any status is done.
        host_->Sw(H("00A40000 02 3F00"));
        // The status is ignored: on a blank token there is nothing to erase, and the sequence
        // continues either way.
        Mode1(H("84EE0000"), H("3F00"), InstallKey());
        // The identifier the library accepts, so that it takes the token afterwards.
        ASSERT_EQ(0x9000, Mode1(H("84EC0200"), Setting(zr_settings::kOemId, 4), InstallKey()))
            << "SetOEM_ID";
        // Starts as the default ATR. The token's own ATR then overwrites up to 17 bytes; if it is
        // shorter, the tail keeps the default bytes.
        Bytes atr = Setting(zr_settings::kDefaultAtr, 17);
        uint16_t sw;
        // The serial is hex-encoded into header bytes 58 to 73, so it must give at least 16 hex
        // characters. Observe blanks those bytes because serials differ between tokens.
        Bytes serial = host_->Send(H("80EA0000 08"), &sw);
        ASSERT_EQ(0x9000, sw);
        Bytes& h = *header;
        // 114 is 0x72, the length read back later with 00B00000 72.
        h.assign(114, 0);
        std::memcpy(&h[0], "VIVO\x01\x00", 6);
        std::copy(zr_settings::kOemId, zr_settings::kOemId + 4, h.begin() + 6);
        // The label is padded with spaces to 32 bytes and cut after 32. For example, "Lab" becomes
        // "Lab" followed by 29 spaces.
        for (size_t i = 0; i < 32; ++i)
            h[10 + i] = i < p.label.size() ? static_cast<uint8_t>(p.label[i]) : ' ';
        std::memcpy(&h[42], "Oxtan7100Auto   ", 16);
        std::string hex = Hex(serial);
        std::memcpy(&h[58], hex.data(), 16);
        PutU32(&h, 78, 16);
        PutU32(&h, 82, 6);
        PutU32(&h, 86, p.publicSize);
        PutU32(&h, 90, p.privateSize);
        h[94] = 60;
        h[95] = 30;
        h[96] = p.rsaPairs;
        Bytes got;
        ASSERT_TRUE(host_->Exchange({'W', 'R', 'S', 'T', 0x00}, &got));
        std::copy(got.begin(), got.begin() + static_cast<long>(std::min<size_t>(got.size(), 17)),
                  atr.begin());
        // The high and low nibbles of ATR byte 7 go into header bytes 102/104 and 103/105.
        h[102] = h[104] = atr[7] >> 4;
        h[103] = h[105] = atr[7] & 0x0F;
        // ATR bytes 10 to 13 carry the OEM identifier.
        std::copy(zr_settings::kOemId, zr_settings::kOemId + 4, atr.begin() + 10);
        // From here on, fsKey authorises the commands. The install key is used only to create and
        // erase the master file.
        const Bytes fsKey = FileSystemKey();
        // Creates the master file under the install key and gives it fsKey, which then authorises
        // every later create.
        ASSERT_EQ(0x9000,
                  Mode1(H("84E00000"), Cat({H("3F001010"), Name16("1PAY.SYS.DDF01"), fsKey}),
                        InstallKey()));
        // Creates file 2F01 with a size of 0x000F, that is 15 bytes. This matches the 15 ATR
        // bytes, from index 2 to 16, that the next line writes.
        ASSERT_EQ(0x9000, Mode1(H("84E00200"), H("2F01 000F 00001014FFFF"), fsKey));
        WriteBinary(Bytes(atr.begin() + 2, atr.end()));
        ASSERT_EQ(0x9000, Mode1(H("84E00100"),
                                Cat({H("200110C0"), Name16("Halverdon-VX418"), fsKey}), fsKey));
        // Selects the application so that the key file and data files below are created inside it.
        ASSERT_EQ(0x9000, host_->Sw(H("00A40000 02 2001")));
        // cmdSupportAlgs: 2048-bit key slots when an RSA type is listed.
        Bytes algs = host_->Send(H("80FC0900 00"), &sw);
        bool big = false;
        // Records are 12 bytes long, and each begins with a big-endian 4-byte type. The loop does
        // not run if the status is not 9000, which leaves the smaller slots.
        for (size_t i = 0; sw == 0x9000 && i + 12 <= algs.size(); i += 12) {
            uint32_t t = static_cast<uint32_t>(algs[i] << 24 | algs[i + 1] << 16 |
                                               algs[i + 2] << 8 | algs[i + 3]);
            big = big || t == 0 || t == 1 || t == 6 || t == 0x40;
        }
        // The key file size is pairs × slot + 87. For example, 6 × 484 + 87 = 2991 (0x0BAF), or 2
        // × 960 + 87 = 2007 (0x07D7).
        const unsigned slot = big ? 960 : 484;
        const Bytes area = big ? H("010A") : H("008A"), modulus = big ? H("0100") : H("0080");
        ASSERT_EQ(0x9000,
                  Mode1(H("84E00200"),
                        Cat({H("FFFE"), Be16(p.rsaPairs * slot + 87), H("80001010FFFF")}), fsKey));
        // Each pair gets two key records under P2 = i+1, so keys are numbered 1 to rsaPairs. With
        // 2 pairs, key 3 reads back as 6A88.
        for (uint8_t i = 0; i < p.rsaPairs; ++i) {
            Bytes header = {0x84, 0xF0, 0x00, static_cast<uint8_t>(i + 1)};
            ASSERT_EQ(
                0x9000,
                Mode1(header, Cat({area, H("22 340434400000 450401000100 4482"), modulus}), fsKey));
            ASSERT_EQ(
                0x9000,
                Mode1(header, Cat({area, H("2A 100410400000 450401000100 4E82"), modulus}), fsKey));
        }
        ASSERT_EQ(0x9000,
                  Mode1(H("84F00000"), Cat({H("0010 03 1010C0010000"), KeyMgmtKey()}), fsKey));
        // The tries byte repeats the count in both nibbles: 10 gives 0xAA and 5 gives 0x55. A
        // value of 5A is rejected. The user record is created before the SO record.
        ASSERT_EQ(0x9000, Mode1(H("84F00000"),
                                Cat({H("0010 09 10041401"),
                                     {uint8_t(p.userTries * 0x11), 0x00},
                                     TokenPin(p.userPin)}),
                                fsKey));
        ASSERT_EQ(
            0x9000,
            Mode1(
                H("84F00001"),
                Cat({H("0010 09 10081801"), {uint8_t(p.soTries * 0x11), 0x00}, TokenPin(p.soPin)}),
                fsKey));
        // A001 is 0x01DA = 474 bytes long. Only the first 114 bytes of the padded index are
        // header; the rest are zero.
        ASSERT_EQ(0x9000, Mode1(H("84E00200"), H("A001 01DA 00001010FFFF"), fsKey));
        Bytes index = h;
        index.resize(474, 0);
        WriteBinary(index);
        ASSERT_EQ(0x9000, Mode1(H("84E00200"),
                                Cat({H("A002"), Be16(p.publicSize), H("00001010FFFF")}), fsKey));
        ASSERT_EQ(0x9000, Mode1(H("84E00200"),
                                Cat({H("A003"), Be16(p.privateSize), H("00003434FFFF")}), fsKey));
    }

private:
    Host* host_;
};

// What a host can observe of an initialised token.
struct Observed {
    Bytes atr;
    // The FCIs, in the order of the file identifiers selected in Observe.
    std::vector<Bytes> fcis;
    Bytes header;
    // The status words from reading keys 1 to 9.
    std::vector<uint16_t> slotReads;
    Bytes emptySlot;
    // The two one-byte tries counters, concatenated.
    Bytes counters;
};

// Uses EXPECT rather than ASSERT, so every field is gathered even when one read fails.
Observed Observe(Host& host)
{
    Observed o;
    uint16_t sw;
    EXPECT_TRUE(host.Exchange({'W', 'R', 'S', 'T', 0x00}, &o.atr));
    EXPECT_EQ(0x9000, host.SelectApp());
    for (const char* fid : {"3F00", "2F01", "2001", "FFFE", "A001", "A002", "A003"}) {
        o.fcis.push_back(host.Send(Cat({H("00A40000 02"), H(fid)}), &sw));
        EXPECT_EQ(0x9000, sw) << fid;
    }
    EXPECT_EQ(0x9000, host.Sw(H("00A40000 02 A001")));
    o.header = host.Send(H("00B00000 72"), &sw);
    std::memset(&o.header[58], 0, 16);  // the serial numbers differ
    for (int kid = 1; kid <= 9; ++kid)
        o.slotReads.push_back(host.Sw(Cat({H("80E62A"), {uint8_t(kid), 0x00}})));
    o.emptySlot = host.Send(H("80E62A01 00"), &sw);
    o.counters = Cat({host.Send(H("80FC0400 01"), &sw), host.Send(H("80FC0401 01"), &sw)});
    return o;
}

}  // namespace

// Initialises a blank token and compares it with a token plugged already configured. The 6A82
// checks on t[0] confirm that it is the blank one.
TEST(LowLevelInit, BlankTokenBecomesWhatAPluggedTokenIs)
{
    Daemon d;
    d.Plug({"--blank"});
    d.Plug({"--user-pin", "12345678", "--so-pin", "87654321"});
    std::vector<struct usb_device*> t = ScanTokens();
    ASSERT_EQ(2u, t.size());
    Host blank(t[0]), plugged(t[1]);
    EXPECT_EQ(0x6A82, blank.Sw(H("00A40000 02 3F00")));
    EXPECT_EQ(0x6A82, blank.SelectApp());

    Bytes header;
    Init(&blank).Run(InitParams(), &header);
    // An ASSERT inside Run returns only from Run, so the test has to check for a fatal failure
    // here.
    if (HasFatalFailure())
        return;
    uint16_t sw;
    EXPECT_EQ(Setting(zr_settings::kOemId, 4), blank.Send(H("80FC0200 04"), &sw))
        << "the identifier the sequence writes";
    Observed a = Observe(blank), b = Observe(plugged);
    EXPECT_EQ(a.atr, b.atr);
    EXPECT_EQ(a.fcis, b.fcis);
    // The headers are compared as hex strings so that a mismatch prints readably.
    EXPECT_EQ(Hex(a.header), Hex(b.header));
    EXPECT_EQ(a.slotReads, b.slotReads);
    EXPECT_EQ(a.emptySlot, b.emptySlot);
    EXPECT_EQ(a.counters, b.counters);
    // These are the default user PIN (reference 0) and SO PIN (reference 1) from InitParams.
    EXPECT_EQ(0x9000, blank.VerifyPin(0, "12345678"));
    EXPECT_EQ(0x9000, blank.VerifyPin(1, "87654321"));
}

// Non-default parameters should show up in the counters, key file size, key numbers and header. A
// second Run should then wipe data written in between.
TEST(LowLevelInit, ParametersShapeTheTokenAndInitialisationRepeats)
{
    Daemon d;
    d.Plug({"--blank"});
    Host host(ScanTokens()[0]);
    InitParams p;
    p.label = "Lab";
    p.soTries = 5;
    p.userTries = 10;
    p.rsaPairs = 2;
    p.publicSize = 0x3000;
    p.privateSize = 0x1000;
    Bytes header;
    Init(&host).Run(p, &header);
    if (HasFatalFailure())
        return;
    uint16_t sw;
    EXPECT_EQ(H("AA"), host.Send(H("80FC0400 01"), &sw));
    EXPECT_EQ(H("55"), host.Send(H("80FC0401 01"), &sw));
    Bytes fci = host.Send(H("00A40000 02 FFFE"), &sw);
    // The last two bytes of the FCI give the size: 2 × 960 + 87 = 2007. This shows that the
    // algorithm query chose the larger slots.
    EXPECT_EQ(H("07D7"), Bytes(fci.end() - 2, fci.end())) << "2 x 960 + 87";
    EXPECT_EQ(0x9000, host.Sw(H("80E62A02 00")));
    EXPECT_EQ(0x6A88, host.Sw(H("80E62A03 00")));
    ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A001")));
    EXPECT_EQ(header, host.Send(H("00B00000 72"), &sw));
    ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A002")));
    // Writes three bytes into A002. The second initialisation must erase them.
    ASSERT_EQ(0x9000, host.Sw(H("00D60000 03 010203")));

    // A second initialisation erases everything first.
    Init(&host).Run(p, &header);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A002")));
    // The file is recreated, so the bytes written earlier read back as zeros.
    EXPECT_EQ(H("000000"), host.Send(H("00B00000 03"), &sw));
}

// Checks the status each erase or create returns, depending on what already exists. The second
// token is plugged configured and is used for the erase checks.
TEST(LowLevelInit, EraseAndCreateCommandsKeepTheirOrder)
{
    Daemon d;
    d.Plug({"--blank"});
    d.Plug();
    std::vector<struct usb_device*> t = ScanTokens();
    ASSERT_EQ(2u, t.size());
    Host host(t[0]);
    Init init(&host);
    const Bytes fsKey = FileSystemKey();
    const Bytes mf = Cat({H("3F001010"), Name16("1PAY.SYS.DDF01"), fsKey});
    // Creating a file before the master file exists gives 6986.
    EXPECT_EQ(0x6986, init.Mode1(H("84E00200"), H("A001 0010 00001010FFFF"), fsKey))
        << "no master file yet";
    EXPECT_EQ(0x6A82, host.Sw(H("00A40000 02 3F00")));
    // A master file with any identifier other than 3F00 is refused with 6A80.
    EXPECT_EQ(0x6A80,
              init.Mode1(H("84E00000"), Cat({H("3F011010"), Name16("X"), fsKey}), InstallKey()));
    ASSERT_EQ(0x9000, init.Mode1(H("84E00000"), mf, InstallKey()));
    // Creating the same master file twice gives 6A89.
    EXPECT_EQ(0x6A89, init.Mode1(H("84E00000"), mf, InstallKey()));
    EXPECT_EQ(0x6A82,
              init.Mode1(H("84F00000"), Cat({H("0010 03 1010C0010000"), KeyMgmtKey()}), fsKey))
        << "no key file";
    ASSERT_EQ(0x9000, init.Mode1(H("84E00200"), H("A001 0010 00001010FFFF"), fsKey));
    EXPECT_EQ(0x6A89, init.Mode1(H("84E00200"), H("A001 0010 00001010FFFF"), fsKey));
    EXPECT_EQ(0x6A80, init.Mode1(H("84E00200"), H("A009 0000 00001010FFFF"), fsKey))
        << "empty file";
    EXPECT_EQ(0x6A80, init.Mode1(H("84E00200"), H("A009 0010 40001010FFFF"), fsKey))
        << "unknown file type";
    // Data that is two bytes short gives 6700.
    EXPECT_EQ(0x6700, init.Mode1(H("84E00200"), H("A009 0010 00001010"), fsKey));
    // A 0xFFFF-byte file uses up the space, so the next create gives 6A84.
    EXPECT_EQ(0x9000, init.Mode1(H("84E00200"), H("B001 FFFF 00001010FFFF"), fsKey));
    EXPECT_EQ(0x6A84, init.Mode1(H("84E00200"), H("B002 FFFF 00001010FFFF"), fsKey))
        << "the token is full";
    ASSERT_EQ(0x9000, init.Mode1(H("84E00200"), H("FFFE 0100 80001010FFFF"), fsKey));
    EXPECT_EQ(0x6A89, init.Mode1(H("84E00200"), H("FFFD 0100 80001010FFFF"), fsKey))
        << "one key file";
    EXPECT_EQ(0x6A80,
              init.Mode1(H("84F00000"), H("0010 09 10041401 5A00 00112233445566778899AABBCCDDEEFF"),
                         fsKey))
        << "tries left above the maximum";
    ASSERT_EQ(0x9000,
              init.Mode1(H("84F00000"), H("0010 09 10041401 AA00 00112233445566778899AABBCCDDEEFF"),
                         fsKey));
    EXPECT_EQ(0x6A89,
              init.Mode1(H("84F00000"), H("0010 09 10041401 AA00 00112233445566778899AABBCCDDEEFF"),
                         fsKey));
    ASSERT_EQ(0x9000, init.Mode1(H("84E00100"), Cat({H("200110C0"), Name16("App"), fsKey}), fsKey));
    EXPECT_EQ(0x6A89, init.Mode1(H("84E00100"), Cat({H("300110C0"), Name16("App"), fsKey}), fsKey))
        << "application names are unique";

    // EraseFileSystem on the initialised token.
    Host other(t[1]);
    // Erase commands for the configured token are built against its own host.
    Init erase(&other);
    ASSERT_EQ(0x9000, other.SelectApp());
    EXPECT_EQ(0x9000, other.Sw(H("00A40000 02 3F00")));
    EXPECT_EQ(0x6A80, erase.Mode1(H("84EE0000"), H("3F01"), InstallKey()));
    // The master file's fsKey cannot erase it; only the install key can.
    EXPECT_EQ(0x6988, erase.Mode1(H("84EE0000"), H("3F00"), fsKey));
    EXPECT_EQ(0x9000, erase.Mode1(H("84EE0000"), H("3F00"), InstallKey()));
    EXPECT_EQ(0x6A82, other.Sw(H("00A40000 02 3F00")));
    EXPECT_EQ(0x6A82, other.SelectApp());
    // After the erase, no PIN record is left, so the verify gives 6986.
    EXPECT_EQ(0x6986, other.VerifyPin(0, "12345678"));
    uint16_t sw;
    EXPECT_EQ(Setting(zr_settings::kOemId, 4), other.Send(H("80FC0200 04"), &sw))
        << "the identifier stays";
    Bytes atr;
    ASSERT_TRUE(other.Exchange({'W', 'R', 'S', 'T', 0x00}, &atr));
    EXPECT_EQ(Setting(zr_settings::kDefaultAtr, 17), atr) << "back to the default ATR";
}
