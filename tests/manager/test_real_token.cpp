// The key manager against the real token library and the token simulator:
// the library is bound at its installed path, the simulator's tokens are
// plugged and unplugged with its control command, and what the manager did is
// read back apart from it: the label and the PIN through PKCS#11 in another
// process (pkcs11-tool: C_GetTokenInfo, C_Login), the containers and
// certificates made through the library's SKF functions and OpenSSL.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTreeView>

#include <dirent.h>
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmonitor.h"
#include "mainwindow.h"
#include "manager_test_support.h"
#include "read_all.h"
#include "sleeps_in.h"
#include "sim_harness.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::BoxAnswerer;
using manager_test::Cn;
using manager_test::MakeCertificate;
using manager_test::Tree;
using manager_test::WaitFor;

namespace {

const char kUserPin[] = "12345678";
// Passes the manager's PIN rules: four classes, no run, no pairs.
const char kNewPin[] = "Zr#2026q";
const char kApplication[] = "ZRBank_APP";
const int kEventMs = 20000;

// One simulator for the whole program; each test plugs tokens of its own.
class Sim : public ::testing::Environment {
public:
    static devsim::Daemon* daemon;
    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        // A call of our own keeps libusb-0.1 among the program's needed
        // libraries, so that the restart on the stand-in finds it loaded.
        usb_init();
        daemon = new devsim::Daemon();
        ASSERT_TRUE(daemon->Up());
    }
    void TearDown() override
    {
        delete daemon;
        daemon = nullptr;
    }
};
devsim::Daemon* Sim::daemon = nullptr;
const auto* const kSim = ::testing::AddGlobalTestEnvironment(new Sim);

// The devices the library lists now.
std::vector<std::string> Listed()
{
    const SkfApi* skf = TokenSession::instance().api();
    ULONG size = 0;
    if (!skf || skf->EnumDev(TRUE, nullptr, &size) != SAR_OK)
        return {};
    std::vector<char> list(size + 2, '\0');
    if (skf->EnumDev(TRUE, list.data(), &size) != SAR_OK)
        return {};
    std::vector<std::string> names;
    for (const char* p = list.data(); *p; p += strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

// The thread of the window's device monitor: Qt names a thread after its
// class once it runs; 0 before.
pid_t MonitorTask()
{
    pid_t task = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dir && !task) {
        const struct dirent* entry = readdir(dir);
        if (!entry)
            break;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "cMonitor")
            task = atoi(entry->d_name);
    }
    if (dir)
        closedir(dir);
    return task;
}

// pkcs11-tool on the installed library, as another program; its status, its output in *out.
int P11Tool(std::vector<std::string> args, std::string* out)
{
    args.insert(args.begin(), {PKCS11_TOOL, "--module", kSkfLibraryPath});
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    *out = zr_test::ReadAll(fds[0]);
    close(fds[0]);
    return manager_test::WaitChild(pid, 30000);
}

// The slot and label pkcs11-tool lists for the token with that serial number.
bool TokenBySerial(const std::string& serial, std::string* slot, std::string* label)
{
    std::string listing;
    if (P11Tool({"-T"}, &listing) != 0)
        return false;
    std::istringstream lines(listing);
    std::string line, lastSlot, lastLabel;
    auto value = [](const std::string& l) {
        std::string v = l.substr(l.find(':') + 1);
        v.erase(0, v.find_first_not_of(' '));
        v.erase(v.find_last_not_of(' ') + 1);
        return v;
    };
    while (std::getline(lines, line)) {
        if (line.rfind("Slot ", 0) == 0) {
            const size_t open = line.find('('), close = line.find(')');
            lastSlot = line.substr(open + 1, close - open - 1);
        } else if (line.find("token label") != std::string::npos) {
            lastLabel = value(line);
        } else if (line.find("serial num") != std::string::npos && value(line) == serial) {
            *slot = lastSlot;
            *label = lastLabel;
            return true;
        }
    }
    return false;
}

// A C_Login of the user with that PIN in another process: "ok", or the error pkcs11-tool names.
std::string LoginWith(const std::string& serial, const std::string& pin)
{
    std::string slot, label, out;
    if (!TokenBySerial(serial, &slot, &label))
        return "no slot";
    if (P11Tool({"--slot", slot, "--login", "--pin", pin, "--generate-random", "8"}, &out) == 0)
        return "ok";
    const size_t at = out.find("CKR_");
    return at == std::string::npos ? out : out.substr(at, out.find_first_of(" \n)", at) - at);
}

class RealToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_NE(Sim::daemon, nullptr);
        boxes.reset(new BoxAnswerer);
        TokenSession::instance().setLastEvent(0);
    }
    void TearDown() override
    {
        w.reset();
        boxes.reset();
        for (const std::string& id : plugged)
            Sim::daemon->Ctl({"unplug", id});
        // Gone from the library's list before the next test starts.
        WaitFor([] { return Listed().empty(); }, kEventMs);
    }

    // Plugs a token and waits until the library lists a new device; its name.
    std::string Plug(const std::string& family, const std::string& serial,
                     std::string* id = nullptr)
    {
        const std::vector<std::string> before = Listed();
        std::string out;
        if (Sim::daemon->Ctl({"plug", "--family", family, "--serial", serial}, &out) != 0)
            return std::string();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        plugged.push_back(out);
        if (id)
            *id = out;
        std::string name;
        WaitFor(
            [&] {
                for (const std::string& n : Listed())
                    if (std::find(before.begin(), before.end(), n) == before.end())
                        name = n;
                return !name.empty();
            },
            kEventMs);
        return name;
    }

    void Unplug(const std::string& id)
    {
        ASSERT_EQ(Sim::daemon->Ctl({"unplug", id}), 0);
        plugged.erase(std::remove(plugged.begin(), plugged.end(), id), plugged.end());
    }

    // The token plugged and a window that lists it, settled. The library
    // that lists the token is loaded by a window's monitor: in a program
    // that has had none yet, a first window loads it.
    std::string OpenWithToken(const std::string& family, const std::string& serial,
                              std::string* id)
    {
        if (!TokenSession::instance().api()) {
            w.reset(new MainWindow);
            if (!WaitFor([] { return TokenSession::instance().api() != nullptr; }, kEventMs))
                return std::string();
        }
        w.reset();
        const std::string device = Plug(family, serial, id);
        if (device.empty())
            return std::string();
        w.reset(new MainWindow);
        if (!WaitFor([&] { return Row(device) >= 0; }, kEventMs))
            return std::string();
        Settle();
        return device;
    }

    // A window whose device tree lists the device.
    void Open(const std::string& device)
    {
        w.reset(new MainWindow);
        ASSERT_TRUE(WaitFor([&] { return Row(device) >= 0; }, kEventMs)) << device;
    }

    // The library's name of a device row (its text adds the serial number).
    static std::string Name(QStandardItem* item)
    {
        return item->data(MainWindow::kDeviceNameRole).toString().toStdString();
    }

    int Row(const std::string& device) const
    {
        for (int i = 0; w && i < w->devices()->rowCount(); ++i)
            if (Name(w->devices()->item(i)) == device)
                return i;
        return -1;
    }

    std::set<std::string> Rows() const
    {
        std::set<std::string> rows;
        for (int i = 0; w && i < w->devices()->rowCount(); ++i) {
            QStandardItem* item = w->devices()->item(i);
            rows.insert(
                Name(item) + " > " +
                (item->rowCount() ? item->child(0)->text().toStdString() : std::string("-")));
        }
        return rows;
    }

    Ui_MainWindow* ui() { return w->form(); }

    // A new monitor's first waits are answered with every token that came since
    // the library started, and each answer resets the window's pages (as any
    // device event does): a user's steps begin once those have been handled,
    // that is after 400 ms without an event (20 s at most).
    void Settle()
    {
        QSignalSpy events(w->deviceMonitor(), &cMonitor::notifyTokenEvent);
        for (int i = 0; i < 50 && events.wait(400); ++i) {
        }
    }

    void VerifyPin(const char* pin)
    {
        ui()->btn_VerifyPIN->click();
        ui()->VerifyPIN_Edit->setText(pin);
        ui()->btn_VerifyPIN_OK->click();
    }

    std::unique_ptr<MainWindow> w;
    std::unique_ptr<BoxAnswerer> boxes;
    std::vector<std::string> plugged;
};

TEST_F(RealToken, PlugAndUnplugBothFamiliesInTheDeviceList)
{
    w.reset(new MainWindow);
    ASSERT_TRUE(WaitFor([] { return TokenSession::instance().api() != nullptr; }, kEventMs));
    EXPECT_EQ(w->devices()->rowCount(), 0);
    EXPECT_FALSE(w->trayWanted());

    std::string id15, id35;
    const std::string dev15 = Plug("15", "1500000000000101", &id15);
    ASSERT_FALSE(dev15.empty());
    ASSERT_TRUE(WaitFor([&] { return Row(dev15) >= 0; }, kEventMs));
    EXPECT_EQ(Rows(), (std::set<std::string>{dev15 + " > Data Manger"}));
    EXPECT_TRUE(w->trayWanted());
    EXPECT_EQ(w->lastBalloonText(), "USB-Keylet inserted");

    const std::string dev35 = Plug("35", "3500000000000101", &id35);
    ASSERT_FALSE(dev35.empty());
    ASSERT_NE(dev35, dev15);
    ASSERT_TRUE(WaitFor([&] { return Row(dev35) >= 0 && Row(dev15) >= 0; }, kEventMs));
    EXPECT_EQ(Rows(), (std::set<std::string>{dev15 + " > Data Manger", dev35 + " > Data Manger"}));

    // Each device's own information: the serial numbers the simulator gave.
    w->chooseDev(QString::fromStdString(dev35));
    EXPECT_STREQ(w->deviceInfo().SerialNumber, "3500000000000101");
    w->chooseDev(QString::fromStdString(dev15));
    EXPECT_STREQ(w->deviceInfo().SerialNumber, "1500000000000101");

    Unplug(id15);
    ASSERT_TRUE(WaitFor([&] { return Row(dev15) < 0; }, kEventMs))
        << "the first family's token stays listed";
    EXPECT_EQ(Rows(), (std::set<std::string>{dev35 + " > Data Manger"}));
    EXPECT_EQ(w->lastBalloonText(), "USB-Keylet removed");
    EXPECT_TRUE(w->trayWanted());

    Unplug(id35);
    ASSERT_TRUE(WaitFor([&] { return w->devices()->rowCount() == 0; }, kEventMs));
    EXPECT_FALSE(w->trayWanted()) << "no token: no tray icon";

    // Plugged again: listed again, the monitor still follows.
    const std::string again = Plug("35", "3500000000000101", &id35);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(WaitFor([&] { return Row(again) >= 0; }, kEventMs));
}

// Tokens present when the window starts: listed, the tray wanted, nothing
// raised. (A fresh program, whose library reports the tokens it finds at its
// start as insertions, is the screenshot script's: started without an
// argument, it must stay in the tray.)
TEST_F(RealToken, TokensPresentAtStartAreListedWithoutRaisingTheWindow)
{
    const std::string dev15 = Plug("15", "1500000000000102");
    const std::string dev35 = Plug("35", "3500000000000102");
    ASSERT_FALSE(dev15.empty());
    ASSERT_FALSE(dev35.empty());
    w.reset(new MainWindow);
    ASSERT_TRUE(WaitFor([&] { return Row(dev15) >= 0 && Row(dev35) >= 0; }, kEventMs));
    // The library's own first events: all taken once the monitor sleeps in
    // the library's wait for the next one, and handled once what it posted
    // has reached the window (twice: nothing came while the window worked).
    pid_t monitorTask = 0;
    ASSERT_TRUE(WaitFor([&] { return (monitorTask = MonitorTask()) > 0; }, kEventMs))
        << "no monitor thread";
    for (int look = 0; look < 2; ++look) {
        ASSERT_TRUE(zr_test::SleepsIn(monitorTask, {SYS_poll, SYS_futex}, kEventMs));
        QCoreApplication::sendPostedEvents();
    }
    EXPECT_EQ(Rows(), (std::set<std::string>{dev15 + " > Data Manger", dev35 + " > Data Manger"}));
    EXPECT_TRUE(w->trayWanted());
    EXPECT_FALSE(w->isVisible()) << "a token that was there before is no insertion";
    EXPECT_TRUE(w->lastBalloonText().isEmpty());
}

class RealTokenFamily : public RealToken, public ::testing::WithParamInterface<const char*> {
protected:
    std::string Serial(const char* n) const { return std::string(GetParam()) + "000000000000" + n; }
};

TEST_P(RealTokenFamily, LabelChangedIsReadBackThroughPkcs11)
{
    const std::string serial = Serial("11");
    const std::string device = Plug(GetParam(), serial);
    ASSERT_FALSE(device.empty());
    Open(device);
    w->chooseDev(QString::fromStdString(device));
    ASSERT_TRUE(ui()->btn_ChangeLabel->isEnabled());

    const std::string label = std::string(u8"张三 Key ") + GetParam();
    ui()->btn_ChangeLabel->click();
    ui()->NewLabelEdit->setText(QString::fromStdString(label));
    ui()->btn_ChangeLab_OK->click();
    EXPECT_EQ(boxes->take(), "Change Label: Device label changed successfully");

    std::string slot, read;
    ASSERT_TRUE(TokenBySerial(serial, &slot, &read));
    EXPECT_EQ(read, label) << "C_GetTokenInfo in another process";
    w->chooseDev(QString::fromStdString(device));
    EXPECT_EQ(std::string(w->deviceInfo().Label,
                          strnlen(w->deviceInfo().Label, sizeof w->deviceInfo().Label)),
              label);

    // The longest label the page lets through: 31 bytes.
    const std::string longest(31, 'L');
    ui()->btn_ChangeLabel->click();
    ui()->NewLabelEdit->setText(QString::fromStdString(longest));
    ui()->btn_ChangeLab_OK->click();
    EXPECT_EQ(boxes->take(), "Change Label: Device label changed successfully");
    ASSERT_TRUE(TokenBySerial(serial, &slot, &read));
    EXPECT_EQ(read, longest);
}

TEST_P(RealTokenFamily, PinVerifiedAndChangedIsCheckedByALogin)
{
    const std::string serial = Serial("12");
    std::string id;
    const std::string device = Plug(GetParam(), serial, &id);
    ASSERT_FALSE(device.empty());
    Open(device);
    w->chooseDev(QString::fromStdString(device));
    ASSERT_TRUE(ui()->btn_VerifyPIN->isEnabled());
    const QStandardItem* tries = w->information()->item(4, 1);
    ASSERT_NE(tries, nullptr);
    const int full = tries->text().toInt();
    ASSERT_GT(full, 1) << tries->text().toStdString();

    VerifyPin("87651234");
    EXPECT_EQ(boxes->take(),
              "Verify PIN: Failure in verifying USB-Keylet password " + std::to_string(full - 1));
    EXPECT_FALSE(ui()->btn_ExpCert->isEnabled());
    w->chooseDev(QString::fromStdString(device));
    EXPECT_EQ(w->information()->item(4, 1)->text().toInt(), full - 1)
        << "the token counted the wrong PIN";

    VerifyPin(kUserPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    EXPECT_TRUE(ui()->btn_ExpCert->isEnabled());
    EXPECT_TRUE(ui()->btn_DelCtn->isEnabled());

    // The token with a screen asks its holder; the holder confirms.
    if (std::string(GetParam()) == "35") {
        ASSERT_EQ(Sim::daemon->Ctl({"button", id, "confirm"}), 0);
    }
    ui()->btn_ChangePIN->click();
    ui()->OldPIN_Edit->setText(kUserPin);
    ui()->NewPIN_Edit->setText(kNewPin);
    ui()->ConfirmPIN_Edit->setText(kNewPin);
    ui()->btn_ChangPIN_OK->click();
    EXPECT_EQ(boxes->take(), "Change PIN: Successfully change the USB-Keylet password");
    EXPECT_FALSE(ui()->btn_ExpCert->isEnabled());

    EXPECT_EQ(LoginWith(serial, kNewPin), "ok");
    EXPECT_EQ(LoginWith(serial, kUserPin), "CKR_PIN_INCORRECT");
    // The manager verifies the new PIN too.
    w->chooseDev(QString::fromStdString(device));
    VerifyPin(kNewPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");

    // A wrong old PIN changes nothing.
    ui()->btn_ChangePIN->click();
    ui()->OldPIN_Edit->setText("Wrong#123");
    ui()->NewPIN_Edit->setText("Other#456");
    ui()->ConfirmPIN_Edit->setText("Other#456");
    ui()->btn_ChangPIN_OK->click();
    EXPECT_EQ(boxes->take().rfind("Change PIN: Failure in verifying USB-Keylet password ", 0), 0u);
    EXPECT_EQ(LoginWith(serial, kNewPin), "ok");
}

// A refused command at each exchange of a change with a wrong old PIN, in
// turn (the read of the counter after it among them): the holder is told a
// wrong PIN, with the tries the token holds or without a number, never that
// the PIN is locked; Verify and Change PIN stay, and another process logs in
// with the right PIN.
TEST_P(RealTokenFamily, AWrongOldPinWhoseCountIsNotReadIsNeverALock)
{
    const std::string serial = Serial("13");
    std::string id;
    const std::string device = Plug(GetParam(), serial, &id);
    ASSERT_FALSE(device.empty());
    if (std::string(GetParam()) == "35") {
        ASSERT_EQ(Sim::daemon->Ctl({"button", id, "confirm"}), 0);
    }
    Open(device);
    for (int skip = 0; skip < 16; ++skip) {
        SCOPED_TRACE("commands before the refusal: " + std::to_string(skip));
        w->chooseDev(QString::fromStdString(device));
        ASSERT_TRUE(ui()->btn_ChangePIN->isEnabled());
        ASSERT_EQ(Sim::daemon->Ctl(
                      {"fault", id, "bad-status", "--count", "1", "--skip", std::to_string(skip)}),
                  0);
        ui()->btn_ChangePIN->click();
        ui()->OldPIN_Edit->setText("Wrong#123");
        ui()->NewPIN_Edit->setText(kNewPin);
        ui()->ConfirmPIN_Edit->setText(kNewPin);
        ui()->btn_ChangPIN_OK->click();
        const std::string box = boxes->take();
        ASSERT_EQ(Sim::daemon->Ctl({"fault", id, "bad-status", "--skip", "1000000"}), 0);
        EXPECT_EQ(box.find("locked"), std::string::npos) << box;
        EXPECT_TRUE(ui()->btn_VerifyPIN->isEnabled()) << box;
        EXPECT_EQ(LoginWith(serial, kUserPin), "ok") << box;
    }
}

// The token's answer lost in a time-out after each read of a PIN change (the
// command has run on the token): whatever the library answers, the manager
// never calls a change that the token made a failure, nor one it did not
// make a success. A login in another process tells which PIN holds.
TEST_F(RealToken, APinChangeWhoseAnswerTimesOutIsNeverCalledAFailure)
{
    const std::string unsure =
        "Change PIN: USB-Keylet did not confirm the change: the password may have been changed. "
        "Try the new password first, and the old one if it is refused";
    // Until the time-outs have reached the change and then come too late for
    // it twice (the manager reads the PIN's state again after a lost answer,
    // so the first time-outs may all be spent before the change).
    bool reached = false;
    int plain = 0;
    for (int skip = 0; skip < 60 && !(reached && plain >= 2); ++skip) {
        SCOPED_TRACE("reads before the time-out: " + std::to_string(skip));
        char n[8];
        snprintf(n, sizeof n, "%02d", skip);
        const std::string serial = std::string("15000000000007") + n;
        std::string id;
        const std::string device = Plug("15", serial, &id);
        ASSERT_FALSE(device.empty());
        w.reset();
        Open(device);
        Settle();
        w->chooseDev(QString::fromStdString(device));
        ASSERT_TRUE(ui()->btn_ChangePIN->isEnabled());
        // Time-outs in a row: the library's retries of a read meet them too.
        ASSERT_EQ(Sim::daemon->Ctl({"fault", id, "timeout", "--count", "8", "--skip",
                                    std::to_string(skip)}),
                  0);
        ui()->btn_ChangePIN->click();
        ui()->OldPIN_Edit->setText(kUserPin);
        ui()->NewPIN_Edit->setText(kNewPin);
        ui()->ConfirmPIN_Edit->setText(kNewPin);
        ui()->btn_ChangPIN_OK->click();
        const std::string box = boxes->take();
        // What is left of the time-outs goes out of reach of the logins below.
        ASSERT_EQ(Sim::daemon->Ctl({"fault", id, "timeout", "--skip", "1000000"}), 0);
        const bool changed = LoginWith(serial, kNewPin) == "ok";
        printf("time-out after %d reads: %s; the PIN %s\n", skip, box.c_str(),
               changed ? "changed" : "did not change");
        if (changed) {
            EXPECT_TRUE(box == "Change PIN: Successfully change the USB-Keylet password" ||
                        box == unsure)
                << box;
        } else {
            EXPECT_NE(box, "Change PIN: Successfully change the USB-Keylet password");
            EXPECT_EQ(LoginWith(serial, kUserPin), "ok");
        }
        EXPECT_EQ(box.find("Operation failed"), std::string::npos) << box;
        reached = reached || box != "Change PIN: Successfully change the USB-Keylet password";
        plain = box == "Change PIN: Successfully change the USB-Keylet password" ? plain + 1 : 0;
        w.reset();
        Unplug(id);
        ASSERT_TRUE(WaitFor([] { return Listed().empty(); }, kEventMs));
    }
    EXPECT_EQ(plain, 2) << "the time-outs never reached past the change";
}

const char kChangedBox[] = "Change PIN: Successfully change the USB-Keylet password";
const char kNotChangedBox[] =
    "Change PIN: USB-Keylet password was not changed: the old password still holds";
const char kUnsureBox[] =
    "Change PIN: USB-Keylet did not confirm the change: the password may have been changed. "
    "Try the new password first, and the old one if it is refused";
// Two new PINs in turn, each passing the manager's rules.
const char* const kNewPins[] = {kNewPin, "Qn#7391x"};

struct PinFaultCase {
    const char* family;
    bool spentTry;  // another process's wrong login first: tries below the maximum
};

class RealTokenPinFaults : public RealToken, public ::testing::WithParamInterface<PinFaultCase> {
protected:
    // The manager changes the PIN from `from` to `to`; the box it showed.
    std::string ChangePin(const std::string& from, const std::string& to)
    {
        ui()->btn_ChangePIN->click();
        ui()->OldPIN_Edit->setText(QString::fromStdString(from));
        ui()->NewPIN_Edit->setText(QString::fromStdString(to));
        ui()->ConfirmPIN_Edit->setText(QString::fromStdString(to));
        ui()->btn_ChangPIN_OK->click();
        return boxes->take();
    }
    // Another process's wrong login, when the case wants a try spent.
    void SpendATry()
    {
        if (GetParam().spentTry) {
            ASSERT_EQ(LoginWith(serial, "Wrong#999"), "CKR_PIN_INCORRECT");
        }
    }
    void Start(const char* n)
    {
        serial =
            std::string(GetParam().family) + "000000000008" + n + (GetParam().spentTry ? "1" : "0");
        device = OpenWithToken(GetParam().family, serial, &id);
        ASSERT_FALSE(device.empty());
    }

    std::string serial, device, id;
};

// A time-out at each exchange of a PIN change in turn (the library's retries
// meet the ones after it), until the time-outs no longer reach the change:
// whatever the library answers, the holder is told what a login in another
// process then finds, or, only when the token could not tell, that the PIN
// may have been changed; never a wrong PIN, which the old one was not.
TEST_P(RealTokenPinFaults, EveryExchangeOfAPinChangeIsToldAsTheTokenHasIt)
{
    Start("1");
    std::string pin = kUserPin;
    // Until the time-outs have reached the change and then come too late
    // for it twice.
    bool reached = false;
    int plain = 0, unsure = 0, rounds = 0;
    for (int skip = 0; skip < 80 && !(reached && plain >= 2); ++skip, ++rounds) {
        SCOPED_TRACE("reads before the time-outs: " + std::to_string(skip));
        const std::string next = pin == kNewPins[0] ? kNewPins[1] : kNewPins[0];
        SpendATry();
        w->chooseDev(QString::fromStdString(device));
        ASSERT_EQ(Sim::daemon->Ctl(
                      {"fault", id, "timeout", "--count", "8", "--skip", std::to_string(skip)}),
                  0);
        const std::string box = ChangePin(pin, next);
        ASSERT_EQ(Sim::daemon->Ctl({"fault", id, "timeout", "--skip", "1000000"}), 0);
        const bool changed = LoginWith(serial, next) == "ok";
        printf("time-out after %d reads: %s; the PIN %s\n", skip, box.c_str(),
               changed ? "changed" : "did not change");
        if (changed) {
            EXPECT_TRUE(box == kChangedBox || box == kUnsureBox) << box;
            pin = next;
        } else {
            EXPECT_TRUE(box == kNotChangedBox || box == kUnsureBox) << box;
            ASSERT_EQ(LoginWith(serial, pin), "ok") << "neither PIN logs in";
        }
        unsure += box == kUnsureBox;
        reached = reached || box != kChangedBox;
        plain = box == kChangedBox ? plain + 1 : 0;
    }
    EXPECT_TRUE(reached) << "no time-out reached the change";
    EXPECT_EQ(plain, 2) << "the time-outs never reached past the change";
    // The token could tell in nearly every round: only a check of its own
    // that also lost its answer leaves the holder in doubt.
    EXPECT_LE(unsure, rounds / 4) << unsure << " of " << rounds << " rounds left in doubt";
}

INSTANTIATE_TEST_SUITE_P(Cases, RealTokenPinFaults,
                         ::testing::Values(PinFaultCase{"15", false}, PinFaultCase{"15", true},
                                           PinFaultCase{"35", false}, PinFaultCase{"35", true}),
                         [](const ::testing::TestParamInfo<PinFaultCase>& info) {
                             return std::string("family") + info.param.family +
                                    (info.param.spentTry ? "_spentTry" : "_fullTries");
                         });

// The display token's button answers "failed": the old PIN was right and the
// tries are full, so this is no wrong PIN; the change was not made.
TEST_F(RealToken, AFailedButtonIsToldAsAChangeNotMade)
{
    for (bool spent : {false, true}) {
        SCOPED_TRACE(spent ? "a try spent before" : "full tries");
        const std::string serial = std::string("350000000000090") + (spent ? "1" : "0");
        std::string id;
        const std::string device = OpenWithToken("35", serial, &id);
        ASSERT_FALSE(device.empty());
        if (spent) {
            ASSERT_EQ(LoginWith(serial, "Wrong#999"), "CKR_PIN_INCORRECT");
        }
        ASSERT_EQ(Sim::daemon->Ctl({"button", id, "fail"}), 0);
        w->chooseDev(QString::fromStdString(device));
        ui()->btn_ChangePIN->click();
        ui()->OldPIN_Edit->setText(kUserPin);
        ui()->NewPIN_Edit->setText(kNewPin);
        ui()->ConfirmPIN_Edit->setText(kNewPin);
        ui()->btn_ChangPIN_OK->click();
        EXPECT_EQ(boxes->take(), kNotChangedBox);
        EXPECT_EQ(LoginWith(serial, kUserPin), "ok");
        w.reset();
        Unplug(id);
        ASSERT_TRUE(WaitFor([] { return Listed().empty(); }, kEventMs));
    }
}

// A label change whose answers are lost after the write: the token has the
// new label, and the holder is told so, or that it may have been changed;
// never that it failed. A listing in another process reads the label.
TEST_P(RealTokenFamily, ALabelChangeWhoseAnswerIsLostIsNeverCalledAFailure)
{
    const std::string serial = Serial("14");
    std::string id;
    const std::string device = OpenWithToken(GetParam(), serial, &id);
    ASSERT_FALSE(device.empty());
    const std::string changed = "Change Label: Device label changed successfully";
    const std::string unsure =
        "Change Label: USB-Keylet did not confirm the change: the device label may have been "
        "changed";
    bool reached = false;
    int plain = 0, onToken = 0;
    for (int skip = 0; skip < 80 && !(reached && plain >= 2); ++skip) {
        SCOPED_TRACE("reads before the time-outs: " + std::to_string(skip));
        const std::string label = "Label " + std::to_string(skip);
        w->chooseDev(QString::fromStdString(device));
        // Enough time-outs in a row that the library's own reading back
        // meets them too.
        ASSERT_EQ(Sim::daemon->Ctl(
                      {"fault", id, "timeout", "--count", "40", "--skip", std::to_string(skip)}),
                  0);
        ui()->btn_ChangeLabel->click();
        ui()->NewLabelEdit->setText(QString::fromStdString(label));
        ui()->btn_ChangeLab_OK->click();
        const std::string box = boxes->take();
        ASSERT_EQ(Sim::daemon->Ctl({"fault", id, "timeout", "--skip", "1000000"}), 0);
        std::string slot, read;
        ASSERT_TRUE(TokenBySerial(serial, &slot, &read));
        printf("time-out after %d reads: %s; the token's label: %s\n", skip, box.c_str(),
               read.c_str());
        if (read == label) {
            ++onToken;
            EXPECT_TRUE(box == changed || box == unsure) << box;
        } else {
            EXPECT_NE(box, changed);
        }
        reached = reached || box != changed;
        plain = box == changed ? plain + 1 : 0;
    }
    EXPECT_EQ(plain, 2) << "the time-outs never reached past the change";
    EXPECT_GT(onToken, 2) << "no lost answer came after the write";
}

// The library's SKF functions, as another program on the token would call them.
struct SkfMaker {
    const SkfApi* skf = TokenSession::instance().api();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;

    bool Open(const std::string& device)
    {
        ULONG left = 0;
        return skf && skf->ConnectDev(const_cast<char*>(device.c_str()), &dev) == SAR_OK &&
               skf->OpenApplication(dev, const_cast<char*>(kApplication), &app) == SAR_OK &&
               skf->VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &left) == SAR_OK;
    }
    ~SkfMaker()
    {
        if (dev)
            skf->DisConnectDev(dev);
    }
    ULONG Container(const std::string& name,
                    std::vector<std::pair<bool, std::vector<uint8_t>>> certs)
    {
        HCONTAINER ctn = nullptr;
        ULONG rv = skf->CreateContainer(app, const_cast<char*>(name.c_str()), &ctn);
        for (auto& c : certs)
            if (rv == SAR_OK)
                rv = skf->ImportCertificate(ctn, c.first ? TRUE : FALSE, c.second.data(),
                                            static_cast<ULONG>(c.second.size()));
        return rv;
    }
    std::set<std::string> Containers()
    {
        std::vector<char> list(4096, '\0');
        ULONG size = static_cast<ULONG>(list.size() - 1);
        std::set<std::string> names;
        if (skf->EnumContainer(app, list.data(), &size) != SAR_OK)
            return names;
        for (const char* p = list.data(); *p; p += strlen(p) + 1)
            names.insert(p);
        return names;
    }
};

QStandardItem* FindCertificate(QStandardItemModel* model, const std::string& text)
{
    std::function<QStandardItem*(QStandardItem*)> walk =
        [&](QStandardItem* item) -> QStandardItem* {
        if (item->data(MainWindow::kItemKindRole).toInt() == MainWindow::kItemCertificate &&
            item->text().toStdString() == text)
            return item;
        for (int r = 0; r < item->rowCount(); ++r)
            if (QStandardItem* found = walk(item->child(r)))
                return found;
        return nullptr;
    };
    for (int r = 0; r < model->rowCount(); ++r)
        if (QStandardItem* found = walk(model->item(r)))
            return found;
    return nullptr;
}

TEST_P(RealTokenFamily, ContainersAndCertificatesMadeThroughSkf)
{
    const std::string serial = Serial("13");
    const std::string device = Plug(GetParam(), serial);
    ASSERT_FALSE(device.empty());
    Open(device);

    // Two containers without keys, with certificates made by OpenSSL.
    const std::vector<uint8_t> signCert = MakeCertificate({{u8"张三"}}, {{"ZR Bank CA"}});
    const std::vector<uint8_t> encCert = MakeCertificate({{"Li Si"}}, {{"ZR Bank CA"}});
    std::set<std::string> before;
    {
        SkfMaker maker;
        ASSERT_TRUE(maker.Open(device));
        before = maker.Containers();
        ASSERT_EQ(maker.Container("Alpha", {{true, signCert}}), SAR_OK);
        ASSERT_EQ(maker.Container("Beta", {{false, encCert}}), SAR_OK);
    }
    // A key pair of pkcs11-tool's making files itself in a container of its own.
    std::string slot, label, out;
    ASSERT_TRUE(TokenBySerial(serial, &slot, &label));
    ASSERT_EQ(P11Tool({"--slot", slot, "--login", "--pin", kUserPin, "--keypairgen", "--key-type",
                       "rsa:2048", "--id", "4d4701", "--label", "manager pair"},
                      &out),
              0)
        << out;
    std::string keyed;
    {
        SkfMaker maker;
        ASSERT_TRUE(maker.Open(device));
        for (const std::string& n : maker.Containers())
            if (!before.count(n) && n != "Alpha" && n != "Beta")
                keyed = n;
        ASSERT_FALSE(keyed.empty()) << "no container for the generated pair";
        HCONTAINER ctn = nullptr;
        ASSERT_EQ(maker.skf->OpenContainer(maker.app, &keyed[0], &ctn), SAR_OK);
        ULONG type = 0;
        ASSERT_EQ(maker.skf->GetContainerType(ctn, &type), SAR_OK);
        EXPECT_EQ(type, 1u) << "an RSA pair";
        ASSERT_EQ(maker.skf->ImportCertificate(ctn, TRUE, const_cast<uint8_t*>(signCert.data()),
                                               static_cast<ULONG>(signCert.size())),
                  SAR_OK);
        ASSERT_EQ(maker.skf->ImportCertificate(ctn, FALSE, const_cast<uint8_t*>(encCert.data()),
                                               static_cast<ULONG>(encCert.size())),
                  SAR_OK);
    }

    // The application row under the device: the certificate page.
    const QModelIndex appRow = w->devices()->index(0, 0, w->devices()->index(Row(device), 0));
    ASSERT_TRUE(appRow.isValid());
    w->Dev_App_selected(appRow);
    EXPECT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageCert);
    const std::vector<std::string> tree = Tree(w->certificates());
    std::set<std::string> tops;
    for (const std::string& line : tree)
        if (line[0] != ' ')
            tops.insert(line);
    std::set<std::string> expected = {"Alpha(container)", "Beta(container)", keyed + "(container)"};
    for (const std::string& n : before)
        expected.insert(n + "(container)");
    EXPECT_EQ(tops, expected);
    // Without keys a container is empty whatever certificates it holds.
    for (const char* bare : {"Alpha(container)", "Beta(container)"}) {
        auto at = std::find(tree.begin(), tree.end(), bare);
        ASSERT_NE(at, tree.end());
        EXPECT_TRUE(at + 1 == tree.end() || (*(at + 1))[0] != ' ') << bare << " has children";
    }

    // The key pair's row needs its size, read from its exported public key.
    void* lib = TokenSession::instance().api()->lib;
    if (!dlsym(lib, "SKF_ExportPublicKey"))
        GTEST_SKIP()
            << "the library does not export SKF_ExportPublicKey yet: no key pair, and so no "
               "certificate, can be shown";

    // The generated pair is the container's exchange pair: its certificate
    // shows under it, and the signature certificate beside it, under the
    // container.
    QStandardItem* enc = FindCertificate(w->certificates(), "Li Si ZR Bank CA");
    QStandardItem* sign = FindCertificate(w->certificates(), u8"张三 ZR Bank CA");
    ASSERT_NE(enc, nullptr) << ::testing::PrintToString(tree);
    ASSERT_NE(sign, nullptr) << ::testing::PrintToString(tree);
    ASSERT_NE(enc->parent(), nullptr);
    EXPECT_NE(enc->parent()->text().toStdString().find("(RSA2048)"), std::string::npos)
        << enc->parent()->text().toStdString();
    ASSERT_NE(enc->parent()->parent(), nullptr);
    EXPECT_EQ(enc->parent()->parent()->text().toStdString(), keyed + "(container)");
    ASSERT_NE(sign->parent(), nullptr);
    EXPECT_EQ(sign->parent()->text().toStdString(), keyed + "(container)");

    // Exported byte for byte after the PIN was verified.
    Settle();
    w->chooseDev(QString::fromStdString(device));
    VerifyPin(kUserPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    w->chooseApp(QString::fromStdString(device));
    char dir[] = "/tmp/mgr-export-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const struct {
        const char* name;
        const std::vector<uint8_t>* der;
    } exports[] = {{"Li Si ZR Bank CA", &encCert}, {u8"张三 ZR Bank CA", &signCert}};
    for (const auto& e : exports) {
        SCOPED_TRACE(e.name);
        QStandardItem* cert = FindCertificate(w->certificates(), e.name);
        ASSERT_NE(cert, nullptr);
        ui()->treeView->setCurrentIndex(cert->index());
        const std::string file = std::string(dir) + "/" + (e.der == &encCert ? "enc" : "sign");
        w->setSaveFileChooser(
            [&](QWidget*, const QString&, const QString&) { return QString::fromStdString(file); });
        ASSERT_TRUE(ui()->btn_ExpCert->isEnabled());
        ui()->btn_ExpCert->click();
        EXPECT_EQ(boxes->take(), "Export Certificate: export cert success.");
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
        EXPECT_EQ(written, *e.der);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RealTokenFamily, ::testing::Values("15", "35"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("family") + info.param;
                         });

}  // namespace
