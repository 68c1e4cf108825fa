// The forms of the exported SKF functions: thin shells over the bodies of
// gm_imp.h. The shell traces the export and names a failure in the log by
// its SKF name.
#pragma once

#include "gm_frame.h"
#include "message_logger.h"
#include "p11_names.h"
#include "process_mutex.h"
#include "ui.h"
#include "zr_export.h"
#include "zr_skf_functions.h"
#include "zr_skf_types.h"

// No exception leaves the library: an allocation that failed (or anything
// else a body throws) answers SAR_MEMORYERR, with the result line.
inline ULONG SkfCaught(const char* name) noexcept
{
    try {
        ZR_LOG_ERR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(SAR_MEMORYERR),
                   GetSKFResultName(SAR_MEMORYERR));
    } catch (...) {
    }
    return SAR_MEMORYERR;
}

#define SKF_FAILED(name, rv)                                                            \
    do {                                                                                \
        ULONG skf_rv_ = (rv);                                                           \
        if (skf_rv_ != SAR_OK)                                                          \
            ZR_LOG_ERR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(skf_rv_), \
                       GetSKFResultName(skf_rv_));                                      \
    } while (0)

// An export answers SKF codes only. An engine result (a CK_RV) that reaches an
// export is turned into its SKF code here, once for every export, and the
// engine's result is named in the log; SKF codes pass unchanged.
inline ULONG SkfCodeOf(ULONG rv) noexcept
{
    if (rv == SAR_OK || (rv & 0xFFFFFF00UL) == 0x0A000000UL)
        return rv;
    struct Row {
        CK_RV engine;
        ULONG skf;
    };
    static const Row kRows[] = {
        {CKR_CANCEL, SAR_USER_CANCEL},
        {kPromptLoginCanceled, SAR_USER_CANCEL},  // the PIN dialog's cancel
        {CKR_HOST_MEMORY, SAR_MEMORYERR},
        {CKR_ARGUMENTS_BAD, SAR_INVALIDPARAMERR},
        {CKR_KEY_SIZE_RANGE, SAR_INVALIDPARAMERR},
        {CKR_DATA_INVALID, SAR_INDATAERR},
        {CKR_DATA_LEN_RANGE, SAR_INDATALENERR},
        {CKR_DEVICE_REMOVED, SAR_DEVICE_REMOVED},
        {CKR_TOKEN_NOT_PRESENT, SAR_DEVICE_REMOVED},
        {CKR_TOKEN_NOT_RECOGNIZED, SAR_DEVICE_REMOVED},
        {CKR_SESSION_HANDLE_INVALID, SAR_INVALIDHANDLEERR},
        {CKR_OBJECT_HANDLE_INVALID, SAR_INVALIDHANDLEERR},
        {CKR_KEY_HANDLE_INVALID, SAR_INVALIDHANDLEERR},
        {CKR_MECHANISM_INVALID, SAR_NOTSUPPORTYETERR},
        {CKR_FUNCTION_NOT_SUPPORTED, SAR_NOTSUPPORTYETERR},
        {CKR_CANT_LOCK, SAR_UNKNOWNERR},
        {CKR_CRYPTOKI_NOT_INITIALIZED, SAR_NOTINITIALIZEERR},
        {CKR_PIN_INCORRECT, SAR_PIN_INCORRECT},
        {CKR_PIN_INVALID, SAR_PIN_INVALID},
        {CKR_PIN_LEN_RANGE, SAR_PIN_LEN_RANGE},
        {CKR_PIN_LOCKED, SAR_PIN_LOCKED},
        {CKR_USER_NOT_LOGGED_IN, SAR_USER_NOT_LOGGED_IN},
        {CKR_USER_ALREADY_LOGGED_IN, SAR_USER_ALREADY_LOGGED_IN},
        {CKR_DEVICE_MEMORY, SAR_NO_ROOM},
        {CKR_BUFFER_TOO_SMALL, SAR_BUFFER_TOO_SMALL},
    };
    for (const Row& r : kRows)
        if (r.engine == rv)
            return r.skf;
    return SAR_FAIL;  // the engine, the store or the device failed
}

inline ULONG SkfAnswer(const char* name, ULONG rv) noexcept
{
    const ULONG skf = SkfCodeOf(rv);
    if (skf != rv) {
        try {
            ZR_LOG_ERR("%s() engine result 0x%08X [%s] answered as 0x%08X", name,
                       static_cast<unsigned>(rv), GetCKRName(rv), static_cast<unsigned>(skf));
        } catch (...) {
        }
    }
    return skf;
}

// The answer of an export with the logging shell: the SKF code, and the
// result line when it is a failure.
#define SKF_RETURN(name, rv)                               \
    do {                                                   \
        const ULONG skf_answer_ = SkfAnswer((name), (rv)); \
        SKF_FAILED((name), skf_answer_);                   \
        return skf_answer_;                                \
    } while (0)

// The shells take the function's name alone: its parameters and arguments
// come from its row (zr_skf_functions.h), which also declares the export.
// Each marks one call: its waits for other processes share one bound
// (CCallBound).

// Entry and exit lines, the body, and the result line of a failure.
#define SKF_SHELL_ROW(name, params, args)           \
    ZR_EXPORT ULONG SKF_##name params               \
    try {                                           \
        ZR_TRACE("SKF_" #name);                     \
        CCallBound skfCall;                         \
        SKF_RETURN("SKF_" #name, _SKF_##name args); \
    } catch (...) {                                 \
        return SkfCaught("SKF_" #name);             \
    }
#define SKF_SHELL(name) ZR_SKF_ROW(name, SKF_SHELL_ROW)

// Entry and exit lines and the body only.
#define SKF_TRACED_ROW(name, params, args)                \
    ZR_EXPORT ULONG SKF_##name params                     \
    try {                                                 \
        ZR_TRACE("SKF_" #name);                           \
        CCallBound skfCall;                               \
        return SkfAnswer("SKF_" #name, _SKF_##name args); \
    } catch (...) {                                       \
        return SkfCaught("SKF_" #name);                   \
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
