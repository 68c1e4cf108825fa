// One change of the store's token files, from its beginning to its answer.
//
// A change is made in the mirrors first and reaches the token in one order:
// new data to free space, then the header, then each changed entry in one
// exchange of its own, so that a cut leaves every object wholly old or wholly
// new. When a write fails, the change is settled before it is answered: tried
// again, else read back and finished or undone, and answered by what the
// token then holds.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "cbuddy_format.h"
#include "share_memory.h"

class CTokenBase;

// Tries of token exchanges whose answers were lost, before the store gives up.
const int kStoreSettleTries = 3;

class CStoreChange {
public:
    enum class State {
        kNone,       // no change begun since the store was loaded
        kOpen,       // begun: the token's index at its start is known
        kCommitted,  // the last change is on the token
        kRefused,    // the last change left nothing on the token, nor in the mirrors
        kInDoubt,    // nobody can tell whether the last change is on the token
    };

    // The change works on the store's mirrors and files; indexTaken tells the
    // store that the index mirror was given the token's index, so that it
    // takes in the header and the block lists again.
    CStoreChange(CTokenBase* token, CShareMemory& indexMirror, StoreFile& pub, StoreFile& prv,
                 std::function<void()> indexTaken);

    CStoreChange(const CStoreChange&) = delete;
    CStoreChange& operator=(const CStoreChange&) = delete;

    State GetState() const { return m_State; }
    bool IsOpen() const { return m_State == State::kOpen; }
    // Something of the change is still to be written: an entry or the header.
    bool HasWrites() const { return !m_Entries.empty() || m_bHeader; }

    // Begins a change (the caller holds the index mirror's lock), unless one
    // with writes is open: the token's index is read, and a mirror that does
    // not show it (a writer died halfway) is given what the token holds first.
    [[nodiscard]] CK_RV Begin();
    // The token's index when the open change began; nullptr when none is open.
    // Its blocks stay taken until the change is on the token.
    const unsigned char* Before() const;

    // Places in the mirrors (the caller holds their locks) the entry of a
    // file and, for a used entry, the block's bytes at the entry's offset.
    void Place(bool bPublic, int entry, const StoreEntry& e, const CK_BYTE* block);
    // The header in the index mirror is part of the change.
    void MarkHeader() { m_bHeader = true; }
    void ClearHeader() { m_bHeader = false; }
    bool HasHeader() const { return m_bHeader; }
    // How many of the change's first entries are the objects it was made for:
    // a change cut halfway answers by them.
    void AnswerBy(size_t entries) { m_AnswerEntries = entries; }

    // Writes the change in order, settles it after a failed write and ends
    // it; the answer tells what the token holds. The device's change stamp
    // moves before the first write and the header's change count goes up
    // with the first index write, so that every process of every user
    // learns that its view may be old.
    [[nodiscard]] CK_RV Write();
    // An operation that fails before its write leaves nothing of its change
    // behind, in the mirrors or in the store's lists: returns rv.
    CK_RV Refuse(CK_RV rv);
    // A change refused before anything of it was placed.
    void RefuseUnplaced()
    {
        if (!HasWrites())
            im_Close(State::kRefused);
    }
    // Forgets the change without writing or undoing anything (the store
    // drops its mirrors).
    void Forget();

    // The whole index file as the token holds it, asked a few times.
    [[nodiscard]] CK_RV ReadTokenIndex(std::vector<unsigned char>* index);
    // The mirrors take the token's index (the caller holds the index mirror's
    // lock). With unread, every block it lists is unread until a process
    // reads it (CBuddyStore::im_ReadUnread); without, the mirrors hold the
    // blocks already (the change's own, or those before it). Every filled
    // file mirror's lock is had first: without one, nothing is taken
    // (CKR_DEVICE_ERROR).
    [[nodiscard]] CK_RV TakeTokenIndex(const std::vector<unsigned char>& index, bool unread);

    // Objects a container's destruction took, announced once it is on the token.
    std::vector<CK_OBJECT_HANDLE>& DeletedHandles() { return m_DeletedHandles; }

private:
    struct EntryChange {
        bool bPublic;
        int entry;
        bool written;  // on the token since the change began
    };
    // A part of the index file the change wrote: the header or an entry.
    struct Part {
        CK_ULONG offset;
        CK_ULONG size;
    };

    StoreFile& im_File(bool bPublic) { return bPublic ? m_Pub : m_Prv; }
    void im_NoteEntry(bool bPublic, int entry);
    bool im_TableChanged(bool bPublic) const;

    // The writes, in their order: data, header, entries.
    CK_RV im_WritePending();
    CK_RV im_WriteObjectFile(bool bPublic);
    CK_RV im_WriteIndex();
    CK_RV im_WriteEntries(CK_ULONG fileId, const unsigned char* data);

    // After a failed write: tries again, then reads back what the token holds
    // and finishes or undoes the change, so the answer tells the truth.
    CK_RV im_Settle(CK_RV failed);
    std::vector<Part> im_Parts() const;
    // Part of the change reached the token: it is undone, last part first.
    CK_RV im_Undo(const std::vector<Part>& parts, const std::vector<unsigned char>& token);
    // Neither finished nor undone: answered by the objects the change was for.
    CK_RV im_AnswerHalfway(const std::vector<Part>& parts, const std::vector<unsigned char>& token,
                           CK_RV failed);
    // Ends the change in that state, the mirrors as the token holds them
    // (index given) or as they were before the change (nullptr).
    void im_End(State state, const std::vector<unsigned char>* tokenIndex);
    // Ends the change in that state, the mirrors left as they are.
    void im_Close(State state);

    CTokenBase* m_pToken;  // not owned
    CShareMemory& m_Index;
    StoreFile& m_Pub;
    StoreFile& m_Prv;
    std::function<void()> m_IndexTaken;

    State m_State = State::kNone;
    std::vector<unsigned char> m_Before;  // the token's index when the open change began
    std::vector<EntryChange> m_Entries;   // entries changed, first change first
    bool m_bHeader = false;               // the header still to be written
    bool m_bCounted = false;              // the header's change count was raised for this change
    bool m_bCountToWrite = false;         // and is still to be written
    size_t m_AnswerEntries = 1;
    std::vector<CK_OBJECT_HANDLE> m_DeletedHandles;
};
