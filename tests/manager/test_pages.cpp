// The label and PIN pages against the fake library: the weak-PIN tests, the
// live counters and OK buttons, each OK action's outcomes and messages, and
// the bytes that reach the library for labels and PINs.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "mainwindow.h"
#include "manager_test_support.h"
#include "pin_rules.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::BoxAnswerer;
using manager_test::Fake;
using manager_test::WaitFor;

namespace {

// ---- the PIN tests on their own ------------------------------------------

struct WeaknessCase {
    const char* pin;
    int verdict;
};

TEST(PinRules, WeaknessVerdicts)
{
    const WeaknessCase cases[] = {
        {"123456", kPinConsecutiveRun},
        {"654321", kPinConsecutiveRun},
        {"abcdef", kPinConsecutiveRun},
        {"89:;<=", kPinConsecutiveRun},  // digits running on into punctuation
        {"112233", kPinDoubledPairs},
        {"777777", kPinDoubledPairs},  // doubled pairs win
        {"121212", kPinAtMostTwoDistinct},
        {"111222", kPinAtMostTwoDistinct},
        {"AaAaAa", kPinAtMostTwoDistinct},
        {"391746", kPinAcceptable},
        {"Abc123", kPinAcceptable},  // 'A' is no step below 'b'
        {"Aa1Aa1", kPinAcceptable},
        {"1a2b3c4", kPinAcceptable},
        {"1122334", kPinAcceptable},  // odd length: never doubled pairs
        {"a", kPinConsecutiveRun},    // a single byte is a run of one
    };
    for (const WeaknessCase& c : cases)
        EXPECT_EQ(checkPinWeakness(c.pin, strlen(c.pin)), c.verdict) << c.pin;
}

TEST(PinRules, TheThreeTestsAlone)
{
    EXPECT_TRUE(isConsecutiveRun("xyz{|}", 6));  // letters into punctuation
    EXPECT_FALSE(isConsecutiveRun("123457", 6));
    EXPECT_FALSE(isConsecutiveRun("123321", 6));  // up then down is no run
    EXPECT_TRUE(isDoubledPairs("aabb", 4));
    EXPECT_FALSE(isDoubledPairs("aab", 3));
    EXPECT_FALSE(isDoubledPairs("abab", 4));
    EXPECT_TRUE(hasAtMostTwoDistinct("abab", 4));
    EXPECT_FALSE(hasAtMostTwoDistinct("abca", 4));
    // Signed characters: a byte above 0x7F steps to the next as a negative code.
    EXPECT_TRUE(isConsecutiveRun("\xFE\xFF\x00", 3));
}

TEST(PinRules, CharacterClassesAndTheBytesSent)
{
    struct Case {
        const char* pin;
        int classes;
    } cases[] = {{"abcdef", 1}, {"Abcdef", 2}, {"ABC123", 2},
                 {"abc!@#", 2}, {"aB3!", 4},   {"a b c ", 1},  // a space belongs to no class
                 {"`{|}~[", 1}, {"/:@[`{", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(pinCharacterClasses(c.pin, strlen(c.pin)), c.classes) << c.pin;

    std::string bytes;
    ASSERT_TRUE(pinBytes(" Zx9!~", &bytes));
    EXPECT_EQ(bytes, " Zx9!~");
    // Outside printable ASCII nothing is sent: Latin-1 and UTF-8 would differ.
    for (const char* refused : {"Pässw0rd", "密码123456", "tab\there", "del\x7f"}) {
        bytes = "unchanged";
        EXPECT_FALSE(pinBytes(QString::fromUtf8(refused), &bytes)) << refused;
        EXPECT_EQ(bytes, "unchanged");
    }
}

// ---- the pages -------------------------------------------------------------

const char kDevice[] = "HV SLOT 1";
const char kPin[] = "Qw7#er";

// Built-in texts of the messages, as the message table has them.
const char kPinChangeUnsure[] =
    "Change PIN: USB-Keylet did not confirm the change: the password may have been changed. Try "
    "the new password first, and the old one if it is refused";
const char kChanged[] = "Change PIN: Successfully change the USB-Keylet password";
const char kNotChanged[] =
    "Change PIN: USB-Keylet password was not changed: the old password still holds";
const char kLabelChangeUnsure[] =
    "Change Label: USB-Keylet did not confirm the change: the device label may have been changed";
std::string Box(const char* title, const char* text) { return std::string(title) + ": " + text; }

class Pages : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        boxes.reset(new BoxAnswerer);
        Fake& f = Fake::At();
        ASSERT_NE(f.control, nullptr) << "the fake library is not at the installed path";
        f.reset();
        TokenSession::instance().setLastEvent(0);
        f.Do(std::string("add ") + kDevice + "|Old label|SN1|Maker|1.0|ZRAPP|" +
             std::to_string(m_tries) + "|0|" + kPin);
        w.reset(new MainWindow);
        // The monitor's first scan after loading the library has run.
        ASSERT_TRUE(WaitFor([&] { return fake().Stats().waiting == 1; }));
        QTest::qWait(50);
        w->chooseDev(kDevice);
        ASSERT_TRUE(ui()->btn_VerifyPIN->isEnabled());
    }
    void TearDown() override
    {
        w.reset();
        boxes.reset();
    }

    Ui_MainWindow* ui() { return w->form(); }
    Fake& fake() { return Fake::At(); }
    uint32_t pinCalls() { return fake().Stats().pinCalls; }

    // Fills the change-PIN page and presses OK (or calls its slot when OK is off).
    void ChangePin(const QString& oldPin, const QString& newPin, const QString& confirm)
    {
        ui()->btn_ChangePIN->click();
        ui()->OldPIN_Edit->setText(oldPin);
        ui()->NewPIN_Edit->setText(newPin);
        ui()->ConfirmPIN_Edit->setText(confirm);
        if (ui()->btn_ChangPIN_OK->isEnabled())
            ui()->btn_ChangPIN_OK->click();
        else
            w->btn_changePIN_ok();
    }
    void VerifyPin(const QString& pin)
    {
        ui()->btn_VerifyPIN->click();
        ui()->VerifyPIN_Edit->setText(pin);
        if (ui()->btn_VerifyPIN_OK->isEnabled())
            ui()->btn_VerifyPIN_OK->click();
        else
            w->btn_verifyPIN_ok();
    }

    int m_tries = 6;
    std::unique_ptr<MainWindow> w;
    std::unique_ptr<BoxAnswerer> boxes;
};

TEST_F(Pages, NothingOnThePagesOverlaps)
{
    for (QWidget* page : {ui()->tab_changelab, ui()->tab_verifyPIN, ui()->tab_changePIN}) {
        SCOPED_TRACE(page->objectName().toStdString());
        const QList<QWidget*> widgets =
            page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_GE(widgets.size(), 6);
        for (int i = 0; i < widgets.size(); ++i)
            for (int j = i + 1; j < widgets.size(); ++j)
                EXPECT_FALSE(widgets[i]->geometry().intersects(widgets[j]->geometry()))
                    << widgets[i]->objectName().toStdString() << " and "
                    << widgets[j]->objectName().toStdString();
    }
    // Still inside the page.
    ui()->btn_ChangePIN->click();
    const QRect page = ui()->tab_changePIN->rect();
    EXPECT_TRUE(page.contains(ui()->btn_ChangPIN_OK->geometry())) << page.height();
}

TEST_F(Pages, TheKeyboardAlone)
{
    // Each page opens with the focus in its first field: typed keys land
    // there, Tab walks the fields to OK, and Enter in a field presses OK.
    w->show();
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(WaitFor([&] { return w->isActiveWindow(); }));
    const auto typeHere = [](const char* text) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClicks(focus, text);
    };
    const auto tabToNext = [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); };
    // After a message box the window manager gives the window back its activity.
    const auto back = [&] { QApplication::setActiveWindow(w.get()); };

    ui()->btn_ChangeLabel->click();
    typeHere("Key 02");
    EXPECT_EQ(ui()->NewLabelEdit->text(), "Key 02");
    tabToNext();
    EXPECT_EQ(QApplication::focusWidget(), ui()->btn_ChangeLab_OK);
    ui()->NewLabelEdit->setFocus();
    QTest::keyClick(ui()->NewLabelEdit, Qt::Key_Return);
    EXPECT_EQ(boxes->take(), "Change Label: Device label changed successfully");
    EXPECT_EQ(fake().Received("label"), "Key 02");

    ui()->btn_VerifyPIN->click();
    back();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // nothing typed: no OK
    EXPECT_EQ(boxes->take(), "");
    typeHere(kPin);
    EXPECT_EQ(ui()->VerifyPIN_Edit->text(), kPin);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");

    ui()->btn_ChangePIN->click();
    back();
    typeHere(kPin);
    tabToNext();
    typeHere("Zr#2026x");
    tabToNext();
    typeHere("Zr#2026x");
    EXPECT_EQ(ui()->OldPIN_Edit->text(), kPin);
    EXPECT_EQ(ui()->NewPIN_Edit->text(), "Zr#2026x");
    EXPECT_EQ(ui()->ConfirmPIN_Edit->text(), "Zr#2026x");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(boxes->take(), "Change PIN: Successfully change the USB-Keylet password");
}

// Each of the window's controls in the order Tab reaches them from start,
// until Tab comes back to start; empty when it never does.
QList<QWidget*> TabRound(QWidget* start)
{
    start->setFocus(Qt::TabFocusReason);
    QList<QWidget*> seen;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == start)
            return seen;
        seen << now;
    }
    return {};
}

// Tab from the device list to target, then Space on it.
void PressByTab(QWidget* list, QWidget* target)
{
    list->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), target) << target->objectName().toStdString();
    QTest::keyClick(target, Qt::Key_Space);
}

// Sends a key to the next message box where its focus is, as a holder's
// keyboard would; records its text.
class KeyOnBoxes {
public:
    explicit KeyOnBoxes(Qt::Key key) : m_key(key)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box || !box->isVisible() || box->objectName() != "myMessageBox")
                return;
            texts << box->findChild<QLabel*>("lab_msg")->text();
            QWidget* focus = box->focusWidget() ? box->focusWidget() : box;
            QTest::keyClick(focus, m_key);
        });
        m_timer.start();
    }
    QStringList texts;

private:
    Qt::Key m_key;
    QTimer m_timer;
};

TEST_F(Pages, EveryActionFromTheKeyboard)
{
    fake().Do("container C1|1|2048|2048");
    fake().Do("container C2|2|256|256");
    // A fresh window: no device chosen, the page buttons greyed. The old one
    // goes first: its monitor's cancel would end the new one's wait too.
    w.reset();
    w.reset(new MainWindow);
    ASSERT_TRUE(WaitFor([&] { return w->devices()->rowCount() == 1; }));
    w->show();
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(WaitFor([&] { return w->isActiveWindow(); }));
    const auto back = [&] { QApplication::setActiveWindow(w.get()); };
    QTreeView* list = ui()->treeView_Dev;
    ASSERT_FALSE(ui()->btn_VerifyPIN->isEnabled());

    // Down and Return open the device's page.
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageInfo);
    EXPECT_EQ(w->pageDevice(), kDevice);
    ASSERT_TRUE(ui()->btn_VerifyPIN->isEnabled());

    // Tab goes round every control in sight and comes back.
    const QList<QWidget*> round = TabRound(list);
    const QList<QWidget*> expected = {ui()->treeView_usbInfo, ui()->btn_ChangeLabel,
                                      ui()->btn_VerifyPIN,    ui()->btn_ChangePIN,
                                      ui()->btn_logo};
    EXPECT_EQ(round, expected);

    // Each button of the key page, reached by Tab and pressed with Space.
    PressByTab(list, ui()->btn_VerifyPIN);
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageVerify);
    QTest::keyClicks(QApplication::focusWidget(), kPin);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), ui()->btn_VerifyPIN_OK);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    back();

    PressByTab(list, ui()->btn_ChangeLabel);
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageLabel);
    QTest::keyClicks(QApplication::focusWidget(), "Key 02");
    EXPECT_EQ(TabRound(ui()->NewLabelEdit),
              (QList<QWidget*>{ui()->btn_ChangeLab_OK, ui()->btn_ChangeLabel, ui()->btn_VerifyPIN,
                               ui()->btn_ChangePIN, ui()->btn_logo, list}));
    PressByTab(list, ui()->btn_ChangeLab_OK);
    EXPECT_EQ(boxes->take(), "Change Label: Device label changed successfully");
    EXPECT_EQ(fake().Received("label"), "Key 02");
    back();

    PressByTab(list, ui()->btn_ChangePIN);
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageChangePin);
    for (const char* typed : {kPin, "Zr#2026x", "Zr#2026x"}) {
        QTest::keyClicks(QApplication::focusWidget(), typed);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(QApplication::focusWidget(), ui()->btn_ChangPIN_OK);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(boxes->take(), "Change PIN: Successfully change the USB-Keylet password");
    back();
    PressByTab(list, ui()->btn_VerifyPIN);
    QTest::keyClicks(QApplication::focusWidget(), "Zr#2026x");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    back();

    // The banner: the about page.
    PressByTab(list, ui()->btn_logo);
    EXPECT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageAbout);

    // Right opens the device's row, Down and Return its application: the
    // containers, whose buttons Tab reaches too.
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Right);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageCert);
    EXPECT_EQ(TabRound(list), (QList<QWidget*>{ui()->treeView, ui()->btn_ViewCert,
                                               ui()->btn_ExpCert, ui()->btn_DelCtn,
                                               ui()->btn_logo}));
    ui()->treeView->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ui()->treeView, Qt::Key_Down);
    QTest::keyClick(ui()->treeView, Qt::Key_Home);
    ASSERT_EQ(ui()->treeView->currentIndex(), w->certificates()->index(0, 0));
    EXPECT_EQ(w->certificates()->rowCount(), 2);

    // Delete, then Return or Space on the question: the container stays.
    boxes.reset();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Enter}) {
        KeyOnBoxes keys(key);
        PressByTab(list, ui()->btn_DelCtn);
        ASSERT_TRUE(WaitFor([&] { return !keys.texts.empty(); }));
        EXPECT_EQ(keys.texts.front(),
                  "The container C1 will be deleted with its keys. Do you want to continue?");
        EXPECT_EQ(fake().Received("delete"), "<none>") << key;
        EXPECT_EQ(w->certificates()->rowCount(), 2) << key;
        back();
    }
}

TEST_F(Pages, ALockedPinGreysWhatCannotSucceed)
{
    // The last try spent on the verify page, then on the change-PIN page:
    // Verify and Change PIN (and their OKs) go grey, Change Label stays.
    const struct {
        const char* name;
        std::function<void()> spendLastTry;
        const char* box;
    } cases[] = {
        {"verify", [&] { VerifyPin("Qw7#eR"); }, "Verify PIN: USB-Keylet password locked"},
        {"change", [&] { ChangePin("Qw7#eR", "Zr#2026x", "Zr#2026x"); },
         "Change PIN: USB-Keylet password locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().Do(std::string("add ") + kDevice + "|Old label|SN1|Maker|1.0|ZRAPP|1|0|" + kPin);
        w->chooseDev(kDevice);
        ASSERT_TRUE(ui()->btn_VerifyPIN->isEnabled());
        c.spendLastTry();
        EXPECT_EQ(boxes->take(), c.box);
        EXPECT_FALSE(ui()->btn_VerifyPIN->isEnabled());
        EXPECT_FALSE(ui()->btn_ChangePIN->isEnabled());
        EXPECT_TRUE(ui()->btn_ChangeLabel->isEnabled());
        // Typing on the page left open enables no OK either.
        ui()->VerifyPIN_Edit->setText(kPin);
        EXPECT_FALSE(ui()->btn_VerifyPIN_OK->isEnabled());
        for (QLineEdit* edit : {ui()->OldPIN_Edit, ui()->NewPIN_Edit, ui()->ConfirmPIN_Edit})
            edit->setText("Zr#2026x");
        EXPECT_FALSE(ui()->btn_ChangPIN_OK->isEnabled());
        // Chosen again, the token still says locked.
        w->chooseDev(kDevice);
        EXPECT_FALSE(ui()->btn_VerifyPIN->isEnabled());
    }
    // A device whose PIN has tries left has both again.
    fake().Do(std::string("add ") + kDevice + "|Old label|SN1|Maker|1.0|ZRAPP|6|0|" + kPin);
    w->chooseDev(kDevice);
    EXPECT_TRUE(ui()->btn_VerifyPIN->isEnabled());
    EXPECT_TRUE(ui()->btn_ChangePIN->isEnabled());
    ui()->VerifyPIN_Edit->setText(kPin);
    EXPECT_TRUE(ui()->btn_VerifyPIN_OK->isEnabled());
}

TEST_F(Pages, GreyedExportAndDeleteSayWhy)
{
    for (QPushButton* b : {ui()->btn_ExpCert, ui()->btn_DelCtn}) {
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->toolTip(), "Verify the PIN first");
    }
    VerifyPin(kPin);
    boxes->take();
    for (QPushButton* b : {ui()->btn_ExpCert, ui()->btn_DelCtn}) {
        EXPECT_TRUE(b->isEnabled());
        EXPECT_EQ(b->toolTip(), "");
    }
    ChangePin(kPin, "Zr#2026x", "Zr#2026x");
    boxes->take();
    for (QPushButton* b : {ui()->btn_ExpCert, ui()->btn_DelCtn}) {
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->toolTip(), "Verify the PIN first");
    }
}

TEST_F(Pages, LabelCounterAndOk)
{
    ui()->btn_ChangeLabel->click();
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageLabel);
    EXPECT_FALSE(ui()->btn_ChangeLab_OK->isEnabled());

    const QString ascii31(31, 'L');
    QTest::keyClicks(ui()->NewLabelEdit, ascii31 + "overflow");
    EXPECT_EQ(ui()->NewLabelEdit->text(), ascii31) << "the field holds 31 characters";
    EXPECT_EQ(ui()->lab_nameCheck_1->text(), "Bytes entered: 31 (max. 31)");
    EXPECT_TRUE(ui()->btn_ChangeLab_OK->isEnabled());

    // Eleven Chinese characters are 33 bytes: counted in bytes, OK off.
    ui()->NewLabelEdit->setText(QString::fromUtf8("张三的工作证书钥匙一号"));
    EXPECT_EQ(ui()->lab_nameCheck_1->text(), "Bytes entered: 33 (max. 31)");
    EXPECT_FALSE(ui()->btn_ChangeLab_OK->isEnabled());
    ui()->NewLabelEdit->clear();
    EXPECT_EQ(ui()->lab_nameCheck_1->text(), "");
    EXPECT_FALSE(ui()->btn_ChangeLab_OK->isEnabled());
}

TEST_F(Pages, LabelChangedAndTooLong)
{
    ui()->btn_ChangeLabel->click();
    const std::string label = std::string(u8"张三 Key ") + std::string(20, 'x');  // 31 bytes
    ASSERT_EQ(label.size(), 31u);
    ui()->NewLabelEdit->setText(QString::fromStdString(label));
    ui()->btn_ChangeLab_OK->click();
    EXPECT_EQ(boxes->take(), Box("Change Label", "Device label changed successfully"));
    EXPECT_EQ(fake().Received("label"), label);
    EXPECT_EQ(ui()->NewLabelEdit->text(), "");
    // Read back through the library.
    w->chooseDev(kDevice);
    EXPECT_EQ(w->deviceInfo().Label, label);

    // Over 31 bytes never reaches the token, however few characters it has:
    // the token would cut it inside a character.
    const uint32_t calls = fake().Stats().labelCalls;
    ui()->NewLabelEdit->setText(QString::fromUtf8("张三的工作证书钥匙一号"));
    w->btn_changelabe_ok();
    EXPECT_EQ(boxes->take(),
              Box("Change Label",
                  "U Keylet name is too long, please re-enter within 30 characters in length U "
                  "Keylet new name"));
    EXPECT_EQ(fake().Stats().labelCalls, calls);
    EXPECT_EQ(ui()->NewLabelEdit->text(), "");
}

TEST_F(Pages, VerifyCounterAndOk)
{
    ui()->btn_VerifyPIN->click();
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageVerify);
    EXPECT_EQ(ui()->VerifyPIN_Edit->echoMode(), QLineEdit::Password);
    QTest::keyClicks(ui()->VerifyPIN_Edit, "abcde");
    EXPECT_EQ(ui()->lab_PINcheck->text(), "Already input 5 character");
    EXPECT_FALSE(ui()->btn_VerifyPIN_OK->isEnabled());
    QTest::keyClicks(ui()->VerifyPIN_Edit, "f");
    EXPECT_TRUE(ui()->btn_VerifyPIN_OK->isEnabled());
    // A character the token does not take cannot be typed.
    for (const char* typed : {"é", "张"}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier,
                        QString::fromUtf8(typed));
        QApplication::sendEvent(ui()->VerifyPIN_Edit, &press);
    }
    EXPECT_EQ(ui()->VerifyPIN_Edit->text(), "abcdef");
    QTest::keyClicks(ui()->VerifyPIN_Edit, "0123456789abcdef");
    EXPECT_EQ(ui()->VerifyPIN_Edit->text().size(), 16);
}

struct VerifyCase {
    const char* name;
    int triesBefore;
    const char* pin;
    const char* box;
    bool reachesToken;
    bool unlocksCertActions;
};

TEST_F(Pages, VerifyOutcomes)
{
    const VerifyCase cases[] = {
        {"right", 6, kPin, "Verify PIN: Successfully verify the USB-Keylet password", true, true},
        {"wrong, 3 left", 4, "Qw7#eR", "Verify PIN: Failure in verifying USB-Keylet password 3",
         true, false},
        {"wrong, last try", 1, "Qw7#eR", "Verify PIN: USB-Keylet password locked", true, false},
        {"locked", 0, kPin, "Verify PIN: USB-Keylet password locked", true, false},
        {"too short", 6, "Qw7#e", "Verify PIN: The password entered is not long enough", false,
         false},
        {"not ASCII", 6, "Qw7#ér",
         "Verify PIN: The PIN may contain only letters, digits, symbols and spaces of the ASCII "
         "set",
         false, false},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake().Do(std::string("add ") + kDevice + "|Old label|SN1|Maker|1.0|ZRAPP|" +
                  std::to_string(c.triesBefore) + "|0|" + kPin);
        w->chooseDev(kDevice);
        ui()->btn_ExpCert->setEnabled(false);
        ui()->btn_DelCtn->setEnabled(false);
        const uint32_t calls = pinCalls();
        VerifyPin(QString::fromUtf8(c.pin));
        EXPECT_EQ(boxes->take(), c.box);
        EXPECT_EQ(pinCalls(), calls + (c.reachesToken ? 1 : 0));
        EXPECT_EQ(ui()->btn_ExpCert->isEnabled(), c.unlocksCertActions);
        EXPECT_EQ(ui()->btn_DelCtn->isEnabled(), c.unlocksCertActions);
        EXPECT_EQ(ui()->VerifyPIN_Edit->text(), "");
    }
    // Any other answer of the library.
    fake().Do("pinresult 0x0A000001");
    VerifyPin(kPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Operation failed");
}

TEST_F(Pages, ChangePinOkWaitsForAllThreeFields)
{
    ui()->btn_ChangePIN->click();
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageChangePin);
    QTest::keyClicks(ui()->OldPIN_Edit, "123456");
    QTest::keyClicks(ui()->NewPIN_Edit, "Abc123");
    EXPECT_EQ(ui()->lab_oldPINCheck->text(), "Already input 6 character");
    EXPECT_EQ(ui()->lab_NewPINCheck->text(), "Already input 6 character");
    EXPECT_EQ(ui()->lab_ConfirmPINCheck->text(), "");
    QTest::keyClicks(ui()->ConfirmPIN_Edit, "Abc12");
    EXPECT_EQ(ui()->lab_ConfirmPINCheck->text(), "Already input 5 character");
    EXPECT_FALSE(ui()->btn_ChangPIN_OK->isEnabled());
    QTest::keyClicks(ui()->ConfirmPIN_Edit, "3");
    EXPECT_TRUE(ui()->btn_ChangPIN_OK->isEnabled());
    QTest::keyClick(ui()->OldPIN_Edit, Qt::Key_Backspace);
    EXPECT_FALSE(ui()->btn_ChangPIN_OK->isEnabled());
    // Reopening empties the fields.
    ui()->btn_ChangePIN->click();
    EXPECT_EQ(ui()->OldPIN_Edit->text() + ui()->NewPIN_Edit->text() + ui()->ConfirmPIN_Edit->text(),
              "");
}

struct ChangeCase {
    const char* name;
    const char* oldPin;
    const char* newPin;
    const char* confirm;
    const char* box;
    bool reachesToken;
    bool fieldsKept;
};

TEST_F(Pages, ChangePinChecksInOrder)
{
    const ChangeCase cases[] = {
        {"one kind", kPin, "abcxyz", "abcxyz",
         "Change PIN: Sorry, please use two or more character combinations to set the "
         "password(number, upper case, "
         "lower case, symbol)",
         false, true},
        {"spaces are no kind", kPin, "abc xyz", "abc xyz",
         "Change PIN: Sorry, please use two or more character combinations to set the "
         "password(number, upper case, "
         "lower case, symbol)",
         false, true},
        {"confirmation differs, weak too", kPin, "a1a1a1", "a1a1a2",
         "Change PIN: Error in confirming the USB-Keylet password entry", false, false},
        {"same as old", kPin, kPin, kPin,
         "Change PIN: The old and new USB-Keylet passwords are the same", false, false},
        {"two distinct", kPin, "AaAaAa", "AaAaAa",
         "Change PIN: Sorry, please don't use the combination of simple letter string and simple "
         "number string to "
         "set the password",
         false, false},
        {"consecutive codes", kPin, "89:;<=", "89:;<=",
         "Change PIN: Sorry, please don't use the combination of simple letter string and simple "
         "number string to "
         "set the password",
         false, false},
        {"doubled", kPin, "aa11bb", "aa11bb",
         "Change PIN: Sorry, please don't use the combination of simple letter string and simple "
         "number string to "
         "set the password",
         false, false},
        {"too short", kPin, "Ab1", "Ab1", "Change PIN: The password entered is not long enough",
         false, false},
        {"not ASCII", kPin, "Pässw0rd", "Pässw0rd",
         "Change PIN: The PIN may contain only letters, digits, symbols and spaces of the ASCII "
         "set",
         false, true},
        {"wrong old PIN", "Qw7#eR", "Aa1Aa1", "Aa1Aa1",
         "Change PIN: Failure in verifying USB-Keylet password 5", true, false},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ui()->btn_ExpCert->setEnabled(true);
        ui()->btn_DelCtn->setEnabled(true);
        const uint32_t calls = pinCalls();
        ChangePin(QString::fromUtf8(c.oldPin), QString::fromUtf8(c.newPin),
                  QString::fromUtf8(c.confirm));
        EXPECT_EQ(boxes->take(), c.box);
        EXPECT_EQ(pinCalls(), calls + (c.reachesToken ? 1 : 0));
        EXPECT_FALSE(ui()->btn_ExpCert->isEnabled()) << "every attempt asks for a new verification";
        EXPECT_FALSE(ui()->btn_DelCtn->isEnabled());
        EXPECT_EQ(ui()->NewPIN_Edit->text().isEmpty(), !c.fieldsKept);
        EXPECT_EQ(ui()->OldPIN_Edit->text().isEmpty(), !c.fieldsKept);
    }
}

// A wrong PIN whose count the library could not read (unknown), or that the
// library gave as 0 while the token holds tries: the holder is told what the
// token says when asked again, or a wrong PIN without a number; never that
// the PIN is locked, and Verify and Change PIN stay.
TEST_F(Pages, ACountTheTokenDidNotGiveIsNeverALock)
{
    const char* const noCount =
        "Failure in verifying USB-Keylet password: the tries left could "
        "not be read";
    const struct {
        const char* name;
        bool change;
        const char* count;      // what the wrong PIN reports
        const char* readsLost;  // the reads after it lose their answers from this call on
        std::string box;
    } cases[] = {
        {"verify, unknown, read again", false, "0xFFFFFFFF", nullptr,
         "Verify PIN: Failure in verifying USB-Keylet password 5"},
        {"verify, unknown, unread", false, "0xFFFFFFFF", "loseall 2", Box("Verify PIN", noCount)},
        {"verify, zero, read again", false, "0", nullptr,
         "Verify PIN: Failure in verifying USB-Keylet password 5"},
        {"change, zero, read again", true, "0", nullptr,
         "Change PIN: Failure in verifying USB-Keylet password 5"},
        {"change, unknown, unread", true, "0xFFFFFFFF", "loseall 3", Box("Change PIN", noCount)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().Do(std::string("add ") + kDevice + "|Old label|SN1|Maker|1.0|ZRAPP|6|0|" + kPin);
        w->chooseDev(kDevice);
        fake().Do(std::string("wrongcount ") + c.count);
        if (c.readsLost)
            fake().Do(c.readsLost);
        if (c.change)
            ChangePin("Qw7#eR", "Zr#2026x", "Zr#2026x");
        else
            VerifyPin("Qw7#eR");
        fake().Do("lose 0");
        fake().Do("wrongcount off");
        EXPECT_EQ(boxes->take(), c.box);
        EXPECT_TRUE(ui()->btn_VerifyPIN->isEnabled());
        EXPECT_TRUE(ui()->btn_ChangePIN->isEnabled());
    }
}

// A wrong PIN that takes the token's last try is told as a lock on both
// pages, not as "0 tries left", and Verify and Change PIN go grey: whether
// the library answers "locked" or, as it does, "wrong PIN, 0 tries left".
TEST_F(Pages, TheLastTryIsToldAsALock)
{
    for (const char* lastTry : {"incorrect", "locked"}) {
        for (bool change : {false, true}) {
            SCOPED_TRACE(std::string(change ? "change, " : "verify, ") + lastTry);
            fake().Do(std::string("lasttry ") + lastTry);
            fake().Do(std::string("add ") + kDevice + "|Old label|SN1|Maker|1.0|ZRAPP|1|0|" + kPin);
            w->chooseDev(kDevice);
            ASSERT_TRUE(ui()->btn_VerifyPIN->isEnabled());
            if (change)
                ChangePin("Qw7#eR", "Zr#2026x", "Zr#2026x");
            else
                VerifyPin("Qw7#eR");
            EXPECT_EQ(boxes->take(),
                      Box(change ? "Change PIN" : "Verify PIN", "USB-Keylet password locked"));
            EXPECT_FALSE(ui()->btn_VerifyPIN->isEnabled());
            EXPECT_FALSE(ui()->btn_ChangePIN->isEnabled());
        }
    }
}

// After a refusal that empties the change-PIN form, typing starts again in
// its first field, wherever the holder pressed OK.
TEST_F(Pages, AnEmptiedChangeFormStartsAtItsFirstField)
{
    ui()->btn_ChangePIN->click();
    ui()->OldPIN_Edit->setText(kPin);
    ui()->NewPIN_Edit->setText("Zr#2026x");
    ui()->ConfirmPIN_Edit->setText("Zr#2026y");
    ui()->ConfirmPIN_Edit->setFocus(Qt::OtherFocusReason);
    ui()->btn_ChangPIN_OK->click();
    EXPECT_EQ(boxes->take(), "Change PIN: Error in confirming the USB-Keylet password entry");
    EXPECT_EQ(ui()->ConfirmPIN_Edit->text(), "");
    EXPECT_EQ(w->focusWidget(), ui()->OldPIN_Edit);
}

// The label and verify pages are emptied after their OK too, once the token
// has answered: the keys typed next land in the page's field again, not in
// whatever control took the focus while the page waited for the token.
TEST_F(Pages, AnEmptiedPageTakesTypingAgainAfterTheTokensAnswer)
{
    w->show();
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(WaitFor([&] { return w->isActiveWindow(); }));
    struct Case {
        QPushButton* page;
        QLineEdit* field;
        const char* typed;
        std::string box;
    } cases[] = {
        {ui()->btn_VerifyPIN, ui()->VerifyPIN_Edit, "Qw7#eX",
         "Verify PIN: Failure in verifying USB-Keylet password 5"},
        {ui()->btn_VerifyPIN, ui()->VerifyPIN_Edit, kPin,
         "Verify PIN: Successfully verify the USB-Keylet password"},
        {ui()->btn_ChangeLabel, ui()->NewLabelEdit, "Key 03",
         "Change Label: Device label changed successfully"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        c.page->click();
        QApplication::setActiveWindow(w.get());
        ASSERT_EQ(QApplication::focusWidget(), c.field);
        QTest::keyClicks(c.field, c.typed);
        QTest::keyClick(c.field, Qt::Key_Return);
        EXPECT_EQ(boxes->take(), c.box);
        QApplication::setActiveWindow(w.get());
        EXPECT_EQ(c.field->text(), "");
        EXPECT_EQ(QApplication::focusWidget(), c.field);
        // Typing goes on there.
        QTest::keyClicks(QApplication::focusWidget(), "Zr");
        EXPECT_EQ(c.field->text(), "Zr");
        c.field->clear();
    }
}

TEST_F(Pages, ChangePinOutcomesFromTheToken)
{
    fake().Do("pinresult 0x0A000033");
    ChangePin(kPin, "Aa1Aa1", "Aa1Aa1");
    EXPECT_EQ(boxes->take(), "Change PIN: USB-Keylet change passwd cancel");
    // A bare failure may have come after the token acted: tries that were
    // not full before and are as before say that the old PIN was never
    // checked, so nothing was written.
    fake().Do("pinresult 0x0A000001");
    ChangePin(kPin, "Aa1Aa1", "Aa1Aa1");
    EXPECT_EQ(boxes->take(), kNotChanged);
    // "Wrong PIN" with every try left is no wrong PIN (a display token's
    // button that answered "failed" after the right old PIN gave every try
    // back): the change was not made.
    VerifyPin(kPin);
    boxes->take();
    fake().Do("pinresult 0x0A000024");
    ChangePin(kPin, "Aa1Aa1", "Aa1Aa1");
    EXPECT_EQ(boxes->take(), kNotChanged);
    ULONG max = 0, left = 0;
    BOOL isDefault = FALSE;
    ASSERT_EQ(TokenSession::instance().getPINInfo(USER_TYPE, &max, &left, &isDefault), SAR_OK);
    EXPECT_EQ(left, max) << "the checks spent no try";
    VerifyPin(kPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    fake().Do(std::string("add ") + kDevice + "|L|SN1|Maker|1.0|ZRAPP|1|0|" + kPin);
    ChangePin("Qw7#eR", "Aa1Aa1", "Aa1Aa1");
    EXPECT_EQ(boxes->take(), "Change PIN: USB-Keylet password locked");
    ChangePin(kPin, "Aa1Aa1", "Aa1Aa1");
    EXPECT_EQ(boxes->take(), "Change PIN: USB-Keylet password locked")
        << "a locked PIN stays locked";
}

// A reply lost after the token acted (or a call refused before it did), at
// each call of a PIN change: the manager never says the change failed when
// the token made it, and never says it was made when it was not. Its own
// check of which PIN holds spends no try the change would not have spent.
TEST_F(Pages, APinChangeWithALostReplyIsNeverCalledAFailure)
{
    struct Case {
        const char* fault;  // lose, loseall or refuse
        ULONG tries;        // tries left before the change
        bool defaultPin;    // the PIN is still the default one
        bool rightOldPin;
        const char* box;  // the message where the outcome is certain; null: any right one
    };
    const Case cases[] = {
        // The change ran and its answer was lost: the tries tell whether the
        // old PIN was checked, the new PIN whether it was written.
        {"lose 2", 6, false, true, kChanged},
        {"lose 2", 10, true, true, kChanged},
        {"lose 2", 10, false, true, kChanged},
        {"lose 2", 6, false, false, "Change PIN: Failure in verifying USB-Keylet password 5"},
        {"lose 2", 1, false, false, "Change PIN: USB-Keylet password locked"},
        // Nothing can be read after it: nothing tells.
        {"loseall 2", 6, false, true, kPinChangeUnsure},
        // Never ran: no try taken and none given back.
        {"refuse 2", 6, false, true, kNotChanged},
        // The state before the change unread, or the read after it lost.
        {"lose 1", 6, false, true, kChanged},
        {"refuse 1", 6, false, true, kChanged},
        {"lose 1", 6, false, false, "Change PIN: Failure in verifying USB-Keylet password 5"},
        {"loseall 1", 6, false, true, kPinChangeUnsure},
        {"lose 3", 6, false, true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A failure, an unknown error, a device gone.
        for (ULONG code : {SAR_FAIL, SAR_UNKNOWNERR, SAR_DEVICE_REMOVED}) {
            SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(code) + " tries " +
                         std::to_string(c.tries) + (c.defaultPin ? " default" : "") +
                         (c.rightOldPin ? "" : " wrong old PIN"));
            const std::string newPin = "Aa1Aa1x" + std::to_string(++n);
            fake().Do(std::string("add ") + kDevice + "|L|SN1|Maker|1.0|ZRAPP|" +
                      std::to_string(c.tries) + "|" + (c.defaultPin ? "1" : "0") + "|" + kPin);
            w->chooseDev(kDevice);
            const uint32_t faults = fake().Stats().faults;
            fake().Do(std::string(c.fault) + " " + std::to_string(code));
            ChangePin(c.rightOldPin ? kPin : "Qw7#eR", QString::fromStdString(newPin),
                      QString::fromStdString(newPin));
            fake().Do("refuse 0");
            const std::string box = boxes->take();
            EXPECT_TRUE(fake().Stats().faults > faults || !c.box) << "the fault was never met";
            const bool made = fake().Received("changed") == newPin;
            if (made) {
                EXPECT_TRUE(box == kChanged || box == kPinChangeUnsure) << box;
            } else {
                EXPECT_NE(box, kChanged);
            }
            EXPECT_EQ(box.find("Operation failed"), std::string::npos) << box;
            if (c.box) {
                EXPECT_EQ(box, c.box);
            }
            // The tries left: those the change leaves, whatever was checked
            // after it (a right old PIN gives them all back, a wrong one
            // costs one, a change never run costs nothing).
            ULONG max = 0, left = 0;
            BOOL isDefault = FALSE;
            ASSERT_EQ(TokenSession::instance().getPINInfo(USER_TYPE, &max, &left, &isDefault),
                      SAR_OK);
            if (!c.rightOldPin)
                EXPECT_EQ(left, c.tries - 1);
            else if (std::string(c.fault) == "refuse 2")
                EXPECT_EQ(left, c.tries);
            else
                EXPECT_EQ(left, max);
        }
    }
}

// A change whose answer is lost, the tries from before it unread: every try
// left after it says the old PIN was right, so the PINs tell which one holds.
TEST_F(Pages, APinChangeWithoutTheTriesFromBeforeTriesThePinsWhenEveryTryIsLeft)
{
    fake().Do(std::string("add ") + kDevice + "|L|SN1|Maker|1.0|ZRAPP|10|0|" + kPin);
    w->chooseDev(kDevice);
    const uint32_t faults = fake().Stats().faults;
    fake().Do("hold 1");
    fake().Do("loseall 1");  // every read of the tries before, then the change's answer
    std::thread releaser([this] {
        // Once the change waits at the token, the calls after it answer again.
        for (int i = 0; i < 20000 && fake().Stats().held == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fake().Do("refuse 0");
        fake().Do("hold 0");
    });
    ChangePin(kPin, "Aa1Aa1w", "Aa1Aa1w");
    releaser.join();
    EXPECT_GT(fake().Stats().faults, faults + 3) << "the tries before were read";
    EXPECT_EQ(fake().Received("changed"), "Aa1Aa1w");
    EXPECT_EQ(boxes->take(), kChanged);
}

// The same for a label: read back, it tells whether it was set.
TEST_F(Pages, ALabelChangeWithALostReplyIsNeverCalledAFailure)
{
    const struct {
        const char* fault;
        bool made;
        const char* box;
    } cases[] = {
        {"lose 1", true, "Change Label: Device label changed successfully"},
        {"refuse 1", false, "Change Label: Operation failed"},
        // The library could not read the token back: its label may be the old one.
        {"refuse 1 0x0A000023", false, kLabelChangeUnsure},
        {"loseall 1", true, kLabelChangeUnsure},
        {"lose 2", true, "Change Label: Device label changed successfully"},
        {"refuse 2", true, "Change Label: Device label changed successfully"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string label = "Key " + std::to_string(++n);
        fake().Do(c.fault);
        ui()->btn_ChangeLabel->click();
        ui()->NewLabelEdit->setText(QString::fromStdString(label));
        ui()->btn_ChangeLab_OK->click();
        fake().Do("refuse 0");
        EXPECT_EQ(boxes->take(), c.box);
        DEVINFO info{};
        std::vector<char> apps;
        TokenSession::instance().probeDevice(kDevice, &info, &apps);
        EXPECT_EQ(std::string(info.Label, strnlen(info.Label, sizeof info.Label)) == label,
                  c.made);
    }
}

TEST_F(Pages, APinSetIsTheSamePinVerified)
{
    // Symbols and a space: every byte as typed, in both actions.
    const char newPin[] = "Zx9!q~ 7";
    ChangePin(kPin, newPin, newPin);
    EXPECT_EQ(boxes->take(), "Change PIN: Successfully change the USB-Keylet password");
    EXPECT_EQ(fake().Received("old"), kPin);
    EXPECT_EQ(fake().Received("new"), newPin);
    EXPECT_EQ(ui()->OldPIN_Edit->text() + ui()->NewPIN_Edit->text() + ui()->ConfirmPIN_Edit->text(),
              "");

    VerifyPin(newPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    EXPECT_EQ(fake().Received("verify"), newPin);
    EXPECT_TRUE(ui()->btn_ExpCert->isEnabled());
    VerifyPin(kPin);
    EXPECT_EQ(boxes->take(), "Verify PIN: Failure in verifying USB-Keylet password 9")
        << "the old PIN is gone";
}

// A token with a display holds a PIN change until its holder presses the
// button: the window goes on meanwhile, the page says that it waits and takes
// no input, a token plugged meanwhile is listed, and the answer comes after.
TEST_F(Pages, AHeldTokenCallLeavesTheWindowAlive)
{
    struct Seen {
        int ticks = 0;
        int paints = 0;
        bool atToken = false;
        QString waitText;
        bool busyCursor = false;
        bool anyInput = true;
        int devicesDuringCall = -1;
    } seen;
    struct PaintCounter : QObject {
        int* paints;
        explicit PaintCounter(int* p) : paints(p) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++*paints;
            return false;
        }
    } painter(&seen.paints);
    w->show();
    ui()->lab_ConfirmPINCheck->installEventFilter(&painter);
    const uint32_t waitsBefore = fake().Stats().waits;

    fake().Do("hold 1");
    QTimer watcher;
    watcher.setInterval(5);
    int stage = 0;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        ++seen.ticks;
        if (stage == 0 && fake().Stats().held == 1) {
            seen.atToken = true;
            seen.waitText = ui()->lab_ConfirmPINCheck->text();
            seen.busyCursor = QApplication::overrideCursor() &&
                              QApplication::overrideCursor()->shape() == Qt::BusyCursor;
            seen.anyInput = false;
            for (QWidget* input : {static_cast<QWidget*>(ui()->btn_ChangPIN_OK),
                                   static_cast<QWidget*>(ui()->OldPIN_Edit),
                                   static_cast<QWidget*>(ui()->NewPIN_Edit),
                                   static_cast<QWidget*>(ui()->ConfirmPIN_Edit),
                                   static_cast<QWidget*>(ui()->btn_VerifyPIN),
                                   static_cast<QWidget*>(ui()->btn_ChangeLabel),
                                   static_cast<QWidget*>(ui()->treeView_Dev)})
                seen.anyInput = seen.anyInput || input->isEnabled();
            seen.paints = 0;
            ui()->lab_ConfirmPINCheck->update();
            // Another token arrives while the call waits.
            fake().Do("plug HV SLOT 2|B|SN2|Maker|1.0|ZRAPP|6|0");
            stage = 1;
        } else if (stage == 1 && seen.paints > 0 && fake().Stats().waits >= waitsBefore + 1 &&
                   fake().Stats().waiting == 1) {
            // The monitor has announced the event and waits again.
            stage = 2;
        } else if (stage >= 2 && ++stage == 6) {
            seen.devicesDuringCall = w->devices()->rowCount();
            fake().Do("hold 0");
        }
    });
    watcher.start();
    ChangePin(kPin, "Aa1Aa1", "Aa1Aa1");
    watcher.stop();

    EXPECT_TRUE(seen.atToken);
    EXPECT_GT(seen.ticks, 3) << "timers fire while the call waits";
    EXPECT_GT(seen.paints, 0) << "the page repaints while the call waits";
    EXPECT_EQ(seen.waitText, "Waiting for the U Key...");
    EXPECT_TRUE(seen.busyCursor);
    EXPECT_FALSE(seen.anyInput) << "nothing on the page takes input while the call runs";
    EXPECT_EQ(seen.devicesDuringCall, 2) << "another token is listed while the call waits";
    // The answer arrives on the page afterwards.
    EXPECT_EQ(boxes->take(), "Change PIN: Successfully change the USB-Keylet password");
    EXPECT_EQ(fake().Received("new"), "Aa1Aa1");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(ui()->lab_ConfirmPINCheck->text(), "");
    EXPECT_EQ(ui()->OldPIN_Edit->text() + ui()->NewPIN_Edit->text(), "");
    EXPECT_TRUE(ui()->OldPIN_Edit->isEnabled());
    EXPECT_TRUE(ui()->btn_ChangePIN->isEnabled()) << "the page stays";
    EXPECT_TRUE(ui()->treeView_Dev->isEnabled());
    EXPECT_TRUE(WaitFor([&] { return w->devices()->rowCount() == 2; }))
        << "the event held back is taken in after the call";
}

}  // namespace
