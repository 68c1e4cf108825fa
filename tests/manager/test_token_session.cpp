// The token session against the fake library: nothing before the library is
// loaded, exact device names, no connection left behind, the container type
// after a failure, and certificate display names (certificates made with OpenSSL).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "manager_test_support.h"
#include "token_session.h"

using manager_test::Fake;

namespace {

// A self-signed certificate whose subject and issuer carry the given commonNames in order.
std::vector<uint8_t> MakeCertificate(const std::vector<std::string>& commonNames)
{
    // The same list serves as subject and issuer. An empty list gives a certificate with no
    // commonName at all, which the display-name test below expects to come out as a lone space.
    std::vector<manager_test::Cn> cns;
    for (const std::string& cn : commonNames)
        cns.push_back({cn});
    return manager_test::MakeCertificate(cns, cns);
}

class Session : public ::testing::Test {
protected:
    // The library is loaded once for the whole suite, on the shared singleton.
    // SessionBeforeLoading is registered first, so in the default order it runs before this load.
    // Shuffled test order would break it.
    static void SetUpTestSuite() { ASSERT_EQ(TokenSession::instance().loadLibrary(), 0); }
    void SetUp() override
    {
        // The fake is emptied before each test and given one device named "HV SLOT 1" with serial
        // SN1 and application ZRAPP. Its 6 is the retry count that getPINInfo reports later.
        fake().reset();
        fake().Do("add HV SLOT 1|Alice|SN1|Maker|1.0|ZRAPP|6|0");
    }
    Fake& fake() { return Fake::At(); }
    // The same process-wide instance is used by every test here and by SessionBeforeLoading.
    TokenSession& s = TokenSession::instance();
};

// Runs before the suite above loads the library.
TEST(SessionBeforeLoading, EveryOperationAnswersMinusOne)
{
    TokenSession& s = TokenSession::instance();
    // A null api() shows the library is not loaded yet, which every expectation below relies on.
    ASSERT_EQ(s.api(), nullptr);
    char buf[16] = {};
    ULONG n = sizeof buf, e = 0, a = 0, b = 0;
    BOOL d = 0;
    uint8_t type = 9;
    DEVINFO info;
    const ULONG results[] = {
        s.waitForDevEvent(buf, &n, &e),
        s.cancelWaitForDevEvent(),
        s.connectDev("HV SLOT 1"),
        s.connectByName("HV SLOT 1", &info),
        s.setLabel("x"),
        s.enumApplication(buf, &n),
        s.openApplication("A"),
        s.getPINInfo(1, &a, &b, &d),
        s.verifyPIN(1, "123456", &a),
        s.changePIN(1, "123456", "654321", &a),
        s.enumContainer(buf, &n),
        s.openContainer("C"),
        s.getContainerType(&type),
        s.deleteContainer("C"),
        s.exportCertificate(TRUE, nullptr, &n),
        s.exportPublicKey(TRUE, nullptr, &n),
    };
    for (ULONG rv : results)
        EXPECT_EQ(rv, 0xFFFFFFFFu);
    // A type still at 9 shows getContainerType returned before writing. After a real library
    // failure it writes 0 (see AFailedContainerTypeReadGivesTypeZero).
    EXPECT_EQ(type, 9) << "nothing was called";
    char name[kDisplayNameSize] = {};
    // certificateDisplayName answers in int, so its not-loaded result is -1 rather than
    // 0xFFFFFFFF.
    EXPECT_EQ(s.certificateDisplayName(1, name), -1);
}

TEST_F(Session, ANullNameConnectsNothing)
{
    ASSERT_EQ(s.connectDev("HV SLOT 1"), SAR_OK);
    // The connection is made first so hDev is non-null. A rejected null name must then leave that
    // handle in place rather than close it.
    const DEVHANDLE before = s.hDev;
    EXPECT_EQ(s.connectDev(nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(s.hDev, before);
    DEVINFO info;
    EXPECT_EQ(s.connectByName(nullptr, &info), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(s.connectByName("", &info), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

TEST_F(Session, DeviceNamesMatchWhole)
{
    // These names make prefix matching detectable. "HV SLOT 1" is a prefix of "HV SLOT 10", and
    // "HV SLOT 2" is a prefix of the absent "HV SLOT 20".
    fake().Do("add HV SLOT 10|Bob|SN10|Maker|1.0||6|0");
    fake().Do("add HV SLOT 2|Carol|SN2|Maker|1.0||6|0");
    struct Case {
        const char* name;
        ULONG rv;
        const char* serial;
    };
    const Case cases[] = {
        {"HV SLOT 1", SAR_OK, "SN1"},         {"HV SLOT 10", SAR_OK, "SN10"},
        {"HV SLOT 2", SAR_OK, "SN2"},         {"HV SLOT 20", SAR_INVALIDPARAMERR, ""},
        {"HV SLOT", SAR_INVALIDPARAMERR, ""}, {"HV SLOT 1 ", SAR_INVALIDPARAMERR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is read per case, so each success must add exactly one connect and each
        // refusal none.
        const uint32_t connects = fake().Stats().connects;
        DEVINFO info;
        // The zeroed info makes a refused name show an empty SerialNumber.
        memset(&info, 0, sizeof info);
        EXPECT_EQ(s.connectByName(c.name, &info), c.rv);
        EXPECT_STREQ(info.SerialNumber, c.serial);
        EXPECT_EQ(fake().Stats().connects, connects + (c.rv == SAR_OK ? 1 : 0));
    }
}

TEST_F(Session, ANewConnectionClosesTheOneItReplaces)
{
    DEVINFO info;
    // Four rounds of two connects give 8 connects. Each one after the first must close the handle
    // it replaces.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(s.connectDev("HV SLOT 1"), SAR_OK);
        ASSERT_EQ(s.connectByName("HV SLOT 1", &info), SAR_OK);
    }
    // A failed connection does not keep the old one either.
    EXPECT_EQ(s.connectDev("HV SLOT 9"), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(s.hDev, nullptr);
    const FakeSkfStats st = fake().Stats();
    EXPECT_EQ(st.openConnections, 0u);
    // 8 connects against 8 disconnects: 7 are closed by the next connect, and the eighth by the
    // failed connect to the absent slot 9.
    EXPECT_EQ(st.connects, 8u);
    EXPECT_EQ(st.disconnects, 8u);
    EXPECT_EQ(st.staleHandleCalls, 0u);
}

TEST_F(Session, TheApplicationOfTheNewConnectionIsUsable)
{
    DEVINFO info;
    ASSERT_EQ(s.connectByName("HV SLOT 1", &info), SAR_OK);
    ASSERT_EQ(s.openApplication("ZRAPP"), SAR_OK);
    // Reconnecting and reopening ZRAPP must give getPINInfo the new application handle.
    // staleHandleCalls at 0 shows no call reached a closed one.
    ASSERT_EQ(s.connectByName("HV SLOT 1", &info), SAR_OK);
    ASSERT_EQ(s.openApplication("ZRAPP"), SAR_OK);
    ULONG max = 0, left = 0;
    BOOL def = 1;
    EXPECT_EQ(s.getPINInfo(USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(left, 6u);
    EXPECT_EQ(def, FALSE);
    EXPECT_EQ(fake().Stats().staleHandleCalls, 0u);
}

TEST_F(Session, AFailedContainerTypeReadGivesTypeZero)
{
    // No container is open: the library refuses the handle.
    uint8_t type = 7;
    // type starts at 7 so that the 0 after the refusal shows the failure writes zero.
    EXPECT_EQ(s.getContainerType(&type), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(type, 0);
}

TEST_F(Session, CertificateDisplayNames)
{
    char name[kDisplayNameSize];
    // Filling with 'x' exposes any result left without a terminator.
    memset(name, 'x', sizeof name);
    // No certificate (length 0 or none at all): -1.
    EXPECT_EQ(s.certificateDisplayName(1, name), -1);

    const std::string long64(64, 'L');  // the longest commonName X.509 allows
    struct Case {
        std::vector<std::string> cns;
        std::string expected;
    };
    const Case cases[] = {
        {{"Alice"}, "Alice Alice"},
        {{"first", "last"}, "last last"},  // the last commonName wins
        {{"张三"}, "张三 张三"},
        {{long64}, std::string(63, 'L') + " " + std::string(63, 'L')},
        {{}, " "},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> der = MakeCertificate(c.cns);
        fake().setCertificate(1, der.data(), static_cast<uint32_t>(der.size()));
        memset(name, 'x', sizeof name);
        ASSERT_EQ(s.certificateDisplayName(1, name), 0);
        EXPECT_EQ(std::string(name), c.expected);
    }
    // Bytes that are no certificate.
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // Bytes that do not parse as a certificate, stored under index 0, must also give -1.
    fake().setCertificate(0, junk, sizeof junk);
    EXPECT_EQ(s.certificateDisplayName(0, name), -1);
}

}  // namespace
