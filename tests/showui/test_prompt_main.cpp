// Start-up of the prompt program: language choice, arguments, the single
// running instance (with the real program), the notices and the file chooser.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSharedMemory>

#include <climits>
#include <fstream>

#include "multilang.h"
#include "prompt_main.h"
#include "prompt_protocol.h"
#include "showui_test_support.h"

using showui_test::App;
using showui_test::EndRecorder;
using showui_test::MarkAttachCounts;
using showui_test::Spawn;
using showui_test::WaitChild;

namespace {

// True only when the support code reports exactly one mark with an attach count of one. An empty
// list (no mark yet) gives false, and so do two marks or a count of two.
bool MarkHeld() { return MarkAttachCounts() == std::vector<int>{1}; }

}  // namespace

// Only zh_CN, zh_TW and en_US with a codeset pick their own ids, whatever the letter case or
// codeset. Unset, "C", another English locale and a bare "en_US" all fall back to 2052.
TEST(PromptStart, LanguageFollowsLang)
{
    const struct {
        const char* lang;
        int32_t id;
    } cases[] = {
        {nullptr, 2052},       {"zh_CN.UTF-8", 2052}, {"zh_cn.utf8", 2052}, {"zh_TW.UTF-8", 1028},
        {"zh_tw.Big5", 1028},  {"en_US.UTF-8", 1033}, {"en_us.utf8", 1033}, {"C", 2052},
        {"en_GB.UTF-8", 2052}, {"en_US", 2052},
    };
    // setenv overwrites, so each case replaces the last one. The null case unsets LANG rather than
    // setting it empty. LANG keeps the last case's value after the loop.
    for (const auto& c : cases) {
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        // The streamed name tells which case failed, with "(unset)" standing for the missing
        // variable.
        EXPECT_EQ(promptLangIdFromEnv(), c.id) << (c.lang ? c.lang : "(unset)");
    }
}

// Leading blanks are skipped and digits are read up to the first other character, so "12abc" gives
// 12. No digits gives 0. Values past the 32-bit range clamp to INT32_MAX or INT32_MIN instead of
// wrapping.
TEST(PromptStart, ArgumentsAreBaseTenNumbers)
{
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"3", 3},
        {"2052", 2052},
        {"abc", 0},
        {"12abc", 12},
        {"-1", -1},
        {"", 0},
        {" 7", 7},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePromptArgument(c.text), c.value) << c.text;
}

TEST(PromptStart, RealProgramRefusesMissingArgumentsAndASecondInstance)
{
    // Too few arguments: it says why and how it is started.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{SHOWUI_BIN}, std::vector<std::string>{SHOWUI_BIN, "1"}}) {
        int err[2];
        // The child's error output goes into this pipe. The parent must close its own write end,
        // or ReadAll would never see the end of the data.
        ASSERT_EQ(pipe(err), 0);
        const pid_t run = Spawn(args, {}, err[1]);
        close(err[1]);
        const std::string said = showui_test::ReadAll(err[0]);
        close(err[0]);
        // Both argument counts (none, and a slot alone) end with status 255 within 5 s.
        EXPECT_EQ(WaitChild(run, 5000), 255);
        EXPECT_EQ(said,
                  "showUI_ZR: a slot and a prompt code are needed\n"
                  "usage: showUI_ZR SLOT CODE [LANGUAGE]\n")
            << args.size() - 1 << " arguments";
    }

    // The first one shows an empty notice and waits; the second gives up at once.
    const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
    // The offscreen platform lets the first instance show its empty notice with no display and
    // stay up.
    const pid_t first = Spawn({SHOWUI_BIN, "0", "12"}, offscreen);
    bool held = false;
    // Polls at most 500 times 10 ms, about 5 s, for the first instance's mark to appear.
    for (int i = 0; i < 500 && !held; ++i) {
        held = MarkHeld();
        if (!held)
            usleep(10000);
    }
    ASSERT_TRUE(held);
    // A second start with the same arguments must end by itself with 255 while the first still
    // holds the mark.
    EXPECT_EQ(WaitChild(Spawn({SHOWUI_BIN, "0", "12"}, offscreen), 5000), 255);
    // A timeout of 0 returns -1000 when the child has not ended.
    EXPECT_EQ(WaitChild(first, 0), -1000);  // still running

    // Killed, it leaves no mark behind; the next start runs.
    kill(first, SIGKILL);
    // A child ended by a signal is reported as the negated signal number, here -9.
    EXPECT_EQ(WaitChild(first, 5000), -SIGKILL);
    // The mark goes away with the killed process, with no clean-up code run, so a crash cannot
    // lock out later starts.
    EXPECT_EQ(MarkAttachCounts(), std::vector<int>{});
    {
        // Taking the mark in this process returns a descriptor. A second call fails even from the
        // same process, and closing the descriptor frees the mark again.
        const int mark = acquireSingleInstance();
        EXPECT_NE(mark, -1);
        EXPECT_EQ(MarkAttachCounts(), std::vector<int>{1});
        EXPECT_EQ(acquireSingleInstance(), -1);
        close(mark);
    }
    EXPECT_EQ(MarkAttachCounts(), std::vector<int>{});

    // A mark in the place all users once shared (another user's prompt, or a
    // segment planted under the old key) does not stop this user's prompt.
    QSharedMemory shared(QString::fromLatin1(kPromptInstanceKey));
    ASSERT_TRUE(shared.create(1));
    const int own = acquireSingleInstance();
    EXPECT_NE(own, -1);
    close(own);
}

TEST(PromptStart, WithoutADisplayItSaysWhyAndEndsWithItsStatus)
{
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // Forcing xcb with an unused display and an empty WAYLAND_DISPLAY makes the window impossible
    // to open. The 20 s limit leaves time for the connection attempt to fail.
    const pid_t run = Spawn({SHOWUI_BIN, "0", "12", "1033"},
                            {"QT_QPA_PLATFORM=xcb", "DISPLAY=:97", "WAYLAND_DISPLAY="}, err[1]);
    close(err[1]);
    const std::string said = showui_test::ReadAll(err[0]);
    close(err[0]);
    EXPECT_EQ(WaitChild(run, 20000), kPromptExitNoDisplay);
    // rfind with position 0 returns 0 only when the output starts with the message, so a prefix
    // match is checked and anything after it is allowed.
    EXPECT_EQ(
        said.rfind("showUI_ZR: cannot show its window: no display can be opened (DISPLAY=:97)", 0),
        0u)
        << said;
    // Failing to open a display must still leave no instance mark behind.
    EXPECT_EQ(MarkAttachCounts(), std::vector<int>{});
}

class PromptRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test application and the end recorder are set up before each test. Loops below call
        // Install again so that Statuses() holds only the current case's ends.
        App();
        EndRecorder::Install();
    }
};

TEST_F(PromptRun, NoticeCodesShowTheirMessageAndEndWithZero)
{
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {3, "PIN验证失败，剩余 3 次"},
        {9, "PIN验证失败，剩余 9 次"},
        {2048, "U匙密码锁定！"},
        {2049, "设备已移除"},
        {2060, "PIN验证失败，剩余次数暂时无法读取"},
        {2050, "PIN长度有误，请重新输入"},
        {2051, "PIN包括无效字符，请重新输入"},
        {2055, "请重新插拔.."},
        {12, ""},
        {0, ""},
        {10, ""},
    };
    for (const auto& c : cases) {
        EndRecorder::Install();
        QString shown = "<none>";
        bool oneButton = false;
        // The callback runs on the next modal window. It reads the label, checks that the cancel
        // button is hidden, and clicks OK so that runPrompt can return.
        auto watcher = showui_test::OnNextModal([&](QWidget* box) {
            shown = box->findChild<QLabel*>("lab_msg")->text();
            oneButton = box->findChild<QPushButton*>("btn_msg_cancel")->isHidden();
            QTest::mouseClick(box->findChild<QPushButton*>("btn_msg_ok"), Qt::LeftButton);
        });
        runPrompt(0, c.code, 2052);
        EXPECT_EQ(shown, QString::fromUtf8(c.text)) << c.code;
        EXPECT_TRUE(oneButton) << c.code;
        EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0}) << c.code;
    }
}

TEST_F(PromptRun, FileChooserWritesTheChosenPathOrEndsWithMinusOne)
{
    mkdir("/tmp/home", 0700);
    // A name outside ASCII checks that the path is written back byte for byte in UTF-8.
    std::ofstream("/tmp/home/报表.txt") << "x";
    setenv("HOME", "/tmp/home", 1);
    // The reply file is removed first so the text checked below can only come from this run.
    unlink(PromptChosenFilePath().c_str());

    auto watcher = showui_test::OnNextModal([](QWidget* w) {
        QFileDialog* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("打开文件"));
        EXPECT_EQ(dialog->nameFilters(), QStringList({QString::fromUtf8("所有文件(*.*)"),
                                                      QString::fromUtf8("文本文件(*.txt)")}));
        EXPECT_EQ(dialog->directory().absolutePath(), "/tmp/home");
        // Typed into the name field, as a user would; a selection in the view
        // would depend on when the directory listing comes in.
        QLineEdit* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        name->setText(QString::fromUtf8("/tmp/home/报表.txt"));
        static_cast<QDialog*>(dialog)->accept();
    });
    runFileChooser();
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
    EXPECT_EQ(showui_test::FileText(PromptChosenFilePath().c_str()), "/tmp/home/报表.txt");
    struct stat st;
    ASSERT_EQ(lstat(PromptChosenFilePath().c_str(), &st), 0);
    // The reply file must give no access to group or others.
    EXPECT_EQ(st.st_mode & 077, 0u);

    // Cancelled: -1, and the reply file keeps what it held.
    EndRecorder::Install();
    // Assigning a new watcher replaces the previous one for the cancelled run.
    watcher = showui_test::OnNextModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    runFileChooser();
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{-1});
    // Cancelling must not truncate or rewrite the reply file left by the first run.
    EXPECT_EQ(showui_test::FileText(PromptChosenFilePath().c_str()), "/tmp/home/报表.txt");
}

namespace {

// Looks only at the CJK Unified Ideographs block U+4E00–U+9FFF in UTF-16 units, so characters
// outside the BMP are not counted. This tells Chinese text from English without pinning exact
// translations.
bool HasHan(const QString& text)
{
    for (QChar ch : text)
        if (ch.unicode() >= 0x4E00 && ch.unicode() <= 0x9FFF)
            return true;
    return false;
}

}  // namespace

TEST_F(PromptRun, FileChooserSpeaksTheRunsLanguageAndListsNamesWithoutADot)
{
    mkdir("/tmp/chooser", 0700);
    std::ofstream("/tmp/chooser/notes.txt") << "x";
    // README has no dot in its name, so listing it under the all-files filter shows that "*.*"
    // also matches names without a dot.
    std::ofstream("/tmp/chooser/README") << "x";
    setenv("HOME", "/tmp/chooser", 1);
    const struct {
        int32_t lang;
        bool chinese;
    } cases[] = {{2052, true}, {1028, true}, {1033, false}};
    for (const auto& c : cases) {
        EndRecorder::Install();
        unlink(PromptChosenFilePath().c_str());
        QString lookIn, open;
        // -1 marks a count that the callback never took.
        int allFiles = -1, textFiles = -1, allAgain = -1;
        auto watcher = showui_test::OnNextModal([&](QWidget* w) {
            QFileDialog* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_TRUE(dialog);
            lookIn = dialog->findChild<QLabel*>("lookInLabel")->text();
            open = dialog->findChild<QDialogButtonBox*>("buttonBox")
                       ->button(QDialogButtonBox::Open)
                       ->text();
            QFileSystemModel* model = dialog->findChild<QFileSystemModel*>();
            const auto rows = [model] { return model->rowCount(model->index("/tmp/chooser")); };
            (void)QTest::qWaitFor([&] { return rows() == 2; }, 3000);
            allFiles = rows();
            // The user picks the other filter in its list, then comes back.
            QComboBox* filters = dialog->findChild<QComboBox*>("fileTypeCombo");
            // Down selects the second filter, text files, which leaves only notes.txt. Up returns
            // to all files.
            QTest::keyClick(filters, Qt::Key_Down);
            (void)QTest::qWaitFor([&] { return rows() == 1; }, 3000);
            textFiles = rows();
            QTest::keyClick(filters, Qt::Key_Up);
            (void)QTest::qWaitFor([&] { return rows() == 2; }, 3000);
            allAgain = rows();
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText("README");
            static_cast<QDialog*>(dialog)->accept();
        });
        // kPromptChooseFile sends runPrompt to the file chooser, in the language given for the
        // run.
        runPrompt(0, kPromptChooseFile, c.lang);
        EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0}) << c.lang;
        EXPECT_EQ(showui_test::FileText(PromptChosenFilePath().c_str()), "/tmp/chooser/README") << c.lang;
        EXPECT_EQ(allFiles, 2) << c.lang;
        EXPECT_EQ(textFiles, 1) << c.lang;
        EXPECT_EQ(allAgain, 2) << c.lang;
        EXPECT_EQ(HasHan(lookIn), c.chinese) << c.lang << " " << lookIn.toStdString();
        EXPECT_EQ(HasHan(open), c.chinese) << c.lang << " " << open.toStdString();
        if (!c.chinese) {
            EXPECT_EQ(lookIn, "Look in:");
        }
    }
}

TEST_F(PromptRun, WindowsCarryTheProductIcon)
{
    const QImage product = productIcon().pixmap(32).toImage();
    ASSERT_FALSE(product.isNull());
    QImage shown;
    auto watcher = showui_test::OnNextModal([&shown](QWidget* box) {
        shown = box->windowIcon().pixmap(32).toImage();
        box->close();
    });
    // Code 12 shows an empty notice (see the notice test), and the callback closes it after
    // reading its window icon.
    runPrompt(0, 12, 2052);
    EXPECT_EQ(shown, product);
    // Not Qt's own: the icon is the token picture's middle.
    const QImage picture = QImage(":/img/waitui.png").copy(kProductIconRect);
    EXPECT_EQ(product, QIcon(QPixmap::fromImage(picture)).pixmap(32).toImage());
}
