// The ini reader and writer. This file is built twice: against the library's
// build and, with ZR_INIFILE_PROGRAMS, against the programs' build.
#include "inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "message_logger.h"

using oxtan::IniFile;
using oxtan::IniSection;

namespace {

// One expected section, key and value.
struct Entry {
    std::string section, key, value;
};

// ok is the expected return of LoadFromBuffer. present entries must hold their exact value even
// after a failed load. absent keys must read as kIniMissingValue whenever their section exists.
struct LoadCase {
    const char* what;
    std::string text;
    bool ok;
    std::vector<Entry> present;
    std::vector<Entry> absent;  // value unused
};

std::string Saved(const IniFile& ini)
{
    const size_t size = ini.SaveToBuffer(nullptr);
    if (size == 0)
        return "<none>";
    std::string buf(size + 8, '#');
    EXPECT_EQ(size, ini.SaveToBuffer(&buf[0]));
    EXPECT_EQ('\0', buf[size - 1]);
    EXPECT_EQ('#', buf[size]);  // nothing past the NUL
    return buf.substr(0, size - 1);
}

}  // namespace

TEST(IniFile, ParsesTextAsTheFormatSays)
{
    // The cases fix these rules: keys are trimmed of blanks and tabs, while values keep theirs.
    // \\, \t, \r and \n are decoded. A run of backslashes becomes a single backslash, and the
    // letter after it stays literal, so x\\\ny loads as x\ny. A duplicate key, an empty header or
    // a key before any header makes the load return false and stop there, keeping what was read
    // before it.
    const std::vector<LoadCase> cases = {
        {"comments, header with a blank, untrimmed value",
         "; comment\n  \t# another\n[a b]\nkey = x\n",
         true,
         {{"a b", "key", " x"}},
         {}},
        {"key trimmed at both ends, value not",
         "[s]\n \t k2 \t= v v \n",
         true,
         {{"s", "k2", " v v "}},
         {}},
        {"escapes",
         "[s]\nv=C:\\\\temp\\tX\ncr=a\\rb\nlf=a\\nb\nkeep=a\\\\rb\n",
         true,
         {{"s", "v", "C:\\temp\tX"},
          {"s", "cr", "a\rb"},
          {"s", "lf", "a\nb"},
          {"s", "keep", "a\\rb"}},
         {}},
        {"runs of backslashes collapse to one",
         "[s]\nfour=a\\\\\\\\b\nthree=x\\\\\\ny\ntwo=p\\\\q\n",
         true,
         {{"s", "four", "a\\b"}, {"s", "three", "x\\ny"}, {"s", "two", "p\\q"}},
         {}},
        {"carriage return kept in the value, not in key or header",
         "[s]\r\nk\r=v\r\n",
         true,
         {{"s", "k", "v\r"}},
         {}},
        {"lines without '=' and empty lines ignored, last line without LF",
         "[s]\njunk\n\n\nk=v",
         true,
         {{"s", "k", "v"}},
         {}},
        {"a repeated header continues the section",
         "[s]\na=1\n[t]\n[s]\nb=2\n",
         true,
         {{"s", "a", "1"}, {"s", "b", "2"}},
         {}},
        {"header without ']' names the rest of the line",
         "[abc\nk=v\n",
         true,
         {{"abc", "k", "v"}},
         {}},
        {"name up to the last ']'", "[a]b]\nk=v\n", true, {{"a]b", "k", "v"}}, {}},
        {"duplicate key stops the load, first value stays",
         "[s]\nk=1\nk=2\nz=3\n",
         false,
         {{"s", "k", "1"}},
         {{"s", "z", ""}}},
        {"empty section name stops the load",
         "[s]\na=1\n[]\nb=2\n",
         false,
         {{"s", "a", "1"}},
         {{"s", "b", ""}}},
        {"key before any header stops the load", "k=v\n[s]\nx=1\n", false, {}, {{"s", "x", ""}}},
    };
    // Each case gets a fresh IniFile, so sections cannot carry over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile ini;
        EXPECT_EQ(c.ok, ini.LoadFromBuffer(c.text));
        for (const auto& e : c.present) {
            IniSection* s = ini.GetSection(e.section);
            ASSERT_NE(nullptr, s) << e.section;
            EXPECT_EQ(e.value, s->GetValue(e.key)) << e.key;
        }
        // A load that stopped early may never have created the section, as in the case with a key
        // before any header.
        for (const auto& e : c.absent) {
            IniSection* s = ini.GetSection(e.section);
            if (s) {
                EXPECT_EQ(oxtan::kIniMissingValue, s->GetValue(e.key)) << e.key;
            }
        }
    }
}

TEST(IniFile, ParseLineKinds)
{
    // ParseLine only classifies a line and splits it. For comment and other lines it leaves name
    // and value empty. It accepts "[]" with an empty name; the load is what refuses it. Blanks
    // before ';', '#' or '[' are skipped, and the split happens at the first '='.
    struct {
        const char* line;
        int kind;
        const char* name;
        const char* value;
    } const cases[] = {
        {" ;x=1", IniFile::kLineComment, "", ""},
        {"#[s]", IniFile::kLineComment, "", ""},
        {"\t[sec]", IniFile::kLineSection, "sec", ""},
        {"[]", IniFile::kLineSection, "", ""},
        {"k=", IniFile::kLineKey, "k", ""},
        {"=v", IniFile::kLineKey, "", "v"},
        {"a=b=c", IniFile::kLineKey, "a", "b=c"},
        {"plain text", IniFile::kLineOther, "", ""},
        {" \t\r", IniFile::kLineOther, "", ""},
    };
    for (const auto& c : cases) {
        std::string name, value;
        EXPECT_EQ(c.kind, IniFile::ParseLine(c.line, name, value)) << c.line;
        EXPECT_EQ(c.name, name) << c.line;
        EXPECT_EQ(c.value, value) << c.line;
    }
}

TEST(IniFile, SavesSectionsInByteOrderWithSizeCountingTheNul)
{
    // An empty IniFile reports a size of 0.
    IniFile ini;
    EXPECT_EQ(0u, ini.SaveToBuffer(nullptr));
    ASSERT_TRUE(ini.LoadFromBuffer("[b]\ny=2\n[a]\nx=1\nB=3\n[B]\n"));
    // Sections and keys are ordered by byte value, so "B" sorts before "a" and "b". The empty
    // section [B] is still written, and every line ends in CRLF. The size is one more than the
    // text, for the NUL.
    const std::string text = "[B]\r\n[a]\r\nB=3\r\nx=1\r\n[b]\r\ny=2\r\n";
    EXPECT_EQ(text.size() + 1, ini.SaveToBuffer(nullptr));
    EXPECT_EQ(text, Saved(ini));

    IniSection* a = ini.GetSection("a");
    ASSERT_NE(nullptr, a);
    // A section saved on its own holds only its entries, without its header, and its size does not
    // count a NUL.
    EXPECT_EQ(std::string("B=3\r\nx=1\r\n").size(), a->SaveToBuffer(nullptr));
    EXPECT_EQ(nullptr, ini.GetSection("A"));  // names are compared exactly
    // An empty name is refused with null rather than creating a section.
    EXPECT_EQ(nullptr, ini.GetOrCreateSection(""));
}

TEST(IniFile, SetReplaceAndNumericKeys)
{
    IniFile ini;
    IniSection* s = ini.GetOrCreateSection("s");
    ASSERT_NE(nullptr, s);
    // Asking again for an existing name returns the same object.
    EXPECT_EQ(s, ini.GetOrCreateSection("s"));
    EXPECT_TRUE(s->SetValue("k", "1"));
    // SetValue does not overwrite: it returns false and keeps "1". Only ReplaceValue changes an
    // existing key.
    EXPECT_FALSE(s->SetValue("k", "2"));
    EXPECT_EQ("1", s->GetValue("k"));
    EXPECT_TRUE(s->ReplaceValue("k", "3"));
    EXPECT_EQ("3", s->GetValue("k"));
    EXPECT_EQ(oxtan::kIniMissingValue, s->GetValue("missing"));
    // The exact text of the missing-value marker is fixed here, since callers compare against it.
    EXPECT_EQ(std::string("DEFAULT_F94174A7C1D94A0E9D57739193CF18CC"), oxtan::kIniMissingValue);

#ifdef ZR_INIFILE_PROGRAMS
    // The programs' build takes an unsigned long key and the library's build a signed one. Either
    // way, the key is stored as its decimal text, so the string and numeric lookups find the same
    // entry.
    EXPECT_TRUE(s->SetValue(4000000000UL, "big"));
    EXPECT_EQ("big", s->GetValue("4000000000"));
    EXPECT_EQ("big", s->GetValue(4000000000UL));
#else
    EXPECT_TRUE(s->SetValue(-7, "neg"));
    EXPECT_EQ("neg", s->GetValue("-7"));
    EXPECT_EQ("neg", s->GetValue(-7));
#endif
    EXPECT_TRUE(s->SetValue(1033, "en"));
    EXPECT_EQ("en", s->GetValue("1033"));
}

TEST(IniFile, FailedLoadsKeepWhatWasThere)
{
    IniFile ini;
    ASSERT_TRUE(ini.LoadFromBuffer("[keep]\nk=v\n"));
    // An empty buffer counts as a failure. Neither it nor a missing file clears the sections
    // already loaded.
    EXPECT_FALSE(ini.LoadFromBuffer(""));
    EXPECT_FALSE(ini.LoadFromFile("/tmp/no-such-dir/none.lng"));
    ASSERT_NE(nullptr, ini.GetSection("keep"));
    EXPECT_EQ("v", ini.GetSection("keep")->GetValue("k"));
}

TEST(IniFile, LoadsFromFileLikeFromBuffer)
{
    // The text mixes CRLF and LF and has no final newline. K\\\\n in the literal is K, two
    // backslashes and n in the file, which loads as K\n with a literal n. The CR stays at the end
    // of the value.
    const std::string text = "[zh_CN]\r\n1001=\\u4e2d\\tx\r\nname = K\\\\n\r\n[en]\n1001=Hello";
    const char* path = "/tmp/inifile_test.lng";
    FILE* f = fopen(path, "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(text.size(), fwrite(text.data(), 1, text.size(), f));
    fclose(f);

    IniFile fromFile, fromBuffer;
    ASSERT_TRUE(fromFile.LoadFromFile(path));
    ASSERT_TRUE(fromBuffer.LoadFromBuffer(text));
    // Equal saved text shows that the file loader parses the same way as the buffer loader.
    EXPECT_EQ(Saved(fromBuffer), Saved(fromFile));
    EXPECT_EQ("Hello", fromFile.GetSection("en")->GetValue("1001"));
    EXPECT_EQ(" K\\n\r", fromFile.GetSection("zh_CN")->GetValue("name"));
    remove(path);
}

#ifndef ZR_INIFILE_PROGRAMS
// The library's dump goes to its log, line by line; the caller's standard
// output gets nothing.
TEST(IniFile, DumpLogsSectionsAndEntries)
{
    const char kLog[] = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";
    // Tests run with a private /tmp: the log is written once its directory
    // exists, which the logger notices within a short while.
    mkdir("/tmp/.quenorlog", 0755);
    // The logger writes only once both directories exist. It notices them within a while, so the
    // loop logs a marker until it appears or 10 seconds pass.
    mkdir("/tmp/.quenorlog/.zrbank", 0700);
    auto logText = [&] {
        std::ifstream in(kLog);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logText().find("dump test: log on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        ZR_LOG("dump test: log on");
    ASSERT_NE(logText().find("dump test: log on"), std::string::npos);

    IniFile ini;
    ASSERT_TRUE(ini.LoadFromBuffer("[s]\nb=2\na=1\n"));
    // Both streams are captured to show that Dump writes to neither of them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    IniFile().Dump();
    ini.Dump();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    const std::string log = logText();
    size_t at = 0;
    // Each search starts just past the previous match, so the lines must appear in this order.
    // Keys a and b are dumped sorted, although b was loaded first.
    for (const char* line :
         {"========= DUMP IniFile =========", ".... Nothing to dump ....",
          "========= End of DUMP =========", "========= DUMP IniFile =========", "[s]",
          "   [a]=[1]", "   [b]=[2]", "========= End of DUMP ========="}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << log;
        ++at;
    }
}
#endif

TEST(IniText, TrimAndReplaceAll)
{
    struct {
        const char* in;
        int ends;
        const char* out;
    } const trims[] = {
        {" \t\rab c\r\t ", 1, "ab c\r\t "},
        {" \t\rab c\r\t ", 2, " \t\rab c"},
        {" \t\rab c\r\t ", 3, "ab c"},
        {" \r\t", 3, ""},
        {"\nx\n", 3, "\nx\n"},
    };
    for (const auto& t : trims) {
        std::string s = t.in;
        EXPECT_EQ(t.out, oxtan::TrimString(s, t.ends)) << t.in << " " << t.ends;
    }

    struct {
        const char* in;
        const char* what;
        const char* by;
        const char* out;
    } const replaces[] = {
        {"aaaa", "aa", "a", "a"},  // searches again from the start
        {"abcabc", "b", "XY", "aXYcaXYc"},
        {"aaa", "a", "aa", "aaaaaa"},  // replacement holding the text ends
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
    };
    for (const auto& r : replaces) {
        std::string s = r.in;
        EXPECT_EQ(r.out, oxtan::ReplaceAll(s, r.what, r.by)) << r.in << " " << r.what;
    }
}

// SetUp copies the current locale name into a string before switching to C.UTF-8, because
// setlocale's returned text may be overwritten by the next call. TearDown puts it back. If C.UTF-8
// is unavailable, the ASSERT in SetUp ends the test.
class TextConversion : public testing::Test {
protected:
    void SetUp() override
    {
        m_saved = setlocale(LC_ALL, nullptr);
        ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
    }
    void TearDown() override { setlocale(LC_ALL, m_saved.c_str()); }

    std::string m_saved;
};

TEST_F(TextConversion, RoundTripsInTheCurrentLocaleWithoutChangingIt)
{
    const std::wstring wide = L"\x4e2d\x6587 abc";
    // Each of the two CJK characters takes 3 bytes in UTF-8.
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87 abc";
    EXPECT_EQ(utf8, oxtan::WideToMultiByte(wide, true));
    EXPECT_EQ(wide, oxtan::MultiByteToWide(utf8, true));
    // The conversion must leave the process locale as it found it.
    EXPECT_STREQ("C.UTF-8", setlocale(LC_CTYPE, nullptr));

    // Longer than one piece of the conversion buffer.
    std::wstring longWide;
    for (int i = 0; i < 3000; ++i)
        longWide += static_cast<wchar_t>(0x4e00 + i % 500);
    const std::string longText = oxtan::WideToMultiByte(longWide, true);
    EXPECT_EQ(3u * longWide.size(), longText.size());
    EXPECT_EQ(longWide, oxtan::MultiByteToWide(longText, true));
}

TEST_F(TextConversion, InvalidGivesEmptyAndStateCarriesAcrossCalls)
{
    // An invalid byte or a lone surrogate gives an empty result, not a partial one.
    EXPECT_EQ(L"", oxtan::MultiByteToWide("ab\xff", true));
    EXPECT_EQ("", oxtan::WideToMultiByte(std::wstring(1, static_cast<wchar_t>(0xD800)), true));

    // A character split between two calls completes when the state is kept...
    EXPECT_EQ(L"a", oxtan::MultiByteToWide("a\xe4\xb8", true));
    // Passing false continues the kept state: the pending E4 B8 and the new AD form U+4E2D.
    EXPECT_EQ(
        L"\x4e2d"
        L"b",
        oxtan::MultiByteToWide("\xad"
                               "b",
                               false));
    // ...and is invalid when the second call resets it.
    EXPECT_EQ(L"", oxtan::MultiByteToWide("\xe4\xb8", true));
    EXPECT_EQ(L"", oxtan::MultiByteToWide("\xad", true));
}
