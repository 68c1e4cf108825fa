#include "product_profile.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "message_logger.h"
#include "runtime_dir.h"
#include "thread_mutex.h"
#include "zr_build_settings.h"

namespace {

const ProductProfile kProductProfile = {
    "ZR215E6397-C644-2D6B-BF5C-E8E84636BCF8",
    sizeof(ProductProfile),
    0x0100,
    {},
    "ZR53ED607B-8110-4FFE-CF7D-A9B43A2C3E5A",
    "ZRC49D38C8-CA9E-4992-549B-3AF5CBB8417C_CORVANE",
    "Halverdon Carvellon5300 CSP v1.0 for NRQ",
    "Carvellon5300_CSP11_NRQ.dll",
    {},
    1,
    "Halverdon PKCS#11 Library.",
    "Corvane Technologies Co., Ltd.",
    "Corvane Technologies Co., Ltd.",
    "Halverdon USB Key",
    "Oxtan7101",
    6,
    16,
    6,
    16,
    {},
    1,
    {zr_settings::kOemId[0], zr_settings::kOemId[1], zr_settings::kOemId[2],
     zr_settings::kOemId[3]},
    "Software\\Halverdon\\Carvellon5300",
    "lang\\hvcsp",
    "lang\\hvcertd",
    "lang\\hvmgr",
    "hvcfg.ini",
};

// The user's secret, read once per user and runtime directory: the keys of
// the user's objects follow from it, and nobody else can read it. Never
// destroyed: the library's own teardown at exit still names its objects after
// the static objects of this file are gone. Its lock is held across a fork,
// so that a child never inherits a reading half done.
struct SecretCache {
    ForkSafeMutex guard;
    uid_t uid = static_cast<uid_t>(-1);
    std::string xdg, secret;
};

SecretCache& TheSecretCache()
{
    static StaticStore<SecretCache> store;
    static SecretCache& cache = *store.Make();
    return cache;
}
// Made at load, so that no fork copies a first making on another thread half
// done (the child would wait for it for good).
[[maybe_unused]] const bool g_secretCacheMade = (TheSecretCache(), true);

}  // namespace

const ProductProfile& GetProductProfile() { return kProductProfile; }

std::string IpcNamePrefix()
{
    const ProductProfile& profile = GetProductProfile();
    const std::string base(profile.ipcNamePrefix,
                           strnlen(profile.ipcNamePrefix, sizeof profile.ipcNamePrefix));
    SecretCache& cache = TheSecretCache();
    const char* xdgEnv = getenv("XDG_RUNTIME_DIR");
    const std::string xdg = xdgEnv ? xdgEnv : "";
    std::string secret;
    {
        std::lock_guard<ForkSafeMutex> hold(cache.guard);
        if (cache.secret.empty() || cache.uid != geteuid() || cache.xdg != xdg) {
            cache.secret = UserIpcSecret();
            cache.uid = geteuid();
            cache.xdg = xdg;
        }
        secret = cache.secret;
    }
    if (secret.empty()) {
        // No private directory: names by user id still keep users apart, but
        // another user can compute them.
        ZR_LOG_ERR("object names of user %lu fall back to the user id",
                   static_cast<unsigned long>(geteuid()));
        secret = std::to_string(geteuid());
    }
    // No '_': the shared segment finds its base name at the first one.
    return base + "-" + secret;
}

std::string IpcObjectName(const std::string& suffix) { return IpcNamePrefix() + suffix; }
