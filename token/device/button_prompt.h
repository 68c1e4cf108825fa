// The press-the-button screen a driver shows while the holder decides on the
// token's button. The engine's prompt client implements it and the engine
// hands one to the driver it makes, so the driver never starts a program.
#pragma once

class CButtonPrompt {
public:
    virtual ~CButtonPrompt() = default;

    // Puts the screen up and returns at once (the result is not examined).
    virtual int ShowConfirmOnKey() = 0;
    // Takes the screen down; returns once it is gone.
    virtual void CloseScreen() = 0;
};
