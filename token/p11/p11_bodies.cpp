// The table of bodies the export layer calls through (p11_imp.h).
#include "p11_imp.h"
#include "p11_init_state.h"

#include <atomic>

namespace {

// Constant-initialised, so it is in place before any constructor runs.
#define P11_ENGINE_ENTRY(name) _##name,
constexpr P11BodyTable kEngineBodies{P11_BODIES(P11_ENGINE_ENTRY) GenerateRandomOnToken,
                                     IsCryptokiInitialized};
#undef P11_ENGINE_ENTRY

std::atomic<const P11BodyTable*> g_bodies{&kEngineBodies};

}  // namespace

// Acquire, with the release below: a table set by another thread is seen whole.
const P11BodyTable& P11Bodies() { return *g_bodies.load(std::memory_order_acquire); }

void SetP11Bodies(const P11BodyTable* table)
{
    g_bodies.store(table ? table : &kEngineBodies, std::memory_order_release);
}
