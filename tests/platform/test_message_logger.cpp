/*
 * Drives the message logger end to end through its real log file: each test builds or breaks the
 * log directory, logs through the macros or the singleton, then reads the file back and matches
 * every record against the stamp pattern and the prefix it expects. The fixture deletes the tree,
 * makes a 0755 parent and a 0700 log directory, then waits the logger's stated delay so that
 * directory counts as seen. Loops that need a fresh tree per case call SetUp again themselves.
 * Helpers split the file into records, escape thread ids for regexes, and probe files, inotify
 * descriptors and forked children. The tests cover prefixes, per-thread levels, truncation, trace
 * indentation, hex dumps, errno, threads, fork, and which directories turn the log on.
 */
#include "message_logger.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// These tests run in a private /tmp (tests/isolate), so the fixed log path is ours.
namespace {

// kParent is the tree each test deletes and rebuilds; lines reach kFile only while kDir exists as
// a private directory.
const std::string kParent = "/tmp/.quenorlog";
const std::string kDir = "/tmp/.quenorlog/.zrbank";
const std::string kFile = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";
// Two digits, slash, two digits, space, three colon-separated pairs, space, six digits, space: 6 +
// 9 + 7 = 22 characters, the figure the truncation test adds to each line length.
const std::string kStamp = R"(\d\d/\d\d \d\d:\d\d:\d\d \d{6} )";

std::string Ids()
{
    // The "[pid-tid] " prefix of the calling thread, so a test must build it on the thread that
    // logged the line it checks.
    return "[" + std::to_string(getpid()) + "-" +
           std::to_string(static_cast<long>(pthread_self())) + "] ";
}

std::string ReadFile(const std::string& path)
{
    // A missing file gives an empty string, which Lines turns into no records at all.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat, so a symbolic link counts as present even when its target does not exist.
    return lstat(path.c_str(), &st) == 0;
}

// Records are separated by line feeds; a record that itself ends with a line
// feed leaves an empty line behind it.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        // For "a\n\nb" this yields "a", "", "b"; a final line feed adds no element, so "a\n" is
        // one record.
        start = nl + 1;
    }
    return out;
}

// A log directory made (or mended) while the program runs is used by the
// lines logged this long afterwards: the logger believes a log that was off
// for a short while without looking.
void WaitUntilSeen()
{
    // Uses the logger's own constant, so every test that changes the tree and then expects a line
    // relies on that bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
}

std::string Escape(const std::string& s)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // "$&" reinserts the matched character after a backslash, so "[12-34] " becomes "\[12-34\] "
    // and can be spliced into a pattern.
    return std::regex_replace(s, special, R"(\$&)");
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // rm -rf also clears links or files a previous case left at the parent path.
        EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
        ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
        // 0700, because only a private directory of this user turns the log on, as the permissions
        // test shows.
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        // Without this wait the first line of a test may be dropped while the logger still holds
        // the log as off.
        WaitUntilSeen();
    }
    // Removing the tree keeps one test's log file out of the next.
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0); }
    std::string Log() { return ReadFile(kFile); }
};

TEST_F(LoggerTest, LinePrefixesOfEachKind)
{
    ZR_LOG("plain %d", 7);
    ZR_LOG_WARN("warn %s", "x");
    // Level 256 produces the "ERR:" tag and SetSource puts "obj(437)" before it; each setter
    // returns the logger, so the calls chain.
    MessageLogger::GetInstance().SetLevel(256).SetSource("obj", 437).Log("boom %u", 3u);
    // ZR_LOG_ERR records its own call site, so the expected line number is that of the next line.
    int line = __LINE__ + 1;
    ZR_LOG_ERR("macro %d", 1);

    std::vector<std::string> lines = Lines(Log());
    // Each record is one line with no inner line feed, so exactly four entries come back.
    ASSERT_EQ(lines.size(), 4u);
    const std::string ids = Escape(Ids());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + ids + "plain 7"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + ids + "WRN: warn x"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + ids + R"(obj\(437\) ERR: boom 3)")))
        << lines[2];
    EXPECT_TRUE(
        std::regex_match(lines[3], std::regex(kStamp + ids + R"(test_message_logger\.cpp\()" +
                                              std::to_string(line) + R"(\) ERR: macro 1)")))
        << lines[3];

    // The stamp is the local day/month and a valid time.
    int day, month, hour, minute, second, usec;
    // sscanf returning 6 proves the first six numeric fields of the stamp all parse.
    ASSERT_EQ(
        sscanf(lines[0].c_str(), "%d/%d %d:%d:%d %d", &day, &month, &hour, &minute, &second, &usec),
        6);
    // second < 61 leaves room for a leap second.
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour < 24 && minute < 60 &&
                second < 61 && usec < 1000000);
}

TEST_F(LoggerTest, LevelStaysUntilChangedAndStartsPlain)
{
    // A fresh thread has never set a level: its lines are plain.
    std::thread([] { MessageLogger::GetInstance().Log("fresh"); }).join();
    // The level sticks to this thread: "two" below sets none and still carries WRN.
    MessageLogger::GetInstance().SetLevel(16).Log("one");
    MessageLogger::GetInstance().Log("two");
    // Level 4096 gives a plain line again.
    MessageLogger::GetInstance().SetLevel(4096).Log("three");
    std::vector<std::string> lines = Lines(Log());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[\d+-\d+\] fresh)")))
        << lines[0];
    EXPECT_NE(lines[1].find("WRN: one"), std::string::npos);
    EXPECT_NE(lines[2].find("WRN: two"), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(kStamp + Escape(Ids()) + "three")))
        << lines[3];
}

TEST_F(LoggerTest, LongMessageIsCutTo511Characters)
{
    // 600 bytes exceed the cut, so both records are truncated.
    std::string big(600, 'x');
    ZR_LOG("%s", big.c_str());
    ZR_LOG_ERR("%s", big.c_str());
    std::string text = Log();
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        // 22 stamp characters plus 511; the id and ERR source prefixes sit inside those 511, so
        // the cut falls among the x's for both kinds.
        EXPECT_EQ(l.size(), 22u + 511u);
        EXPECT_EQ(l.back(), 'x');
    }
    EXPECT_EQ(text.back(), '\n');
    // Each record is 533 visible characters plus one line feed, 534, so two records make 1068
    // bytes.
    EXPECT_EQ(text.size(), 2 * (22u + 511u + 1u));
}

TEST_F(LoggerTest, EmptyFormatWritesNothing)
{
    // A format that expands to nothing still produces a record, unlike the empty and null formats
    // below.
    MessageLogger::GetInstance().SetLevel(1).Log("%s", "");
    EXPECT_TRUE(Exists(kFile)) << "an empty message with a format is still a line";
    // Removing the file leaves only what the empty and null formats write to be checked.
    unlink(kFile.c_str());
    // Called through a pointer: the compiler would (rightly) refuse these formats.
    void (MessageLogger::*log)(const char*, ...) = &MessageLogger::Log;
    MessageLogger& logger = MessageLogger::GetInstance().SetLevel(1);
    (logger.*log)("");
    (logger.*log)(nullptr);
    EXPECT_FALSE(Exists(kFile));
}

TEST_F(LoggerTest, NoDirectoryNoFile)
{
    // Removes the parent too, so nothing on the path exists.
    EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
    ZR_LOG("lost");
    // Hex dumps and trace scopes must not create the path either.
    ZR_LOG_HEX("title", "abc", 3);
    {
        ZR_TRACE("Traced");
    }
    EXPECT_FALSE(Exists(kParent)) << "the logger must never create its directory";
    ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
    ZR_LOG("still lost");
    // With the parent back but no log directory, logging still creates nothing.
    EXPECT_FALSE(Exists(kDir));
}

TEST_F(LoggerTest, ErrnoUnchanged)
{
    // Runs once with the log on and once with the tree gone, since both paths must leave errno
    // alone.
    for (bool withDir : {true, false}) {
        if (!withDir) {
            EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
        }
        errno = EAGAIN;
        ZR_LOG("a %d", 1);
        EXPECT_EQ(errno, EAGAIN);
        ZR_LOG_ERR("b");
        EXPECT_EQ(errno, EAGAIN);
        MessageLogger::GetInstance().SetLevel(1).Log("direct");
        EXPECT_EQ(errno, EAGAIN);
        MessageLogger::GetInstance().LogHex("t", "xyz", 3);
        EXPECT_EQ(errno, EAGAIN);
        {
            // The constructor writes the entry line; false makes the scope count towards
            // indentation, unlike the true case in the names test.
            MessageLoggerFuncInOut trace("Fn", false);
            EXPECT_EQ(errno, EAGAIN);
            // Set inside the scope, so the check after it shows that the exit line written by the
            // destructor kept this value.
            errno = ENOENT;
        }
        EXPECT_EQ(errno, ENOENT) << "the exit line changed errno";
    }
}

void Nested(int level)
{
    ZR_TRACE(("Level" + std::to_string(level)).c_str());
    // Recursion stops at level 5, giving five nested scopes.
    if (level < 5)
        Nested(level + 1);
}

TEST_F(LoggerTest, TraceLinesIndentAndCapAtFour)
{
    Nested(1);
    std::vector<std::string> lines = Lines(Log());
    ASSERT_EQ(lines.size(), 20u);  // ten records, each followed by an empty line
    const std::string ids = Escape(Ids());
    // Four columns per level from 0, held at 12 from the fourth level on, so levels 4 and 5 share
    // an indent.
    const int indents[] = {0, 4, 8, 12, 12};
    for (int i = 0; i < 5; ++i) {
        std::string in = lines[2 * i];
        std::string out = lines[2 * (9 - i)];
        std::string blanks(indents[i], ' ');
        std::string name = "Level" + std::to_string(i + 1);
        EXPECT_TRUE(std::regex_match(
            in, std::regex(kStamp + ids + ids + "FUNC " + blanks + "-> " + name + R"(\(\))")))
            << in;
        EXPECT_TRUE(std::regex_match(
            out, std::regex(kStamp + ids + ids + "FUNC " + blanks + "<- " + name + R"(\(\))")))
            << out;
        EXPECT_EQ(lines[2 * i + 1], "");
    }
}

TEST_F(LoggerTest, TraceNamesAndNoCount)
{
    {
        // A null name is logged as Function_Name_Not_Define.
        MessageLoggerFuncInOut a(nullptr, false);
        MessageLoggerFuncInOut d("Uncounted", true);  // shown one deeper, counter untouched
        // An empty name gets the same placeholder, at indent 4 rather than 8, because d left the
        // counter at one.
        MessageLoggerFuncInOut b("", false);
        // The 200-character name is cut to 127 characters and shown at indent 8.
        MessageLoggerFuncInOut c(std::string(200, 'n').c_str(), false);
    }
    std::vector<std::string> lines = Lines(Log());
    ASSERT_EQ(lines.size(), 16u);
    auto entry = [](int blanks, const std::string& name) {
        return "FUNC " + std::string(blanks, ' ') + "-> " + name + "()";
    };
    EXPECT_NE(lines[0].find(entry(0, "Function_Name_Not_Define")), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(entry(4, "Uncounted")), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find(entry(4, "Function_Name_Not_Define")), std::string::npos) << lines[4];
    EXPECT_NE(lines[6].find(entry(8, std::string(127, 'n'))), std::string::npos) << lines[6];
    EXPECT_NE(lines[10].find("FUNC     <- Function_Name_Not_Define()"), std::string::npos)
        << lines[10];
    EXPECT_NE(lines[12].find("FUNC     <- Uncounted()"), std::string::npos) << lines[12];
    // The counter is back to zero afterwards.
    lines.clear();
    // Removing the file leaves only the next scope's records to search.
    unlink(kFile.c_str());
    {
        ZR_TRACE("Again");
    }
    // No indent: the four scopes above left the counter where it started.
    EXPECT_NE(Log().find("FUNC -> Again()"), std::string::npos);
}

// A traced scope entered while the log is off is not counted and writes no
// exit line, even when the log is on by the time it is left; scopes entered
// afterwards are indented from the first level.
TEST_F(LoggerTest, TraceEnteredWhileTheLogIsOffIsNotCounted)
{
    // Turns the log off while the parent stays.
    ASSERT_EQ(rmdir(kDir.c_str()), 0);
    ZR_LOG("lost: the logger finds the log off");
    {
        ZR_TRACE("EnteredOff");
        // The directory appears while EnteredOff is still open; EnteredOn must then start at
        // indent 0.
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        WaitUntilSeen();
        {
            ZR_TRACE("EnteredOn");
        }
    }
    {
        ZR_TRACE("Afterwards");
    }
    std::vector<std::string> lines = Lines(Log());
    // Entry and exit of EnteredOn and of Afterwards, each followed by a blank line; EnteredOff
    // writes nothing.
    ASSERT_EQ(lines.size(), 8u) << Log();
    EXPECT_EQ(Log().find("EnteredOff"), std::string::npos) << Log();
    EXPECT_NE(lines[0].find("FUNC -> EnteredOn()"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("FUNC <- EnteredOn()"), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find("FUNC -> Afterwards()"), std::string::npos) << lines[4];
}

TEST(HexDump, LayoutAtLineBoundaries)
{
    // 40 bytes fill two full lines and part of a third.
    std::vector<unsigned char> data(40);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0x41 + i);  // 'A'...
    data[1] = 0x00;
    data[2] = 0x7F;
    // As the cases below show, 0x00, 0x7F and 0xE9 all appear as '.' in the character column.
    data[3] = 0xE9;

    struct Case {
        size_t len;
        std::string want;
    };
    // A line is 4 spaces, 8 "hh " groups, "- ", 8 more groups (54 columns), 4 spaces, then the
    // characters; for 3 bytes "    41 00 7F " is 13 columns, padded by 41 to 54. Zero bytes give
    // an empty string, a full 16-byte line ends in a line feed, and a partial last line has none.
    const Case cases[] = {
        {0, ""},
        {3, "    41 00 7F " + std::string(41, ' ') + "    A.."},
        {8, "    41 00 7F E9 45 46 47 48 " + std::string(26, ' ') + "    A...EFGH"},
        {9, "    41 00 7F E9 45 46 47 48 - 49 " + std::string(21, ' ') + "    A...EFGHI"},
        {16, "    41 00 7F E9 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50     A...EFGHIJKLMNOP\n"},
        {17,
         "    41 00 7F E9 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50     A...EFGHIJKLMNOP\n"
         "    51 " +
             std::string(47, ' ') + "    Q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageLogger::FormatHexDump(data.data(), c.len), c.want) << "length " << c.len;

    // Every length: full lines are 74 characters, and the character column of
    // the last line starts at column 58, as in a full line.
    for (size_t len = 1; len <= 40; ++len) {
        std::vector<std::string> lines = Lines(MessageLogger::FormatHexDump(data.data(), len));
        // For 17 bytes (17 + 15) / 16 = 2; a dump ending on a full line ends in a line feed that
        // Lines does not count.
        ASSERT_EQ(lines.size(), (len + 15) / 16) << len;
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i].size(), 74u) << len;
        // r is the number of bytes on the last line, 16 when len is a multiple of 16; for 20 bytes
        // r is 4 and the line is 62 long.
        size_t r = len % 16 ? len % 16 : 16;
        EXPECT_EQ(lines.back().size(), 58u + r) << len;
        // Columns 54 to 57 are the four-space gap before the characters, on a short last line as
        // on a full one.
        EXPECT_EQ(lines.back().substr(54, 4), "    ") << len;
    }
}

TEST_F(LoggerTest, LogHexWritesTwoRecordsWithoutPrefix)
{
    std::vector<unsigned char> data(16, 0x30);
    // Each call writes a title record and a dump record, neither carrying the id prefix.
    ZR_LOG_HEX("Recv Len:", data.data(), data.size());
    ZR_LOG_HEX("Three:", "abc", 3);
    std::vector<std::string> lines = Lines(Log());
    // The 16-byte dump ends in its own line feed and then the record's, leaving an empty line; the
    // 3-byte dump does not, so there are five lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "Recv Len:"))) << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(kStamp +
                   "    30 30 30 30 30 30 30 30 - 30 30 30 30 30 30 30 30     0000000000000000")))
        << lines[1];
    EXPECT_EQ(lines[2], "");  // the dump's own line feed, then the record's
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(kStamp + "Three:")));
    EXPECT_TRUE(std::regex_match(
        lines[4], std::regex(kStamp + "    61 62 63 " + std::string(41, ' ') + "    abc")));
}

TEST_F(LoggerTest, ThreadsKeepTheirOwnKindAndLinesStayWhole)
{
    // Fillers run from 50 to 190 characters, under the cut, so every line should arrive whole.
    const int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    std::vector<long> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The kind follows t % 3: 0 plain, 1 WRN, 2 ERR with source "src<t>(t)".
        threads.emplace_back([t, &tids] {
            // Recorded on the thread itself so the id in each line can be tied to its writer.
            tids[t] = static_cast<long>(pthread_self());
            std::string filler(50 + 20 * t, 'a' + t);
            for (int i = 0; i < kLines; ++i) {
                if (t % 3 == 0)
                    ZR_LOG("t%d plain %d %s", t, i, filler.c_str());
                else if (t % 3 == 1)
                    ZR_LOG_WARN("t%d warn %d %s", t, i, filler.c_str());
                else
                    MessageLogger::GetInstance()
                        .SetLevel(256)
                        .SetSource(("src" + std::to_string(t)).c_str(), t)
                        .Log("t%d err %d %s", t, i, filler.c_str());
            }
        });
    }
    for (auto& th : threads)
        th.join();

    std::vector<std::string> lines = Lines(Log());
    // Exactly 1600 lines: a torn or merged write would change the count or fail the shape pattern.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    // Groups: 2 the thread id, 3 and 4 the source digit and number, 5 the thread index, 6 the
    // kind, 7 the counter, 8 the filler.
    const std::regex shape(
        kStamp +
        R"(\[(\d+)-(-?\d+)\] (?:WRN: |src(\d)\((\d)\) ERR: )?t(\d) (plain|warn|err) (\d+) ([a-z]+))");
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        int t = std::stoi(m[5]);
        EXPECT_EQ(std::stol(m[2]), tids[t]);
        const char* kinds[] = {"plain", "warn", "err"};
        EXPECT_EQ(m[6].str(), kinds[t % 3]) << l;
        EXPECT_EQ(l.find("WRN: ") != std::string::npos, t % 3 == 1) << l;
        if (t % 3 == 2) {
            EXPECT_EQ(m[3].str(), std::to_string(t)) << l;
            EXPECT_EQ(m[4].str(), std::to_string(t)) << l;
        }
        // next[t] checks that one thread's lines appear in the order it logged them.
        EXPECT_EQ(std::stoi(m[7]), next[t]++) << "lines of one thread out of order";
        EXPECT_EQ(m[8].str(), std::string(50 + 20 * t, 'a' + t)) << l;
    }
}

// Only a real directory of this user that nobody else may write to turns the
// log on, also under a parent that is shared or not this user's. Each case is
// mended afterwards and must then log, so that a refusal is the directory's.
TEST_F(LoggerTest, OnlyTheUsersOwnPrivateDirectoryTurnsTheLogOn)
{
    struct Case {
        const char* what;
        void (*setup)();
        bool logs;
    };
    const Case cases[] = {
        {"world-writable", [] { chmod(kDir.c_str(), 0777); }, false},
        {"group-writable", [] { chmod(kDir.c_str(), 0770); }, false},
        {"world-writable with the sticky bit", [] { chmod(kDir.c_str(), 01777); }, false},
        {"owned by another user", [] { ASSERT_EQ(chown(kDir.c_str(), 12345, 12345), 0); }, false},
        {"owned by another user, private", [] {
             // Made private again after the chown, so only the foreign owner is left to refuse the
             // log.
             ASSERT_EQ(chown(kDir.c_str(), 12345, 12345), 0);
             ASSERT_EQ(chmod(kDir.c_str(), 0700), 0);
         }, false},
        {"a symbolic link",
         [] {
             // The link points at a private 0700 directory in the same parent, so only being a
             // link is wrong.
             rmdir(kDir.c_str());
             mkdir("/tmp/.quenorlog/elsewhere", 0700);
             ASSERT_EQ(symlink("elsewhere", kDir.c_str()), 0);
         }, false},
        {"a parent that is a symbolic link",
         [] {
             // The whole tree moves under /tmp/elsewhere and a link takes the parent's place; the
             // directory beneath is real, yet the log must stay off.
             ASSERT_EQ(std::system("rm -rf /tmp/elsewhere && mkdir -m 0700 /tmp/elsewhere"), 0);
             ASSERT_EQ(rename(kParent.c_str(), "/tmp/elsewhere/.quenorlog"), 0);
             ASSERT_EQ(symlink("/tmp/elsewhere/.quenorlog", kParent.c_str()), 0);
         }, false},
        {"a file", [] {
             rmdir(kDir.c_str());
             // A regular file sits where the directory should be.
             int fd = open(kDir.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
         }, false},
        {"the user's own 0700 directory", [] {}, true},
        {"the user's own 0500 directory with the file made", [] {
             // The file exists before the directory loses its write bit, so logging only has to
             // append to it.
             int fd = open(kFile.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
             ASSERT_EQ(chmod(kDir.c_str(), 0500), 0);
         }, true},
        {"the user's own directory in a shared sticky parent of another user", [] {
             // A world-writable sticky parent owned by another user must not stop the log; only
             // the directory itself decides.
             ASSERT_EQ(chmod(kParent.c_str(), 01777), 0);
             ASSERT_EQ(chown(kParent.c_str(), 12345, 12345), 0);
         }, true},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh private tree.
        SetUp();
        c.setup();
        ZR_LOG("case line");
        const bool logged = Log().find("case line") != std::string::npos;
        EXPECT_EQ(logged, c.logs) << c.what;
        // No case may write through a link to wherever it points.
        EXPECT_FALSE(Exists("/tmp/.quenorlog/elsewhere/Carvellon5300-ZR.log")) << c.what;
        EXPECT_FALSE(Exists("/tmp/elsewhere/.quenorlog/.zrbank/Carvellon5300-ZR.log")) << c.what;
        // Clears the tree and the link targets before the directory is made again.
        ASSERT_EQ(std::system(("rm -rf /tmp/elsewhere " + kParent).c_str()), 0);
        // Mended: the next line after the stated time logs.
        ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        WaitUntilSeen();
        // A refused case must not keep the log off for good: after the stated wait the mended
        // directory logs.
        ZR_LOG("mended");
        EXPECT_NE(Log().find("mended"), std::string::npos) << c.what;
    }
}

TEST_F(LoggerTest, FileIsOwnerOnlyAndLinksAreNotFollowed)
{
    // With umask 0, the 0600 checked below comes from the logger's own create mode.
    mode_t old = umask(0);
    ZR_LOG("first");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(kFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    unlink(kFile.c_str());
    // A file outside the log tree; the link at the log file path must not be followed to it.
    int fd = open("/tmp/victim", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink("/tmp/victim", kFile.c_str()), 0);
    ZR_LOG("through the link");
    EXPECT_EQ(ReadFile("/tmp/victim"), "");
    unlink("/tmp/victim");
}

// The logger keeps for a short while that the log is off; whatever changes
// the path while the program runs reaches the lines logged the stated time
// later, and a directory that goes ends the log at once.
TEST_F(LoggerTest, PathChangedWhileRunningReachesTheLinesAfterTheStatedTime)
{
    struct Case {
        const char* what;
        void (*before)();  // the state the logger first sees: no log directory
        void (*change)();  // makes the log directory
    };
    const Case cases[] = {
        {"parent and directory made", [] { EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0); },
         [] {
             ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
             ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
         }},
        {"directory made in the parent", [] { ASSERT_EQ(rmdir(kDir.c_str()), 0); },
         [] { ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0); }},
        {"directory renamed into place",
         [] {
             ASSERT_EQ(rmdir(kDir.c_str()), 0);
             ASSERT_EQ(mkdir("/tmp/.quenorlog/staged", 0700), 0);
         },
         [] { ASSERT_EQ(rename("/tmp/.quenorlog/staged", kDir.c_str()), 0); }},
        {"parent replaced by one holding the directory",
         [] {
             ASSERT_EQ(rmdir(kDir.c_str()), 0);
             EXPECT_EQ(std::system("rm -rf /tmp/staged && mkdir -p /tmp/staged/.zrbank"), 0);
             ASSERT_EQ(chmod("/tmp/staged/.zrbank", 0700), 0);
         },
         [] {
             ASSERT_EQ(rmdir(kParent.c_str()), 0);
             ASSERT_EQ(rename("/tmp/staged", kParent.c_str()), 0);
         }},
        {"parent renamed away, then made again",
         [] {
             ASSERT_EQ(rmdir(kDir.c_str()), 0);
             EXPECT_EQ(std::system("rm -rf /tmp/old-parent"), 0);
         },
         [] {
             ASSERT_EQ(rename(kParent.c_str(), "/tmp/old-parent"), 0);
             ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
             ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        // Logs once so the logger has seen the log on before the case turns it off.
        ZR_LOG("present");  // first kept as there
        // Removing the file leaves only lines written after the change.
        ASSERT_EQ(unlink(kFile.c_str()), 0);
        c.before();
        // Lost lines and a trace scope while off; none may appear or make the directory.
        for (int i = 0; i < 3; ++i)
            ZR_LOG("lost %d", i);
        {
            ZR_TRACE("LostTrace");
        }
        c.change();
        WaitUntilSeen();
        ZR_LOG("next line");
        std::vector<std::string> lines = Lines(Log());
        // Only "next line" may be in the file.
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << Log();
        EXPECT_NE(lines[0].find("next line"), std::string::npos) << c.what;
        // And again after the directory goes and comes back.
        ASSERT_EQ(unlink(kFile.c_str()), 0);
        ASSERT_EQ(rmdir(kDir.c_str()), 0) << c.what;
        // Logged right after the rmdir while the logger last saw the log on; it must go nowhere.
        ZR_LOG("lost after rmdir");
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        WaitUntilSeen();
        ZR_LOG_HEX("again", "ab", 2);
        lines = Lines(Log());
        // The title and the 2-byte dump, which has no line feed of its own: two lines.
        ASSERT_EQ(lines.size(), 2u) << c.what << ": " << Log();
        EXPECT_NE(lines[0].find("again"), std::string::npos) << c.what;
    }
    // Removes the staging directories the cases left.
    EXPECT_EQ(std::system("rm -rf /tmp/old-parent /tmp/staged"), 0);
}

// Threads log without pause while the directory appears: every line a thread
// logs once the stated time has passed since the mkdir lands, in order.
TEST_F(LoggerTest, ThreadsSeeTheDirectoryAppear)
{
    // Even rounds make parent and directory after the threads start; odd rounds make only the
    // directory.
    const int kThreads = 8, kAfter = 20, kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
        if (round % 2) {
            ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
        }
        std::atomic<bool> made{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &made, &started] {
                bool counted = false;
                // "before" lines run freely until made is set; each thread then writes 20 "after"
                // lines.
                for (int before = 0, after = 0; after < kAfter;) {
                    if (made.load())
                        ZR_LOG("t%d after %d", t, after++);
                    else
                        ZR_LOG("t%d before %d", t, before++);
                    // started counts threads past their first log call, so the mkdir comes after
                    // every thread has found the log off.
                    if (!counted) {
                        started.fetch_add(1);
                        counted = true;
                    }
                }
            });
        }
        while (started.load() < kThreads)
            std::this_thread::yield();
        if (round % 2 == 0) {
            ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
        }
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        WaitUntilSeen();
        // made is set only once the stated time has passed since the mkdir, so every "after" line
        // must reach the file.
        made.store(true);
        for (auto& th : threads)
            th.join();

        std::vector<int> next(kThreads, 0);
        const std::regex after(kStamp + R"(\[\d+-\d+\] t(\d) after (\d+))");
        for (const auto& l : Lines(Log())) {
            std::smatch m;
            // "before" lines may or may not be in the file and are skipped.
            if (!std::regex_match(l, m, after))
                continue;
            int t = std::stoi(m[1]);
            EXPECT_EQ(std::stoi(m[2]), next[t]++) << "round " << round << ": " << l;
        }
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(next[t], kAfter) << "round " << round << ", thread " << t;
    }
}

// Runs body in a forked child; true when it returned true there.
bool InChild(const std::function<bool()>& body)
{
    pid_t pid = fork();
    // _exit runs no atexit handlers and flushes no stdio buffers, so the child does none of the
    // test framework's exit work.
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = -1;
    // A failed fork (pid -1) or a child ended by a signal gives false.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The descriptors of this process that are inotify instances.
std::vector<int> InotifyFds()
{
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    while (dirent* e = readdir(d)) {
        char target[64] = "";
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate the buffer, so only the n bytes it returns are compared; "."
        // and ".." are not links and give n <= 0.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // On Linux the link of an inotify descriptor reads "anon_inode:inotify".
        if (n > 0 && std::string(target, n) == "anon_inode:inotify")
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// A forked child and its parent each see the directory appear, whichever
// logs first, and neither holds a watch descriptor.
TEST_F(LoggerTest, ForkedChildAndParentBothSeeTheDirectoryAppear)
{
    for (bool childFirst : {true, false}) {
        SetUp();
        // The parent logs with the directory missing, so its logger holds the log off before the
        // fork and the child starts with that state.
        ASSERT_EQ(rmdir(kDir.c_str()), 0);
        ZR_LOG("parent lost");
        // The child sends 'l' after its lost line; the parent answers 'm' once the directory is
        // made and the wait has passed; when the parent goes first it sends 'p' after its own
        // line.
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char c;
            ZR_LOG("child lost");
            bool ok = write(fromChild[1], "l", 1) == 1 &&
                      read(toChild[0], &c, 1) == 1;  // the directory is made and seen
            if (!childFirst)
                ok = ok && read(toChild[0], &c, 1) == 1;  // the parent has logged
            ZR_LOG("child line");
            ok = ok && write(fromChild[1], "x", 1) == 1;
            // After logging, the child must hold no inotify descriptor.
            ok = ok && InotifyFds().empty();
            _exit(ok ? 0 : 1);
        }
        char c;
        ASSERT_EQ(read(fromChild[0], &c, 1), 1);  // the child has logged without it
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        WaitUntilSeen();
        ASSERT_EQ(write(toChild[1], "m", 1), 1);
        if (childFirst) {
            // The child writes 'x' after its line, so here the child's line lands before the
            // parent's.
            ASSERT_EQ(read(fromChild[0], &c, 1), 1);
        }
        ZR_LOG("parent line");
        if (!childFirst) {
            ASSERT_EQ(write(toChild[1], "p", 1), 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "childFirst " << childFirst;
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            close(fd);
        std::string log = Log();
        EXPECT_NE(log.find("child line"), std::string::npos) << "childFirst " << childFirst;
        EXPECT_NE(log.find("parent line"), std::string::npos) << "childFirst " << childFirst;
        EXPECT_EQ(log.find("lost"), std::string::npos) << log;
        // Exactly two lines, one from each process.
        EXPECT_EQ(Lines(log).size(), 2u) << log;

        // The parent still notices later changes on its own.
        ASSERT_EQ(unlink(kFile.c_str()), 0);
        ASSERT_EQ(rmdir(kDir.c_str()), 0);
        ZR_LOG("parent lost again");
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        WaitUntilSeen();
        ZR_LOG("parent again");
        // Only "parent again" may be in the file.
        EXPECT_EQ(Lines(Log()).size(), 1u) << Log();
    }
}

// The log check holds no descriptor, whether the log is on or off: nothing
// for a program run from this one to inherit, nothing to close at exit.
TEST_F(LoggerTest, HoldsNoDescriptorBetweenLines)
{
    auto openFds = [] {
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        // ".", ".." and opendir's own descriptor are in every count alike, so two counts can be
        // compared.
        while (d && readdir(d))
            ++n;
        if (d)
            closedir(d);
        return n;
    };
    const int before = openFds();
    // Logs once with the log on, then three times with the tree gone.
    ZR_LOG("on");
    ASSERT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
    for (int i = 0; i < 3; ++i)
        ZR_LOG("off %d", i);
    EXPECT_EQ(openFds(), before);
    EXPECT_TRUE(InotifyFds().empty());
}

// A parent that is a loop of links keeps the log off; replaced by a real
// directory, it turns the log on, and again after the directory comes back.
TEST_F(LoggerTest, ParentLoopOfLinksThenRealDirectory)
{
    EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
    // The relative target names the link itself, so resolving the parent path loops.
    ASSERT_EQ(symlink(".quenorlog", kParent.c_str()), 0);
    // The whole sequence runs in a forked child and reports through its exit status.
    EXPECT_TRUE(InChild([] {
        ZR_LOG("lost");
        // Replaces the loop with a real parent and a private directory.
        if (unlink(kParent.c_str()) != 0 || mkdir(kParent.c_str(), 0755) != 0 ||
            mkdir(kDir.c_str(), 0700) != 0)
            return false;
        WaitUntilSeen();
        ZR_LOG("line");
        if (Lines(ReadFile(kFile)).size() != 1)
            return false;
        // And the same after it goes and comes back.
        if (unlink(kFile.c_str()) != 0 || rmdir(kDir.c_str()) != 0)
            return false;
        ZR_LOG("lost");
        if (mkdir(kDir.c_str(), 0700) != 0)
            return false;
        WaitUntilSeen();
        ZR_LOG("line");
        return Lines(ReadFile(kFile)).size() == 1 && InotifyFds().empty();
    }));
    // The file checked here is the one the child left: its last line only, with no lost lines.
    std::string log = Log();
    EXPECT_EQ(log.find("lost"), std::string::npos) << log;
    EXPECT_EQ(Lines(log).size(), 1u) << log;
}

}  // namespace
