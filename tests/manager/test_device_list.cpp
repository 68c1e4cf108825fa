// The device list and the device-information page against the fake library:
// a token present at start, insertions and removals, exact names, the
// information rows, and no device connection left behind by scans and clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardItemModel>
#include <QStyle>
#include <QTabWidget>
#include <QTreeView>

#include <cstdio>
#include <fstream>
#include <string>

#include "mainwindow.h"
#include "manager_test_support.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::Fake;
using manager_test::WaitFor;

namespace {

class DeviceList : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        Fake& fake = Fake::At();
        ASSERT_NE(fake.control, nullptr) << "the fake library is not at the installed path";
        fake.reset();
        TokenSession::instance().setLastEvent(0);
    }
    Fake& fake() { return Fake::At(); }

    static QStringList Rows(MainWindow& w)
    {
        QStringList rows;
        for (int i = 0; i < w.devices()->rowCount(); ++i) {
            QStandardItem* item = w.devices()->item(i);
            QString row = item->text() + " >";
            for (int c = 0; c < item->rowCount(); ++c)
                row += " " + item->child(c)->text();
            rows << row;
        }
        return rows;
    }
    static bool Loaded() { return TokenSession::instance().api() != nullptr; }
    // The monitor is back in its wait and the window has handled every event
    // it announced (each event is announced before the next wait starts).
    void Settle()
    {
        ASSERT_TRUE(WaitFor([&] { return fake().Stats().waiting == 1; }));
        QTest::qWait(50);
    }
};

TEST_F(DeviceList, ATokenPresentAtStartIsShownWithoutABalloon)
{
    fake().Do("add HV SLOT 1|Alice|SN1|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    EXPECT_EQ(Rows(w), QStringList{"HV SLOT 1 (SN1) > Data Manger"});
    EXPECT_TRUE(w.trayWanted());
    EXPECT_TRUE(w.lastBalloonText().isEmpty());
    EXPECT_FALSE(w.isVisible());
    EXPECT_STREQ(w.applicationName(), "ZRAPP");
}

// The library's report of a token present at its start may be the last
// event when the window first looks: that token did not arrive.
TEST_F(DeviceList, TheFirstLookFindsNoArrivalWhateverEventCameLast)
{
    fake().Do("add HV SLOT 1|Alice|SN1|Maker|1.0|ZRAPP|6|0");
    TokenSession::instance().setLastEvent(1);
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.lastBalloonText().isEmpty());
    EXPECT_TRUE(w.trayWanted());
}

// The real library reports the tokens it finds at its start as insertions
// after the manager's first look: an insertion that brings no new device
// raises nothing; a new one beside it does.
TEST_F(DeviceList, AnInsertionOfAListedDeviceRaisesNothing)
{
    fake().Do("add HV SLOT 1|Alice|SN1|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    // The rescan after the event connects the device again.
    const uint32_t connects = fake().Stats().connects;
    fake().Do("plug HV SLOT 1|Alice|SN1|Maker|1.0|ZRAPP|6|0");
    ASSERT_TRUE(WaitFor([&] { return fake().Stats().connects > connects; }));
    Settle();
    EXPECT_EQ(Rows(w), QStringList{"HV SLOT 1 (SN1) > Data Manger"});
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.lastBalloonText().isEmpty());
    EXPECT_TRUE(w.trayWanted());

    fake().Do("plug HV SLOT 2|Bob|SN2|Maker|1.0|ZRAPP|6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    Settle();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.lastBalloonText(), "USB-Keylet inserted");
}

TEST_F(DeviceList, InsertionsAndRemovalsRebuildTheTree)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor(Loaded));
    Settle();
    EXPECT_EQ(w.devices()->rowCount(), 0);
    EXPECT_FALSE(w.trayWanted());

    // Two names that differ only in length, one token with an application.
    fake().Do("plug HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    EXPECT_EQ(w.lastBalloonText(), "USB-Keylet inserted");
    EXPECT_EQ(w.lastBalloonTitle(), QString::fromUtf8(ProductTitle));
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.trayWanted());

    fake().Do("plug HV SLOT 10|B|SN10|Maker|1.0||6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    Settle();
    EXPECT_EQ(Rows(w),
              (QStringList{"HV SLOT 1 (SN1) > Data Manger", "HV SLOT 10 (SN10) > Empty Device"}));
    EXPECT_EQ(w.devices()->headerData(0, Qt::Horizontal).toString(), "DevList");

    w.hide();
    fake().Do("unplug HV SLOT 1");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    EXPECT_EQ(Rows(w), QStringList{"HV SLOT 10 (SN10) > Empty Device"});
    EXPECT_EQ(w.lastBalloonText(), "USB-Keylet removed");
    EXPECT_FALSE(w.isVisible()) << "a removal does not raise the window";

    w.show();
    fake().Do("unplug HV SLOT 10");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return !w.isVisible(); }));
    EXPECT_FALSE(w.trayWanted());
}

TEST_F(DeviceList, TheRemovalNoticeShowsBeforeTheIconHides)
{
    MainWindow w;
    ASSERT_TRUE(WaitFor(Loaded));
    Settle();
    fake().Do("plug HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    EXPECT_TRUE(w.tray()->isVisible());

    // An open row stays open, its application row in sight, when another
    // token comes or goes.
    QTreeView* tree = w.form()->treeView_Dev;
    tree->expand(w.devices()->index(0, 0));
    for (const char* event : {"plug HV SLOT 2|B|SN2|Maker|1.0|ZRAPP|6|0", "unplug HV SLOT 2"}) {
        SCOPED_TRACE(event);
        const int rows = w.devices()->rowCount();
        fake().Do(event);
        ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() != rows; }));
        Settle();
        EXPECT_TRUE(tree->isExpanded(w.devices()->index(0, 0)));
        EXPECT_EQ(w.devices()->item(0)->child(0)->text(), "Data Manger");
    }

    // The last token leaves: the notice shows on the icon, which hides after it.
    fake().Do("unplug HV SLOT 1");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 0; }));
    EXPECT_EQ(w.lastBalloonText(), "USB-Keylet removed");
    EXPECT_FALSE(w.trayWanted());
    EXPECT_TRUE(w.tray()->isVisible()) << "the icon went with its notice unseen";
    EXPECT_TRUE(WaitFor([&] { return !w.tray()->isVisible(); }, MainWindow::kEventBalloonMs + 2000));

    // A token back before the icon hid keeps it.
    fake().Do("plug HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    fake().Do("unplug HV SLOT 1");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 0; }));
    fake().Do("plug HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    EXPECT_TRUE(w.trayWanted());
    EXPECT_FALSE(WaitFor([&] { return !w.tray()->isVisible(); }, MainWindow::kEventBalloonMs + 500))
        << "a hide meant for the removal came after the token was back";
}

TEST_F(DeviceList, WithoutATrayTheWindowStaysInSight)
{
    // No tray to find a hidden window in: the last token's removal leaves it
    // shown, and its close ends the program instead of hiding it.
    struct NoTray {
        NoTray()
        {
            MainWindow::setTrayProbe([] { return false; });
        }
        ~NoTray()
        {
            MainWindow::setTrayProbe([] { return true; });
        }
    } noTray;
    fake().Do("add HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    w.show();
    fake().Do("unplug HV SLOT 1");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 0; }));
    Settle();
    EXPECT_TRUE(w.isVisible());
}

// The PRETTY_NAME of os-release, read here on its own.
std::string OsName()
{
    std::ifstream in("/etc/os-release");
    std::string line, name;
    while (std::getline(in, line))
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            name.clear();
            for (char c : line.substr(12))
                if (c != '"')
                    name += c;
        }
    return name;
}

struct InfoCase {
    const char* device;
    std::vector<std::string> values;  // rows 0 to 5
    bool pinButtons;
};

TEST_F(DeviceList, ChoosingADeviceFillsItsInformation)
{
    const std::string label32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    const std::string serial32 = "0123456789ABCDEF0123456789ABCDEF";
    fake().Do("add HV SLOT 1|" + label32 + "|" + serial32 + "|Quenor Technology|2.7|ZRAPP|0|1");
    fake().Do("add HV SLOT 2|Bob|SN2|Maker|1.3|ZRAPP|5|0");
    fake().Do("add HV SLOT 3|Carol|SN3|Maker|3.0||5|0");
    const InfoCase cases[] = {
        // A locked PIN: Verify and Change PIN could only say so again.
        {"HV SLOT 1", {label32, serial32, "Quenor Technology", "2.7", "0(Locked)", "YES"}, false},
        {"HV SLOT 2", {"Bob", "SN2", "Maker", "1.3", "5", "NO"}, true},
        {"HV SLOT 3", {"Carol", "SN3", "Maker", "3.0", "  ", "  "}, false},
    };
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 3; }));
    const char* captions[] = {"Label",
                              "SerialNumber",
                              "Manufacturer",
                              "HWVersion",
                              "USERPIN RemainRetryCount",
                              "USERPIN DefaultPIN",
                              "OS Version"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].device);
        w.Dev_App_selected(w.devices()->index(i, 0));
        EXPECT_EQ(w.form()->tabWidget->currentIndex(), MainWindow::kPageKey);
        EXPECT_EQ(w.form()->tabWidget_2->currentIndex(), MainWindow::kKeyPageInfo);
        ASSERT_EQ(w.information()->rowCount(), 7);
        for (int r = 0; r < 7; ++r)
            EXPECT_EQ(w.information()->item(r, 0)->text(), captions[r]);
        for (int r = 0; r < 6; ++r)
            EXPECT_EQ(w.information()->item(r, 1)->text().toStdString(),
                      cases[i].values[static_cast<size_t>(r)])
                << "row " << r;
        EXPECT_EQ(w.information()->item(6, 1)->text().toStdString(), OsName());
        EXPECT_TRUE(w.form()->btn_ChangeLabel->isEnabled());
        EXPECT_EQ(w.form()->btn_VerifyPIN->isEnabled(), cases[i].pinButtons);
        EXPECT_EQ(w.form()->btn_ChangePIN->isEnabled(), cases[i].pinButtons);
        EXPECT_TRUE(w.form()->label_bottom->text().endsWith(
            QString::fromUtf8("SN：") + QString::fromStdString(cases[i].values[1])));
        EXPECT_TRUE(w.form()->label_bottom->text().startsWith(
            QString::fromUtf8("科维恩达       当前设备：")));
    }
}

TEST_F(DeviceList, ScansAndClicksLeaveOneConnection)
{
    fake().Do("add HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    fake().Do("add HV SLOT 2|B|SN2|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    for (int i = 0; i < 5; ++i) {
        w.slotEventChange();
        w.chooseDev("HV SLOT 1");
        w.chooseDev("HV SLOT 2");
    }
    const FakeSkfStats s = fake().Stats();
    EXPECT_EQ(s.openConnections, 1u);
    EXPECT_EQ(s.connects, s.disconnects + 1);
    EXPECT_EQ(s.staleHandleCalls, 0u);
}

TEST_F(DeviceList, AChosenNameMustMatchWhole)
{
    fake().Do("add HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    w.chooseDev("HV SLOT 1");
    const QString status = w.form()->label_bottom->text();
    ASSERT_TRUE(status.endsWith("SN1"));
    const uint32_t connects = fake().Stats().connects;
    // "HV SLOT 1" is listed; "HV SLOT 10" is not, and is not that device:
    // nothing is connected and the page stays as it was.
    w.chooseDev("HV SLOT 10");
    EXPECT_EQ(fake().Stats().connects, connects);
    EXPECT_EQ(w.form()->label_bottom->text(), status);
    EXPECT_EQ(w.information()->item(1, 1)->text(), "SN1");
}

// Two tokens of one kind carry the same label: the list tells them apart by
// serial number, and the label and serial number are at hand on the row.
TEST_F(DeviceList, TokensOfOneKindAreToldApart)
{
    fake().Do("add HV SLOT 1|Carvellon Token|2021000001|Maker|1.0|ZRAPP|6|0");
    fake().Do("add HV SLOT 2|Carvellon Token|2021000002|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    // Each row: the name, and the serial number (cut in its middle where
    // the tree is too narrow for it).
    const QStringList rows = Rows(w);
    ASSERT_EQ(rows.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(rows[i].startsWith(QString("HV SLOT %1 (202").arg(i + 1)))
            << rows[i].toStdString();
        EXPECT_TRUE(rows[i].endsWith(QString("%1) > Data Manger").arg(i + 1)))
            << rows[i].toStdString();
    }
    EXPECT_EQ(w.devices()->item(1)->toolTip(), "Label: Carvellon Token\nSerialNumber: 2021000002");
    EXPECT_EQ(w.devices()->item(1)->child(0)->toolTip(), w.devices()->item(1)->toolTip());
    // A click on the row chooses the device by its library name.
    w.Dev_App_selected(w.devices()->index(1, 0));
    EXPECT_EQ(w.pageDevice(), "HV SLOT 2");
    EXPECT_EQ(w.information()->item(1, 1)->text(), "2021000002");
}

// Tokens of the two families whose serial numbers end alike: each row, as
// the 200-pixel tree shows it, keeps its device's name and both ends of its
// serial number.
TEST_F(DeviceList, RowsCutToTheTreeStayDistinct)
{
    fake().Do("add HV SLOT 1|Carvellon Token|1500000000000001|Maker|1.0|ZRAPP|6|0");
    fake().Do("add HV SLOT 2|Carvellon Token|3500000000000001|Maker|1.0|ZRAPP|6|0");
    MainWindow w;
    w.show();
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    QTreeView* tree = w.form()->treeView_Dev;
    QApplication::processEvents();
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    QStringList shown;
    for (int i = 0; i < 2; ++i) {
        const QModelIndex row = w.devices()->index(i, 0);
        // What the view draws: the row's text elided to its text rectangle.
        const QString text = QFontMetrics(tree->font())
                                 .elidedText(row.data().toString(), tree->textElideMode(),
                                             tree->visualRect(row).width() - 2 * margin);
        const QString name = QString("HV SLOT %1 (%2").arg(i + 1).arg(i ? "35" : "15");
        EXPECT_TRUE(text.startsWith(name)) << text.toStdString();
        EXPECT_TRUE(text.endsWith("001)")) << text.toStdString();
        shown << text;
    }
    EXPECT_NE(shown[0], shown[1]);
}

// Another token coming or going leaves the page, its half-typed form and its
// connection as they were; the removal of the page's own token ends the page.
TEST_F(DeviceList, OnlyThePagesOwnTokenLeavingLeavesThePage)
{
    fake().Do("add HV SLOT 1|Carvellon Token|2021000001|Maker|1.0|ZRAPP|6|0|Pin1Pin1");
    fake().Do("add HV SLOT 2|Carvellon Token|2021000002|Maker|1.0|ZRAPP|6|0|Pin2Pin2");
    MainWindow w;
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    Settle();
    Ui_MainWindow* ui = w.form();
    w.Dev_App_selected(w.devices()->index(0, 0));
    ui->btn_ChangePIN->click();
    ui->OldPIN_Edit->setText("Pin1Pin1");
    ui->NewPIN_Edit->setText("half");
    const uint32_t connects = fake().Stats().connects;
    const uint32_t disconnects = fake().Stats().disconnects;

    struct Step {
        const char* command;
        int rows;
    } steps[] = {{"plug HV SLOT 3|Carvellon Token|2021000003|Maker|1.0|ZRAPP|6|0", 3},
                 {"unplug HV SLOT 2", 2}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        fake().Do(step.command);
        ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == step.rows; }));
        Settle();
        EXPECT_EQ(ui->tabWidget->currentIndex(), MainWindow::kPageKey);
        EXPECT_EQ(ui->tabWidget_2->currentIndex(), MainWindow::kKeyPageChangePin);
        EXPECT_EQ(ui->OldPIN_Edit->text(), "Pin1Pin1");
        EXPECT_EQ(ui->NewPIN_Edit->text(), "half");
        EXPECT_TRUE(ui->btn_ChangePIN->isEnabled());
        EXPECT_TRUE(ui->label_bottom->text().endsWith("2021000001"));
        EXPECT_EQ(ui->treeView_Dev->currentIndex().data(MainWindow::kDeviceNameRole).toString(),
                  "HV SLOT 1");
    }
    // The scans opened and closed connections of their own; the page's stayed
    // open, and its calls still reach the page's token.
    const FakeSkfStats s = fake().Stats();
    EXPECT_EQ(s.connects - connects, s.disconnects - disconnects);
    EXPECT_EQ(s.openConnections, 1u);
    ULONG retries = 0;
    EXPECT_EQ(TokenSession::instance().verifyPIN(USER_TYPE, "Pin1Pin1", &retries), SAR_OK);

    fake().Do("unplug HV SLOT 1");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    Settle();
    EXPECT_EQ(ui->tabWidget_2->currentIndex(), MainWindow::kKeyPageMain);
    EXPECT_FALSE(ui->btn_ChangePIN->isEnabled());
    EXPECT_FALSE(ui->btn_VerifyPIN->isEnabled());
    EXPECT_EQ(ui->label_bottom->text(), "");
    EXPECT_EQ(w.pageDevice(), "");
}

TEST(OsName, PrettyNameOfAnOsReleaseFile)
{
    struct Case {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=first\nPRETTY_NAME=\"second\"\n", "second"},
        {"NAME=x\nID=y\n", ""},
        {"PRETTY_NAME=no line feed", "no line feed"},
    };
    for (const Case& c : cases) {
        const char* path = "/tmp/os-release-test";
        std::ofstream(path) << c.content;
        char text[128] = {};
        EXPECT_STREQ(readOsPrettyName(text, path), c.expected) << c.content;
    }
    char text[128] = {};
    EXPECT_STREQ(readOsPrettyName(text, "/tmp/no-such-os-release"), "");
}

}  // namespace
