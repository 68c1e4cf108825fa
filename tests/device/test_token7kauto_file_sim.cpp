// The first driver's file commands against the simulated token: data written
// in pieces at the piece and packet boundaries reads back byte for byte, and
// the store's files have the sizes of an initialised token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_token_fixture.h"

using devsim::kSimPrvFileSize;
using devsim::kSimPubFileSize;

namespace {

typedef std::vector<CK_BYTE> Bytes;

// The seed term changes the bytes between passes, so a write that did not land would leave the
// previous pattern and fail the compare.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<CK_BYTE>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

class Token7KAutoFileSim : public devsim::SimTokenTest {};

TEST_F(Token7KAutoFileSim, StoreFilesAndTheirSizes)
{
    const struct {
        CK_ULONG kind;
        CK_ULONG size;
    } files[] = {{0, 474}, {1, kSimPubFileSize}, {2, kSimPrvFileSize}};
    for (const auto& f : files) {
        CK_ULONG size = 0;
        ASSERT_EQ(token->cmdGetFileSize(token->GetObjectFileId(f.kind), &size), CKR_OK);
        EXPECT_EQ(size, f.size);
    }
    // The simulated token refuses to select 0xA004 and the id given for kind 3.
    EXPECT_EQ(token->cmdSelectFile(0xA004), CKR_DEVICE_ERROR);
    EXPECT_EQ(token->cmdSelectFile(token->GetObjectFileId(3)), CKR_DEVICE_ERROR);
}

TEST_F(Token7KAutoFileSim, PiecesReadBackByteForByte)
{
    const CK_ULONG pub = token->GetObjectFileId(1);
    ASSERT_EQ(token->cmdSelectFile(pub), CKR_OK);
    // Sizes around the 232-byte pieces and the splits of 62, 126 and 190 bytes.
    const CK_ULONG sizes[] = {1,   24,  62,  63,  126, 127, 190, 191,  232,
                              233, 294, 358, 422, 464, 465, 500, 1000, 2000};
    // The last offset makes the largest write end exactly at the end of the file.
    const CK_ULONG offsets[] = {0, 0x100, 7, kSimPubFileSize - 2000};
    unsigned seed = 0;
    for (CK_ULONG offset : offsets) {
        for (CK_ULONG size : sizes) {
            const Bytes data = Pattern(size, ++seed);
            ASSERT_EQ(token->cmdWriteBinary(pub, offset, data.data(), size), CKR_OK)
                << offset << "+" << size;
            // Two 0xEE guard bytes catch a read that writes past size.
            Bytes back(size + 2, 0xEE);
            ASSERT_EQ(token->cmdReadBinary(pub, back.data(), offset, size), CKR_OK)
                << offset << "+" << size;
            EXPECT_EQ(Bytes(back.begin(), back.begin() + size), data) << offset << "+" << size;
            EXPECT_EQ(back[size], 0xEE) << "nothing beyond the size";
        }
    }

    // The whole file through another connection.
    const Bytes whole = Pattern(kSimPubFileSize, 99);
    ASSERT_EQ(token->cmdWriteBinary(pub, 0, whole.data(), whole.size()), CKR_OK);
    // A separate connection reads the data back, so the data must have reached the token rather
    // than living only in the first driver.
    std::unique_ptr<Token7KAuto> other = Connect();
    ASSERT_TRUE(other);
    // The new driver selects the file before reading, as the first one did.
    ASSERT_EQ(other->cmdSelectFile(pub), CKR_OK);
    Bytes back(kSimPubFileSize);
    ASSERT_EQ(other->cmdReadBinary(pub, back.data(), 0, back.size()), CKR_OK);
    EXPECT_EQ(back, whole);
}

TEST_F(Token7KAutoFileSim, RangesBeyondTheFile)
{
    const CK_ULONG pub = token->GetObjectFileId(1);
    Bytes buffer(64);
    ASSERT_EQ(token->cmdSelectFile(pub), CKR_OK);
    // The driver refuses a range running 10 bytes past the end, while the last 20 bytes fit
    // exactly.
    EXPECT_EQ(token->cmdReadBinary(pub, buffer.data(), kSimPubFileSize - 10, 20),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->cmdWriteBinary(pub, kSimPubFileSize, buffer.data(), 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->cmdReadBinary(pub, buffer.data(), kSimPubFileSize - 20, 20), CKR_OK);

    // After another command the driver no longer knows the selection; the
    // token refuses the range itself.
    CK_ULONG tries = 0;
    ASSERT_EQ(token->GetPinRetryTime(CKU_USER, &tries), CKR_OK);
    // Here the range reaches the token, which rejects it, and its status comes back as
    // CKR_DEVICE_ERROR.
    EXPECT_EQ(token->cmdReadBinary(pub, buffer.data(), kSimPubFileSize - 10, 20), CKR_DEVICE_ERROR);
}

TEST_F(Token7KAutoFileSim, PrivateFileNeedsTheUserPin)
{
    const CK_ULONG prv = token->GetObjectFileId(2);
    const Bytes data = Pattern(300, 5);
    Bytes back(300);
    ASSERT_EQ(token->cmdSelectFile(prv), CKR_OK);
    // Without the user PIN the token refuses both the write and the read of the private file.
    EXPECT_EQ(token->cmdWriteBinary(prv, 0, data.data(), data.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(token->cmdReadBinary(prv, back.data(), 0, back.size()), CKR_DEVICE_ERROR);

    uint16_t sw = 0;
    ASSERT_EQ(token->VerifyPIN(1, CKU_USER, reinterpret_cast<const CK_BYTE*>(devsim::kSimUserPin),
                               strlen(devsim::kSimUserPin), &sw),
              CKR_OK);
    // The file is selected again after VerifyPIN, since another command clears the driver's
    // selection, as the previous test shows.
    ASSERT_EQ(token->cmdSelectFile(prv), CKR_OK);
    // Offset 9000 shows access well beyond the first pieces once the PIN is verified.
    ASSERT_EQ(token->cmdWriteBinary(prv, 9000, data.data(), data.size()), CKR_OK);
    ASSERT_EQ(token->cmdReadBinary(prv, back.data(), 9000, back.size()), CKR_OK);
    EXPECT_EQ(back, data);
}

}  // namespace
