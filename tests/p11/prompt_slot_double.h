// A slot for the prompt client's tests: answers the logins from values the
// test sets and records what the client asked of it. PromptSlotScope makes
// the client find it by its id while the scope lasts.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui.h"

namespace zr_test {

class CPromptSlotDouble : public CPromptSlot {
public:
    // LoginToToken answers these in turn (CKR_FUNCTION_NOT_SUPPORTED when none
    // is left; CKR_OK for CKU_USER logs the user in) and records each user
    // type and PIN; CheckUpdate answers checkUpdateResult.
    std::vector<CK_RV> loginResults;
    std::vector<std::pair<CK_USER_TYPE, std::string>> logins;
    bool userLoggedIn = false;
    CK_RV checkUpdateResult = CKR_OK;
    int checkUpdates = 0;
    CTokenBase* token = nullptr;  // GetToken, not owned
    // Run at each login, before it answers: a test's next step that must
    // come after the answer was read.
    std::function<void()> onLogin;

    CK_RV LoginToToken(CK_USER_TYPE userType, CK_CHAR* pin, CK_ULONG pinLength) override
    {
        logins.push_back({userType, std::string(reinterpret_cast<const char*>(pin), pinLength)});
        if (onLogin)
            onLogin();
        if (loginResults.empty())
            return CKR_FUNCTION_NOT_SUPPORTED;
        CK_RV rv = loginResults.front();
        loginResults.erase(loginResults.begin());
        if (rv == CKR_OK && userType == CKU_USER)
            userLoggedIn = true;
        return rv;
    }
    CK_RV CheckUpdate() override
    {
        ++checkUpdates;
        return checkUpdateResult;
    }
    CTokenBase* GetToken() override { return token; }
};

// While it lasts, the prompt client finds the double by that id and no other
// slot; the engine's slots again after it.
class PromptSlotScope {
public:
    PromptSlotScope(CK_SLOT_ID slotId, CPromptSlotDouble* slot)
    {
        Slots()[slotId] = slot;
        SetPromptSlotLookup(Find);
    }
    ~PromptSlotScope()
    {
        SetPromptSlotLookup(nullptr);
        Slots().clear();
    }
    PromptSlotScope(const PromptSlotScope&) = delete;
    PromptSlotScope& operator=(const PromptSlotScope&) = delete;

private:
    static std::map<CK_SLOT_ID, CPromptSlotDouble*>& Slots()
    {
        static std::map<CK_SLOT_ID, CPromptSlotDouble*> slots;
        return slots;
    }
    static CPromptSlot* Find(CK_SLOT_ID slotId)
    {
        auto it = Slots().find(slotId);
        return it == Slots().end() ? nullptr : it->second;
    }
};

}  // namespace zr_test
