/*
 * Sends slot events to the other processes through the current slot directory. An event goes out
 * either once, or as a begin event followed by an end or error event when the scope closes. The
 * caller's result variable is read by pointer only in the destructor, so its last value before the
 * scope ends picks the closing event.
 */
#include "slot_event.h"

#include "slot_services.h"

namespace {

// A zero event is dropped here, so passing 0 as the end or error code silences that outcome.
void Announce(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
              const std::string& text2, CK_ULONG deviceType)
{
    // Without a slot or a code there is nothing another process could apply.
    if (slotId == 0 || event == 0)
        return;
    CSlotDirectory* slots = CurrentSlotDirectory();
    if (slots != nullptr)
        slots->BroadcastSlotEvent(slotId, event, param, text1, text2, deviceType);
}

}  // namespace

// The texts are copied into members, so the caller's strings need not outlive the scope.
SlotEventScope::SlotEventScope(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param,
                               const std::string& text1, const std::string& text2,
                               CK_ULONG deviceType)
    : m_slotId(slotId),
      m_event(event),
      m_param(param),
      m_pWatched(nullptr),
      m_endEvent(0),
      m_endParam(0),
      m_errorEvent(0),
      m_errorParam(0),
      m_strText1(text1),
      m_strText2(text2),
      m_deviceType(deviceType),
      m_bEndDue(false)
{
    Announce(m_slotId, m_event, m_param, m_strText1, m_strText2, m_deviceType);
}

SlotEventScope::SlotEventScope(CK_SLOT_ID slotId, CK_ULONG beginEvent, CK_ULONG beginParam,
                               CK_RV* watched, CK_ULONG endEvent, CK_ULONG endParam,
                               CK_ULONG errorEvent, CK_ULONG errorParam, const std::string& text1,
                               const std::string& text2, CK_ULONG deviceType)
    : m_slotId(slotId),
      m_event(beginEvent),
      m_param(beginParam),
      m_pWatched(watched),
      m_endEvent(endEvent),
      m_endParam(endParam),
      m_errorEvent(errorEvent),
      m_errorParam(errorParam),
      m_strText1(text1),
      m_strText2(text2),
      m_deviceType(deviceType),
      m_bEndDue(true)
{
    Announce(m_slotId, m_event, m_param, m_strText1, m_strText2, m_deviceType);
}

SlotEventScope::~SlotEventScope()
{
    // The one-event constructor clears this flag, so its destruction sends nothing.
    if (!m_bEndDue)
        return;
    // A null watched pointer counts as failure, so the error event goes out.
    const bool ok = m_pWatched != nullptr && *m_pWatched == CKR_OK;
    Announce(m_slotId, ok ? m_endEvent : m_errorEvent, ok ? m_endParam : m_errorParam, m_strText1,
             m_strText2, m_deviceType);
}
