#include "gm_frame.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "TokenBase.h"
#include "cbuddy.h"
#include "key_registry.h"
#include "message_logger.h"
#include "obj.h"
#include "obj_3des.h"
#include "obj_container.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "p11_imp_frame.h"
#include "p11_names.h"
#include "p11_session.h"
#include "pin_sentinel.h"
#include "slot.h"
#include "thread_mutex.h"
#include "wiped_bytes.h"
#include "zr_build_settings.h"
#include "zr_pkcs11_vendor.h"

namespace {

const uint64_t kSlotMask = 0xFF0000;
const uint64_t kObjectMask = 0xFF00FFFF;
const CK_SLOT_ID kMaxPackedSlot = 0xFF;
const size_t kSentinelCompared = 10;

// The environment the SKF layer started the engine in. Read and written
// without a lock: two first callers both start the engine, and the second
// one's "already initialised" is accepted. A forked child has an environment
// of its own, so its first SKF call starts the engine there.
std::atomic<const HVCSP11Env*> g_skfInitializedIn{nullptr};

// The open container handles, each with the opens not closed yet: a handle
// is its packed value, the same at every open of the container.
ForkSafeMutex g_openContainersLock;
std::map<uintptr_t, unsigned long> g_openContainers;

}  // namespace

void SKF_NoteContainerOpen(HCONTAINER h)
{
    std::lock_guard<ForkSafeMutex> hold(g_openContainersLock);
    ++g_openContainers[reinterpret_cast<uintptr_t>(h)];
}

void SKF_NoteContainerClosed(HCONTAINER h)
{
    std::lock_guard<ForkSafeMutex> hold(g_openContainersLock);
    auto it = g_openContainers.find(reinterpret_cast<uintptr_t>(h));
    if (it != g_openContainers.end() && --it->second == 0)
        g_openContainers.erase(it);
}

ULONG SKF_CheckContainer(HCONTAINER h)
{
    std::lock_guard<ForkSafeMutex> hold(g_openContainersLock);
    return g_openContainers.count(reinterpret_cast<uintptr_t>(h)) != 0 ? SAR_OK
                                                                        : SAR_INVALIDHANDLEERR;
}

HANDLE SKF_MakeHandle(CK_SLOT_ID slotId, CK_OBJECT_HANDLE object)
{
    if (slotId > kMaxPackedSlot || object > 0xFFFFFFFFUL || (object & kSlotMask) != 0)
        return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((slotId << 16) | object));
}

CK_SLOT_ID SKF_SplitHandle(HANDLE handle, CK_OBJECT_HANDLE* object)
{
    const uint64_t value = reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFULL;
    if (object)
        *object = static_cast<CK_OBJECT_HANDLE>(value & kObjectMask);
    return static_cast<CK_SLOT_ID>((value & kSlotMask) >> 16);
}

CSlot* SKF_FindSlot(CK_SLOT_ID slotId) { return EngineSlot(slotId); }

ULONG SKF_InitOnce()
{
    // Looked at without a start: the start below is the call's only one.
    const HVCSP11Env* started = StartedHVCSP11Env();
    if (started && g_skfInitializedIn.load() == started)
        return SAR_OK;
    CK_RV rv = _C_Initialize(nullptr);
    // A start held up past the bound by the user's other processes is a busy
    // device, as a lock that cannot be had is: not a library left unstarted.
    if (rv == CKR_DEVICE_ERROR)
        return SAR_UNKNOWNERR;
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return SAR_NOTINITIALIZEERR;
    g_skfInitializedIn = StartedHVCSP11Env();
    return SAR_OK;
}

namespace {

// Whether the first session's state that host work through it uses may be
// a parked call's of that session: its search (with searches), or a cipher
// of a key the token computes (the call may be that cipher, waiting for the
// token). A holder parks only while it waits for the token, so a call of the
// session that runs no such cipher is of another operation (a signature, a
// login, a change of objects), which the session's key ciphers leave alone.
bool FirstSessionInUse(CSlot* slot, CP11Session* first, bool searches)
{
    if (searches && first->IsFinding())
        return true;
    if (!first->IsCipherActive())
        return false;
    const SymmetricKeyType* type = KeyTypeOfObject(slot->FindObject(first->CipherKey()));
    return !type || type->tokenCipher;
}

// Whether the call runs beside a parked holder that is a call of the given
// session or, for a call through it, of the slot's first session (through
// which the SKF layer keeps its keys and runs their ciphers) whose state the
// call would share (FirstSessionInUse): it then holds the slot as one
// instead, and so waits for that call, which it may not touch beside. Work
// through the first session uses nothing of its own session but its slot.
bool BesideItsSessionsHolder(CSlot* slot, CK_SESSION_HANDLE own, bool viaFirst, bool searches)
{
    if (!slot->IsBesideParkedHolder())
        return false;
    if (!viaFirst)
        return slot->IsSessionHolding(own);
    CP11Session* first = SKF_FirstSession(slot->GetSlotId());
    return first && slot->IsSessionHolding(first->GetHandle()) &&
           FirstSessionInUse(slot, first, searches);
}

}  // namespace

SkfSessionCall::~SkfSessionCall()
{
    if (m_bLocked)
        slot->Unlock();
}

ULONG SkfSessionCall::Open(HANDLE h, const SkfRoad& road)
{
    const CK_SESSION_HANDLE handle = SKF_SessionOf(h);
    CK_RV rv = SessionSlot(handle, CKR_SLOT_ID_INVALID, &session, &slot);
    if (rv == CKR_SESSION_HANDLE_INVALID)
        return road.noSession;
    if (rv != CKR_OK)
        return road.noSlot;
    // A present token whose binding is still left after the session's step
    // bound it (the device was held past the bound, or another thread binds
    // it now) is busy, not removed.
    const ULONG busy = road.lockFailed != 0 ? road.lockFailed : SAR_FAIL;
    if (slot->IsTokenPresent() && slot->IsBindingUnsettled())
        return busy;
    if (road.needToken && !(slot->IsTokenPresent() && slot->IsTokenRecognized()))
        return SAR_DEVICE_REMOVED;
    rv = LockSessionSlot(handle, session, slot, road.hostWork ? SlotHold::host : SlotHold::whole);
    if (rv == CKR_OK && road.hostWork &&
        BesideItsSessionsHolder(slot, handle, road.viaFirstSession, true)) {
        slot->Unlock();
        rv = LockSessionSlot(handle, session, slot, SlotHold::whole);
    }
    if (rv == CKR_SESSION_HANDLE_INVALID)
        return road.noSession;  // closed while the lock was awaited
    if (rv != CKR_OK)
        return road.lockFailed != 0 ? road.lockFailed : static_cast<ULONG>(rv);
    m_bLocked = true;
    m_handle = h;
    m_lockFailed = road.lockFailed;
    return SAR_OK;
}

ULONG SkfSessionCall::HoldWhole()
{
    if (!slot->IsBesideParkedHolder())
        return SAR_OK;
    slot->Unlock();
    m_bLocked = false;
    const CK_RV rv = LockSessionSlot(SKF_SessionOf(m_handle), session, slot, SlotHold::whole);
    if (rv != CKR_OK)
        return m_lockFailed != 0 ? m_lockFailed : static_cast<ULONG>(rv);
    m_bLocked = true;
    return SAR_OK;
}

SkfPackedCall::~SkfPackedCall()
{
    if (m_bLocked)
        slot->Unlock();
}

ULONG SkfPackedCall::Open(HANDLE h, bool local)
{
    const CK_SLOT_ID slotId = SKF_SplitHandle(h, &object);
    slot = SKF_FindSlot(slotId);
    // A handle of no slot was never given out.
    if (!slot)
        return SAR_INVALIDHANDLEERR;
    CK_RV rv = local ? slot->LockHostWork() : slot->Lock();
    if (rv != CKR_OK)
        return static_cast<ULONG>(rv);
    m_bLocked = true;
    return SAR_OK;
}

ULONG SkfPackedCall::HoldWhole()
{
    if (!slot->IsBesideParkedHolder())
        return static_cast<ULONG>(slot->LockDeviceToo());
    slot->Unlock();
    m_bLocked = false;
    const CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return static_cast<ULONG>(rv);
    m_bLocked = true;
    return SAR_OK;
}

ULONG SkfPackedCall::OpenContainer(HANDLE h, CP11Obj_Container** container)
{
    ULONG rv = SKF_CheckContainer(h);
    if (rv == SAR_OK)
        rv = Open(h);
    if (rv != SAR_OK)
        return rv;
    if (!slot->FindObject(object))
        return SAR_OBJERR;
    rv = static_cast<ULONG>(slot->CheckUpdate());
    return rv != CKR_OK ? rv : SKF_ContainerOf(slot, object, container);
}

CP11Session* SkfPackedCall::FirstSession()
{
    CP11Session* first = SKF_FirstSession(slot->GetSlotId());
    if (first)
        slot->NoteHoldingSession(first->GetHandle());
    return first;
}

ULONG SkfContainerCall::Open(HCONTAINER h, bool needToken, bool needLogin)
{
    ULONG rv = SKF_CheckContainer(h);
    if (rv == SAR_OK)
        rv = OpenSlot(h, needToken, needLogin);
    return rv != SAR_OK ? rv : SKF_ContainerOf(packed.slot, packed.object, &container);
}

ULONG SkfContainerCall::OpenSlot(HANDLE h, bool needToken, bool needLogin)
{
    ULONG rv = packed.Open(h);
    if (rv != SAR_OK)
        return rv;
    session = packed.FirstSession();
    if (!session)
        return SAR_INVALIDHANDLEERR;
    if (needToken && !session->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    if (needLogin && !packed.slot->IsUserLoggedIn())
        return SAR_USER_NOT_LOGGED_IN;
    return static_cast<ULONG>(packed.slot->CheckUpdate());
}

ULONG SKF_ContainerOf(CSlot* slot, CK_OBJECT_HANDLE object, CP11Obj_Container** container)
{
    *container = nullptr;
    CP11ObjBase* obj = slot->FindObject(object);
    if (!obj)
        return SAR_OBJERR;
    const CP11ObjAttr* name = obj->FindAttr(CKA_CONTAINER_NAME);
    if (!name || !name->Value() || name->Length() == 0)
        return SAR_OBJERR;
    const char* text = reinterpret_cast<const char*>(name->Value());
    *container = slot->GetContainer(std::string(text, strnlen(text, name->Length())));
    return *container ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_PutList(std::string list, char* out, ULONG* pulSize, bool roomZeroAsks)
{
    list += '\0';
    const ULONG size = static_cast<ULONG>(list.size());
    const ULONG room = *pulSize;
    *pulSize = size;
    if (!out || (roomZeroAsks && room == 0))
        return SAR_OK;
    if (room < size) {
        if (room > 0)
            out[0] = '\0';
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(out, list.data(), size);
    return SAR_OK;
}

size_t SKF_BoundedLen(const char* text, size_t max) { return strnlen(text, max + 1); }

bool SKF_IsPinSentinel(const char* pin)
{
    return pin != nullptr && strnlen(pin, kSentinelCompared) == kSentinelCompared &&
           memcmp(pin, PinPromptSentinel(), kSentinelCompared) == 0;
}

ULONG SKF_RetriesLeft(const AUX_PIN_INFO& info, ULONG pinType)
{
    if (pinType == USER_TYPE)
        return info.bUserPinCurCounter;
    if (pinType == ADMIN_TYPE)
        return info.bSOPinCurCounter;
    return 0;
}

// ---- Session keys and block ciphers (gmenc, gmdec) ----

namespace {

const ULONG kDesBlock = 8;

struct SymmMechanisms {
    ULONG algId;
    CK_MECHANISM_TYPE plain;   // PaddingType 0
    CK_MECHANISM_TYPE padded;  // PaddingType 1
    bool withIv;
};

// The MAC identifiers run the CBC mechanisms.
const SymmMechanisms kSymmMechanisms[] = {
    {SGD_SM1_ECB, CKM_SCB2_ECB, CKM_SCB2_ECB_PAD, false},
    {SGD_SM1_CBC, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, true},
    {SGD_SM1_MAC, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, true},
    {SGD_SSF33_ECB, CKM_SSF33_ECB, 0x80000026UL, false},
    {SGD_SSF33_CBC, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, true},
    {SGD_SSF33_MAC, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, true},
    {SGD_SM4_ECB, CKM_SM4_ECB, CKM_SM4_ECB_PAD, false},
    {SGD_SM4_CBC, CKM_SM4_CBC, CKM_SM4_CBC_PAD, true},
    {SGD_SM4_MAC, CKM_SM4_CBC, CKM_SM4_CBC_PAD, true},
};

// The triple-DES engine of the fixed key, keyed afresh for each call.
class FixedKeyCipher {
public:
    FixedKeyCipher() : m_key(0) { m_key.SetKey(zr_settings::kSkfFixedSessionKey); }
    C3DESKeyObj& Key() { return m_key; }

private:
    C3DESKeyObj m_key;
};

}  // namespace

ULONG SKF_FixedKeyEncrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen)
{
    if (ulDataLen > 0xFFFFFFFFU - kDesBlock)
        return SAR_INDATALENERR;
    const ULONG outLen = ulDataLen / kDesBlock * kDesBlock + kDesBlock;
    if (!pbOut) {
        *pulOutLen = outLen;
        return SAR_OK;
    }
    if (*pulOutLen < outLen) {
        *pulOutLen = outLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    WipedBytes padded(outLen, static_cast<CK_BYTE>(outLen - ulDataLen));
    if (ulDataLen)
        memcpy(padded.data(), pbData, ulDataLen);
    FixedKeyCipher cipher;
    cipher.Key().ecb_Encrypt(padded.data(), pbOut, outLen);
    *pulOutLen = outLen;
    return SAR_OK;
}

ULONG SKF_FixedKeyDecrypt(const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut, ULONG* pulOutLen)
{
    if (!pbOut) {
        *pulOutLen = ulDataLen;
        return SAR_OK;
    }
    if (ulDataLen == 0 || ulDataLen % kDesBlock != 0)
        return SAR_INDATALENERR;
    WipedBytes clear(ulDataLen);
    WipedBytes in(pbData, pbData + ulDataLen);
    FixedKeyCipher cipher;
    cipher.Key().ecb_Decrypt(in.data(), clear.data(), ulDataLen);
    // A pad count outside 1 to 8 is no padding of ours: the length would wrap.
    const ULONG pad = clear[ulDataLen - 1];
    if (pad < 1 || pad > kDesBlock)
        return SAR_INDATALENERR;
    const ULONG dataLen = ulDataLen - pad;
    if (*pulOutLen < dataLen) {
        *pulOutLen = dataLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (dataLen)
        memcpy(pbOut, clear.data(), dataLen);
    *pulOutLen = dataLen;
    return SAR_OK;
}

ULONG SKF_OpenKeySession(SkfPackedCall& call, HANDLE hKey, CP11Session** session)
{
    ULONG rv = call.Open(hKey, true);
    if (rv != SAR_OK)
        return rv;
    *session = SKF_FirstSession(SKF_SplitHandle(hKey, nullptr));
    if (*session && BesideItsSessionsHolder(call.slot, (*session)->GetHandle(), true, false)) {
        rv = call.HoldWhole();
        if (rv != SAR_OK)
            return rv;
        *session = SKF_FirstSession(SKF_SplitHandle(hKey, nullptr));
    }
    // The key named, and the one of the cipher the session runs (whatever
    // handle the caller gives, the session goes on with that one).
    auto needsToken = [&](CK_OBJECT_HANDLE id) {
        const SymmetricKeyType* type = KeyTypeOfObject(call.slot->FindObject(id));
        return !type || type->tokenCipher;
    };
    if (needsToken(call.object) ||
        (*session && (*session)->IsCipherActive() && needsToken((*session)->CipherKey()))) {
        rv = call.HoldWhole();
        if (rv != SAR_OK)
            return rv;
        // Looked up again: the lock may have been given back meanwhile.
        *session = SKF_FirstSession(SKF_SplitHandle(hKey, nullptr));
    }
    return *session ? SAR_OK : SAR_INVALIDHANDLEERR;
}

namespace {

// A cipher step's answer as an SKF code.
ULONG CipherAnswer(CK_RV rv)
{
    switch (rv) {
    case CKR_OK:
        return SAR_OK;
    case CKR_BUFFER_TOO_SMALL:
        return SAR_BUFFER_TOO_SMALL;
    case CKR_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
        return SAR_INDATALENERR;
    default:
        return SAR_FAIL;
    }
}

}  // namespace

ULONG SKF_OnKeySession(HANDLE hKey, ULONG* pulLen, CK_ULONG opFlag, bool single,
                       const std::function<CK_RV(CP11Session*, CK_SLOT_ID, CK_ULONG*)>& op)
{
    // The fixed key has no multi-part road: it is on no token's slot.
    if (SKF_IsFixedSessionKey(hKey))
        return SAR_DEVICE_REMOVED;
    SkfPackedCall call;
    CP11Session* session = nullptr;
    ULONG rv = SKF_OpenKeySession(call, hKey, &session);
    if (rv != SAR_OK)
        return rv;
    // The session runs one cipher: another key's call must not go on with it.
    if (session->CipherKey() != call.object)
        return SAR_FAIL;
    const CK_SLOT_ID slotId = SKF_SplitHandle(hKey, nullptr);
    CK_ULONG len = *pulLen;
    const CK_RV crv = EndingOnFailure(session, opFlag, [&] {
        return InCourse(session, opFlag,
                        single ? CP11Session::OpCourse::single : CP11Session::OpCourse::parts,
                        [&] { return op(session, slotId, &len); });
    });
    *pulLen = static_cast<ULONG>(len);
    return CipherAnswer(crv);
}

void SKF_EndKeyCipher(HANDLE hKey, CK_ULONG opFlags)
{
    if (!hKey || SKF_IsFixedSessionKey(hKey))
        return;
    // Ending sends nothing: the thread lock is enough.
    SkfPackedCall call;
    if (call.Open(hKey, true) != SAR_OK || call.object == 0)
        return;
    CP11Session* session = SKF_FirstSession(call.slot->GetSlotId());
    if (!session || session->CipherKey() != call.object)
        return;
    if (opFlags & SESSION_OP_ENCRYPT)
        session->EndOperation(SESSION_OP_ENCRYPT);
    if (opFlags & SESSION_OP_DECRYPT)
        session->EndOperation(SESSION_OP_DECRYPT);
}

void SKF_EndKeyCipher(HANDLE hKey)
{
    SKF_EndKeyCipher(hKey, SESSION_OP_ENCRYPT | SESSION_OP_DECRYPT);
}

ULONG SKF_RefuseKeyCall(HANDLE hKey, CK_ULONG opFlag)
{
    SKF_EndKeyCipher(hKey, opFlag);
    return SAR_INVALIDPARAMERR;
}

bool SKF_SymmKeyKind(ULONG ulAlgID, CK_KEY_TYPE* type, CK_MECHANISM_TYPE* keyGen)
{
    switch (ulAlgID & 0xFF) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x08:
    case 0x10:
        break;
    default:
        return false;
    }
    const SymmetricKeyType* row = FindKeyTypeBySkfAlg(ulAlgID & ~0xFFUL);
    if (row == nullptr)
        return false;
    *type = row->keyType;
    if (keyGen)
        *keyGen = row->keyGen;
    return true;
}

void SKF_AlgLabel(ULONG ulAlgID, CK_BYTE label[SKF_KEY_LABEL_LEN])
{
    memset(label, 0, SKF_KEY_LABEL_LEN);
    const uint32_t alg = ulAlgID;
    memcpy(label, &alg, sizeof alg);
}

ULONG SKF_CipherInit(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool encrypt)
{
    if (!hKey)
        return SAR_INVALIDHANDLEERR;
    if (SKF_IsFixedSessionKey(hKey))
        return SAR_OK;
    SkfPackedCall call;
    CP11Session* session = nullptr;
    ULONG rv = SKF_OpenKeySession(call, hKey, &session);
    if (rv != SAR_OK)
        return rv;
    CP11ObjBase* key = call.slot->FindObject(call.object);
    const CP11ObjAttr* cls = key ? key->FindAttr(CKA_CLASS) : nullptr;
    if (!cls || cls->Length() == 0 || cls->ULONGValue() != CKO_SECRET_KEY)
        return SAR_INVALIDHANDLEERR;
    // SKF_SetSymmKey writes the algorithm at the head of the label.
    ULONG alg = 0;
    const CP11ObjAttr* label = key->FindAttr(CKA_LABEL);
    if (label && label->Value() && label->Length() >= sizeof alg)
        memcpy(&alg, label->Value(), sizeof alg);
    if (encrypt)
        ZR_LOG_ERR("ulAlg = [%08X]", static_cast<unsigned>(alg));
    const SymmMechanisms* found = nullptr;
    for (const SymmMechanisms& m : kSymmMechanisms)
        if (m.algId == alg)
            found = &m;
    if (!found)
        return SAR_NOTSUPPORTYETERR;
    if (param.PaddingType != 0 && param.PaddingType != 1)
        return SAR_INVALIDPARAMERR;
    // The IV field holds 32 bytes: a longer IVLen would be read past it.
    if (found->withIv && param.IVLen > MAX_IV_LEN)
        return SAR_INVALIDPARAMERR;
    CK_BYTE iv[MAX_IV_LEN];
    memcpy(iv, param.IV, sizeof iv);
    CK_MECHANISM mech = {param.PaddingType == 1 ? found->padded : found->plain, nullptr, 0};
    if (found->withIv) {
        mech.pParameter = iv;
        mech.ulParameterLen = param.IVLen;
    }
    // The slot's session keys share the first session's one cipher: an
    // operation its caller left running (with this key or another, in either
    // direction) ends here rather than refusing every other key.
    if (session->IsCipherActive()) {
        session->EndOperation(SESSION_OP_ENCRYPT);
        session->EndOperation(SESSION_OP_DECRYPT);
    }
    CK_RV crv = encrypt ? session->EncryptInit(&mech, call.object)
                        : session->DecryptInit(&mech, call.object);
    return crv == CKR_OK ? SAR_OK : SAR_FAIL;
}

// ---- Key pairs of containers ----

CP11Session* SKF_FirstSession(CK_SLOT_ID slotId)
{
    return GetHVCSP11Env()->GetSessionManager()->GetFirstSession(slotId);
}

ULONG SKF_ReplacePair(
    CSlot* slot, CP11Obj_Container* container, CP11Session* session, RSAObjIndexInCtn pubEntry,
    RSAObjIndexInCtn prvEntry,
    const std::function<ULONG(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv)>& make)
{
    const CK_OBJECT_HANDLE oldPub = container->GetCtnObjID(pubEntry);
    const CK_OBJECT_HANDLE oldPrv = container->GetCtnObjID(prvEntry);
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    const ULONG rv = make(&pub, &prv);
    if (rv != SAR_OK) {
        // The container lists the old pair again, on the token, before the
        // new keys go: after each step the token holds a whole pair in it.
        if (slot->GetContainer(container->GetContainerName()) == container &&
            (container->GetCtnObjID(pubEntry) != oldPub ||
             container->GetCtnObjID(prvEntry) != oldPrv)) {
            const CK_OBJECT_HANDLE listedPub = container->GetCtnObjID(pubEntry);
            const CK_OBJECT_HANDLE listedPrv = container->GetCtnObjID(prvEntry);
            container->SetCtnObjID(pubEntry, oldPub);
            container->SetCtnObjID(prvEntry, oldPrv);
            CK_RV back = slot->UpdateObjectInStore(container);
            if (back == CKR_OK)
                back = slot->GetStore()->FlushDirtyMemToToken();
            if (back != CKR_OK) {
                // The token may still list the new keys in the container:
                // they stay, and the slot takes in what the token holds.
                ZR_LOG_ERR("container %s not set back to its pair: rv 0x%lx",
                           container->GetContainerName().c_str(),
                           static_cast<unsigned long>(back));
                container->SetCtnObjID(pubEntry, listedPub);
                container->SetCtnObjID(prvEntry, listedPrv);
                slot->CheckUpdate();
                return rv;
            }
        }
        if (pub)
            slot->DestroyObject(pub, session);
        if (prv)
            slot->DestroyObject(prv, session);
        return rv;
    }
    if (oldPub && oldPub != pub)
        slot->DestroyObject(oldPub, session);
    if (oldPrv && oldPrv != prv)
        slot->DestroyObject(oldPrv, session);
    return SAR_OK;
}

bool SKF_PointToBlob(const BYTE* point, size_t pointLen, ECCPUBLICKEYBLOB* blob)
{
    const size_t half = ECC_MAX_XCOORDINATE_BITS_LEN / 8 / 2;
    if (!point || pointLen != 65 || point[0] != 0x04)
        return false;
    memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    memcpy(blob->XCoordinate + half, point + 1, 32);
    memcpy(blob->YCoordinate + half, point + 33, 32);
    return true;
}

bool SKF_BlobToPoint(const ECCPUBLICKEYBLOB& blob, BYTE point[65])
{
    const size_t half = ECC_MAX_XCOORDINATE_BITS_LEN / 8 / 2;
    if (blob.BitLen != 256)
        return false;
    for (size_t i = 0; i < half; ++i)
        if (blob.XCoordinate[i] != 0 || blob.YCoordinate[i] != 0)
            return false;
    point[0] = 0x04;
    memcpy(point + 1, blob.XCoordinate + half, 32);
    memcpy(point + 33, blob.YCoordinate + half, 32);
    return true;
}

std::string SKF_KeyId(const std::string& container, ULONG keySpec)
{
    return container + std::to_string(keySpec);
}

const char* GetSKFResultName(ULONG rv)
{
    struct Row {
        ULONG rv;
        const char* name;
    };
#define SAR_ROW(code) {code, #code}
    static const Row kRows[] = {
        SAR_ROW(SAR_FAIL),
        SAR_ROW(SAR_UNKNOWNERR),
        SAR_ROW(SAR_NOTSUPPORTYETERR),
        SAR_ROW(SAR_FILEERR),
        SAR_ROW(SAR_INVALIDHANDLEERR),
        SAR_ROW(SAR_INVALIDPARAMERR),
        SAR_ROW(SAR_READFILEERR),
        SAR_ROW(SAR_WRITEFILEERR),
        SAR_ROW(SAR_NAMELENERR),
        SAR_ROW(SAR_KEYUSAGEERR),
        SAR_ROW(SAR_MODULUSLENERR),
        SAR_ROW(SAR_NOTINITIALIZEERR),
        SAR_ROW(SAR_OBJERR),
        SAR_ROW(SAR_MEMORYERR),
        SAR_ROW(SAR_TIMEOUTERR),
        SAR_ROW(SAR_INDATALENERR),
        SAR_ROW(SAR_INDATAERR),
        SAR_ROW(SAR_GENRANDERR),
        SAR_ROW(SAR_HASHOBJERR),
        SAR_ROW(SAR_HASHERR),
        SAR_ROW(SAR_GENRSAKEYERR),
        SAR_ROW(SAR_RSAMODULUSLENERR),
        SAR_ROW(SAR_CSPIMPRTPUBKEYERR),
        SAR_ROW(SAR_RSAENCERR),
        SAR_ROW(SAR_RSADECERR),
        SAR_ROW(SAR_HASHNOTEQUALERR),
        SAR_ROW(SAR_KEYNOTFOUNTERR),
        SAR_ROW(SAR_CERTNOTFOUNTERR),
        SAR_ROW(SAR_NOTEXPORTERR),
        SAR_ROW(SAR_DECRYPTPADERR),
        SAR_ROW(SAR_MACLENERR),
        SAR_ROW(SAR_BUFFER_TOO_SMALL),
        SAR_ROW(SAR_KEYINFOTYPEERR),
        SAR_ROW(SAR_NOT_EVENTERR),
        SAR_ROW(SAR_DEVICE_REMOVED),
        SAR_ROW(SAR_PIN_INCORRECT),
        SAR_ROW(SAR_PIN_LOCKED),
        SAR_ROW(SAR_PIN_INVALID),
        SAR_ROW(SAR_PIN_LEN_RANGE),
        SAR_ROW(SAR_USER_ALREADY_LOGGED_IN),
        SAR_ROW(SAR_USER_PIN_NOT_INITIALIZED),
        SAR_ROW(SAR_USER_TYPE_INVALID),
        SAR_ROW(SAR_APPLICATION_NAME_INVALID),
        SAR_ROW(SAR_APPLICATION_EXISTS),
        SAR_ROW(SAR_USER_NOT_LOGGED_IN),
        SAR_ROW(SAR_APPLICATION_NOT_EXISTS),
        SAR_ROW(SAR_FILE_ALREADY_EXIST),
        SAR_ROW(SAR_NO_ROOM),
        SAR_ROW(SAR_FILE_NOT_EXIST),
        SAR_ROW(SAR_REACH_MAX_CONTAINER_COUNT),
        SAR_ROW(SAR_USER_CANCEL),
    };
#undef SAR_ROW
    for (const Row& r : kRows)
        if (r.rv == rv)
            return r.name;
    return GetCKRName(rv);
}
