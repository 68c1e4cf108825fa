// The first driver's USB transport and channel against the simulated token,
// seen on the wire: this program puts its own usb_bulk_write, usb_bulk_read
// and usb_clear_halt in front of the stand-in libusb's, records every
// transfer and, where a case needs a device that misbehaves in a way the
// simulator has no fault for, changes what the driver receives.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "bulk_only.h"
#include "oracle.h"
#include "secure_messaging.h"
#include "sim_harness.h"
#include "token7kauto_access.h"

using oracle::Bytes;
using oracle::Cat;
using oracle::H;
using oracle::Hex;

namespace tap {

struct Transfer {
    bool out;
    int size;    // asked for
    int result;  // the stand-in's answer (a count or minus an errno)
    Bytes data;  // written, or delivered
};

std::vector<Transfer> transfers;
int clearHalts = 0;

// Changes to what the driver gets.
bool refuseChannel = false;         // the set-up goes out as an unknown instruction
int setupAnswerDelta = 0;           // data bytes removed (-1) or added (+1) to the set-up answer
int goodWrappersForAnswer = 0;      // answer reads served with the good status wrapper
int splitAnswerAt = 0;              // the next answer read stops after this many bytes
bool spoilStatusSignature = false;  // the next status wrapper says "XSBS"
bool spoilNextCommand = false;      // the next command's last block is replaced on the way
Bytes spoilBlock;                   // ... by this cryptogram block, or its last byte flipped
Bytes held;                         // the rest of a split answer

void Reset()
{
    transfers.clear();
    clearHalts = 0;
    refuseChannel = false;
    setupAnswerDelta = 0;
    goodWrappersForAnswer = 0;
    splitAnswerAt = 0;
    spoilStatusSignature = false;
    spoilNextCommand = false;
    spoilBlock.clear();
    held.clear();
}

const Bytes kSetup = H("80FE0000023F0080");

template <class Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace tap

extern "C" int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    static auto real =
        tap::Next<int (*)(usb_dev_handle*, int, const char*, int, int)>("usb_bulk_write");
    Bytes sent(bytes, bytes + size);
    if (tap::refuseChannel && sent == tap::kSetup)
        sent[1] = 0xFD;
    if (tap::spoilNextCommand && size != static_cast<int>(sizeof(CBW))) {
        if (tap::spoilBlock.size() == 8 && sent.size() >= 8)
            std::copy(tap::spoilBlock.begin(), tap::spoilBlock.end(), sent.end() - 8);
        else
            sent.back() ^= 0x01;
        tap::spoilNextCommand = false;
    }
    int r = real(dev, ep, reinterpret_cast<const char*>(sent.data()), size, timeout);
    tap::transfers.push_back({true, size, r, Bytes(bytes, bytes + size)});
    return r;
}

extern "C" int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    static auto real = tap::Next<int (*)(usb_dev_handle*, int, char*, int, int)>("usb_bulk_read");
    const bool answerPhase = size > static_cast<int>(sizeof(CSW));
    int r;
    if (answerPhase && tap::goodWrappersForAnswer > 0) {
        --tap::goodWrappersForAnswer;
        memcpy(bytes, GoodStatusWrapper, sizeof GoodStatusWrapper);
        r = sizeof GoodStatusWrapper;
    } else if (!tap::held.empty()) {
        r = std::min(static_cast<int>(tap::held.size()), size);
        memcpy(bytes, tap::held.data(), static_cast<size_t>(r));
        tap::held.erase(tap::held.begin(), tap::held.begin() + r);
    } else {
        r = real(dev, ep, bytes, size, timeout);
        if (answerPhase && r == 130 && tap::setupAnswerDelta != 0) {
            // The clear set-up answer: 128 data bytes and 90 00.
            if (tap::setupAnswerDelta < 0)
                memmove(bytes, bytes + 1, static_cast<size_t>(--r));
            else
                memmove(bytes + 1, bytes, static_cast<size_t>(r++));
            tap::setupAnswerDelta = 0;
        }
        if (answerPhase && tap::splitAnswerAt > 0 && r > tap::splitAnswerAt) {
            tap::held.assign(bytes + tap::splitAnswerAt, bytes + r);
            r = tap::splitAnswerAt;
            tap::splitAnswerAt = 0;
        }
        if (!answerPhase && r == static_cast<int>(sizeof(CSW)) && tap::spoilStatusSignature) {
            bytes[0] = 'X';
            tap::spoilStatusSignature = false;
        }
    }
    tap::transfers.push_back({false, size, r, Bytes(bytes, bytes + std::max(r, 0))});
    return r;
}

extern "C" int usb_clear_halt(usb_dev_handle* dev, unsigned int ep)
{
    static auto real = tap::Next<int (*)(usb_dev_handle*, unsigned int)>("usb_clear_halt");
    ++tap::clearHalts;
    return real(dev, ep);
}

namespace {

// By value: gtest's comparisons would bind the class constants by reference.
const uint16_t kSwExchangeFailed = CTokenBase::kSwExchangeFailed;

// The OUT transfers: command wrappers (31 bytes, flags 00), their data phases
// and the IN wrappers.
std::vector<tap::Transfer> CommandWrappers()
{
    std::vector<tap::Transfer> w;
    for (const tap::Transfer& t : tap::transfers) {
        if (t.out && t.size == 31 && t.data[12] == 0x00)
            w.push_back(t);
    }
    return w;
}

uint32_t Announced(const tap::Transfer& wrapper)
{
    return wrapper.data[8] | wrapper.data[9] << 8 | wrapper.data[10] << 16 |
           static_cast<uint32_t>(wrapper.data[11]) << 24;
}

// The data phase written right after the last command wrapper.
tap::Transfer LastDataPhase()
{
    for (size_t i = tap::transfers.size(); i-- > 1;) {
        const tap::Transfer& w = tap::transfers[i - 1];
        if (w.out && w.size == 31 && w.data[12] == 0x00 && tap::transfers[i].out)
            return tap::transfers[i];
    }
    return tap::Transfer{};
}

class Token7KAutoWire : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        tap::Reset();
        daemon.reset(new devsim::Daemon());
        ASSERT_TRUE(daemon->Up());
        id = daemon->Plug();
        ASSERT_FALSE(id.empty());
        token.reset(new Token7KAutoAccess(daemon->LinkName(id)));
    }

    void TearDown() override
    {
        token.reset();
        daemon.reset();
        tap::Reset();
    }

    // One exchange of raw bytes; the answer (data and status word) in *answer.
    CK_RV Exchange(const Bytes& command, Bytes* answer = nullptr)
    {
        Bytes buffer(CBulkOnlyTransport::kBufferSize);
        CK_ULONG len = buffer.size();
        CK_RV rv = token->im_TxAPDU(command.data(), command.size(), buffer.data(), &len, 100000);
        buffer.resize(len);
        if (answer != nullptr)
            *answer = buffer;
        return rv;
    }

    int StatusOf(const Bytes& command)
    {
        return token->im_Transmit(command.data(), command.size(), nullptr, nullptr, 100000);
    }

    std::unique_ptr<devsim::Daemon> daemon;
    std::string id;
    std::unique_ptr<Token7KAutoAccess> token;
};

// A command wrapper as the token expects it, announcing n bytes.
std::string WrapperHex(uint32_t n, bool in)
{
    const Bytes length = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    return Hex(Cat({H("55534243 44332211"), length, Bytes{static_cast<uint8_t>(in ? 0x80 : 0x00)},
                    H("00 0A FF4F5854414E000000 55 000000000000")}));
}

TEST_F(Token7KAutoWire, TokenWithoutChannelGetsClearCommandsPaddedToThePacketSize)
{
    tap::refuseChannel = true;
    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    EXPECT_FALSE(token->ChannelOn());
    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 2001")));
    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 A002")));

    struct Case {
        size_t dataBytes;  // of an UPDATE BINARY with a short length field
        size_t wire;       // bytes of the OUT data phase
    };
    for (const Case& c : {Case{5, 10}, Case{59, 64}, Case{60, 128}}) {
        tap::transfers.clear();
        const Bytes command = Cat(
            {H("00D60000"), Bytes{static_cast<uint8_t>(c.dataBytes)}, Bytes(c.dataBytes, 0x3C)});
        SCOPED_TRACE(command.size());
        EXPECT_EQ(0x9000, StatusOf(command));
        ASSERT_EQ(1u, CommandWrappers().size());
        EXPECT_EQ(WrapperHex(static_cast<uint32_t>(command.size()), false),
                  Hex(CommandWrappers()[0].data));
        const Bytes data = LastDataPhase().data;
        ASSERT_EQ(c.wire, data.size());
        EXPECT_EQ(Hex(command), Hex(Bytes(data.begin(), data.begin() + command.size())));
        EXPECT_TRUE(std::all_of(data.begin() + command.size(), data.end(),
                                [](uint8_t b) { return b == 0; }));
        // The answer is fetched with an IN wrapper for 4160 bytes.
        const auto in = std::find_if(
            tap::transfers.begin(), tap::transfers.end(),
            [](const tap::Transfer& t) { return t.out && t.size == 31 && t.data[12] == 0x80; });
        ASSERT_NE(tap::transfers.end(), in);
        EXPECT_EQ(WrapperHex(4160, true), Hex(in->data));
    }

    // The largest command goes out whole; one byte more is refused before
    // anything is written.
    const Bytes largest = Cat({H("00D6000000 0FF9"), Bytes(4089, 0x11)});
    ASSERT_EQ(4096u, largest.size());
    EXPECT_EQ(0x9000, StatusOf(largest));
    tap::transfers.clear();
    EXPECT_EQ(CKR_GENERAL_ERROR, Exchange(Bytes(4097, 0x00)));
    EXPECT_TRUE(tap::transfers.empty());
}

TEST_F(Token7KAutoWire, ChannelEnciphersCommandsAndAnswersBlockWise)
{
    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    ASSERT_TRUE(token->ChannelOn());

    // A 13-byte command (the enciphered challenge of a PIN check) goes out as
    // 16 bytes, a 16-byte one as 24; neither in clear.
    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 2001")));
    tap::transfers.clear();
    const Bytes tokenPin = oracle::TokenPin("12345678");
    EXPECT_EQ(0x9000,
              token->Transmit(APDU(0x00, 0x82, 0x00, 0x00, 0, nullptr, 0), nullptr, nullptr,
                              tokenPin.data(), tokenPin.size(), SM_MODE_ENC_CHALLENGE, 100000));
    ASSERT_EQ(2u, CommandWrappers().size());  // the challenge, then the command
    EXPECT_EQ(16u, Announced(CommandWrappers()[1]));
    EXPECT_EQ(16u, LastDataPhase().data.size());
    EXPECT_NE("0082000008", Hex(LastDataPhase().data).substr(0, 10));

    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 A001")));
    tap::transfers.clear();
    EXPECT_EQ(0x9000, StatusOf(Cat({H("00D600000B"), Bytes(11, 0x22)})));
    EXPECT_EQ(24u, Announced(CommandWrappers()[0]));
    EXPECT_EQ(24u, LastDataPhase().data.size());
    // Its middle block enciphers eight 0x22 bytes: a last block that can never
    // carry valid padding (a flipped byte would now and then pad well).
    const Bytes update = LastDataPhase().data;
    const Bytes undecipherable(update.begin() + 8, update.begin() + 16);

    // An 8-byte challenge and 90 00 come back as 16 enciphered bytes, and
    // leave the channel step as 10.
    tap::transfers.clear();
    Bytes answer;
    ASSERT_EQ(CKR_OK, Exchange(H("0084000008"), &answer));
    EXPECT_EQ(10u, answer.size());
    EXPECT_EQ("9000", Hex(Bytes(answer.end() - 2, answer.end())));
    const auto data = std::find_if(tap::transfers.begin(), tap::transfers.end(),
                                   [](const tap::Transfer& t) { return !t.out && t.size > 13; });
    ASSERT_NE(tap::transfers.end(), data);
    EXPECT_EQ(16, data->result);

    // A command the token cannot decipher is refused in clear: those two
    // bytes pass the channel step unchanged.
    tap::spoilNextCommand = true;
    tap::spoilBlock = undecipherable;
    ASSERT_EQ(CKR_OK, Exchange(H("0084000008"), &answer));
    EXPECT_EQ("6F87", Hex(answer));

    // The largest command the channel can carry: 4095 bytes pad to 4096; a
    // 4096-byte command would outgrow the transport and is refused unsent.
    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 A002")));
    EXPECT_EQ(0x9000, StatusOf(Cat({H("00D6000000 0FF8"), Bytes(4088, 0x11)})));
    tap::transfers.clear();
    EXPECT_EQ(CKR_GENERAL_ERROR, Exchange(Cat({H("00D6000000 0FF9"), Bytes(4089, 0x11)})));
    EXPECT_TRUE(tap::transfers.empty());
}

TEST_F(Token7KAutoWire, ChannelStepUnpadsByTheLastByte)
{
    const Bytes key = H("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
    token->SetChannel(key.data());
    struct Case {
        Bytes plain;
        bool ok;
        size_t length;
    };
    for (const Case& c : {Case{H("0102030405060708 0910 06060606 0606"), true, 10},
                          Case{H("9000 060606060606"), true, 2},
                          Case{H("0102030405060708 0910111213141520"), false, 0},
                          Case{H("0102030405060708 0910111213141510"), true, 0}}) {
        SCOPED_TRACE(Hex(c.plain));
        const Bytes wire = oracle::DesEcb(key, c.plain, true);
        Bytes out(64);
        CK_ULONG len = out.size();
        EXPECT_EQ(c.ok, token->UnpadDecApdu(wire.data(), wire.size(), out.data(), &len));
        if (c.ok) {
            ASSERT_EQ(c.length, len);
            EXPECT_EQ(Hex(Bytes(c.plain.begin(), c.plain.begin() + c.length)),
                      Hex(Bytes(out.begin(), out.begin() + len)));
        }
    }
    // Not a multiple of 8: an answer in clear.
    Bytes out(8);
    CK_ULONG len = out.size();
    EXPECT_TRUE(token->UnpadDecApdu(H("6A82").data(), 2, out.data(), &len));
    EXPECT_EQ("6A82", Hex(Bytes(out.begin(), out.begin() + len)));

    // Outgoing: method 2 padding, a whole block when aligned, then EDE3.
    for (size_t n : {5u, 8u, 13u, 16u}) {
        const Bytes command(n, 0x42);
        Bytes wire(64);
        len = wire.size();
        ASSERT_TRUE(token->PadEncApdu(command.data(), n, wire.data(), &len));
        EXPECT_EQ((n / 8 + 1) * 8, len);
        EXPECT_EQ(Hex(oracle::DesEcb(key, oracle::PadMethod2(command), true)),
                  Hex(Bytes(wire.begin(), wire.begin() + len)));
    }
}

TEST_F(Token7KAutoWire, SetupAnswerOfWrongLengthFailsTheConnection)
{
    for (int delta : {-1, +1}) {
        SCOPED_TRACE(delta);
        tap::setupAnswerDelta = delta;
        EXPECT_EQ(CKR_DEVICE_ERROR, token->ConnectToken_Linux());
        EXPECT_FALSE(token->Connected());
        EXPECT_FALSE(token->ChannelOn());
    }
    EXPECT_EQ(CKR_OK, token->ConnectToken_Linux());
    EXPECT_TRUE(token->ChannelOn());
}

TEST_F(Token7KAutoWire, AnswerPhaseCases)
{
    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    Bytes answer;

    // Good status wrappers instead of data: two are spare reads, the third
    // ends the exchange with an empty answer.
    tap::goodWrappersForAnswer = 3;
    EXPECT_EQ(CKR_OK, Exchange(H("0084000008"), &answer));
    EXPECT_TRUE(answer.empty());
    tap::goodWrappersForAnswer = 3;
    EXPECT_EQ(-1, StatusOf(H("0084000008")));
    tap::goodWrappersForAnswer = 2;
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));

    // An answer in two reads is put together in order.
    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 2001")));
    ASSERT_EQ(0x9000, StatusOf(H("00A4000002 A001")));
    ASSERT_EQ(0x9000, StatusOf(Cat({H("00D6000008"), H("0102030405060708")})));
    tap::transfers.clear();
    tap::splitAnswerAt = 5;
    ASSERT_EQ(CKR_OK, Exchange(H("00B0000008"), &answer));
    EXPECT_EQ("01020304050607089000", Hex(answer));
    EXPECT_EQ(
        2, std::count_if(tap::transfers.begin(), tap::transfers.end(), [](const tap::Transfer& t) {
            return !t.out && t.size > 13 && t.result > 0 && t.result != 13;
        }));

    // A status wrapper's signature is not examined; its status byte is.
    tap::spoilStatusSignature = true;
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));
    ASSERT_EQ(0, daemon->Fault(id, "bad-status", 1));
    EXPECT_EQ(CKR_DEVICE_ERROR, Exchange(H("0084000008")));
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));

    // 250 data bytes for a room of 240: -3, and the length needed.
    Bytes data(240);
    CK_ULONG len = data.size();
    const Bytes read = H("00B00000FA");
    EXPECT_EQ(-3, token->im_Transmit(read.data(), read.size(), data.data(), &len, 100000));
    EXPECT_EQ(250u, len);
    data.resize(250);
    len = data.size();
    EXPECT_EQ(0x9000, token->im_Transmit(read.data(), read.size(), data.data(), &len, 100000));
    EXPECT_EQ(250u, len);
    EXPECT_EQ("0102030405060708", Hex(Bytes(data.begin(), data.begin() + 8)));
    // Without a length there is no room to copy into.
    EXPECT_EQ(-3, token->im_Transmit(read.data(), read.size(), data.data(), nullptr, 100000));
}

TEST_F(Token7KAutoWire, BusyDeviceIsRetriedTenTimes)
{
    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    for (int busy : {10, 11}) {
        SCOPED_TRACE(busy);
        ASSERT_EQ(0, daemon->Fault(id, "busy", busy));
        tap::transfers.clear();
        EXPECT_EQ(busy == 10 ? CKR_OK : CKR_DEVICE_ERROR, Exchange(H("0084000008")));
        EXPECT_EQ(11u, CommandWrappers().size());
        EXPECT_EQ(busy, std::count_if(tap::transfers.begin(), tap::transfers.end(),
                                      [](const tap::Transfer& t) { return t.result == -EBUSY; }));
    }
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));
}

TEST_F(Token7KAutoWire, StallAndTimeOutAreRecoveredWithinBounds)
{
    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());

    ASSERT_EQ(0, daemon->Fault(id, "stall", 1));
    tap::transfers.clear();
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));
    EXPECT_EQ(1, tap::clearHalts);
    EXPECT_EQ(1u, CommandWrappers().size());

    // A status read that times out sends the whole command again, at most
    // three times.
    ASSERT_EQ(0, daemon->Fault(id, "timeout", 3));
    tap::transfers.clear();
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));
    EXPECT_EQ(4u, CommandWrappers().size());
    ASSERT_EQ(0, daemon->Fault(id, "timeout", 4));
    tap::transfers.clear();
    EXPECT_EQ(CKR_DEVICE_ERROR, Exchange(H("0084000008")));
    EXPECT_EQ(4u, CommandWrappers().size());
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));
}

TEST_F(Token7KAutoWire, GoneDeviceFailsCleanly)
{
    ASSERT_EQ(CKR_OK, token->ConnectToken_Linux());
    ASSERT_EQ(0, daemon->Fault(id, "gone", 1));
    EXPECT_EQ(CKR_DEVICE_ERROR, Exchange(H("0084000008")));
    EXPECT_EQ(0x9000, StatusOf(H("0084000008")));

    ASSERT_EQ(0, daemon->Ctl({"unplug", id}));
    EXPECT_EQ(kSwExchangeFailed,
              token->Transmit(APDU(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8), nullptr, nullptr,
                              nullptr, 0, SM_MODE_PLAIN, 100000));
    EXPECT_EQ(CKR_OK, token->DisConnectToken_Linux());
    EXPECT_EQ(CKR_DEVICE_ERROR, token->ConnectToken_Linux());
    EXPECT_FALSE(token->Connected());
}

}  // namespace
