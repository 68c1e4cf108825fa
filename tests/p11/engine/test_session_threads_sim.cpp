// One session driven from two threads at once, which the application must
// not do: the engine answers each call with a result (or serialises them)
// and never works on a digest that the other thread has just finished.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>
#include <vector>

#include "engine_sim_session.h"

namespace {

using enginetest::SimSessionTest;

class SessionThreads : public SimSessionTest {};

TEST_P(SessionThreads, TwoThreadsDigestingOnOneSessionGetAnswersAndNoCrash)
{
    const CK_RV allowed[] = {CKR_OK, CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_ACTIVE};
    auto isAllowed = [&](CK_RV rv) {
        for (CK_RV a : allowed)
            if (rv == a)
                return true;
        return false;
    };
    std::vector<CK_RV> unexpected[2];
    auto run = [&](int which) {
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        CK_BYTE part[64] = {static_cast<CK_BYTE>(which)};
        CK_BYTE out[32];
        for (int i = 0; i < 3000; ++i) {
            CK_ULONG len = sizeof out;
            const CK_RV rvs[] = {_C_DigestInit(rw, &m), _C_DigestUpdate(rw, part, sizeof part),
                                 _C_DigestFinal(rw, out, &len)};
            for (CK_RV rv : rvs)
                if (!isAllowed(rv))
                    unexpected[which].push_back(rv);
            len = sizeof out;
            CK_RV rv = _C_Digest(rw, part, sizeof part, out, &len);
            if (!isAllowed(rv))
                unexpected[which].push_back(rv);
        }
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    EXPECT_TRUE(unexpected[0].empty()) << std::hex << unexpected[0].front();
    EXPECT_TRUE(unexpected[1].empty()) << std::hex << unexpected[1].front();

    // The session still digests correctly afterwards.
    CK_BYTE out[32];
    CK_ULONG len = sizeof out;
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    _C_DigestFinal(rw, out, &len);  // ends what the threads left open
    ASSERT_EQ(_C_DigestInit(rw, &m), static_cast<CK_RV>(CKR_OK));
    CK_BYTE data[] = "abc";
    len = sizeof out;
    ASSERT_EQ(_C_Digest(rw, data, 3, out, &len), static_cast<CK_RV>(CKR_OK));
    CK_BYTE want[32];
    SHA256(data, 3, want);
    EXPECT_EQ(std::vector<CK_BYTE>(out, out + len), std::vector<CK_BYTE>(want, want + 32));
}

INSTANTIATE_TEST_SUITE_P(Families, SessionThreads, ::testing::Values("15"));

}  // namespace
