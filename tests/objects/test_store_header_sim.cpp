// The store's token header on the simulated token through the first driver:
// the token information of an initialised token, and the label, token flags
// and time-out written by one store and read back from the token by another.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "slot_doubles.h"
#include "product_profile.h"
#include "share_memory.h"
#include "sim_token_fixture.h"
#include "store_test_util.h"
#include "zr_build_settings.h"

using storetest::HeaderStore;

namespace {

// Checks the store's token header against the simulated token reached through the first driver.
// Each test connects one or more stores of its own through LoadFromToken, so a value written by
// one store is seen by another only if it went to the token and was read back from there. The
// first test reads the token information and the header's fixed bytes of an initialised token.
// Later tests change the label, the token flags and the time-out, and run a low-level
// initialisation, which must refuse file sizes too large for one slot's mirrors before the token
// is erased.
const CK_SLOT_ID kSlot = 1;

std::string Field(const CK_UTF8CHAR* p, size_t n)
{
    // The field is taken whole at its fixed width, padding included, so a comparison also checks
    // the padding bytes.
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Padded(const std::string& text, size_t width, char pad)
{
    // Fills text out to width with pad, as the token information's fixed-width fields are filled;
    // for example "Carvellon Token" (15 characters) padded to 32 gets 17 spaces.
    return text + std::string(width - text.size(), pad);
}

class StoreHeaderSim : public devsim::SimTokenTest {
protected:
    // A store of its own on a connection of its own, loaded from the token.
    struct Loaded {
        std::unique_ptr<Token7KAuto> token;
        std::unique_ptr<HeaderStore> store;
    };
    // Opens a new connection and a store on it, so nothing is shared with any other store of the
    // test. If Connect gives nothing, the returned Loaded has neither token nor store, and the
    // caller's ASSERT_TRUE on the store stops the test. The store is built without a slot
    // (nullptr) and loads its index for kSlot from the token.
    Loaded LoadFromToken()
    {
        Loaded l;
        l.token = Connect();
        if (!l.token)
            return l;
        l.store.reset(new HeaderStore(l.token.get(), nullptr));
        EXPECT_EQ(l.store->LoadIndex(kSlot), CKR_OK);
        return l;
    }
};

TEST_F(StoreHeaderSim, TokenInformationOfAnInitialisedToken)
{
    Loaded l = LoadFromToken();
    ASSERT_TRUE(l.store);
    ASSERT_TRUE(l.store->IsReady());
    CK_TOKEN_INFO info;
    ASSERT_EQ(l.store->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Field(info.label, 32), Padded("Carvellon Token", 32, ' '));
    EXPECT_EQ(Field(info.model, 16), Padded("Oxtan7100Auto", 16, ' '));
    EXPECT_EQ(Field(info.serialNumber, 16), id) << "the token's serial number in hex";
    EXPECT_EQ(Field(info.manufacturerID, 32),
              Padded(GetProductProfile().tokenManufacturer, 32, ' '));
    // 0x40C is the sum of the standard PKCS#11 bits 0x400, 0x8 and 0x4; no other flag is set on a
    // freshly initialised token.
    EXPECT_EQ(info.flags, 0x40Cu) << "login required, user PIN and token initialised";
    EXPECT_EQ(info.ulTotalPublicMemory, devsim::kSimPubFileSize);
    EXPECT_EQ(info.ulTotalPrivateMemory, devsim::kSimPrvFileSize);
    EXPECT_EQ(info.ulMaxPinLen, CK_ULONG{GetProductProfile().userPinMaxLen});
    EXPECT_EQ(info.ulMinPinLen, CK_ULONG{GetProductProfile().userPinMinLen});
    EXPECT_EQ(l.store->GetMaxKeyIndex(0), 6);
    EXPECT_EQ(l.store->GetMaxKeyIndex(0x80000080), 0);

    // The versions are the two nibbles of ATR byte 7.
    CK_BYTE atr[32];
    CK_ULONG atrLen = sizeof atr;
    ASSERT_EQ(l.token->GetAtr(atr, &atrLen), CKR_OK);
    // Byte 7 must exist before its two nibbles are compared below.
    ASSERT_GE(atrLen, 8u);
    EXPECT_EQ(info.hardwareVersion.major, atr[7] >> 4);
    EXPECT_EQ(info.hardwareVersion.minor, atr[7] & 0x0F);
    EXPECT_EQ(info.firmwareVersion.major, atr[7] >> 4);
    EXPECT_EQ(info.firmwareVersion.minor, atr[7] & 0x0F);

    // The header's fixed bytes as the token holds them.
    const StoreTokenInfo& h = l.store->Header();
    EXPECT_EQ(std::string(h.magic, 4), "VIVO");
    EXPECT_EQ(h.version[0], 0x01);
    EXPECT_EQ(h.version[1], 0x00);
    EXPECT_EQ(memcmp(h.oemId, GetProductProfile().oemId, 4), 0);
    // Sixty public and thirty private entries of four bytes each follow the header in the index.
    EXPECT_EQ(h.pubEntryCount, 60);
    EXPECT_EQ(h.prvEntryCount, 30);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(static_cast<uint32_t>(h.changeCount), 0u);  // a copy: the field is unaligned
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.zero), 3), std::string(3, '\0'));
}

TEST_F(StoreHeaderSim, LabelIsReadBackFromTheToken)
{
    Loaded writer = LoadFromToken();
    ASSERT_TRUE(writer.store);
    // The label is set through the writer; the reader below sees it only by loading the index from
    // the token.
    ASSERT_EQ(writer.store->SetTokenLabel("Branch 7"), CKR_OK);
    {
        Loaded reader = LoadFromToken();
        ASSERT_TRUE(reader.store);
        CK_TOKEN_INFO info;
        ASSERT_EQ(reader.store->GetTokenInfo(&info), CKR_OK);
        // A label written by the store is filled with NUL bytes, while the initialised token's
        // label above is filled with spaces.
        EXPECT_EQ(Field(info.label, 32), Padded("Branch 7", 32, '\0'));
    }
    ASSERT_EQ(writer.store->SetTokenLabel("A label of forty characters, far too long"), CKR_OK);
    Loaded reader = LoadFromToken();
    ASSERT_TRUE(reader.store);
    // Only the first 32 characters of the longer label are kept, and SetTokenLabel still answers
    // CKR_OK.
    EXPECT_EQ(std::string(reader.store->Header().label, 32), "A label of forty characters, far");
}

TEST_F(StoreHeaderSim, TokenFlagsAndTimeoutAreReadBackFromTheToken)
{
    Loaded writer = LoadFromToken();
    ASSERT_TRUE(writer.store);
    const struct {
        CK_ULONG set;
        uint32_t stored;
    } flags[] = {
        {CKF_USER_PIN_TO_BE_CHANGED, 0x80000},
        {CKF_SO_PIN_TO_BE_CHANGED, 0x800000},
        {CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED, 0x880000},
        {0x100080000ULL, 0x80000},
        {0, 0},
    };
    for (const auto& f : flags) {
        ASSERT_EQ(writer.store->SetTokenInfoFlag(f.set), CKR_OK);
        Loaded reader = LoadFromToken();
        ASSERT_TRUE(reader.store);
        EXPECT_EQ(uint32_t{reader.store->Header().flags}, f.stored);
        CK_TOKEN_INFO info;
        ASSERT_EQ(reader.store->GetTokenInfo(&info), CKR_OK);
        // GetTokenInfo reports the stored bits together with the fixed 0x40C of an initialised
        // token.
        EXPECT_EQ(info.flags, f.stored | 0x40Cu) << std::hex << f.set;
    }

    // The time-out is written last, so the check of the label below shows that neither the flags
    // nor the time-out overwrote the rest of the header.
    ASSERT_EQ(writer.store->SetTokenTimeout(0x12345), CKR_OK);
    Loaded reader = LoadFromToken();
    ASSERT_TRUE(reader.store);
    CK_ULONG timeout = 0;
    EXPECT_EQ(reader.store->GetTokenTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 0x12345u);
    EXPECT_EQ(std::string(reader.store->Header().label, 15), "Carvellon Token")
        << "the rest of the header is kept";
}

// Low-level initialisation through the store with the first driver: file
// sizes that one slot's mirrors cannot hold are refused before the token is
// erased; sizes that fit give a store loaded with the header the driver wrote.
TEST_F(StoreHeaderSim, LowLevelInitialisationChecksTheSizesFirst)
{
    // The slot manager's shared block must exist before the stores of the test are built; it is
    // destroyed at the end of the test.
    CShareMemory mgr;
    ASSERT_EQ(CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096), 0);
    const std::string label = "Formatted by the store";
    AUX_INIT_PARAM params;
    memset(&params, 0, sizeof params);
    params.versionHigh = 1;
    params.versionLow = 1;
    params.label = label.c_str();
    params.soPin = devsim::kSimSoPin;
    params.userPin = devsim::kSimUserPin;
    params.soPinMaxTries = 5;
    params.userPinMaxTries = 10;
    params.rsaKeyPairs = 2;
    params.oemCheckMode = 3;
    const struct {
        CK_ULONG pub;
        CK_ULONG prv;
        CK_RV expected;
    } cases[] = {
        {0x8000, 0x8000, CKR_ARGUMENTS_BAD},
        {shm_layout::kMaxSlotData - 474 - 0x1000 + 1, 0x1000, CKR_ARGUMENTS_BAD},
        {0x3000, 0x1000, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pub) + " " + std::to_string(c.prv));
        // A slot double of its own for each case, so that every initialisation starts from a fresh
        // slot.
        zr_test::SlotDouble slot(kSlot);
        HeaderStore store(token.get(), &slot);
        params.pubFileSize = c.pub;
        params.prvFileSize = c.prv;
        EXPECT_EQ(store.LowLevelPKIInitToken(&params), c.expected);

        // A separate store reads the token back, which shows what the initialisation actually left
        // on the token.
        Loaded reader = LoadFromToken();
        ASSERT_TRUE(reader.store);
        CK_TOKEN_INFO info;
        ASSERT_EQ(reader.store->GetTokenInfo(&info), CKR_OK);
        // For a refused size, the old label and the simulator's public file size must still be on
        // the token.
        if (c.expected != CKR_OK) {
            EXPECT_EQ(Field(info.label, 32), Padded("Carvellon Token", 32, ' '))
                << "the token was formatted";
            EXPECT_EQ(info.ulTotalPublicMemory, devsim::kSimPubFileSize);
            continue;
        }
        EXPECT_EQ(Field(info.label, 32), Padded(label, 32, ' '));
        EXPECT_EQ(info.ulTotalPublicMemory, c.pub);
        // The initialising store must report the same header it wrote, without having to be
        // reloaded.
        ASSERT_EQ(store.GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(Field(info.label, 32), Padded(label, 32, ' '));
        EXPECT_EQ(info.ulTotalPublicMemory, c.pub);
        EXPECT_EQ(info.ulTotalPrivateMemory, c.prv);
        EXPECT_EQ(store.PubMirror().GetSize(), c.pub);
        // Frees this store's mirrors before the next case builds a new store.
        store.FreeMirrors();
    }
    zr_test::ResetSlotDoubles();
    mgr.Destroy();
}

}  // namespace
