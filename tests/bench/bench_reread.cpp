// What another world's change costs a long-lived program, in exchanges with
// the token (events, not time), beside what a new process's first read of the
// same token costs, for each token family. Worlds are processes with runtime
// directories of their own (another user, or another session of the same
// one): they share the token and nothing else. A writer fills the public
// object file with data objects; a long-lived reader lists them; the writer
// changes one object's value; the reader's next listing is counted (the
// re-read), then a new process's start, session and listing (the first read).
// The ratio re-read / first read is the goal (at most 1.00). Beside it, the
// next listing of a long-lived process of the writer's own world (which
// shares its mirrors). An exchange is one command to the token and its
// answer. Run it isolated:
//   tests/isolate --keep . -- build/tests/bench/bench_reread
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench_start.h"
#include "ratio_reporter.h"
#include "sim_harness.h"

namespace {

const int kMostObjects = 60;  // the public entry table's size

// The stand-in libusb-0.1's count of this process's exchanges.
unsigned long Exchanges()
{
    typedef unsigned long (*Count)(void);
    static Count count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "usb_sim_exchange_count"));
    return count ? count() : 0;
}

// One world's process: it loads the built library in its own runtime
// directory and runs commands sent line by line, answering one line each.
class World {
public:
    explicit World(const std::string& runDir)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(in[1]);
            close(out[0]);
            setenv("XDG_RUNTIME_DIR", runDir.c_str(), 1);
            Serve(in[0], out[1]);
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = fdopen(out[0], "r");
    }
    ~World()
    {
        if (m_pid <= 0)
            return;
        close(m_to);
        if (m_from)
            fclose(m_from);
        waitpid(m_pid, nullptr, 0);
    }

    // The answer's words; empty when the process is gone.
    std::vector<std::string> Ask(const std::string& command)
    {
        std::vector<std::string> words;
        const std::string line = command + "\n";
        char answer[256];
        if (m_pid <= 0 || write(m_to, line.data(), line.size()) != ssize_t(line.size()) ||
            !fgets(answer, sizeof answer, m_from))
            return words;
        std::istringstream split(answer);
        for (std::string w; split >> w;)
            words.push_back(w);
        return words;
    }

private:
    // Commands: start (library, slot and a read/write session), fill
    // (public data objects up to the entry table's size), change (one
    // object's value), list (every object). Each answers its result and
    // the exchanges it cost; start counts from the process's beginning.
    static void Serve(int in, int out)
    {
        FILE* commands = fdopen(in, "r");
        CK_FUNCTION_LIST* p11 = nullptr;
        CK_SESSION_HANDLE session = 0;
        const unsigned long born = Exchanges();
        char line[128];
        while (commands && fgets(line, sizeof line, commands)) {
            const std::string cmd(line, strcspn(line, "\n"));
            const unsigned long before = cmd == "start" ? born : Exchanges();
            CK_RV rv = CKR_OK;
            unsigned long result = 0;
            if (cmd == "start") {
                rv = Start(&p11, &session);
            } else if (cmd == "fill") {
                for (int i = 0; rv == CKR_OK && ListAll(p11, session, &result) == CKR_OK &&
                                result < kMostObjects;
                     ++i)
                    rv = Create(p11, session, i);
            } else if (cmd == "change") {
                rv = ChangeOne(p11, session);
            } else if (cmd == "list") {
                rv = ListAll(p11, session, &result);
            }
            char answer[96];
            snprintf(answer, sizeof answer, "%lx %lu %lu\n", static_cast<unsigned long>(rv),
                     result, Exchanges() - before);
            if (write(out, answer, strlen(answer)) < 0)
                break;
        }
        if (p11)
            p11->C_Finalize(nullptr);
    }

    static CK_RV Start(CK_FUNCTION_LIST** p11, CK_SESSION_HANDLE* session)
    {
        void* lib = dlopen((devsim::BuildDir() + "/lib/libZRBankQN.so").c_str(), RTLD_NOW);
        CK_C_GetFunctionList getList =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        CK_RV rv = getList ? getList(p11) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = (*p11)->C_Initialize(nullptr);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 0;
        // The token may take a moment to be bound to its slot.
        for (int i = 0; rv == CKR_OK && count == 0 && i < 500; ++i) {
            count = 1;
            rv = (*p11)->C_GetSlotList(CK_TRUE, &slot, &count);
            if (rv == CKR_OK && count == 0)
                usleep(20000);
        }
        if (rv == CKR_OK && count == 0)
            rv = CKR_TOKEN_NOT_PRESENT;
        if (rv == CKR_OK)
            rv = (*p11)->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                       session);
        return rv;
    }

    static CK_RV Create(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, int i)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[24], value[40];
        snprintf(label, sizeof label, "obj-%d", i);
        snprintf(value, sizeof value, "value of object %d", i);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, label, strlen(label)},
                            {CKA_VALUE, value, strlen(value)}};
        CK_OBJECT_HANDLE h = 0;
        return p11->C_CreateObject(session, t, sizeof t / sizeof t[0], &h);
    }

    static CK_RV ChangeOne(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
    {
        char label[] = "obj-7";
        CK_ATTRIBUTE find = {CKA_LABEL, label, sizeof label - 1};
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        CK_RV rv = p11->C_FindObjectsInit(session, &find, 1);
        if (rv == CKR_OK)
            rv = p11->C_FindObjects(session, &h, 1, &n);
        p11->C_FindObjectsFinal(session);
        if (rv == CKR_OK && n == 0)
            rv = CKR_OBJECT_HANDLE_INVALID;
        char value[] = "changed by another world";
        CK_ATTRIBUTE set = {CKA_VALUE, value, sizeof value - 1};
        return rv == CKR_OK ? p11->C_SetAttributeValue(session, h, &set, 1) : rv;
    }

    static CK_RV ListAll(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, unsigned long* count)
    {
        *count = 0;
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        CK_RV rv = p11->C_FindObjectsInit(session, nullptr, 0);
        while (rv == CKR_OK && (rv = p11->C_FindObjects(session, found, 16, &n)) == CKR_OK && n)
            *count += n;
        p11->C_FindObjectsFinal(session);
        return rv;
    }

    pid_t m_pid = -1;
    int m_to = -1;
    FILE* m_from = nullptr;
};

std::string RunDir()
{
    char tmpl[] = "/tmp/bench-world-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

// "0 RESULT EXCHANGES" from a world: the exchanges, -1 on failure.
long Cost(const std::vector<std::string>& answer, unsigned long* result = nullptr)
{
    if (answer.size() != 3 || answer[0] != "0")
        return -1;
    if (result)
        *result = std::stoul(answer[1]);
    return std::stol(answer[2]);
}

struct Measured {
    unsigned long objects = 0;
    long reread = -1;
    long sameWorld = -1;
    long first = -1;
};
Measured g_measured[2];

void ReRead(benchmark::State& state, const char* family, Measured* m)
{
    for (auto _ : state) {
        devsim::Daemon sim;
        if (!sim.Up() || sim.Plug(family).empty()) {
            state.SkipWithError("the simulator did not start");
            return;
        }
        const std::string writers = RunDir();
        World writer(writers), sibling(writers), reader(RunDir());
        if (Cost(writer.Ask("start")) < 0 || Cost(writer.Ask("fill")) < 0 ||
            Cost(sibling.Ask("start")) < 0 || Cost(sibling.Ask("list")) < 0 ||
            Cost(reader.Ask("start")) < 0 || Cost(reader.Ask("list"), &m->objects) < 0 ||
            Cost(writer.Ask("change")) < 0) {
            state.SkipWithError("a world failed before the change was read");
            return;
        }
        m->reread = Cost(reader.Ask("list"));
        m->sameWorld = Cost(sibling.Ask("list"));
        World fresh(RunDir());
        m->first = Cost(fresh.Ask("start"));
        const long firstList = Cost(fresh.Ask("list"));
        if (m->reread < 0 || m->sameWorld < 0 || m->first < 0 || firstList < 0) {
            state.SkipWithError("a world failed after the change");
            return;
        }
        m->first += firstList;
        state.counters["objects"] = static_cast<double>(m->objects);
        state.counters["reread_exchanges"] = static_cast<double>(m->reread);
        state.counters["same_world_exchanges"] = static_cast<double>(m->sameWorld);
        state.counters["first_read_exchanges"] = static_cast<double>(m->first);
    }
}
BENCHMARK_CAPTURE(ReRead, family15, "15", &g_measured[0])->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReRead, family35, "35", &g_measured[1])->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // A use of libusb-0.1 keeps the stand-in among the program's own
    // libraries, where the worlds' count of exchanges is found.
    void (*volatile keepUsb)(void) = usb_init;
    (void)keepUsb;
    if (!devsim::kOnStandIn) {
        fprintf(stderr, "the stand-in libusb-0.1 is not loaded\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* families[2] = {"15", "35"};
    for (int i = 0; i < 2; ++i) {
        const Measured& m = g_measured[i];
        if (m.reread < 0 || m.first <= 0)
            continue;
        printf("family %s, %lu objects: re-read after one change %ld exchanges, a new process's "
               "first read %ld; the writer's own world after its change %ld\n",
               families[i], m.objects, m.reread, m.first, m.sameWorld);
        char what[96];
        snprintf(what, sizeof what, "re-read after one change / first read, family %s,",
                 families[i]);
        bench::PrintGoal(what, static_cast<double>(m.reread) / m.first, 1.0);
    }
    return 0;
}
