/*
 * Replaces the engine's environment, slot manager, slot and slot-event classes with link-time
 * definitions whose answers come from a SlotState kept per CSlot address in a process-wide map.
 * StateOf creates that state on first access, so the slot constructor fills in its id and name and
 * a test may then set any other field. RegisterSlot makes a slot findable by id through
 * CSlotManager::GetSlot until its destructor removes it. SlotEventScope appends each begin and end
 * event to SentSlotEvents instead of delivering it.
 */
#include "engine_doubles.h"

#include <strings.h>

#include "cbuddy.h"
#include "obj_container.h"
#include "p11_env.h"
#include "p11_session.h"
#include "slot_event.h"
#include "slot_mgr.h"

namespace zr_test {
namespace {

// Keyed by the slot's address; an entry is made by StateOf on first access and erased by ~CSlot,
// so a new slot at a reused address starts from a default SlotState.
std::map<const CSlot*, SlotState>& States()
{
    static std::map<const CSlot*, SlotState> states;
    return states;
}

// Maps an id to the slot last registered with it; a second registration under the same id replaces
// the first.
std::map<CK_SLOT_ID, CSlot*>& Registered()
{
    static std::map<CK_SLOT_ID, CSlot*> slots;
    return slots;
}

void Send(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
          const std::string& text2, CK_ULONG deviceType)
{
    SentSlotEvents().push_back({slotId, event, param, text1, text2, deviceType});
}

}  // namespace

SlotState& StateOf(CSlot* slot) { return States()[slot]; }

// The id is read at registration time, so changing slotId afterwards leaves the entry under the
// old id.
void RegisterSlot(CSlot* slot) { Registered()[StateOf(slot).slotId] = slot; }

std::vector<SentSlotEvent>& SentSlotEvents()
{
    static std::vector<SentSlotEvent> events;
    return events;
}

void ResetEngineDoubles()
{
    // States() is not cleared here: each state goes only when its slot is destroyed.
    Registered().clear();
    SentSlotEvents().clear();
    ResetDeviceDoubles();
}

}  // namespace zr_test

using zr_test::StateOf;

// Environment and slot manager.

HVCSP11Env::HVCSP11Env() {}
HVCSP11Env::~HVCSP11Env() {}

// The environment holds a session manager; the lower layers never use it, and
// the real one would drag the sessions, and through them the store, into
// every program that links these doubles.
CP11SessionManager::CP11SessionManager() {}
CP11SessionManager::~CP11SessionManager() {}

CSlotManager* HVCSP11Env::GetSlotManager()
{
    static CSlotManager manager;
    return &manager;
}

HVCSP11Env* GetHVCSP11Env()
{
    static HVCSP11Env env;
    return &env;
}

CSlotManager::CSlotManager() {}
CSlotManager::~CSlotManager() {}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID slotId)
{
    auto it = zr_test::Registered().find(slotId);
    return it == zr_test::Registered().end() ? nullptr : it->second;
}

// The slot.

CSlot::CSlot(CK_SLOT_ID slotId, const std::string& name, bool /*master*/)
{
    StateOf(this).slotId = slotId;
    StateOf(this).name = name;
}

CSlot::~CSlot()
{
    auto& registered = zr_test::Registered();
    auto it = registered.find(StateOf(this).slotId);
    // Erases only when the entry still points at this slot, so destroying an older slot whose id
    // was taken over by a newer registration leaves the newer one findable.
    if (it != registered.end() && it->second == this)
        registered.erase(it);
    zr_test::States().erase(this);
}

CK_ULONG CSlot::GetStoreType(CK_ULONG /*deviceType*/) { return StateOf(this).storeType; }

CK_SLOT_ID CSlot::GetSlotId() { return StateOf(this).slotId; }
CTokenBase* CSlot::GetToken() { return StateOf(this).token; }
CStoreBase* CSlot::GetStore() { return StateOf(this).store; }

// As the slot does it: from its store's header.
CK_BYTE CSlot::GetStoreMaxKeyIndex(CK_ULONG kind)
{
    CStoreBase* store = StateOf(this).store;
    // Without a store the answer is 0, and GetStoreTokenInfo below answers
    // CKR_TOKEN_NOT_RECOGNIZED.
    return store != nullptr ? store->GetMaxKeyIndex(kind) : 0;
}

CK_RV CSlot::GetStoreTokenInfo(CK_TOKEN_INFO* info)
{
    CStoreBase* store = StateOf(this).store;
    return store != nullptr ? store->GetTokenInfo(info) : CKR_TOKEN_NOT_RECOGNIZED;
}
CP11ObjMap& CSlot::GetObjectMap() { return StateOf(this).objects; }
bool CSlot::IsUserLoggedIn() { return StateOf(this).userLoggedIn; }
CK_BYTE_PTR CSlot::GetPinContext() { return StateOf(this).pinContext; }

CP11ObjBase* CSlot::FindObject(CK_OBJECT_HANDLE handle)
{
    CP11ObjMap& objects = StateOf(this).objects;
    auto it = objects.find(handle);
    return it == objects.end() ? nullptr : it->second;
}

// Containers as the slot finds them: through its object map, in handle order.
CP11Obj_Container* CSlot::GetContainer(CK_ULONG handle)
{
    for (const auto& e : StateOf(this).objects) {
        // dynamic_cast skips every object in the map that is not a container; the first container
        // in handle order whose index lookup accepts the handle wins.
        CP11Obj_Container* container = dynamic_cast<CP11Obj_Container*>(e.second);
        if (container != nullptr &&
            container->GetCtnObjIndex(handle) != RSA_INVALID_OBJ_INDEX_INCTN)
            return container;
    }
    return nullptr;
}

CP11Obj_Container* CSlot::GetContainer(const std::string& name)
{
    for (const auto& e : StateOf(this).objects) {
        CP11Obj_Container* container = dynamic_cast<CP11Obj_Container*>(e.second);
        if (container != nullptr &&
            strcasecmp(container->GetContainerName().c_str(), name.c_str()) == 0)
            return container;
    }
    return nullptr;
}

CK_RV CSlot::GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG modulusLen, CK_BYTE_PTR index)
{
    const auto& known = StateOf(this).keyIndexByModulus;
    // The key is the exact byte string, so a modulus with an extra leading zero byte is a
    // different key and misses.
    auto it = known.find(std::vector<CK_BYTE>(modulus, modulus + modulusLen));
    if (it == known.end())
        return CKR_KEY_HANDLE_INVALID;
    *index = it->second;
    return CKR_OK;
}

CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE_PTR index)
{
    zr_test::SlotState& s = StateOf(this);
    // Counted before the programmed result is checked, so failing queries are counted too.
    ++s.freeKeyIndexQueries;
    if (s.freeKeyIndexResult != CKR_OK)
        return s.freeKeyIndexResult;
    *index = s.freeKeyIndex;
    return CKR_OK;
}

// As the slot does it: a token object takes its handle from the store.
bool CSlot::_AddObjToList(CP11ObjBase* obj)
{
    zr_test::SlotState& s = StateOf(this);
    if (obj == nullptr)
        return false;
    // A handle of 0 means none was assigned yet. Only a token object on a slot with a store gets
    // one, from AllocObjId; a session object without a handle is refused.
    if (obj->GetHandle() == 0) {
        if (!obj->IsOnToken() || s.store == nullptr || s.store->AllocObjId(obj) != CKR_OK)
            return false;
    }
    // emplace does not overwrite, so an object whose handle is already listed returns false and
    // the map keeps the first object.
    return s.objects.emplace(obj->GetHandle(), obj).second;
}

CK_RV CSlot::UpdateObjectInStore(CP11ObjBase* obj)
{
    CStoreBase* store = StateOf(this).store;
    return store != nullptr ? store->UpdateObj(obj) : CKR_GENERAL_ERROR;
}

CK_RV CSlot::Logoff()
{
    StateOf(this).userLoggedIn = false;
    ++StateOf(this).logoffs;
    return CKR_OK;
}

CK_RV CSlot::LoginToToken(CK_USER_TYPE userType, CK_CHAR* pin, CK_ULONG pinLength)
{
    zr_test::SlotState& s = StateOf(this);
    s.logins.push_back({userType, std::string(reinterpret_cast<const char*>(pin), pinLength)});
    if (s.loginResults.empty())
        return CKR_FUNCTION_NOT_SUPPORTED;
    // Results are consumed from the front. With loginResults {CKR_PIN_INCORRECT, CKR_OK}, the
    // first call fails and the second succeeds, and for CKU_USER it sets userLoggedIn. Each
    // attempt is recorded first, even when the queue is empty.
    CK_RV rv = s.loginResults.front();
    s.loginResults.erase(s.loginResults.begin());
    if (rv == CKR_OK && userType == CKU_USER)
        s.userLoggedIn = true;
    return rv;
}

CK_RV CSlot::CheckUpdate()
{
    ++StateOf(this).checkUpdates;
    return StateOf(this).checkUpdateResult;
}

CK_RV CSlot::Lock()
{
    // Lock and Unlock only count and never block, so tests compare locks with unlocks to check
    // pairing.
    ++StateOf(this).locks;
    return CKR_OK;
}

CK_RV CSlot::Unlock()
{
    ++StateOf(this).unlocks;
    return CKR_OK;
}

SlotLockHolder::SlotLockHolder(CSlot* slot) : m_pSlot(slot) {}

SlotLockHolder::~SlotLockHolder()
{
    // The constructor takes no lock, so only the release is counted here; a null slot does
    // nothing.
    if (m_pSlot)
        m_pSlot->Unlock();
}

// Slot events.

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
    // This form sends only its event; m_bEndDue false makes the destructor send nothing.
    zr_test::Send(m_slotId, m_event, m_param, m_strText1, m_strText2, m_deviceType);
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
    zr_test::Send(m_slotId, m_event, m_param, m_strText1, m_strText2, m_deviceType);
}

SlotEventScope::~SlotEventScope()
{
    if (!m_bEndDue)
        return;
    // The watched result is read only at destruction, so a value assigned after construction
    // counts; a null watch pointer always yields the error event. For example, *watched ==
    // CKR_PIN_INCORRECT sends errorEvent with errorParam.
    bool ok = m_pWatched != nullptr && *m_pWatched == CKR_OK;
    zr_test::Send(m_slotId, ok ? m_endEvent : m_errorEvent, ok ? m_endParam : m_errorParam,
                  m_strText1, m_strText2, m_deviceType);
}
