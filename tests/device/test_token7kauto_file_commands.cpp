// The first driver's file commands as APDUs: piece boundaries, the split of a
// last piece whose answer would fill whole USB packets, status mapping, the
// size from the SELECT answer and the range checks.
#include <gtest/gtest.h>

#include "scripted_token7kauto.h"

using oracle::Bytes;
using oracle::H;
using scripted::Answer;
using scripted::ScriptedToken;

namespace {

// "00B0 0100 E8" per command: header, then Le (reads) or Lc (writes).
std::vector<std::string> Commands(const ScriptedToken& token)
{
    // Each entry is the APDU header plus one length byte in hex: Le for reads (INS B0) and Lc for
    // everything else. A 232-byte read at 0x100 therefore becomes "00B00100 E8".
    std::vector<std::string> out;
    for (const auto& s : token.sent) {
        char tail[16];
        snprintf(tail, sizeof tail, " %02lX", s.ins == 0xB0 ? s.le : s.lc);
        out.push_back(s.Header() + tail);
    }
    return out;
}

TEST(Token7KAutoFileCommands, ReadPiecesAtTheBoundaries)
{
    // Reads go in pieces of at most 232 (0xE8) bytes, the offset advancing by each piece: 0x100,
    // 0x1E8, 0x2D0 for 500 bytes. A last piece of 62, 126 or 190 bytes, which with the two status
    // bytes would make 64, 128 or 192, is sent as 24 bytes and the rest. A last piece of 63 or 1
    // byte is not split.
    const struct {
        CK_ULONG offset;
        CK_ULONG size;
        std::vector<std::string> commands;
    } cases[] = {
        {0, 5, {"00B00000 05"}},
        {0x100, 500, {"00B00100 E8", "00B001E8 E8", "00B002D0 24"}},
        {0, 62, {"00B00000 18", "00B00018 26"}},
        {0, 63, {"00B00000 3F"}},
        {0, 464, {"00B00000 E8", "00B000E8 E8"}},
        {0, 232 + 126, {"00B00000 E8", "00B000E8 18", "00B00100 66"}},
        {0x10, 190, {"00B00010 18", "00B00028 A6"}},
        {0, 232 + 1, {"00B00000 E8", "00B000E8 01"}},
    };
    for (const auto& c : cases) {
        ScriptedToken token;
        // Each answer carries its own position, so that the buffer shows where it went.
        CK_ULONG pos = c.offset;
        for (const std::string& cmd : c.commands) {
            // Le is the hex after the eight header characters and the space.
            CK_ULONG le = std::stoul(cmd.substr(9), nullptr, 16);
            Bytes data(le);
            for (CK_ULONG i = 0; i < le; ++i)
                data[i] = static_cast<uint8_t>((pos + i) * 31 + 7);
            token.answers.push_back({0x9000, data});
            pos += le;
        }
        // Four guard bytes of 0xEE after the requested size catch any write past it.
        Bytes buffer(c.size + 4, 0xEE);
        ASSERT_EQ(token.cmdReadBinary(0xA002, buffer.data(), c.offset, c.size), CKR_OK) << c.size;
        EXPECT_EQ(Commands(token), c.commands) << "read of " << c.size;
        for (CK_ULONG i = 0; i < c.size; ++i)
            ASSERT_EQ(buffer[i], static_cast<uint8_t>((c.offset + i) * 31 + 7)) << i;
        EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Bytes(4, 0xEE)) << "nothing beyond";
        for (const auto& s : token.sent) {
            // Reads use mode 0 and no key, and the room given for each answer equals the piece
            // asked for.
            EXPECT_EQ(s.mode, 0u);
            EXPECT_TRUE(s.key.empty());
            EXPECT_EQ(s.room, s.le) << "the room is the piece, never more";
        }
    }
}

TEST(Token7KAutoFileCommands, ReadStatusMapping)
{
    // A failure stops the read, so the command count shows where it stopped. 6F87 keeps its own
    // code except in the second half of a split piece, and other statuses become CKR_DEVICE_ERROR.
    const struct {
        CK_ULONG size;
        std::vector<Answer> answers;
        CK_RV rv;
        size_t commands;
    } cases[] = {
        {500, {{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 1},
        {500, {{0x9000, Bytes(232)}, {0x6A82, {}}}, CKR_DEVICE_ERROR, 2},
        {5, {{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 1},
        {62, {{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 1},
        // The second half of a split piece does not tell 6F87 apart.
        {62, {{0x9000, Bytes(24)}, {0x6F87, {}}}, CKR_DEVICE_ERROR, 2},
        {62, {{0x9000, Bytes(24)}, {0x9000, Bytes(38)}}, CKR_OK, 2},
        // An answer shorter than asked would leave stale bytes in the buffer.
        {5, {{0x9000, Bytes(4)}}, CKR_DEVICE_ERROR, 1},
        {5, {{0x9000, Bytes(6)}}, CKR_DEVICE_ERROR, 1},
        {5, {{CTokenBase::kSwExchangeFailed, {}}}, CKR_DEVICE_ERROR, 1},
    };
    for (const auto& c : cases) {
        ScriptedToken token;
        // Answers are consumed one per command, in order.
        token.answers.assign(c.answers.begin(), c.answers.end());
        Bytes buffer(c.size);
        EXPECT_EQ(token.cmdReadBinary(0xA002, buffer.data(), 0, c.size), c.rv) << c.size;
        EXPECT_EQ(token.sent.size(), c.commands) << c.size;
    }
}

TEST(Token7KAutoFileCommands, WritePieces)
{
    ScriptedToken token;
    // 465 bytes are prepared but the first write takes only 233: a 232-byte piece at 0x0F00, then
    // one byte at 0x0FE8. That byte is data[232] and so holds 232.
    Bytes data(233 + 232);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(token.cmdWriteBinary(0xA003, 0x0F00, data.data(), 233), CKR_OK);
    EXPECT_EQ(Commands(token), (std::vector<std::string>{"00D60F00 E8", "00D60FE8 01"}));
    EXPECT_EQ(token.sent[0].data, Bytes(data.begin(), data.begin() + 232));
    EXPECT_EQ(token.sent[1].data, Bytes{232 & 0xFF});
    // Writes ask for no answer data.
    EXPECT_EQ(token.sent[0].le, 0u);

    token.sent.clear();
    ASSERT_EQ(token.cmdWriteBinary(0xA003, 0, data.data(), 464), CKR_OK);
    // 464 bytes go as exactly two full pieces, with no empty third command.
    EXPECT_EQ(Commands(token), (std::vector<std::string>{"00D60000 E8", "00D600E8 E8"}));

    // Each case writes 300 bytes, that is pieces of 232 and 68. Unlike reads, 6F87 keeps its own
    // code on the second piece too, and any failure stops the write.
    const struct {
        std::vector<Answer> answers;
        CK_RV rv;
        size_t commands;
    } cases[] = {
        {{{0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 1},
        {{{0x9000, {}}, {0x6F87, {}}}, CKR_TOKEN_STATUS_6F87, 2},
        {{{0x6B00, {}}}, CKR_DEVICE_ERROR, 1},
        {{{0x9000, {}}, {0x6982, {}}}, CKR_DEVICE_ERROR, 2},
    };
    for (const auto& c : cases) {
        ScriptedToken t;
        t.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(t.cmdWriteBinary(0xA003, 0, data.data(), 300), c.rv);
        EXPECT_EQ(t.sent.size(), c.commands);
    }
}

TEST(Token7KAutoFileCommands, SizeFromTheSelectAnswer)
{
    ScriptedToken token;
    CK_ULONG size = 0;
    // The size is taken from this answer, 0x0400 = 1024 here.
    token.answers.push_back({0x9000, H("62 0B 82 01 01 83 02 A0 01 80 02 04 00")});
    ASSERT_EQ(token.cmdGetFileSize(0xA001, &size), CKR_OK);
    EXPECT_EQ(size, 1024u);
    ASSERT_EQ(token.sent.size(), 1u);
    // SELECT carries the file id as two data bytes, expects no Le and gives the answer 100 bytes
    // of room.
    EXPECT_EQ(token.sent[0].Header(), "00A40000");
    EXPECT_EQ(token.sent[0].data, H("A0 01"));
    EXPECT_EQ(token.sent[0].le, 0u);
    EXPECT_EQ(token.sent[0].room, 100u);

    const struct {
        Answer answer;
        CK_RV rv;
    } cases[] = {
        {{0x9000, H("01 DA")}, CKR_OK},
        {{0x9000, H("DA")}, CKR_DEVICE_ERROR},  // too short to hold a size
        {{0x9000, {}}, CKR_DEVICE_ERROR},
        {{0x6A82, H("00 10")}, CKR_DEVICE_ERROR},
        {{0x6F87, {}}, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        ScriptedToken t;
        t.answers.push_back(c.answer);
        size = 77;
        EXPECT_EQ(t.cmdGetFileSize(0xA001, &size), c.rv);
        EXPECT_EQ(size, c.rv == CKR_OK ? 474u : 77u);
        // Each command consumes an answer, so the same one is queued again for cmdSelectFile,
        // which must map it the same way.
        t.answers.push_back(c.answer);
        EXPECT_EQ(t.cmdSelectFile(0xA001), c.rv);
    }
    EXPECT_EQ(token.cmdGetFileSize(0xA001, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Token7KAutoFileCommands, RangesAreCheckedBeforeAnyCommand)
{
    ScriptedToken token;
    Bytes buffer(0x200);
    // The SELECT answer gives the file 256 bytes, and the driver keeps that size for the range
    // checks below.
    token.answers.push_back({0x9000, H("80 02 01 00")});  // a file of 256 bytes
    ASSERT_EQ(token.cmdSelectFile(0xA002), CKR_OK);
    token.sent.clear();

    // 0xF0 + 0x11 = 0x101 runs past the end at 0x100, and a write at 0x101 starts past it. Zero
    // length and null buffers are refused too.
    EXPECT_EQ(token.cmdReadBinary(0xA002, buffer.data(), 0xF0, 0x11), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdWriteBinary(0xA002, 0x101, buffer.data(), 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdReadBinary(0xA002, buffer.data(), 0, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdReadBinary(0xA002, nullptr, 0, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdWriteBinary(0xA002, 0, nullptr, 1), CKR_ARGUMENTS_BAD);
    // 16-bit positions: nothing may wrap around to the start of a file.
    EXPECT_EQ(token.cmdReadBinary(0xA003, buffer.data(), 0xFFF0, 0x20), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdWriteBinary(0xA003, 0x10000, buffer.data(), 1), CKR_ARGUMENTS_BAD);
    // None of the refused calls reaches the token.
    EXPECT_TRUE(token.sent.empty());

    // The whole file is fine.
    token.answers.push_back({0x9000, Bytes(232)});
    token.answers.push_back({0x9000, Bytes(24)});
    EXPECT_EQ(token.cmdReadBinary(0xA002, buffer.data(), 0, 0x100), CKR_OK);
    EXPECT_EQ(token.sent.size(), 2u);
}

TEST(Token7KAutoFileCommands, ObjectFileIds)
{
    ScriptedToken token;
    // Kinds 0 to 2 have file ids. Kinds 3, 4 and any other value get 0xFFFF.
    const CK_ULONG ids[] = {0xA001, 0xA002, 0xA003, 0xFFFF, 0xFFFF};
    for (CK_ULONG kind = 0; kind < 5; ++kind)
        EXPECT_EQ(token.GetObjectFileId(kind), ids[kind]) << kind;
    EXPECT_EQ(token.GetObjectFileId(~0UL), 0xFFFFu);
    // ReservedFileOp returns CKR_OK without sending anything.
    EXPECT_EQ(token.ReservedFileOp(0xA001), CKR_OK);
    EXPECT_TRUE(token.sent.empty());
}

}  // namespace
