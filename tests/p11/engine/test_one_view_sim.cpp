// Every process of every user and session sees one token: processes that
// share no runtime directory (root, another user, the holder without
// XDG_RUNTIME_DIR, the holder's desktop session) share no mirror, yet each
// object one of them was told is stored is seen by every other at its next
// call, and nobody's write loses another's. Worker processes play the
// applications, each switched to its user and session before it loads the
// engine. Runs as root (CI does); skipped otherwise.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_sim_session.h"
#include "engine_worker.h"
#include "cbuddy_mirror.h"
#include "crc32.h"
#include "obj_data.h"
#include "object_commands.h"

using enginetest::Hex;
using enginetest::Tmpl;
using enginetest::Worker;

namespace {

const uid_t kHolder = 65534;
const uid_t kOther = 65533;

// The name of the slot's mirror of that kind, for this user and session.
std::string MirrorName(CK_SLOT_ID slot, CK_ULONG kind)
{
    char name[96];
    snprintf(name, sizeof name, "%s_%lX_%lX", IpcNamePrefix().c_str(),
             static_cast<unsigned long>(slot), static_cast<unsigned long>(kind));
    return name;
}

bool OpenMirror(CK_SLOT_ID slot, CK_ULONG kind, CShareMemory* mirror)
{
    return mirror->Open(MirrorName(slot, kind).c_str()) == 0;
}

// The command "ghost": the mirrors as a change left them when its process
// was killed after placing it and before moving the token's stamp: a public
// data object "ghost" that never reached the token.
std::string GhostChange(CK_SLOT_ID slot, int step)
{
    CP11Obj_Data ghost(slot);
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const char label[] = "ghost";
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    if (ghost.LoadDefaultTemplate() != CKR_OK || ghost.SetAttr(CKA_TOKEN, &yes, 1) != CKR_OK ||
        ghost.SetAttr(CKA_PRIVATE, &no, 1) != CKR_OK ||
        ghost.SetAttr(CKA_LABEL, label, sizeof label - 1) != CKR_OK ||
        ghost.SetObjId(0x7FF0) != CKR_OK || !ghost.GetObjBlock(&block, &size, 0))
        return "5 no block";
    CShareMemory index, pub;
    if (!OpenMirror(slot, PKI_FILE_INDEX, &index) || !OpenMirror(slot, PKI_FILE_PUB_STORAGE, &pub) ||
        index.GetSize() < kStoreIndexMirrorSize)
        return "5 no mirrors";
    if (index.Lock() != 0)
        return "5 index lock";
    ShareMemoryLockHolder holdIndex(&index);
    if (pub.Lock() != 0)
        return "5 public lock";
    ShareMemoryLockHolder holdPub(&pub);
    StoreEntry* table = buddy_store::EntryTable(index.GetData(), true);
    int free = -1;
    uint32_t end = 0;
    for (CK_ULONG i = 0; i < kStorePubEntries; ++i) {
        StoreEntry e;
        memcpy(&e, &table[i], sizeof e);
        if (e.size == 0 && free < 0)
            free = static_cast<int>(i);
        end = std::max<uint32_t>(end, uint32_t(e.offset) + e.size);
    }
    if (free < 0 || end + size > pub.GetSize())
        return "5 no room";
    memcpy(pub.GetData() + end, block, size);
    if (step >= 2) {
        const StoreEntry placed{static_cast<uint16_t>(end), static_cast<uint16_t>(size)};
        memcpy(&table[free], &placed, sizeof placed);
        buddy_store::EntryReadOf(buddy_store::EntryReads(index), true, free).state = kEntryRead;
    }
    if (step >= 3) {
        pub.IncChangeCounter();
        index.IncChangeCounter();
    }
    return "0";
}

// Bulk writes this worker still sends before it is killed, 0: never killed.
std::atomic<int> g_writesBeforeKill{0};
// Bulk writes this worker still sends before it stops, as in a debugger; on
// the pipe it says first whether it stopped (S) or its command ended (D).
std::atomic<int> g_writesBeforeStop{0};
int g_stopSaid[2] = {-1, -1};

}  // namespace

// The worker's transfers pass through here on their way to the stand-in
// libusb-0.1: a writer armed with "killat" dies at that write, inside its
// change, one armed with "stopat" stops there.
extern "C" int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    using Write = int (*)(usb_dev_handle*, int, const char*, int, int);
    static Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "usb_bulk_write"));
    if (g_writesBeforeKill.load() > 0 && g_writesBeforeKill.fetch_sub(1) == 1)
        raise(SIGKILL);
    if (g_writesBeforeStop.load() > 0 && g_writesBeforeStop.fetch_sub(1) == 1) {
        const char stopped = 'S';
        if (write(g_stopSaid[1], &stopped, 1) == 1)
            raise(SIGSTOP);
    }
    return next ? next(dev, ep, bytes, size, timeout) : -ENOSYS;
}

namespace {

// Commands on top of the objects' ones (object_commands.h):
//   become UID RUNDIR HOME PASSWD  this worker's user and session from now on (RUNDIR - :
//                            none), with PASSWD as the user database unless it is -
//   pub SLOT                 a read/write session, not logged in: rv session
//   cert S LABEL             a public X.509 certificate of that label and id: rv handle
//   labels S                 the labels of every object the session finds, sorted: rv labels...
//   login S PIN              C_Login as the user: rv
//   state S                  C_GetSessionInfo: rv state
//   sign S H                 C_SignInit and C_Sign with CKM_RSA_PKCS: rv of the first that failed
//   value S H                its CKA_VALUE as text: rv value
//   setvalue S H TEXT        its CKA_VALUE set: rv
//   logout S                 C_Logout: rv
//   storesets SLOT           the semaphore sets of the slot's three mirror locks: rv ids
//   ghost SLOT STEP          what a writer of this user killed inside a change leaves in
//                            the mirrors before the token's stamp moved: a new public
//                            object's block at free space (STEP 1), its entry too (2),
//                            the counters raised (3): rv
//   killat N                 this worker is killed at its Nth bulk write from now on: 0
//   stopat N CMD ...         CMD, this worker stopped at its Nth bulk write in it, as
//                            in a debugger; S on the stop pipe when it stops there,
//                            D when CMD ended before: CMD's answer
//   keep                     this worker lives four more minutes from now (a long
//                            history outlives a worker's first limit): 0
bool ViewCommands(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    CK_SESSION_HANDLE s = 0;
    std::string label;
    if (cmd == "become") {
        answer = enginetest::BecomeUser(words);
    } else if (cmd == "pub") {
        CK_SLOT_ID slot = 0;
        words >> slot;
        CK_RV rv = _C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        answer = Hex(rv) + " " + std::to_string(s);
    } else if (cmd == "cert") {
        words >> s >> label;
        const std::vector<CK_BYTE> der = enginetest::SelfSigned();
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, true)
            .Raw(CKA_ID, enginetest::B(label))
            .Raw(CKA_LABEL, enginetest::B(label))
            .Raw(CKA_VALUE, der);
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = _C_CreateObject(s, t.Get(), t.Count(), &h);
        answer = Hex(rv) + " " + std::to_string(h);
    } else if (cmd == "labels") {
        words >> s;
        CK_RV rv = _C_FindObjectsInit(s, nullptr, 0);
        std::vector<std::string> labels;
        CK_OBJECT_HANDLE found[32];
        CK_ULONG count = 0;
        while (rv == CKR_OK && (rv = _C_FindObjects(s, found, 32, &count)) == CKR_OK && count) {
            for (CK_ULONG i = 0; i < count && rv == CKR_OK; ++i) {
                char value[80] = {0};
                CK_ATTRIBUTE a = {CKA_LABEL, value, sizeof value - 1};
                rv = _C_GetAttributeValue(s, found[i], &a, 1);
                if (rv == CKR_OK && a.ulValueLen > 0)
                    labels.emplace_back(value, a.ulValueLen);
            }
        }
        _C_FindObjectsFinal(s);
        std::sort(labels.begin(), labels.end());
        answer = Hex(rv);
        for (const std::string& l : labels)
            answer += " " + l;
    } else if (cmd == "login") {
        std::string pin;
        words >> s >> pin;
        answer = Hex(_C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    } else if (cmd == "state") {
        words >> s;
        CK_SESSION_INFO info = {};
        CK_RV rv = _C_GetSessionInfo(s, &info);
        answer = Hex(rv) + " " + std::to_string(info.state);
    } else if (cmd == "sign") {
        CK_OBJECT_HANDLE h = 0;
        words >> s >> h;
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv = _C_SignInit(s, &m, h);
        if (rv == CKR_OK) {
            CK_BYTE data[20] = {1, 2, 3}, sig[256];
            CK_ULONG len = sizeof sig;
            rv = _C_Sign(s, data, sizeof data, sig, &len);
        }
        answer = Hex(rv);
    } else if (cmd == "setvalue") {
        CK_OBJECT_HANDLE h = 0;
        std::string text;
        words >> s >> h >> text;
        CK_ATTRIBUTE a = {CKA_VALUE, &text[0], text.size()};
        answer = Hex(_C_SetAttributeValue(s, h, &a, 1));
    } else if (cmd == "logout") {
        words >> s;
        answer = Hex(_C_Logout(s));
    } else if (cmd == "storesets") {
        CK_SLOT_ID slot = 0;
        words >> slot;
        answer = "0";
        for (CK_ULONG kind : {PKI_FILE_INDEX, PKI_FILE_PUB_STORAGE, PKI_FILE_PRV_STORAGE}) {
            const int id = semget(NameToIpcKey((MirrorName(slot, kind) + "_mtx").c_str()), 0, 0);
            answer += " " + std::to_string(id);
        }
    } else if (cmd == "ghost") {
        CK_SLOT_ID slot = 0;
        int step = 0;
        words >> slot >> step;
        answer = GhostChange(slot, step);
    } else if (cmd == "keep") {
        alarm(240);
        answer = "0";
    } else if (cmd == "stopat") {
        int n = 0;
        std::string inner;
        words >> n >> inner;
        g_writesBeforeStop = n;
        ViewCommands(inner, words, answer);
        const char ended = 'D';
        if (g_writesBeforeStop.exchange(0) > 0 && write(g_stopSaid[1], &ended, 1) != 1)
            answer = "5 stop pipe";
    } else if (cmd == "killat") {
        int n = 0;
        words >> n;
        g_writesBeforeKill = n;
        answer = "0";
    } else if (cmd == "value") {
        CK_OBJECT_HANDLE h = 0;
        words >> s >> h;
        char value[80] = {0};
        CK_ATTRIBUTE a = {CKA_VALUE, value, sizeof value - 1};
        CK_RV rv = _C_GetAttributeValue(s, h, &a, 1);
        answer = Hex(rv) + " " + (rv == CKR_OK ? std::string(value, a.ulValueLen) : "");
    } else {
        return enginetest::HandleCommands(cmd, words, answer);
    }
    return true;
}

// A user and session a worker plays.
struct Role {
    const char* name;
    uid_t uid;
    const char* run;   // its runtime directory under the test's folder, nullptr: none
    const char* home;  // its home under the test's folder
};

// The writers; the long-lived reader is the holder's desktop session.
const Role kRoot = {"root", 0, "run-root", "home-root"};
const Role kOtherUser = {"other", kOther, "run-other", "home-other"};
const Role kHolderSsh = {"holderssh", kHolder, nullptr, "home-holder"};
const Role kHolderDesktop = {"desktop", kHolder, "run-holder", "home-holder"};

class OneView : public enginetest::SimTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            if (const char* strict = getenv("ZR_STRICT"); strict && std::string(strict) == "1")
                FAIL() << "other users are needed: run as root";
            GTEST_SKIP() << "cannot become other users here";
        }
        enginetest::ExtraWorkerCommands() = ViewCommands;
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        // Root's simulator serves every user, as the kernel's bus does; the
        // node is open to them as the udev rule makes it.
        sim.reset(new devsim::Daemon({"--shared", "--node-mode", "0666"}));
        ASSERT_TRUE(sim->Up());
        char tmpl[] = "/tmp/one-view-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        for (const Role& r : {kRoot, kOtherUser, kHolderDesktop}) {
            for (const char* d : {r.run, r.home}) {
                const std::string path = m_dir + "/" + d;
                mkdir(path.c_str(), 0700);
                ASSERT_EQ(chown(path.c_str(), r.uid, r.uid), 0);
            }
        }
        // A session without a runtime directory keeps its rendezvous under
        // the home the user database names: the holder's is the test's.
        m_passwd = m_dir + "/passwd";
        std::ifstream in("/etc/passwd");
        std::ofstream out(m_passwd);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("nobody:", 0) != 0)
                out << line << "\n";
        out << "nobody:x:" << kHolder << ":" << kHolder << ":nobody:" << m_dir << "/"
            << kHolderSsh.home << ":/usr/sbin/nologin\n";
        out.close();
        chmod(m_passwd.c_str(), 0644);
        m_serial = Plug(GetParam());
    }

    void TearDown() override
    {
        enginetest::SimTest::TearDown();
        if (!m_dir.empty())
            devsim::Run({"/bin/rm", "-rf", m_dir});
    }

    static std::vector<std::string> W(const std::string& line) { return Worker::Words(line); }

    // The token's device node (its link name is "device:bus"); empty when
    // the simulator does not list it.
    std::string Node()
    {
        const std::string link = sim->LinkName(m_serial);
        const size_t colon = link.find(':');
        if (colon == std::string::npos)
            return std::string();
        return std::string(getenv("TOKENSIM_SOCKET")) + ".usb/" + link.substr(colon + 1) + "/" +
               link.substr(0, colon);
    }

    // A worker of that role with the engine started and a session on the
    // token, logged in as the user when login.
    struct Player {
        std::unique_ptr<Worker> worker;
        std::string name;
        std::string slot;
        std::string session;
    };
    Player Start(const Role& r, bool login = true)
    {
        Player p;
        p.name = r.name;
        p.worker.reset(new Worker());
        Worker& w = *p.worker;
        const std::string run = r.run ? m_dir + "/" + r.run : "-";
        EXPECT_EQ(w.Ask("become " + std::to_string(r.uid) + " " + run + " " + m_dir + "/" + r.home +
                        " " + (r.run ? "-" : m_passwd)),
                  "0");
        EXPECT_EQ(w.Ask("init"), "0") << r.name;
        std::vector<std::string> slot = W(w.Ask("slotof " + m_serial, 40000));
        EXPECT_EQ(slot.size(), 2u) << r.name;
        if (slot.size() != 2)
            return p;
        p.slot = slot[1];
        std::vector<std::string> open = W(w.Ask((login ? "open " : "pub ") + slot[1]));
        EXPECT_EQ(open.size(), 2u);
        EXPECT_EQ(open[0], "0") << r.name << " opens a session";
        if (open.size() == 2)
            p.session = open[1];
        return p;
    }

    // The labels the player finds, once each with how often.
    static std::map<std::string, int> Labels(Player& p)
    {
        std::vector<std::string> w = W(p.worker->Ask("labels " + p.session, 30000));
        std::map<std::string, int> seen;
        EXPECT_FALSE(w.empty());
        if (w.empty())
            return seen;
        EXPECT_EQ(w[0], "0") << p.name << " lists the objects";
        for (size_t i = 1; i < w.size(); ++i)
            ++seen[w[i]];
        return seen;
    }

    // The SKF client run once as a process of that role (one with its
    // runtime directory): the last line it prints.
    std::string SkfPeer(const Role& r, const std::vector<std::string>& args)
    {
        const std::string build = devsim::BuildDir();
        const std::string id = std::to_string(r.uid);
        std::vector<std::string> command = {"/usr/bin/setpriv",
                                            "--reuid=" + id,
                                            "--regid=" + id,
                                            "--clear-groups",
                                            "/usr/bin/env",
                                            "HOME=" + m_dir + "/" + r.home,
                                            "XDG_RUNTIME_DIR=" + m_dir + "/" + r.run,
                                            build + "/tests/bin/skf_client",
                                            build + "/lib/libZRBankQN.so"};
        command.insert(command.end(), args.begin(), args.end());
        std::string out;
        const int status = devsim::Run(command, &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        const std::string last = out.substr(out.rfind('\n') + 1);
        return status == 0 ? last : "status " + std::to_string(status) + ": " + last;
    }

    // A process of that role mistypes the user PIN: a wrong old PIN of
    // SKF_ChangePIN (the SKF client on that device) or a wrong C_Login.
    void MistypePin(const Role& r, bool pinChange, const std::string& device)
    {
        if (pinChange) {
            // SAR_PIN_INCORRECT
            ASSERT_EQ(SkfPeer(r, {"changepin", device, "00000000", "11111111"}), "rv a000024");
        } else {
            Player other = Start(r, false);
            // CKR_PIN_INCORRECT
            ASSERT_EQ(other.worker->Ask("login " + other.session + " 00000000"), "a0");
        }
    }

    std::string m_dir;
    std::string m_passwd;
    std::string m_serial;
};

enum class Kind { data, cert, pair };
struct KindCase {
    const char* name;
    Kind kind;
    int objects;  // how many objects carry its label
};
const KindCase kKinds[] = {
    {"data", Kind::data, 1},
    {"cert", Kind::cert, 1},
    {"pair", Kind::pair, 2},
};

TEST_P(OneView, EveryStoredObjectIsSeenByEveryUserAndNoneIsLost)
{
    // Every player lives the whole test: the reader and each writer keep
    // their view between their calls.
    std::vector<Player> players;
    players.push_back(Start(kHolderDesktop));  // the long-lived reader
    for (const Role& r : {kRoot, kOtherUser, kHolderSsh, kHolderDesktop})
        players.push_back(Start(r));
    ASSERT_FALSE(HasFailure());
    players[0].name = "reader";

    std::map<std::string, int> stored;  // label: objects answered CKR_OK
    auto write = [&](Player& p, const KindCase& k, int round) {
        const std::string label = p.name + "-" + k.name + "-" + std::to_string(round);
        const std::string cmd = k.kind == Kind::data   ? "data "
                                : k.kind == Kind::cert ? "cert "
                                                       : "pair ";
        std::vector<std::string> made = W(p.worker->Ask(cmd + p.session + " " + label, 60000));
        ASSERT_FALSE(made.empty());
        ASSERT_EQ(made[0], "0") << p.name << " stores " << label;
        stored[label] = k.objects;
    };
    // Every player, at its next call, finds every object stored so far.
    auto everyoneSeesAll = [&](const std::string& after) {
        for (Player& p : players) {
            std::map<std::string, int> seen = Labels(p);
            for (const auto& s : stored)
                EXPECT_EQ(seen[s.first], s.second)
                    << p.name << " after " << after << ": objects of " << s.first;
        }
    };

    // Each player stores an object of each kind, the long-kept reader last;
    // then each writes again (the token's key room allows one pair each).
    for (int round = 1; round <= 2; ++round) {
        for (const KindCase& k : kKinds) {
            if (round == 2 && k.kind != Kind::data)
                continue;
            SCOPED_TRACE(std::string(k.name) + " round " + std::to_string(round));
            for (size_t i = players.size(); i-- > 0;) {
                ASSERT_NO_FATAL_FAILURE(write(players[i], k, round));
                everyoneSeesAll(players[i].name);
            }
        }
    }
    ASSERT_FALSE(HasFailure());

    // A fresh process of each user finds the same.
    players.clear();
    for (const Role& r : {kRoot, kOtherUser}) {
        players.push_back(Start(r));
        std::map<std::string, int> seen = Labels(players.back());
        for (const auto& s : stored)
            EXPECT_EQ(seen[s.first], s.second) << "a fresh " << r.name << ": " << s.first;
    }
}

TEST_P(OneView, AKeptCertificateHandleOutlivesOtherObjectsComingAndGoing)
{
    // Another user stores the certificate; the holder's session first meets
    // the token afterwards, so its mirrors are filled with it.
    Player root = Start(kRoot);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> cert = W(root.worker->Ask("cert " + root.session + " kept"));
    ASSERT_EQ(cert.size(), 2u);
    ASSERT_EQ(cert[0], "0");
    // Found afresh, as an application that kept a certificate from a search.
    Player reader = Start(kHolderDesktop);
    Player same = Start(kHolderDesktop);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> found = W(reader.worker->Ask("find " + reader.session + " kept"));
    ASSERT_EQ(found.size(), 2u);
    const std::string kept = found[1];
    ASSERT_EQ(reader.worker->Ask("label " + reader.session + " " + kept), "0 kept");

    // This process, another of the session and another user's create and
    // destroy objects around it.
    for (Player* p : {&reader, &same, &root}) {
        SCOPED_TRACE(p->name);
        std::vector<std::string> made = W(p->worker->Ask("data " + p->session + " passing"));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        EXPECT_EQ(reader.worker->Ask("label " + reader.session + " " + kept), "0 kept");
        EXPECT_EQ(p->worker->Ask("destroy " + p->session + " " + made[1]), "0");
        EXPECT_EQ(reader.worker->Ask("label " + reader.session + " " + kept), "0 kept");
    }
    // Only its own end ends it.
    found = W(root.worker->Ask("find " + root.session + " kept"));
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(root.worker->Ask("destroy " + root.session + " " + found[1]), "0");
    EXPECT_EQ(reader.worker->Ask("label " + reader.session + " " + kept), "82 ");
}

TEST_P(OneView, AHandleOfAnObjectAnotherUserDestroyedNeverReachesTheNextObject)
{
    // The reader keeps the handle of the newest object; a writer that shares
    // no mirror with it destroys that object and makes others, each of which
    // its own process may give the freed id.
    Player reader = Start(kHolderDesktop);
    ASSERT_FALSE(HasFailure());
    for (const Role& r : {kRoot, kOtherUser, kHolderSsh}) {
        SCOPED_TRACE(r.name);
        Player writer = Start(r);
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> made = W(writer.worker->Ask("data " + writer.session + " old"));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        std::vector<std::string> kept = W(reader.worker->Ask("find " + reader.session + " old"));
        ASSERT_EQ(kept.size(), 2u);
        ASSERT_EQ(reader.worker->Ask("label " + reader.session + " " + kept[1]), "0 old");
        ASSERT_EQ(writer.worker->Ask("destroy " + writer.session + " " + made[1]), "0");
        for (int i = 0; i < 3; ++i) {
            const std::string label = "new" + std::to_string(i);
            std::vector<std::string> next =
                W(writer.worker->Ask("data " + writer.session + " " + label));
            ASSERT_EQ(next.size(), 2u);
            ASSERT_EQ(next[0], "0");
            EXPECT_EQ(reader.worker->Ask("label " + reader.session + " " + kept[1]), "82 ")
                << "the destroyed object's handle reached " << label;
            EXPECT_EQ(writer.worker->Ask("destroy " + writer.session + " " + next[1]), "0");
        }
    }
}

TEST_P(OneView, AKeptHandleEndsWithItsObjectWhoeverDestroysItAndWhoeverFillsItsPlace)
{
    // The watcher keeps the handle of each object; a process of one user or
    // session kind destroys it, and a process of another kind stores an object
    // of the same size in the freed entry under the same id (its ids went
    // round to it), before the watcher calls again.
    Player watcher = Start(kHolderDesktop);
    std::vector<Player> others;
    for (const Role& r : {kRoot, kOtherUser, kHolderSsh})
        others.push_back(Start(r));
    ASSERT_FALSE(HasFailure());
    watcher.name = "watcher";

    struct Later {
        std::string label;
        size_t by;
        std::string handle;
    };
    std::vector<std::string> kept;
    std::vector<Later> later;
    auto keptReachesNothing = [&](const std::string& h) {
        EXPECT_EQ(watcher.worker->Ask("label " + watcher.session + " " + h), "82 ");
        EXPECT_EQ(watcher.worker->Ask("setlabel " + watcher.session + " " + h + " hijack"), "82");
        EXPECT_EQ(watcher.worker->Ask("destroy " + watcher.session + " " + h), "82");
    };
    auto intact = [&](const Later& l) {
        Player& p = others[l.by];
        EXPECT_EQ(p.worker->Ask("label " + p.session + " " + l.handle), "0 " + l.label);
        EXPECT_EQ(p.worker->Ask("value " + p.session + " " + l.handle), "0 value of " + l.label);
    };
    int round = 0;
    for (size_t d = 0; d < others.size(); ++d) {
        for (size_t c = 0; c < others.size(); ++c) {
            if (c == d)
                continue;
            Player& destroyer = others[d];
            Player& creator = others[c];
            const std::string n = std::to_string(++round);
            SCOPED_TRACE(destroyer.name + " destroys, " + creator.name + " creates");
            std::vector<std::string> old =
                W(destroyer.worker->Ask("data " + destroyer.session + " old" + n));
            ASSERT_EQ(old.size(), 2u);
            ASSERT_EQ(old[0], "0");
            std::vector<std::string> found =
                W(watcher.worker->Ask("find " + watcher.session + " old" + n));
            ASSERT_EQ(found.size(), 2u);
            ASSERT_EQ(watcher.worker->Ask("label " + watcher.session + " " + found[1]),
                      "0 old" + n);
            kept.push_back(found[1]);
            const unsigned long id = std::stoul(old[1]) & 0xFFFFFFFFUL;
            ASSERT_EQ(destroyer.worker->Ask("destroy " + destroyer.session + " " + old[1]), "0");
            ASSERT_EQ(creator.worker->Ask("nextid " + creator.slot + " " + std::to_string(id)),
                      "0");
            std::vector<std::string> made =
                W(creator.worker->Ask("data " + creator.session + " new" + n));
            ASSERT_EQ(made.size(), 2u);
            ASSERT_EQ(made[0], "0");
            ASSERT_EQ(std::stoul(made[1]) & 0xFFFFFFFFUL, id) << "the id was not given again";
            later.push_back(Later{"new" + n, c, made[1]});
            keptReachesNothing(kept.back());
            intact(later.back());
        }
    }
    // Every kept handle still reaches nothing; every later object is whole,
    // for its maker, the watcher and a fresh process.
    for (const std::string& h : kept)
        keptReachesNothing(h);
    for (const Later& l : later)
        intact(l);
    Player fresh = Start(kOtherUser);
    for (Player* p : {&watcher, &fresh}) {
        std::map<std::string, int> seen = Labels(*p);
        for (const Later& l : later)
            EXPECT_EQ(seen[l.label], 1) << p->name << ": " << l.label;
        for (const auto& s : seen)
            EXPECT_TRUE(s.first != "hijack" && s.first.rfind("old", 0) != 0)
                << p->name << " finds " << s.first;
    }
}

// A wrong PIN of another process, through C_Login or a wrong old PIN through
// SKF_ChangePIN (the SKF client), of another user or session kind or of the
// holder's own session: the token forgot the holder's login.
// A user whose device node does not admit her gets CKR_DEVICE_ERROR; the
// log's first line about it says why and what to do, on the one line.
TEST_P(OneView, ANodeThatDoesNotAdmitTheUserIsNamedInTheLogWithItsRemedy)
{
    const std::string node = Node();
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(chmod(node.c_str(), 0600), 0) << node;
    // The log on for that user.
    mkdir("/tmp/.quenorlog", 01777);
    chmod("/tmp/.quenorlog", 01777);
    ASSERT_EQ(mkdir("/tmp/.quenorlog/.zrbank", 0700), 0);
    ASSERT_EQ(chown("/tmp/.quenorlog/.zrbank", kOther, kOther), 0);

    Worker w;
    const std::string run = m_dir + "/" + kOtherUser.run;
    ASSERT_EQ(w.Ask("become " + std::to_string(kOther) + " " + run + " " + m_dir + "/" +
                    kOtherUser.home + " -"),
              "0");
    ASSERT_EQ(w.Ask("init"), "0");
    std::vector<std::string> slots = W(w.Ask("list 1", 40000));
    ASSERT_EQ(slots.size(), 2u) << "the token is listed to every user";
    EXPECT_EQ(W(w.Ask("token " + slots[1]))[0], "30") << "CKR_DEVICE_ERROR";

    std::ifstream log("/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log");
    std::string line, first;
    while (first.empty() && std::getline(log, line))
        if (line.find("Permission denied") != std::string::npos)
            first = line;
    ASSERT_FALSE(first.empty()) << "the log does not say the node refused the user";
    EXPECT_NE(first.find("does not admit user " + std::to_string(kOther)), std::string::npos)
        << first;
    EXPECT_NE(first.find("udev rule admits the user at the seat"), std::string::npos) << first;
    devsim::Run({"/bin/rm", "-rf", "/tmp/.quenorlog"});
}

TEST_P(OneView, AWrongPinElsewhereLogsTheHolderOutCleanly)
{
    Player holder = Start(kHolderDesktop);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> pair =
        W(holder.worker->Ask("pair " + holder.session + " signer", 60000));
    ASSERT_EQ(pair.size(), 3u);
    ASSERT_EQ(pair[0], "0");
    ASSERT_EQ(holder.worker->Ask("sign " + holder.session + " " + pair[2]), "0");
    const std::string device = SkfPeer(kRoot, {"enumdev"});
    ASSERT_FALSE(device.empty());

    struct WrongPin {
        const Role* role;
        bool pinChange;  // SKF_ChangePIN, else C_Login
    };
    const WrongPin cases[] = {
        {&kRoot, false}, {&kOtherUser, false}, {&kHolderSsh, false},
        {&kRoot, true},  {&kOtherUser, true},  {&kHolderDesktop, true},
    };
    for (const WrongPin& c : cases) {
        SCOPED_TRACE(std::string(c.role->name) + (c.pinChange ? " SKF_ChangePIN" : " C_Login"));
        ASSERT_NO_FATAL_FAILURE(MistypePin(*c.role, c.pinChange, device));
        // The token forgot the login: the holder's session says so, and a
        // call that needs it is refused as such.
        const std::string signed_ = holder.worker->Ask("sign " + holder.session + " " + pair[2]);
        EXPECT_EQ(signed_, "101");                                        // CKR_USER_NOT_LOGGED_IN
        EXPECT_EQ(holder.worker->Ask("state " + holder.session), "0 2");  // CKS_RW_PUBLIC_SESSION
        ASSERT_EQ(holder.worker->Ask("login " + holder.session + " 12345678"), "0");
        ASSERT_EQ(holder.worker->Ask("sign " + holder.session + " " + pair[2]), "0");
    }
}

// A long-lived logged-in program (the holder's browser) with a private object
// on the token; another user changes the token, then someone mistypes the PIN.
// The program's next call, a search or a login, finds the token's login gone:
// its session is public, the search lists the public objects, and a new login
// works and shows the private object again.
TEST_P(OneView, AWrongPinAfterAnotherUsersChangeLeavesTheProgramPublicNotStuck)
{
    Player holder = Start(kHolderDesktop);
    Player changer = Start(kOtherUser);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(W(holder.worker->Ask("pdata " + holder.session + " secret"))[0], "0");
    ASSERT_EQ(W(holder.worker->Ask("data " + holder.session + " open"))[0], "0");
    ASSERT_EQ(Labels(holder)["secret"], 1);
    const std::string device = SkfPeer(kRoot, {"enumdev"});
    ASSERT_FALSE(device.empty());

    struct Case {
        const Role* wrong;  // whose process mistypes the PIN
        bool pinChange;     // SKF_ChangePIN, else C_Login
        bool searchFirst;   // the program's next call is a search, else a login
    };
    const Case cases[] = {
        {&kOtherUser, false, true}, {&kRoot, true, true},      {&kHolderSsh, false, true},
        {&kOtherUser, false, false}, {&kRoot, true, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string change = "change" + std::to_string(++round);
        SCOPED_TRACE(std::string(c.wrong->name) + (c.pinChange ? " SKF_ChangePIN" : " C_Login") +
                     (c.searchFirst ? ", then a search" : ", then a login"));
        ASSERT_EQ(W(changer.worker->Ask("data " + changer.session + " " + change))[0], "0");
        ASSERT_NO_FATAL_FAILURE(MistypePin(*c.wrong, c.pinChange, device));
        if (c.searchFirst) {
            std::map<std::string, int> seen = Labels(holder);  // CKR_OK
            EXPECT_EQ(seen["open"], 1);
            EXPECT_EQ(seen[change], 1);
            EXPECT_EQ(seen["secret"], 0);
            EXPECT_EQ(holder.worker->Ask("state " + holder.session), "0 2");  // public
        }
        ASSERT_EQ(holder.worker->Ask("login " + holder.session + " 12345678"), "0");
        EXPECT_EQ(holder.worker->Ask("state " + holder.session), "0 3");  // user
        std::map<std::string, int> seen = Labels(holder);
        EXPECT_EQ(seen["secret"], 1);
        EXPECT_EQ(seen[change], 1);
    }
}

TEST_P(OneView, AChangeWhoseStampCannotMoveIsRefusedAndLeavesNothing)
{
    // The writer is a user the device node lets write the token but, once
    // the node's mode changed under its open handle, not set the node's
    // stamp: no other user's process could learn of its change.
    Player writer = Start(kOtherUser);
    Player reader = Start(kHolderDesktop);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(W(writer.worker->Ask("data " + writer.session + " before"))[0], "0");
    ASSERT_EQ(W(reader.worker->Ask("find " + reader.session + " before")).size(), 2u);
    const std::string node = Node();
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(chmod(node.c_str(), 0644), 0) << node;
    // CKR_DEVICE_ERROR, and nothing of it anywhere.
    EXPECT_EQ(W(writer.worker->Ask("data " + writer.session + " unstamped"))[0], "30");
    ASSERT_EQ(chmod(node.c_str(), 0666), 0);
    EXPECT_EQ(writer.worker->Ask("find " + writer.session + " unstamped"), "0");
    EXPECT_EQ(reader.worker->Ask("find " + reader.session + " unstamped"), "0");
    Player fresh = Start(kRoot);
    EXPECT_EQ(fresh.worker->Ask("find " + fresh.session + " unstamped"), "0");
    // The same writer's next change goes through and is seen by all.
    ASSERT_EQ(W(writer.worker->Ask("data " + writer.session + " after"))[0], "0");
    for (Player* p : {&reader, &fresh}) {
        std::map<std::string, int> seen = Labels(*p);
        EXPECT_EQ(seen["before"], 1) << p->name;
        EXPECT_EQ(seen["after"], 1) << p->name;
        EXPECT_EQ(seen["unstamped"], 0) << p->name;
    }
}

// One fault at each exchange of a call that refreshes a view another user
// changed and then writes: the call answers what the token holds or fails,
// and the next calls see every object as it is; nobody's object is lost.
TEST_P(OneView, OneFaultAtAnyExchangeOfARefreshAndAWriteLosesNothing)
{
    Player writer = Start(kOtherUser);
    Player reader = Start(kRoot);
    ASSERT_FALSE(HasFailure());
    const std::string never = "1000000";
    auto ask = [](Player& p, const std::string& line) { return W(p.worker->Ask(line, 60000)); };
    int round = 0;
    for (const char* kind : {"bad-status", "timeout", "stall"}) {
        for (int skip = 0; skip <= 24; ++skip) {
            const std::string n = std::to_string(++round);
            SCOPED_TRACE(std::string(kind) + " after " + std::to_string(skip) + " commands");
            std::vector<std::string> mine = ask(writer, "data " + writer.session + " w" + n);
            ASSERT_EQ(mine.size(), 2u);
            ASSERT_EQ(mine[0], "0");
            std::vector<std::string> kept = ask(reader, "find " + reader.session + " w" + n);
            ASSERT_EQ(kept.size(), 2u);
            ASSERT_EQ(writer.worker->Ask("setvalue " + writer.session + " " + mine[1] + " now" + n),
                      "0");
            // The reader's next call refreshes its view and writes.
            ASSERT_EQ(
                sim->Ctl({"fault", m_serial, kind, "--count", "1", "--skip", std::to_string(skip)}),
                0);
            std::vector<std::string> made = ask(reader, "data " + reader.session + " r" + n);
            ASSERT_EQ(sim->Ctl({"fault", m_serial, kind, "--skip", never}), 0);
            ASSERT_EQ(made.size(), 2u);
            EXPECT_EQ(reader.worker->Ask("value " + reader.session + " " + kept[1]), "0 now" + n);
            std::vector<std::string> more;
            for (int i = 0; i < 3; ++i) {
                std::vector<std::string> m = ask(reader, "data " + reader.session + " m" + n);
                ASSERT_EQ(m.size(), 2u);
                ASSERT_EQ(m[0], "0");
                more.push_back(m[1]);
            }
            // The writer's object is whole for its writer and for a fresh
            // process of its user; what the reader was told is stored is there.
            EXPECT_EQ(writer.worker->Ask("value " + writer.session + " " + mine[1]), "0 now" + n);
            EXPECT_EQ(writer.worker->Ask("find " + writer.session + " w" + n), "0 " + mine[1]);
            std::vector<std::string> r = ask(reader, "find " + reader.session + " r" + n);
            if (made[0] == "0")
                EXPECT_EQ(r, std::vector<std::string>({"0", made[1]}));
            else
                EXPECT_LE(r.size(), 2u) << "a failed write left " << r.size() - 1 << " objects";
            EXPECT_EQ(ask(reader, "find " + reader.session + " m" + n).size(), 4u);
            ASSERT_FALSE(HasFailure());
            // Room for the next round.
            ASSERT_EQ(writer.worker->Ask("destroy " + writer.session + " " + mine[1]), "0");
            for (const std::string& h : more)
                ASSERT_EQ(reader.worker->Ask("destroy " + reader.session + " " + h), "0");
            for (size_t i = 1; i < r.size(); ++i)
                ASSERT_EQ(reader.worker->Ask("destroy " + reader.session + " " + r[i]), "0");
        }
    }
    Player fresh = Start(kOtherUser);
    std::map<std::string, int> seen = Labels(fresh);
    EXPECT_TRUE(seen.empty()) << "a fresh process finds " << seen.size() << " objects left";
}

// A process of the reader's user killed inside a change, after placing it in
// the user's mirrors and before moving the token's stamp, at each step of the
// placement: the user's other processes, long-lived and fresh, list what the
// token holds from their next call on, and their writes go through again at
// the latest from their second one; nothing the token holds is lost.
TEST_P(OneView, AWriterKilledBeforeTheStampLeavesNoObjectAndNoStuckWorld)
{
    Player other = Start(kOtherUser);
    ASSERT_FALSE(HasFailure());
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        const std::string n = std::to_string(step);
        ASSERT_EQ(W(other.worker->Ask("data " + other.session + " keep" + n))[0], "0");
        Player dying = Start(kHolderDesktop);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(Labels(dying)["keep" + n], 1);
        // The reader's view is checked after everything before the change.
        Player reader = Start(kHolderDesktop);
        ASSERT_FALSE(HasFailure());
        reader.name = "reader";
        EXPECT_EQ(Labels(reader)["keep" + n], 1);
        ASSERT_EQ(dying.worker->Ask("ghost " + dying.slot + " " + n), "0");
        dying.worker.reset();  // killed
        // The other user's world never saw the killed change: what it lists
        // is what the token holds.
        EXPECT_EQ(Labels(other)["keep" + n], 1);
        // The long-lived reader first, then a process started after the kill.
        Player fresh;
        for (Player* p : {&reader, &fresh}) {
            if (p == &fresh) {
                fresh = Start(kHolderDesktop);
                ASSERT_FALSE(HasFailure());
                fresh.name = "fresh";
            }
            EXPECT_EQ(Labels(*p), Labels(other)) << p->name << " lists an object never written";
            // A write refused while the world mends is not refused again.
            std::vector<std::string> made =
                W(p->worker->Ask("data " + p->session + " after" + n + p->name));
            ASSERT_FALSE(made.empty());
            if (made[0] != "0") {
                EXPECT_EQ(made[0], "30");
                made = W(p->worker->Ask("data " + p->session + " after" + n + p->name));
                ASSERT_FALSE(made.empty());
                EXPECT_EQ(made[0], "0") << p->name << " refuses every write";
            }
            std::map<std::string, int> seen = Labels(*p);
            EXPECT_EQ(seen["after" + n + p->name], 1) << p->name;
            EXPECT_EQ(seen["keep" + n], 1) << p->name;
            EXPECT_EQ(seen["ghost"], 0) << p->name;
        }
        std::map<std::string, int> now = Labels(other);
        EXPECT_EQ(now["keep" + n], 1);
        EXPECT_EQ(now["after" + n + reader.name], 1);
        EXPECT_EQ(now["after" + n + fresh.name], 1);
        for (Player* p : {&reader, &fresh})
            EXPECT_EQ(Labels(*p), now) << p->name;
        ASSERT_FALSE(HasFailure());
    }
}

// A process of that user that takes the set (as a lock holder does) and is
// stopped, as in a debugger; continued, it gives the set back and ends. 0
// when the set could not be taken.
pid_t StoppedHolderOf(uid_t uid, int set)
{
    int ready[2];
    if (pipe(ready) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // A group of its own: a stopped member of the test's group would have
        // the whole group, the workers too, sent SIGHUP once it is orphaned.
        setpgid(0, 0);
        signal(SIGHUP, SIG_IGN);
        struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        const char ok = setgid(uid) == 0 && setuid(uid) == 0 && semop(set, take, 2) == 0;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        raise(SIGSTOP);
        struct sembuf give = {0, -1, SEM_UNDO};
        _exit(semop(set, &give, 1) == 0 ? 0 : 1);
    }
    close(ready[1]);
    char ok = 0;
    const bool told = pid > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    int status = 0;
    if (told && ok && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status))
        return pid;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}

// A stopped process of the reader's user holds each of the store's semaphore
// sets in turn while another user destroys
// X and stores Y of the same size: the reader never lists X, its deletion of
// X by label never destroys Y, each of its calls (a listing, a search, a
// destruction, a creation) answers within one bound (with the limits below
// only a safety margin over it), and once the holder is gone its view is the
// token's.
TEST_P(OneView, AStoppedHolderOfAnySetNeverShowsAReplacedObject)
{
    // A worker that died is a failure to report, not the end of the test.
    signal(SIGPIPE, SIG_IGN);
    // The store's sets: the locks of the index mirror and the two object
    // files' mirrors.
    std::vector<int> sets;
    {
        Player first = Start(kHolderDesktop);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(W(first.worker->Ask("data " + first.session + " made"))[0], "0");
        std::vector<std::string> ids = W(first.worker->Ask("storesets " + first.slot));
        ASSERT_EQ(ids.size(), 4u);
        ASSERT_EQ(ids[0], "0");
        for (size_t i = 1; i < ids.size(); ++i) {
            ASSERT_GE(std::stoi(ids[i]), 0) << "mirror lock " << i - 1 << " was not made";
            sets.push_back(std::stoi(ids[i]));
        }
    }
    // Past one bound of 10 s with room for a busy machine; the waits this
    // catches lasted a bound per lock or as long as the holder held.
    const int kOneCallMs = 25000;
    int round = 0;
    for (int set : sets) {
        SCOPED_TRACE("set " + std::to_string(set));
        const std::string n = std::to_string(++round);
        const std::string x = "x-" + n, y = "y-" + n;  // one size
        // Each round's players are new: a worker lives a few minutes at most.
        Player other = Start(kOtherUser);
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> made = W(other.worker->Ask("data " + other.session + " " + x));
        ASSERT_EQ(made.size(), 2u);
        ASSERT_EQ(made[0], "0");
        Player reader = Start(kHolderDesktop);
        ASSERT_FALSE(HasFailure());
        reader.name = "reader";
        ASSERT_EQ(Labels(reader)[x], 1);
        const pid_t holder = StoppedHolderOf(kHolder, set);
        if (holder == 0)
            continue;  // a set that went with its last user
        ASSERT_EQ(other.worker->Ask("destroy " + other.session + " " + made[1]), "0");
        ASSERT_EQ(W(other.worker->Ask("data " + other.session + " " + y))[0], "0");

        // Every answer while the set is held is the token's or a failure.
        std::vector<std::string> listed = W(reader.worker->Ask("labels " + reader.session,
                                                               2 * kOneCallMs));
        ASSERT_FALSE(listed.empty());
        EXPECT_NE(listed[0], "TIMEOUT") << "a listing waits past its bound";
        EXPECT_EQ(std::count(listed.begin(), listed.end(), x), 0) << "the replaced object is listed";
        std::vector<std::string> found =
            W(reader.worker->Ask("find " + reader.session + " " + x, 2 * kOneCallMs));
        ASSERT_FALSE(found.empty());
        EXPECT_NE(found[0], "TIMEOUT") << "a search waits past its bound";
        for (size_t i = 1; found[0] == "0" && i < found.size(); ++i) {
            const std::string rv =
                reader.worker->Ask("destroy " + reader.session + " " + found[i], kOneCallMs);
            EXPECT_NE(rv, "TIMEOUT") << "a destruction waits past its bound";
        }
        // A creation answers within its bound too; what it answered holds.
        const std::string z = "z-" + n;
        std::vector<std::string> created =
            W(reader.worker->Ask("data " + reader.session + " " + z, kOneCallMs));
        ASSERT_FALSE(created.empty());
        EXPECT_NE(created[0], "TIMEOUT") << "a creation waits past its bound";
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);

        // The holder is gone: the reader, a fresh process of its user and the
        // other user all list Y once and X nowhere.
        Player fresh = Start(kHolderDesktop);
        fresh.name = "fresh";
        for (Player* p : {&reader, &fresh, &other}) {
            std::map<std::string, int> seen = Labels(*p);
            EXPECT_EQ(seen[x], 0) << p->name;
            EXPECT_EQ(seen[y], 1) << p->name << ": the object that took X's place";
            EXPECT_EQ(seen[z], created[0] == "0" ? 1 : 0) << p->name;
        }
        ASSERT_FALSE(HasFailure());
        for (const std::string& label : {y, z}) {
            std::vector<std::string> left =
                W(other.worker->Ask("find " + other.session + " " + label));
            for (size_t i = 1; i < left.size(); ++i)
                ASSERT_EQ(other.worker->Ask("destroy " + other.session + " " + left[i]), "0");
        }
    }
}

// Other users' private objects reach a user whose processes looked first
// without a login, once one of them is logged in: new ones are seen, one
// destroyed is gone, and a handle kept of it reaches nothing, whatever took
// its place and id.
TEST_P(OneView, PrivateObjectsFirstSeenWithoutALoginAreReadAtTheLogin)
{
    Player root = Start(kRoot);
    Player other = Start(kOtherUser);
    Player ssh = Start(kHolderSsh);
    Player desktop = Start(kHolderDesktop);
    ASSERT_FALSE(HasFailure());
    auto look = [&](const Role& r) {
        Player fresh = Start(r, false);
        Labels(fresh);
    };

    // New objects: the long-lived processes see them after a fresh process
    // of their user that is not logged in looked first.
    std::vector<std::string> x = W(root.worker->Ask("pdata " + root.session + " px"));
    std::vector<std::string> y = W(ssh.worker->Ask("pdata " + ssh.session + " py"));
    ASSERT_EQ(x.size(), 2u);
    ASSERT_EQ(y.size(), 2u);
    ASSERT_EQ(x[0], "0");
    ASSERT_EQ(y[0], "0");
    for (const Role* r : {&kRoot, &kOtherUser, &kHolderDesktop})
        look(*r);
    for (Player* p : {&root, &other, &desktop}) {
        std::map<std::string, int> seen = Labels(*p);
        EXPECT_EQ(seen["px"], 1) << p->name;
        EXPECT_EQ(seen["py"], 1) << p->name;
    }
    Player freshRoot = Start(kRoot);
    EXPECT_EQ(Labels(freshRoot)["py"], 1);

    // A destroyed object is gone, and its kept handle reaches nothing when
    // another object of the same size takes its id.
    std::vector<std::string> kept = W(desktop.worker->Ask("find " + desktop.session + " px"));
    ASSERT_EQ(kept.size(), 2u);
    std::vector<std::string> gone = W(other.worker->Ask("find " + other.session + " px"));
    ASSERT_EQ(gone.size(), 2u);
    ASSERT_EQ(desktop.worker->Ask("logout " + desktop.session), "0");
    ASSERT_EQ(other.worker->Ask("destroy " + other.session + " " + gone[1]), "0");
    look(kRoot);
    look(kHolderDesktop);
    const unsigned long id = std::stoul(x[1]) & 0xFFFFFFFFUL;
    ASSERT_EQ(ssh.worker->Ask("nextid " + ssh.slot + " " + std::to_string(id) + " private"), "0");
    std::vector<std::string> z = W(ssh.worker->Ask("pdata " + ssh.session + " pz"));
    ASSERT_EQ(z.size(), 2u);
    ASSERT_EQ(z[0], "0");
    ASSERT_EQ(std::stoul(z[1]) & 0xFFFFFFFFUL, id) << "the id was not given again";
    look(kRoot);
    look(kHolderDesktop);
    // A wrong PIN of another user ends every login.
    Player wrong = Start(kOtherUser, false);
    ASSERT_EQ(wrong.worker->Ask("login " + wrong.session + " 00000000"), "a0");
    ASSERT_EQ(desktop.worker->Ask("login " + desktop.session + " 12345678"), "0");
    EXPECT_EQ(desktop.worker->Ask("label " + desktop.session + " " + kept[1]), "82 ");
    EXPECT_EQ(desktop.worker->Ask("setlabel " + desktop.session + " " + kept[1] + " hijack"), "82");
    EXPECT_EQ(desktop.worker->Ask("destroy " + desktop.session + " " + kept[1]), "82");
    Player loggedRoot = Start(kRoot);
    EXPECT_EQ(loggedRoot.worker->Ask("find " + loggedRoot.session + " px"), "0");
    for (Player* p : {&root, &desktop, &loggedRoot}) {
        if (p != &desktop)
            p->worker->Ask("login " + p->session + " 12345678");
        std::map<std::string, int> seen = Labels(*p);
        EXPECT_EQ(seen["px"], 0) << p->name;
        EXPECT_EQ(seen["pz"], 1) << p->name;
        EXPECT_EQ(seen["hijack"], 0) << p->name;
    }
    // Logged in since the wrong PIN by the desktop's login, or again.
    const std::string in = ssh.worker->Ask("login " + ssh.session + " 12345678");
    ASSERT_TRUE(in == "0" || in == "100") << in;
    EXPECT_EQ(ssh.worker->Ask("value " + ssh.session + " " + z[1]), "0 value of pz");
    EXPECT_EQ(ssh.worker->Ask("label " + ssh.session + " " + z[1]), "0 pz");
}

// One fault at each exchange of a login that has another user's new private
// object to read: a login that answers an error leaves its session public and
// shows no private object, and the next login reads it; one that answers
// CKR_OK shows it at once.
TEST_P(OneView, ALoginThatFailsLeavesItsSessionPublic)
{
    Player writer = Start(kRoot);
    Player holder = Start(kHolderDesktop, false);
    ASSERT_FALSE(HasFailure());
    const std::string never = "1000000";
    int round = 0, failed = 0;
    for (const char* kind : {"bad-status", "timeout"}) {
        for (int skip = 0; skip <= 8; ++skip) {
            const std::string label = "p" + std::to_string(++round);
            SCOPED_TRACE(std::string(kind) + " after " + std::to_string(skip) + " commands");
            ASSERT_EQ(W(writer.worker->Ask("pdata " + writer.session + " " + label))[0], "0");
            ASSERT_EQ(Labels(holder)[label], 0);
            ASSERT_EQ(
                sim->Ctl({"fault", m_serial, kind, "--count", "1", "--skip", std::to_string(skip)}),
                0);
            const std::string in = holder.worker->Ask("login " + holder.session + " 12345678");
            ASSERT_EQ(sim->Ctl({"fault", m_serial, kind, "--skip", never}), 0);
            if (in != "0") {
                ++failed;
                EXPECT_EQ(holder.worker->Ask("state " + holder.session), "0 2");  // public
                EXPECT_EQ(Labels(holder)[label], 0);
                ASSERT_EQ(holder.worker->Ask("login " + holder.session + " 12345678"), "0");
            }
            EXPECT_EQ(holder.worker->Ask("state " + holder.session), "0 3");  // user
            EXPECT_EQ(Labels(holder)[label], 1);
            ASSERT_EQ(holder.worker->Ask("logout " + holder.session), "0");
        }
    }
    // The faults reached the logins, not only the calls around them.
    EXPECT_GT(failed, 4);
}

// A number from the environment, else the default.
int Budget(const char* name, int fallback)
{
    const char* v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

// Seeded random histories of the four users and session kinds: long-lived
// processes that log in, out and mistype the PIN, fresh processes, public
// and private objects created, changed, destroyed, found and kept, one
// fault at a random exchange of one step, stopped processes holding one of
// a world's store sets for a few steps (then continued or killed), and
// fresh writers killed inside a creation or destruction. What each CKR_OK
// told is held: after each step every process lists exactly what it may
// see, nothing answered CKR_OK is lost or changed by anyone else, and no
// kept handle reaches another object; a held world answers busy or right,
// and once its holder is gone its next call works. ZR_HISTORY_SEEDS,
// ZR_HISTORY_STEPS and ZR_HISTORY_HOLDS (stopped holders in all, each
// waited for a bound or more) set the budget (the soak gives a long one);
// ZR_HISTORY_FIRST is the first seed, to run one history again.
TEST_P(OneView, RandomHistoriesKeepWhatEveryAnswerTold)
{
    const int first = Budget("ZR_HISTORY_FIRST", 1);
    const int seeds = Budget("ZR_HISTORY_SEEDS", 2);
    const int steps = Budget("ZR_HISTORY_STEPS", 60);
    const int holdsAtMost = Budget("ZR_HISTORY_HOLDS", 1);
    int holds = 0;
    // What the histories reached: stopped holders continued and killed,
    // writers killed after placing, inside their change and after it.
    std::map<std::string, int> reached;
    // The stop pipe, made before the workers that inherit it.
    ASSERT_EQ(pipe(g_stopSaid), 0);
    struct ClosePipe {
        ~ClosePipe()
        {
            close(g_stopSaid[0]);
            close(g_stopSaid[1]);
        }
    } closePipe;
    const Role* roles[] = {&kRoot, &kOtherUser, &kHolderDesktop, &kHolderSsh};
    for (int seed = first; seed < first + seeds && !HasFailure(); ++seed) {
        std::mt19937 rng(static_cast<unsigned>(seed * 2 + (std::string(GetParam()) == "15")));
        auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
        struct Obj {
            bool prv;
            std::string value;
            int version;  // raised by each change
        };
        std::map<std::string, Obj> objs;  // every object answered CKR_OK, as told
        std::set<std::string> doubt;      // a write that failed under the fault
        struct Kept {
            std::string label;
            std::string handle;
            int version;
            // A private object's handle answers CKR_USER_NOT_LOGGED_IN
            // without a login, whether or not its object is still there.
            bool prv;
        };
        struct World {
            Player p;
            bool in = true;
            std::vector<Kept> kept;
            // A writer of its user was killed after placing a change in its
            // mirrors: a write of the world may be refused once as it mends.
            bool mending = false;
        };
        std::vector<World> worlds;
        for (const Role* r : roles)
            worlds.push_back(World{Start(*r), true, {}});
        ASSERT_FALSE(HasFailure());
        bool wrongAllowed = true;  // a correct login came since the last wrong PIN
        // A stopped process of one world's user holding one of its store sets,
        // or a writer stopped inside its change (what it holds, the token's
        // device lock too, may keep every world busy).
        struct Hold {
            pid_t pid = 0;
            size_t world = 0;
            int left = 0;  // steps until it is continued or killed
            std::unique_ptr<Worker> writer;
            std::string label;  // the writer's object
            bool destroy = false, prv = false;
            void Kill()
            {
                if (writer) {
                    writer.reset();
                } else if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
                pid = 0;
            }
            ~Hold() { Kill(); }
        } hold;
        auto isHeld = [&](const World& x) {
            return hold.pid && (hold.writer || &x == &worlds[hold.world]);
        };
        // What a writer answered of its change: done as told, else in doubt.
        auto settle = [&](bool destroy, const std::string& label, bool prv, const std::string& rv) {
            if (rv == "0") {
                doubt.erase(label);
                if (destroy)
                    objs.erase(label);
                else
                    objs[label] = Obj{prv, "value of " + label, 0};
            } else {
                objs.erase(label);
                doubt.insert(label);
            }
        };
        bool onlyBusy = false;  // a failure this step can only be a held set's
        const int faultStep = static_cast<int>(pick(steps));
        const char* kinds[] = {"bad-status", "timeout", "stall"};
        int made = 0;
        auto seen = [&](bool in, const std::string& l) {
            return objs.count(l) && (in || !objs[l].prv);
        };
        // Exactly what the process may see, each once.
        auto lists = [&](Player& p, bool in, bool faulty, const std::string& when) {
            std::vector<std::string> w = W(p.worker->Ask("labels " + p.session, 30000));
            ASSERT_FALSE(w.empty());
            EXPECT_NE(w[0], "TIMEOUT") << p.name << " lists " << when << " past its bound";
            if (faulty && w[0] != "0") {
                if (onlyBusy) {
                    EXPECT_EQ(w[0], "30") << p.name << " lists " << when;  // CKR_DEVICE_ERROR
                    reached["busy listings of a held world"] += w[0] == "30";
                }
                return;
            }
            ASSERT_EQ(w[0], "0") << p.name << " lists " << when;
            std::map<std::string, int> count;
            for (size_t i = 1; i < w.size(); ++i)
                ++count[w[i]];
            for (const auto& o : objs) {
                if ((in || !o.second.prv) && !doubt.count(o.first)) {
                    EXPECT_EQ(count[o.first], 1) << p.name << " " << when << ": " << o.first;
                }
            }
            for (const auto& c : count)
                EXPECT_TRUE(seen(in, c.first) || doubt.count(c.first))
                    << p.name << " " << when << " finds " << c.first << " x" << c.second;
        };
        for (int step = 0; step < steps && !HasFailure(); ++step) {
            for (World& x : worlds)
                ASSERT_EQ(x.p.worker->Ask("keep"), "0") << x.p.name;
            const size_t rare = pick(20);  // a stopped holder, a killed writer
            World& w = worlds[pick(worlds.size())];
            const bool faultHere = step == faultStep;
            // The held world's answers may fail as under a fault: busy.
            const bool faulty = faultHere || isHeld(w);
            onlyBusy = !faultHere;
            const std::string when = "seed " + std::to_string(seed) + " step " +
                                     std::to_string(step) + (faultHere ? " (fault)" : "") +
                                     (hold.pid ? " (" + worlds[hold.world].p.name + " held)" : "");
            SCOPED_TRACE(when + " by " + w.p.name);
            const std::string kind = kinds[pick(3)];
            if (faultHere) {
                ASSERT_EQ(sim->Ctl({"fault", m_serial, kind, "--count", "1", "--skip",
                                    std::to_string(pick(16))}),
                          0);
            }
            size_t action = pick(10);
            if (action == 9)
                action = 5;  // logins come and go often
            if (rare < 2)
                action = 10 + rare;
            // Under the fault only the long-lived processes act: a fresh one
            // must start cleanly.
            if (faulty && (action == 1 || action == 6 || action >= 10))
                action = 0;
            std::string did = "nothing";
            auto act = [&]() {
                if (action <= 1 && objs.size() + doubt.size() < 12) {
                    // Create, by the long-lived process or a fresh one.
                    const bool prv = pick(2) == 1 && (w.in || action == 1);
                    const std::string label = "o" + std::to_string(++made);
                    Player fresh;
                    if (action == 1) {
                        fresh = Start(*roles[&w - &worlds[0]]);
                        wrongAllowed = true;
                    }
                    Player& by = action == 1 ? fresh : w.p;
                    std::vector<std::string> r =
                        W(by.worker->Ask((prv ? "pdata " : "data ") + by.session + " " + label));
                    ASSERT_EQ(r.size(), 2u);
                    did = (prv ? "private " : "public ") + label + ": " + r[0];
                    if (r[0] == "0") {
                        objs[label] = Obj{prv, "value of " + label, 0};
                        if (&by == &w.p) {
                            w.kept.push_back(Kept{label, r[1], 0, prv});
                            w.mending = false;
                        }
                    } else {
                        EXPECT_TRUE(faulty || (w.mending && r[0] == "30"))
                            << "create " << label << ": " << r[0];
                        doubt.insert(label);
                    }
                } else if (action <= 3 && !w.kept.empty()) {
                    // Change or destroy through a kept handle.
                    const size_t k = pick(w.kept.size());
                    Kept kept = w.kept[k];
                    const bool there = objs.count(kept.label) != 0;
                    if (kept.prv && !w.in)
                        return;
                    const bool same = there && objs[kept.label].version == kept.version;
                    const bool destroy = action == 3;
                    const std::string value = "v" + std::to_string(step);
                    const std::string rv =
                        destroy ? w.p.worker->Ask("destroy " + w.p.session + " " + kept.handle)
                                : w.p.worker->Ask("setvalue " + w.p.session + " " + kept.handle +
                                                  " " + value);
                    did = (destroy ? "destroy " : "set ") + kept.label + ": " + rv;
                    if (rv == "0") {
                        EXPECT_TRUE(there || doubt.count(kept.label))
                            << "a kept handle of " << kept.label << " reached another";
                        w.mending = false;
                        if (destroy) {
                            objs.erase(kept.label);
                            w.kept.erase(w.kept.begin() + static_cast<long>(k));
                        } else if (there) {
                            objs[kept.label].value = value;
                            w.kept[k].version = ++objs[kept.label].version;
                        }
                    } else if (rv == "82") {
                        EXPECT_TRUE(!same || doubt.count(kept.label)) << kept.label << " is there";
                        w.kept.erase(w.kept.begin() + static_cast<long>(k));
                    } else {
                        EXPECT_TRUE(faulty || (w.mending && rv == "30"))
                            << kept.label << ": " << rv;
                        if (there) {
                            doubt.insert(kept.label);
                            objs.erase(kept.label);
                        }
                    }
                } else if (action == 4) {
                    // Keep a handle of an object found by its label.
                    std::vector<std::string> labels;
                    for (const auto& o : objs)
                        if (seen(w.in, o.first) && !doubt.count(o.first))
                            labels.push_back(o.first);
                    if (labels.empty())
                        return;
                    const std::string l = labels[pick(labels.size())];
                    std::vector<std::string> f =
                        W(w.p.worker->Ask("find " + w.p.session + " " + l));
                    if (faulty && (f.empty() || f[0] != "0"))
                        return;
                    ASSERT_EQ(f.size(), 2u) << l;
                    w.kept.push_back(Kept{l, f[1], objs[l].version, objs[l].prv});
                } else if (action == 5) {
                    // Login, logout, or a wrong PIN by a fresh process.
                    const size_t which = pick(4) == 0 ? 2 : w.in ? 1 : 0;
                    if (which == 0) {
                        const std::string rv =
                            w.p.worker->Ask("login " + w.p.session + " 12345678");
                        EXPECT_TRUE(rv == "0" || faulty) << rv;
                        w.in = rv == "0";
                        did = "login: " + rv;
                        wrongAllowed = wrongAllowed || w.in;
                    } else if (which == 1) {
                        // A held token may answer busy; the session says then
                        // whether the login is left.
                        const std::string rv = w.p.worker->Ask("logout " + w.p.session);
                        EXPECT_TRUE(rv == "0" || faulty) << rv;
                        w.in = rv != "0" && w.p.worker->Ask("state " + w.p.session) == "0 3";
                        did = "logout: " + rv;
                    } else if (which == 2 && wrongAllowed && !faulty) {
                        Player fresh = Start(*roles[&w - &worlds[0]], false);
                        const std::string rv =
                            fresh.worker->Ask("login " + fresh.session + " 00000000");
                        EXPECT_TRUE(rv == "a0" || faulty) << rv;
                        did = "a wrong PIN: " + rv;
                        if (rv == "a0") {
                            // The token forgot every login; each process ends
                            // its own (at once, whenever its slot hears of it).
                            for (World& x : worlds) {
                                const std::string out = x.p.worker->Ask("logout " + x.p.session);
                                EXPECT_TRUE(out == "0" || out == "101" ||
                                            (isHeld(x) && out == "30"))
                                    << x.p.name << ": " << out;
                                x.in = false;
                            }
                            wrongAllowed = false;
                        }
                    }
                } else if (action == 6) {
                    const bool in = pick(2) == 1;
                    Player fresh = Start(*roles[&w - &worlds[0]], in);
                    wrongAllowed = wrongAllowed || in;
                    lists(fresh, in, faulty, when);
                } else if (action == 10) {
                    // A process of this world's user takes one of its store
                    // sets and is stopped; its world answers busy or right.
                    if (hold.pid || holds == holdsAtMost)
                        return;
                    std::vector<std::string> sets = W(w.p.worker->Ask("storesets " + w.p.slot));
                    ASSERT_EQ(sets.size(), 4u);
                    const size_t which = 1 + pick(3);
                    const int set = std::stoi(sets[which]);
                    if (set < 0)
                        return;  // the private mirror before a login
                    const size_t h = static_cast<size_t>(&w - &worlds[0]);
                    hold.pid = StoppedHolderOf(roles[h]->uid, set);
                    if (!hold.pid)
                        return;
                    hold.world = h;
                    hold.left = 2 + static_cast<int>(pick(4));
                    ++holds;
                    did = "a stopped holder of set " + std::to_string(which - 1);
                } else if (action == 11) {
                    // A fresh writer of this world killed inside its change:
                    // at a random bulk write of a creation or a destruction,
                    // or after placing a creation in its mirrors and before
                    // moving the token's stamp; or stopped at such a write for
                    // a few steps, then continued or killed. Its object is in
                    // doubt until it answers.
                    if (objs.size() + doubt.size() >= 12)
                        return;
                    Player writer = Start(*roles[&w - &worlds[0]]);
                    wrongAllowed = true;
                    ASSERT_FALSE(HasFailure());
                    const size_t how = pick(4);  // 0: placed, 1: destroy, else create
                    if (how == 0) {
                        const std::string at = std::to_string(1 + pick(3));
                        ASSERT_EQ(writer.worker->Ask("ghost " + writer.slot + " " + at), "0");
                        writer.worker.reset();
                        w.mending = true;
                        ++reached["writers killed after placing"];
                        did = "a writer killed after placing step " + at;
                        return;
                    }
                    std::vector<std::string> labels;
                    for (const auto& o : objs)
                        if (!doubt.count(o.first))
                            labels.push_back(o.first);
                    const bool destroy = how == 1 && !labels.empty();
                    const std::string label =
                        destroy ? labels[pick(labels.size())] : "o" + std::to_string(++made);
                    const bool prv = destroy ? objs[label].prv : pick(2) == 1;
                    std::vector<std::string> f;
                    if (destroy) {
                        f = W(writer.worker->Ask("find " + writer.session + " " + label));
                        ASSERT_EQ(f.size(), 2u) << label;
                    }
                    const std::string at = std::to_string(1 + pick(40));
                    const std::string change =
                        destroy ? "destroy " + writer.session + " " + f[1]
                                : (prv ? "pdata " : "data ") + writer.session + " " + label;
                    did = std::string(destroy ? "destroy " : "create ") + label;
                    if (!hold.pid && holds < holdsAtMost && pick(2) == 0) {
                        writer.worker->Send("stopat " + at + " " + change);
                        struct pollfd said = {g_stopSaid[0], POLLIN, 0};
                        char was = 0;
                        ASSERT_EQ(poll(&said, 1, 60000), 1) << did << " neither stops nor ends";
                        ASSERT_EQ(read(g_stopSaid[0], &was, 1), 1);
                        if (was == 'S') {
                            const pid_t pid = writer.worker->Pid();
                            int status = 0;
                            ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
                            ASSERT_TRUE(WIFSTOPPED(status));
                            hold.pid = pid;
                            hold.world = static_cast<size_t>(&w - &worlds[0]);
                            hold.left = 2 + static_cast<int>(pick(4));
                            hold.writer = std::move(writer.worker);
                            hold.label = label;
                            hold.destroy = destroy;
                            hold.prv = prv;
                            ++holds;
                            settle(destroy, label, prv, "in doubt");
                            did += " stopped at write " + at;
                            return;
                        }
                        const std::vector<std::string> r = W(writer.worker->Read(60000));
                        ASSERT_FALSE(r.empty());
                        EXPECT_EQ(r[0], "0") << did << " answers";
                        settle(destroy, label, prv, r[0]);
                        did += ", not stopped: " + r[0];
                        return;
                    }
                    ASSERT_EQ(writer.worker->Ask("killat " + at), "0");
                    const std::vector<std::string> r = W(writer.worker->Ask(change));
                    writer.worker.reset();
                    ASSERT_FALSE(r.empty());
                    did += " killed at write " + at + ": " + r[0];
                    ++reached[r[0] == "TIMEOUT" ? "writers killed inside a change"
                                                : "writers killed after their answer"];
                    // TIMEOUT: killed before it answered.
                    EXPECT_TRUE(r[0] == "0" || r[0] == "TIMEOUT") << did;
                    settle(destroy, label, prv, r[0]);
                } else {
                    // Every kept handle reaches its own object or nothing.
                    for (const Kept& kept : w.kept) {
                        const bool there = objs.count(kept.label) != 0;
                        if ((kept.prv && !w.in) || doubt.count(kept.label))
                            return;
                        const std::string got =
                            w.p.worker->Ask("label " + w.p.session + " " + kept.handle);
                        if (faulty && got.rfind("0 ", 0) != 0 && got != "82 ")
                            return;
                        if (there && objs[kept.label].version == kept.version)
                            EXPECT_EQ(got, "0 " + kept.label);
                        else if (!there)
                            EXPECT_EQ(got, "82 ") << kept.label << " is gone";
                        else
                            EXPECT_TRUE(got == "0 " + kept.label || got == "82 ") << got;
                    }
                }
            };
            act();
            // Often a fresh process of some user that is not logged in is
            // the first to look after a change.
            if (!faulty && did != "nothing" && pick(2) == 0) {
                const size_t r = pick(4);
                if (!isHeld(worlds[r])) {
                    Player fresh = Start(*roles[r], false);
                    lists(fresh, false, false, "first look after " + did);
                }
            }
            if (faultHere) {
                ASSERT_EQ(sim->Ctl({"fault", m_serial, kind, "--skip", "1000000"}), 0);
            }
            if (hold.pid && --hold.left == 0) {
                // The held world after the others acted: busy or right.
                onlyBusy = true;
                lists(worlds[hold.world].p, worlds[hold.world].in, true, "while its set is held");
                // Continued, the holder gives its set back and the writer
                // ends its change; killed, the kernel gives back what it held.
                const bool cont = pick(2) == 0;
                const std::string who = hold.writer ? "stopped writers" : "stopped holders";
                if (cont && hold.writer) {
                    kill(hold.pid, SIGCONT);
                    const std::vector<std::string> r = W(hold.writer->Read(60000));
                    ASSERT_FALSE(r.empty());
                    EXPECT_NE(r[0], "TIMEOUT") << "the continued writer of " << hold.label;
                    settle(hold.destroy, hold.label, hold.prv, r[0]);
                    hold.Kill();
                    did += ", then the writer continued: " + r[0];
                } else if (cont) {
                    kill(hold.pid, SIGCONT);
                    int status = 0;
                    ASSERT_EQ(waitpid(hold.pid, &status, 0), hold.pid);
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    hold.pid = 0;
                    did += ", then the holder continued";
                } else {
                    hold.Kill();
                    did += ", then the holder killed";
                }
                ++reached[who + (cont ? " continued" : " killed")];
            }
            // After each step every world lists exactly what it may see; a
            // held one waits for its holder to go.
            onlyBusy = false;
            for (World& x : worlds)
                if (!isHeld(x))
                    lists(x.p, x.in, false, "after " + did);
        }
        if (hold.pid) {
            ++reached[hold.writer ? "stopped writers killed" : "stopped holders killed"];
            hold.Kill();
        }
        // Every value told is there for a fresh process of each user.
        for (const Role* r : roles) {
            Player fresh = Start(*r);
            lists(fresh, true, false, "at the end");
            for (const auto& o : objs) {
                std::vector<std::string> f =
                    W(fresh.worker->Ask("find " + fresh.session + " " + o.first));
                ASSERT_EQ(f.size(), 2u) << o.first;
                EXPECT_EQ(fresh.worker->Ask("value " + fresh.session + " " + f[1]),
                          "0 " + o.second.value);
            }
        }
        // The token emptied for the next history.
        Player cleaner = Start(kRoot);
        for (const auto& o : objs) {
            std::vector<std::string> f =
                W(cleaner.worker->Ask("find " + cleaner.session + " " + o.first));
            for (size_t i = 1; i < f.size(); ++i)
                cleaner.worker->Ask("destroy " + cleaner.session + " " + f[i]);
        }
        for (const std::string& l : doubt) {
            std::vector<std::string> f =
                W(cleaner.worker->Ask("find " + cleaner.session + " " + l));
            for (size_t i = 1; i < f.size(); ++i)
                cleaner.worker->Ask("destroy " + cleaner.session + " " + f[i]);
        }
    }
    std::string summary;
    for (const auto& r : reached)
        summary += ", " + std::to_string(r.second) + " " + r.first;
    printf("family %s: %d seeds x %d steps%s\n", GetParam(), seeds, steps, summary.c_str());
    // The default budget reaches a stopped holder and a kill inside a change;
    // a single history of another budget need not.
    if (!HasFailure() && !getenv("ZR_HISTORY_SEEDS") && !getenv("ZR_HISTORY_STEPS")) {
        EXPECT_GT(reached["stopped holders continued"] + reached["stopped holders killed"] +
                      reached["stopped writers continued"] + reached["stopped writers killed"],
                  0);
        EXPECT_GT(reached["writers killed inside a change"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, OneView, ::testing::Values("15", "35"));

}  // namespace
