// PIN functions against the simulator, both families: verification with the
// counters down to the lock, unblock, change, the default-PIN flag, the
// prompt program through the sentinel, and a token failure that is no wrong PIN.
#include <cstring>
#include <functional>

#include "pin_sentinel.h"
#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();
const char kOtherPin[] = "24681357";

std::string Sentinel()
{
    return std::string(reinterpret_cast<const char*>(PinPromptSentinel()),
                       kPinPromptSentinelSize - 1);
}

}  // namespace

class SkfPins : public FamilyTest {
protected:
    struct Info {
        ULONG max = 99, left = 99;
        BOOL def = 7;
    };
    Info PinInfo(ULONG type = USER_TYPE)
    {
        Info i;
        EXPECT_EQ(SKF_GetPINInfo(app, type, &i.max, &i.left, &i.def), SAR_OK);
        return i;
    }
};

TEST_P(SkfPins, ArgumentsAndLengths)
{
    ULONG retry = 0;
    std::string five = "12345", sixteen(16, '1'), seventeen(17, '1');
    struct Case {
        ULONG got;
        ULONG want;
    } cases[] = {
        {SKF_VerifyPIN(app, 2, const_cast<char*>(kUserPin), &retry), SAR_INVALIDPARAMERR},
        {SKF_VerifyPIN(nullptr, USER_TYPE, const_cast<char*>(kUserPin), &retry),
         SAR_INVALIDHANDLEERR},
        {SKF_VerifyPIN(app, USER_TYPE, nullptr, &retry), SAR_INVALIDPARAMERR},
        {SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), nullptr), SAR_INVALIDPARAMERR},
        {SKF_VerifyPIN(app, USER_TYPE, &five[0], &retry), SAR_PIN_LEN_RANGE},
        {SKF_VerifyPIN(app, USER_TYPE, &seventeen[0], &retry), SAR_PIN_LEN_RANGE},
        {SKF_VerifyPIN(reinterpret_cast<HAPPLICATION>(0x1234), USER_TYPE,
                       const_cast<char*>(kUserPin), &retry),
         SAR_OBJERR},
        {SKF_ChangePIN(app, 3, const_cast<char*>(kUserPin), const_cast<char*>(kUserPin), &retry),
         SAR_INVALIDPARAMERR},
        {SKF_ChangePIN(app, USER_TYPE, &five[0], const_cast<char*>(kUserPin), &retry),
         SAR_PIN_LEN_RANGE},
        {SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUserPin), &seventeen[0], &retry),
         SAR_PIN_LEN_RANGE},
        {SKF_UnblockPIN(nullptr, const_cast<char*>(kSOPin), const_cast<char*>(kUserPin), &retry),
         SAR_INVALIDPARAMERR},
        {SKF_UnblockPIN(app, const_cast<char*>(kSOPin), &five[0], &retry), SAR_PIN_LEN_RANGE},
        {SKF_UnblockPIN(app, const_cast<char*>(kSOPin), const_cast<char*>(kUserPin), nullptr),
         SAR_INVALIDPARAMERR},
        {SKF_GetPINInfo(app, 2, &retry, &retry, nullptr), SAR_INVALIDPARAMERR},
        {SKF_GetPINInfo(app, USER_TYPE, &retry, &retry, nullptr), SAR_INVALIDPARAMERR},
        {SKF_ClearSecureState(nullptr), SAR_INVALIDPARAMERR},
        {SKF_ClearSecureState(reinterpret_cast<HAPPLICATION>(0x1234)), SAR_INVALIDHANDLEERR},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    // 16 bytes is a length the checks accept: the token then refuses the PIN.
    EXPECT_EQ(Verify(sixteen.c_str()), SAR_PIN_INCORRECT);
    ASSERT_EQ(Verify(kUserPin), SAR_OK) << "a right PIN gives all the tries back";
}

// Wrong PINs count down to the lock; the SO PIN unblocks with a new user PIN.
TEST_P(SkfPins, WrongPinsToTheLockThenUnblock)
{
    ULONG retry = 0;
    ASSERT_EQ(Verify(kUserPin, &retry), SAR_OK);
    const Info full = PinInfo();
    EXPECT_EQ(retry, full.left);
    EXPECT_EQ(full.left, full.max);
    ASSERT_GT(full.max, 1u);
    for (ULONG i = 1; i < full.max; ++i) {
        ASSERT_EQ(Verify(kOtherPin, &retry), SAR_PIN_INCORRECT) << i;
        EXPECT_EQ(retry, full.max - i);
        EXPECT_EQ(PinInfo().left, full.max - i);
    }
    EXPECT_EQ(Verify(kOtherPin, &retry), SAR_PIN_LOCKED) << "the last try blocks the PIN";
    EXPECT_EQ(retry, 0u);
    EXPECT_EQ(Verify(kUserPin, &retry), SAR_PIN_LOCKED) << "locked: even the right PIN is refused";
    EXPECT_EQ(retry, 0u);
    EXPECT_EQ(PinInfo().left, 0u);

    ULONG soLeft = 0;
    const Info so = PinInfo(ADMIN_TYPE);
    // The second family's token does not report the SO PIN's counter.
    const bool soCounted = !Family35();
    EXPECT_EQ(so.max != 0, soCounted);
    EXPECT_EQ(
        SKF_UnblockPIN(app, const_cast<char*>(kOtherPin), const_cast<char*>(kUserPin), &soLeft),
        SAR_PIN_INCORRECT);
    if (soCounted) {
        EXPECT_EQ(soLeft, so.left - 1);
    }
    ASSERT_EQ(SKF_UnblockPIN(app, const_cast<char*>(kSOPin), const_cast<char*>(kUserPin), &soLeft),
              SAR_OK);
    if (soCounted) {
        EXPECT_EQ(soLeft, so.max);
    }
    EXPECT_EQ(PinInfo().left, full.max);
    EXPECT_EQ(Verify(kUserPin, &retry), SAR_OK);
    EXPECT_EQ(retry, full.max);
}

// The wrong PIN that uses the last try, through each function that takes
// the user PIN, answers that the PIN is blocked now, with no tries left.
TEST_P(SkfPins, TheTryThatBlocksThePinAnswersLocked)
{
    struct Way {
        const char* name;
        std::function<ULONG(ULONG*)> wrong;
    };
    const Way ways[] = {
        {"SKF_VerifyPIN", [&](ULONG* retry) { return Verify(kOtherPin, retry); }},
        {"SKF_ChangePIN",
         [&](ULONG* retry) {
             return SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kOtherPin),
                                  const_cast<char*>(kOtherPin), retry);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_EQ(Verify(kUserPin), SAR_OK);
        const Info full = PinInfo();
        ASSERT_GT(full.max, 1u);
        ULONG retry = 0;
        for (ULONG i = 1; i < full.max; ++i) {
            ASSERT_EQ(way.wrong(&retry), SAR_PIN_INCORRECT) << i;
            EXPECT_EQ(retry, full.max - i);
        }
        retry = 77;
        EXPECT_EQ(way.wrong(&retry), SAR_PIN_LOCKED);
        EXPECT_EQ(retry, 0u);
        EXPECT_EQ(PinInfo().left, 0u);
        EXPECT_EQ(Verify(kUserPin), SAR_PIN_LOCKED);
        ULONG soLeft = 0;
        ASSERT_EQ(SKF_UnblockPIN(app, const_cast<char*>(kSOPin), const_cast<char*>(kUserPin),
                                 &soLeft),
                  SAR_OK);
    }
    EXPECT_EQ(Verify(kUserPin), SAR_OK);
}

// A change takes effect, clears the default-PIN flag and is reported so.
TEST_P(SkfPins, ChangeAndChangeBack)
{
    ULONG retry = 0;
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kOtherPin),
                            const_cast<char*>(kUserPin), &retry),
              SAR_PIN_INCORRECT);
    const Info before = PinInfo();
    EXPECT_EQ(retry, before.left);
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUserPin),
                            const_cast<char*>(kOtherPin), &retry),
              SAR_OK);
    EXPECT_EQ(retry, before.max);
    EXPECT_EQ(PinInfo().def, FALSE);
    EXPECT_EQ(Verify(kUserPin), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(kOtherPin), SAR_OK);
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kOtherPin),
                            const_cast<char*>(kUserPin), &retry),
              SAR_OK);
    EXPECT_EQ(Verify(kUserPin), SAR_OK);
}

// The holder's refusal on the token with a display is the user's cancel.
TEST_P(SkfPins, ChangeRefusedOnTheToken)
{
    if (!Family35())
        GTEST_SKIP() << "only the second family asks its holder";
    ASSERT_EQ(Ctl({"button", token.id, "refuse"}), 0);
    ULONG retry = 0;
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kUserPin),
                            const_cast<char*>(kOtherPin), &retry),
              SAR_USER_CANCEL);
    ASSERT_EQ(Ctl({"button", token.id, "confirm"}), 0);
    EXPECT_EQ(Verify(kUserPin), SAR_OK) << "the PIN is unchanged";
}

// A token that fails is not a wrong PIN: no try is counted against the
// holder. (The first family's driver itself reports a failed exchange during
// verification as a wrong PIN, so the second family shows it.)
TEST_P(SkfPins, TokenFailureIsNoWrongPin)
{
    if (!Family35())
        GTEST_SKIP() << "the first family's driver answers a failed exchange as a wrong PIN";
    const Info before = PinInfo();
    ASSERT_EQ(Ctl({"fault", token.id, "bad-status", "--count", "1"}), 0);
    ULONG retry = 77;
    EXPECT_EQ(Verify(kUserPin, &retry), SAR_FAIL);
    EXPECT_EQ(retry, 77u) << "no count reported for a PIN that was not checked";
    EXPECT_EQ(PinInfo().left, before.left);
    EXPECT_EQ(Verify(kUserPin, &retry), SAR_OK);
    EXPECT_EQ(retry, before.max);
}

// A refused command at each exchange of a wrong PIN's verification and of a
// change with a wrong old PIN, in turn: a PIN the token called wrong is a
// wrong PIN, and a count the token did not give is unknown, never 0
// ("locked") nor another number than the one the token holds.
TEST_P(SkfPins, ACountThatCouldNotBeReadIsUnknownNeverLocked)
{
    if (Family35()) {
        ASSERT_EQ(Ctl({"button", token.id, "confirm"}), 0);
    }
    const ULONG full = PinInfo().max;
    const std::function<ULONG(ULONG*)> calls[] = {
        [&](ULONG* retry) { return Verify(kOtherPin, retry); },
        [&](ULONG* retry) {
            return SKF_ChangePIN(app, USER_TYPE, const_cast<char*>(kOtherPin),
                                 const_cast<char*>(kUserPin), retry);
        },
    };
    for (size_t call = 0; call < 2; ++call) {
        int unknown = 0;
        for (int skip = 0; skip < 12; ++skip) {
            SCOPED_TRACE("call " + std::to_string(call) + ", commands before the refusal " +
                         std::to_string(skip));
            ASSERT_EQ(Verify(kUserPin), SAR_OK);
            ASSERT_EQ(Ctl({"fault", token.id, "bad-status", "--count", "1", "--skip",
                           std::to_string(skip)}),
                      0);
            ULONG retry = 77;
            const ULONG rv = calls[call](&retry);
            ASSERT_EQ(Ctl({"fault", token.id, "bad-status", "--count", "1", "--skip", "1000000"}),
                      0);
            const ULONG left = PinInfo().left;
            ASSERT_GT(left, 0u);
            EXPECT_NE(rv, static_cast<ULONG>(SAR_PIN_LOCKED)) << left << " tries left";
            if (left < full) {
                EXPECT_EQ(rv, static_cast<ULONG>(SAR_PIN_INCORRECT)) << "a try was spent";
            }
            if (rv == SAR_PIN_INCORRECT) {
                EXPECT_TRUE(retry == left || retry == ZR_RETRY_COUNT_UNKNOWN) << retry;
                unknown += retry == ZR_RETRY_COUNT_UNKNOWN;
            }
        }
        EXPECT_GT(unknown, 0) << "no refusal reached the read of the counter";
    }
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
}

TEST_P(SkfPins, AdministratorPinMakesTheSessionReadOnly)
{
    ULONG retry = 77;
    if (Family35()) {
        // This token does not verify its SO PIN on its own: a refusal, not a wrong PIN.
        EXPECT_EQ(Verify(kSOPin, &retry, ADMIN_TYPE), SAR_FAIL);
        EXPECT_EQ(retry, 77u);
        return;
    }
    ASSERT_EQ(Verify(kSOPin, &retry, ADMIN_TYPE), SAR_OK);
    EXPECT_EQ(retry, PinInfo(ADMIN_TYPE).max);
    std::string name = std::string("ro") + GetParam();
    EXPECT_EQ(SKF_CreateFile(app, &name[0], 4, 0, 0), SAR_FAIL);
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    EXPECT_EQ(SKF_CreateFile(app, &name[0], 4, 0, 0), SAR_OK);
    EXPECT_EQ(SKF_DeleteFile(app, &name[0]), SAR_OK);
}

// The sentinel has the user type the PIN into the prompt program.
TEST_P(SkfPins, SentinelAsksThePromptProgram)
{
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
    std::string sentinel = Sentinel();
    ULONG retry = 0;
    StandInAnswers("close\n");
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, &sentinel[0], &retry), SAR_USER_CANCEL);
    StandInAnswers(std::string("pin ") + kUserPin + "\n");
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, &sentinel[0], &retry), SAR_OK);
    EXPECT_EQ(retry, PinInfo().max);
    // Logged in: a container needs no further prompt.
    std::string name = std::string("prompted") + GetParam();
    HCONTAINER ctn = nullptr;
    StandInAnswers("close\n");
    EXPECT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_OK);
    EXPECT_EQ(SKF_DeleteContainer(app, &name[0]), SAR_OK);
}

SKF_FAMILY_TESTS(SkfPins);
