// The manager's texts in each language: LANG picks the language, the captions,
// tray menu, balloons, tree items and information captions come from the
// manager's own language files, and the built-in texts stand in for a missing
// file (English, with the tray menu in Chinese). The language files are read
// here on their own as the oracle.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStandardItemModel>

#include <cctype>
#include <cstdlib>
#include <string>

#include "cmonitor.h"
#include "mainwindow.h"
#include "manager_test_support.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::Expected;
using manager_test::Fake;
using manager_test::InstallLanguages;
using manager_test::SourceStrings;
using manager_test::WaitFor;

namespace {

TEST(Language, LangPicksTheLanguageId)
{
    struct Case {
        const char* lang;  // null: unset
        int id;
    };
    const Case cases[] = {
        {"zh_CN.UTF-8", 2052}, {"zh_cn.gbk", 2052},   {"zh_TW.Big5", 1028},
        {"zh_tw.UTF-8", 1028}, {"zh_CN", 1033},       {"ZH_CN.UTF-8", 1033},
        {"zh_HK.UTF-8", 1033}, {"en_US.UTF-8", 1033}, {"", 1033},
        {"C", 1033},           {nullptr, 1033},
    };
    for (const Case& c : cases) {
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(managerLangIdFromEnv(), c.id) << (c.lang ? c.lang : "(unset)");
    }
}

TEST(Language, EveryFileCarriesEveryIdTheOthersHave)
{
    const auto zhCN = SourceStrings(2052), zhTW = SourceStrings(1028), en = SourceStrings(1033);
    ASSERT_GT(zhCN.size(), 90u);
    for (const auto& file : {zhTW, en}) {
        ASSERT_EQ(file.size(), zhCN.size());
        for (const auto& entry : zhCN)
            EXPECT_EQ(file.count(entry.first), 1u) << entry.first;
    }
    // Only the texts that fill in numbers carry "%d", as many as they get
    // (the label's counter: the count and the limit), and only those that
    // name things "%1" (and "%2") once each; no text has any other "%" that
    // could be taken for a format.
    const std::map<unsigned long, size_t> numbers = {{30040, 1}, {30028, 1}, {32060, 2}};
    const std::map<unsigned long, int> names = {{32068, 1}, {32069, 1}, {32070, 1}, {32071, 2},
                                                {32072, 1}, {32077, 1}, {32080, 1}};
    for (const auto& file : {zhCN, zhTW, en})
        for (const auto& entry : file) {
            std::string t = entry.second;
            const auto named = names.find(entry.first);
            for (int n = 1; named != names.end() && n <= named->second; ++n) {
                const std::string marker = "%" + std::to_string(n);
                const size_t at = t.find(marker);
                ASSERT_NE(at, std::string::npos) << entry.first << " " << t;
                t.erase(at, marker.size());
                EXPECT_EQ(t.find(marker), std::string::npos) << entry.first << " " << t;
            }
            const auto wanted = numbers.find(entry.first);
            size_t at = 0;
            for (size_t n = 0; n < (wanted == numbers.end() ? 0 : wanted->second); ++n) {
                at = t.find("%d", at);
                ASSERT_NE(at, std::string::npos) << entry.first << " " << t;
                at += 2;
            }
            EXPECT_EQ(t.find('%', at), std::string::npos) << entry.first << " " << t;
        }
}

// The PIN goes to the token as typed and is compared exactly.
bool ClaimsAnyCase(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* claim :
         {"case-sensitive", "case sensitive", "insensitive", "any case", "大小写", "大小寫"})
        if (lower.find(claim) != std::string::npos)
            return true;
    return false;
}

TEST(Language, NoTextSaysThePinIgnoresCase)
{
    for (int id : {2052, 1028, 1033}) {
        const auto strings = SourceStrings(id);
        ASSERT_GT(strings.size(), 90u);
        for (const auto& entry : strings)
            EXPECT_FALSE(ClaimsAnyCase(entry.second)) << id << " " << entry.first;
    }
    // The window's texts in every language, built-in ones too: Texts below.
}

TEST(Language, CountsReadRightForOne)
{
    // English has no "1 characters": the counts stand after a colon. The
    // label's counter counts bytes and says so.
    const auto en = SourceStrings(1033);
    for (unsigned long id : {30028ul, 30040ul, 32060ul}) {
        std::string one = en.at(id);
        one.replace(one.find("%d"), 2, "1");
        for (const char* wrong : {"1 characters", "1 tries", "1 bytes"})
            EXPECT_EQ(one.find(wrong), std::string::npos) << id << " " << one;
    }
    EXPECT_NE(en.at(32060).find("Bytes"), std::string::npos);
    EXPECT_NE(SourceStrings(2052).at(32060).find("字节"), std::string::npos);
    EXPECT_NE(SourceStrings(1028).at(32060).find("位元組"), std::string::npos);
}

struct LanguageCase {
    const char* lang;
    std::vector<int> files;  // installed language files
    int source;              // the file whose texts show; 0 for the built-in texts
};

class Texts : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(Texts, WindowTrayAndEventTexts)
{
    const LanguageCase& c = GetParam();
    App();
    setenv("LANG", c.lang, 1);
    InstallLanguages(c.files);
    Fake& fake = Fake::At();
    ASSERT_NE(fake.control, nullptr);
    fake.reset();
    TokenSession::instance().setLastEvent(0);

    MainWindow w;
    const int s = c.source;
    Ui_MainWindow* ui = w.form();
    // The product's name in the holder's language: title, about page and tray.
    const QString product = Expected(s, 32079, ProductTitle);
    EXPECT_EQ(w.windowTitle(), product);
    EXPECT_EQ(ui->label_about->text(), product);
    EXPECT_EQ(ui->label->text(), QString::fromUtf8("科维恩达"));
    EXPECT_EQ(w.tray()->toolTip(), product);

    struct Caption {
        QString shown;
        unsigned long id;
        const char* builtIn;
    };
    const Caption captions[] = {
        {w.devices()->headerData(0, Qt::Horizontal).toString(), 30002, "DevList"},
        {ui->lab_changePIN_2->text(), 32004, "Change User PIN"},
        {ui->lab_oldPIN->text(), 32005, "Old User PIN"},
        {ui->lab_newPIN->text(), 32006, "New User PIN"},
        {ui->lab_confirmPIN->text(), 32007, "Confirm User PIN"},
        {ui->lab_changlabel_3->text(), 32009, "USB Info"},
        {ui->lab_changlabel_4->text(), 32010, "Change Label"},
        {ui->lab_newlabel->text(), 32011, "New Label"},
        {ui->lab_PIN->text(), 32012, "User PIN"},
        {ui->lab_VerifyPIN_2->text(), 32013, "Verify User PIN"},
        {ui->lab_cert_2->text(), 30001, "Data Manager"},
        {ui->btn_ChangeLabel->text(), 32030, "Change Label"},
        {ui->btn_ChangePIN->text(), 32031, "Change PIN"},
        {ui->btn_VerifyPIN->text(), 32032, "Verify PIN"},
        {ui->btn_ViewCert->text(), 32033, "View"},
        {ui->btn_ExpCert->text(), 32034, "Export"},
        {ui->btn_DelCtn->text(), 32035, "Delete"},
        {ui->btn_ChangeLab_OK->text(), 30030, "OK"},
        {ui->btn_VerifyPIN_OK->text(), 30030, "OK"},
        {ui->btn_ChangPIN_OK->text(), 30030, "OK"},
    };
    for (const Caption& cap : captions)
        EXPECT_EQ(cap.shown, Expected(s, cap.id, cap.builtIn)) << cap.id;
    // Qt's own dialogs (the export's file chooser) speak the same language.
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    if (w.languageId() == 1033)
        EXPECT_EQ(cancel, "Cancel");
    else
        EXPECT_EQ(cancel, QString::fromUtf8("取消"));  // both Chinese catalogues
    // Export and Delete are greyed until the PIN is verified, and say so.
    for (QPushButton* b : {ui->btn_ExpCert, ui->btn_DelCtn})
        EXPECT_EQ(b->toolTip(), Expected(s, 32059, "Verify the PIN first"));
    // Every caption and tooltip: none says the PIN ignores case.
    int texts = 0;
    for (QWidget* widget : w.findChildren<QWidget*>()) {
        QString text = widget->toolTip();
        if (QLabel* label = qobject_cast<QLabel*>(widget))
            text += label->text();
        else if (QAbstractButton* button = qobject_cast<QAbstractButton*>(widget))
            text += button->text();
        texts += !text.isEmpty();
        EXPECT_FALSE(ClaimsAnyCase(text.toStdString())) << widget->objectName().toStdString();
    }
    EXPECT_GT(texts, 20);

    // The tray menu: show, a separator, exit; built-in texts in Chinese.
    ASSERT_EQ(w.tray()->contextMenu(), w.menu());
    const QList<QAction*> entries = w.menu()->actions();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0]->text(), Expected(s, 32047, "显示主界面"));
    EXPECT_TRUE(entries[1]->isSeparator());
    EXPECT_EQ(entries[2]->text(), Expected(s, 32048, "退出"));
    w.on_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
    EXPECT_EQ(w.lastBalloonTitle(), Expected(s, 32046, "Title"));
    EXPECT_EQ(w.lastBalloonText(), product);

    // Texts fetched later come from the same file. Each event is sent once
    // the monitor waits again and the window has handled the one before.
    const auto settle = [&] {
        ASSERT_TRUE(WaitFor([&] { return fake.Stats().waiting == 1; }));
        QTest::qWait(50);
    };
    settle();
    fake.Do("plug HV SLOT 1|A|SN1|Maker|1.0|ZRAPP|0|1");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    settle();
    EXPECT_EQ(w.lastBalloonText(), Expected(s, 32052, "USB-Keylet inserted"));
    EXPECT_EQ(w.devices()->item(0)->child(0)->text(), Expected(s, 30001, "Data Manger"));
    w.chooseDev("HV SLOT 1");
    const unsigned long infoIds[] = {30003, 30004, 30005, 30006, 30013, 30014, 32058};
    const char* infoBuiltIn[] = {"Label",
                                 "SerialNumber",
                                 "Manufacturer",
                                 "HWVersion",
                                 "USERPIN RemainRetryCount",
                                 "USERPIN DefaultPIN",
                                 "OS Version"};
    for (int r = 0; r < 7; ++r)
        EXPECT_EQ(w.information()->item(r, 0)->text(), Expected(s, infoIds[r], infoBuiltIn[r]))
            << r;
    EXPECT_EQ(w.information()->item(4, 1)->text(), Expected(s, 30015, "0(Locked)"));
    EXPECT_EQ(w.information()->item(5, 1)->text(), Expected(s, 30016, "YES"));
    fake.Do("plug HV SLOT 2|B|SN2|Maker|1.0||6|0");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 2; }));
    settle();
    EXPECT_EQ(w.devices()->item(1)->child(0)->text(), Expected(s, 30000, "Empty Device"));
    fake.Do("unplug HV SLOT 2");
    ASSERT_TRUE(WaitFor([&] { return w.devices()->rowCount() == 1; }));
    settle();
    EXPECT_EQ(w.lastBalloonText(), Expected(s, 32053, "USB-Keylet removed"));

    // The container tree and the counters.
    fake.Do("container R|1|1024|2048");
    fake.Do("container E|2|128|256");
    const uint8_t notDer[] = {0x30, 0x00};
    fake.setContainerCertificate("R", 1, notDer, sizeof notDer);
    w.chooseApp("HV SLOT 1");
    QStandardItemModel* tree = w.certificates();
    ASSERT_EQ(tree->rowCount(), 2);
    EXPECT_EQ(tree->item(0)->text(), "R" + Expected(s, 70001, "(container)"));
    EXPECT_EQ(tree->item(0)->child(0)->text(), Expected(s, 30019, "Sign(RSA1024)"));
    EXPECT_EQ(tree->item(0)->child(0)->child(0)->text(), Expected(s, 70000, "Certificate"));
    EXPECT_EQ(tree->item(0)->child(0)->child(1)->text(), Expected(s, 30020, "Public key"));
    EXPECT_EQ(tree->item(0)->child(0)->child(2)->text(), Expected(s, 30021, "Private key"));
    EXPECT_EQ(tree->item(0)->child(1)->text(), Expected(s, 30022, "Encrypt&Decrypt(RSA2048)"));
    EXPECT_EQ(tree->item(1)->child(0)->text(), Expected(s, 30025, "Sign(ECC128)"));
    EXPECT_EQ(tree->item(1)->child(1)->text(), Expected(s, 30026, "Encrypt&Decrypt(ECC256)"));
    ui->NewLabelEdit->setText("abc");
    // The count, then the limit.
    QString counter = Expected(s, 32060, "Bytes entered: %d (max. %d)");
    counter.replace(counter.indexOf("%d"), 2, "3");
    counter.replace(counter.indexOf("%d"), 2, "31");
    EXPECT_EQ(ui->lab_nameCheck_1->text(), counter);
}

// A process keeps one language; the cases run in this order because a
// missing file makes the class fall back to English once and for good.
const LanguageCase kLanguageCases[] = {
    {"zh_CN.UTF-8", {2052, 1028, 1033}, 2052},
    {"zh_TW.UTF-8", {2052, 1028, 1033}, 1028},
    {"en_US.UTF-8", {2052, 1028, 1033}, 1033},
    {"zh_CN.UTF-8", {1033}, 1033},
    {"en_US.UTF-8", {}, 0},
};

std::string CaseName(const ::testing::TestParamInfo<LanguageCase>& info)
{
    static const char* const names[] = {"SimplifiedChinese", "TraditionalChinese", "English",
                                        "ChineseWithOnlyTheEnglishFile", "NoFileAtAll"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Languages, Texts, ::testing::ValuesIn(kLanguageCases), CaseName);

TEST(Tray, ClicksAndClosing)
{
    App();
    Fake::At().reset();
    // With its file: a missing one would make the class settle on the
    // built-in texts for the rest of the process.
    setenv("LANG", "en_US.UTF-8", 1);
    InstallLanguages({1033});
    MainWindow w;
    w.on_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(w.isVisible()) << "a single click shows a balloon only";
    w.on_activatedSysTrayIcon(QSystemTrayIcon::Context);
    EXPECT_FALSE(w.isVisible());
    w.on_activatedSysTrayIcon(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(w.isVisible());
    // Closing hides the window; the program stays in the tray.
    EXPECT_FALSE(w.close()) << "the close is refused";
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.deviceMonitor()->isFinished());
    w.btn_Logo();
    EXPECT_EQ(w.form()->tabWidget->currentIndex(), MainWindow::kPageAbout);
}

}  // namespace
