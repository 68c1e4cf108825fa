// SKF PINs too long for the token, both families: every PIN function refuses
// them before the token sees them, so neither PIN loses a try, and a PIN of a
// megabyte is measured no further than its limit.
#include <cstring>
#include <functional>
#include <string>

#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

}  // namespace

class SkfPinLengths : public FamilyTest {
protected:
    ULONG Left(ULONG type)
    {
        ULONG max = 0, left = 99;
        BOOL def = 0;
        EXPECT_EQ(SKF_GetPINInfo(app, type, &max, &left, &def), SAR_OK);
        return left;
    }
};

TEST_P(SkfPinLengths, TooLongIsRefusedBeforeTheToken)
{
    const ULONG adminBefore = Left(ADMIN_TYPE), userBefore = Left(USER_TYPE);
    // The second family reads no administrator counter (0); the user's is read
    // on both.
    EXPECT_TRUE(adminBefore > 0 || Family35());
    ASSERT_GT(userBefore, 0u);
    std::string seventeen(17, '1');
    std::string huge(1 << 20, '1');
    char* user = const_cast<char*>(kUserPin);
    char* so = const_cast<char*>(kSOPin);

    struct Case {
        const char* what;
        std::function<ULONG(char*)> call;
        ULONG want;
    } cases[] = {
        {"VerifyPIN user", [&](char* p) { return Verify(p); }, SAR_PIN_LEN_RANGE},
        {"VerifyPIN admin", [&](char* p) { return Verify(p, nullptr, ADMIN_TYPE); },
         SAR_PIN_LEN_RANGE},
        {"ChangePIN old",
         [&](char* p) {
             ULONG r = 0;
             return SKF_ChangePIN(app, USER_TYPE, p, user, &r);
         },
         SAR_PIN_LEN_RANGE},
        {"ChangePIN new",
         [&](char* p) {
             ULONG r = 0;
             return SKF_ChangePIN(app, ADMIN_TYPE, so, p, &r);
         },
         SAR_PIN_LEN_RANGE},
        {"UnblockPIN admin",
         [&](char* p) {
             ULONG r = 0;
             return SKF_UnblockPIN(app, p, user, &r);
         },
         SAR_PIN_LEN_RANGE},
        {"UnblockPIN new user",
         [&](char* p) {
             ULONG r = 0;
             return SKF_UnblockPIN(app, so, p, &r);
         },
         SAR_PIN_LEN_RANGE},
        {"CreateApplication admin",
         [&](char* p) {
             HAPPLICATION h = nullptr;
             return SKF_CreateApplication(dev, const_cast<char*>("pinlen"), p, 3, user, 3, 0, &h);
         },
         SAR_INVALIDPARAMERR},
        {"CreateApplication user",
         [&](char* p) {
             HAPPLICATION h = nullptr;
             return SKF_CreateApplication(dev, const_cast<char*>("pinlen"), so, 3, p, 3, 0, &h);
         },
         SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases) {
        for (std::string* pin : {&seventeen, &huge}) {
            SCOPED_TRACE(std::string(c.what) + " length " + std::to_string(pin->size()));
            EXPECT_EQ(c.call(&(*pin)[0]), c.want);
        }
        EXPECT_EQ(Left(ADMIN_TYPE), adminBefore) << c.what << ": an administrator try was spent";
        EXPECT_EQ(Left(USER_TYPE), userBefore) << c.what << ": a user try was spent";
    }
    EXPECT_EQ(Verify(kUserPin), SAR_OK) << "the holder's PIN still holds";
}

// A label a megabyte long is refused whole, not cut.
TEST_P(SkfPinLengths, TooLongLabelIsRefused)
{
    std::string huge(1 << 20, 'L');
    EXPECT_EQ(SKF_SetLabel(dev, &huge[0]), SAR_INDATALENERR);
}

SKF_FAMILY_TESTS(SkfPinLengths);
