// Calls out of order or with arguments the engine cannot honour, on simulated
// tokens: each gets its error, not CKR_OK, and leaves the session as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "engine_worker.h"
#include "p11_imp.h"
#include "zr_aux.h"
#include "zr_pkcs11_vendor.h"

namespace {

using enginetest::Hex;
using enginetest::Tmpl;

// Fixture for one simulated token per family parameter. It re-exports rw and slot as public so
// that the Case lambdas, which only receive a BadCalls pointer, can reach the read-write session
// and the slot. GetParam() gives the family string.
class BadCalls : public enginetest::SimSessionTest {
public:
    using SimSessionTest::rw;
    using SimSessionTest::slot;

    // Fetched again on each call. A non-CKR_OK answer is recorded as a test failure without
    // stopping the test, and the pointer is returned as it stands.
    AUX_FUNCTION_LIST* Table()
    {
        AUX_FUNCTION_LIST* table = nullptr;
        EXPECT_EQ(E_GetAuxFunctionList(&table), CKR_OK);
        return table;
    }

    // Starts a SHA-256 digest on rw with no mechanism parameter. Callers check the returned CK_RV
    // before feeding data, so a failed start surfaces as that code.
    CK_RV DigestStarted()
    {
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        return _C_DigestInit(rw, &m);
    }

    // An AES-ECB encryption under a session key.
    CK_RV EncryptStarted()
    {
        // The 16-byte value of 0x5A makes an AES-128 key. CKA_TOKEN false keeps it a session
        // object, and it has no label, so CountLabelled never counts it.
        Tmpl k;
        k.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, CKK_AES)
            .Bool(CKA_TOKEN, false)
            .Raw(CKA_VALUE, std::vector<CK_BYTE>(16, 0x5A));
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = _C_CreateObject(rw, k.Get(), k.Count(), &h);
        CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
        // If the key cannot be made, its error is returned instead of calling C_EncryptInit on
        // handle 0.
        return rv == CKR_OK ? _C_EncryptInit(rw, &m, h) : rv;
    }

    // Generates a session RSA pair with the given modulus size and hands back only the private
    // handle; the public handle is dropped. The private half is CKA_PRIVATE, which is why both
    // tests log in first.
    CK_RV SessionRsaPair(CK_ULONG bits, CK_OBJECT_HANDLE* prv)
    {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Tmpl pub, priv;
        pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, bits);
        priv.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        CK_OBJECT_HANDLE h = 0;
        return _C_GenerateKeyPair(rw, &m, pub.Get(), pub.Count(), priv.Get(), priv.Count(), &h,
                                  prv);
    }

    // The session objects of rw whose label is the given one.
    CK_ULONG CountLabelled(const std::string& label)
    {
        Tmpl t;
        t.Raw(CKA_LABEL, enginetest::B(label));
        CK_ULONG total = 0;
        EXPECT_EQ(_C_FindObjectsInit(rw, t.Get(), t.Count()), CKR_OK);
        // Reads matches in batches of 8 until an empty batch or a failed call. For example, 11
        // matches give batches of 8, 3 and then 0.
        for (;;) {
            CK_OBJECT_HANDLE got[8];
            CK_ULONG n = 0;
            if (_C_FindObjects(rw, got, 8, &n) != CKR_OK || n == 0)
                break;
            total += n;
        }
        // The search is always finalised, so no search is left running for whatever call follows
        // on rw.
        EXPECT_EQ(_C_FindObjectsFinal(rw), CKR_OK);
        return total;
    }
};

// One table row: what is streamed with a failed expectation, call runs against the fixture, and
// want is the CK_RV the call must produce.
struct Case {
    const char* what;
    std::function<CK_RV(BadCalls*)> call;
    CK_RV want;
};

// All cases share one logged-in session and run in order. Each lambda must therefore leave no
// operation active, or the next case's Init would answer CKR_OPERATION_ACTIVE instead of its own
// error.
TEST_P(BadCalls, EachGetsItsError)
{
    // Logged in, so that a key the engine would make is made.
    ASSERT_EQ(Hex(Login(rw)), Hex(CKR_OK));
    const Case cases[] = {
        {"C_FindObjectsFinal without a search",
         [](BadCalls* t) { return _C_FindObjectsFinal(t->rw); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_FindObjectsInit over a running search",
         [](BadCalls* t) {
             // The second Init runs while the first search is still open. The search is then
             // closed so later cases start clean. If the first Init failed, its code is returned
             // and the case fails.
             CK_RV first = _C_FindObjectsInit(t->rw, nullptr, 0);
             CK_RV second = _C_FindObjectsInit(t->rw, nullptr, 0);
             _C_FindObjectsFinal(t->rw);
             return first == CKR_OK ? second : first;
         },
         CKR_OPERATION_ACTIVE},
        {"C_FindObjectsFinal twice",
         [](BadCalls* t) {
             CK_RV init = _C_FindObjectsInit(t->rw, nullptr, 0);
             CK_RV first = _C_FindObjectsFinal(t->rw);
             CK_RV second = _C_FindObjectsFinal(t->rw);
             // CKR_GENERAL_ERROR serves as the result when setup did not succeed, since no case
             // here wants it.
             return init == CKR_OK && first == CKR_OK ? second : CKR_GENERAL_ERROR;
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_GenerateKey of a data object",
         [](BadCalls* t) {
             // CKM_AES_KEY_GEN with CKO_DATA contradicts the mechanism. The label lets the final
             // CountLabelled check catch an object made despite the refusal.
             CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
             Tmpl k;
             k.ULong(CKA_CLASS, CKO_DATA)
                 .ULong(CKA_VALUE_LEN, 16)
                 .Bool(CKA_TOKEN, false)
                 .Raw(CKA_LABEL, enginetest::B("bad-calls-data"));
             CK_OBJECT_HANDLE h = 0;
             return _C_GenerateKey(t->rw, &m, k.Get(), k.Count(), &h);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"E_GetPinRetryTime of PIN type 99",
         [](BadCalls* t) {
             CK_ULONG tries = 0;
             // 99 is passed as the PIN type, and the engine must answer CKR_ARGUMENTS_BAD. The
             // well-formed counterpart appears at the end of the second test.
             return t->Table()->E_GetPinRetryTime(t->rw, 99, &tries);
         },
         CKR_ARGUMENTS_BAD},
        // Kept: a NULL value pointer asks for the value's length.
        {"E_GetTokenStat length query",
         [](BadCalls* t) {
             CK_ULONG len = 0;
             CK_RV rv = t->Table()->E_GetTokenStat(t->slot, CK_TRUE, nullptr, &len);
             // A successful length query must report 8. Any other length turns the result into
             // CKR_GENERAL_ERROR.
             return rv == CKR_OK && len != 8 ? CKR_GENERAL_ERROR : rv;
         },
         CKR_OK},
        // Kept: the transaction's end answers CKR_OK whether one was begun.
        {"E_EndTransaction without a transaction",
         [](BadCalls* t) { return t->Table()->E_EndTransaction(t->slot); }, CKR_OK},
        {"E_GetTokenStat without a length",
         [](BadCalls* t) {
             // An output buffer is given but no length pointer, so the engine cannot know the
             // buffer's size.
             CK_BYTE value[8];
             return t->Table()->E_GetTokenStat(t->slot, CK_TRUE, value, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        // Single-part and multi-part calls do not mix; a refused argument
        // ends a digest.
        {"C_Digest after C_DigestUpdate",
         [](BadCalls* t) {
             // out is used both as 3 bytes of input data and as the output buffer. Only the return
             // codes matter here.
             CK_BYTE out[64];
             CK_ULONG len = sizeof out;
             CK_RV rv = t->DigestStarted();
             if (rv == CKR_OK)
                 rv = _C_DigestUpdate(t->rw, out, 3);
             if (rv == CKR_OK)
                 rv = _C_Digest(t->rw, out, 3, out, &len);
             // The refusal ends the digest, as every failed call does.
             CK_ULONG left = sizeof out;
             // If the refusal ended the digest, C_DigestFinal answers
             // CKR_OPERATION_NOT_INITIALIZED and the refusal code rv is returned; otherwise the
             // case fails. When DigestStarted itself failed, its code passes through this way.
             return _C_DigestFinal(t->rw, out, &left) == CKR_OPERATION_NOT_INITIALIZED
                        ? rv
                        : CKR_GENERAL_ERROR;
         },
         CKR_OPERATION_ACTIVE},
        {"C_DigestFinal after a length-query C_Digest ends the digest",
         [](BadCalls* t) {
             CK_BYTE out[64];
             CK_ULONG len = 0;
             CK_RV rv = t->DigestStarted();
             if (rv == CKR_OK)
                 rv = _C_Digest(t->rw, out, 3, nullptr, &len);
             if (rv != CKR_OK || len != 32)
                 return CKR_GENERAL_ERROR;
             len = sizeof out;
             // After a single-part C_Digest length query, C_DigestFinal must be refused with
             // CKR_OPERATION_ACTIVE. The C_Digest that follows must then find no digest.
             rv = _C_DigestFinal(t->rw, out, &len);
             return _C_Digest(t->rw, out, 3, out, &len) == CKR_OPERATION_NOT_INITIALIZED
                        ? rv
                        : CKR_GENERAL_ERROR;
         },
         CKR_OPERATION_ACTIVE},
        {"C_Digest without a length ends the digest",
         [](BadCalls* t) {
             CK_BYTE out[64];
             CK_ULONG len = sizeof out;
             CK_RV rv = t->DigestStarted();
             if (rv == CKR_OK)
                 rv = _C_Digest(t->rw, out, 3, out, nullptr);
             return _C_Digest(t->rw, out, 3, out, &len) == CKR_OPERATION_NOT_INITIALIZED
                        ? rv
                        : CKR_GENERAL_ERROR;
         },
         CKR_ARGUMENTS_BAD},
        {"C_DigestFinal without a length ends the digest",
         [](BadCalls* t) {
             CK_BYTE out[64];
             CK_ULONG len = sizeof out;
             CK_RV rv = t->DigestStarted();
             if (rv == CKR_OK)
                 rv = _C_DigestFinal(t->rw, out, nullptr);
             return _C_DigestFinal(t->rw, out, &len) == CKR_OPERATION_NOT_INITIALIZED
                        ? rv
                        : CKR_GENERAL_ERROR;
         },
         CKR_ARGUMENTS_BAD},
        {"C_Encrypt after C_EncryptUpdate",
         [](BadCalls* t) {
             // 16 zero bytes make exactly one AES block, so ECB without padding accepts them. len
             // is reset before each call because each call writes it.
             CK_BYTE in[16] = {0}, out[32];
             CK_ULONG len = sizeof out;
             CK_RV rv = t->EncryptStarted();
             if (rv == CKR_OK)
                 rv = _C_EncryptUpdate(t->rw, in, 16, out, &len);
             len = sizeof out;
             if (rv == CKR_OK)
                 rv = _C_Encrypt(t->rw, in, 16, out, &len);
             // The refusal ends the encryption, as every failed call does.
             len = sizeof out;
             return _C_EncryptFinal(t->rw, out, &len) == CKR_OPERATION_NOT_INITIALIZED
                        ? rv
                        : CKR_GENERAL_ERROR;
         },
         CKR_OPERATION_ACTIVE},
        {"C_EncryptUpdate after a length-query C_Encrypt ends the encryption",
         [](BadCalls* t) {
             CK_BYTE in[16] = {0}, out[32];
             CK_ULONG len = 0;
             CK_RV rv = t->EncryptStarted();
             if (rv == CKR_OK)
                 rv = _C_Encrypt(t->rw, in, 16, nullptr, &len);
             if (rv != CKR_OK || len != 16)
                 return CKR_GENERAL_ERROR;
             len = sizeof out;
             // C_EncryptUpdate after the single-part length query must be refused with
             // CKR_OPERATION_ACTIVE. The C_Encrypt after it then checks that the refusal ended the
             // operation.
             rv = _C_EncryptUpdate(t->rw, in, 16, out, &len);
             len = sizeof out;
             return _C_Encrypt(t->rw, in, 16, out, &len) == CKR_OPERATION_NOT_INITIALIZED
                        ? rv
                        : CKR_GENERAL_ERROR;
         },
         CKR_OPERATION_ACTIVE},
        // An Init names a key: a handle that reaches nothing is no key.
        {"C_EncryptInit of an unknown key",
         [](BadCalls* t) {
             CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
             // 0x7FFFFFF0 is used as a handle that reaches no object in the session.
             return _C_EncryptInit(t->rw, &m, 0x7FFFFFF0);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_DecryptInit of an unknown key",
         [](BadCalls* t) {
             CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
             return _C_DecryptInit(t->rw, &m, 0x7FFFFFF0);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_SignInit of an unknown key",
         [](BadCalls* t) {
             CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
             return _C_SignInit(t->rw, &m, 0x7FFFFFF0);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_VerifyInit of an unknown key",
         [](BadCalls* t) {
             CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
             return _C_VerifyInit(t->rw, &m, 0x7FFFFFF0);
         },
         CKR_KEY_HANDLE_INVALID},
        // Bad input that was once answered CKR_OK.
        {"C_CreateObject with an 8-byte CK_BBOOL",
         [](BadCalls* t) {
             // ULong stores CKA_TOKEN with the size of a CK_ULONG instead of one byte, so the
             // value length does not fit a CK_BBOOL.
             Tmpl d;
             d.ULong(CKA_CLASS, CKO_DATA)
                 .ULong(CKA_TOKEN, 0)
                 .Raw(CKA_LABEL, enginetest::B("bad-calls-data"));
             CK_OBJECT_HANDLE h = 0;
             return _C_CreateObject(t->rw, d.Get(), d.Count(), &h);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_CreateObject of an AES key of 3 bytes",
         [](BadCalls* t) {
             // A 3-byte value is none of the AES key lengths of 16, 24 or 32 bytes.
             Tmpl k;
             k.ULong(CKA_CLASS, CKO_SECRET_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_AES)
                 .Bool(CKA_TOKEN, false)
                 .Raw(CKA_VALUE, std::vector<CK_BYTE>(3, 0x11))
                 .Raw(CKA_LABEL, enginetest::B("bad-calls-data"));
             CK_OBJECT_HANDLE h = 0;
             return _C_CreateObject(t->rw, k.Get(), k.Count(), &h);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"C_DigestInit of SHA-256 with a parameter",
         [](BadCalls* t) {
             CK_BYTE p[4] = {0};
             // SHA-256 takes no parameter, so a 4-byte parameter must be refused.
             CK_MECHANISM m = {CKM_SHA256, p, sizeof p};
             return _C_DigestInit(t->rw, &m);
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"C_SignInit of the SM2 signature with an RSA key",
         [](BadCalls* t) {
             CK_OBJECT_HANDLE prv = 0;
             // If the pair could not be made, its error flows through unchanged instead of
             // CKR_KEY_TYPE_INCONSISTENT.
             CK_RV rv = t->SessionRsaPair(1024, &prv);
             CK_MECHANISM m = {CKM_SM2_SM3_SIGN, nullptr, 0};
             rv = rv == CKR_OK ? _C_SignInit(t->rw, &m, prv) : rv;
             // The first family makes no SM2 signature and does not list it:
             // the mechanism is refused before the key is looked at.
             if (std::string(t->GetParam()) == "15")
                 return rv == CKR_MECHANISM_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_GENERAL_ERROR;
             // For family "35", C_SignInit must reach the key and reject its RSA type.
             return rv;
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"C_GenerateKeyPair of a 1000-bit session RSA pair",
         [](BadCalls* t) {
             CK_OBJECT_HANDLE prv = 0;
             // Both 1000 and 4096 bits must be refused as out of range.
             return t->SessionRsaPair(1000, &prv);
         },
         CKR_KEY_SIZE_RANGE},
        {"C_GenerateKeyPair of a 4096-bit session RSA pair",
         [](BadCalls* t) {
             CK_OBJECT_HANDLE prv = 0;
             return t->SessionRsaPair(4096, &prv);
         },
         CKR_KEY_SIZE_RANGE},
    };
    // Every case runs even after an earlier one failed. The message names the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.call(this)), Hex(c.want)) << c.what;
    // The rows labelled bad-calls-data are all refusals, so none of them may leave an object
    // behind.
    EXPECT_EQ(CountLabelled("bad-calls-data"), 0u) << "a refused key was made";
}

// What the refusals leave: the search that was running keeps its position,
// and the right calls next to the refused ones still work.
TEST_P(BadCalls, RefusalsLeaveTheSessionWorking)
{
    ASSERT_EQ(Hex(Login(rw)), Hex(CKR_OK));
    // No CKA_KEY_TYPE is set, and CKM_AES_KEY_GEN supplies the type. All three keys share the
    // label so that one search finds exactly them.
    Tmpl aes;
    aes.ULong(CKA_CLASS, CKO_SECRET_KEY)
        .ULong(CKA_VALUE_LEN, 16)
        .Bool(CKA_TOKEN, false)
        .Raw(CKA_LABEL, enginetest::B("bad-calls-key"));
    CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE keys[3];
    for (CK_OBJECT_HANDLE& h : keys)
        ASSERT_EQ(Hex(_C_GenerateKey(rw, &m, aes.Get(), aes.Count(), &h)), Hex(CKR_OK));

    Tmpl t;
    t.Raw(CKA_LABEL, enginetest::B("bad-calls-key"));
    ASSERT_EQ(_C_FindObjectsInit(rw, t.Get(), t.Count()), CKR_OK);
    CK_OBJECT_HANDLE got[3];
    CK_ULONG n = 0;
    // Only one of the three matches is read, so the search is left in the middle.
    ASSERT_EQ(_C_FindObjects(rw, got, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    // The refused restart must not reset or end the search that is running.
    EXPECT_EQ(Hex(_C_FindObjectsInit(rw, nullptr, 0)), Hex(CKR_OPERATION_ACTIVE));
    // n is reused, and got + 1 receives the rest. Exactly the 2 unread keys must come back, which
    // shows the position was kept.
    ASSERT_EQ(_C_FindObjects(rw, got + 1, 2, &n), CKR_OK);
    EXPECT_EQ(n, 2u) << "the refused restart moved the running search";
    EXPECT_EQ(_C_FindObjectsFinal(rw), CKR_OK);

    CK_ULONG tries = 0;
    // With the valid PIN type CKU_USER, the same call must now succeed and report a positive
    // count.
    EXPECT_EQ(Hex(Table()->E_GetPinRetryTime(rw, CKU_USER, &tries)), Hex(CKR_OK));
    EXPECT_GT(tries, 0u);
}

// Each test runs once per family string. The SM2 case compares against that string to choose the
// answer it expects.
INSTANTIATE_TEST_SUITE_P(Families, BadCalls, ::testing::Values("15", "35"));

}  // namespace
