// The first driver's low-level initialisation, erase and format as APDUs: the
// order of the commands, the keys of their MACs, the file and key records,
// the index header and the checks made before anything is erased. The token
// of these tests has no algorithm list, so its key slots take 1024 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "product_profile.h"
#include "scripted_token7kauto.h"
#include "zr_build_settings.h"

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using scripted::Answer;
using scripted::ScriptedToken;

namespace {

// The installation key, file-system key, key-management key and OEM identifier as byte vectors, so
// they can be compared with the key and data of each scripted command. They are copied with fixed
// lengths of 8, 16, 16 and 4 bytes, so each settings array must hold at least that many.
const Bytes kInstall(zr_settings::kInstallKey, zr_settings::kInstallKey + 8);
const Bytes kFs(zr_settings::kFileSystemKey, zr_settings::kFileSystemKey + 16);
const Bytes kKmk(zr_settings::kKeyMgmtKey, zr_settings::kKeyMgmtKey + 16);
const Bytes kOem(zr_settings::kOemId, zr_settings::kOemId + 4);

// The ATR as a token without an ATR file answers it.
class InitToken : public ScriptedToken {
public:
    // Always copies 17 bytes and sets *len to 17, whatever *len held, so the caller's buffer needs
    // room for 17. The expected ATR-file write and header bytes 102 to 105 below are built from
    // these same 17 bytes.
    CK_RV GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR len) override
    {
        memcpy(atr, zr_settings::kDefaultAtr, 17);
        *len = 17;
        return CKR_OK;
    }
};

// p holds pointers into label, so and user, so the strings must outlive p. A copied Params would
// keep pointing at the original's strings. After reassigning a string, point the matching field of
// p at it again, as NoKeyPairsAndALongLabel does.
struct Params {
    std::string label = "Test";
    std::string so = "87654321";
    std::string user = "12345678";
    AUX_INIT_PARAM p;

    // Every field of p is zeroed first, so any field not set here reads as zero. pairs defaults to
    // 2, the key-pair count that SequenceWithShortKeySlots expects.
    Params(uint8_t pairs = 2)
    {
        memset(&p, 0, sizeof p);
        p.versionHigh = 1;
        p.label = label.c_str();
        p.soPin = so.c_str();
        p.userPin = user.c_str();
        p.soPinMaxTries = 5;
        p.userPinMaxTries = 10;
        p.rsaKeyPairs = pairs;
        p.pubFileSize = 15000;
        p.prvFileSize = 10000;
    }
};

// Answers up to the selection of the application directory, which must
// answer its size; every later command gets 9000.
std::deque<Answer> Script(const Bytes& serial)
{
    // The first four answers go, in order, to the select, the erase, the OEM identifier write and
    // the serial-number read (sent[0] to sent[3] below). The fourth carries the serial bytes,
    // which the header shows as 16 hex characters.
    std::deque<Answer> a = {{0x9000, {}}, {0x9000, {}}, {0x9000, {}}, {0x9000, serial}};
    for (int i = 0; i < 4; ++i)  // master file, ATR file, its write, application
        a.push_back({0x9000, {}});
    a.push_back({0x9000, H("8002FFFF")});
    return a;
}

// The commands of one kind (by INS) in the order sent.
std::vector<scripted::Sent> OfIns(const ScriptedToken& t, CK_ULONG ins)
{
    // Keeps the order in which the commands were sent, so index 0 is the first command with that
    // INS. This lets the test count creations (E0), key installs (F0) and binary writes (D6)
    // wherever the other commands fall.
    std::vector<scripted::Sent> out;
    for (const auto& s : t.sent)
        if (s.ins == ins)
            out.push_back(s);
    return out;
}

// With two key pairs, checks every command LowLevelPKIInit sends and the 114-byte header it
// returns.
TEST(Token7KAutoInitCommands, SequenceWithShortKeySlots)
{
    InitToken token;
    Params params(2);
    token.answers = Script(H("0102030405060708"));
    CK_BYTE header[114];
    ASSERT_EQ(token.LowLevelPKIInit(&params.p, header), CKR_OK);
    // storeType was zeroed in Params, so this value is one the init wrote back into the caller's
    // parameters.
    const uint64_t storeType = params.p.storeType;  // a packed field
    EXPECT_EQ(storeType, 0x20001u);

    // Erase (select, erase), OEM identifier, serial number.
    ASSERT_GE(token.sent.size(), 4u);
    EXPECT_EQ(token.sent[0].Header(), "00A40000");
    EXPECT_EQ(token.sent[0].data, H("3F00"));
    // The erase is MACed under the installation key and asks for two bytes back.
    EXPECT_EQ(token.sent[1].Header(), "84EE0000");
    EXPECT_EQ(token.sent[1].data, H("3F00"));
    EXPECT_EQ(token.sent[1].le, 2u);
    EXPECT_EQ(token.sent[1].key, kInstall);
    EXPECT_EQ(token.sent[2].Header(), "84EC0200");
    EXPECT_EQ(token.sent[2].data, kOem) << "the identifier this library accepts";
    EXPECT_EQ(token.sent[3].Header(), "80EA0000");

    // The seven creations, in order: master file 3F00, ATR file 2F01, application directory 2001,
    // key file FFFE, then files A001, A002 and A003.
    auto creates = OfIns(token, 0xE0);
    ASSERT_EQ(creates.size(), 7u);
    Bytes mfName(16, 0), appName(16, 0);
    memcpy(mfName.data(), "1PAY.SYS.DDF01", 14);
    memcpy(appName.data(), "Halverdon-VX418", 15);
    EXPECT_EQ(creates[0].Header(), "84E00000");
    // The master file and the application records carry a 16-byte name padded with zeros and end
    // with the file-system key. The application name is 15 characters plus one zero byte.
    EXPECT_EQ(creates[0].data, Cat({H("3F001010"), mfName, kFs}));
    EXPECT_EQ(creates[0].key, kInstall);
    EXPECT_EQ(creates[1].Header(), "84E00200");
    EXPECT_EQ(creates[1].data, H("2F01000F00001014FFFF"));
    EXPECT_EQ(creates[2].Header(), "84E00100");
    EXPECT_EQ(creates[2].data, Cat({H("200110C0"), appName, kFs}));
    EXPECT_EQ(creates[3].data, H("FFFE041F80001010FFFF")) << "2 x 484 + 87 = 1055";
    // The file size sits in bytes 2 and 3. Here A001 is 0x01DA = 474, the index length checked
    // below; A002 is 0x3A98 = 15000 and A003 is 0x2710 = 10000, matching pubFileSize and
    // prvFileSize.
    EXPECT_EQ(creates[4].data, H("A00101DA00001010FFFF"));
    EXPECT_EQ(creates[5].data, H("A0023A9800001010FFFF"));
    EXPECT_EQ(creates[6].data, H("A003271000003434FFFF"));
    // Only the master file is created under the installation key. Each later creation is MACed
    // under the file-system key that the master file's record carries.
    for (size_t i = 1; i < creates.size(); ++i) {
        EXPECT_EQ(creates[i].key, kFs) << i;
        EXPECT_EQ(creates[i].mode, 1u);
    }

    // Seven installs: four key-slot records (two per key pair, P2 01 then 02), then the
    // key-management key, the user PIN key and the SO PIN key. With no key pairs only the last
    // three remain.
    auto installs = OfIns(token, 0xF0);
    ASSERT_EQ(installs.size(), 7u);
    EXPECT_EQ(installs[0].Header(), "84F00001");
    EXPECT_EQ(installs[0].data, H("008A2234043440000045040100010044820080"));
    EXPECT_EQ(installs[1].Header(), "84F00001");
    EXPECT_EQ(installs[1].data, H("008A2A1004104000004504010001004E820080"));
    EXPECT_EQ(installs[2].Header(), "84F00002");
    EXPECT_EQ(installs[3].Header(), "84F00002");
    EXPECT_EQ(installs[4].Header(), "84F00000");
    EXPECT_EQ(installs[4].data, Cat({H("00100310 10C0010000"), kKmk}));
    EXPECT_EQ(installs[5].Header(), "84F00000");
    // The PIN records carry TokenPin of each PIN, not the PIN text.
    EXPECT_EQ(installs[5].data, Cat({H("00100910 041401AA00"), oracle::TokenPin("12345678")}));
    EXPECT_EQ(installs[6].Header(), "84F00001");
    EXPECT_EQ(installs[6].data, Cat({H("00100910 08180155 00"), oracle::TokenPin("87654321")}));
    for (const auto& s : installs)
        EXPECT_EQ(s.key, kFs);

    // The ATR file holds the ATR from its third byte, with the identifier at 10 to 13.
    auto writes = OfIns(token, 0xD6);
    ASSERT_GE(writes.size(), 2u);
    Bytes atr(zr_settings::kDefaultAtr, zr_settings::kDefaultAtr + 17);
    memcpy(atr.data() + 10, zr_settings::kOemId, 4);
    EXPECT_EQ(writes[0].data, Bytes(atr.begin() + 2, atr.end()));
    Bytes index;
    for (size_t i = 1; i < writes.size(); ++i)
        index = Cat({index, writes[i].data});
    // 474 bytes, the size given to A001: the 114-byte header followed by 360 zero bytes.
    ASSERT_EQ(index.size(), 474u);
    EXPECT_EQ(Bytes(index.begin(), index.begin() + 114), Bytes(header, header + 114));
    EXPECT_EQ(Bytes(index.begin() + 114, index.end()), Bytes(360, 0));

    // The header.
    const ProductProfile& profile = GetProductProfile();
    // The header is rebuilt byte by byte. The version is written big-endian, while the PIN lengths
    // and file sizes are memcpy'd in host byte order.
    Bytes expect(114, 0);
    memcpy(expect.data(), "VIVO", 4);
    expect[4] = profile.version >> 8;
    expect[5] = profile.version & 0xFF;
    memcpy(expect.data() + 6, zr_settings::kOemId, 4);
    // The label, padded with spaces to 32 bytes.
    memcpy(expect.data() + 10, "Test                            ", 32);
    memcpy(expect.data() + 42, "Oxtan7100Auto   ", 16);
    // The serial bytes 01 to 08 from Script appear here as their 16 hex characters.
    memcpy(expect.data() + 58, "0102030405060708", 16);
    memcpy(expect.data() + 78, &profile.userPinMaxLen, 4);
    memcpy(expect.data() + 82, &profile.userPinMinLen, 4);
    const uint32_t pub = 15000, prv = 10000;
    memcpy(expect.data() + 86, &pub, 4);
    memcpy(expect.data() + 90, &prv, 4);
    expect[94] = 60;
    expect[95] = 30;
    // The key-pair count.
    expect[96] = 2;
    // Bytes 102 and 104 take the high nibble of ATR byte 7; bytes 103 and 105 take the low nibble.
    const uint8_t v = zr_settings::kDefaultAtr[7];
    expect[102] = expect[104] = v >> 4;
    expect[103] = expect[105] = v & 0x0F;
    EXPECT_EQ(Bytes(header, header + 114), expect);
}

// With zero key pairs the key file shrinks to its 87-byte base and all four key-slot records are
// dropped. A 40-character label is cut to its first 32 characters in the header.
TEST(Token7KAutoInitCommands, NoKeyPairsAndALongLabel)
{
    InitToken token;
    Params params(0);
    params.label = std::string(40, 'L');
    // Reassigning label may move its buffer, so p.label must be pointed at it again.
    params.p.label = params.label.c_str();
    CK_BYTE header[114];
    token.answers = Script(H("0000000000000001"));
    ASSERT_EQ(token.LowLevelPKIInit(&params.p, header), CKR_OK);
    auto creates = OfIns(token, 0xE0);
    ASSERT_EQ(creates.size(), 7u);
    EXPECT_EQ(creates[3].data, H("FFFE005780001010FFFF")) << "87 bytes";
    EXPECT_EQ(OfIns(token, 0xF0).size(), 3u) << "no key-slot records";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 10, 32), std::string(32, 'L'));
    // Byte 42 starts the next field, so an intact 'O' there shows the cut label stayed within 32
    // bytes.
    EXPECT_EQ(header[42], 'O');
}

// Each case spoils one parameter of an otherwise valid Params. LowLevelPKIInit must return
// CKR_ARGUMENTS_BAD with nothing sent, so a bad argument never reaches the erase.
TEST(Token7KAutoInitCommands, RefusedBeforeAnythingIsErased)
{
    struct Case {
        const char* what;
        void (*spoil)(Params&);
    };
    const Case cases[] = {
        {"ten key pairs", [](Params& p) { p.p.rsaKeyPairs = 10; }},
        {"no SO PIN", [](Params& p) { p.p.soPin = nullptr; }},
        {"no user PIN", [](Params& p) { p.p.userPin = nullptr; }},
        {"16 tries", [](Params& p) { p.p.userPinMaxTries = 16; }},
        {"no tries", [](Params& p) { p.p.soPinMaxTries = 0; }},
        {"public file of 64 KiB", [](Params& p) { p.p.pubFileSize = 0x10000; }},
        {"empty private file", [](Params& p) { p.p.prvFileSize = 0; }},
    };
    // A fresh token and a fresh Params per case, so one case's spoiled field and sent list do not
    // carry over.
    for (const Case& c : cases) {
        InitToken token;
        Params params;
        c.spoil(params);
        CK_BYTE header[114];
        EXPECT_EQ(token.LowLevelPKIInit(&params.p, header), CKR_ARGUMENTS_BAD) << c.what;
        EXPECT_TRUE(token.sent.empty()) << c.what;
    }
    InitToken token;
    Params params;
    // A null parameter block or a null header buffer is refused the same way.
    EXPECT_EQ(token.LowLevelPKIInit(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.LowLevelPKIInit(&params.p, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.sent.empty());
}

// Each block scripts answers up to the failing command and checks that the init sends nothing
// after it.
TEST(Token7KAutoInitCommands, FailuresEndTheSequence)
{
    CK_BYTE header[114];
    {
        // The erase's answer does not matter; a refused OEM write does.
        InitToken token;
        Params params;
        // The select and erase answer 6A82 and the init goes on. The OEM write's 6988 ends it with
        // CKR_DEVICE_ERROR after three commands.
        token.answers = {{0x6A82, {}}, {0x6A82, {}}, {0x6988, {}}};
        EXPECT_EQ(token.LowLevelPKIInit(&params.p, header), CKR_DEVICE_ERROR);
        EXPECT_EQ(token.sent.size(), 3u);
    }
    {
        InitToken token;
        Params params;
        token.answers = {{0x9000, {}}, {0x9000, {}}, {0x9000, {}}, {0x6F87, {}}};
        // 6F87 on the serial-number read is reported as its own result code, not as
        // CKR_DEVICE_ERROR.
        EXPECT_EQ(token.LowLevelPKIInit(&params.p, header), CKR_TOKEN_STATUS_6F87);
        EXPECT_EQ(token.sent.size(), 4u);
    }
    {
        // A refused master file creation.
        InitToken token;
        Params params;
        token.answers = {{0x9000, {}},
                         {0x9000, {}},
                         {0x9000, {}},
                         {0x9000, H("0102030405060708")},
                         {0x6A89, {}}};
        EXPECT_EQ(token.LowLevelPKIInit(&params.p, header), CKR_DEVICE_ERROR);
        EXPECT_EQ(token.sent.size(), 5u);
    }
}

TEST(Token7KAutoInitCommands, EraseAndFormat)
{
    ScriptedToken token;
    // A 6A82 on the erase's second command gives CKR_GENERAL_ERROR. The third case, with 6A82 on
    // the select followed by 9000, gives CKR_OK.
    token.answers = {{0x9000, {}}, {0x6A82, {}}};
    EXPECT_EQ(token.EraseFileSystem(nullptr, 0), CKR_GENERAL_ERROR);
    // The token is reused, so sent still holds the first call's two commands; the select answering
    // 6F87 adds one more.
    token.answers = {{0x6F87, {}}};
    EXPECT_EQ(token.EraseFileSystem(nullptr, 0), CKR_TOKEN_STATUS_6F87);
    EXPECT_EQ(token.sent.size(), 3u) << "nothing after a select answered 6F87";
    token.answers = {{0x6A82, {}}, {0x9000, {}}};
    EXPECT_EQ(token.EraseFileSystem(nullptr, 0), CKR_OK);

    ScriptedToken format;
    format.answers = {{0x9000, {}}, {0x6A82, {}}};
    // Without the flag, format sends two commands.
    EXPECT_EQ(format.FormatToken(nullptr, FALSE), CKR_OK) << "an error status counts as done";
    EXPECT_EQ(format.sent.size(), 2u);
    // With TRUE, the second answer decides the result: FFFF maps to CKR_DEVICE_ERROR and FFFE to
    // CKR_ARGUMENTS_BAD.
    format.answers = {{0x9000, {}}, {0xFFFF, {}}};
    EXPECT_EQ(format.FormatToken(nullptr, TRUE), CKR_DEVICE_ERROR);
    format.answers = {{0x9000, {}}, {0xFFFE, {}}};
    EXPECT_EQ(format.FormatToken(nullptr, TRUE), CKR_ARGUMENTS_BAD);
    format.sent.clear();
    // The scripted answers are used up, so every command gets 9000. The third command writes
    // FFFFFFFF as the OEM identifier.
    EXPECT_EQ(format.FormatToken(nullptr, TRUE), CKR_OK);
    ASSERT_EQ(format.sent.size(), 3u);
    EXPECT_EQ(format.sent[2].Header(), "84EC0200");
    EXPECT_EQ(format.sent[2].data, H("FFFFFFFF"));
}

}  // namespace
