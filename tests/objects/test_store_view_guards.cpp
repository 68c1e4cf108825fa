// The guards of a change made from a view that is not the token's: two
// worlds (the mirrors of two users, here two slots) on one token with its
// device lock and change stamp, as the engine has them. A change starts only
// from a view read at the current stamp with every block of its file read:
// a view that moved refuses it, and so does a block left unread, so that no
// change of one object lands on another that took its place.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "file_token.h"
#include "slot_doubles.h"
#include "store_test_util.h"

using storetest::Bytes;
using storetest::DataObject;
using storetest::InitToken;
using View = storetest::SlotView;

namespace {

const CK_SLOT_ID kMine = 1;
const CK_SLOT_ID kTheirs = 2;

class StoreViewGuards : public storetest::StampedTokenTest<InitToken> {
protected:
    void TearDown() override
    {
        views.clear();
        StampedTokenTest::TearDown();
    }

    // A process of that world, loaded under the device lock as a slot does.
    View& Loaded(CK_SLOT_ID world, bool loggedIn)
    {
        views.emplace_back(new View(token, world));
        View& v = *views.back();
        EXPECT_EQ(Locked([&] { return v.Load(loggedIn); }), CKR_OK);
        return v;
    }

    // What a call does, under the device lock.
    template <typename Call>
    CK_RV Locked(Call call)
    {
        if (token.LockToken() != CKR_OK)
            return CKR_DEVICE_ERROR;
        const CK_RV rv = call();
        token.UnlockToken();
        return rv;
    }

    // A new token object of that view, stored: its handle, 0 when refused.
    CK_OBJECT_HANDLE Stored(View& v, const char* label, bool priv)
    {
        CP11ObjBase* obj = DataObject(Bytes(label, label + strlen(label)), Bytes(8, 'v'), priv);
        if (!v.Listed(obj)) {
            delete obj;
            return 0;
        }
        const CK_OBJECT_HANDLE h = obj->GetHandle();
        if (Locked([&] { return v.store->PutNewObj(obj); }) != CKR_OK) {
            v.Objects().erase(h);
            delete obj;
            return 0;
        }
        return h;
    }

    // Removes the view's object of that handle as the engine does.
    CK_RV Removed(View& v, CK_OBJECT_HANDLE h)
    {
        CP11ObjBase* obj = v.Objects()[h];
        const CK_RV rv = Locked([&] { return v.store->RemoveObj(obj, CK_FALSE); });
        if (rv == CKR_OK) {
            v.Objects().erase(h);
            delete obj;
        }
        return rv;
    }

    // The labels of a view's objects after its refresh.
    std::multiset<std::string> Labels(View& v)
    {
        std::multiset<std::string> labels;
        EXPECT_EQ(Locked([&] { return v.store->CheckUpdate(); }), CKR_OK);
        for (const auto& e : v.Objects()) {
            const CP11ObjAttr* a = e.second->FindAttr(CKA_LABEL);
            if (a)
                labels.insert(std::string(reinterpret_cast<const char*>(a->Value()), a->Length()));
        }
        return labels;
    }

    std::vector<std::unique_ptr<View>> views;
};

// Another world destroys X and stores Y of the same size in X's place: this
// world's removal of X, from its view before that, is refused and leaves Y
// (the refusal when the index moved).
TEST_F(StoreViewGuards, ARemovalFromAViewThatMovedNeverReachesWhatTookItsPlace)
{
    View& theirs = Loaded(kTheirs, false);
    const CK_OBJECT_HANDLE x = Stored(theirs, "x-obj", false);
    ASSERT_NE(x, 0u);
    View& mine = Loaded(kMine, false);
    ASSERT_EQ(Labels(mine), std::multiset<std::string>({"x-obj"}));
    CK_OBJECT_HANDLE mineX = 0;
    for (const auto& e : mine.Objects())
        mineX = e.first;

    ASSERT_EQ(Removed(theirs, x), CKR_OK);
    ASSERT_NE(Stored(theirs, "y-obj", false), 0u);

    EXPECT_EQ(Removed(mine, mineX), CKR_DEVICE_ERROR);
    EXPECT_EQ(Labels(mine), std::multiset<std::string>({"y-obj"}));
    EXPECT_EQ(Labels(theirs), std::multiset<std::string>({"y-obj"}));
    View& fresh = Loaded(kTheirs, false);
    EXPECT_EQ(Labels(fresh), std::multiset<std::string>({"y-obj"}));
}

// A logged-in process whose user's other process took in another world's
// private change without a login (the blocks are unread for the user) makes
// no private change before it read them: refused, then, once its refresh
// read them, made, and nothing of the other world's is lost (the unread
// check before a placement).
TEST_F(StoreViewGuards, APrivateChangeWaitsUntilTheUnreadBlocksAreRead)
{
    View& mine = Loaded(kMine, true);
    View& theirs = Loaded(kTheirs, true);
    ASSERT_NE(Stored(theirs, "theirs", true), 0u);
    // The user's process without a login takes the change in: unread.
    View& looker = Loaded(kMine, false);
    EXPECT_EQ(Labels(looker), std::multiset<std::string>());

    EXPECT_EQ(Stored(mine, "mine", true), 0u) << "placed beside blocks it did not read";
    EXPECT_EQ(Labels(mine), std::multiset<std::string>({"theirs"}));
    EXPECT_NE(Stored(mine, "mine", true), 0u);
    EXPECT_EQ(Labels(theirs), std::multiset<std::string>({"mine", "theirs"}));
}

}  // namespace
