#include "cbuddy.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "general.h"
#include "message_logger.h"
#include "p11_names.h"
#include "product_profile.h"
#include "slot_services.h"
#include "token_identity.h"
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
      m_bHeaderDirty(CK_FALSE),
      m_ulIndexSeen(0),
      m_Header(),
      m_Pub(PKI_FILE_PUB_STORAGE),
      m_Prv(PKI_FILE_PRV_STORAGE)
{
}

CBuddyStore::~CBuddyStore() {}

CK_ULONG CBuddyStore::GetStoreType() { return kStoreTypeBuddy; }
CK_RV CBuddyStore::Finalize() { return CKR_OK; }
CK_RV CBuddyStore::OnInitialized() { return CKR_OK; }
CK_RV CBuddyStore::Prepare() { return CKR_OK; }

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

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* pInfo)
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
    m_TokenInfo.flags |= im_PinFlags();
    *pInfo = m_TokenInfo;
    return CKR_OK;
}

CK_FLAGS CBuddyStore::im_PinFlags()
{
    // The counters move by verifications, changes and unblocks. A process
    // that did one reads the counters afterwards (its driver's flags moved, or
    // it rewrote the header) and shares them; a raw command shares that it
    // may have. Without a slot nothing is shared: read every time.
    const CK_SLOT_ID slotId = PinBoardSlotOf(m_pSlot);
    uint32_t word = 0;
    const bool shared = PinBoardRead(slotId, &word);
    if (shared && m_Pin.known && m_Pin.boardWord == word && m_Pin.indexSeen == m_ulIndexSeen &&
        m_Pin.flags == m_pToken->GetTokenFlags())
        return m_Pin.flags;

    m_Pin.known = false;
    AUX_PIN_INFO pinInfo;
    memset(&pinInfo, 0, sizeof pinInfo);
    if (m_pToken->GetPinInfo(&pinInfo) != CKR_OK)
        return 0;
    // The driver shared what it read: the word now dates this read.
    m_Pin.known = shared && PinBoardRead(slotId, &m_Pin.boardWord);
    m_Pin.flags = pinInfo.tokenFlags;
    m_Pin.indexSeen = m_ulIndexSeen;
    return pinInfo.tokenFlags;
}

// Header setters.

template <typename Change>
CK_RV CBuddyStore::im_ChangeHeader(bool takeLock, Change change, bool* flushFailed)
{
    *flushFailed = false;
    if (takeLock && m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(takeLock ? &m_IndexMirror : nullptr);

    unsigned char* mirror = m_IndexMirror.GetData();
    // An index never read from the token has no header to change.
    if (!mirror || m_IndexMirror.GetSize() < kStoreHeaderSize ||
        m_IndexMirror.GetChangeCounter() == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    // Another process's header change is taken in first, not written over.
    CheckModified(PKI_FILE_INDEX);
    CK_RV rv = im_BeginChange();
    if (rv != CKR_OK)
        return rv;
    change(m_Header);
    memcpy(mirror, &m_Header, kStoreHeaderSize);
    m_bHeaderDirty = CK_TRUE;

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

CK_RV CBuddyStore::im_FlushObjectFile(bool bPublic)
{
    StoreFile& file = im_File(bPublic);
    BlockRangeMap& dirty = file.dirty;
    if (dirty.empty())
        return CKR_OK;
    CShareMemory& mirror = file.mirror;
    if (mirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&mirror);

    CK_ULONG fileId = m_pToken->GetObjectFileId(file.kind);
    CK_RV rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;

    // Each range leaves the dirty ones once it is written, and only then: a
    // range that failed, and those not tried after it, are written again
    // before any entry that lists them.
    MergeRanges(dirty);
    const unsigned char* data = mirror.GetData();
    for (auto it = dirty.begin(); it != dirty.end();) {
        const BlockRange r = it->second;
        if (bPublic)
            ZR_LOG("write Pub store,offset = %d,size = %d", r.offset, r.size);
        else
            ZR_LOG("write Pri store,offset = %d,size = %d", r.offset, r.size);
        // A range outside the mirror would write bytes that are not the
        // file's; it can never be written and is dropped.
        if (!data || uint32_t(r.offset) + r.size > mirror.GetSize()) {
            // Kept: the change it belongs to fails whole, its entries unwritten.
            ZR_LOG_ERR("dirty range outside the mirror: offset = %d,size = %d", r.offset, r.size);
            return CKR_GENERAL_ERROR;
        }
        if (bPublic)
            ZR_LOG_HEX("Pub Content", data + r.offset, r.size);
        CK_RV written = m_pToken->cmdWriteBinary(fileId, r.offset, data + r.offset, r.size);
        if (written != CKR_OK) {
            if (bPublic)
                ZR_LOG("write Pub store error: offset = %d,size = %d", r.offset, r.size);
            else
                ZR_LOG_ERR("write pri error: offset = %d,size = %d", r.offset, r.size);
            return written;
        }
        mirror.IncChangeCounter();
        it = dirty.erase(it);
    }
    mirror.Flush();
    return CKR_OK;
}

CK_RV CBuddyStore::im_FlushIndex()
{
    if (!m_bHeaderDirty && m_Changed.empty()) {
        m_Pub.bTableDirty = CK_FALSE;
        m_Prv.bTableDirty = CK_FALSE;
        return CKR_OK;
    }
    // Data before index, always: no entry is written while bytes it points
    // at are still to be written.
    if (!m_Pub.dirty.empty() || !m_Prv.dirty.empty())
        return CKR_DEVICE_ERROR;
    if (m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&m_IndexMirror);
    const unsigned char* data = m_IndexMirror.GetData();
    if (!data || m_IndexMirror.GetSize() < kStoreIndexFileSize)
        return CKR_GENERAL_ERROR;

    CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    CK_RV rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;

    if (m_bHeaderDirty) {
        ZR_LOG_HEX("tokenInfo:", data, kStoreHeaderSize);
        rv = m_pToken->cmdWriteBinary(fileId, 0, data, kStoreHeaderSize);
        if (rv != CKR_OK) {
            ZR_LOG_ERR("write token info: offset = %d,size= %d", 0,
                       static_cast<int>(kStoreHeaderSize));
            return rv;
        }
        m_bHeaderDirty = CK_FALSE;
    }
    if (m_Pub.bTableDirty)
        ZR_LOG_HEX("Pub offset size:", data + kStorePubTableOffset, kStorePubTableSize);
    if (m_Prv.bTableDirty)
        ZR_LOG_HEX("Pri offset size:", data + kStorePrvTableOffset, kStorePrvTableSize);

    // Each entry in one exchange of its own, so that each object switches
    // whole. Entries that list a block first, in the order of the change (an
    // object before the container that lists it), then the freed ones, last
    // freed first (a container before the objects it listed): a cut between
    // them leaves an object that no container lists, never a container that
    // lists an object that is gone.
    auto entryOffset = [](const EntryChange& c) {
        return (c.bPublic ? kStorePubTableOffset : kStorePrvTableOffset) +
               sizeof(StoreEntry) * static_cast<CK_ULONG>(c.entry);
    };
    auto isFree = [&](const EntryChange& c) {
        StoreEntry e;
        memcpy(&e, data + entryOffset(c), sizeof e);
        return e.size == 0;
    };
    std::vector<EntryChange*> order;
    for (EntryChange& c : m_Changed)
        if (!isFree(c))
            order.push_back(&c);
    for (auto it = m_Changed.rbegin(); it != m_Changed.rend(); ++it)
        if (isFree(*it))
            order.push_back(&*it);
    for (EntryChange* c : order) {
        if (c->written)
            continue;
        const CK_ULONG at = entryOffset(*c);
        rv = m_pToken->cmdWriteBinary(fileId, at, data + at, sizeof(StoreEntry));
        if (rv != CKR_OK) {
            if (c->bPublic)
                ZR_LOG_ERR("write Pub err: offset = %d,size = %d", static_cast<int>(at),
                           static_cast<int>(sizeof(StoreEntry)));
            else
                ZR_LOG_ERR("write pri err: offset = %d,size = %d", static_cast<int>(at),
                           static_cast<int>(sizeof(StoreEntry)));
            return rv;
        }
        c->written = true;
    }
    m_Pub.bTableDirty = CK_FALSE;
    m_Prv.bTableDirty = CK_FALSE;
    m_IndexMirror.IncChangeCounter();
    m_IndexMirror.Flush();
    return CKR_OK;
}

CK_RV CBuddyStore::im_WritePending()
{
    // Object data reach the token before the index entries that point to them.
    CK_RV rv = im_FlushObjectFile(true);
    if (rv == CKR_OK)
        rv = im_FlushObjectFile(false);
    if (rv == CKR_OK)
        rv = im_FlushIndex();
    return rv;
}

void CBuddyStore::im_Committed()
{
    m_Committed.clear();
    m_Changed.clear();
    m_AnswerEntries = 1;
}

void CBuddyStore::im_Abandon(const std::vector<unsigned char>* tokenIndex)
{
    const std::vector<unsigned char> index = tokenIndex ? *tokenIndex : m_Committed;
    if (index.size() == kStoreIndexFileSize && m_IndexMirror.GetData() &&
        m_IndexMirror.GetSize() >= kStoreIndexFileSize && m_IndexMirror.Lock() == 0) {
        ShareMemoryLockHolder hold(&m_IndexMirror);
        im_TakeTokenIndex(index, false);
    }
    m_Pub.dirty.clear();
    m_Prv.dirty.clear();
    m_Pub.bTableDirty = CK_FALSE;
    m_Prv.bTableDirty = CK_FALSE;
    m_bHeaderDirty = CK_FALSE;
    im_Committed();
}

CK_RV CBuddyStore::im_Settle(CK_RV failed)
{
    // The same writes again: each is whole, and writing a part twice does no harm.
    CK_RV rv = failed;
    for (int i = 0; i < kStoreSettleTries && rv != CKR_OK; ++i)
        rv = im_WritePending();
    if (rv == CKR_OK) {
        im_Committed();
        return CKR_OK;
    }
    if (m_Committed.size() != kStoreIndexFileSize) {
        im_Abandon(nullptr);
        return rv;
    }

    std::vector<unsigned char> token;
    if (im_ReadTokenIndex(&token) != CKR_OK) {
        // Nobody can tell what the token holds now. The mirrors go back to
        // what it held before; the next change reads the token first.
        ZR_LOG_ERR("the token can not be read back after a failed write. rv = %x",
                   static_cast<unsigned>(rv));
        im_Abandon(nullptr);
        return CKR_DEVICE_REMOVED;
    }
    const unsigned char* mirror = m_IndexMirror.GetData();
    const unsigned char* before = m_Committed.data();
    struct Part {
        CK_ULONG offset;
        CK_ULONG size;
    };
    std::vector<Part> parts;
    // The header counts by its bytes: its flag is gone once it was written.
    if (memcmp(mirror, before, kStoreHeaderSize) != 0)
        parts.push_back(Part{0, kStoreHeaderSize});
    for (const EntryChange& c : m_Changed)
        parts.push_back(Part{(c.bPublic ? kStorePubTableOffset : kStorePrvTableOffset) +
                                 sizeof(StoreEntry) * static_cast<CK_ULONG>(c.entry),
                             sizeof(StoreEntry)});
    bool all = true;
    bool any = false;
    for (const Part& p : parts) {
        const bool isNew = memcmp(token.data() + p.offset, mirror + p.offset, p.size) == 0;
        const bool isOld = memcmp(token.data() + p.offset, before + p.offset, p.size) == 0;
        all = all && isNew;
        any = any || (isNew && !isOld);
    }
    if (all) {
        // Only the answers were lost: the change is on the token.
        ZR_LOG("the change reached the token; its answer was lost");
        im_Abandon(&token);
        return CKR_OK;
    }
    if (any) {
        // Part of the change reached the token: it is undone, last first.
        const CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
        CK_RV undo = m_pToken->cmdSelectFile(fileId);
        for (auto p = parts.rbegin(); undo == CKR_OK && p != parts.rend(); ++p) {
            if (memcmp(token.data() + p->offset, before + p->offset, p->size) != 0)
                undo = m_pToken->cmdWriteBinary(fileId, p->offset, before + p->offset, p->size);
        }
        if (undo == CKR_OK) {
            token = m_Committed;
        } else if (im_ReadTokenIndex(&token) != CKR_OK) {
            im_Abandon(nullptr);
            return CKR_DEVICE_REMOVED;
        } else {
            // Neither finished nor undone: the answer follows the objects the
            // change was for, its first entries. A pair of which one key is
            // on the token and the other is not is in doubt.
            const size_t n = std::min(parts.size(), m_AnswerEntries);
            bool done = true, failed = true;
            for (size_t i = 0; i < n; ++i) {
                const Part& p = parts[i];
                const bool isNew = memcmp(token.data() + p.offset, mirror + p.offset, p.size) == 0;
                done = done && isNew;
                failed = failed && !isNew;
            }
            const char* answer = done ? "done" : failed ? "failed" : "in doubt";
            ZR_LOG_ERR("a change left halfway on the token; answered as %s", answer);
            im_Abandon(&token);
            return done ? CKR_OK : failed ? rv : CKR_DEVICE_REMOVED;
        }
    }
    im_Abandon(&token);
    return rv;
}

CK_RV CBuddyStore::FlushDirtyMemToToken()
{
    ZR_TRACE("CTokenBase_FlushDirtyMemToToken");
    ZR_LOG("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = im_WritePending();
    if (rv != CKR_OK)
        return im_Settle(rv);
    im_Committed();
    return CKR_OK;
}
