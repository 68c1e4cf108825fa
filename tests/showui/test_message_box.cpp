// The prompt program's message box: the message table, its buttons and results.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>

#include <fstream>

#include "multilang.h"
#include "mymessagebox.h"
#include "showui_test_support.h"

using showui_test::App;

namespace {

class MessageBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        showui_test::UseBuiltInTexts();
    }
    QString Text(myMessageBox& box) { return box.findChild<QLabel*>("lab_msg")->text(); }
    QString Caption(myMessageBox& box, const char* button)
    {
        return box.findChild<QLabel*>(QString(button) + "_caption")->text();
    }
    bool CancelShown(myMessageBox& box)
    {
        return !box.findChild<QPushButton*>("btn_msg_cancel")->isHidden();
    }
};

}  // namespace

TEST_F(MessageBox, TableGivesTextAndButtons)
{
    const struct {
        int32_t code;
        const char* text;
        bool twoButtons;
    } rows[] = {
        {kMsgPinTooShort, "PIN长度不够", true},
        {kMsgPinSixInARow, "PIN中包含多个连续相同的字母，为保证您的密码安全，建议重新设置", true},
        {kMsgPinSixInSequence,
         "PIN中包含六个连续递增或递减的字符，为保证您的密码安全，建议重新设置", true},
        {kMsgPinMismatch, "确认U匙密码输入有误！", false},
        {kMsgPinSameAsOld, "新、旧U匙密码相同，请重新输入新U匙密码!", false},
        {kMsgPinLocked, "U匙密码锁定！", false},
        {kMsgTriesLeft, "PIN验证失败，剩余 3 次", false},
        {kMsgPinWrongNoCount, "PIN验证失败，剩余次数暂时无法读取", false},
        {kMsgPinLenRange, "PIN长度有误，请重新输入", false},
        {kMsgPinInvalidChars, "PIN包括无效字符，请重新输入", false},
        {kMsgDeviceRemoved, "设备已移除", false},
        {kMsgReplug, "请重新插拔..", false},
        {0, "", false},
        {2003, "", false},
    };
    myMessageBox box;
    for (const auto& r : rows) {
        box.setMessage(r.code, 3);
        EXPECT_EQ(Text(box), QString::fromUtf8(r.text)) << r.code;
        EXPECT_EQ(box.windowTitle(), "U Key") << r.code;
        EXPECT_EQ(CancelShown(box), r.twoButtons) << r.code;
        EXPECT_EQ(Caption(box, "btn_msg_ok"), QString::fromUtf8(r.twoButtons ? "继续" : "确定"))
            << r.code;
        if (r.twoButtons) {
            EXPECT_EQ(Caption(box, "btn_msg_cancel"), QString::fromUtf8("取消"));
        }
    }
    box.setMessage(kMsgPinTooShort, 0);
    showui_test::SaveShot(&box, "message_two_buttons");
    box.setMessage(kMsgTriesLeft, 5);
    showui_test::SaveShot(&box, "message_tries_left");
}

TEST_F(MessageBox, ResultsOfTheButtonsTheCloseButtonAndEscape)
{
    myMessageBox box;
    box.setMessage(kMsgPinTooShort, 0);
    {
        auto watcher = showui_test::OnNextModal([](QWidget* w) {
            QTest::mouseClick(w->findChild<QPushButton*>("btn_msg_ok"), Qt::LeftButton);
        });
        EXPECT_EQ(box.exec(), myMessageBox::kResultOk);
    }

    {
        auto watcher = showui_test::OnNextModal([](QWidget* w) {
            QTest::mouseClick(w->findChild<QPushButton*>("btn_msg_cancel"), Qt::LeftButton);
        });
        EXPECT_EQ(box.exec(), myMessageBox::kResultCancel);
    }

    // Escape does not end the box; the title bar's close button counts as cancel.
    bool stillUp = false;
    auto watcher = showui_test::OnNextModal([&stillUp](QWidget* w) {
        QTest::keyClick(w, Qt::Key_Escape);
        stillUp = w->isVisible();
        w->close();
    });
    EXPECT_EQ(box.exec(), myMessageBox::kResultCancel);
    EXPECT_TRUE(stillUp);
}

TEST_F(MessageBox, OnlyOkIsOk)
{
    // A warning taken away without an answer (hidden from outside, as when
    // the dialog behind it goes) is a cancel, like every way out but OK.
    myMessageBox box;
    box.setMessage(kMsgPinTooShort, 0);
    auto watcher = showui_test::OnNextModal([](QWidget* w) { w->hide(); });
    EXPECT_EQ(box.exec(), myMessageBox::kResultCancel);
    EXPECT_NE(myMessageBox::kResultOk, QDialog::Rejected);
}

TEST_F(MessageBox, EnterTakesTheSafeAnswer)
{
    // Warnings: cancel; notices: OK. The same box is reused, as the PIN dialog does.
    const struct {
        int32_t code;
        int result;
    } cases[] = {
        {kMsgPinTooShort, myMessageBox::kResultCancel},
        {kMsgPinSixInARow, myMessageBox::kResultCancel},
        {kMsgPinSixInSequence, myMessageBox::kResultCancel},
        {kMsgPinMismatch, myMessageBox::kResultOk},
        {kMsgTriesLeft, myMessageBox::kResultOk},
        {kMsgPinTooShort, myMessageBox::kResultCancel},
    };
    myMessageBox box;
    for (const auto& c : cases) {
        box.setMessage(c.code, 2);
        const char* safe =
            c.result == myMessageBox::kResultCancel ? "btn_msg_cancel" : "btn_msg_ok";
        EXPECT_TRUE(box.findChild<QPushButton*>(safe)->isDefault()) << c.code;
        auto watcher = showui_test::OnNextModal([](QWidget* w) {
            QTest::keyClick(w, Qt::Key_Enter);
        });  // to the box, whatever has the focus
        EXPECT_EQ(box.exec(), c.result) << c.code;
    }
}

TEST_F(MessageBox, LanguageTextsAreNeverUsedAsFormats)
{
    // A tries-left text without "%d" shows without the count; other "%"
    // sequences stay as they stand and cannot reach an argument list.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"wrong PIN", "wrong PIN"},
        {"%d tries left", "4 tries left"},
        {"%s%n%x left %d, %d", "%s%n%x left 4, %d"},
        {"100%% sure, %d", "100% sure, 4"},
    };
    myMessageBox box;
    for (const auto& c : cases) {
        mkdir("/tmp/msglang", 0700);
        std::ofstream("/tmp/msglang/hvcsp_1033.lng")
            << "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n30040=" << c.text << "\n";
        oxtan::SetLangDir("/tmp/msglang");
        oxtan::SetLangID(1033);
        box.setMessage(kMsgTriesLeft, 4);
        EXPECT_EQ(Text(box), c.shown) << c.text;
    }

    // A text longer than the message buffer is cut at a character boundary.
    std::string longText;
    for (int i = 0; i < 700; ++i)
        longText += "长";  // 3 bytes each
    std::ofstream("/tmp/msglang/hvcsp_1033.lng")
        << "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n30039=" << longText << "\n";
    oxtan::SetLangID(1033);
    box.setMessage(kMsgPinLocked, 0);
    EXPECT_EQ(Text(box).toUtf8().size(), 2046);  // 682 whole characters
}
