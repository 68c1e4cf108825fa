#include "cbuddy.h"

#include <cstring>
#include <iterator>

#include "general.h"
#include "message_logger.h"
#include "p11_names.h"
#include "product_profile.h"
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

CStoreBase::CStoreBase(CTokenBase* pToken, CSlot* pSlot) : m_pToken(pToken), m_pSlot(pSlot) {}

CStoreBase::~CStoreBase() {}

// Construction.

CBuddyStore::CBuddyStore() : CBuddyStore(nullptr, nullptr, CK_TRUE) {}

CBuddyStore::CBuddyStore(CTokenBase* pToken, CSlot* pSlot, CK_BBOOL bMaster)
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
    CK_RV rv = BuildP11TokenInfo(CK_TRUE);
    if (rv != CKR_OK)
        return rv;
    if (m_TokenInfo.flags == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    *pInfo = m_TokenInfo;
    return CKR_OK;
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
    change(m_Header);
    memcpy(mirror, &m_Header, kStoreHeaderSize);
    m_bHeaderDirty = CK_TRUE;

    CK_RV rv = FlushDirtyMemToToken();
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
    // range that failed, and those not tried after it, are written by the
    // next flush, before any table that lists them.
    rv = CKR_OK;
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
            ZR_LOG_ERR("dropped dirty range outside the mirror: offset = %d,size = %d", r.offset,
                       r.size);
            it = dirty.erase(it);
            rv = CKR_GENERAL_ERROR;
            continue;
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
    return rv;
}

CK_RV CBuddyStore::im_FlushIndex()
{
    if (!m_bHeaderDirty && !m_Pub.bTableDirty && !m_Prv.bTableDirty)
        return CKR_OK;
    if (m_IndexMirror.Lock() != 0)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&m_IndexMirror);

    CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    CK_RV rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;

    const unsigned char* data = m_IndexMirror.GetData();
    struct IndexPart {
        CK_BBOOL* dirty;
        const StoreFile* file;  // the object file a table lists; none for the header
        CK_ULONG offset;
        CK_ULONG size;
        const char* title;
        const char* errorFormat;
    };
    const IndexPart parts[] = {
        {&m_bHeaderDirty, nullptr, 0, kStoreHeaderSize,
         "tokenInfo:", "write token info: offset = %d,size= %d"},
        {&m_Pub.bTableDirty, &m_Pub, kStorePubTableOffset, kStorePubTableSize,
         "Pub offset size:", "write Pub err: offset = %d,size = %d"},
        {&m_Prv.bTableDirty, &m_Prv, kStorePrvTableOffset, kStorePrvTableSize,
         "Pri offset size:", "write pri err: offset = %d,size = %d"},
    };
    for (const IndexPart& part : parts) {
        if (!*part.dirty)
            continue;
        // Data before index, always: a table is not written while bytes its
        // entries point at are still to be written.
        if (part.file && !part.file->dirty.empty())
            continue;
        if (!data || part.offset + part.size > m_IndexMirror.GetSize()) {
            rv = CKR_GENERAL_ERROR;
        } else {
            ZR_LOG_HEX(part.title, data + part.offset, part.size);
            rv = m_pToken->cmdWriteBinary(fileId, part.offset, data + part.offset, part.size);
        }
        if (rv != CKR_OK) {
            ZR_LOG_ERR(part.errorFormat, static_cast<int>(part.offset),
                       static_cast<int>(part.size));
            return rv;
        }
        *part.dirty = CK_FALSE;
    }
    m_IndexMirror.IncChangeCounter();
    m_IndexMirror.Flush();
    return CKR_OK;
}

CK_RV CBuddyStore::FlushDirtyMemToToken()
{
    ZR_TRACE("CTokenBase_FlushDirtyMemToToken");
    ZR_LOG("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    // Object data reach the token before the index entries that point to them.
    CK_RV rv = im_FlushObjectFile(true);
    if (rv == CKR_OK)
        rv = im_FlushObjectFile(false);
    if (rv == CKR_OK)
        rv = im_FlushIndex();
    return rv;
}
