// Announces slot events to the other processes, through the slot directory.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

// Event codes without a name of their own: a failed login (every slot that
// receives it logs its user out), and a second code of the beginning of a
// low-level initialisation, handled alike.
const CK_ULONG kSlotEventLoginFailed = 9;
const CK_ULONG kSlotEventLowInitBeginAlias = 274;

class SlotEventScope {
public:
    // One event, sent at once; the end of the scope sends nothing.
    SlotEventScope(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
                   const std::string& text2, CK_ULONG deviceType);
    // The begin event now; at the end of the scope the end event when *watched is
    // CKR_OK, else the error event.
    SlotEventScope(CK_SLOT_ID slotId, CK_ULONG beginEvent, CK_ULONG beginParam, CK_RV* watched,
                   CK_ULONG endEvent, CK_ULONG endParam, CK_ULONG errorEvent, CK_ULONG errorParam,
                   const std::string& text1, const std::string& text2, CK_ULONG deviceType);
    virtual ~SlotEventScope();

    SlotEventScope(const SlotEventScope&) = delete;
    SlotEventScope& operator=(const SlotEventScope&) = delete;

private:
    CK_SLOT_ID m_slotId;
    CK_ULONG m_event;
    CK_ULONG m_param;
    CK_RV* m_pWatched;
    CK_ULONG m_endEvent;
    CK_ULONG m_endParam;
    CK_ULONG m_errorEvent;
    CK_ULONG m_errorParam;
    std::string m_strText1;  // device path, as the event carries it
    std::string m_strText2;  // slot name
    CK_ULONG m_deviceType;
    bool m_bEndDue;
};
