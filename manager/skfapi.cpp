/*
 * Opens the token library at run time and fills the table of entry points declared by
 * ZR_SKF_FUNCTIONS, looking each row up as "SKF_" plus its name. load opens the library first,
 * then binds every row, then reports on standard error each missing name that kUsedNames lists.
 * missingNames walks the same table for null entries, and missingUsedNames keeps only those that
 * are also in kUsedNames.
 */
#include "skfapi.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

// The functions the manager itself calls; a library without one of them is
// reported, since every use of it would fail.
const char* const kUsedNames[] = {
    "SKF_WaitForDevEvent",   "SKF_CancelWaitForDevEvent",
    "SKF_EnumDev",           "SKF_ConnectDev",
    "SKF_DisConnectDev",     "SKF_GetDevInfo",
    "SKF_SetLabel",          "SKF_EnumApplication",
    "SKF_OpenApplication",   "SKF_GetPINInfo",
    "SKF_VerifyPIN",         "SKF_ChangePIN",
    "SKF_EnumContainer",     "SKF_OpenContainer",
    "SKF_GetContainerType",  "SKF_DeleteContainer",
    "SKF_ExportCertificate", "SKF_ExportPublicKey",
};

}  // namespace

void* SkfApi::openLibrary(const char* path) { return dlopen(path, RTLD_NOW); }

void* SkfApi::resolve(void* handle, const char* name) { return dlsym(handle, name); }

int SkfApi::load(const char* path)
{
    void* handle = openLibrary(path);
    if (!handle) {
        const char* error = dlerror();
        fprintf(stderr, "%s\n", error ? error : path);
        // Both dlerror calls clear the loader's pending error, so later calls start from none.
        dlerror();
        lib = nullptr;
        return -1;
    }
    dlerror();
    lib = handle;
// Every entry is assigned, so a name the library lacks leaves the entry null rather than keeping
// an earlier value.
#define ZR_SKF_BIND(name, params, args) \
    SKF_##name = reinterpret_cast<PFN_SKF_##name>(resolve(handle, "SKF_" #name));
    ZR_SKF_FUNCTIONS(ZR_SKF_BIND)
#undef ZR_SKF_BIND
    for (const std::string& name : missingUsedNames())
        fprintf(stderr, "ukeymgr: %s does not export %s\n", path, name.c_str());
    return 0;
}

std::vector<std::string> SkfApi::missingNames() const
{
    std::vector<std::string> missing;
#define ZR_SKF_MISSING(name, params, args) \
    if (!SKF_##name)                       \
        missing.push_back("SKF_" #name);
    ZR_SKF_FUNCTIONS(ZR_SKF_MISSING)
#undef ZR_SKF_MISSING
    return missing;
}

std::vector<std::string> SkfApi::missingUsedNames() const
{
    std::vector<std::string> used;
    // The result keeps the table's order, not the order of kUsedNames.
    for (const std::string& name : missingNames())
        for (const char* u : kUsedNames)
            if (name == u)
                used.push_back(name);
    return used;
}
