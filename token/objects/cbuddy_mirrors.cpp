// The store's mirrors in the shared segment: made, attached and filled from
// the token, and how a store notices what other processes changed in them.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cbuddy.h"
#include "cbuddy_mirror.h"
#include "message_logger.h"
#include "product_profile.h"
#include "slot_services.h"

using namespace buddy_store;

namespace {

const int kAttachTries = 31;
const useconds_t kAttachWaitUs = 100 * 1000;

// A read that failed leaves the view unconfirmed: the call that needed it
// fails as the device's, unless the token is gone.
CK_RV AsReadFailure(CK_RV rv)
{
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ? rv : CKR_DEVICE_ERROR;
}

// Reads the merged ranges of the selected file into the mirror, lowest first,
// each in as few exchanges as the driver's reads allow; every range read
// whole goes into *done. A range beyond the file (fileSize, when known) or
// the mirror is never read: CKR_TOKEN_NOT_RECOGNIZED.
CK_RV ReadRanges(CTokenBase* token, CK_ULONG fileId, CShareMemory& mirror,
                 const BlockRangeMap& ranges, const CK_ULONG* fileSize, BlockRangeMap* done)
{
    for (const auto& e : ranges) {
        const BlockRange& r = e.second;
        const uint32_t end = uint32_t(r.offset) + r.size;
        if (fileSize && end > *fileSize)
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (r.size == 0)
            continue;
        if (end > mirror.GetSize())
            return CKR_TOKEN_NOT_RECOGNIZED;
        CK_RV rv = token->cmdReadBinary(fileId, mirror.GetData() + r.offset, r.offset, r.size);
        if (rv != CKR_OK)
            return rv;
        if (done)
            (*done)[r.offset] = r;
    }
    return CKR_OK;
}

// Whether the bytes of e lie within one of the ranges.
bool WithinRanges(const BlockRangeMap& ranges, const StoreEntry& e)
{
    auto it = ranges.upper_bound(e.offset);
    if (it == ranges.begin())
        return false;
    --it;
    return uint32_t(e.offset) + e.size <= uint32_t(it->second.offset) + it->second.size;
}

// The file's blocks were all read, at its first fill.
void MarkAllRead(const CShareMemory& index, bool bPublic)
{
    StoreEntryRead* reads = EntryReads(index);
    for (CK_ULONG i = 0; reads && i < EntryCount(bPublic); ++i)
        EntryReadOf(reads, bPublic, i).state = kEntryRead;
}

}  // namespace

// Mirrors.

std::string CBuddyStore::im_MirrorName(CK_ULONG kind)
{
    char name[96];
    snprintf(name, sizeof name, "%s_%lX_%lX", IpcNamePrefix().c_str(),
             m_pSlot ? static_cast<unsigned long>(m_pSlot->GetSlotId()) : 0UL,
             static_cast<unsigned long>(kind));
    return name;
}

int CBuddyStore::im_OpenOrCreate(CShareMemory& mirror, CK_ULONG kind, CK_ULONG size)
{
    if (mirror.IsOpen())
        return 0;
    if (!m_pSlot)
        return -1;
    std::string name = im_MirrorName(kind);
    if (size == 0 || size > shm_layout::kMaxBlockSize)
        return mirror.Open(name.c_str()) == 0 ? 0 : -1;
    // The slot's block may still hold the mirror of the token the slot held
    // before, of other sizes: of no use to this token, it is released and made
    // anew (a creation that meets it releases it and fails once).
    int rc = -1;
    for (int attempt = 0; attempt < 2 && rc != 0; ++attempt) {
        rc = mirror.Open(name.c_str());
        if (rc == 0 && mirror.GetSize() != size) {
            mirror.FreeBlock();
            rc = -1;
        }
        if (rc != 0)
            rc = CShareMemory_Create(&mirror, name.c_str(), static_cast<uint32_t>(size));
    }
    if (rc != 0)
        ZR_LOG_ERR("mirror %s of %lu bytes not made: %d", name.c_str(),
                   static_cast<unsigned long>(size), rc);
    return rc;
}

CK_BBOOL CBuddyStore::ArePubMirrorsOpen()
{
    return m_IndexMirror.IsOpen() && m_Pub.mirror.IsOpen() ? CK_TRUE : CK_FALSE;
}

mapObjBlockList& CBuddyStore::GetObjBlockList(CK_ULONG kind)
{
    return im_File(kind != PKI_FILE_PRV_STORAGE).cache;
}

CK_RV CBuddyStore::im_LoadCache(bool bPublic, bool* changed)
{
    *changed = false;
    // The index mirror is always locked before an object file's mirror.
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (SurelyUnchanged(mirror, file.ulSeen) || !mirror.IsOpen() || !m_IndexMirror.IsOpen())
        return CKR_OK;
    CK_RV rv = LockMirror(m_IndexMirror);
    if (rv != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if ((rv = LockMirror(mirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdFile(&mirror);

    // A mirror nobody filled holds no blocks yet, only zeros.
    if (!Filled(mirror) || !Changed(mirror, file.ulSeen))
        return CKR_OK;
    mapObjBlockList& cache = file.cache;
    cache.clear();
    const unsigned char* data = mirror.GetData();
    const StoreEntry* table = EntryTable(m_IndexMirror.GetData(), bPublic);
    StoreEntryRead* reads = EntryReads(m_IndexMirror);
    for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
        StoreEntry e;
        memcpy(&e, &table[i], sizeof e);
        if (e.size == 0 || cache.count(e.offset))
            continue;
        // An unread block is neither there nor gone: no object of it.
        if (reads && EntryReadOf(reads, bPublic, i).state != kEntryRead)
            continue;
        // Nothing beyond the mirror is read.
        if (uint32_t(e.offset) + e.size > mirror.GetSize())
            continue;
        cache[e.offset].assign(data + e.offset, data + e.offset + e.size);
        unsigned id =
            e.size >= 2 ? unsigned(data[e.offset]) | unsigned(data[e.offset + 1]) << 8 : 0;
        if (bPublic)
            ZR_LOG("Pub object offset = %x, size:%x object id = %x\n", e.offset, e.size, id);
        else
            ZR_LOG("Pri object offset = %x, object id = %x\n", e.offset, id);
    }
    file.ulSeen = mirror.GetChangeCounter();
    *changed = true;
    return CKR_OK;
}

CK_BBOOL CBuddyStore::IsSurelyCurrent(bool withPrivate)
{
    if (!m_pToken || !ArePubMirrorsOpen() || !IsReady() || !im_ViewSurelyCurrent())
        return CK_FALSE;
    if (!SurelyUnchanged(m_IndexMirror, m_ulIndexSeen) || m_Pub.NeedsReload() ||
        !SurelyUnchanged(m_Pub.mirror, m_Pub.ulSeen))
        return CK_FALSE;
    if (withPrivate && (m_Prv.NeedsReload() || !SurelyUnchanged(m_Prv.mirror, m_Prv.ulSeen) ||
                        HasUnread(m_IndexMirror, false)))
        return CK_FALSE;
    return CK_TRUE;
}

CK_BBOOL CBuddyStore::CheckModified(CK_BYTE kind)
{
    bool changed = false;
    return im_TakeIn(kind, &changed) == CKR_OK && changed ? CK_TRUE : CK_FALSE;
}

CK_RV CBuddyStore::im_TakeIn(CK_BYTE kind, bool* changed)
{
    *changed = false;
    switch (kind) {
    case PKI_FILE_INDEX: {
        if (SurelyUnchanged(m_IndexMirror, m_ulIndexSeen) || !m_IndexMirror.IsOpen())
            return CKR_OK;
        const CK_RV rv = LockMirror(m_IndexMirror);
        if (rv != CKR_OK)
            return rv;
        ShareMemoryLockHolder hold(&m_IndexMirror);
        // A mirror smaller than the index file holds no usable store.
        if (!Filled(m_IndexMirror) || !Changed(m_IndexMirror, m_ulIndexSeen) ||
            m_IndexMirror.GetSize() < kStoreIndexFileSize)
            return CKR_OK;
        memcpy(&m_Header, m_IndexMirror.GetData(), kStoreHeaderSize);
        RebuildBlockLists(m_IndexMirror.GetData());
        BuildP11TokenInfo(CK_FALSE);
        m_ulIndexSeen = m_IndexMirror.GetChangeCounter();
        *changed = true;
        return CKR_OK;
    }
    case PKI_FILE_PUB_STORAGE:
        return im_LoadCache(true, changed);
    case PKI_FILE_PRV_STORAGE:
        return im_LoadCache(false, changed);
    default:
        return CKR_OK;
    }
}

CK_RV CBuddyStore::BuildPubInfo(CK_BBOOL force)
{
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pSlot)
        return CKR_HOST_MEMORY;
    // The size query selects the file: a read that follows it at once needs
    // no selection of its own.
    bool indexSelected = false;
    if (!m_IndexMirror.IsOpen() && m_IndexMirror.Open(im_MirrorName(PKI_FILE_INDEX).c_str()) != 0) {
        CK_ULONG size = 0;
        CK_RV rv = m_pToken->cmdGetFileSize(m_pToken->GetObjectFileId(PKI_FILE_INDEX), &size);
        if (rv != CKR_OK)
            return rv;
        indexSelected = true;
        // The marks of the handles follow the index; a file too small for an
        // index is mirrored as it is, and the store is of no use.
        const CK_ULONG mirrorSize = size < kStoreIndexFileSize ? size : kStoreIndexMirrorSize;
        if (im_OpenOrCreate(m_IndexMirror, PKI_FILE_INDEX, mirrorSize) != 0)
            return CKR_HOST_MEMORY;
    }
    CK_RV locked = LockMirror(m_IndexMirror);
    if (locked != CKR_OK)
        return locked;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);

    unsigned char* index = m_IndexMirror.GetData();
    if (m_ulIndexSeen == 0 && m_IndexMirror.GetChangeCounter() == 0) {
        CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
        CK_RV rv = indexSelected ? CKR_OK : m_pToken->cmdSelectFile(fileId);
        if (rv != CKR_OK)
            return rv;
        // Every caller holds the device lock, and every writer moves the stamp
        // under it before its first write: the index read now is the token's
        // at this stamp, so the view check of the refresh that follows the
        // binding need not read it again.
        timespec mark = {0, 0};
        const bool marked = m_pToken->ReadDeviceChangeMark(&mark);
        // A failed read leaves the mirror unfilled: the next load reads again.
        rv = m_pToken->cmdReadBinary(
            fileId, index, 0, std::min<CK_ULONG>(m_IndexMirror.GetSize(), kStoreIndexFileSize));
        if (rv != CKR_OK)
            return rv;
        im_DrawLives();
        m_IndexMirror.IncChangeCounter();
        if (m_IndexMirror.GetSize() >= kStoreIndexFileSize)
            im_TrustView(marked, mark);
    } else if (force) {
        m_IndexMirror.IncChangeCounter();
    }
    if (m_IndexMirror.GetSize() >= kStoreIndexFileSize) {
        ZR_LOG_HEX("Read Token Info", index, kStoreHeaderSize);
        ZR_LOG_HEX("Read Pub offset size ", index + kStorePubTableOffset, kStorePubTableSize);
        ZR_LOG_HEX("Read Pri offset size ", index + kStorePrvTableOffset, kStorePrvTableSize);
    }
    bool changed = false;
    CK_RV rv = im_TakeIn(PKI_FILE_INDEX, &changed);
    if (rv != CKR_OK)
        return rv;

    // The entry tables are never emptied when the public file cannot be
    // mirrored or read: they still list blocks that are on the token, and a
    // placement over them would lose those blocks for good.
    if (im_OpenOrCreate(m_Pub.mirror, PKI_FILE_PUB_STORAGE, m_TokenInfo.ulTotalPublicMemory) != 0)
        return CKR_HOST_MEMORY;
    CK_RV readRv = CKR_OK;
    {
        if ((readRv = LockMirror(m_Pub.mirror)) != CKR_OK)
            return readRv;
        ShareMemoryLockHolder holdPub(&m_Pub.mirror);
        if (m_Pub.ulSeen == 0 && m_Pub.mirror.GetChangeCounter() == 0) {
            m_Pub.readRanges = m_Pub.blocks;
            MergeRanges(m_Pub.readRanges);
            readRv = ReadPubLargBlock();
            if (readRv == CKR_OK) {
                MarkAllRead(m_IndexMirror, true);
                m_Pub.mirror.IncChangeCounter();
            }
        } else if (force) {
            m_Pub.mirror.IncChangeCounter();
        }
    }
    if (readRv != CKR_OK) {
        // Left unfilled and closed here, so that the next refresh loads again.
        m_Pub.mirror.Close();
        m_Pub.readRanges.clear();
        return readRv;
    }
    if ((rv = im_TakeIn(PKI_FILE_PUB_STORAGE, &changed)) != CKR_OK)
        return rv;
    m_IndexMirror.Flush();
    m_Pub.mirror.Flush();
    ZR_LOG_WARN("Succeed to build public info!");
    return CKR_OK;
}

CK_RV CBuddyStore::BuildPrvInfo()
{
    ZR_TRACE("BuildPrvInfo");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (im_OpenOrCreate(m_Prv.mirror, PKI_FILE_PRV_STORAGE, m_TokenInfo.ulTotalPrivateMemory) != 0)
        return CKR_HOST_MEMORY;
    {
        if (!m_IndexMirror.IsOpen())
            return CKR_DEVICE_ERROR;
        CK_RV rv = LockMirror(m_IndexMirror);
        if (rv != CKR_OK)
            return rv;
        ShareMemoryLockHolder holdIndex(&m_IndexMirror);
        if ((rv = LockMirror(m_Prv.mirror)) != CKR_OK)
            return rv;
        ShareMemoryLockHolder hold(&m_Prv.mirror);
        if (m_Prv.ulSeen == 0 && m_Prv.mirror.GetChangeCounter() == 0) {
            m_Prv.readRanges = m_Prv.blocks;
            MergeRanges(m_Prv.readRanges);
            rv = ReadPrvLargBlock();
            if (rv != CKR_OK)
                return rv;
            MarkAllRead(m_IndexMirror, false);
            m_Prv.mirror.IncChangeCounter();
        }
    }
    // A filled mirror whose blocks were taken in unread while no process of
    // this user could read them: read now, before any of them is shown.
    CK_RV rv = im_ReadUnread(false);
    if (rv != CKR_OK)
        return rv;
    bool changed = false;
    if ((rv = im_TakeIn(PKI_FILE_PRV_STORAGE, &changed)) != CKR_OK)
        return rv;
    m_Prv.mirror.Flush();
    return CKR_OK;
}

CK_RV CBuddyStore::OpenPrvMirror()
{
    if (im_OpenOrCreate(m_Prv.mirror, PKI_FILE_PRV_STORAGE, m_TokenInfo.ulTotalPrivateMemory) != 0)
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV CBuddyStore::ReadPubLargBlock() { return im_ReadLargBlock(true); }
CK_RV CBuddyStore::ReadPrvLargBlock() { return im_ReadLargBlock(false); }

CK_RV CBuddyStore::im_ReadLargBlock(bool bPublic)
{
    if (!m_pSlot || !m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_pSlot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder holdSlot(m_pSlot);
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (!m_IndexMirror.IsOpen())
        return CKR_DEVICE_ERROR;
    if ((rv = LockMirror(m_IndexMirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if ((rv = LockMirror(mirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder hold(&mirror);
    unsigned char* data = mirror.GetData();
    if (!data)
        return CKR_HOST_MEMORY;
    const BlockRangeMap& ranges = file.readRanges;
    if (ranges.empty())
        return CKR_OK;

    CK_ULONG fileId = m_pToken->GetObjectFileId(file.kind);
    rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG fileSize = 0;
    if (bPublic) {
        rv = m_pToken->cmdGetFileSize(fileId, &fileSize);
        if (rv != CKR_OK)
            return rv;
    }
    // Nothing is read past the mirror, whatever the index says.
    rv = ReadRanges(m_pToken, fileId, mirror, ranges, bPublic ? &fileSize : nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    mirror.IncChangeCounter();
    bool changed = false;
    return bPublic ? im_TakeIn(PKI_FILE_PUB_STORAGE, &changed) : CKR_OK;
}

CK_RV CBuddyStore::AttachMirrors()
{
    CShareMemory* mirrors[3] = {&m_IndexMirror, &m_Pub.mirror, &m_Prv.mirror};
    for (CK_ULONG kind = 0; kind < 3; ++kind) {
        std::string name = im_MirrorName(kind);
        mirrors[kind]->Close();
        bool open = false;
        for (int i = 0; i < kAttachTries && !open; ++i) {
            open = m_pSlot && mirrors[kind]->Open(name.c_str()) == 0;
            if (!open) {
                mirrors[kind]->Close();
                usleep(kAttachWaitUs);
            }
        }
        if (!open)
            return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

void CBuddyStore::FreeMirrors()
{
    m_IndexMirror.FreeBlock();
    m_Pub.mirror.FreeBlock();
    m_Prv.mirror.FreeBlock();
}

void CBuddyStore::Reset()
{
    m_TokenInfo.flags = 0;
    m_IndexMirror.Close();
    m_ulIndexSeen = 0;
    m_View.trusted = false;
    m_Change.Forget();
    for (StoreFile* file : {&m_Pub, &m_Prv}) {
        file->mirror.Close();
        file->ClearLists();
        file->ulSeen = 0;
    }
}

CK_RV CBuddyStore::ClearStoreLists()
{
    m_Pub.ClearLists();
    m_Prv.ClearLists();
    m_Change.Forget();
    if (m_pSlot)
        m_pSlot->Logoff();
    return CKR_OK;
}

// One view for every user of the device.

bool CBuddyStore::im_ViewTrustedAt(const timespec& mark)
{
    // The mirrors' index is the one trusted: a process killed between its
    // change of the mirrors and the stamp's move left a change there that
    // the stamp does not confirm, and raised the counter with it.
    return m_View.trusted && mark.tv_sec == m_View.sec && mark.tv_nsec == m_View.nsec &&
           m_IndexMirror.GetChangeCounter() == m_View.counter && m_View.trusted;
}

bool CBuddyStore::im_ViewSurelyCurrent()
{
    timespec mark;
    return m_View.trusted && m_pToken->ReadDeviceChangeMark(&mark) && im_ViewTrustedAt(mark);
}

CK_RV CBuddyStore::im_CheckView(bool* moved)
{
    bool unused = false;
    bool& taken = moved ? *moved : unused;
    taken = true;
    // The device's stamp is set by every writer of every user while it holds
    // the device lock, which this store holds now: an unchanged stamp that
    // was trusted says the token holds what the mirrors show.
    timespec mark = {0, 0};
    const bool marked = m_pToken && m_pToken->ReadDeviceChangeMark(&mark);
    if (marked && im_ViewTrustedAt(mark)) {
        taken = false;
        return CKR_OK;
    }
    m_View.trusted = false;
    if (!m_pToken || !m_IndexMirror.IsOpen() || m_IndexMirror.GetSize() < kStoreIndexFileSize ||
        m_Change.HasWrites())
        return CKR_OK;
    // The private mirror too, logged in or not: what it held is kept for
    // every entry the index takes in (a mirror that cannot be opened was
    // never filled).
    if (!m_Prv.mirror.IsOpen())
        OpenPrvMirror();
    // A lock not had leaves the view unconfirmed: the call fails, and the
    // next one reads again.
    CK_RV locked = LockMirror(m_IndexMirror);
    if (locked != CKR_OK)
        return locked;
    {
        ShareMemoryLockHolder hold(&m_IndexMirror);
        std::vector<unsigned char> token;
        if (!Filled(m_IndexMirror))
            return CKR_OK;
        CK_RV rv = m_Change.ReadTokenIndex(&token);
        if (rv != CKR_OK) {
            ZR_LOG_ERR("the token's index can not be read: the view is not confirmed");
            return AsReadFailure(rv);
        }
        taken = memcmp(m_IndexMirror.GetData(), token.data(), kStoreIndexFileSize) != 0;
        if (taken) {
            // Another user's process (whose mirrors are its own) changed the
            // token: the mirrors take what it holds and every process of this
            // user reloads; each block it lists is unread until read again.
            ZR_LOG("the token changed beside this user's mirrors: taken from the token");
            if ((rv = m_Change.TakeTokenIndex(token, true)) != CKR_OK)
                return rv;
        }
    }
    // Confirmed only by what was read: the index and every public block. A
    // private block stays unread until a logged-in call reads it.
    CK_RV rv = im_ReadUnread(true);
    if (rv != CKR_OK)
        return rv;
    // Every later change moves the stamp away from this one.
    im_TrustView(marked, mark);
    return CKR_OK;
}

CK_RV CBuddyStore::im_ReadUnread(bool bPublic)
{
    StoreFile& file = im_File(bPublic);
    CShareMemory& mirror = file.mirror;
    if (!m_pToken || !m_IndexMirror.IsOpen() || !mirror.IsOpen())
        return CKR_OK;
    CK_RV rv = LockMirror(m_IndexMirror);
    if (rv != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdIndex(&m_IndexMirror);
    if (!HasUnread(m_IndexMirror, bPublic))
        return CKR_OK;
    if ((rv = LockMirror(mirror)) != CKR_OK)
        return rv;
    ShareMemoryLockHolder holdFile(&mirror);
    StoreEntryRead* reads = EntryReads(m_IndexMirror);
    if (!reads || !Filled(mirror))
        return CKR_OK;
    const unsigned char* index = m_IndexMirror.GetData();
    // The unread blocks are read as a first fill reads a file: in merged
    // ranges, not block by block.
    BlockRangeMap ranges;
    for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
        StoreEntryRead& r = EntryReadOf(reads, bPublic, i);
        if (r.state == kEntryRead)
            continue;
        StoreEntry e;
        memcpy(&e, &EntryTable(m_IndexMirror.GetData(), bPublic)[i], sizeof e);
        // A damaged entry beyond the mirror is no block (RebuildBlockLists).
        if (e.size == 0 || uint32_t(e.offset) + e.size > mirror.GetSize()) {
            r.state = kEntryRead;
            continue;
        }
        BlockRange& range = ranges[e.offset];
        range.offset = e.offset;
        range.size = std::max(range.size, e.size);
    }
    if (ranges.empty())
        return CKR_OK;
    MergeRanges(ranges);
    const CK_ULONG fileId = m_pToken->GetObjectFileId(file.kind);
    BlockRangeMap done;
    rv = m_pToken->cmdSelectFile(fileId);
    if (rv == CKR_OK)
        rv = ReadRanges(m_pToken, fileId, mirror, ranges, nullptr, &done);
    for (const auto& r : ranges) {
        if (rv != CKR_OK && !done.count(r.first)) {
            ZR_LOG_ERR("block at offset = %d,size = %d not read: unread until read again",
                       r.second.offset, r.second.size);
            break;
        }
    }
    bool any = false;
    for (CK_ULONG i = 0; i < EntryCount(bPublic); ++i) {
        StoreEntryRead& r = EntryReadOf(reads, bPublic, i);
        StoreEntry e;
        memcpy(&e, &EntryTable(m_IndexMirror.GetData(), bPublic)[i], sizeof e);
        if (r.state == kEntryRead || !WithinRanges(done, e))
            continue;
        any = true;
        // An entry that may now list another object gives it a life of its
        // own, so that no kept handle reaches it: one whose block is another
        // id, or, when more than one change went by unread, has another place
        // or other bytes under the same id. Destroying an object and putting
        // another in its entry are two changes; one change under the same id
        // only changes that object's values.
        StoreEntry place{0, 0};
        CK_ULONG id = 0;
        uint64_t hash = 0;
        if (BlockIn(index, mirror, bPublic, i, &place, &id, &hash) && id != 0 &&
            (id != r.wasId ||
             (r.state == kEntryUnreadMore &&
              (place.offset != r.was.offset || place.size != r.was.size || hash != r.wasHash))))
            im_MarkNewEntry(bPublic, static_cast<int>(i));
        r.state = kEntryRead;
    }
    if (any) {
        mirror.IncChangeCounter();
        file.MarkForReload();
    }
    return rv == CKR_OK ? CKR_OK : AsReadFailure(rv);
}

void CBuddyStore::im_TrustView(bool marked, const timespec& mark)
{
    m_View.trusted = false;
    m_View.sec = mark.tv_sec;
    m_View.nsec = mark.tv_nsec;
    m_View.counter = m_IndexMirror.GetChangeCounter();
    m_View.trusted = marked;
}
