// Calls out of order or with arguments the engine cannot honour, on simulated
// tokens: each gets its error, not CKR_OK, and leaves the session as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine_sim_session.h"
#include "engine_worker.h"
#include "p11_imp.h"
#include "zr_aux.h"

namespace {

using enginetest::Hex;
using enginetest::Tmpl;

class BadCalls : public enginetest::SimSessionTest {
public:
    using SimSessionTest::rw;
    using SimSessionTest::slot;

    AUX_FUNCTION_LIST* Table()
    {
        AUX_FUNCTION_LIST* table = nullptr;
        EXPECT_EQ(E_GetAuxFunctionList(&table), CKR_OK);
        return table;
    }

    // The session objects of rw whose label is the given one.
    CK_ULONG CountLabelled(const std::string& label)
    {
        Tmpl t;
        t.Raw(CKA_LABEL, enginetest::B(label));
        CK_ULONG total = 0;
        EXPECT_EQ(_C_FindObjectsInit(rw, t.Get(), t.Count()), CKR_OK);
        for (;;) {
            CK_OBJECT_HANDLE got[8];
            CK_ULONG n = 0;
            if (_C_FindObjects(rw, got, 8, &n) != CKR_OK || n == 0)
                break;
            total += n;
        }
        EXPECT_EQ(_C_FindObjectsFinal(rw), CKR_OK);
        return total;
    }
};

struct Case {
    const char* what;
    std::function<CK_RV(BadCalls*)> call;
    CK_RV want;
};

TEST_P(BadCalls, EachGetsItsError)
{
    // Logged in, so that a key the engine would make is made.
    ASSERT_EQ(Hex(Login(rw)), Hex(CKR_OK));
    const Case cases[] = {
        {"C_FindObjectsFinal without a search",
         [](BadCalls* t) { return _C_FindObjectsFinal(t->rw); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_FindObjectsInit over a running search",
         [](BadCalls* t) {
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
             return init == CKR_OK && first == CKR_OK ? second : CKR_GENERAL_ERROR;
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_GenerateKey of a data object",
         [](BadCalls* t) {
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
             return t->Table()->E_GetPinRetryTime(t->rw, 99, &tries);
         },
         CKR_ARGUMENTS_BAD},
        // Kept: a NULL value pointer asks for the value's length.
        {"E_GetTokenStat length query",
         [](BadCalls* t) {
             CK_ULONG len = 0;
             CK_RV rv = t->Table()->E_GetTokenStat(t->slot, CK_TRUE, nullptr, &len);
             return rv == CKR_OK && len != 8 ? CKR_GENERAL_ERROR : rv;
         },
         CKR_OK},
        {"E_GetTokenStat without a length",
         [](BadCalls* t) {
             CK_BYTE value[8];
             return t->Table()->E_GetTokenStat(t->slot, CK_TRUE, value, nullptr);
         },
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.call(this)), Hex(c.want)) << c.what;
    EXPECT_EQ(CountLabelled("bad-calls-data"), 0u) << "a refused key was made";
}

// What the refusals leave: the search that was running keeps its position,
// and the right calls next to the refused ones still work.
TEST_P(BadCalls, RefusalsLeaveTheSessionWorking)
{
    ASSERT_EQ(Hex(Login(rw)), Hex(CKR_OK));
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
    ASSERT_EQ(_C_FindObjects(rw, got, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(Hex(_C_FindObjectsInit(rw, nullptr, 0)), Hex(CKR_OPERATION_ACTIVE));
    ASSERT_EQ(_C_FindObjects(rw, got + 1, 2, &n), CKR_OK);
    EXPECT_EQ(n, 2u) << "the refused restart moved the running search";
    EXPECT_EQ(_C_FindObjectsFinal(rw), CKR_OK);

    CK_ULONG tries = 0;
    EXPECT_EQ(Hex(Table()->E_GetPinRetryTime(rw, CKU_USER, &tries)), Hex(CKR_OK));
    EXPECT_GT(tries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, BadCalls, ::testing::Values("15", "35"));

}  // namespace
