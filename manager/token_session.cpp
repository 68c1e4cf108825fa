/*
 * Keeps one process-wide TokenSession: a binding table published once, plus the handles of one
 * connected device, its open application and its open container. Each operation fetches the table
 * through api() and answers kNoLibrary while none is loaded. Otherwise it calls through with the
 * handle it needs, so the container calls depend on openApplication and a connection having run
 * first. Connecting keeps the new session before it closes a replaced one. attach reconnects only
 * when the device changed, went away or was never connected.
 */
#include "token_session.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "langtext.h"

namespace {

// Room for a commonName: 63 bytes and the NUL.
constexpr size_t kCommonNameSize = 64;

LPSTR text(const char* s) { return const_cast<LPSTR>(s); }

}  // namespace

TokenSession& TokenSession::instance()
{
    // A function-local static, constructed once even under concurrent first calls.
    static TokenSession session;
    return session;
}

int TokenSession::loadLibrary()
{
    // One table per process: a later window finds the library bound already.
    if (api())
        return 0;
    // The unique_ptr frees the table when load fails, which leaves m_api null.
    std::unique_ptr<SkfApi> table(new SkfApi);
    if (table->load(kSkfLibraryPath) != 0)
        return -1;
    // Filled completely before it is published; it lives until the process ends.
    m_api.store(table.release(), std::memory_order_release);
    return 0;
}

ULONG TokenSession::waitForDevEvent(char* name, ULONG* length, ULONG* event)
{
    const SkfApi* skf = api();
    return skf ? skf->WaitForDevEvent(name, length, event) : kNoLibrary;
}

ULONG TokenSession::cancelWaitForDevEvent()
{
    const SkfApi* skf = api();
    return skf ? skf->CancelWaitForDevEvent() : kNoLibrary;
}

void TokenSession::im_Disconnect(DEVHANDLE old)
{
    const SkfApi* skf = api();
    // Nothing is closed when old is null or is the handle now in use, so a library that hands back
    // the same handle keeps the live session.
    if (skf && old && old != hDev)
        skf->DisConnectDev(old);
}

ULONG TokenSession::connectDev(const char* name)
{
    const SkfApi* skf = api();
    if (!skf)
        return kNoLibrary;
    if (!name)
        return SAR_INVALIDPARAMERR;
    const DEVHANDLE old = hDev;
    // Cleared before the call, so an application or container opened through the old connection is
    // never used on the new one.
    hDev = nullptr;
    hApplication = nullptr;
    hContainer = nullptr;
    const ULONG rv = skf->ConnectDev(text(name), &hDev);
    // On failure device becomes empty, and the old connection is still closed below.
    device = rv == SAR_OK ? name : "";
    // The new session first: the slot keeps a session, and with it its login.
    im_Disconnect(old);
    return rv;
}

ULONG TokenSession::connectByName(const char* name, DEVINFO* info)
{
    const SkfApi* skf = api();
    if (!skf)
        return kNoLibrary;
    if (!name || !*name)
        return SAR_INVALIDPARAMERR;
    ULONG size = 0;
    // Neither listing answer is checked. A size of 0 gives a buffer of two NULs, the loop ends at
    // once, and the call answers SAR_INVALIDPARAMERR.
    skf->EnumDev(TRUE, nullptr, &size);
    // Room for a closing NUL even when the list comes back short or unterminated.
    std::vector<char> list(size + 2, '\0');
    skf->EnumDev(TRUE, list.data(), &size);
    for (const char* p = list.data(); p < list.data() + list.size() && *p; p += strlen(p) + 1) {
        // The whole name: "HV SLOT 1" must not stand for "HV SLOT 10".
        if (strcmp(p, name) != 0)
            continue;
        const DEVHANDLE old = hDev;
        DEVHANDLE fresh = nullptr;
        ULONG rv = skf->ConnectDev(text(name), &fresh);
        // A failed connection leaves hDev, device and the gone flag as they were.
        if (rv != SAR_OK)
            return rv;
        hDev = fresh;
        device = name;
        m_gone.store(false, std::memory_order_relaxed);
        // When the library answers with the same handle, the open application and container are
        // kept.
        if (old && old != fresh) {
            // The application and container were opened through the old session.
            hApplication = nullptr;
            hContainer = nullptr;
            im_Disconnect(old);
        }
        // The connection stands even when reading the information fails.
        return skf->GetDevInfo(hDev, info);
    }
    return SAR_INVALIDPARAMERR;
}

ULONG TokenSession::attach(const std::string& name, const std::string& app)
{
    // The exchange clears the gone flag as it reads it, so one markGone forces one reconnect.
    if (m_gone.exchange(false, std::memory_order_relaxed) || device != name || !hDev) {
        DEVINFO info{};
        const ULONG rv = connectByName(name.c_str(), &info);
        if (rv != SAR_OK)
            return rv;
    }
    // A reconnect that gets the same handle keeps hApplication, so no application is opened again.
    return hApplication ? SAR_OK : openApplication(app.c_str());
}

ULONG TokenSession::probeDevice(const char* name, DEVINFO* info, std::vector<char>* apps)
{
    const SkfApi* skf = api();
    if (!skf)
        return kNoLibrary;
    if (!name || !*name)
        return SAR_INVALIDPARAMERR;
    apps->clear();
    DEVHANDLE probe = nullptr;
    ULONG rv = skf->ConnectDev(text(name), &probe);
    if (rv != SAR_OK)
        return rv;
    skf->GetDevInfo(probe, info);
    ULONG size = 0;
    rv = skf->EnumApplication(probe, nullptr, &size);
    // A size of 0 or 1 leaves apps empty and answers SAR_OK. The two spare NULs end the list even
    // when it comes back unterminated.
    if (rv == SAR_OK && size > 1) {
        apps->assign(size + 2, '\0');
        rv = skf->EnumApplication(probe, apps->data(), &size);
    }
    skf->DisConnectDev(probe);
    return rv;
}

void TokenSession::disconnect()
{
    const SkfApi* skf = api();
    if (skf && hDev)
        skf->DisConnectDev(hDev);
    device.clear();
    hDev = nullptr;
    hApplication = nullptr;
    hContainer = nullptr;
}

ULONG TokenSession::setLabel(const char* label)
{
    const SkfApi* skf = api();
    if (!skf)
        return kNoLibrary;
    if (!label)
        return SAR_INVALIDPARAMERR;
    return skf->SetLabel(hDev, text(label));
}

ULONG TokenSession::getDevInfo(DEVINFO* info)
{
    const SkfApi* skf = api();
    return skf ? skf->GetDevInfo(hDev, info) : kNoLibrary;
}

ULONG TokenSession::enumApplication(char* names, ULONG* size)
{
    const SkfApi* skf = api();
    return skf ? skf->EnumApplication(hDev, names, size) : kNoLibrary;
}

ULONG TokenSession::openApplication(const char* name)
{
    const SkfApi* skf = api();
    return skf ? skf->OpenApplication(hDev, text(name), &hApplication) : kNoLibrary;
}

ULONG TokenSession::getPINInfo(ULONG type, ULONG* maxRetries, ULONG* remaining, BOOL* defaultPin)
{
    const SkfApi* skf = api();
    return skf ? skf->GetPINInfo(hApplication, type, maxRetries, remaining, defaultPin)
               : kNoLibrary;
}

ULONG TokenSession::verifyPIN(ULONG type, const char* pin, ULONG* retries)
{
    const SkfApi* skf = api();
    return skf ? skf->VerifyPIN(hApplication, type, text(pin), retries) : kNoLibrary;
}

ULONG TokenSession::changePIN(ULONG type, const char* oldPin, const char* newPin, ULONG* retries)
{
    const SkfApi* skf = api();
    return skf ? skf->ChangePIN(hApplication, type, text(oldPin), text(newPin), retries)
               : kNoLibrary;
}

ULONG TokenSession::enumContainer(char* names, ULONG* size)
{
    const SkfApi* skf = api();
    return skf ? skf->EnumContainer(hApplication, names, size) : kNoLibrary;
}

ULONG TokenSession::openContainer(const char* name)
{
    const SkfApi* skf = api();
    return skf ? skf->OpenContainer(hApplication, text(name), &hContainer) : kNoLibrary;
}

ULONG TokenSession::getContainerType(uint8_t* type)
{
    const SkfApi* skf = api();
    if (!skf)
        return kNoLibrary;
    ULONG value = 0;
    // type is written even when the call fails, and it is 0 when the library left value untouched.
    const ULONG rv = skf->GetContainerType(hContainer, &value);
    *type = static_cast<uint8_t>(value);
    return rv;
}

ULONG TokenSession::deleteContainer(const char* name)
{
    const SkfApi* skf = api();
    return skf ? skf->DeleteContainer(hApplication, text(name)) : kNoLibrary;
}

ULONG TokenSession::exportCertificate(BOOL sign, BYTE* buffer, ULONG* length)
{
    const SkfApi* skf = api();
    return skf ? skf->ExportCertificate(hContainer, sign, buffer, length) : kNoLibrary;
}

ULONG TokenSession::exportPublicKey(BOOL sign, BYTE* buffer, ULONG* length)
{
    const SkfApi* skf = api();
    return skf ? skf->ExportPublicKey(hContainer, sign, buffer, length) : kNoLibrary;
}

bool TokenSession::readCertificate(bool sign, std::vector<BYTE>* der)
{
    ULONG length = 0;
    if (exportCertificate(sign, nullptr, &length) != SAR_OK || length == 0)
        return false;
    // The buffer is one byte more than announced, so an answer that fills the whole buffer counts
    // as failure. Example: 800 is announced and the buffer holds 801; a second answer of 801
    // returns false.
    der->assign(static_cast<size_t>(length) + 1, 0);
    if (exportCertificate(sign, der->data(), &length) != SAR_OK || length >= der->size())
        return false;
    der->resize(length);
    return true;
}

int TokenSession::certificateDisplayName(uint8_t sign, char* text)
{
    std::vector<BYTE> der;
    if (!readCertificate(sign != 0, &der))
        return -1;
    return displayName(der, text);
}

int TokenSession::displayName(const std::vector<BYTE>& der, char* text)
{
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert)
        return -1;
    char subject[kCommonNameSize] = {};
    char issuer[kCommonNameSize] = {};
    certCommonName(X509_get_subject_name(cert), subject);
    certCommonName(X509_get_issuer_name(cert), issuer);
    X509_free(cert);
    // Two common names of at most 63 bytes each plus the space make 127 bytes, which fit
    // kDisplayNameSize 128 with the NUL. A missing name stays empty because the buffers start
    // zeroed.
    snprintf(text, kDisplayNameSize, "%s %s", subject, issuer);
    return 0;
}

int certCommonName(X509_NAME* name, char* text)
{
    const int count = X509_NAME_entry_count(name);
    // The loop goes on after a match, so the last commonName wins. With none, text is left
    // untouched and the answer is still 1.
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!entry)
            return 0;
        ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        if (!object || !data)
            return 0;
        if (OBJ_obj2nid(object) != NID_commonName)
            continue;
        // Every string type as UTF-8: a BMPString's bytes hold zeros.
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, data);
        if (len < 0)
            return 0;
        // The converted bytes are kept only up to the first zero within len.
        const std::string value(
            reinterpret_cast<const char*>(utf8),
            strnlen(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len)));
        OPENSSL_free(utf8);
        const std::string kept = cutUtf8(value, kCommonNameSize - 1);
        // The copy of kept.size() + 1 bytes fits the 64-byte text only while kept has at most 63
        // bytes, the limit given to cutUtf8.
        memcpy(text, kept.c_str(), kept.size() + 1);
    }
    return 1;
}

bool changeRefused(ULONG rv)
{
    switch (rv) {
    case SAR_PIN_INCORRECT:
    case SAR_PIN_LOCKED:
    case SAR_PIN_INVALID:
    case SAR_PIN_LEN_RANGE:
    case SAR_USER_CANCEL:
    case SAR_INVALIDPARAMERR:
    case SAR_INVALIDHANDLEERR:
    case SAR_NOTSUPPORTYETERR:
    // kNoLibrary equals kSkfNotBound, so an entry the library does not export also counts as
    // refused.
    case kNoLibrary:
        return true;
    default:
        return false;
    }
}
