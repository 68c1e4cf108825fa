// A short PKCS#11 client process, as small applications are: it loads the
// module named on its command line with dlopen, initialises it, lists the
// slots with a token, reads the first token's information (every token's
// with -a), finalises and exits. The benchmark of whole client processes
// runs it against each module.
//
//   p11_client MODULE [-v] [-a]
//
// Status 0 when every call succeeded and a token was listed, else 1 with the
// failing step on standard error. With -v it prints how long each step took.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

typedef std::chrono::steady_clock Clock;

bool g_verbose = false;
bool g_all = false;
Clock::time_point g_last;

void Step(const char* name)
{
    const Clock::time_point now = Clock::now();
    if (g_verbose)
        printf("%-16s %8.3f ms\n", name,
               std::chrono::duration<double, std::milli>(now - g_last).count());
    g_last = now;
}

void Check(const char* step, CK_RV rv)
{
    if (rv != CKR_OK) {
        fprintf(stderr, "p11_client: %s 0x%08lX\n", step, static_cast<unsigned long>(rv));
        exit(1);
    }
    Step(step);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            g_verbose = true;
        } else if (strcmp(argv[i], "-a") == 0) {
            g_all = true;
        } else {
            argc = 0;
            break;
        }
    }
    if (argc < 2) {
        fprintf(stderr, "usage: p11_client MODULE [-v] [-a]\n");
        return 2;
    }
    g_last = Clock::now();
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "p11_client: %s\n", dlerror());
        return 1;
    }
    Step("dlopen");
    CK_C_GetFunctionList getList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!getList) {
        fprintf(stderr, "p11_client: no C_GetFunctionList in %s\n", argv[1]);
        return 1;
    }
    CK_FUNCTION_LIST* p11 = nullptr;
    Check("C_GetFunctionList", getList(&p11));
    Check("C_Initialize", p11->C_Initialize(nullptr));
    CK_SLOT_ID slots[32];
    CK_ULONG count = sizeof slots / sizeof slots[0];
    Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots, &count));
    if (count == 0) {
        fprintf(stderr, "p11_client: no token\n");
        return 1;
    }
    CK_TOKEN_INFO info;
    Check("C_GetTokenInfo", p11->C_GetTokenInfo(slots[0], &info));
    // Every other token too: one the module does not recognise (our slots
    // beyond the tenth have no store) is read as far as the module goes.
    for (CK_ULONG i = 1; g_all && i < count; ++i) {
        const CK_RV rv = p11->C_GetTokenInfo(slots[i], &info);
        Check("C_GetTokenInfo", rv == CKR_TOKEN_NOT_RECOGNIZED ? CKR_OK : rv);
    }
    Check("C_Finalize", p11->C_Finalize(nullptr));
    if (g_verbose)
        fflush(stdout);
    // Leaves as applications do: exit runs the module's teardown.
    return 0;
}
