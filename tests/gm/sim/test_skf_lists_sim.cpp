// Lists of a long-lived SKF program after a process of another session
// removed one of their entries, with one spoiled exchange at each step of the call that
// lists: the answer is the token's list or an error, never the list the
// program held before. Another process then checks what the token holds.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

// What a case asks of the long-lived program after the removal.
enum class Ask { containers, files, openContainer };

bool OfFiles(Ask ask) { return ask == Ask::files; }

// The list in one call (a room larger than any list here): its answer, and
// its names on SAR_OK.
ULONG List(HAPPLICATION app, bool files, std::set<std::string>* names)
{
    std::vector<char> room(8192, 0);
    ULONG size = static_cast<ULONG>(room.size());
    const ULONG rv = files ? SKF_EnumFiles(app, room.data(), &size)
                           : SKF_EnumContainer(app, room.data(), &size);
    names->clear();
    if (rv == SAR_OK)
        for (const std::string& n : Names(room.data(), std::min<size_t>(size, room.size())))
            names->insert(n);
    return rv;
}

// The list another process reads now.
std::set<std::string> ListedElsewhere(const std::string& device, bool files,
                                      const std::string& runDir)
{
    const std::string out = Peer({"list", device, files ? "files" : "containers"}, runDir);
    EXPECT_NE(out.find("ok list\n"), std::string::npos) << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("name ", 0) == 0)
            names.insert(line.substr(5));
    return names;
}

}  // namespace

// The remover and the checker are processes of another session: they share
// no mirror with this program, which learns of their changes from the token.
class SkfLists : public FamilyTest {
protected:
    void SetUp() override
    {
        FamilyTest::SetUp();
        ASSERT_EQ(Verify(kUserPin), SAR_OK);
        char dir[] = "/tmp/skf-lists-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_runDir = dir;
    }

    void TearDown() override
    {
        if (!m_runDir.empty())
            devsim::Run({"/bin/rm", "-rf", m_runDir});
        FamilyTest::TearDown();
    }

    std::string m_runDir;
};

// One fault at each exchange of the first call after another process
// removed a container or a file this program had listed: the list answers
// an error or lists what the token holds; a container that is gone is never
// opened; and once the token answers again the list is the token's.
TEST_P(SkfLists, AListNotReadFromTheTokenIsAnErrorNeverTheOldOne)
{
    // A time-out lasts past the transport's resends of the command: its
    // answer is lost. A bad status spoils one command, a time-out one read
    // (an exchange has several): the skips reach past the call's last one.
    struct Case {
        const char* name;
        Ask ask;
        const char* fault;
        const char* count;
        int lastSkip;
    };
    const Case cases[] = {
        {"EnumContainer", Ask::containers, "timeout", "4", 32},
        {"EnumContainer", Ask::containers, "bad-status", "1", 12},
        {"EnumFiles", Ask::files, "timeout", "4", 32},
        {"EnumFiles", Ask::files, "bad-status", "1", 12},
        {"OpenContainer", Ask::openContainer, "timeout", "4", 32},
        {"OpenContainer", Ask::openContainer, "bad-status", "1", 12},
    };
    // What stays: blocks the program must read again once the token's index
    // moved under it.
    std::string kept = std::string("kept") + GetParam();
    HCONTAINER keptBox = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, &kept[0], &keptBox), SAR_OK);
    ASSERT_EQ(SKF_CloseContainer(keptBox), SAR_OK);
    SKF_DeleteFile(app, &kept[0]);
    ASSERT_EQ(SKF_CreateFile(app, &kept[0], 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_OK);
    const std::string never = "1000000";
    int round = 0;
    for (const Case& c : cases) {
        const bool files = OfFiles(c.ask);
        int failed = 0;
        for (int skip = 0; skip <= c.lastSkip; ++skip) {
            SCOPED_TRACE(std::string(c.name) + " " + c.fault + " x" + c.count + " after " +
                         std::to_string(skip) + " transfers");
            std::string gone = std::string("gone") + GetParam() + "-" + std::to_string(++round);
            if (files) {
                ASSERT_EQ(SKF_CreateFile(app, &gone[0], 8, SECURE_ANYONE_ACCOUNT,
                                         SECURE_ANYONE_ACCOUNT),
                          SAR_OK);
            } else {
                HCONTAINER made = nullptr;
                ASSERT_EQ(SKF_CreateContainer(app, &gone[0], &made), SAR_OK);
                ASSERT_EQ(SKF_CloseContainer(made), SAR_OK);
            }
            std::set<std::string> names;
            ASSERT_EQ(List(app, files, &names), SAR_OK);
            ASSERT_EQ(names.count(gone), 1u);
            const std::string removed =
                Peer({"remove", token.name, files ? "file" : "container", gone, kUserPin}, m_runDir);
            ASSERT_NE(removed.find(files ? "ok DeleteFile" : "ok DeleteContainer"),
                      std::string::npos)
                << removed;

            ASSERT_EQ(Ctl({"fault", token.id, c.fault, "--count", c.count, "--skip",
                           std::to_string(skip)}),
                      0);
            ULONG rv = SAR_FAIL;
            if (c.ask == Ask::openContainer) {
                HCONTAINER opened = nullptr;
                rv = SKF_OpenContainer(app, &gone[0], &opened);
                EXPECT_NE(rv, SAR_OK) << "a container another process removed was opened";
                if (rv == SAR_OK)
                    SKF_CloseContainer(opened);
            } else {
                rv = List(app, files, &names);
            }
            ASSERT_EQ(Ctl({"fault", token.id, c.fault, "--skip", never}), 0);
            if (rv != SAR_OK) {
                ++failed;
            } else if (c.ask != Ask::openContainer) {
                EXPECT_EQ(names.count(gone), 0u) << "listed after another process removed it";
                EXPECT_EQ(names, ListedElsewhere(token.name, files, m_runDir));
            }

            // The token answering again: the token's list, as another process reads it.
            rv = SAR_FAIL;
            for (int i = 0; i < 3 && rv != SAR_OK; ++i)
                rv = List(app, files, &names);
            ASSERT_EQ(rv, SAR_OK);
            EXPECT_EQ(names.count(gone), 0u);
            EXPECT_EQ(names.count(kept), 1u);
            EXPECT_EQ(names, ListedElsewhere(token.name, files, m_runDir));
            if (!files) {
                HCONTAINER opened = nullptr;
                EXPECT_NE(SKF_OpenContainer(app, &gone[0], &opened), SAR_OK);
            }
            ASSERT_FALSE(HasFailure());
        }
        // The faults reached the lists, not only what came around them (an
        // open of what is gone fails either way).
        if (c.ask != Ask::openContainer) {
            EXPECT_GT(failed, 0) << c.name << " " << c.fault;
        }
    }
    EXPECT_EQ(SKF_DeleteFile(app, &kept[0]), SAR_OK);
    EXPECT_EQ(SKF_DeleteContainer(app, &kept[0]), SAR_OK);
}

SKF_FAMILY_TESTS(SkfLists);
