/*
 * Tests a named cross-process notification registry. Each process initialises against the registry
 * name, which opens a lock and a 4096-byte shared page listing registered pids. It then registers,
 * which creates a FIFO for it in a per-user pipe directory, and can broadcast length-prefixed
 * payloads to the other registered processes' callbacks. Tests fork children coordinated by Signal
 * objects. Forwarder relays what a child's callback receives back to the parent over an ordinary
 * pipe, and Collector gathers what this process's own callback receives. RawPage reads and edits
 * the shared pid list directly. TearDown removes the lock, the page and the pipe directory, so
 * each test starts from an empty registry.
 */
#include "runtime_dir.h"
#include "process_notify.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_test_support.h"
#include "sleeps_in.h"

using namespace ipc_test;

namespace {

// Registry name from which the lock name ("_mtx"), the page name ("_shm") and each pipe's file
// name are derived.
const char kReg[] = "zrtest_notify";
// Each user has a pipe directory of its own, in the user's runtime directory.
const std::string kDir = UserRuntimePath("vandrel_fifo");

// Builds a pid's FIFO path from the directory, the registry name and the pid as eight zero-padded
// lowercase hex digits; pid 48879 gives "zrtest_notify_0000beef", the name planted in the pruning
// test.
std::string PipeOf(pid_t pid)
{
    char buf[64];
    // 64 bytes holds the slash, the 13-character name, the underscore and even sixteen hex digits
    // of a 64-bit unsigned long.
    snprintf(buf, sizeof buf, "/%s_%08lx", kReg, static_cast<unsigned long>(pid));
    return kDir + buf;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    // lstat, not stat, so a dangling symlink or a FIFO counts as existing and nothing is opened or
    // followed.
    return lstat(path.c_str(), &st) == 0;
}

// Wire format: four length bytes in host byte order, then the payload. On a little-endian host
// "first" becomes 05 00 00 00 followed by the five letters.
std::string Frame(const std::string& payload)
{
    uint32_t len = static_cast<uint32_t>(payload.size());
    return std::string(reinterpret_cast<char*>(&len), 4) + payload;
}

// The registry page of the test's registry.
struct RawPage : RegistryPage {
    // Attaches to the registry's shared page by name, so a test can read or alter the pid list and
    // count without going through the library.
    RawPage() : RegistryPage(std::string(kReg) + "_shm") {}
};

// Collects what a callback receives.
struct Collector {
    // Guards got, because the callback may run on a receiver thread while the test reads the
    // vector.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;

    // Copies the payload into a string while holding the lock, then wakes every waiter so WaitFor
    // re-checks the size.
    static void Callback(void* context, const unsigned char* payload, uint32_t length)
    {
        Collector* c = static_cast<Collector*>(context);
        std::lock_guard<std::mutex> hold(c->mutex);
        c->got.emplace_back(reinterpret_cast<const char*>(payload), length);
        c->changed.notify_all();
    }
    // Returns false if fewer than n payloads have arrived after ms milliseconds. The predicate
    // form also covers payloads that arrived before the wait began, and spurious wakeups.
    bool WaitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::milliseconds(ms),
                                [&] { return got.size() >= n; });
    }
};

// Forwards every payload received in a child to the parent over a pipe, framed.
struct Forwarder {
    // fd[0] is the read end, fd[1] the write end. The pipe is made before Fork, so the child's
    // callback writes and the parent reads the same pipe.
    int fd[2];
    Forwarder()
    {
        if (pipe(fd) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Forwarder()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // Runs in the listening child. Framing lets the parent split payloads that arrive back to back
    // in one read.
    static void Callback(void* context, const unsigned char* payload, uint32_t length)
    {
        Forwarder* f = static_cast<Forwarder*>(context);
        std::string framed = Frame(std::string(reinterpret_cast<const char*>(payload), length));
        (void)!write(f->fd[1], framed.data(), framed.size());
    }
    // The next forwarded payload, or "<none>" after the time.
    std::string Next(int ms = 5000)
    {
        uint32_t len = 0;
        if (!ReadAll(&len, 4, ms))
            return "<none>";
        std::string s(len, '\0');
        return ReadAll(&s[0], len, ms) ? s : "<short>";
    }
    // Loops because a pipe read may return fewer bytes than asked. ms bounds each wait for data,
    // not the whole read, so a slow trickle can take longer than ms in total.
    bool ReadAll(void* buf, size_t n, int ms)
    {
        char* p = static_cast<char*>(buf);
        while (n > 0) {
            struct pollfd q = {fd[0], POLLIN, 0};
            if (poll(&q, 1, ms) != 1)
                return false;
            ssize_t r = read(fd[0], p, n);
            // Zero means every writer has closed; a negative value is an error. Either way, stop.
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
};

// A registered child that forwards what it receives, until told to quit.
pid_t StartListener(Forwarder& fwd, Signal& ready, Signal& quit)
{
    // Fork runs the lambda in a child and its return value becomes the exit status that Wait
    // reports. 10 and 11 tell which step failed.
    return Fork([&] {
        CProcessNotify n;
        if (CProcessNotify_proc_init(&n, kReg) != 0)
            return 10;
        n.SetCallback(Forwarder::Callback, &fwd);
        if (n.Register() != 0)
            return 11;
        // Raised only after Register succeeds, so the parent's broadcasts find this child listed.
        ready.Raise();
        // Stays registered up to ten seconds unless quit is raised first.
        quit.Await(10000);
        Release_CProcessNotify(&n);
        return 0;
    });
}

class ProcessNotifyTest : public ::testing::Test {
protected:
    // Clears the lock, the shared page and the pipe directory. Leftovers from a failed test would
    // otherwise stop the next test's first process from being the master.
    void TearDown() override
    {
        RemoveLock(std::string(kReg) + "_mtx");
        RemoveSysv(std::string(kReg) + "_shm");
        (void)!system(("rm -rf " + kDir).c_str());
    }
};

TEST_F(ProcessNotifyTest, FirstProcessIsMasterSecondCountsOne)
{
    Signal go, done;
    // The second process starts only after go, so the parent has already registered and is the one
    // live process it prunes against.
    pid_t second = Fork([&] {
        go.Await(5000);
        CProcessNotify n;
        unsigned long live = 99;
        if (CProcessNotify_proc_init(&n, kReg) != 0 || n.PruneDeadProcesses(&live) != 0)
            return 10;
        // live == 1 and a count of 1 show that the parent, registered earlier, is counted.
        if (live != 1 || n.GetProcessCount() != 1)
            return 11;
        if (n.Register() != 0 || n.GetProcessCount() != 2)
            return 12;
        done.Raise();
        // Holds its registration until the parent has seen both pids on the page.
        go.Await(5000);
        Release_CProcessNotify(&n);
        return 0;
    });

    CProcessNotify n;
    // A null object or a null registry name is refused with 3, and Register before a successful
    // init gives 4.
    EXPECT_EQ(CProcessNotify_proc_init(nullptr, kReg), 3);
    EXPECT_EQ(CProcessNotify_proc_init(&n, nullptr), 3);
    EXPECT_EQ(n.Register(), 4) << "not initialised";
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    EXPECT_TRUE(SemExists(std::string(kReg) + "_mtx"));
    unsigned long live = 99;
    ASSERT_EQ(n.PruneDeadProcesses(&live), 0);
    EXPECT_EQ(live, 0u) << "no live process: this one is the master";
    ASSERT_EQ(n.Register(), 0);
    // A second Register of the same object gives 1 and leaves a single entry.
    EXPECT_EQ(n.Register(), 1);

    // Held by pointer so the test's own attachment can be dropped before the last Release, leaving
    // only the library's handling of the page to check.
    std::unique_ptr<RawPage> raw(new RawPage);
    RawPage& page = *raw;
    ASSERT_TRUE(page.Ok());
    EXPECT_EQ(page.Pids(), std::vector<pid_t>{getpid()});
    struct stat st;
    ASSERT_EQ(lstat(kDir.c_str(), &st), 0);
    // The pipe directory must be 0700 and each FIFO 0600, the same rules the refusal test plants
    // violations of.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(PipeOf(getpid()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    struct shmid_ds ds;
    // The page is one 4096-byte segment, readable and writable by its owner only.
    shmctl(shmget(KeyOf(std::string(kReg) + "_shm"), 0, 0), IPC_STAT, &ds);
    EXPECT_EQ(ds.shm_segsz, 4096u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

    go.Raise();
    ASSERT_TRUE(done.Await(5000));
    EXPECT_EQ(page.Pids(), (std::vector<pid_t>{getpid(), second}));
    go.Raise();
    EXPECT_EQ(Wait(second), 0);
    // The second process's release removes its own pid and FIFO but keeps the parent's.
    EXPECT_EQ(page.Pids(), std::vector<pid_t>{getpid()});
    EXPECT_FALSE(PathExists(PipeOf(second)));

    // The last process to leave removes the page, the lock and its pipe.
    raw.reset();
    Release_CProcessNotify(&n);
    EXPECT_FALSE(ShmExists(std::string(kReg) + "_shm"));
    EXPECT_FALSE(SemExists(std::string(kReg) + "_mtx"));
    EXPECT_FALSE(PathExists(PipeOf(getpid())));
}

TEST_F(ProcessNotifyTest, BroadcastReachesOtherProcessesAndAllBackToBackMessagesArrive)
{
    Forwarder fwdA, fwdB;
    Signal readyA, readyB, quit;
    // Both listeners register before the parent, which waits for their ready signals so that every
    // broadcast reaches both.
    pid_t a = StartListener(fwdA, readyA, quit);
    pid_t b = StartListener(fwdB, readyB, quit);
    CProcessNotify n;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    ASSERT_TRUE(readyA.Await(5000));
    ASSERT_TRUE(readyB.Await(5000));
    Collector own;
    n.SetCallback(Collector::Callback, &own);
    ASSERT_EQ(n.Register(), 0);

    // Many messages without a pause, of every length class, to everybody.
    std::vector<std::string> sent;
    for (int i = 0; i < 60; ++i) {
        // Lengths cover the extremes and a spread between: i=0 gives 1, i=1 gives the 2048
        // maximum, i=2 gives 1+794=795, and i=6 gives 1+(2382%2048)=335.
        size_t len = i == 0 ? 1 : i == 1 ? 2048 : static_cast<size_t>(1 + (i * 397) % 2048);
        std::string msg(len, static_cast<char>('a' + i % 26));
        // The first byte carries the index, so two messages that share a fill letter and length
        // still differ and any reordering shows.
        msg[0] = static_cast<char>(i);
        sent.push_back(msg);
        ASSERT_EQ(n.Broadcast(0, msg.data(), static_cast<uint32_t>(msg.size())), 0);
    }
    // Each listener must see every message, in sending order, with nothing lost in the burst.
    for (const std::string& m : sent) {
        EXPECT_EQ(fwdA.Next(), m);
        EXPECT_EQ(fwdB.Next(), m);
    }

    // Addressed to one process only.
    ASSERT_EQ(n.Broadcast(b, "to b", 4), 0);
    EXPECT_EQ(fwdB.Next(), "to b");
    // A short 200 ms wait suffices to show that A got nothing from the message addressed to B.
    EXPECT_EQ(fwdA.Next(200), "<none>");
    EXPECT_TRUE(own.got.empty()) << "a process does not send to itself";

    quit.Raise();
    quit.Raise();
    EXPECT_EQ(Wait(a), 0);
    EXPECT_EQ(Wait(b), 0);
    Release_CProcessNotify(&n);
}

TEST_F(ProcessNotifyTest, CallbackOfThisProcessGetsMessagesOfAnother)
{
    Signal go;
    pid_t sender = Fork([&] {
        go.Await(5000);
        CProcessNotify s;
        if (CProcessNotify_proc_init(&s, kReg) != 0 || s.Register() != 0)
            return 10;
        // OR-ing the two codes makes the exit status nonzero if either broadcast failed. getppid()
        // addresses the test process directly.
        int rc = s.Broadcast(0, "hello", 5) | s.Broadcast(getppid(), "direct", 6);
        Release_CProcessNotify(&s);
        return rc;
    });
    CProcessNotify n;
    Collector got;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    n.SetCallback(Collector::Callback, &got);
    ASSERT_EQ(n.Register(), 0);
    go.Raise();
    EXPECT_EQ(Wait(sender), 0);
    // The sender has exited, but the receiver may still be handing messages to the callback, hence
    // the wait.
    ASSERT_TRUE(got.WaitFor(2));
    EXPECT_EQ(got.got, (std::vector<std::string>{"hello", "direct"}));
    Release_CProcessNotify(&n);
}

// The pipes of process pid in the pipe directory: its own and those of
// further instances of the library in it.
std::vector<std::string> PipesOf(pid_t pid)
{
    std::vector<std::string> names;
    // The process's own pipe file name, without the directory and slash.
    const std::string own = PipeOf(pid).substr(kDir.size() + 1);
    DIR* dir = opendir(kDir.c_str());
    if (!dir)
        return names;
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // Matches the exact name, or the name followed by "_" and anything else, which is how
        // further instances' pipes in the same process are named here.
        if (name == own || name.compare(0, own.size() + 1, own + "_") == 0)
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Two instances of the library in one process (copies loaded from two files)
// each have a pipe and a receiver of their own: every message to the process,
// broadcast or addressed to it, reaches both, and one instance's message
// reaches the other. The process is listed once, until its last instance
// leaves; either may leave first, and each leaves without waiting for a word
// the other's receiver took. Many rounds, each in a process of its own.
TEST_F(ProcessNotifyTest, TwoInstancesInOneProcessHearEverythingAndLeaveAtOnce)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker cannot follow a child that starts threads after a fork";
#endif
    const int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Each round runs in a fresh child, so one round's instances, threads or pipes cannot
        // affect the next. round is captured by value.
        const pid_t host = Fork([&, round] {
            // On the heap so one instance can be destroyed while the other keeps running.
            std::unique_ptr<CProcessNotify> a(new CProcessNotify), b(new CProcessNotify);
            Collector gotA, gotB;
            if (CProcessNotify_proc_init(a.get(), kReg) != 0 ||
                CProcessNotify_proc_init(b.get(), kReg) != 0)
                return 10;
            a->SetCallback(Collector::Callback, &gotA);
            b->SetCallback(Collector::Callback, &gotB);
            if (a->Register() != 0 || b->Register() != 0)
                return 11;
            RawPage page;
            // One pid entry for the process, but one pipe per instance.
            if (page.Pids() != std::vector<pid_t>{getpid()} || PipesOf(getpid()).size() != 2)
                return 12;
            // Another process's two messages, and one instance's to the other.
            const pid_t self = getpid();
            const pid_t other = Fork([self] {
                CProcessNotify s;
                if (CProcessNotify_proc_init(&s, kReg) != 0 || s.Register() != 0)
                    return 20;
                const int rc = s.Broadcast(0, "all", 3) | s.Broadcast(self, "direct", 6);
                Release_CProcessNotify(&s);
                return rc;
            });
            // Waits for the other process to finish before a sends, so the expected order is
            // "all", "direct", then "from a".
            if (Wait(other) != 0 || a->Broadcast(0, "from a", 6) != 0)
                return 13;
            // a hears only the two outside messages, because an instance does not receive its own
            // broadcast; b also gets a's message.
            if (!gotA.WaitFor(2) || !gotB.WaitFor(3))
                return 14;
            if (gotA.got != std::vector<std::string>{"all", "direct"} ||
                gotB.got != std::vector<std::string>{"all", "direct", "from a"})
                return 15;
            // One leaves, in turn the first and the second registered: the
            // process stays listed and the other still hears.
            std::unique_ptr<CProcessNotify>& first = round % 2 == 0 ? a : b;
            std::unique_ptr<CProcessNotify>& second = round % 2 == 0 ? b : a;
            Collector& stays = round % 2 == 0 ? gotB : gotA;
            Release_CProcessNotify(first.get());
            first.reset();
            if (page.Pids() != std::vector<pid_t>{getpid()} || PipesOf(getpid()).size() != 1)
                return 16;
            size_t before;
            {
                // Read under the lock because the remaining receiver may append at any moment.
                std::lock_guard<std::mutex> hold(stays.mutex);
                before = stays.got.size();
            }
            const pid_t late = Fork([self] {
                CProcessNotify s;
                if (CProcessNotify_proc_init(&s, kReg) != 0 || s.Register() != 0)
                    return 20;
                const int rc = s.Broadcast(0, "after", 5);
                Release_CProcessNotify(&s);
                return rc;
            });
            // A message from a process started after the first instance left must still reach the
            // one that stayed.
            if (Wait(late) != 0 || !stays.WaitFor(before + 1))
                return 17;
            {
                std::lock_guard<std::mutex> hold(stays.mutex);
                if (stays.got.back() != "after")
                    return 17;
            }
            // Once the last instance leaves, neither the pid entry nor any pipe of this process
            // may remain.
            Release_CProcessNotify(second.get());
            second.reset();
            if (!page.Pids().empty() || !PipesOf(getpid()).empty())
                return 18;
            return 0;
        });
        ASSERT_GT(host, 0);
        // -1 means the child did not end within 60 seconds; any other value is its exit status.
        const int end = WaitWithin(host, 60000);
        ASSERT_NE(end, -1) << "the process with two instances hangs";
        ASSERT_EQ(end, 0);
    }
}

TEST_F(ProcessNotifyTest, BadArgumentsAreRefused)
{
    CProcessNotify n;
    char big[2049] = {};
    // Before init, Broadcast gives 4.
    EXPECT_EQ(n.Broadcast(0, "x", 1), 4) << "registry lock not open";
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    // 2049 bytes, zero bytes, a null payload and this process's own pid are each refused with 3,
    // while 2048 is accepted.
    EXPECT_EQ(n.Broadcast(0, big, 2049), 3);
    EXPECT_EQ(n.Broadcast(0, big, 0), 3);
    EXPECT_EQ(n.Broadcast(0, nullptr, 4), 3);
    EXPECT_EQ(n.Broadcast(getpid(), "x", 1), 3);
    // With nobody registered, a maximum-length broadcast still succeeds.
    EXPECT_EQ(n.Broadcast(0, big, 2048), 0) << "nobody to send to";
}

TEST_F(ProcessNotifyTest, KilledProcessIsPrunedWithItsPipeButLiveSilentOneIsKept)
{
    Forwarder fwd;
    Signal ready, quit;
    pid_t victim = StartListener(fwd, ready, quit);
    pid_t silent = Fork([]() -> int {
        for (;;)
            pause();
    });
    ASSERT_TRUE(ready.Await(5000));
    ASSERT_TRUE(PathExists(PipeOf(victim)));
    kill(victim, SIGKILL);
    // A child killed by a signal is reported as 128 plus the signal number, 137 here.
    EXPECT_EQ(Wait(victim), 128 + SIGKILL);

    CProcessNotify n;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    RawPage page;
    // Listed but never registered through the library, so no FIFO or reader exists for it.
    page.Add(silent);  // alive, registered, but no reader on any pipe
    unsigned long live = 0;
    // Pruning drops the dead victim and its pipe, keeps the living silent process, and reports it
    // as the one live entry.
    ASSERT_EQ(n.PruneDeadProcesses(&live), 0);
    EXPECT_EQ(live, 1u);
    EXPECT_EQ(page.Pids(), std::vector<pid_t>{silent});
    EXPECT_FALSE(PathExists(PipeOf(victim)));

    // A broadcast to it gives up after ten tries (about 300 ms) and keeps it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(n.Broadcast(silent, "x", 1), 0);
    // 250 ms rather than 300 leaves a margin for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(page.Pids(), std::vector<pid_t>{silent});

    kill(silent, SIGKILL);
    Wait(silent);
    // Once nobody is alive, every pipe of this registry goes, others stay.
    for (const std::string& f : {kDir + "/zrtest_notify_0000beef", kDir + "/other_1"})
        close(open(f.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(n.PruneDeadProcesses(&live), 0);
    EXPECT_EQ(live, 0u);
    EXPECT_TRUE(page.Pids().empty());
    EXPECT_FALSE(PathExists(kDir + "/zrtest_notify_0000beef"));
    EXPECT_TRUE(PathExists(kDir + "/other_1"));

    // A broadcast drops a dead process as well.
    page.Add(victim);
    EXPECT_EQ(n.Broadcast(0, "x", 1), 0);
    EXPECT_TRUE(page.Pids().empty());
}

TEST_F(ProcessNotifyTest, MalformedMessagesAreDroppedAndTheNextIsTaken)
{
    CProcessNotify n;
    Collector got;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    n.SetCallback(Collector::Callback, &got);
    ASSERT_EQ(n.Register(), 0);
    // Writes raw bytes into this process's own FIFO, bypassing Broadcast to feed the receiver
    // malformed input.
    int fd = open(PipeOf(getpid()).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    auto put = [&](const std::string& bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
    // 5000 exceeds the 2048 maximum and 0 is below the minimum. Both headers must be dropped
    // without losing the frame that follows.
    uint32_t huge = 5000, zero = 0;
    put(std::string(reinterpret_cast<char*>(&huge), 4));
    put(std::string(reinterpret_cast<char*>(&zero), 4));
    put(Frame("first"));
    ASSERT_TRUE(got.WaitFor(1));
    // A message shorter than its length says is dropped whole.
    std::string shortMsg = Frame(std::string(100, 'z')).substr(0, 4 + 10);
    put(shortMsg);
    // Polls the bytes still queued in the FIFO until the receiver has taken the short message.
    // Otherwise the next frame's bytes could be read as its missing 90.
    int queued = 1;
    for (int i = 0; i < 500 && queued > 0; ++i) {  // until the receiver has taken it
        usleep(10 * 1000);
        ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
    }
    put(Frame("second"));
    // A last message, taken in order: whatever the receiver made of the
    // bytes before it has been delivered by then.
    put(Frame("last"));
    ASSERT_TRUE(got.WaitFor(3));
    EXPECT_EQ(got.got, (std::vector<std::string>{"first", "second", "last"}));
    close(fd);
    Release_CProcessNotify(&n);
}

TEST_F(ProcessNotifyTest, FullRegistryAndDamagedCount)
{
    CProcessNotify n;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    RawPage page;
    // 500 made-up pids fill the page, so Register is refused with 6 and leaves no pipe behind.
    for (uint32_t i = 0; i < 500; ++i)
        page.Add(static_cast<pid_t>(1000000 + i));
    EXPECT_EQ(n.GetProcessCount(), 500u);
    EXPECT_EQ(n.Register(), 6);
    EXPECT_FALSE(PathExists(PipeOf(getpid())));
    // A damaged count far beyond the page must not make reads run past it; the count stays capped
    // at 500.
    page.Count() = 0xFFFFFFF0u;  // never read past the page
    EXPECT_EQ(n.GetProcessCount(), 500u);
    unsigned long live = 0;
    // None of the made-up pids is alive, so pruning drops them all and resets the count to 0.
    // After that, registration works again.
    EXPECT_EQ(n.PruneDeadProcesses(&live), 0);
    EXPECT_EQ(live, 0u);
    EXPECT_EQ(page.Count(), 0u);
    EXPECT_EQ(n.Register(), 0);
    EXPECT_EQ(n.Unregister(0), 0);
    EXPECT_EQ(n.GetProcessCount(), 0u);
    EXPECT_FALSE(PathExists(PipeOf(getpid())));
}

TEST_F(ProcessNotifyTest, UnsafePipeDirectoryOrPipeIsRefused)
{
    // Changing the directory's owner needs privilege, so the foreign-directory case is skipped
    // when the test cannot do it.
    const bool canDrop = CanBecomeNobody();
    const char* dir = kDir.c_str();
    const std::string own = PipeOf(getpid());
    auto makeDir = [&] { return mkdir(dir, 0700) == 0; };
    auto touch = [](const char* path) { return close(open(path, O_CREAT | O_WRONLY, 0600)) == 0; };
    struct Case {
        const char* what;
        std::function<bool()> plant;
    } cases[] = {
        {"symlink",
         [&] { return mkdir("/tmp/elsewhere", 0700) == 0 && symlink("/tmp/elsewhere", dir) == 0; }},
        {"open directory", [&] { return makeDir() && chmod(dir, 0755) == 0; }},
        {"file instead of directory", [&] { return touch(dir); }},
        // Only the user makes entries in the runtime directory; root can
        // still leave another user's directory there.
        {"foreign directory", [&] { return makeDir() && chown(dir, 65534, 65534) == 0; }},
        {"open pipe",
         [&] {
             return makeDir() && mkfifo(own.c_str(), 0600) == 0 && chmod(own.c_str(), 0622) == 0;
         }},
        {"file instead of pipe", [&] { return makeDir() && touch(own.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "foreign directory" && !canDrop)
            continue;
        // Clears the previous case's planted directory, pipe or link before planting the next one.
        TearDown();
        (void)!system("rm -rf /tmp/elsewhere");
        ASSERT_TRUE(c.plant());
        CProcessNotify n;
        ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
        // With the planted directory or pipe, Register refuses with 5, nothing is listed, and
        // Broadcast still returns 0.
        EXPECT_EQ(n.Register(), 5);
        EXPECT_EQ(n.GetProcessCount(), 0u);
        EXPECT_EQ(n.Broadcast(0, "x", 1), 0);
        // Also checks that nothing was created through a symlink in the place of the directory.
        DIR* d = opendir("/tmp/elsewhere");
        if (d) {
            int entries = 0;
            while (struct dirent* e = readdir(d))
                entries += e->d_name[0] != '.';
            closedir(d);
            EXPECT_EQ(entries, 0) << "nothing made through the link";
        }
        Release_CProcessNotify(&n);
    }
    (void)!system("rm -rf /tmp/elsewhere");
}

TEST_F(ProcessNotifyTest, SenderSurvivesReceiverVanishingDuringWrite)
{
    // A registered process whose pipe is full and whose reader goes away while
    // a sender waits to write: the write fails with EPIPE, which must not end
    // the sender through SIGPIPE.
    CProcessNotify n;
    ASSERT_EQ(CProcessNotify_proc_init(&n, kReg), 0);
    // Made here because the target never calls the library and so never creates the directory
    // itself.
    ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
    Signal filled, sending;
    pid_t target = Fork([&]() -> int {
        std::string path = PipeOf(getpid());
        if (mkfifo(path.c_str(), 0600) != 0)
            return 10;
        // The read end is opened first. A non-blocking open for writing fails on a FIFO with no
        // reader.
        int r = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        char block[4096] = {};
        // Writes until the FIFO refuses more, leaving it full.
        while (write(w, block, sizeof block) > 0) {
        }
        // Closing its own write end leaves the sender as the only writer.
        close(w);
        filled.Raise();
        if (!sending.Await(15000))
            return 11;
        // Closing the only reader makes the sender's pending write fail with EPIPE.
        close(r);
        for (;;)
            pause();
    });
    ASSERT_TRUE(filled.Await(5000));
    RawPage page;
    page.Add(target);
    pid_t sender = Fork([&] {
        // Restores default SIGPIPE handling, so an unguarded write would kill the sender and Wait
        // would report a nonzero status.
        signal(SIGPIPE, SIG_DFL);
        CProcessNotify s;
        if (CProcessNotify_proc_init(&s, kReg) != 0)
            return 10;
        return s.Broadcast(target, "x", 1);
    });
    // The sender waits for room in the full pipe; then the reader goes.
    EXPECT_TRUE(zr_test::SleepsIn(sender, {SYS_poll, SYS_ppoll}))
        << "the sender never waited to write";
    // Raised once the sender is seen waiting in poll or ppoll for room in the full pipe.
    sending.Raise();
    EXPECT_EQ(Wait(sender), 0);
    kill(target, SIGKILL);
    Wait(target);
}

}  // namespace
