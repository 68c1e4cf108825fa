// The store's first load on a token double whose device lock is open, as a
// bound slot's is: the binding reads the token's index once, and the refresh
// that follows at once trusts that read at the device's change stamp instead
// of reading the index again. What may never come of it: a view that misses
// another user's change (made under the device lock, with the stamp moved),
// whether the change comes after this view's first load or before a later
// view attaches to the mirrors the first one filled. And the view of another
// world (user or session, with mirrors of its own) reads a change in no more
// exchanges than a new process's first load of the same token.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cbuddy.h"
#include "file_token.h"
#include "obj_data.h"
#include "slot_doubles.h"
#include "store_test_util.h"

using storetest::Bytes;
using storetest::DataObject;
using storetest::InitToken;
using storetest::kIndexFile;
using storetest::kPubFile;
using storetest::WriteTokenHeader;
using View = storetest::SlotView;

namespace {

const CK_SLOT_ID kSlot = 1;
const size_t kLabelAt = 10;
const size_t kChangeCountAt = 107;

// Counts the reads of the index file.
class IndexCountingToken : public InitToken {
public:
    int indexReads = 0;
    CK_RV cmdReadBinary(CK_ULONG fileId, CK_BYTE_PTR buffer, CK_ULONG offset,
                        CK_ULONG size) override
    {
        if (selected == kIndexFile)
            ++indexReads;
        return InitToken::cmdReadBinary(fileId, buffer, offset, size);
    }
};

class StoreFirstRead : public storetest::StampedTokenTest<IndexCountingToken> {
protected:

    // Loads a view as the slot's binding and first refresh do, under the device
    // lock. A view of another slot has mirrors of its own, as a process of
    // another user or session has.
    std::unique_ptr<View> Loaded(CK_SLOT_ID slot = kSlot)
    {
        std::unique_ptr<View> v(new View(token, slot));
        EXPECT_EQ(token.LockToken(), CKR_OK);
        EXPECT_EQ(v->Load(false), CKR_OK);
        token.UnlockToken();
        return v;
    }

    CK_RV Refresh(View& v)
    {
        EXPECT_EQ(token.LockToken(), CKR_OK);
        const CK_RV rv = v.store->CheckUpdate();
        token.UnlockToken();
        return rv;
    }

    // Another user's process (whose mirrors are its own) gives the token a
    // new label, as a store change does: under the device lock, the stamp
    // moved before the write, the header's change count raised.
    void AnotherUserRelabels(const char* label)
    {
        ASSERT_EQ(token.LockToken(), CKR_OK);
        ASSERT_TRUE(token.MarkDeviceChanged());
        Bytes& index = token.files[kIndexFile];
        char padded[32];
        memset(padded, ' ', sizeof padded);
        memcpy(padded, label, strlen(label));
        memcpy(index.data() + kLabelAt, padded, sizeof padded);
        ++index[kChangeCountAt];
        token.UnlockToken();
    }

    // A writer's view (slot 1) of a token whose public file has room, with
    // count public data objects it stored one change each, as a process does
    // under the device lock; their handles in *handles.
    std::unique_ptr<View> WriterOf(int count, std::vector<CK_OBJECT_HANDLE>* handles)
    {
        token.files[kPubFile].resize(0x1000);
        WriteTokenHeader(token.files[kIndexFile], 0x1000, 0x100, 0);
        std::unique_ptr<View> writer = Loaded(1);
        for (int i = 0; i < count; ++i) {
            const std::string value = "value " + std::to_string(i);
            CP11ObjBase* d = DataObject(Bytes{'d', static_cast<CK_BYTE>('a' + i)},
                                        Bytes(value.begin(), value.end()), false);
            EXPECT_TRUE(writer->Listed(d));
            EXPECT_EQ(token.LockToken(), CKR_OK);
            EXPECT_EQ(writer->store->AddObj(d), CKR_OK);
            token.UnlockToken();
            handles->push_back(d->GetHandle());
        }
        return writer;
    }

    // The view changes the value of its object h, under the device lock.
    void ChangeValue(View& v, CK_OBJECT_HANDLE h, const std::string& value)
    {
        CK_ATTRIBUTE a = {CKA_VALUE, const_cast<char*>(value.data()), value.size()};
        ASSERT_EQ(token.LockToken(), CKR_OK);
        EXPECT_EQ(v.store->ChangeObjAttrs(v.Objects()[h], &a, 1), CKR_OK);
        token.UnlockToken();
    }

    static std::string Label(View& v)
    {
        const CK_UTF8CHAR* label = v.store->TokenInfo().label;
        std::string text(reinterpret_cast<const char*>(label), sizeof v.store->TokenInfo().label);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

};

TEST_F(StoreFirstRead, TheFirstLoadReadsTheIndexOnce)
{
    std::unique_ptr<View> v = Loaded();
    EXPECT_EQ(token.indexReads, 1) << "the refresh after the binding read the index again";
    EXPECT_EQ(Label(*v), "My token");
    // An unchanged token is not read again by later refreshes either.
    ASSERT_EQ(Refresh(*v), CKR_OK);
    EXPECT_EQ(token.indexReads, 1);
}

TEST_F(StoreFirstRead, AnotherUsersChangeAfterTheFirstLoadIsRead)
{
    std::unique_ptr<View> v = Loaded();
    AnotherUserRelabels("Relabelled");
    ASSERT_EQ(Refresh(*v), CKR_OK);
    EXPECT_EQ(Label(*v), "Relabelled");
    EXPECT_EQ(token.indexReads, 2);
}

// The later view finds the mirrors filled (by this user's first view) and
// the token changed beside them: it trusts no stamp it did not read the
// index at.
TEST_F(StoreFirstRead, AViewAttachingToFilledMirrorsReadsWhatTheTokenHolds)
{
    std::unique_ptr<View> first = Loaded();
    AnotherUserRelabels("Relabelled");
    std::unique_ptr<View> later = Loaded();
    EXPECT_EQ(Label(*later), "Relabelled");
    EXPECT_EQ(token.indexReads, 2) << "the attaching view reads the index once, at its view check";
    ASSERT_EQ(Refresh(*first), CKR_OK);
    EXPECT_EQ(Label(*first), "Relabelled");
}

std::string ValueOf(View& v, CK_OBJECT_HANDLE h)
{
    auto it = v.Objects().find(h);
    if (it == v.Objects().end())
        return "(none)";
    const CP11ObjAttr* a = it->second->FindAttr(CKA_VALUE);
    return a ? std::string(reinterpret_cast<const char*>(a->Value()), a->Length()) : "(no value)";
}

// The writer changes one object; the long-lived view of another world pays
// for it no more than a process that starts then and reads the token whole.
TEST_F(StoreFirstRead, AnotherWorldsChangeCostsNoMoreThanAFirstLoad)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    std::unique_ptr<View> writer = WriterOf(30, &handles);
    std::unique_ptr<View> reader = Loaded(2);
    ASSERT_EQ(ValueOf(*reader, handles[7]), "value 7");

    const std::string changed = "changed by the writer";
    ChangeValue(*writer, handles[7], changed);

    int from = token.exchanges;
    ASSERT_EQ(Refresh(*reader), CKR_OK);
    const int reread = token.exchanges - from;
    EXPECT_EQ(ValueOf(*reader, handles[7]), changed);
    EXPECT_EQ(ValueOf(*reader, handles[29]), "value 29");

    from = token.exchanges;
    std::unique_ptr<View> fresh = Loaded(3);
    const int first = token.exchanges - from;
    EXPECT_EQ(ValueOf(*fresh, handles[7]), changed);
    RecordProperty("reread_exchanges", reread);
    RecordProperty("first_load_exchanges", first);
    EXPECT_LE(reread, first) << "a re-read after one change costs more than reading the token whole: "
                             << reread << " exchanges against " << first;
}

// A read of the re-read that fails leaves every block it did not read
// unknown: the call fails, and the next one reads them and shows the token's
// values, never the ones the view held before.
TEST_F(StoreFirstRead, AFailedReReadShowsNothingOldAndIsReadAgain)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    std::unique_ptr<View> writer = WriterOf(12, &handles);
    std::unique_ptr<View> reader = Loaded(2);

    const std::string changed = "changed";
    ChangeValue(*writer, handles[11], changed);

    // The index read passes; the first read of the object file fails.
    token.failReadAt = token.reads + 1;
    EXPECT_EQ(Refresh(*reader), CKR_DEVICE_ERROR);
    ASSERT_EQ(Refresh(*reader), CKR_OK);
    EXPECT_EQ(ValueOf(*reader, handles[11]), changed);
    EXPECT_EQ(ValueOf(*reader, handles[0]), "value 0");
}

}  // namespace
