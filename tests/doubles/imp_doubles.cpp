#include "imp_doubles.h"

#include "message_logger.h"
#include "p11_imp.h"

#include <map>

namespace zr_test {

namespace {

std::map<std::string, CK_RV>& Results()
{
    static std::map<std::string, CK_RV> results;
    return results;
}

std::map<std::string, std::function<void(const std::vector<uintptr_t>&)>>& Actions()
{
    static std::map<std::string, std::function<void(const std::vector<uintptr_t>&)>> actions;
    return actions;
}

}  // namespace

std::vector<ImpCall>& ImpCalls()
{
    static std::vector<ImpCall> calls;
    return calls;
}

void SetImpResult(const std::string& body, CK_RV rv) { Results()[body] = rv; }

void SetImpAction(const std::string& body,
                  std::function<void(const std::vector<uintptr_t>&)> action)
{
    Actions()[body] = std::move(action);
}

void ResetImpDoubles()
{
    ImpCalls().clear();
    Results().clear();
    Actions().clear();
}

}  // namespace zr_test

namespace {

// Records the call, writes a marker line (so tests see what was logged before
// and after the body), runs the programmed action and answers the programmed result.
template <class... A>
CK_RV Body(const char* name, A... args)
{
    zr_test::ImpCall call{name, {zr_test::ArgWord(args)...}};
    zr_test::ImpCalls().push_back(call);
    ZR_LOG("body %s", name);
    auto action = zr_test::Actions().find(name);
    if (action != zr_test::Actions().end() && action->second)
        action->second(call.args);
    auto result = zr_test::Results().find(name);
    return result == zr_test::Results().end() ? CKR_OK : result->second;
}

CK_RV RecordGenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len,
                           bool* tokenAsked)
{
    *tokenAsked = false;
    return Body("GenerateRandomOnToken", session, data, len, tokenAsked);
}

bool Initialised() { return true; }

// Each body's entry takes its parameters from the table's type and records
// under the body's own name ("_C_Login").
#define RECORDING_ENTRY(name) [](auto... args) { return Body("_" #name, args...); },
const P11BodyTable kRecordingBodies{P11_BODIES(RECORDING_ENTRY) RecordGenerateRandom, Initialised};
#undef RECORDING_ENTRY

}  // namespace

const P11BodyTable& zr_test::RecordingBodies() { return kRecordingBodies; }
