// The driver base: its table of virtual slots, the token PIN, the kernel gate,
// the endpoint scan, the hardware information and blanking, and APDU records.
#include "TokenBase.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device_doubles.h"
#include "fake_token.h"
#include "token7kauto.h"
#include "tokenk5kPalmoor.h"

namespace {

using zr_test::CFakeToken;

// Index of a virtual function in the table (Itanium C++ ABI: a pointer to a
// virtual member function holds 1 + its byte offset in the table).
template <typename F>
size_t VSlot(F f)
{
    // The memcpy below copies only the first word into raw. Under the Itanium ABI a member
    // function pointer is two words: the pointer-or-offset word, then the this-adjustment. The
    // assert stops a build where that layout does not hold.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member function pointer");
    uintptr_t raw;
    memcpy(&raw, &f, sizeof raw);
    // A clear low bit means f names a non-virtual function, and the index computed below would
    // then mean nothing.
    EXPECT_EQ(raw & 1, 1u) << "not virtual";
    // Worked example with 8-byte pointers: slot 2 is stored as 1 + 16 = 17, and (17 - 1) / 8 gives
    // back 2.
    return (raw - 1) / sizeof(void*);
}

TEST(TokenBase, VirtualSlotsKeepTheirOrder)
{
    // Each pair holds the measured index first and the expected one second. Inserting, removing or
    // reordering any virtual in CTokenBase shifts every later index, so such a change fails here.
    // The listing starts at slot 2.
    const std::pair<size_t, size_t> slots[] = {
        {VSlot(&CTokenBase::GetTokenType), 2},
        {VSlot(&CTokenBase::GetSerialNumber), 3},
        {VSlot(&CTokenBase::CloseTokenMutex), 4},
        {VSlot(&CTokenBase::LockToken), 5},
        {VSlot(&CTokenBase::UnlockToken), 6},
        {VSlot(&CTokenBase::SeedRandom), 7},
        {VSlot(&CTokenBase::GenerateRandom), 8},
        {VSlot(&CTokenBase::LowLevelPKIInit), 9},
        {VSlot(&CTokenBase::SelectPKIApp), 10},
        {VSlot(&CTokenBase::VerifyPIN), 11},
        {VSlot(&CTokenBase::ReloadUserPin), 12},
        {VSlot(&CTokenBase::_ReloadUserPin), 13},
        {VSlot(&CTokenBase::ChangePIN), 14},
        {VSlot(&CTokenBase::GetCachedPin), 15},
        {VSlot(&CTokenBase::GetPinInfo), 16},
        {VSlot(&CTokenBase::GetMaxKeyIndex), 17},
        {VSlot(&CTokenBase::ProbeKeyCapacity), 18},
        {VSlot(&CTokenBase::RSAGenerateKeyPair), 19},
        {VSlot(&CTokenBase::RSAWritePubKey), 20},
        {VSlot(&CTokenBase::ReservedRSAKeyOp), 21},
        {VSlot(&CTokenBase::RSAWritePrvKey), 22},
        {VSlot(&CTokenBase::RSADestroyKey), 23},
        {VSlot(&CTokenBase::RSASign), 24},
        {VSlot(&CTokenBase::RSAPrvRawCipher), 25},
        {VSlot(&CTokenBase::RSAReadPubKey), 26},
        {VSlot(&CTokenBase::SM2GenerateKeyPair), 27},
        {VSlot(&CTokenBase::SM2ReadPubKey), 28},
        {VSlot(&CTokenBase::SM2Verify), 29},
        {VSlot(&CTokenBase::SM2Encrypt), 30},
        {VSlot(&CTokenBase::SM2Decrypt), 31},
        {VSlot(&CTokenBase::SM2WritePubKey), 32},
        {VSlot(&CTokenBase::SM2WritePrvKey), 33},
        {VSlot(&CTokenBase::SM3Init), 34},
        {VSlot(&CTokenBase::SM3Update), 35},
        {VSlot(&CTokenBase::SM3Final), 36},
        {VSlot(&CTokenBase::GetMechanismList), 37},
        {VSlot(&CTokenBase::GetMechanismInfo), 38},
        {VSlot(&CTokenBase::GetTokenModel), 39},
        {VSlot(&CTokenBase::GetCOSVersion), 40},
        {VSlot(&CTokenBase::ConnectToken_Linux), 41},
        {VSlot(&CTokenBase::TestGuoMiMechanism), 42},
        {VSlot(&CTokenBase::DisConnectToken_Linux), 43},
        {VSlot(&CTokenBase::GetOEM_ID), 44},
        {VSlot(&CTokenBase::GetAtr), 45},
        {VSlot(&CTokenBase::GetTokenFlags), 46},
        {VSlot(&CTokenBase::cmd_SSF33_ECB_OP), 47},
        {VSlot(&CTokenBase::cmd_SSF33_CBC_Encrypt), 48},
        {VSlot(&CTokenBase::cmd_SSF33_CBC_Decrypt), 49},
        {VSlot(&CTokenBase::cmd_SCB2_ECB_OP), 50},
        {VSlot(&CTokenBase::cmd_SCB2_CBC_Encrypt), 51},
        {VSlot(&CTokenBase::cmd_SCB2_CBC_Decrypt), 52},
        {VSlot(&CTokenBase::ReservedTokenOp), 53},
        {VSlot(&CTokenBase::cmdReadBinary), 54},
        {VSlot(&CTokenBase::cmdWriteBinary), 55},
        {VSlot(&CTokenBase::cmdGetFileSize), 56},
        {VSlot(&CTokenBase::cmdSelectFile), 57},
        {VSlot(&CTokenBase::ReservedFileOp), 58},
        {VSlot(&CTokenBase::EraseFileSystem), 59},
        {VSlot(&CTokenBase::ReservedDeviceOp), 60},
        {VSlot(&CTokenBase::cmdWriteVendorRecord), 61},
        {VSlot(&CTokenBase::GetObjectFileId), 62},
        {VSlot(&CTokenBase::CheckAccessRight), 63},
        {VSlot(&CTokenBase::TransmitAPDU), 64},
        {VSlot(&CTokenBase::cmdGetHardwareInfo), 65},
        {VSlot(&CTokenBase::BlankToken), 66},
        {VSlot(&CTokenBase::GetPinRetryTime), 67},
        {VSlot(&CTokenBase::QueryConfirmStatus), 68},
        {VSlot(&CTokenBase::cmd_SSF33_CBC_OP), 69},
        {VSlot(&CTokenBase::im_SSF33_CipherWithKey), 70},
        {VSlot(&CTokenBase::cmd_SCB2_CBC_OP), 71},
        {VSlot(&CTokenBase::im_SCB2_CipherWithKey), 72},
        {VSlot(&CTokenBase::WriteSymKey), 73},
        {VSlot(&CTokenBase::cmdSymCipher), 74},
        {VSlot(&CTokenBase::cmdGetPinErrCount), 75},
        {VSlot(&CTokenBase::Transmit), 76},
        {VSlot(&CTokenBase::CheckKernelVersion), 77},
        {VSlot(&CTokenBase::ParseDeviceEndpoint), 78},
        {VSlot(&CTokenBase::ClaimInterface), 79},
        {VSlot(&CTokenBase::ReleaseInterface), 80},
    };
    // A failure prints only the two numbers, so the entry's position in the array is what
    // identifies the function.
    for (const auto& s : slots)
        EXPECT_EQ(s.first, s.second);
}

// A family's own slots follow the interface's: the common driver layer
// between them adds none.
TEST(TokenBase, FamilySlotsFollowTheInterfaces)
{
    // The cast selects the five-parameter ChangePIN that Token7KAuto declares, which sits in slot
    // 84. This is a different slot from the base's ChangePIN in slot 14.
    typedef CK_RV (Token7KAuto::*ChangePin5)(CK_USER_TYPE, const CK_BYTE*, CK_ULONG, const CK_BYTE*,
                                             CK_ULONG);
    // Both families begin at 81, right after the base's last listed slot 80. In this listing
    // Token7KAuto adds four slots and CTokenk5kKPWD adds seven.
    const std::pair<size_t, size_t> slots[] = {
        {VSlot(&Token7KAuto::FormatToken), 81},
        {VSlot(&Token7KAuto::SetOEM_ID), 82},
        {VSlot(&Token7KAuto::ReloadPin), 83},
        {VSlot(static_cast<ChangePin5>(&Token7KAuto::ChangePIN)), 84},
        {VSlot(&CTokenk5kKPWD::_InitAuthKey), 81},
        {VSlot(&CTokenk5kKPWD::FormatToken), 82},
        {VSlot(&CTokenk5kKPWD::SetOEM_ID), 83},
        {VSlot(&CTokenk5kKPWD::cmd_SSF33_Encrypt), 84},
        {VSlot(&CTokenk5kKPWD::TestSSF33), 85},
        {VSlot(&CTokenk5kKPWD::TestSCB2), 86},
        {VSlot(&CTokenk5kKPWD::After_claim_interface), 87},
    };
    for (const auto& s : slots)
        EXPECT_EQ(s.first, s.second);
}

// Reference digest computed with OpenSSL, for comparison with what the driver returns.
std::vector<CK_BYTE> Md5(const std::string& text)
{
    // MD5 output is 16 bytes, so the vector is sized before the call. The length written to len is
    // not checked.
    std::vector<CK_BYTE> out(16);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr), 1);
    return out;
}

TEST(TokenBase, TokenPinIsMd5WithFFTurnedIntoFE)
{
    CFakeToken token(nullptr, "001:002");
    // Find PINs whose digest holds 0xFF, so that the replacement is exercised.
    std::vector<std::string> pins = {"", "123456", "12345678", "aBc!@#xyz", std::string(64, 'z')};
    int withFF = 0;
    // Tries "pin0", "pin1" and so on until three digests containing 0xFF are found. About 6% of
    // 16-byte digests hold one, since 1 - (255/256)^16 is about 0.061, so 10000 tries is ample.
    // The ASSERT below stops the test if the cap is reached.
    for (int i = 0; withFF < 3 && i < 10000; ++i) {
        std::string pin = "pin" + std::to_string(i);
        std::vector<CK_BYTE> d = Md5(pin);
        if (std::find(d.begin(), d.end(), 0xFF) != d.end()) {
            pins.push_back(pin);
            ++withFF;
        }
    }
    ASSERT_EQ(withFF, 3);

    for (const std::string& pin : pins) {
        std::vector<CK_BYTE> expected = Md5(pin);
        // Every 0xFF byte becomes 0xFE and all other bytes stay as they are; digest bytes FF 10 FF
        // become FE 10 FE.
        for (CK_BYTE& b : expected)
            if (b == 0xFF)
                b = 0xFE;
        std::vector<CK_BYTE> got =
            token.GetPKIPin(reinterpret_cast<const CK_BYTE*>(pin.data()), pin.size());
        EXPECT_EQ(got, expected) << "PIN '" << pin << "'";
        // Checks directly that no 0xFF survives, independent of how expected was built.
        EXPECT_EQ(std::count(got.begin(), got.end(), 0xFF), 0);
    }
    // A null PIN with a nonzero length yields an empty vector, not a digest.
    EXPECT_TRUE(token.GetPKIPin(nullptr, 6).empty());
}

TEST(TokenBase, KernelReleasesThatClaimPerLock)
{
    // "2.6.0-1" is accepted but "2.6.0-10" is not, while "2.6.26-2-686-bigmem" is accepted like
    // "2.6.26-2-686". So the rule is neither plain prefix matching nor plain equality, and this
    // table is its specification. The empty string is refused.
    const std::pair<const char*, bool> releases[] = {
        {"2.4.37", true},
        {"2.4", true},
        {"2.6.0-1", true},
        {"2.6.26-2-686-bigmem", true},
        {"2.6.26-2-686", true},
        {"2.6.0-10", false},
        {"2.6.26-1-686", false},
        {"2.6.0", false},
        {"5.15.0", false},
        {"6.1.0-13-amd64", false},
        {"", false},
    };
    for (const auto& r : releases)
        EXPECT_EQ(CTokenBase::KernelClaimsPerLock(r.first), r.second) << r.first;
    EXPECT_FALSE(CTokenBase::KernelClaimsPerLock(nullptr));

    // This machine's kernel decides the driver's flag.
    CFakeToken token(nullptr, "001:002");
    // Compared against CheckKernelVersion on whatever kernel runs the test, so the check holds on
    // any host.
    EXPECT_EQ(token.ClaimsPerLock(), token.CheckKernelVersion());
}

// A device descriptor built in memory: interfaces of endpoint addresses.
struct FakeUsbDevice {
    // alts, interfaces and config keep raw pointers into these vectors. A FakeUsbDevice must
    // therefore not be copied, moved or resized after construction, or those pointers would
    // dangle.
    std::vector<std::vector<usb_endpoint_descriptor>> endpoints;
    std::vector<usb_interface_descriptor> alts;
    std::vector<usb_interface> interfaces;
    usb_config_descriptor config;
    struct usb_device device;

    explicit FakeUsbDevice(const std::vector<std::vector<uint8_t>>& itfs)
    {
        // Zeroed so that every descriptor field the constructor does not set reads as 0 or null.
        memset(&config, 0, sizeof config);
        memset(&device, 0, sizeof device);
        // All three vectors are sized before any pointer into them is taken, so later steps never
        // reallocate them.
        endpoints.resize(itfs.size());
        alts.resize(itfs.size());
        interfaces.resize(itfs.size());
        for (size_t i = 0; i < itfs.size(); ++i) {
            for (uint8_t address : itfs[i]) {
                usb_endpoint_descriptor ep;
                memset(&ep, 0, sizeof ep);
                ep.bEndpointAddress = address;
                endpoints[i].push_back(ep);
            }
            memset(&alts[i], 0, sizeof alts[i]);
            // bNumEndpoints is a byte, so an interface with more than 255 addresses would wrap.
            // The tests use at most four.
            alts[i].bNumEndpoints = static_cast<uint8_t>(itfs[i].size());
            // An interface with no addresses gets a null endpoint array and a count of 0.
            alts[i].endpoint = endpoints[i].empty() ? nullptr : endpoints[i].data();
            interfaces[i].altsetting = &alts[i];
            // Each interface has exactly one alternate setting, altsetting[0].
            interfaces[i].num_altsetting = 1;
        }
        config.bNumInterfaces = static_cast<uint8_t>(itfs.size());
        config.interface = interfaces.empty() ? nullptr : interfaces.data();
        // A single configuration: device.config points at the one config member.
        device.descriptor.bNumConfigurations = 1;
        device.config = &config;
    }
};

TEST(TokenBase, EndpointScan)
{
    // The cases show the scan rules. An address above 0x80 is IN, and any other address, 0x80
    // included, is OUT. The last address of each direction across all interfaces is kept. The
    // result is CKR_OK only when an IN endpoint was found, while OUT may stay 0. For example,
    // {0x81, 0x01, 0x84, 0x03} gives IN 0x84 and OUT 0x03.
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> itfs;
        CK_RV rv;
        uint64_t in, out;
    } cases[] = {
        {"bulk pair", {{0x81, 0x02}}, CKR_OK, 0x81, 0x02},
        {"order does not matter", {{0x01, 0x82}}, CKR_OK, 0x82, 0x01},
        {"0x80 itself counts as OUT", {{0x80, 0x83}}, CKR_OK, 0x83, 0x80},
        {"only 0x80: no IN endpoint", {{0x80}}, CKR_GENERAL_ERROR, 0, 0x80},
        {"only OUT endpoints", {{0x01, 0x02}}, CKR_GENERAL_ERROR, 0, 0x02},
        {"last one of a direction wins", {{0x81, 0x01, 0x84, 0x03}}, CKR_OK, 0x84, 0x03},
        {"across interfaces", {{0x81, 0x01}, {0x85, 0x06}}, CKR_OK, 0x85, 0x06},
        {"IN without OUT is enough", {{0x81}}, CKR_OK, 0x81, 0},
        {"no endpoints", {{}}, CKR_GENERAL_ERROR, 0, 0},
        {"no interfaces", {}, CKR_GENERAL_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        FakeUsbDevice dev(c.itfs);
        // A fresh token per case matters because failing scans still record OUT, such as 0x02 in
        // "only OUT endpoints", which would otherwise carry over to the next case.
        CFakeToken token(nullptr, "001:002");
        EXPECT_EQ(token.ParseDeviceEndpoint(&dev.device), c.rv) << c.what;
        EXPECT_EQ(token.EpIn(), c.in) << c.what;
        EXPECT_EQ(token.EpOut(), c.out) << c.what;
    }
}

TEST(TokenBase, EndpointScanRefusesInconsistentDescriptors)
{
    CFakeToken token(nullptr, "001:002");
    EXPECT_EQ(token.ParseDeviceEndpoint(nullptr), CKR_GENERAL_ERROR);

    // Counts that promise more than was stored are not followed.
    FakeUsbDevice noConfigs({{0x81, 0x02}});
    // The configuration pointer is still valid, but a count of zero is honoured over it.
    noConfigs.device.descriptor.bNumConfigurations = 0;
    EXPECT_EQ(token.ParseDeviceEndpoint(&noConfigs.device), CKR_GENERAL_ERROR);

    FakeUsbDevice nullConfig({{0x81, 0x02}});
    nullConfig.device.config = nullptr;
    EXPECT_EQ(token.ParseDeviceEndpoint(&nullConfig.device), CKR_GENERAL_ERROR);

    FakeUsbDevice nullInterfaces({{0x81, 0x02}});
    nullInterfaces.config.interface = nullptr;
    EXPECT_EQ(token.ParseDeviceEndpoint(&nullInterfaces.device), CKR_GENERAL_ERROR);

    FakeUsbDevice tooManyInterfaces({{0x81, 0x02}});
    // Only one interface is stored, and a count beyond USB_MAXINTERFACES is refused rather than
    // read past the array.
    tooManyInterfaces.config.bNumInterfaces = USB_MAXINTERFACES + 1;
    EXPECT_EQ(token.ParseDeviceEndpoint(&tooManyInterfaces.device), CKR_GENERAL_ERROR);

    // An interface without settings or with a missing endpoint array is skipped;
    // the good interface still counts.
    FakeUsbDevice partly({{0x83, 0x04}, {0x81, 0x02}});
    partly.interfaces[0].num_altsetting = 0;
    partly.alts[1].endpoint = nullptr;
    // Here each interface is disabled by one of the two rules, so nothing is found: the scan fails
    // and IN stays 0.
    EXPECT_EQ(token.ParseDeviceEndpoint(&partly.device), CKR_GENERAL_ERROR);
    EXPECT_EQ(token.EpIn(), 0u);

    FakeUsbDevice tooManyEndpoints({{0x81, 0x02}, {0x83, 0x04}});
    // Interface 0 claims more than USB_MAXENDPOINTS and interface 1 has no setting, so neither is
    // usable.
    tooManyEndpoints.alts[0].bNumEndpoints = USB_MAXENDPOINTS + 1;
    tooManyEndpoints.interfaces[1].altsetting = nullptr;
    EXPECT_EQ(token.ParseDeviceEndpoint(&tooManyEndpoints.device), CKR_GENERAL_ERROR);
}

class HardwareInfo : public ::testing::Test {
protected:
    // info is prefilled with 0xCC so that bytes the driver leaves alone can be detected.
    HardwareInfo() : token(&slot, "001:002") { memset(&info, 0xCC, sizeof info); }

    // Reads 8 bytes at an arbitrary byte offset in host order; memcpy avoids an unaligned access.
    // The tests use offset 38 for the ATR length, 68 for the serial length and 76 for the hardware
    // value.
    uint64_t Field(size_t offset) const
    {
        uint64_t v;
        memcpy(&v, reinterpret_cast<const uint8_t*>(&info) + offset, sizeof v);
        return v;
    }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(&info); }

    // slot is declared before token, so it is built first; token receives its address in the
    // constructor's initializer.
    zr_test::DeviceServicesDouble slot;
    CFakeToken token;
    AUX_DEV_INFO info;
};

TEST_F(HardwareInfo, FiveByteAnswer)
{
    // With this store type the driver writes 1 at byte 2. When no store type is reported, as in
    // AnswerFormsAndDefaults, it writes 4.
    slot.storeType = 0x20000;
    token.atr = {0x3B, 0x0F, 0x00, 0x5A, 0x52};
    // The first answer byte goes to byte 3. The other four are combined most significant first: 12
    // 34 56 78 becomes 0x12345678 at offset 76.
    token.transmitAnswer = {0x07, 0x12, 0x34, 0x56, 0x78};

    ASSERT_EQ(token.cmdGetHardwareInfo(&info), CKR_OK);
    // Exactly one store-type query is made, with the argument 5.
    EXPECT_EQ(slot.storeTypeQueries, std::vector<CK_ULONG>{5});
    EXPECT_EQ(Bytes()[2], 1);     // store kind
    EXPECT_EQ(Bytes()[3], 0x07);  // hardware byte
    // The ATR is copied at offset 6 with its length at 38. The serial number's 8 bytes go at 52,
    // with length 8 at 68.
    EXPECT_EQ(0, memcmp(Bytes() + 6, token.atr.data(), token.atr.size()));
    EXPECT_EQ(Field(38), 5u);
    EXPECT_EQ(0, memcmp(Bytes() + 52, token.serial, 8));
    EXPECT_EQ(Field(68), 8u);
    EXPECT_EQ(Field(76), 0x12345678u);
    // Bytes the driver does not write keep the caller's values.
    for (size_t off : {0u, 1u, 4u, 5u, 46u, 47u, 48u, 49u, 50u, 51u, 60u, 67u})
        EXPECT_EQ(Bytes()[off], 0xCC) << off;

    // 80 EA 00 02, no data, no Le, 10 s.
    ASSERT_EQ(token.sent.size(), 1u);
    // The fake records each APDU sent and its timeout, in order.
    const APDU& a = token.sent[0];
    EXPECT_EQ(std::vector<CK_ULONG>({a.cla, a.ins, a.p1, a.p2, a.lc, a.le}),
              std::vector<CK_ULONG>({0x80, 0xEA, 0x00, 0x02, 0, 0}));
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(token.sentTimeouts[0], 10000u);
}

TEST_F(HardwareInfo, AnswerFormsAndDefaults)
{
    // Only a five-byte answer with status 9000 sets the hardware byte. A four-byte answer sets the
    // value and leaves the byte at 0xFF. Any other length, a failed status or an over-long
    // reported length gives 0xFF and 0xFFFFFFFF.
    struct Case {
        const char* what;
        uint16_t sw;
        std::vector<CK_BYTE> answer;
        // 6 claims one byte more than the five-byte answer room.
        CK_ULONG reportedLen;  // ~0: what the fake copied
        uint8_t hwByte;
        uint64_t hwValue;
    } cases[] = {
        {"four bytes", 0x9000, {0xDE, 0xAD, 0xBE, 0xEF}, ~0UL, 0xFF, 0xDEADBEEF},
        {"error status", 0x6D00, {1, 2, 3, 4, 5}, ~0UL, 0xFF, 0xFFFFFFFF},
        {"exchange failed", 0xFFFF, {}, ~0UL, 0xFF, 0xFFFFFFFF},
        {"three bytes", 0x9000, {1, 2, 3}, ~0UL, 0xFF, 0xFFFFFFFF},
        {"no data", 0x9000, {}, ~0UL, 0xFF, 0xFFFFFFFF},
        {"length beyond the room", 0x9000, {1, 2, 3, 4, 5}, 6, 0xFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // Refilled each case so every case starts from 0xCC bytes.
        memset(&info, 0xCC, sizeof info);
        token.transmitSw = c.sw;
        token.transmitAnswer = c.answer;
        token.transmitLenReported = c.reportedLen;
        // Every answer form still returns CKR_OK, so the hardware answer never fails the call.
        EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_OK) << c.what;
        EXPECT_EQ(Bytes()[2], 4) << c.what;  // the slot reports no store type
        EXPECT_EQ(Bytes()[3], c.hwByte) << c.what;
        // Reading exactly 0xFFFFFFFF as 8 bytes also proves the upper four bytes were written as
        // zero rather than left at 0xCC.
        EXPECT_EQ(Field(76), c.hwValue) << c.what;
    }
}

TEST_F(HardwareInfo, FailuresAndAtrLength)
{
    EXPECT_EQ(token.cmdGetHardwareInfo(nullptr), CKR_ARGUMENTS_BAD);

    // A 32-byte ATR fills the room exactly.
    token.atr.assign(32, 0x3B);
    ASSERT_EQ(token.cmdGetHardwareInfo(&info), CKR_OK);
    EXPECT_EQ(Field(38), 32u);

    // A driver reporting more than the room it was given is refused.
    token.atrLenReported = 33;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_DEVICE_ERROR);
    // Reset so later calls report the real ATR length.
    token.atrLenReported = 0;

    // The first failure of the ATR, serial number or COS version is passed on,
    // and the hardware command is not sent.
    token.sent.clear();
    token.atrResult = CKR_DEVICE_REMOVED;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_DEVICE_REMOVED);
    token.atrResult = CKR_OK;
    token.serialResult = CKR_TOKEN_STATUS_6F87;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_TOKEN_STATUS_6F87);
    token.serialResult = CKR_OK;
    token.cosResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_DEVICE_ERROR);
    EXPECT_TRUE(token.sent.empty());
}

TEST_F(HardwareInfo, BlankTokenErasesOnlyATokenWithAnApplication)
{
    const CK_BYTE pin[] = {'1', '2', '3', '4', '5', '6'};

    // No known application: nothing is erased.
    EXPECT_EQ(token.BlankToken(pin, sizeof pin), CKR_OK);
    EXPECT_TRUE(token.erasedWith.empty());

    // With an application: erased with the token PIN of the PIN.
    slot.storeType = 0x10000;
    // The erase's own result is returned unchanged, and the call is still recorded.
    token.eraseResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(token.BlankToken(pin, sizeof pin), CKR_DEVICE_ERROR);
    ASSERT_EQ(token.erasedWith.size(), 1u);
    // The erase receives the 16-byte token PIN derived from the PIN, not the six raw digits.
    EXPECT_EQ(token.erasedWith[0], token.GetPKIPin(pin, sizeof pin));

    // A failed hardware read ends it before any erase.
    token.serialResult = CKR_DEVICE_REMOVED;
    // The serial number is read as part of the hardware information, so this failure stops
    // BlankToken before it erases. The count stays at the one earlier erase.
    EXPECT_EQ(token.BlankToken(pin, sizeof pin), CKR_DEVICE_REMOVED);
    EXPECT_EQ(token.erasedWith.size(), 1u);
}

TEST(TokenBase, DefaultBodiesAndState)
{
    CFakeToken token(nullptr, "001:002");
    EXPECT_EQ(token.GetTokenType(), 0u);
    EXPECT_EQ(token.Device(), nullptr);
    EXPECT_EQ(token.EpIn(), 0u);
    EXPECT_EQ(token.EpOut(), 0u);

    // count is preset to 7 to show the default body writes 0.
    CK_ULONG count = 7;
    EXPECT_EQ(token.GetPinRetryTime(CKU_USER, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    CK_BYTE answer[8];
    CK_ULONG answerLen = sizeof answer;
    const CK_BYTE cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(token.TransmitAPDU(cmd, sizeof cmd, answer, &answerLen, 0, nullptr, 0),
              CKR_FUNCTION_NOT_SUPPORTED);
    // These default bodies report success without any effect the test can see.
    EXPECT_EQ(token.CheckAccessRight(0x20000), CKR_OK);
    EXPECT_EQ(token.RSADestroyKey(1, 0x23), CKR_OK);
    EXPECT_EQ(token.QueryConfirmStatus(answer), CKR_OK);

    // Flags and the PIN cache start zero and read back what the drivers keep.
    EXPECT_EQ(token.GetTokenFlags(), 0u);
    token.SetTokenFlags(CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED);
    EXPECT_EQ(token.GetTokenFlags(), CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED);
    CK_BYTE pin[16];
    memset(pin, 0xAA, sizeof pin);
    // The buffer is prefilled with 0xAA, so reading zeros shows the cache starts zeroed and all 16
    // bytes are copied.
    ASSERT_EQ(token.GetCachedPin(pin), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(pin, pin + 16), std::vector<CK_BYTE>(16, 0));
    // Writing through CachedPin() changes what GetCachedPin returns, so the getter copies the
    // token's own 16-byte buffer.
    memset(token.CachedPin(), 0x5C, 16);
    ASSERT_EQ(token.GetCachedPin(pin), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(pin, pin + 16), std::vector<CK_BYTE>(16, 0x5C));
    EXPECT_EQ(token.GetCachedPin(nullptr), CKR_ARGUMENTS_BAD);

    // Only a listed mechanism with CKF_HW runs on the token.
    token.Mechanisms()[CKM_SSF33_ECB] = {16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT};
    token.Mechanisms()[CKM_SHA_1] = {0, 0, CKF_DIGEST};
    EXPECT_TRUE(token.IsHWMechanism(CKM_SSF33_ECB));
    EXPECT_FALSE(token.IsHWMechanism(CKM_SHA_1));
    // A mechanism missing from the table counts as not running on the token.
    EXPECT_FALSE(token.IsHWMechanism(CKM_SCB2_ECB));
}

TEST(Apdu, ConstructionAndData)
{
    APDU empty;
    EXPECT_EQ(std::vector<CK_ULONG>({empty.cla, empty.ins, empty.p1, empty.p2, empty.lc, empty.le}),
              std::vector<CK_ULONG>(6, 0));
    EXPECT_TRUE(empty.data.empty());

    const CK_BYTE data[] = {0xA0, 0x01, 0x02, 0x03};
    // lc 3 with four bytes available copies only the first three: the data length follows lc.
    APDU a(0x00, 0xA4, 0x04, 0x00, 3, data, 0x10);
    EXPECT_EQ(a.ins, 0xA4u);
    EXPECT_EQ(a.lc, 3u);
    EXPECT_EQ(a.le, 0x10u);
    EXPECT_EQ(a.data, std::vector<CK_BYTE>(data, data + 3));

    // lc without data, or data without lc, leaves the data empty.
    EXPECT_TRUE(APDU(0x80, 0xEA, 0, 2, 4, nullptr, 0).data.empty());
    EXPECT_TRUE(APDU(0x80, 0xEA, 0, 2, 0, data, 0).data.empty());

    // One record serves several commands.
    a.Set(0x80, 0xB0, 0x00, 0x10, 0, nullptr, 0xE8);
    EXPECT_EQ(a.ins, 0xB0u);
    EXPECT_EQ(a.le, 0xE8u);
    EXPECT_TRUE(a.data.empty());

    // SetData keeps lc and the data's length equal.
    a.Set(0x00, 0xD6, 0, 0, 4, nullptr, 0);
    EXPECT_TRUE(a.SetData(data, 4));
    EXPECT_EQ(a.data, std::vector<CK_BYTE>(data, data + 4));
    // A length different from lc, or a null pointer, returns false and leaves the earlier data
    // untouched.
    EXPECT_FALSE(a.SetData(data, 3));
    EXPECT_FALSE(a.SetData(nullptr, 4));
    EXPECT_EQ(a.data, std::vector<CK_BYTE>(data, data + 4));
}

}  // namespace
