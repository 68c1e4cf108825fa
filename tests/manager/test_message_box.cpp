// The manager's message box: every message code and title code in each
// language and with the built-in texts, the buttons of one- and two-button
// messages, the number of message 2009, and language texts never used as formats.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QPushButton>
#include <QTimer>

#include <fstream>
#include <string>

#include "manager_test_support.h"
#include "mymessagebox.h"

using manager_test::App;
using manager_test::Expected;

namespace {

// One entry of the message table: the code given to setMessage, the language-file id whose text
// the box shows, the built-in text used when no language text is found, and whether the message
// asks a question with a cancel and a continue button.
struct Row {
    int32_t code;
    unsigned long id;
    const char* builtIn;
    bool twoButtons;
};

// The message table as the manager documents it.
const Row kMessages[] = {
    {2000, 30037, "Successfully verify the USB-Keylet password", false},
    {2001, 30041, "Successfully change the USB-Keylet password", false},
    {2002, 30078, "The password entered is not long enough", true},
    {2003, 30073, "The password does not contain any combination of numbers and letters", true},
    {2004, 30077,
     "The password contains consecutive repeated letters or numbers. you may disregard this "
     "message to continue",
     true},
    {2005, 30038, "Error in confirming the USB-Keylet password entry", false},
    {2006, 30069, "The old and new USB-Keylet passwords are the same", false},
    {2007, 30039, "USB-Keylet password locked", false},
    {2008, 30044, "USB-Keylet change passwd cancel", false},
    {2009, 30040, "Failure in verifying USB-Keylet password %d", false},
    {2024, 30045, "USB-Keylet unblock success", false},
    {2025, 30046, "USB-Keylet unblock fail", false},
    {2026, 30047, "USB-Keylet initialize success", false},
    {2027, 30048, "USB-Keylet initialize fail", false},
    {2028, 32041, "Please modify the device authentication key first", false},
    {2029, 32045, "您确定要初始化设备Carvellon5300 for quenor？初始化将清空设备内所有证书！", true},
    {2030, 32049, "It is detected that the pin is the default pin. Click \"continue\" to modify",
     true},
    {2032, 32050,
     "Sorry, please use two or more character combinations to set the password(number, upper case, "
     "lower case, symbol)",
     false},
    {2033, 32051,
     "Sorry, please don't use the combination of simple letter string and simple number string to "
     "set the password",
     false},
    {2034, 32054, "The PIN may contain only letters, digits, symbols and spaces of the ASCII set",
     false},
    {2035, 32062,
     "USB-Keylet did not confirm the change: the password may have been changed. Try the new "
     "password first, and the old one if it is refused",
     false},
    {2036, 32065, "USB-Keylet password was not changed: the old password still holds", false},
    {2037, 32066, "Failure in verifying USB-Keylet password: the tries left could not be read",
     false},
    {3000, 30036,
     "U Keylet name is too long, please re-enter within 30 characters in length U Keylet new name",
     false},
    {3001, 30042, "Device label changed successfully", false},
    {3002, 32063,
     "USB-Keylet did not confirm the change: the device label may have been changed", false},
    {4000, 30065, "Please select a cert", false},
    {4001, 31001, "It will be deleted!\r\nPlease make sure you want to continue this operation",
     true},
    {4002, 32064,
     "USB-Keylet did not confirm the deletion: the container may have been deleted", false},
    {4003, 32053, "USB-Keylet removed", false},
    {4004, 32067,
     "Please select a container: Delete removes a whole container with its keys and certificates",
     false},
    {5000, 31000, "Object successfully deleted", false},
    {6001, 30053, "device auth failed", false},
    {6002, 30050, "Change device auth key success", false},
    {6003, 30051, "Change device auth key fail", false},
    {6004, 30052, "Device auth key length error", false},
    {6005, 30054, "The new key does not match the old key", false},
    {7000, 30043, "Operation failed", false},
    {8000, 31002, "please select a cert.", false},
    {8001, 31003, "import cert success.", false},
    {8002, 31004, "export cert success.", false},
    {8003, 31005, "cert not existes.", false},
    {8004, 31006, "import cert failed.", false},
    {8005, 31007, "export cert failed.", false},
    {8006, 32055,
     "The certificate cannot be shown: its file cannot be made in a private folder of yours "
     "(XDG_RUNTIME_DIR, mode 0700)",
     false},
};

// One title code as given to setMessage's second argument, with the language-file id and built-in
// text expected as the window title.
struct Title {
    int32_t code;
    unsigned long id;
    const char* builtIn;
};

// Ten title codes from 9001 to 9010, each checked in CheckEveryMessage with message 7000.
const Title kTitles[] = {
    {9001, 32030, "Change Label"},       {9002, 32032, "Verify PIN"},
    {9003, 32031, "Change PIN"},         {9004, 32029, "Unblock PIN"},
    {9005, 32036, "Import Certificate"}, {9006, 32037, "Export Certificate"},
    {9007, 32038, "View Certificate"},   {9008, 32039, "Delete Container"},
    {9009, 32040, "Change DevAuthKey"},  {9010, 32028, "Initialize"},
};

// Replaces every "%d" with the number as plain text, so a table entry becomes the line the box
// should show: "password %d" with 4 gives "password 4".
QString Replace(QString text, int number) { return text.replace("%d", QString::number(number)); }

// Button captions are read from the QLabel child named after the button plus "_caption", not from
// the button's own text.
QString CaptionOf(myMessageBox& box, const char* button)
{
    return box.findChild<QLabel*>(QString(button) + "_caption")->text();
}

// The language file is looked up by directory, the fixed prefix "hvcsp" and the language id, as in
// the crafted test's hvcsp_1033.lng.
void UseLanguage(const char* dir, unsigned long id)
{
    oxtan::SetLangDir(dir);
    oxtan::SetLangFilePrefix("hvcsp");
    oxtan::SetLangID(id);
}

// One box serves every code, so each check also covers what the message before it left behind
// (title, caption, cancel button). The source is handed to Expected: a language id, or 0 in the
// built-in-text test.
void CheckEveryMessage(int source)
{
    myMessageBox box;
    QLabel* text = box.findChild<QLabel*>("lab_msg");
    QPushButton* cancel = box.findChild<QPushButton*>("btn_msg_cancel");
    // ASSERT in a void helper returns from it on failure, so a missing widget is never used below.
    ASSERT_TRUE(text && cancel);
    for (const Title& t : kTitles) {
        // Message 7000 is the same for every title, so only the window title varies here.
        box.setMessage(7000, t.code, 0);
        EXPECT_EQ(box.windowTitle(), Expected(source, t.id, t.builtIn)) << t.code;
    }
    for (const Row& r : kMessages) {
        SCOPED_TRACE(r.code);
        // Every message gets title 9002 and the number 4; only 2009's text carries the number.
        box.setMessage(r.code, 9002, 4);
        const QString expected = Expected(source, r.id, r.builtIn);
        EXPECT_EQ(text->text(), r.code == 2009 ? Replace(expected, 4) : expected);
        EXPECT_EQ(box.isTwoButton(), r.twoButtons);
        // isVisibleTo(&box) checks visibility relative to the box, which is never shown, so the
        // buttons can be checked without exec.
        EXPECT_EQ(cancel->isVisibleTo(&box), r.twoButtons);
        if (r.twoButtons) {
            EXPECT_EQ(CaptionOf(box, "btn_msg_cancel"), Expected(source, 30081, "cancel"));
            EXPECT_EQ(CaptionOf(box, "btn_msg_ok"), Expected(source, 30080, "continue"));
        } else {
            EXPECT_EQ(CaptionOf(box, "btn_msg_ok"), Expected(source, 30030, "OK"));
        }
        // 3000 always carries the change-label title.
        EXPECT_EQ(box.windowTitle(), r.code == 3000 ? Expected(source, 32030, "Change Label")
                                                    : Expected(source, 32032, "Verify PIN"));
    }
    // Codes and titles outside the tables.
    for (int32_t code : {0, 2010, 2031, 6000, 9999}) {
        // A two-button message with another title comes first, so the unknown code must hide the
        // cancel button again and replace the title.
        box.setMessage(2002, 9001, 0);
        // Title 1234 is unknown too: the box must fall back to an empty text and the 30071 "U Key"
        // title.
        box.setMessage(code, 1234, 0);
        EXPECT_EQ(text->text(), "") << code;
        EXPECT_FALSE(cancel->isVisibleTo(&box))
            << "a two-button message before leaves no cancel button";
        EXPECT_EQ(box.windowTitle(), Expected(source, 30071, "U Key"));
    }
    // A number of zero is still written into 2009's text rather than left as "%d".
    box.setMessage(2009, 9002, 0);
    EXPECT_EQ(text->text(),
              Replace(Expected(source, 30040, "Failure in verifying USB-Keylet password %d"), 0));
}

// App() runs before each test, before any box is built.
class MessageBox : public ::testing::Test {
protected:
    void SetUp() override { App(); }
};

// The form before any setMessage: its designer title "Dialog" and label text "warning", and a
// fixed size, since minimum and maximum are equal.
TEST_F(MessageBox, TheFormAsBuilt)
{
    myMessageBox box;
    EXPECT_EQ(box.size(), QSize(380, 270));
    EXPECT_EQ(box.minimumSize(), box.maximumSize());
    EXPECT_EQ(box.windowTitle(), "Dialog");
    EXPECT_EQ(box.findChild<QLabel*>("lab_msg")->text(), "warning");
    EXPECT_EQ(box.findChild<QLabel*>("lab_msg")->geometry(), QRect(40, 80, 300, 75));
    EXPECT_EQ(box.findChild<QPushButton*>("btn_msg_cancel")->geometry(), QRect(30, 220, 100, 30));
    EXPECT_EQ(box.findChild<QPushButton*>("btn_msg_ok")->geometry(), QRect(250, 220, 100, 30));
}

// The languages in this order: a missing file settles the texts on the
// built-in ones for the rest of the process.
TEST_F(MessageBox, EveryCodeInSimplifiedChinese)
{
    // The language files from the source tree, with Simplified Chinese (2052) as the language.
    UseLanguage(MANAGER_LANG_SRC, 2052);
    CheckEveryMessage(2052);
}

TEST_F(MessageBox, EveryCodeInTraditionalChinese)
{
    UseLanguage(MANAGER_LANG_SRC, 1028);
    CheckEveryMessage(1028);
}

TEST_F(MessageBox, EveryCodeInEnglish)
{
    UseLanguage(MANAGER_LANG_SRC, 1033);
    CheckEveryMessage(1033);
}

// The crafted file puts printf conversions into the texts of 30040 and 30037: only %d may be
// filled in and the doubled %% shown as one %. %s, %n, %x and %p must appear as typed.
TEST_F(MessageBox, ALanguageTextIsNeverAFormat)
{
    // mkdir's result is not checked, so a directory left by an earlier run is simply reused.
    mkdir("/tmp/crafted", 0700);
    // The temporary stream is flushed and closed at the end of this statement, before the language
    // is chosen and read.
    std::ofstream("/tmp/crafted/hvcsp_1033.lng")
        << "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n30040=%s%n%x tries: %d %p "
           "%%\n30037=%n%s%s\n";
    UseLanguage("/tmp/crafted", 1033);
    myMessageBox box;
    QLabel* text = box.findChild<QLabel*>("lab_msg");
    box.setMessage(2009, 9002, 3);
    EXPECT_EQ(text->text(), "%s%n%x tries: 3 %p %");
    box.setMessage(2000, 9002, 3);
    EXPECT_EQ(text->text(), "%n%s%s");
    // A missing id falls back to its built-in text.
    box.setMessage(2001, 9003, 0);
    // 30041, the id of message 2001, is not in the crafted file.
    EXPECT_EQ(text->text(), "Successfully change the USB-Keylet password");
}

TEST_F(MessageBox, EveryCodeWithTheBuiltInTexts)
{
    // A directory with no language files; source 0 asks Expected for the built-in texts.
    UseLanguage("/tmp/no-language-files", 2052);
    CheckEveryMessage(0);
}

// exec runs the box's own event loop; the timer fires inside it to press a button or close the
// window, and exec returns the result. Closing from the title bar counts as cancel.
TEST_F(MessageBox, ResultsOfTheButtonsAndTheCloseButton)
{
    myMessageBox box;
    struct Case {
        int32_t code;
        const char* press;  // null: the title bar's close
        int result;
    };
    const Case cases[] = {
        {2000, "btn_msg_ok", myMessageBox::kResultOk},
        {2002, "btn_msg_ok", myMessageBox::kResultOk},
        {2002, "btn_msg_cancel", myMessageBox::kResultCancel},
        {2000, nullptr, myMessageBox::kResultCancel},
    };
    for (const Case& c : cases) {
        box.setMessage(c.code, 9002, 0);
        // The timer captures c by reference; this is only valid because exec blocks until the
        // timer has run.
        QTimer::singleShot(50, [&] {
            if (c.press)
                box.findChild<QPushButton*>(c.press)->click();
            else
                box.close();
        });
        EXPECT_EQ(box.exec(), c.result) << c.code << " " << (c.press ? c.press : "close");
    }
}

// The one box serves every message: Return and Space on a question keep what
// it asks about, whichever box and answer came before; on a notice they are OK.
TEST_F(MessageBox, ReturnAndSpaceTakeTheSafeAnswerAfterAnyEarlierBox)
{
    myMessageBox box;
    // Answers the box as the holder would: the key goes where the focus is.
    const auto answer = [&box](int code, Qt::Key key) {
        box.setMessage(code, 9008, 0);
        // A zero timer fires only once exec's loop runs, so the key reaches the box while it is
        // shown.
        QTimer::singleShot(0, [&box, key] {
            QWidget* target = box.focusWidget() ? box.focusWidget() : &box;
            QTest::keyClick(target, key);
            // A key the box ignored must not leave the test waiting.
            QTimer::singleShot(200, [&box] {
                if (box.isVisible())
                    box.done(-1);
            });
        });
        return box.exec();
    };
    // The questions whose safe answer is cancel.
    const int32_t questions[] = {kMsgConfirmDelete, kMsgConfirmInitialise, kMsgPinTooShort,
                                 kMsgDefaultPin};
    // Earlier boxes mix notices and questions. 5 earlier boxes × 3 keys × 4 questions × 3 keys
    // gives 180 rounds, each running exec twice.
    const int32_t earlier[] = {kMsgVerifyPinOk, kMsgObjectDeleted, kMsgPinWrong, kMsgConfirmDelete,
                               kMsgPinRepeats};
    // Escape is included so that the earlier box may also have ended with cancel.
    const Qt::Key earlierKeys[] = {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space};
    for (int32_t before : earlier) {
        for (Qt::Key earlierKey : earlierKeys) {
            for (int32_t question : questions) {
                for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
                    SCOPED_TRACE(std::to_string(before) + " answered with " +
                                 std::to_string(earlierKey) + ", then " +
                                 std::to_string(question) + " with " + std::to_string(key));
                    answer(before, earlierKey);
                    EXPECT_EQ(answer(question, key), myMessageBox::kResultCancel);
                    // After every round, cancel is the default button and OK is not, whatever the
                    // earlier box made default.
                    EXPECT_TRUE(box.findChild<QPushButton*>("btn_msg_cancel")->isDefault());
                    EXPECT_FALSE(box.findChild<QPushButton*>("btn_msg_ok")->isDefault());
                }
            }
        }
    }
    // A notice after a question: Return and Space close it with OK.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        // The question is dismissed with Escape first, so the notice follows a cancelled question.
        answer(kMsgConfirmDelete, Qt::Key_Escape);
        EXPECT_EQ(answer(kMsgObjectDeleted, key), myMessageBox::kResultOk) << key;
        EXPECT_TRUE(box.findChild<QPushButton*>("btn_msg_ok")->isDefault());
    }
}

}  // namespace
