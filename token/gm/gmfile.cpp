// Files of the application: token data objects named by CKA_APPLICATION,
// with their content in CKA_VALUE and the rights given at creation.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "obj.h"
#include "p11_session.h"
#include "slot.h"
#include "zr_pkcs11_vendor.h"

namespace {

const size_t kMaxFileName = 32;
const CK_ULONG kMaxListedFiles = 128;
// A handle of no open session (one a pull closed too) is a handle error.
const SkfRoad kFileRoad = {SAR_INVALIDHANDLEERR, SAR_DEVICE_REMOVED, false, 0};

CK_OBJECT_CLASS g_dataClass = CKO_DATA;
CK_BBOOL g_true = CK_TRUE;

// Starts, runs and always ends one search of the session; *count objects
// of at most max found. SAR_FAIL when the search cannot start or run.
ULONG Search(CP11Session* session, CK_ATTRIBUTE* tmpl, CK_ULONG n, CK_OBJECT_HANDLE* found,
             CK_ULONG max, CK_ULONG* count)
{
    *count = 0;
    if (session->FindObjectsInit(tmpl, n) != CKR_OK) {
        ZR_LOG_ERR("FindObjInit error");
        return SAR_FAIL;
    }
    CK_RV rv = session->FindObjects(found, max, count);
    session->FindObjectsFinal();
    if (rv != CKR_OK) {
        ZR_LOG_ERR("FindObj error");
        *count = 0;
        return SAR_FAIL;
    }
    return SAR_OK;
}

// The data object of that file name: SAR_FILE_NOT_EXIST when there is none.
ULONG FindFile(CP11Session* session, const char* name, CK_OBJECT_HANDLE* handle)
{
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &g_dataClass, sizeof g_dataClass},
        {CKA_TOKEN, &g_true, sizeof g_true},
        {CKA_APPLICATION, const_cast<char*>(name), static_cast<CK_ULONG>(strlen(name))},
    };
    CK_ULONG count = 0;
    ULONG rv = Search(session, tmpl, 3, handle, 1, &count);
    if (rv != SAR_OK)
        return rv;
    return count == 0 ? SAR_FILE_NOT_EXIST : SAR_OK;
}

// One attribute's value, its length asked first.
CK_RV ReadAttr(CP11Session* session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type,
               std::vector<CK_BYTE>* value)
{
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    CK_RV rv = session->GetAttributeValue(h, &attr, 1);
    if (rv != CKR_OK)
        return rv;
    value->assign(attr.ulValueLen, 0);
    attr.pValue = value->data();
    return session->GetAttributeValue(h, &attr, 1);
}

// A stored number, little-endian, of at most 8 bytes.
uint64_t NumberOf(const std::vector<CK_BYTE>& value)
{
    uint64_t n = 0;
    memcpy(&n, value.data(), std::min<size_t>(value.size(), sizeof n));
    return n;
}

// What the engine answered a change of the token, as an SKF code: the
// token gone (the change may or may not have reached it) apart from a change
// refused, which is not on the token.
ULONG ChangeAnswer(CK_RV rv, ULONG refused)
{
    switch (rv) {
    case CKR_OK:
        return SAR_OK;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
        return SAR_DEVICE_REMOVED;
    default:
        return refused;
    }
}

ULONG NameCheck(const char* name)
{
    const size_t len = SKF_BoundedLen(name, kMaxFileName);
    return len == 0 || len > kMaxFileName ? SAR_NAMELENERR : SAR_OK;
}

// How a function takes the road to its file: the name's length checked
// first, the slot's objects refreshed before the search.
enum FileRoad : unsigned { kAsIs = 0, kNameChecked = 1, kRefreshed = 2 };

// The road of the functions on one named file: the session's slot locked
// and the file found.
ULONG OpenFile(HAPPLICATION hApplication, const char* name, unsigned road, SkfSessionCall* call,
               CK_OBJECT_HANDLE* found)
{
    if ((road & kNameChecked) && NameCheck(name) != SAR_OK)
        return SAR_NAMELENERR;
    ULONG rv = call->Open(hApplication, kFileRoad);
    if (rv != SAR_OK)
        return rv;
    // A view the token did not give names no file (SAR_FAIL, as a search
    // that cannot run).
    if ((road & kRefreshed) && call->slot->CheckUpdate() != CKR_OK)
        return SAR_FAIL;
    return FindFile(call->session, name, found);
}

}  // namespace

ULONG _SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                      ULONG ulReadRights, ULONG ulWriteRights)
{
    if (!hApplication || !szFileName)
        return SAR_INVALIDPARAMERR;
    if (ulFileSize == 0 || NameCheck(szFileName) != SAR_OK)
        return SAR_NAMELENERR;
    SkfSessionCall call;
    CK_OBJECT_HANDLE found = 0;
    ULONG rv = OpenFile(hApplication, szFileName, kAsIs, &call, &found);
    if (rv == SAR_OK) {
        std::vector<CK_BYTE> name;
        if (ReadAttr(call.session, found, CKA_APPLICATION, &name) != CKR_OK || name.empty())
            return SAR_FILEERR;
        if (name.size() == strlen(szFileName) && memcmp(name.data(), szFileName, name.size()) == 0)
            return SAR_FILE_ALREADY_EXIST;
    } else if (rv != SAR_FILE_NOT_EXIST) {
        return rv;
    }
    // No block of the token holds more: refused before the content is made.
    if (ulFileSize > OBJBLOCK_MAX_SIZE) {
        ZR_LOG_ERR("CreateObject err [%08X]", static_cast<unsigned>(CKR_DEVICE_MEMORY));
        return SAR_FAIL;
    }
    CK_ULONG size = ulFileSize;
    uint32_t size32 = ulFileSize;
    uint32_t readRights = ulReadRights;
    uint32_t writeRights = ulWriteRights;
    std::vector<CK_BYTE> zeros(size, 0);
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &g_dataClass, sizeof g_dataClass},
        {CKA_TOKEN, &g_true, sizeof g_true},
        {CKA_APPLICATION, szFileName, static_cast<CK_ULONG>(strlen(szFileName))},
        {CKA_VALUE_LEN, &size32, sizeof size32},
        {CKA_VALUE, zeros.data(), size},
        {CKA_FILE_READ_RIGHTS, &readRights, sizeof readRights},
        {CKA_FILE_WRITE_RIGHTS, &writeRights, sizeof writeRights},
    };
    CK_OBJECT_HANDLE created = 0;
    CK_RV crv = call.slot->CreateObject(tmpl, 7, &created, call.session);
    if (crv != CKR_OK)
        ZR_LOG_ERR("CreateObject err [%08X]", static_cast<unsigned>(crv));
    return ChangeAnswer(crv, SAR_FAIL);
}

ULONG _SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    if (!hApplication || !szFileName)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    CK_OBJECT_HANDLE found = 0;
    ULONG rv = OpenFile(hApplication, szFileName, kAsIs, &call, &found);
    if (rv != SAR_OK)
        return rv;
    return ChangeAnswer(call.slot->DestroyObject(found, call.session), SAR_FAIL);
}

ULONG _SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    if (!hApplication || !pulSize)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hApplication, kFileRoad);
    if (rv != SAR_OK)
        return rv;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &g_dataClass, sizeof g_dataClass},
        {CKA_TOKEN, &g_true, sizeof g_true},
    };
    CK_OBJECT_HANDLE found[kMaxListedFiles];
    CK_ULONG count = 0;
    rv = Search(call.session, tmpl, 2, found, kMaxListedFiles, &count);
    if (rv != SAR_OK)
        return rv;
    // The list is built first and measured with its closing NUL, so that it
    // is written whole or not at all.
    std::string list;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::vector<CK_BYTE> name;
        if (ReadAttr(call.session, found[i], CKA_APPLICATION, &name) != CKR_OK || name.empty())
            continue;
        list.append(reinterpret_cast<const char*>(name.data()), name.size());
        list += '\0';
    }
    return SKF_PutList(list, szFileList, pulSize);
}

ULONG _SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                    BYTE* pbOutData, ULONG* pulOutLen)
{
    if (!hApplication || !szFileName || !pulOutLen)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    CK_OBJECT_HANDLE found = 0;
    ULONG rv = OpenFile(hApplication, szFileName, kNameChecked, &call, &found);
    if (rv != SAR_OK)
        return rv;
    std::vector<CK_BYTE> value;
    if (ReadAttr(call.session, found, CKA_VALUE, &value) != CKR_OK || value.empty())
        return SAR_FILEERR;
    // An offset past the end names nothing of the file.
    if (ulOffset > value.size())
        return SAR_FILEERR;
    if (!pbOutData) {
        *pulOutLen = ulSize;
        return SAR_OK;
    }
    const ULONG count = std::min<ULONG>(ulSize, static_cast<ULONG>(value.size() - ulOffset));
    // *pulOutLen is the caller's room: a read that would not fit writes nothing.
    if (*pulOutLen < count) {
        *pulOutLen = count;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbOutData, value.data() + ulOffset, count);
    *pulOutLen = count;
    return SAR_OK;
}

ULONG _SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    if (!hApplication || !szFileName || !pFileInfo)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    CK_OBJECT_HANDLE found = 0;
    ULONG rv = OpenFile(hApplication, szFileName, kNameChecked, &call, &found);
    if (rv != SAR_OK)
        return rv;
    std::vector<CK_BYTE> value, readRights, writeRights;
    if (ReadAttr(call.session, found, CKA_VALUE, &value) != CKR_OK ||
        ReadAttr(call.session, found, CKA_FILE_READ_RIGHTS, &readRights) != CKR_OK ||
        ReadAttr(call.session, found, CKA_FILE_WRITE_RIGHTS, &writeRights) != CKR_OK ||
        value.empty() || readRights.empty() || writeRights.empty())
        return SAR_FILEERR;
    memset(pFileInfo->FileName, 0, sizeof pFileInfo->FileName);
    memcpy(pFileInfo->FileName, szFileName, strlen(szFileName));
    pFileInfo->FileSize = static_cast<ULONG>(value.size());
    pFileInfo->ReadRights = static_cast<ULONG>(NumberOf(readRights));
    pFileInfo->WriteRights = static_cast<ULONG>(NumberOf(writeRights));
    return SAR_OK;
}

ULONG _SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                     ULONG ulSize)
{
    if (!hApplication || !szFileName || !pbData)
        return SAR_INVALIDPARAMERR;
    // The write keeps the rest of the file as it is now on the token: another
    // process may have written it since this one last looked.
    SkfSessionCall call;
    CK_OBJECT_HANDLE found = 0;
    ULONG rv = OpenFile(hApplication, szFileName, kNameChecked | kRefreshed, &call, &found);
    // A file whose view the token did not give is not written.
    if (rv == SAR_FAIL)
        return SAR_FILEERR;
    if (rv != SAR_OK)
        return rv;
    std::vector<CK_BYTE> sizeValue, value;
    if (ReadAttr(call.session, found, CKA_VALUE_LEN, &sizeValue) != CKR_OK || sizeValue.empty() ||
        ReadAttr(call.session, found, CKA_VALUE, &value) != CKR_OK)
        return SAR_FILEERR;
    const uint64_t fileSize = NumberOf(sizeValue);
    if (fileSize > OBJBLOCK_MAX_SIZE || static_cast<uint64_t>(ulOffset) + ulSize > fileSize)
        return SAR_FILEERR;
    value.resize(fileSize, 0);
    memcpy(value.data() + ulOffset, pbData, ulSize);
    // The whole content in one change: the token, and this process, keep
    // either all of it or the old content.
    CK_ATTRIBUTE attr = {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
    return ChangeAnswer(call.session->SetAttributeValue(found, &attr, 1), SAR_FILEERR);
}

SKF_TRACED(CreateFile)
SKF_TRACED(DeleteFile)
SKF_TRACED(EnumFiles)
SKF_TRACED(GetFileInfo)
SKF_TRACED(ReadFile)
SKF_TRACED(WriteFile)
