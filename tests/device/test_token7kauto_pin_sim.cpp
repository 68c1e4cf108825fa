// The first driver's PIN commands against the simulated token: the token
// checks the enciphered challenge under its PIN keys, counts the tries and
// takes new PIN keys only in a key update under the key-management key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim_token_fixture.h"

using devsim::kSimPinTries;
using devsim::kSimSoPin;
using devsim::kSimUserPin;

namespace {

// Short aliases for the user PIN flags, so each row of the expected-state table below fits on one
// line.
const CK_FLAGS U_LOW = CKF_USER_PIN_COUNT_LOW, U_FINAL = CKF_USER_PIN_FINAL_TRY,
               U_LOCK = CKF_USER_PIN_LOCKED;
// The same short aliases for the SO PIN flags, which the SO tests check separately from the
// user's.
const CK_FLAGS S_LOW = CKF_SO_PIN_COUNT_LOW, S_FINAL = CKF_SO_PIN_FINAL_TRY,
               S_LOCK = CKF_SO_PIN_LOCKED;

// The pointer views the string's own bytes. It is valid only while the string lives, and the
// callers pass the length as size(), so no terminator is needed.
const CK_BYTE* P(const std::string& s) { return reinterpret_cast<const CK_BYTE*>(s.data()); }

class Token7KAutoPinSim : public devsim::SimTokenTest {
protected:
    // When the caller wants no status word, it goes to a local, so VerifyPIN always gets a
    // writable pointer. The 1 passed first is the same in every call in this file.
    CK_RV Verify(CK_USER_TYPE type, const std::string& pin, uint16_t* sw = nullptr)
    {
        uint16_t ignored = 0;
        return token->VerifyPIN(1, type, P(pin), pin.size(), sw ? sw : &ignored);
    }

    CK_ULONG TriesLeft(CK_USER_TYPE type)
    {
        // The count starts at a sentinel rather than 0. A call that never writes it therefore
        // cannot pass for a locked PIN with no tries left.
        CK_ULONG count = 99;
        EXPECT_EQ(token->GetPinRetryTime(type, &count), CKR_OK);
        return count;
    }

    // The change goes through the base class and throws away its status word. Only the CK_RV is
    // compared, while the counters and flags are checked separately.
    CK_RV Change(CK_USER_TYPE type, const std::string& oldPin, const std::string& newPin)
    {
        uint16_t sw = 0;
        CTokenBase* base = token.get();  // as the engine and the SKF layer call it
        return base->ChangePIN(type, P(oldPin), oldPin.size(), P(newPin), newPin.size(), &sw);
    }
};

TEST_F(Token7KAutoPinSim, RightUserPin)
{
    uint16_t sw = 0;
    ASSERT_EQ(Verify(CKU_USER, kSimUserPin, &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(token->GetTokenFlags(), 0u);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries);
    EXPECT_EQ(TriesLeft(CKU_SO), kSimPinTries);
    EXPECT_EQ(Verify(CKU_USER, "12345679"), CKR_PIN_INCORRECT) << "one digit off";
}

// Each row is the state after one more wrong PIN. The first wrong try answers 63C9 with 9 tries
// left, and the low nibble of the status word always equals TriesLeft. U_LOW holds from 9 down to
// 2, U_FINAL joins it at 1, and U_LOCK replaces both at 0. A try on a locked PIN answers 6983 with
// CKR_PIN_LOCKED.
TEST_F(Token7KAutoPinSim, WrongUserPinsDownToTheLock)
{
    // Status word and flags after each wrong PIN, from 9 tries left down.
    const struct {
        uint16_t sw;
        CK_RV rv;
        CK_FLAGS flags;
        CK_ULONG left;
    } steps[] = {
        {0x63C9, CKR_PIN_INCORRECT, U_LOW, 9},
        {0x63C8, CKR_PIN_INCORRECT, U_LOW, 8},
        {0x63C7, CKR_PIN_INCORRECT, U_LOW, 7},
        {0x63C6, CKR_PIN_INCORRECT, U_LOW, 6},
        {0x63C5, CKR_PIN_INCORRECT, U_LOW, 5},
        {0x63C4, CKR_PIN_INCORRECT, U_LOW, 4},
        {0x63C3, CKR_PIN_INCORRECT, U_LOW, 3},
        {0x63C2, CKR_PIN_INCORRECT, U_LOW, 2},
        {0x63C1, CKR_PIN_INCORRECT, U_LOW | U_FINAL, 1},
        {0x63C0, CKR_PIN_INCORRECT, U_LOCK, 0},
        {0x6983, CKR_PIN_LOCKED, U_LOCK, 0},
    };
    for (const auto& s : steps) {
        uint16_t sw = 0;
        EXPECT_EQ(Verify(CKU_USER, "wrong-pin", &sw), s.rv);
        EXPECT_EQ(sw, s.sw);
        // Printing the row's status word in hex tags a failure with the step it happened at.
        EXPECT_EQ(token->GetTokenFlags(), s.flags) << std::hex << s.sw;
        EXPECT_EQ(TriesLeft(CKU_USER), s.left);
    }
    uint16_t sw = 0;
    EXPECT_EQ(Verify(CKU_USER, kSimUserPin, &sw), CKR_PIN_LOCKED) << "the right PIN is locked out";
    EXPECT_EQ(sw, 0x6983);
    EXPECT_EQ(TriesLeft(CKU_SO), kSimPinTries) << "the SO PIN is untouched";
}

// Two wrong tries leave kSimPinTries - 2. A right PIN then restores the full count and clears the
// low flag.
TEST_F(Token7KAutoPinSim, RightPinGivesAllTriesBack)
{
    EXPECT_EQ(Verify(CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries - 2);
    EXPECT_EQ(Verify(CKU_USER, kSimUserPin), CKR_OK);
    EXPECT_EQ(token->GetTokenFlags(), 0u);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries);
}

TEST_F(Token7KAutoPinSim, SoPin)
{
    // A wrong SO PIN sets only S_LOW and takes only from the SO counter; the user's stays full.
    EXPECT_EQ(Verify(CKU_SO, kSimUserPin), CKR_PIN_INCORRECT) << "the user PIN is not the SO's";
    EXPECT_EQ(token->GetTokenFlags(), S_LOW);
    EXPECT_EQ(TriesLeft(CKU_SO), kSimPinTries - 1);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries);
    ASSERT_EQ(Verify(CKU_SO, kSimSoPin), CKR_OK);
    EXPECT_EQ(token->GetTokenFlags(), 0u);
    EXPECT_EQ(TriesLeft(CKU_SO), kSimPinTries);

    // The loop starts at 1, so it leaves exactly one try. That gives S_LOW | S_FINAL, and the next
    // wrong PIN locks.
    for (CK_ULONG i = 1; i < kSimPinTries; ++i)
        EXPECT_EQ(Verify(CKU_SO, "wrong-so"), CKR_PIN_INCORRECT);
    EXPECT_EQ(token->GetTokenFlags(), S_LOW | S_FINAL);
    EXPECT_EQ(Verify(CKU_SO, "wrong-so"), CKR_PIN_INCORRECT);
    EXPECT_EQ(token->GetTokenFlags(), S_LOCK);
    EXPECT_EQ(Verify(CKU_SO, kSimSoPin), CKR_PIN_LOCKED);
}

TEST_F(Token7KAutoPinSim, UserPinChange)
{
    const std::string newPin = "new-user-pin";
    EXPECT_EQ(Verify(CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
    // A change with a wrong old PIN costs a try like a failed verify. One of each leaves
    // kSimPinTries - 2.
    EXPECT_EQ(Change(CKU_USER, "wrong-pin", newPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries - 2);

    ASSERT_EQ(Change(CKU_USER, kSimUserPin, newPin), CKR_OK);
    EXPECT_EQ(token->GetTokenFlags(), 0u);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries) << "a full counter with the new key";
    EXPECT_EQ(Verify(CKU_USER, kSimUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(CKU_USER, newPin), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, kSimSoPin), CKR_OK) << "the SO PIN is unchanged";

    // Another connection sees the new PIN too: it lives on the token.
    std::unique_ptr<Token7KAuto> other = Connect();
    ASSERT_TRUE(other);
    uint16_t sw = 0;
    EXPECT_EQ(other->VerifyPIN(1, CKU_USER, P(newPin), newPin.size(), &sw), CKR_OK);
}

TEST_F(Token7KAutoPinSim, SoPinChange)
{
    const std::string newSo = "new-so-pin";
    ASSERT_EQ(Change(CKU_SO, kSimSoPin, newSo), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, kSimSoPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(CKU_SO, newSo), CKR_OK);
    EXPECT_EQ(Verify(CKU_USER, kSimUserPin), CKR_OK) << "the user PIN is unchanged";

    // The next reload rewrites the user's key, not the SO's.
    const std::string newUser = "reloaded-user";
    // The null first argument is the same form of call that FailedSoChangeLeavesTheSoPin uses.
    ASSERT_EQ(token->ReloadUserPin(nullptr, P(newUser), newUser.size()), CKR_OK);
    EXPECT_EQ(Verify(CKU_USER, newUser), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, newSo), CKR_OK);
}

TEST_F(Token7KAutoPinSim, FailedSoChangeLeavesTheSoPin)
{
    // The failed SO change costs one SO try, which sets S_LOW.
    EXPECT_EQ(Change(CKU_SO, "wrong-so", "new-so-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(token->GetTokenFlags(), S_LOW);
    // An initialisation of the user PIN right after must not touch the SO's key.
    const std::string newUser = "reloaded-user";
    ASSERT_EQ(token->ReloadUserPin(nullptr, P(newUser), newUser.size()), CKR_OK);
    EXPECT_EQ(Verify(CKU_USER, newUser), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, kSimSoPin), CKR_OK);
}

TEST_F(Token7KAutoPinSim, ReloadGivesANewPinWithAFullCounter)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Verify(CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
    const std::string newUser = "reloaded-user";
    // Passing the token as the third argument rewrites the user PIN. Passing nullptr at the second
    // call rewrites the SO PIN instead, as the checks after each call show.
    ASSERT_EQ(token->ReloadPin(P(newUser), newUser.size(), token.get()), CKR_OK);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries);
    EXPECT_EQ(Verify(CKU_USER, kSimUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(CKU_USER, newUser), CKR_OK);

    const std::string newSo = "reloaded-so";
    ASSERT_EQ(token->ReloadPin(P(newSo), newSo.size(), nullptr), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, newSo), CKR_OK);
    EXPECT_EQ(Verify(CKU_USER, newUser), CKR_OK);
}

TEST_F(Token7KAutoPinSim, UnblockUnderTheSoPin)
{
    // The results are ignored because the expected-state table already covers them. kSimPinTries
    // wrong PINs end in U_LOCK.
    for (CK_ULONG i = 0; i < kSimPinTries; ++i)
        Verify(CKU_USER, "wrong-pin");
    ASSERT_EQ(token->GetTokenFlags(), U_LOCK);
    const std::string newUser = "unblocked-pin";
    CTokenBase* base = token.get();
    // The length 8 is the size of "wrong-so". With the wrong SO PIN the unblock fails and the user
    // PIN stays locked.
    EXPECT_EQ(base->_ReloadUserPin(P("wrong-so"), 8, P(newUser), newUser.size()),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(CKU_USER, newUser), CKR_PIN_LOCKED) << "still locked";

    ASSERT_EQ(base->_ReloadUserPin(P(kSimSoPin), strlen(kSimSoPin), P(newUser), newUser.size()),
              CKR_OK);
    // Only the user flags are masked in. The failed unblock above may have left SO flags set.
    EXPECT_EQ(token->GetTokenFlags() & (U_LOW | U_FINAL | U_LOCK), 0u);
    EXPECT_EQ(TriesLeft(CKU_USER), kSimPinTries);
    EXPECT_EQ(Verify(CKU_USER, newUser), CKR_OK);
}

TEST_F(Token7KAutoPinSim, NoPinEncryptionKeyOnThisToken)
{
    CK_BYTE out[128];
    CK_ULONG outLen = sizeof out;
    // The 8 is the PIN's length, passed directly. This token refuses the call with
    // CKR_DEVICE_ERROR.
    EXPECT_EQ(token->PelwinPwd(P(kSimUserPin), 8, out, &outLen), CKR_DEVICE_ERROR);
}

}  // namespace
