// The store's change: its beginning, its places in the mirrors, the order of
// its writes to the token, and how a change whose write failed is settled and
// answered.
#include "cbuddy_change.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "TokenBase.h"
#include "cbuddy.h"
#include "cbuddy_mirror.h"
#include "message_logger.h"

namespace {

CK_ULONG TableOffset(bool bPublic) { return bPublic ? kStorePubTableOffset : kStorePrvTableOffset; }

CK_ULONG EntryOffset(bool bPublic, int entry)
{
    return TableOffset(bPublic) + sizeof(StoreEntry) * static_cast<CK_ULONG>(entry);
}

// A range to write; a range at the same offset grows to the larger size.
void AddDirty(BlockRangeMap& dirty, uint16_t offset, uint16_t size)
{
    auto d = dirty.find(offset);
    if (d == dirty.end())
        dirty[offset] = BlockRange{offset, size};
    else if (d->second.size < size)
        d->second.size = size;
}

bool SameBytes(const unsigned char* a, const unsigned char* b, CK_ULONG offset, CK_ULONG size)
{
    return memcmp(a + offset, b + offset, size) == 0;
}

}  // namespace

CStoreChange::CStoreChange(CTokenBase* token, CShareMemory& indexMirror, StoreFile& pub,
                           StoreFile& prv, std::function<void()> indexTaken)
    : m_pToken(token),
      m_Index(indexMirror),
      m_Pub(pub),
      m_Prv(prv),
      m_IndexTaken(std::move(indexTaken))
{
}

// Beginning.

CK_RV CStoreChange::Begin()
{
    if (IsOpen() && HasWrites())
        return CKR_OK;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    std::vector<unsigned char> token;
    CK_RV rv = ReadTokenIndex(&token);
    if (rv != CKR_OK) {
        ZR_LOG_ERR("can not read the token's index. rv = %x", static_cast<unsigned>(rv));
        // Nothing was placed: the change ends refused, nothing to undo.
        im_Close(State::kRefused);
        return rv;
    }
    // Every change ends with the mirror as the token holds it; a mirror that
    // shows something else was left by a process that died halfway.
    if (memcmp(m_Index.GetData(), token.data(), kStoreIndexFileSize) != 0) {
        ZR_LOG_ERR("the store's mirrors differ from the token: taken from the token again");
        rv = TakeTokenIndex(token, true);
        if (rv != CKR_OK) {
            im_Close(State::kRefused);
            return rv;
        }
    }
    m_Before = std::move(token);
    m_State = State::kOpen;
    return CKR_OK;
}

const unsigned char* CStoreChange::Before() const
{
    return IsOpen() && m_Before.size() == kStoreIndexFileSize ? m_Before.data() : nullptr;
}

CK_RV CStoreChange::ReadTokenIndex(std::vector<unsigned char>* index)
{
    index->assign(kStoreIndexFileSize, 0);
    const CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    CK_RV rv = CKR_DEVICE_ERROR;
    for (int i = 0; i < kStoreSettleTries && rv != CKR_OK; ++i) {
        rv = m_pToken->cmdSelectFile(fileId);
        if (rv == CKR_OK)
            rv = m_pToken->cmdReadBinary(fileId, index->data(), 0, kStoreIndexFileSize);
    }
    return rv;
}

namespace {

// Before the mirrors take the token's index: every block it lists is unread
// until a process reads it, and an entry read until now keeps what it held
// then (the caller holds both mirrors' locks).
void MarkUnread(CShareMemory& indexMirror, const CShareMemory& mirror, const unsigned char* token,
                bool bPublic, bool oneChange)
{
    StoreEntryRead* reads = buddy_store::EntryReads(indexMirror);
    if (!reads)
        return;
    const StoreEntry* table = buddy_store::EntryTable(const_cast<unsigned char*>(token), bPublic);
    for (CK_ULONG i = 0; i < buddy_store::EntryCount(bPublic); ++i) {
        StoreEntryRead& r = buddy_store::EntryReadOf(reads, bPublic, i);
        if (r.state == kEntryRead) {
            StoreEntry place{0, 0};
            CK_ULONG id = 0;
            uint64_t hash = 0;
            if (!buddy_store::BlockIn(indexMirror.GetData(), mirror, bPublic, i, &place, &id,
                                      &hash)) {
                place = StoreEntry{0, 0};
                id = 0;
            }
            r.was = place;
            r.wasId = static_cast<uint32_t>(id);
            r.wasHash = hash;
            r.state = oneChange ? kEntryUnreadOne : kEntryUnreadMore;
        } else {
            r.state = kEntryUnreadMore;
        }
        StoreEntry now;
        memcpy(&now, &table[i], sizeof now);
        // A free entry is known as free.
        if (now.size == 0)
            r.state = kEntryRead;
    }
}

}  // namespace

CK_RV CStoreChange::TakeTokenIndex(const std::vector<unsigned char>& index, bool unread)
{
    // The caller holds the index mirror's lock. A file mirror whose lock is
    // not had would keep blocks marked read that the new index no longer
    // lists as they were: nothing is taken, and the view stays unconfirmed.
    std::unique_ptr<ShareMemoryLockHolder> holds[2];
    for (bool bPublic : {true, false}) {
        CShareMemory& mirror = im_File(bPublic).mirror;
        if (!mirror.IsOpen())
            continue;
        const CK_RV rv = buddy_store::LockMirror(mirror);
        if (rv != CKR_OK)
            return rv;
        holds[bPublic ? 0 : 1].reset(new ShareMemoryLockHolder(&mirror));
    }
    const bool oneChange = buddy_store::OneChangeApart(
        buddy_store::ChangeCountOf(m_Index.GetData()), buddy_store::ChangeCountOf(index.data()));
    for (bool bPublic : {true, false}) {
        StoreFile& file = im_File(bPublic);
        file.dirty.clear();
        file.MarkForReload();
        CShareMemory& mirror = file.mirror;
        // A mirror nobody filled holds no blocks yet: its first fill reads them all.
        if (!holds[bPublic ? 0 : 1] || mirror.GetChangeCounter() == 0)
            continue;
        if (unread)
            MarkUnread(m_Index, mirror, index.data(), bPublic, oneChange);
        mirror.IncChangeCounter();
    }
    memcpy(m_Index.GetData(), index.data(), kStoreIndexFileSize);
    // Raised without the store's seen value: every process reloads its view,
    // this one too.
    m_Index.IncChangeCounter();
    m_bHeader = false;
    m_Entries.clear();
    m_IndexTaken();
    return CKR_OK;
}

// Places.

void CStoreChange::Place(bool bPublic, int entry, const StoreEntry& e, const CK_BYTE* block)
{
    memcpy(m_Index.GetData() + EntryOffset(bPublic, entry), &e, sizeof e);
    // The change's own block is read: its bytes are the ones placed.
    if (StoreEntryRead* reads = buddy_store::EntryReads(m_Index))
        buddy_store::EntryReadOf(reads, bPublic, static_cast<CK_ULONG>(entry)).state = kEntryRead;
    if (block && e.size != 0) {
        StoreFile& file = im_File(bPublic);
        memcpy(file.mirror.GetData() + e.offset, block, e.size);
        AddDirty(file.dirty, e.offset, e.size);
    }
    im_NoteEntry(bPublic, entry);
}

void CStoreChange::im_NoteEntry(bool bPublic, int entry)
{
    for (EntryChange& c : m_Entries) {
        if (c.bPublic == bPublic && c.entry == entry) {
            c.written = false;
            return;
        }
    }
    m_Entries.push_back(EntryChange{bPublic, entry, false});
}

bool CStoreChange::im_TableChanged(bool bPublic) const
{
    for (const EntryChange& c : m_Entries)
        if (c.bPublic == bPublic)
            return true;
    return false;
}

// Writing, in order.

CK_RV CStoreChange::im_WritePending()
{
    // Object data reach the token before the index entries that point to them.
    CK_RV rv = im_WriteObjectFile(true);
    if (rv == CKR_OK)
        rv = im_WriteObjectFile(false);
    if (rv == CKR_OK)
        rv = im_WriteIndex();
    return rv;
}

CK_RV CStoreChange::im_WriteObjectFile(bool bPublic)
{
    StoreFile& file = im_File(bPublic);
    BlockRangeMap& dirty = file.dirty;
    if (dirty.empty())
        return CKR_OK;
    CShareMemory& mirror = file.mirror;
    CK_RV rv = buddy_store::LockMirror(mirror);
    if (rv != CKR_OK)
        return rv;
    ShareMemoryLockHolder hold(&mirror);

    CK_ULONG fileId = m_pToken->GetObjectFileId(file.kind);
    rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;

    // Each range leaves the dirty ones once it is written, and only then: a
    // range that failed, and those not tried after it, are written again
    // before any entry that lists them.
    CBuddyStore::MergeRanges(dirty);
    const unsigned char* data = mirror.GetData();
    for (auto it = dirty.begin(); it != dirty.end();) {
        const BlockRange r = it->second;
        if (bPublic)
            ZR_LOG("write Pub store,offset = %d,size = %d", r.offset, r.size);
        else
            ZR_LOG("write Pri store,offset = %d,size = %d", r.offset, r.size);
        // A range outside the mirror would write bytes that are not the
        // file's; it can never be written.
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

CK_RV CStoreChange::im_WriteIndex()
{
    if (!HasWrites())
        return CKR_OK;
    // Data before index, always: no entry is written while bytes it points
    // at are still to be written.
    if (!m_Pub.dirty.empty() || !m_Prv.dirty.empty())
        return CKR_DEVICE_ERROR;
    CK_RV rv = buddy_store::LockMirror(m_Index);
    if (rv != CKR_OK)
        return rv;
    ShareMemoryLockHolder hold(&m_Index);
    const unsigned char* data = m_Index.GetData();
    if (!data || m_Index.GetSize() < kStoreIndexFileSize)
        return CKR_GENERAL_ERROR;

    CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    rv = m_pToken->cmdSelectFile(fileId);
    if (rv != CKR_OK)
        return rv;

    if (!m_bCounted) {
        // Written with the header, before any entry: a writer cut after it
        // still makes every other view check the token.
        StoreTokenInfo* header = reinterpret_cast<StoreTokenInfo*>(m_Index.GetData());
        uint32_t count = 0;
        memcpy(&count, &header->changeCount, sizeof count);
        if (++count == 0)
            ++count;
        memcpy(&header->changeCount, &count, sizeof count);
        m_bCounted = true;
        m_bCountToWrite = true;
    }
    if (m_bHeader) {
        ZR_LOG_HEX("tokenInfo:", data, kStoreHeaderSize);
        rv = m_pToken->cmdWriteBinary(fileId, 0, data, kStoreHeaderSize);
        if (rv != CKR_OK) {
            ZR_LOG_ERR("write token info: offset = %d,size= %d", 0,
                       static_cast<int>(kStoreHeaderSize));
            return rv;
        }
        m_bHeader = false;
        m_bCountToWrite = false;
    }
    if (m_bCountToWrite) {
        const CK_ULONG at = offsetof(StoreTokenInfo, changeCount);
        rv = m_pToken->cmdWriteBinary(fileId, at, data + at, sizeof(uint32_t));
        if (rv != CKR_OK) {
            ZR_LOG_ERR("write change count err: rv = %x", static_cast<unsigned>(rv));
            return rv;
        }
        m_bCountToWrite = false;
    }
    if (im_TableChanged(true))
        ZR_LOG_HEX("Pub offset size:", data + kStorePubTableOffset, kStorePubTableSize);
    if (im_TableChanged(false))
        ZR_LOG_HEX("Pri offset size:", data + kStorePrvTableOffset, kStorePrvTableSize);
    rv = im_WriteEntries(fileId, data);
    if (rv != CKR_OK)
        return rv;
    m_Index.IncChangeCounter();
    m_Index.Flush();
    return CKR_OK;
}

CK_RV CStoreChange::im_WriteEntries(CK_ULONG fileId, const unsigned char* data)
{
    // Each entry in one exchange of its own, so that each object switches
    // whole. Entries that list a block first, in the order of the change (an
    // object before the container that lists it), then the freed ones, last
    // freed first (a container before the objects it listed): a cut between
    // them leaves an object that no container lists, never a container that
    // lists an object that is gone.
    auto isFree = [data](const EntryChange& c) {
        StoreEntry e;
        memcpy(&e, data + EntryOffset(c.bPublic, c.entry), sizeof e);
        return e.size == 0;
    };
    std::vector<EntryChange*> order;
    for (EntryChange& c : m_Entries)
        if (!isFree(c))
            order.push_back(&c);
    for (auto it = m_Entries.rbegin(); it != m_Entries.rend(); ++it)
        if (isFree(*it))
            order.push_back(&*it);
    for (EntryChange* c : order) {
        if (c->written)
            continue;
        const CK_ULONG at = EntryOffset(c->bPublic, c->entry);
        CK_RV rv = m_pToken->cmdWriteBinary(fileId, at, data + at, sizeof(StoreEntry));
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
    return CKR_OK;
}

CK_RV CStoreChange::Write()
{
    // Before the first write: a writer cut halfway has told every view too.
    // A stamp that is there and does not move would leave other users'
    // processes on their old view: the change is not written, and answered
    // as refused. Without any stamp no view trusts one: each reads the token.
    timespec mark;
    if ((HasWrites() || !m_Pub.dirty.empty() || !m_Prv.dirty.empty()) &&
        !m_pToken->MarkDeviceChanged() && m_pToken->ReadDeviceChangeMark(&mark)) {
        ZR_LOG_ERR("the device's change stamp did not move: the change is not written");
        im_End(State::kRefused, nullptr);
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = im_WritePending();
    if (rv != CKR_OK)
        return im_Settle(rv);
    im_End(State::kCommitted, nullptr);
    return CKR_OK;
}

// Settling and the answer.

std::vector<CStoreChange::Part> CStoreChange::im_Parts() const
{
    std::vector<Part> parts;
    // The header counts by its bytes: its flag is gone once it was written.
    if (memcmp(m_Index.GetData(), m_Before.data(), kStoreHeaderSize) != 0)
        parts.push_back(Part{0, kStoreHeaderSize});
    for (const EntryChange& c : m_Entries)
        parts.push_back(Part{EntryOffset(c.bPublic, c.entry), sizeof(StoreEntry)});
    return parts;
}

CK_RV CStoreChange::im_Settle(CK_RV failed)
{
    // The same writes again: each is whole, and writing a part twice does no harm.
    CK_RV rv = failed;
    for (int i = 0; i < kStoreSettleTries && rv != CKR_OK; ++i)
        rv = im_WritePending();
    if (rv == CKR_OK) {
        im_End(State::kCommitted, nullptr);
        return CKR_OK;
    }
    if (!Before()) {
        im_End(State::kRefused, nullptr);
        return rv;
    }

    std::vector<unsigned char> token;
    if (ReadTokenIndex(&token) != CKR_OK) {
        // Nobody can tell what the token holds now. The mirrors go back to
        // what it held before; the next change reads the token first.
        ZR_LOG_ERR("the token can not be read back after a failed write. rv = %x",
                   static_cast<unsigned>(rv));
        im_End(State::kInDoubt, nullptr);
        return CKR_DEVICE_REMOVED;
    }
    const unsigned char* mirror = m_Index.GetData();
    const std::vector<Part> parts = im_Parts();
    bool all = true;
    bool any = false;
    for (const Part& p : parts) {
        const bool isNew = SameBytes(token.data(), mirror, p.offset, p.size);
        const bool isOld = SameBytes(token.data(), m_Before.data(), p.offset, p.size);
        all = all && isNew;
        any = any || (isNew && !isOld);
    }
    if (all) {
        // Only the answers were lost: the change is on the token.
        ZR_LOG("the change reached the token; its answer was lost");
        im_End(State::kCommitted, &token);
        return CKR_OK;
    }
    if (!any) {
        im_End(State::kRefused, &token);
        return rv;
    }
    if (im_Undo(parts, token) == CKR_OK) {
        im_End(State::kRefused, &m_Before);
        return rv;
    }
    if (ReadTokenIndex(&token) != CKR_OK) {
        im_End(State::kInDoubt, nullptr);
        return CKR_DEVICE_REMOVED;
    }
    return im_AnswerHalfway(parts, token, rv);
}

CK_RV CStoreChange::im_Undo(const std::vector<Part>& parts, const std::vector<unsigned char>& token)
{
    const unsigned char* before = m_Before.data();
    const CK_ULONG fileId = m_pToken->GetObjectFileId(PKI_FILE_INDEX);
    CK_RV undo = m_pToken->cmdSelectFile(fileId);
    for (auto p = parts.rbegin(); undo == CKR_OK && p != parts.rend(); ++p) {
        if (!SameBytes(token.data(), before, p->offset, p->size))
            undo = m_pToken->cmdWriteBinary(fileId, p->offset, before + p->offset, p->size);
    }
    return undo;
}

CK_RV CStoreChange::im_AnswerHalfway(const std::vector<Part>& parts,
                                     const std::vector<unsigned char>& token, CK_RV failed)
{
    // The objects the change was for are its first entries. A pair of which
    // one key is on the token and the other is not is in doubt.
    const unsigned char* mirror = m_Index.GetData();
    // The header (its change count at least) comes before the entries.
    const size_t first = !parts.empty() && parts[0].offset == 0 ? 1 : 0;
    const size_t n = std::min(parts.size(), first + m_AnswerEntries);
    bool done = true, none = true;
    for (size_t i = first; i < n; ++i) {
        const bool isNew = SameBytes(token.data(), mirror, parts[i].offset, parts[i].size);
        done = done && isNew;
        none = none && !isNew;
    }
    const char* answer = done ? "done" : none ? "failed" : "in doubt";
    ZR_LOG_ERR("a change left halfway on the token; answered as %s", answer);
    if (done) {
        im_End(State::kCommitted, &token);
        return CKR_OK;
    }
    if (none) {
        im_End(State::kRefused, &token);
        return failed;
    }
    im_End(State::kInDoubt, &token);
    return CKR_DEVICE_REMOVED;
}

// Ending.

void CStoreChange::im_End(State state, const std::vector<unsigned char>* tokenIndex)
{
    // A change that reached the token whole leaves the mirrors as they are.
    const bool whole = state == State::kCommitted && !tokenIndex;
    if (!whole) {
        const std::vector<unsigned char> index = tokenIndex ? *tokenIndex : m_Before;
        // Mirrors whose locks are not had keep what the change placed: the
        // change raised their counters, which the token's stamp does not
        // confirm, so every view of this user reads the token again.
        CK_RV taken = CKR_OK;
        if (index.size() == kStoreIndexFileSize && m_Index.GetData() &&
            m_Index.GetSize() >= kStoreIndexFileSize &&
            (taken = buddy_store::LockMirror(m_Index)) == CKR_OK) {
            ShareMemoryLockHolder hold(&m_Index);
            taken = TakeTokenIndex(index, false);
        }
        if (taken != CKR_OK)
            ZR_LOG_ERR("the mirrors keep a change the token does not hold: read again at the next call");
        m_Pub.dirty.clear();
        m_Prv.dirty.clear();
        m_bHeader = false;
    }
    im_Close(state);
}

void CStoreChange::im_Close(State state)
{
    m_bCounted = false;
    m_bCountToWrite = false;
    m_Before.clear();
    m_Entries.clear();
    m_AnswerEntries = 1;
    m_State = state;
}

CK_RV CStoreChange::Refuse(CK_RV rv)
{
    if (rv == CKR_OK)
        return rv;
    if (HasWrites())
        im_End(State::kRefused, nullptr);
    else if (IsOpen())
        im_Close(State::kRefused);  // begun, nothing placed: nothing to undo
    return rv;
}

void CStoreChange::Forget()
{
    m_bCounted = false;
    m_bCountToWrite = false;
    m_Before.clear();
    m_Entries.clear();
    m_bHeader = false;
    m_AnswerEntries = 1;
    m_State = State::kNone;
}
