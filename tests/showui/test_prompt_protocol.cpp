// The protocol both sides of the prompt share: the PIN block against an
// independent DES-EDE3 (OpenSSL), the reply-pipe names, and the checks before
// a pipe or file at a fixed /tmp name is used.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "prompt_protocol.h"
#include "runtime_dir.h"
#include "showui_test_support.h"

using showui_test::Des3Ecb;
using showui_test::ExpectedPinBlock;

namespace {

std::string Encode(const std::string& text)
{
    uint8_t out[kPinBlockMaxSize];
    const size_t n = PinBlockEncode(text.data(), text.size(), out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

TEST(PinBlock, EnciphersZeroFilledBlocksAsDesEde3Ecb)
{
    // A text of whole blocks gets no extra block; the change-PIN text of two
    // 16-character PINs and a line feed fills five.
    const struct {
        std::string text;
        size_t size;
    } cases[] = {
        {"1", 8},
        {"123456", 8},
        {"1234567", 8},
        {"12345678", 8},
        {"123456789", 16},
        {"abcdefghijklmnop", 16},
        {"oldoldoldoldold1\nnewnewnewnewnew2", 40},
    };
    for (const auto& c : cases) {
        const std::string block = Encode(c.text);
        EXPECT_EQ(block.size(), c.size) << c.text;
        EXPECT_EQ(block, ExpectedPinBlock(c.text)) << c.text;
    }
}

TEST(PinBlock, EncodeRefusesWhatCannotTravel)
{
    uint8_t out[kPinBlockMaxSize];
    EXPECT_EQ(PinBlockEncode("", 0, out, sizeof out), 0u);
    const std::string tooLong(41, 'x');
    EXPECT_EQ(PinBlockEncode(tooLong.data(), tooLong.size(), out, sizeof out), 0u);
    EXPECT_EQ(PinBlockEncode("123456789", 9, out, 15), 0u);  // needs 16
}

TEST(PinBlock, DecodeFindsTheTextEndInTheZeroFilledBuffer)
{
    char text[100];
    // Eight characters travel without a terminator.
    std::string block = Des3Ecb("12345678", true);
    EXPECT_EQ(PinBlockDecode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), text,
                             sizeof text),
              8);
    EXPECT_STREQ(text, "12345678");

    // A trailing part of a block is ignored; the text ends at its first NUL.
    block = ExpectedPinBlock("1234567890") + "xyz";
    EXPECT_EQ(PinBlockDecode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), text,
                             sizeof text),
              10);
    EXPECT_STREQ(text, "1234567890");

    // Twelve blocks (a full 100-byte read) fit a 100-byte text buffer with its NUL,
    // but not a 96-byte one.
    const std::string longText(96, 'p');
    block = Des3Ecb(longText, true);
    EXPECT_EQ(PinBlockDecode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), text,
                             sizeof text),
              96);
    EXPECT_EQ(std::string(text), longText);
    EXPECT_EQ(
        PinBlockDecode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), text, 96), -1);
}

TEST(PromptPaths, ThePipesAndTheAnswerFileLieInTheUsersRuntimeDirectory)
{
    // Another user cannot make entries there, so cannot take the names first.
    const std::string dir = UserRuntimeDir();
    ASSERT_FALSE(dir.empty());
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string base = dir + "/K5300ZR_QN";
    EXPECT_EQ(PromptCloseFifoPath(), base);
    EXPECT_EQ(PromptReplyFifoPath(1), base + "_1");
    EXPECT_EQ(PromptReplyFifoPath(0), base + "_0");
    EXPECT_EQ(PromptReplyFifoPath(-1), base + "_-1");
    EXPECT_EQ(PromptReplyFifoPath(INT64_MIN), base + "_-9223372036854775808");
    EXPECT_EQ(PromptReplyFifoPath(INT64_MAX), base + "_9223372036854775807");
    EXPECT_EQ(PromptChosenFilePath(), dir + "/.qn_chooseFile");
    EXPECT_STREQ(kPromptProgramPath,
                 "/opt/apps/com.quenor.carvellon5300-zrbank/files/bin/showUI_ZR");
}

class PromptFifo : public ::testing::Test {
protected:
    static constexpr const char* kPath = "/tmp/K5300ZR_QN_7";
    static constexpr const char* kTarget = "/tmp/K5300ZR_QN_target";
    void SetUp() override
    {
        unlink(kPath);
        unlink(kTarget);
    }
    void TearDown() override
    {
        unlink(kPath);
        unlink(kTarget);
    }
};

TEST_F(PromptFifo, CreatedForTheOwnerOnlyAndOpenedWhenPrivate)
{
    const mode_t oldMask = umask(0);
    EXPECT_EQ(PromptCreateFifo(kPath), 0);
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(PromptCreateFifo(kPath), 0);  // an existing pipe is reused

    // Without a reader a non-blocking writer cannot open; with one it can.
    EXPECT_EQ(PromptOpenFifo(kPath, O_WRONLY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENXIO);
    const int reader = PromptOpenFifo(kPath, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = PromptOpenFifo(kPath, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(write(writer, "close", 5), 5);
    EXPECT_EQ(showui_test::ReadAll(reader), "close");
    close(writer);
    close(reader);
}

TEST_F(PromptFifo, RefusesWhatIsNotAPrivatePipeOfThisUser)
{
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"pipe open to the group",
         [] {
             mkfifo(kPath, 0600);
             chmod(kPath, 0620);
         }},
        {"pipe open to others",
         [] {
             mkfifo(kPath, 0600);
             chmod(kPath, 0604);
         }},
        {"pipe of another user",
         [] {
             mkfifo(kPath, 0600);
             ASSERT_EQ(chown(kPath, 4321, 4321), 0);
         }},
        {"regular file", [] { showui_test::WriteFile(kPath, "x", 0600); }},
        {"directory", [] { mkdir(kPath, 0700); }},
        {"link to a private pipe",
         [] {
             mkfifo(kTarget, 0600);
             ASSERT_EQ(symlink(kTarget, kPath), 0);
         }},
    };
    for (const auto& c : cases) {
        c.make();
        errno = 0;
        const int reader = PromptOpenFifo(kPath, O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(reader, -1) << c.what;
        EXPECT_EQ(errno, EPERM) << c.what;
        if (reader >= 0)
            close(reader);
        rmdir(kPath);
        unlink(kPath);
        unlink(kTarget);
    }
}

class PromptFile : public ::testing::Test {
protected:
    static constexpr const char* kPath = "/tmp/.qn_chooseFile";
    static constexpr const char* kTarget = "/tmp/victim";
    void SetUp() override
    {
        unlink(kPath);
        unlink(kTarget);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(PromptFile, CreatedOwnerOnlyAndTruncatedOnlyWhenOurs)
{
    int fd = PromptCreatePrivateFile(kPath);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "/home/u/a.txt", 13), 13);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    fd = PromptCreatePrivateFile(kPath);  // our own file: truncated
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(showui_test::FileText(kPath), "");

    // Someone else's file, a file others can read and a link are left alone.
    showui_test::WriteFile(kPath, "theirs", 0600);
    ASSERT_EQ(chown(kPath, 4321, 4321), 0);
    EXPECT_EQ(PromptCreatePrivateFile(kPath), -1);
    EXPECT_EQ(showui_test::FileText(kPath), "theirs");

    showui_test::WriteFile(kPath, "shared", 0644);
    EXPECT_EQ(PromptCreatePrivateFile(kPath), -1);
    EXPECT_EQ(showui_test::FileText(kPath), "shared");

    unlink(kPath);
    showui_test::WriteFile(kTarget, "target", 0600);
    ASSERT_EQ(symlink(kTarget, kPath), 0);
    EXPECT_EQ(PromptCreatePrivateFile(kPath), -1);
    EXPECT_EQ(showui_test::FileText(kTarget), "target");
}

TEST_F(PromptFile, ReadOnlyWhenPrivate)
{
    showui_test::WriteFile(kPath, "a:b\n", 0600);
    int fd = PromptOpenPrivateFile(kPath);
    EXPECT_GE(fd, 0);
    close(fd);
    chmod(kPath, 0644);
    EXPECT_EQ(PromptOpenPrivateFile(kPath), -1);
    unlink(kPath);
    EXPECT_EQ(PromptOpenPrivateFile(kPath), -1);
}
