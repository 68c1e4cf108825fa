// Certificates of a container: the exchange certificate (entry 3) and the
// signature certificate (entry 6).
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "obj.h"
#include "obj_container.h"
#include "slot.h"
#include "zr_pkcs11_vendor.h"

namespace {

// Every keySpec other than AT_SIGNATURE maps to the exchange entry, so callers check keySpec
// first.
RSAObjIndexInCtn CertEntry(ULONG keySpec)
{
    return keySpec == AT_SIGNATURE ? RSA_SIGN_CERT_INCTN : RSA_EXCH_CERT_INCTN;
}

// Any nonzero BOOL selects the signature pair.
ULONG KeySpecOf(BOOL bSignFlag) { return bSignFlag ? AT_SIGNATURE : AT_KEYEXCHANGE; }

// Whether the bytes are exactly one DER certificate.
bool IsCertificate(const BYTE* der, ULONG len)
{
    const unsigned char* p = der;
    // d2i_X509 advances p past the bytes it parsed. For example, an 800-byte certificate followed
    // by 4 stray bytes, with len 804, leaves p at der+800, so the check fails.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(len));
    const bool whole = cert != nullptr && p == der + len;
    // X509_free accepts the NULL left by a failed parse.
    X509_free(cert);
    return whole;
}

// The new certificate is stored and filed into the container first; only
// then does the one it replaces go, so that a failure keeps the old one.
bool SKF_ReplaceCertObject(CSlot* slot, CP11Obj_Container* container, ULONG keySpec, BYTE* pbCert,
                           ULONG ulCertLen)
{
    // The key usage is checked here too, so the helper refuses a bad one even without its callers'
    // checks.
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)
        return false;
    const std::string name = container->GetContainerName();
    // The old handle is read before the new object is created, so the replaced certificate can
    // still be found afterwards.
    const CK_OBJECT_HANDLE old = container->GetCtnObjID(CertEntry(keySpec));

    // The container name and the key usage as a digit, NUL counted.
    std::string id = name + std::to_string(keySpec);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // The CKA_ID length counts the NUL that std::string keeps after its last character.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_VALUE, pbCert, ulCertLen},
        {CKA_ID, &id[0], static_cast<CK_ULONG>(id.size() + 1)},
        {CKA_CONTAINER_NAME, const_cast<char*>(name.c_str()),
         static_cast<CK_ULONG>(name.size() + 1)},
    };
    CK_OBJECT_HANDLE created = 0;
    // 7 is the element count of tmpl, so it must change with the template. A zero handle counts as
    // failure.
    if (slot->CreateObject(tmpl, 7, &created, nullptr) != CKR_OK || created == 0)
        return false;
    // The old certificate goes only if it exists, differs from the new one and is still found. A
    // failed destroy is only logged: the new certificate is in place and the write reports
    // success.
    if (old != 0 && old != created && slot->FindObject(old) &&
        slot->DestroyObject(old, nullptr) != CKR_OK)
        ZR_LOG_ERR("Can not destroy the old certificate.");
    return true;
}

}  // namespace

ULONG SKF_WriteCert(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulCertLen, BYTE* pbCert)
{
    ZR_TRACE("SKF_WriteCert");
    ZR_LOG("ulKeySpec = is 0x%0x", static_cast<unsigned>(ulKeySpec));
    ZR_LOG("the pCert = 0x%0x", static_cast<unsigned>(ulCertLen));
    if (pbCert)
        ZR_LOG_HEX("the pCert is:", pbCert, ulCertLen);
    if (!hContainer || (ulKeySpec != AT_KEYEXCHANGE && ulKeySpec != AT_SIGNATURE) || !pbCert)
        return SAR_INVALIDPARAMERR;
    // Whatever is imported must be a certificate: it replaces one.
    if (ulCertLen == 0 || !IsCertificate(pbCert, ulCertLen))
        return SAR_INDATAERR;
    // Every argument check, including the DER parse, runs before the container is opened, so
    // malformed input never reaches the token.
    SkfPackedCall call;
    ULONG rv = SKF_CheckContainer(hContainer);
    if (rv == SAR_OK)
        rv = call.Open(hContainer);
    if (rv != SAR_OK)
        return rv;
    // Unlike container creation, no PIN prompt is offered here; a logged-out user is simply
    // refused.
    if (!call.slot->IsUserLoggedIn())
        return SAR_USER_NOT_LOGGED_IN;
    rv = static_cast<ULONG>(call.slot->CheckUpdate());
    if (rv != CKR_OK)
        return rv;
    CP11Obj_Container* container = nullptr;
    rv = SKF_ContainerOf(call.slot, call.object, &container);
    if (rv != SAR_OK)
        return rv;
    // The helper answers only true or false, so every failure inside it becomes SAR_FAIL.
    return SKF_ReplaceCertObject(call.slot, container, ulKeySpec, pbCert, ulCertLen) ? SAR_OK
                                                                                     : SAR_FAIL;
}

ULONG SKF_ReadCert(HCONTAINER hContainer, ULONG ulKeySpec, ULONG* pulCertLen, BYTE* pbCert)
{
    ZR_TRACE("SKF_ReadCert");
    if (!hContainer || (ulKeySpec != AT_KEYEXCHANGE && ulKeySpec != AT_SIGNATURE) || !pulCertLen)
        return SAR_INVALIDPARAMERR;
    SkfPackedCall call;
    CP11Obj_Container* container = nullptr;
    ULONG rv = call.OpenContainer(hContainer, &container);
    if (rv != SAR_OK)
        return rv;
    // Each key pair has its own certificate: the other pair's is never
    // shown in its place.
    const CK_OBJECT_HANDLE handle = container->GetCtnObjID(CertEntry(ulKeySpec));
    // An empty certificate entry gives SAR_OBJERR, while a handle whose object is gone gives
    // SAR_INVALIDHANDLEERR.
    if (handle == 0)
        return SAR_OBJERR;
    CP11ObjBase* cert = call.slot->FindObject(handle);
    if (!cert)
        return SAR_INVALIDHANDLEERR;
    const CP11ObjAttr* value = cert->FindAttr(CKA_VALUE);
    if (!value || !value->Value())
        return SAR_FILEERR;
    const ULONG len = static_cast<ULONG>(value->Length());
    // A NULL buffer is a size query and succeeds with the length only.
    if (!pbCert) {
        *pulCertLen = len;
        return SAR_OK;
    }
    // A short room learns the size it needs, as every SKF size answer gives it.
    if (*pulCertLen < len) {
        *pulCertLen = len;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbCert, value->Value(), len);
    *pulCertLen = len;
    return SAR_OK;
}

ZR_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                      ULONG ulCertLen)
try {
    ZR_TRACE("SKF_ImportCertificate");
    CCallBound skfCall;
    // A NULL handle is checked here so it gets SAR_INVALIDHANDLEERR, not the SAR_INVALIDPARAMERR
    // that SKF_WriteCert would give.
    if (!hContainer)
        return SAR_INVALIDHANDLEERR;
    if (!pbCert)
        return SAR_INVALIDPARAMERR;
    return SkfAnswer(__func__, SKF_WriteCert(hContainer, KeySpecOf(bSignFlag), ulCertLen, pbCert));
} catch (...) {
    // Any exception is turned into SkfCaught's answer instead of leaving the exported function.
    return SkfCaught(__func__);
}

ZR_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                      ULONG* pulCertLen)
try {
    ZR_TRACE("SKF_ExportCertificate");
    CCallBound skfCall;
    // Checked here for the same reason as in import: SKF_ReadCert would answer
    // SAR_INVALIDPARAMERR.
    if (!hContainer)
        return SAR_INVALIDHANDLEERR;
    return SkfAnswer(__func__, SKF_ReadCert(hContainer, KeySpecOf(bSignFlag), pulCertLen, pbCert));
} catch (...) {
    return SkfCaught(__func__);
}
