// E_BlankToken erases a token only under its SO PIN: a wrong PIN is refused,
// costs a try as a wrong login does, and leaves the token's application in
// place; the right PIN erases it. Whether the token still holds its
// application is read by another process started afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "TokenBase.h"
#include "engine_sim_session.h"
#include "engine_worker.h"
#include "p11_imp.h"
#include "zr_aux.h"

namespace {

using enginetest::Hex;

class BlankToken : public enginetest::SimSessionTest {
protected:
    AUX_FUNCTION_LIST* Table()
    {
        AUX_FUNCTION_LIST* table = nullptr;
        EXPECT_EQ(E_GetAuxFunctionList(&table), CKR_OK);
        return table;
    }

    int SoTriesLeft()
    {
        AUX_PIN_INFO info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(Table()->E_GetPinInfo(slot, &info), CKR_OK);
        return info.bSOPinCurCounter;
    }

    // The token information of the slot as another process, started now,
    // reads it from the token: its result and serial number.
    std::string FreshLook()
    {
        enginetest::Worker other;
        if (other.Ask("init") != "0")
            return "init failed";
        std::string seen;
        for (int i = 0; i < 500; ++i) {
            seen = other.Ask("token " + std::to_string(slot));
            if (seen.compare(0, 3, "e0 ") != 0)  // not bound yet
                break;
            usleep(20000);
        }
        return seen;
    }
};

TEST_P(BlankToken, OnlyTheSoPinErases)
{
#if defined(__SANITIZE_THREAD__)
    // The fresh looks are processes forked from this threaded one that start
    // threads of their own, which the thread checker cannot follow.
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    const int tries = SoTriesLeft();
    ASSERT_GT(tries, 2);

    struct Case {
        const char* pin;
        CK_RV rv;
    } wrong[] = {
        {"11111111", CKR_PIN_INCORRECT},
        {"8765432", CKR_PIN_INCORRECT},  // the right one less its last digit
        {"876543210", CKR_PIN_INCORRECT},
    };
    int left = tries;
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.pin);
        std::string pin = c.pin;
        EXPECT_EQ(
            Hex(Table()->E_BlankToken(slot, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size())),
            Hex(c.rv));
        EXPECT_EQ(SoTriesLeft(), --left) << "a wrong PIN costs a try";
    }
    CK_TOKEN_INFO info;
    ASSERT_EQ(_C_GetTokenInfo(slot, &info), CKR_OK);
    const std::string serial = enginetest::Field(info.serialNumber, sizeof info.serialNumber);
    EXPECT_EQ(FreshLook().substr(0, 2 + serial.size()), "0 " + serial)
        << "erased under a wrong PIN";

    // A public data object on the token, which this process has found.
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "blank-me";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(Hex(_C_CreateObject(rw, tmpl, 3, &made)), Hex(CKR_OK));
    const auto found = [&] {
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG count = 0;
        if (_C_FindObjectsInit(rw, tmpl, 3) != CKR_OK)
            return 0ul;
        _C_FindObjects(rw, handles, 16, &count);
        _C_FindObjectsFinal(rw);
        return count;
    };
    ASSERT_EQ(found(), 1ul);

    std::string so = "87654321";
    EXPECT_EQ(Hex(Table()->E_BlankToken(slot, reinterpret_cast<CK_BYTE_PTR>(&so[0]), so.size())),
              Hex(CKR_OK));
    EXPECT_EQ(FreshLook().substr(0, 3), "e1 ") << "the application is gone";
    // This process follows the token at once: the erased object is gone here too.
    EXPECT_EQ(found(), 0ul);
    CK_ULONG size = 0;
    EXPECT_NE(_C_GetObjectSize(rw, made, &size), static_cast<CK_RV>(CKR_OK));
}

// Only the first family can verify its SO PIN; the second one's erase is
// tested with the other auxiliary functions.
INSTANTIATE_TEST_SUITE_P(Families, BlankToken, ::testing::Values("15"));

}  // namespace
