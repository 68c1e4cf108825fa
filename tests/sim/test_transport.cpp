// The bus and the Bulk-Only transport of the simulator, as a host sees them
// through libusb-0.1: enumeration, framing, unplug, concurrent processes,
// persistence and fault injection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim_host.h"
#include "zr_build_settings.h"

using namespace simtest;

namespace {

int Write(usb_dev_handle* h, const Bytes& b)
{
    return usb_bulk_write(h, 0x02, reinterpret_cast<const char*>(b.data()),
                          static_cast<int>(b.size()), 1000);
}

int Read(usb_dev_handle* h, Bytes* out, int size)
{
    out->assign(static_cast<size_t>(size), 0);
    int n = usb_bulk_read(h, 0x81, reinterpret_cast<char*>(out->data()), size, 1000);
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// The status byte of the next status wrapper, or the read's error.
int StatusByte(usb_dev_handle* h)
{
    Bytes csw;
    int n = Read(h, &csw, 13);
    return n == 13 ? csw[12] : n;
}

Bytes DefaultAtr() { return Setting(zr_settings::kDefaultAtr, 17); }

// The ATR of an initialised token: its historical bytes come from the ATR
// file the initialisation writes, bytes 10 to 13 the OEM identifier.
Bytes InitialisedAtr()
{
    Bytes atr = DefaultAtr();
    std::copy(zr_settings::kOemId, zr_settings::kOemId + 4, atr.begin() + 10);
    return atr;
}

struct usb_device* OnlyToken()
{
    std::vector<struct usb_device*> t = ScanTokens();
    EXPECT_EQ(1u, t.size());
    return t.empty() ? nullptr : t[0];
}

}  // namespace

TEST(Transport, EnumeratesTokenAndAnswersHandFramedCommands)
{
    Daemon d;
    EXPECT_TRUE(ScanTokens().empty());
    ASSERT_NE(nullptr, usb_get_busses());
    EXPECT_STREQ("001", usb_get_busses()->dirname);

    EXPECT_EQ("0011223344556677", d.Plug({"--serial", "0011223344556677"}));
    struct usb_device* dev = OnlyToken();
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(0, usb_find_devices()) << "nothing changed since the scan";
    EXPECT_EQ(zr_settings::kUsbPid7100, dev->descriptor.idProduct);
    EXPECT_EQ("002:001", LinkName(dev));
    ASSERT_NE(nullptr, dev->config);
    ASSERT_EQ(1, dev->config->bNumInterfaces);
    const usb_interface_descriptor& alt = dev->config->interface[0].altsetting[0];
    EXPECT_EQ(USB_CLASS_MASS_STORAGE, alt.bInterfaceClass);
    ASSERT_EQ(2, alt.bNumEndpoints);
    EXPECT_EQ(0x81, alt.endpoint[0].bEndpointAddress);
    EXPECT_EQ(0x02, alt.endpoint[1].bEndpointAddress);
    EXPECT_EQ(USB_ENDPOINT_TYPE_BULK, alt.endpoint[0].bmAttributes & USB_ENDPOINT_TYPE_MASK);
    std::string listing;
    EXPECT_EQ(0, d.Ctl({"list"}, &listing));
    EXPECT_NE(std::string::npos,
              listing.find("0011223344556677 family 15 bus 001 device 002 link 002:001"));

    usb_dev_handle* h = usb_open(dev);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, usb_claim_interface(h, 0));
    // WRST, framed by hand: wrapper, data, status, IN wrapper, answer, status.
    const Bytes wrst = {'W', 'R', 'S', 'T', 0x00};
    EXPECT_EQ(31, Write(h, Wrapper(5, 0x00)));
    EXPECT_EQ(5, Write(h, wrst));
    Bytes csw, answer;
    ASSERT_EQ(13, Read(h, &csw, 13));
    EXPECT_EQ(kGoodStatus, csw);
    EXPECT_EQ(31, Write(h, Wrapper(4160, 0x80)));
    ASSERT_EQ(17, Read(h, &answer, 4160));
    EXPECT_EQ(InitialisedAtr(), answer) << "the ATR comes without a status word";
    ASSERT_EQ(13, Read(h, &csw, 13));
    EXPECT_EQ(kGoodStatus, csw);
    // The serial number: 80 EA 00 00 08.
    EXPECT_EQ(31, Write(h, Wrapper(5, 0x00)));
    EXPECT_EQ(5, Write(h, H("80EA0000 08")));
    EXPECT_EQ(0, StatusByte(h));
    EXPECT_EQ(31, Write(h, Wrapper(4160, 0x80)));
    ASSERT_EQ(10, Read(h, &answer, 4160));
    EXPECT_EQ(H("0011223344556677 9000"), answer);
    EXPECT_EQ(0, StatusByte(h));
    EXPECT_EQ(-ETIMEDOUT, Read(h, &answer, 13)) << "nothing more to read";
    usb_close(h);

    // A blank token has the default ATR; a second token is a second device.
    d.Plug({"--blank"});
    EXPECT_EQ(1, usb_find_devices());
    std::vector<struct usb_device*> tokens = ScanTokens();
    ASSERT_EQ(2u, tokens.size());
    EXPECT_EQ("003:001", LinkName(tokens[1]));
    Host blank(tokens[1]);
    ASSERT_TRUE(blank.Exchange(wrst, &answer));
    EXPECT_EQ(DefaultAtr(), answer);
}

TEST(Transport, MalformedFramingGetsPhaseError)
{
    Daemon d;
    d.Plug();
    Host host(OnlyToken());
    usb_dev_handle* h = host.handle();
    const Bytes serial = H("80EA0000 08");
    struct Case {
        const char* what;
        Bytes wrapper;
        Bytes data;
    };
    Bytes badSignature = Wrapper(5, 0), badLun = badSignature, badBlock = badSignature,
          badFlags = badSignature, badBlockLength = badSignature;
    badSignature[3] = 'D';
    badLun[13] = 1;
    badBlock[16] = 'Q';  // the product word
    badFlags[12] = 0x40;
    badBlockLength[14] = 12;
    Bytes long65(65, 0x11);
    const Case cases[] = {
        {"bad signature", badSignature, serial},
        {"LUN 1", badLun, serial},
        {"wrong product word", badBlock, serial},
        {"unknown direction", badFlags, serial},
        {"command block length", badBlockLength, serial},
        {"short wrapper", Bytes(badSignature.begin(), badSignature.begin() + 30), serial},
        {"data longer than announced", Wrapper(5, 0), Cat({serial, {0x00}})},
        {"data shorter than announced", Wrapper(6, 0), serial},
        {"65 bytes not padded to 128", Wrapper(65, 0), long65},
        {"announced length above 4096", Wrapper(4097, 0), serial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(static_cast<int>(c.wrapper.size()), Write(h, c.wrapper));
        EXPECT_EQ(static_cast<int>(c.data.size()), Write(h, c.data));
        EXPECT_EQ(2, StatusByte(h)) << "phase error";
        Bytes answer;
        ASSERT_TRUE(host.Exchange(serial, &answer)) << "the next exchange works again";
        EXPECT_EQ(10u, answer.size());
    }
    // An IN wrapper without a command before it.
    EXPECT_EQ(31, Write(h, Wrapper(4160, 0x80)));
    EXPECT_EQ(2, StatusByte(h));
    // A 65-byte command padded to 128 bytes is taken (cut at 65): a wrong
    // length APDU, not a transport error.
    EXPECT_EQ(31, Write(h, Wrapper(65, 0)));
    EXPECT_EQ(128, Write(h, Cat({long65, Bytes(63, 0)})));
    EXPECT_EQ(0, StatusByte(h));
    // An answer of 64 bytes (62 data bytes and the status word) still comes as
    // one read, the status wrapper as another.
    ASSERT_EQ(0x9000, host.SelectApp());
    ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A002")));
    Bytes answer;
    ASSERT_TRUE(host.Exchange(H("00B00000 3E"), &answer));
    EXPECT_EQ(64u, answer.size());
}

TEST(Transport, UnplugMakesHandlesFailAsAGoneDevice)
{
    Daemon d;
    std::string id = d.Plug();
    struct usb_device* dev = OnlyToken();
    ASSERT_NE(nullptr, dev);
    usb_dev_handle* h = usb_open(dev);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, d.Ctl({"unplug", id}));
    Bytes wrapper = Wrapper(5, 0), answer;
    EXPECT_EQ(-ENODEV, Write(h, wrapper));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_NE(nullptr, usb_strerror());
    EXPECT_EQ(-ENODEV, Read(h, &answer, 13));
    EXPECT_EQ(-ENODEV, usb_claim_interface(h, 0));
    EXPECT_EQ(-ENODEV, usb_clear_halt(h, 0x81));
    EXPECT_EQ(1, usb_find_devices());
    EXPECT_TRUE(ScanTokens().empty());
    EXPECT_EQ(nullptr, usb_open(dev));

    // Plugged again it is a new device; the old handle stays dead.
    EXPECT_EQ(id, d.Plug({"--serial", id}));
    struct usb_device* again = OnlyToken();
    ASSERT_NE(nullptr, again);
    EXPECT_NE(LinkName(dev), LinkName(again));
    EXPECT_EQ(-ENODEV, Write(h, wrapper));
    usb_close(h);
    Host host(again);
    EXPECT_EQ(0x9000, host.SelectApp());
}

TEST(Transport, ProcessesExchangingAtOnceGetTheirOwnAnswers)
{
    Daemon d;
    d.Plug({"--serial", "A1A2A3A4A5A6A7A8"});
    ScanTokens();
    // Each child sends its own kind of command on its own handle, many times;
    // an answer that went to the wrong handle fails the child.
    const std::pair<Bytes, Bytes> work[] = {
        {H("80EA0000 08"), H("A1A2A3A4A5A6A7A8 9000")},
        {{'W', 'R', 'S', 'T', 0x00}, InitialisedAtr()},
        {H("80FC0200 04"), Cat({Setting(zr_settings::kOemId, 4), H("9000")})},
    };
    std::vector<pid_t> children;
    for (const auto& w : work) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<struct usb_device*> tokens = ScanTokens();
            int bad = tokens.size() == 1 ? 0 : 1;
            usb_dev_handle* h = tokens.empty() ? nullptr : usb_open(tokens[0]);
            Bytes cbw = Wrapper(static_cast<uint32_t>(w.first.size()), 0),
                  inw = Wrapper(4160, 0x80);
            for (int i = 0; h && i < 300 && !bad; ++i) {
                Bytes answer, csw;
                bad |= Write(h, cbw) != 31 ||
                       Write(h, w.first) != static_cast<int>(w.first.size()) ||
                       StatusByte(h) != 0 || Write(h, inw) != 31;
                bad |= Read(h, &answer, 4160) <= 0 || answer != w.second ||
                       Read(h, &csw, 13) != 13 || csw != kGoodStatus;
            }
            _exit(bad || !h ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(Transport, TokenStateSurvivesUnplugAndDaemonRestart)
{
    Daemon d;
    std::string id = d.Plug();
    const Bytes pattern = H("0102030405060708090A");
    {
        Host host(OnlyToken());
        ASSERT_EQ(0x9000, host.SelectApp());
        ASSERT_EQ(0x63C9, host.VerifyPin(0, "wrong"));
        ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A002")));
        ASSERT_EQ(0x9000, host.Sw(Cat({H("00D60100 0A"), pattern})));
    }
    auto expectKept = [&](const char* when) {
        SCOPED_TRACE(when);
        Host host(OnlyToken());
        uint16_t sw;
        ASSERT_EQ(0x9000, host.SelectApp());
        EXPECT_EQ(H("A9"), host.Send(H("80FC0400 01"), &sw)) << "one try used";
        ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A002")));
        EXPECT_EQ(pattern, host.Send(H("00B00100 0A"), &sw));
        EXPECT_EQ(0x9000, sw);
    };
    EXPECT_EQ(0, d.Ctl({"unplug", id}));
    EXPECT_EQ(id, d.Plug({"--serial", id}));
    expectKept("after unplug");
    d.Stop();
    EXPECT_TRUE(ScanTokens().empty()) << "no daemon, no tokens";
    d.Start();
    expectKept("after a restart, the token is plugged again");
    // A token seen before cannot be plugged anew over its state.
    ASSERT_EQ(0, d.Ctl({"unplug", id}));
    EXPECT_EQ(1, d.Ctl({"plug", "--family", "15", "--serial", id, "--blank"}));
}

TEST(Transport, FaultsChangeWhatTheHostSees)
{
    Daemon d;
    std::string id = d.Plug();
    Host host(OnlyToken());
    usb_dev_handle* h = host.handle();
    const Bytes serial = H("80EA0000 08");
    const Bytes wrapper = Wrapper(5, 0);
    Bytes answer;

    // busy: the next N command wrappers answer EBUSY and are not taken.
    ASSERT_EQ(0, d.Ctl({"fault", id, "busy", "--count", "2"}));
    EXPECT_EQ(-EBUSY, Write(h, wrapper));
    EXPECT_EQ(-EBUSY, Write(h, wrapper));
    EXPECT_TRUE(host.Exchange(serial, &answer));

    // stall: the IN endpoint halts until the host clears it; nothing is lost.
    ASSERT_EQ(0, d.Ctl({"fault", id, "stall"}));
    EXPECT_EQ(31, Write(h, wrapper));
    EXPECT_EQ(5, Write(h, serial));
    EXPECT_EQ(-EPIPE, StatusByte(h));
    EXPECT_EQ(-EPIPE, StatusByte(h)) << "still halted";
    EXPECT_EQ(0, usb_clear_halt(h, 0x81));
    EXPECT_EQ(0, StatusByte(h));

    // timeout: the next read times out; the status is still there afterwards.
    ASSERT_EQ(0, d.Ctl({"fault", id, "timeout"}));
    EXPECT_EQ(31, Write(h, wrapper));
    EXPECT_EQ(5, Write(h, serial));
    EXPECT_EQ(-ETIMEDOUT, StatusByte(h));
    EXPECT_EQ(0, StatusByte(h));

    // gone: the next N transfers answer as a vanished device.
    ASSERT_EQ(0, d.Ctl({"fault", id, "gone", "--count", "3"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(host.Exchange(serial, &answer));
    EXPECT_EQ(-ENODEV, host.lastError());
    EXPECT_TRUE(host.Exchange(serial, &answer));

    // bad-status: the command is refused with status 1 and not carried out.
    ASSERT_EQ(0x9000, host.SelectApp());
    ASSERT_EQ(0x9000, host.Sw(H("00A40000 02 A002")));
    ASSERT_EQ(0, d.Ctl({"fault", id, "bad-status"}));
    EXPECT_EQ(31, Write(h, Wrapper(6, 0)));
    EXPECT_EQ(6, Write(h, H("00D60000 01 77")));
    EXPECT_EQ(1, StatusByte(h));
    uint16_t sw;
    EXPECT_EQ(H("00"), host.Send(H("00B00000 01"), &sw));

    // Unknown tokens and faults are refused by the control command.
    EXPECT_EQ(1, d.Ctl({"fault", "0000000000000000", "busy"}));
    EXPECT_EQ(2, d.Ctl({"fault", id, "melt"}));
    EXPECT_EQ(2, d.Ctl({"fault", id, "busy", "--count", "0"}));
}

TEST(Transport, ControlCommandRefusesWhatItCannotDo)
{
    Daemon d;
    std::string out;
    EXPECT_EQ(2, d.Ctl({"plug", "--family", "15", "--product", "a"})) << "one product in family 15";
    EXPECT_EQ(2, d.Ctl({"plug", "--family", "35", "--product", "c"}));
    EXPECT_EQ(2, d.Ctl({"plug", "--family", "16"}));
    EXPECT_EQ(2, d.Ctl({"plug", "--family", "15", "--serial", "0102"}));
    EXPECT_EQ(2, d.Ctl({"plug", "--family", "15", "--blank", "--user-pin", "1234"}));
    std::string id = d.Plug();
    EXPECT_EQ(1, d.Ctl({"plug", "--family", "15", "--serial", id})) << "plugged already";
    EXPECT_EQ(1, d.Ctl({"unplug", "FFFFFFFFFFFFFFFF"}));
    EXPECT_EQ(0, d.Ctl({"unplug", id}));
    d.Stop();
    EXPECT_EQ(1, d.Ctl({"list"}, &out)) << "no daemon";
    d.Start();
}
