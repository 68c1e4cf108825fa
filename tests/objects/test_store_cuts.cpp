// Every change of the store cut at every exchange with the token, in each way
// an exchange is cut: every object on the token stays wholly old or wholly
// new, no two blocks overlap, the answer tells which state the token holds, a
// fresh store loads the token, and the store that was cut changes it soundly
// afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cbuddy.h"
#include "slot_doubles.h"
#include "file_token.h"
#include "obj_container.h"
#include "obj_data.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "store_test_util.h"

using storetest::Bytes;
using storetest::Cut;
using storetest::DataObject;
using storetest::InChild;
using storetest::InitToken;
using storetest::KeyIn;
using storetest::kIndexFile;
using storetest::kPrvFile;
using storetest::kPubFile;
using storetest::SlotView;
using storetest::WriteTokenHeader;

namespace {

const CK_SLOT_ID kSlot = 1;       // the store that is cut
const CK_SLOT_ID kFreshSlot = 2;  // a store that reads everything from the token anew
const char kOldName[] = "CTN-OLD";
const char kPairName[] = "CTN-PAIR";

typedef std::map<CK_ULONG, Bytes> Files;
typedef std::pair<bool, int> EntryKey;  // public file or not, entry

// The token's files object by object: the header, and the bytes of the block
// of every used entry.
struct TokenState {
    Bytes header;
    std::map<EntryKey, Bytes> blocks;
    bool operator==(const TokenState& o) const { return header == o.header && blocks == o.blocks; }
};

StoreEntry EntryOf(const Files& files, bool pub, int i)
{
    StoreEntry e;
    memcpy(&e, files.at(kIndexFile).data() + (pub ? 114 : 354) + 4 * i, sizeof e);
    return e;
}

// The header's change count, and the header without it.
uint32_t ChangeCount(const Bytes& header)
{
    uint32_t count = 0;
    memcpy(&count, header.data() + offsetof(StoreTokenInfo, changeCount), sizeof count);
    return count;
}

Bytes WithoutCount(Bytes header)
{
    memset(header.data() + offsetof(StoreTokenInfo, changeCount), 0, sizeof(uint32_t));
    return header;
}

TokenState StateOf(const Files& files)
{
    TokenState s;
    const Bytes& index = files.at(kIndexFile);
    s.header.assign(index.begin(), index.begin() + 114);
    for (bool pub : {true, false}) {
        const Bytes& file = files.at(pub ? kPubFile : kPrvFile);
        for (int i = 0; i < (pub ? 60 : 30); ++i) {
            StoreEntry e = EntryOf(files, pub, i);
            if (e.size == 0)
                continue;
            EXPECT_LE(size_t(e.offset) + e.size, file.size()) << "entry " << i;
            if (size_t(e.offset) + e.size <= file.size())
                s.blocks[EntryKey(pub, i)].assign(file.begin() + e.offset,
                                                  file.begin() + e.offset + e.size);
        }
    }
    return s;
}

Bytes BlockOf(const TokenState& s, const EntryKey& k)
{
    auto it = s.blocks.find(k);
    return it == s.blocks.end() ? Bytes() : it->second;
}

std::string Describe(const EntryKey& k)
{
    return std::string(k.first ? "public" : "private") + " entry " + std::to_string(k.second);
}

void ExpectNoOverlap(const Files& files)
{
    for (bool pub : {true, false}) {
        std::map<uint32_t, uint32_t> ranges;  // offset -> end
        for (int i = 0; i < (pub ? 60 : 30); ++i) {
            StoreEntry e = EntryOf(files, pub, i);
            if (e.size == 0)
                continue;
            EXPECT_EQ(ranges.count(e.offset), 0u)
                << Describe(EntryKey(pub, i)) << " shares its offset";
            ranges[e.offset] = uint32_t(e.offset) + e.size;
        }
        uint32_t end = 0;
        for (const auto& r : ranges) {
            EXPECT_GE(r.first, end)
                << (pub ? "public" : "private") << " blocks overlap at " << r.first;
            end = std::max(end, r.second);
        }
    }
}

// Every handle a container of the view lists is an object of the view.
void ExpectContainersListOnlyObjects(SlotView& v)
{
    for (const auto& e : v.Objects()) {
        const CP11Obj_Container* ctn = dynamic_cast<const CP11Obj_Container*>(e.second);
        if (!ctn)
            continue;
        for (int place = RSA_EXCH_PUBKEY_INCTN; place <= RSA_SIGN_CERT_INCTN; ++place) {
            CK_ULONG h = ctn->GetCtnObjID(static_cast<RSAObjIndexInCtn>(place));
            if (h != 0) {
                EXPECT_EQ(v.Objects().count(h), 1u)
                    << "container " << e.first << " lists " << h << " at " << place;
            }
        }
    }
}

// The handles of the token objects of a view.
std::set<CK_OBJECT_HANDLE> HandlesOf(SlotView& v)
{
    std::set<CK_OBJECT_HANDLE> handles;
    for (const auto& e : v.Objects())
        if (e.second && e.second->IsOnToken())
            handles.insert(e.first);
    return handles;
}

// As the engine stores an object: listed first, dropped again when the store refuses it.
CK_RV Add(SlotView& v, CP11ObjBase* obj)
{
    if (!v.Listed(obj)) {
        delete obj;
        return CKR_GENERAL_ERROR;
    }
    const CK_OBJECT_HANDLE h = obj->GetHandle();
    CK_RV rv = v.store->AddObj(obj);
    if (rv != CKR_OK) {
        v.Objects().erase(h);
        delete obj;
    }
    return rv;
}

// As the engine destroys an object: it goes once the store has freed it.
CK_RV Destroy(SlotView& v, CK_OBJECT_HANDLE h)
{
    CP11ObjBase* obj = v.Objects().at(h);
    CK_RV rv = v.store->DestroyObject(obj);
    if (rv == CKR_OK) {
        v.Objects().erase(h);
        delete obj;
    }
    return rv;
}

// As the engine changes an object: the value, the block moved, the flush.
CK_RV SetValue(SlotView& v, CK_OBJECT_HANDLE h, const Bytes& value)
{
    CP11ObjBase* obj = v.Objects().at(h);
    CK_RV rv = obj->SetAttr(CKA_VALUE, value.data(), value.size());
    if (rv == CKR_OK)
        rv = v.store->UpdateObj(obj);
    return rv == CKR_OK ? v.store->FlushDirtyMemToToken() : rv;
}

// As the engine stores a generated pair: both listed first, both dropped
// again when the store refuses them.
CK_RV AddPair(SlotView& v, const char* name)
{
    CP11ObjBase* pub = KeyIn<CP11Obj_RSAPubKey>(name, false);
    CP11ObjBase* prv = KeyIn<CP11Obj_RSAPrvKey>(name, true);
    if (!v.Listed(pub) || !v.Listed(prv)) {
        v.Objects().erase(pub->GetHandle());
        delete pub;
        delete prv;
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = v.store->AddKeyPair(pub, prv);
    if (rv != CKR_OK) {
        v.Objects().erase(pub->GetHandle());
        v.Objects().erase(prv->GetHandle());
        delete pub;
        delete prv;
    }
    return rv;
}

struct Way {
    const char* what;
    Cut cut;
    int times;  // how often the cut exchange is cut, sent again included
};

class StoreCutsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096), 0);
        token.files[kPubFile].resize(0x800);
        token.files[kPrvFile].resize(0x400);
        WriteTokenHeader(token.files[kIndexFile], 0x800, 0x400, 0);
    }
    void TearDown() override
    {
        zr_test::ResetSlotDoubles();
        mgr.Destroy();
    }

    CShareMemory mgr;
    InitToken token;
};

TEST_F(StoreCutsTest, EachObjectStaysWhollyOldOrWhollyNewAndTheAnswerTellsWhich)
{
    // On the token: a data object, a key alone in its container, and a key
    // pair in another container.
    CK_OBJECT_HANDLE hData = 0, hKey = 0, hPairKey = 0;
    {
        SlotView v(token, kSlot);
        ASSERT_EQ(v.Load(), CKR_OK);
        CP11ObjBase* data = DataObject(Bytes{'d'}, Bytes(40, 0x11), false);
        auto* key = KeyIn<CP11Obj_RSAPubKey>(kOldName, false);
        auto* pub = KeyIn<CP11Obj_RSAPubKey>(kPairName, false);
        auto* prv = KeyIn<CP11Obj_RSAPrvKey>(kPairName, true);
        for (CP11ObjBase* obj : std::vector<CP11ObjBase*>{data, key, pub, prv})
            ASSERT_TRUE(v.Listed(obj));
        ASSERT_EQ(v.store->AddObj(data), CKR_OK);
        ASSERT_EQ(v.store->AddObj(key), CKR_OK);
        ASSERT_EQ(v.store->AddKeyPair(pub, prv), CKR_OK);
        hData = data->GetHandle();
        hKey = key->GetHandle();
        hPairKey = prv->GetHandle();
        v.store->FreeMirrors();
    }
    const Files base = token.files;
    const TokenState before = StateOf(base);

    const struct {
        const char* what;
        std::function<CK_RV(SlotView&)> run;
    } operations[] = {
        {"add a data object",
         [](SlotView& v) { return Add(v, DataObject(Bytes{'n'}, Bytes(24, 0x22), false)); }},
        {"update to a larger block",
         [&](SlotView& v) { return SetValue(v, hData, Bytes(90, 0x33)); }},
        {"update to a smaller block",
         [&](SlotView& v) { return SetValue(v, hData, Bytes(5, 0x44)); }},
        {"delete", [&](SlotView& v) { return Destroy(v, hData); }},
        {"add a key filed into a new container",
         [](SlotView& v) { return Add(v, KeyIn<CP11Obj_RSAPrvKey>("CTN-NEW", true)); }},
        {"add a key filed into an existing container",
         [](SlotView& v) { return Add(v, KeyIn<CP11Obj_RSAPrvKey>(kOldName, true)); }},
        {"add a generated key pair into a new container",
         [](SlotView& v) { return AddPair(v, "CTN-GEN"); }},
        {"destroy the last key of a container", [&](SlotView& v) { return Destroy(v, hKey); }},
        {"destroy a key of a container that keeps another",
         [&](SlotView& v) { return Destroy(v, hPairKey); }},
        {"change the header", [](SlotView& v) { return v.store->SetTokenLabel("Cut label"); }},
        {"change the header with a bookkeeping object not yet flushed",
         [](SlotView& v) {
             CP11ObjBase* list = DataObject(Bytes{'3', 'A', 'E', 'B', 'A', 'B', '2', '6', 0},
                                            Bytes(30, 0x66), false);
             if (!v.Listed(list))
                 return CKR_GENERAL_ERROR;
             CK_RV rv = v.store->AddObj_ext(list);
             return rv == CKR_OK ? v.store->SetTokenLabel("Cut label") : rv;
         }},
    };
    const Way ways[] = {
        {"not applied", Cut::kNotApplied, 1},
        {"answer lost", Cut::kAnswerLost, 1},
        {"token gone from here on", Cut::kGone, 1},
        {"not applied, each time it is sent", Cut::kNotApplied, 1 + kStoreSettleTries},
        {"answer lost, each time it is sent", Cut::kAnswerLost, 1 + kStoreSettleTries},
        {"the writing process killed", Cut::kKilled, 1},
    };

    for (const auto& op : operations) {
        SCOPED_TRACE(op.what);
        // Uncut: the new state, and how many exchanges the operation takes.
        int exchanges = 0;
        TokenState after;
        {
            token.files = base;
            SlotView v(token, kSlot);
            ASSERT_EQ(v.Load(), CKR_OK);
            const int from = token.exchanges;
            ASSERT_EQ(op.run(v), CKR_OK);
            exchanges = token.exchanges - from;
            after = StateOf(token.files);
            v.store->FreeMirrors();
        }
        ASSERT_FALSE(after == before) << "the operation changes nothing";

        for (int k = 0; k < exchanges; ++k) {
            for (const Way& way : ways) {
                std::ostringstream trace;
                trace << "exchange " << k << " of " << exchanges << ", " << way.what;
                SCOPED_TRACE(trace.str());
                InitToken t;
                t.files = base;
                auto cutAt = [&](int from) {
                    t.cut = way.cut;
                    t.cutAt = from + k;
                    t.cutTimes = way.times;
                };
                // The store that was cut, or after a kill another process's.
                std::unique_ptr<SlotView> v;
                bool inFlight = false;
                CK_RV rv = CKR_OK;
                if (way.cut == Cut::kKilled) {
                    ASSERT_EQ(InChild(t,
                                      [&] {
                                          SlotView writer(t, kSlot);
                                          if (writer.Load() != CKR_OK)
                                              return 1;
                                          cutAt(t.exchanges);
                                          op.run(writer);
                                          return 2;
                                      }),
                              storetest::kKilledExit);
                    inFlight = true;
                    v.reset(new SlotView(t, kSlot));
                    ASSERT_EQ(v->Load(), CKR_OK);
                } else {
                    v.reset(new SlotView(t, kSlot));
                    ASSERT_EQ(v->Load(), CKR_OK);
                    cutAt(t.exchanges);
                    rv = op.run(*v);
                    t.cut = Cut::kNone;
                    // The change ended with its answer, and where it stands
                    // says the same: committed only when answered CKR_OK, in
                    // doubt only when answered CKR_DEVICE_REMOVED.
                    const CStoreChange::State state = v->store->ChangeState();
                    EXPECT_NE(state, CStoreChange::State::kOpen);
                    EXPECT_NE(state, CStoreChange::State::kNone);
                    EXPECT_EQ(rv == CKR_OK, state == CStoreChange::State::kCommitted);
                    if (state == CStoreChange::State::kInDoubt) {
                        EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
                    }
                    if (rv == CKR_DEVICE_REMOVED) {
                        EXPECT_EQ(way.cut, Cut::kGone) << "in doubt, though the token answers";
                        inFlight = true;
                    }
                    // One spoiled exchange is sent again: it fails no operation.
                    if (way.times == 1 && way.cut != Cut::kGone) {
                        EXPECT_EQ(rv, CKR_OK);
                    }
                }

                const TokenState cut = StateOf(t.files);
                ExpectNoOverlap(t.files);
                if (inFlight) {
                    // Either outcome, object by object: each wholly old or wholly new.
                    EXPECT_TRUE(cut.header == before.header || cut.header == after.header);
                    std::map<EntryKey, Bytes> all = before.blocks;
                    all.insert(after.blocks.begin(), after.blocks.end());
                    all.insert(cut.blocks.begin(), cut.blocks.end());
                    for (const auto& e : all) {
                        const Bytes now = BlockOf(cut, e.first);
                        EXPECT_TRUE(now == BlockOf(before, e.first) ||
                                    now == BlockOf(after, e.first))
                            << Describe(e.first) << " is neither old nor new";
                    }
                } else if (rv == CKR_OK) {
                    EXPECT_TRUE(cut == after) << "answered CKR_OK, the change is not on the token";
                } else {
                    EXPECT_TRUE(cut == before) << "answered 0x" << std::hex << rv
                                               << ", the token holds the change or part of it";
                }

                // A fresh store loads what the token holds.
                std::set<CK_OBJECT_HANDLE> onToken;
                {
                    InitToken copy;
                    copy.files = t.files;
                    SlotView fresh(copy, kFreshSlot);
                    EXPECT_EQ(fresh.Load(), CKR_OK);
                    ExpectContainersListOnlyObjects(fresh);
                    onToken = HandlesOf(fresh);
                    fresh.store->FreeMirrors();
                }

                // The next change goes over what the token holds, whatever the
                // mirrors were left showing, and the view follows the token.
                EXPECT_EQ(v->store->CheckUpdate(), CKR_OK);
                CP11ObjBase* next = DataObject(Bytes{'x'}, Bytes(16, 0x55), false);
                ASSERT_EQ(Add(*v, next), CKR_OK);
                CK_BYTE* block = nullptr;
                CK_ULONG size = 0;
                ASSERT_TRUE(next->GetObjBlock(&block, &size, 0));
                const Bytes nextBlock(block, block + size);
                onToken.insert(next->GetHandle());
                const TokenState later = StateOf(t.files);
                ExpectNoOverlap(t.files);
                // The next change counts itself in the header and leaves the
                // rest of it.
                EXPECT_EQ(ChangeCount(later.header), ChangeCount(cut.header) + 1);
                EXPECT_EQ(WithoutCount(later.header), WithoutCount(cut.header));
                int added = 0;
                for (const auto& e : later.blocks) {
                    if (cut.blocks.count(e.first)) {
                        EXPECT_EQ(e.second, cut.blocks.at(e.first))
                            << Describe(e.first) << " changed by the next change";
                    } else {
                        ++added;
                        EXPECT_EQ(e.second, nextBlock);
                    }
                }
                EXPECT_EQ(added, 1);
                EXPECT_EQ(later.blocks.size(), cut.blocks.size() + 1) << "a block was lost";
                EXPECT_TRUE(Bytes(v->store->IndexMirror().GetData(),
                                  v->store->IndexMirror().GetData() + 474) == t.files[kIndexFile])
                    << "the mirror shows another index than the token";
                EXPECT_EQ(v->store->CheckUpdate(), CKR_OK);
                EXPECT_EQ(HandlesOf(*v), onToken);
                v->store->FreeMirrors();
            }
        }
    }
}

// A pair is one change, answered by both its keys: when the token takes no
// more writes from some write on but still answers reads (so the change can
// be neither finished nor undone), CKR_OK has both keys on the token, a
// refusal neither, and only CKR_DEVICE_REMOVED may leave one without the other.
TEST_F(StoreCutsTest, APairIsAnsweredByBothItsKeys)
{
    const Files base = token.files;
    size_t writes = 0;
    {
        SlotView v(token, kSlot);
        ASSERT_EQ(v.Load(), CKR_OK);
        const size_t from = token.writes.size();
        ASSERT_EQ(AddPair(v, "CTN-GEN"), CKR_OK);
        writes = token.writes.size() - from;
        v.store->FreeMirrors();
    }
    ASSERT_GT(writes, 3u);
    bool halfInDoubt = false;
    for (size_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("writes refused from write " + std::to_string(k) + " of " +
                     std::to_string(writes));
        InitToken t;
        t.files = base;
        CK_RV rv;
        {
            SlotView v(t, kSlot);
            ASSERT_EQ(v.Load(), CKR_OK);
            t.failWriteAt = static_cast<int>(t.writes.size() + k);
            t.failWrites = 1000;
            rv = AddPair(v, "CTN-GEN");
            v.store->FreeMirrors();
        }
        InitToken copy;
        copy.files = t.files;
        SlotView fresh(copy, kFreshSlot);
        ASSERT_EQ(fresh.Load(), CKR_OK);
        ExpectContainersListOnlyObjects(fresh);
        int keys = 0;
        for (const auto& e : fresh.Objects())
            keys += dynamic_cast<const CP11AsymKeyObj*>(e.second) != nullptr;
        if (rv == CKR_OK)
            EXPECT_EQ(keys, 2);
        else if (rv == CKR_DEVICE_REMOVED)
            halfInDoubt = halfInDoubt || keys == 1;
        else
            EXPECT_EQ(keys, 0) << "answered 0x" << std::hex << rv;
        fresh.store->FreeMirrors();
    }
    EXPECT_TRUE(halfInDoubt) << "no write left one key of the pair on the token";
}

}  // namespace
