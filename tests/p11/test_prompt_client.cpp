// The prompt client against a stand-in prompt program bound at the prompt
// program's installed path: the PIN dialog loop with its notices, cancel,
// lock, a program that ends without answering, a refused reply pipe, and the
// press-the-button screen ended through the base pipe.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_token.h"
#include "prompt_protocol.h"
#include "prompt_slot_double.h"
#include "ui.h"
#include "message_logger.h"

namespace {

// Answers the PIN counters in turn: tries left, and the query's result.
class PinInfoToken : public zr_test::CFakeToken {
public:
    using CFakeToken::CFakeToken;
    std::vector<std::pair<uint8_t, CK_RV>> pinInfo;
    CK_RV GetPinInfo(AUX_PIN_INFO* info) override
    {
        if (pinInfo.empty())
            return CKR_DEVICE_ERROR;
        auto next = pinInfo.front();
        pinInfo.erase(pinInfo.begin());
        info->bUserPinCurCounter = next.first;
        return next.second;
    }
};

const std::string kReplyPipeName = PromptReplyFifoPath(1);
const char* const kReplyPipe = kReplyPipeName.c_str();

std::vector<std::string> Calls()
{
    std::vector<std::string> lines;
    std::ifstream in("/tmp/standin/calls");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits for a line the stand-in writes from a run nobody waits for (a
// loaded machine may start it late; the line ends the wait).
bool WaitForCall(const std::string& line)
{
    for (int i = 0; i < 3000; ++i) {
        for (const auto& l : Calls())
            if (l == line)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

class PromptClient : public ::testing::Test {
protected:
    PromptClient() : token(nullptr, "/dev/fake"), lookup(1, &slot)
    {
        slot.token = &token;
        EXPECT_EQ(system(("rm -rf /tmp/standin /tmp/K5300ZR_QN* " + PromptCloseFifoPath() + "*").c_str()), 0);
        mkdir("/tmp/standin", 0700);
        // A caller without a display: the child gets the seat's first one.
        unsetenv("DISPLAY");
    }

    void Answers(const std::string& lines) { std::ofstream("/tmp/standin/answers") << lines; }

    std::vector<std::string> Pins()
    {
        std::vector<std::string> pins;
        for (const auto& l : slot.logins) {
            EXPECT_EQ(CKU_USER, l.first);
            pins.push_back(l.second);
        }
        return pins;
    }

    zr_test::CPromptSlotDouble slot;
    PinInfoToken token;
    zr_test::PromptSlotScope lookup;
};

TEST_F(PromptClient, WrongPinsShowTheirNoticesInTurnThenTheLoginSucceeds)
{
    Answers("pin 111111\npin 22222222\npin 0123456789abcdef\n");
    slot.loginResults = {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_OK};
    token.pinInfo = {{2, CKR_OK}, {1, CKR_OK}};
    WxDialog dialog(1);

    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());

    // An 8-character PIN travels without a terminator and is still found whole.
    EXPECT_EQ((std::vector<std::string>{"111111", "22222222", "0123456789abcdef"}), Pins());
    // Each notice ends before the dialog comes again.
    EXPECT_EQ((std::vector<std::string>{"1 2052 :0", "1 2 :0", "end 2", "1 2052 :0", "1 1 :0",
                                        "end 1", "1 2052 :0"}),
              Calls());
    EXPECT_EQ(nullptr, getenv("DISPLAY")) << "set for the child only";
    EXPECT_EQ(1, slot.checkUpdates);
    EXPECT_FALSE(Exists(kReplyPipe));
}

TEST_F(PromptClient, RefusedLengthAndCharactersAndManyTriesShowTheirNoticesAndAskAgain)
{
    Answers("pin 01234567890123456\npin abc!defg\npin 333333\npin 123456\n");
    slot.loginResults = {CKR_PIN_LEN_RANGE, CKR_PIN_INVALID, CKR_PIN_INCORRECT, CKR_OK};
    token.pinInfo = {{12, CKR_OK}};
    WxDialog dialog(1);

    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());

    // A 17-character text is handed to the login whole; the login refuses it.
    EXPECT_EQ((std::vector<std::string>{"01234567890123456", "abc!defg", "333333", "123456"}),
              Pins());
    EXPECT_EQ(
        (std::vector<std::string>{"1 2052 :0", "1 2050 :0", "end 2050", "1 2052 :0", "1 2051 :0",
                                  "end 2051", "1 2052 :0", "1 12 :0", "end 12", "1 2052 :0"}),
        Calls());
}

TEST_F(PromptClient, CancelEndsWithoutLoginAndKeepsThePipe)
{
    Answers("close\n");
    WxDialog dialog(1);
    EXPECT_EQ(kPromptLoginCanceled, dialog.verifyUPinUI());
    EXPECT_TRUE(slot.logins.empty());
    EXPECT_TRUE(Exists(kReplyPipe));

    // The pipe that stayed serves the next prompt.
    Answers("close\npin 123456\n");
    slot.loginResults = {CKR_OK};
    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());
    EXPECT_FALSE(Exists(kReplyPipe));
}

// A locked PIN, no tries left, or the device gone: the notice is shown
// without waiting and the login fails; the pipe stays. Locked only when the
// token said so.
TEST_F(PromptClient, LockedOrGoneShowsItsNoticeAndFails)
{
    struct Case {
        CK_RV login;
        std::vector<std::pair<uint8_t, CK_RV>> pinInfo;
        bool dropToken;
        CK_RV result;
        int notice;
    } cases[] = {
        {CKR_PIN_LOCKED, {}, false, CKR_PIN_LOCKED, kPromptPinLocked},
        {CKR_PIN_INCORRECT, {{0, CKR_OK}}, false, CKR_PIN_LOCKED, kPromptPinLocked},
        // A wrong PIN, then the token went away before its counter was read.
        {CKR_PIN_INCORRECT, {}, true, CKR_PIN_INCORRECT, kPromptDeviceRemoved},
        // A login that fails otherwise because the token went away.
        {CKR_TOKEN_NOT_RECOGNIZED, {}, true, CKR_TOKEN_NOT_RECOGNIZED, kPromptDeviceRemoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(system("rm -rf /tmp/standin/*"), 0);
        Answers("pin 123456\n");
        slot.token = c.dropToken ? nullptr : &token;
        slot.loginResults = {c.login};
        token.pinInfo = c.pinInfo;
        WxDialog dialog(1);
        EXPECT_EQ(c.result, dialog.verifyUPinUI());
        std::string notice = "1 " + std::to_string(c.notice) + " :0";
        std::string end = "end " + std::to_string(c.notice);
        EXPECT_TRUE(WaitForCall(end));
        EXPECT_EQ((std::vector<std::string>{"1 2052 :0", notice, end}), Calls());
        EXPECT_EQ(0, slot.checkUpdates);
        EXPECT_TRUE(Exists(kReplyPipe));
    }
}

// A wrong PIN whose counter cannot be read while the token is there: the
// holder is told the PIN was wrong, without a number, and asked again; the
// PIN is not called locked nor the token gone.
TEST_F(PromptClient, AWrongPinWhoseCountIsNotReadIsAskedAgain)
{
    Answers("pin 111111\npin 123456\n");
    slot.loginResults = {CKR_PIN_INCORRECT, CKR_OK};
    token.pinInfo = {{0, CKR_DEVICE_ERROR}};
    WxDialog dialog(1);
    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());
    const std::string wrong = std::to_string(kPromptPinWrong);
    EXPECT_EQ(
        (std::vector<std::string>{"1 2052 :0", "1 " + wrong + " :0", "end " + wrong, "1 2052 :0"}),
        Calls());

    // The same fault at a login that goes on failing: a wrong PIN, not a lock.
    EXPECT_EQ(system("rm -rf /tmp/standin/*"), 0);
    Answers("pin 111111\nclose\n");
    slot.loginResults = {CKR_PIN_INCORRECT};
    token.pinInfo = {{0, CKR_DEVICE_ERROR}};
    EXPECT_EQ(kPromptLoginCanceled, dialog.verifyUPinUI());
}

std::string Hex(const std::string& bytes, const char* digits)
{
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The dialog's steps are traced; the PINs typed stay out of the log.
TEST_F(PromptClient, PinsStayOutOfTheLog)
{
    for (const char* dir : {"/tmp/.quenorlog", "/tmp/.quenorlog/.zrbank"})
        ASSERT_TRUE(mkdir(dir, 0700) == 0 || errno == EEXIST) << dir;
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    Answers("pin wrongPIN77\npin rightPIN42\n");
    slot.loginResults = {CKR_PIN_INCORRECT, CKR_OK};
    token.pinInfo = {{4, CKR_OK}};
    WxDialog dialog(1);
    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());

    std::ifstream in("/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("verify userPin error! retry times 4"), std::string::npos);
    EXPECT_NE(log.find("verify userPin success!"), std::string::npos);
    for (const std::string pin : {"wrongPIN77", "rightPIN42"}) {
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
        EXPECT_EQ(log.find(Hex(pin, "0123456789ABCDEF")), std::string::npos) << pin;
        EXPECT_EQ(log.find(Hex(pin, "0123456789abcdef")), std::string::npos) << pin;
    }
}

// The login stands even when the refresh of the objects after it fails.
TEST_F(PromptClient, AFailedRefreshAfterTheLoginStillLogsIn)
{
    Answers("pin 123456\n");
    slot.loginResults = {CKR_OK};
    slot.checkUpdateResult = CKR_DEVICE_ERROR;
    WxDialog dialog(1);
    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());
    EXPECT_EQ(1, slot.checkUpdates);
    EXPECT_TRUE(slot.userLoggedIn);
    EXPECT_FALSE(Exists(kReplyPipe));
}

TEST_F(PromptClient, OtherLoginFailuresAreReturnedNeverTakenForALogin)
{
    Answers("pin 123456\n");
    slot.loginResults = {CKR_DEVICE_ERROR};
    WxDialog dialog(1);
    EXPECT_EQ(CKR_DEVICE_ERROR, dialog.verifyUPinUI());
    EXPECT_EQ(0, slot.checkUpdates);
    EXPECT_FALSE(slot.userLoggedIn);
    EXPECT_EQ(std::vector<std::string>{"1 2052 :0"}, Calls());
}

TEST_F(PromptClient, ASlotThatIsGoneShowsDeviceRemoved)
{
    Answers("pin 123456\n");
    WxDialog dialog(9);
    EXPECT_EQ(CKR_DEVICE_REMOVED, dialog.verifyUPinUI());
    EXPECT_TRUE(WaitForCall("end 2049"));
    EXPECT_TRUE(slot.logins.empty());
}

// A prompt program that ends without answering (no display, another one
// running) ends the wait with an error instead of leaving the caller blocked.
TEST_F(PromptClient, AProgramThatEndsWithoutAnswerEndsTheWait)
{
    for (const char* answer : {"none\n", "fail\n"}) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(system("rm -rf /tmp/standin/*"), 0);
        Answers(answer);
        WxDialog dialog(1);
        EXPECT_EQ(CKR_GENERAL_ERROR, dialog.verifyUPinUI());
        EXPECT_TRUE(slot.logins.empty());
    }
}

// A dialog that neither answers nor ends holds the slot lock no longer than
// the bound: it is stopped and the login ends as cancelled, also when it is
// the dialog that comes again after a wrong PIN.
TEST_F(PromptClient, ADialogThatNeitherAnswersNorEndsIsCancelledAtTheBound)
{
    // The default bound, as the library starts with it: minutes, neither
    // seconds (a holder could not type the PIN) nor hours.
    const std::chrono::milliseconds standing = WxDialog::GetAnswerBound();
    EXPECT_GE(standing, std::chrono::minutes(1));
    EXPECT_LE(standing, std::chrono::minutes(30));
    const auto bound = std::chrono::milliseconds(700);
    for (const char* answers : {"hang\n", "pin 111111\nhang\n"}) {
        SCOPED_TRACE(answers);
        const bool answersFirst = std::string(answers).size() > 6;
        EXPECT_EQ(system("rm -rf /tmp/standin/*"), 0);
        Answers(answers);
        slot.logins.clear();
        slot.loginResults = {CKR_PIN_INCORRECT};
        token.pinInfo = {{3, CKR_OK}};
        // The dialog that answers has the standing bound, so that a loaded
        // machine's slow start of it is no cancel; the short bound starts
        // with the login its answer brought.
        WxDialog::SetAnswerBound(answersFirst ? standing : bound);
        slot.onLogin = [bound] { WxDialog::SetAnswerBound(bound); };
        WxDialog dialog(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kPromptLoginCanceled, dialog.verifyUPinUI());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, bound);
        EXPECT_EQ(slot.logins.size(), answersFirst ? 1u : 0u);
    }
    slot.onLogin = nullptr;
    WxDialog::SetAnswerBound(standing);
}

// A reply pipe that is not a private pipe of ours is never used, and no
// dialog comes up whose answer could not be read.
TEST_F(PromptClient, AForeignReplyPipeIsRefused)
{
    struct Case {
        const char* what;
        const char* make;
    } cases[] = {
        {"open to others", "mkfifo -m 0666 $P"},
        {"another user's", "mkfifo -m 0600 $P && chown 1234 $P"},
        {"a link", "mkfifo -m 0600 /tmp/other && ln -s /tmp/other $P"},
        {"a regular file", "touch $P && chmod 0600 $P"},
    };
    const std::string pipe = std::string("P=") + kReplyPipe + "; ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(system((pipe + "rm -rf /tmp/standin/* /tmp/other $P").c_str()), 0);
        ASSERT_EQ(0, system((pipe + c.make).c_str()));
        Answers("pin 123456\n");
        slot.loginResults = {CKR_OK};
        WxDialog dialog(1);
        EXPECT_EQ(CKR_GENERAL_ERROR, dialog.verifyUPinUI());
        EXPECT_TRUE(Calls().empty());
        EXPECT_TRUE(slot.logins.empty());
    }
}

TEST_F(PromptClient, ObjectsAtTheOnceSharedNamesAreNoHindrance)
{
    // Objects someone planted at the names every user once shared: a pipe
    // open to all and a link. The prompt's pipes carry the user's id.
    ASSERT_EQ(0,
              system("mkfifo -m 0666 /tmp/K5300ZR_QN_1 && ln -s /tmp/elsewhere /tmp/K5300ZR_QN"));
    chmod("/tmp/K5300ZR_QN_1", 0666);
    Answers("pin 123456\n");
    slot.loginResults = {CKR_OK};
    WxDialog dialog(1);
    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());
    EXPECT_EQ((std::vector<std::string>{"123456"}), Pins());

    WxDialog screen(0);
    screen.ShowConfirmOnKey();
    ASSERT_TRUE(WaitForCall("screen up"));
    screen.CloseScreen();
    EXPECT_TRUE(WaitForCall("screen closed"));
    EXPECT_EQ(system("rm -f /tmp/K5300ZR_QN_1 /tmp/K5300ZR_QN"), 0);
}

TEST_F(PromptClient, ThePipeIsMadeForTheOwnerOnly)
{
    Answers("close\n");
    WxDialog dialog(1);
    EXPECT_EQ(kPromptLoginCanceled, dialog.verifyUPinUI());
    struct stat st;
    ASSERT_EQ(0, lstat(kReplyPipe, &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(PromptClient, PressButtonScreenEndsThroughTheBasePipe)
{
    WxDialog screen(0);
    EXPECT_EQ(5, screen.ShowConfirmOnKey());
    ASSERT_TRUE(WaitForCall("screen up"));
    screen.CloseScreen();
    EXPECT_TRUE(WaitForCall("screen closed"));
    EXPECT_EQ("0 2054 :0", Calls().front());
}

TEST_F(PromptClient, ThePromptComesUpOnTheCallersDisplay)
{
    const struct {
        const char* display;  // null: unset
        const char* child;
    } cases[] = {{":7", ":7"}, {"localhost:10.0", "localhost:10.0"}, {"", ":0"}, {nullptr, ":0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display ? c.display : "(unset)");
        EXPECT_EQ(system("rm -rf /tmp/standin/*"), 0);
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        Answers("close\n");
        WxDialog dialog(1);
        EXPECT_EQ(kPromptLoginCanceled, dialog.verifyUPinUI());
        EXPECT_EQ(std::string("1 2052 ") + c.child, Calls().front());
    }
    unsetenv("DISPLAY");
}

// A screen closed before it has made its pipe (the token's button pressed at
// once) is still closed: nothing of it is left, and each screen after it comes.
TEST_F(PromptClient, ScreensClosedAtOnceGoAll)
{
    std::ofstream("/tmp/standin/screen_delay_ms") << 300;
    WxDialog screen(0);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        screen.ShowConfirmOnKey();
        screen.CloseScreen();
        // CloseScreen returns once the screen is gone.
        int up = 0, closed = 0;
        for (const auto& l : Calls()) {
            up += l == "screen up";
            closed += l == "screen closed";
        }
        EXPECT_EQ(i, up);
        EXPECT_EQ(i, closed);
    }
}

// The prompt program starts with standard input, output and error only: a
// descriptor the caller left inheritable (a pipe whose end it waits for) does
// not live on in the prompt, the dialog's nor a notice's.
TEST_F(PromptClient, ThePromptHasNoneOfTheCallersOtherDescriptors)
{
    int ends[2];
    ASSERT_EQ(0, pipe(ends));  // inheritable, as a caller may leave it
    const int high = dup2(ends[1], 200);
    ASSERT_EQ(200, high);
    Answers("pin 111111\npin 12345678\n");
    slot.loginResults = {CKR_PIN_INCORRECT, CKR_OK};
    token.pinInfo = {{2, CKR_OK}};
    WxDialog dialog(1);
    EXPECT_EQ(CKR_OK, dialog.verifyUPinUI());
    close(ends[1]);
    close(high);

    std::vector<std::string> runs;
    std::ifstream in("/tmp/standin/fds");
    for (std::string line; std::getline(in, line);)
        runs.push_back(line);
    ASSERT_EQ(3u, runs.size()) << "two dialogs and the notice between them";
    for (const std::string& fds : runs) {
        SCOPED_TRACE(fds);
        std::istringstream list(fds);
        for (int fd; list >> fd;)
            EXPECT_LE(fd, 2) << "a descriptor of the caller's went with the prompt";
    }
    // Nobody holds the pipe's write end any more: its reader sees the end.
    ASSERT_EQ(0, fcntl(ends[0], F_SETFL, O_NONBLOCK));
    char byte;
    EXPECT_EQ(0, read(ends[0], &byte, 1));
    close(ends[0]);
}

// Without a prompt program reading the base pipe, closing returns: at once
// when the pipe is absent, after the bounded wait when nobody reads it.
TEST_F(PromptClient, CloseScreenWithoutAReaderReturns)
{
    WxDialog screen(0);
    screen.CloseScreen();
    ASSERT_EQ(0, mkfifo(PromptCloseFifoPath().c_str(), 0600));
    // Nobody ever opens the pipe: only the bound can end the wait.
    screen.CloseScreen();
    EXPECT_TRUE(Exists(PromptCloseFifoPath().c_str()));
}

}  // namespace
