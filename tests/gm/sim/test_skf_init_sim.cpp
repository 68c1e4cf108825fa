// SKF_CreateApplication against the simulator, both families: the argument
// checks before the device is touched, the wipe with the new PINs, the empty
// lists it leaves, and the holder's refusal on the token with a display.
#include <cstring>

#include "skf_sim.h"

using namespace skftest;

namespace {

// Runs during static initialisation of this file, before any test; only the side effect of
// RegisterSim matters, and the flag is never read.
const bool kRegistered = RegisterSim();
// Eight characters, so it lies between the 5-byte PIN refused below and the 16-byte PIN accepted
// in the wipe test.
const char kNewUser[] = "11223344";

}  // namespace

class SkfCreateApplication : public FamilyTest {
protected:
    // Wraps SKF_CreateApplication with const_casts, because the API takes non-const strings, and
    // defaults the rights to SECURE_ANYONE_ACCOUNT.
    ULONG Create(const char* name, const char* admin, ULONG adminRetry, const char* user,
                 ULONG userRetry, ULONG rights = SECURE_ANYONE_ACCOUNT)
    {
        // Cleared before each call, so a refused call that writes no handle still reads as nullptr
        // afterwards.
        created = nullptr;
        return SKF_CreateApplication(dev, const_cast<char*>(name), const_cast<char*>(admin),
                                     adminRetry, const_cast<char*>(user), userRetry, rights,
                                     &created);
    }
    HAPPLICATION created = nullptr;
};

// Every refused argument leaves the token as it was: the file stays.
TEST_P(SkfCreateApplication, RefusedArgumentsTouchNothing)
{
    // The family parameter keeps each family's file name apart; the delete result is ignored so a
    // leftover from an earlier run cannot block the create.
    std::string file = std::string("keep") + GetParam();
    SKF_DeleteFile(app, &file[0]);
    ASSERT_EQ(SKF_CreateFile(app, &file[0], 4, 0, 0), SAR_OK);
    // Each limit is probed on both sides: a 33-byte name and a 17-byte PIN are refused here, while
    // the 32-byte name and 16-byte PIN are accepted in the wipe test.
    const std::string name32(32, 'a'), name33(33, 'a'), pin16(16, '9'), pin17(17, '9');
    struct Case {
        const char* what;
        ULONG got;
        ULONG want;
    } cases[] = {
        {"33-byte name", Create(name33.c_str(), kSOPin, 10, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"empty name", Create("", kSOPin, 10, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"null name", Create(nullptr, kSOPin, 10, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"5-byte PIN", Create("app", kSOPin, 10, "12345", 10), SAR_INVALIDPARAMERR},
        {"17-byte PIN", Create("app", pin17.c_str(), 10, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"null PIN", Create("app", nullptr, 10, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"16 tries", Create("app", kSOPin, 16, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"user PIN with no try", Create("app", kSOPin, 10, kUserPin, 0), SAR_INVALIDPARAMERR},
        {"SO PIN with no try", Create("app", kSOPin, 0, kUserPin, 10), SAR_INVALIDPARAMERR},
        {"rights 0x11", Create("app", kSOPin, 10, kUserPin, 10, 0x11), SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
        EXPECT_EQ(created, nullptr) << c.what;
    }
    // A null device is refused as a handle error; a null output pointer below is refused as a
    // parameter error.
    EXPECT_EQ(SKF_CreateApplication(nullptr, const_cast<char*>("app"), const_cast<char*>(kSOPin),
                                    10, const_cast<char*>(kUserPin), 10, 0, &created),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char*>("app"), const_cast<char*>(kSOPin), 10,
                                    const_cast<char*>(kUserPin), 10, 0, nullptr),
              SAR_INVALIDPARAMERR);
    // The file still opening shows that no refused call wiped the token.
    FILEATTRIBUTE info;
    EXPECT_EQ(SKF_GetFileInfo(app, &file[0], &info), SAR_OK);
    SKF_DeleteFile(app, &file[0]);
    (void)name32;
    (void)pin16;
}

// The token is wiped and takes the new user PIN; what is left lists as empty
// lists of one NUL each.
TEST_P(SkfCreateApplication, WipesAndSetsTheNewPins)
{
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    std::string file = std::string("gone") + GetParam(), ctnName = std::string("gone") + GetParam();
    ASSERT_EQ(SKF_CreateFile(app, &file[0], 4, 0, 0), SAR_OK);
    HCONTAINER ctn = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, &ctnName[0], &ctn), SAR_OK);

    const std::string name32(32, 'a'), pin16(16, '9');
    // Every upper limit at once: a 32-byte name, a 16-byte SO PIN and 15 tries each, against the
    // 33 bytes and 16 tries refused above.
    ASSERT_EQ(Create(name32.c_str(), pin16.c_str(), 15, kNewUser, 15), SAR_OK);
    // The application handle handed back is the device handle itself.
    EXPECT_EQ(created, dev);

    char list[8];
    // Filling with 'x' lets list[1] prove that exactly one byte was written.
    memset(list, 'x', sizeof list);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u);
    ASSERT_EQ(SKF_EnumFiles(app, list, &size), SAR_OK);
    EXPECT_EQ(list[0], '\0');
    EXPECT_EQ(list[1], 'x');
    size = 0;
    ASSERT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u) << "an empty list is one NUL, never 0";
    memset(list, 'x', sizeof list);
    ASSERT_EQ(SKF_EnumContainer(app, list, &size), SAR_OK);
    EXPECT_EQ(list[0], '\0');
    EXPECT_EQ(list[1], 'x');

    ULONG retry = 0;
    // The old PIN is now wrong, so the wipe really replaced it.
    EXPECT_EQ(Verify(kUserPin, &retry), SAR_PIN_INCORRECT);
    ASSERT_EQ(Verify(kNewUser, &retry), SAR_OK);
    ULONG max = 0, left = 0;
    BOOL def = 0;
    ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def), SAR_OK);
    // The second family formats with its own counts.
    EXPECT_EQ(max, Family35() ? 10u : 15u);
    EXPECT_EQ(left, max);

    // Back to the simulator's PINs for the tests that follow.
    ASSERT_EQ(Create("ZRBank_APP", kSOPin, 10, kUserPin, 10), SAR_OK);
    EXPECT_EQ(Verify(kUserPin), SAR_OK);
}

TEST_P(SkfCreateApplication, RefusedOnTheToken)
{
    if (!Family35())
        GTEST_SKIP() << "only the second family asks its holder";
    // The refusal is undone by the confirm two lines down, so later tests on this token are not
    // refused.
    ASSERT_EQ(Ctl({"button", token.id, "refuse"}), 0);
    EXPECT_EQ(Create("app", kSOPin, 10, kNewUser, 10), SAR_USER_CANCEL);
    ASSERT_EQ(Ctl({"button", token.id, "confirm"}), 0);
    EXPECT_EQ(Verify(kUserPin), SAR_OK) << "the token is as it was";
}

// Instantiates each test of this fixture once per family.
SKF_FAMILY_TESTS(SkfCreateApplication);
