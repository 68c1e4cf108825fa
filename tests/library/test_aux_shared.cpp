// The vendor table as applications reach it: the built shared library loaded
// with dlopen, E_GetAuxFunctionList found with dlsym, and its functions called
// on tokens of both families of the simulator, beside the PKCS#11 table of the
// same library. The program links nothing of the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>

#include "sim_harness.h"
#include "zr_aux.h"

namespace {

// The PIN counters as an application declares them (the library's header
// names the record; its layout is part of the interface).
#pragma pack(push, 1)
struct PinInfo {
    uint8_t soMax;
    uint8_t soLeft;
    uint8_t userMax;
    uint8_t userLeft;
    uint64_t tokenFlags;
};
#pragma pack(pop)
static_assert(sizeof(PinInfo) == 12, "the library's 12-byte record");

typedef CK_RV (*GetAuxList_t)(AUX_FUNCTION_LIST_PTR*);

// The built library, loaded once on the stand-in libusb (so no real bus is
// scanned), with its two tables.
class SharedLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string build = devsim::BuildDir();
        s_path = build + "/lib/libZRBankQN.so";
        const std::string usb = build + "/lib/sim/libusb-0.1.so.4";
        ASSERT_NE(dlopen(usb.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        s_lib = dlopen(s_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_lib, nullptr) << dlerror();
        s_getAux = reinterpret_cast<GetAuxList_t>(dlsym(s_lib, "E_GetAuxFunctionList"));
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s_lib, "C_GetFunctionList"));
        ASSERT_NE(s_getAux, nullptr) << dlerror();
        ASSERT_NE(getList, nullptr) << dlerror();
        ASSERT_EQ(getList(&s_p11), CKR_OK);
    }

    void SetUp() override
    {
        ASSERT_NE(s_lib, nullptr);
        ASSERT_NE(s_p11, nullptr);
    }

    static AUX_FUNCTION_LIST* Table()
    {
        AUX_FUNCTION_LIST* table = nullptr;
        return s_getAux(&table) == CKR_OK ? table : nullptr;
    }

    // The file the code at that address was loaded from.
    static std::string FileOf(void* code)
    {
        Dl_info info;
        return dladdr(code, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
    }

    static inline std::string s_path;
    static inline void* s_lib = nullptr;
    static inline GetAuxList_t s_getAux = nullptr;
    static inline CK_FUNCTION_LIST_PTR s_p11 = nullptr;
};

// Before C_Initialize: the table, its version and the entries that need no token.
TEST_F(SharedLibrary, TableBeforeInitialisationIsTheLibrarysOwn)
{
    EXPECT_EQ(s_getAux(nullptr), CKR_ARGUMENTS_BAD);
    AUX_FUNCTION_LIST* table = Table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->major, 1);
    EXPECT_EQ(table->minor, 0);
    EXPECT_EQ(FileOf(reinterpret_cast<void*>(s_getAux)), s_path);

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table);
    for (int entry = 0; entry < 20; ++entry) {
        SCOPED_TRACE(entry);
        void* p = nullptr;
        memcpy(&p, bytes + 2 + 8 * entry, sizeof p);
        if ((entry >= 10 && entry <= 13) || entry == 19) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(FileOf(p), s_path) << "every entry is code of the loaded library";
        }
    }
    EXPECT_EQ(table->E_AuxNoOp(), CKR_OK);
    EXPECT_EQ(
        table->E_ParseComboCertificate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        CKR_FUNCTION_NOT_SUPPORTED);
}

// The slot holding the token with that serial number, 0 when none comes.
CK_SLOT_ID SlotOf(CK_FUNCTION_LIST_PTR f, const std::string& serial)
{
    for (int i = 0; i < 1500; ++i) {
        CK_SLOT_ID ids[16];
        CK_ULONG n = 16;
        if (f->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK) {
            for (CK_ULONG k = 0; k < n; ++k) {
                CK_TOKEN_INFO info;
                if (f->C_GetTokenInfo(ids[k], &info) == CKR_OK &&
                    std::string(reinterpret_cast<char*>(info.serialNumber), 16) == serial)
                    return ids[k];
            }
        }
        usleep(20000);
    }
    return 0;
}

std::string Label(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK)
        return "(no token information)";
    std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0'))
        label.pop_back();
    return label;
}

// On simulated tokens: the label set through the table is the one the
// PKCS#11 table reports, the PIN counters agree with the token information,
// and an unknown slot is refused.
TEST_F(SharedLibrary, TableWorksOnSimulatedTokensOfBothFamilies)
{
    devsim::Daemon sim;
    ASSERT_TRUE(sim.Up());
    const struct {
        const char* family;
        const char* serial;
    } tokens[] = {{"15", "1500000000000A11"}, {"35", "3500000000000A12"}};
    for (const auto& t : tokens)
        ASSERT_EQ(sim.Ctl({"plug", "--family", t.family, "--serial", t.serial}), 0) << t.family;

    ASSERT_EQ(s_p11->C_Initialize(nullptr), CKR_OK);
    AUX_FUNCTION_LIST* table = Table();
    ASSERT_NE(table, nullptr);
    for (const auto& t : tokens) {
        SCOPED_TRACE(t.family);
        const CK_SLOT_ID slot = SlotOf(s_p11, t.serial);
        ASSERT_NE(slot, 0u) << "no slot for " << t.serial;

        std::string label = std::string("Shared ") + t.family;
        EXPECT_EQ(table->E_SetTokenLabel(slot, CKU_USER, nullptr, 0,
                                         reinterpret_cast<CK_UTF8CHAR_PTR>(&label[0])),
                  CKR_OK);
        EXPECT_EQ(Label(s_p11, slot), label);

        PinInfo info;
        memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(table->E_GetPinInfo(slot, reinterpret_cast<AUX_PIN_INFO*>(&info)), CKR_OK);
        EXPECT_EQ(info.userMax, 10) << "the simulator's tokens keep 10 tries";
        EXPECT_EQ(info.userLeft, 10);
        CK_TOKEN_INFO ti;
        ASSERT_EQ(s_p11->C_GetTokenInfo(slot, &ti), CKR_OK);
        const uint64_t flags = info.tokenFlags;
        EXPECT_EQ(flags, ti.flags) << "the flags word of the token information";
        EXPECT_NE(flags & CKF_TOKEN_INITIALIZED, 0u);
    }
    PinInfo info;
    EXPECT_EQ(table->E_GetPinInfo(999, reinterpret_cast<AUX_PIN_INFO*>(&info)),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(s_p11->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
