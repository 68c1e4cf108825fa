// The test stand-in for the token library's SKF functions: scripted devices
// with their information, an application and PIN state each, and device
// events that arrive through a pipe. Besides the SKF names it exports the
// FakeSkf_ controls below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One command a line:
//   add NAME|label|serial|manufacturer|major.minor|application|tries left|default PIN (0/1)|PIN
//       a device present from the start (no event); the PIN defaults to 12345678;
//   container NAME|type|signature key bits|encryption key bits
//       a container of the application (type 0 empty, 1 RSA, 2 ECC; 0 bits: no key pair);
//   certfile NAME|sign (0/1)|path   the container's certificate, DER read from the file;
//   failopen NAME            opening that container fails;
//   pinresult CODE           the next PIN verification or change answers CODE;
//   wrongcount N|off         a wrong PIN that leaves tries reports N as its
//                            count (the token keeps its own), until "off";
//   lasttry incorrect|locked the last try answers a wrong PIN with 0 tries
//                            left (as the library does) or "locked" (default);
//   lose N [CODE]            the Nth call from now (waits and cancels not
//                            counted) runs, and its answer is lost: CODE
//                            (SAR_UNKNOWNERR by default) comes instead;
//   loseall N [CODE]         as lose, for that call and every one after it;
//   refuse N [CODE]          the same call answers CODE without running;
//   hold 1|0                 PIN and label calls wait at the token (as for its
//                            button) until "hold 0";
//   holddev NAME|-           every call that reaches device NAME waits (as
//                            when another program holds it) until "holddev -";
//   drop NAME                the container is removed (by another program);
//   plug <the same fields>   a device inserted: event 1 with its name;
//   unplug NAME              a device removed: event 2;
//   fail CODE                the next wait answers CODE (hex or decimal) at once;
//   failall CODE             every wait answers CODE at once (0 ends it).
// add, container, certfile, failopen, pinresult, lose, loseall, refuse,
// hold, holddev and drop take effect at once; the others travel through the event pipe.
// FAKE_SKF_SCRIPT names a file of such lines read at the first call (its
// event lines are there for the first waits); FAKE_SKF_FIFO a named pipe that
// the waits read further lines from; FAKE_SKF_LOG a file that each deletion
// ("delete NAME") is appended to, FAKE_SKF_WAIT_LOG one for each wait begun
// ("wait N").
void FakeSkf_Control(const char* line);

struct FakeSkfStats {
    uint32_t waits;             // calls of SKF_WaitForDevEvent
    uint32_t cancels;           // calls of SKF_CancelWaitForDevEvent
    uint32_t cancelledWaits;    // waits that a cancel ended
    uint32_t connects;          // successful SKF_ConnectDev
    uint32_t disconnects;       // SKF_DisConnectDev of a known handle
    uint32_t openConnections;   // device handles not yet disconnected
    uint32_t staleHandleCalls;  // calls with a handle that is not (or no longer) open
    uint32_t waiting;           // waits in progress now
    uint32_t pinCalls;          // SKF_VerifyPIN and SKF_ChangePIN
    uint32_t labelCalls;        // SKF_SetLabel
    uint32_t deletes;           // SKF_DeleteContainer
    uint32_t held;              // calls waiting for "hold 0" or "holddev -" now
    uint32_t faults;            // calls that "lose" or "refuse" answered
    // When each of the first waits began, steady clock in microseconds.
    uint64_t waitStartUs[16];
};
void FakeSkf_GetStats(struct FakeSkfStats* stats);

// Forgets devices, handles, certificates, statistics and unread commands.
void FakeSkf_Reset(void);

// The DER certificate that SKF_ExportCertificate gives for the sign flag of
// every container; length 0 removes it.
void FakeSkf_SetCertificate(int sign, const uint8_t* der, uint32_t length);

// The certificate of one container (sign flag 1: its signature certificate).
void FakeSkf_SetContainerCertificate(const char* container, int sign, const uint8_t* der,
                                     uint32_t length);

// The bytes last received for "label", "verify", "old" and "new" (PINs),
// "changed" (the last new PIN a change set),
// "delete" and "open" (container names); their length, or -1 when none came.
int FakeSkf_Received(const char* what, char* out, uint32_t size);

#ifdef __cplusplus
}
#endif
