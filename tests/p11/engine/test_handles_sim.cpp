// Object handles belong to the application: once its object is gone, a
// handle reaches nothing, whatever other processes, a replug of the token or
// ids coming round again do. Two worker processes play two applications.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "engine_templates.h"
#include "engine_worker.h"
#include "share_memory.h"
#include "sign_keys.h"

using enginetest::Hex;
using enginetest::Tmpl;
using enginetest::Worker;

namespace {

// Commands of the workers, on top of the common ones:
//   slotof SERIAL            the slot of that token, waiting for it: rv slot
//   open SLOT                a read/write session, logged in as the user: rv session
//   data S LABEL             a public token data object: rv handle
//   pair S LABEL             an RSA-1024 key pair made by OpenSSL: rv public private
//   find S LABEL             the objects of that label: rv handles...
//   label S H                its CKA_LABEL: rv label
//   setlabel S H LABEL       rv
//   destroy S H              rv
//   signinit S H             C_SignInit with CKM_RSA_PKCS: rv (a started signature is ended)
//   nextid SLOT ID           the public id the slot's store hands out next is ID, as
//                            when the ids have gone round their range: rv
bool HandleCommands(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE h = 0;
    std::string label;
    if (cmd == "slotof") {
        std::string serial;
        words >> serial;
        for (int i = 0; i < 1500; ++i) {
            CK_SLOT_ID ids[16];
            CK_ULONG count = 16;
            if (_C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK) {
                for (CK_ULONG k = 0; k < count; ++k) {
                    CK_TOKEN_INFO info;
                    if (_C_GetTokenInfo(ids[k], &info) == CKR_OK &&
                        enginetest::Field(info.serialNumber, 16) == serial) {
                        answer = "0 " + std::to_string(ids[k]);
                        return true;
                    }
                }
            }
            usleep(20000);
        }
        answer = "e0";
    } else if (cmd == "open") {
        CK_SLOT_ID slot = 0;
        words >> slot;
        CK_RV rv = _C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        CK_BYTE pin[] = "12345678";
        if (rv == CKR_OK)
            rv = _C_Login(s, CKU_USER, pin, 8);
        answer = Hex(rv) + " " + std::to_string(s);
    } else if (cmd == "data") {
        words >> s >> label;
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Raw(CKA_LABEL, signtest::B(label))
            .Raw(CKA_VALUE, signtest::B("value of " + label));
        CK_RV rv = _C_CreateObject(s, t.Get(), t.Count(), &h);
        answer = Hex(rv) + " " + std::to_string(h);
    } else if (cmd == "pair") {
        words >> s >> label;
        signtest::Pkey key = signtest::NewRsaKey(1024);
        std::string error;
        signtest::KeyPair pair = signtest::ImportRsaPair(s, key.get(), label, &error);
        answer = (error.empty() ? "0" : "5 " + error) + " " + std::to_string(pair.pub) + " " +
                 std::to_string(pair.prv);
    } else if (cmd == "find") {
        words >> s >> label;
        Tmpl t;
        t.Raw(CKA_LABEL, signtest::B(label));
        CK_RV rv = _C_FindObjectsInit(s, t.Get(), t.Count());
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        if (rv == CKR_OK)
            rv = _C_FindObjects(s, found, 16, &count);
        _C_FindObjectsFinal(s);
        answer = Hex(rv);
        for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
            answer += " " + std::to_string(found[i]);
    } else if (cmd == "label") {
        words >> s >> h;
        char value[64] = {0};
        CK_ATTRIBUTE a = {CKA_LABEL, value, sizeof value - 1};
        CK_RV rv = _C_GetAttributeValue(s, h, &a, 1);
        answer = Hex(rv) + " " + (rv == CKR_OK ? std::string(value, a.ulValueLen) : "");
    } else if (cmd == "setlabel") {
        words >> s >> h >> label;
        CK_ATTRIBUTE a = {CKA_LABEL, &label[0], label.size()};
        answer = Hex(_C_SetAttributeValue(s, h, &a, 1));
    } else if (cmd == "destroy") {
        words >> s >> h;
        answer = Hex(_C_DestroyObject(s, h));
    } else if (cmd == "signinit") {
        words >> s >> h;
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv = _C_SignInit(s, &m, h);
        if (rv == CKR_OK) {
            // Ends the operation: a signature's length query would keep it.
            CK_BYTE data[20] = {0}, sig[256];
            CK_ULONG len = sizeof sig;
            _C_Sign(s, data, sizeof data, sig, &len);
        }
        answer = Hex(rv);
    } else if (cmd == "nextid") {
        CK_SLOT_ID slot = 0;
        uint32_t id = 0;
        words >> slot >> id;
        char name[96];
        snprintf(name, sizeof name, "%s_%lX_%lX", IpcNamePrefix().c_str(),
                 static_cast<unsigned long>(slot), static_cast<unsigned long>(PKI_FILE_INDEX));
        CShareMemory index;
        int rc = index.Open(name);
        if (rc == 0 && index.GetSize() >= kStoreIndexFileSize + kStoreHandleMarksSize &&
            index.Lock() == 0) {
            memcpy(index.GetData() + kStoreIndexFileSize, &id, sizeof id);
            index.Unlock();
            answer = "0";
        } else {
            answer = "5 " + std::to_string(rc);
        }
    } else {
        return false;
    }
    return true;
}

class Handles : public enginetest::SimTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        enginetest::ExtraWorkerCommands() = HandleCommands;
        enginetest::SimTest::SetUp();
    }

    static std::vector<std::string> W(const std::string& line) { return Worker::Words(line); }

    // The worker's slot of the token and a logged-in read/write session there.
    void Attach(Worker& w, const std::string& serial, std::string* slot, std::string* session)
    {
        std::vector<std::string> s = W(w.Ask("slotof " + serial, 40000));
        ASSERT_EQ(s.size(), 2u);
        ASSERT_EQ(s[0], "0") << "no slot for " << serial;
        *slot = s[1];
        std::vector<std::string> o = W(w.Ask("open " + *slot));
        ASSERT_EQ(o.size(), 2u);
        ASSERT_EQ(o[0], "0");
        *session = o[1];
    }

    // Pulls the token and puts it back; every worker sees it go first.
    void Replug(const std::string& serial, std::vector<Worker*> workers)
    {
        ASSERT_EQ(sim->Ctl({"unplug", serial}), 0);
        for (Worker* w : workers) {
            bool gone = false;
            for (int i = 0; i < 1500 && !gone; ++i) {
                gone = W(w->Ask("list 1")) == std::vector<std::string>{"0"};
                if (!gone)
                    usleep(20000);
            }
            ASSERT_TRUE(gone) << "a worker still lists the pulled token";
        }
        ASSERT_EQ(sim->Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
    }

    static CK_OBJECT_HANDLE Id(const std::string& handle)
    {
        return std::stoul(handle) & 0xFFFFFFFF;
    }
};

const char kInvalid[] = "82";  // CKR_OBJECT_HANDLE_INVALID

TEST_P(Handles, AHandleOfADestroyedObjectReachesNothingAfterAReplug)
{
    const std::string serial = Plug(GetParam());
    Worker a, b;
    ASSERT_EQ(a.Ask("init"), "0");
    ASSERT_EQ(b.Ask("init"), "0");
    std::string slotA, sA, slotB, sB;
    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));

    std::vector<std::string> made = W(a.Ask("data " + sA + " first"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    const std::string old = made[1];
    std::vector<std::string> seen = W(b.Ask("find " + sB + " first"));
    ASSERT_EQ(seen.size(), 2u) << "B sees A's object";
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[1]), "0");

    ASSERT_NO_FATAL_FAILURE(Replug(serial, {&a, &b}));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));
    made = W(b.Ask("data " + sB + " second"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    ASSERT_EQ(Id(made[1]), Id(old)) << "the token gave the id again";

    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    EXPECT_EQ(a.Ask("label " + sA + " " + old), std::string(kInvalid) + " ");
    EXPECT_EQ(a.Ask("setlabel " + sA + " " + old + " taken"), kInvalid);
    EXPECT_EQ(a.Ask("destroy " + sA + " " + old), kInvalid);
    // B's object is untouched, and A reaches it by a handle of its own.
    EXPECT_EQ(b.Ask("label " + sB + " " + made[1]), "0 second");
    seen = W(a.Ask("find " + sA + " second"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1], old);
    EXPECT_EQ(a.Ask("label " + sA + " " + seen[1]), "0 second");
}

TEST_P(Handles, AHandleOfADestroyedKeyNeitherSignsNorDeletesTheNextPair)
{
    const std::string serial = Plug(GetParam());
    Worker a, b;
    ASSERT_EQ(a.Ask("init"), "0");
    ASSERT_EQ(b.Ask("init"), "0");
    std::string slotA, sA, slotB, sB;
    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));

    std::vector<std::string> pairA = W(a.Ask("pair " + sA + " keyA", 60000));
    ASSERT_EQ(pairA.size(), 3u);
    ASSERT_EQ(pairA[0], "0");
    ASSERT_EQ(a.Ask("signinit " + sA + " " + pairA[2]), "0");
    std::vector<std::string> seen = W(b.Ask("find " + sB + " keyA"));
    ASSERT_EQ(seen.size(), 3u) << "B sees both keys";
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[1]), "0");
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[2]), "0");

    ASSERT_NO_FATAL_FAILURE(Replug(serial, {&a, &b}));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));
    std::vector<std::string> pairB = W(b.Ask("pair " + sB + " keyB", 60000));
    ASSERT_EQ(pairB.size(), 3u);
    ASSERT_EQ(pairB[0], "0");
    ASSERT_EQ(Id(pairB[1]) + Id(pairB[2]), Id(pairA[1]) + Id(pairA[2]))
        << "the token gave the ids again";

    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    for (const std::string& key : {pairA[1], pairA[2]}) {
        const std::string rv = a.Ask("signinit " + sA + " " + key);
        EXPECT_TRUE(rv == kInvalid || rv == "60") << rv;  // CKR_KEY_HANDLE_INVALID
        EXPECT_EQ(a.Ask("destroy " + sA + " " + key), kInvalid);
    }
    EXPECT_EQ(b.Ask("signinit " + sB + " " + pairB[2]), "0");
    EXPECT_EQ(b.Ask("label " + sB + " " + pairB[1]), "0 keyB");
    EXPECT_EQ(b.Ask("label " + sB + " " + pairB[2]), "0 keyB");
}

// Without a replug: the store hands out the destroyed object's id again once
// the ids have gone round their range (the worker sets the store's mark to it).
TEST_P(Handles, AHandleOfADestroyedObjectReachesNothingOnceTheIdsWentRound)
{
    const std::string serial = Plug(GetParam());
    Worker a, b;
    ASSERT_EQ(a.Ask("init"), "0");
    ASSERT_EQ(b.Ask("init"), "0");
    std::string slotA, sA, slotB, sB;
    ASSERT_NO_FATAL_FAILURE(Attach(a, serial, &slotA, &sA));
    ASSERT_NO_FATAL_FAILURE(Attach(b, serial, &slotB, &sB));

    std::vector<std::string> kept = W(a.Ask("data " + sA + " kept"));
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(kept[0], "0");
    std::vector<std::string> made = W(a.Ask("data " + sA + " first"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    const std::string old = made[1];
    ASSERT_EQ(a.Ask("label " + sA + " " + old), "0 first");
    std::vector<std::string> seen = W(b.Ask("find " + sB + " first"));
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(b.Ask("destroy " + sB + " " + seen[1]), "0");
    ASSERT_EQ(b.Ask("nextid " + slotB + " " + std::to_string(Id(old))), "0");
    made = W(b.Ask("data " + sB + " second"));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0], "0");
    ASSERT_EQ(Id(made[1]), Id(old)) << "the id came round again";

    EXPECT_EQ(a.Ask("label " + sA + " " + old), std::string(kInvalid) + " ");
    EXPECT_EQ(a.Ask("setlabel " + sA + " " + old + " taken"), kInvalid);
    EXPECT_EQ(a.Ask("destroy " + sA + " " + old), kInvalid);
    EXPECT_EQ(b.Ask("label " + sB + " " + made[1]), "0 second");
    seen = W(a.Ask("find " + sA + " second"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1], old) << "the new object has a handle of its own";
    EXPECT_EQ(a.Ask("label " + sA + " " + seen[1]), "0 second");
    // A handle of an object that lives on keeps working.
    EXPECT_EQ(a.Ask("label " + sA + " " + kept[1]), "0 kept");
}

INSTANTIATE_TEST_SUITE_P(Families, Handles, ::testing::Values("15", "35"));

}  // namespace
