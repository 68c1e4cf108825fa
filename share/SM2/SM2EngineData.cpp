// EC_KEY and its extra data are deprecated in OpenSSL 3 but remain the interface here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "SM2EngineData.h"

namespace sm2_engine {

// The default method and flags start as the built-in ones. SetDefaultMethod can replace them, and
// passing null there restores these two values.
Engine::Engine(int errLib, const char* newDataFunc, const void* builtin, int builtinFlags)
    : m_errLib(errLib),
      m_newDataFunc(newDataFunc),
      m_builtin(builtin),
      m_builtinFlags(builtinFlags),
      m_defaultMeth(builtin),
      m_defaultFlags(builtinFlags)
{
    // The engine is passed as argp so the static OnKeyDup and OnKeyFree callbacks can find it. A
    // negative index makes Data return null for every key.
    m_keyIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EC_KEY, 0, this, nullptr,
                                         &Engine::OnKeyDup, &Engine::OnKeyFree);
}

KeyData* Engine::Data(EC_KEY* key)
{
    if (!key || m_keyIndex < 0)
        return nullptr;
    // OpenSSL 3 has no atomic insert of key method data; the engine's lock
    // keeps two first uses of one key from making two.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // m_lock is held across both the lookup and the insert, so a second caller finds the data the
    // first one stored.
    KeyData* data = static_cast<KeyData*>(EC_KEY_get_ex_data(key, m_keyIndex));
    if (data)
        return data;
    data = NewData();
    // If attaching fails, the new data is freed here, since no key owns it yet.
    if (data && !EC_KEY_set_ex_data(key, m_keyIndex, data)) {
        FreeData(data);
        data = nullptr;
    }
    if (!data)
        SM2_ENGINE_ERROR(m_errLib, m_newDataFunc, ERR_R_MALLOC_FAILURE);
    return data;
}

const void* Engine::Method(EC_KEY* key)
{
    KeyData* data = Data(key);
    return data ? data->meth : nullptr;
}

void Engine::SetDefaultMethod(const void* meth, int flags)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Only data made after this call picks up the new default. Keys that already have data keep
    // their method.
    m_defaultMeth = meth ? meth : m_builtin;
    m_defaultFlags = meth ? flags : m_builtinFlags;
}

int Engine::SetMethod(EC_KEY* key, const void* meth)
{
    KeyData* data = Data(key);
    if (!data)
        return 0;
    // The flags recorded when the data was made are left unchanged.
    data->meth = meth ? meth : m_builtin;
    return 1;
}

int Engine::NewExIndex(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                       CRYPTO_EX_free* freeFunc)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Indexes are positions in this vector, counting from 0, and are separate from the EC_KEY's
    // own ex-data indexes. newFunc runs only for data made after the index is registered.
    m_exIndexes.push_back(ExIndex{argl, argp, newFunc, dupFunc, freeFunc});
    return static_cast<int>(m_exIndexes.size() - 1);
}

int Engine::SetExData(EC_KEY* key, int idx, void* arg)
{
    KeyData* data = Data(key);
    return data ? CRYPTO_set_ex_data(&data->ex_data, idx, arg) : 0;
}

void* Engine::GetExData(EC_KEY* key, int idx)
{
    KeyData* data = Data(key);
    return data ? CRYPTO_get_ex_data(&data->ex_data, idx) : nullptr;
}

// Called with m_lock held.
KeyData* Engine::NewData()
{
    // Zeroed memory keeps init at 0, engine null and the ex_data stack empty until the first
    // store.
    KeyData* data = static_cast<KeyData*>(OPENSSL_zalloc(sizeof(KeyData)));
    if (!data)
        return nullptr;
    data->meth = m_defaultMeth;
    data->flags = m_defaultFlags;
    // Each registered newFunc is called in index order, with a null parent and its own index.
    for (size_t i = 0; i < m_exIndexes.size(); ++i)
        if (m_exIndexes[i].newFunc)
            m_exIndexes[i].newFunc(data, nullptr, &data->ex_data, static_cast<int>(i),
                                   m_exIndexes[i].argl, m_exIndexes[i].argp);
    return data;
}

// Called with m_lock held.
void Engine::FreeData(KeyData* data)
{
    // Each freeFunc receives the value stored at its index, which is null if nothing was set
    // there.
    for (size_t i = 0; i < m_exIndexes.size(); ++i)
        if (m_exIndexes[i].freeFunc)
            m_exIndexes[i].freeFunc(data, CRYPTO_get_ex_data(&data->ex_data, static_cast<int>(i)),
                                    &data->ex_data, static_cast<int>(i), m_exIndexes[i].argl,
                                    m_exIndexes[i].argp);
    sk_void_free(data->ex_data.sk);
    OPENSSL_clear_free(data, sizeof(KeyData));
}

// A copied key starts with fresh data of the default method.
int Engine::OnKeyDup(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** fromData, int, long, void* argp)
{
    // A source key with no data needs nothing made, and returning 1 lets the copy go on.
    if (!fromData || !*fromData)
        return 1;
    Engine* engine = static_cast<Engine*>(argp);
    std::lock_guard<std::recursive_mutex> lock(engine->m_lock);
    *fromData = engine->NewData();
    return *fromData != nullptr;
}

void Engine::OnKeyFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void* argp)
{
    // ptr is null for keys that never had data made.
    if (!ptr)
        return;
    Engine* engine = static_cast<Engine*>(argp);
    std::lock_guard<std::recursive_mutex> lock(engine->m_lock);
    engine->FreeData(static_cast<KeyData*>(ptr));
}

// ERR_new starts an error record. ERR_set_debug stores the file, line and function text, and
// ERR_set_error sets the library and reason.
void RaiseError(int lib, const char* func, int reason, const char* file, int line)
{
    ERR_new();
    ERR_set_debug(file, line, func);
    ERR_set_error(lib, reason, nullptr);
}

}  // namespace sm2_engine
