// The SKF binding table: the 71 names in their order, each one resolved in a
// library that exports them, a missing one reported, immediate binding, and
// the call-throughs reaching the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "manager_test_support.h"
#include "skfapi.h"

using manager_test::Fake;

namespace {

// The table as the key manager binds it, in order.
const std::vector<std::string> kTableOrder = {
    "SKF_WaitForDevEvent",
    "SKF_CancelWaitForDevEvent",
    "SKF_EnumDev",
    "SKF_ConnectDev",
    "SKF_DisConnectDev",
    "SKF_GetDevState",
    "SKF_SetLabel",
    "SKF_GetDevInfo",
    "SKF_Transmit",
    "SKF_DevAuth",
    "SKF_ChangeDevAuthKey",
    "SKF_ChangePIN",
    "SKF_GetPINInfo",
    "SKF_VerifyPIN",
    "SKF_UnblockPIN",
    "SKF_ClearSecureState",
    "SKF_CreateApplication",
    "SKF_EnumApplication",
    "SKF_DeleteApplication",
    "SKF_OpenApplication",
    "SKF_CloseApplication",
    "SKF_CreateFile",
    "SKF_DeleteFile",
    "SKF_EnumFiles",
    "SKF_GetFileInfo",
    "SKF_ReadFile",
    "SKF_WriteFile",
    "SKF_CreateContainer",
    "SKF_DeleteContainer",
    "SKF_OpenContainer",
    "SKF_CloseContainer",
    "SKF_EnumContainer",
    "SKF_GetContainerType",
    "SKF_ExtGetContainerInfo",
    "SKF_ImportCertificate",
    "SKF_ExportCertificate",
    "SKF_GenRandom",
    "SKF_RSASignData",
    "SKF_RSAVerify",
    "SKF_GenECCKeyPair",
    "SKF_ImportECCKeyPair",
    "SKF_ECCSignData",
    "SKF_ECCVerify",
    "SKF_ECCExportSessionKey",
    "SKF_ExtECCEncrypt",
    "SKF_ExtECCDecrypt",
    "SKF_ExtECCSign",
    "SKF_ExtECCVerify",
    "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC",
    "SKF_GenerateKeyWithECC",
    "SKF_ExportPublicKey",
    "SKF_ImportSessionKey",
    "SKF_SetSymmKey",
    "SKF_EncryptInit",
    "SKF_Encrypt",
    "SKF_EncryptUpdate",
    "SKF_EncryptFinal",
    "SKF_DecryptInit",
    "SKF_Decrypt",
    "SKF_DecryptUpdate",
    "SKF_DecryptFinal",
    "SKF_DigestInit",
    "SKF_Digest",
    "SKF_DigestUpdate",
    "SKF_DigestFinal",
    "SKF_MacInit",
    "SKF_Mac",
    "SKF_MacUpdate",
    "SKF_MacFinal",
    "SKF_CloseHandle",
};

TEST(SkfBinding, AnEmptyTableListsEveryNameInTableOrder)
{
    SkfApi api;
    EXPECT_EQ(api.lib, nullptr);
    // Checking the list's own length first means a dropped or duplicated name fails here rather
    // than as a confusing mismatch in the comparison below.
    ASSERT_EQ(kTableOrder.size(), 71u);
    // With no library loaded, every entry is empty, so missingNames returns the whole table in its
    // binding order.
    EXPECT_EQ(api.missingNames(), kTableOrder);
    // Every call-through of an empty entry answers -1 without calling anything.
    ULONG size = 0;
    // 0xFFFFFFFF is the all-ones ULONG that the -1 above becomes; the null buffer shows the entry
    // answers before touching any argument.
    EXPECT_EQ(api.EnumDev(TRUE, nullptr, &size), 0xFFFFFFFFu);
    EXPECT_EQ(api.CancelWaitForDevEvent(), 0xFFFFFFFFu);
}

TEST(SkfBinding, ALibraryExportingEveryNameBindsThemAll)
{
    SkfApi api;
    // Stderr is captured so the test can require that a complete load reports nothing at all.
    testing::internal::CaptureStderr();
    ASSERT_EQ(api.load(FAKE_SKF_LIB), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(api.lib, nullptr);
    EXPECT_TRUE(api.missingNames().empty());
    // Each entry is the library's own symbol of that name.
    void* h = dlopen(FAKE_SKF_LIB, RTLD_NOW);
    ASSERT_NE(h, nullptr);
    // Three entries from across the table are checked: an early one, the last one and the longest
    // name.
    EXPECT_EQ(reinterpret_cast<void*>(api.SKF_EnumDev), dlsym(h, "SKF_EnumDev"));
    EXPECT_EQ(reinterpret_cast<void*>(api.SKF_CloseHandle), dlsym(h, "SKF_CloseHandle"));
    EXPECT_EQ(reinterpret_cast<void*>(api.SKF_GenerateAgreementDataAndKeyWithECC),
              dlsym(h, "SKF_GenerateAgreementDataAndKeyWithECC"));
}

TEST(SkfBinding, CallThroughsReachTheLibrary)
{
    SkfApi api;
    ASSERT_EQ(api.load(FAKE_SKF_LIB), 0);
    // The fake is reached by the same path that load used, and reset runs after binding so the
    // device list starts known.
    Fake& fake = Fake::At(FAKE_SKF_LIB);
    ASSERT_NE(fake.control, nullptr);
    fake.reset();
    // Two devices are added; only their first fields, the names, matter to EnumDev below.
    fake.Do("add HV SLOT 1|label|SN1|maker|1.0|APP|6|0");
    fake.Do("add HV SLOT 2|label|SN2|maker|1.0||6|0");
    char list[64] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(api.EnumDev(TRUE, list, &size), SAR_OK);
    // The list is each name with its terminator, then one more terminator: 9 + 1 + 9 + 1 + 1 = 21
    // bytes. The size written back must equal exactly that.
    EXPECT_EQ(std::string(list, size), std::string("HV SLOT 1\0HV SLOT 2\0\0", 21));
    // The cancel count is read first, so the check holds whatever earlier tests did.
    const uint32_t before = fake.Stats().cancels;
    EXPECT_EQ(api.CancelWaitForDevEvent(), SAR_OK);
    EXPECT_EQ(fake.Stats().cancels, before + 1);
    // A name the fake does not play still reaches it.
    EXPECT_EQ(api.GenRandom(nullptr, nullptr, 0), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
}

TEST(SkfBinding, AMissingNameIsReportedAndItsCallThroughAnswersMinusOne)
{
    SkfApi api;
    testing::internal::CaptureStderr();
    // A library with names missing still loads with 0; only a library that cannot be opened gives
    // -1.
    ASSERT_EQ(api.load(FAKE_SKF_PARTIAL_LIB), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(api.missingNames(), (std::vector<std::string>{"SKF_GetDevInfo", "SKF_Transmit",
                                                            "SKF_ExtGetContainerInfo"}));
    // Of those the manager calls only one; that one is told.
    EXPECT_EQ(api.missingUsedNames(), std::vector<std::string>{"SKF_GetDevInfo"});
    // The message names the missing entry the manager uses…
    EXPECT_NE(err.find("does not export SKF_GetDevInfo"), std::string::npos) << err;
    // …and says nothing of a missing entry it never calls.
    EXPECT_EQ(err.find("SKF_Transmit"), std::string::npos) << err;
    DEVINFO info;
    // Every missing entry answers -1 whatever its arguments, so the null pointers passed here are
    // never dereferenced.
    EXPECT_EQ(api.GetDevInfo(nullptr, &info), 0xFFFFFFFFu);
    EXPECT_EQ(api.Transmit(nullptr, nullptr, 0, nullptr, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(api.ExtGetContainerInfo(nullptr, nullptr, nullptr), 0xFFFFFFFFu);
    // The rest is bound.
    EXPECT_NE(api.SKF_EnumDev, nullptr);
}

TEST(SkfBinding, ALibraryThatCannotBeOpenedGivesMinusOneAndTheLoadersMessage)
{
    SkfApi api;
    testing::internal::CaptureStderr();
    // No such file exists, so the open fails and load returns -1.
    EXPECT_EQ(api.load("/no/such/dir/libZRBankQN.so.1.0.0"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/no/such/dir/libZRBankQN.so.1.0.0"), std::string::npos) << err;
    // The loader's message is printed with the path and ends the line.
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(api.lib, nullptr);
    // After a failed open, all 71 entries stay empty.
    EXPECT_EQ(api.missingNames().size(), 71u);
    // The loader's error state was cleared.
    EXPECT_EQ(dlerror(), nullptr);
}

TEST(SkfBinding, BindingIsImmediate)
{
    // Lazy binding would open this library and fail only at the first call.
    void* lazy = dlopen(FAKE_SKF_UNRESOLVED_LIB, RTLD_LAZY);
    ASSERT_NE(lazy, nullptr) << "the oracle: lazily the library opens";
    dlclose(lazy);
    // The same library that opened lazily must be refused by openLibrary, because a symbol it
    // needs is defined nowhere.
    EXPECT_EQ(SkfApi::openLibrary(FAKE_SKF_UNRESOLVED_LIB), nullptr);
    // Unlike load, openLibrary leaves the loader's error in place, and that error names the
    // unresolved symbol.
    const char* error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("zr_fake_symbol_nobody_defines"), std::string::npos) << error;
}

}  // namespace
