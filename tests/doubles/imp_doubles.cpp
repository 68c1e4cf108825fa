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

}  // namespace

CK_RV _C_Initialize(CK_VOID_PTR a) { return Body(__func__, a); }
CK_RV _C_Finalize(CK_VOID_PTR a) { return Body(__func__, a); }
CK_RV _C_GetInfo(CK_INFO_PTR a) { return Body(__func__, a); }
CK_RV _C_GetSlotList(CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_GetSlotInfo(CK_SLOT_ID a, CK_SLOT_INFO_PTR b) { return Body(__func__, a, b); }
CK_RV _C_GetTokenInfo(CK_SLOT_ID a, CK_TOKEN_INFO_PTR b) { return Body(__func__, a, b); }
CK_RV _C_WaitForSlotEvent(CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_GetMechanismList(CK_SLOT_ID a, CK_MECHANISM_TYPE_PTR b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_GetMechanismInfo(CK_SLOT_ID a, CK_MECHANISM_TYPE b, CK_MECHANISM_INFO_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_InitToken(CK_SLOT_ID a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d)
{
    return Body(__func__, a, b, c, d);
}
CK_RV _C_InitPIN(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return Body(__func__, a, b, c); }
CK_RV _C_SetPIN(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_OpenSession(CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_CloseSession(CK_SESSION_HANDLE a) { return Body(__func__, a); }
CK_RV _C_CloseAllSessions(CK_SLOT_ID a) { return Body(__func__, a); }
CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE a, CK_SESSION_INFO_PTR b) { return Body(__func__, a, b); }
CK_RV _C_Login(CK_SESSION_HANDLE a, CK_USER_TYPE b, CK_BYTE_PTR c, CK_ULONG d)
{
    return Body(__func__, a, b, c, d);
}
CK_RV _C_Logout(CK_SESSION_HANDLE a) { return Body(__func__, a); }
CK_RV _C_CreateObject(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE_PTR d)
{
    return Body(__func__, a, b, c, d);
}
CK_RV _C_CopyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                    CK_OBJECT_HANDLE_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_DestroyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) { return Body(__func__, a, b); }
CK_RV _C_GetObjectSize(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d)
{
    return Body(__func__, a, b, c, d);
}
CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d)
{
    return Body(__func__, a, b, c, d);
}
CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_FindObjects(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d)
{
    return Body(__func__, a, b, c, d);
}
CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE a) { return Body(__func__, a); }
CK_RV _C_EncryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_Encrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d,
                       CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_EncryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_DecryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_Decrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d,
                       CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_DecryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_DigestInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b) { return Body(__func__, a, b); }
CK_RV _C_Digest(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_DigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_DigestFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_SignInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_Sign(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_SignUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_SignFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_SignRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_VerifyInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_Verify(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_VerifyFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c)
{
    return Body(__func__, a, b, c);
}
CK_RV _C_VerifyRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d,
                       CK_ULONG_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_GenerateKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                     CK_OBJECT_HANDLE_PTR e)
{
    return Body(__func__, a, b, c, d, e);
}
CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                         CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g,
                         CK_OBJECT_HANDLE_PTR h)
{
    return Body(__func__, a, b, c, d, e, f, g, h);
}
CK_RV _C_WrapKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_OBJECT_HANDLE d,
                 CK_BYTE_PTR e, CK_ULONG_PTR f)
{
    return Body(__func__, a, b, c, d, e, f);
}
CK_RV _C_UnwrapKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_BYTE_PTR d,
                   CK_ULONG e, CK_ATTRIBUTE_PTR f, CK_ULONG g, CK_OBJECT_HANDLE_PTR h)
{
    return Body(__func__, a, b, c, d, e, f, g, h);
}
CK_RV GenerateRandomOnToken(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, bool* d)
{
    *d = false;
    return Body(__func__, a, b, c, d);
}
