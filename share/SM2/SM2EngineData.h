// Per-key data of the SM2 signature and key-exchange engines, private to them.
//
// Each engine keeps its data in the EC_KEY's extra data under an index of its
// own, so OpenSSL's own ECDSA and ECDH code never sees it. The engines' extra
// data ("ex data") is a class of their own too, with its own indexes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>

namespace sm2_engine {

struct KeyData {
    int init;          // stays 0
    ENGINE* engine;    // always null
    int flags;         // the method's flags when the data was made
    const void* meth;  // the engine's method table in use
    CRYPTO_EX_DATA ex_data;
};
static_assert(sizeof(KeyData) == 48, "per-key engine data is 48 bytes");

class Engine {
public:
    Engine(int errLib, const char* newDataFunc, const void* builtin, int builtinFlags);

    // The key's data, made with the default method on first use; null when
    // it cannot be made.
    KeyData* Data(EC_KEY* key);
    // The method table of the key; null when its data cannot be made.
    const void* Method(EC_KEY* key);
    // A null method stands for the built-in one.
    void SetDefaultMethod(const void* meth, int flags);
    int SetMethod(EC_KEY* key, const void* meth);

    int NewExIndex(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                   CRYPTO_EX_free* freeFunc);
    int SetExData(EC_KEY* key, int idx, void* arg);
    void* GetExData(EC_KEY* key, int idx);

private:
    struct ExIndex {
        long argl;
        void* argp;
        CRYPTO_EX_new* newFunc;
        CRYPTO_EX_dup* dupFunc;
        CRYPTO_EX_free* freeFunc;
    };

    KeyData* NewData();
    void FreeData(KeyData* data);
    static int OnKeyDup(CRYPTO_EX_DATA* to, const CRYPTO_EX_DATA* from, void** fromData, int idx,
                        long argl, void* argp);
    static void OnKeyFree(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                          void* argp);

    const int m_errLib;
    const char* const m_newDataFunc;
    const void* const m_builtin;
    const int m_builtinFlags;
    std::recursive_mutex m_lock;
    int m_keyIndex;
    const void* m_defaultMeth;
    int m_defaultFlags;
    std::vector<ExIndex> m_exIndexes;
};

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
typedef std::unique_ptr<BIGNUM, BnFree> BnPtr;
typedef std::unique_ptr<EC_POINT, PointFree> PointPtr;
typedef std::unique_ptr<BN_CTX, CtxFree> CtxPtr;

// Queues an error of lib with the engine function's name as its function text
// (OpenSSL 3 has no function codes any more).
void RaiseError(int lib, const char* func, int reason, const char* file, int line);

}  // namespace sm2_engine

#define SM2_ENGINE_ERROR(lib, func, reason) \
    sm2_engine::RaiseError((lib), (func), (reason), OPENSSL_FILE, OPENSSL_LINE)
