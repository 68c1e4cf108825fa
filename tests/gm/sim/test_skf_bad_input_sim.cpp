// Reads into rooms that callers give, on both families: the room in
// *pulOutLen bounds what is written, a short room is answered with the size
// needed and gets nothing. Each room is a heap block of exactly that size, so
// that a sanitizer build sees any byte written past it.
#include <cstring>
#include <memory>

#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

class SkfBadInput : public FamilyTest {};

TEST_P(SkfBadInput, ReadFileKeepsToTheCallersRoom)
{
    std::string name = std::string("room-") + GetParam();
    SKF_DeleteFile(app, &name[0]);
    ASSERT_EQ(SKF_CreateFile(app, &name[0], 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_OK);
    BYTE full[16];
    for (int i = 0; i < 16; ++i)
        full[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(SKF_WriteFile(app, &name[0], 0, full, 16), SAR_OK);

    struct Case {
        ULONG offset, size, room;
        ULONG rv, len;  // the result and the length answered
    } cases[] = {
        {0, 16, 1, SAR_BUFFER_TOO_SMALL, 16},  // a 1-byte buffer for a 16-byte read
        {0, 16, 15, SAR_BUFFER_TOO_SMALL, 16},
        {0, 16, 16, SAR_OK, 16},
        {0, 16, 40, SAR_OK, 16},
        {10, 100, 5, SAR_BUFFER_TOO_SMALL, 6},  // the count is what the file holds
        {10, 100, 6, SAR_OK, 6},
        {15, 1, 1, SAR_OK, 1},
        {16, 5, 1, SAR_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size) +
                     " room " + std::to_string(c.room));
        std::unique_ptr<BYTE[]> room(new BYTE[c.room]);
        memset(room.get(), 0xEE, c.room);
        ULONG len = c.room;
        EXPECT_EQ(SKF_ReadFile(app, &name[0], c.offset, c.size, room.get(), &len), c.rv);
        EXPECT_EQ(len, c.len);
        for (ULONG i = 0; i < c.room; ++i) {
            const BYTE want = c.rv == SAR_OK && i < c.len ? full[c.offset + i] : 0xEE;
            ASSERT_EQ(room[i], want) << "byte " << i;
        }
    }

    // Without a buffer the size asked for comes back, whatever the room.
    ULONG len = 0;
    EXPECT_EQ(SKF_ReadFile(app, &name[0], 10, 100, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(SKF_DeleteFile(app, &name[0]), SAR_OK);
}

}  // namespace

SKF_FAMILY_TESTS(SkfBadInput);
