// The token information counts the sessions the application has open with
// the token, and its read/write ones, as they open and close.
#include <gtest/gtest.h>

#include <vector>

#include "engine_sim_session.h"

namespace {

using enginetest::SimSessionTest;

class SessionCounts : public SimSessionTest {
protected:
    void ExpectCounts(CK_ULONG all, CK_ULONG readWrite)
    {
        CK_TOKEN_INFO info;
        ASSERT_EQ(_C_GetTokenInfo(slot, &info), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(info.ulSessionCount, all);
        EXPECT_EQ(info.ulRwSessionCount, readWrite);
    }
};

TEST_P(SessionCounts, OpenSessionsAreCounted)
{
    // The fixture's read/write session is open.
    ExpectCounts(1, 1);
    std::vector<CK_SESSION_HANDLE> more;
    const bool readWrite[] = {false, true, false};
    CK_ULONG rwCount = 1;
    for (bool rwMode : readWrite) {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(Open(rwMode, &h), static_cast<CK_RV>(CKR_OK));
        more.push_back(h);
        rwCount += rwMode ? 1 : 0;
        ExpectCounts(1 + more.size(), rwCount);
    }
    ASSERT_EQ(_C_CloseSession(more[1]), static_cast<CK_RV>(CKR_OK));
    ExpectCounts(3, 1);
    ASSERT_EQ(_C_CloseAllSessions(slot), static_cast<CK_RV>(CKR_OK));
    ExpectCounts(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, SessionCounts, ::testing::Values("15", "35"));

}  // namespace
