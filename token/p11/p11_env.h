// The process-wide environment of the Cryptoki engine. The object store, the
// key objects and the drivers reach the slots only through it.
#pragma once

class CSlotManager;

class HVCSP11Env {
public:
    HVCSP11Env();
    virtual ~HVCSP11Env();

    HVCSP11Env(const HVCSP11Env&) = delete;
    HVCSP11Env& operator=(const HVCSP11Env&) = delete;

    // The environment's slot manager; never NULL.
    CSlotManager* GetSlotManager();
};

// The environment, created and started on first use and kept until the process
// exits; never NULL.
HVCSP11Env* GetHVCSP11Env();
