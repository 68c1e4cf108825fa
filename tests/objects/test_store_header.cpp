// The store's token header: the header of a new token, the token information
// served from it, the header setters writing through to the token, and the
// flush of what changed (data before index, touching ranges joined).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "fake_token.h"
#include "product_profile.h"
#include "file_token.h"
#include "store_test_util.h"

using storetest::HeaderStore;

namespace {

typedef std::vector<CK_BYTE> Bytes;

const CK_SLOT_ID kSlot = 1;

using storetest::FileToken;
using storetest::PutU32;
using storetest::WriteTokenHeader;

// Each test in this fixture starts from a token whose index file 0xA001 holds a header written by
// WriteTokenHeader with a public size of 0x300 and a private size of 0x100. Nothing is loaded into
// the store until a test calls LoadIndex.
class StoreHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { WriteTokenHeader(token.files[0xA001], 0x300, 0x100, 0); }
    // Copies the first 474 bytes of the store's index mirror. The tests compare this copy with the
    // whole index file, so they expect that file to be exactly 474 bytes long and the mirror to
    // match it byte for byte.
    Bytes IndexMirror()
    {
        return Bytes(store.IndexMirror().GetData(), store.IndexMirror().GetData() + 474);
    }

    // The token is declared before the store, so it is built first and the pointer the store is
    // given already refers to a constructed fake.
    FileToken token;
    HeaderStore store{&token, nullptr};
};

// Checks the store's type value and that OnInitialized succeeds. Also checks that the public and
// private storage ids are 1 and 2, and that a CBuddyPath returns the offset and size it was built
// with, with SetOffset replacing the offset.
TEST(StoreTypes, LayoutAndConstants)
{
    FileToken token;
    HeaderStore store(&token, nullptr);
    EXPECT_EQ(store.GetStoreType(), 0x20001u);
    EXPECT_EQ(store.OnInitialized(), CKR_OK);
    EXPECT_EQ(PKI_FILE_PUB_STORAGE, 1u);
    EXPECT_EQ(PKI_FILE_PRV_STORAGE, 2u);

    CBuddyPath path(0x120, 77);
    EXPECT_EQ(path.GetOffset(), 0x120u);
    EXPECT_EQ(path.GetSize(), 77u);
    path.SetOffset(0x40);
    EXPECT_EQ(path.GetOffset(), 0x40u);
}

// Builds a new header and checks it byte by byte. The expected bytes are 4 magic bytes, then bytes
// 4 and 5, the OEM id at 6, the label at 10 padded with spaces to 32, the model at 42 padded to
// 16, and the serial at 58 as 16 hex characters. The token serial gives that hex: byte 0 (0xAB)
// shows as "AB", byte 7 (0x0F) as "0F", and the fake's own bytes 02..07 fill the middle.
TEST(StoreHeaderBuild, GoldenBytesOfANewTokenHeader)
{
    FileToken token;
    HeaderStore store(&token, nullptr);
    AUX_INIT_PARAM params;
    memset(&params, 0, sizeof params);
    params.label = "Lab";
    params.pubFileSize = 0x3000;
    params.prvFileSize = 0x1000;
    params.rsaKeyPairs = 8;
    params.sm2KeyPairs = 3;
    params.tokenTimeout = 0x100000258ULL;  // only the low 32 bits are kept
    token.serial[0] = 0xAB;
    token.serial[7] = 0x0F;

    StoreTokenInfo header;
    // The header is filled with 0xCC first, so a byte the builder left unwritten would show as
    // 0xCC. The tail check therefore proves that bytes 106..113 are zeroed.
    memset(&header, 0xCC, sizeof header);
    ASSERT_EQ(store.BuildTokenHeader(&params, &header), CKR_OK);
    const CK_BYTE* b = reinterpret_cast<const CK_BYTE*>(&header);
    const ProductProfile& profile = GetProductProfile();

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "VIVO");
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[5], 0x00);
    EXPECT_EQ(memcmp(b + 6, profile.oemId, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 10), 32), "Lab" + std::string(29, ' '));
    std::string model(profile.tokenModel);
    ASSERT_LE(model.size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 42), 16),
              model + std::string(16 - model.size(), ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 58), 16), "AB0203040506070F");
    // Numbers are stored little-endian. 0x3000 becomes 00 30 00 00 at 86, and the time-out
    // 0x100000258 keeps 0x258 (600), written as 58 02 00 00 at 98. rsaKeyPairs and sm2KeyPairs
    // land in bytes 96 and 97. The header ends at byte 114, the size of every header write checked
    // below.
    const Bytes tail = {0,
                        0,
                        0,
                        0,  // 74: token flags
                        static_cast<CK_BYTE>(profile.userPinMaxLen),
                        0,
                        0,
                        0,  // 78
                        static_cast<CK_BYTE>(profile.userPinMinLen),
                        0,
                        0,
                        0,  // 82
                        0x00,
                        0x30,
                        0x00,
                        0x00,  // 86: public size
                        0x00,
                        0x10,
                        0x00,
                        0x00,  // 90: private size
                        0x3C,
                        0x1E,
                        8,
                        3,  // 94..97
                        0x58,
                        0x02,
                        0x00,
                        0x00,  // 98: time-out
                        0x01,
                        0x00,
                        0x01,
                        0x00,  // 102..105
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0};  // 106..113
    EXPECT_EQ(Bytes(b + 74, b + 114), tail);
}

// A null params or header pointer is refused with CKR_ARGUMENTS_BAD. A failure while the token's
// serial is read is returned as it stands, not as a generic error.
TEST(StoreHeaderBuild, RefusesMissingPointersAndPassesSerialFailure)
{
    FileToken token;
    HeaderStore store(&token, nullptr);
    AUX_INIT_PARAM params;
    memset(&params, 0, sizeof params);
    StoreTokenInfo header;
    EXPECT_EQ(store.BuildTokenHeader(nullptr, &header), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(store.BuildTokenHeader(&params, nullptr), CKR_ARGUMENTS_BAD);

    // A long label keeps its first 32 characters; a missing one is blank.
    params.label = "0123456789abcdefghijklmnopqrstuvwxyzXYZ";
    ASSERT_EQ(store.BuildTokenHeader(&params, &header), CKR_OK);
    EXPECT_EQ(std::string(header.label, 32), "0123456789abcdefghijklmnopqrstuv");
    params.label = nullptr;
    ASSERT_EQ(store.BuildTokenHeader(&params, &header), CKR_OK);
    EXPECT_EQ(std::string(header.label, 32), std::string(32, ' '));

    token.serialResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(store.BuildTokenHeader(&params, &header), CKR_DEVICE_ERROR);
}

// Token information needs a loaded header, and before LoadIndex the store reports
// CKR_TOKEN_NOT_RECOGNIZED. After loading, the flags are the header's flags at 74, ORed with the
// fixed 0x40C and with the PIN flags the token reports at the time of the call. The free sizes
// come from SetFree, and the totals come from the header.
TEST_F(StoreHeaderTest, TokenInfoFromTheHeader)
{
    CK_TOKEN_INFO info;
    EXPECT_FALSE(store.IsReady());
    EXPECT_EQ(store.GetTokenInfo(&info), CKR_TOKEN_NOT_RECOGNIZED) << "no header loaded";

    PutU32(token.files[0xA001], 74, CKF_USER_PIN_TO_BE_CHANGED);
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    EXPECT_TRUE(store.IsReady());
    store.SetFree(0x200, 0x80);
    token.pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED;

    // The info is filled with 0xEE first, so the zeroed utcTime and session counts show that
    // GetTokenInfo writes those fields itself.
    memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(store.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags,
              CKF_USER_PIN_TO_BE_CHANGED | 0x40Cu | CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32),
              "My token                        ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "Oxtan7100Auto   ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "0102030405060708");
    std::string maker(GetProductProfile().tokenManufacturer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              maker + std::string(32 - maker.size(), ' '));
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 6u);
    EXPECT_EQ(info.ulTotalPublicMemory, 0x300u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0x100u);
    EXPECT_EQ(info.ulFreePublicMemory, 0x200u);
    EXPECT_EQ(info.ulFreePrivateMemory, 0x80u);
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 5);
    EXPECT_EQ(info.firmwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.minor, 7);
    EXPECT_EQ(info.ulMaxSessionCount, 0u);
    EXPECT_EQ(info.ulRwSessionCount, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.utcTime), 16), std::string(16, '\0'));

    // The PIN state is asked afresh each time and nothing of it stays.
    token.pinFlags = 0;
    ASSERT_EQ(store.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_USER_PIN_TO_BE_CHANGED | 0x40Cu);
    // The PIN query fails here, yet GetTokenInfo still succeeds and just leaves the PIN flags out.
    token.pinFlags = CKF_USER_PIN_LOCKED;
    token.pinInfoResult = CKR_DEVICE_ERROR;
    ASSERT_EQ(store.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_USER_PIN_TO_BE_CHANGED | 0x40Cu) << "a failed PIN query adds nothing";

    EXPECT_EQ(store.GetTokenInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// The header here has a zero private size at offset 90. LoadIndex still succeeds, but the store is
// not ready and serves no token information.
TEST_F(StoreHeaderTest, HeaderWithoutBothFilesIsNotRecognised)
{
    PutU32(token.files[0xA001], 90, 0);  // public 0x300, private 0
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    EXPECT_FALSE(store.IsReady());
    CK_TOKEN_INFO info;
    EXPECT_EQ(store.GetTokenInfo(&info), CKR_TOKEN_NOT_RECOGNIZED);
}

// Maximum key index per key kind, read from the loaded header. Kind 0 gives 8, kind 0x80000080
// gives 4, and the other kinds listed give 0. The time-out of 600 and the reserved byte 0x5A come
// from the fixture's header.
TEST_F(StoreHeaderTest, KeyIndexCountsTimeoutAndReservedByte)
{
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    const struct {
        CK_ULONG kind;
        CK_BYTE count;
    } cases[] = {{0, 8}, {0x80000080, 4}, {0x80000081, 0}, {1, 0}, {CKM_SM2_SM3_SIGN, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(store.GetMaxKeyIndex(c.kind), c.count) << std::hex << c.kind;

    CK_ULONG timeout = 0;
    EXPECT_EQ(store.GetTokenTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 600u);
    EXPECT_EQ(store.GetTokenTimeout(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(store.GetReservedHeaderByte(), 0x5A);
}

// A 40-character label is cut to its first 32 characters. The change is written at once as a
// single write of the 114-byte header at offset 0 of the index file.
TEST_F(StoreHeaderTest, LabelIsWrittenThroughToTheToken)
{
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    token.writes.clear();

    ASSERT_EQ(store.SetTokenLabel("0123456789012345678901234567890123456789"), CKR_OK);
    EXPECT_EQ(token.Text(0xA001, 10, 32), "01234567890123456789012345678901");
    ASSERT_EQ(token.writes.size(), 1u) << "the header alone";
    EXPECT_EQ(token.writes[0].fileId, 0xA001u);
    EXPECT_EQ(token.writes[0].offset, 0u);
    EXPECT_EQ(token.writes[0].size, 114u);

    // A short label is padded with zero bytes here, not spaces as BuildTokenHeader pads.
    // Afterwards the mirror and the token agree, and nothing is left marked dirty.
    ASSERT_EQ(store.SetTokenLabel("Hi"), CKR_OK);
    EXPECT_EQ(token.Text(0xA001, 10, 32), "Hi" + std::string(30, '\0'));
    EXPECT_EQ(Bytes(token.files[0xA001]), IndexMirror()) << "mirror and token agree";
    CK_TOKEN_INFO info;
    ASSERT_EQ(store.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Hi" + std::string(30, '\0'));
    EXPECT_FALSE(store.HeaderDirty());

    EXPECT_EQ(store.SetTokenLabel(nullptr), CKR_ARGUMENTS_BAD);
}

// SetTokenInfoFlag keeps the low 32 bits, so 0x100080000 becomes 0x80000. The flag value replaces
// the stored one rather than being ORed in. After the unlocked setter, offset 74 holds
// CKF_SO_PIN_TO_BE_CHANGED alone.
TEST_F(StoreHeaderTest, FlagsAndTimeoutAreWrittenThroughToTheToken)
{
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);

    ASSERT_EQ(store.SetTokenInfoFlag(0x100080000ULL), CKR_OK);
    EXPECT_EQ(token.U32(0xA001, 74), 0x80000u) << "the low 32 bits";
    EXPECT_EQ(store.TokenInfo().flags, 0x80000u | 0x40Cu) << "rebuilt without PIN state";

    // SetTokenInfoFlagUnlocked expects the caller to hold the index mirror's lock, so the test
    // takes and releases that lock around the call itself.
    ASSERT_EQ(store.IndexMirror().Lock(), 0);
    EXPECT_EQ(store.SetTokenInfoFlagUnlocked(CKF_SO_PIN_TO_BE_CHANGED), CKR_OK);
    ASSERT_EQ(store.IndexMirror().Unlock(), 0);
    EXPECT_EQ(token.U32(0xA001, 74), CKF_SO_PIN_TO_BE_CHANGED);

    // Only the low 32 bits of the time-out are stored, so 0x7FFF00001234 is kept as 0x1234.
    ASSERT_EQ(store.SetTokenTimeout(0x7FFF00001234ULL), CKR_OK);
    EXPECT_EQ(token.U32(0xA001, 98), 0x1234u);
    CK_ULONG timeout = 0;
    EXPECT_EQ(store.GetTokenTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 0x1234u);
    EXPECT_EQ(Bytes(token.files[0xA001]), IndexMirror());
}

// Writes of the header start failing at the first write and go on for the given count. One failure
// is retried and succeeds, giving two writes. With 1 + kStoreSettleTries failures, every attempt
// fails, and the result is CKR_DEVICE_ERROR with the token unchanged.
TEST_F(StoreHeaderTest, AFailedHeaderWriteIsTriedAgainThenLeavesTheTokenUnchanged)
{
    const struct {
        const char* what;
        int failures;
        CK_RV expected;
    } cases[] = {
        {"fails once", 1, CKR_OK},
        {"keeps failing", 1 + kStoreSettleTries, CKR_DEVICE_ERROR},
    };
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = token.files[0xA001];
        const uint32_t was = token.U32(0xA001, 98);
        token.writes.clear();
        token.failWriteAt = 0;
        token.failWrites = c.failures;
        // Each case sets a different time-out (100, then 100 + kStoreSettleTries), so the value
        // checked after the call can only come from that case's write.
        const uint32_t timeout = 99 + c.failures;
        EXPECT_EQ(store.SetTokenTimeout(timeout), c.expected);
        token.failWriteAt = -1;
        // The header alone, written again after each failure.
        EXPECT_EQ(token.writes.size(), size_t(c.failures + (c.expected == CKR_OK ? 1 : 0)));
        for (const auto& w : token.writes) {
            EXPECT_EQ(w.offset, 0u);
            EXPECT_EQ(w.size, 114u);
        }
        // After a failed write, the store's header copy and the mirror go back to the token's old
        // value, so the two copies never disagree with the token.
        const uint32_t kept = c.expected == CKR_OK ? timeout : was;
        EXPECT_EQ(token.U32(0xA001, 98), kept);
        // This process's copy and the mirror follow the token.
        EXPECT_EQ(uint32_t{store.Header().timeout}, kept);
        EXPECT_EQ(Bytes(token.files[0xA001]), IndexMirror());
        EXPECT_FALSE(store.HeaderDirty()) << "nothing left to write later";
        if (c.expected != CKR_OK) {
            EXPECT_EQ(token.files[0xA001], before);
            token.writes.clear();
            ASSERT_EQ(store.FlushDirtyMemToToken(), CKR_OK);
            EXPECT_TRUE(token.writes.empty());
        }
    }

    // A failed select is passed on too.
    token.files.erase(0xA001);
    // With the index file gone, selecting it fails, and the setter returns CKR_DEVICE_ERROR.
    EXPECT_EQ(store.SetTokenLabel("x"), CKR_DEVICE_ERROR);
}

// Before LoadIndex, the setters that lock the index mirror fail with CKR_DEVICE_ERROR, and the
// unlocked setter fails with CKR_TOKEN_NOT_RECOGNIZED. Neither the store's header nor the token
// file changes, and nothing is written.
TEST_F(StoreHeaderTest, SettersNeedTheIndexMirror)
{
    // Nothing loaded: no mirror to lock, nothing changes anywhere.
    const Bytes before = token.files[0xA001];
    EXPECT_EQ(store.SetTokenLabel("x"), CKR_DEVICE_ERROR);
    EXPECT_EQ(store.SetTokenInfoFlag(1), CKR_DEVICE_ERROR);
    EXPECT_EQ(store.SetTokenTimeout(1), CKR_DEVICE_ERROR);
    EXPECT_EQ(store.SetTokenInfoFlagUnlocked(1), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(uint32_t{store.Header().flags}, 0u);
    EXPECT_EQ(uint32_t{store.Header().timeout}, 0u);
    EXPECT_EQ(token.files[0xA001], before);
    EXPECT_TRUE(token.writes.empty());
}

TEST_F(StoreHeaderTest, FlushWritesDataBeforeIndexAndJoinsTouchingRanges)
{
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    // Creates a 0x300-byte public mirror and fills it with i * 7, so each byte written to the
    // token can be matched against the mirror.
    ASSERT_EQ(
        CShareMemory_Create(&store.PubMirror(), storetest::MirrorName(kSlot, 1).c_str(), 0x300), 0);
    for (int i = 0; i < 0x300; ++i)
        store.PubMirror().GetData()[i] = static_cast<CK_BYTE>(i * 7);
    uint32_t counter = store.PubMirror().GetChangeCounter();
    token.writes.clear();

    // Nothing dirty: nothing written.
    ASSERT_EQ(store.FlushDirtyMemToToken(), CKR_OK);
    EXPECT_TRUE(token.writes.empty());

    // The dirty ranges {0,100} and {100,100} touch and join into one write of 200 bytes at 0. The
    // empty range at 300 is dropped, and {400,16} stays on its own. The public file 0xA002 is
    // written in offset order, and the 114-byte index header comes last.
    store.PubDirty()[0] = {0, 100};
    store.PubDirty()[100] = {100, 100};  // touches the first
    store.PubDirty()[300] = {300, 0};    // empty
    store.PubDirty()[400] = {400, 16};
    store.IndexMirror().GetData()[98] = 0x77;  // a header change
    store.HeaderDirty() = CK_TRUE;
    ASSERT_EQ(store.FlushDirtyMemToToken(), CKR_OK);

    ASSERT_EQ(token.writes.size(), 3u);
    EXPECT_EQ(token.writes[0].fileId, 0xA002u);
    EXPECT_EQ(token.writes[0].offset, 0u);
    EXPECT_EQ(token.writes[0].size, 200u);
    EXPECT_EQ(token.writes[1].fileId, 0xA002u);
    EXPECT_EQ(token.writes[1].offset, 400u);
    EXPECT_EQ(token.writes[1].size, 16u);
    EXPECT_EQ(token.writes[2].fileId, 0xA001u);
    EXPECT_EQ(token.writes[2].offset, 0u);
    EXPECT_EQ(token.writes[2].size, 114u);
    EXPECT_EQ(token.files[0xA001][98], 0x77);
    EXPECT_EQ(Bytes(token.files[0xA002].begin(), token.files[0xA002].begin() + 200),
              Bytes(store.PubMirror().GetData(), store.PubMirror().GetData() + 200));
    EXPECT_EQ(token.files[0xA002][200], 0) << "not dirty, not written";
    // The mirror's change counter rises once for each range written, so two writes raise it by 2.
    EXPECT_EQ(store.PubMirror().GetChangeCounter(), counter + 2) << "raised per range written";
    EXPECT_TRUE(store.PubDirty().empty());
    EXPECT_FALSE(store.HeaderDirty());
}

// The second write fails, which is the range at 100, since ranges 8 bytes long at 8, 100 and 200
// do not touch. With one failure the writes go to 8, 100, 100, 200 and then the header. With 1 +
// kStoreSettleTries failures they stop after 8 and the repeated 100, and the header is never
// written.
TEST_F(StoreHeaderTest, AFailedDataWriteIsTriedAgainAndNeverFollowedByTheIndex)
{
    const struct {
        const char* what;
        int failures;  // of the second range's write
        CK_RV expected;
    } cases[] = {
        {"fails once", 1, CKR_OK},
        {"keeps failing", 1 + kStoreSettleTries, CKR_DEVICE_ERROR},
    };
    ASSERT_EQ(store.LoadIndex(kSlot), CKR_OK);
    ASSERT_EQ(
        CShareMemory_Create(&store.PubMirror(), storetest::MirrorName(kSlot, 1).c_str(), 0x300), 0);
    for (int i = 0; i < 0x300; ++i)
        store.PubMirror().GetData()[i] = static_cast<CK_BYTE>(i * 3 + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        token.writes.clear();
        token.failWriteAt = 1;
        token.failWrites = c.failures;
        store.PubDirty()[8] = {8, 8};
        store.PubDirty()[100] = {100, 8};
        store.PubDirty()[200] = {200, 8};
        // Byte 98 of the header is set to the failure count, so the token holds that value only if
        // the header write happened, that is, only if the flush succeeded.
        store.IndexMirror().GetData()[98] = static_cast<CK_BYTE>(c.failures);
        store.HeaderDirty() = CK_TRUE;
        EXPECT_EQ(store.FlushDirtyMemToToken(), c.expected);
        token.failWriteAt = -1;

        // Each range is written once it succeeds; the failed one is tried
        // again, and the header comes only after every range.
        std::vector<CK_ULONG> offsets;
        for (const auto& w : token.writes)
            offsets.push_back(w.fileId == 0xA001 ? 0xFFFF : w.offset);
        std::vector<CK_ULONG> expected = {8};
        expected.insert(expected.end(), c.failures, 100);
        if (c.expected == CKR_OK)
            expected.insert(expected.end(), {100, 200, 0xFFFF});
        EXPECT_EQ(offsets, expected);
        EXPECT_EQ(token.files[0xA001][98] == c.failures, c.expected == CKR_OK);
        // Nothing is left to write: a failed change is dropped whole.
        EXPECT_TRUE(store.PubDirty().empty());
        EXPECT_FALSE(store.HeaderDirty());
        token.writes.clear();
        ASSERT_EQ(store.FlushDirtyMemToToken(), CKR_OK);
        EXPECT_TRUE(token.writes.empty());
    }

    // A range that lies outside the mirror is never written.
    token.writes.clear();
    // The range 0x2F0 + 0x20 ends at 0x310, past the 0x300-byte mirror. The flush fails without
    // writing anything.
    store.PubDirty()[0x2F0] = {0x2F0, 0x20};
    EXPECT_NE(store.FlushDirtyMemToToken(), CKR_OK);
    EXPECT_TRUE(token.writes.empty());
}

// MergeRanges joins ranges where one ends at the next one's offset, drops empty ranges, and
// returns the total size of the ranges kept. Overlapping ranges stay apart and are counted twice:
// {0,10} and {5,10} give 20. The map is keyed by offset, so the two empty ranges at 10 form a
// single entry. The last case joins neither range; its sum would be 0x10010.
TEST(StoreMergeRanges, Table)
{
    const struct {
        std::vector<BlockRange> in;
        std::vector<BlockRange> out;
        CK_ULONG total;
    } cases[] = {
        {{}, {}, 0},
        {{{0, 0}}, {}, 0},
        {{{0, 100}, {100, 100}}, {{0, 200}}, 200},
        {{{0, 10}, {10, 10}, {20, 10}, {40, 5}}, {{0, 30}, {40, 5}}, 35},
        {{{0, 10}, {5, 10}}, {{0, 10}, {5, 10}}, 20},  // overlapping ranges stay apart
        {{{0, 10}, {10, 0}, {10 + 0, 0}}, {{0, 10}}, 10},
        {{{0, 0xFFF0}, {0xFFF0, 0x20}}, {{0, 0xFFF0}, {0xFFF0, 0x20}}, 0x10010},
    };
    for (const auto& c : cases) {
        BlockRangeMap map;
        for (const BlockRange& r : c.in)
            map[r.offset] = r;
        EXPECT_EQ(CBuddyStore::MergeRanges(map), c.total);
        ASSERT_EQ(map.size(), c.out.size());
        size_t i = 0;
        for (const auto& e : map) {
            EXPECT_EQ(e.second.offset, c.out[i].offset);
            EXPECT_EQ(e.second.size, c.out[i].size);
            ++i;
        }
    }
}

// Each public-key call first asks the token for access with 0x20000, then calls the driver and
// returns the driver's result (0x1234, 0x4321) unchanged. The driver call log records the index,
// both buffer lengths and the flag. A refused access check is returned as it stands, and the
// driver is never called.
TEST(StorePublicKeys, AccessCheckThenTheDriver)
{
    FileToken token;
    HeaderStore store(&token, nullptr);
    CK_BYTE modulus[4] = {0};
    CK_BYTE exponent[4] = {0};
    CK_ULONG modulusLen = 4, exponentLen = 3;

    EXPECT_EQ(store.ReadPubKeyFromToken(5, modulus, &modulusLen, exponent, &exponentLen, CK_TRUE),
              0x1234u);
    EXPECT_EQ(store.WritePubKeyToToken(6, reinterpret_cast<const CK_BYTE*>("MOD"), 3,
                                       reinterpret_cast<const CK_BYTE*>("EX"), 2),
              0x4321u);
    ASSERT_EQ(token.keyCalls.size(), 2u);
    EXPECT_EQ(token.keyCalls[0], "read 5 4 3 1");
    EXPECT_EQ(token.keyCalls[1], "write 6 MOD EX");
    EXPECT_EQ(token.accessAsked, (std::vector<CK_ULONG>{0x20000, 0x20000}));

    token.accessResult = CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(store.ReadPubKeyFromToken(5, modulus, &modulusLen, exponent, &exponentLen, CK_FALSE),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(store.WritePubKeyToToken(5, modulus, 4, exponent, 4), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(token.keyCalls.size(), 2u) << "refused before the driver";
}

}  // namespace
