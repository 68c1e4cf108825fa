// The store's objects on a token double: keys and certificates filed into
// their containers, objects and containers destroyed, the slot's objects built
// from the blocks and kept in step with another process's changes, and token
// initialisation from the store's side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "slot_doubles.h"
#include "file_token.h"
#include "monitor_linux.h"
#include "obj_aes.h"
#include "obj_cert.h"
#include "obj_container.h"
#include "obj_data.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "product_profile.h"
#include "store_test_util.h"
#include "zr_build_settings.h"
#include "zr_pkcs11_vendor.h"

using storetest::Bytes;
using storetest::DataObject;
using storetest::FileToken;
using storetest::HeaderStore;
using storetest::InChild;
using storetest::InitToken;
using storetest::KeyIn;
using storetest::kIndexFile;
using storetest::TokenObject;
using storetest::WriteTokenHeader;
using View = storetest::SlotView;

namespace {

// Tests the store's objects on a token double (InitToken) that every view of a test shares. Keys,
// certificates and data objects are added through a SlotView's store and filed into containers.
// They are destroyed alone or with their container, rebuilt from the token's blocks by other views
// or another process, and survive refused changes. The tests read the token's index file directly:
// a header, then sixty public entries of four bytes from offset 114, then thirty private ones from
// offset 354, 474 bytes in all. Views made by FromToken free the store's mirrors first, so they
// see only what reached the token, and token initialisation is tested both through InitToken and
// through LowLevelPKIInitToken.
const CK_SLOT_ID kSlot = 1;
const char kName[] = "CTN-ONE";

// Initialisation parameters of version 1.1 with these file sizes.
AUX_INIT_PARAM InitParams(CK_ULONG pubSize, CK_ULONG prvSize, CK_BYTE oemCheckMode)
{
    AUX_INIT_PARAM params;
    memset(&params, 0, sizeof params);
    params.versionHigh = 1;
    params.versionLow = 1;
    params.oemCheckMode = oemCheckMode;
    params.pubFileSize = pubSize;
    params.prvFileSize = prvSize;
    return params;
}

// Collects the parameters of the sent slot events that have the given code, in the order they were
// sent; the fixture clears the event list before each test.
std::vector<CK_ULONG> EventsOf(CK_ULONG code)
{
    std::vector<CK_ULONG> params;
    for (const auto& e : zr_test::SentSlotEvents())
        if (e.event == code)
            params.push_back(e.param);
    return params;
}

class StoreObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slot manager's shared block is created before any view is built and destroyed in
        // TearDown after the slot doubles are reset.
        ASSERT_EQ(CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096), 0);
        // Room for the 800-byte certificate table.
        token.files[0xA002].resize(0x800);
        // The token's header declares a public file of 0x800 bytes and a private file of 0x100
        // bytes. Later tests rely on these sizes, for example a 0x900-byte public object that does
        // not fit.
        WriteTokenHeader(token.files[kIndexFile], 0x800, 0x100, 0);
        zr_test::SentSlotEvents().clear();
    }
    void TearDown() override
    {
        zr_test::ResetSlotDoubles();
        mgr.Destroy();
    }

    // A view of the token: every view of a test shares the one token.
    std::unique_ptr<View> Loaded(bool loggedIn = true)
    {
        std::unique_ptr<View> v(new View(token, kSlot));
        EXPECT_EQ(v->Load(loggedIn), CKR_OK);
        return v;
    }

    // A view that reads everything from the token: the mirrors are freed first.
    std::unique_ptr<View> FromToken(View& v)
    {
        // Frees the mirrors of the view's store, so that the new view's load reads the index and
        // blocks from the token.
        v.store->FreeMirrors();
        return Loaded();
    }

    static void Listed(View& v, CP11ObjBase* obj) { ASSERT_TRUE(v.Listed(obj)); }

    CShareMemory mgr;
    InitToken token;
};

TEST_F(StoreObjectsTest, AKeyPairMakesOneContainer)
{
    std::unique_ptr<View> v = Loaded();
    auto* pub = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    auto* prv = KeyIn<CP11Obj_RSAPrvKey>(kName, true);
    Listed(*v, pub);
    Listed(*v, prv);
    // Adding the pair creates the container kName as well, which takes a public entry of its own.
    ASSERT_EQ(v->store->AddKeyPair(pub, prv), CKR_OK);

    CP11Obj_Container* ctn = v->slot.GetContainer(std::string(kName));
    ASSERT_NE(ctn, nullptr);
    RSAObjIndexInCtn pubAt = ctn->GetCtnObjIndex(pub->GetHandle());
    RSAObjIndexInCtn prvAt = ctn->GetCtnObjIndex(prv->GetHandle());
    EXPECT_TRUE(pubAt == RSA_EXCH_PUBKEY_INCTN || pubAt == RSA_SIGN_PUBKEY_INCTN) << int(pubAt);
    // The private key's place in the container is the one right after its public key's place,
    // whether the pair took the exchange places or the signature places.
    EXPECT_EQ(prvAt, pubAt + 1) << "the pair sits side by side";
    // Creation events are sent for the two keys, public key first; none is counted here for the
    // container.
    EXPECT_EQ(EventsOf(HV_EVENT_OBJ_CREATE),
              (std::vector<CK_ULONG>{pub->GetHandle(), prv->GetHandle()}));
    EXPECT_GT(ctn->GetHandle(), 0u);
    EXPECT_LE(ctn->GetHandle(), 0x8000u) << "a public object";

    // On the token: three entries, the private key in the private table.
    StoreEntry e;
    int pubEntries = 0;
    const Bytes& index = v->token.files[kIndexFile];
    // Counts the used public entries: each entry is four bytes from offset 114, and a non-zero
    // size marks it used. The two expected are the public key and the container.
    for (int i = 0; i < 60; ++i) {
        memcpy(&e, index.data() + 114 + 4 * i, 4);
        pubEntries += e.size != 0;
    }
    // Offset 354 = 114 + 4 * 60 is the first private entry, which must hold the private key.
    memcpy(&e, index.data() + 354, 4);
    EXPECT_EQ(pubEntries, 2);
    EXPECT_NE(e.size, 0);

    // Another view of the token builds the same objects from the blocks.
    std::unique_ptr<View> other = Loaded();
    CP11Obj_Container* seen = other->slot.GetContainer(std::string(kName));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->GetHandle(), ctn->GetHandle());
    EXPECT_EQ(seen->GetCtnObjIndex(pub->GetHandle()), pubAt);
    ASSERT_EQ(other->Objects().count(prv->GetHandle()), 1u);
    EXPECT_NE(dynamic_cast<CP11Obj_RSAPrvKey*>(other->Objects()[prv->GetHandle()]), nullptr);
    EXPECT_TRUE(other->Objects()[prv->GetHandle()]->IsPrivate());

    // Without a user the private key is not built.
    std::unique_ptr<View> anonymous = Loaded(false);
    // Without a user the public key is still built, but the private key is not.
    EXPECT_EQ(anonymous->Objects().count(prv->GetHandle()), 0u);
    EXPECT_EQ(anonymous->Objects().count(pub->GetHandle()), 1u);
}

TEST_F(StoreObjectsTest, KeysWithoutAContainerNameAreRefused)
{
    std::unique_ptr<View> v = Loaded();
    auto* pub = KeyIn<CP11Obj_RSAPubKey>("", false);
    // Clears the container name that KeyIn set, so the key names no container at all.
    ASSERT_EQ(pub->SetAttr(CKA_CONTAINER_NAME, nullptr, 0), CKR_OK);
    Listed(*v, pub);
    Bytes before = v->token.files[kIndexFile];
    EXPECT_NE(v->store->AddObj(pub), CKR_OK);
    // A refused key leaves the token's index byte for byte as it was and gets no path.
    EXPECT_EQ(v->token.files[kIndexFile], before);
    EXPECT_EQ(pub->GetPath(), nullptr);
}

// Certificates by identifier: the container name and a digit name the place;
// any other identifier (a client's own) files at the exchange place; none at
// all is refused before anything is stored.
TEST_F(StoreObjectsTest, CertificatesAreFiledByTheirIdentifier)
{
    struct Case {
        std::string id;
        CK_RV rv;
        CK_ULONG index;
    } cases[] = {
        {std::string(kName) + "1", CKR_OK, RSA_EXCH_CERT_INCTN},
        {std::string(kName) + "2", CKR_OK, RSA_SIGN_CERT_INCTN},
        {"\x0a\x15", CKR_OK, RSA_EXCH_CERT_INCTN},
        {"", CKR_TEMPLATE_INCONSISTENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::unique_ptr<View> v = Loaded();
        auto* cert = TokenObject(new CP11Obj_Cert(kSlot), false);
        Bytes certValue(64, 0x30);
        ASSERT_EQ(cert->SetAttr(CKA_VALUE, certValue.data(), certValue.size()), CKR_OK);
        ASSERT_EQ(cert->SetAttr(CKA_ID, c.id.data(), c.id.size()), CKR_OK);
        // sizeof kName counts the terminating NUL, so the attribute is eight bytes long.
        ASSERT_EQ(cert->SetAttr(CKA_CONTAINER_NAME, kName, sizeof kName), CKR_OK);
        Listed(*v, cert);
        Bytes before = v->token.files[kIndexFile];
        ASSERT_EQ(v->store->AddObj_ext(cert), c.rv);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(cert->GetPath(), nullptr);
            EXPECT_EQ(v->token.files[kIndexFile], before);
            continue;
        }
        CP11Obj_Container* ctn = v->slot.GetContainer(std::string(kName));
        ASSERT_NE(ctn, nullptr);
        EXPECT_EQ(ctn->GetCtnObjID(c.index), cert->GetHandle());
        // AddObj_ext leaves the certificate unwritten, so the test flushes it by handle as a
        // caller would.
        ASSERT_EQ(v->store->FlushDirtyMemToToken_ext(cert->GetHandle()), CKR_OK);
    }
}

TEST_F(StoreObjectsTest, DestroyingTheOnlyKeyDropsTheContainer)
{
    std::unique_ptr<View> v = Loaded();
    auto* pub = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    Listed(*v, pub);
    ASSERT_EQ(v->store->AddObj(pub), CKR_OK);
    CP11Obj_Container* ctn = v->slot.GetContainer(std::string(kName));
    ASSERT_NE(ctn, nullptr);
    CK_OBJECT_HANDLE ctnHandle = ctn->GetHandle();
    // The free public bytes are measured before the destroy; afterwards they must grow by exactly
    // the key's block and the container's block.
    CK_ULONG freeBefore = v->store->FreeBytes(true);
    CK_ULONG pubSize = static_cast<CBuddyPath*>(pub->GetPath())->GetSize();
    CK_ULONG ctnSize = static_cast<CBuddyPath*>(ctn->GetPath())->GetSize();

    // Destroying the container's only key drops the container too, but the key object itself stays
    // in the slot's map.
    ASSERT_EQ(v->store->DestroyObject(pub), CKR_OK);
    EXPECT_EQ(v->Objects().count(ctnHandle), 0u);
    EXPECT_EQ(v->slot.GetContainer(std::string(kName)), nullptr);
    EXPECT_EQ(v->store->FreeBytes(true), freeBefore + pubSize + ctnSize);
    // The caller still owns the key.
    EXPECT_EQ(v->Objects().count(pub->GetHandle()), 1u);
    // The caller takes the key out of the map and deletes it, as the store does not.
    v->Objects().erase(pub->GetHandle());
    delete pub;

    // Not in the slot: refused.
    auto* stray = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    // The stray key gets id 0x55, which nothing in the slot holds, so the destroy answers
    // CKR_OBJECT_HANDLE_INVALID.
    ASSERT_EQ(stray->SetObjId(0x55), CKR_OK);
    EXPECT_EQ(v->store->DestroyObject(stray), CKR_OBJECT_HANDLE_INVALID);
    delete stray;
}

TEST_F(StoreObjectsTest, DestroyContainerTakesItsObjectsAndCertificateRecords)
{
    // Room for the 800-byte certificate table twice: a rewritten block goes
    // beside the old one.
    token.files[0xA002].resize(0x1000);
    WriteTokenHeader(token.files[kIndexFile], 0x1000, 0x100, 0);
    std::unique_ptr<View> v = Loaded();
    // Destroying a container that does not exist succeeds and changes nothing.
    EXPECT_EQ(v->store->DestroyContainer("no such container", ""), CKR_OK);

    auto* pub = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    auto* prv = KeyIn<CP11Obj_RSAPrvKey>(kName, true);
    Listed(*v, pub);
    Listed(*v, prv);
    ASSERT_EQ(v->store->AddKeyPair(pub, prv), CKR_OK);

    // A certificate filed by its identifier: the name and the digit 2.
    auto* cert = TokenObject(new CP11Obj_Cert(kSlot), false);
    Bytes certValue(64, 0x30);
    // The identifier starts with the container name and the digit 2, so the certificate goes to
    // the signature place even with more text after it.
    std::string id = std::string(kName) + "2-sign";
    ASSERT_EQ(cert->SetAttr(CKA_VALUE, certValue.data(), certValue.size()), CKR_OK);
    ASSERT_EQ(cert->SetAttr(CKA_ID, id.data(), id.size()), CKR_OK);
    ASSERT_EQ(cert->SetAttr(CKA_CONTAINER_NAME, kName, sizeof kName), CKR_OK);
    Listed(*v, cert);
    size_t writes = v->token.writes.size();
    ASSERT_EQ(v->store->AddObj_ext(cert), CKR_OK);
    EXPECT_EQ(v->token.writes.size(), writes) << "nothing written before the caller's flush";
    CP11Obj_Container* ctn = v->slot.GetContainer(std::string(kName));
    ASSERT_NE(ctn, nullptr);
    EXPECT_EQ(ctn->GetCtnObjID(RSA_SIGN_CERT_INCTN), cert->GetHandle());
    ASSERT_EQ(v->store->FlushDirtyMemToToken_ext(cert->GetHandle()), CKR_OK);

    // Where the certificate's value lies in the public file.
    CK_ULONG valueAt = 0, valueLen = 0;
    ASSERT_TRUE(cert->GetObjBlock_ext(&valueAt, &valueLen));
    // GetObjBlock_ext gives the value's place inside the certificate's block. Adding the block's
    // offset gives the value's offset in the public file, which is what the two tables below refer
    // to.
    valueAt += static_cast<CBuddyPath*>(cert->GetPath())->GetOffset();
    ASSERT_EQ(valueLen, certValue.size());

    // The two bookkeeping objects list it (and one other certificate).
    Bytes table(800, 0);
    // The table has ten records of 80 bytes. Byte 0 of a record is set to 1, and the value's
    // offset and length are 16-bit numbers at bytes 4 and 6 in host order. Record 3 points at the
    // certificate's value, and record 0 points somewhere else.
    auto putRecord = [&table](size_t r, uint16_t off, uint16_t len) {
        table[r * 80] = 1;
        memcpy(&table[r * 80 + 4], &off, 2);
        memcpy(&table[r * 80 + 6], &len, 2);
    };
    putRecord(0, 0x11, 0x22);
    putRecord(3, static_cast<uint16_t>(valueAt), static_cast<uint16_t>(valueLen));
    Bytes list;
    // Each list record is a 30-byte head filled with 0x7E, with the offset at byte 20, the length
    // at byte 22 and three lengths a, b and c at bytes 24, 26 and 28. The head is followed by a +
    // b + c bytes of 0x42.
    auto addRecord = [&list](uint16_t off, uint16_t len, uint16_t a, uint16_t b, uint16_t c) {
        Bytes head(30, 0x7E);
        memcpy(&head[20], &off, 2);
        memcpy(&head[22], &len, 2);
        memcpy(&head[24], &a, 2);
        memcpy(&head[26], &b, 2);
        memcpy(&head[28], &c, 2);
        list.insert(list.end(), head.begin(), head.end());
        list.insert(list.end(), size_t(a) + b + c, 0x42);
    };
    addRecord(0x11, 0x22, 1, 2, 3);
    const size_t firstRecord = list.size();
    addRecord(static_cast<uint16_t>(valueAt), static_cast<uint16_t>(valueLen), 4, 0, 5);
    addRecord(0x33, 0x44, 0, 0, 0);
    // The expected list after the destroy is the first record (36 bytes), then the third record's
    // 30-byte head with no data after it; the middle record, which points at the certificate, is
    // gone.
    Bytes expectedList(list.begin(), list.begin() + firstRecord);
    expectedList.insert(expectedList.end(), list.end() - 30, list.end());

    const Bytes label25 = {'3', 'A', 'E', 'B', 'A', 'B', '2', '5', 0};
    const Bytes label26 = {'3', 'A', 'E', 'B', 'A', 'B', '2', '6', 0};
    // The two data objects labelled label25 and label26 hold the table and the list; the store
    // must edit them when the container goes.
    CP11Obj_Data* slots = DataObject(label25, table, false);
    CP11Obj_Data* records = DataObject(label26, list, false);
    Listed(*v, slots);
    Listed(*v, records);
    ASSERT_EQ(v->store->AddObj_ext(slots), CKR_OK);
    ASSERT_EQ(v->store->AddObj_ext(records), CKR_OK);
    ASSERT_EQ(v->store->FlushDirtyMemToToken(), CKR_OK);
    StoreEntry e59, e58;
    // The two objects are expected in the last two public entries: the table in entry 59 and the
    // list in entry 58.
    memcpy(&e59, v->store->IndexMirror().GetData() + 114 + 4 * 59, 4);
    memcpy(&e58, v->store->IndexMirror().GetData() + 114 + 4 * 58, 4);
    EXPECT_EQ(e59.offset, static_cast<CBuddyPath*>(slots->GetPath())->GetOffset());
    EXPECT_EQ(e58.offset, static_cast<CBuddyPath*>(records->GetPath())->GetOffset());

    const CK_OBJECT_HANDLE handles[] = {pub->GetHandle(), prv->GetHandle(), cert->GetHandle(),
                                        ctn->GetHandle()};

    // A destruction the token never takes announces nothing and leaves every
    // object of the container in the slot once it is refreshed.
    const Bytes indexBefore = v->token.files[kIndexFile];
    zr_test::SentSlotEvents().clear();
    // Every write from the next one on fails; 1000 failures outlast everything the destroy tries
    // to write.
    v->token.failWriteAt = static_cast<int>(v->token.writes.size());
    v->token.failWrites = 1000;
    EXPECT_NE(v->store->DestroyContainer(kName, ""), CKR_OK);
    EXPECT_TRUE(EventsOf(HV_EVENT_OBJ_DELETE).empty());
    EXPECT_EQ(v->token.files[kIndexFile], indexBefore);
    v->token.failWriteAt = -1;
    // The refresh must bring back every object of the container, so the pointers taken earlier are
    // looked up again. at() throws if a handle is missing.
    ASSERT_EQ(v->store->CheckUpdate(), CKR_OK);
    for (CK_OBJECT_HANDLE h : handles)
        EXPECT_EQ(v->Objects().count(h), 1u) << h;
    ctn = v->slot.GetContainer(std::string(kName));
    ASSERT_NE(ctn, nullptr);
    slots = dynamic_cast<CP11Obj_Data*>(v->Objects().at(slots->GetHandle()));
    records = dynamic_cast<CP11Obj_Data*>(v->Objects().at(records->GetHandle()));
    ASSERT_TRUE(slots && records);

    zr_test::SentSlotEvents().clear();
    ASSERT_EQ(v->store->DestroyContainer(kName, ""), CKR_OK);
    for (CK_OBJECT_HANDLE h : handles)
        EXPECT_EQ(v->Objects().count(h), 0u) << h;
    std::vector<CK_ULONG> deleted = EventsOf(HV_EVENT_OBJ_DELETE);
    // The deletion events come private key first, then public key, certificate and finally the
    // container.
    EXPECT_EQ(deleted, (std::vector<CK_ULONG>{handles[1], handles[0], handles[2], handles[3]}))
        << "private key, public key, certificate, then the container";

    const CP11ObjAttr* t = slots->FindAttr(CKA_VALUE);
    ASSERT_EQ(t->Length(), 800u);
    Bytes expectedTable = table;
    // Only the in-use byte of record 3, the record pointing at the destroyed certificate, is
    // cleared; record 0 and all other bytes stay as they were.
    expectedTable[3 * 80] = 0;
    EXPECT_EQ(Bytes(t->Value(), t->Value() + 800), expectedTable);
    const CP11ObjAttr* r = records->FindAttr(CKA_VALUE);
    EXPECT_EQ(Bytes(r->Value(), r->Value() + r->Length()), expectedList);
    // The table's block is rewritten, and its new place must still be recorded in entry 59.
    memcpy(&e59, v->store->IndexMirror().GetData() + 114 + 4 * 59, 4);
    EXPECT_EQ(e59.offset, static_cast<CBuddyPath*>(slots->GetPath())->GetOffset())
        << "the rewritten table keeps its entry";

    // All of it is on the token: a fresh view finds only the bookkeeping objects.
    std::unique_ptr<View> other = Loaded();
    // The two bookkeeping data objects are all that remain on the token.
    EXPECT_EQ(other->Objects().size(), 2u);
}

TEST_F(StoreObjectsTest, BlocksBecomeObjectsOfTheirClass)
{
    std::unique_ptr<View> v = Loaded();
    // An AES key, a double-length DES key (no class of ours) and a data object.
    auto secret = [](CK_KEY_TYPE type) {
        auto* d = TokenObject(new CP11Obj_Data(kSlot), false);
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        EXPECT_EQ(d->SetAttr(CKA_CLASS, &cls, sizeof cls), CKR_OK);
        CK_ATTRIBUTE kt = {CKA_KEY_TYPE, &type, sizeof type};
        EXPECT_EQ(d->AddAttrs(&kt, 1), CKR_OK);
        return d;
    };
    CP11ObjBase* aes = secret(CKK_AES);
    CP11ObjBase* des2 = secret(CKK_DES2);
    CP11ObjBase* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
    for (CP11ObjBase* o : {aes, des2, data}) {
        Listed(*v, o);
        ASSERT_EQ(v->store->AddObj(o), CKR_OK);
    }

    std::unique_ptr<View> other = Loaded();
    CP11ObjMap& objects = other->Objects();
    ASSERT_EQ(objects.count(aes->GetHandle()), 1u);
    EXPECT_NE(dynamic_cast<CAESKeyObj*>(objects[aes->GetHandle()]), nullptr);
    // A DES2 block is stored but, with no class to build it, gives no object in the loading view.
    EXPECT_EQ(objects.count(des2->GetHandle()), 0u) << "no object for an unknown key type";
    ASSERT_EQ(objects.count(data->GetHandle()), 1u);
    EXPECT_NE(dynamic_cast<CP11Obj_Data*>(objects[data->GetHandle()]), nullptr);

    // A slot object of another class under a block's handle gives way to a
    // new object at the next refresh.
    const CK_OBJECT_HANDLE h = data->GetHandle();
    // Replaces the data object in the other view's map with an AES key under the same handle. The
    // map still points at the impostor until the next refresh.
    delete objects[h];
    CAESKeyObj* impostor = TokenObject(new CAESKeyObj(kSlot), false);
    ASSERT_EQ(impostor->SetObjId(h), CKR_OK);
    objects[h] = impostor;
    CP11ObjBase* more = DataObject(Bytes{'y'}, Bytes{4}, false);
    Listed(*v, more);
    ASSERT_EQ(v->store->AddObj(more), CKR_OK);
    // Adding an object through the first view changes the token, so the other view's refresh
    // rebuilds the objects and puts a data object back under h.
    ASSERT_EQ(other->store->CheckUpdate(), CKR_OK);
    ASSERT_EQ(objects.count(h), 1u);
    EXPECT_NE(dynamic_cast<CP11Obj_Data*>(objects[h]), nullptr);
    EXPECT_EQ(objects.count(more->GetHandle()), 1u);
}

TEST_F(StoreObjectsTest, AnotherProcesssKeyAppearsAtTheNextCheck)
{
    std::unique_ptr<View> mine = Loaded();
    CK_OBJECT_HANDLE added = 0;
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    // The child process loads its own view of the shared token and adds a private key. Its exit
    // codes 1, 2 and 3 tell which step failed, and the key's handle comes back through the pipe.
    ASSERT_EQ(InChild(token,
                      [&] {
                          std::unique_ptr<View> v = Loaded();
                          auto* prv = KeyIn<CP11Obj_RSAPrvKey>(kName, true);
                          if (!v->slot._AddObjToList(prv))
                              return 1;
                          if (v->store->AddObj(prv) != CKR_OK)
                              return 2;
                          CK_OBJECT_HANDLE h = prv->GetHandle();
                          return write(pipeFd[1], &h, sizeof h) == sizeof h ? 0 : 3;
                      }),
              0);
    ASSERT_EQ(read(pipeFd[0], &added, sizeof added), static_cast<ssize_t>(sizeof added));
    close(pipeFd[0]);
    close(pipeFd[1]);
    // On this token the first private object gets handle 0x8001, just above the public handles,
    // which stay at or below 0x8000.
    EXPECT_EQ(added, 0x8001u);

    // Before its refresh, this process's view does not see the child's key.
    EXPECT_EQ(mine->Objects().count(added), 0u);
    ASSERT_EQ(mine->store->CheckUpdate(), CKR_OK);
    ASSERT_EQ(mine->Objects().count(added), 1u);
    EXPECT_NE(dynamic_cast<CP11Obj_RSAPrvKey*>(mine->Objects()[added]), nullptr);
    CP11Obj_Container* ctn = mine->slot.GetContainer(std::string(kName));
    ASSERT_NE(ctn, nullptr);
    EXPECT_NE(ctn->GetCtnObjIndex(added), 0);

    // Logged out: the private objects stay until a refresh with a user.
    mine->store->OnLogout();
    // The slot double's state is marked logged out as well, so the refresh runs without a user;
    // the private key already built still stays in the map.
    zr_test::StateOf(&mine->slot).userLoggedIn = false;
    ASSERT_EQ(mine->store->CheckUpdate(), CKR_OK);
    EXPECT_EQ(mine->Objects().count(added), 1u);
}

TEST_F(StoreObjectsTest, InitialisationFromTheStore)
{
    std::unique_ptr<View> v = Loaded();
    CP11ObjBase* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
    Listed(*v, data);
    ASSERT_EQ(v->store->AddObj(data), CKR_OK);

    // A parameter record of version 1.0 is refused before the token is touched.
    AUX_INIT_PARAM params;
    memset(&params, 0, sizeof params);
    params.versionHigh = 1;
    params.versionLow = 0;
    size_t writes = v->token.writes.size();
    // Both a record of version 1.0 and a null record are refused before any write, as the
    // unchanged write count shows.
    EXPECT_EQ(v->store->LowLevelPKIInitToken(&params), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(v->store->LowLevelPKIInitToken(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(v->token.writes.size(), writes);

    const char so[] = "87654321";
    ASSERT_EQ(v->store->InitToken(reinterpret_cast<const CK_BYTE*>(so), 8,
                                  reinterpret_cast<const CK_UTF8CHAR*>("New label")),
              CKR_OK);
    // InitToken verifies the SO PIN once and reloads the default user PIN from the build settings.
    EXPECT_EQ(v->token.verified, (std::vector<CK_USER_TYPE>{CKU_SO}));
    EXPECT_EQ(v->token.reloadedPin, Bytes(std::begin(zr_settings::kDefaultUserPin),
                                          std::end(zr_settings::kDefaultUserPin)));
    const Bytes& index = v->token.files[kIndexFile];
    uint32_t flags;
    // The header's flags sit at offset 74. After initialisation only 0x80000 (the standard
    // CKF_USER_PIN_TO_BE_CHANGED) is set.
    memcpy(&flags, index.data() + 74, 4);
    EXPECT_EQ(flags, 0x80000u);
    // The label sits at offset 10 and is padded with spaces to 32 bytes: 9 characters plus 23
    // spaces.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(index.data() + 10), 32),
              "New label" + std::string(23, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(index.data()), 4), "VIVO");
    // All 90 entries from offset 114 are zero: 60 public and 30 private entries of 4 bytes, 360
    // bytes in all. So the data object added above is no longer on the token.
    EXPECT_EQ(Bytes(index.begin() + 114, index.end()), Bytes(360, 0));
    const CK_OBJECT_HANDLE dataHandle = data->GetHandle();
    ASSERT_EQ(v->store->CheckUpdate(), CKR_OK);
    EXPECT_EQ(v->Objects().count(dataHandle), 0u) << "the objects are gone";
    // With every entry cleared, the whole 0x800-byte public file is free.
    EXPECT_EQ(v->store->FreeBytes(true), 0x800u);

    // A token without a store is not initialised, and no PIN is sent.
    InitToken blank;
    // This view is never loaded; the blank token has no store on it, so InitToken is refused with
    // CKR_TOKEN_NOT_RECOGNIZED without sending any PIN.
    View b(blank, kSlot);
    b.token.verified.clear();
    EXPECT_EQ(b.store->InitToken(reinterpret_cast<const CK_BYTE*>(so), 8,
                                 reinterpret_cast<const CK_UTF8CHAR*>("x")),
              CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_TRUE(b.token.verified.empty());
}

TEST_F(StoreObjectsTest, LowLevelInitialisationRemakesTheMirrors)
{
    std::unique_ptr<View> v = Loaded();
    CP11ObjBase* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
    Listed(*v, data);
    ASSERT_EQ(v->store->AddObj(data), CKR_OK);

    AUX_INIT_PARAM params = InitParams(0x400, 0x200, 0);

    // The token's OEM identifier against the product's, by check mode.
    const uint8_t* ours = GetProductProfile().oemId;
    struct Case {
        uint8_t mode;
        int differingByte;  // -1: all equal
        CK_RV expected;
    } cases[] = {
        {0, 0, CKR_ARGUMENTS_BAD},
        {0, 3, CKR_ARGUMENTS_BAD},
        {1, 2, CKR_ARGUMENTS_BAD},
        {1, 0, CKR_OK},
        {2, 1, CKR_ARGUMENTS_BAD},
        {2, 3, CKR_OK},
        {3, 0, CKR_OK},
        {9, -1, CKR_OK},
    };
    for (const Case& c : cases) {
        memcpy(v->token.oem, ours, 4);
        if (c.differingByte >= 0)
            v->token.oem[c.differingByte] ^= 0xFF;
        params.oemCheckMode = c.mode;
        int formats = v->token.formats;
        EXPECT_EQ(v->store->LowLevelPKIInitToken(&params), c.expected)
            << int(c.mode) << " " << c.differingByte;
        // The token is formatted once for each accepted case and never for a refused one.
        EXPECT_EQ(v->token.formats, formats + (c.expected == CKR_OK ? 1 : 0));
    }

    // After the last accepted format the mirrors are rebuilt for the new 0x400/0x200 sizes. The
    // whole public file is free and no public blocks are listed.
    HeaderStore& s = *v->store;
    EXPECT_EQ(s.PubMirror().GetSize(), 0x400u) << "made for the new size";
    EXPECT_EQ(s.PrvMirror().GetSize(), 0x200u);
    EXPECT_EQ(s.IndexMirror().GetSize(), kStoreIndexMirrorSize);
    EXPECT_EQ(s.FreeBytes(true), 0x400u);
    EXPECT_TRUE(s.GetObjBlockList(PKI_FILE_PUB_STORAGE).empty());
    // Initialisation logs the slot off at least once.
    EXPECT_GE(zr_test::StateOf(&v->slot).logoffs, 1);
    CK_TOKEN_INFO info;
    ASSERT_EQ(s.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulTotalPublicMemory, 0x400u);
    const CK_OBJECT_HANDLE dataHandle = data->GetHandle();
    ASSERT_EQ(s.CheckUpdate(), CKR_OK);
    EXPECT_EQ(v->Objects().count(dataHandle), 0u);
}

// Reads public entry i from an index image: four bytes at 114 + 4 * i.
StoreEntry PubEntry(const unsigned char* index, size_t i)
{
    StoreEntry e;
    memcpy(&e, index + 114 + 4 * i, sizeof e);
    return e;
}

// Counts the public entries with a non-zero size among the sixty.
int UsedPubEntries(const unsigned char* index)
{
    int used = 0;
    for (size_t i = 0; i < 60; ++i)
        used += PubEntry(index, i).size != 0;
    return used;
}

const char kSoPin[] = "87654321";

TEST_F(StoreObjectsTest, AFailedInitialisationWriteKeepsTheObjects)
{
    std::unique_ptr<View> v = Loaded();
    CP11ObjBase* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
    Listed(*v, data);
    ASSERT_EQ(v->store->AddObj(data), CKR_OK);
    const CK_OBJECT_HANDLE kept = data->GetHandle();
    HeaderStore& s = *v->store;
    // The first 474 bytes of the index mirror are the header and all ninety entries.
    const Bytes indexBefore(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474);
    const Bytes pubBefore(s.PubMirror().GetData(),
                          s.PubMirror().GetData() + s.PubMirror().GetSize());

    // The next write fails, so InitToken returns CKR_DEVICE_ERROR before the user PIN is reloaded.
    v->token.failWriteAt = static_cast<int>(v->token.writes.size());
    EXPECT_EQ(s.InitToken(reinterpret_cast<const CK_BYTE*>(kSoPin), 8,
                          reinterpret_cast<const CK_UTF8CHAR*>("New label")),
              CKR_DEVICE_ERROR);
    EXPECT_TRUE(v->token.reloadedPin.empty());
    // Neither the index mirror nor the public mirror may keep any part of the initialisation that
    // never reached the token.
    EXPECT_EQ(Bytes(s.IndexMirror().GetData(), s.IndexMirror().GetData() + 474), indexBefore)
        << "the mirror changed although the token did not";
    EXPECT_EQ(Bytes(s.PubMirror().GetData(), s.PubMirror().GetData() + s.PubMirror().GetSize()),
              pubBefore);

    // The next change goes out with the old object still listed.
    v->token.failWriteAt = -1;
    CP11ObjBase* more = DataObject(Bytes{'y'}, Bytes{4}, false);
    Listed(*v, more);
    // This add is written to the token from the kept mirrors, so a view built from the token sees
    // the old object and the new one.
    ASSERT_EQ(s.AddObj(more), CKR_OK);
    const CK_OBJECT_HANDLE added = more->GetHandle();
    std::unique_ptr<View> other = FromToken(*v);
    EXPECT_EQ(other->Objects().count(kept), 1u);
    EXPECT_EQ(other->Objects().count(added), 1u);
}

TEST_F(StoreObjectsTest, LowLevelInitialisationReadsTheNewHeaderBack)
{
    const struct {
        const char* what;
        bool loaded;
    } cases[] = {{"blank token", false}, {"initialised token", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The blank token is used only in the unloaded case; the loaded case works on the
        // fixture's token.
        InitToken blank;
        std::unique_ptr<View> v;
        if (c.loaded)
            v = Loaded();
        else
            v.reset(new View(blank, kSlot));
        // The token double does not return the new header to the store, so the store has to read
        // it back from the token.
        v->token.headerToCaller = false;
        AUX_INIT_PARAM params = InitParams(0x400, 0x200, 3);
        ASSERT_EQ(v->store->LowLevelPKIInitToken(&params), CKR_OK);

        CK_TOKEN_INFO info;
        ASSERT_EQ(v->store->GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(info.ulTotalPublicMemory, 0x400u);
        EXPECT_EQ(info.ulTotalPrivateMemory, 0x200u);
        EXPECT_EQ(v->store->PubMirror().GetSize(), 0x400u);

        // The next header change keeps what the format wrote.
        ASSERT_EQ(v->store->SetTokenLabel("After"), CKR_OK);
        FileToken& t = v->token;
        // In the index file the public file size sits at offset 86, the private size at 90, a
        // 16-character serial number at 58 and the label at 10.
        EXPECT_EQ(t.U32(kIndexFile, 86), 0x400u);
        EXPECT_EQ(t.U32(kIndexFile, 90), 0x200u);
        EXPECT_EQ(t.Text(kIndexFile, 58, 16), "0102030405060708");
        EXPECT_EQ(t.Text(kIndexFile, 0, 4), "VIVO");
        EXPECT_EQ(t.Text(kIndexFile, 10, 6), std::string("After") + '\0');

        // And the store takes objects.
        CP11ObjBase* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
        Listed(*v, data);
        EXPECT_EQ(v->store->AddObj(data), CKR_OK);
        // Frees the mirrors so that the next case starts without them.
        v->store->FreeMirrors();
    }
}

TEST_F(StoreObjectsTest, ANewHeaderThatCannotBeReadDropsTheOldView)
{
    // The store forgets the old token rather than write its header over the new one.
    std::unique_ptr<View> v = Loaded();
    v->token.headerToCaller = false;
    // The next read fails, so the store cannot read back the header of the token it has just
    // formatted.
    v->token.failReadAt = v->token.reads;
    AUX_INIT_PARAM params = InitParams(0x400, 0x200, 3);
    EXPECT_EQ(v->store->LowLevelPKIInitToken(&params), CKR_DEVICE_ERROR);
    EXPECT_FALSE(v->store->IsReady());
    const Bytes formatted = v->token.files[kIndexFile];
    EXPECT_NE(v->store->SetTokenLabel("Stale"), CKR_OK);
    CP11ObjBase* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
    Listed(*v, data);
    EXPECT_NE(v->store->AddObj(data), CKR_OK);
    // The refused label change and add write nothing over the new token's index.
    EXPECT_EQ(v->token.files[kIndexFile], formatted);
    // The next refresh loads the new token.
    ASSERT_EQ(v->store->CheckUpdate(), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(v->store->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulTotalPublicMemory, 0x400u);
}

TEST_F(StoreObjectsTest, InitialisationRefusesFileSizesNoMirrorHolds)
{
    std::unique_ptr<View> v = Loaded();
    // The slot's room for the public and private files is what is left after the 474-byte index.
    // The second case is one byte over: (room - 0x100 + 1) + 0x100 = room + 1.
    const CK_ULONG room = shm_layout::kMaxSlotData - 474;
    const struct {
        CK_ULONG pub;
        CK_ULONG prv;
        CK_RV expected;
    } cases[] = {
        {0x8000, 0x8000, CKR_ARGUMENTS_BAD},
        {room - 0x100 + 1, 0x100, CKR_ARGUMENTS_BAD},
        {0x10000, 0x100, CKR_ARGUMENTS_BAD},
        {0x100, 0x10000, CKR_ARGUMENTS_BAD},
        {0x4000, 0x2000, CKR_OK},
    };
    for (const auto& c : cases) {
        AUX_INIT_PARAM params = InitParams(c.pub, c.prv, 3);
        const auto before = v->token.files;
        const int formats = v->token.formats;
        EXPECT_EQ(v->store->LowLevelPKIInitToken(&params), c.expected)
            << std::hex << c.pub << " " << c.prv;
        if (c.expected != CKR_OK) {
            EXPECT_EQ(v->token.formats, formats) << "the token was formatted";
            // For a refused case, the token is neither formatted nor changed in any of its files.
            EXPECT_EQ(v->token.files, before);
        } else {
            EXPECT_EQ(v->store->PubMirror().GetSize(), c.pub);
        }
    }
}

TEST_F(StoreObjectsTest, AFailedAddLeavesNoContainerBehind)
{
    std::unique_ptr<View> v = Loaded();
    HeaderStore& s = *v->store;
    // Junk blocks on the token take all public entries but one.
    const CK_BYTE junk = 0xEE;
    std::vector<CK_ULONG> junkAt;
    // Fifty-nine one-byte public blocks take all public entries but one. The offset of each is
    // kept so that one can be deleted later.
    for (int i = 0; i < 59; ++i) {
        CK_ULONG off = 0;
        ASSERT_EQ(s.AddObjBlock(CK_TRUE, &junk, 1, &off), CKR_OK);
        junkAt.push_back(off);
    }
    ASSERT_EQ(s.FlushDirtyMemToToken(), CKR_OK);
    // A key of a new container: no entry for both.
    auto* lonely = KeyIn<CP11Obj_RSAPubKey>("CTN-NEW", false);
    Listed(*v, lonely);
    const size_t objects = v->Objects().size();
    // A key of a new container needs two entries, one for the key and one for the container. With
    // one left the add fails with CKR_DEVICE_MEMORY, and neither the container nor any object
    // stays behind.
    EXPECT_EQ(s.AddObj(lonely), CKR_DEVICE_MEMORY);
    EXPECT_EQ(v->slot.GetContainer(std::string("CTN-NEW")), nullptr);
    EXPECT_EQ(v->Objects().size(), objects);
    EXPECT_EQ(UsedPubEntries(s.IndexMirror().GetData()), 59);
    EXPECT_EQ(lonely->GetPath(), nullptr);

    // A key of an existing container: no entry for the key.
    ASSERT_EQ(s.DeleteObjBlock(CK_TRUE, junkAt.back()), CKR_OK);
    auto* first = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    Listed(*v, first);
    ASSERT_EQ(s.AddObj(first), CKR_OK);
    CP11Obj_Container* ctn = v->slot.GetContainer(std::string(kName));
    ASSERT_NE(ctn, nullptr);
    ASSERT_EQ(UsedPubEntries(s.IndexMirror().GetData()), 60);
    // The container's block, keyed by its 16-bit offset in the public file, is kept so the failed
    // add below can be shown not to change it.
    const Bytes ctnBlock = s.GetObjBlockList(PKI_FILE_PUB_STORAGE)[static_cast<uint16_t>(
        static_cast<CBuddyPath*>(ctn->GetPath())->GetOffset())];
    auto* second = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    CK_BBOOL no = CK_FALSE;
    // With CKA_ENCRYPT false the key goes to the signature place, a place the container still has
    // free.
    ASSERT_EQ(second->SetAttr(CKA_ENCRYPT, &no, 1), CKR_OK);  // the signature place
    Listed(*v, second);
    EXPECT_EQ(s.AddObj(second), CKR_DEVICE_MEMORY);
    EXPECT_EQ(ctn->GetCtnObjIndex(second->GetHandle()), RSA_INVALID_OBJ_INDEX_INCTN)
        << "the container lists a key that was never stored";
    // The signature place stays empty, and the container's block on the token is the same as
    // before.
    EXPECT_EQ(ctn->GetCtnObjID(RSA_SIGN_PUBKEY_INCTN), 0u);
    EXPECT_EQ(s.GetObjBlockList(PKI_FILE_PUB_STORAGE)[static_cast<uint16_t>(
                  static_cast<CBuddyPath*>(ctn->GetPath())->GetOffset())],
              ctnBlock);
}

// A change that began (the token's index was read) and was refused before it
// placed anything ends refused, not open: the next change starts from the
// token anew, and the refused one holds no blocks of the token's index.
TEST_F(StoreObjectsTest, AChangeRefusedWithNothingPlacedEndsRefused)
{
    struct Case {
        const char* name;
        bool priv;
        size_t valueLen;  // more than the file holds
    };
    const Case cases[] = {
        {"public object larger than its file", false, 0x900},
        {"private object larger than its file", true, 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<View> v = Loaded();
        HeaderStore& s = *v->store;
        CP11Obj_Data* big = DataObject(Bytes{'b'}, Bytes(c.valueLen, 0x5A), c.priv);
        Listed(*v, big);
        const Bytes index(s.IndexMirror().GetData(),
                          s.IndexMirror().GetData() + kStoreIndexFileSize);
        EXPECT_EQ(s.AddObj(big), CKR_DEVICE_MEMORY);
        EXPECT_EQ(s.ChangeState(), CStoreChange::State::kRefused);
        // The refused change leaves the index mirror as it was, over the whole index file's size.
        EXPECT_EQ(Bytes(s.IndexMirror().GetData(), s.IndexMirror().GetData() + kStoreIndexFileSize),
                  index);
        EXPECT_EQ(big->GetPath(), nullptr);

        // The next change is a change of its own, and reaches the token.
        CP11Obj_Data* small = DataObject(Bytes{'s'}, Bytes{1, 2}, c.priv);
        Listed(*v, small);
        ASSERT_EQ(s.AddObj(small), CKR_OK);
        EXPECT_EQ(s.ChangeState(), CStoreChange::State::kCommitted);
        std::unique_ptr<View> other = FromToken(*v);
        EXPECT_EQ(other->Objects().count(small->GetHandle()), 1u);
        EXPECT_EQ(other->Objects().count(big->GetHandle()), 0u);
    }
}

TEST_F(StoreObjectsTest, AnUpdateWithoutRoomKeepsTheObject)
{
    std::unique_ptr<View> v = Loaded();
    CP11Obj_Data* data = DataObject(Bytes{'x'}, Bytes{1, 2, 3}, false);
    Listed(*v, data);
    ASSERT_EQ(v->store->AddObj(data), CKR_OK);
    const CK_ULONG offset = static_cast<CBuddyPath*>(data->GetPath())->GetOffset();
    // A 0x800-byte value cannot fit beside the other blocks in the 0x800-byte public file.
    Bytes huge(0x800, 0x42);
    ASSERT_EQ(data->SetAttr(CKA_VALUE, huge.data(), huge.size()), CKR_OK);
    EXPECT_EQ(v->store->UpdateObj(data), CKR_DEVICE_MEMORY);
    // The failed update leaves the object at its old block.
    EXPECT_EQ(static_cast<CBuddyPath*>(data->GetPath())->GetOffset(), offset);
    ASSERT_EQ(v->store->FlushDirtyMemToToken(), CKR_OK);

    std::unique_ptr<View> other = FromToken(*v);
    ASSERT_EQ(other->Objects().count(data->GetHandle()), 1u) << "the object is gone from the token";
    const CP11ObjAttr* value = other->Objects()[data->GetHandle()]->FindAttr(CKA_VALUE);
    ASSERT_NE(value, nullptr);
    // The token keeps the old three-byte value, not the value set on the object in memory.
    EXPECT_EQ(Bytes(value->Value(), value->Value() + value->Length()), (Bytes{1, 2, 3}));
}

// A block cut off in the middle of an attribute is set aside: every other
// object loads, the block stays on the token, its id is never given to a new
// object, and objects are still created and destroyed around it.
TEST_F(StoreObjectsTest, AMalformedBlockIsSetAsideAndTheRestLoads)
{
    std::unique_ptr<View> v = Loaded();
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_ULONG cutOffset = 0;
    for (CK_BYTE i = 0; i < 3; ++i) {
        CP11ObjBase* data = DataObject(Bytes{'d', i}, Bytes(8, i), false);
        Listed(*v, data);
        ASSERT_EQ(v->store->AddObj(data), CKR_OK);
        handles.push_back(data->GetHandle());
        // Blocks are added in order, so after the loop cutOffset is the offset of the last object,
        // the one with the highest id.
        cutOffset = static_cast<CBuddyPath*>(data->GetPath())->GetOffset();
    }
    // The block of the highest id, the one a new object would take next,
    // loses its last byte.
    int cutEntry = -1;
    for (int i = 0; i < 60; ++i)
        if (PubEntry(token.files[kIndexFile].data(), i).offset == cutOffset)
            cutEntry = i;
    ASSERT_GE(cutEntry, 0);
    StoreEntry e = PubEntry(token.files[kIndexFile].data(), cutEntry);
    // Shrinks the entry's size by one in the token's index file itself, so the block ends one byte
    // short of its last attribute. The mirrors are untouched, and FromToken below frees them so
    // the next load reads this index.
    --e.size;
    memcpy(token.files[kIndexFile].data() + 114 + 4 * cutEntry, &e, sizeof e);
    const Bytes cutBlock(token.files[0xA002].begin() + e.offset,
                         token.files[0xA002].begin() + e.offset + e.size);

    std::unique_ptr<View> other = FromToken(*v);  // its refresh answers CKR_OK
    EXPECT_EQ(other->Objects().count(handles[0]), 1u);
    EXPECT_EQ(other->Objects().count(handles[1]), 1u);
    EXPECT_EQ(other->Objects().count(handles[2]), 0u) << "a malformed block made an object";

    CP11ObjBase* added = DataObject(Bytes{'n'}, Bytes{9}, false);
    Listed(*other, added);
    // A new object must not take the set-aside block's id, even though that id is the highest one
    // in the store.
    EXPECT_NE(added->GetHandle(), handles[2]) << "the set-aside block's id given out";
    ASSERT_EQ(other->store->AddObj(added), CKR_OK);
    CP11ObjBase* gone = other->Objects()[handles[0]];
    ASSERT_EQ(other->store->DestroyObject(gone), CKR_OK);
    other->Objects().erase(handles[0]);
    delete gone;

    // On the token: both changes, and the set-aside block as it was.
    std::unique_ptr<View> after = FromToken(*other);
    EXPECT_EQ(after->Objects().count(handles[0]), 0u);
    EXPECT_EQ(after->Objects().count(handles[1]), 1u);
    EXPECT_EQ(after->Objects().count(added->GetHandle()), 1u);
    EXPECT_EQ(after->Objects().count(handles[2]), 0u);
    // After the add and the destroy, the set-aside block's entry and bytes on the token are
    // exactly what they were after the cut.
    StoreEntry kept = PubEntry(token.files[kIndexFile].data(), cutEntry);
    EXPECT_EQ(kept.offset, e.offset);
    EXPECT_EQ(kept.size, e.size);
    EXPECT_EQ(Bytes(token.files[0xA002].begin() + e.offset,
                    token.files[0xA002].begin() + e.offset + e.size),
              cutBlock);
    CP11ObjBase* more = DataObject(Bytes{'m'}, Bytes{7}, false);
    Listed(*after, more);
    EXPECT_NE(more->GetHandle(), handles[2]);
    EXPECT_EQ(after->store->AddObj(more), CKR_OK);
}

TEST_F(StoreObjectsTest, AContainerListingItselfOrAnotherContainerIsDestroyedOnce)
{
    std::unique_ptr<View> v = Loaded();
    auto* mine = KeyIn<CP11Obj_RSAPubKey>(kName, false);
    auto* theirs = KeyIn<CP11Obj_RSAPubKey>("CTN-TWO", false);
    Listed(*v, mine);
    Listed(*v, theirs);
    ASSERT_EQ(v->store->AddObj(mine), CKR_OK);
    ASSERT_EQ(v->store->AddObj(theirs), CKR_OK);
    CP11Obj_Container* ctn = v->slot.GetContainer(std::string(kName));
    CP11Obj_Container* two = v->slot.GetContainer(std::string("CTN-TWO"));
    ASSERT_NE(ctn, nullptr);
    ASSERT_NE(two, nullptr);
    const CK_OBJECT_HANDLE hCtn = ctn->GetHandle(), hTwo = two->GetHandle();
    const CK_OBJECT_HANDLE hMine = mine->GetHandle(), hTheirs = theirs->GetHandle();
    // A damaged container: it lists itself, the other container and that one's key.
    ASSERT_EQ(ctn->SetCtnObjID(RSA_EXCH_PRVKEY_INCTN, hCtn), CKR_OK);
    ASSERT_EQ(ctn->SetCtnObjID(RSA_SIGN_PRVKEY_INCTN, hTwo), CKR_OK);
    ASSERT_EQ(ctn->SetCtnObjID(RSA_SIGN_CERT_INCTN, hTheirs), CKR_OK);
    ASSERT_EQ(v->store->UpdateObj(ctn), CKR_OK);
    ASSERT_EQ(v->store->FlushDirtyMemToToken(), CKR_OK);

    // Read from the token, as any process would.
    std::unique_ptr<View> other = FromToken(*v);
    ASSERT_NE(other->slot.GetContainer(std::string(kName)), nullptr);
    // Destroying the damaged container removes it and its own key once. The other container and
    // that container's key are left alone even though it lists them.
    ASSERT_EQ(other->store->DestroyContainer(kName, ""), CKR_OK);
    EXPECT_EQ(other->slot.GetContainer(std::string(kName)), nullptr);
    EXPECT_EQ(other->Objects().count(hCtn), 0u);
    EXPECT_EQ(other->Objects().count(hMine), 0u) << "its own key goes with it";
    EXPECT_EQ(other->Objects().count(hTwo), 1u) << "another container is never destroyed here";
    EXPECT_EQ(other->Objects().count(hTheirs), 1u) << "nor another container's key";

    // The other container and its key are still on the token, and the damaged container is gone
    // from it.
    std::unique_ptr<View> after = FromToken(*other);
    EXPECT_EQ(after->Objects().count(hTwo), 1u);
    EXPECT_EQ(after->Objects().count(hTheirs), 1u);
    EXPECT_EQ(after->Objects().count(hCtn), 0u);
}

}  // namespace
