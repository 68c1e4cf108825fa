// The store's files on the token as they are laid out there: the index file
// (the token header and two entry tables) and the blocks of the two object
// files, with what the store keeps of each object file in this process.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "share_memory.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the token files hold little-endian numbers");

// File kinds, as the driver maps them to file ids (GetObjectFileId).
enum : CK_ULONG {
    PKI_FILE_INDEX = 0,
    PKI_FILE_PUB_STORAGE = 1,
    PKI_FILE_PRV_STORAGE = 2,
};

#pragma pack(push, 1)
// The header of the index file.
struct StoreTokenInfo {
    char magic[4];       // "VIVO"
    uint8_t version[2];  // high byte first
    uint8_t oemId[4];
    char label[32];         // blank-padded; zero-padded once set by SetTokenLabel
    char model[16];         // blank-padded
    char serialNumber[16];  // 8 bytes as upper-case hex, no terminator
    uint32_t flags;         // token flags kept on the token
    uint32_t maxPinLen;
    uint32_t minPinLen;
    uint32_t pubFileSize;        // bytes of the public object file
    uint32_t prvFileSize;        // bytes of the private object file
    uint8_t pubEntryCount;       // 60
    uint8_t prvEntryCount;       // 30
    uint8_t rsaKeyCount;         // RSA key indexes on the token
    uint8_t sm2KeyCount;         // SM2 key indexes on the token
    uint32_t timeout;            // token time-out
    uint8_t hardwareVersion[2];  // major, minor
    uint8_t firmwareVersion[2];  // major, minor
    uint8_t reserved;
    // Raised by every change of the store's files, so that a process of any
    // user tells the token's index from the one it last saw even when an
    // entry came back to the same place. 0 on a token no change has counted
    // (every token written before it, whose bytes here are zero).
    uint32_t changeCount;
    uint8_t zero[3];
};

// One block of an object file; size 0 marks a free entry.
struct StoreEntry {
    uint16_t offset;
    uint16_t size;
};
#pragma pack(pop)

const CK_ULONG kStorePubEntries = 60;
const CK_ULONG kStorePrvEntries = 30;

#pragma pack(push, 1)
struct StoreIndexFile {
    StoreTokenInfo header;
    StoreEntry pubEntries[kStorePubEntries];
    StoreEntry prvEntries[kStorePrvEntries];
};
#pragma pack(pop)

static_assert(sizeof(StoreTokenInfo) == 114, "token header");
static_assert(offsetof(StoreTokenInfo, oemId) == 6, "layout");
static_assert(offsetof(StoreTokenInfo, label) == 10, "layout");
static_assert(offsetof(StoreTokenInfo, model) == 42, "layout");
static_assert(offsetof(StoreTokenInfo, serialNumber) == 58, "layout");
static_assert(offsetof(StoreTokenInfo, flags) == 74, "layout");
static_assert(offsetof(StoreTokenInfo, maxPinLen) == 78, "layout");
static_assert(offsetof(StoreTokenInfo, minPinLen) == 82, "layout");
static_assert(offsetof(StoreTokenInfo, pubFileSize) == 86, "layout");
static_assert(offsetof(StoreTokenInfo, prvFileSize) == 90, "layout");
static_assert(offsetof(StoreTokenInfo, pubEntryCount) == 94, "layout");
static_assert(offsetof(StoreTokenInfo, rsaKeyCount) == 96, "layout");
static_assert(offsetof(StoreTokenInfo, sm2KeyCount) == 97, "layout");
static_assert(offsetof(StoreTokenInfo, timeout) == 98, "layout");
static_assert(offsetof(StoreTokenInfo, hardwareVersion) == 102, "layout");
static_assert(offsetof(StoreTokenInfo, firmwareVersion) == 104, "layout");
static_assert(offsetof(StoreTokenInfo, reserved) == 106, "layout");
static_assert(offsetof(StoreTokenInfo, changeCount) == 107, "layout");
static_assert(sizeof(StoreEntry) == 4, "entry");
static_assert(sizeof(CK_TOKEN_INFO) == 208, "CK_TOKEN_INFO in the 64-bit layout");
static_assert(sizeof(StoreIndexFile) == 474, "index file");
static_assert(offsetof(StoreIndexFile, pubEntries) == 114, "layout");
static_assert(offsetof(StoreIndexFile, prvEntries) == 354, "layout");

// The index file's mirror holds, after the index, the next handle to hand out
// in each object file (two u32, public first; 0 before the first). Handles are
// the objects' ids and every process of the slot sees them: an id is not given
// again while a process may still hold it as the handle of a destroyed object.
const CK_ULONG kStoreHandleMarksSize = 8;
// After the marks, what tells one life of an id from the next: a value drawn
// when the mirror first hands out an entry (u32), the last entry mark given
// (u32) and each entry's mark (u32, public entries first), given anew to an
// entry whenever a new object takes it and kept while the object lives. An
// object's life is the drawn value and its entry's mark.
const CK_ULONG kStoreEntryLivesSize = 8 + 4 * (kStorePubEntries + kStorePrvEntries);

#pragma pack(push, 1)
// After the lives, what this user's processes read of each entry (public
// entries first): whether the mirror holds the block the index lists, and,
// for a block not read since the index was taken, what the entry held when it
// was last read, so that its object's life is decided once it is read.
struct StoreEntryRead {
    uint8_t state;     // kEntryRead, or unread after one change or after more
    StoreEntry was;    // the entry when last read (size 0: no block)
    uint32_t wasId;    // its block's id then, 0 for none
    uint64_t wasHash;  // and its bytes' hash
};
#pragma pack(pop)
enum : uint8_t { kEntryRead = 0, kEntryUnreadOne = 1, kEntryUnreadMore = 2 };
const CK_ULONG kStoreEntryReadsSize =
    sizeof(StoreEntryRead) * (kStorePubEntries + kStorePrvEntries);
const CK_ULONG kStoreIndexMirrorSize =
    sizeof(StoreIndexFile) + kStoreHandleMarksSize + kStoreEntryLivesSize + kStoreEntryReadsSize;
const CK_ULONG kStoreHeaderSize = sizeof(StoreTokenInfo);
const CK_ULONG kStoreIndexFileSize = sizeof(StoreIndexFile);
const CK_ULONG kStorePubTableOffset = offsetof(StoreIndexFile, pubEntries);
const CK_ULONG kStorePubTableSize = sizeof(StoreEntry) * kStorePubEntries;
const CK_ULONG kStorePrvTableOffset = offsetof(StoreIndexFile, prvEntries);
const CK_ULONG kStorePrvTableSize = sizeof(StoreEntry) * kStorePrvEntries;

// A byte range of an object file.
struct BlockRange {
    uint16_t offset;
    uint16_t size;
};
// Ranges by their offset.
typedef std::map<uint16_t, BlockRange> BlockRangeMap;
// Copies of the blocks of an object file by their offset.
typedef std::map<uint16_t, std::vector<CK_BYTE>> mapObjBlockList;

// One object file (public or private) as this store sees it: what the
// store keeps twice, once per file. The mirror's counter against `ulSeen`
// tells whether another process changed the file since this one last looked.
struct StoreFile {
    explicit StoreFile(CK_ULONG fileKind) : kind(fileKind) {}

    // Empties the lists; the mirror, the counters and the flags stay.
    void ClearLists()
    {
        dirty.clear();
        blocks.clear();
        readRanges.clear();
        cache.clear();
        setAside.clear();
    }

    const CK_ULONG kind;   // PKI_FILE_PUB_STORAGE or PKI_FILE_PRV_STORAGE
    CShareMemory mirror;   // the file's copy in the shared segment, seen by every process
    BlockRangeMap dirty;   // ranges changed in the mirror and not yet written to the token
    BlockRangeMap blocks;  // one range per used entry, plus empty sentinels at 0 and the file size
    BlockRangeMap readRanges;  // the merged used ranges to read when the mirror is first filled
    mapObjBlockList cache;     // this process's copy of every block, by offset
    // Ids of blocks that could not be loaded: left on the token, never handed
    // out as an object, and never given to a new object.
    std::set<CK_ULONG> setAside;
    CK_ULONG ulFree = 0;  // bytes no entry uses; the token information reports them
    CK_ULONG ulSeen = 0;  // the mirror's counter this store last handled; 0: none yet

    // Whether the slot's objects of this file are rebuilt at the next
    // refresh: the one place that says so. IsSurelyCurrent reads it without
    // a lock.
    void MarkForReload() { m_bReload = true; }
    bool NeedsReload() const { return m_bReload; }
    void Reloaded() { m_bReload = false; }

private:
    std::atomic<bool> m_bReload{true};
};
