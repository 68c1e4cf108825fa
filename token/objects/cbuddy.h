// The object store of a token: its objects as blocks in three files on the
// token (an index file with the token header and two entry tables, a public
// and a private object file), each mirrored in a named block of the shared
// segment so that every process sees the same content.
#pragma once

#include <p11-kit/pkcs11.h>

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "cbuddy_change.h"
#include "cbuddy_format.h"
#include "obj.h"
#include "share_memory.h"

class CSlotServices;
class CP11Obj_Container;
class CObjUndo;

// Where a token object's block lies in its object file.
class CBuddyPath : public CPath {
public:
    CBuddyPath(CK_ULONG offset, CK_ULONG size) : m_ulOffset(offset), m_ulSize(size) {}

    void SetOffset(CK_ULONG offset) { m_ulOffset = offset; }
    CK_ULONG GetOffset() const { return m_ulOffset; }
    CK_ULONG GetSize() const { return m_ulSize; }

private:
    CK_ULONG m_ulOffset;
    CK_ULONG m_ulSize;
};

// The abstract store; the slot owns one per token. Every operation runs on the
// caller's thread under the slot's lock. It holds what the engine and the
// objects ask of the store, no more: the store's piecemeal steps are the
// concrete store's own.
class CStoreBase {
public:
    CStoreBase();
    CStoreBase(CTokenBase* pToken, CSlotServices* pSlot);
    virtual ~CStoreBase();

    CStoreBase(const CStoreBase&) = delete;
    CStoreBase& operator=(const CStoreBase&) = delete;

    // Store kind and handles
    virtual CK_ULONG GetStoreType() = 0;
    virtual CK_RV AllocObjId(CP11ObjBase* obj) = 0;

    // Loading
    [[nodiscard]] virtual CK_RV Initialize() = 0;

    // Token initialisation
    virtual CK_RV LowLevelPKIInitToken(AUX_INIT_PARAM* params) = 0;
    virtual CK_RV InitToken(const CK_BYTE* soPin, CK_ULONG soPinLen, const CK_UTF8CHAR* label) = 0;

    // Changing objects
    virtual CK_RV BuildContainer(CP11ObjBase* obj) = 0;
    virtual CK_RV DestroyContainer(const char* name, const char* text) = 0;
    virtual CK_RV UpdateObj(CP11ObjBase* obj) = 0;

    // Loading and keeping in step
    [[nodiscard]] virtual CK_RV BuildInfo(CK_BBOOL bPublic) = 0;
    virtual CK_RV OnInitialized() = 0;
    [[nodiscard]] virtual CK_RV CheckUpdate() = 0;
    // TRUE when CheckUpdate would find nothing to do, known without a lock
    // and without the token.
    virtual CK_BBOOL IsSurelyCurrent(bool withPrivate) = 0;
    virtual void OnLogout() = 0;

    // Writing to the token
    virtual CK_RV FlushDirtyMemToToken() = 0;

    // Mirrors
    virtual void Reset() = 0;
    virtual void FreeMirrors() = 0;

    // Token header and PINs
    virtual CK_BBOOL IsReady() = 0;
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* pInfo) = 0;
    // GetTokenInfo when it needs no command to the token; else
    // CKR_FUNCTION_NOT_SUPPORTED, having sent nothing.
    virtual CK_RV GetCachedTokenInfo(CK_TOKEN_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetTokenLabel(const char* label) = 0;
    virtual CK_RV SetTokenInfoFlag(CK_ULONG flags) = 0;
    virtual CK_RV SetTokenTimeout(CK_ULONG timeout) = 0;
    virtual CK_RV GetTokenTimeout(CK_ULONG* pTimeout) = 0;
    virtual CK_BYTE GetMaxKeyIndex(CK_ULONG kind) = 0;

    // The private mirror
    virtual CK_RV OpenPrvMirror() = 0;

    // Key slots' public keys
    virtual CK_RV WritePubKeyToToken(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                     const CK_BYTE* exponent, CK_ULONG exponentLen) = 0;

    // Whole operations, all the engine asks of the store for its objects.
    // Each makes its change, writes it and answers by what the token holds;
    // a change the token does not take leaves this process's objects as the
    // token holds them: a new object is out of the slot's map again (its
    // caller still owns it), changed values and block places are as before.
    //
    // A new token object the caller listed in the slot's map (a container,
    // a certificate or bookkeeping object, or any other object).
    virtual CK_RV PutNewObj(CP11ObjBase* obj) = 0;
    // A generated pair the caller listed: the token keys as one change.
    virtual CK_RV PutKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey) = 0;
    // Sets attributes of a token object and writes it.
    virtual CK_RV ChangeObjAttrs(CP11ObjBase* obj, const CK_ATTRIBUTE* pTemplate,
                                 CK_ULONG ulCount) = 0;
    // Frees a token object's block (with a certificate's records in the
    // bookkeeping objects when asked) as one change; the caller then removes
    // and destroys the object.
    virtual CK_RV RemoveObj(CP11ObjBase* obj, CK_BBOOL withCertRecords) = 0;

protected:
    CTokenBase* m_pToken;    // not owned
    CSlotServices* m_pSlot;  // not owned
};

// The store of this library (store type 0x20001).
class CBuddyStore : public CStoreBase {
public:
    CBuddyStore();
    CBuddyStore(CTokenBase* pToken, CSlotServices* pSlot, CK_BBOOL bMaster);
    // Frees no mirror block and writes nothing: the engine calls FreeMirrors
    // first when the blocks must go.
    ~CBuddyStore() override;

    CK_ULONG GetStoreType() override;
    // Gives a token object without a handle the next free handle of its range
    // (public 1 to 0x8000, private 0x8001 to 0xFFFD), going round the range
    // from the mark all processes of the slot share; a handle in the slot's
    // map or of a block set aside is not free.
    CK_RV AllocObjId(CP11ObjBase* obj) override;
    CK_RV OnInitialized() override;
    // Writes the dirty ranges of both object files, then the dirty parts of
    // the index file.
    CK_RV FlushDirtyMemToToken() override;
    // The flush inside the write events; announces the object created as
    // hObject (0 for none) when it succeeded.
    CK_RV FlushDirtyMemToToken_ext(CK_OBJECT_HANDLE hObject);

    // Mirrors: the index file and the public object file (force makes every
    // process reload its view), the private object file, and the private
    // mirror opened or created without being filled.
    [[nodiscard]] CK_RV BuildPubInfo(CK_BBOOL force);
    [[nodiscard]] CK_RV BuildPrvInfo();
    CK_RV OpenPrvMirror() override;
    // Opens the three existing mirrors, waiting up to about 3 s for each.
    CK_RV AttachMirrors();
    // Frees the three mirror blocks in the shared segment.
    void FreeMirrors() override;
    // Closes the mirrors (the blocks stay) and forgets everything loaded.
    void Reset() override;

    // Reads the merged used ranges of an object file from the token into its mirror.
    CK_RV ReadPubLargBlock();
    CK_RV ReadPrvLargBlock();
    // Kind 0 index, 1 public, 2 private: TRUE when the mirror changed since
    // this store last handled it and this store's view of it was reloaded;
    // FALSE for a mirror never filled from the token.
    CK_BBOOL CheckModified(CK_BYTE kind);
    // The block lists and free counters from the entry tables of the index
    // bytes (kStoreIndexFileSize of them); this process's dirty ranges and
    // flags stay until they are written.
    void RebuildBlockLists(const unsigned char* index);
    // Empties every list of the store and logs the slot's user off.
    CK_RV ClearStoreLists();
    CK_BBOOL ArePubMirrorsOpen();
    // The block copies of PKI_FILE_PUB_STORAGE or PKI_FILE_PRV_STORAGE.
    mapObjBlockList& GetObjBlockList(CK_ULONG kind);

    // Objects. Initialize loads the public part, BuildInfo the public (TRUE)
    // or the private part, CheckUpdate brings the slot's objects in step with
    // the mirrors; OnLogout marks the private objects for a rebuild.
    CK_RV Initialize() override;
    CK_RV BuildInfo(CK_BBOOL bPublic) override;
    CK_RV CheckUpdate() override;
    // TRUE when CheckUpdate would find nothing to do: the device's change
    // stamp is the one this store last trusted, and every mirror the slot's
    // objects come from (the private one with a user logged in) is filled and
    // unchanged since this store handled it. Takes no lock and sends nothing.
    CK_BBOOL IsSurelyCurrent(bool withPrivate) override;
    void OnLogout() override;
    // Store a token object with a handle, filing keys and certificates into
    // their container; AddObj flushes and announces the object, AddObj_ext
    // (certificates and the bookkeeping objects) leaves both to the caller.
    CK_RV AddObj(CP11ObjBase* obj);
    CK_RV AddObj_ext(CP11ObjBase* obj);
    // Stores the pair's token keys as one change: a refusal leaves neither.
    CK_RV AddKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey);
    CK_RV CreateContainer(CP11ObjBase* container);
    CK_RV BuildContainer(CP11ObjBase* obj) override;
    // Frees the object's block and takes it out of its container; the caller
    // removes and destroys the object.
    CK_RV DestroyObject(CP11ObjBase* obj);
    // Destroys the container of that name and the objects it lists.
    CK_RV DestroyContainer(const char* name, const char* text) override;
    // Moves a changed object's block; the caller flushes.
    CK_RV UpdateObj(CP11ObjBase* obj) override;
    CK_RV UpdateObj_ext(CP11ObjBase* obj, CK_BBOOL first);
    CK_RV InitToken(const CK_BYTE* soPin, CK_ULONG soPinLen, const CK_UTF8CHAR* label) override;
    CK_RV LowLevelPKIInitToken(AUX_INIT_PARAM* params) override;
    CK_RV _LowLevelPKIInitToken(AUX_INIT_PARAM* params);

    CK_RV _AddObjToMemory(CP11ObjBase* obj);
    [[nodiscard]] CK_RV _RefreshObj();
    // Destroys the object at that place of the container, and the records of a
    // certificate in the bookkeeping objects.
    CK_RV DeleteContainerObjs(CP11Obj_Container* container, CK_BYTE index);

    // Block placement in the mirrors; nothing reaches the token before a flush.
    // Each first takes in what another process changed in the index, and
    // refuses to place anything (CKR_DEVICE_ERROR) while a mirror was never
    // filled from the token.
    // AddObjBlock takes the first free entry; the two bookkeeping variants
    // take public entry 59 (_ext_old) and 58 (_ext), or the first free entry
    // when that one holds another block or the file is the private one.
    CK_RV AddObjBlock(CK_BBOOL bPublic, const CK_BYTE* block, CK_ULONG size, CK_ULONG* offset);
    CK_RV AddObjBlock_ext_old(CK_BBOOL bPublic, const CK_BYTE* block, CK_ULONG size,
                              CK_ULONG* offset);
    CK_RV AddObjBlock_ext(CK_BBOOL bPublic, const CK_BYTE* block, CK_ULONG size, CK_ULONG* offset);
    // Frees the entry of the block at offset; its bytes stay in the file, and
    // its space is not given to another block before the token has the entry
    // freed.
    CK_RV DeleteObjBlock(CK_BBOOL bPublic, CK_ULONG offset);
    // Moves a changed block to free space; its entry stays its own, also for
    // the bookkeeping objects (first chooses nothing any more).
    CK_RV UpdateObjBlock(CK_BBOOL bPublic, CK_ULONG oldOffset, const CK_BYTE* block, CK_ULONG size,
                         CK_ULONG* newOffset);
    CK_RV UpdateObjBlock_ext(CK_BBOOL bPublic, CK_ULONG oldOffset, const CK_BYTE* block,
                             CK_ULONG size, CK_ULONG* newOffset, CK_BBOOL first);

    // TRUE once token information was built from a header that records both
    // object files.
    CK_BBOOL IsReady() override;
    // Rebuilds the token information with the token's PIN state and copies it;
    // the PIN counters are read again only when they may have moved.
    // CKR_TOKEN_NOT_RECOGNIZED while no usable header is loaded.
    CK_RV GetTokenInfo(CK_TOKEN_INFO* pInfo) override;
    CK_RV GetCachedTokenInfo(CK_TOKEN_INFO* pInfo) override;
    // The header setters change the header in this process and in the index
    // mirror and write it to the token before they return.
    CK_RV SetTokenLabel(const char* label) override;
    CK_RV SetTokenInfoFlag(CK_ULONG flags) override;
    // For a caller that holds the index mirror's lock already.
    CK_RV SetTokenInfoFlagUnlocked(CK_ULONG flags);
    CK_RV SetTokenTimeout(CK_ULONG timeout) override;
    // From the header copy; nothing is read from the token.
    CK_RV GetTokenTimeout(CK_ULONG* pTimeout) override;
    // Kind 0: RSA key indexes; CKM_SM2_KEY_PAIR_GEN: SM2 key indexes; else 0.
    CK_BYTE GetMaxKeyIndex(CK_ULONG kind) override;
    CK_BYTE GetReservedHeaderByte();
    CK_RV ReadPubKeyFromToken(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,
                              CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL flag);
    CK_RV WritePubKeyToToken(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                             const CK_BYTE* exponent, CK_ULONG exponentLen) override;
    CK_RV PutNewObj(CP11ObjBase* obj) override;
    CK_RV PutKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey) override;
    CK_RV ChangeObjAttrs(CP11ObjBase* obj, const CK_ATTRIBUTE* pTemplate,
                         CK_ULONG ulCount) override;
    CK_RV RemoveObj(CP11ObjBase* obj, CK_BBOOL withCertRecords) override;

    // Rebuilds m_TokenInfo from the header copy, with the driver's PIN state
    // when asked.
    CK_RV BuildP11TokenInfo(CK_BBOOL withPinState);
    // The header of a new token from initialisation parameters and the token's
    // serial number.
    CK_RV BuildTokenHeader(const AUX_INIT_PARAM* params, StoreTokenInfo* header);
    // Drops empty ranges and joins touching ones; the bytes left in the map.
    static CK_ULONG MergeRanges(BlockRangeMap& ranges);

protected:
    CK_BBOOL m_bMaster;  // the engine's master flag, kept; no mirror call needs it
    // The index file: header and both entry tables.
    CShareMemory m_IndexMirror;
    CK_TOKEN_INFO m_TokenInfo;  // rebuilt from m_Header after every change
    CK_ULONG m_ulIndexSeen;     // the index mirror's counter this store last handled
    StoreTokenInfo m_Header;    // this process's copy of the header
    // The two object files, alike but for their entry table.
    StoreFile m_Pub;
    StoreFile m_Prv;

    StoreFile& im_File(bool bPublic) { return bPublic ? m_Pub : m_Prv; }

    // The open change of the token files and how the last one ended
    // (cbuddy_change.h): every change goes through it.
    CStoreChange m_Change;

private:
    // The token's PIN flags as GetTokenInfo adds them: read from the token
    // unless nothing that could have moved the counters happened since the
    // last read, here or in another process. Without mayAsk, false instead
    // of a read.
    bool im_PinFlags(bool mayAsk, CK_FLAGS* flags);
    CK_RV im_TokenInfo(CK_TOKEN_INFO* pInfo, bool mayAsk);
    struct PinState {
        bool known = false;      // flags hold a read that the fields below date
        CK_FLAGS flags = 0;      // the driver's flags word after that read
        uint32_t boardWord = 0;  // the slot's shared PIN word then
        CK_ULONG indexSeen = 0;  // the index counter this store had handled then
    };
    PinState m_Pin;

    // Runs change on the header copy under the index mirror's lock (taken
    // here when takeLock), copies the header into the mirror and flushes;
    // *flushFailed tells a failed flush from a refusal before any change.
    template <typename Change>
    CK_RV im_ChangeHeader(bool takeLock, Change change, bool* flushFailed);
    CK_RV im_SetTokenFlags(bool takeLock, CK_ULONG flags);
    std::string im_MirrorName(CK_ULONG kind);
    // Opens the mirror, else creates it with size bytes: 0 when it is open.
    int im_OpenOrCreate(CShareMemory& mirror, CK_ULONG kind, CK_ULONG size);
    [[nodiscard]] CK_RV im_ReadLargBlock(bool bPublic);
    // The file's blocks from its mirror when it changed (*changed).
    [[nodiscard]] CK_RV im_LoadCache(bool bPublic, bool* changed);
    // CheckModified with the failure of a lock not had: CKR_DEVICE_ERROR,
    // nothing taken in.
    [[nodiscard]] CK_RV im_TakeIn(CK_BYTE kind, bool* changed);
    // fixedEntry: the public entry a bookkeeping block takes, or -1.
    CK_RV im_AddObj(CP11ObjBase* obj, bool ext);
    CK_RV im_UpdateObj(CP11ObjBase* obj, int bookkeeping);
    // Builds the slot's objects from the cached blocks of one file: in the
    // containers' pass the containers, in the other the rest; the caller
    // holds the index mirror's lock.
    CK_RV im_LoadFileObjects(bool bPublic);
    void im_LoadBlock(bool bPublic, uint16_t offset, const std::vector<CK_BYTE>& bytes,
                      bool containerPass);
    // The slot's object of the block's id and class takes the block in.
    void im_ReloadObject(CP11ObjBase* obj, bool bPublic, uint16_t offset, const CK_BYTE* block,
                         CK_ULONG size);
    // A new object of the slot from the block.
    void im_NewObject(bool bPublic, uint16_t offset, const CK_BYTE* block, CK_ULONG size,
                      CK_ULONG cls, CK_ULONG id);
    CK_RV im_FlushLogged(const char* format);
    // After the driver initialised the token: the header it wrote, read back
    // (on failure the store drops its mirrors), and the three mirrors made
    // anew for the new files.
    CK_RV im_ReadNewHeader(StoreTokenInfo* written);
    CK_RV im_RemakeMirrors();
    // Takes a certificate's records out of the bookkeeping objects; a record
    // whose object cannot be moved is put back and its failure returned.
    CK_RV im_RemoveCertRecords(CK_ULONG valueOffset, CK_ULONG valueLen);
    CK_RV im_RemoveFromSlotTable(CK_ULONG valueOffset, CK_ULONG valueLen);
    CK_RV im_RemoveFromRecordList(CK_ULONG valueOffset, CK_ULONG valueLen);
    // Lists the stored object at index of its container (a new one when
    // container is NULL, with the object's name); on failure the container
    // is as it was.
    CK_RV im_FileIntoContainer(CP11ObjBase* obj, CP11Obj_Container* container, CK_BYTE index,
                               const CP11ObjAttr* name);
    // Gives the object whose block is at offset of the file its life (see
    // kStoreEntryLivesSize). Without an entry for the block now (the index
    // moved on since the block was read) or lives in the mirror, the object
    // keeps the one it has.
    [[nodiscard]] CK_RV im_SetEntryLife(CP11ObjBase* obj, bool bPublic, CK_ULONG offset);
    // The same for a caller that holds the index mirror's lock.
    void im_EntryLifeLocked(CP11ObjBase* obj, bool bPublic, CK_ULONG offset);
    // A new object takes the entry: it gets a mark of its own.
    void im_MarkNewEntry(bool bPublic, int entry);
    // The value that tells this mirror's lives from another's, drawn when the
    // mirror is filled, before any object of it is loaded: an object keeps
    // its life when the first new one comes.
    void im_DrawLives();
    // The entry a new block takes: the fixed one when it is free, else the
    // first free one; -1 when none is.
    int im_ChooseEntry(bool bPublic, int fixedEntry);
    CK_RV im_PlaceBlock(bool bPublic, const CK_BYTE* block, CK_ULONG size, CK_ULONG* offset,
                        int fixedEntry, const char* name);
    CK_RV im_DeleteBlock(bool bPublic, CK_ULONG offset);
    // Moves a block to free space, keeping its entry: the old block stays
    // whole on the token until the entry points at the new one. No room
    // beside the old block: CKR_DEVICE_MEMORY, nothing changed.
    CK_RV im_UpdateBlock(bool bPublic, CK_ULONG oldOffset, const CK_BYTE* block, CK_ULONG size,
                         CK_ULONG* newOffset);
    // Raises a mirror's counter for a change of this store; the store's seen
    // value follows only when it had handled every earlier change.
    static void im_RaiseCounter(CShareMemory& mirror, CK_ULONG& seen);

    // The view check of a holder of the device lock, in every refresh and
    // before every change: unless the device's change stamp is the one this
    // store last trusted, the token's index is read and, when the mirrors
    // (this user's) show something else, taken in, its blocks unread; then
    // the unread public blocks are read. The stamp is trusted only when all
    // of it was read; a failed read answers CKR_DEVICE_ERROR. moved (when
    // given) is false only when the view is the token's at the current
    // stamp without anything taken in.
    [[nodiscard]] CK_RV im_CheckView(bool* moved);
    // Reads the file's unread blocks into its mirror and gives each block
    // that may be another object a life of its own; the first failed read
    // ends it (CKR_DEVICE_ERROR), the rest stay unread.
    [[nodiscard]] CK_RV im_ReadUnread(bool bPublic);
    // Before a change: the view is the token's at the current stamp; else
    // CKR_DEVICE_ERROR and nothing is placed.
    [[nodiscard]] CK_RV im_ConfirmForChange();
    // Once the change began from the token's index: every block of the file
    // was read; else CKR_DEVICE_ERROR and nothing is placed.
    [[nodiscard]] CK_RV im_UnreadRefused(bool bPublic);
    // The stamp is the one trusted at the last check and the index mirror
    // was not changed since; takes no lock.
    bool im_ViewSurelyCurrent();
    bool im_ViewTrustedAt(const timespec& mark);
    // The mirrors' index, as its counter now tells, is the token's at this
    // mark (read by a holder of the device lock); with marked false, nothing
    // is trusted.
    void im_TrustView(bool marked, const timespec& mark);
    // Read without a lock by IsSurelyCurrent while a lock holder checks:
    // atomic, the mark set only while trusted is false.
    struct ViewMark {
        std::atomic<bool> trusted{false};  // the token held the mirrors' index at this mark
        std::atomic<int64_t> sec{0};
        std::atomic<int64_t> nsec{0};
        std::atomic<uint32_t> counter{0};  // the index mirror's counter then
    };
    ViewMark m_View;
    // First fit for size bytes among the blocks of the mirror and of the
    // token's index; false when no gap is large enough.
    bool im_FindGap(bool bPublic, CK_ULONG size, uint32_t* at);
    CK_RV im_DestroyObject(CP11ObjBase* obj);
    CK_RV im_DestroyContainer(const char* name);
    CK_RV im_CreateContainer(CP11ObjBase* container);
    CK_RV im_AddObjPlaced(CP11ObjBase* obj, bool ext);
    CK_RV im_AddKeyPair(CP11ObjBase* pubKey, CP11ObjBase* prvKey);
    // Where a placed object is to be filed: its container's name and its place.
    struct Filing {
        bool filed = false;
        CK_BYTE index = 0;
        const CP11ObjAttr* name = nullptr;
        std::string nameText;
    };
    // Places the object's block in the open change; filing says where it goes.
    CK_RV im_PlaceObj(CP11ObjBase* obj, bool ext, Filing* filing);
    // Files a placed object into its container (made when there is none yet);
    // on failure its block is freed again.
    CK_RV im_FileObj(CP11ObjBase* obj, const Filing& filing);
    // Writes the open change that made objs, with its events.
    CK_RV im_FlushCreated(const std::vector<CP11ObjBase*>& objs);
    // A new object the token did not take leaves the slot's map.
    void im_Unlist(CP11ObjBase* obj, CK_OBJECT_HANDLE handle);
    // Takes a certificate's records out of the bookkeeping objects in the
    // open change; a record object whose block cannot be moved keeps its
    // value. undo keeps what the others held.
    CK_RV im_DropCertRecords(CP11ObjBase* cert, CObjUndo* undo);
    // A bookkeeping object's new value, its block moved in the open change
    // (first: the slot table); undo keeps the old value.
    CK_RV im_SetBookValue(CP11ObjBase* obj, std::vector<CK_BYTE>& value, CK_BBOOL first,
                          CObjUndo* undo);
};
