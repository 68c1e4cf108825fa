// The second driver against the simulated token with a display: channel
// set-up, the device lock per exchange, every secure-messaging form, PIN
// commands and signatures that the holder confirms, refuses or fails on the
// token's button, with the press-the-button screen observed in the engine's
// test doubles. Signatures are checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "oracle.h"
#include "secure_messaging.h"
#include "sim_harness.h"
#include "sim_tokenk5k_fixture.h"
#include "tokenk5k_access.h"
#include "zr_build_settings.h"
#include "message_logger.h"
#include <thread>

using oracle::Bytes;
using oracle::H;

namespace {

// The user PIN the tests log in with; VerifyPIN with it is expected to succeed on the fixture's
// token.
const char kUserPin[] = "12345678";

// Gives the bytes of the string without a terminating zero.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One-shot SHA-1 through OpenSSL into a buffer of 20 bytes. The length written to n is not used.
Bytes Sha1(const Bytes& data)
{
    Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// Takes its argument by value and returns it reversed. This turns the token's
// least-significant-first numbers into big-endian order and back.
Bytes Reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// An RSA public key as the token answers it: e at byte 1, the exponent from
// byte 2, the modulus length at e + 4, the modulus from e + 6, numbers least
// significant byte first.
struct PublicKey {
    // Both are big-endian once parsed.
    Bytes n, e;
};
// Worked example: a[1] = 3 gives the exponent in a[2..4]. The modulus length is read big-endian
// from a[7] and a[8], so 00 80 means 128, and the modulus then fills a[9..136], needing at least
// 137 bytes. The first check makes sure a[e+4] and a[e+5] exist before they are read.
bool ParsePublicKey(const Bytes& a, PublicKey* key)
{
    if (a.size() < 2 || a.size() < size_t(a[1]) + 6)
        return false;
    const size_t e = a[1];
    const size_t m = (size_t(a[e + 4]) << 8) | a[e + 5];
    if (a.size() < e + 6 + m)
        return false;
    key->e = Reversed(Bytes(a.begin() + 2, a.begin() + 2 + e));
    key->n = Reversed(Bytes(a.begin() + e + 6, a.begin() + e + 6 + m));
    return true;
}

// PKCS#1 type 1 over the SHA-1 DigestInfo.
Bytes Sha1SignatureBlock(const Bytes& data, size_t modulusLen)
{
    // 15 bytes of DigestInfo prefix plus a 20-byte digest make 35 bytes.
    Bytes info = oracle::Cat({H("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14"), Sha1(data)});
    // For modulusLen 128: resize to 128 − 35 − 1 = 92 gives 00 01 followed by 90 FF bytes. The 00
    // separator brings it to 93, and the 35 bytes of info make 128, the size RsaPublic gives back.
    Bytes block = {0x00, 0x01};
    block.resize(modulusLen - info.size() - 1, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), info.begin(), info.end());
    return block;
}

// Runs against the simulated token that has a display. token, daemon, id and link come from
// SimTokenk5kTest.
class Tokenk5kSimTest : public devsim::SimTokenk5kTest {
protected:
    // Tells the simulator's daemon how the next wait for the button ends; after goes through as
    // the --after argument. Returns the daemon's result, where 0 is success.
    int Button(const std::string& outcome, int after = 0)
    {
        return daemon->Ctl({"button", id, outcome, "--after", std::to_string(after)});
    }

    // Sends the APDU without secure messaging and without a key, with a timeout of 100000. answer
    // is filled only on 9000; on any other status word it is left empty.
    uint16_t Plain(const APDU& apdu, Bytes* answer = nullptr)
    {
        CK_BYTE buf[600];
        CK_ULONG len = sizeof buf;
        uint16_t sw = token->Transmit(apdu, buf, &len, nullptr, 0, SM_MODE_PLAIN, 100000);
        if (answer != nullptr)
            answer->assign(buf, buf + (sw == 0x9000 ? len : 0));
        return sw;
    }

    // Logs in and makes an RSA key pair of key index 0 (key id 02).
    void LoginAndGenerate(PublicKey* key)
    {
        const CK_BYTE* pin = reinterpret_cast<const CK_BYTE*>(kUserPin);
        ASSERT_EQ(token->VerifyPIN(1, CKU_USER, pin, strlen(kUserPin), nullptr), CKR_OK);
        CK_BYTE pub[300];
        CK_ULONG pubLen = sizeof pub;
        ASSERT_EQ(token->RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, pub, &pubLen), CKR_OK);
        ASSERT_TRUE(ParsePublicKey(Bytes(pub, pub + pubLen), key));
        ASSERT_EQ(key->n.size(), 128u);
    }

    // Signs with key 0 and a 128-byte modulus. signature is empty unless the result is CKR_OK.
    CK_RV Sign(CK_MECHANISM_TYPE type, const Bytes& data, Bytes* signature, CK_BBOOL hashOnHost)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        CK_BYTE sig[300];
        CK_ULONG sigLen = sizeof sig;
        CK_RV rv =
            token->RSASign(&mechanism, 0, 128, data.data(), data.size(), sig, &sigLen, hashOnHost);
        signature->assign(sig, sig + (rv == CKR_OK ? sigLen : 0));
        return rv;
    }
};

// GetAtr is one exchange: it takes the device lock once and gives it back once, so the two
// counters stay equal. After the disconnect the channel is off and GetAtr fails.
TEST_F(Tokenk5kSimTest, ConnectsWithTheChannelAndTakesTheDeviceLockForEachExchange)
{
    EXPECT_TRUE(token->ChannelOn());
    const uint64_t locks = token->Locks();
    CK_BYTE atr[32];
    CK_ULONG atrLen = sizeof atr;
    ASSERT_EQ(token->GetAtr(atr, &atrLen), CKR_OK);
    // The simulator's ATR is compared byte for byte.
    EXPECT_EQ(Bytes(atr, atr + atrLen), H("3B 0F 00 5A 52 42 4B 10 44 53 5A 52 00 00 00 A5 23"));
    EXPECT_EQ(token->Locks(), locks + 1);
    EXPECT_EQ(token->Unlocks(), token->Locks());
    EXPECT_EQ(token->After_claim_interface(), 0x9000);

    // A second connection gets a working channel too; the first keeps its own.
    Tokenk5kAccess other(nullptr, link, false, zr_test::NewPromptDouble());
    // A second object on the same link with its own prompt double. Both connections answer GetAtr,
    // so opening the second leaves the first working.
    ASSERT_EQ(other.ConnectToken_Linux(), CKR_OK);
    atrLen = sizeof atr;
    EXPECT_EQ(other.GetAtr(atr, &atrLen), CKR_OK);
    atrLen = sizeof atr;
    EXPECT_EQ(token->GetAtr(atr, &atrLen), CKR_OK);

    token->DisConnectToken_Linux();
    EXPECT_FALSE(token->ChannelOn());
    atrLen = sizeof atr;
    EXPECT_NE(token->GetAtr(atr, &atrLen), CKR_OK);
}

TEST_F(Tokenk5kSimTest, ABusyDeviceIsRetried)
{
    // The simulator answers busy once. GetAtr still succeeds and returns the full 17-byte ATR.
    ASSERT_EQ(daemon->Fault(id, "busy", 1), 0);
    CK_BYTE atr[32];
    CK_ULONG atrLen = sizeof atr;
    EXPECT_EQ(token->GetAtr(atr, &atrLen), CKR_OK);
    EXPECT_EQ(atrLen, 17u);
}

// Logs in and exercises every secure-messaging mode the driver has on a key update, reading each
// key back in the clear.
TEST_F(Tokenk5kSimTest, EverySecureMessagingFormReachesTheToken)
{
    const CK_BYTE* pin = reinterpret_cast<const CK_BYTE*>(kUserPin);
    ASSERT_EQ(token->VerifyPIN(1, CKU_USER, pin, strlen(kUserPin), nullptr), CKR_OK);
    const Bytes e = H("01 00 01");
    for (size_t m : {128u, 256u}) {
        Bytes n(m);
        for (size_t i = 0; i < m; ++i)
            n[i] = static_cast<CK_BYTE>(0x80 | (i * 13));
        n[m - 1] |= 1;
        // The public-key record of the key update.
        Bytes record = m == 256 ? H("01 0B") : Bytes();
        // Record sizes: 4 + 3 + 4 + 128 = 139 bytes for the 128-byte modulus, and 2 + 4 + 3 + 4 +
        // 256 = 269 bytes for the 256-byte one.
        record = oracle::Cat({record, H("00 00 45 03"), Reversed(e),
                              m == 256 ? H("4E 82 01 00") : H("4E 82 00 80"), Reversed(n)});
        APDU update(0x84, 0xF4, 0x2B, 0x03, record.size(), record.data(), 0);
        // Mode 2 (short form) up to 246 record bytes, mode 3 (extended) above.
        const CK_ULONG mode = record.size() > 246 ? SM_MODE_ENC_CHALLENGE : SM_MODE_ENC_MAC;
        EXPECT_EQ(token->Transmit(update, nullptr, nullptr, zr_settings::kKeyMgmtKey,
                                  sizeof zr_settings::kKeyMgmtKey, mode, 100000),
                  0x9000)
            << m;
        Bytes answer;
        ASSERT_EQ(Plain(APDU(0x80, 0xE6, 0x2B, 0x03, 0, nullptr, 0), &answer), 0x9000);
        PublicKey read;
        ASSERT_TRUE(ParsePublicKey(answer, &read));
        EXPECT_EQ(read.n, n);
        EXPECT_EQ(read.e, e);
    }
    // Mode 1 (MAC): the destruction; no key left is as good.
    EXPECT_EQ(token->RSADestroyKey(1, 0x2B), CKR_OK);
    EXPECT_NE(Plain(APDU(0x80, 0xE6, 0x2B, 0x03, 0, nullptr, 0)), 0x9000);
    EXPECT_EQ(token->RSADestroyKey(1, 0x2B), CKR_OK);
}

TEST_F(Tokenk5kSimTest, SignatureOverAHashValueNeedsNoButton)
{
    PublicKey key;
    ASSERT_NO_FATAL_FAILURE(LoginAndGenerate(&key));
    Bytes sig;
    // With hashOnHost true the driver hashes the data itself. With false, the 20-byte digest is
    // passed in place of the data. Both signatures must open to the same PKCS#1 block, and neither
    // shows a confirm screen.
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, Str("abc"), &sig, CK_TRUE), CKR_OK);
    EXPECT_EQ(oracle::RsaPublic(key.n, key.e, sig), Sha1SignatureBlock(Str("abc"), 128));
    // The data as the hash value themselves.
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, Sha1(Str("abc")), &sig, CK_FALSE), CKR_OK);
    EXPECT_EQ(oracle::RsaPublic(key.n, key.e, sig), Sha1SignatureBlock(Str("abc"), 128));
    EXPECT_EQ(zr_test::Prompts().confirmScreens, 0);

    CK_MECHANISM bad = {CKM_SHA224_RSA_PKCS, nullptr, 0};
    CK_BYTE out[300];
    CK_ULONG outLen = sizeof out;
    // Three mistakes are refused: SHA-224 is not a mechanism the driver signs with, a second
    // argument of 1 in place of 0 is rejected, and so is a data length of zero.
    EXPECT_EQ(token->RSASign(&bad, 0, 128, out, 3, out, &outLen, CK_TRUE), CKR_MECHANISM_INVALID);
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(token->RSASign(&sha1, 1, 128, out, 3, out, &outLen, CK_TRUE), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->RSASign(&sha1, 0, 128, out, 0, out, &outLen, CK_TRUE), CKR_ARGUMENTS_BAD);
}

// A document of 2500 bytes goes in three pieces. It opens one confirm screen per attempt whatever
// the outcome: a confirmation now or later gives a signature, a refusal gives CKR_CANCEL, and a
// failure on the token gives CKR_DEVICE_ERROR.
TEST_F(Tokenk5kSimTest, TransactionSignatureWaitsForTheHolder)
{
    PublicKey key;
    ASSERT_NO_FATAL_FAILURE(LoginAndGenerate(&key));
    // A document longer than one piece of 1024 bytes.
    std::string doc = "<T><D><M><k>Amount</k><v>100.00</v></M></D><P>";
    // Padded with x, so that the closing tags bring the length to exactly 2500. The assert below
    // checks it.
    doc += std::string(2500 - doc.size() - 8, 'x');
    doc += "</P></T>";
    ASSERT_EQ(doc.size(), 2500u);

    struct Case {
        const char* outcome;
        int after;
        CK_RV rv;
    } cases[] = {
        {"confirm", 0, CKR_OK},
        {"confirm", 3, CKR_OK},
        {"refuse", 1, CKR_CANCEL},
        {"fail", 0, CKR_DEVICE_ERROR},
    };
    int screens = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(Button(c.outcome, c.after), 0);
        Bytes sig;
        EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, Str(doc), &sig, CK_TRUE), c.rv) << c.outcome;
        ++screens;
        EXPECT_EQ(zr_test::Prompts().confirmScreens, screens) << c.outcome;
        EXPECT_EQ(zr_test::Prompts().closeScreens, screens) << c.outcome;
        EXPECT_FALSE(token->AwaitingButton());
        if (c.rv == CKR_OK) {
            // Checked only on CKR_OK, because Sign leaves sig empty otherwise.
            EXPECT_EQ(oracle::RsaPublic(key.n, key.e, sig), Sha1SignatureBlock(Str(doc), 128));
        }
    }
    // The key and value of the document joined as one line. Every case signed the same document.
    EXPECT_EQ(token->TransactionText(), "Amount100.00\n");
}

// A holder who never decides: the signature and the PIN change end at the
// bound with the screen closed and the device lock given back, and the token
// serves the next request.
TEST_F(Tokenk5kSimTest, AHolderWhoNeverDecidesEndsTheWait)
{
    // Two endings of a wait in which the button is never pressed. The signature runs on the
    // default poll count but only 300 ms. The PIN change runs on the default time but only 4
    // polls. Both end with CKR_FUNCTION_CANCELED, which is not the CKR_CANCEL a refusal gives.
    PublicKey key;
    ASSERT_NO_FATAL_FAILURE(LoginAndGenerate(&key));
    const std::string doc = "<T><D><M><k>Amount</k><v>7.00</v></M></D></T>";
    const Bytes oldPin = Str(kUserPin), newPin = Str("new-pin-2");
    struct Case {
        const char* what;
        bool signature;
        CK_ULONG maxPolls, timeoutMs;
    } cases[] = {
        {"signature, time-out", true, Tokenk5kAccess::kMaxButtonPolls, 300},
        {"PIN change, poll limit", false, 4, Tokenk5kAccess::kButtonWaitMs},
    };
    int screens = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(daemon->Ctl({"button", id, "never"}), 0);
        token->SetButtonWait(c.maxPolls, c.timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        if (c.signature) {
            Bytes sig;
            EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, Str(doc), &sig, CK_TRUE), CKR_FUNCTION_CANCELED);
        } else {
            EXPECT_EQ(token->ChangePIN(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(),
                                       newPin.size(), nullptr),
                      CKR_FUNCTION_CANCELED);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The signature case must have waited at least its 300 ms. The PIN-change case ends on the
        // poll count, so it has no lower bound.
        EXPECT_GE(took, std::chrono::milliseconds(c.signature ? c.timeoutMs : 0));
        // The upper bound catches a wait that ignored the shortened limits.
        EXPECT_LT(took, std::chrono::seconds(30));
        ++screens;
        EXPECT_EQ(zr_test::Prompts().confirmScreens, screens);
        EXPECT_EQ(zr_test::Prompts().closeScreens, screens);
        EXPECT_FALSE(token->AwaitingButton());
        EXPECT_EQ(token->Unlocks(), token->Locks());
    }
    // The token serves the next requests: the PIN is the old one and a
    // confirmed signature verifies.
    token->SetButtonWait(Tokenk5kAccess::kMaxButtonPolls, Tokenk5kAccess::kButtonWaitMs);
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, oldPin.data(), oldPin.size(), nullptr), CKR_OK);
    ASSERT_EQ(Button("confirm", 1), 0);
    Bytes sig;
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, Str(doc), &sig, CK_TRUE), CKR_OK);
    EXPECT_EQ(oracle::RsaPublic(key.n, key.e, sig), Sha1SignatureBlock(Str(doc), 128));
}

TEST_F(Tokenk5kSimTest, PinCommands)
{
    const Bytes oldPin = Str(kUserPin);
    const Bytes newPin = Str("new-pin-1");
    const Bytes wrong = Str("00000000");
    uint16_t sw = 0;
    // A wrong PIN answers 63C9 and sets the count-low flag. The user counter drops to 9 while the
    // SO counter stays at 10.
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, wrong.data(), wrong.size(), &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C9);
    EXPECT_TRUE(token->GetTokenFlags() & CKF_USER_PIN_COUNT_LOW);
    CK_ULONG tries = 0;
    ASSERT_EQ(token->GetPinRetryTime(CKU_USER, &tries), CKR_OK);
    EXPECT_EQ(tries, 9u);
    ASSERT_EQ(token->GetPinRetryTime(CKU_SO, &tries), CKR_OK);
    EXPECT_EQ(tries, 10u);

    // VerifyPIN does not take the SO PIN.
    EXPECT_EQ(token->VerifyPIN(1, CKU_SO, oldPin.data(), oldPin.size(), nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    // A right PIN clears the flag again and is kept in the driver's cache. Only the first 8 bytes
    // of the cached buffer are compared.
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, oldPin.data(), oldPin.size(), &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_FALSE(token->GetTokenFlags() & CKF_USER_PIN_COUNT_LOW);
    CK_BYTE cached[16];
    ASSERT_EQ(token->GetCachedPin(cached), CKR_OK);
    EXPECT_EQ(Bytes(cached, cached + oldPin.size()), oldPin);

    // The holder refuses, then confirms the change.
    ASSERT_EQ(Button("refuse"), 0);
    EXPECT_EQ(
        token->ChangePIN(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(), newPin.size(), &sw),
        CKR_CANCEL);
    ASSERT_EQ(Button("confirm", 1), 0);
    EXPECT_EQ(
        token->ChangePIN(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(), newPin.size(), &sw),
        CKR_OK);
    EXPECT_EQ(zr_test::Prompts().confirmScreens, 2);
    EXPECT_EQ(zr_test::Prompts().closeScreens, 2);
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, newPin.data(), newPin.size(), nullptr), CKR_OK);

    // Unblocking with the SO PIN; a failure on the token counts as a wrong PIN.
    const Bytes so = Str("87654321");
    // Unblocking with the SO PIN also goes through the button. A failure counts as a wrong PIN, a
    // confirmation sets the user PIN back to oldPin, and the check below shows it.
    ASSERT_EQ(Button("fail"), 0);
    EXPECT_EQ(token->_ReloadUserPin(so.data(), so.size(), oldPin.data(), oldPin.size()),
              CKR_PIN_INCORRECT);
    ASSERT_EQ(Button("confirm"), 0);
    EXPECT_EQ(token->_ReloadUserPin(so.data(), so.size(), oldPin.data(), oldPin.size()), CKR_OK);
    EXPECT_EQ(token->VerifyPIN(1, CKU_USER, oldPin.data(), oldPin.size(), nullptr), CKR_OK);
}

TEST_F(Tokenk5kSimTest, IndexFileReadTakesTheSerialFromTheToken)
{
    // The index file holds 474 bytes. Bytes 58 to 73 of its header must equal the last 16 of the
    // 32 bytes that the 80 FC 02 00 command returns.
    ASSERT_EQ(token->cmdSelectFile(0x2001), CKR_OK);
    CK_ULONG size = 0;
    ASSERT_EQ(token->cmdGetFileSize(0xA001, &size), CKR_OK);
    EXPECT_EQ(size, 474u);
    CK_BYTE header[114];
    ASSERT_EQ(token->cmdReadBinary(0xA001, header, 0, sizeof header), CKR_OK);
    EXPECT_EQ(Bytes(header, header + 4), Str("VIVO"));
    Bytes info;
    ASSERT_EQ(Plain(APDU(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 0x20), &info), 0x9000);
    ASSERT_EQ(info.size(), 32u);
    EXPECT_EQ(Bytes(header + 58, header + 74), Bytes(info.begin() + 16, info.end()));

    // Written and read back across piece boundaries.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<CK_BYTE>(i);
    ASSERT_EQ(token->cmdSelectFile(0xA002), CKR_OK);
    // 300 bytes are written from offset 10, and 294 read back from offset 10 must be the first 294
    // of them.
    ASSERT_EQ(token->cmdWriteBinary(0xA002, 10, data.data(), data.size()), CKR_OK);
    Bytes back(294);
    ASSERT_EQ(token->cmdReadBinary(0xA002, back.data(), 10, back.size()), CKR_OK);
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 294));
}

// PINs, data to sign and signatures stay out of the log; the trace lines of
// the connection and of the signature are there.
TEST_F(Tokenk5kSimTest, PinsAndSignatureDataStayOutOfTheLog)
{
    // Creates both log directories with mode 0700; a directory that already exists is accepted.
    for (const char* dir : {"/tmp/.quenorlog", "/tmp/.quenorlog/.zrbank"})
        ASSERT_TRUE(mkdir(dir, 0700) == 0 || errno == EEXIST) << dir;
    // The logger looks for a log it found off again after this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
    // A new connection is made after the wait, so its connection trace lands in the log that was
    // just turned on.
    token.reset(new Tokenk5kAccess(nullptr, link, false, zr_test::NewPromptDouble()));
    ASSERT_EQ(token->ConnectToken_Linux(), CKR_OK);
    PublicKey key;
    ASSERT_NO_FATAL_FAILURE(LoginAndGenerate(&key));
    const Bytes newPin = Str("pin-of-9");
    // The old PIN is passed with a length of 8, which is strlen(kUserPin).
    ASSERT_EQ(
        token->ChangePIN(CKU_USER, Str(kUserPin).data(), 8, newPin.data(), newPin.size(), nullptr),
        CKR_OK);
    const std::string doc = "<T><D><M><k>Payee</k><v>ACME-0123456789</v></M></D></T>";
    Bytes sig;
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, Str(doc), &sig, CK_TRUE), CKR_OK);
    token->DisConnectToken_Linux();

    // The link name and "RSASign" must appear in the log, while the payee value must not.
    const std::string log = oracle::ReadFile(oracle::kLogPath);
    EXPECT_NE(log.find("m_strLinkName.c_str=" + link), std::string::npos);
    EXPECT_NE(log.find("RSASign"), std::string::npos);
    EXPECT_EQ(log.find("ACME"), std::string::npos);
    // Each secret is cut into windows of 8 bytes at steps of 8, and no hex form of any window may
    // appear. Up to 7 bytes at the end of each secret are not checked this way.
    for (const Bytes& secret : {Str(kUserPin), newPin, Str(doc), sig}) {
        for (size_t at = 0; at + 8 <= secret.size(); at += 8) {
            for (const std::string& form :
                 oracle::HexForms(Bytes(secret.begin() + at, secret.begin() + at + 8)))
                EXPECT_EQ(log.find(form), std::string::npos) << form;
        }
    }
    EXPECT_EQ(log.find(kUserPin), std::string::npos);
    EXPECT_EQ(log.find("pin-of-9"), std::string::npos);
}

}  // namespace
