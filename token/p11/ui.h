// The library's client of the prompt program.
#pragma once

#include <p11-kit/pkcs11.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "button_prompt.h"
#include "slot_services.h"

// What verifyUPinUI answers when the user pressed cancel in the PIN dialog.
inline constexpr CK_RV kPromptLoginCanceled = 0x81000801;

// What the prompt client asks of the slot it logs in on. The engine's slot
// implements it; its driver comes from CTokenSource.
class CPromptSlot : public virtual CTokenSource {
public:
    virtual CK_RV LoginToToken(CK_USER_TYPE userType, CK_CHAR* pin, CK_ULONG pinLength) = 0;
    virtual CK_RV CheckUpdate() = 0;

protected:
    ~CPromptSlot() = default;
};

// How the prompt client finds the slot of its id (process-wide), asked anew
// at each login: a slot may be rebound between two. By default, and after
// nullptr, the engine's slot of that id; NULL when there is none.
void SetPromptSlotLookup(CPromptSlot* (*lookup)(CK_SLOT_ID slotId));

class WxDialog : public CButtonPrompt {
public:
    // The client of one slot (0 for the screens); touches no device, starts nothing.
    explicit WxDialog(CK_SLOT_ID slotId);

    WxDialog(const WxDialog&) = delete;
    WxDialog& operator=(const WxDialog&) = delete;

    CK_SLOT_ID GetSlotId() const { return m_slotId; }

    // Has the user PIN typed into the prompt program and logs the user in,
    // showing the notices after a wrong PIN, until a login succeeds (CKR_OK),
    // the user cancels (kPromptLoginCanceled), the PIN is locked
    // (CKR_PIN_LOCKED, only when the token said so), or the device is gone
    // (what the token answered last: CKR_PIN_INCORRECT after a wrong PIN,
    // else the login's failure). CKR_GENERAL_ERROR when the reply pipe
    // cannot be made or opened, or the prompt program cannot be started or
    // ends without answering. The caller holds the slot's lock: a prompt
    // program that neither answers nor ends within the answer bound is
    // stopped and the login ends as cancelled.
    CK_RV verifyUPinUI();

    // How long a PIN dialog or notice may run without answering (process-wide;
    // several minutes unless a test sets it).
    static void SetAnswerBound(std::chrono::milliseconds bound);
    static std::chrono::milliseconds GetAnswerBound();

    // Starts the press-the-button screen on a thread of its own and returns at
    // once (always 5; callers do not examine it). A screen of an earlier call
    // that is still up is ended first: it would keep the new one from starting.
    int ShowConfirmOnKey() override;
    // Ends the screen: writes "close" and its NUL into the prompt program's
    // base pipe. A screen that has not opened its pipe yet is waited for
    // while it runs (bounded); one that cannot be reached in time, or does not
    // go after "close", is stopped. Returns once no screen of this object runs.
    void CloseScreen() override;
    // Told as the press-the-button wait begins (true) and as it ends (false).
    void SetButtonWaitObserver(std::function<void(bool)> observer)
    {
        m_buttonWait = std::move(observer);
    }

    // The run of one press-the-button screen, shared with its launcher thread.
    struct ScreenRun;

private:
    std::function<void(bool)> m_buttonWait;
    // Deciphers the whole blocks into text (zero-filled first); the length of
    // the PIN text up to its first NUL, or -1 when the blocks do not fit.
    long DecryptPin(const uint8_t* block, size_t len, char* text, size_t textSize);
    // Logs the user in with the PIN; *code receives the notice to show after a failure.
    CK_RV LoginWithPin(CK_CHAR* pin, CK_ULONG len, int32_t* code);
    // Starts the prompt program with the current code on a detached thread
    // that waits for it: the PIN-locked and device-removed notices (code
    // 2052) and the press-the-button screen (2054). Other codes start nothing.
    void Start(int32_t code);
    // Starts the PIN dialog of this slot and returns its process, which the
    // verify loop watches; -1 when it cannot be started.
    pid_t im_StartPinDialog();

    CK_SLOT_ID m_slotId;
    int32_t m_code;
    std::shared_ptr<ScreenRun> m_screen;
};

// Runs the prompt program with the slot and code as its arguments, directly
// (no shell), in the caller's environment: its display (DISPLAY, XAUTHORITY,
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR), or DISPLAY=":0" for the child only when
// the caller has none, and the caller's process id (kPromptCallerEnv). The
// child's process id, or -1 when it cannot be started.
pid_t SpawnPromptProgram(CK_SLOT_ID slotId, int32_t code);
// Waits for a child of SpawnPromptProgram and answers its exit status (-1
// for a process killed by a signal or that cannot be waited for).
int WaitPromptProgram(pid_t pid);
