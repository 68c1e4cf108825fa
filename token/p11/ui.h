// The library's client of the prompt program.
#pragma once

#include <p11-kit/pkcs11.h>

class WxDialog {
public:
    // The client of one slot (0 for the screens); touches no device, starts nothing.
    explicit WxDialog(CK_SLOT_ID slotId);

    WxDialog(const WxDialog&) = delete;
    WxDialog& operator=(const WxDialog&) = delete;

    // Starts the press-the-button screen on a thread of its own and returns at
    // once (always 5; callers do not examine it).
    int ShowConfirmOnKey();
    // Ends the screen: writes "close" and its NUL into the prompt program's base pipe.
    void CloseScreen();
};
