// Language strings: which file answers, what a file must hold, and the
// fallbacks to the English file and to the built-in texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "multilang.h"

using oxtan::MultiLanguage;

namespace {

// Scratch directory for every language file these tests write; the fixture removes it before each
// test, so WriteLang creates it again.
const char kDir[] = "/tmp/langtest";

// Holds both settings a file must have, a code page and a language name, but no strings section,
// so a file built from it still needs "[strings]" appended.
const char kSettings[] = "[settings]\nCodePage=936\nLanguage=Chinese\n";

void WriteLang(const std::string& name, const std::string& text)
{
    mkdir(kDir, 0700);
    // Binary mode writes the bytes as given, so the UTF-8 texts and the "\n" line ends reach the
    // file unchanged.
    std::ofstream(std::string(kDir) + "/" + name, std::ios::binary) << text;
}

class MultiLang : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from an empty directory, and the command must exit with 0, so no
        // language file from an earlier test can answer.
        EXPECT_EQ(system("rm -rf /tmp/langtest"), 0);
        // The directory and prefix are set before any selection; the files these tests write are
        // named prefix_id.lng inside that directory.
        lang.SetLanguageDir(kDir);
        lang.SetFilePrefix("hvcsp");
    }
    MultiLanguage lang;
};

}  // namespace

TEST_F(MultiLang, FileAnswersItsIdsAndDefaultsTheRest)
{
    WriteLang("hvcsp_2052.lng",
              std::string(kSettings) + "FontHeight= 12\n[strings]\n107=确定\n30040=剩余 %d 次\n");
    EXPECT_TRUE(lang.SelectLanguage(2052));
    EXPECT_EQ(lang.TextByID(107, "default"), "确定");
    EXPECT_EQ(lang.TextByID(30040, "default"), "剩余 %d 次");
    // Id 2022 is not in the file, so the default passed in comes back.
    EXPECT_EQ(lang.TextByID(2022, "正在操作"), "正在操作");
    // The id requested was 2052, but after loading LanguageId reports 936, the file's CodePage
    // value.
    EXPECT_EQ(lang.LanguageId(), 936u);  // the file's code page replaces the id
    EXPECT_EQ(lang.LanguageName(), "Chinese");
    // The file names no FontFace, so "Tahoma" is reported; FontHeight "= 12" with a leading space
    // still reads as 12.
    EXPECT_EQ(lang.FontFace(), "Tahoma");
    EXPECT_EQ(lang.FontHeight(), 12u);
    // GetString takes the key as text and reads the section entered last while parsing, here
    // strings.
    EXPECT_EQ(lang.GetString("107", "x"), "确定");  // the strings section is current
}

TEST_F(MultiLang, IncompleteFilesAreRejectedWhole)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no settings", "[strings]\n107=OK\n"},
        {"no strings", kSettings},
        {"no code page", "[settings]\nLanguage=X\n[strings]\n107=OK\n"},
        {"code page marker", "[settings]\nCodePage=4294967295\nLanguage=X\n[strings]\n107=OK\n"},
        {"no language", "[settings]\nCodePage=936\nFontFace=Song\n[strings]\n107=OK\n"},
        {"key before any section", "107=OK\n" + std::string(kSettings) + "[strings]\n"},
    };
    for (const auto& c : cases) {
        // A new object per case, so a load that succeeded in an earlier case cannot mask a
        // rejection; a rejected file must leave the object as unloaded, with id 1033 and every
        // default in place.
        MultiLanguage fresh;
        fresh.SetLanguageDir(kDir);
        fresh.SetFilePrefix("hvcsp");
        WriteLang("hvcsp_2052.lng", c.text);
        EXPECT_FALSE(fresh.SelectLanguage(2052)) << c.what;
        EXPECT_FALSE(fresh.IsLoaded()) << c.what;
        EXPECT_EQ(fresh.LanguageId(), 1033u) << c.what;
        EXPECT_EQ(fresh.TextByID(107, "确定"), "确定") << c.what;
    }
}

TEST_F(MultiLang, MissingFileFallsBackToEnglishOnce)
{
    WriteLang("hvcsp_1033.lng", "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n107=OK\n");
    // The 2052 file is missing, so the selection reports false even though the English file then
    // loads: texts come from it and the id becomes its code page, 1252.
    EXPECT_FALSE(lang.SelectLanguage(2052));
    EXPECT_EQ(lang.TextByID(107, "确定"), "OK");
    EXPECT_EQ(lang.LanguageId(), 1252u);

    // Without the English file the built-in texts answer, for good.
    MultiLanguage other;
    other.SetLanguageDir(kDir);
    other.SetFilePrefix("hvcsp");
    unlink("/tmp/langtest/hvcsp_1033.lng");
    // With neither the requested file nor the English file there, the built-in defaults answer.
    EXPECT_FALSE(other.SelectLanguage(0));
    EXPECT_EQ(other.TextByID(107, "确定"), "确定");
    WriteLang("hvcsp_1033.lng", "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n107=OK\n");
    // The English file exists again, but TextByID does not retry the failed load; only the
    // explicit selection below reads it.
    EXPECT_EQ(other.TextByID(107, "确定"), "确定");
    // A later selection loads again.
    EXPECT_TRUE(other.SelectLanguage(1033));
    EXPECT_EQ(other.TextByID(107, "确定"), "OK");
}

TEST_F(MultiLang, DirectoryEndingInBackslashGetsNoSlash)
{
    // The file's name then begins with the directory's last part.
    mkdir(kDir, 0700);
    // The directory ends in a backslash, so nothing is inserted before the file name: the path
    // becomes kDir + "/x\\hvcsp_1033.lng", a file in kDir whose name starts with "x\".
    lang.SetLanguageDir(std::string(kDir) + "/x\\");
    std::ofstream(std::string(kDir) + "/x\\hvcsp_1033.lng")
        << "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n107=OK\n";
    EXPECT_TRUE(lang.SelectLanguage(1033));
    EXPECT_EQ(lang.TextByID(107, "确定"), "OK");
}

TEST_F(MultiLang, FirstUseDerivesDirectoryAndPrefixFromABackslashWorkingDirectory)
{
    WriteLang("hvcsp_1033.lng", "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n107=OK\n");
    // This directory sits in /tmp beside kDir, not inside it; the part before its last backslash
    // is kDir and the part after is "hvcsp.exe", from which the lookup finds kDir/hvcsp_1033.lng.
    const std::string work = std::string(kDir) + "\\hvcsp.exe";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(work.c_str()), 0);
    MultiLanguage bare;  // neither directory nor prefix
    // The selection reports false, yet the text is found through the directory and prefix taken
    // from the working directory.
    EXPECT_FALSE(bare.SelectLanguage(1033));
    EXPECT_EQ(bare.TextByID(107, "确定"), "OK");
    // Restores the working directory so later tests are not run from the odd one.
    ASSERT_EQ(chdir(old), 0);
}

TEST(ShippedLanguageFiles, EachDefinesEveryTextOfTheProgram)
{
    // Every id the program asks for; each shipped file must define all of them.
    const unsigned long ids[] = {107,   1015,  2001,  2013,  2018,  2022,  20001, 20005, 20006,
                                 20009, 30005, 30008, 30010, 30019, 30038, 30039, 30040, 30042,
                                 30069, 30071, 30077, 30078, 30080, 30081, 33035};
    const struct {
        unsigned long id;
        unsigned long codePage;
        const char* title;
    } files[] = {
        {2052, 936, "验证U匙密码"},
        {1028, 950, "驗證U匙密碼"},
        {1033, 1252, "Verify U Key PIN"},
    };
    // SHOWUI_LANG_SRC is a build macro naming the directory of the shipped files.
    oxtan::SetLangDir(SHOWUI_LANG_SRC);
    oxtan::SetLangFilePrefix("hvcsp");
    for (const auto& f : files) {
        oxtan::SetLangID(f.id);
        // The shared instance reflects the selection made through SetLangID.
        MultiLanguage& lang = MultiLanguage::Instance();
        ASSERT_TRUE(lang.IsLoaded()) << f.id;
        EXPECT_EQ(lang.LanguageId(), f.codePage);
        EXPECT_EQ(oxtan::LoadLangString(20001, "-"), f.title);
        for (unsigned long id : ids)
            EXPECT_NE(oxtan::LoadLangString(id, "<missing>"), "<missing>")
                << f.id << " lacks " << id;
        // The tries-left text must keep its "%d" for the count, and text 33035 must keep "%d - %d"
        // for a length range.
        EXPECT_NE(oxtan::LoadLangString(30040, "").find("%d"), std::string::npos);
        EXPECT_NE(oxtan::LoadLangString(33035, "").find("%d - %d"), std::string::npos);
    }
    // The notices' title names the key as the key manager does in each language.
    for (const auto& f : files) {
        // Reads the file line by line rather than through the loader, so the exact text after
        // "30071=" is compared; "<missing>" when no such line exists.
        const auto titleIn = [&f](const std::string& dir) {
            std::ifstream in(dir + "/hvcsp_" + std::to_string(f.id) + ".lng");
            std::string line;
            while (std::getline(in, line))
                if (line.compare(0, 6, "30071=") == 0)
                    return line.substr(6);
            return std::string("<missing>");
        };
        const std::string title = titleIn(SHOWUI_LANG_SRC);
        // The file of the same id in the manager's lang directory, two levels up, must carry the
        // same title.
        EXPECT_EQ(title, titleIn(std::string(SHOWUI_LANG_SRC) + "/../../manager/lang")) << f.id;
        EXPECT_EQ(title, f.id == 1033 ? "U Key" : "U匙") << f.id;
        // Every text names the key so, the press-the-button screen's too.
        std::ifstream in(std::string(SHOWUI_LANG_SRC) + "/hvcsp_" + std::to_string(f.id) + ".lng");
        // Every line of the file is checked, not only the ids listed above.
        for (std::string line; std::getline(in, line);)
            EXPECT_EQ(line.find("USBKey"), std::string::npos) << f.id << ": " << line;
    }
    // No "1 tries left" in English: the count stands after a colon.
    oxtan::SetLangID(1033);
    std::string one = oxtan::LoadLangString(30040, "");
    ASSERT_NE(one.find("%d"), std::string::npos);
    // Puts 1 where the count goes: "%d tries left" would become "1 tries left" and fail, while a
    // text with the count after a colon passes.
    one.replace(one.find("%d"), 2, "1");
    EXPECT_EQ(one.find("1 tries"), std::string::npos) << one;
}
