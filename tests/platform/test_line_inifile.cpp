/*
 * Tests CIniFile, which reads and writes ini text at a fixed path under /tmp. WriteFile and
 * ReadFile replace or read that file as raw bytes, so each test sets the contents before Load or
 * checks them after Save. Keys (the bracketed headers) and value names match without regard to
 * case. Both can be addressed by name or by index in load or creation order. Header comments come
 * before the first key, and key comments belong to one key.
 */
#include "LineIniFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include "message_logger.h"
#include <chrono>
#include <thread>

namespace {

// Every test uses this one path, so the tests cannot run in parallel.
const char kPath[] = "/tmp/line_inifile_test.ini";

void WriteFile(const std::string& text)
{
    // Binary mode with truncation keeps the line ends exactly as written.
    std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFile()
{
    std::ifstream in(kPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(LineIniFile, LoadsKeysValuesAndComments)
{
    WriteFile(
        "; head one\r\n#head two\r\nloose\r\n\r\n[Net]\r\n;about net\r\n"
        "host=a;b\r\nport=80\r\n; note=x\r\nflag\r\n[Bad\r\n[x]y]\r\nz=1\r\n");
    CIniFile ini(kPath);
    ASSERT_TRUE(ini.Load());

    // Only the leading ';' or '#' is removed; the blank after it stays.
    EXPECT_EQ(" head one", ini.HeaderComment(0));
    EXPECT_EQ("head two", ini.HeaderComment(1));
    // An index past the last header comment gives an empty string.
    EXPECT_EQ("", ini.HeaderComment(2));
    // A value before any key goes to an unnamed key, made on the spot.
    EXPECT_EQ(0, ini.FindKey(""));
    EXPECT_EQ("loose", ini.ValueName(0u, 0u));

    const long net = ini.FindKey("NET");  // case-insensitive
    // The unnamed key took index 0, so Net is at 1.
    ASSERT_EQ(1, net);
    EXPECT_EQ("Net", ini.KeyName(1));
    EXPECT_EQ("a;b", ini.GetValue("net", "HOST"));  // '=' before ';'
    EXPECT_EQ(80, ini.GetValueInt("Net", "port"));
    EXPECT_EQ(2u, ini.KeyCommentCount("Net"));
    EXPECT_EQ("about net", ini.KeyComment("Net", 0));
    EXPECT_EQ(" note=x", ini.KeyComment(1u, 1u));  // ';' before '='
    // Comment lines never become values.
    EXPECT_EQ(-1, ini.FindValue(1, " note"));
    // A line without '=' is a value with empty text, so the default is not used.
    EXPECT_EQ("", ini.GetValue("Net", "flag", "dflt"));
    // Net holds host, port and flag.
    EXPECT_EQ(3u, ini.ValueCount("Net"));
    // "[Bad" has no "]" and is skipped; "[x]y]" is the key "x]y".
    EXPECT_EQ(-1, ini.FindKey("Bad"));
    EXPECT_EQ("1", ini.GetValue("x]y", "z"));
    // The keys are "" at 0, Net at 1 and x]y at 2; index 3 is out of range and gives an empty
    // name.
    EXPECT_EQ("", ini.KeyName(3));
}

TEST(LineIniFile, LoadStopsOnUnprintableFirstCharacter)
{
    // The tab (char 9) starts a line with an unprintable character. Load fails there, keeping k
    // but never reading after.
    WriteFile("[a]\nk=v\n\tindented=1\nafter=2\n");
    // Library code writes nothing to the host program's standard output: the
    // line goes to the log (its directory made, so that the logger writes).
    mkdir("/tmp/.quenorlog", 0755);
    mkdir("/tmp/.quenorlog/.zrbank", 0700);
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    CIniFile ini(kPath);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ini.Load());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    std::ifstream log("/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log");
    std::stringstream logText;
    logText << log.rdbuf();
    EXPECT_NE(std::string::npos, logText.str().find("Failing on char 9")) << logText.str();
    EXPECT_EQ("v", ini.GetValue("a", "k"));
    EXPECT_EQ("", ini.GetValue("a", "after"));

    CIniFile missing("/tmp/no-such-dir/x.ini");
    EXPECT_FALSE(missing.Load());
    WriteFile("; only a comment\n");
    CIniFile commentOnly(kPath);
    // A file with only a comment has no key, so Load returns false.
    EXPECT_FALSE(commentOnly.Load());  // no key
}

TEST(LineIniFile, SaveAndLoadKeepOrderAndComments)
{
    CIniFile ini(kPath);
    ini.AddHeaderComment("generated");
    ini.SetValue("zeta", "b", "2");
    ini.SetValue("zeta", "a", "1");
    ini.SetValue("alpha", "empty", "");
    ini.AddKeyComment("alpha", "first");
    ini.AddKeyComment(0u, "zeta's");
    ini.SetValueInt("alpha", "n", -12);
    ini.SetValueFloat("alpha", "f", 1.5);
    ini.SetValueFormat("alpha", "fmt", "%s-%03d", "x", 7);
    // Save writes the header comments, a blank line, then each key in creation order with its
    // comments, its values and a blank line, all with CRLF. An empty value is written as a bare
    // name, and a float is written with %f, giving 1.500000.
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(
        ";generated\r\n\r\n"
        "[zeta]\r\n;zeta's\r\nb=2\r\na=1\r\n\r\n"
        "[alpha]\r\n;first\r\nempty\r\nn=-12\r\nf=1.500000\r\nfmt=x-007\r\n\r\n",
        ReadFile());

    CIniFile again(kPath);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ("zeta", again.KeyName(0));
    EXPECT_EQ("alpha", again.KeyName(1));
    EXPECT_EQ("b", again.ValueName("zeta", 0));
    EXPECT_EQ("a", again.ValueName("zeta", 1));
    EXPECT_EQ("generated", again.HeaderComment(0));
    EXPECT_EQ("first", again.KeyComment("alpha", 0));
    EXPECT_EQ(-12, again.GetValueInt("alpha", "n"));
    EXPECT_DOUBLE_EQ(1.5, again.GetValueFloat("alpha", "f"));
    // alpha's values are empty, n, f and fmt, so index 3 is fmt.
    EXPECT_EQ("x-007", again.GetValue(1u, 3u));

    // Written again, the file is byte for byte the same.
    const std::string first = ReadFile();
    // A second save of the reloaded file must produce the same bytes.
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(first, ReadFile());
}

TEST(LineIniFile, ChangesByIndexAndByName)
{
    CIniFile ini;
    // With false as the last argument, neither the key nor the value is created. The call fails
    // when the key is missing, and also when the key exists but the value does not.
    EXPECT_FALSE(ini.SetValue("k", "v", "1", false));
    EXPECT_EQ(-1, ini.FindKey("k"));
    EXPECT_EQ(0u, ini.AddKey("k"));
    EXPECT_FALSE(ini.SetValue("k", "v", "1", false));
    EXPECT_TRUE(ini.SetValue("K", "v", "1"));
    EXPECT_TRUE(ini.SetValue("k", "V", "2", false));  // replaces, case-insensitive
    EXPECT_EQ(1u, ini.ValueCount(0u));
    EXPECT_TRUE(ini.SetValue(0u, 0u, "3"));
    // By index, only an existing key and value can be set.
    EXPECT_FALSE(ini.SetValue(0u, 1u, "x"));
    EXPECT_FALSE(ini.SetValue(1u, 0u, "x"));
    EXPECT_EQ("3", ini.GetValue(0u, 0u));
    EXPECT_EQ("d", ini.GetValue(0u, 5u, "d"));

    EXPECT_EQ(42, ini.GetValueInt("k", "missing", 42));
    EXPECT_DOUBLE_EQ(-2.25, ini.GetValueFloat("none", "x", -2.25));

    ini.SetValue("k", "pair", "10 abc");
    int n = 0;
    char word[8] = "";
    // The return is the number of fields converted; %7s fits word[8] together with its NUL.
    EXPECT_EQ(2, ini.GetValueScan("k", "pair", "%d %7s", &n, word));
    EXPECT_EQ(10, n);
    EXPECT_STREQ("abc", word);
    // A missing value converts nothing and leaves n unchanged.
    EXPECT_EQ(0, ini.GetValueScan("k", "missing", "%d", &n));

    const std::string longText(3000, 'x');
    ini.SetValueFormat("k", "long", "%s", longText.c_str());
    EXPECT_EQ(2047u, ini.GetValue("k", "long").size());  // cut to the 2048-byte buffer

    EXPECT_TRUE(ini.DeleteValue("k", "PAIR"));
    // The first delete matched "pair" without regard to case, so the value is gone.
    EXPECT_FALSE(ini.DeleteValue("k", "pair"));
    EXPECT_FALSE(ini.DeleteValue("nokey", "v"));

    EXPECT_TRUE(ini.AddKeyComment("k", "c1"));
    EXPECT_TRUE(ini.AddKeyComment(0u, "c2"));
    EXPECT_FALSE(ini.AddKeyComment("nokey", "c"));
    EXPECT_TRUE(ini.DeleteKeyComment("k", 0));
    // Deleting comment 0 moves c2 down to index 0.
    EXPECT_EQ("c2", ini.KeyComment(0u, 0u));
    EXPECT_FALSE(ini.DeleteKeyComment(0u, 1u));
    EXPECT_TRUE(ini.DeleteKeyComments("k"));
    EXPECT_EQ(0u, ini.KeyCommentCount(0u));
    EXPECT_FALSE(ini.DeleteKeyComments(9u));

    ini.AddHeaderComment("h");
    // With only one header comment, index 1 is out of range.
    EXPECT_FALSE(ini.DeleteHeaderComment(1));
    EXPECT_TRUE(ini.DeleteHeaderComment(0));

    EXPECT_EQ(1u, ini.AddKey("second"));
    EXPECT_TRUE(ini.DeleteKey("K"));
    EXPECT_FALSE(ini.DeleteKey("k"));
    // Deleting key 0 moves "second" down to index 0.
    EXPECT_EQ(0, ini.FindKey("second"));
    ini.Clear();
    EXPECT_EQ(-1, ini.FindKey("second"));
    // After Clear, an unknown key reports zero values.
    EXPECT_EQ(0u, ini.ValueCount("second"));
}
