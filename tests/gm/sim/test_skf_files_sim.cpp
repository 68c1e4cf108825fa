// Files of the application against the simulator, both families: creation,
// listing, reads and writes at the edges, rights, deletion, and a write that
// keeps what another process wrote meanwhile.
#include <cstring>
#include <set>

#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

std::vector<std::string> ListFiles(HAPPLICATION app)
{
    ULONG size = 0;
    if (SKF_EnumFiles(app, nullptr, &size) != SAR_OK)
        return {};
    std::vector<char> list(size);
    if (SKF_EnumFiles(app, list.data(), &size) != SAR_OK)
        return {};
    return Names(list.data(), size);
}

bool Listed(HAPPLICATION app, const std::string& name)
{
    for (const std::string& n : ListFiles(app))
        if (n == name)
            return true;
    return false;
}

}  // namespace

class SkfFiles : public FamilyTest {
protected:
    // The token refuses its next exchanges, more of them than a change is
    // tried again; Recover uses up what is left of them.
    // Enough spoiled answers for the store's view check and the change's own tries.
    void Spoil() { ASSERT_EQ(Ctl({"fault", token.id, "bad-status", "--count", "20"}), 0); }
    void Recover()
    {
        BYTE random[8];
        ULONG rv = SAR_FAIL;
        for (int i = 0; i < 40 && rv != SAR_OK; ++i)
            rv = SKF_GenRandom(dev, random, sizeof random);
        ASSERT_EQ(rv, SAR_OK) << "the token never answered again";
    }

    // A fresh file of this test and family.
    std::string Fresh(const std::string& stem, ULONG size, ULONG readRights = SECURE_ANYONE_ACCOUNT,
                      ULONG writeRights = SECURE_USER_ACCOUNT)
    {
        std::string name = stem + GetParam();
        SKF_DeleteFile(app, &name[0]);
        EXPECT_EQ(SKF_CreateFile(app, &name[0], size, readRights, writeRights), SAR_OK) << name;
        return name;
    }
};

TEST_P(SkfFiles, CreateListInfoDelete)
{
    std::string name = Fresh("list-", 24, 0x01, 0x10);
    EXPECT_TRUE(Listed(app, name));
    EXPECT_EQ(SKF_CreateFile(app, &name[0], 24, 0, 0), SAR_FILE_ALREADY_EXIST);

    FILEATTRIBUTE info;
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(SKF_GetFileInfo(app, &name[0], &info), SAR_OK);
    EXPECT_EQ(std::string(info.FileName), name);
    EXPECT_EQ(info.FileSize, 24u);
    EXPECT_EQ(info.ReadRights, 0x01u);
    EXPECT_EQ(info.WriteRights, 0x10u);

    ASSERT_EQ(SKF_DeleteFile(app, &name[0]), SAR_OK);
    EXPECT_FALSE(Listed(app, name));
    EXPECT_EQ(SKF_DeleteFile(app, &name[0]), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(SKF_GetFileInfo(app, &name[0], &info), SAR_FILE_NOT_EXIST);
    BYTE b[4] = {0};
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 0, b, sizeof b), SAR_FILE_NOT_EXIST);
}

TEST_P(SkfFiles, NameAndArgumentChecks)
{
    std::string longest(32, 'n');
    longest[0] = GetParam()[0];
    SKF_DeleteFile(app, &longest[0]);
    EXPECT_EQ(SKF_CreateFile(app, &longest[0], 8, 0, 0), SAR_OK);
    FILEATTRIBUTE info;
    ASSERT_EQ(SKF_GetFileInfo(app, &longest[0], &info), SAR_OK);
    EXPECT_EQ(std::string(info.FileName, 32), longest);
    EXPECT_EQ(SKF_DeleteFile(app, &longest[0]), SAR_OK);

    std::string tooLong(33, 'n');
    std::string name = "args";
    struct Case {
        ULONG got;
        ULONG want;
    } cases[] = {
        {SKF_CreateFile(app, &tooLong[0], 8, 0, 0), SAR_NAMELENERR},
        {SKF_CreateFile(app, const_cast<char*>(""), 8, 0, 0), SAR_NAMELENERR},
        {SKF_CreateFile(app, &name[0], 0, 0, 0), SAR_NAMELENERR},
        {SKF_CreateFile(app, nullptr, 8, 0, 0), SAR_INVALIDPARAMERR},
        {SKF_CreateFile(nullptr, &name[0], 8, 0, 0), SAR_INVALIDPARAMERR},
        {SKF_ReadFile(app, &tooLong[0], 0, 1, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {SKF_EnumFiles(app, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {SKF_GetFileInfo(app, &name[0], nullptr), SAR_INVALIDPARAMERR},
        {SKF_WriteFile(app, &name[0], 0, nullptr, 1), SAR_INVALIDPARAMERR},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Reads and writes at the edges of a 16-byte file; an offset past the end or
// a range that wraps is refused and writes nothing.
TEST_P(SkfFiles, ReadAndWriteEdges)
{
    std::string name = Fresh("edge-", 16);
    BYTE full[16];
    for (int i = 0; i < 16; ++i)
        full[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(SKF_WriteFile(app, &name[0], 0, full, 16), SAR_OK);
    BYTE one = 0x11;
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 1, full, 16), SAR_FILEERR);
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 0xFFFFFFF8, full, 16), SAR_FILEERR)
        << "offset + size wraps";
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 17, &one, 0), SAR_FILEERR);
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 15, &one, 1), SAR_OK);

    struct Case {
        ULONG offset, size;
        ULONG rv, count;
    } cases[] = {
        {0, 16, SAR_OK, 16}, {10, 100, SAR_OK, 6},    {15, 1, SAR_OK, 1},
        {16, 5, SAR_OK, 0},  {17, 1, SAR_FILEERR, 0}, {0xFFFFFFF0, 32, SAR_FILEERR, 0},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> out(40, 0xEE);
        ULONG len = 40;
        EXPECT_EQ(SKF_ReadFile(app, &name[0], c.offset, c.size, out.data(), &len), c.rv)
            << c.offset;
        if (c.rv != SAR_OK) {
            EXPECT_EQ(out, std::vector<BYTE>(40, 0xEE)) << "written on a refused read";
            continue;
        }
        EXPECT_EQ(len, c.count) << c.offset;
        std::vector<BYTE> want(full + c.offset, full + c.offset + c.count);
        if (c.offset + c.count == 16 && c.count > 0)
            want.back() = one;
        EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + c.count), want) << c.offset;
        EXPECT_EQ(out[c.count], 0xEE) << "written past the count";
    }
    ULONG len = 0;
    EXPECT_EQ(SKF_ReadFile(app, &name[0], 10, 100, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(SKF_DeleteFile(app, &name[0]), SAR_OK);
}

// The list is measured with its closing NUL, and a short room gets nothing.
TEST_P(SkfFiles, EnumFilesRoom)
{
    std::string a = Fresh("room-a", 4), b = Fresh("room-b", 4);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size + 4, 'x');
    ULONG room = size - 1;
    EXPECT_EQ(SKF_EnumFiles(app, list.data(), &room), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, size);
    for (size_t i = 1; i < list.size(); ++i)
        ASSERT_EQ(list[i], 'x') << "written beyond the first byte at " << i;
    room = size;
    ASSERT_EQ(SKF_EnumFiles(app, list.data(), &room), SAR_OK);
    EXPECT_EQ(room, size);
    EXPECT_EQ(list[size - 1], '\0');
    EXPECT_EQ(list[size - 2], '\0') << "the list ends with two NULs";
    EXPECT_EQ(list[size], 'x');
    std::vector<std::string> names = Names(list.data(), size);
    EXPECT_NE(std::find(names.begin(), names.end(), a), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), b), names.end());
    SKF_DeleteFile(app, &a[0]);
    SKF_DeleteFile(app, &b[0]);
}

// A write keeps what another process wrote to the rest of the file since
// this one last looked at it.
TEST_P(SkfFiles, WriteKeepsAnotherProcesssWrite)
{
    std::string name = Fresh("shared-", 16);
    BYTE mine[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    ASSERT_EQ(SKF_WriteFile(app, &name[0], 0, mine, 4), SAR_OK);
    BYTE seen[16];
    ULONG len = 16;
    ASSERT_EQ(SKF_ReadFile(app, &name[0], 0, 16, seen, &len), SAR_OK);

    std::string out = Peer({"writefile", token.name, name, "8", "c1c2c3c4"});
    ASSERT_NE(out.find("ok WriteFile"), std::string::npos) << out;
    ASSERT_EQ(SKF_WriteFile(app, &name[0], 12, mine, 4), SAR_OK);

    out = Peer({"readfile", token.name, name, "0", "16"});
    EXPECT_NE(out.find("data b1b2b3b400000000c1c2c3c4b1b2b3b4"), std::string::npos) << out;
    SKF_DeleteFile(app, &name[0]);
}

// Changes the token refuses answer SKF codes and leave the files as the token
// holds them, in this process and in another: a refused write keeps all of
// the old content, a refused deletion the file, a refused creation no file.
TEST_P(SkfFiles, RefusedChangesAnswerSkfCodesAndKeepTheFiles)
{
    std::string name = Fresh("kept-", 8);
    BYTE old[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ASSERT_EQ(SKF_WriteFile(app, &name[0], 0, old, 8), SAR_OK);
    const std::string oldHex = "data 0102030405060708";
    auto content = [&]() {
        BYTE out[8] = {0};
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_ReadFile(app, &name[0], 0, 8, out, &len), SAR_OK);
        return std::vector<BYTE>(out, out + len);
    };

    BYTE fresh[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
    ASSERT_NO_FATAL_FAILURE(Spoil());
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 4, fresh, 4), SAR_FILEERR);
    ASSERT_NO_FATAL_FAILURE(Recover());
    EXPECT_EQ(content(), std::vector<BYTE>(old, old + 8));
    std::string out = Peer({"readfile", token.name, name, "0", "8"});
    EXPECT_NE(out.find(oldHex), std::string::npos) << out;

    ASSERT_NO_FATAL_FAILURE(Spoil());
    const ULONG deleted = SKF_DeleteFile(app, &name[0]);
    EXPECT_EQ(deleted, SAR_FAIL) << std::hex << "0x" << deleted;
    ASSERT_NO_FATAL_FAILURE(Recover());
    EXPECT_TRUE(Listed(app, name));
    EXPECT_EQ(content(), std::vector<BYTE>(old, old + 8));
    out = Peer({"readfile", token.name, name, "0", "8"});
    EXPECT_NE(out.find(oldHex), std::string::npos) << out;

    std::string made = std::string("made-") + GetParam();
    SKF_DeleteFile(app, &made[0]);
    ASSERT_NO_FATAL_FAILURE(Spoil());
    EXPECT_EQ(SKF_CreateFile(app, &made[0], 4, 0, 0), SAR_FAIL);
    ASSERT_NO_FATAL_FAILURE(Recover());
    EXPECT_FALSE(Listed(app, made));
    out = Peer({"readfile", token.name, made, "0", "4"});
    EXPECT_NE(out.find("FAIL ReadFile 0x0A000031"), std::string::npos) << out;

    // The token answering again, each change is taken whole.
    EXPECT_EQ(SKF_WriteFile(app, &name[0], 4, fresh, 4), SAR_OK);
    out = Peer({"readfile", token.name, name, "0", "8"});
    EXPECT_NE(out.find("data 01020304f1f2f3f4"), std::string::npos) << out;
    EXPECT_EQ(SKF_DeleteFile(app, &name[0]), SAR_OK);
    EXPECT_FALSE(Listed(app, name));
}

// No block of the token holds a file this long: refused before its content
// is made, and nothing is created.
TEST_P(SkfFiles, FileLongerThanTheTokenHoldsIsRefused)
{
    std::string name = std::string("long-") + GetParam();
    SKF_DeleteFile(app, &name[0]);
    EXPECT_EQ(SKF_CreateFile(app, &name[0], 0xFFFFFFF0, 0, 0), SAR_FAIL);
    EXPECT_EQ(SKF_CreateFile(app, &name[0], 0x10000, 0, 0), SAR_FAIL);
    EXPECT_FALSE(Listed(app, name));
}

// The application handle of a pulled token names no open application: every
// file function answers a handle error while the token is away and once it
// is back (open the application again), never an object error.
TEST_P(SkfFiles, AnApplicationOfAPulledTokenIsAnInvalidHandle)
{
    OwnToken t;
    ASSERT_TRUE(t.Plug(GetParam()));
    const std::set<std::string>& known = t.known;
    const std::string id = t.token.id, name = t.token.name;
    DEVHANDLE own = t.dev;
    HAPPLICATION ownApp = t.app;
    auto expectHandleError = [&] {
        char file[] = "f";
        BYTE buf[8];
        ULONG len = sizeof buf, size = 0;
        FILEATTRIBUTE info;
        EXPECT_EQ(SKF_ReadFile(ownApp, file, 0, sizeof buf, buf, &len), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_WriteFile(ownApp, file, 0, buf, sizeof buf), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_GetFileInfo(ownApp, file, &info), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_EnumFiles(ownApp, nullptr, &size), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_CreateFile(ownApp, file, 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                  SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_DeleteFile(ownApp, file), SAR_INVALIDHANDLEERR);
    };
    ASSERT_EQ(Ctl({"unplug", id}), 0);
    ASSERT_TRUE(WaitGone(name));
    {
        SCOPED_TRACE("away");
        expectHandleError();
    }
    ASSERT_EQ(Ctl({"plug", "--family", GetParam(), "--serial", id}), 0);
    ASSERT_FALSE(WaitNewDevice(known).empty());
    {
        SCOPED_TRACE("back");
        expectHandleError();
    }
    SKF_DisConnectDev(own);
    EXPECT_EQ(Ctl({"unplug", id}), 0);
    EXPECT_TRUE(WaitGone(name));
}

SKF_FAMILY_TESTS(SkfFiles);
