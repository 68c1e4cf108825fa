// Every exported function, through the interfaces applications call (the
// PKCS#11 function table, the SKF exports, the auxiliary table), with input
// that no caller may give: stale or unknown handles, NULL where a pointer is
// needed, out-of-range numbers. Each call must come back (no crash, no hang,
// no exception; the sanitizer builds run it too) with an error, and the
// token must still work afterwards.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "skf_sim.h"
#include "zr_aux.h"

extern "C" {
// Declared here so the test can reach the library's exported entry point directly, both to fetch
// the table in SetUp and to call it with a NULL out-pointer in the table of bad input.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
// Exported but not offered: they answer that they are not supported.
ULONG SKF_ECCExportSessionKey(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*);
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*);
ULONG SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*);
// The three MAC functions are reached only with a NULL handle in the null-pointer table, where the
// result must be an SKF error code and not SAR_OK.
ULONG SKF_Mac(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
ULONG SKF_MacUpdate(HANDLE, BYTE*, ULONG);
ULONG SKF_MacFinal(HANDLE, BYTE*, ULONG*);
}

using namespace skftest;

namespace {

// Calling RegisterSim from the initializer of a namespace-scope constant runs it during static
// initialization, before any test body runs; the stored value is not read again in this file.
const bool kRegistered = RegisterSim();

// Used as a session handle that no session opened by these tests is expected to have; the stale
// table holds only if the library hands out no live session with this value.
const CK_SESSION_HANDLE kStale = 0x7EAD;
// Passed wherever a slot ID is needed; every such case is expected to fail, which assumes the slot
// list never contains this number.
const CK_SLOT_ID kNoSlot = 0xBAD;

// One row of a sweep table: a label for the failure message and the deferred call. The lambdas
// capture by reference, so each sees locals such as len as earlier rows left them, not as they
// were when the table was built.
struct P11Case {
    const char* what;
    std::function<CK_RV()> call;
};

// The SKF counterpart of P11Case. It returns ULONG so that IsSkfCode can check the result's range.
struct SkfCase {
    const char* what;
    std::function<ULONG()> call;
};

// An SKF answer: SAR_OK or one of the 0x0A00xxxx codes, never a PKCS#11 value.
bool IsSkfCode(ULONG rv) { return rv == SAR_OK || (rv & 0xFFFFFF00UL) == 0x0A000000UL; }

// The fixture adds, on top of FamilyTest, the PKCS#11 and auxiliary function tables, the slot that
// matches the family's token, and one read-write session. SetUp opens the session and TearDown
// closes it, so each test starts with exactly that live session.
class Sweep : public FamilyTest {
protected:
    // The steps depend on each other in order: the base setup first, then the function table,
    // C_Initialize, the aux table, and the slot list. The session can only be opened once a slot
    // has been chosen.
    void SetUp() override
    {
        FamilyTest::SetUp();
        // An ASSERT here returns from SetUp at once; gtest then skips the test body, and TearDown
        // sees f or session still unset.
        ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
        const CK_RV init = f->C_Initialize(nullptr);
        // Initialization state is shared by the whole process, so a second fixture in the same run
        // gets CKR_CRYPTOKI_ALREADY_INITIALIZED, and that is accepted. On failure the streamed
        // value shows the actual code.
        ASSERT_TRUE(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED) << init;
        ASSERT_EQ(E_GetAuxFunctionList(&aux), CKR_OK);
        // Room for eight slots, with count as the in/out length. With more tokens present,
        // C_GetSlotList reports a too-small buffer and the assertion below fails.
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        // Scans the token-present slots and stops at the first one whose serial holds the family's
        // token id; the !slot condition ends the loop once a slot has been chosen.
        for (CK_ULONG i = 0; i < count && !slot; ++i) {
            CK_TOKEN_INFO info;
            // serialNumber is a fixed 16-byte, space-padded field with no terminator, so it is
            // wrapped with an explicit length before the substring search.
            if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                std::string(reinterpret_cast<char*>(info.serialNumber), 16).find(token.id) !=
                    std::string::npos)
                slot = slots[i];
        }
        // When no serial matched, the first listed slot is used instead.
        if (!slot)
            slot = slots[0];
        // The session is serial and read-write but never logged in, which is why the first test
        // expects CKS_RW_PUBLIC_SESSION at its end.
        ASSERT_EQ(
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
    }

    // Closes the session only if SetUp got far enough to open one, and then runs the base
    // teardown, in the reverse order of SetUp.
    void TearDown() override
    {
        // A non-OK result is ignored here; a close that fails must not hide the result of the test
        // itself.
        if (f && session)
            f->C_CloseSession(session);
        FamilyTest::TearDown();
    }

    // The token still answers after the sweep.
    void StillWorks()
    {
        // Runs one working call through each interface (random bytes and token info over PKCS#11,
        // random bytes over SKF), then checks the user PIN counter.
        CK_BYTE r[8];
        EXPECT_EQ(f->C_GenerateRandom(session, r, sizeof r), CKR_OK);
        CK_TOKEN_INFO info;
        EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
        EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
        ULONG max = 0, left = 0;
        BOOL isDefault = FALSE;
        // Asks the SKF application for the user PIN's maximum and remaining tries.
        EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
        // Equal counts mean no call in the sweep used up a try. For example, "VerifyPIN of an
        // unknown type" passes type 7 with a real string, and it must be refused before any PIN is
        // compared.
        EXPECT_EQ(left, max) << "the sweep cost a PIN try";
    }

    // The PKCS#11 function table from C_GetFunctionList, used for every PKCS#11 call in the
    // fixture.
    CK_FUNCTION_LIST_PTR f = nullptr;
    // The auxiliary table; it is filled in SetUp and used only by the auxiliary test.
    AUX_FUNCTION_LIST* aux = nullptr;
    // Zero means no slot chosen yet; the scan in SetUp relies on that.
    CK_SLOT_ID slot = 0;
    // The live session, or zero when none was opened; TearDown closes it only when it is nonzero.
    CK_SESSION_HANDLE session = 0;
};

// Two tables: a session handle nobody opened must give the one specific error, or "not supported",
// while NULL pointers and out-of-range numbers on the live session need only give some code other
// than CKR_OK.
TEST_P(Sweep, Pkcs11FunctionsRefuseStaleSessionsAndNullPointers)
{
    // One zeroed 64-byte buffer serves as data in, data out, PIN, label and state blob for every
    // row.
    CK_BYTE buf[64] = {};
    // Starts at 64, but any row that writes an output length may change it for the rows that
    // follow.
    CK_ULONG len = sizeof buf;
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // A one-attribute template whose value points into buf, four bytes long.
    CK_ATTRIBUTE attr = {CKA_LABEL, buf, 4};
    CK_OBJECT_HANDLE obj = 0;
    CK_SESSION_INFO sinfo;
    // The live session from SetUp, kept under a short name for the bad-input rows.
    const CK_SESSION_HANDLE s = session;

    // A session handle nobody opened: CKR_SESSION_HANDLE_INVALID, whatever else is given.
    const P11Case stale[] = {
        {"CloseSession", [&] { return f->C_CloseSession(kStale); }},
        {"GetSessionInfo", [&] { return f->C_GetSessionInfo(kStale, &sinfo); }},
        {"GetOperationState", [&] { return f->C_GetOperationState(kStale, buf, &len); }},
        {"SetOperationState",
         [&] { return f->C_SetOperationState(kStale, buf, sizeof buf, 0, 0); }},
        {"Login", [&] { return f->C_Login(kStale, CKU_USER, buf, 8); }},
        {"Logout", [&] { return f->C_Logout(kStale); }},
        {"InitPIN", [&] { return f->C_InitPIN(kStale, buf, 8); }},
        {"SetPIN", [&] { return f->C_SetPIN(kStale, buf, 8, buf, 8); }},
        {"CreateObject", [&] { return f->C_CreateObject(kStale, &attr, 1, &obj); }},
        {"CopyObject", [&] { return f->C_CopyObject(kStale, 1, &attr, 1, &obj); }},
        {"DestroyObject", [&] { return f->C_DestroyObject(kStale, 1); }},
        {"GetObjectSize", [&] { return f->C_GetObjectSize(kStale, 1, &len); }},
        {"GetAttributeValue", [&] { return f->C_GetAttributeValue(kStale, 1, &attr, 1); }},
        {"SetAttributeValue", [&] { return f->C_SetAttributeValue(kStale, 1, &attr, 1); }},
        {"FindObjectsInit", [&] { return f->C_FindObjectsInit(kStale, &attr, 1); }},
        {"FindObjects", [&] { return f->C_FindObjects(kStale, &obj, 1, &len); }},
        {"FindObjectsFinal", [&] { return f->C_FindObjectsFinal(kStale); }},
        {"EncryptInit", [&] { return f->C_EncryptInit(kStale, &rsa, 1); }},
        {"Encrypt", [&] { return f->C_Encrypt(kStale, buf, 8, buf, &len); }},
        {"EncryptUpdate", [&] { return f->C_EncryptUpdate(kStale, buf, 8, buf, &len); }},
        {"EncryptFinal", [&] { return f->C_EncryptFinal(kStale, buf, &len); }},
        {"DecryptInit", [&] { return f->C_DecryptInit(kStale, &rsa, 1); }},
        {"Decrypt", [&] { return f->C_Decrypt(kStale, buf, 8, buf, &len); }},
        {"DecryptUpdate", [&] { return f->C_DecryptUpdate(kStale, buf, 8, buf, &len); }},
        {"DecryptFinal", [&] { return f->C_DecryptFinal(kStale, buf, &len); }},
        {"DigestInit", [&] { return f->C_DigestInit(kStale, &sha); }},
        {"Digest", [&] { return f->C_Digest(kStale, buf, 8, buf, &len); }},
        {"DigestUpdate", [&] { return f->C_DigestUpdate(kStale, buf, 8); }},
        {"DigestKey", [&] { return f->C_DigestKey(kStale, 1); }},
        {"DigestFinal", [&] { return f->C_DigestFinal(kStale, buf, &len); }},
        {"SignInit", [&] { return f->C_SignInit(kStale, &rsa, 1); }},
        {"Sign", [&] { return f->C_Sign(kStale, buf, 8, buf, &len); }},
        {"SignUpdate", [&] { return f->C_SignUpdate(kStale, buf, 8); }},
        {"SignFinal", [&] { return f->C_SignFinal(kStale, buf, &len); }},
        {"SignRecoverInit", [&] { return f->C_SignRecoverInit(kStale, &rsa, 1); }},
        {"SignRecover", [&] { return f->C_SignRecover(kStale, buf, 8, buf, &len); }},
        {"VerifyInit", [&] { return f->C_VerifyInit(kStale, &rsa, 1); }},
        {"Verify", [&] { return f->C_Verify(kStale, buf, 8, buf, 8); }},
        {"VerifyUpdate", [&] { return f->C_VerifyUpdate(kStale, buf, 8); }},
        {"VerifyFinal", [&] { return f->C_VerifyFinal(kStale, buf, 8); }},
        {"VerifyRecoverInit", [&] { return f->C_VerifyRecoverInit(kStale, &rsa, 1); }},
        {"VerifyRecover", [&] { return f->C_VerifyRecover(kStale, buf, 8, buf, &len); }},
        {"DigestEncryptUpdate",
         [&] { return f->C_DigestEncryptUpdate(kStale, buf, 8, buf, &len); }},
        {"DecryptDigestUpdate",
         [&] { return f->C_DecryptDigestUpdate(kStale, buf, 8, buf, &len); }},
        {"SignEncryptUpdate", [&] { return f->C_SignEncryptUpdate(kStale, buf, 8, buf, &len); }},
        {"DecryptVerifyUpdate",
         [&] { return f->C_DecryptVerifyUpdate(kStale, buf, 8, buf, &len); }},
        {"GenerateKey", [&] { return f->C_GenerateKey(kStale, &sha, &attr, 1, &obj); }},
        {"GenerateKeyPair",
         [&] { return f->C_GenerateKeyPair(kStale, &rsa, &attr, 1, &attr, 1, &obj, &obj); }},
        {"WrapKey", [&] { return f->C_WrapKey(kStale, &rsa, 1, 2, buf, &len); }},
        {"UnwrapKey", [&] { return f->C_UnwrapKey(kStale, &rsa, 1, buf, 8, &attr, 1, &obj); }},
        {"DeriveKey", [&] { return f->C_DeriveKey(kStale, &sha, 1, &attr, 1, &obj); }},
        {"GenerateRandom", [&] { return f->C_GenerateRandom(kStale, buf, 8); }},
    };
    // (Functions the library does not offer say so first.)
    for (const P11Case& c : stale) {
        // Every function that takes a session handle is called once with kStale.
        const CK_RV rv = c.call();
        // Only these two codes pass. Any other error, or CKR_OK, means the handle was not checked
        // first.
        EXPECT_TRUE(rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_FUNCTION_NOT_SUPPORTED)
            << "stale: " << c.what << " answered 0x" << std::hex << rv;
    }

    // A live session with NULL where a pointer is needed, or numbers out of range.
    const P11Case bad[] = {
        {"Initialize with a reserved pointer",
         [&] {
             // A zeroed argument block, so the only bad field is pReserved.
             CK_C_INITIALIZE_ARGS args = {};
             // PKCS#11 requires pReserved to be NULL. Since the library is already initialized,
             // either refusal (bad arguments or already initialized) meets the check, which asks
             // only for a code other than CKR_OK.
             args.pReserved = buf;
             return f->C_Initialize(&args);
         }},
        {"Finalize with a reserved pointer", [&] { return f->C_Finalize(buf); }},
        {"GetInfo", [&] { return f->C_GetInfo(nullptr); }},
        {"GetFunctionList", [&] { return C_GetFunctionList(nullptr); }},
        {"GetSlotList", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); }},
        {"GetSlotInfo", [&] { return f->C_GetSlotInfo(slot, nullptr); }},
        {"GetSlotInfo of no slot",
         [&] {
             // Left uninitialized on purpose: the call must refuse kNoSlot without relying on the
             // record's contents.
             CK_SLOT_INFO i;
             // Only the out-of-range slot is wrong here; the pointer is valid.
             return f->C_GetSlotInfo(kNoSlot, &i);
         }},
        {"GetTokenInfo", [&] { return f->C_GetTokenInfo(slot, nullptr); }},
        {"GetMechanismList", [&] { return f->C_GetMechanismList(slot, nullptr, nullptr); }},
        {"GetMechanismInfo", [&] { return f->C_GetMechanismInfo(slot, CKM_RSA_PKCS, nullptr); }},
        {"GetMechanismInfo of no mechanism",
         [&] {
             // The mechanism record is valid, so any refusal must come from the mechanism number.
             CK_MECHANISM_INFO i;
             // A mechanism number this test expects the slot not to offer.
             return f->C_GetMechanismInfo(slot, 0x7FFFFFF0, &i);
         }},
        {"InitToken of no slot", [&] { return f->C_InitToken(kNoSlot, buf, 8, buf); }},
        {"InitToken without a label", [&] { return f->C_InitToken(slot, buf, 8, nullptr); }},
        {"OpenSession",
         [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
        {"OpenSession without the serial flag",
         [&] {
             // Receives a handle only if the call wrongly succeeds.
             CK_SESSION_HANDLE h;
             // PKCS#11 requires CKF_SERIAL_SESSION in every C_OpenSession call, so flags of 0 must
             // be refused.
             return f->C_OpenSession(slot, 0, nullptr, nullptr, &h);
         }},
        {"CloseAllSessions of no slot", [&] { return f->C_CloseAllSessions(kNoSlot); }},
        {"GetSessionInfo", [&] { return f->C_GetSessionInfo(s, nullptr); }},
        {"GetOperationState", [&] { return f->C_GetOperationState(s, buf, nullptr); }},
        {"Login of an unknown user type", [&] { return f->C_Login(s, 99, buf, 8); }},
        {"Login as SO without a PIN", [&] { return f->C_Login(s, CKU_SO, nullptr, 8); }},
        {"Logout when nobody is logged in", [&] { return f->C_Logout(s); }},
        {"InitPIN without a PIN", [&] { return f->C_InitPIN(s, nullptr, 8); }},
        {"SetPIN without PINs", [&] { return f->C_SetPIN(s, nullptr, 8, nullptr, 8); }},
        {"CreateObject without a template", [&] { return f->C_CreateObject(s, nullptr, 3, &obj); }},
        {"CreateObject without a handle room",
         [&] { return f->C_CreateObject(s, &attr, 1, nullptr); }},
        {"CopyObject of no object", [&] { return f->C_CopyObject(s, 0x7FFF, &attr, 1, &obj); }},
        {"DestroyObject of no object", [&] { return f->C_DestroyObject(s, 0x7FFF); }},
        {"GetObjectSize", [&] { return f->C_GetObjectSize(s, 0x7FFF, nullptr); }},
        {"GetAttributeValue without a template",
         [&] { return f->C_GetAttributeValue(s, 0x7FFF, nullptr, 2); }},
        {"SetAttributeValue without a template",
         [&] { return f->C_SetAttributeValue(s, 0x7FFF, nullptr, 2); }},
        {"FindObjectsInit without a template", [&] { return f->C_FindObjectsInit(s, nullptr, 2); }},
        {"FindObjects without a search", [&] { return f->C_FindObjects(s, &obj, 1, &len); }},
        {"FindObjectsFinal without a search", [&] { return f->C_FindObjectsFinal(s); }},
        {"EncryptInit without a mechanism", [&] { return f->C_EncryptInit(s, nullptr, 1); }},
        {"Encrypt not started", [&] { return f->C_Encrypt(s, buf, 8, buf, &len); }},
        {"EncryptUpdate not started", [&] { return f->C_EncryptUpdate(s, buf, 8, buf, &len); }},
        {"EncryptFinal not started", [&] { return f->C_EncryptFinal(s, nullptr, nullptr); }},
        {"DecryptInit without a mechanism", [&] { return f->C_DecryptInit(s, nullptr, 1); }},
        {"Decrypt not started", [&] { return f->C_Decrypt(s, nullptr, 8, nullptr, nullptr); }},
        {"DecryptUpdate not started", [&] { return f->C_DecryptUpdate(s, buf, 8, buf, &len); }},
        {"DecryptFinal not started", [&] { return f->C_DecryptFinal(s, buf, &len); }},
        {"DigestInit without a mechanism", [&] { return f->C_DigestInit(s, nullptr); }},
        {"Digest not started", [&] { return f->C_Digest(s, buf, 8, buf, &len); }},
        {"DigestUpdate not started", [&] { return f->C_DigestUpdate(s, buf, 8); }},
        {"DigestKey not started", [&] { return f->C_DigestKey(s, 0x7FFF); }},
        {"DigestFinal not started", [&] { return f->C_DigestFinal(s, nullptr, nullptr); }},
        {"SignInit without a mechanism", [&] { return f->C_SignInit(s, nullptr, 1); }},
        {"SignInit of no key", [&] { return f->C_SignInit(s, &rsa, 0x7FFF); }},
        {"Sign not started", [&] { return f->C_Sign(s, buf, 8, buf, &len); }},
        {"SignUpdate not started", [&] { return f->C_SignUpdate(s, buf, 8); }},
        {"SignFinal not started", [&] { return f->C_SignFinal(s, nullptr, nullptr); }},
        {"SignRecoverInit of no key", [&] { return f->C_SignRecoverInit(s, &rsa, 0x7FFF); }},
        {"SignRecover not started", [&] { return f->C_SignRecover(s, buf, 8, buf, &len); }},
        {"VerifyInit without a mechanism", [&] { return f->C_VerifyInit(s, nullptr, 1); }},
        {"Verify not started", [&] { return f->C_Verify(s, buf, 8, buf, 8); }},
        {"VerifyUpdate not started", [&] { return f->C_VerifyUpdate(s, buf, 8); }},
        {"VerifyFinal not started", [&] { return f->C_VerifyFinal(s, nullptr, 0); }},
        {"VerifyRecoverInit of no key", [&] { return f->C_VerifyRecoverInit(s, &rsa, 0x7FFF); }},
        {"VerifyRecover not started", [&] { return f->C_VerifyRecover(s, buf, 8, buf, &len); }},
        {"DigestEncryptUpdate not started",
         [&] { return f->C_DigestEncryptUpdate(s, buf, 8, buf, &len); }},
        {"DecryptDigestUpdate not started",
         [&] { return f->C_DecryptDigestUpdate(s, buf, 8, buf, &len); }},
        {"SignEncryptUpdate not started",
         [&] { return f->C_SignEncryptUpdate(s, buf, 8, buf, &len); }},
        {"DecryptVerifyUpdate not started",
         [&] { return f->C_DecryptVerifyUpdate(s, buf, 8, buf, &len); }},
        {"GenerateKey without a mechanism",
         [&] { return f->C_GenerateKey(s, nullptr, &attr, 1, &obj); }},
        {"GenerateKey without a handle room",
         [&] { return f->C_GenerateKey(s, &sha, &attr, 1, nullptr); }},
        {"GenerateKeyPair without handle rooms",
         [&] { return f->C_GenerateKeyPair(s, &rsa, &attr, 1, &attr, 1, nullptr, nullptr); }},
        {"WrapKey of no keys", [&] { return f->C_WrapKey(s, &rsa, 0x7FFF, 0x7FFE, buf, &len); }},
        {"WrapKey without a length",
         [&] { return f->C_WrapKey(s, &rsa, 0x7FFF, 0x7FFE, buf, nullptr); }},
        {"UnwrapKey of no key",
         [&] { return f->C_UnwrapKey(s, &rsa, 0x7FFF, buf, 8, &attr, 1, &obj); }},
        {"UnwrapKey without wrapped data",
         [&] { return f->C_UnwrapKey(s, &rsa, 0x7FFF, nullptr, 8, &attr, 1, &obj); }},
        {"DeriveKey of no key", [&] { return f->C_DeriveKey(s, &sha, 0x7FFF, &attr, 1, &obj); }},
        {"GenerateRandom without a buffer", [&] { return f->C_GenerateRandom(s, nullptr, 8); }},
        {"GetFunctionStatus", [&] { return f->C_GetFunctionStatus(s); }},
        {"CancelFunction", [&] { return f->C_CancelFunction(s); }},
        {"WaitForSlotEvent without a slot room",
         [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }},
    };
    // Rows run in array order, and later rows depend on earlier refusals. "FindObjects without a
    // search" holds only because "FindObjectsInit without a template" started no search, and
    // "Logout when nobody is logged in" holds only because both Login rows failed.
    for (const P11Case& c : bad)
        EXPECT_NE(c.call(), static_cast<CK_RV>(CKR_OK)) << c.what;

    // The live session came through all of it.
    ASSERT_EQ(f->C_GetSessionInfo(s, &sinfo), CKR_OK);
    // A session still in the public read-write state shows that no Login row succeeded and that
    // neither CloseAllSessions nor Finalize took this session away.
    EXPECT_EQ(sinfo.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    // Runs after the checks on the live session, so a failure there points at the session before
    // the token-wide checks.
    StillWorks();
}

// Every auxiliary entry point gets an unknown slot or stale session, a NULL where a pointer is
// needed, or a reserved pointer; only non-OK results are expected.
TEST_P(Sweep, AuxiliaryFunctionsRefuseUnknownSlotsAndNullPointers)
{
    // Shared data and output room for the rows, as in the PKCS#11 test.
    CK_BYTE buf[64] = {};
    // Shared by GetTokenStat, TransmitAPDU and the first ParseComboCertificate row, so each may
    // see a length an earlier row wrote.
    CK_ULONG len = sizeof buf;
    // The records are opaque here: rooms of their sizes (12 and 84 bytes).
    alignas(8) CK_BYTE pinRoom[12];
    // Aligned to 8 so the pointer casts below meet the alignment of the record types. The only
    // calls that receive these rooms use kNoSlot, so they are not expected to write into them.
    alignas(8) CK_BYTE devRoom[84];
    // The cast only labels the room; no field of the record is read in this file.
    AUX_PIN_INFO* pinInfo = reinterpret_cast<AUX_PIN_INFO*>(pinRoom);
    AUX_DEV_INFO* devInfo = reinterpret_cast<AUX_DEV_INFO*>(devRoom);
    // Valid out-pointers for the reserved-pointer case, so that the non-NULL reserved argument is
    // the only fault in that call.
    CK_SLOT_ID eventSlot = 0;
    CK_ULONG event = 0, param = 0;
    // All rows run in order and all must fail. BeginTransaction and EndTransaction both use
    // kNoSlot, so no transaction is left open on the real slot.
    const P11Case cases[] = {
        {"GetAuxFunctionList", [&] { return E_GetAuxFunctionList(nullptr); }},
        {"LowLevelPKIInitToken of no slot",
         [&] { return aux->E_LowLevelPKIInitToken(kNoSlot, nullptr); }},
        {"LowLevelPKIInitToken without parameters",
         [&] { return aux->E_LowLevelPKIInitToken(slot, nullptr); }},
        {"SetTokenLabel of no slot",
         [&] { return aux->E_SetTokenLabel(kNoSlot, CKU_USER, buf, 8, buf); }},
        {"SetTokenLabel without a PIN or label",
         [&] { return aux->E_SetTokenLabel(slot, CKU_USER, nullptr, 8, nullptr); }},
        {"GetPinInfo of no slot", [&] { return aux->E_GetPinInfo(kNoSlot, pinInfo); }},
        {"GetPinInfo without a room", [&] { return aux->E_GetPinInfo(slot, nullptr); }},
        {"WaitForSlotEvent without rooms",
         [&] {
             // CKF_DONT_BLOCK keeps the call from waiting for a slot event, so the sweep cannot
             // hang here even if the NULL checks are missed.
             return aux->E_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr, nullptr, nullptr);
         }},
        {"WaitForSlotEvent with a reserved pointer",
         [&] { return aux->E_WaitForSlotEvent(CKF_DONT_BLOCK, &eventSlot, &event, &param, buf); }},
        {"ParseComboCertificate without input",
         [&] { return aux->E_ParseComboCertificate(nullptr, 40, buf, &len, buf, &len, nullptr); }},
        {"ParseComboCertificate of garbage",
         [&] {
             // Forty bytes of 0xFF are passed as certificate input, so the parser must reject the
             // content itself and not a NULL pointer.
             CK_BYTE garbage[40];
             memset(garbage, 0xFF, sizeof garbage);
             // Separate in/out lengths for the two outputs. Both point into buf, and each starts
             // at the full 64 bytes.
             CK_ULONG a = sizeof buf, b = sizeof buf;
             // The final NULL argument is part of this row; garbage input must be refused whatever
             // that argument is.
             return aux->E_ParseComboCertificate(garbage, sizeof garbage, buf, &a, buf, &b,
                                                 nullptr);
         }},
        {"SetTokenTimeout of no slot", [&] { return aux->E_SetTokenTimeout(kNoSlot, 10); }},
        {"GetTokenTimeout without a room", [&] { return aux->E_GetTokenTimeout(slot, nullptr); }},
        {"GetTokenStat of no slot",
         [&] { return aux->E_GetTokenStat(kNoSlot, CK_TRUE, buf, &len); }},
        {"GetTokenStat without a length",
         [&] { return aux->E_GetTokenStat(slot, CK_TRUE, buf, nullptr); }},
        {"BlankToken of no slot", [&] { return aux->E_BlankToken(kNoSlot, buf, 8); }},
        {"BlankToken without a PIN", [&] { return aux->E_BlankToken(slot, nullptr, 8); }},
        {"GetDevInfo of no slot", [&] { return aux->E_GetDevInfo(kNoSlot, devInfo); }},
        {"GetDevInfo without a room", [&] { return aux->E_GetDevInfo(slot, nullptr); }},
        {"BeginTransaction of no slot", [&] { return aux->E_BeginTransaction(kNoSlot); }},
        {"TransmitAPDU of no slot",
         [&] { return aux->E_TransmitAPDU(kNoSlot, buf, 5, buf, &len, 0, nullptr, 0); }},
        {"TransmitAPDU without a command",
         [&] { return aux->E_TransmitAPDU(slot, nullptr, 5, buf, &len, 0, nullptr, 0); }},
        {"TransmitAPDU without an answer room",
         [&] { return aux->E_TransmitAPDU(slot, buf, 5, nullptr, nullptr, 0, nullptr, 0); }},
        {"EndTransaction of no slot", [&] { return aux->E_EndTransaction(kNoSlot); }},
        {"GetPinRetryTime of a stale session",
         [&] { return aux->E_GetPinRetryTime(kStale, CKU_USER, &len); }},
        {"GetPinRetryTime without a room",
         [&] { return aux->E_GetPinRetryTime(session, CKU_USER, nullptr); }},
    };
    // As in the PKCS#11 test, any code other than CKR_OK is accepted, and the label names the
    // failing row.
    for (const P11Case& c : cases)
        EXPECT_NE(c.call(), static_cast<CK_RV>(CKR_OK)) << c.what;
    // Checks that the stale session handle and the unknown slots left the live session, the slot
    // and the PIN counter untouched.
    StillWorks();
}

// Four SKF tables: a NULL handle, a stale handle, live handles with NULL pointers, and a few calls
// that succeed on purpose. Every refusal must use an SKF code.
TEST_P(Sweep, SkfFunctionsRefuseNullHandlesAndPointers)
{
    // The user PIN is verified before any table runs, so all rows run in that verified state.
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    // A container name per test parameter, with "sweep" as a prefix; &name[0] gives the non-const
    // char pointer the SKF calls take.
    std::string name = std::string("sweep") + GetParam();
    HCONTAINER ctn = nullptr;
    // Reuses the container if an earlier run left it behind, and creates it otherwise; either way
    // ctn is live for the tables below.
    if (SKF_OpenContainer(app, &name[0], &ctn) != SAR_OK) {
        ASSERT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_OK);
    }

    // Zeroed 512-byte buffer used as data in, data out and certificate bytes throughout.
    BYTE buf[512] = {};
    // In/out length shared by every row, so an earlier row may change what a later row sees.
    ULONG len = sizeof buf;
    // A writable array because the SKF functions take non-const char pointers. It serves as label,
    // name, PIN and device name in turn.
    char text[] = "sweep";
    // Output room for handles that a row would create; none is expected to be written.
    HANDLE h = nullptr;
    // Zeroed cipher parameters. EncryptInit and DecryptInit take them by value, so only the handle
    // can make those rows fail.
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    // A zeroed ECC public key for rows whose fault lies elsewhere, such as the handle.
    ECCPUBLICKEYBLOB eccPub;
    memset(&eccPub, 0, sizeof eccPub);
    // A zeroed signature record, used as output room by the signing rows.
    ECCSIGNATUREBLOB eccSig;
    memset(&eccSig, 0, sizeof eccSig);
    // A zeroed RSA public key, used as input by the export rows and as output by GenRSAKeyPair.
    RSAPUBLICKEYBLOB rsaPub;
    memset(&rsaPub, 0, sizeof rsaPub);

    // No handle at all: every function that needs one refuses it.
    const SkfCase nullHandles[] = {
        {"DisConnectDev", [&] { return SKF_DisConnectDev(nullptr); }},
        {"SetLabel", [&] { return SKF_SetLabel(nullptr, text); }},
        {"GetDevInfo",
         [&] {
             // Left uninitialized; the NULL device handle must be refused before anything is
             // written here.
             DEVINFO i;
             // Only the device handle is wrong; the output pointer is valid.
             return SKF_GetDevInfo(nullptr, &i);
         }},
        {"LockDev", [&] { return SKF_LockDev(nullptr, 10); }},
        {"UnlockDev", [&] { return SKF_UnlockDev(nullptr); }},
        {"CreateApplication",
         [&] { return SKF_CreateApplication(nullptr, text, text, 3, text, 3, 0, &h); }},
        {"EnumApplication", [&] { return SKF_EnumApplication(nullptr, text, &len); }},
        {"DeleteApplication", [&] { return SKF_DeleteApplication(nullptr, text); }},
        {"OpenApplication", [&] { return SKF_OpenApplication(nullptr, text, &h); }},
        {"CloseApplication", [&] { return SKF_CloseApplication(nullptr); }},
        {"MacInit", [&] { return SKF_MacInit(nullptr, &param, &h); }},
        {"CreateFile", [&] { return SKF_CreateFile(nullptr, text, 8, 0xFF, 0xFF); }},
        {"DeleteFile", [&] { return SKF_DeleteFile(nullptr, text); }},
        {"EnumFiles", [&] { return SKF_EnumFiles(nullptr, text, &len); }},
        {"GetFileInfo",
         [&] {
             // Not initialized, since the NULL application must be refused first.
             FILEATTRIBUTE a;
             // A valid name and output room, so the handle is the only fault.
             return SKF_GetFileInfo(nullptr, text, &a);
         }},
        {"ReadFile", [&] { return SKF_ReadFile(nullptr, text, 0, 8, buf, &len); }},
        {"WriteFile", [&] { return SKF_WriteFile(nullptr, text, 0, buf, 8); }},
        {"CreateContainer", [&] { return SKF_CreateContainer(nullptr, text, &h); }},
        {"DeleteContainer", [&] { return SKF_DeleteContainer(nullptr, text); }},
        {"EnumContainer", [&] { return SKF_EnumContainer(nullptr, text, &len); }},
        {"OpenContainer", [&] { return SKF_OpenContainer(nullptr, text, &h); }},
        {"CloseContainer", [&] { return SKF_CloseContainer(nullptr); }},
        {"GetContainerType", [&] { return SKF_GetContainerType(nullptr, &len); }},
        {"ClearSecureState", [&] { return SKF_ClearSecureState(nullptr); }},
        {"VerifyPIN", [&] { return SKF_VerifyPIN(nullptr, USER_TYPE, text, &len); }},
        {"UnblockPIN", [&] { return SKF_UnblockPIN(nullptr, text, text, &len); }},
        {"ChangePIN", [&] { return SKF_ChangePIN(nullptr, USER_TYPE, text, text, &len); }},
        {"GetPINInfo",
         [&] {
             // Real output locations for max, remaining and default, so only the NULL application
             // is wrong.
             ULONG a, b;
             BOOL c;
             // Uses USER_TYPE, the same PIN type that StillWorks checks later.
             return SKF_GetPINInfo(nullptr, USER_TYPE, &a, &b, &c);
         }},
        {"ImportCertificate", [&] { return SKF_ImportCertificate(nullptr, TRUE, buf, 8); }},
        {"ExportCertificate", [&] { return SKF_ExportCertificate(nullptr, TRUE, buf, &len); }},
        {"GenRandom", [&] { return SKF_GenRandom(nullptr, buf, 8); }},
        {"DigestInit", [&] { return SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &h); }},
        {"Digest", [&] { return SKF_Digest(nullptr, buf, 8, buf, &len); }},
        {"DigestUpdate", [&] { return SKF_DigestUpdate(nullptr, buf, 8); }},
        {"DigestFinal", [&] { return SKF_DigestFinal(nullptr, buf, &len); }},
        {"CloseHandle", [&] { return SKF_CloseHandle(nullptr); }},
        {"SetSymmKey", [&] { return SKF_SetSymmKey(nullptr, buf, SGD_SM4_ECB, &h); }},
        {"ImportSessionKey",
         [&] { return SKF_ImportSessionKey(nullptr, SGD_SM4_ECB, buf, 8, &h); }},
        {"EncryptInit", [&] { return SKF_EncryptInit(nullptr, param); }},
        {"Encrypt", [&] { return SKF_Encrypt(nullptr, buf, 16, buf, &len); }},
        {"EncryptUpdate", [&] { return SKF_EncryptUpdate(nullptr, buf, 16, buf, &len); }},
        {"EncryptFinal", [&] { return SKF_EncryptFinal(nullptr, buf, &len); }},
        {"DecryptInit", [&] { return SKF_DecryptInit(nullptr, param); }},
        {"Decrypt", [&] { return SKF_Decrypt(nullptr, buf, 16, buf, &len); }},
        {"DecryptUpdate", [&] { return SKF_DecryptUpdate(nullptr, buf, 16, buf, &len); }},
        {"DecryptFinal", [&] { return SKF_DecryptFinal(nullptr, buf, &len); }},
        {"ExportPublicKey", [&] { return SKF_ExportPublicKey(nullptr, TRUE, buf, &len); }},
        {"GenRSAKeyPair", [&] { return SKF_GenRSAKeyPair(nullptr, 1024, &rsaPub); }},
        {"GenECCKeyPair", [&] { return SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &eccPub); }},
        {"RSASignData", [&] { return SKF_RSASignData(nullptr, buf, 20, buf, &len); }},
        {"RSADigestSignData",
         [&] { return SKF_RSADigestSignData(nullptr, SGD_SHA1, buf, 20, buf, &len); }},
        {"ECCSignData", [&] { return SKF_ECCSignData(nullptr, buf, 32, &eccSig); }},
        {"ECCDigestSignData",
         [&] { return SKF_ECCDigestSignData(nullptr, SGD_SM3, buf, 32, &eccSig); }},
        {"ECCVerify", [&] { return SKF_ECCVerify(nullptr, &eccPub, buf, 32, &eccSig); }},
        {"ImportECCKeyPair", [&] { return SKF_ImportECCKeyPair(nullptr, nullptr); }},
        {"ImportRSAKeyPair",
         [&] { return SKF_ImportRSAKeyPair(nullptr, SGD_SM4_ECB, buf, 8, buf, 8); }},
        {"RSAExportSessionKey",
         [&] { return SKF_RSAExportSessionKey(nullptr, SGD_SM4_ECB, &rsaPub, buf, &len, &h); }},
        {"RSAExportSessionKeyEx",
         [&] { return SKF_RSAExportSessionKeyEx(nullptr, &rsaPub, buf, &len); }},
    };
    // Runs every NULL-handle row and checks its result against two rules.
    for (const SkfCase& c : nullHandles) {
        const ULONG rv = c.call();
        // Refusing is not enough on its own; the next check requires the code range as well.
        EXPECT_NE(rv, static_cast<ULONG>(SAR_OK)) << "no handle: " << c.what;
        // IsSkfCode keeps only the top 24 bits: 0x0A000005 masks to 0x0A000000 and passes, while a
        // PKCS#11 value such as 0xB3 masks to 0 and fails.
        EXPECT_TRUE(IsSkfCode(rv)) << "no handle: " << c.what << " 0x" << std::hex << rv;
    }

    // Handles that name no session of the engine: SKF codes, never the
    // engine's own result.
    HAPPLICATION stale = reinterpret_cast<HAPPLICATION>(0x1234);
    // Real output locations for the GetPINInfo and VerifyPIN rows, so the stale handle is their
    // only fault.
    ULONG left = 0, max = 0;
    BOOL isDefault = FALSE;
    // CreateContainer and OpenContainer write into ctn if they wrongly succeed. The later rows
    // that use ctn, and the CloseContainer check, would then run on whatever was written.
    const SkfCase staleHandles[] = {
        {"ClearSecureState", [&] { return SKF_ClearSecureState(stale); }},
        {"CloseApplication", [&] { return SKF_CloseApplication(stale); }},
        {"CreateContainer", [&] { return SKF_CreateContainer(stale, text, &ctn); }},
        {"OpenContainer", [&] { return SKF_OpenContainer(stale, text, &ctn); }},
        {"EnumContainer", [&] { return SKF_EnumContainer(stale, text, &len); }},
        {"GetPINInfo", [&] { return SKF_GetPINInfo(stale, USER_TYPE, &max, &left, &isDefault); }},
        {"VerifyPIN", [&] { return SKF_VerifyPIN(stale, USER_TYPE, text, &left); }},
        {"CreateFile", [&] { return SKF_CreateFile(stale, text, 4, 0, 0); }},
        {"GenRandom", [&] { return SKF_GenRandom(stale, buf, 4); }},
    };
    // The same two rules as for NULL handles: refused, and with a code from the SKF range.
    for (const SkfCase& c : staleHandles) {
        const ULONG rv = c.call();
        // A stale handle must never be reported as a success.
        EXPECT_NE(rv, static_cast<ULONG>(SAR_OK)) << "stale handle: " << c.what;
        // The hex dump shows the actual code when it falls outside the SKF range.
        EXPECT_TRUE(IsSkfCode(rv)) << "stale handle: " << c.what << " 0x" << std::hex << rv;
    }

    // Live handles with NULL where a pointer is needed.
    const SkfCase nullPointers[] = {
        {"WaitForDevEvent", [&] { return SKF_WaitForDevEvent(nullptr, nullptr, nullptr); }},
        {"EnumDev", [&] { return SKF_EnumDev(TRUE, nullptr, nullptr); }},
        {"ConnectDev", [&] { return SKF_ConnectDev(nullptr, nullptr); }},
        {"ConnectDev of no device",
         [&] {
             // Receives a device handle only if the connect wrongly succeeds.
             DEVHANDLE d = nullptr;
             // "sweep" as a device name that the connect is expected to refuse.
             return SKF_ConnectDev(text, &d);
         }},
        {"GetDevState", [&] { return SKF_GetDevState(nullptr, nullptr); }},
        {"SetLabel", [&] { return SKF_SetLabel(dev, nullptr); }},
        {"GetDevInfo", [&] { return SKF_GetDevInfo(dev, nullptr); }},
        {"EnumApplication", [&] { return SKF_EnumApplication(dev, nullptr, nullptr); }},
        {"DeleteApplication", [&] { return SKF_DeleteApplication(dev, nullptr); }},
        {"OpenApplication", [&] { return SKF_OpenApplication(dev, nullptr, nullptr); }},
        {"CreateFile", [&] { return SKF_CreateFile(app, nullptr, 8, 0xFF, 0xFF); }},
        {"DeleteFile", [&] { return SKF_DeleteFile(app, nullptr); }},
        {"EnumFiles", [&] { return SKF_EnumFiles(app, nullptr, nullptr); }},
        {"GetFileInfo", [&] { return SKF_GetFileInfo(app, text, nullptr); }},
        {"ReadFile", [&] { return SKF_ReadFile(app, text, 0, 8, nullptr, nullptr); }},
        {"WriteFile", [&] { return SKF_WriteFile(app, text, 0, nullptr, 8); }},
        {"CreateContainer", [&] { return SKF_CreateContainer(app, nullptr, nullptr); }},
        {"DeleteContainer", [&] { return SKF_DeleteContainer(app, nullptr); }},
        {"EnumContainer", [&] { return SKF_EnumContainer(app, nullptr, nullptr); }},
        {"OpenContainer", [&] { return SKF_OpenContainer(app, nullptr, nullptr); }},
        {"GetContainerType", [&] { return SKF_GetContainerType(ctn, nullptr); }},
        {"VerifyPIN of an unknown type", [&] { return SKF_VerifyPIN(app, 7, text, &len); }},
        {"VerifyPIN", [&] { return SKF_VerifyPIN(app, USER_TYPE, nullptr, nullptr); }},
        {"UnblockPIN", [&] { return SKF_UnblockPIN(app, nullptr, nullptr, nullptr); }},
        {"ChangePIN", [&] { return SKF_ChangePIN(app, USER_TYPE, nullptr, nullptr, nullptr); }},
        {"GetPINInfo", [&] { return SKF_GetPINInfo(app, USER_TYPE, nullptr, nullptr, nullptr); }},
        {"ImportCertificate", [&] { return SKF_ImportCertificate(ctn, TRUE, nullptr, 8); }},
        {"ExportCertificate", [&] { return SKF_ExportCertificate(ctn, TRUE, buf, nullptr); }},
        {"GenRandom", [&] { return SKF_GenRandom(dev, nullptr, 8); }},
        {"DigestInit", [&] { return SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, nullptr); }},
        {"DigestInit of an unknown algorithm",
         [&] { return SKF_DigestInit(dev, 0x7777, nullptr, nullptr, 0, &h); }},
        {"SetSymmKey", [&] { return SKF_SetSymmKey(dev, nullptr, SGD_SM4_ECB, nullptr); }},
        {"ImportSessionKey",
         [&] { return SKF_ImportSessionKey(ctn, SGD_SM4_ECB, nullptr, 8, nullptr); }},
        {"ExportPublicKey", [&] { return SKF_ExportPublicKey(ctn, TRUE, buf, nullptr); }},
        {"GenECCKeyPair", [&] { return SKF_GenECCKeyPair(ctn, SGD_SM2_1, nullptr); }},
        {"RSASignData", [&] { return SKF_RSASignData(ctn, nullptr, 20, nullptr, nullptr); }},
        {"RSADigestSignData",
         [&] { return SKF_RSADigestSignData(ctn, SGD_SHA1, nullptr, 20, nullptr, nullptr); }},
        {"ECCSignData", [&] { return SKF_ECCSignData(ctn, nullptr, 32, nullptr); }},
        {"ECCDigestSignData",
         [&] { return SKF_ECCDigestSignData(ctn, SGD_SM3, nullptr, 32, nullptr); }},
        {"GenExtRSAKey", [&] { return SKF_GenExtRSAKey(dev, 1024, nullptr); }},
        {"ExtRSAPubKeyOperation",
         [&] { return SKF_ExtRSAPubKeyOperation(dev, nullptr, buf, 128, buf, &len); }},
        {"ExtRSAPriKeyOperation",
         [&] { return SKF_ExtRSAPriKeyOperation(dev, nullptr, buf, 128, buf, &len); }},
        {"ECCVerify", [&] { return SKF_ECCVerify(dev, nullptr, buf, 32, nullptr); }},
        {"ExtECCVerify", [&] { return SKF_ExtECCVerify(dev, nullptr, buf, 32, nullptr); }},
        {"ExtECCEncrypt", [&] { return SKF_ExtECCEncrypt(dev, nullptr, buf, 32, nullptr); }},
        {"ExtECCDecrypt", [&] { return SKF_ExtECCDecrypt(dev, nullptr, nullptr, buf, &len); }},
        {"ExtECCSign", [&] { return SKF_ExtECCSign(dev, nullptr, buf, 32, nullptr); }},
        {"RSAVerify", [&] { return SKF_RSAVerify(dev, nullptr, buf, 20, buf, 128); }},
        {"ImportECCKeyPair", [&] { return SKF_ImportECCKeyPair(ctn, nullptr); }},
        {"ImportRSAKeyPair",
         [&] { return SKF_ImportRSAKeyPair(ctn, SGD_SM4_ECB, nullptr, 8, nullptr, 8); }},
        {"RSAExportSessionKey",
         [&] { return SKF_RSAExportSessionKey(ctn, SGD_SM4_ECB, nullptr, buf, &len, nullptr); }},
        {"GenerateAgreementDataWithECC of no container",
         [&] {
             // Listed as not supported, yet the arguments still include a NULL container. The
             // checks below ask only for an SKF code other than SAR_OK.
             return SKF_GenerateAgreementDataWithECC(nullptr, SGD_SM1_ECB, &eccPub, buf, 16, &h);
         }},
        {"GenerateKeyWithECC of no handle",
         [&] { return SKF_GenerateKeyWithECC(nullptr, &eccPub, &eccPub, buf, 16, &h); }},
        {"ECCExportSessionKey of no container",
         [&] { return SKF_ECCExportSessionKey(nullptr, SGD_SM4_ECB, &eccPub, nullptr, &h); }},
        {"Mac of no handle", [&] { return SKF_Mac(nullptr, buf, 16, buf, &len); }},
        {"MacUpdate of no handle", [&] { return SKF_MacUpdate(nullptr, buf, 16); }},
        {"MacFinal of no handle", [&] { return SKF_MacFinal(nullptr, buf, &len); }},
    };
    // Runs every live-handle, NULL-pointer row; these pass dev, app or ctn as the handle, so each
    // refusal must come from the argument, not the handle.
    for (const SkfCase& c : nullPointers) {
        const ULONG rv = c.call();
        // Success would mean a NULL pointer was accepted, or an unknown PIN type or algorithm was
        // taken.
        EXPECT_NE(rv, static_cast<ULONG>(SAR_OK)) << "null pointer: " << c.what;
        // Failures print the row's label with the actual code, in the same form as the earlier
        // tables.
        EXPECT_TRUE(IsSkfCode(rv)) << "null pointer: " << c.what << " 0x" << std::hex << rv;
    }

    // Answered SAR_OK on purpose: device authentication is not performed, so
    // its two functions check nothing and grant nothing; an external RSA key
    // is made on the host, whatever the device handle; a generated pair's
    // public key is written only where the caller gives a room.
    RSAPRIVATEKEYBLOB ext;
    // These must return SAR_OK. The last row runs on the live container with no room for the
    // public key, and the earlier rows do not touch the device.
    const SkfCase onPurpose[] = {
        {"DevAuth", [&] { return SKF_DevAuth(nullptr, nullptr, 16); }},
        {"ChangeDevAuthKey", [&] { return SKF_ChangeDevAuthKey(nullptr, nullptr, 16); }},
        {"GenExtRSAKey", [&] { return SKF_GenExtRSAKey(nullptr, 1024, &ext); }},
        {"GenRSAKeyPair without a room", [&] { return SKF_GenRSAKeyPair(ctn, 1024, nullptr); }},
    };
    // EXPECT_EQ here, unlike the refusal tables, since these calls are meant to succeed.
    for (const SkfCase& c : onPurpose)
        EXPECT_EQ(c.call(), static_cast<ULONG>(SAR_OK)) << c.what;

    // Closing with SAR_OK shows that ctn still names the container opened above and that no
    // stale-handle row overwrote it.
    EXPECT_EQ(SKF_CloseContainer(ctn), SAR_OK);
    // Ends with the shared check: random bytes over both interfaces, token info, and a user PIN
    // counter still at its maximum after all the VerifyPIN, UnblockPIN and ChangePIN rows.
    StillWorks();
}

// The TEST_P bodies above run only for parameter values the fixture is instantiated with; this
// macro is given the fixture name for that.
SKF_FAMILY_TESTS(Sweep);

}  // namespace
