// A host program whose own exit handler still calls the library after the
// library's static objects are gone, as an OpenSSL engine's cleanup does: the
// late calls, from a thread that called it before and from one that never
// did, must find the library finalised, not crash.
//   exit_client LIBRARY      exit status 0 when they did
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

namespace {

CK_FUNCTION_LIST_PTR lib = nullptr;

void LateCalls()
{
    CK_ULONG count = 0;
    // A thread that never called the library before, too.
    CK_RV fresh = CKR_OK;
    std::thread([&fresh] {
        CK_ULONG n = 0;
        fresh = lib->C_GetSlotList(CK_FALSE, nullptr, &n);
    }).join();
    const CK_RV rv[] = {lib->C_CloseAllSessions(0), lib->C_GetSlotList(CK_FALSE, nullptr, &count),
                        lib->C_Finalize(nullptr), fresh};
    bool ok = true;
    for (CK_RV r : rv)
        ok = ok && r == CKR_CRYPTOKI_NOT_INITIALIZED;
    printf("after exit: %lx %lx %lx %lx\n", rv[0], rv[1], rv[2], rv[3]);
    fflush(stdout);
    _exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // Registered before the library is loaded, so it runs after the
    // library's own exit work.
    atexit(LateCalls);
    void* handle = dlopen(argv[1], RTLD_NOW);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_ULONG count = 0;
    if (!getList || getList(&lib) != CKR_OK || lib->C_Initialize(nullptr) != CKR_OK ||
        lib->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) {
        fprintf(stderr, "the library did not start\n");
        return 2;
    }
    printf("before exit: %lu slots\n", count);
    return 0;
}
