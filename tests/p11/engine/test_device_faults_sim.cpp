// Token operations whose exchange with the token is spoiled (a bad status
// wrapper, the device gone, a time-out): whatever transfer is hit, the
// operation either succeeds or answers a device error, never a general
// failure or a caller's mistake.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "engine_sim_session.h"
#include "sign_keys.h"
#include "wire.h"

namespace {

using enginetest::SimSessionTest;
using signtest::Bytes;
using signtest::KeyPair;

const CK_RV kOk = CKR_OK;

bool IsDeviceError(CK_RV rv) { return rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED; }

// Arms a fault as `tokensim fault` does, on a connection of the test's own:
// the table arms and disarms some six hundred faults, and a control process
// started for each spent most of the test's time (several times more under
// the sanitizers) starting up.
bool ArmFault(const std::string& serial, const char* kind, uint32_t count, uint32_t skip)
{
    static const struct {
        const char* name;
        tokensim::FaultKind kind;
    } kKinds[] = {{"timeout", tokensim::FaultKind::kTimeout},
                  {"gone", tokensim::FaultKind::kGone},
                  {"bad-status", tokensim::FaultKind::kBadStatus}};
    static tokensim::Client control;
    tokensim::ByteWriter w;
    w.U8(static_cast<uint8_t>(tokensim::Op::kFault));
    w.Str(serial);
    bool known = false;
    for (const auto& k : kKinds) {
        if (std::string(kind) == k.name) {
            w.U8(static_cast<uint8_t>(k.kind));
            known = true;
        }
    }
    w.U32(count);
    w.U32(skip);
    tokensim::Bytes reply;
    if (!known ||
        (!control.Connected() && !control.Connect(tokensim::DefaultSocketPath(), nullptr)) ||
        !control.Call(w.Data(), &reply))
        return false;
    tokensim::ByteReader r(reply);
    return static_cast<int32_t>(r.U32()) >= 0;
}

class DeviceFaults : public SimSessionTest {
protected:
    void SetUp() override
    {
        SimSessionTest::SetUp();
        if (!HasFatalFailure())
            LogInUser();
        if (HasFatalFailure())
            return;
        static std::map<std::string, KeyPair> pairs;
        KeyPair& pair = pairs[GetParam()];
        if (pair.prv == 0) {
            signtest::Pkey key = signtest::NewRsaKey(1024);
            ASSERT_TRUE(key);
            std::string error;
            pair = signtest::ImportRsaPair(rw, key.get(), "faults", &error);
            ASSERT_NE(pair.prv, 0u) << error;
        }
        keys = pair;
    }

    // A fault of that kind that never fires: an armed one is replaced.
    void Disarm(const char* kind) { ASSERT_TRUE(ArmFault(serial, kind, 1, 1000000)); }

    CK_RV SignWith(CK_MECHANISM_TYPE type, CK_ULONG dataLen)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        CK_RV rv = _C_SignInit(rw, &m, keys.prv);
        if (rv != CKR_OK)
            return rv;
        Bytes data(dataLen, 0x5A), sig(128);
        CK_ULONG len = sig.size();
        return _C_Sign(rw, data.data(), data.size(), sig.data(), &len);
    }

    CK_RV Decrypt()
    {
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        Bytes clear = {'s', 'e', 'c', 'r', 'e', 't'}, cipher(128), out(128);
        CK_ULONG len = cipher.size();
        if (_C_EncryptInit(rw, &m, keys.pub) != CKR_OK ||
            _C_Encrypt(rw, clear.data(), clear.size(), cipher.data(), &len) != CKR_OK)
            return CKR_FUNCTION_FAILED;  // the host's half, no token: never expected
        CK_RV rv = _C_DecryptInit(rw, &m, keys.prv);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG outLen = out.size();
        rv = _C_Decrypt(rw, cipher.data(), len, out.data(), &outLen);
        if (rv == CKR_OK && Bytes(out.begin(), out.begin() + outLen) != clear)
            return CKR_FUNCTION_FAILED;
        return rv;
    }

    CK_RV GenerateRsaPair()
    {
        return GenerateAndDropPair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, "faults-gen");
    }

    CK_RV Random()
    {
        Bytes out(20);
        bool tokenAsked = false;
        return GenerateRandomOnToken(rw, out.data(), out.size(), &tokenAsked);
    }

    // An SCB2 encryption, which runs on the token (CKR_OK where it has none:
    // nothing to spoil).
    CK_RV TokenCipher()
    {
        CK_MECHANISM_INFO info;
        if (_C_GetMechanismInfo(slot, CKM_SCB2_KEY_GEN, &info) != CKR_OK)
            return CKR_OK;
        CK_ULONG len = 16;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {
            {CKA_TOKEN, &no, 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_VALUE_LEN, &len, sizeof len}};
        CK_MECHANISM gen = {CKM_SCB2_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE key = 0;
        CK_RV rv = _C_GenerateKey(rw, &gen, tmpl, 3, &key);
        CK_MECHANISM m = {CKM_SCB2_ECB, nullptr, 0};
        if (rv == CKR_OK)
            rv = _C_EncryptInit(rw, &m, key);
        Bytes in(32, 0x21), out(32);
        CK_ULONG outLen = out.size();
        if (rv == CKR_OK)
            rv = _C_Encrypt(rw, in.data(), in.size(), out.data(), &outLen);
        return rv;
    }

    CK_RV LoginAgain()
    {
        _C_Logout(rw);
        return Login(rw);
    }

    KeyPair keys;
};

TEST_P(DeviceFaults, SpoiledExchangesAnswerDeviceErrorsOnly)
{
    struct Operation {
        const char* name;
        std::function<CK_RV()> run;
        int transfers;  // how many of its first transfers are spoiled in turn
    };
    const Operation operations[] = {
        {"sign SHA-256", [this] { return SignWith(CKM_SHA256_RSA_PKCS, 64); }, 4},
        {"sign raw", [this] { return SignWith(CKM_RSA_X_509, 128); }, 4},
        {"decrypt", [this] { return Decrypt(); }, 4},
        {"random", [this] { return Random(); }, 4},
        {"token cipher", [this] { return TokenCipher(); }, 4},
        {"login", [this] { return LoginAgain(); }, 4},
        {"generate pair", [this] { return GenerateRsaPair(); }, 24},
    };
    const char* kinds[] = {"bad-status", "gone", "timeout"};
    for (const Operation& op : operations) {
        ASSERT_EQ(op.run(), kOk) << op.name << " without a fault";
        // A lost transfer may be retried and cost nothing; some fault must
        // reach the operation, or the table shows nothing.
        int failed = 0;
        for (const char* kind : kinds) {
            // Each transfer of the operation in turn: the first, the second, ...
            for (int skip = 0; skip < op.transfers; ++skip) {
                SCOPED_TRACE(std::string(op.name) + ", " + kind + " after " + std::to_string(skip));
                ASSERT_TRUE(ArmFault(serial, kind, 1, static_cast<uint32_t>(skip)));
                const CK_RV rv = op.run();
                Disarm(kind);
                if (rv == CKR_OK)
                    continue;
                ++failed;
                EXPECT_TRUE(IsDeviceError(rv)) << "answered 0x" << std::hex << rv;
                // A failed operation may stay for a retry: a new session
                // ends it. The login a device error may have cost comes back.
                ASSERT_EQ(_C_CloseSession(rw), kOk);
                ASSERT_EQ(Open(true, &rw), kOk);
                // A token that was gone may take an exchange to be found again.
                CK_RV login = Login(rw);
                for (int tries = 0; tries < 3 && IsDeviceError(login); ++tries)
                    login = Login(rw);
                ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
            }
        }
        EXPECT_GT(failed, 0) << op.name << ": no fault reached the operation";
        EXPECT_EQ(op.run(), kOk) << op.name << " after the faults";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DeviceFaults, ::testing::Values("15", "35"));

}  // namespace
