#include "ui.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TokenBase.h"
#include "message_logger.h"
#include "p11_env.h"
#include "prompt_protocol.h"
#include "slot.h"
#include "slot_mgr.h"

extern char** environ;

namespace {

const size_t kReplyReadSize = 100;
const auto kReplyPollPause = std::chrono::microseconds(100);
// How long a dialog that has answered may take to end before it is stopped.
const auto kAnsweredDialogEnd = std::chrono::milliseconds(5000);
// How long CloseScreen waits for the prompt program's monitor to hold the
// base pipe: while a screen of ours is still coming up (a loaded machine can
// take seconds to start a Qt program), and otherwise for a pipe whose reader
// is gone.
const auto kScreenStartWait = std::chrono::seconds(10);
const auto kCloseScreenWait = std::chrono::seconds(2);
const auto kCloseScreenPoll = std::chrono::milliseconds(20);
// How long a screen that was told "close" has to go (it polls every 100 ms).
const auto kScreenEndWait = std::chrono::seconds(3);
// The slot stays locked while the prompt program runs: one that neither
// answers nor ends (hung, or waiting on a display nobody sees) must not hold
// the slot for ever.
const auto kDefaultAnswerBound = std::chrono::minutes(5);
std::atomic<int64_t> answerBoundMs{std::chrono::milliseconds(kDefaultAnswerBound).count()};

const char kConsoleHint[] =
    "\nThe operation requires you to confirm by pressing the \"OK\" button on UKEY or cancel "
    "the operation by pressing the \"Cancel\" button.";

// The hint goes to the log: the library lives in other people's programs,
// and their standard output and error are theirs (a signature written to
// stdout must stay the signature alone).
void LogConsoleHint(int status, bool withStatus)
{
    ZR_LOG_ERR("%s", kConsoleHint);
    if (withStatus)
        ZR_LOG_ERR("---------ret:%d", status);
}

CPromptSlot* EnginePromptSlot(CK_SLOT_ID slotId) { return EngineSlot(slotId); }

std::atomic<CPromptSlot* (*)(CK_SLOT_ID)> promptSlotLookup{nullptr};

void uithread_verifypin(CK_SLOT_ID slotId, int32_t code)
{
    pid_t pid = SpawnPromptProgram(slotId, code);
    int status = pid == -1 ? -1 : WaitPromptProgram(pid);
    if (status != 0)
        LogConsoleHint(status, true);
}

}  // namespace

struct WxDialog::ScreenRun {
    std::mutex lock;
    std::condition_variable changed;
    pid_t pid = 0;       // set once the launcher has started it
    bool ended = false;  // ended or never started; its pid may be reaped from now on

    void Finish()
    {
        std::lock_guard<std::mutex> hold(lock);
        ended = true;
        changed.notify_all();
    }
    // Waits until the run has ended; false when it is still running at the end.
    bool WaitEnded(std::chrono::steady_clock::time_point end)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_until(hold, end, [this] { return ended; });
    }
    // Stops a run still going. Under the lock and before Finish, the process
    // is not reaped yet, so the signal cannot reach a reused process id.
    void Stop()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!ended && pid > 0)
            kill(pid, SIGKILL);
    }
};

namespace {

void uithread_confirm(std::shared_ptr<WxDialog::ScreenRun> run)
{
    MessageLoggerFuncInOut trace("uithread_confirm", false);
    ZR_LOG_ERR("system------before");
    pid_t pid = SpawnPromptProgram(0, kPromptPressButton);
    {
        std::lock_guard<std::mutex> hold(run->lock);
        run->pid = pid;
    }
    int status = -1;
    if (pid != -1) {
        // Waited for without reaping: the process id stays ours until Finish.
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
               errno == EINTR) {
        }
    }
    run->Finish();
    if (pid != -1)
        status = WaitPromptProgram(pid);
    ZR_LOG_ERR("system------end,rv=%d", status);
    if (status != 0)
        LogConsoleHint(status, false);
}

// True once the child has ended (and was reaped), or cannot be waited for.
bool PromptProgramEnded(pid_t pid, int* status)
{
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(pid, &raw, WNOHANG);
    } while (r == -1 && errno == EINTR);
    if (r == 0)
        return false;
    *status = (r == pid && WIFEXITED(raw)) ? static_cast<int>(WEXITSTATUS(raw)) : -1;
    return true;
}

// Ends a prompt program that ran past its bound and reaps it.
void StopPromptProgram(pid_t pid)
{
    kill(pid, SIGKILL);
    WaitPromptProgram(pid);
}

// Waits for a prompt program within a bound (the answer bound by default);
// false (it is stopped then) when it was still running at the bound.
bool WaitPromptProgramBounded(pid_t pid,
                              std::chrono::milliseconds bound = WxDialog::GetAnswerBound())
{
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (!PromptProgramEnded(pid, &status)) {
        if (std::chrono::steady_clock::now() >= end) {
            StopPromptProgram(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

void WxDialog::SetAnswerBound(std::chrono::milliseconds bound) { answerBoundMs = bound.count(); }

std::chrono::milliseconds WxDialog::GetAnswerBound()
{
    return std::chrono::milliseconds(answerBoundMs.load());
}

pid_t SpawnPromptProgram(CK_SLOT_ID slotId, int32_t code)
{
    std::string slotArg = std::to_string(slotId);
    std::string codeArg = std::to_string(code);
    char* argv[] = {const_cast<char*>(kPromptProgramPath), &slotArg[0], &codeArg[0], nullptr};

    // The caller's environment, display and its credentials included: the
    // prompt comes up where the caller's own windows are. A caller without a
    // display gets the seat's first one, for the child only.
    static const char kDisplay[] = "DISPLAY=:0";
    // The caller named by its process id, taken now: the program checks it
    // against its parent at once, however late it gets to look.
    std::string caller = std::string(kPromptCallerEnv) + "=" + std::to_string(getpid());
    const size_t callerNameLen = strlen(kPromptCallerEnv);
    std::vector<char*> envp;
    bool hasDisplay = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, kPromptCallerEnv, callerNameLen) == 0 && (*e)[callerNameLen] == '=')
            continue;  // another starter's, inherited
        if (strncmp(*e, "DISPLAY=", 8) == 0) {
            if ((*e)[8] == '\0')
                continue;  // empty: no display
            hasDisplay = true;
        }
        envp.push_back(*e);
    }
    if (!hasDisplay)
        envp.push_back(const_cast<char*>(kDisplay));
    envp.push_back(&caller[0]);
    envp.push_back(nullptr);

    // The program's own output (a toolkit that finds no display says so on
    // stderr) must not reach the caller's streams: both go to /dev/null.
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        ZR_LOG_ERR("start %s failed: %s", kPromptProgramPath, strerror(rc));
        return -1;
    }
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Nothing else of the caller's goes with it: a descriptor the caller left
    // inheritable (a pipe whose end it waits for, a lock) would live as long
    // as the prompt does.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, kPromptProgramPath, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ZR_LOG_ERR("start %s failed: %s", kPromptProgramPath, strerror(rc));
        return -1;
    }
    return pid;
}

int WaitPromptProgram(pid_t pid)
{
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(pid, &raw, 0);
    } while (r == -1 && errno == EINTR);
    return (r == pid && WIFEXITED(raw)) ? static_cast<int>(WEXITSTATUS(raw)) : -1;
}

WxDialog::WxDialog(CK_SLOT_ID slotId) : m_slotId(slotId), m_code(0) {}

CK_RV WxDialog::verifyUPinUI()
{
    ZR_LOG(" WxDialog::verifyUPinUI------------start---------");
    const std::string path = PromptReplyFifoPath(static_cast<int64_t>(m_slotId));
    if (path.empty())
        return CKR_GENERAL_ERROR;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        ZR_LOG_ERR("acesss  %s failed", path.c_str());
        if (PromptCreateFifo(path.c_str()) != 0) {
            ZR_LOG_ERR("Create %s failed", path.c_str());
            return CKR_GENERAL_ERROR;
        }
    } else {
        ZR_LOG(" %s exist", path.c_str());
    }

    int fd = PromptOpenFifo(path.c_str(), O_RDONLY | O_NONBLOCK);
    ZR_LOG(" open -----------fd=%d", fd);
    // No dialog whose answer could not be read.
    if (fd == -1)
        return CKR_GENERAL_ERROR;
    m_code = kPromptVerifyPin;
    pid_t dialog = im_StartPinDialog();
    if (dialog == -1) {
        close(fd);
        return CKR_GENERAL_ERROR;
    }
    ZR_LOG(" open OK -----------fd=%d", fd);

    uint8_t buffer[kReplyReadSize];
    char text[kReplyReadSize];
    CK_RV rv = CKR_GENERAL_ERROR;
    bool dialogEnded = false;
    int dialogStatus = 0;
    auto dialogEnd = std::chrono::steady_clock::now() + GetAnswerBound();
    for (;;) {
        memset(buffer, 0, sizeof buffer);
        memset(text, 0, sizeof text);
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // A dialog that has ended without answering ends the wait; its
            // answer may have come just before it ended, so read once more.
            if (dialogEnded) {
                ZR_LOG_ERR("prompt program ended without an answer, status %d", dialogStatus);
                if (dialogStatus != 0)
                    LogConsoleHint(dialogStatus, true);
                rv = CKR_GENERAL_ERROR;
                break;
            }
            dialogEnded = PromptProgramEnded(dialog, &dialogStatus);
            if (!dialogEnded && std::chrono::steady_clock::now() >= dialogEnd) {
                ZR_LOG_ERR("prompt program gave no answer in time");
                StopPromptProgram(dialog);
                dialogEnded = true;
                ZR_LOG_ERR("login is canceled");
                rv = kPromptLoginCanceled;
                break;
            }
            if (!dialogEnded)
                std::this_thread::sleep_for(kReplyPollPause);
            continue;
        }
        ZR_LOG(" read data  len-----------=%d", static_cast<int>(n));
        if (n >= static_cast<ssize_t>(kPromptCancelAnswerLen) &&
            memcmp(buffer, kPromptCloseWord, kPromptCancelAnswerLen) == 0) {
            ZR_LOG_ERR("login is canceled");
            rv = kPromptLoginCanceled;
            break;
        }
        long len = DecryptPin(buffer, static_cast<size_t>(n), text, sizeof text);
        PromptWipe(buffer, sizeof buffer);
        ZR_LOG(" 2read data  len-----------=%d", static_cast<int>(n));
        int32_t code = m_code;
        CK_CHAR* pin = reinterpret_cast<CK_CHAR*>(text);
        rv = len < 0 ? CKR_PIN_LEN_RANGE : LoginWithPin(pin, static_cast<CK_ULONG>(len), &code);
        PromptWipe(text, sizeof text);
        if (rv == CKR_OK) {
            ZR_LOG("verify userPin success!");
            unlink(path.c_str());
            break;
        }
        if (code == kPromptPinLocked || code == kPromptDeviceRemoved) {
            m_code = code;
            Start(kPromptVerifyPin);
            // Locked only when the token said so: a token that went away
            // answers what it said last (a wrong PIN) or why the login failed.
            if (code == kPromptPinLocked)
                rv = CKR_PIN_LOCKED;
            break;
        }
        if (rv != CKR_PIN_INCORRECT)
            break;  // a failure the dialog cannot mend
        ZR_LOG_ERR("verify userPin error! retry times %d", code);
        // The dialog that answered has ended or is ending; the notice waits for it.
        if (!dialogEnded && !WaitPromptProgramBounded(dialog)) {
            dialogEnded = true;
            rv = kPromptLoginCanceled;
            break;
        }
        pid_t notice = SpawnPromptProgram(m_slotId, code);
        if (notice != -1 && !WaitPromptProgramBounded(notice)) {
            dialogEnded = true;
            rv = kPromptLoginCanceled;
            break;
        }
        m_code = kPromptVerifyPin;
        dialog = im_StartPinDialog();
        dialogEnded = false;
        dialogEnd = std::chrono::steady_clock::now() + GetAnswerBound();
        if (dialog == -1) {
            rv = CKR_GENERAL_ERROR;
            break;
        }
    }
    PromptWipe(buffer, sizeof buffer);
    PromptWipe(text, sizeof text);
    close(fd);
    // A dialog that answered ends by itself. It is waited for before the
    // login answers: the next prompt (a signature's login right after this
    // one, say) runs only when no other prompt program does, and would end
    // at once while this one is still on its way out.
    if (!dialogEnded && dialog != -1)
        WaitPromptProgramBounded(dialog, kAnsweredDialogEnd);
    return rv;
}

long WxDialog::DecryptPin(const uint8_t* block, size_t len, char* text, size_t textSize)
{
    return PinBlockDecode(block, len, text, textSize);
}

void SetPromptSlotLookup(CPromptSlot* (*lookup)(CK_SLOT_ID)) { promptSlotLookup = lookup; }

CK_RV WxDialog::LoginWithPin(CK_CHAR* pin, CK_ULONG len, int32_t* code)
{
    CPromptSlot* (*lookup)(CK_SLOT_ID) = promptSlotLookup.load();
    CPromptSlot* slot = (lookup != nullptr ? lookup : EnginePromptSlot)(m_slotId);
    if (slot == nullptr) {
        *code = kPromptDeviceRemoved;
        return CKR_DEVICE_REMOVED;
    }
    CK_RV rv = slot->LoginToToken(CKU_USER, pin, len);
    switch (rv) {
    case CKR_OK:
        if (slot->CheckUpdate() != CKR_OK) {
            ZR_LOG_ERR("pSlot->CheckUpdata error");
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        return CKR_OK;
    case CKR_PIN_INVALID:
        *code = kPromptPinInvalidChars;
        return CKR_PIN_INCORRECT;
    case CKR_PIN_LEN_RANGE:
        *code = kPromptPinLenRange;
        return CKR_PIN_INCORRECT;
    case CKR_PIN_INCORRECT: {
        // The token said the PIN is wrong. Its counter says how many tries
        // are left, or that none is; a counter that cannot be read says
        // nothing: the PIN is wrong, the tries unknown, and the token is gone
        // only when its slot has lost it.
        AUX_PIN_INFO info;
        memset(&info, 0, sizeof info);
        CTokenBase* token = slot->GetToken();
        CK_RV infoRv = token != nullptr ? token->GetPinInfo(&info) : CKR_DEVICE_REMOVED;
        if (infoRv == CKR_OK)
            *code = info.bUserPinCurCounter != 0 ? static_cast<int32_t>(info.bUserPinCurCounter)
                                                 : static_cast<int32_t>(kPromptPinLocked);
        else
            *code = slot->GetToken() == nullptr ? kPromptDeviceRemoved : kPromptPinWrong;
        return CKR_PIN_INCORRECT;
    }
    case CKR_PIN_LOCKED:
        *code = kPromptPinLocked;
        return CKR_PIN_LOCKED;
    default:
        // Any other failure is the caller's failure, never a login.
        if (slot->GetToken() == nullptr)
            *code = kPromptDeviceRemoved;
        return rv;
    }
}

void WxDialog::Start(int32_t code)
{
    if (code == kPromptVerifyPin) {
        std::thread(uithread_verifypin, m_slotId, m_code).detach();
    } else if (code == kPromptPressButton) {
        m_screen = std::make_shared<ScreenRun>();
        std::thread(uithread_confirm, m_screen).detach();
    }
}

pid_t WxDialog::im_StartPinDialog() { return SpawnPromptProgram(m_slotId, m_code); }

int WxDialog::ShowConfirmOnKey()
{
    if (m_screen)
        CloseScreen();
    if (m_buttonWait)
        m_buttonWait(true);
    m_code = kPromptPressButton;
    Start(kPromptPressButton);
    return 5;
}

void WxDialog::CloseScreen()
{
    if (m_buttonWait)
        m_buttonWait(false);
    std::shared_ptr<ScreenRun> run = std::move(m_screen);
    const std::string pipe = PromptCloseFifoPath();
    // The open succeeds only while the prompt program's monitor holds the read
    // end. A screen of ours that is still coming up has not made or opened its
    // pipe yet: it is waited for while it runs. Without one, a pipe nobody
    // reads any more must not hold the caller for ever.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + (run ? kScreenStartWait : kCloseScreenWait);
    int fd;
    for (;;) {
        fd = PromptOpenFifo(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd != -1)
            break;
        const bool notYet = errno == ENXIO || (run && errno == ENOENT);
        if (!notYet || std::chrono::steady_clock::now() >= end)
            break;
        if (run && run->WaitEnded(std::chrono::steady_clock::now() + kCloseScreenPoll))
            return;  // it has ended by itself: nothing to close
        if (!run)
            std::this_thread::sleep_for(kCloseScreenPoll);
    }
    if (fd == -1) {
        ZR_LOG_ERR("Open %s failed!", pipe.c_str());
    } else {
        ssize_t n = write(fd, kPromptCloseWord, kPromptCloseMessageLen);
        if (n != static_cast<ssize_t>(kPromptCloseMessageLen))
            ZR_LOG_ERR("write %s failed", pipe.c_str());
        close(fd);
    }
    if (!run)
        return;
    // A screen left up would keep every later prompt from starting.
    if (!run->WaitEnded(std::chrono::steady_clock::now() +
                        (fd == -1 ? std::chrono::seconds(0) : kScreenEndWait))) {
        ZR_LOG_ERR("press-the-button screen did not end, stopped");
        run->Stop();
        run->WaitEnded(std::chrono::steady_clock::now() + kScreenEndWait);
    }
}
