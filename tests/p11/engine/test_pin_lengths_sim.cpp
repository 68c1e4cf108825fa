// PIN lengths no PIN of the token can have, through every engine entry point
// that takes a PIN and its length: each is refused with CKR_PIN_LEN_RANGE
// before anything reaches the token, so no try is spent. The buffers are
// small: a call that read or hashed the length it was given would crash or
// run for hours here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TokenBase.h"
#include "engine_sim_session.h"
#include "engine_worker.h"
#include "p11_imp.h"
#include "product_profile.h"
#include "zr_aux.h"

namespace {

using enginetest::Hex;

const CK_ULONG kHuge = CK_ULONG(1) << 40;

struct Tries {
    int so = -1, user = -1;
    CK_FLAGS pinFlags = 0;
};

class PinLengths : public enginetest::SimSessionTest {
public:
    // The cases' calls reach these through the fixture.
    using SimSessionTest::rw;
    using SimSessionTest::slot;

    AUX_FUNCTION_LIST* Table()
    {
        AUX_FUNCTION_LIST* table = nullptr;
        EXPECT_EQ(E_GetAuxFunctionList(&table), CKR_OK);
        return table;
    }

    // The token's counters and the PIN-state flags of its information.
    Tries Now()
    {
        Tries t;
        AUX_PIN_INFO info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(Hex(Table()->E_GetPinInfo(slot, &info)), Hex(CKR_OK));
        t.so = info.bSOPinCurCounter;
        t.user = info.bUserPinCurCounter;
        CK_TOKEN_INFO ti;
        EXPECT_EQ(Hex(_C_GetTokenInfo(slot, &ti)), Hex(CKR_OK));
        t.pinFlags = ti.flags & 0xFF0000;  // CKF_USER_PIN_* and CKF_SO_PIN_*
        return t;
    }

    CK_ULONG TokenMax()
    {
        CK_TOKEN_INFO ti;
        EXPECT_EQ(_C_GetTokenInfo(slot, &ti), CKR_OK);
        return ti.ulMaxPinLen;
    }

    // A PIN buffer far shorter than the huge length; long enough for max + 1.
    CK_BYTE pin[40];
    CK_BYTE label[32];

protected:
    void SetUp() override
    {
        SimSessionTest::SetUp();
        memset(pin, '1', sizeof pin);
        memset(label, ' ', sizeof label);
    }
};

struct Case {
    const char* what;
    bool asSO;  // run in a session where the SO is logged in
    std::function<CK_RV(PinLengths*, CK_ULONG)> call;
};

TEST_P(PinLengths, OutOfRangeIsRefusedBeforeTheToken)
{
    const ProductProfile& profile = GetProductProfile();
    const Tries before = Now();
    // The second family does not report its SO counter (0): its SO PIN flags
    // in the token information still show a spent try.
    ASSERT_GT(before.user, 0);
    const CK_ULONG soLong = profile.soPinMaxLen + 1;
    const CK_ULONG userLong = profile.userPinMaxLen + 1;
    const CK_ULONG tokenLong = TokenMax() + 1;
    ASSERT_LE(tokenLong, sizeof pin);
    ASSERT_LE(soLong, sizeof pin);
    const CK_BYTE* good = reinterpret_cast<const CK_BYTE*>("12345678");

    const Case cases[] = {
        {"C_Login user", false,
         [](PinLengths* t, CK_ULONG n) { return _C_Login(t->rw, CKU_USER, t->pin, n); }},
        {"C_Login SO", false,
         [](PinLengths* t, CK_ULONG n) { return _C_Login(t->rw, CKU_SO, t->pin, n); }},
        {"C_SetPIN old", false,
         [good](PinLengths* t, CK_ULONG n) {
             return _C_SetPIN(t->rw, t->pin, n, const_cast<CK_BYTE*>(good), 8);
         }},
        {"C_SetPIN new", false,
         [good](PinLengths* t, CK_ULONG n) {
             return _C_SetPIN(t->rw, const_cast<CK_BYTE*>(good), 8, t->pin, n);
         }},
        {"C_InitToken", false,
         [](PinLengths* t, CK_ULONG n) { return _C_InitToken(t->slot, t->pin, n, t->label); }},
        {"E_BlankToken", false,
         [](PinLengths* t, CK_ULONG n) { return t->Table()->E_BlankToken(t->slot, t->pin, n); }},
        {"C_InitPIN", true, [](PinLengths* t, CK_ULONG n) { return _C_InitPIN(t->rw, t->pin, n); }},
    };
    const std::vector<CK_ULONG> lengths = {kHuge, soLong, userLong, tokenLong};

    for (const Case& c : cases) {
        if (c.asSO) {
            // The second family cannot verify its SO PIN: no SO session there.
            CK_BYTE so[] = "87654321";
            const CK_RV in = _C_Login(rw, CKU_SO, so, 8);
            if (in == CKR_FUNCTION_NOT_SUPPORTED && std::string(GetParam()) == "35")
                continue;
            ASSERT_EQ(Hex(in), Hex(CKR_OK)) << c.what;
        }
        for (CK_ULONG n : lengths) {
            SCOPED_TRACE(std::string(c.what) + " length " + std::to_string(n));
            EXPECT_EQ(Hex(c.call(this, n)), Hex(CKR_PIN_LEN_RANGE));
        }
        if (c.asSO) {
            ASSERT_EQ(Hex(_C_Logout(rw)), Hex(CKR_OK));
        }
        const Tries after = Now();
        EXPECT_EQ(after.so, before.so) << c.what << ": an SO try was spent";
        EXPECT_EQ(after.user, before.user) << c.what << ": a user try was spent";
        EXPECT_EQ(after.pinFlags, before.pinFlags) << c.what;
    }

    // Nothing changed on the token: the holder's PIN still logs in.
    EXPECT_EQ(Hex(Login(rw)), Hex(CKR_OK));
}

// The limits themselves are lengths a PIN may have: the token answers for the
// PIN (a wrong one here), so the checks above are no blanket refusal.
TEST_P(PinLengths, TheLongestPinReachesTheToken)
{
    const CK_ULONG longest = TokenMax();
    ASSERT_LE(longest, sizeof pin);
    EXPECT_EQ(Hex(_C_Login(rw, CKU_USER, pin, longest)), Hex(CKR_PIN_INCORRECT));
    EXPECT_EQ(Hex(Login(rw)), Hex(CKR_OK)) << "the right PIN gives the try back";
}

INSTANTIATE_TEST_SUITE_P(Families, PinLengths, ::testing::Values("15", "35"));

}  // namespace
