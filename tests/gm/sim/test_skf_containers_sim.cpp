// The application, containers and certificates against the simulator, both
// families.
#include <algorithm>
#include <cstring>
#include <set>

#include "cert_maker.h"
#include "gm_frame.h"
#include "p11_imp.h"
#include "skf_sim.h"
#include "zr_pkcs11_vendor.h"

using namespace skftest;

namespace {

// Runs during static initialisation, before any fixture is set up; the flag is never read here.
const bool kRegistered = RegisterSim();

// A null buffer asks the size first, then the list is read into a buffer of exactly that size; any
// failure returns an empty list, which Has then treats as the name being absent.
std::vector<std::string> ListContainers(HAPPLICATION app)
{
    ULONG size = 0;
    if (SKF_EnumContainer(app, nullptr, &size) != SAR_OK)
        return {};
    std::vector<char> list(size);
    if (SKF_EnumContainer(app, list.data(), &size) != SAR_OK)
        return {};
    return Names(list.data(), size);
}

// A linear search for an exact match.
bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Same size-then-read order for one certificate, with sign choosing the signature (TRUE) or
// exchange (FALSE) one; on failure the code is left in *rv and an empty vector is returned, and
// the result is trimmed to the length the second call reports.
std::vector<unsigned char> Export(HCONTAINER ctn, BOOL sign, ULONG* rv)
{
    ULONG len = 0;
    *rv = SKF_ExportCertificate(ctn, sign, nullptr, &len);
    if (*rv != SAR_OK)
        return {};
    std::vector<unsigned char> out(len);
    *rv = SKF_ExportCertificate(ctn, sign, out.data(), &len);
    out.resize(len);
    return out;
}

// The size is narrowed to ULONG for the call.
ULONG Import(HCONTAINER ctn, BOOL sign, std::vector<unsigned char> cert)
{
    return SKF_ImportCertificate(ctn, sign, cert.data(), static_cast<ULONG>(cert.size()));
}

// The CKA_ID values of the certificates of a container, read through the engine.
std::set<std::string> CertIds(CK_SLOT_ID slotId, const std::string& container)
{
    // The search matches on class and on CKA_CONTAINER_NAME, whose value length counts the
    // terminating NUL, so the name is compared together with that byte.
    std::set<std::string> ids;
    CK_SESSION_HANDLE s = 0;
    if (_C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return ids;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CONTAINER_NAME, const_cast<char*>(container.c_str()),
                            static_cast<CK_ULONG>(container.size() + 1)}};
    // At most eight matches are read, more than the two per container these tests look for.
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    if (_C_FindObjectsInit(s, tmpl, 2) == CKR_OK) {
        _C_FindObjects(s, found, 8, &n);
        _C_FindObjectsFinal(s);
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        // ulValueLen gives the length actually returned, so an ID ending in a NUL is kept whole;
        // the expected IDs below rely on that byte.
        char id[128] = {0};
        CK_ATTRIBUTE a = {CKA_ID, id, sizeof id};
        if (_C_GetAttributeValue(s, found[i], &a, 1) == CKR_OK)
            ids.insert(std::string(id, a.ulValueLen));
    }
    // Reached whether or not the search started, so the opened session is always closed.
    _C_CloseSession(s);
    return ids;
}

}  // namespace

// Each test gets the dev and app handles from FamilyTest, and GetParam names the family it runs
// for.
class SkfApplication : public FamilyTest {};

TEST_P(SkfApplication, EnumOpenCloseTheOneApplication)
{
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
    // "ZRBank_APP" is 10 characters, plus its terminator and the NUL that ends the list, giving 12
    // bytes.
    EXPECT_EQ(size, 12u);
    char list[16];
    memset(list, 'x', sizeof list);
    // One byte short: the call must refuse, still report 12, and leave the first byte as 'x'.
    ULONG room = 11;
    EXPECT_EQ(SKF_EnumApplication(dev, list, &room), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 12u);
    EXPECT_EQ(list[0], 'x');
    room = 12;
    ASSERT_EQ(SKF_EnumApplication(dev, list, &room), SAR_OK);
    EXPECT_EQ(std::string(list, 12), std::string("ZRBank_APP\0\0", 12));
    // The untouched 'x' after the 12 bytes shows nothing was written past the room given.
    EXPECT_EQ(list[12], 'x');

    HAPPLICATION other = nullptr;
    // Any name opens the one application, and the handle returned is the device handle itself.
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("any name"), &other), SAR_OK);
    EXPECT_EQ(other, dev);
    EXPECT_EQ(SKF_DeleteApplication(dev, const_cast<char*>("ZRBank_APP")), SAR_OK);

    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
    HCONTAINER ctn = nullptr;
    // The user is logged off, the handle still works as a device handle.
    std::string name = std::string("closed") + GetParam();
    StandInAnswers("close\n");
    EXPECT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_FAIL);
    BYTE r[4];
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
    // Null and made-up handles are rejected as invalid handles.
    EXPECT_EQ(SKF_CloseApplication(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseApplication(reinterpret_cast<HAPPLICATION>(0x1234)), SAR_INVALIDHANDLEERR);
}

class SkfContainers : public FamilyTest {};

TEST_P(SkfContainers, CreateListOpenDelete)
{
    // The family suffix keeps the names of the two family runs apart.
    std::string name = std::string("box") + GetParam();
    // Not logged in: the prompt program asks, the user cancels, nothing is made.
    StandInAnswers("close\n");
    HCONTAINER ctn = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_FAIL);
    EXPECT_FALSE(Has(ListContainers(app), name));

    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_OK);
    ASSERT_NE(ctn, nullptr);
    // Only the case of the first letter changes ("box…" to "Box…"), and creating under that name
    // hands back the existing container.
    std::string upper = name;
    upper[0] = 'B';
    HCONTAINER again = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, &upper[0], &again), SAR_OK);
    EXPECT_EQ(again, ctn) << "names are compared without case";
    HCONTAINER opened = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, &name[0], &opened), SAR_OK);
    EXPECT_EQ(opened, ctn);
    // Starting at 9 shows that the call really wrote the type 0.
    ULONG type = 9;
    EXPECT_EQ(SKF_GetContainerType(ctn, &type), SAR_OK);
    EXPECT_EQ(type, 0u);

    // A 64-character name is accepted, while 65 characters or an empty name give SAR_NAMELENERR;
    // the first character is the family's so the long name differs per family.
    std::string longest(64, 'c'), tooLong(65, 'c');
    longest[0] = GetParam()[0];
    HCONTAINER big = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, &longest[0], &big), SAR_OK);
    EXPECT_EQ(SKF_CreateContainer(app, &tooLong[0], &big), SAR_NAMELENERR);
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(""), &big), SAR_NAMELENERR);

    EXPECT_TRUE(Has(ListContainers(app), name));
    EXPECT_TRUE(Has(ListContainers(app), longest));

    // Room: exactly the size, one byte less, and nothing past it.
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
    // Four spare 'x' bytes past the needed size catch any write beyond the room.
    std::vector<char> list(size + 4, 'x');
    ULONG room = size - 1;
    EXPECT_EQ(SKF_EnumContainer(app, list.data(), &room), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, size);
    // Every byte from index 1 on must still be 'x' after the refused call.
    for (size_t i = 1; i < list.size(); ++i)
        ASSERT_EQ(list[i], 'x') << i;
    room = size;
    EXPECT_EQ(SKF_EnumContainer(app, list.data(), &room), SAR_OK);
    // The list's last byte is its NUL, and the byte after the room stays 'x'.
    EXPECT_EQ(list[size - 1], '\0');
    EXPECT_EQ(list[size], 'x');
    EXPECT_EQ(SKF_EnumContainer(app, list.data(), nullptr), SAR_INVALIDPARAMERR);

    // Starting non-null shows that a failed open clears the handle.
    HCONTAINER none = reinterpret_cast<HCONTAINER>(1);
    std::string unknown = "no such box";
    EXPECT_EQ(SKF_OpenContainer(app, &unknown[0], &none), SAR_FAIL);
    EXPECT_EQ(none, nullptr);
    // An unknown name gives SAR_FAIL on open but SAR_OBJERR on delete.
    EXPECT_EQ(SKF_DeleteContainer(app, &unknown[0]), SAR_OBJERR);

    ASSERT_EQ(SKF_DeleteContainer(app, &name[0]), SAR_OK);
    ASSERT_EQ(SKF_DeleteContainer(app, &longest[0]), SAR_OK);
    EXPECT_FALSE(Has(ListContainers(app), name));
    EXPECT_EQ(SKF_OpenContainer(app, &name[0], &opened), SAR_FAIL);

    EXPECT_EQ(SKF_CloseContainer(nullptr), SAR_INVALIDHANDLEERR);
    // Closing any non-null value succeeds; only null is refused.
    EXPECT_EQ(SKF_CloseContainer(reinterpret_cast<HCONTAINER>(0x77)), SAR_OK);
    EXPECT_EQ(SKF_CreateContainer(reinterpret_cast<HAPPLICATION>(0x1234), &name[0], &ctn),
              SAR_INVALIDHANDLEERR);
}

// Each test gets a fresh, empty container: the fixture logs in, drops any leftover one of the same
// name (ignoring the result, since there may be none), and creates it again; TearDown deletes it
// once more.
class SkfCertificates : public FamilyTest {
protected:
    void SetUp() override
    {
        FamilyTest::SetUp();
        ASSERT_EQ(Verify(kUserPin), SAR_OK);
        name = std::string("certs") + GetParam();
        SKF_DeleteContainer(app, &name[0]);
        ASSERT_EQ(SKF_CreateContainer(app, &name[0], &ctn), SAR_OK);
    }

    void TearDown() override
    {
        SKF_DeleteContainer(app, &name[0]);
        FamilyTest::TearDown();
    }

    std::string name;
    HCONTAINER ctn = nullptr;
};

TEST_P(SkfCertificates, ImportExportBothUsagesByteForByte)
{
    ULONG rv = 0;
    // Before any import, asking for the signature certificate gives SAR_OBJERR.
    Export(ctn, TRUE, &rv);
    EXPECT_EQ(rv, SAR_OBJERR) << "no certificate yet";
    std::vector<unsigned char> sign = MakeCert("sign"), exch = MakeCert("exchange");
    ASSERT_EQ(Import(ctn, TRUE, sign), SAR_OK);
    // Only the signature certificate: the exchange pair has none, and is not
    // shown the other pair's.
    Export(ctn, FALSE, &rv);
    EXPECT_EQ(rv, SAR_OBJERR);
    ASSERT_EQ(Import(ctn, FALSE, exch), SAR_OK);
    EXPECT_EQ(Export(ctn, TRUE, &rv), sign);
    EXPECT_EQ(Export(ctn, FALSE, &rv), exch);
    // SKF_SplitHandle gives the slot of the container for the PKCS#11 side, where its two
    // certificates carry IDs of the container name plus "1" or "2" and a NUL.
    EXPECT_EQ(CertIds(SKF_SplitHandle(ctn, nullptr), name),
              (std::set<std::string>{name + "1" + std::string(1, '\0'),
                                     name + "2" + std::string(1, '\0')}));

    // Room: a null buffer asks the length; a shorter room is told the size
    // it needs and nothing is written.
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportCertificate(ctn, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, sign.size());
    // One byte short, one byte, and zero: each must get SAR_BUFFER_TOO_SMALL with the full length
    // reported and the 0xEE fill untouched.
    const ULONG shortRooms[] = {len - 1, 1, 0};
    for (ULONG shortRoom : shortRooms) {
        SCOPED_TRACE(shortRoom);
        std::vector<unsigned char> out(len, 0xEE);
        ULONG room = shortRoom;
        EXPECT_EQ(SKF_ExportCertificate(ctn, TRUE, out.data(), &room), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(room, len);
        EXPECT_EQ(out, std::vector<unsigned char>(len, 0xEE));
    }

    // A second signature certificate replaces the first.
    std::vector<unsigned char> sign2 = MakeCert("sign again");
    ASSERT_EQ(Import(ctn, TRUE, sign2), SAR_OK);
    EXPECT_EQ(Export(ctn, TRUE, &rv), sign2);
    EXPECT_EQ(Export(ctn, FALSE, &rv), exch);
    // Still two IDs after the replacement, so the first signature certificate left no object
    // behind.
    EXPECT_EQ(CertIds(SKF_SplitHandle(ctn, nullptr), name).size(), 2u)
        << "the replaced one is gone";
}

TEST_P(SkfCertificates, ExchangeOnlyIsNotShownAsSignature)
{
    std::vector<unsigned char> exch = MakeCert("exchange only");
    ASSERT_EQ(Import(ctn, FALSE, exch), SAR_OK);
    ULONG rv = 0;
    EXPECT_EQ(Export(ctn, FALSE, &rv), exch);
    Export(ctn, TRUE, &rv);
    EXPECT_EQ(rv, SAR_OBJERR);
}

// What is not a certificate never replaces one.
TEST_P(SkfCertificates, BadImportKeepsTheOldCertificate)
{
    std::vector<unsigned char> sign = MakeCert("kept");
    ASSERT_EQ(Import(ctn, TRUE, sign), SAR_OK);
    // Three bad inputs: 300 bytes of 0x30, the real certificate cut by 10 bytes, and the real one
    // with a zero byte added; all give SAR_INDATAERR, and the export after them still returns the
    // first certificate.
    std::vector<unsigned char> garbage(300, 0x30);
    EXPECT_EQ(Import(ctn, TRUE, garbage), SAR_INDATAERR);
    std::vector<unsigned char> cut(sign.begin(), sign.end() - 10);
    EXPECT_EQ(Import(ctn, TRUE, cut), SAR_INDATAERR);
    std::vector<unsigned char> trailing(sign);
    trailing.push_back(0);
    EXPECT_EQ(Import(ctn, TRUE, trailing), SAR_INDATAERR);
    ULONG rv = 0;
    EXPECT_EQ(Export(ctn, TRUE, &rv), sign);
}

TEST_P(SkfCertificates, ArgumentsAndLogin)
{
    std::vector<unsigned char> cert = MakeCert("args");
    // A null handle is reported as a handle error even when the buffer or length is also null, so
    // the handle is checked before the other arguments.
    EXPECT_EQ(SKF_ImportCertificate(nullptr, TRUE, cert.data(), 10), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ImportCertificate(ctn, TRUE, nullptr, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExportCertificate(nullptr, TRUE, nullptr, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ExportCertificate(ctn, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);

    // After the state is cleared, import is refused as not logged in, while export still answers
    // normally.
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
    EXPECT_EQ(Import(ctn, TRUE, cert), SAR_USER_NOT_LOGGED_IN);
    ULONG rv = 0;
    Export(ctn, TRUE, &rv);
    EXPECT_EQ(rv, SAR_OBJERR) << "the slot is usable after the refusal; reading needs no login";
    ASSERT_EQ(Verify(kUserPin), SAR_OK);
    EXPECT_EQ(Import(ctn, TRUE, cert), SAR_OK);
}

// A container handle of a pulled token reaches no container: its object went
// with the pull, so the container functions answer an object error while the
// token is away and once it is back; the container opened again serves.
TEST_P(SkfContainers, AContainerOfAPulledTokenIsAnObjectError)
{
    // The test plugs its own token of this family, so unplugging it leaves the fixture's device
    // alone.
    OwnToken t;
    ASSERT_TRUE(t.Plug(GetParam()));
    const std::string& id = t.token.id;
    const std::string& devName = t.token.name;
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(t.app, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
    char ctnName[] = "pulled";
    HCONTAINER ctn = nullptr;
    ASSERT_EQ(SKF_CreateContainer(t.app, ctnName, &ctn), SAR_OK);
    // 77 is a marker: after an object error the type must be left as it was.
    ULONG type = 77;
    ASSERT_EQ(SKF_GetContainerType(ctn, &type), SAR_OK);
    EXPECT_EQ(type, 0u);
    auto expectObjectError = [&] {
        ULONG t = 77, len = 0;
        EXPECT_EQ(SKF_GetContainerType(ctn, &t), SAR_OBJERR);
        EXPECT_EQ(t, 77u);
        EXPECT_EQ(SKF_ExportCertificate(ctn, TRUE, nullptr, &len), SAR_OBJERR);
    };
    // The unplug is followed by a wait until the device name is gone, so the checks run against a
    // token that is really away.
    ASSERT_EQ(Ctl({"unplug", id}), 0);
    ASSERT_TRUE(WaitGone(devName));
    {
        SCOPED_TRACE("away");
        expectObjectError();
    }
    // Plugging back with the same serial still leaves the old container handle failing.
    ASSERT_EQ(Ctl({"plug", "--family", GetParam(), "--serial", id}), 0);
    ASSERT_FALSE(WaitNewDevice(t.known).empty());
    {
        SCOPED_TRACE("back");
        expectObjectError();
    }
    // The old device handle is dropped and the device opened again before the container is opened
    // by name, which shows the container itself stayed on the token.
    SKF_DisConnectDev(t.dev);
    ASSERT_TRUE(t.Open());
    HCONTAINER again = nullptr;
    ASSERT_EQ(SKF_OpenContainer(t.app, ctnName, &again), SAR_OK);
    type = 77;
    EXPECT_EQ(SKF_GetContainerType(again, &type), SAR_OK);
    EXPECT_EQ(type, 0u);
    // The test's own token is disconnected and unplugged again at the end.
    SKF_DisConnectDev(t.dev);
    EXPECT_EQ(Ctl({"unplug", id}), 0);
    EXPECT_TRUE(WaitGone(devName));
}

// Each fixture is run once for each family.
SKF_FAMILY_TESTS(SkfApplication);
SKF_FAMILY_TESTS(SkfContainers);
SKF_FAMILY_TESTS(SkfCertificates);
