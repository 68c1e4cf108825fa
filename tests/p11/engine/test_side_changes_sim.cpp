// What a call may change on the token besides the object it makes: removing
// a holder's superseded or uncertified credentials happens only where the
// calling session may change those token objects itself (a read/write
// session; private objects with the user logged in), and never for an object
// that lives in the session. Each path is run from each kind of session
// against a token pair of another container, counted afterwards by a
// logged-in session after a refresh from the token.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "p11_imp.h"

namespace {

using enginetest::B;
using enginetest::Tmpl;
typedef std::vector<CK_BYTE> Bytes;
const CK_RV kOk = CKR_OK;

// A self-signed RSA certificate made by OpenSSL: the key type the token pair
// below has, so that the pair is what the certificate would supersede.
Bytes RsaCert()
{
    return enginetest::SelfSignedBy(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
}

struct SessionKind {
    const char* name;
    bool readWrite;
    bool user;
};

enum class Path { sessionCert, tokenCert, sessionPair, tokenPair };

struct PathCase {
    const char* name;
    Path path;
};

class SideChanges : public enginetest::SimSessionTest {
protected:
    void LogIn()
    {
        const CK_RV rv = Login(rw);
        ASSERT_TRUE(rv == kOk || rv == CKR_USER_ALREADY_LOGGED_IN) << enginetest::Hex(rv);
    }

    std::vector<CK_OBJECT_HANDLE> Find(Tmpl t)
    {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(_C_FindObjectsInit(rw, t.Get(), t.Count()), kOk);
        CK_OBJECT_HANDLE got[16];
        CK_ULONG n = 0;
        while (_C_FindObjects(rw, got, 16, &n) == kOk && n != 0)
            all.insert(all.end(), got, got + n);
        EXPECT_EQ(_C_FindObjectsFinal(rw), kOk);
        return all;
    }

    // Every key and certificate this process sees goes.
    void DropAll()
    {
        for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE})
            for (CK_OBJECT_HANDLE h : Find(Tmpl().ULong(CKA_CLASS, cls)))
                EXPECT_EQ(_C_DestroyObject(rw, h), kOk) << "class " << cls;
    }

    static Tmpl PairHalf(bool token, bool isPrivate, const Bytes& id)
    {
        Tmpl t;
        t.Bool(CKA_TOKEN, token).Raw(CKA_ID, id).Raw(CKA_LABEL, B("side"));
        if (isPrivate)
            t.Bool(CKA_PRIVATE, true);
        else
            t.ULong(CKA_MODULUS_BITS, 1024);
        return t;
    }

    CK_RV GeneratePair(CK_SESSION_HANDLE h, bool token, const Bytes& id)
    {
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Tmpl pub = PairHalf(token, false, id), prv = PairHalf(token, true, id);
        CK_OBJECT_HANDLE hp = 0, hq = 0;
        return _C_GenerateKeyPair(h, &mech, pub.Get(), pub.Count(), prv.Get(), prv.Count(), &hp,
                                  &hq);
    }

    CK_RV ImportCert(CK_SESSION_HANDLE h, bool token)
    {
        static const Bytes der = RsaCert();
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, token)
            .Raw(CKA_ID, B("NEWCERT-01"))
            .Raw(CKA_VALUE, der);
        CK_OBJECT_HANDLE made = 0;
        return _C_CreateObject(h, t.Get(), t.Count(), &made);
    }

    // The holder's pair still on the token: public and private halves.
    size_t Left(CK_OBJECT_CLASS cls, const Bytes& id)
    {
        return Find(Tmpl().ULong(CKA_CLASS, cls).Raw(CKA_ID, id)).size();
    }
};

TEST_P(SideChanges, OnlyWhereTheSessionMayChangeTheTokenObjects)
{
    ASSERT_NO_FATAL_FAILURE(LogIn());
    DropAll();
    const Bytes holder = B("HOLDER-A-01");
    const SessionKind kinds[] = {
        {"read-only, public", false, false},
        {"read/write, public", true, false},
        {"read-only, user", false, true},
        {"read/write, user", true, true},
    };
    const PathCase paths[] = {
        {"session certificate", Path::sessionCert},
        {"token certificate", Path::tokenCert},
        {"session key pair", Path::sessionPair},
        {"token key pair", Path::tokenPair},
    };
    for (const PathCase& p : paths) {
        for (const SessionKind& k : kinds) {
            SCOPED_TRACE(std::string(p.name) + " from a " + k.name + " session");
            ASSERT_NO_FATAL_FAILURE(LogIn());
            DropAll();
            ASSERT_EQ(GeneratePair(rw, true, holder), kOk) << "the holder's pair";

            if (!k.user) {
                ASSERT_EQ(_C_Logout(rw), kOk);
            }
            CK_SESSION_HANDLE s = 0;
            ASSERT_EQ(Open(k.readWrite, &s), kOk);
            CK_RV rv = kOk;
            switch (p.path) {
            case Path::sessionCert:
                rv = ImportCert(s, false);
                break;
            case Path::tokenCert:
                rv = ImportCert(s, true);
                break;
            case Path::sessionPair:
                rv = GeneratePair(s, false, B("NEWPAIR-B-01"));
                break;
            case Path::tokenPair:
                rv = GeneratePair(s, true, B("NEWPAIR-B-01"));
                break;
            }
            EXPECT_EQ(_C_CloseSession(s), kOk);

            // What PKCS#11 lets the session do decides the answer and what goes.
            CK_RV want = kOk;
            size_t pubLeft = 1, prvLeft = 1;
            const bool onToken = p.path == Path::tokenCert || p.path == Path::tokenPair;
            const bool pair = p.path == Path::sessionPair || p.path == Path::tokenPair;
            if (!k.readWrite && onToken)
                want = CKR_SESSION_READ_ONLY;
            else if (pair && !k.user)
                want = CKR_USER_NOT_LOGGED_IN;
            else if (onToken) {
                pubLeft = 0;
                prvLeft = k.user ? 0 : 1;
            }
            EXPECT_EQ(rv, want) << enginetest::Hex(rv);

            ASSERT_NO_FATAL_FAILURE(LogIn());
            EXPECT_EQ(Left(CKO_PUBLIC_KEY, holder), pubLeft) << "the holder's public key";
            EXPECT_EQ(Left(CKO_PRIVATE_KEY, holder), prvLeft) << "the holder's private key";
        }
    }
    DropAll();
}

INSTANTIATE_TEST_SUITE_P(Families, SideChanges, ::testing::Values("15", "35"));

}  // namespace
