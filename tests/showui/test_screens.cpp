// The screens the library ends through the base pipe: the pipe monitor, and
// the transaction screen's two panes and note.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QTextBlock>
#include <QTextEdit>

#include <fstream>
#include <memory>

#include "keyinfo.h"
#include "monitor.h"
#include "multilang.h"
#include "prompt_protocol.h"
#include "screens.h"
#include "show_nuvrui.h"
#include "showui_test_support.h"

using showui_test::App;
using showui_test::EndRecorder;

namespace {

const char kBasePipe[] = "/tmp/K5300ZR_QN";

bool WaitFor(const std::function<bool()>& done, int ms = 2000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (done())
            return true;
        QTest::qWait(10);
    }
    return done();
}

// The library's side: waits until the monitor holds the read end, then writes.
bool WriteBasePipe(const std::string& bytes)
{
    int fd = -1;
    WaitFor([&fd] {
        fd = open(kBasePipe, O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    });
    if (fd < 0)
        return false;
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

bool Ended() { return !EndRecorder::Statuses().empty(); }

const std::string kCloseMessage("close\0", 6);

class Screens : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        EndRecorder::Install();
        showui_test::UseBuiltInTexts();
        unlink(kBasePipe);
        unlink(kTransactionInfoFile);
    }
    void TearDown() override { unlink(kBasePipe); }
};

}  // namespace

TEST_F(Screens, CloseWithItsNulEndsTheScreenAndRemovesThePipe)
{
    WaitUI screen;
    screen.show();
    struct stat st;
    ASSERT_EQ(lstat(kBasePipe, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(screen.findChild<QLabel*>("Lab_f1")->text(), QString::fromUtf8("正在操作，请勿移除！"));
    EXPECT_FALSE(screen.windowFlags() & Qt::WindowTitleHint);
    showui_test::SaveShot(&screen, "wait_screen");

    // Two closes: the first one ends the run, once.
    ASSERT_TRUE(WriteBasePipe(kCloseMessage + kCloseMessage));
    ASSERT_TRUE(WaitFor(Ended));
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
    EXPECT_NE(lstat(kBasePipe, &st), 0);
    QTest::qWait(150);
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
}

TEST_F(Screens, FiveBytesEndTheScreenOnlyWhileTheSixthIsStillZero)
{
    {
        countdown screen;
        EXPECT_EQ(screen.findChild<QLabel*>("Lab_note")->text(), QString::fromUtf8("请在USBKey自带按键上,按OK继续"));
        QTest::keyClick(&screen, Qt::Key_Escape);
        showui_test::SaveShot(&screen, "press_button_screen");
        ASSERT_TRUE(WriteBasePipe("close"));
        EXPECT_TRUE(WaitFor(Ended));
    }
    EndRecorder::Install();
    {
        countdown screen;
        ASSERT_TRUE(WriteBasePipe("abcdefgh"));
        QTest::qWait(250);
        ASSERT_TRUE(WriteBasePipe("close"));
        EXPECT_FALSE(WaitFor(Ended, 350));
        ASSERT_TRUE(WriteBasePipe(kCloseMessage));
        EXPECT_TRUE(WaitFor(Ended));
    }
}

TEST_F(Screens, ForeignBasePipeIsNeverRead)
{
    const struct { const char* what; mode_t mode; uid_t owner; } cases[] = {
        {"open to others", 0606, 0},
        {"another user's", 0600, 4321},
    };
    for (const auto& c : cases) {
        unlink(kBasePipe);
        ASSERT_EQ(mkfifo(kBasePipe, 0600), 0);
        chmod(kBasePipe, c.mode);
        if (c.owner) {
            ASSERT_EQ(chown(kBasePipe, c.owner, c.owner), 0);
        }
        WaitUI screen;
        monitor* watch = screen.findChild<monitor*>();
        ASSERT_TRUE(watch);
        EXPECT_TRUE(watch->wait(2000)) << c.what;  // the watch ended at once
        EXPECT_FALSE(Ended()) << c.what;
        struct stat st;
        EXPECT_EQ(lstat(kBasePipe, &st), 0) << c.what;  // left alone
    }
}

TEST_F(Screens, TransactionPanesShowNamesAndValuesRowByRow)
{
    showui_test::WriteFile(kTransactionInfoFile,
              "Amount:100.00 CNYblack\n"
              "Payee:Zhang San\n"
              "no colon here\n"
              "\x07" "Account:6222 0000 1111\n"
              "\x07");
    show_NUVRUI screen;
    QTextEdit* left = screen.findChild<QTextEdit*>("TE_Left");
    QTextEdit* right = screen.findChild<QTextEdit*>("TE_Right");
    const QStringList names = {"Amount:", "Payee:", "Account:", " "};
    const QStringList values = {"100.00 CNY", "Zhang San", "6222 0000 1111", " "};
    const Qt::Alignment kSides = Qt::AlignLeft | Qt::AlignRight | Qt::AlignHCenter;
    ASSERT_EQ(left->document()->blockCount(), names.size());
    ASSERT_EQ(right->document()->blockCount(), values.size());
    for (int i = 0; i < names.size(); ++i) {
        const QTextBlock l = left->document()->findBlockByNumber(i);
        const QTextBlock r = right->document()->findBlockByNumber(i);
        EXPECT_EQ(l.text(), names[i]);
        EXPECT_EQ(r.text(), values[i]);
        EXPECT_EQ(l.blockFormat().alignment() & kSides, Qt::AlignRight) << i;
        EXPECT_EQ(r.blockFormat().alignment() & kSides, Qt::AlignLeft) << i;
        const bool bold = i == 0;
        EXPECT_EQ(l.begin().fragment().charFormat().fontWeight() > QFont::Normal, bold) << i;
        EXPECT_EQ(r.begin().fragment().charFormat().fontWeight() > QFont::Normal, bold) << i;
    }
    EXPECT_EQ(screen.windowTitle(), QString::fromUtf8("请核对签名信息"));
    EXPECT_EQ(screen.findChild<QTextEdit*>("TE_note")->toPlainText(),
              QString::fromUtf8("请校验USBKey显示的交易信息.   按'OK'键继续或'C'键取消\n"));
    showui_test::SaveShot(&screen, "transaction_screen");

    // The note from the warning file replaces the built-in one.
    showui_test::WriteFile("/tmp/warning.txt", "Check the amount on the token.");
    screen.loadWarningText("/tmp/warning.txt");
    EXPECT_EQ(screen.findChild<QTextEdit*>("TE_note")->toPlainText(), "Check the amount on the token.");
    EXPECT_EQ(screen.findChild<QLabel*>("Lab_note")->text(), "Check the amount on the token.");
}

TEST_F(Screens, TransactionFileAbsentOrNotPrivateShowsOnlyTheBlankRow)
{
    for (bool present : {false, true}) {
        if (present)
            showui_test::WriteFile(kTransactionInfoFile, "Amount:1.00\n", 0644);
        show_NUVRUI screen;
        for (const char* pane : {"TE_Left", "TE_Right"}) {
            QTextDocument* doc = screen.findChild<QTextEdit*>(pane)->document();
            EXPECT_EQ(doc->blockCount(), 1) << pane;
            EXPECT_EQ(doc->toPlainText(), " ") << pane;
        }
    }
}

TEST(KeyInfo, LinesAreReadByTheWritersRules)
{
    const std::string longLine(3000, 'x');
    const struct { const char* what; std::string text; std::vector<std::string> lines; } cases[] = {
        {"line ends", "a:1\nb:2\r\nc:3\r", {"a:1", "b:2\r", "c:3"}},
        {"long line goes on as the next", longLine + "\n", {longLine.substr(0, 2046), longLine.substr(2046)}},
        {"bell dropped", "\x07" "a:1\nb:2\n", {"a:1", "b:2"}},
        {"bell at the end stops", "a:1\n\x07", {"a:1"}},
        {"bell and NUL stop", std::string("a:1\n\x07\0b:2\nc:3\n", 13), {"a:1"}},
        {"NUL ends a line's text", std::string("a:1\0zz\nb:2\n", 11), {"a:1", "b:2"}},
    };
    for (const auto& c : cases) {
        showui_test::WriteFile("/tmp/keyinfo-test", c.text);
        EXPECT_EQ(readKeyInfoLines("/tmp/keyinfo-test"), c.lines) << c.what;
    }
    unlink("/tmp/keyinfo-test");
    EXPECT_TRUE(readKeyInfoLines("/tmp/keyinfo-test").empty());
}

TEST(KeyInfo, RowsSplitAtTheFirstColonAndBoldAtBlack)
{
    const struct { std::string line; bool kept; std::string name, value; bool bold; } cases[] = {
        {"Time:12:30", true, "Time:", "12:30", false},
        {"Amount: 5 blackened:x", true, "Amount:", " 5 ", true},
        {"blackName:value", false, "", "", true},
        {"no colon", false, "", "", false},
        {":value", true, ":", "value", false},
        {std::string(1100, 'n') + ":v", true, std::string(1022, 'n') + ":", "v", false},  // the colon stays
    };
    for (const auto& c : cases) {
        KeyInfoRow row;
        EXPECT_EQ(splitKeyInfoLine(c.line, &row), c.kept) << c.line.substr(0, 40);
        if (!c.kept) {
            continue;
        }
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.value, c.value);
        EXPECT_EQ(row.bold, c.bold);
    }
}
