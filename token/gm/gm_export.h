// The forms of the exported SKF functions: thin shells over the bodies of
// gm_imp.h. The shell traces the export and names a failure in the log (SKF
// codes are not PKCS#11 results, so they print as unknown there).
#pragma once

#include "message_logger.h"
#include "p11_names.h"
#include "zr_export.h"
#include "zr_skf_functions.h"
#include "zr_skf_types.h"

// No exception leaves the library: an allocation that failed (or anything
// else a body throws) answers SAR_MEMORYERR, with the result line.
inline ULONG SkfCaught(const char* name) noexcept
{
    try {
        ZR_LOG_ERR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(SAR_MEMORYERR),
                   GetCKRName(SAR_MEMORYERR));
    } catch (...) {
    }
    return SAR_MEMORYERR;
}

#define SKF_FAILED(name, rv)                                                            \
    do {                                                                                \
        ULONG skf_rv_ = (rv);                                                           \
        if (skf_rv_ != SAR_OK)                                                          \
            ZR_LOG_ERR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(skf_rv_), \
                       GetCKRName(skf_rv_));                                            \
    } while (0)

// The shells take the function's name alone: its parameters and arguments
// come from its row (zr_skf_functions.h), which also declares the export.

// Entry and exit lines, the body, and the result line of a failure.
#define SKF_SHELL_ROW(name, params, args) \
    ZR_EXPORT ULONG SKF_##name params     \
    try {                                 \
        ZR_TRACE("SKF_" #name);           \
        ULONG rv = _SKF_##name args;      \
        SKF_FAILED("SKF_" #name, rv);     \
        return rv;                        \
    } catch (...) {                       \
        return SkfCaught("SKF_" #name);   \
    }
#define SKF_SHELL(name) ZR_SKF_ROW(name, SKF_SHELL_ROW)

// Entry and exit lines and the body only.
#define SKF_TRACED_ROW(name, params, args) \
    ZR_EXPORT ULONG SKF_##name params      \
    try {                                  \
        ZR_TRACE("SKF_" #name);            \
        return _SKF_##name args;           \
    } catch (...) {                        \
        return SkfCaught("SKF_" #name);    \
    }
#define SKF_TRACED(name) ZR_SKF_ROW(name, SKF_TRACED_ROW)

// The arguments of a function that does not look at them.
template <class... A>
inline void SkfUnused(const A&...)
{
}

// A function the library does not offer; its arguments are not looked at.
#define SKF_NOT_SUPPORTED_ROW(name, params, args) \
    ZR_EXPORT ULONG SKF_##name params             \
    try {                                         \
        ZR_TRACE("SKF_" #name);                   \
        SkfUnused args;                           \
        return SAR_NOTSUPPORTYETERR;              \
    } catch (...) {                               \
        return SkfCaught("SKF_" #name);           \
    }
#define SKF_NOT_SUPPORTED(name) ZR_SKF_ROW(name, SKF_NOT_SUPPORTED_ROW)
