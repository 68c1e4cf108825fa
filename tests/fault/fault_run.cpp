// The controller of the fault test: rounds of clients working on one token
// of the simulator while it kills clients (SIGKILL), pulls and plugs the
// token, and spoils transfers with the simulator's fault commands; after
// each round a fresh process checks the token against the clients' journals,
// first beside the round's shared memory (as the next application would see
// it), then in a new IPC namespace (as after a reboot: the token alone).
//
//   fault_run --build DIR [--api p11|skf|both] [--rounds N] [--seconds S]
//             [--clients N] [--seed S] [--only-round R] [--work DIR] [--keep-going]
//             [--self-test]
//
// Without the option, each value comes from the environment: ZR_FAULT_SEED,
// ZR_FAULT_ROUNDS, ZR_FAULT_SECONDS, ZR_FAULT_CLIENTS, ZR_FAULT_ONLY_ROUND,
// ZR_FAULT_WORK. Every random choice comes from the seed printed at the start;
// the moments the clients are at when a step lands come from the machine.
// Runs inside tests/isolate (private /tmp; it makes IPC namespaces).
// --self-test: after the last round, when it passed, the checker must fail on copies of
// the journals that tell it a lie (a change or a destroy answered CKR_OK
// turned into a refusal, a creation or a key generation nobody made), naming
// that object.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fault_common.h"
#include "../read_all.h"

using namespace fault;

namespace {

struct Options {
    std::string build, api = "both", work;
    unsigned rounds = 3, seconds = 15, clients = 4, onlyRound = 0;
    uint64_t seed = 1;
    bool keepGoing = false;
    bool selfTest = false;
};

struct Paths {
    std::string lib, simd, sim, client, check, libPath;
};

struct Client {
    unsigned id;
    pid_t pid;
    std::string api, reap;
};

// Returns the directory of the running executable, without a trailing slash, read from
// /proc/self/exe; readlink does not terminate the text, so only its n bytes are used, and a failed
// read gives an empty string because rfind then finds no slash.
std::string SelfDir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir(path, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/'));
}

// Starts a program; its output to the file (when named), in a new IPC
// namespace when asked.
pid_t Start(const std::vector<std::string>& argv, const std::string& out, bool newIpc = false,
            int outFd = -1)
{
    // The parent gets the child's pid, or -1 when fork failed; only the child runs the rest.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The unshare happens in the child alone, so only the started program gets a new IPC namespace
    // and the controller keeps its own; status 126 tells this failure apart from a failed exec.
    if (newIpc && unshare(CLONE_NEWIPC) != 0) {
        fprintf(stderr, "fault_run: unshare(CLONE_NEWIPC): %s\n", strerror(errno));
        _exit(126);
    }
    // A descriptor given by the caller wins over the file name; with neither, the child keeps the
    // controller's stdout and stderr.
    int fd = outFd;
    if (fd < 0 && !out.empty())
        fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path; only the build and program paths
    // from main are passed.
    execv(args[0], args.data());
    fprintf(stderr, "fault_run: exec %s: %s\n", args[0], strerror(errno));
    // _exit rather than exit, so the child does not flush the stdio buffers it copied from the
    // parent.
    _exit(127);
}

// Waits for the program at most ms; its status, or -1 when it was killed for
// taking longer.
int Wait(pid_t pid, uint64_t ms, int* status)
{
    // Polls every 20 ms rather than blocking, so a hanging program is killed when the time runs
    // out. The return is 0 once the program is reaped and -1 on a waitpid error or a timeout; the
    // exit status comes back through *status.
    const uint64_t end = NowNs() + ms * 1000000ULL;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 0;
        if (r < 0)
            return -1;
        if (NowNs() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return -1;
        }
        SleepMs(20);
    }
}

// Runs a program to its end, its output captured: exit status, or -1.
int Run(const std::vector<std::string>& argv, std::string* out, uint64_t ms = 30000)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // The child writes into the pipe; the parent closes its own write end at once, so ReadAll sees
    // end of file when the child's copies close.
    pid_t pid = Start(argv, "", false, fds[1]);
    close(fds[1]);
    // The output is read to its end before waiting, so a child with more output than the pipe
    // holds cannot block on a full pipe while the parent waits.
    const std::string text = zr_test::ReadAll(fds[0]);
    close(fds[0]);
    int status = 0;
    if (Wait(pid, ms, &status) != 0)
        return -1;
    if (out != nullptr)
        *out = text;
    // A program killed by a signal gives -1, like a timeout or a failed pipe; *out is set only
    // when the program was reaped in time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a checker, its lines echoed; the first failure line kept.
int RunCheck(const std::vector<std::string>& argv, bool newIpc, std::string* firstFail)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = Start(argv, "", newIpc, fds[1]);
    close(fds[1]);
    std::string text, line;
    char buf[4096];
    ssize_t n;
    // Every chunk is echoed to the controller's stdout while it is kept, so the checker's lines
    // appear live in the test log.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        text.append(buf, static_cast<size_t>(n));
    }
    fflush(stdout);
    close(fds[0]);
    int status = 0;
    if (Wait(pid, 120000, &status) != 0) {
        *firstFail = "the checker did not end within two minutes";
        return -1;
    }
    // Only the first "FAIL " line is kept, and only when the caller had none; without a newline
    // after it, find gives npos and substr takes the rest of the text.
    size_t at = text.find("FAIL ");
    if (at != std::string::npos && firstFail->empty())
        *firstFail = text.substr(at, text.find('\n', at) - at);
    // A FAIL line with exit status 0 still counts as passed: only the exit status decides; the
    // kept line only explains a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (firstFail->empty())
            *firstFail =
                WIFSIGNALED(status)
                    ? "the checker died of signal " + std::to_string(WTERMSIG(status))
                    : "the checker ended with status " + std::to_string(WEXITSTATUS(status));
        return 1;
    }
    return 0;
}

// The last 600 bytes of a file, marked with "..." when cut, so a dead client's output fits into
// one failure message.
std::string Tail(const std::string& path, size_t bytes = 600)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// A file that does not exist, such as the journal of a client that has not written yet, counts as
// 0 bytes.
off_t SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// One round: its seed is MixSeed of the run's seed and the round number, so a round picked by
// --only-round makes the same choices as inside the full run. Each round works in work/rN.
class Round {
public:
    Round(const Options& o, const Paths& p, unsigned number)
        : m_o(o),
          m_p(p),
          m_number(number),
          m_seed(MixSeed(o.seed, number)),
          m_rng(m_seed),
          m_dir(o.work + "/r" + std::to_string(number))
    {
    }

    // True when the round passed; *firstFail tells the first failure.
    bool Run(std::string* firstFail);

private:
    // Each line goes to the controller journal. Lines starting with U, P, F or K are also kept as
    // m_lastStep for failure messages: "K 123 3" gives "SIGKILL 3 at +1.234s", because the text
    // after the second field is kept. "U 123" has no third field and gives "unplug at +...". The
    // line must not be empty.
    void Log(const std::string& line)
    {
        m_journal.Put(line);
        char at[32];
        snprintf(at, sizeof at, " at +%.3fs", (NowNs() - m_begin) / 1e9);
        static const std::map<char, std::string> steps = {
            {'U', "unplug"}, {'P', "plug"}, {'F', "fault"}, {'K', "SIGKILL"}};
        auto step = steps.find(line[0]);
        if (step != steps.end()) {
            std::string args = line.substr(
                line.find(' ', 2) == std::string::npos ? line.size() : line.find(' ', 2));
            m_lastStep = step->second + args + at;
        }
    }
    // Runs one tokensim command against this round's socket; args must not be empty, since args[0]
    // names the command in the failure message.
    bool Sim(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        std::vector<std::string> argv = {m_p.sim, "--socket", m_socket};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string text;
        int status = ::Run(argv, &text);
        if (out != nullptr)
            *out = text;
        if (status != 0)
            Problem("tokensim " + args[0] + " failed: " + text);
        return status == 0;
    }
    // Every failure is printed at once; only the first is kept for the round's verdict.
    void Problem(const std::string& text)
    {
        printf("FAIL round %u: %s\n", m_number, text.c_str());
        fflush(stdout);
        if (m_firstFail.empty())
            m_firstFail = text;
    }
    void StartClient(const std::string& api, const std::string& reap);
    void ReapExited();
    void Replug();
    void Step();
    uint64_t JournalBytes() const;
    void SelfTest(const std::vector<std::string>& check);

    const Options& m_o;
    const Paths& m_p;
    const unsigned m_number;
    const uint64_t m_seed;
    // Set at construction and set again when Run starts, so the times in messages count from the
    // start of the round.
    uint64_t m_begin = NowNs();
    Rng m_rng;
    const std::string m_dir;
    std::string m_socket, m_token, m_firstFail, m_lastStep;
    JournalWriter m_journal;
    std::vector<Client> m_clients;
    unsigned m_nextId = 1;
    // Counted only for the summary printed at the end of the round.
    unsigned m_kills = 0, m_replugs = 0, m_faults = 0, m_started = 0;
};

void Round::StartClient(const std::string& api, const std::string& reap)
{
    Client c;
    c.id = m_nextId++;
    c.api = api;
    c.reap = reap;
    std::vector<std::string> argv = {m_p.client,
                                     "--lib",
                                     m_p.lib,
                                     "--journal",
                                     m_dir + "/c" + std::to_string(c.id) + ".journal",
                                     "--id",
                                     std::to_string(c.id),
                                     "--seed",
                                     std::to_string(MixSeed(m_seed, c.id)),
                                     "--api",
                                     api,
                                     "--max-seconds",
                                     std::to_string(m_o.seconds + 300)};
    // reap lists the numbers of the clients this one replaces, joined by commas; a first client
    // gets none.
    if (!reap.empty()) {
        argv.push_back("--reap");
        argv.push_back(reap);
    }
    c.pid = Start(argv, m_dir + "/c" + std::to_string(c.id) + ".err");
    // The S line records when each client was started, with its pid and API.
    Log("S " + std::to_string(NowNs()) + " " + std::to_string(c.id) + " " + std::to_string(c.pid) +
        " " + api);
    m_clients.push_back(c);
    ++m_started;
}

// A client that ended by itself (crash, or a token that stayed unusable) is a
// failure; a new one takes its place so that the load goes on.
void Round::ReapExited()
{
    // The index moves on only when nothing was erased; waitpid with WNOHANG gives 0 for a client
    // still running.
    for (size_t i = 0; i < m_clients.size();) {
        int status = 0;
        if (waitpid(m_clients[i].pid, &status, WNOHANG) != m_clients[i].pid) {
            ++i;
            continue;
        }
        Client c = m_clients[i];
        m_clients.erase(m_clients.begin() + static_cast<long>(i));
        const std::string err = m_dir + "/c" + std::to_string(c.id) + ".err";
        char at[48];
        snprintf(at, sizeof at, "at +%.3fs", (NowNs() - m_begin) / 1e9);
        Problem("client " + std::to_string(c.id) + " (" + c.api + ") ended by itself " + at +
                " (last controller step: " + m_lastStep + "): " +
                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                     : "status " + std::to_string(WEXITSTATUS(status))) +
                "; its output: " + Tail(err));
        // The replacement keeps the dead client's API and inherits its reap list with the dead
        // number appended: client 5 that had "2" hands on "2,5". It goes to the end of m_clients,
        // so this same loop looks at it once more.
        StartClient(c.api,
                    c.reap.empty() ? std::to_string(c.id) : c.reap + "," + std::to_string(c.id));
    }
}

// Everything between the U stamp, written before the pull, and the P stamp, written after the
// plug, counts as the token being away; SelfTest reads these pairs from the journal.
void Round::Replug()
{
    Log("U " + std::to_string(NowNs()));
    Sim({"unplug", m_token});
    // The token stays out for 100 to 1000 ms, chosen by the round's generator.
    SleepMs(m_rng.Range(100, 1000));
    bool plugged = false;
    // Up to five tries, 100 ms apart. ::Run is called instead of Sim, so a failed try is not a
    // failure; only five failed tries are.
    for (int i = 0; i < 5 && !plugged; ++i) {
        std::string out;
        // The same serial as the first plug, so the token comes back as the same token, not as a
        // new one.
        std::vector<std::string> argv = {m_p.sim,    "--socket", m_socket,   "plug",
                                         "--family", "15",       "--serial", m_token};
        plugged = ::Run(argv, &out) == 0;
        if (!plugged)
            SleepMs(100);
    }
    if (!plugged)
        Problem("the token could not be plugged again");
    // P is logged even when every try failed, so the pull still gets a closing stamp.
    Log("P " + std::to_string(NowNs()));
    ++m_replugs;
}

void Round::Step()
{
    static const char* const kinds[] = {"timeout", "bad-status", "busy", "stall"};
    // Out of 20 values: 0 to 6 kill a client (35%), 7 to 9 pull and plug the token (15%), 10 to 19
    // arm a fault (50%).
    switch (m_rng.Below(20)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
        if (m_clients.empty())
            break;
        size_t at = m_rng.Below(m_clients.size());
        // A copy, since erase below invalidates the reference into m_clients.
        Client c = m_clients[at];
        // K is logged before the signal, so the journal has the kill stamped before the client's
        // last lines could matter.
        Log("K " + std::to_string(NowNs()) + " " + std::to_string(c.id));
        kill(c.pid, SIGKILL);
        int status = 0;
        // The blocking waitpid reaps the killed client here, so ReapExited never sees it and
        // reports it as having ended by itself.
        waitpid(c.pid, &status, 0);
        m_clients.erase(m_clients.begin() + static_cast<long>(at));
        ++m_kills;
        StartClient(c.api,
                    c.reap.empty() ? std::to_string(c.id) : c.reap + "," + std::to_string(c.id));
        break;
    }
    case 7:
    case 8:
    case 9:
        Replug();
        break;
    default: {
        // One of the four fault kinds, armed for 1 to 3 transfers.
        const char* kind = kinds[m_rng.Below(4)];
        const std::string count = std::to_string(m_rng.Range(1, 3));
        Log("F " + std::to_string(NowNs()) + " " + kind + " " + count);
        Sim({"fault", m_token, kind, "--count", count});
        ++m_faults;
        break;
    }
    }
}

// Sums the journals of every client of the round, dead ones included, so only new lines raise the
// total; Run uses it to notice hanging clients.
uint64_t Round::JournalBytes() const
{
    uint64_t total = 0;
    for (unsigned id = 1; id < m_nextId; ++id)
        total += static_cast<uint64_t>(SizeOf(m_dir + "/c" + std::to_string(id) + ".journal"));
    return total;
}

// The checker told lies: each doctored copy of the journals must make it
// fail, and the failure must name the doctored object.
void Round::SelfTest(const std::vector<std::string>& check)
{
    struct Line {
        std::string journal;
        std::vector<std::string> f;
    };
    std::vector<std::string> journals;
    for (unsigned id = 1; id < m_nextId; ++id)
        journals.push_back("c" + std::to_string(id) + ".journal");
    std::map<std::string, std::vector<Line>> lines;
    for (const std::string& j : journals)
        for (const auto& f : ReadJournal(m_dir + "/" + j))
            lines[j].push_back({j, f});
    // Each P stamp closes the interval opened by the latest U stamp before it.
    std::vector<std::pair<uint64_t, uint64_t>> unplugged;
    uint64_t pulled = 0;
    for (const auto& f : ReadJournal(m_dir + "/controller.journal")) {
        if (f[0] == "U")
            pulled = strtoull(f[1].c_str(), nullptr, 10);
        if (f[0] == "P")
            unplugged.push_back({pulled, strtoull(f[1].c_str(), nullptr, 10)});
    }
    // The last answered call on each data object and file, over all journals.
    struct Call {
        std::string journal;
        size_t answer;  // index of the A line
        uint64_t t, tEnd;
        std::string verb, cls, name;
        std::string rv;
    };
    std::map<std::string, Call> last;
    for (const auto& j : lines) {
        std::map<std::string, size_t> intents;
        for (size_t i = 0; i < j.second.size(); ++i) {
            const std::vector<std::string>& f = j.second[i].f;
            if (f[0] == "I" && f.size() >= 6) {
                intents[f[2]] = i;
                continue;
            }
            if (f[0] != "A" || f.size() < 4 || !intents.count(f[2]))
                continue;
            const std::vector<std::string>& in = j.second[intents[f[2]]].f;
            // Only data objects and files are doctored.
            if (in[4] != "data" && in[4] != "file")
                continue;
            Call c{j.first,
                   i,
                   strtoull(in[1].c_str(), nullptr, 10),
                   strtoull(f[1].c_str(), nullptr, 10),
                   in[3],
                   in[4],
                   in[5],
                   f[3]};
            auto it = last.find(in[5]);
            if (it == last.end() || it->second.t < c.t)
                last[in[5]] = c;
        }
    }
    auto clear = [&](const Call& c) {
        for (const auto& u : unplugged)
            if (u.first <= c.tEnd && c.t <= u.second)
                return false;
        return true;
    };
    struct Mutant {
        std::string what, name, journal;
        // SIZE_MAX matches no line index, so such a mutant refuses nothing and only appends its
        // lines.
        size_t line;          // the A line to refuse; SIZE_MAX: append
        std::string refusal;  // the answer put in its place
        std::vector<std::string> appended;
    };
    // A refused change can be invisible: the object may hold the same value
    // after the call as before it, or an earlier call in doubt may account for
    // the new one. Lies of that kind are told about a few objects; the
    // checker must catch at least one of them.
    const unsigned kRefusalCandidates = 4;
    std::vector<Mutant> mutants;
    for (const char* cls : {"data", "file"}) {
        const bool file = std::string(cls) == "file";
        const std::string refusal = file ? "a000001" : "30";  // SAR_FAIL, CKR_DEVICE_ERROR
        unsigned changed = 0, destroyed = 0;
        std::string owner;
        for (const auto& l : last) {
            const Call& c = l.second;
            // Only calls that were answered "0" and that are clear are taken.
            if (c.cls != cls || c.rv != "0" || !clear(c))
                continue;
            // The journal of the last such call, in name order, becomes the owner of the invented
            // creations.
            owner = c.journal;
            if (changed < kRefusalCandidates && (c.verb == "set" || c.verb == "fwrite")) {
                mutants.push_back({"a change answered OK turned into a refusal",
                                   c.name,
                                   c.journal,
                                   c.answer,
                                   refusal,
                                   {}});
                ++changed;
            } else if (destroyed < kRefusalCandidates &&
                       (c.verb == "destroy" || c.verb == "fdelete")) {
                mutants.push_back({"a destroy answered OK turned into a refusal",
                                   c.name,
                                   c.journal,
                                   c.answer,
                                   refusal,
                                   {}});
                ++destroyed;
            }
        }
        // A class without any such call gets no invented creation either.
        if (owner.empty())
            continue;
        const std::string t = std::to_string(NowNs());
        // The owner's journal name gives the client number: "c3.journal" gives "3", so the name is
        // "flt-c3-d99999" or "flt-c3-f99999", which follows the naming rule and so is owned by
        // client 3.
        const std::string name = std::string(kNamePrefix) + "c" +
                                 owner.substr(1, owner.find('.') - 1) + (file ? "-f" : "-d") +
                                 "99999";
        mutants.push_back(
            {"a creation answered OK that no call made",
             name,
             owner,
             SIZE_MAX,
             "",
             {"I " + t + " 999999 " +
                  (file ? "fcreate file " + name + " 4" : "create data " + name + " pub 0102"),
              "A " + t + " 999999 0"}});
        // After the round no call of the policy can have removed it: a key
        // pair is checked exactly then.
        if (!file) {
            // "flt-c3-d99999" loses its last dash part and becomes "flt-c3-k99999"; its A line, op
            // 999998, carries 0102 as the modulus.
            const std::string pair = name.substr(0, name.rfind('-')) + "-k99999";
            mutants.push_back(
                {"a key pair generation answered OK that no call made",
                 pair,
                 owner,
                 SIZE_MAX,
                 "",
                 {"I " + t + " 999998 keygen keys " + pair, "A " + t + " 999998 0 0102"}});
        }
    }
    // Per kind of lie: whether one was caught, and what was missed.
    std::map<std::string, std::pair<bool, std::string>> verdicts;
    for (size_t m = 0; m < mutants.size(); ++m) {
        const Mutant& mu = mutants[m];
        // Each mutant gets its own directory with copies of the controller journal and the
        // baseline, and rewritten client journals.
        const std::string dir = m_dir + "/mutant" + std::to_string(m);
        mkdir(dir.c_str(), 0700);
        for (const std::string& keep : {std::string("controller.journal"), std::string("baseline")})
            ::Run({"/bin/cp", m_dir + "/" + keep, dir + "/" + keep}, nullptr);
        for (const auto& j : lines) {
            std::ofstream out(dir + "/" + j.first);
            for (size_t i = 0; i < j.second.size(); ++i) {
                std::vector<std::string> f = j.second[i].f;
                // Field 3 of the chosen A line is the answer, so only that answer changes.
                if (j.first == mu.journal && i == mu.line)
                    f[3] = mu.refusal;
                // Lines are written back from their split fields joined by single spaces, and a
                // trailing unfinished line, which ReadJournal left out, stays left out.
                for (size_t w = 0; w < f.size(); ++w)
                    out << (w ? " " : "") << f[w];
                out << "\n";
            }
            if (j.first == mu.journal)
                for (const std::string& a : mu.appended)
                    out << a << "\n";
        }
        std::vector<std::string> argv = check;
        // Only the argument equal to the round directory is replaced; the --baseline argument
        // differs from it and keeps naming the round's own baseline.
        for (std::string& a : argv)
            if (a == m_dir)
                a = dir;
        argv.insert(argv.end(), {"--view", "self-test"});
        std::string out;
        // A mutant is caught only when the checker exits with exactly 1 and its output has a FAIL
        // and the doctored name.
        int status = ::Run(argv, &out, 120000);
        const bool named =
            out.find("FAIL") != std::string::npos && out.find(mu.name) != std::string::npos;
        std::pair<bool, std::string>& verdict = verdicts[mu.what];
        // Of the misses of a kind, only the first one's text is kept.
        if (status != 1 || !named) {
            if (verdict.second.empty())
                verdict.second = "self-test: the checker missed " + mu.what + " (" + mu.name +
                                 " in " + mu.journal + "); it said: " + out.substr(0, 2000);
        } else {
            verdict.first = true;
            printf("self-test: the checker caught %s (%s)\n", mu.what.c_str(), mu.name.c_str());
        }
    }
    for (const auto& v : verdicts)
        if (!v.second.first)
            Problem(v.second.second);
    // Finding nothing to doctor counts as a failure, so the self-test cannot pass without testing.
    if (mutants.empty())
        Problem("self-test: no call of the round to doctor");
    fflush(stdout);
}

bool Round::Run(std::string* firstFail)
{
    const uint64_t begin = m_begin = NowNs();
    printf("round %u: seed %llu\n", m_number, static_cast<unsigned long long>(m_seed));
    fflush(stdout);
    // The round's own IPC namespace: the library's shared mirrors of an
    // earlier round's token must not meet this round's token.
    if (unshare(CLONE_NEWIPC) != 0) {
        Problem(std::string("unshare(CLONE_NEWIPC): ") + strerror(errno) +
                " (run the test through tests/isolate)");
        *firstFail = m_firstFail;
        return false;
    }
    mkdir(m_dir.c_str(), 0700);
    m_socket = m_dir + "/sock";
    // Set in the controller, so every client and checker started later inherits the socket.
    setenv("TOKENSIM_SOCKET", m_socket.c_str(), 1);
    m_journal.Open(m_dir + "/controller.journal");
    Log("R " + std::to_string(begin));

    pid_t simd = Start({m_p.simd, "--socket", m_socket, "--state", m_dir + "/state"},
                       m_dir + "/tokensimd.log");
    // Waits up to 250 × 20 ms = 5 s for the simulator's socket and goes on anyway; the plug then
    // fails if it is still missing.
    for (int i = 0; i < 250 && access(m_socket.c_str(), F_OK) != 0; ++i)
        SleepMs(20);
    std::string out;
    // The first line of the plug's output is the token's serial, used by every later unplug, plug
    // and fault.
    if (Sim({"plug", "--family", "15"}, &out)) {
        m_token = out.substr(0, out.find('\n'));
        const std::string check = m_dir + "/baseline";
        std::string fail;
        // The checker runs once on the untouched token, before any client; the later checks are
        // given the same --baseline path.
        if (RunCheck({m_p.check, "--lib", m_p.lib, "--dir", m_dir, "--baseline", check}, false,
                     &fail) != 0)
            Problem("the fresh token: " + fail);
    }
    // A failed plug or a failed first check ends the round before any client starts, and the
    // simulator is stopped first.
    if (!m_firstFail.empty()) {
        kill(simd, SIGTERM);
        waitpid(simd, nullptr, 0);
        *firstFail = m_firstFail;
        return false;
    }

    // With "both", even positions get p11 and odd ones skf: four clients give p11, skf, p11, skf;
    // replacements keep their API.
    for (unsigned i = 0; i < m_o.clients; ++i)
        StartClient(m_o.api == "both" ? (i % 2 == 0 ? "p11" : "skf") : m_o.api, "");

    // Steps at random moments; the last stretch is quiet so that armed
    // faults are spent by the clients rather than by the checker.
    const uint64_t end = begin + m_o.seconds * 1000000000ULL;
    // The quiet stretch is min(2 s, a fifth of the round): 15 s gives 2 s, 5 s gives 1 s, and the
    // smallest allowed round of 3 s gives 0.6 s.
    const uint64_t quiet = end - std::min<uint64_t>(2000000000ULL, m_o.seconds * 200000000ULL);
    uint64_t lastGrowth = NowNs(), lastBytes = 0;
    while (NowNs() < end) {
        // The pause of 150 to 1100 ms is slept in slices of at most 50 ms with a reap after each,
        // so a client that ended by itself is found within one slice.
        uint64_t pause = m_rng.Range(150, 1100);
        while (pause > 0 && NowNs() < end) {
            SleepMs(std::min<uint64_t>(pause, 50));
            pause -= std::min<uint64_t>(pause, 50);
            ReapExited();
        }
        uint64_t bytes = JournalBytes();
        if (bytes != lastBytes) {
            lastBytes = bytes;
            lastGrowth = NowNs();
        } else if (NowNs() - lastGrowth > 10000000000ULL) {
            Problem("no client wrote to its journal for 10 s: the clients hang");
            lastGrowth = NowNs();
        }
        if (NowNs() < quiet)
            Step();
    }
    // A last reap before the kills, so clients that ended by themselves are reported as failures.
    // The kills below are logged with K but not counted in m_kills.
    ReapExited();
    for (const Client& c : m_clients) {
        Log("K " + std::to_string(NowNs()) + " " + std::to_string(c.id));
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
    }
    m_clients.clear();
    // Pulled and plugged again: faults still armed go with the pull.
    Replug();
    printf("round %u: %u clients started, %u killed, %u replugs, %u faults armed\n", m_number,
           m_started, m_kills, m_replugs, m_faults);
    fflush(stdout);

    const std::vector<std::string> check = {
        m_p.check, "--lib", m_p.lib, "--dir", m_dir, "--baseline", m_dir + "/baseline"};
    // The shared check runs in the round's namespace beside the library's shared memory; the fresh
    // one gets a new IPC namespace through Start.
    std::vector<std::string> shared = check, fresh = check;
    shared.insert(shared.end(), {"--view", "shared", "--probe"});
    fresh.insert(fresh.end(), {"--view", "fresh", "--probe"});
    std::string fail;
    // Both checks run even when the first fails; only the first failure is kept.
    if (RunCheck(shared, false, &fail) != 0 && m_firstFail.empty())
        m_firstFail = fail;
    fail.clear();
    if (RunCheck(fresh, true, &fail) != 0 && m_firstFail.empty())
        m_firstFail = fail;
    // Once a run is enough: on its last round.
    if (m_o.selfTest && m_firstFail.empty() &&
        (m_number == m_o.rounds || m_number == m_o.onlyRound))
        SelfTest(check);

    kill(simd, SIGTERM);
    waitpid(simd, nullptr, 0);
    printf("round %u: %s in %.1f s\n", m_number, m_firstFail.empty() ? "passed" : "FAILED",
           (NowNs() - begin) / 1e9);
    fflush(stdout);
    *firstFail = m_firstFail;
    return m_firstFail.empty();
}

// An unset or empty variable gives the fallback; text that is not a number gives 0, which
// ParseArgs then rejects for rounds and clients.
unsigned EnvUnsigned(const char* name, unsigned fallback)
{
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

// The environment is read first and the options afterwards, so an option wins, and of repeated
// options the last wins. Every option but the two switches takes a value; a missing value rejects
// the command line.
bool ParseArgs(int argc, char** argv, Options* o)
{
    o->rounds = EnvUnsigned("ZR_FAULT_ROUNDS", o->rounds);
    o->seconds = EnvUnsigned("ZR_FAULT_SECONDS", o->seconds);
    o->clients = EnvUnsigned("ZR_FAULT_CLIENTS", o->clients);
    o->onlyRound = EnvUnsigned("ZR_FAULT_ONLY_ROUND", 0);
    if (const char* s = getenv("ZR_FAULT_SEED"))
        if (*s != '\0')
            o->seed = strtoull(s, nullptr, 10);
    if (const char* w = getenv("ZR_FAULT_WORK"))
        o->work = w;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--keep-going" || k == "--self-test") {
            (k == "--keep-going" ? o->keepGoing : o->selfTest) = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (k == "--build")
            o->build = v;
        else if (k == "--api")
            o->api = v;
        else if (k == "--rounds")
            o->rounds = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 10));
        else if (k == "--seconds")
            o->seconds = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 10));
        else if (k == "--clients")
            o->clients = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 10));
        else if (k == "--seed")
            o->seed = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--only-round")
            o->onlyRound = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 10));
        else if (k == "--work")
            o->work = v;
        else
            return false;
    }
    // Fewer than 3 seconds, no rounds, no clients, an unknown API or no build directory reject the
    // command line; main then exits with 2.
    return !o->build.empty() && (o->api == "p11" || o->api == "skf" || o->api == "both") &&
           o->rounds > 0 && o->seconds >= 3 && o->clients > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Line buffering even into a pipe or file, so the controller's lines and the checkers' echoed
    // output keep their order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        fprintf(stderr,
                "usage: fault_run --build DIR [--api p11|skf|both] [--rounds N] [--seconds S] "
                "[--clients N] [--seed S] [--only-round R] [--work DIR] [--keep-going] "
                "[--self-test]\n");
        return 2;
    }
    // With SIGPIPE ignored, writing to a pipe whose reader is gone fails with EPIPE instead of
    // killing the controller.
    signal(SIGPIPE, SIG_IGN);
    Paths p;
    p.lib = o.build + "/lib/libZRBankQN.so";
    p.simd = o.build + "/bin/tokensimd";
    p.sim = o.build + "/bin/tokensim";
    p.client = SelfDir() + "/fault_client";
    p.check = SelfDir() + "/fault_check";
    // The build's lib/sim directory comes before any inherited search path, for every child
    // started later.
    std::string libPath = o.build + "/lib/sim";
    if (const char* old = getenv("LD_LIBRARY_PATH"))
        libPath += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", libPath.c_str(), 1);
    // Without --work or ZR_FAULT_WORK a new private directory is made under /tmp; a named one is
    // created when missing.
    if (o.work.empty()) {
        char tmpl[] = "/tmp/fault-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            return 2;
        }
        o.work = tmpl;
    } else {
        mkdir(o.work.c_str(), 0700);
    }
    printf(
        "fault test: seed %llu (ZR_FAULT_SEED=%llu replays the choices), %u rounds of %u s, "
        "%u %s clients, work in %s\n",
        static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.seed), o.rounds,
        o.seconds, o.clients, o.api.c_str(), o.work.c_str());
    const uint64_t begin = NowNs();
    unsigned failed = 0;
    std::string first;
    unsigned firstRound = 0;
    // Rounds skipped by --only-round are never built, but each round's seed still comes from its
    // number, so a chosen round replays unchanged.
    for (unsigned r = 1; r <= o.rounds; ++r) {
        if (o.onlyRound != 0 && r != o.onlyRound)
            continue;
        std::string fail;
        if (Round(o, p, r).Run(&fail))
            continue;
        // Only the first failing round's message is kept for the summary.
        if (failed++ == 0) {
            first = fail;
            firstRound = r;
        }
        // Without --keep-going the first failing round ends the run.
        if (!o.keepGoing)
            break;
    }
    printf("fault test: %s after %.1f s", failed == 0 ? "passed" : "FAILED",
           (NowNs() - begin) / 1e9);
    if (failed > 0)
        printf(
            " (%u failing rounds); seed %llu, first failing round %u "
            "(ZR_FAULT_SEED=%llu ZR_FAULT_ONLY_ROUND=%u); first failing check:\n  %s",
            failed, static_cast<unsigned long long>(o.seed), firstRound,
            static_cast<unsigned long long>(o.seed), firstRound, first.c_str());
    printf("\n");
    // 0 when every round run passed, 1 otherwise; a bad command line or a failed mkdtemp already
    // returned 2.
    return failed == 0 ? 0 : 1;
}
