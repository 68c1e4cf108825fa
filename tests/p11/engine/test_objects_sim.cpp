// Objects through the PKCS#11 bodies on simulated tokens of both families:
// creation, search, reading, changing and destruction of data objects in
// sessions, as an application makes them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "cbuddy.h"
#include "engine_worker.h"
#include "obj.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "sim_harness.h"
#include "slot.h"
#include "slot_mgr.h"
#include "zr_pkcs11_vendor.h"

namespace {

using enginetest::B;
using enginetest::SelfSigned;
using enginetest::Tmpl;

typedef std::vector<CK_BYTE> Bytes;
typedef std::vector<CK_OBJECT_HANDLE> Handles;

Tmpl Data(bool token, bool priv, const std::string& label, const std::string& value)
{
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, priv)
        .Raw(CKA_LABEL, B(label))
        .Raw(CKA_VALUE, B(value));
    return t;
}

class Objects : public enginetest::SimSessionTest {
protected:
    CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE h, Tmpl t)
    {
        CK_OBJECT_HANDLE obj = 0;
        EXPECT_EQ(_C_CreateObject(h, t.Get(), t.Count(), &obj), static_cast<CK_RV>(CKR_OK));
        return obj;
    }

    // Every handle the search finds, asked for in steps of three.
    Handles Find(CK_SESSION_HANDLE h, Tmpl t)
    {
        Handles all;
        EXPECT_EQ(_C_FindObjectsInit(h, t.Get(), t.Count()), static_cast<CK_RV>(CKR_OK));
        for (;;) {
            CK_OBJECT_HANDLE got[3];
            CK_ULONG n = 99;
            CK_RV rv = _C_FindObjects(h, got, 3, &n);
            EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK));
            if (rv != CKR_OK || n == 0)
                break;
            EXPECT_LE(n, 3u);
            all.insert(all.end(), got, got + n);
        }
        EXPECT_EQ(_C_FindObjectsFinal(h), static_cast<CK_RV>(CKR_OK));
        return all;
    }

    // An attribute's value, read as applications do: length, then bytes.
    CK_RV Read(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type,
               std::string* value)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        CK_RV rv = _C_GetAttributeValue(h, obj, &a, 1);
        if (rv != CKR_OK)
            return rv;
        std::string v(a.ulValueLen, '\0');
        a.pValue = &v[0];
        rv = _C_GetAttributeValue(h, obj, &a, 1);
        *value = v;
        return rv;
    }

    static bool Has(const Handles& hs, CK_OBJECT_HANDLE h)
    {
        return std::find(hs.begin(), hs.end(), h) != hs.end();
    }

    // An attribute as this process holds it, read from the slot's object
    // without taking in anything from the token or other processes.
    std::string Held(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type)
    {
        CSlot* s = EngineSlot(slot);
        if (!s || s->Lock() != CKR_OK)
            return "no slot";
        CP11ObjBase* o = s->FindObject(s->ObjectIdOf(obj));
        CP11ObjAttr* a = o ? o->FindAttr(type) : nullptr;
        std::string v = a ? std::string(reinterpret_cast<char*>(a->Value()), a->Length()) : "none";
        s->Unlock();
        return v;
    }

    std::string Serial()
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(_C_GetTokenInfo(slot, &info), static_cast<CK_RV>(CKR_OK));
        return enginetest::Field(info.serialNumber, 16);
    }

    // Unplugs the token and plugs it again: the slot then holds what the
    // token holds. A new read/write session replaces rw.
    void Reload()
    {
        const std::string serial = Serial();
        ASSERT_EQ(s_sim->Ctl({"unplug", serial}), 0);
        CK_TOKEN_INFO info;
        for (int i = 0; i < 500 && _C_GetTokenInfo(slot, &info) == CKR_OK; ++i)
            usleep(20000);
        ASSERT_NE(_C_GetTokenInfo(slot, &info), static_cast<CK_RV>(CKR_OK)) << "still there";
        ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", serial}), 0);
        slot = enginetest::WaitForSlot(serial);
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(Open(true, &rw), static_cast<CK_RV>(CKR_OK));
    }

    // Spoils the token's next exchanges; Recover uses up what is left.
    void Spoil(int count)
    {
        ASSERT_EQ(s_sim->Ctl({"fault", Serial(), "bad-status", "--count", std::to_string(count)}),
                  0);
    }
    void Recover()
    {
        CK_BYTE random[8];
        bool asked = false;
        CK_RV rv = CKR_GENERAL_ERROR;
        for (int i = 0; i < 40 && rv != CKR_OK; ++i)
            rv = GenerateRandomOnToken(rw, random, sizeof random, &asked);
        ASSERT_EQ(rv, static_cast<CK_RV>(CKR_OK)) << "the token never answered again";
    }
};

TEST_P(Objects, CreateFindReadChangeAndDestroyDataObjects)
{
    const std::string tag = std::string("t") + GetParam() + "-" + std::to_string(getpid());
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    const CK_OBJECT_HANDLE sess = Create(rw, Data(false, false, tag + "-session", "value one"));
    const CK_OBJECT_HANDLE tok = Create(rw, Data(true, false, tag + "-token", "value two"));
    const CK_OBJECT_HANDLE priv = Create(rw, Data(false, true, tag + "-private", "secret"));
    ASSERT_NE(sess, 0u);
    ASSERT_NE(tok, 0u);
    ASSERT_NE(priv, 0u);

    struct Case {
        const char* name;
        Tmpl tmpl;
        bool session, token, isPrivate;
    };
    Case cases[] = {
        {"empty template", Tmpl(), true, true, true},
        {"data class", Tmpl().ULong(CKA_CLASS, CKO_DATA), true, true, true},
        {"certificate class", Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE), false, false, false},
        {"session label", Tmpl().Raw(CKA_LABEL, B(tag + "-session")), true, false, false},
        {"token flag", Tmpl().Bool(CKA_TOKEN, true).Raw(CKA_LABEL, B(tag + "-token")), false, true,
         false},
        {"label and value", Tmpl().Raw(CKA_LABEL, B(tag + "-token")).Raw(CKA_VALUE, B("value two")),
         false, true, false},
        {"label, other value", Tmpl().Raw(CKA_LABEL, B(tag + "-token")).Raw(CKA_VALUE, B("value")),
         false, false, false},
        {"private flag", Tmpl().Bool(CKA_PRIVATE, true), false, false, true},
    };
    for (Case& c : cases) {
        Handles found = Find(rw, c.tmpl);
        EXPECT_EQ(Has(found, sess), c.session) << c.name;
        EXPECT_EQ(Has(found, tok), c.token) << c.name;
        EXPECT_EQ(Has(found, priv), c.isPrivate) << c.name;
        std::sort(found.begin(), found.end());
        EXPECT_TRUE(std::adjacent_find(found.begin(), found.end()) == found.end())
            << c.name << ": a handle found twice";
    }

    std::string v;
    EXPECT_EQ(Read(rw, tok, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, "value two");
    EXPECT_EQ(Read(rw, sess, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, tag + "-session");

    // Changes: read back, and a token object's from a session opened afterwards.
    Tmpl label;
    label.Raw(CKA_LABEL, B(tag + "-renamed"));
    EXPECT_EQ(_C_SetAttributeValue(rw, tok, label.Get(), label.Count()),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Read(rw, tok, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, tag + "-renamed");
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(Open(false, &ro), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Read(ro, tok, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, tag + "-renamed");
    EXPECT_EQ(Find(ro, Tmpl().Raw(CKA_LABEL, B(tag + "-renamed"))), Handles{tok});
    // A read-only session changes session objects only.
    EXPECT_EQ(_C_SetAttributeValue(ro, tok, label.Get(), label.Count()),
              static_cast<CK_RV>(CKR_SESSION_READ_ONLY));
    EXPECT_EQ(_C_SetAttributeValue(ro, sess, label.Get(), label.Count()),
              static_cast<CK_RV>(CKR_OK));

    // The logout ends the private session object: neither found nor read.
    EXPECT_EQ(_C_Logout(rw), static_cast<CK_RV>(CKR_OK));
    EXPECT_FALSE(Has(Find(rw, Tmpl().Bool(CKA_PRIVATE, true)), priv));
    EXPECT_EQ(Read(rw, priv, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(Read(rw, sess, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK)) << "a public object";
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));

    EXPECT_EQ(_C_DestroyObject(rw, tok), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(_C_DestroyObject(rw, sess), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Read(rw, tok, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(_C_DestroyObject(rw, tok), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    Handles left = Find(rw, Tmpl().ULong(CKA_CLASS, CKO_DATA));
    EXPECT_FALSE(Has(left, tok));
    EXPECT_FALSE(Has(left, sess));
    EXPECT_FALSE(Has(left, priv)) << "the logout ended the private session object";
}

// The other application of the test below, served in a forked worker:
//   open SERIAL          _C_Initialize, then a read/write session on the token
//                        with that serial number, logged in: rv
//   label H TEXT         _C_SetAttributeValue of CKA_LABEL: rv
//   data PRIV TEXT       a token data object labelled TEXT: rv handle
//   destroy H            _C_DestroyObject: rv
bool OtherApplication(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    static CK_SESSION_HANDLE session = 0;
    std::string text;
    CK_OBJECT_HANDLE h = 0;
    char hex[32];
    auto rvText = [&hex](CK_RV rv) {
        snprintf(hex, sizeof hex, "%lX", static_cast<unsigned long>(rv));
        return std::string(hex);
    };
    if (cmd == "open") {
        words >> text;
        CK_RV rv = _C_Initialize(nullptr);
        if (rv == CKR_OK) {
            const CK_SLOT_ID id = enginetest::WaitForSlot(text);
            rv =
                _C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        }
        CK_BYTE pin[] = "12345678";
        answer = rvText(rv == CKR_OK ? _C_Login(session, CKU_USER, pin, 8) : rv);
    } else if (cmd == "label") {
        words >> h >> text;
        Tmpl t;
        t.Raw(CKA_LABEL, B(text));
        answer = rvText(_C_SetAttributeValue(session, h, t.Get(), t.Count()));
    } else if (cmd == "data") {
        int priv = 0;
        words >> priv >> text;
        Tmpl t = Data(true, priv != 0, text, "from elsewhere");
        CK_RV rv = _C_CreateObject(session, t.Get(), t.Count(), &h);
        answer = rvText(rv) + " " + std::to_string(h);
    } else if (cmd == "destroy") {
        words >> h;
        answer = rvText(_C_DestroyObject(session, h));
    } else {
        return false;
    }
    return true;
}

// Reads and searches take a token object from this process's copy while no
// process has changed the store; whatever another process creates, changes
// or destroys, public or private, reaches this process's very next call.
TEST_P(Objects, ChangesOfAnotherProcessReachTheNextCall)
{
#if defined(__SANITIZE_THREAD__)
    // The other application is forked from this threaded process and starts
    // threads of its own, which ThreadSanitizer cannot follow.
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    const std::string tag = std::string("x") + GetParam() + "-" + std::to_string(getpid());
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    enginetest::ExtraWorkerCommands() = OtherApplication;
    enginetest::Worker other;
    ASSERT_EQ(other.Ask("open " + Serial(), 60000), "0");
    for (bool priv : {false, true}) {
        const std::string label = tag + (priv ? "-private" : "-public");
        const CK_OBJECT_HANDLE mine = Create(rw, Data(true, priv, label, "value"));
        ASSERT_NE(mine, 0u);
        std::string v;
        for (int i = 0; i < 2; ++i) {  // the second read finds nothing changed
            EXPECT_EQ(Read(rw, mine, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(v, label);
        }
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label))), Handles{mine});

        ASSERT_EQ(other.Ask("label " + std::to_string(mine) + " " + label + "-renamed"), "0");
        EXPECT_EQ(Read(rw, mine, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OK)) << priv;
        EXPECT_EQ(v, label + "-renamed") << priv;
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label + "-renamed"))), Handles{mine}) << priv;
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label))), Handles{}) << priv;

        std::vector<std::string> made = enginetest::Worker::Words(
            other.Ask("data " + std::string(priv ? "1 " : "0 ") + label + "-made"));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        const CK_OBJECT_HANDLE theirs = std::stoul(made[1]);
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label + "-made"))), Handles{theirs}) << priv;
        EXPECT_EQ(Read(rw, theirs, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK)) << priv;
        EXPECT_EQ(v, "from elsewhere") << priv;

        ASSERT_EQ(other.Ask("destroy " + std::to_string(mine)), "0");
        EXPECT_EQ(Read(rw, mine, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID))
            << priv;
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label + "-renamed"))), Handles{}) << priv;
        ASSERT_EQ(other.Ask("destroy " + std::to_string(theirs)), "0");
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label + "-made"))), Handles{}) << priv;
    }
}

// A handle of a destroyed object stays dead, in this process and in another
// one that still holds it: the next object made takes another handle, and a
// call with the old one reaches nothing.
TEST_P(Objects, AHandleOfADestroyedObjectReachesNoLaterObject)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked application is not followed under ThreadSanitizer";
#endif
    const std::string tag = std::string("h") + GetParam() + "-" + std::to_string(getpid());
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    enginetest::ExtraWorkerCommands() = OtherApplication;
    enginetest::Worker other;
    ASSERT_EQ(other.Ask("open " + Serial(), 60000), "0");
    for (bool priv : {false, true}) {
        SCOPED_TRACE(priv ? "private" : "public");
        const std::string label = tag + (priv ? "-private" : "-public");
        // Here: the newest object destroyed, then one made.
        const CK_OBJECT_HANDLE gone = Create(rw, Data(true, priv, label + "-gone", "value"));
        ASSERT_NE(gone, 0u);
        ASSERT_EQ(_C_DestroyObject(rw, gone), static_cast<CK_RV>(CKR_OK));
        const CK_OBJECT_HANDLE next = Create(rw, Data(true, priv, label + "-next", "value"));
        ASSERT_NE(next, 0u);
        EXPECT_NE(next, gone);

        // Elsewhere: the other application destroys this process's newest
        // object and makes one; this process still holds the old handle.
        const CK_OBJECT_HANDLE held = Create(rw, Data(true, priv, label + "-held", "value"));
        ASSERT_NE(held, 0u);
        ASSERT_EQ(other.Ask("destroy " + std::to_string(held)), "0");
        std::vector<std::string> made = enginetest::Worker::Words(
            other.Ask("data " + std::string(priv ? "1 " : "0 ") + label + "-theirs"));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        const CK_OBJECT_HANDLE theirs = std::stoul(made[1]);
        EXPECT_NE(theirs, held);
        std::string v;
        EXPECT_EQ(Read(rw, held, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
        EXPECT_EQ(_C_DestroyObject(rw, held), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label + "-theirs"))), Handles{theirs});

        // And the other way round: a handle this process destroyed does not
        // reach what the other application makes next.
        ASSERT_EQ(_C_DestroyObject(rw, next), static_cast<CK_RV>(CKR_OK));
        made = enginetest::Worker::Words(
            other.Ask("data " + std::string(priv ? "1 " : "0 ") + label + "-later"));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        EXPECT_NE(std::stoul(made[1]), next);
        EXPECT_NE(std::stoul(made[1]), held);
        for (CK_OBJECT_HANDLE h : {theirs, static_cast<CK_OBJECT_HANDLE>(std::stoul(made[1]))})
            EXPECT_EQ(_C_DestroyObject(rw, h), static_cast<CK_RV>(CKR_OK));
    }
}

// The bookkeeping data objects go to the token before their creation is
// answered, as every other token object does; one the token refuses is not
// answered as created and is not there after a re-plug.
TEST_P(Objects, BookkeepingObjectsAreOnTheTokenWhenAnswered)
{
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    const std::string label(std::string("3AEBAB26", 9) + "-" + std::to_string(getpid()));
    const CK_OBJECT_HANDLE kept = Create(rw, Data(true, false, label, "records"));
    ASSERT_NE(kept, 0u);

    ASSERT_NO_FATAL_FAILURE(Spoil(20));
    Tmpl refused = Data(true, false, label + "-refused", "more records");
    CK_OBJECT_HANDLE h = 0;
    EXPECT_NE(_C_CreateObject(rw, refused.Get(), refused.Count(), &h), static_cast<CK_RV>(CKR_OK));
    ASSERT_NO_FATAL_FAILURE(Recover());

    ASSERT_NO_FATAL_FAILURE(Reload());
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(label))).size(), 1u);
    EXPECT_TRUE(Find(rw, Tmpl().Raw(CKA_LABEL, B(label + "-refused"))).empty());
}

// Five matches in steps of three, and one destroyed after the search began.
TEST_P(Objects, SearchKeepsItsPlaceAndSkipsObjectsDestroyedMeanwhile)
{
    const std::string tag = std::string("s") + GetParam() + "-" + std::to_string(getpid());
    Handles made;
    for (int i = 0; i < 6; ++i)
        made.push_back(Create(rw, Data(false, false, tag, std::to_string(i))));
    Tmpl t;
    t.Raw(CKA_LABEL, B(tag));
    ASSERT_EQ(_C_FindObjectsInit(rw, t.Get(), t.Count()), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(_C_DestroyObject(rw, made[2]), static_cast<CK_RV>(CKR_OK));
    CK_OBJECT_HANDLE got[3];
    CK_ULONG n = 0;
    Handles all;
    for (CK_ULONG expected : {3u, 2u, 0u}) {
        ASSERT_EQ(_C_FindObjects(rw, got, 3, &n), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(n, expected);
        all.insert(all.end(), got, got + n);
    }
    made.erase(made.begin() + 2);
    std::sort(all.begin(), all.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(all, made);
    EXPECT_EQ(_C_FindObjects(rw, nullptr, 0, nullptr), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(_C_FindObjects(rw, got, 1, nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(_C_FindObjectsFinal(rw), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(_C_FindObjects(rw, got, 3, &n), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
}

// A session's objects go with it; another session's stay.
TEST_P(Objects, SessionObjectsEndWithTheirSession)
{
    const std::string tag = std::string("c") + GetParam() + "-" + std::to_string(getpid());
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(Open(true, &other), static_cast<CK_RV>(CKR_OK));
    const CK_OBJECT_HANDLE mine = Create(rw, Data(false, false, tag, "kept"));
    const CK_OBJECT_HANDLE its = Create(other, Data(false, false, tag, "dropped"));
    std::string v;
    EXPECT_EQ(Read(rw, its, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(_C_CloseSession(other), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Read(rw, its, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(tag))), Handles{mine});
    EXPECT_EQ(Read(rw, mine, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, "kept");
    EXPECT_EQ(_C_FindObjectsInit(other, nullptr, 0),
              static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
}

// An SO session neither reads nor changes attributes: it is answered as an
// invalid session, and the object is left as it was.
TEST_P(Objects, SoSessionsReachNoAttributes)
{
    if (std::string(GetParam()) == "35")
        GTEST_SKIP() << "the display token has no SO login";
    const std::string tag = std::string("so") + GetParam() + "-" + std::to_string(getpid());
    const CK_OBJECT_HANDLE obj = Create(rw, Data(true, false, tag, "before"));
    CK_BYTE soPin[] = "87654321";
    ASSERT_EQ(_C_Login(rw, CKU_SO, soPin, 8), static_cast<CK_RV>(CKR_OK));
    std::string v;
    EXPECT_EQ(Read(rw, obj, CKA_VALUE, &v), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    CK_ATTRIBUTE change = {CKA_VALUE, const_cast<char*>("after"), 5};
    EXPECT_EQ(_C_SetAttributeValue(rw, obj, &change, 1),
              static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    ASSERT_EQ(_C_Logout(rw), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(Read(rw, obj, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, "before");
    EXPECT_EQ(_C_DestroyObject(rw, obj), static_cast<CK_RV>(CKR_OK));
}

// What an attribute change may touch: a certificate only its identifiers, an
// unmodifiable object nothing.
TEST_P(Objects, AttributeChangesRefusedByTheObjectsRules)
{
    Tmpl cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, false)
        .Raw(CKA_LABEL, B("cert"))
        .Raw(CKA_VALUE, SelfSigned());
    const CK_OBJECT_HANDLE c = Create(rw, cert);
    Tmpl fixed = Data(false, false, "fixed", "v");
    fixed.Bool(CKA_MODIFIABLE, false);
    const CK_OBJECT_HANDLE f = Create(rw, fixed);
    ASSERT_NE(c, 0u);
    ASSERT_NE(f, 0u);

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE obj;
        Tmpl change;
        CK_RV rv;
        CK_ATTRIBUTE_TYPE readBack;
        const char* value;  // what the attribute holds afterwards
    };
    Case cases[] = {
        {"certificate label", c, Tmpl().Raw(CKA_LABEL, B("new")), CKR_ATTRIBUTE_READ_ONLY,
         CKA_LABEL, "cert"},
        {"certificate id", c, Tmpl().Raw(CKA_ID, B("id-9")), CKR_OK, CKA_ID, "id-9"},
        {"unmodifiable label", f, Tmpl().Raw(CKA_LABEL, B("new")), CKR_ATTRIBUTE_READ_ONLY,
         CKA_LABEL, "fixed"},
        {"unknown object", 0x7FFFFFF0, Tmpl().Raw(CKA_LABEL, B("new")), CKR_OBJECT_HANDLE_INVALID,
         0, nullptr},
    };
    for (Case& k : cases) {
        EXPECT_EQ(_C_SetAttributeValue(rw, k.obj, k.change.Get(), k.change.Count()), k.rv)
            << k.name;
        if (!k.value)
            continue;
        std::string v;
        EXPECT_EQ(Read(rw, k.obj, k.readBack, &v), static_cast<CK_RV>(CKR_OK)) << k.name;
        EXPECT_EQ(v, k.value) << k.name;
    }
}

// A refused change leaves the object as it was, in this process and on the
// token, whichever entry of the template is refused and why.
TEST_P(Objects, RefusedChangesLeaveTheObjectAsItWas)
{
    const std::string tag = std::string("r") + GetParam() + "-" + std::to_string(getpid());
    const CK_OBJECT_HANDLE obj = Create(rw, Data(true, false, tag, "old value"));
    ASSERT_NE(obj, 0u);

    Bytes huge(10 << 20, 'H');
    Bytes half(40000, 'h');
    CK_BYTE small[16] = {0};
    CK_ULONG cat = 1;
    const CK_ULONG beyond32 = sizeof(CK_ULONG) > 4 ? static_cast<CK_ULONG>(~0u) + 5 : ~0UL;
    Bytes newLabel = B(tag + "-new");
    CK_ATTRIBUTE label = {CKA_LABEL, newLabel.data(), static_cast<CK_ULONG>(newLabel.size())};
    CK_BYTE eight[8] = {0};
    CK_BYTE yes = CK_TRUE, no = CK_FALSE;
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
    };
    const Case cases[] = {
        {"10 MiB value",
         {label, {CKA_VALUE, huge.data(), static_cast<CK_ULONG>(huge.size())}},
         CKR_DEVICE_MEMORY},
        {"length beyond 32 bits", {label, {CKA_VALUE, small, beyond32}}, CKR_DEVICE_MEMORY},
        {"two values too long together",
         {{CKA_LABEL, half.data(), static_cast<CK_ULONG>(half.size())},
          {CKA_VALUE, half.data(), static_cast<CK_ULONG>(half.size())}},
         CKR_DEVICE_MEMORY},
        {"8-byte CKA_PRIVATE", {label, {CKA_PRIVATE, eight, 8}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"made private", {label, {CKA_PRIVATE, &yes, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"taken off the token", {label, {CKA_TOKEN, &no, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"read-only among good ones",
         {label, {CKA_CERTIFICATE_CATEGORY, &cat, sizeof cat}, {CKA_VALUE, small, 4}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"second entry not on the object",
         {label, {CKA_MODULUS, small, 4}},
         CKR_TEMPLATE_INCOMPLETE},
    };
    for (const Case& c : cases) {
        std::vector<CK_ATTRIBUTE> tmpl = c.tmpl;
        EXPECT_EQ(_C_SetAttributeValue(rw, obj, tmpl.data(), tmpl.size()), c.rv) << c.name;
        std::string v;
        EXPECT_EQ(Read(rw, obj, CKA_LABEL, &v), static_cast<CK_RV>(CKR_OK)) << c.name;
        EXPECT_EQ(v, tag) << c.name;
        EXPECT_EQ(Read(rw, obj, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK)) << c.name;
        EXPECT_EQ(v, "old value") << c.name;
        EXPECT_EQ(Read(rw, obj, CKA_PRIVATE, &v), static_cast<CK_RV>(CKR_OK)) << c.name;
        EXPECT_EQ(v, std::string(1, '\0')) << c.name;
        EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(tag))), Handles{obj}) << c.name;
    }

    // The token holds the object as it was, and still takes a good change.
    ASSERT_NO_FATAL_FAILURE(Reload());
    Handles found = Find(rw, Tmpl().Raw(CKA_LABEL, B(tag)));
    ASSERT_EQ(found.size(), 1u);
    std::string v;
    EXPECT_EQ(Read(rw, found[0], CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, "old value");
    EXPECT_EQ(_C_SetAttributeValue(rw, found[0], &label, 1), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(_C_DestroyObject(rw, found[0]), static_cast<CK_RV>(CKR_OK));
}

// A change the token does not take (its writes refused) is not kept in this
// process either; the object's place in the store stays right for the next
// change, which the token then holds.
TEST_P(Objects, ChangeTheTokenRefusedIsNotKept)
{
    const std::string tag = std::string("w") + GetParam() + "-" + std::to_string(getpid());
    const CK_OBJECT_HANDLE obj = Create(rw, Data(true, false, tag, "old value"));
    ASSERT_NE(obj, 0u);
    Tmpl change;
    change.Raw(CKA_LABEL, B(tag + "-lost")).Raw(CKA_VALUE, B("a longer new value"));

    ASSERT_NO_FATAL_FAILURE(Spoil(10));
    const CK_RV rv = _C_SetAttributeValue(rw, obj, change.Get(), change.Count());
    EXPECT_NE(rv, static_cast<CK_RV>(CKR_OK));
    // Before anything is taken in from the token again.
    EXPECT_EQ(Held(obj, CKA_LABEL), tag);
    EXPECT_EQ(Held(obj, CKA_VALUE), "old value");
    ASSERT_NO_FATAL_FAILURE(Recover());
    std::string v;
    EXPECT_EQ(Read(rw, obj, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, "old value");
    EXPECT_TRUE(Find(rw, Tmpl().Raw(CKA_LABEL, B(tag + "-lost"))).empty());

    Tmpl next;
    next.Raw(CKA_VALUE, B("taken"));
    EXPECT_EQ(_C_SetAttributeValue(rw, obj, next.Get(), next.Count()), static_cast<CK_RV>(CKR_OK));

    ASSERT_NO_FATAL_FAILURE(Reload());
    Handles found = Find(rw, Tmpl().Raw(CKA_LABEL, B(tag)));
    ASSERT_EQ(found.size(), 1u) << "the token holds the old label";
    EXPECT_EQ(Read(rw, found[0], CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(v, "taken");
    EXPECT_TRUE(Find(rw, Tmpl().Raw(CKA_LABEL, B(tag + "-lost"))).empty());
    EXPECT_EQ(_C_DestroyObject(rw, found[0]), static_cast<CK_RV>(CKR_OK));
}

// Destroying a certificate takes its records out of the two bookkeeping
// objects in the same change. Each command of that change refused in turn (a
// few in a row, so that the retries fail too): a destruction the token did
// not take leaves the certificate and both bookkeeping objects as they were,
// in this process before anything is read again, and on the token.
TEST_P(Objects, CertificateDestructionTheTokenRefusedKeepsItsRecords)
{
    const std::string tag = std::string("c") + GetParam() + "-" + std::to_string(getpid());
    const std::string indexLabel("3AEBAB25", 9);
    const std::string infoLabel("3AEBAB26", 9);
    auto put16 = [](std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    auto dropAll = [&](const std::string& label) {
        for (CK_OBJECT_HANDLE h : Find(rw, Tmpl().Raw(CKA_LABEL, B(label))))
            EXPECT_EQ(_C_DestroyObject(rw, h), static_cast<CK_RV>(CKR_OK));
    };
    const std::string never = "1000000";
    // Asked once: asking takes in what the token holds.
    const std::string serial = Serial();
    int refused = 0;
    bool destroyed = false;
    for (int skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE("commands let through: " + std::to_string(skip));
        Tmpl certTmpl;
        certTmpl.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Raw(CKA_ID, B(tag + "1"))
            .Raw(CKA_LABEL, B(tag))
            .Raw(CKA_VALUE, SelfSigned())
            .Raw(CKA_CONTAINER_NAME, B(tag + std::string(1, '\0')));
        const CK_OBJECT_HANDLE cert = Create(rw, certTmpl);
        ASSERT_NE(cert, 0u);
        // Where the certificate's value lies in the public file: its records say so.
        uint16_t pos = 0, size = 0;
        {
            CSlot* s = EngineSlot(slot);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->Lock(), static_cast<CK_RV>(CKR_OK));
            CP11ObjBase* o = s->FindObject(s->ObjectIdOf(cert));
            CBuddyPath* path = o ? dynamic_cast<CBuddyPath*>(o->GetPath()) : nullptr;
            CK_ULONG off = 0, len = 0;
            const bool placed = path && o->GetObjBlock_ext(&off, &len);
            if (placed) {
                pos = static_cast<uint16_t>(off + path->GetOffset());
                size = static_cast<uint16_t>(len);
            }
            s->Unlock();
            ASSERT_TRUE(placed);
        }
        // The index: ten records, the certificate's the third. The
        // information: another record, then the certificate's.
        std::string index(10 * 80, '\0');
        for (size_t r = 0; r < 10; ++r) {
            index[r * 80] = static_cast<char>(r + 1);
            put16(index, r * 80 + 4, static_cast<uint16_t>(r == 2 ? pos : pos + 100 + r));
            put16(index, r * 80 + 6, size);
        }
        std::string info(2 * 33, '\x5A');
        for (size_t r = 0; r < 2; ++r) {
            put16(info, r * 33 + 20, static_cast<uint16_t>(r == 1 ? pos : pos + 1));
            put16(info, r * 33 + 22, size);
            for (size_t part = 0; part < 3; ++part)
                put16(info, r * 33 + 24 + 2 * part, 1);
        }
        const CK_OBJECT_HANDLE hIndex = Create(rw, Data(true, false, indexLabel, index));
        const CK_OBJECT_HANDLE hInfo = Create(rw, Data(true, false, infoLabel, info));
        ASSERT_NE(hIndex, 0u);
        ASSERT_NE(hInfo, 0u);

        ASSERT_EQ(s_sim->Ctl({"fault", serial, "bad-status", "--skip", std::to_string(skip),
                              "--count", "4"}),
                  0);
        const CK_RV rv = _C_DestroyObject(rw, cert);
        ASSERT_EQ(s_sim->Ctl({"fault", serial, "bad-status", "--skip", never}), 0);
        if (rv == CKR_OK) {
            // A record whose object could not be written stays.
            std::string dropped = index;
            std::fill(dropped.begin() + 2 * 80, dropped.begin() + 3 * 80, '\0');
            const std::string heldIndex = Held(hIndex, CKA_VALUE);
            const std::string heldInfo = Held(hInfo, CKA_VALUE);
            EXPECT_TRUE(heldIndex == index || heldIndex == dropped);
            EXPECT_TRUE(heldInfo == info || heldInfo == info.substr(0, 33));
            destroyed = destroyed || (heldIndex == dropped && heldInfo == info.substr(0, 33));
        } else if (rv != CKR_DEVICE_REMOVED) {
            // Refused, not in doubt.
            ++refused;
            EXPECT_EQ(Held(cert, CKA_LABEL), tag);
            EXPECT_EQ(Held(hIndex, CKA_VALUE), index);
            EXPECT_EQ(Held(hInfo, CKA_VALUE), info);
            ASSERT_NO_FATAL_FAILURE(Recover());
            std::string v;
            EXPECT_EQ(Read(rw, hIndex, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(v, index);
            EXPECT_EQ(Read(rw, hInfo, CKA_VALUE, &v), static_cast<CK_RV>(CKR_OK));
            EXPECT_EQ(v, info);
            EXPECT_EQ(Find(rw, Tmpl().Raw(CKA_LABEL, B(tag))), Handles{cert});
        } else {
            ASSERT_NO_FATAL_FAILURE(Recover());
        }
        dropAll(tag);
        dropAll(indexLabel);
        dropAll(infoLabel);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_GT(refused, 0);
}

// Containers are found only by a search that names their class.
TEST_P(Objects, ContainersOnlyWhenTheirClassIsAsked)
{
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    CSlot* s = EngineSlot(slot);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Lock(), static_cast<CK_RV>(CKR_OK));
    CP11Obj_Container* made = nullptr;
    const std::string name = std::string("ctn") + GetParam() + std::to_string(getpid() % 1000);
    if (!s->GetContainer(name)) {
        EXPECT_EQ(s->CreateContainer(name, &made), static_cast<CK_RV>(CKR_OK));
    }
    s->Unlock();
    Handles containers = Find(rw, Tmpl().ULong(CKA_CLASS, CKO_CONTAINER));
    EXPECT_FALSE(containers.empty());
    Handles plain = Find(rw, Tmpl());
    for (CK_OBJECT_HANDLE h : containers)
        EXPECT_FALSE(Has(plain, h)) << h;
}

INSTANTIATE_TEST_SUITE_P(Families, Objects, ::testing::Values("15", "35"));

}  // namespace
