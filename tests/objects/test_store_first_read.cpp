// The store's first load on a token double whose device lock is open, as a
// bound slot's is: the binding reads the token's index once, and the refresh
// that follows at once trusts that read at the device's change stamp instead
// of reading the index again. What may never come of it: a view that misses
// another user's change (made under the device lock, with the stamp moved),
// whether the change comes after this view's first load or before a later
// view attaches to the mirrors the first one filled.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cbuddy.h"
#include "file_token.h"
#include "slot_doubles.h"
#include "store_test_util.h"

using storetest::Bytes;
using storetest::InitToken;
using storetest::kIndexFile;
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

    // Loads a view as the slot's binding and first refresh do, under the device lock.
    std::unique_ptr<View> Loaded()
    {
        std::unique_ptr<View> v(new View(token, kSlot));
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

}  // namespace
