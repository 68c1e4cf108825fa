// SKF device calls out of order, both families: giving back a device lock
// that this caller does not hold is an error, not a success, and leaves a
// lock held by the same handle as it was.
#include <chrono>
#include <future>
#include <string>

#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

}  // namespace

class SkfBadCalls : public FamilyTest {
protected:
    // Whether another handle of the device gets the lock within ms.
    ULONG OtherLocks(ULONG ms)
    {
        DEVHANDLE other = nullptr;
        EXPECT_EQ(SKF_ConnectDev(&token.name[0], &other), SAR_OK);
        ULONG rv = std::async(std::launch::async, [other, ms] {
                       ULONG got = SKF_LockDev(other, ms);
                       if (got == SAR_OK)
                           SKF_UnlockDev(other);
                       return got;
                   }).get();
        SKF_DisConnectDev(other);
        return rv;
    }
};

TEST_P(SkfBadCalls, UnlockWithoutTheLock)
{
    struct Case {
        const char* what;
        ULONG got;
        ULONG want;
    };
    const Case before[] = {
        {"never locked", SKF_UnlockDev(dev), SAR_FAIL},
        {"still never locked", SKF_UnlockDev(dev), SAR_FAIL},
    };
    for (const Case& c : before)
        EXPECT_EQ(c.got, c.want) << c.what;

    ASSERT_EQ(SKF_LockDev(dev, 1000), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_FAIL) << "once more than locked";
    EXPECT_EQ(OtherLocks(3000), SAR_OK) << "the device stayed held";

    // Another thread's unlock gives back nothing of this thread's lock.
    ASSERT_EQ(SKF_LockDev(dev, 1000), SAR_OK);
    DEVHANDLE h = dev;
    EXPECT_EQ(std::async(std::launch::async, [h] { return SKF_UnlockDev(h); }).get(), SAR_FAIL);
    EXPECT_EQ(OtherLocks(100), SAR_TIMEOUTERR) << "a stranger's unlock released the lock";
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
}

SKF_FAMILY_TESTS(SkfBadCalls);

// Answers kept as they are: a disconnection of a handle that never was a
// device handle, and the creation of a container that exists, which hands out
// the existing one.
TEST_P(SkfBadCalls, KeptAnswers)
{
    int onHeap = 0;
    EXPECT_EQ(SKF_DisConnectDev(reinterpret_cast<DEVHANDLE>(0x1)), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(reinterpret_cast<DEVHANDLE>(&onHeap)), SAR_OK);
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    std::string name = std::string("kept-") + GetParam();
    HCONTAINER first = nullptr, second = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, &name[0], &first), SAR_OK);
    EXPECT_EQ(SKF_CreateContainer(app, &name[0], &second), SAR_OK);
    EXPECT_EQ(second, first);
    EXPECT_EQ(SKF_DeleteContainer(app, &name[0]), SAR_OK);
}
