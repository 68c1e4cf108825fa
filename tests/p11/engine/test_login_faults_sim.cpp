// A login whose exchange with the token is spoiled on the way: whatever
// transfer is lost, the right PIN is never answered as a wrong one and the
// token counts no try.
#include <gtest/gtest.h>

#include <string>

#include "TokenBase.h"
#include "engine_sim_session.h"
#include "p11_env.h"
#include "slot.h"
#include "slot_mgr.h"

namespace {

using enginetest::SimSessionTest;

class LoginFaults : public SimSessionTest {
protected:
    // The user PIN's tries left, as the token reports them.
    CK_ULONG TriesLeft()
    {
        CSlot* s = EngineSlot(slot);
        EXPECT_NE(s, nullptr);
        if (!s || s->Lock() != CKR_OK)
            return ~0UL;
        CK_ULONG count = ~0UL;
        CTokenBase* token = s->GetToken();
        CK_RV rv = token ? token->GetPinRetryTime(CKU_USER, &count) : CKR_TOKEN_NOT_PRESENT;
        s->Unlock();
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK));
        return count;
    }

    // A fault of that kind that never fires: an armed one is replaced.
    void Disarm(const char* kind)
    {
        ASSERT_EQ(s_sim->Ctl({"fault", serial, kind, "--count", "1", "--skip", "1000000"}), 0);
    }
};

TEST_P(LoginFaults, ALostExchangeIsNeverAWrongPinAndCountsNoTry)
{
    const CK_ULONG before = TriesLeft();
    ASSERT_NE(before, ~0UL);
    ASSERT_GT(before, 1u);
    // Each kind spoils one transfer of its sort: the first, the second, ...
    // of the login (a later one is not reached and spoils nothing).
    const char* kinds[] = {"busy", "stall", "timeout", "gone", "bad-status"};
    int failed = 0;
    for (const char* kind : kinds) {
        for (int skip = 0; skip < 16; ++skip) {
            SCOPED_TRACE(std::string(kind) + " after " + std::to_string(skip));
            ASSERT_EQ(
                s_sim->Ctl({"fault", serial, kind, "--count", "1", "--skip", std::to_string(skip)}),
                0);
            CK_RV rv = Login(rw);
            Disarm(kind);
            EXPECT_NE(rv, static_cast<CK_RV>(CKR_PIN_INCORRECT));
            EXPECT_NE(rv, static_cast<CK_RV>(CKR_PIN_LOCKED));
            if (rv == CKR_OK) {
                ASSERT_EQ(_C_Logout(rw), static_cast<CK_RV>(CKR_OK));
            } else {
                ++failed;
                EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED ||
                            rv == CKR_GENERAL_ERROR)
                    << std::hex << rv;
            }
        }
        EXPECT_EQ(TriesLeft(), before) << kind;
    }
    EXPECT_GT(failed, 0) << "no login met a spoiled transfer";
    // The token still takes the right PIN, and a wrong one is still told as such.
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(_C_Logout(rw), static_cast<CK_RV>(CKR_OK));
    CK_BYTE wrong[] = "87654321";
    EXPECT_EQ(_C_Login(rw, CKU_USER, wrong, 8), static_cast<CK_RV>(CKR_PIN_INCORRECT));
    EXPECT_EQ(TriesLeft(), before - 1);
    ASSERT_EQ(Login(rw), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(TriesLeft(), before);
}

INSTANTIATE_TEST_SUITE_P(Families, LoginFaults, ::testing::Values("15", "35"));

}  // namespace
