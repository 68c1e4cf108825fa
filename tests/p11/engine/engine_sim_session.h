// What the engine tests that work in sessions on simulated tokens share: a
// template of owned values (engine_templates.h), the wait for a token's slot, and a fixture with
// one simulator and one engine for the program, one token per family and a
// read/write session on it for each test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_templates.h"
#include "engine_worker.h"
#include "p11_imp.h"
#include "sim_harness.h"

namespace enginetest {

// The slot id of the token with that serial number once this process has
// bound it; 0 and a failure when it does not come within a minute (a loaded
// machine running sanitizer builds side by side binds slowly).
inline CK_SLOT_ID WaitForSlot(const std::string& serial)
{
    for (int i = 0; i < 3000; ++i) {
        std::vector<CK_SLOT_ID> ids(16);
        CK_ULONG count = ids.size();
        if (_C_GetSlotList(CK_TRUE, ids.data(), &count) == CKR_OK) {
            for (CK_ULONG k = 0; k < count; ++k) {
                CK_TOKEN_INFO info;
                if (_C_GetTokenInfo(ids[k], &info) == CKR_OK &&
                    Field(info.serialNumber, 16) == serial)
                    return ids[k];
            }
        }
        usleep(20000);
    }
    ADD_FAILURE() << "no slot for " << serial;
    return 0;
}

// The bytes of a text, without its NUL.
inline std::vector<CK_BYTE> B(const std::string& s)
{
    return std::vector<CK_BYTE>(s.begin(), s.end());
}

// A self-signed certificate of the key, made by OpenSSL; the key is freed.
inline std::vector<CK_BYTE> SelfSignedBy(EVP_PKEY* key)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    std::vector<CK_BYTE> der;
    if (X509_sign(x, key, EVP_sha256()) > 0) {
        der.resize(static_cast<size_t>(i2d_X509(x, nullptr)));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// A self-signed P-256 certificate made by OpenSSL.
inline std::vector<CK_BYTE> SelfSigned()
{
    return SelfSignedBy(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The parameter is the token family, "15" or "35".
class SimSessionTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { s_sim.reset(new devsim::Daemon()); }
    static void TearDownTestSuite()
    {
        if (s_started)
            _C_Finalize(nullptr);
        s_started = false;
        s_sim.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        ASSERT_TRUE(s_sim && s_sim->Up());
        // One token per family for the program: slots are few.
        static std::map<std::string, std::string> serials;
        std::string& own = serials[GetParam()];
        if (own.empty()) {
            char text[17];
            snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(getpid()),
                     static_cast<unsigned>(serials.size()));
            ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", text}), 0);
            own = text;
        }
        serial = own;
        if (!s_started) {
            ASSERT_EQ(_C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
            s_started = true;
        }
        slot = WaitForSlot(own);
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(Open(true, &rw), static_cast<CK_RV>(CKR_OK));
    }

    void TearDown() override
    {
        if (slot != 0)
            _C_CloseAllSessions(slot);
    }

    CK_RV Open(bool readWrite, CK_SESSION_HANDLE* h)
    {
        return _C_OpenSession(slot, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0), nullptr,
                              nullptr, h);
    }

    CK_RV Login(CK_SESSION_HANDLE h)
    {
        CK_BYTE pin[] = "12345678";
        return _C_Login(h, CKU_USER, pin, 8);
    }

    // The user logged in on the test's session (a login that stands is kept).
    void LogInUser()
    {
        const CK_RV rv = Login(rw);
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    }

    // A pair on the token under this mechanism (RSA at this size), destroyed
    // again once made; the generation's answer.
    CK_RV GenerateAndDropPair(CK_MECHANISM_TYPE type, CK_ULONG bits, const std::string& label)
    {
        CK_BBOOL yes = CK_TRUE;
        std::string id = label;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_ID, id.data(), id.size()}};
        CK_ATTRIBUTE prv[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_ID, id.data(), id.size()}};
        CK_MECHANISM m = {type, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        // An SM2 pair takes no modulus size: its public half gets the token flag alone.
        const CK_ULONG pubCount = type == CKM_RSA_PKCS_KEY_PAIR_GEN ? 3 : 1;
        CK_RV rv = _C_GenerateKeyPair(rw, &m, pub, pubCount, prv, 3, &hPub, &hPrv);
        if (rv == CKR_OK) {
            _C_DestroyObject(rw, hPub);
            _C_DestroyObject(rw, hPrv);
        }
        return rv;
    }

    static inline std::unique_ptr<devsim::Daemon> s_sim;
    static inline bool s_started = false;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE rw = 0;
    std::string serial;  // the simulator's id of the test's token
};

}  // namespace enginetest
