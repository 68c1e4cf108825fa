// The PIN dialog: input rules, the checks of a new PIN with their notices and
// warnings, and what reaches the reply pipe (deciphered with OpenSSL).
#include <gtest/gtest.h>

#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "multilang.h"
#include "pindialog.h"
#include "prompt_protocol.h"
#include "showui_test_support.h"

using showui_test::App;
using showui_test::EndRecorder;
using showui_test::ExpectedPinBlock;

namespace {

// Reply pipe of session 5, the same session number Open passes to setPrompt.
const std::string kReplyPipe = PromptReplyFifoPath(5);

class PinDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        // Records the statuses with which the dialog ends the run; tests that open several dialogs
        // install again per case so that exactly one status is expected each time.
        EndRecorder::Install();
        showui_test::UseBuiltInTexts();
        // The reader is opened before any dialog exists, so every byte the dialog writes is
        // captured; the test stops if the pipe cannot be opened.
        m_reader = showui_test::OpenReplyReader(kReplyPipe);
        ASSERT_GE(m_reader, 0);
    }
    void TearDown() override
    {
        close(m_reader);
        // Removes the pipe so the next test opens a new one and reads no leftover bytes.
        unlink(kReplyPipe.c_str());
    }

    PinDialog* Open(int32_t code)
    {
        // The previous dialog is destroyed before the new one is made.
        m_dialog.reset(new PinDialog);
        // Session 5, then the code that picks the mode (2052 verify, 2059 change, 2053 set new,
        // 2054 none, as the tests show), then language 2052.
        m_dialog->setPrompt(5, code, 2052);
        m_dialog->show();
        // Tests that check focus rely on the first field of the mode having it after opening.
        m_dialog->focusFirstEdit();
        return m_dialog.get();
    }
    QLineEdit* Edit(const char* name) { return m_dialog->findChild<QLineEdit*>(name); }
    QPushButton* Button(const char* name) { return m_dialog->findChild<QPushButton*>(name); }
    QString LabelText(const char* name) { return m_dialog->findChild<QLabel*>(name)->text(); }
    // Typed key by key; characters without a key of their own come as text.
    void Type(const char* edit, const QString& text)
    {
        for (QChar ch : text) {
            // ASCII goes as real key presses; other characters, such as é or €, have no key of
            // their own and are sent as an unknown key carrying the text.
            if (ch.unicode() < 0x80)
                QTest::keyClick(Edit(edit), ch.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, Edit(edit), Qt::Key_unknown, QString(ch),
                                    Qt::NoModifier);
        }
    }

    // Clicks OK; a box that comes up is read and answered with continue
    // (true) or cancel. Returns the box's text, empty when none came.
    QString ClickOk(bool continueOnWarning = true)
    {
        // Shared so the handler, copied into the watcher, fills the same string this function
        // returns.
        auto shown = std::make_shared<QString>();
        auto watcher = showui_test::OnNextModal([shown, continueOnWarning](QWidget* box) {
            *shown = box->findChild<QLabel*>("lab_msg")->text();
            QPushButton* cancel = box->findChild<QPushButton*>("btn_msg_cancel");
            QPushButton* ok = box->findChild<QPushButton*>("btn_msg_ok");
            // Cancel is pressed only when the box shows its cancel button (a warning) and the
            // caller asked for cancel; a notice has only OK and always gets it.
            QTest::mouseClick(!cancel->isHidden() && !continueOnWarning ? cancel : ok,
                              Qt::LeftButton);
        });
        // The click runs the box modally; the handler answers it, so the click returns with the
        // box gone.
        QTest::mouseClick(Button("OKBtn"), Qt::LeftButton);
        return *shown;
    }

    // Everything the dialog has written to the pipe, or "" when it wrote nothing.
    std::string Answer() { return showui_test::ReadAll(m_reader); }

    // After a notice or a cancelled warning: empty fields, OK off, nothing sent.
    void ExpectReset(const char* firstEdit)
    {
        // All six fields of the three modes are checked, whichever mode is open.
        for (const char* name : {"LE_VP_1", "LE_CP_1", "LE_CP_2", "LE_CP_3", "LE_SP_1", "LE_SP_2"})
            EXPECT_TRUE(Edit(name)->text().isEmpty()) << name;
        EXPECT_FALSE(Button("OKBtn")->isEnabled());
        // Focus goes back to the first field of the open mode, e.g. the old PIN in change mode.
        EXPECT_EQ(m_dialog->focusWidget(), Edit(firstEdit));
        EXPECT_TRUE(EndRecorder::Statuses().empty());
        EXPECT_EQ(Answer(), "");
    }

    int m_reader = -1;
    std::unique_ptr<PinDialog> m_dialog;
};

}  // namespace

TEST_F(PinDialogTest, VerifyModeInputRules)
{
    PinDialog* d = Open(2052);
    EXPECT_EQ(d->mode(), kPinModeVerify);
    EXPECT_EQ(d->findChild<QTabWidget*>("tab_func")->currentWidget()->objectName(), "verifyPinTab");
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8("验证U匙密码"));
    EXPECT_EQ(LabelText("Lab_VP_1"), QString::fromUtf8("请输入6 - 16位U匙密码"));
    EXPECT_EQ(Button("OKBtn")->text(), QString::fromUtf8("确定"));
    EXPECT_EQ(Button("CancelBtn")->text(), QString::fromUtf8("取消"));
    EXPECT_EQ(d->focusWidget(), Edit("LE_VP_1"));
    EXPECT_EQ(Edit("LE_VP_1")->echoMode(), QLineEdit::Password);

    Type("LE_VP_1", "12345");
    // OK stays off below six characters and turns on at the sixth.
    EXPECT_FALSE(Button("OKBtn")->isEnabled());
    Type("LE_VP_1", "6");
    EXPECT_TRUE(Button("OKBtn")->isEnabled());
    // Only four of these twelve characters fit: the field takes at most 16.
    Type("LE_VP_1", "7890abcdefgh");  // a 17th character cannot be typed
    EXPECT_EQ(Edit("LE_VP_1")->text(), "1234567890abcdef");

    // Escape neither hides the dialog nor ends the run.
    QTest::keyClick(Edit("LE_VP_1"), Qt::Key_Escape);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(EndRecorder::Statuses().empty());
    showui_test::SaveShot(d, "pin_verify");
}

TEST_F(PinDialogTest, VerifySendsThePinAsPinBlock)
{
    // Six, eight (one block, no terminator) and sixteen characters; characters
    // outside Latin-1 travel as '?'.
    const struct {
        QString typed;
        std::string text;
    } cases[] = {
        {"123456", "123456"},
        {"12345678", "12345678"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {QString::fromUtf8("pin€1é2"),
         "pin?1\xE9"
         "2"},
    };
    for (const auto& c : cases) {
        EndRecorder::Install();
        Open(2052);
        Type("LE_VP_1", c.typed);
        EXPECT_EQ(ClickOk(), "");
        // A sent PIN ends the run once, with status 0.
        EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
        const std::string block = Answer();
        EXPECT_EQ(block, ExpectedPinBlock(c.text)) << c.text;
        // Deciphers the block; taking the text up to the first NUL drops the padding after it.
        std::string plain = showui_test::Des3Ecb(block, false);
        EXPECT_EQ(std::string(plain.c_str()), c.text);
    }
}

TEST_F(PinDialogTest, EnterMeansOkAndCancelSendsTheCancelWord)
{
    Open(2052);
    Type("LE_VP_1", "87654321");
    // Return in the field acts as OK and sends the PIN.
    QTest::keyClick(Edit("LE_VP_1"), Qt::Key_Return);
    EXPECT_EQ(Answer(), ExpectedPinBlock("87654321"));
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});

    EndRecorder::Install();
    Open(2052);
    Type("LE_VP_1", "87654321");
    QTest::mouseClick(Button("CancelBtn"), Qt::LeftButton);
    EXPECT_EQ(Answer(), "close");  // five bytes, no NUL
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
}

TEST_F(PinDialogTest, TabGoesRoundTheFieldsAndButtons)
{
    const struct {
        int32_t code;
        std::vector<const char*> round;  // from the first field, with OK enabled
    } cases[] = {
        {2052, {"LE_VP_1", "OKBtn", "CancelBtn"}},
        {2059, {"LE_CP_1", "LE_CP_2", "LE_CP_3", "OKBtn", "CancelBtn"}},
        {2053, {"LE_SP_1", "LE_SP_2", "OKBtn", "CancelBtn"}},
    };
    for (const auto& c : cases) {
        Open(c.code);
        // Makes the dialog the active window so QApplication::focusWidget reports its focus.
        QApplication::setActiveWindow(m_dialog.get());
        for (const char* name : c.round)
            if (QLineEdit* edit = Edit(name))
                edit->setText("13572468");
        m_dialog->focusFirstEdit();
        // Twice round: Tab from cancel comes back to the first field.
        for (int i = 0; i < 2 * static_cast<int>(c.round.size()); ++i) {
            // The modulo wraps the expected name, e.g. step 3 of a three-name round expects the
            // first field again.
            const char* want = c.round[static_cast<size_t>(i) % c.round.size()];
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr) << c.code << " step " << i;
            EXPECT_EQ(focus->objectName().toStdString(), want) << c.code << " step " << i;
            QTest::keyClick(focus, Qt::Key_Tab);
        }
    }
}

TEST_F(PinDialogTest, AMinimisedDialogComesBack)
{
    Open(2052);
    m_dialog->show();
    for (int round = 0; round < 2; ++round) {
        m_dialog->showMinimized();
        // Each time the dialog must restore itself within 5000 ms; two rounds show it does so more
        // than once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_dialog->isMinimized(); }, 5000))
            << "round " << round;
        EXPECT_TRUE(m_dialog->isVisible());
    }
}

TEST_F(PinDialogTest, ChangeModeChecksTheNewPin)
{
    // Eight characters without a run, so the old PIN itself raises no warning.
    const std::string kOld = "oldpin99";
    const struct {
        const char* what;
        const char* newPin;
        const char* again;
        bool answerContinue;
        const char* message;  // box shown, or "" for none
        bool sent;
    } cases[] = {
        {"repetition differs", "newpin77", "newpin78", true, "确认U匙密码输入有误！", false},
        {"new equals old", "oldpin99", "oldpin99", true, "新、旧U匙密码相同，请重新输入新U匙密码!",
         false},
        {"short, continue", "1234567", "1234567", true, "PIN长度不够", true},
        {"short, cancel", "1234567", "1234567", false, "PIN长度不够", false},
        {"eight ascending", "12345678", "12345678", true,
         "PIN中包含六个连续递增或递减的字符，为保证您的密码安全，建议重新设置", true},
        {"ten with a descending run, cancel", "xx987654yy", "xx987654yy", false,
         "PIN中包含六个连续递增或递减的字符，为保证您的密码安全，建议重新设置", false},
        {"eight with six equal", "zzzzzz12", "zzzzzz12", true,
         "PIN中包含多个连续相同的字母，为保证您的密码安全，建议重新设置", true},
        {"eleven with a run: no warning", "aaaaaaaaaaa", "aaaaaaaaaaa", true, "", true},
        {"nine without a run", "a1b2c3d4e", "a1b2c3d4e", true, "", true},
    };
    for (const auto& c : cases) {
        EndRecorder::Install();
        PinDialog* d = Open(2059);
        ASSERT_EQ(d->mode(), kPinModeChange);
        Type("LE_CP_1", QString::fromStdString(kOld));
        Type("LE_CP_2", c.newPin);
        // OK stays off until the repetition field has text too.
        EXPECT_FALSE(Button("OKBtn")->isEnabled()) << c.what;
        Type("LE_CP_3", c.again);
        ASSERT_TRUE(Button("OKBtn")->isEnabled()) << c.what;
        EXPECT_EQ(ClickOk(c.answerContinue), QString::fromUtf8(c.message)) << c.what;
        if (c.sent) {
            // The old and the new PIN travel in one block, joined by a newline.
            EXPECT_EQ(Answer(), ExpectedPinBlock(kOld + "\n" + c.newPin)) << c.what;
            EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0}) << c.what;
        } else {
            ExpectReset("LE_CP_1");
        }
    }
}

TEST_F(PinDialogTest, ChangeOfTwoLongestPinsFillsFiveBlocks)
{
    PinDialog* d = Open(2059);
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8("更改U匙密码"));
    EXPECT_EQ(LabelText("Lab_CP_1"), QString::fromUtf8("原U匙密码:"));
    EXPECT_EQ(LabelText("Lab_CP_2"), QString::fromUtf8("请输入6 - 16位U匙密码"));
    EXPECT_EQ(LabelText("Lab_CP_3"), QString::fromUtf8("确认"));
    EXPECT_EQ(d->focusWidget(), Edit("LE_CP_1"));
    showui_test::SaveShot(d, "pin_change");
    Type("LE_CP_1", "0a1b2c3d4e5f6g7h");
    Type("LE_CP_2", "h7g6f5e4d3c2b1a0");
    Type("LE_CP_3", "h7g6f5e4d3c2b1a0");
    EXPECT_EQ(ClickOk(), "");
    const std::string block = Answer();
    // 16 + 1 + 16 = 33 bytes, padded up to five blocks of eight, 40 bytes.
    EXPECT_EQ(block.size(), 40u);
    EXPECT_EQ(block, ExpectedPinBlock("0a1b2c3d4e5f6g7h\nh7g6f5e4d3c2b1a0"));
}

TEST_F(PinDialogTest, SetNewModeChecksWithoutAnOldPin)
{
    PinDialog* d = Open(2053);
    EXPECT_EQ(d->mode(), kPinModeSetNew);
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8("U匙初始化-设置新密码"));
    EXPECT_EQ(LabelText("Lab_SP_2"), QString::fromUtf8("确定:"));
    showui_test::SaveShot(d, "pin_set");

    Type("LE_SP_1", "abcdefgh");
    Type("LE_SP_2", "abcdefgX");
    EXPECT_EQ(ClickOk(), QString::fromUtf8("确认U匙密码输入有误！"));
    // A mismatch notice clears the fields and sends nothing, as a cancelled warning does.
    ExpectReset("LE_SP_1");

    // Six equal letters: short, and on continue sent without the run test.
    Type("LE_SP_1", "aaaaaa");
    Type("LE_SP_2", "aaaaaa");
    EXPECT_EQ(ClickOk(true), QString::fromUtf8("PIN长度不够"));
    EXPECT_EQ(Answer(), ExpectedPinBlock("aaaaaa"));
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
}

TEST_F(PinDialogTest, EnterOnAWarningKeepsTheUserTyping)
{
    // Enter takes the box's safe answer: the weak PIN is not sent.
    const struct {
        int32_t code;
        const char* first;
        const char* pin;
        const char* message;
    } cases[] = {
        {2059, "LE_CP_1", "1234567", "PIN长度不够"},
        {2059, "LE_CP_1", "abcdefgh",
         "PIN中包含六个连续递增或递减的字符，为保证您的密码安全，建议重新设置"},
        {2053, "LE_SP_1", "77777777",
         "PIN中包含多个连续相同的字母，为保证您的密码安全，建议重新设置"},
    };
    for (const auto& c : cases) {
        EndRecorder::Install();
        Open(c.code);
        if (c.code == 2059) {
            Type("LE_CP_1", "oldpin99");
            Type("LE_CP_2", c.pin);
            Type("LE_CP_3", c.pin);
        } else {
            Type("LE_SP_1", c.pin);
            Type("LE_SP_2", c.pin);
        }
        QString shown;
        auto watcher = showui_test::OnNextModal([&shown](QWidget* box) {
            shown = box->findChild<QLabel*>("lab_msg")->text();
            QTest::keyClick(box, Qt::Key_Return);  // the box answers with its default button
        });
        // Return in the first field acts as OK and so runs the same checks.
        QTest::keyClick(Edit(c.first), Qt::Key_Return);
        EXPECT_EQ(shown, QString::fromUtf8(c.message)) << c.pin;
        ExpectReset(c.first);
    }
}

TEST_F(PinDialogTest, ClosingTheWindowAnswersCancel)
{
    // The window manager's close (Alt+F4, the title bar) is a cancel: the
    // library hears the cancel word and the run ends.
    const struct {
        int32_t code;
        const char* first;
    } cases[] = {{2052, "LE_VP_1"}, {2053, "LE_SP_1"}, {2059, "LE_CP_1"}};
    for (const auto& c : cases) {
        EndRecorder::Install();
        PinDialog* d = Open(c.code);
        Type(c.first, "123456");
        // Closing the window directly stands for the window manager's close.
        d->close();
        EXPECT_EQ(Answer(), "close") << c.code;
        EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0}) << c.code;
    }
}

TEST_F(PinDialogTest, OtherCodesSendNothing)
{
    PinDialog* d = Open(2054);
    EXPECT_EQ(d->mode(), kPinModeNone);
    // This mode has no fields, so OK is called directly; it ends the run with status 0 but writes
    // nothing.
    d->onOKBtnEvent();
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
    EXPECT_EQ(Answer(), "");
}

// The PIN goes to the token as typed and is compared exactly.
bool ClaimsAnyCase(const std::string& text)
{
    // A lowered copy; converting through unsigned char keeps bytes of 0x80 and above valid for
    // tolower.
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Phrases in English and in both Chinese scripts; the Chinese bytes pass through tolower
    // unchanged.
    for (const char* claim :
         {"case-sensitive", "case sensitive", "insensitive", "any case", "大小写", "大小寫"})
        if (lower.find(claim) != std::string::npos)
            return true;
    return false;
}

TEST_F(PinDialogTest, NoTextSaysThePinIgnoresCase)
{
    for (int lang : {2052, 1028, 1033}) {
        std::ifstream in(std::string(SHOWUI_LANG_SRC) + "/hvcsp_" + std::to_string(lang) + ".lng");
        int lines = 0;
        for (std::string line; std::getline(in, line); ++lines)
            EXPECT_FALSE(ClaimsAnyCase(line)) << lang << ": " << line;
        // Guards against a file that failed to open, which would give no lines and pass the loop
        // with nothing checked.
        EXPECT_GT(lines, 20) << lang;
    }
    // The built-in texts, in every mode of the dialog.
    for (int32_t code : {2052, 2053, 2059}) {
        Open(code);
        // Every label of the dialog, those on the other tabs included.
        for (QLabel* label : m_dialog->findChildren<QLabel*>())
            EXPECT_FALSE(ClaimsAnyCase(label->text().toStdString())) << code;
        EXPECT_FALSE(ClaimsAnyCase(m_dialog->windowTitle().toStdString()));
    }
}

TEST(PinRules, KindOfTheRun)
{
    const struct {
        const char* text;
        PinRun run;
    } cases[] = {
        {"aaaaaa", PinRun::kSame},         {"x123456", PinRun::kSequence},
        {"zyxwvu", PinRun::kSequence},     {"a1b2c3d4", PinRun::kNone},
        {"12345699999999", PinRun::kSame},  // equal bytes are named first
    };
    // sixInARow reports which kind of six-character run a text has, if any.
    for (const auto& c : cases)
        EXPECT_EQ(sixInARow(c.text), c.run) << c.text;
}

TEST(PinRules, SixInARow)
{
    const struct {
        std::string text;
        bool run;
    } cases[] = {
        {"", false},
        {"aaaaa", false},
        {"aaaaaa", true},
        {"x123456", true},
        {"zyxwvu", true},
        {"abcdeg", false},
        {"aaaaab", false},
        {"12121212", false},
        {"\xFA\xFB\xFC\xFD\xFE\xFF", true},
        {"\xFD\xFE\xFF\x00\x01\x02", false},  // no wrap past 255
        {"\x02\x01\x00\xFF\xFE\xFD", false},  // nor below 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(hasSixInARow(QByteArray(c.text.data(), static_cast<int>(c.text.size()))), c.run)
            << QByteArray::fromStdString(c.text).toHex().constData();
}
