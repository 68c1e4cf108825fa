#include "cbuddy.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "cbuddy_mirror.h"
#include "general.h"
#include "message_logger.h"
#include "p11_names.h"
#include "product_profile.h"
#include "slot_event.h"
#include "slot_event_codes.h"
#include "slot_services.h"
#include "token_identity.h"
#include "zr_build_settings.h"
#include "zr_pkcs11_vendor.h"

namespace {

const CK_ULONG kStoreTypeBuddy = 0x20001;
const CK_ULONG kKeyKindRsa = 0;
const CK_ULONG kKeyKindSm2 = CKM_SM2_KEY_PAIR_GEN;
const CK_ULONG kAccessPubKey = 0x20000;
// Flags every token with a store reports.
const CK_FLAGS kStoreTokenFlags =
    CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// A text in a blank-padded field; a longer text keeps its first characters.
void BlankPaddedPrefix(char* field, const char* text, size_t width)
{
    memset(field, ' ', width);
    if (text)
        memcpy(field, text, strnlen(text, width));
}

// Whether the token's OEM id is one this library initialises, as the mode asks.
bool OemMatches(CK_ULONG mode, const uint8_t* have, const uint8_t* want)
{
    switch (mode) {
    case 1:
        return have[2] == want[2] && have[3] == want[3];
    case 2:
        return have[1] == want[1];
    case 3:
        return true;
    default:
        return memcmp(have, want, 4) == 0;
    }
}

}  // namespace

// The base.

CStoreBase::CStoreBase() : m_pToken(nullptr), m_pSlot(nullptr) {}

CStoreBase::CStoreBase(CTokenBase* pToken, CSlotServices* pSlot) : m_pToken(pToken), m_pSlot(pSlot)
{
}

CStoreBase::~CStoreBase() {}

// Construction.

CBuddyStore::CBuddyStore() : CBuddyStore(nullptr, nullptr, CK_TRUE) {}

CBuddyStore::CBuddyStore(CTokenBase* pToken, CSlotServices* pSlot, CK_BBOOL bMaster)
    : CStoreBase(pToken, pSlot),
      m_bMaster(bMaster),
      m_TokenInfo(),
      m_ulIndexSeen(0),
      m_Header(),
      m_Pub(PKI_FILE_PUB_STORAGE),
      m_Prv(PKI_FILE_PRV_STORAGE),
      m_Change(pToken, m_IndexMirror, m_Pub, m_Prv, [this] { CheckModified(PKI_FILE_INDEX); })
{
}

CBuddyStore::~CBuddyStore() {}

CK_ULONG CBuddyStore::GetStoreType() { return kStoreTypeBuddy; }
CK_RV CBuddyStore::OnInitialized() { return CKR_OK; }

// Token information from the header.

CK_BBOOL CBuddyStore::IsReady() { return m_TokenInfo.flags != 0 ? CK_TRUE : CK_FALSE; }

CK_RV CBuddyStore::BuildP11TokenInfo(CK_BBOOL withPinState)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    ZR_TRACE("BuildP11TokenInfo");

    memset(&m_TokenInfo, 0, sizeof m_TokenInfo);
    CK_FLAGS flags = 0;
    if (withPinState) {
        AUX_PIN_INFO pinInfo;
        memset(&pinInfo, 0, sizeof pinInfo);
        if (m_pToken->GetPinInfo(&pinInfo) == CKR_OK)
            flags = pinInfo.tokenFlags;
    }
    flags |= m_Header.flags | kStoreTokenFlags;
    // A header without both object files carries no store.
    if (m_Header.pubFileSize == 0 || m_Header.prvFileSize == 0)
        flags = 0;
    m_TokenInfo.flags = flags;

    static_assert(sizeof m_TokenInfo.label == sizeof m_Header.label, "label width");
    static_assert(sizeof m_TokenInfo.model == sizeof m_Header.model, "model width");
    static_assert(sizeof m_TokenInfo.serialNumber == sizeof m_Header.serialNumber, "serial width");
    memcpy(m_TokenInfo.label, m_Header.label, sizeof m_TokenInfo.label);
    memcpy(m_TokenInfo.model, m_Header.model, sizeof m_TokenInfo.model);
    memcpy(m_TokenInfo.serialNumber, m_Header.serialNumber, sizeof m_TokenInfo.serialNumber);
    CopyBlankPadded(m_TokenInfo.manufacturerID, GetProductProfile().tokenManufacturer,
                    sizeof m_TokenInfo.manufacturerID);

    m_TokenInfo.ulMaxPinLen = m_Header.maxPinLen;
    m_TokenInfo.ulMinPinLen = m_Header.minPinLen;
    m_TokenInfo.ulTotalPublicMemory = m_Header.pubFileSize;
    m_TokenInfo.ulTotalPrivateMemory = m_Header.prvFileSize;
    m_TokenInfo.ulFreePublicMemory = m_Pub.ulFree;
    m_TokenInfo.ulFreePrivateMemory = m_Prv.ulFree;
    m_TokenInfo.hardwareVersion.major = m_Header.hardwareVersion[0];
    m_TokenInfo.hardwareVersion.minor = m_Header.hardwareVersion[1];
    m_TokenInfo.firmwareVersion.major = m_Header.firmwareVersion[0];
    m_TokenInfo.firmwareVersion.minor = m_Header.firmwareVersion[1];
    return CKR_OK;
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* pInfo) { return im_TokenInfo(pInfo, true); }

CK_RV CBuddyStore::GetCachedTokenInfo(CK_TOKEN_INFO* pInfo) { return im_TokenInfo(pInfo, false); }

CK_RV CBuddyStore::im_TokenInfo(CK_TOKEN_INFO* pInfo, bool mayAsk)
{
    ZR_TRACE("GetTokenInfo");
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    // Identity, sizes and label come from the header copy, which the index
    // mirror keeps current across processes; only the PIN state is the token's.
    CK_RV rv = BuildP11TokenInfo(CK_FALSE);
    if (rv != CKR_OK)
        return rv;
    if (m_TokenInfo.flags == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_FLAGS pinFlags = 0;
    if (!im_PinFlags(mayAsk, &pinFlags))
        return CKR_FUNCTION_NOT_SUPPORTED;
    m_TokenInfo.flags |= pinFlags;
    *pInfo = m_TokenInfo;
    return CKR_OK;
}

bool CBuddyStore::im_PinFlags(bool mayAsk, CK_FLAGS* flags)
{
    // The counters move by verifications, changes and unblocks. A process
    // that did one reads the counters afterwards (its driver's flags moved, or
    // it rewrote the header) and shares them; a raw command shares that it
    // may have. Without a slot nothing is shared: read every time.
    const CK_SLOT_ID slotId = PinBoardSlotOf(m_pSlot);
    uint32_t word = 0;
    const bool shared = PinBoardRead(slotId, &word);
    if (shared && m_Pin.known && m_Pin.boardWord == word && m_Pin.indexSeen == m_ulIndexSeen &&
        m_Pin.flags == m_pToken->GetTokenFlags()) {
        *flags = m_Pin.flags;
        return true;
    }
    if (!mayAsk)
        return false;

    m_Pin.known = false;
    *flags = 0;
    AUX_PIN_INFO pinInfo;
    memset(&pinInfo, 0, sizeof pinInfo);
    if (m_pToken->GetPinInfo(&pinInfo) != CKR_OK)
        return true;
    // The driver shared what it read: the word now dates this read.
    m_Pin.known = shared && PinBoardRead(slotId, &m_Pin.boardWord);
    m_Pin.flags = pinInfo.tokenFlags;
    m_Pin.indexSeen = m_ulIndexSeen;
    *flags = pinInfo.tokenFlags;
    return true;
}

// Header setters.

template <typename Change>
CK_RV CBuddyStore::im_ChangeHeader(bool takeLock, Change change, bool* flushFailed)
{
    *flushFailed = false;
    if (takeLock) {
        const CK_RV rv = buddy_store::LockMirror(m_IndexMirror);
        if (rv != CKR_OK)
            return rv;
    }
    ShareMemoryLockHolder hold(takeLock ? &m_IndexMirror : nullptr);

    unsigned char* mirror = m_IndexMirror.GetData();
    // An index never read from the token has no header to change.
    if (!mirror || m_IndexMirror.GetSize() < kStoreHeaderSize ||
        m_IndexMirror.GetChangeCounter() == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    // Another process's header change is taken in first, not written over.
    bool changed = false;
    CK_RV rv = im_TakeIn(PKI_FILE_INDEX, &changed);
    if (rv == CKR_OK)
        rv = m_Change.Begin();
    if (rv != CKR_OK)
        return rv;
    change(m_Header);
    memcpy(mirror, &m_Header, kStoreHeaderSize);
    m_Change.MarkHeader();

    rv = FlushDirtyMemToToken();
    if (rv != CKR_OK) {
        *flushFailed = true;
        return rv;
    }
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

CK_RV CBuddyStore::SetTokenLabel(const char* label)
{
    if (!label)
        return CKR_ARGUMENTS_BAD;
    bool flushFailed;
    CK_RV rv = im_ChangeHeader(
        true,
        [label](StoreTokenInfo& h) {
            memset(h.label, 0, sizeof h.label);
            memcpy(h.label, label, strnlen(label, sizeof h.label));
        },
        &flushFailed);
    if (flushFailed)
        ZR_LOG_ERR("SetTokenLabel_FlushDirtyMemToToken return 0x%08X", static_cast<unsigned>(rv));
    return rv;
}

CK_RV CBuddyStore::SetTokenInfoFlag(CK_ULONG flags) { return im_SetTokenFlags(true, flags); }

CK_RV CBuddyStore::SetTokenInfoFlagUnlocked(CK_ULONG flags)
{
    return im_SetTokenFlags(false, flags);
}

CK_RV CBuddyStore::im_SetTokenFlags(bool takeLock, CK_ULONG flags)
{
    bool flushFailed;
    CK_RV rv = im_ChangeHeader(
        takeLock, [flags](StoreTokenInfo& h) { h.flags = static_cast<uint32_t>(flags); },
        &flushFailed);
    if (flushFailed)
        ZR_LOG_ERR("SetTokenInfoFlag_FlushDirtyMemToToken return 0x%08X",
                   static_cast<unsigned>(rv));
    return rv;
}

CK_RV CBuddyStore::SetTokenTimeout(CK_ULONG timeout)
{
    bool flushFailed;
    CK_RV rv = im_ChangeHeader(
        true, [timeout](StoreTokenInfo& h) { h.timeout = static_cast<uint32_t>(timeout); },
        &flushFailed);
    if (flushFailed)
        ZR_LOG_ERR("SetTokenTimeout_FlushDirtyMemToToken return 0x%08X", static_cast<unsigned>(rv));
    return rv;
}

CK_RV CBuddyStore::GetTokenTimeout(CK_ULONG* pTimeout)
{
    if (!pTimeout)
        return CKR_ARGUMENTS_BAD;
    *pTimeout = m_Header.timeout;
    return CKR_OK;
}

CK_BYTE CBuddyStore::GetMaxKeyIndex(CK_ULONG kind)
{
    if (kind == kKeyKindRsa)
        return m_Header.rsaKeyCount;
    if (kind == kKeyKindSm2)
        return m_Header.sm2KeyCount;
    return 0;
}

CK_BYTE CBuddyStore::GetReservedHeaderByte() { return m_Header.reserved; }

// Public keys on the token, behind the driver's access check.

CK_RV CBuddyStore::ReadPubKeyFromToken(CK_BYTE keyIndex, CK_BYTE_PTR modulus,
                                       CK_ULONG_PTR modulusLen, CK_BYTE_PTR exponent,
                                       CK_ULONG_PTR exponentLen, CK_BBOOL flag)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_pToken->CheckAccessRight(kAccessPubKey);
    if (rv != CKR_OK)
        return rv;
    return m_pToken->RSAReadPubKey(keyIndex, modulus, modulusLen, exponent, exponentLen, flag);
}

CK_RV CBuddyStore::WritePubKeyToToken(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                      const CK_BYTE* exponent, CK_ULONG exponentLen)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_pToken->CheckAccessRight(kAccessPubKey);
    if (rv != CKR_OK)
        return rv;
    return m_pToken->RSAWritePubKey(keyIndex, modulus, modulusLen, exponent, exponentLen);
}

// The header of a new token.

CK_RV CBuddyStore::BuildTokenHeader(const AUX_INIT_PARAM* params, StoreTokenInfo* header)
{
    if (!params || !header)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const ProductProfile& profile = GetProductProfile();

    memset(header, 0, sizeof *header);
    memcpy(header->magic, "VIVO", sizeof header->magic);
    header->version[0] = static_cast<uint8_t>(profile.version >> 8);
    header->version[1] = static_cast<uint8_t>(profile.version);
    memcpy(header->oemId, profile.oemId, sizeof header->oemId);

    BlankPaddedPrefix(header->label, params->label, sizeof header->label);
    BlankPaddedPrefix(header->model, profile.tokenModel, sizeof header->model);

    header->maxPinLen = profile.userPinMaxLen;
    header->minPinLen = profile.userPinMinLen;
    header->pubFileSize = static_cast<uint32_t>(params->pubFileSize);
    header->prvFileSize = static_cast<uint32_t>(params->prvFileSize);
    header->pubEntryCount = kStorePubEntries;
    header->prvEntryCount = kStorePrvEntries;
    header->rsaKeyCount = params->rsaKeyPairs;
    header->sm2KeyCount = params->sm2KeyPairs;
    header->timeout = static_cast<uint32_t>(params->tokenTimeout);
    header->hardwareVersion[0] = 1;
    header->hardwareVersion[1] = 0;
    header->firmwareVersion[0] = 1;
    header->firmwareVersion[1] = 0;

    CK_BYTE serial[8];
    CK_RV rv = m_pToken->GetSerialNumber(serial);
    if (rv != CKR_OK)
        return rv;
    char hex[sizeof header->serialNumber + 1];
    unsigned long hexLen = sizeof header->serialNumber;
    if (!BinToHexStr(serial, sizeof serial, hex, &hexLen) || hexLen != sizeof header->serialNumber)
        return CKR_ARGUMENTS_BAD;
    memcpy(header->serialNumber, hex, sizeof header->serialNumber);
    return CKR_OK;
}

// Writing to the token.

CK_ULONG CBuddyStore::MergeRanges(BlockRangeMap& ranges)
{
    auto it = ranges.begin();
    while (it != ranges.end()) {
        BlockRange& range = it->second;
        if (range.size == 0) {
            it = ranges.erase(it);
            continue;
        }
        auto next = std::next(it);
        uint32_t end = uint32_t(range.offset) + range.size;
        if (next != ranges.end() && end == next->second.offset &&
            end - range.offset + next->second.size <= 0xFFFF) {
            range.size = static_cast<uint16_t>(range.size + next->second.size);
            ranges.erase(next);
            continue;
        }
        ++it;
    }
    CK_ULONG total = 0;
    for (const auto& e : ranges)
        total += e.second.size;
    return total;
}

CK_RV CBuddyStore::FlushDirtyMemToToken()
{
    ZR_TRACE("CTokenBase_FlushDirtyMemToToken");
    ZR_LOG("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    return m_Change.Write();
}

// The flush inside the write events.

CK_RV CBuddyStore::FlushDirtyMemToToken_ext(CK_OBJECT_HANDLE hObject)
{
    ZR_TRACE("CTokenBase_FlushDirtyMemToToken_ext");
    CK_SLOT_ID slotId = m_pSlot ? m_pSlot->GetSlotId() : 0;
    CK_RV rv = CKR_GENERAL_ERROR;
    {
        SlotEventScope scope(slotId, HV_EVENT_WRITE_BEGIN, 1, &rv, HV_EVENT_WRITE_END, 1,
                             HV_EVENT_WRITE_ERR, 1, std::string(), std::string(), 0);
        rv = FlushDirtyMemToToken();
        if (rv == CKR_OK && hObject != 0)
            SlotEventScope created(slotId, HV_EVENT_OBJ_CREATE, hObject, std::string(),
                                   std::string(), 0);
    }
    if (rv != CKR_OK)
        ZR_LOG_ERR("can not flush dirty memory to token. rv = %x", static_cast<unsigned>(rv));
    return rv;
}

// Token initialisation.

CK_RV CBuddyStore::InitToken(const CK_BYTE* soPin, CK_ULONG soPinLen, const CK_UTF8CHAR* label)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    char newLabel[32];
    memset(newLabel, ' ', sizeof newLabel);
    if (label) {
        const char* text = reinterpret_cast<const char*>(label);
        memcpy(newLabel, text, strnlen(text, sizeof newLabel));
    }
    if (m_TokenInfo.flags == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    uint16_t sw = 0;
    CK_RV rv = m_pToken->VerifyPIN(1, CKU_SO, soPin, soPinLen, &sw);
    if (rv != CKR_OK)
        return rv;

    {
        if ((rv = buddy_store::LockMirror(m_IndexMirror)) != CKR_OK)
            return rv;
        ShareMemoryLockHolder hold(&m_IndexMirror);
        if (!m_IndexMirror.GetData() || m_IndexMirror.GetSize() < kStoreIndexFileSize)
            return CKR_TOKEN_NOT_RECOGNIZED;
        // Every mirror is had before the token is written: one left with the
        // old blocks would show them after the index is emptied.
        std::unique_ptr<ShareMemoryLockHolder> holdFiles[2];
        int held = 0;
        for (CShareMemory* mirror : {&m_Pub.mirror, &m_Prv.mirror}) {
            if (!mirror->IsOpen())
                continue;
            if ((rv = buddy_store::LockMirror(*mirror)) != CKR_OK)
                return rv;
            holdFiles[held++].reset(new ShareMemoryLockHolder(mirror));
        }
        CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
        rv = m_pToken->cmdSelectFile(fileId);
        if (rv != CKR_OK)
            return rv;
        StoreIndexFile index;
        memset(&index, 0, sizeof index);
        index.header = m_Header;
        index.header.flags = static_cast<uint32_t>(CKF_USER_PIN_TO_BE_CHANGED);
        memcpy(index.header.label, newLabel, sizeof newLabel);
        // The token first: after a failed write the mirror must still list
        // the blocks the token keeps, or the next flush would empty it.
        rv = m_pToken->cmdWriteBinary(fileId, 0, reinterpret_cast<const CK_BYTE*>(&index),
                                      sizeof index);
        if (rv != CKR_OK)
            return rv;
        memcpy(m_IndexMirror.GetData(), &index, sizeof index);
        m_IndexMirror.IncChangeCounter();

        for (CShareMemory* mirror : {&m_Pub.mirror, &m_Prv.mirror}) {
            if (!mirror->IsOpen())
                continue;
            memset(mirror->GetData(), 0, mirror->GetSize());
            mirror->IncChangeCounter();
        }
    }

    CK_BYTE_PTR context = m_pSlot ? m_pSlot->GetPinContext() : nullptr;
    return m_pToken->ReloadUserPin(context, zr_settings::kDefaultUserPin,
                                   sizeof zr_settings::kDefaultUserPin);
}

CK_RV CBuddyStore::LowLevelPKIInitToken(AUX_INIT_PARAM* params)
{
    return _LowLevelPKIInitToken(params);
}

CK_RV CBuddyStore::_LowLevelPKIInitToken(AUX_INIT_PARAM* params)
{
    if (!params)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    AUX_INIT_PARAM copy;
    memcpy(&copy, params, sizeof copy);
    if ((copy.versionHigh << 8 | copy.versionLow) <= 0x0100)
        return CKR_ARGUMENTS_BAD;
    // Object files that one slot's mirrors cannot hold are refused before the
    // driver erases anything. Zero sizes are the driver's to judge (the
    // second driver's token chooses its own).
    if (copy.pubFileSize > 0xFFFF || copy.prvFileSize > 0xFFFF ||
        kStoreIndexMirrorSize + copy.pubFileSize + copy.prvFileSize > shm_layout::kMaxSlotData) {
        ZR_LOG_ERR("object files of %lu and %lu bytes cannot be mirrored",
                   static_cast<unsigned long>(copy.pubFileSize),
                   static_cast<unsigned long>(copy.prvFileSize));
        return CKR_ARGUMENTS_BAD;
    }

    m_pToken->GetOEM_ID(m_Header.oemId);
    if (!OemMatches(copy.oemCheckMode, m_Header.oemId, GetProductProfile().oemId))
        return CKR_ARGUMENTS_BAD;

    // The driver's header goes to a buffer of its own: this store's copy
    // changes only to the header the token holds.
    StoreTokenInfo written = m_Header;
    CK_RV rv = m_pToken->LowLevelPKIInit(&copy, reinterpret_cast<CK_BYTE_PTR>(&written));
    if (rv != CKR_OK)
        return rv;
    rv = im_ReadNewHeader(&written);
    if (rv != CKR_OK)
        return rv;
    m_Header = written;

    rv = im_RemakeMirrors();
    if (rv != CKR_OK)
        return rv;

    ClearStoreLists();
    // The mirrors are loaded anew: the slot's objects follow at the next refresh.
    m_Pub.MarkForReload();
    m_Prv.MarkForReload();
    // The token holds the new files whatever these reads answer: one that
    // failed leaves its mirror unfilled, read again at the next refresh.
    if ((rv = BuildPubInfo(CK_TRUE)) != CKR_OK || (rv = BuildPrvInfo()) != CKR_OK)
        ZR_LOG_ERR("the new token's files were not read: read at the next call. rv = %x",
                   static_cast<unsigned>(rv));
    return CKR_OK;
}

CK_RV CBuddyStore::im_ReadNewHeader(StoreTokenInfo* written)
{
    // The header as the token now holds it: not every driver writes it into
    // the buffer, and a stale copy would be written back by the next setter.
    const CK_ULONG indexId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    CK_RV rv = m_pToken->cmdSelectFile(indexId);
    if (rv == CKR_OK)
        rv = m_pToken->cmdReadBinary(indexId, reinterpret_cast<CK_BYTE_PTR>(written), 0,
                                     kStoreHeaderSize);
    if (rv != CKR_OK) {
        // The mirrors show a token that is gone: dropped, so that the next
        // load reads the new one.
        ZR_LOG_ERR("can not read the new token header. rv = %x", static_cast<unsigned>(rv));
        FreeMirrors();
        Reset();
        ClearStoreLists();
        memset(&m_Header, 0, sizeof m_Header);
    }
    return rv;
}

CK_RV CBuddyStore::im_RemakeMirrors()
{
    struct NewMirror {
        CShareMemory* mirror;
        CK_ULONG kind;
        CK_ULONG size;
        CK_ULONG* seen;
    };
    const NewMirror mirrors[] = {
        {&m_IndexMirror, PKI_FILE_INDEX, kStoreIndexMirrorSize, &m_ulIndexSeen},
        {&m_Pub.mirror, PKI_FILE_PUB_STORAGE, m_Header.pubFileSize, &m_Pub.ulSeen},
        {&m_Prv.mirror, PKI_FILE_PRV_STORAGE, m_Header.prvFileSize, &m_Prv.ulSeen},
    };
    for (const NewMirror& m : mirrors) {
        // The file sizes may have changed: a block of the old size is refused
        // and released by the first try, and made for the new size by the second.
        m.mirror->Close();
        if (!m_pSlot || m.size == 0 || m.size > shm_layout::kMaxBlockSize)
            return CKR_HOST_MEMORY;
        const std::string name = im_MirrorName(m.kind);
        const uint32_t size = static_cast<uint32_t>(m.size);
        if (CShareMemory_Create(m.mirror, name.c_str(), size) != 0 &&
            CShareMemory_Create(m.mirror, name.c_str(), size) != 0)
            return CKR_HOST_MEMORY;
        const CK_RV rv = buddy_store::LockMirror(*m.mirror);
        if (rv != CKR_OK)
            return rv;
        ShareMemoryLockHolder hold(m.mirror);
        memset(m.mirror->GetData(), 0, m.mirror->GetSize());
        if (m.kind == PKI_FILE_INDEX)
            memcpy(m.mirror->GetData(), &m_Header, kStoreHeaderSize);
        *m.seen = 0;
    }
    return CKR_OK;
}
