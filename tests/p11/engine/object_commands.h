// Worker commands on token objects that the engine's multi-process tests
// share (engine_worker.h runs them).
#pragma once

#include <cstring>
#include <sstream>
#include <string>

#include "cbuddy.h"
#include "engine_templates.h"
#include "engine_worker.h"
#include "share_memory.h"
#include "sign_keys.h"

namespace enginetest {

// Commands of the workers, on top of the common ones:
//   slotof SERIAL            the slot of that token, waiting for it: rv slot
//   open SLOT                a read/write session, logged in as the user: rv session
//   data S LABEL             a public token data object: rv handle
//   pdata S LABEL            a private one (the session logged in): rv handle
//   pair S LABEL             an RSA-1024 key pair made by OpenSSL: rv public private
//   find S LABEL             the objects of that label: rv handles...
//   label S H                its CKA_LABEL: rv label
//   setlabel S H LABEL       rv
//   destroy S H              rv
//   signinit S H             C_SignInit with CKM_RSA_PKCS: rv (a started signature is ended)
//   nextid SLOT ID [private] the public (or private) id the slot's store hands out next
//                            is ID, as when the ids have gone round their range: rv
inline bool HandleCommands(const std::string& cmd, std::istringstream& words, std::string& answer)
{
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE h = 0;
    std::string label;
    if (cmd == "slotof") {
        std::string serial;
        words >> serial;
        for (int i = 0; i < 1500; ++i) {
            CK_SLOT_ID ids[16];
            CK_ULONG count = 16;
            if (_C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK) {
                for (CK_ULONG k = 0; k < count; ++k) {
                    CK_TOKEN_INFO info;
                    if (_C_GetTokenInfo(ids[k], &info) == CKR_OK &&
                        enginetest::Field(info.serialNumber, 16) == serial) {
                        answer = "0 " + std::to_string(ids[k]);
                        return true;
                    }
                }
            }
            usleep(20000);
        }
        answer = "e0";
    } else if (cmd == "open") {
        CK_SLOT_ID slot = 0;
        words >> slot;
        CK_RV rv = _C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        CK_BYTE pin[] = "12345678";
        if (rv == CKR_OK)
            rv = _C_Login(s, CKU_USER, pin, 8);
        answer = Hex(rv) + " " + std::to_string(s);
    } else if (cmd == "data" || cmd == "pdata") {
        words >> s >> label;
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, cmd == "pdata")
            .Raw(CKA_LABEL, signtest::B(label))
            .Raw(CKA_VALUE, signtest::B("value of " + label));
        CK_RV rv = _C_CreateObject(s, t.Get(), t.Count(), &h);
        answer = Hex(rv) + " " + std::to_string(h);
    } else if (cmd == "pair") {
        words >> s >> label;
        signtest::Pkey key = signtest::NewRsaKey(1024);
        std::string error;
        signtest::KeyPair pair = signtest::ImportRsaPair(s, key.get(), label, &error);
        answer = (error.empty() ? "0" : "5 " + error) + " " + std::to_string(pair.pub) + " " +
                 std::to_string(pair.prv);
    } else if (cmd == "find") {
        words >> s >> label;
        Tmpl t;
        t.Raw(CKA_LABEL, signtest::B(label));
        CK_RV rv = _C_FindObjectsInit(s, t.Get(), t.Count());
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        if (rv == CKR_OK)
            rv = _C_FindObjects(s, found, 16, &count);
        _C_FindObjectsFinal(s);
        answer = Hex(rv);
        for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
            answer += " " + std::to_string(found[i]);
    } else if (cmd == "label") {
        words >> s >> h;
        char value[64] = {0};
        CK_ATTRIBUTE a = {CKA_LABEL, value, sizeof value - 1};
        CK_RV rv = _C_GetAttributeValue(s, h, &a, 1);
        answer = Hex(rv) + " " + (rv == CKR_OK ? std::string(value, a.ulValueLen) : "");
    } else if (cmd == "setlabel") {
        words >> s >> h >> label;
        CK_ATTRIBUTE a = {CKA_LABEL, &label[0], label.size()};
        answer = Hex(_C_SetAttributeValue(s, h, &a, 1));
    } else if (cmd == "destroy") {
        words >> s >> h;
        answer = Hex(_C_DestroyObject(s, h));
    } else if (cmd == "signinit") {
        words >> s >> h;
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv = _C_SignInit(s, &m, h);
        if (rv == CKR_OK) {
            // Ends the operation: a signature's length query would keep it.
            CK_BYTE data[20] = {0}, sig[256];
            CK_ULONG len = sizeof sig;
            _C_Sign(s, data, sizeof data, sig, &len);
        }
        answer = Hex(rv);
    } else if (cmd == "nextid") {
        CK_SLOT_ID slot = 0;
        uint32_t id = 0;
        std::string file;
        words >> slot >> id >> file;
        char name[96];
        snprintf(name, sizeof name, "%s_%lX_%lX", IpcNamePrefix().c_str(),
                 static_cast<unsigned long>(slot), static_cast<unsigned long>(PKI_FILE_INDEX));
        CShareMemory index;
        int rc = index.Open(name);
        if (rc == 0 && index.GetSize() >= kStoreIndexFileSize + kStoreHandleMarksSize &&
            index.Lock() == 0) {
            memcpy(index.GetData() + kStoreIndexFileSize + (file == "private" ? 4 : 0), &id,
                   sizeof id);
            index.Unlock();
            answer = "0";
        } else {
            answer = "5 " + std::to_string(rc);
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace enginetest
