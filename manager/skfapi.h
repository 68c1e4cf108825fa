// The key manager's binding of the token library: the library is opened at
// run time and its SKF functions are reached through one table of pointers.
#pragma once

#include <string>
#include <vector>

#include "skf_functions.h"

// Where the library is installed; no search path is used.
inline constexpr char kSkfLibraryPath[] = ZR_INSTALL_ROOT "/lib/libZRBankQN.so.1.0.0";

// What a call-through answers when its entry is empty.
inline constexpr ULONG kSkfNotBound = 0xFFFFFFFF;

class SkfApi {
public:
#define ZR_SKF_TYPE(name, params, args) typedef ULONG(*PFN_SKF_##name) params;
    ZR_SKF_FUNCTIONS(ZR_SKF_TYPE)
#undef ZR_SKF_TYPE

    SkfApi() = default;
    SkfApi(const SkfApi&) = delete;
    SkfApi& operator=(const SkfApi&) = delete;

    // 0 when the library was opened (whatever names it exports), -1 when it
    // cannot be opened: the loader's message then goes to standard error.
    int load(const char* path);
    // The two steps of load. Binding is immediate (RTLD_NOW): a library whose
    // own dependencies are missing is refused here, not later in a call.
    static void* openLibrary(const char* path);
    static void* resolve(void* handle, const char* name);

    // The names of the table that the library does not export.
    std::vector<std::string> missingNames() const;
    // Of those, the names the manager calls; load reports each on standard error.
    std::vector<std::string> missingUsedNames() const;

    // Call-throughs: the entry with the caller's arguments, or kSkfNotBound
    // when the library does not export the name.
#define ZR_SKF_CALL(name, params, args) \
    ULONG name params const { return SKF_##name ? SKF_##name args : kSkfNotBound; }
    ZR_SKF_FUNCTIONS(ZR_SKF_CALL)
#undef ZR_SKF_CALL

    void* lib = nullptr;
#define ZR_SKF_ENTRY(name, params, args) PFN_SKF_##name SKF_##name = nullptr;
    ZR_SKF_FUNCTIONS(ZR_SKF_ENTRY)
#undef ZR_SKF_ENTRY
};
