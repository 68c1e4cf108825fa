// The screens the library ends through the base pipe: the pipe monitor, and
// the transaction screen's two panes and note.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolTip>
#include <QWheelEvent>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>

#include "keyinfo.h"
#include "monitor.h"
#include "multilang.h"
#include "prompt_protocol.h"
#include "screens.h"
#include "show_nuvrui.h"
#include "showui_common.h"
#include "showui_test_support.h"

using showui_test::App;
using showui_test::EndRecorder;

namespace {

// The pipe's path is computed once, at static initialisation, from the user's runtime directory.
const std::string kBasePipeName = PromptCloseFifoPath();
// Points into kBasePipeName's buffer. It is valid because that string is defined just above in the
// same file and so is constructed first.
const char* const kBasePipe = kBasePipeName.c_str();

// Waits in 10 ms steps through QTest::qWait so that Qt events, such as signals queued from the
// watch thread, are delivered meanwhile. The check after the loop counts a condition that came
// true during the last wait.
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
        // A non-blocking open of a FIFO for writing fails until a reader has it open. Retrying
        // here is how the test waits for the watch thread.
        fd = open(kBasePipe, O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    });
    if (fd < 0)
        return false;
    // A short or failed write counts as failure, and the writer is closed either way.
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

bool Ended() { return !EndRecorder::Statuses().empty(); }

// The explicit length keeps the terminating NUL as a sixth byte. The one-argument constructor
// would stop at the NUL.
const std::string kCloseMessage("close\0", 6);

class Screens : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        EndRecorder::Install();
        showui_test::UseBuiltInTexts();
        // Removes a pipe or transaction file left by an earlier test, so each screen starts
        // without them.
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
    // The screen creates the pipe when shown, with no access for group or others.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(screen.findChild<QLabel*>("Lab_f1")->text(),
              QString::fromUtf8("正在操作，请勿移除！"));
    EXPECT_FALSE(screen.windowFlags() & Qt::WindowTitleHint);
    showui_test::SaveShot(&screen, "wait_screen");

    // Two closes: the first one ends the run, once.
    ASSERT_TRUE(WriteBasePipe(kCloseMessage + kCloseMessage));
    ASSERT_TRUE(WaitFor(Ended));
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
    EXPECT_NE(lstat(kBasePipe, &st), 0);
    // The watch has ended, and what it told before that has been handled.
    monitor* watch = screen.findChild<monitor*>();
    ASSERT_NE(watch, nullptr);
    // The watch thread must finish after the close.
    ASSERT_TRUE(WaitFor([watch] { return watch->isFinished(); }));
    // Any events it posted before finishing are delivered here, so that a second close handled
    // late would show up as a second status.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0});
}

// Going by the test's name, a bare five-byte "close" ends the watch only when the sixth byte of
// its buffer is still zero. After an eight-byte message it is not.
TEST_F(Screens, FiveBytesEndTheScreenOnlyWhileTheSixthIsStillZero)
{
    {
        countdown screen;
        EXPECT_EQ(screen.findChild<QLabel*>("Lab_note")->text(),
                  QString::fromUtf8("请在USBKey自带按键上,按OK继续"));
        // Escape is sent first. The end is still expected only from the pipe's close.
        QTest::keyClick(&screen, Qt::Key_Escape);
        showui_test::SaveShot(&screen, "press_button_screen");
        ASSERT_TRUE(WriteBasePipe("close"));
        EXPECT_TRUE(WaitFor(Ended));
    }
    EndRecorder::Install();
    {
        countdown screen;
        // A writer held open: what the watch has not read yet can be seen.
        int held = -1;
        ASSERT_TRUE(WaitFor([&held] {
            held = open(kBasePipe, O_WRONLY | O_NONBLOCK);
            return held >= 0;
        }));
        // Zero unread bytes means the watch has taken in everything written so far.
        const auto allRead = [held] {
            int n = -1;
            return ioctl(held, FIONREAD, &n) == 0 && n == 0;
        };
        // Each write read on its own.
        ASSERT_TRUE(WriteBasePipe("abcdefgh"));
        // Waiting after each write keeps the two messages from being read together in one read.
        ASSERT_TRUE(WaitFor(allRead));
        ASSERT_TRUE(WriteBasePipe("close"));
        ASSERT_TRUE(WaitFor(allRead));
        EXPECT_FALSE(Ended());
        // The watch reads on after the five bytes: they did not end it.
        ASSERT_TRUE(WriteBasePipe(kCloseMessage));
        EXPECT_TRUE(WaitFor(allRead)) << "the five bytes ended the watch";
        EXPECT_TRUE(WaitFor(Ended));
        close(held);
    }
}

TEST_F(Screens, ClosingIsRefusedWhileTheLibraryCanEndTheScreen)
{
    const struct {
        const char* what;
        std::function<PipeScreen*()> make;
    } screens[] = {
        {"wait", [] { return new WaitUI; }},
        {"press the button", [] { return new countdown; }},
        {"transaction", [] { return new show_NUVRUI; }},
    };
    for (const auto& s : screens) {
        unlink(kBasePipe);
        std::unique_ptr<PipeScreen> screen(s.make());
        screen->show();
        // close() must be refused while a pipe of ours can still end the screen. The screen stays
        // up until the close message arrives.
        EXPECT_FALSE(screen->close()) << s.what;
        EXPECT_TRUE(screen->isVisible()) << s.what;
        EXPECT_FALSE(Ended()) << s.what;
        ASSERT_TRUE(WriteBasePipe(kCloseMessage)) << s.what;
        EXPECT_TRUE(WaitFor(Ended)) << s.what;
        EndRecorder::Install();

        // With a base pipe that is not ours nothing can end the screen: the
        // close ends the run.
        unlink(kBasePipe);
        ASSERT_EQ(mkfifo(kBasePipe, 0600), 0);
        // Group access makes the pipe foreign, so the watch ends at once. wait(2000) below returns
        // true, and only then may close() end the run with 0.
        chmod(kBasePipe, 0660);
        // reset deletes the previous screen before the next one is kept.
        screen.reset(s.make());
        screen->show();
        ASSERT_TRUE(screen->findChild<monitor*>()->wait(2000)) << s.what;
        EXPECT_TRUE(screen->close()) << s.what;
        EXPECT_EQ(EndRecorder::Statuses(), std::vector<int>{0}) << s.what;
        EndRecorder::Install();
    }
}

TEST_F(Screens, PressTheButtonScreenTellsWhyACloseIsRefused)
{
    unlink(kBasePipe);
    countdown screen;
    screen.show();
    QLabel* note = screen.findChild<QLabel*>("Lab_note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(screen.windowTitle().toStdString(), "请在U匙上确认");
    const int height = screen.height();
    // Neither the screen nor the library can call off the token's wait: the
    // holder is told so, and the screen stays for the token's own answer.
    EXPECT_FALSE(screen.close());
    EXPECT_TRUE(screen.isVisible());
    EXPECT_FALSE(Ended());
    EXPECT_EQ(note->text().toStdString(),
              "U匙仍在等待其自带按键：本窗口无法取消。请在U匙上按OK继续，或按其取消键放弃；"
              "之后本窗口会自行关闭。");
    // A bare height of 31 or less would mean the longer note did not wrap. The screen may grow but
    // must not shrink.
    EXPECT_GT(note->height(), 31) << "the longer note wraps into more lines";
    EXPECT_GE(screen.height(), height);
    ASSERT_TRUE(WriteBasePipe(kCloseMessage));
    EXPECT_TRUE(WaitFor(Ended));
}

namespace {

void EndChild(pid_t pid)
{
    // The child is reaped after the kill, so its id no longer names any process. The "ended" case
    // below relies on this.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A process running a copy of sleep under the given file name, as the given
// user (0: as ours); its id once its program runs, -1 when it could not start.
pid_t SleepAs(const std::string& name, uid_t user = 0)
{
    const std::string dir = "/tmp/caller-programs";
    // chmod repeats the mode because umask may have trimmed what mkdir set. Another user must be
    // able to enter the directory and run the copy.
    mkdir(dir.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    // A copy of sleep under the chosen name makes that name the program's file name under /proc.
    showui_test::WriteFile(path.c_str(), showui_test::FileText("/bin/sleep"), 0755);
    int started[2];
    // With O_CLOEXEC the write end closes when exec succeeds, so the parent reads end-of-file. If
    // the id change or exec fails, the child writes a byte instead.
    if (pipe2(started, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(started[0]);
        // The group ids are changed before the user ids, since after giving up root the process
        // could no longer change its groups.
        if (!user || (setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0))
            execl(path.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
        const char failed = 1;
        (void)!write(started[1], &failed, 1);
        // _exit leaves the child without running the parent's exit handlers or test framework.
        _exit(127);
    }
    close(started[1]);
    // The end closes with the exec: the program runs.
    char byte;
    const bool ran = pid > 0 && read(started[0], &byte, 1) == 0;
    close(started[0]);
    // A child that could not start is killed and reaped before -1 is returned.
    if (pid > 0 && !ran)
        EndChild(pid);
    return ran ? pid : -1;
}

}  // namespace

TEST_F(Screens, PressTheButtonScreenNamesTheCallersProgram)
{
    const QString prefix = QString::fromUtf8("请求程序：");
    // Built with the run's caller: the test's parent here, by its program's
    // file name.
    {
        // readlink writes no terminator. The zeroed buffer and the size minus one keep the result
        // NUL-terminated.
        char target[4096] = {};
        const std::string exe = "/proc/" + std::to_string(getppid()) + "/exe";
        ASSERT_GT(readlink(exe.c_str(), target, sizeof target - 1), 0);
        countdown screen;
        EXPECT_EQ(screen.findChild<QLabel*>("Lab_caller")->text(),
                  prefix + QString::fromUtf8(strrchr(target, '/') + 1));
    }

    const std::string longName(200, 'p');
    // Started and killed before the cases run, so its id stands for a process that has ended.
    const pid_t ended = SleepAs("ended-caller");
    ASSERT_GT(ended, 0);
    EndChild(ended);
    const struct {
        const char* what;
        std::function<pid_t()> start;
        QString shown;  // the name as the line shows it; empty: no line
    } cases[] = {
        {"this process", [] { return getpid(); }, "showui_screens"},
        {"a program of ours", [] { return SleepAs("bank-client"); }, "bank-client"},
        {"markup and control characters as text",
         [] { return SleepAs("<b>bold<b>\t&amp;\x01x"); }, "<b>bold<b>&amp;x"},
        {"a name longer than the line", [&] { return SleepAs(longName); }, ""},
        {"another user's program", [] { return SleepAs("other-user", 4321); }, ""},
        {"a process that ended", [&] { return ended; }, ""},
        {"no process", [] { return 0; }, ""},
    };
    // A screen with no caller name gives the height that every named screen is measured against.
    countdown bare;
    bare.setCallerName(QString());
    bare.show();
    for (const auto& c : cases) {
        const pid_t pid = c.start();
        ASSERT_GE(pid, 0) << c.what;
        const QString name = processProgramName(pid);
        countdown screen;
        screen.setCallerName(name);
        screen.show();
        QLabel* line = screen.findChild<QLabel*>("Lab_caller");
        // The long-name case is found by the word "longer" in its description, because its shown
        // text depends on the font and cannot be fixed in the table.
        const bool isLong = std::string(c.what).find("longer") != std::string::npos;
        if (isLong) {
            // Whole in the name, cut on the line, which stays one line.
            EXPECT_EQ(name.toStdString(), longName);
            EXPECT_TRUE(line->text().startsWith(prefix + "ppp"));
            EXPECT_TRUE(line->text().endsWith(QString::fromUtf8("…")));
            // Holding one line means that the height needed at the label's width does not exceed
            // its height. The elided text must also fit its width.
            EXPECT_LE(line->heightForWidth(line->width()), line->height());
            EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->width());
        } else {
            EXPECT_EQ(name, c.shown) << c.what;
            EXPECT_EQ(line->text(), c.shown.isEmpty() ? QString() : prefix + c.shown) << c.what;
        }
        // Plain text format keeps names such as "<b>bold<b>" from being read as markup.
        EXPECT_EQ(line->textFormat(), Qt::PlainText);
        const bool named = isLong || !c.shown.isEmpty();
        EXPECT_EQ(line->isVisible(), named) << c.what;
        // The line takes room of its own below the note; without it the
        // screen is as it always was.
        EXPECT_EQ(screen.height(), bare.height() + (named ? line->height() : 0)) << c.what;
        if (named) {
            const QLabel* note = screen.findChild<QLabel*>("Lab_note");
            EXPECT_GE(line->y(), note->y() + note->height()) << c.what;
            EXPECT_LE(line->y() + line->height(), screen.height()) << c.what;
        }
        if (std::string(c.what) == "a program of ours")
            showui_test::SaveShot(&screen, "press_button_caller");
        // Only children started by SleepAs are killed. This process, the ended child and id 0 are
        // skipped.
        if (pid != getpid() && pid != ended && pid > 0)
            EndChild(pid);
    }
    QDir("/tmp/caller-programs").removeRecursively();
}

TEST_F(Screens, ForeignBasePipeIsNeverRead)
{
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"open to others", 0606, 0},
        {"another user's", 0600, 4321},
    };
    for (const auto& c : cases) {
        unlink(kBasePipe);
        ASSERT_EQ(mkfifo(kBasePipe, 0600), 0);
        // The pipe is made 0600 first and then changed, so umask cannot alter the mode under test.
        chmod(kBasePipe, c.mode);
        if (c.owner) {
            ASSERT_EQ(chown(kBasePipe, c.owner, c.owner), 0);
        }
        WaitUI screen;
        monitor* watch = screen.findChild<monitor*>();
        ASSERT_TRUE(watch);
        // The watch thread ends at once without reading, no end is recorded, and the foreign pipe
        // is not removed.
        EXPECT_TRUE(watch->wait(2000)) << c.what;  // the watch ended at once
        EXPECT_FALSE(Ended()) << c.what;
        struct stat st;
        EXPECT_EQ(lstat(kBasePipe, &st), 0) << c.what;  // left alone
    }
}

TEST_F(Screens, TransactionPanesShowNamesAndValuesRowByRow)
{
    // The name runs up to and including the first colon, and a trailing "black" makes the row bold
    // and is stripped. The line without a colon is skipped and bell bytes are dropped. A final
    // blank " " row follows the three kept rows.
    showui_test::WriteFile(kTransactionInfoFile,
                           "Amount:100.00 CNYblack\n"
                           "Payee:Zhang San\n"
                           "no colon here\n"
                           "\x07"
                           "Account:6222 0000 1111\n"
                           "\x07");
    show_NUVRUI screen;
    QTextEdit* left = screen.findChild<QTextEdit*>("TE_Left");
    QTextEdit* right = screen.findChild<QTextEdit*>("TE_Right");
    const QStringList names = {"Amount:", "Payee:", "Account:", " "};
    const QStringList values = {"100.00 CNY", "Zhang San", "6222 0000 1111", " "};
    // The mask keeps only the horizontal alignment bits, so vertical flags cannot affect the
    // comparison.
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
        // Only row 0, whose line ended in "black", is bold in both panes.
        EXPECT_EQ(l.begin().fragment().charFormat().fontWeight() > QFont::Normal, bold) << i;
        EXPECT_EQ(r.begin().fragment().charFormat().fontWeight() > QFont::Normal, bold) << i;
    }
    EXPECT_EQ(screen.windowTitle(), QString::fromUtf8("请核对签名信息"));
    EXPECT_EQ(screen.findChild<QTextEdit*>("TE_note")->toPlainText(),
              QString::fromUtf8("请校验USBKey显示的交易信息.   按'OK'键继续或'C'键取消\n"));
    showui_test::SaveShot(&screen, "transaction_screen");

    // The note from the warning file replaces the built-in one.
    showui_test::WriteFile("/tmp/warning.txt", "Check the amount on the token.");
    // The warning file's text replaces both the note pane and the note label.
    screen.loadWarningText("/tmp/warning.txt");
    EXPECT_EQ(screen.findChild<QTextEdit*>("TE_note")->toPlainText(),
              "Check the amount on the token.");
    EXPECT_EQ(screen.findChild<QLabel*>("Lab_note")->text(), "Check the amount on the token.");
}

TEST_F(Screens, TransactionFileAbsentOrNotPrivateShowsOnlyTheBlankRow)
{
    for (bool present : {false, true}) {
        // A missing file and a file readable by others both leave only the blank row. The refusal
        // label appears only when a file exists but was refused.
        if (present)
            showui_test::WriteFile(kTransactionInfoFile, "Amount:1.00\n", 0644);
        show_NUVRUI screen;
        for (const char* pane : {"TE_Left", "TE_Right"}) {
            QTextDocument* doc = screen.findChild<QTextEdit*>(pane)->document();
            EXPECT_EQ(doc->blockCount(), 1) << pane;
            EXPECT_EQ(doc->toPlainText(), " ") << pane;
        }
        // isVisibleTo works on a screen that was never shown.
        EXPECT_EQ(screen.findChild<QLabel*>("Lab_keyInfoError")->isVisibleTo(&screen), present);
    }
}

TEST_F(Screens, RefusedTransactionFileSaysWhy)
{
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"open to others", "无法显示交易信息：其他用户可以访问交易信息文件，已拒绝读取。"},
        {"another user's", "无法显示交易信息：交易信息文件属于其他用户，已拒绝读取。"},
        {"a link", "无法显示交易信息：交易信息文件不是普通文件，已拒绝读取。"},
        {"a directory", "无法显示交易信息：交易信息文件不是普通文件，已拒绝读取。"},
    };
    showui_test::WriteFile("/tmp/real-keyinfo", "Amount:1.00\n");
    for (const auto& c : cases) {
        // Both unlink and rmdir are called because the previous case may have left a file, a link
        // or a directory.
        unlink(kTransactionInfoFile);
        rmdir(kTransactionInfoFile);
        const std::string what = c.what;
        if (what == "open to others") {
            // Group read access (0640) already counts as "open to others".
            showui_test::WriteFile(kTransactionInfoFile, "Amount:1.00\n", 0640);
        } else if (what == "another user's") {
            showui_test::WriteFile(kTransactionInfoFile, "Amount:1.00\n");
            ASSERT_EQ(chown(kTransactionInfoFile, 4321, 4321), 0);
        } else if (what == "a link") {
            ASSERT_EQ(symlink("/tmp/real-keyinfo", kTransactionInfoFile), 0);
        } else {
            ASSERT_EQ(mkdir(kTransactionInfoFile, 0700), 0);
        }
        show_NUVRUI screen;
        screen.show();
        QLabel* why = screen.findChild<QLabel*>("Lab_keyInfoError");
        EXPECT_TRUE(why->isVisible()) << c.what;
        // The reason is followed by a second line naming /tmp/keyInfo.
        EXPECT_EQ(why->text(), QString::fromUtf8(c.text) + "\n/tmp/keyInfo") << c.what;
        // Still refused: nothing of the file is shown.
        EXPECT_FALSE(screen.findChild<QTextEdit*>("TE_Left")->isVisible()) << c.what;
        EXPECT_FALSE(
            screen.findChild<QTextEdit*>("TE_Right")->document()->toPlainText().contains("1.00"));
        if (what == "another user's")
            showui_test::SaveShot(&screen, "transaction_refused");
    }
    unlink(kTransactionInfoFile);
    rmdir(kTransactionInfoFile);
}

namespace {

// Where each row of a pane stands on the screen (its top, in the dialog's
// coordinates), from Qt's own layout of the document and the pane's scrolling.
std::vector<int> RowTops(QWidget* screen, QTextEdit* pane)
{
    std::vector<int> tops;
    QAbstractTextDocumentLayout* layout = pane->document()->documentLayout();
    // The bounding rectangles are in document coordinates. Subtracting the scroll value gives the
    // viewport position, and mapping into the dialog lets rows of the two panes be compared
    // directly.
    const int scrolled = pane->verticalScrollBar()->value();
    for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next()) {
        const int top = static_cast<int>(layout->blockBoundingRect(b).top()) - scrolled;
        tops.push_back(pane->viewport()->mapTo(screen, QPoint(0, top)).y());
    }
    return tops;
}

void Wheel(QTextEdit* pane, int notches)
{
    const QPoint at(20, 20);
    // 120 units is one wheel notch in Qt, and a negative vertical delta scrolls down. A negative
    // notch count therefore scrolls up.
    QWheelEvent wheel(at, pane->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(pane->viewport(), &wheel);
}

}  // namespace

TEST_F(Screens, TransactionRowsStaySideBySideHoweverThePanesScroll)
{
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "Item " + std::to_string(i) + ":";
        // Every third row (i % 3 == 0) gets a Chinese value, and every fifth (i % 5 == 0) ends in
        // "black" and turns bold. The rows mix fonts that might otherwise differ in height.
        text += i % 3 ? "value " + std::to_string(i) : std::string("收款人 张三");
        text += i % 5 ? "\n" : "black\n";
    }
    showui_test::WriteFile(kTransactionInfoFile, text);
    show_NUVRUI screen;
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    QTextEdit* left = screen.findChild<QTextEdit*>("TE_Left");
    QTextEdit* right = screen.findChild<QTextEdit*>("TE_Right");
    QScrollBar* leftBar = left->verticalScrollBar();
    QScrollBar* rightBar = right->verticalScrollBar();
    EXPECT_TRUE(rightBar->isVisible());
    EXPECT_TRUE(right->horizontalScrollBar()->isVisible());
    ASSERT_GT(rightBar->maximum(), 0);

    const std::vector<int> start = RowTops(&screen, left);
    // The 40 lines plus the final blank row make 41.
    ASSERT_EQ(start.size(), 41u);
    for (size_t i = 1; i < start.size(); ++i)
        EXPECT_EQ(start[i] - start[i - 1], 20) << "row " << i;  // no row taller than another
    EXPECT_EQ(RowTops(&screen, right), start);

    const struct {
        const char* what;
        QScrollBar* moved;
        std::function<void()> move;
    } moves[] = {
        {"wheel on the names", leftBar, [&] { Wheel(left, 2); }},
        {"wheel on the values", rightBar, [&] { Wheel(right, 1); }},
        {"wheel back on the names", leftBar, [&] { Wheel(left, -1); }},
        {"page down on the names", leftBar, [&] { QTest::keyClick(left, Qt::Key_PageDown); }},
        {"end on the values", rightBar, [&] { QTest::keyClick(right, Qt::Key_End); }},
        {"home on the names", leftBar, [&] { QTest::keyClick(left, Qt::Key_Home); }},
        {"down on the values", rightBar, [&] { QTest::keyClick(right, Qt::Key_Down); }},
        {"end on the names", leftBar, [&] { QTest::keyClick(left, Qt::Key_End); }},
        {"the values' bar dragged", rightBar,
         [&] { rightBar->setSliderPosition(rightBar->maximum() / 3); }},
        {"the values' bar stepped", rightBar,
         [&] { rightBar->triggerAction(QAbstractSlider::SliderSingleStepAdd); }},
        {"the names' bar paged", leftBar,
         [&] { leftBar->triggerAction(QAbstractSlider::SliderPageStepAdd); }},
    };
    for (const auto& m : moves) {
        const int before = m.moved->value();
        m.move();
        QApplication::processEvents();
        // Each move must actually scroll, or the equal positions checked below would prove
        // nothing.
        EXPECT_NE(m.moved->value(), before) << m.what;  // the move did scroll
        EXPECT_EQ(leftBar->value(), rightBar->value()) << m.what;
        EXPECT_EQ(RowTops(&screen, left), RowTops(&screen, right)) << m.what;
    }
    showui_test::SaveShot(&screen, "transaction_scrolled");
}

TEST_F(Screens, TransactionTextShowsAsWrittenAndLongNamesCanBeRead)
{
    const std::string longName =
        "Name of the beneficiary's <b>bank</b> branch as the bank itself spells it";
    showui_test::WriteFile(kTransactionInfoFile,
                           "Payee:<b>Evil</b> &amp; Co\n"
                           "Amount:<i>1</i>  0.99black\n"
                           "Memo:a  b\n" +
                               longName + ":Main street\n");
    show_NUVRUI screen;
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    QTextEdit* left = screen.findChild<QTextEdit*>("TE_Left");
    QTextDocument* values = screen.findChild<QTextEdit*>("TE_Right")->document();
    // Values keep their markup, entities and double spaces exactly as written.
    EXPECT_EQ(values->findBlockByNumber(0).text(), "<b>Evil</b> &amp; Co");
    EXPECT_EQ(values->findBlockByNumber(1).text(), "<i>1</i>  0.99");
    EXPECT_EQ(values->findBlockByNumber(2).text(), "a  b");

    // The long name is cut to the pane, keeps its colon, and its tool tip
    // shows it whole; a short one has no tool tip.
    const QTextBlock cut = left->document()->findBlockByNumber(3);
    // The long name is elided but keeps its trailing colon.
    EXPECT_TRUE(cut.text().endsWith(QString::fromUtf8("…:"))) << cut.text().toStdString();
    // The room is the viewport width less the document margin on both sides.
    const int room =
        left->viewport()->width() - 2 * static_cast<int>(left->document()->documentMargin());
    EXPECT_LE(cut.layout()->lineAt(0).naturalTextWidth(), room);
    // The tool tip shows the name as text too: its markup comes escaped.
    const QString escaped =
        "Name of the beneficiary's &lt;b&gt;bank&lt;/b&gt; branch as the bank itself spells it:";
    const struct {
        int row;
        QString tip;
    } tips[] = {{0, ""}, {3, escaped}};
    for (const auto& t : tips) {
        const QRectF row = left->document()->documentLayout()->blockBoundingRect(
            left->document()->findBlockByNumber(t.row));
        // The point sits near the right edge of the viewport, at the vertical centre of the row.
        const QPoint at(left->viewport()->width() - 30, static_cast<int>(row.center().y()));
        QHelpEvent help(QEvent::ToolTip, at, left->viewport()->mapToGlobal(at));
        QApplication::sendEvent(left->viewport(), &help);
        const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString();
        // An empty expected tip passes contains() trivially. For row 0 this emptiness check is the
        // real test.
        EXPECT_EQ(shown.isEmpty(), t.tip.isEmpty()) << t.row;
        EXPECT_TRUE(shown.contains(t.tip)) << t.row << " " << shown.toStdString();
    }
}

TEST(KeyInfo, LinesAreReadByTheWritersRules)
{
    const std::string longLine(3000, 'x');
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"line ends", "a:1\nb:2\r\nc:3\r", {"a:1", "b:2\r", "c:3"}},
        {"long line goes on as the next",
         longLine + "\n",
         {longLine.substr(0, 2046), longLine.substr(2046)}},
        {"bell dropped",
         "\x07"
         "a:1\nb:2\n",
         {"a:1", "b:2"}},
        {"bell at the end stops", "a:1\n\x07", {"a:1"}},
        {"bell and NUL stop", std::string("a:1\n\x07\0b:2\nc:3\n", 13), {"a:1"}},
        {"NUL ends a line's text", std::string("a:1\0zz\nb:2\n", 11), {"a:1", "b:2"}},
    };
    for (const auto& c : cases) {
        showui_test::WriteFile("/tmp/keyinfo-test", c.text);
        EXPECT_EQ(readKeyInfoLines("/tmp/keyinfo-test"), c.lines) << c.what;
    }
    unlink("/tmp/keyinfo-test");
    // A missing file gives no lines.
    EXPECT_TRUE(readKeyInfoLines("/tmp/keyinfo-test").empty());
}

TEST(KeyInfo, RowsSplitAtTheFirstColonAndBoldAtBlack)
{
    const struct {
        std::string line;
        bool kept;
        std::string name, value;
        bool bold;
    } cases[] = {
        {"Time:12:30", true, "Time:", "12:30", false},
        {"Amount: 5 blackened:x", true, "Amount:", " 5 ", true},
        {"blackName:value", false, "", "", true},
        {"no colon", false, "", "", false},
        {":value", true, ":", "value", false},
        {std::string(1100, 'n') + ":v", true, std::string(1022, 'n') + ":", "v",
         false},  // the colon stays
    };
    for (const auto& c : cases) {
        KeyInfoRow row;
        EXPECT_EQ(splitKeyInfoLine(c.line, &row), c.kept) << c.line.substr(0, 40);
        if (!c.kept) {
            // The fields of rejected lines are not checked.
            continue;
        }
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.value, c.value);
        EXPECT_EQ(row.bold, c.bold);
    }
}
